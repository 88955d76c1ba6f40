// The command handler driven over a socket pair, with a configuration,
// accounts file and log in a throw-away directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "protocol/Connections.h"
#include "protocol/ServerPro.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a test that needs the file must check for
// some expected content.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the old content. The temporary stream is closed at the end of its statement, so the
// text is complete on disk before the mode is changed or a script is run.
void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

// One temporary world for the whole test program: the configuration is
// process-wide.
class World : public ::testing::Environment {
public:
    // Empty until SetUp has run, so it must not be used while static objects are being
    // initialised.
    static inline fs::path dir;

    // The directories and the environment variables that name them come before Config::load, and
    // the log and the accounts come after it. SIGPIPE is ignored so that writing to a socket whose
    // other end has closed returns an error instead of ending the test program.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // mkdtemp writes the final name over the six X, so this has to be a writable array and not
        // a string literal.
        char templ[] = "/tmp/kiln-protocol-XXXXXX";
        dir = ::mkdtemp(templ);
        for (const char* sub : {"config", "log", "spool", "bin"}) fs::create_directories(dir / sub);
        ::setenv("CONFIGDIR", (dir / "config").c_str(), 1);
        ::setenv("LOGDIR", (dir / "log").c_str(), 1);
        ::setenv("SPOOLDIR", (dir / "spool").c_str(), 1);
        ::setenv("BINDIR", (dir / "bin").c_str(), 1);
        // The own bin directory stands first, so that a script placed there is found before a
        // system program of the same name.
        std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
        Config::load("");
        ConfigSnapshot configSnapshot = Config::current();
        const Config& config = *configSnapshot;
        // A configuration error left from loading would make every handler refuse its client, as
        // FaultyConfigurationRefusesEveryClient shows.
        config.clearError();
        LogSettings settings;
        settings.logLevel = 5;
        settings.logDir = (dir / "log").string();
        settings.supportForm = false;
        Log::open(settings);
        writeFile(dir / "config" / "accounts", "");
        // The tests rewrite this file behind the Accounts object and expect a handler started
        // afterwards to see the new content.
        Accounts::setCurrent(std::make_shared<Accounts>((dir / "config" / "accounts").string()));
        std::ofstream(config.greetingFile) << "Welcome to the test\nSecond line\n";
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up cannot turn a
        // passed run into a crash.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so it must not be deleted here.
const auto* const world = ::testing::AddGlobalTestEnvironment(new World);

// The change is process-wide and outlives the test that makes it. A key that Handler::SetUp does
// not reset has to be put back by the test itself.
void set(const char* key, const char* value) {
    Config::update([&](Config& config) { config.item(key).setActiveValue(value); });
}

// The client side of a handler that runs on its own thread.
class Connection {
public:
    // The carryOver text goes to the handler as input that was already read before it started. The
    // thread is started last because it uses socket_ at once, and the lambda is mutable so that
    // the text can be moved out of it.
    explicit Connection(std::string carryOver = {}) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = fds[0];
        socket_ = std::make_unique<Socket>(fds[1]);
        socket_->setLingerMs(100);
        thread_ = std::thread([this, carry = std::move(carryOver)]() mutable {
            {
                // The inner scope ends the handler before the socket is reset, since the handler
                // holds a plain pointer to it.
                ServerPro handler(socket_.get(), std::move(carry));
                handler.run();
            }
            socket_.reset();  // as the connection thread does
        });
    }
    // Closing the sending side gives the handler an end of input, so that a test which did not
    // quit still ends its thread. The join comes before the close so that the handler can finish
    // its output, and because destroying a joinable thread would end the program.
    ~Connection() {
        if (client_ >= 0) ::shutdown(client_, SHUT_WR);
        thread_.join();
        if (client_ >= 0) ::close(client_);
    }

