// UnknownLines: the files in logDir/lineStr that keep unknown command lines
// for the administrator. What a client can make the server write there is
// bounded: a few files per connection (the caller counts them) and a fixed
// number of files in the directory, the oldest removed first.
#pragma once

#include <cstddef>
#include <string>

namespace UnknownLines {

// Files one connection may leave.
inline constexpr int perConnection = 3;
// Files the directory keeps.
inline constexpr int inDirectory = 100;

// Writes one file of `size` bytes below `logDir`/lineStr and removes the
// oldest files beyond inDirectory. False when the file could not be written.
bool save(const std::string& logDir, const char* data, size_t size);

}  // namespace UnknownLines
