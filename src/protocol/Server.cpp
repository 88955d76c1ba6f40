/*
 * Serves one command connection from greeting to closing. run() admits the client and then repeats
 * commandStep, which waits, reads one line into lineStr_, tests it and lets dispatch find its row
 * in the command table and call the handler. openCommands_ counts the commands still owed an OK or
 * ERR, and answer sends nothing once none is owed. Answers to uploads collect in gathered_ and go
 * out before the handler waits for more input. Gathering and information lines belong to the
 * thread that constructed the object. The counters in Connections are shared by all handlers and
 * change under its lock.
 */
#include "protocol/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/NameCodes.h"
#include "base/Socket.h"
#include "base/String.h"
#include "base/Thread.h"
#include "base/TimeFormat.h"
#include "base/Version.h"
#include "base/WriteAll.h"
#include "config/Config.h"
#include "protocol/Connections.h"
#include "protocol/LocalComparison.h"
#include "protocol/UnknownLines.h"
#include "store/Session.h"
#include "store/Store.h"

using protocol::sameWord;

std::mutex Connections::lock;
// Changed under the lock, yet atomic because admission reads it without taking the lock.
std::atomic<int32_t> Connections::openConnections{0};
std::atomic<int64_t> Connections::reloads{0};
// Handed out under the lock and then raised, so the first connection has number 0 and no two
// handlers get the same one.
int32_t Connections::connectionSerial = 0;
bool Connections::reloadPending = false;
std::function<void()> Connections::reloadWhenIdle;

namespace {

// Guards the connection log file, written by every handler as it closes.
std::mutex connectionLogLock;
// Command errors of one connection written to the log at level 1; the rest
// go to a higher level, so that a client cannot fill the disk through them.
constexpr int loggedErrorsPerConnection = 100;

// The values are bits, not steps: dispatch tests each one by itself, so a row may ask for both.
enum Check : unsigned { None = 0, Login = 1, OpenSession = 2 };

bool isOneOf(std::string_view word, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (sameWord(word, name)) return true;
    return false;
}

std::string formatted(const char* format, va_list args) { return protocol::formatReplyText(format, args); }

}  // namespace

// One row of the command table. maxArgs -1: any number of words.
struct Server::Command {
    const char* name;
    // Both limits count the arguments only, without the command word.
    int minArgs;
    int maxArgs;
    unsigned checks;
    unsigned pathArgs;  // bit k: argument k passes the path check
    void (Server::*handler)(const Words&);
    const char* countError;  // nullptr: "error in command"; "%s" takes the command word
};

namespace {

// Bit 0 would be the command word itself, so the first argument is 2 and the second 4; a row with
// both holds 6.
constexpr unsigned arg1 = 1u << 1, arg2 = 1u << 2;

}  // namespace

// Fills two fields of a row at once, minArgs 0 and maxArgs -1, which is why rows with ANY look one
// field shorter than the others.
#define ANY 0, -1