    // ASSERT returns from the function on failure, which is why this one returns nothing. The
    // bytes must go out in one write, so they have to fit the socket's buffer.
    void send(std::string_view bytes) {
        ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next line without its line end; "<eof>" when the handler closed.
    std::string line() {
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            // Waits at most five seconds for each read, so a handler that does not answer fails
            // the test instead of blocking it.
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
            char chunk[4096];
            ssize_t n = ::read(client_, chunk, sizeof chunk);
            if (n <= 0) return "<eof>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Lines up to and including the final OK/ERR line.
    std::vector<std::string> reply() {
        std::vector<std::string> lines;
        for (;;) {
            lines.push_back(line());
            const std::string& last = lines.back();
            // The test for '<' also ends the loop on "<eof>" and "<timeout>", which would
            // otherwise repeat for ever. On an empty line last[0] is the terminating NUL, which is
            // a valid read.
            if (last.rfind("OK ", 0) == 0 || last.rfind("ERR ", 0) == 0 || last[0] == '<') return lines;
        }
    }
    std::string final() { return reply().back(); }
    // Returns the final line alone; INFO and HINT lines before it are read and dropped.
    std::string command(std::string_view text) {
        send(std::string(text) + "\n");
        return final();
    }
    std::vector<std::string> greeting() { return reply(); }

private:
    int client_ = -1;
    std::unique_ptr<Socket> socket_;
    std::thread thread_;
    std::string buffer_;
};

class Handler : public ::testing::Test {
protected:
    // Brings the shared settings and files back to a known state before each test, because earlier
    // tests change them and an assertion that fails may skip their own clean-up.
    void SetUp() override {
        set("anonymousUse", "on");
        set("PAM", "off");
        set("managedAccounts", "off");
        set("maxOpenConnections", "10");
        // Failed logins cost no time here; their delays are tested on the daemon.
        set("loginFailureDelay", "0");
        Config::update([](Config& config) { config.useUTF8 = false; });
        writeFile(World::dir / "config" / "accounts", "");
        // Removes the script left by a Registration test, so that no other test runs it by
        // accident.
        fs::remove(World::dir / "bin" / "mail");
    }
    // Connections local to the test body are gone by now and their threads joined, so a count
    // other than 0 means that a handler did not sign off.
    void TearDown() override { EXPECT_EQ(Connections::openConnections.load(), 0); }
};

TEST_F(Handler, GreetsWithBannerFeaturesAndGreetingFile) {
    set("MP3decoding", "on");
    // The handler sends its greeting as soon as it starts, on its own thread. The option therefore
    // has to be on before the connection is made and may be turned off only after the greeting has
    // been read.
    Connection c;
    std::vector<std::string> lines = c.greeting();
    set("MP3decoding", "off");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "INFO Kilnserver Pro 2.6.91b");
    EXPECT_EQ(lines.back(), "OK connected");
    // Compares whole lines, so "HINT maxSpeed 8" would not be satisfied by "HINT maxSpeed 80".
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("HINT anonymousUse"));
    EXPECT_TRUE(has("HINT defaultSpeed 8 4 4"));
    EXPECT_TRUE(has("HINT maxSpeed 8"));
    EXPECT_TRUE(has("HINT maxCopies 10"));
    EXPECT_TRUE(has("HINT mp3"));
    EXPECT_TRUE(has("HINT verify=2"));
    EXPECT_FALSE(has("HINT ogg"));
    EXPECT_TRUE(has("INFO Welcome to the test"));
    EXPECT_TRUE(has("INFO Second line"));
    // The greeting lines come after the feature lines.
    auto greeting = std::find(lines.begin(), lines.end(), "INFO Welcome to the test");
    auto speed = std::find(lines.begin(), lines.end(), "HINT defaultSpeed 8 4 4");
    EXPECT_LT(speed, greeting);
}

TEST_F(Handler, EveryCommandGetsOneFinalLine) {
    // The cases run in order on one connection, so an error must leave it usable for the next
    // line. A missing or extra final line would shift the replies that follow. The two mkdir lines
    // show the order of the checks: a missing argument is reported before the missing session.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"noop", "OK "},
        {"NOOP", "OK "},
        {"  noop   extra words are fine", "OK "},
        {"client x", "OK "},
        {"", "ERR empty command"},
        {"    ", "ERR empty command"},
        {"bogus 1 2", "ERR unknown command"},
        {"add file", "ERR unknown command"},  // only while a project is recorded
        {"setProtocol", "ERR invalid"},
        {"setProtocol two", "ERR invalid"},
        {"login alice", "ERR error in command"},
        {"newAccount alice", "ERR error in command"},
        {"getSessionInfo", "ERR in command getSessionInfo"},
        {"changePassword secret", "ERR Not logged in."},
        {"mkdir a 755 0", "ERR no open session"},
        {"mkdir a 755", "ERR error in command"},
        {"burnSession", "ERR no open session"},
        {"list ../etc", "ERR file name contains /../"},
        {"list a/../../b", "ERR file name contains /../"},
        {"list \\.\\./b", "ERR file name contains /../"},
        {"system Linux 6.1", "OK "},
        {"closeSession", "OK "},
        {"resetOptions", "OK "},
    };
    Connection c;
    c.greeting();
    for (const auto& k : cases) EXPECT_EQ(c.command(k.line), k.reply) << "line: <" << k.line << ">";
    EXPECT_EQ(c.command("quit"), "OK ");
    EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Handler, CancelAndWaitAnswersOutsideAWaitGetNoReply) {
    Connection c;
    c.greeting();
    // Only the last of the six lines is answered. An error sent for one of the others would arrive
    // first and be read in place of the "OK ".
    c.send("cancel\nsetAcceptMedium\nsetAcceptKey2 k\nsetAcceptEmptyCD\nsetAcceptWithoutUserID\nnoop\n");
    EXPECT_EQ(c.line(), "OK ");
    EXPECT_EQ(c.command("noop"), "OK ");
}

