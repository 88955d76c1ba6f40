// UploadDigests: SHA-256 digests of spool files made while their bytes are
// written, so that a disc manifest need not read an upload a second time.
// A file is known by device, inode, its generation and birth time (a file
// system without them gets no digests here); a digest is handed out
// only for a file written from its first byte to its end in order, whose
// size is still the number of bytes that passed. Anything else (no birth
// time from the file system, a write out of order, a file changed or
// replaced since) gives nothing, and the caller reads the file itself.
// Lost with the process; bounded in size, the oldest finished files first.
// Thread safety: one mutex for all.
#pragma once

#include <optional>
#include <string>

namespace UploadDigests {

// Called with every block before it is written to fd at fd's position.
void noteWrite(int fd, const void* bytes, size_t length);

// The digest of the open file fd when its whole content passed noteWrite
// (or it is empty).
std::optional<std::string> digestOf(int fd);

}  // namespace UploadDigests
