// writeAll: writes a whole block to a descriptor with as many writes as it
// takes, for raw data towards clients and child processes.
#pragma once

#include <string_view>

class Socket;

// Returns the number of bytes written: `length` on success, less when a write failed.
int writeAll(int fd, const void* bytes, int length);
int writeAll(int fd, std::string_view text);
int writeAll(const Socket& socket, const void* bytes, int length);
int writeAll(const Socket& socket, std::string_view text);