TEST_F(Handler, ControlCharacterEndsTheConnection) {
    Connection c;
    c.greeting();
    // Both lines arrive in one write, so the second is already waiting when the first is refused.
    // The end of the connection right after the error shows that it is not run.
    c.send("noop\targ\nnoop\n");
    EXPECT_EQ(c.line(), "ERR command contains control-characters");
    EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Handler, CarriageReturnEndsTheLine) {
    Connection c;
    c.greeting();
    EXPECT_EQ(c.command("noop\r"), "OK ");
    // The line is cut at the carriage return before the check for control characters; otherwise
    // the \x01 behind it would end the connection.
    EXPECT_EQ(c.command("noop\rgarbage\x01"), "OK ");
}

TEST_F(Handler, LongLineIsRefusedOnceAndSkippedToItsEnd) {
    Connection c;
    c.greeting();
    std::string line = "noop" + std::string(1019, ' ');  // 1023 bytes: fills the buffer
    ASSERT_EQ(line.size(), 1023u);
    c.send(line + "\n");
    EXPECT_EQ(c.line(), "OK ");
    // One byte more: the whole line is refused once, its rest never run.
    c.send(line + "quit\nnoop\n");
    EXPECT_EQ(c.line(), "ERR command line too long");
    EXPECT_EQ(c.line(), "OK ");
    c.send("quit\n");
    EXPECT_EQ(c.line(), "OK ");
    EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Handler, HighBitByteEndsTheLine) {
    Connection c;
    c.greeting();
    // The byte 0xe4 is dropped and ends the first command, so noop and quit are both run and each
    // gets its "OK ".
    c.send("noop\xe4quit\n");
    EXPECT_EQ(c.line(), "OK ");
    EXPECT_EQ(c.line(), "OK ");
    EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Handler, GarbageAndAbruptEndLeaveNoConnectionBehind) {
    {
        Connection c;
        c.greeting();
        std::string garbage;
        // Gives printable characters from '!' to 'z' alone, so no control character or line end
        // slips in. 7919 leaves 89 when divided by 90, so the text starts with '!' and then runs
        // down from 'z'.
        for (int i = 0; i < 5000; ++i) garbage += static_cast<char>('!' + (i * 7919) % 90);
        c.send(garbage);  // no line end at all: a half line, then the end
    }
    {
        Connection c;
        // Destroying the connection at once makes the handler meet the end of input around its
        // greeting, with half a command pending.
        c.send("noop");  // half a line before the greeting was read
    }
    // Both destructors have joined their threads by this point, so the count is final and needs no
    // waiting.
    EXPECT_EQ(Connections::openConnections.load(), 0);
}

TEST_F(Handler, UnknownCommandIsSavedWithoutEarlierBytes) {
    Connection c;
    c.greeting();
    // Puts a long line with a password into the handler first, so that leftovers would show behind
    // the shorter unknown command.
    EXPECT_EQ(c.command("login alice secretpassword"), "OK LOGIN completed");
    EXPECT_EQ(c.command("xyz"), "ERR unknown command");
    EXPECT_EQ(c.command("quit"), "OK ");
    fs::path dir = World::dir / "log" / "lineStr";
    ASSERT_TRUE(fs::is_directory(dir));
    std::string found;
    // Other tests in this program also send unknown commands, so the file is found by its content
    // and not by its name or number.
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string bytes = readFile(entry.path());
        // The saved record has a fixed size however short the command is, which is why the bytes
        // behind "xyz" matter.
        EXPECT_EQ(bytes.size(), 1024u);
        if (bytes.rfind("xyz", 0) == 0) found = bytes;
    }
    ASSERT_FALSE(found.empty());
    // Only "secret" is searched for, so that even a partly overwritten password would be noticed.
    EXPECT_EQ(found.find("secret"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex("pid[0-9]{4,}\\.[0-9]{3,}")));
}

