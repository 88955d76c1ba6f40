// Reading the one-word kernel files below /sys and /proc/ide that tell what
// kind of drive a device is.
#pragma once

#include <string>

namespace kilngate {

// The first blank-separated word of a small file; empty when the file cannot
// be read or holds no word. Never blocks on a device or a FIFO.
std::string firstWordOf(const std::string& path);

}  // namespace kilngate
