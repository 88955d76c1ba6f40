// kiln-image-sink: the client side of the createImage benchmark. It is
// handed a connected command socket (descriptor number as its argument),
// sends "createImage" and reads the reply as fast as a client can: the 701
// lines with their sectors are counted and thrown away. Prints the final
// line, the number of sectors and the seconds from the request to the
// final line (the builder's start included, as in a run of it alone),
// separated by tabs. A Python reader would measure itself.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kiln-image-sink FD\n");
        return 2;
    }
    int fd = std::atoi(argv[1]);
    // A socket with a time-out in the handing process is non-blocking.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        std::perror("fcntl");
        return 1;
    }
    const char request[] = "createImage\n";
    const auto start = std::chrono::steady_clock::now();
    if (::write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
        std::perror("write");
        return 1;
    }
    std::vector<char> buffer(4 << 20);
    size_t begin = 0, end = 0;
    long sectors = 0;
    long long skip = 0;  // sector bytes still to pass over
    for (;;) {
        if (begin == end) begin = end = 0;
        if (end == buffer.size()) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (got <= 0) {
            std::fprintf(stderr, "connection ended during the image\n");
            return 1;
        }
        end += static_cast<size_t>(got);
        for (;;) {
            if (skip > 0) {
                size_t take = std::min<size_t>(static_cast<size_t>(skip), end - begin);
                begin += take;
                skip -= static_cast<long long>(take);
                if (skip > 0) break;
            }
            char* line = buffer.data() + begin;
            char* nl = static_cast<char*>(std::memchr(line, '\n', end - begin));
            if (!nl) break;
            begin = static_cast<size_t>(nl - buffer.data()) + 1;
            if (std::strncmp(line, "701 ", 4) == 0) {
                ++sectors;
                skip = 2048;
            } else if (std::strncmp(line, "OK", 2) == 0 || std::strncmp(line, "ERR", 3) == 0) {
                double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("%.*s\t%ld\t%.6f\n", static_cast<int>(nl - line), line, sectors, seconds);
                return 0;
            }
        }
    }
}
