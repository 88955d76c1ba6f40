/*
 * Takes at most the first 255 bytes of a file in a single read and cuts out the first word,
 * bounded by spaces, tabs or newlines.
 */
#include "SysFiles.h"

#include <fcntl.h>
#include <unistd.h>

namespace kilngate {

std::string firstWordOf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return {};
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0)
        return {};
    std::string text(buffer, size_t(n));
    size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos)
        return {};
    size_t end = text.find_first_of(" \t\n", start);
    // A word with no separator after it runs to the end of what was read.
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace kilngate
