// kiln-replay FIXTURE [tool arguments...]: stands in for an outside tool by
// printing a recorded transcript with its line ends, carriage returns and
// result. The pauses between the tool's writes are compressed to a
// millisecond each, enough for a reader to see them as separate reads.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "Transcript.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kiln-replay FIXTURE [arguments...]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_DFL);
    Transcript t;
    try {
        t = Transcript::load(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiln-replay: %s\n", e.what());
        return 2;
    }
    for (const std::string& chunk : t.chunks) {
        size_t done = 0;
        while (done < chunk.size()) {
            ssize_t n = ::write(1, chunk.data() + done, chunk.size() - done);
            if (n <= 0) return 141;
            done += static_cast<size_t>(n);
        }
        ::usleep(1000);
    }
    if (t.signal > 0) {
        ::signal(t.signal, SIG_DFL);
        ::kill(::getpid(), t.signal);
    }
    return t.exitCode;
}