TEST_F(Handler, AnonymousUseGate) {
    set("anonymousUse", "off");
    // With the option off, a client that has not logged in may still set its protocol level and
    // introduce itself with user, system and VM. Other lines get the same refusal, even an empty
    // one, which would otherwise be reported as an empty command.
    Connection c;
    std::vector<std::string> greeting = c.greeting();
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "HINT anonymousUse"), 0);
    EXPECT_EQ(c.command("noop"), "ERR Anonymous use is not permitted.");
    EXPECT_EQ(c.command(""), "ERR Anonymous use is not permitted.");
    EXPECT_EQ(c.command("newSession"), "ERR Anonymous use is not permitted.");
    EXPECT_EQ(c.command("setProtocol 2"), "OK ");
    EXPECT_EQ(c.command("user bob host"), "OK ");
    EXPECT_EQ(c.command("system Linux"), "OK ");
    EXPECT_EQ(c.command("VM"), "OK ");
    EXPECT_EQ(c.command("quit"), "ERR Anonymous use is not permitted.");
}

TEST_F(Handler, ConnectionLimit) {
    set("maxOpenConnections", "0");
    // A limit of 0 turns away the first client already, so no second connection is needed. The
    // banner is still sent before the refusal.
    Connection c;
    std::vector<std::string> lines = c.greeting();
    EXPECT_EQ(lines.front(), "INFO Kilnserver Pro 2.6.91b");
    EXPECT_EQ(lines.back(), "ERR 0 users (the maximum) are already connected");
    EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Handler, FaultyConfigurationRefusesEveryClient) {
    Config::current()->setError(Config::fileErrorLevel, "line 3: unknown symbol", "");
    Connection c;
    // Copies the line, since the vector returned by greeting lives only to the end of this
    // statement. Reading it also makes sure that the handler has seen the error before it is
    // cleared for the tests that follow.
    std::string last = c.greeting().back();
    Config::current()->clearError();
    // The host name differs from machine to machine, so the pattern accepts any text without a
    // colon or slash there.
    EXPECT_TRUE(std::regex_match(last, std::regex("ERR Server Configuration Error - see http://[^:/]+:12411/ for details")))
        << last;
    EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Handler, MissingLimitKeyEndsWithoutAnAnswer) {
    // A wrongly typed limit: the handler leaves before it answers.
    ConfigSnapshot saved = Config::current();
    Config::update([](Config& config) { config.item("maxOpenConnections").activeValue = std::make_unique<String>("ten"); });
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Socket socket(fds[1]);
        socket.setLingerMs(10);
        // Runs on the test's own thread, unlike in Connection, so that the exception can be caught
        // here. Leaving a std::thread function with an exception would end the program.
        ServerPro handler(&socket);
        try {
            handler.run();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), "invalid item in getActiveInt");
        }
        ::close(fds[0]);
    }
    Config::install(saved);
}

TEST_F(Handler, BytesBehindTheKeywordLineAreCommands) {
    // The second command is split between the carried text and the socket: "NoOp" and the first
    // "\n" sent must join into one line. With the first noop and the quit this makes three
    // replies.
    Connection c("noop\nNoOp");
    c.send("\nquit\n");
    c.greeting();
    EXPECT_EQ(c.line(), "OK ");
    EXPECT_EQ(c.line(), "OK ");
    EXPECT_EQ(c.line(), "OK ");
    EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Handler, DecodingFollowsTheProtocolLevel) {
    // The decoded argument is what the path check sees.
    Connection c;
    c.greeting();
    // Without setProtocol the percent codes stay as they are, so this is an odd but allowed name
    // that passes the path check and fails later as no directory.
    EXPECT_EQ(c.command("list %2E%2E"), "ERR not a directory");
    EXPECT_EQ(c.command("setProtocol 4"), "OK ");
    EXPECT_EQ(c.command("list %2E%2E"), "ERR file name contains /../");
    EXPECT_EQ(c.command("list a%2F..%2Fb"), "ERR file name contains /../");
    // At level 4 the backslash is an ordinary character, so this line is no longer refused for its
    // path, while the same line is refused in EveryCommandGetsOneFinalLine.
    EXPECT_EQ(c.command("list \\.\\./b"), "ERR not a directory");
}

TEST_F(Handler, LoginAtLowProtocolLevelsChecksNothing) {
    Connection c;
    c.greeting();
    EXPECT_EQ(c.command("setProtocol 2"), "OK ");
    EXPECT_EQ(c.command("login alice wrong"), "OK LOGIN completed");
    // The login was answered with OK but not checked, so it does not count as logged in where a
    // password is to be changed.
    EXPECT_EQ(c.command("changePassword x"), "ERR Not logged in.");
}

