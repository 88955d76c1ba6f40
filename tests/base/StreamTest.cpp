/*
 * Checks the classes that read and write descriptors, over real pipes, socket pairs and loopback
 * connections. Small inputs are put into a pipe before the reading starts; larger ones need a
 * second thread, since a full pipe blocks its writer. The reading tests look at where lines end,
 * time-outs and refills, the writing tests at partial writes, lost peers and the ownership of
 * descriptors. The socket tests cover the graceful close, which has to save the data sent without
 * waiting for ever, and the retries of bind.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/BufferedInputStream.h"
#include "base/Exception.h"
#include "base/Fd.h"
#include "base/InputStream.h"
#include "base/LineReader.h"
#include "base/PrintWriter.h"
#include "base/ServerSocket.h"
#include "base/Socket.h"
#include "base/WriteAll.h"

namespace {

// Owns both ends, and a test closes one with reset(). Closing the writer gives the reader its end
// of input once the data is used up; closing the reader makes writes fail.
struct Pipe {
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            reader.reset(fds[0]);
            writer.reset(fds[1]);
        }
    }
    // Blocks while the pipe is full, so a large text has to be sent from another thread while the
    // test reads.
    void send(std::string_view bytes) { ASSERT_EQ(writeAll(writer.get(), bytes), static_cast<int>(bytes.size())); }
    UniqueFd reader;
    UniqueFd writer;
};

// A pipe that already holds `bytes` and is closed for writing.
Pipe filledPipe(std::string_view bytes) {
    Pipe p;
    // Nobody reads yet, so bytes must fit into the pipe's buffer, or this call would never return.
    p.send(bytes);
    p.writer.reset();
    return p;
}

// Stops at the end of input, which arrives as nullopt. The time-out 0 waits without limit, so the
// writing end must get closed at some point.
std::vector<std::string> allLines(LineReader& reader) {
    std::vector<std::string> result;
    while (std::optional<std::string> line = reader.readLineString(0)) result.push_back(*line);
    return result;
}

// A call that does not throw gives a text no expected message equals, so the comparison fails and
// shows why. Exceptions of other types pass through to the test.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return "<nothing thrown>";
}

// Connects to 127.0.0.1:port; the descriptor is owned by the caller.
UniqueFd connectTo(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the descriptor and hands back an invalid one, which callers detect
    // with valid().
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return fd;
}

class IgnoreSigpipe : public ::testing::Environment {
public:
    // Writing to a pipe or socket whose reader is gone raises SIGPIPE, which by default ends the
    // process. When it is ignored the write fails with EPIPE instead, and the tests with a closed
    // peer depend on that.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// GoogleTest takes ownership of the environment, so nothing deletes it here. The variable exists
// so that the registration runs before main().
const auto* const ignoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace

// ---- LineReader -----------------------------------------------------------

TEST(LineReader, SplitsAtNewlineCarriageReturnAndBackspace) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    // A run of line ends closes a single line, so "a\n\nb\n" has no empty line in the middle.
    // Backspaces end a line as well, but the next one starts with what they leave over: "12\b3"
    // gives "12" and then "1" plus "3", that is "13".
    const std::vector<Case> cases = {
        {"abc\r\ndef\n", {"abc", "def"}},
        {"a\n\nb\n", {"a", "b"}},
        // wodim ends a message with LF and starts its progress with CR.
        {"Starting new track at sector: 0\n\rTrack 01:    1 of   20 MB written\rTrack 01:   20 of   20 MB written\n",
         {"Starting new track at sector: 0", "Track 01:    1 of   20 MB written", "Track 01:   20 of   20 MB written"}},
        {"a\r\r\n\n\rb\n", {"a", "b"}},
        {"10%\b\b\b20%\n", {"10%", "20%"}},
        {"Track 01: 1 of 20 MB\rTrack 01: 2 of 20 MB\rdone\n", {"Track 01: 1 of 20 MB", "Track 01: 2 of 20 MB", "done"}},
        {"x\b\b\by\n", {"x", "y"}},  // never below empty
        {"ab\b\bc\n", {"ab", "c"}},
        {"12\b3\n", {"12", "13"}},
        {"no end", {"no end"}},
        {"\n", {""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        Pipe p = filledPipe(c.input);
        LineReader reader(p.reader.get());
        EXPECT_EQ(allLines(reader), c.lines) << "input: " << c.input;
    }
}

TEST(LineReader, FullBufferWithoutLineEndIsOneLine) {
    std::string input(5000, 'a');
    input += "\n";
    std::thread feeder;
    Pipe p;
    feeder = std::thread([&] {
        p.send(input);
        p.writer.reset();
    });
    LineReader reader(p.reader.get());
    std::vector<std::string> got = allLines(reader);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    feeder.join();
    ASSERT_EQ(got.size(), 2u);
    // The first 4096 characters are returned although no line end has been seen; the remaining 904
    // run up to the newline.
    EXPECT_EQ(got[0], std::string(4096, 'a'));
    EXPECT_EQ(got[1], std::string(904, 'a'));
}

TEST(LineReader, LineBuiltAcrossBackspacesStaysWithinItsBuffer) {
    // Each chunk adds 3000 characters and takes one back: the line would
    // grow beyond 4096 without the limit.
    std::string input;
    // The first round leaves 2999 characters for the next line, and the 3000 of the second would
    // make it 5999.
    for (int i = 0; i < 3; ++i) input += std::string(3000, 'x') + "\b";
    input += "\n";
    Pipe p;
    std::thread feeder([&] {
        p.send(input);
        p.writer.reset();
    });
    LineReader reader(p.reader.get());
    std::vector<std::string> got = allLines(reader);
    feeder.join();
    ASSERT_FALSE(got.empty());
    for (const std::string& line : got) EXPECT_LE(line.size(), 4096u);
}

TEST(LineReader, LineEndsSplitAcrossReads) {
    // The first piece is read as a line before the rest arrives; the rest
    // ends in one more line.
    struct Case {
        std::vector<std::string> pieces;
        std::string first, second;
    };
    const std::vector<Case> cases = {
        {{"abc\r", "\ndef\n"}, "abc", "def"},
        // wodim: a message's LF, then the CR of the progress line.
        {{"abc\n", "\r", "\rTrack 01: 1 of 2 MB\n"}, "abc", "Track 01: 1 of 2 MB"},
    };
    for (const Case& c : cases) {
        Pipe p;
        LineReader reader(p.reader.get());
        p.send(c.pieces[0]);
        // Nothing more is in the pipe yet, so the reader must return at the CR and not wait to see
        // whether an LF follows.
        EXPECT_EQ(reader.readLineString(1), c.first);
        // The rest of the line end arrives only now and must be swallowed: after "abc\r" the piece
        // "\ndef\n" gives "def" and no empty line before it.
        for (size_t i = 1; i < c.pieces.size(); ++i) p.send(c.pieces[i]);
        EXPECT_EQ(reader.readLineString(1), c.second);
        p.writer.reset();
        EXPECT_EQ(reader.readLineString(1), std::nullopt);
    }
}

TEST(LineReader, SilentChildTimesOut) {
    Pipe p;
    LineReader reader(p.reader.get());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { reader.readLineMs(150); }), "timeout");
    // Ten milliseconds below the time-out, which leaves room for rounding in the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

TEST(LineReader, ZeroTimeOutWaitsForData) {
    Pipe p;
    LineReader reader(p.reader.get());
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.send("late\n");
    });
    // Zero means no limit, not an immediate time-out: the line comes after 100 ms and is still
    // returned.
    EXPECT_EQ(reader.readLineString(0), "late");
    late.join();
}

// ---- InputStream ------------------------------------------------------------

TEST(InputStream, ReadLineEndsAtNewlineHighByteOrEnd) {
    struct Case {
        std::string input;
        int size;
        std::vector<std::optional<std::string>> lines;
    };
    // The byte E4 ends a line and is swallowed like a newline. At the start of a line it gives
    // nullopt although "x" follows, so nullopt alone does not prove the end of input. A size of 4
    // passes a limit of 3: "abcdef\n" is read as "abc", "def" and an empty line for the newline
    // left over.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.0\r\n", 256, {"GET / HTTP/1.0\r", std::nullopt}},
        {"ab\xE4" "cd\n", 256, {"ab", "cd", std::nullopt}},
        {"\xE4x\n", 256, {std::nullopt, "x", std::nullopt}},
        {"\nlast", 256, {"", "last", std::nullopt}},
        {"abcdef\n", 4, {"abc", "def", "", std::nullopt}},
        {"", 256, {std::nullopt}},
    };
    for (const Case& c : cases) {
        Pipe p = filledPipe(c.input);
        InputStream in(p.reader.get(), 16384);
        for (const auto& expected : c.lines) EXPECT_EQ(in.readLine(c.size - 1), expected) << c.input;
    }
}

TEST(InputStream, ReadLineIntoCallerBuffer) {
    Pipe p = filledPipe("putFile a.txt\n");
    InputStream in(p.reader.get(), 8);  // smaller than the line: refills as needed
    char buffer[64];
    const char* line = in.readLine(buffer, sizeof buffer);
    // The result is the caller's own buffer, terminated and without the newline; at the end of
    // input it is null instead.
    ASSERT_EQ(line, buffer);
    EXPECT_STREQ(line, "putFile a.txt");
    EXPECT_EQ(in.readLine(buffer, sizeof buffer), nullptr);
}

TEST(InputStream, ReadAndSkip) {
    Pipe p = filledPipe("0123456789abcdef");
    InputStream in(p.reader.get(), 4);
    char buffer[16] = {};
    EXPECT_EQ(in.read(buffer, 0, 0), 0);
    // A length of zero or less is returned as it is and takes nothing from the stream: the next
    // read still starts at '0'.
    EXPECT_EQ(in.read(buffer, 0, -3), -3);
    EXPECT_EQ(in.read(buffer, 2, 10), 4);  // one refill at most
    EXPECT_EQ(std::string(buffer + 2, 4), "0123");
    // Unlike read(), skip() refills as often as it must. It passes "456789a" and leaves only 'b'
    // of the buffered "89ab", so the next read returns that one byte rather than fetch more.
    EXPECT_EQ(in.skip(7), 7);
    EXPECT_EQ(in.read(buffer, 0, 16), 1);
    EXPECT_EQ(buffer[0], 'b');
    EXPECT_EQ(in.skip(100), 4);
    EXPECT_EQ(in.read(buffer, 0, 16), 0);
}

TEST(InputStream, ReadErrorIsMinusOne) {
    InputStream in(-1, 16);
    char buffer[4];
    EXPECT_EQ(in.read(buffer, 0, 4), -1);
}

// ---- BufferedInputStream ----------------------------------------------------

TEST(BufferedInputStream, ReadsSignedBytes) {
    Pipe p = filledPipe("a\xE4");
    BufferedInputStream in(p.reader.get(), 4096);
    EXPECT_EQ(in.read(), 'a');
    // Bytes come back signed: E4 is 228, and 228 - 256 is -28. Callers must not expect values from
    // 0 to 255.
    EXPECT_EQ(in.read(), -28);
    EXPECT_EQ(in.read(), -1);
}

TEST(BufferedInputStream, MarkAndReset) {
    Pipe p = filledPipe("GET /status.html HTTP/1.0\r\n");
    BufferedInputStream in(p.reader.get(), 4);  // smaller than what is marked
    EXPECT_EQ(in.reset(), 0);                   // no mark yet
    in.mark(100);
    std::string first;
    for (int i = 0; i < 10; ++i) first += static_cast<char>(in.read());
    EXPECT_EQ(first, "GET /statu");
    // The result is the number of bytes read since the mark. It is 5 further down as well, where
    // the position does not move back, so a positive result does not prove that the bytes can be
    // read again.
    EXPECT_EQ(in.reset(), 10);
    std::string again;
    for (int i = 0; i < 10; ++i) again += static_cast<char>(in.read());
    EXPECT_EQ(again, first);

    // The stream stands behind "GET /statu". Five reads take "s.htm", three more than the limit
    // allows, and the byte after them is 'l'.
    in.mark(2);
    for (int i = 0; i < 5; ++i) in.read();
    EXPECT_EQ(in.reset(), 5);  // beyond the limit: mark dropped, position kept
    EXPECT_EQ(in.read(), 'l');
    EXPECT_EQ(in.reset(), 0);
}

TEST(BufferedInputStream, WaitReadable) {
    Pipe p;
    BufferedInputStream in(p.reader.get(), 4096);
    EXPECT_FALSE(in.waitReadable(50));
    p.send("xy");
    EXPECT_TRUE(in.waitReadable(1000));
    EXPECT_EQ(in.read(), 'x');
    // The read of 'x' took both bytes out of the pipe. Polling the descriptor alone would find
    // nothing, so the buffer has to count too.
    EXPECT_TRUE(in.waitReadable(0));  // 'y' is buffered
}

// ---- writeAll and PrintWriter ---------------------------------------------------

TEST(WriteAll, WritesEverythingInAsManyPartsAsItTakes) {
    // Far more than a pipe holds: the writes come back partial.
    std::string data(300000, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so bytes out of
    // place show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    Pipe p;
    std::string received;
    std::thread reader([&] {
        char buffer[1000];
        ssize_t n;
        while ((n = readRetry(p.reader.get(), buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_EQ(writeAll(p.writer.get(), data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    // The reader's loop ends only at the end of input; without this close the join would never
    // return.
    p.writer.reset();
    reader.join();
    EXPECT_EQ(received, data);
}

TEST(WriteAll, FailedWriteReturnsLessThanLength) {
    Pipe p;
    p.reader.reset();
    // The result is the count of bytes written before the error, here 0, and not -1.
    EXPECT_EQ(writeAll(p.writer.get(), "lost", 4), 0);
    EXPECT_EQ(writeAll(-1, "lost", 4), 0);
}

TEST(PrintWriter, WritesToItsOwnDuplicate) {
    Pipe p;
    {
        PrintWriter out(p.writer.get());
        EXPECT_NE(out.getFd(), p.writer.get());
        out.print("HTTP/1.0 200 OK\r\n");
        out.write("xxbodyxx", 2, 4);
    }
    // "body" has no newline, so its line ends with the input. For that both writing descriptors
    // must be closed: the duplicate at the end of out's scope and the original here.
    p.writer.reset();
    InputStream in(p.reader.get(), 256);
    EXPECT_EQ(in.readLine(100), "HTTP/1.0 200 OK\r");
    EXPECT_EQ(in.readLine(100), "body");
}

TEST(PrintWriter, ReleaseHandsOverTheDescriptor) {
    Pipe p;
    PrintWriter out(p.writer.get());
    // The duplicate now belongs to the caller and out holds no descriptor. A later print() on it
    // has no effect, while the descriptor handed over still works.
    UniqueFd released(out.release());
    EXPECT_TRUE(released.valid());
    EXPECT_EQ(out.getFd(), -1);
    out.print("ignored once closed");
    EXPECT_EQ(writeAll(released.get(), "ok\n"), 3);
}

TEST(PrintWriter, DupFailureNamesTheError) {
    // 9 is the number of EBADF on Linux, the error that dup(-1) fails with.
    EXPECT_EQ(messageOf([] { PrintWriter out(-1); }), "PrintWriter::PrintWriter: dup 9 " + errnoText(EBADF));
}

TEST(PrintWriter, PeerThatStopsReadingGivesTimeout) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd mine(fds[0]);
    UniqueFd peer(fds[1]);  // never read
    PrintWriter out(mine.get(), 100);
    std::string block(1 << 20, 'z');
    auto start = std::chrono::steady_clock::now();
    // 64 blocks of 1 MiB are far more than the socket buffers hold, so a print() must get stuck,
    // and after 100 ms without progress it throws.
    EXPECT_EQ(messageOf([&] {
                  for (int i = 0; i < 64; ++i) out.print(block);
              }),
              "timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST(PrintWriter, PeerGoneEndsTheWriteSilently) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd mine(fds[0]);
    closeFd(fds[1]);
    PrintWriter out(mine.get(), 1000);
    // A peer that has gone is treated differently from one that stalls: the caller gets no
    // exception and cannot tell that the text was lost.
    EXPECT_NO_THROW(out.print("nobody listens"));
}

// ---- sockets ---------------------------------------------------------------

TEST(ServerSocket, AcceptsAndKnowsThePeer) {
    // Port 0 lets the system choose a free port, and getPort() tells which one it is.
    ServerSocket server(0);
    ASSERT_GT(server.getPort(), 0);
    UniqueFd client = connectTo(server.getPort());
    ASSERT_TRUE(client.valid());
    std::unique_ptr<Socket> socket = server.accept();
    EXPECT_EQ(socket->getPeerAddress(), "127.0.0.1");

    ASSERT_EQ(writeAll(client.get(), "hello\nrest"), 10);
    BufferedInputStream& markable = socket->getInputStream();
    ASSERT_TRUE(markable.waitReadable(1000));
    EXPECT_EQ(markable.read(), 'h');
    // An upper limit for the wait during the close, not a fixed delay.
    socket->setLingerMs(1000);
    ASSERT_EQ(writeAll(*socket, "bye\n"), 4);
    client.reset();
    socket.reset();  // graceful close: ends once the peer is gone
}

TEST(Socket, PeerAddressStaysUnknownWithoutPeer) {
    Pipe p;
    // The Socket takes over the descriptor, hence release(): p must not close it a second time.
    Socket notASocket(p.reader.release());
    notASocket.setLingerMs(10);
    EXPECT_EQ(notASocket.getPeerAddress(), "unknown");
}

TEST(Socket, GracefulCloseLetsThePeerReadEverything) {
    ServerSocket server(0);
    UniqueFd client = connectTo(server.getPort());
    ASSERT_TRUE(client.valid());
    std::string received;
    std::thread peer([&] {
        // The peer keeps sending while it reads; the closing side drains it.
        (void)writeAll(client.get(), std::string(10000, 'c'));
        char buffer[4096];
        ssize_t n;
        while ((n = readRetry(client.get(), buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
        client.reset();
    });
    {
        std::unique_ptr<Socket> socket = server.accept();
        socket->setLingerMs(2000);
        // The Socket is destroyed right after this, with the peer's 10000 bytes possibly unread.
        // Closing a TCP socket with unread input sends a reset, which can cost the peer data it
        // has not read yet, so the close has to drain that input first.
        ASSERT_EQ(writeAll(*socket, std::string(200000, 's')), 200000);
    }
    // After the join the peer thread no longer touches received, so it can be read without a lock.
    peer.join();
    EXPECT_EQ(received, std::string(200000, 's'));
}

TEST(Socket, GracefulCloseEndsWhileThePeerKeepsSending) {
    ServerSocket server(0);
    UniqueFd client = connectTo(server.getPort());
    ASSERT_TRUE(client.valid());
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (int i = 0; i < 100 && !stop; ++i) {
            if (writeAll(client.get(), "x") != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    auto start = std::chrono::steady_clock::now();
    {
        std::unique_ptr<Socket> socket = server.accept();
        // The peer sends a byte every 30 ms for up to about three seconds. If each byte started
        // the 300 ms anew, the close would last that long; the limit has to cover the whole wait.
        socket->setLingerMs(300);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    peer.join();
    EXPECT_LT(seconds, 2.0);
}

TEST(ServerSocket, BindIsRetriedUntilThePortIsFree) {
    auto first = std::make_unique<ServerSocket>(0);
    const int port = first->getPort();
    // The port is held by first throughout, so all the tries fail and the last failure is
    // reported.
    EXPECT_EQ(messageOf([&] { ServerSocket(port, 3, std::chrono::milliseconds(10)); }),
              "cannot bind socket to port " + std::to_string(port));

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.reset();
    });
    std::unique_ptr<ServerSocket> second;
    // 200 tries 10 ms apart allow about two seconds, while the port becomes free after about 100
    // ms.
    EXPECT_NO_THROW(second = std::make_unique<ServerSocket>(port, 200, std::chrono::milliseconds(10)));
    release.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getPort(), port);
}
