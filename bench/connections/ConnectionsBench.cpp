// Loopback measurements of command connections, used by
// run_connections_bench.py:
//
//   kiln_connections_bench client PORT ROUNDTRIPS CYCLE_SECONDS [--echo]
//       "noop" round trips on one connection (after the keyword line and the
//       greeting), then as many connect-greet-quit cycles as fit in the
//       given time. Prints "key value" lines: times in microseconds.
//       With --echo every line the server sends is a whole answer.
//   kiln_connections_bench echo-server
//       A minimal line-echo server for comparison: one thread per
//       connection, blocking reads, each line written back with one write;
//       a "quit" line is echoed and the connection closed. Prints its port
//       on standard output and serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called straight after the failed system call, before anything else
// can change the value. The exception ends a client run through main, and an echo connection
// through the handler in serveEcho.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// One send may accept only part of the text, so the loop goes on from done until all of it is out.
// MSG_NOSIGNAL makes a vanished peer show up as an error here; otherwise SIGPIPE would kill the
// process.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("send");
        done += static_cast<size_t>(n);
    }
}

// Owns the descriptor and closes it on destruction, hence no copies: a second owner would close
// the same number again. Bytes of buffer_ from start_ onwards have been received but not yet
// returned.
class LineSocket {
public:
    explicit LineSocket(int fd) : fd_(fd) {}
    ~LineSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    int fd() const { return fd_; }

    // The next line without its line end; nullopt at end of input.
    std::optional<std::string> readLine() {
        for (;;) {
            // Buffered bytes are searched before the socket is read, since one recv can bring
            // several lines. After "a\nb\n" the first call returns "a" and leaves start_ at 2; the
            // second returns "b" without touching the socket.
            size_t end = buffer_.find('\n', start_);
            if (end != std::string::npos) {
                std::string line = buffer_.substr(start_, end - start_);
                start_ = end + 1;
                // Once everything is consumed the buffer starts afresh, so it doesn't grow with
                // the number of lines read.
                if (start_ == buffer_.size()) buffer_.clear(), start_ = 0;
                return line;
            }
            char chunk[16384];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("recv");
            if (n == 0) {
                // A last line without a newline is still returned, once. The buffer is then empty,
                // so the next call meets the end of input again and returns nullopt.
                if (start_ == buffer_.size()) return std::nullopt;
                std::string rest = buffer_.substr(start_);
                buffer_.clear(), start_ = 0;
                return rest;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;
};

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and fail must report why connect failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("connect");
    }
    return fd;
}

// One answer: for the daemon the lines up to the OK or ERR line, for the
// echo server a single line. Returns the final line.
std::string readAnswer(LineSocket& socket, bool echo) {
    for (;;) {
        std::optional<std::string> line = socket.readLine();
        if (!line) throw std::runtime_error("connection ended inside an answer");
        // rfind with position 0 only tests the start of the line, so an "OK" further along doesn't
        // end the answer. End of input before a final line is an error, never a short answer.
        if (echo || line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0) return *line;
    }
}

void expectEnd(LineSocket& socket) {
    // Blocks until the peer closes its side, so a cycle's time includes the server's handling of
    // the close.
    if (std::optional<std::string> line = socket.readLine())
        throw std::runtime_error("unexpected line after quit: " + *line);
}

void greet(LineSocket& socket, bool echo) {
    writeAll(socket.fd(), "KilnP\n");
    std::string last = readAnswer(socket, echo);
    // An echo server returns the keyword line itself, so only the daemon's greeting has a fixed
    // text to compare.
    if (!echo && last != "OK connected") throw std::runtime_error("greeting ended with " + last);
}

void quit(LineSocket& socket, bool echo) {
    writeAll(socket.fd(), "quit\n");
    readAnswer(socket, echo);
    expectEnd(socket);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the values by copy because it sorts them; the caller's vector keeps its order. With 200
// values, fraction 0.5 picks index 100, while 1.0 gives 200, which the min brings back to 199, the
// largest.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

// Measures in two phases. The inner block keeps one connection for the round trips and closes it
// before the second phase, which opens a new connection for every cycle. Any unexpected answer
// throws, so figures for a phase are printed only if all of its exchanges succeeded.
int runClient(uint16_t port, int roundTrips, double cycleSeconds, bool echo) {
    {
        LineSocket socket(connectTo(port));
        greet(socket, echo);
        // The whole line is compared, so the space after OK is part of the expected answer.
        const std::string expected = echo ? "noop" : "OK ";
        // These exchanges are neither timed nor compared with the expected text; a run of fewer
        // than 500 round trips warms up with just that many.
        for (int i = 0; i < std::min(roundTrips, 500); ++i) {  // warm-up
            writeAll(socket.fd(), "noop\n");
            readAnswer(socket, echo);
        }
        std::vector<double> times;
        times.reserve(static_cast<size_t>(roundTrips));
        for (int i = 0; i < roundTrips; ++i) {
            Clock::time_point start = Clock::now();
            writeAll(socket.fd(), "noop\n");
            std::string answer = readAnswer(socket, echo);
            // The clock stops before the comparison, so checking the answer adds nothing to the
            // measured time.
            times.push_back(micros(Clock::now() - start));
            if (answer != expected) throw std::runtime_error("noop answered " + answer);
        }
        quit(socket, echo);
        std::printf("roundtrips %d\nroundtrip_median_us %.1f\nroundtrip_p99_us %.1f\nroundtrip_max_us %.1f\n",
                    roundTrips, percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0));
    }
    std::vector<double> cycles;
    Clock::time_point begin = Clock::now();
    Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(cycleSeconds));
    while (Clock::now() < end) {
        Clock::time_point start = Clock::now();
        LineSocket socket(connectTo(port));
        greet(socket, echo);
        quit(socket, echo);
        cycles.push_back(micros(Clock::now() - start));
    }
    // The deadline is tested only before a cycle starts, so the last one may overrun it. Dividing
    // by the time really elapsed, not by cycleSeconds, keeps the rate right.
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("cycles %zu\ncycles_per_second %.1f\ncycle_median_us %.1f\ncycle_p99_us %.1f\n", cycles.size(),
                static_cast<double>(cycles.size()) / elapsed, percentile(cycles, 0.5), percentile(cycles, 0.99));
    return 0;
}