TEST_F(Handler, LoginAgainstTheAccountsFile) {
    std::string hash = Accounts::hashPassword("pw1");
    // The entry for carol stands before bob to show that a changed password rewrites one entry and
    // keeps the others.
    writeFile(World::dir / "config" / "accounts",
              "carol:" + Accounts::hashPassword("other") + ":c@x\nbob:" + hash + ":\nd_ave:" + hash + ":\n");
    Connection c;
    c.greeting();
    EXPECT_EQ(c.command("setProtocol 3"), "OK ");
    EXPECT_EQ(c.command("changePassword x"), "ERR Not logged in.");
    EXPECT_EQ(c.command("login nobody pw1"), "ERR Unknown user.");
    EXPECT_EQ(c.command("login bob wrong"), "ERR Invalid password.");
    // Commands match without regard to case, and a failed login before this does not stop a later
    // one.
    EXPECT_EQ(c.command("LOGIN bob pw1"), "OK LOGIN completed");
    EXPECT_EQ(c.command("login d:ave pw1"), "OK LOGIN completed");  // ':' is stored as '_'
    EXPECT_EQ(c.command("login bob pw1"), "OK LOGIN completed");
    EXPECT_EQ(c.command("changePassword newpw"), "OK ");
    EXPECT_EQ(c.command("quit"), "OK ");
    std::string accounts = readFile(World::dir / "config" / "accounts");
    // Comparing hashes works as long as hashPassword gives the same text for the same word. The
    // empty address field of bob must survive the change too.
    EXPECT_NE(accounts.find("bob:" + Accounts::hashPassword("newpw") + ":\n"), std::string::npos) << accounts;
    EXPECT_NE(accounts.find("carol:"), std::string::npos);
}

