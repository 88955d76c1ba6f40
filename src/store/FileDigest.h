// The MD5 digest of a file on the server, as sent for linked files: the file
// is read in blocks of 65536 bytes, and the rounded-up kilobytes of the
// blocks are reported as they add up, so that a client sees progress.
#pragma once

#include <functional>
#include <string>

// Returns the digest as 32 lower-case hexadecimal digits. `progress` gets
// the kilobytes read since its last call whenever they exceed 1023, and once
// more with the rest after the last block. Throws "Cannot read " + path +
// " on the server" when the file cannot be read.
std::string md5OfFile(const std::string& path, const std::function<void(int kilobytes)>& progress = {});