// Runs on a detached thread and takes ownership of fd through the LineSocket. Exceptions have to
// be caught here, since one leaving a thread function would terminate the whole server.
void serveEcho(int fd) {
    LineSocket socket(fd);
    try {
        while (std::optional<std::string> line = socket.readLine()) {
            writeAll(fd, *line + "\n");
            if (*line == "quit") {
                // Like the daemon: stop sending, let the peer see the end.
                ::shutdown(fd, SHUT_WR);
                // Reads on until the client closes too. Closing a socket with unread input can
                // send a reset, which the client would see as an error in place of a plain end.
                while (socket.readLine()) {
                }
                break;
            }
        }
    } catch (const std::exception&) {
        // The peer went away; nothing to report for a benchmark server.
    }
}

int runEchoServer() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so the kernel picks a free one at bind;
    // getsockname then fetches the number to print.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener, SOMAXCONN) != 0) fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("%d\n", ntohs(address.sin_port));
    // Standard output into a pipe is fully buffered, and this process never returns from the
    // accept loop. Without the flush a script waiting for the port would get nothing.
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal or a client that gave up while still queued concerns that one call only, so
            // the server carries on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fail("accept");
        }
        std::thread(serveEcho, fd).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2 && std::strcmp(argv[1], "echo-server") == 0) return runEchoServer();
        if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "client") == 0) {
            bool echo = argc == 6 && std::strcmp(argv[5], "--echo") == 0;
            if (argc == 6 && !echo) throw std::runtime_error("unknown option " + std::string(argv[5]));
            int port = std::atoi(argv[2]);
            int roundTrips = std::atoi(argv[3]);
            double seconds = std::atof(argv[4]);
            // atoi and atof return 0 for text that isn't a number, so the same test rejects it.
            // The upper bound on port is what makes the narrowing to uint16_t below lossless.
            if (port <= 0 || port > 65535 || roundTrips <= 0 || seconds <= 0)
                throw std::runtime_error("bad port, round trip count or time");
            return runClient(static_cast<uint16_t>(port), roundTrips, seconds, echo);
        }
        std::fprintf(stderr,
                     "usage: %s client PORT ROUNDTRIPS CYCLE_SECONDS [--echo]\n"
                     "       %s echo-server\n",
                     argv[0], argv[0]);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