TEST_F(Handler, PasswordsNeverReachTheLog) {
    writeFile(World::dir / "config" / "accounts", "alice:" + Accounts::hashPassword("Zebra42") + ":\n");
    {
        // The inner scope joins the handler's thread before the log is read, so lines written
        // while the connection ends are in the file as well.
        Connection c;
        c.greeting();
        EXPECT_EQ(c.command("setProtocol 4"), "OK ");
        EXPECT_EQ(c.command("login alice Zebra42"), "OK LOGIN completed");
        EXPECT_EQ(c.command("changePassword Quokka77"), "OK ");
        // A login with too many words is refused, but its line still reaches the log. The password
        // has to be masked there too, whatever the case of the command.
        EXPECT_EQ(c.command("LoGiN alice Wombat99 extra"), "ERR error in command");
        EXPECT_EQ(c.command("quit"), "OK ");
    }
    std::string log = readFile(World::dir / "log" / "log");
    EXPECT_NE(log.find("login alice xxxx"), std::string::npos);
    EXPECT_NE(log.find("changePassword xxxx"), std::string::npos);
    EXPECT_NE(log.find("LoGiN alice xxxx"), std::string::npos);
    for (const char* secret : {"Zebra42", "Quokka77", "Wombat99"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(Handler, UserCommandNamesAnonymousClientsInTheConnectionLog) {
    {
        // A client with the user name noID is logged under its system and host. The second user
        // command is answered with OK but changes nothing.
        Connection c;
        c.greeting();
        EXPECT_EQ(c.command("system Linux 6"), "OK ");
        EXPECT_EQ(c.command("user noID host1"), "OK ");
        EXPECT_EQ(c.command("user other ignored"), "OK ");  // the ID is made once
    }
    {
        Connection c;
        c.greeting();
        // Here the user name takes part, so the parts are joined as system, user and host. Each
        // slash turns into '_', which gives ".._x-u-h_.._..".
        EXPECT_EQ(c.command("system ../x"), "OK ");
        EXPECT_EQ(c.command("user u h/../.."), "OK ");
    }
    std::string log = readFile(World::dir / "log" / "connects");
    // The name fills a column of 20: "Linux-host1" has 11 characters, 9 blanks pad it, and one
    // more blank separates it from the time.
    EXPECT_TRUE(std::regex_search(log, std::regex("[0-9]{8} [0-9:]{8} Linux-host1 {9} 00:00:0[0-9]          0\n")))
        << log;
    EXPECT_NE(log.find(" .._x-u-h_.._.. "), std::string::npos) << log;
}

// Account registration with a stand-in for the system's mail program that
// records its arguments and its input.
class Registration : public Handler {
protected:
    // The script writes each argument followed by '|', then a line end and its whole input, and
    // exits with the given status. It appends, so the old record is removed first and what is
    // found later comes from the current test.
    void installMail(int status) {
        fs::path record = World::dir / "mail.record";
        fs::remove(record);
        writeFile(World::dir / "bin" / "mail",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + record.string() +
                      "'; done\necho >> '" + record.string() + "'\ncat >> '" + record.string() + "'\nexit " +
                      std::to_string(status) + "\n",
                  true);
    }
    std::string mailRecord() { return readFile(World::dir / "mail.record"); }
    std::string accounts() { return readFile(World::dir / "config" / "accounts"); }
};

TEST_F(Registration, NewAccountMailsARandomPassword) {
    installMail(0);
    Connection c;
    c.greeting();
    EXPECT_EQ(c.command("newAccount Sessions s@example.org"), "OK added");
    // The handler answers after the mail program has ended, so the record can be read without
    // waiting.
    std::string record = mailRecord();
    std::smatch m;
    // The match results point into record, which must therefore stay alive and unchanged while m
    // is used. The captured group is the password.
    ASSERT_TRUE(std::regex_match(record, m, std::regex("-s\\|Emberdeck Account\\|s@example.org\\|\n"
                                                       "User: Sessions, Password: ([A-Z]{8})\n")))
        << record;
    // The accounts file holds the hash of the password, while the plain text appears in the mail
    // alone.
    EXPECT_EQ(accounts(), "Sessions:" + Accounts::hashPassword(m[1].str()) + ":s@example.org\n");
    // The mailed password logs in.
    EXPECT_EQ(c.command("setProtocol 4"), "OK ");
    // The level was raised first because at the starting level a login is accepted without a check
    // and would prove nothing.
    EXPECT_EQ(c.command("login Sessions " + m[1].str()), "OK LOGIN completed");
    EXPECT_EQ(c.command("newAccount Sessions s@example.org"), "ERR ID already in use.");
}

TEST_F(Registration, FailedMailRemovesTheAccount) {
    // The existing entry shows that undoing the failed registration takes out the new line only
    // and leaves the rest byte for byte.
    writeFile(World::dir / "config" / "accounts", "keep:abcdefghijk:\n");
    installMail(3);
    Connection c;
    c.greeting();
    EXPECT_EQ(c.command("newAccount eve e@example.org"), "ERR Sending an eMail to e@example.org failed.");
    EXPECT_EQ(accounts(), "keep:abcdefghijk:\n");
}

TEST_F(Registration, NamesAndAddressesAreChecked) {
    installMail(0);
    // Reserved names are matched with their case, since NewAccountMailsARandomPassword registers
    // "Sessions" while "sessions" is refused here. The percent codes need level 4 and are checked
    // after decoding. A decoded line end would otherwise start a second entry in the accounts
    // file, and an address starting with '-' would reach the mail program as an option.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"newAccount sessions a@b", "ERR reserved user name"},
        {"newAccount root a@b", "ERR reserved user name"},
        {"newAccount my.log.x a@b", "ERR reserved user name"},
        {"newAccount x.vlog a@b", "ERR reserved user name"},
        {"newAccount a-b a@b", "ERR invalid user name"},
        {"newAccount a:b a@b", "ERR invalid user name"},
        {"newAccount a/b a@b", "ERR invalid user name"},
        {"newAccount a\\\\b a@b", "ERR invalid user name"},
        {"newAccount a..b a@b", "ERR invalid user name"},
        {"newAccount %2E%2Ex a@b", "ERR invalid user name"},
        {"newAccount x%0Aroot a@b", "ERR invalid user name"},
        {"newAccount mallory -oEvil", "ERR invalid mail address"},
        {"newAccount mallory a@b%0Aroot:x:", "ERR invalid mail address"},
    };
    Connection c;
    c.greeting();
    EXPECT_EQ(c.command("setProtocol 4"), "OK ");
    for (const auto& k : cases) EXPECT_EQ(c.command(k.line), k.reply) << k.line;
    EXPECT_EQ(accounts(), "");
    // installMail removed any older record, so a missing file means that the mail program was not
    // started for any of these lines.
    EXPECT_FALSE(fs::exists(World::dir / "mail.record"));
}

TEST_F(Registration, ManagedAccountsRefuseRegistration) {
    installMail(0);
    set("managedAccounts", "on");
    // The option is set before the connection because the greeting announces it to the client.
    Connection c;
    std::vector<std::string> greeting = c.greeting();
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "HINT managedAccounts"), 1);
    EXPECT_EQ(c.command("newAccount bob b@x"), "ERR Ask the admin for an account!");
    set("managedAccounts", "off");
    EXPECT_EQ(accounts(), "");
}

}  // namespace