// The commands a client may send. Recorded project commands ("add", "boot",
// "medium", "mv", "rm", "type") are not here: they exist only while a project
// file is open.
const Server::Command* Server::findCommand(std::string_view name) {
    static const Command commandTable[] = {
        {"noop", ANY, None, 0, &Server::cmdNothing, nullptr},
        {"client", ANY, None, 0, &Server::cmdNothing, nullptr},
        {"vm", ANY, None, 0, &Server::cmdNothing, nullptr},
        {"system", 0, 2, None, 0, &Server::cmdSystem, nullptr},
        {"user", 0, 2, None, 0, &Server::cmdUser, nullptr},
        {"setProtocol", 1, 1, None, 0, &Server::cmdSetProtocol, "invalid"},
        {"login", 2, 2, None, 0, &Server::cmdLogin, nullptr},
        {"changePassword", 1, 1, Login, 0, &Server::cmdChangePassword, nullptr},
        {"newAccount", 2, 2, None, 0, &Server::cmdNewAccount, nullptr},
        {"quit", ANY, None, 0, &Server::cmdQuit, nullptr},
        {"cancel", ANY, None, 0, &Server::cmdTakeBack, nullptr},
        {"newSession", 0, 1, None, 0, &Server::cmdNewSession, nullptr},
        {"openSession", 0, 1, None, 0, &Server::cmdOpenSession, nullptr},
        {"closeSession", ANY, None, 0, &Server::cmdCloseSession, nullptr},
        {"getSessionInfo", 1, 1, None, 0, &Server::cmdGetSessionInfo, "in command %s"},
        {"listSessions", ANY, None, 0, &Server::cmdListSessions, nullptr},
        {"mkdir", 3, 3, OpenSession, arg1, &Server::cmdMkdir, nullptr},
        // The upload commands check the session and the name themselves,
        // after their size: refused data is then skipped, never read as
        // commands.
        {"putFile", 4, 4, None, 0, &Server::cmdPutFile, nullptr},
        {"putFileStart", 1, 2, OpenSession, arg1 | arg2, &Server::cmdPutFileStart, nullptr},
        {"putFileContinue", 1, 1, None, 0, &Server::cmdPutFileContinue, nullptr},
        {"putFileEnd", 2, 2, OpenSession, 0, &Server::cmdPutFileEnd, nullptr},
        {"putDummy", 5, 5, OpenSession, arg1, &Server::cmdPutDummy, nullptr},
        {"putTrack", 2, 2, None, 0, &Server::cmdPutTrack, nullptr},
        {"linkFile", 2, 3, OpenSession, arg1 | arg2, &Server::cmdLinkFile, nullptr},
        {"linkTrack", 2, 2, OpenSession, arg1, &Server::cmdLinkTrack, nullptr},
        {"remove", 1, 1, OpenSession, arg1, &Server::cmdRemove, nullptr},
        {"list", 1, 1, None, arg1, &Server::cmdList, nullptr},
        {"stat", 1, 1, None, arg1, &Server::cmdStat, nullptr},
        {"listProjects", 0, 0, None, 0, &Server::cmdListProjects, nullptr},
        // A project name becomes part of a path below the projects directory.
        {"loadProject", 1, 1, Login, arg1, &Server::cmdLoadProject, nullptr},
        {"saveProject", 1, 1, Login, arg1, &Server::cmdSaveProject, nullptr},
        {"resetOptions", ANY, None, 0, &Server::cmdResetOptions, nullptr},
        {"setAcceptKey", 1, 1, None, 0, &Server::cmdSetOption, "setAcceptKey <key>"},
        {"setBootImage", 1, 1, None, arg1, &Server::cmdSetOption, "setBootImage <filename>"},
        {"setBurnOffline", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setBlankTOC", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setCloseCD", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setCopies", 1, 1, None, 0, &Server::cmdSetOption, "missing or invalid argument"},
        {"setDAO", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setDVDVideo", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setFormat", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setHFS", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setHideContents", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setJoliet", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setLaserOff", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setManifest", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setMaxSectors", 1, 1, None, 0, &Server::cmdSetOption, "setMaxSectors <sectors>"},
        {"setMedium", 1, 1, None, 0, &Server::cmdSetOption, "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"},
        {"setOverburn", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setProjectInfo", 4, 4, None, 0, &Server::cmdSetOption, "setProjectInfo <from> <to> <label> <contents>"},
        {"setRejectEmptyCD", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setRejectWithoutUserID", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setRockRidge", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setShowCdrecord", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setShowMkisofs", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setSpeed", 1, 1, None, 0, &Server::cmdSetOption, "missing or invalid argument"},
        {"setVerify", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setVolumeID", 1, 1, None, 0, &Server::cmdSetOption, "setVolumeID <ID>"},
        {"setWaitForEmptyCD", ANY, None, 0, &Server::cmdSetOption, nullptr},
        {"setWriteProtection", 1, 1, None, 0, &Server::cmdSetOption, "setWriteProtection <key>"},
        {"setWriter", ANY, None, 0, &Server::cmdSetOption, nullptr},
        // Answers to the questions of a wait; outside a wait they are taken back
        // like "cancel".
        {"setAcceptEmptyCD", ANY, None, 0, &Server::cmdTakeBack, nullptr},
        {"setAcceptKey2", ANY, None, 0, &Server::cmdTakeBack, nullptr},
        {"setAcceptMedium", ANY, None, 0, &Server::cmdTakeBack, nullptr},
        {"setAcceptWithoutUserID", ANY, None, 0, &Server::cmdTakeBack, nullptr},
        {"blank", ANY, None, 0, &Server::cmdBlank, nullptr},
        {"burnSession", ANY, OpenSession, 0, &Server::cmdBurnSession, nullptr},
        {"burnCopy", ANY, None, 0, &Server::cmdBurnCopy, nullptr},
        {"createImage", ANY, OpenSession, 0, &Server::cmdCreateImage, nullptr},
        {"checkDisc", 1, 1, None, 0, &Server::cmdCheckDisc, "checkDisc <writer number>"},
    };
#undef ANY
    // A linear search in which the first match wins. The table is static, so the returned pointer
    // stays valid after the call.
    for (const auto& command : commandTable)
        if (sameWord(name, command.name)) return &command;
    return nullptr;
}

// Knows the table only: of the commands recorded into a project file, "mkdir" is known here, while
// "add" or "boot" is not.
bool Server::isKnownCommand(std::string_view name) { return findCommand(name) != nullptr; }

// The constructing thread becomes owner_, so run() has to be called on that same thread: on
// another one, information lines would be dropped and replies would not be gathered. The empty
// parentheses after the array start every worker flag at 0.
Server::Server(Socket* socket, std::string carryOver)
    : workerDone_(new std::atomic<unsigned char>[workerFlagCount]()),
      socket_(socket),
      input_(socket->getDataStream(), std::move(carryOver)) {
    std::memset(lineStr_, 0, sizeof lineStr_);
    // The hook captures this, so the destructor has to remove it again before the object is gone.
    socket_->getDataStream().setBeforeRead([this] { beforeRead(); });
    connectionStart_ = std::time(nullptr);
    Log::write(2, "Server::Server started " + formatTimestamp(connectionStart_));
    {
        std::lock_guard<std::mutex> guard(Connections::lock);
        ++Connections::openConnections;
        owner_ = Thread::currentThread();
        connectionNumber_ = Connections::connectionSerial++;
    }
    int fd = socket_->getFd();
    if (fd >= 0) {
        // Stays in place when the peer has no IPv4 address or it cannot be read. Admission counts
        // slots by this name, so all such connections share one count.
        peerName_ = unknown;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) {
                peerName_ = text;
                Log::write(2, "peerName <" + peerName_ + "> port = " + std::to_string(ntohs(address.sin_port)));
            }
        }
        // Lets the system notice a peer that vanished without closing, which matters when
        // idleTimeout is off or a handler that holds work goes on waiting. A failure is only
        // logged.
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            Log::write(1, "setsockopt SO_KEEPALIVE: " + errnoText(errno));
    }
}

// Gathered replies go out first, while the stream and socket are still in use. The steps that may
// throw are caught here, because an exception that leaves a destructor ends the program.
Server::~Server() {
    sendGathered();
    socket_->getDataStream().setBeforeRead(nullptr);
    if (socket_->getFd() >= 0) {
        try {
            writeConnectionLog();
        } catch (const std::exception& e) {
            Log::write(1, std::string("connection log: ") + e.what());
        }
    }
    try {
        closeSession();
        removeTemporarySession();
    } catch (const std::exception& e) {
        Log::write(1, std::string("Server::~Server: ") + e.what());
    }
    store_.reset();
    if (projectFile_) {
        std::fclose(projectFile_);
        projectFile_ = nullptr;
    }
    // Read in the same locked section that lowers the count, so both belong to one moment; the
    // call itself follows after the lock is released.
    bool reload;
    {
        std::lock_guard<std::mutex> guard(Connections::lock);
        --Connections::openConnections;
        reload = Connections::reloadPending;
    }
    // reloadWhenIdle takes the connection lock itself.
    if (reload && Connections::reloadWhenIdle) {
        try {
            Connections::reloadWhenIdle();
        } catch (const std::exception& e) {
            Log::write(1, std::string("reloadWhenIdle: ") + e.what());
        }
    }
    Log::write(2, "Server::~Server terminated " + formatTimestamp(0));
}

// Appends one line with start time, user ID, duration and announced bytes. The duration is split
// by gmtime_r as if it were a time of day: 3725 seconds become 01:02:05. A clock that was set back
// gives 0 instead of a negative span.
void Server::writeConnectionLog() {
    std::string path = Config::current()->getActiveValue("logDir") + "/connects";
    time_t now = std::time(nullptr);
    time_t duration = now > connectionStart_ ? now - connectionStart_ : 0;
    struct tm span{};
    gmtime_r(&duration, &span);
    char line[512];
    std::snprintf(line, sizeof line, "%s %-20s %02d:%02d:%02d %10u\n", formatTimestamp(connectionStart_).c_str(),
                  userID_.c_str(), span.tm_hour, span.tm_min, span.tm_sec, announcedBytes_);
    std::lock_guard<std::mutex> guard(connectionLogLock);
    // O_APPEND puts each line at the end of the file, and O_NOFOLLOW makes the open fail on a
    // symbolic link. If the open fails, the entry is dropped without a message.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    writeAll(fd.get(), std::string_view(line));
}

// quit_ is looked at only between steps: a refused admission never enters the loop, and a "quit"
// command still gets its answer.
void Server::run() {
    admission();
    while (!quit_) commandStep();
}

// ---------------------------------------------------------------- replies

void Server::sendLine(const std::string& line) {
    // gathered_ has no lock of its own, so only the owner thread may add to it; lines from other
    // threads are written at once.
    if (gathering_ && Thread::currentThread() == owner_) {
        gathered_ += line;
        return;
    }
    // Earlier replies have to leave before this line, or the client would match answers to the
    // wrong commands. On another thread this call does nothing.
    sendGathered();
    writeAll(socket_->getFd(), line);
}

void Server::sendGathered() {
    if (gathered_.empty() || Thread::currentThread() != owner_) return;
    // A moved-from string has an unspecified value, so gathered_ is cleared explicitly before new
    // replies are added.
    std::string replies = std::move(gathered_);
    gathered_.clear();
    writeAll(socket_->getFd(), replies);
}

// Runs before each read of the stream and from awaitCommand. A client that waits for its answers
// before it sends more gets them here; a failed poll counts as no input and sends them too.
void Server::beforeRead() {
    // Replies wait only while the next bytes are already there.
    if (!gathered_.empty() && ::waitReadable(socket_->getFd(), 0) <= 0) sendGathered();
}

// Each command raises openCommands_ by one and its answer lowers it, so a second answer to the
// same command is logged and not sent. With offline_ set, nothing is sent and the count stays as
// it is.
void Server::answer(const char* tag, std::string_view text) {
    if (offline_) return;
    if (openCommands_ <= 0) {
        Log::write(3, "error: openCommands = " + std::to_string(openCommands_));
        return;
    }
    --openCommands_;
    sendLine(protocol::replyLine(tag, text));
}

// The first argument is a format. Text that comes from elsewhere has to go through "%s" or okText,
// or a percent sign in it would be read as a directive.
void Server::ok(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    answer("OK", text);
}

void Server::err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    answer("ERR", text);
}

// These two take finished text, such as exception messages, and do not interpret percent signs in
// it.
void Server::okText(std::string_view text) { answer("OK", text); }
void Server::errText(std::string_view text) { answer("ERR", text); }

// Decides for all lines that are not answers. Worker threads and offline handlers are silent, and
// the output of the two tools needs its show flag. An empty tag, as numbered passes it, meets only
// the thread and offline tests.
bool Server::mayInform(std::string_view tag) const {
    if (Thread::currentThread() != owner_ || offline_) return false;
    if (tag == "CDRECORD" && !showCdrecord_) return false;
    if (tag == "MKISOFS" && !showMkisofs_) return false;
    return true;
}

// Does not touch openCommands_, so any number of these lines may come before the one answer. The
// text is not even formatted when it may not be sent.
void Server::info(const char* tag, const char* format, ...) {
    if (!mayInform(tag)) return;
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    sendLine(protocol::replyLine(tag, text));
}

void Server::infoText(std::string_view tag, std::string_view text) {
    if (!mayInform(tag)) return;
    sendLine(protocol::replyLine(tag, text));
}

// Logs even when the client may not be informed, and a logLevel above 9 turns the logging off. The
// text is cut first, so the log and the client get the same words.
void Server::numbered(int code, std::string_view text, int logLevel) {
    std::string body = protocol::cutReplyText(text);
    if (logLevel <= 9) Log::write(logLevel, std::to_string(code) + " " + body);
    if (!mayInform({})) return;
    sendLine(numberedLine(code, body));
}

// From protocol level 5 on, a handler that holds a writer names it after the code: code 120 with
// writer 2 begins "120 W2 ", while a lower level or no writer gives "120 ". The cut applies to the
// text, not to this prefix.
std::string Server::numberedLine(int code, std::string_view text) const {
    std::string line = std::to_string(code) + " ";
    int writer = heldWriterIndex();
    if (options_.protocolLevel >= 5 && writer >= 0) line += "W" + std::to_string(writer) + " ";
    line += protocol::cutReplyText(text);
    line += '\n';
    return line;
}

// ---------------------------------------------------------------- checks

void Server::checkLogin() const {
    // The unknown hash stands for a client without a login. Commands with the Login check
    // therefore refuse anonymous clients even where anonymousUse is on.
    if (passwordHash_ == unknown) throw Exception("Not logged in.");
}

void Server::checkSession() const {
    if (!session_) throw Exception("no open session");
}

void Server::checkPath(std::string_view path) {
    if (protocol::hasParentComponent(path)) throw Exception("file name contains /../");
}

// ---------------------------------------------------------------- the loop

bool Server::readClientLine() {
    // Nothing of an earlier, longer line (a password, say) may linger
    // behind the current one: the buffer is saved whole for unknown
    // commands.
    std::memset(lineStr_, 0, sizeof lineStr_);
    lineTooLong_ = false;
    if (!input_.readLine(lineStr_, lineBufferSize)) return false;
    // skipLine takes input, so it is reached only when the text fills the buffer; after a shorter
    // line it could eat into the next command.
    lineTooLong_ = std::strlen(lineStr_) == lineBufferSize - 1 && input_.skipLine() > 0;
    return true;
}

// Handles one line. Each way out either answers it, takes it back through its handler, or sets
// quit_ to end the loop in run().
void Server::commandStep() {
    gathering_ = false;
    // While a client sends without a pause, beforeRead holds the replies back; this bound keeps
    // them from growing without end.
    if (gathered_.size() >= maxGatheredBytes) sendGathered();
    // isCommandCancelled has already read this line into lineStr_, and lineTooLong_ still
    // describes it, so nothing is read here.
    if (pendingLine_) {
        pendingLine_ = false;
    } else {
        if (!awaitCommand()) {
            quit_ = true;
            return;
        }
        if (!readClientLine()) {
            Log::write(3, "fgets(..., inStream) == NULL");
            quit_ = true;
            return;
        }
    }
    lineStr_[lineBufferSize - 1] = '\0';
    // A line that fills the buffer and goes on is refused once as a whole,
    // never read as several commands (also one that a wait took in).
    if (lineTooLong_) {
        lineTooLong_ = false;
        std::memset(lineStr_, 0, sizeof lineStr_);
        // dispatch, which normally raises the count, is not reached, and without this answer would
        // drop the ERR.
        ++openCommands_;
        Log::write(2, "command line too long: skipped");
        err("command line too long");
        return;
    }
    std::string_view line = protocol::cutLine(std::string_view(lineStr_, std::strlen(lineStr_)));
    // The cut is written back because dispatch, the log and the project file all read lineStr_ and
    // not the view.
    lineStr_[line.size()] = '\0';
    if (protocol::looksLikeHTTPRequest(line)) {
        // A browser that was greeted after all: nothing it sends is a
        // command, and its request (a form with a password, say) is not
        // logged or kept.
        Log::write(1, "HTTP request on a command connection from " + socket_->getPeerAddress() + ": closed");
        quit_ = true;
        return;
    }
    // Ends the connection after the ERR, unlike the other errors here, which leave the client free
    // to send its next command.
    if (protocol::hasControlCharacters(line)) {
        ++openCommands_;
        err("command contains control-characters");
        quit_ = true;
        return;
    }
    // One command reads one configuration, whatever a reload installs meanwhile.
    PinnedConfig pinned;
    // Handlers and checks may throw instead of calling err; the message becomes the ERR answer. If
    // the handler had already answered, answer finds no open command and the client sees only the
    // first reply.
    try {
        dispatch();
    } catch (const Exception& e) {
        errText(e.message());
        logCommandError("exception: " + e.message());
    } catch (const std::exception& e) {
        errText(e.what());
        logCommandError(std::string("msg: ") + e.what());
    }
}

// The hundredth error is still logged at level 1, followed by one notice; from the next one on
// they go to level 3.
void Server::logCommandError(const std::string& text) {
    if (loggedErrors_ < loggedErrorsPerConnection) {
        ++loggedErrors_;
        Log::write(1, text);
        if (loggedErrors_ == loggedErrorsPerConnection)
            Log::write(1, "connection " + std::to_string(connectionNumber_) +
                              ": further command errors are logged at level 3 only");
        return;
    }
    Log::write(3, text);
}

// Returns false only when the client stayed silent for the whole period and holds no work. The
// setting is read anew in each round, so a changed timeout takes effect after the current wait.
// With 0 or less there is no waiting here, and the following read blocks instead.
bool Server::awaitCommand() {
    for (;;) {
        int idleSeconds = Config::current()->getActiveInt("idleTimeout");
        if (idleSeconds <= 0) return true;
        // With nothing buffered the handler is about to wait, so gathered replies must go out
        // first: a client waiting for them would send nothing until the timeout.
        if (!input_.hasBuffered()) beforeRead();
        // Milliseconds have to fit into an int: 2000000 seconds give 2000000000, below the 32-bit
        // limit of 2147483647, and larger settings are held at that value.
        int waitMs = idleSeconds > 2000000 ? 2000000000 : idleSeconds * 1000;
        if (input_.waitReadable(waitMs)) return true;
        if (holdsWork()) continue;
        Log::write(1, "connection " + std::to_string(connectionNumber_) + " from " + peerName_ + " closed: idle for " +
                          std::to_string(idleSeconds) + " seconds");
        info("INFO", "idle for %d seconds: connection closed", idleSeconds);
        return false;
    }
}

// An open upload file or a held writer keeps an idle connection alive; awaitCommand then starts
// another full period.
bool Server::holdsWork() const { return (session_ && session_->hasOpenFile()) || heldWriterIndex() >= 0; }

// Also changes the words: the password of "login" and "changePassword" is replaced by its hash, so
// it has to run before the handler. For these two commands the log shows xxxx in its place.
void Server::logCommand(Words& words) {
    const std::string& command = words.word[0];
    bool login = words.count > 0 && sameWord(command, "login");
    bool change = words.count > 0 && sameWord(command, "changePassword");
    if (!login && !change) {
        // The prefix covers "putFile" and its Start, Continue and End forms. Uploads are logged
        // one level higher, so many files do not swamp the other commands at level 3.
        bool upload = (command.size() >= 7 && sameWord(std::string_view(command).substr(0, 7), "putFile")) ||
                      sameWord(command, "mkdir");
        Log::write(upload ? 4 : 3, std::string("command: <") + lineStr_ + ">");
        return;
    }
    std::string text = command;
    if (login) text += " " + words.word[1];
    text += " xxxx";
    int passwordArg = login ? 2 : 1;
    // With PAM on, the handler receives the password as the client sent it, not a hash. The count
    // is tested first, since the argument count is checked only later in dispatch.
    if (words.count > passwordArg && !Config::current()->getActiveBoolean("PAM"))
        words.word[passwordArg] = Accounts::hashPassword(words.word[passwordArg]);
    Log::write(2, text);
}

void Server::dispatch() {
    // Raised before anything can fail, so every refusal below can be answered.
    ++openCommands_;
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    std::string_view line(lineStr_);
    Words words = protocol::splitWords(line);
    // Decoding comes after the split, so a blank that appears through decoding stays inside its
    // argument. The command word itself is not decoded.
    for (int i = 1; i < words.count; ++i)
        words.word[i] = kiln::decodeArgument(words.word[i], options_.protocolLevel, config.useUTF8);
    logCommand(words);
    const std::string& command = words.word[0];

    // Without anonymous use, a client that has not logged in may only introduce itself, log in or
    // ask for an account. This stands before the project and table steps, so nothing else of such
    // a client is recorded or run.
    if (passwordHash_ == unknown && !config.getActiveBoolean("anonymousUse") &&
        !(words.count > 0 &&
          isOneOf(command, {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"}))) {
        err("Anonymous use is not permitted.");
        return;
    }

    if (projectFile_) {
        if (words.count > 0 && isOneOf(command, {"add", "boot", "medium", "mkdir", "mv", "rm", "type"})) {
            // The line is written as it arrived, not as decoded words, so that loadProject can
            // send it back unchanged. The flush puts it in the file before the OK goes out.
            std::fputs(lineStr_, projectFile_);
            std::fputc('\n', projectFile_);
            std::fflush(projectFile_);
            ok("%s", "");
            return;
        }
        // Any command other than the recorded ones and "list" ends the recording, even an empty or
        // unknown one, and is then handled as usual.
        if (!(words.count > 0 && sameWord(command, "list"))) {
            std::fclose(projectFile_);
            projectFile_ = nullptr;
        }
    }

    if (words.count == 0) {
        err("empty command");
        return;
    }
    const Command* entry = findCommand(command);
    if (!entry) {
        saveLineStr();
        err("unknown command");
        return;
    }
    int arguments = words.argumentCount();
    // "linkFile" with limits 2 and 3 takes two or three arguments and refuses four; a maxArgs of
    // -1 skips the upper test.
    if (arguments < entry->minArgs || (entry->maxArgs >= 0 && arguments > entry->maxArgs)) {
        if (!entry->countError)
            err("error in command");
        else
            err(entry->countError, command.c_str());
        return;
    }
    // The answers of uploads sent one after the other go out together; any
    // other command may write to the connection itself, after them.
    gathering_ = isOneOf(command, {"mkdir", "putDummy", "putFile", "putFileContinue", "putFileEnd", "putFileStart", "remove"});
    if (!gathering_) sendGathered();
    // A failed check throws, so the handler does not run and commandStep sends the ERR.
    if (entry->checks & Login) checkLogin();
    if (entry->checks & OpenSession) checkSession();
    // Tests the decoded words, since an encoded path could hide its parent components. For
    // "linkFile", with pathArgs 6, arguments 1 and 2 match the bits 2 and 4, while a third would
    // need bit 8 and is not tested.
    for (int k = 1; k <= arguments; ++k)
        if (entry->pathArgs & (1u << k)) checkPath(words.word[k]);
    (this->*entry->handler)(words);
}

// Keeps at most UnknownLines::perConnection lines of one connection. The count rises before the
// save, so failed attempts use up the allowance too.
void Server::saveLineStr() {
    if (savedLines_ >= UnknownLines::perConnection) return;
    ++savedLines_;
    if (!UnknownLines::save(Config::current()->getActiveValue("logDir"), lineStr_, sizeof lineStr_))
        Log::write(3, "saveLineStr(): cannot save lineStr");
}

// Lets a running command look for "cancel" without blocking. It reads into lineStr_, so the text
// of the running command is gone from there afterwards. A "cancel" found here is used up: it is
// not counted in openCommands_ and gets no answer of its own.
bool Server::isCommandCancelled() {
    // Only the owner thread may take input; a worker that asks is told no.
    if (Thread::currentThread() != owner_) return false;
    if (!input_.waitReadable(0)) return false;
    // The end of the input is not a cancel; the running command goes on.
    if (!readClientLine()) return false;
    // Too long for a command, so no cancel either: it is refused later.
    if (lineTooLong_) {
        pendingLine_ = true;
        return false;
    }
    std::string line(lineStr_);
    // The first six characters decide, so "cancel" is recognised with or without a line end behind
    // it.
    if (line.size() < 7)
        Log::write(5, "* isCommandCancelled: <" + line + ">");
    else
        line.resize(6);
    if (sameWord(line, "cancel")) return true;
    // Any other line is left in lineStr_ for the next commandStep, which takes it up instead of
    // reading.
    pendingLine_ = true;
    return false;
}

// ---------------------------------------------------------------- admission

void Server::admission() {
    // Version, features and greeting go out before the limits are tested, so a client that is then
    // refused has seen them too. They are information lines and need no open command.
    info("INFO", "%s%s %s", kiln::programName, kiln::editionSuffix, kiln::programVersion);
    reportFeatures();
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    if (!config.greetingFile.empty()) {
        std::ifstream greeting(config.greetingFile);
        std::string text;
        while (greeting && std::getline(greeting, text)) infoText("INFO", text);
    }
    // The greeting counts as a command, so that the OK or ERR below passes answer.
    ++openCommands_;
    if (config.error().level >= Config::fileErrorLevel) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
        err("Server Configuration Error - see http://%s:%d/ for details", host, config.getActiveInt("portNo"));
        quit_ = true;
        return;
    }
    int32_t maxOpen = config.getActiveInt("maxOpenConnections");
    // The constructor has already counted this connection, hence the comparison with > : with a
    // maximum of 20, the twentieth finds 20 and stays, the twenty-first is refused.
    if (Connections::openConnections.load() > maxOpen) {
        err("%d users (the maximum) are already connected", maxOpen);
        quit_ = true;
        return;
    }
    // One address must leave room for the others.
    int32_t perAddress = config.getActiveInt("maxClientsPerIP");
    // The slot is taken last, so a client refused for another reason uses none of its address's
    // share. A limit below 1 admits any number.
    commandSlot_ = PeerSlots::commands().take(peerName_, perAddress);
    if (!commandSlot_) {
        Log::write(1, "command connection from " + peerName_ + " refused: " + std::to_string(perAddress) +
                          " connections (the maximum per address) are open");
        err("%d connections (the maximum) from your address are already open", perAddress);
        quit_ = true;
        return;
    }
    ok("connected");
}

// Most switches send a line only when they are on, so a missing line tells the client that the
// feature is off. Speeds and the transfer limit are sent in any case.
void Server::reportFeatures() {
    const ConfigSnapshot cSnapshot = Config::current();
    const Config& c = *cSnapshot;
    if (c.getActiveBoolean("anonymousUse")) infoText("HINT", "anonymousUse");
    if (c.getActiveBoolean("askForProjectInfo")) infoText("HINT", "askForProjectInfo");
    if (c.getActiveBoolean("audioCDSupport")) infoText("HINT", "audioCDSupport");
    if (c.getActiveBoolean("cdrdao")) infoText("HINT", "cdrdao");
    // Needs both the setting and copyCapable of the loaded configuration.
    if (c.getActiveBoolean("copySupport") && c.copyCapable) infoText("HINT", "copySupport");
    info("HINT", "defaultSpeed %d %d %d", c.getActiveInt("defaultSpeed"), c.getActiveInt("defaultSpeedAudio"),
         c.getActiveInt("defaultSpeedCD-RW"));
    int32_t md5 = c.getActiveInt("feature.calculateMD5");
    // Only a value other than 2 is announced, so a client without this line has to assume 2.
    if (md5 != 2) info("HINT", "md5=%d", md5);
    if (c.getActiveBoolean("PAM")) infoText("HINT", "managedAccounts");
    if (c.maxCopies > 1) info("HINT", "maxCopies %d", c.maxCopies);
    info("HINT", "maxSpeed %d", c.maxSpeed);
    info("HINT", "maxMBTransferPerProject %d", c.getActiveInt("maxMBytesPerSession"));
    if (c.getActiveBoolean("MP3decoding")) infoText("HINT", "mp3");
    if (c.getActiveBoolean("oggDecoding")) infoText("HINT", "ogg");
    if (c.getActiveBoolean("overburnSupport")) infoText("HINT", "overburnSupport");
    int32_t verify = c.getActiveInt("verify");
    if (verify > 0) info("HINT", "verify=%d", verify);
}

// ---------------------------------------------------------------- virtual operations

void Server::checkDVDSize() {}
// This version refuses every medium; during a command the exception becomes the ERR answer in
// commandStep.
void Server::checkMediumSupport(const std::string& medium) { throw Exception("No " + medium + " writer available!"); }
void Server::writeDVD() {}

// ---------------------------------------------------------------- copy workers

static int32_t flagIndex(int32_t index) {
    // Maps any index into the flag array. With 8 flags, index 10 gives 2, and -3, whose remainder
    // is negative, is shifted to 5. Indexes that differ by a multiple of the count share one flag.
    int32_t slot = index % Server::workerFlagCount;
    return slot < 0 ? slot + Server::workerFlagCount : slot;
}

// The atomic store needs no lock, and a thread that sees the flag set also sees what the worker
// wrote before it.
void Server::setWorkerDone(int32_t index, bool done) {
    workerDone_[flagIndex(index)].store(done ? 1 : 0);
}

bool Server::isWorkerDone(int32_t index) const {
    return workerDone_[flagIndex(index)].load() != 0;
}

// Exceptions of the copy step end here in the log and do not reach the handler, which learns from
// the flag only that the worker has finished, not whether it succeeded.
void Server::Worker::run() {
    PinnedConfig pinned;  // the copy step reads one configuration throughout
    try {
        handler_->copyWorker(index_);
    } catch (const Exception& e) {
        Log::write(5, "worker " + std::to_string(index_) + ": " + e.message());
    } catch (const std::exception& e) {
        // Whatever went wrong, the waiting handler must see the flag.
        Log::write(5, "worker " + std::to_string(index_) + ": " + e.what());
    }
    // The last use of handler_: once the flag is set the waiting side may move on, so only index_
    // is touched afterwards.
    handler_->setWorkerDone(index_, true);
    Log::write(5, "worker " + std::to_string(index_) + " ready");
}

// ---------------------------------------------------------------- commands

void Server::cmdNothing(const Words&) { ok("%s", ""); }

// A missing argument leaves the earlier value in place.
void Server::cmdSystem(const Words& w) {
    if (w.count > 1) clientSystem_ = w.word[1];
    if (w.count > 2) clientVersion_ = w.word[2];
    ok("%s", "");
}

// "noID" counts as no user name. The ID is built only while none is set, so a later "system" or
// "user" command changes the stored names but not the ID.
void Server::cmdUser(const Words& w) {
    if (w.count > 1 && w.word[1] != "noID") clientUser_ = w.word[1];
    if (w.count > 2) clientHost_ = w.word[2];
    if (userID_ == unknown) {
        // System "Linux", user "a/b" and host "pc" give "Linux-a_b-pc"; without a user name the
        // result is "Linux-pc".
        std::string id = clientUser_ == unknown ? clientSystem_ + "-" + clientHost_
                                                : clientSystem_ + "-" + clientUser_ + "-" + clientHost_;
        // The user ID names directories of the spool and projects: a name
        // the client chose must not reach outside them.
        for (char& c : id)
            if (c == '/') c = '_';
        userID_ = id;
    }
    ok("%s", "");
}

// The new level applies from the next line on, since the arguments of this one are already
// decoded. Above level 1 the output of both tools is shown, and a later lower level does not hide
// it again.
void Server::cmdSetProtocol(const Words& w) {
    int level;
    if (!protocol::parseNumber(w.word[1], level)) {
        err("invalid");
        return;
    }
    options_.protocolLevel = level;
    if (level > 1) showCdrecord_ = showMkisofs_ = true;
    ok("%s", "");
}

void Server::cmdQuit(const Words&) {
    Log::write(3, "connection terminated by client");
    // Only marks the end: the OK below still goes out, and run() stops after this step.
    quit_ = true;
    ok("%s", "");
}

// "cancel" and the answers of a wait that arrive while nothing waits: the
// command is taken back and gets no answer.
void Server::cmdTakeBack(const Words&) { --openCommands_; }

void Server::cmdCloseSession(const Words&) {
    closeSession();
    ok("%s", "");
}

void Server::cmdResetOptions(const Words&) {
    // The show flags for tool output lie outside options_ and keep their values.
    options_.reset();
    ok("%s", "");
}

// The client's word is an argument and not the format, so percent signs in it are printed as they
// are.
void Server::cmdNotAvailable(const Words& w) { err("%s: command not available", w.word[0].c_str()); }