namespace {

// A handler that is not running yet, on one end of a socket pair.
struct Idle {
    Idle() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        socket = std::make_unique<Socket>(fds[1]);
        socket->setLingerMs(10);
    }
    ~Idle() {
        // The handler goes first because it holds a plain pointer to the socket.
        handler.reset();
        ::close(client);
        socket.reset();
    }
    void send(std::string_view bytes) { ASSERT_EQ(::write(client, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    // Returns what has already arrived and does not wait, so it suits output written by the
    // calling thread before this call.
    std::string received() {
        std::string all;
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) all.append(chunk, n);
        return all;
    }
    int client = -1;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> handler = nullptr;
};

// Compares the start of the line without regard to case, so "cancelled" counts as well. A leading
// blank prevents the match, although blanks before an ordinary command are skipped.
TEST_F(Handler, CancelIsRecognisedWhileAnOperationRuns) {
    struct Case {
        const char* line;
        bool cancelled;
    } cases[] = {
        {"cancel\n", true},   {"CANCEL\n", true},  {"Cancel now\n", true}, {"cancelled\n", true},
        {"cance\n", false},   {"noop\n", false},   {" cancel\n", false},
    };
    for (const auto& k : cases) {
        // A fresh pair for each case, since a line that was read and found to be no cancel is kept
        // by the handler and would disturb the next case.
        Idle idle;
        idle.handler = std::make_unique<ServerPro>(idle.socket.get());
        // Must return at once with no input waiting, because a running operation asks in between
        // its own work.
        EXPECT_FALSE(idle.handler->isCommandCancelled());  // nothing sent yet
        idle.send(k.line);
        ::usleep(1000);
        EXPECT_EQ(idle.handler->isCommandCancelled(), k.cancelled) << k.line;
    }
}

TEST_F(Handler, LineReadWhileAnOperationRunsIsExecutedAfterIt) {
    Idle idle;
    idle.handler = std::make_unique<ServerPro>(idle.socket.get());
    idle.send("system Linux\nquit\n");
    ::usleep(1000);
    // This call takes the first line from the socket to look at it. The handler has to keep it, or
    // run would see quit alone.
    EXPECT_FALSE(idle.handler->isCommandCancelled());
    idle.handler->run();
    std::string out = idle.received();
    // The greeting comes first and then one reply each for system and quit, so the line that was
    // read early is run once and in its order.
    EXPECT_NE(out.find("OK connected\nOK \nOK \n"), std::string::npos) << out;
}

// Replaces the real copy work: worker 102 fails and any other adds its index to ran. The sum is
// atomic because the workers run on threads of their own.
class CountingHandler : public ServerPro {
public:
    using ServerPro::ServerPro;
    void copyWorker(int32_t index) override {
        if (index == 102) throw Exception("no medium");
        ran += index;
    }
    std::atomic<int> ran{0};
};

TEST_F(Handler, WorkersRaiseTheirDoneFlagAlsoOnFailure) {
    Idle idle;
    // Declared after idle so that it is destroyed first, while the socket it points to still
    // exists.
    auto handler = std::make_unique<CountingHandler>(idle.socket.get());
    for (int index : {101, 102}) {
        EXPECT_FALSE(handler->isWorkerDone(index));
        ASSERT_EQ(Thread::launch(std::make_unique<Server::Worker>(handler.get(), index)), 0);
    }
    // Waits for about a second at least before giving up. Both flags must be up before the handler
    // is destroyed, since the workers use it through a plain pointer.
    for (int i = 0; i < 500 && !(handler->isWorkerDone(1) && handler->isWorkerDone(2)); ++i) ::usleep(2000);
    EXPECT_TRUE(handler->isWorkerDone(101));
    EXPECT_TRUE(handler->isWorkerDone(2));  // the flags wrap at 100
    // 102 threw before it could add anything, so the sum is that of the first worker while both
    // flags are up.
    EXPECT_EQ(handler->ran.load(), 101);
}

}  // namespace

namespace {

TEST_F(Handler, InformationAndNumberedLines) {
    Idle idle;
    idle.handler = std::make_unique<ServerPro>(idle.socket.get());
    Server& h = *idle.handler;
    // The four lines show the filters on the way out: CDRECORD output is held back until it is
    // asked for, and texts are cut at their first line end.
    h.info("HINT", "percentDone %d", 50);
    h.info("CDRECORD", "%s", "hidden until the client asks for tool output");
    h.infoText("INFO", "two\nlines");
    h.numbered(901, "medium\nrest", 3);
    h.ok("no command is open");  // dropped: nothing to answer
    // Compares the whole output, so an answer from ok or the hidden tool line would fail here. The
    // dropped answer is noted in the log instead.
    EXPECT_EQ(idle.received(), "HINT percentDone 50\nINFO two\n901 medium\n");
    std::string log = readFile(World::dir / "log" / "log");
    EXPECT_NE(log.find("error: openCommands = 0"), std::string::npos);
    EXPECT_NE(log.find("901 medium"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Handler, PamLoginGoesThroughTheRootGate) {
    fs::path gate = World::dir / "bin" / "gate";
    // Answers like the real gate: result 0 and an "authenticated" line for
    // the one known user; the second user gets the line but a failed result.
    writeFile(gate,
              "#!/bin/sh\n[ \"$1\" = -pam ] || exit 9\nread u; read p\n"
              "if [ \"$u\" = alice ] && [ \"$p\" = 'Open Sesame' ]; then echo 'user authenticated'; exit 0; fi\n"
              "if [ \"$u\" = mallory ]; then echo authenticated; exit 1; fi\nexit 1\n",
              true);
    // The file holds a different password on purpose: the login below can succeed only if PAM
    // decides. The entry itself is needed so that changePassword has something to change.
    writeFile(World::dir / "config" / "accounts", "alice:" + Accounts::hashPassword("old") + ":a@x\n");
    set("rootGatePath", gate.c_str());
    set("PAM", "on");
    {
        Connection c;
        std::vector<std::string> greeting = c.greeting();
        // PAM alone brings this hint, as Handler::SetUp has turned managedAccounts off.
        EXPECT_EQ(std::count(greeting.begin(), greeting.end(), "HINT managedAccounts"), 1);
        EXPECT_EQ(c.command("setProtocol 3"), "OK ");
        EXPECT_EQ(c.command("login alice Open"), "ERR Could not authenticate with PAM");
        // The escape \_ stands for a blank at level 3, so the password arrives as one word and is
        // decoded to "Open Sesame". The login fails although the gate prints the expected line,
        // because its exit status is 1.
        EXPECT_EQ(c.command("login mallory Open\\_Sesame"), "ERR Could not authenticate with PAM");
        EXPECT_EQ(c.command("changePassword x"), "ERR Not logged in.");
        EXPECT_EQ(c.command("login alice Open\\_Sesame"), "OK LOGIN completed");
        EXPECT_EQ(c.command("changePassword fresh"), "OK ");
        EXPECT_EQ(c.command("quit"), "OK ");
    }
    set("PAM", "off");
    // The accounts file always holds the hash, also with PAM.
    EXPECT_EQ(readFile(World::dir / "config" / "accounts"), "alice:" + Accounts::hashPassword("fresh") + ":a@x\n");
    std::string log = readFile(World::dir / "log" / "log");
    // "Sesame" occurs in both the escaped and the decoded password, so one search covers either
    // form.
    EXPECT_EQ(log.find("Sesame"), std::string::npos);
    EXPECT_EQ(log.find("fresh"), std::string::npos);
}

}  // namespace

namespace {

TEST(CommandTable, KnowsEveryCommandOfTheProtocol) {
    // The last two names repeat earlier ones in another case, to show that the look-up ignores it.
    const char* known[] = {
        "noop", "client", "vm", "system", "user", "setProtocol", "login", "changePassword", "newAccount", "quit",
        "cancel", "newSession", "openSession", "closeSession", "getSessionInfo", "listSessions", "mkdir", "putFile",
        "putFileStart", "putFileContinue", "putFileEnd", "putDummy", "putTrack", "linkFile", "linkTrack", "remove",
        "list", "stat", "listProjects", "loadProject", "saveProject", "resetOptions", "setAcceptKey",
        "setBootImage", "setBurnOffline", "setBlankTOC", "setCloseCD", "setCopies", "setDAO", "setDVDVideo",
        "setFormat", "setHFS", "setHideContents", "setJoliet", "setLaserOff", "setMedium", "setOverburn",
        "setProjectInfo", "setRejectEmptyCD", "setRejectWithoutUserID", "setRockRidge", "setShowCdrecord",
        "setShowMkisofs", "setSpeed", "setVerify", "setVolumeID", "setWaitForEmptyCD", "setWriteProtection",
        "setWriter", "setAcceptEmptyCD", "setAcceptKey2", "setAcceptMedium", "setAcceptWithoutUserID", "blank",
        "burnSession", "burnCopy", "createImage", "PUTFILE", "setprotocol"};
    for (const char* name : known) EXPECT_TRUE(Server::isKnownCommand(name)) << name;
    // Recorded only while a project file is open, and never dispatched.
    for (const char* name : {"add", "boot", "medium", "mv", "rm", "type", "", "noo", "noopx"})
        EXPECT_FALSE(Server::isKnownCommand(name)) << name;
}

}  // namespace
