// kiln: the command-line client of the recording server.
#include "Client.h"
#include "DiscCheck.h"
#include "Display.h"
#include "Interrupt.h"
#include "Order.h"
#include "PartialFile.h"
#include "Reply.h"
#include "ServerChoice.h"
#include "SpanPlan.h"
#include "StatusPage.h"
#include "Upload.h"
#include "base/Exception.h"
#include "base/NameCodes.h"
#include "base/Fd.h"
#include "base/JsonText.h"
#include "base/ManifestText.h"
#include "base/Sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace kiln;

namespace {

// Printed after the message of a UsageError and alone for help or a missing command. It goes out
// through "%s" or fputs(), never as a format, so a percent sign in it needs no doubling.
const char* const kUsage =
    "usage: kiln COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "commands:\n"
    "  burn PATH...           upload files and directories and order data discs\n"
    "  audio FILE...          order an audio CD from WAV, MP3 and Ogg Vorbis files\n"
    "  image DIR... -o FILE   build an ISO image on the server and save it here\n"
    "  blank                  blank a rewritable disc\n"
    "  copy                   copy a master CD\n"
    "  sessions               list your sessions on the server\n"
    "  projects               list your saved projects\n"
    "  ls [PATH]              list the server's export directory\n"
    "  check PATH             check a mounted disc, a directory or an ISO image (file or\n"
    "                         device) against its MANIFEST.sha256 (--manifest FILE: a\n"
    "                         manifest kept elsewhere); exit status 0 all match, 1 files\n"
    "                         missing, changed or unreadable, 5 nothing to check against\n"
    "  check --writer N       the same for the disc in the server's writer N (from 1)\n"
    "  status [--json]        show the writers and connections of the server (--json: the\n"
    "                         server's status document as it sends it)\n"
    "\n"
    "connection (all commands):\n"
    "  -s, --server HOST[:PORT][,HOST[:PORT]...]  server address (KILN_SERVER; default\n"
    "                            localhost:12411); with several, an order goes to the one with\n"
    "                            a free writer for its medium, else the shortest line, and\n"
    "                            status shows all\n"
    "  -u, --user USER           log in as USER (KILN_USER); the password is asked on the\n"
    "                            terminal, or read from --password-file FILE\n"
    "                            (KILN_PASSWORD_FILE) or the variable KILN_PASSWORD\n"
    "      --no-local            always send file contents, even to a server on this machine\n"
    "      --plain               plain line output even on a terminal\n"
    "  -v, --verbose             show every step and the tools' output\n"
    "\n"
    "orders (burn, audio, blank, copy; image takes the file-system options):\n"
    "      --session NAME        use the named session (reopened and added to when it exists)\n"
    "      --replace             start the named session afresh\n"
    "      --no-burn             only upload into the session\n"
    "  -m, --medium TYPE         CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW\n"
    "  -S, --speed N             writing speed\n"
    "  -c, --copies N            number of discs\n"
    "      --multisession        leave the disc open for further sessions\n"
    "      --reject-empty        only write onto a disc that already holds sessions\n"
    "      --no-joliet, --no-rock-ridge, --hfs   file-system options of the image\n"
    "  -V, --volume-id ID        volume ID\n"
    "      --boot IMAGE          boot image (a path on the disc)\n"
    "      --key KEY             write-protection key of the new session; a written disc\n"
    "                            must carry it\n"
    "      --verify              verify each disc after writing\n"
    "      --manifest            put MANIFEST.sha256 (the SHA-256 digest of every file) at\n"
    "                            the top of the disc and save a copy here (burn)\n"
    "      --manifest-out FILE   where that copy goes (default kiln-DATE-TIME.sha256)\n"
    "      --span                split a tree too large for one disc across a set of discs,\n"
    "                            each with its manifest and MANIFEST.set (burn)\n"
    "      --span-capacity MB    plan discs of at most MB MiB (default: the medium's size)\n"
    "      --laser-off           switch the laser off (simulated writing)\n"
    "      --dao                 disc at once (audio)\n"
    "      --writer NAME         use this writer\n"
    "      --offline             leave once a writer is reserved; the server goes on alone\n"
    "      --no-wait             give up instead of waiting in line or for another disc\n"
    "      --accept-empty        use a blank disc when the server asks\n"
    "      --accept-key KEY      accept a disc that carries KEY when the server asks\n"
    "      --accept-medium       take the medium type found in the writer\n"
    "      --mode all|fast|session   blanking mode (blank; default fast)\n"
    "  -o, --output FILE         image file (image)\n"
    "\n"
    "Ctrl-C cancels an order while it waits in line, waits for a disc or verifies.\n"
    "exit status: 0 success, 1 order failed, 2 usage, 3 connection or login, 4 cancelled,\n"
    "5 check: nothing to check against\n";

// What the command line said, filled by parse() alone and then moved into Program. An empty string
// or a -1 means "not given": writingOptions() then sends nothing for it, and the server's own
// setting holds. The environment variables are not merged in here but looked up where a value is
// needed.
struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string server;
    std::string user;
    std::string passwordFile;
    bool noLocal = false;
    bool plain = false;
    bool verbose = false;
    std::string session;
    bool replace = false;
    bool noBurn = false;
    std::string medium;
    int speed = -1;
    int copies = -1;
    bool multisession = false;
    bool rejectEmpty = false;
    bool joliet = true;
    bool rockRidge = true;
    bool hfs = false;
    std::string volumeId;
    std::string boot;
    std::string key;
    bool verify = false;
    bool manifest = false;
    bool span = false;
    long long spanMegabytes = 0;  // --span-capacity: discs of the set hold at most this many MiB
    std::string manifestFile;  // check: the manifest; burn: where its copy goes
    bool laserOff = false;
    bool dao = false;
    std::string writer;
    bool offline = false;
    OrderAnswers answers;
    std::string mode;
    std::string output;
    bool json = false;
    int timeout = 300;
};

// A mistake in the command line. main() prints the usage after its message and exits with
// kExitUsage, whether parse() throws it or a command does later.
class UsageError : public Exception {
public:
    explicit UsageError(std::string message) : Exception(std::move(message)) {}
};

int number(const std::string& option, const std::string& value, int low, int high) {
    // Digits only: no sign, blank or base prefix that strtol would let pass.
    bool digits = !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
    // Nine digits at most, so the value fits a long and an int everywhere. The -1 is only a
    // filler, as the test of `digits` below refuses such a value first.
    long n = digits ? std::strtol(value.c_str(), nullptr, 10) : -1;
    if (!digits || n < low || n > high)
        throw UsageError(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(n);
}

// Goes through the words once, then checks the options against each other. The first word that is
// no option is the command, later ones are its arguments, and options may stand before, between or
// after them. The checks wait until the end because an option may come before the command it
// belongs to.
Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> words(argv + 1, argv + argc);
    bool onlyArgs = false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        // A lone "-" and an empty word count as arguments, and so does everything after "--",
        // which lets a path begin with a dash.
        if (onlyArgs || word.empty() || word[0] != '-' || word == "-") {
            if (o.command.empty())
                o.command = word;
            else
                o.args.push_back(word);
            continue;
        }
        if (word == "--") {
            onlyArgs = true;
            continue;
        }
        std::string name = word, value;
        bool inlineValue = false;
        if (word.rfind("--", 0) == 0) {
            size_t eq = word.find('=');
            // Cut at the first "=", so a value may hold more of them: "--key=a=b" gives the name
            // "--key" and the value "a=b".
            if (eq != std::string::npos) name = word.substr(0, eq), value = word.substr(eq + 1), inlineValue = true;
        } else if (word.size() > 2) {
            // A short option takes the rest of its word as its value: "-c3" is the same as "-c 3".
            // Short flags can therefore not be bundled; "-vm" is "-v" with the value "m", which
            // flag() refuses.
            name = word.substr(0, 2), value = word.substr(2), inlineValue = true;
        }
        // The value written in the same word, else the next word, which is used up even when it
        // begins with a dash. It advances `i`, so it may be called only once for an option.
        auto take = [&]() -> std::string {
            if (inlineValue) return value;
            if (i + 1 >= words.size()) throw UsageError(name + " needs a value");
            return words[++i];
        };
        // `to` is false for the options that switch a default off, such as --no-joliet. When an
        // option and its opposite are both given, the last one wins.
        auto flag = [&](bool& target, bool to = true) {
            if (inlineValue) throw UsageError(name + " takes no value");
            target = to;
        };
        if (name == "-s" || name == "--server") {
            o.server = take();
            if (o.server.empty()) throw UsageError(name + " needs an address");
        }
        else if (name == "-u" || name == "--user") o.user = take();
        else if (name == "--password-file") o.passwordFile = take();
        else if (name == "--password" || name == "-p")
            throw UsageError("passwords are never taken from the command line: use the prompt, "
                             "--password-file FILE or the variable KILN_PASSWORD");
        else if (name == "--no-local") flag(o.noLocal);
        else if (name == "--timeout") o.timeout = number(name, take(), 0, 86400);
        else if (name == "--plain") flag(o.plain);
        else if (name == "-v" || name == "--verbose") flag(o.verbose);
        else if (name == "--session") o.session = take();
        else if (name == "--replace") flag(o.replace);
        else if (name == "--no-burn") flag(o.noBurn);
        else if (name == "-m" || name == "--medium") o.medium = take();
        else if (name == "-S" || name == "--speed") o.speed = number(name, take(), 0, 1000);
        else if (name == "-c" || name == "--copies") o.copies = number(name, take(), 1, 99);
        else if (name == "--multisession" || name == "--multi") flag(o.multisession);
        else if (name == "--reject-empty") flag(o.rejectEmpty);
        else if (name == "--no-joliet") flag(o.joliet, false);
        else if (name == "--joliet") flag(o.joliet);
        else if (name == "--no-rock-ridge") flag(o.rockRidge, false);
        else if (name == "--rock-ridge") flag(o.rockRidge);
        else if (name == "--hfs") flag(o.hfs);
        else if (name == "-V" || name == "--volume-id") o.volumeId = take();
        else if (name == "--boot") o.boot = take();
        else if (name == "--key") o.key = take();
        else if (name == "--verify") flag(o.verify);
        else if (name == "--manifest" && o.command == "check") o.manifestFile = take();
        else if (name == "--manifest") flag(o.manifest);
        else if (name == "--manifest-out") o.manifestFile = take();
        else if (name == "--span") flag(o.span);
        else if (name == "--span-capacity") o.spanMegabytes = number(name, take(), 1, 1000000);
        else if (name == "--laser-off") flag(o.laserOff);
        else if (name == "--dao") flag(o.dao);
        else if (name == "--writer") o.writer = take();
        else if (name == "--offline") flag(o.offline);
        else if (name == "--no-wait") flag(o.answers.giveUp);
        else if (name == "--accept-empty") flag(o.answers.acceptEmpty);
        else if (name == "--accept-key") o.answers.acceptKey = take();
        else if (name == "--accept-medium") flag(o.answers.acceptMedium);
        else if (name == "--mode") o.mode = take();
        else if (name == "-o" || name == "--output") o.output = take();
        else if (name == "--json") flag(o.json);
        else if (name == "-h" || name == "--help") o.command = "help";
        else throw UsageError("unknown option " + name);
    }
    // writingOptions() puts the medium into its command as it stands, without encoding, so only
    // these exact spellings may pass.
    static const char* const media[] = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
    if (!o.medium.empty()) {
        bool known = false;
        for (const char* m : media) known = known || o.medium == m;
        if (!known) throw UsageError("unknown medium " + o.medium + " (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW)");
    }
    for (const std::string* text : {&o.volumeId, &o.key, &o.answers.acceptKey, &o.session, &o.writer})
        if (text->size() > 0 && text->find_first_of("\n\r") != std::string::npos)
            throw UsageError("line ends are not allowed in option values");
    if (!o.mode.empty() && o.mode != "all" && o.mode != "fast" && o.mode != "session")
        throw UsageError("--mode is all, fast or session");
    // This stands before --span switches the manifest on, so that "audio --span" is told about
    // --span and not about --manifest. For check the word --manifest never sets this flag, as it
    // takes a file there.
    if (o.manifest && o.command != "burn") throw UsageError("--manifest is an option of burn and check");
    // Every disc of a set carries its manifest.
    if (o.span) o.manifest = true;
    // Comes after --span has set the manifest flag, so --manifest-out works with --span alone. The
    // command check uses the same field for the manifest it reads, hence the exception.
    if (!o.manifestFile.empty() && o.command != "check" && !o.manifest)
        throw UsageError("--manifest-out needs --manifest");
    if ((o.span || o.spanMegabytes > 0) && o.command != "burn") throw UsageError("--span is an option of burn");
    if (o.spanMegabytes > 0 && !o.span) throw UsageError("--span-capacity needs --span");
    if (o.span && (!o.session.empty() || o.multisession || o.offline))
        throw UsageError("--span writes each disc from a session of its own, closed, with kiln following it: "
                         "not with --session, --multisession or --offline");
    if (o.replace && o.session.empty()) throw UsageError("--replace needs --session NAME");
    if (o.noBurn && o.session.empty()) throw UsageError("--no-burn needs --session NAME (a session without a name ends with the connection)");
    return o;
}

// Unset and empty variables look the same to the caller. The null test is needed because a
// std::string must not be made from a null pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Cuts at the first CR or LF, so the line end an editor leaves in a password file, Unix or DOS,
// does not become part of the password.
std::string firstLine(std::string text) {
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

// The password of `user`: from the password file, the environment, or asked
// on the terminal with echo off. Never from the command line.
std::string password(const Options& o, const std::string& user, const std::string& where) {
    // The option wins over the variable, and a file that is named but cannot be opened is an
    // error: there is no falling back to the other sources.
    std::string file = o.passwordFile.empty() ? env("KILN_PASSWORD_FILE") : o.passwordFile;
    if (!file.empty()) {
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw ConnectionError("cannot read the password file " + file + ": " + errnoText(errno));
        std::string text;
        char buffer[1024];
        ssize_t n;
        while ((n = readRetry(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < 4096) text.append(buffer, n);
        return firstLine(text);
    }
    // A variable that is set but empty counts as an empty password, and nothing is asked.
    if (const char* value = std::getenv("KILN_PASSWORD")) return value;
    // The terminal itself is opened instead of using stdin and stdout, so the question works while
    // those are redirected. O_NOCTTY keeps the open from making it the controlling terminal.
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty)
        throw ConnectionError("no password for " + user + ": no terminal to ask on; use --password-file FILE or "
                              "the variable KILN_PASSWORD");
    std::string prompt = "Password for " + user + "@" + where + ": ";
    writeRetry(tty.get(), prompt.data(), prompt.size());
    termios saved{};
    // Only settings that were really read are changed and put back; otherwise the zeroed structure
    // would be written to the terminal at the end.
    bool restore = tcgetattr(tty.get(), &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH waits for the prompt to go out and drops what was typed before echo went off.
        tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    }
    std::string text;
    char c;
    while (readRetry(tty.get(), &c, 1) == 1 && c != '\n' && text.size() < 1024) text += c;
    if (restore) tcsetattr(tty.get(), TCSAFLUSH, &saved);
    // With echo off the user's Enter does not show, so the line is ended here.
    writeRetry(tty.get(), "\n", 1);
    return firstLine(text);
}

constexpr const char* kSetManifestName = "MANIFEST.set";

// The local time now in the strftime form.
std::string localNow(const char* format) {
    // The result must fit in 63 characters, as strftime leaves the buffer undefined otherwise. The
    // two forms used here give 15 and 10.
    char text[64];
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The set's manifest in a file of its own while the set is written (the
// uploader sends files, and a server on this machine may link it).
class SetManifestFile {
public:
    // mkstemp() replaces the X's in path_ with the name it chose, so path_ is right only after
    // that call. When something fails the file is removed here, because the destructor does not
    // run for an object whose constructor threw.
    explicit SetManifestFile(const std::string& text) {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiln-set-XXXXXX";
        UniqueFd fd(::mkstemp(path_.data()));
        // mkstemp() makes the file readable by its owner only; a server that runs as another user
        // on this machine could not read it without the wider mode.
        if (!fd || ::fchmod(fd.get(), 0644) != 0 ||
            writeRetry(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            // Kept before unlink(), which may set errno itself.
            int error = errno;
            if (fd) ::unlink(path_.c_str());
            throw Exception("cannot write the set's manifest in " + path_ + ": " + errnoText(error));
        }
        entry_.remotePath = kSetManifestName;
        entry_.localPath = path_;
        entry_.mode = 0644;
        entry_.mtime = static_cast<long long>(::time(nullptr));
        entry_.size = static_cast<long long>(text.size());
    }
    // The object must outlive the upload of the last disc, since each disc sends this file again
    // by its path.
    ~SetManifestFile() { ::unlink(path_.c_str()); }
    SetManifestFile(const SetManifestFile&) = delete;
    SetManifestFile& operator=(const SetManifestFile&) = delete;
    const TreeEntry& entry() const { return entry_; }

private:
    std::string path_;
    TreeEntry entry_;
};

// One run of one command. run() picks the method; a method checks its arguments, gathers its local
// files, connects, sets up the session and the options, and hands the order to followOrder(),
// whose result becomes the exit status. Errors leave as exceptions and are turned into messages
// and statuses in main().
class Program {
public:
    explicit Program(Options options)
        : o_(std::move(options)), display_(isatty(STDOUT_FILENO) && !o_.plain, o_.verbose) {}

    int run() {
        const std::string& c = o_.command;
        if (c == "burn") return burn();
        if (c == "audio") return audio();
        if (c == "image") return image();
        if (c == "blank") return blank();
        if (c == "copy") return copy();
        if (c == "sessions") return sessions();
        if (c == "projects") return projects();
        if (c == "ls") return list();
        if (c == "status") return status();
        if (c == "check") return check();
        throw UsageError(c.empty() ? "no command given" : "unknown command " + c);
    }

    // For main(), which reports errors after run() has been left by an exception.
    Display& display() { return display_; }

private:
    // The servers of --server or KILN_SERVER (a comma-separated list).
    std::vector<ServerAddress> servers() {
        std::string text = o_.server.empty() ? env("KILN_SERVER") : o_.server;
        // Starts with one default address, which stays when nothing is named, so front() in
        // address() has an element to return.
        std::vector<ServerAddress> list(1);
        if (!text.empty() && !parseServerList(text, list)) throw UsageError("bad server address " + text);
        return list;
    }

    // The first server: sessions, projects and the export directory live on
    // one machine.
    ServerAddress address() { return servers().front(); }

    static std::string named(const ServerAddress& a) { return a.host + ":" + std::to_string(a.port); }

    // With several servers an order goes where a writer for its medium is
    // free, else where the line for it is shortest.
    ServerAddress addressFor(const std::string& medium) {
        std::vector<ServerAddress> list = servers();
        // A single server is not asked for its load; the order goes there even when it has no such
        // writer, and the server then answers for itself.
        if (list.size() == 1) return list.front();
        std::vector<ServerLoad> loads = readLoads(list, medium);
        // The index is used for both `loads` and `list`, so the loads must stay in the order of
        // the servers.
        std::optional<size_t> chosen = chooseServer(loads);
        if (!chosen) throw ConnectionError("no server has a " + medium + " writer");
        const ServerLoad& load = loads[*chosen];
        display_.event("server", named(list[*chosen]) + (load.freeWriter ? " (a free " + medium + " writer)"
                                                                           : " (" + std::to_string(load.line) +
                                                                                 " ahead in the shortest line)"));
        return list[*chosen];
    }

    // The medium an order asks for when none is given.
    std::string orderMedium(const char* fallback = "CD-R") const { return o_.medium.empty() ? fallback : o_.medium; }

    // With a medium the server is chosen by load, without one it is the first of the list. Nothing
    // may use client_ before this call. The password is obtained before the Client is made, so no
    // session connection stands idle while someone types.
    void connect(const std::string& medium = {}) {
        ServerAddress a = medium.empty() ? address() : addressFor(medium);
        std::string user = o_.user.empty() ? env("KILN_USER") : o_.user;
        // Without a user no password is looked for or asked, and both go to introduce() empty.
        std::string secret = user.empty() ? std::string() : password(o_, user, a.host);
        client_ = std::make_unique<Client>(a);
        display_.detail("server", client_->banner());
        for (const std::string& line : client_->greetingLines()) display_.detail("greeting", line);
        client_->introduce(user, secret);
    }

    void warn(const std::string& text) { display_.event("warning", text); }

    // A session without a name lasts only as long as the connection, so it always starts new. A
    // named one is reopened and added to, unless --replace asks for a fresh one.
    void openSession() {
        if (o_.session.empty())
            client_->require("newSession");
        else
            client_->require((o_.replace ? "newSession " : "openSession ") + encodeArgument(o_.session),
                             "session " + o_.session);
    }

    void set(const std::string& line) { client_->require(line); }

    // Options of the image's file system (burn and image).
    void fileSystemOptions() {
        if (o_.joliet) set("setJoliet");
        if (o_.rockRidge) set("setRockRidge");
        if (o_.hfs) set("setHFS");
        if (!o_.volumeId.empty()) set("setVolumeID " + encodeArgument(o_.volumeId));
        if (!o_.boot.empty()) set("setBootImage " + encodeArgument(o_.boot));
    }

    // Sends only what was given, so the server's defaults stand for the rest. Speed 0 is sent, as
    // only -1 means "not given". The default medium is for commands that must name one even when
    // the user did not, such as blank.
    void writingOptions(const char* defaultMedium = nullptr) {
        std::string medium = o_.medium.empty() && defaultMedium ? defaultMedium : o_.medium;
        if (!medium.empty()) set("setMedium " + medium);
        if (o_.speed >= 0) set("setSpeed " + std::to_string(o_.speed));
        if (o_.copies > 0) set("setCopies " + std::to_string(o_.copies));
        if (o_.verify) set("setVerify");
        if (o_.laserOff) set("setLaserOff");
        if (!o_.writer.empty()) set("setWriter " + encodeArgument(o_.writer));
    }

    void discOptions() {
        // Closing the disc is the default here; --multisession only leaves this command out.
        if (!o_.multisession) set("setCloseCD");
        if (o_.rejectEmpty) set("setRejectEmptyCD");
        // This is the key the order itself requires. The one from --accept-key travels in
        // o_.answers and serves only to answer a question of the server.
        if (!o_.key.empty()) set("setAcceptKey " + encodeArgument(o_.key));
        if (o_.dao) set("setDAO");
    }

    std::string burnCommand() {
        std::string line = "burnSession";
        if (o_.multisession) line += " multi";
        if (o_.offline) line += " offline";
        return line;
    }

    // The order of steps matters: the tree is read before the connection, so a wrong PATH ends the
    // command before a password is asked, and the options follow the upload because they apply to
    // the open session. Without PATH a named session is ordered as it stands.
    int burn() {
        if (o_.span) return spanBurn();
        if (o_.args.empty() && o_.session.empty()) throw UsageError("burn needs PATH... (or --session NAME)");
        auto entries = collectTree(o_.args, [&](const std::string& w) { warn(w); });
        // An upload into a named session only stays with the first server.
        connect(o_.noBurn ? std::string() : orderMedium());
        openSession();
        if (!entries.empty()) {
            // Local paths are offered only when the connection is to this same machine, where the
            // server can open them.
            Uploader uploader(*client_, display_, client_->connection().loopback() && !o_.noLocal);
            UploadStats stats = uploader.send(entries);
            display_.uploadDone(stats.files, stats.directories, stats.bytes);
            if (stats.linked) display_.detail("upload", std::to_string(stats.linked) + " files linked on the server");
        }
        // Ends before any writing option is sent, so those options have no effect together with
        // --no-burn.
        if (o_.noBurn) {
            display_.event("done", "stored in the session " + o_.session);
            return kExitOk;
        }
        writingOptions();
        discOptions();
        fileSystemOptions();
        if (!o_.manifest) return followOrder(*client_, display_, burnCommand(), OrderKind::Burn, o_.answers);
        set("setManifest");
        std::string manifest;
        // followOrder() fills `manifest` on the way. It is saved only after success, so no copy is
        // left for a disc that failed.
        int status = followOrder(*client_, display_, burnCommand(), OrderKind::Burn, o_.answers, &manifest);
        if (status == kExitOk && !manifest.empty())
            saveManifest(manifest, manifestPath(0));
        else if (status == kExitOk)
            warn("the server sent no manifest (an offline order); it is on the disc");
        return status;
    }

    // Where the copy of a disc's manifest goes; disc K of a set (from 1) has
    // "-K" before the ".sha256".
    std::string manifestPath(size_t disc) {
        std::string path = o_.manifestFile;
        if (path.empty()) {
            // One name for the discs of a set, however long they take.
            if (manifestStamp_.empty()) manifestStamp_ = localNow("%Y%m%d-%H%M%S");
            path = "kiln-" + manifestStamp_ + ".sha256";
        }
        if (disc == 0) return path;
        const std::string ending = ".sha256";
        // The name must be longer than the ending itself. For disc 2, "set.sha256" gives
        // "set-2.sha256", while "list.txt" keeps its whole name and gives "list.txt-2.sha256".
        bool ends = path.size() > ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0;
        std::string stem = ends ? path.substr(0, path.size() - ending.size()) : path;
        return stem + "-" + std::to_string(disc) + ending;
    }

    // A tree too large for one disc, written as a set: the plan is printed,
    // every disc carries its own MANIFEST.sha256 and the set's MANIFEST.set
    // (each file of the set with the number of its disc), and each disc is
    // ordered, written and followed in turn on one connection.
    int spanBurn() {
        // Everything that can fail locally is done before connect(): the tree is walked, the plan
        // is made and every file is read for its digest. A file that is too large or unreadable
        // thus stops the set before the first disc is written.
        if (o_.args.empty()) throw UsageError("burn --span needs PATH...");
        auto entries = collectTree(o_.args, [&](const std::string& w) { warn(w); });
        // Compared with the whole relative path, so a file of this name inside a directory does no
        // harm; only one at the top would collide.
        for (const TreeEntry& e : entries)
            if (e.remotePath == kSetManifestName)
                throw Exception(std::string("the tree holds ") + kSetManifestName + " at its top, where the set's "
                                "manifest goes");
        const std::string medium = orderMedium();
        long long capacity = mediumSectors(medium);
        // The option can only lower the capacity, never raise it above the medium's. 100 MiB make
        // 100 * 1048576 / 2048 = 51200 sectors. The product is a long long, so the largest value
        // that parse() allows, a million, fits too.
        if (o_.spanMegabytes > 0) capacity = std::min(capacity, o_.spanMegabytes * (1 << 20) / kSpanSector);
        // The reserve keeps room on each disc for the manifests, which are not part of the planned
        // entries.
        std::vector<SpanDisc> discs = planSpan(entries, capacity, manifestReserve(entries), medium);
        if (discs.empty()) throw UsageError("burn --span: nothing to burn");

        // The set's manifest: every file with its disc, read here once.
        std::string setText;
        for (size_t d = 0; d < discs.size(); ++d) {
            for (size_t i : discs[d].entries) {
                const TreeEntry& e = entries[i];
                // Directories have no digest, and the same one may stand on several discs when its
                // files are spread over them.
                if (e.directory) continue;
                UniqueFd fd(::open(e.localPath.c_str(), O_RDONLY | O_CLOEXEC));
                std::optional<std::string> digest = fd ? sha256OfFd(fd.get()) : std::nullopt;
                if (!digest) throw Exception("cannot read " + e.localPath + ": " + errnoText(errno));
                // The disc number counts from 1 and stands before an ordinary manifest line, so a
                // file on the second disc has a line that starts with "2 ".
                setText += std::to_string(d + 1) + " " + manifestLine(*digest, e.remotePath);
            }
        }
        // Made only when the text is complete, and kept until this method ends, by which time
        // every disc has been sent it.
        SetManifestFile setFile(setText);

        // Fixed once before the loops, so a set that runs past midnight keeps one date in all its
        // labels.
        std::string base = o_.volumeId.empty() ? localNow("%Y-%m-%d") : o_.volumeId;
        const size_t count = discs.size();
        display_.event("span", std::to_string(count) + " discs of " + medium + " for " +
                                   std::to_string(entries.size()) + " entries");
        for (size_t d = 0; d < count; ++d) {
            std::string holds;
            for (const std::string& unit : discs[d].units) holds += (holds.empty() ? "" : ", ") + unit;
            char size[64];
            // Megabytes of 1000000 bytes, unlike --span-capacity, which counts 1048576.
            std::snprintf(size, sizeof size, "%lld files, %.1f MB", discs[d].files,
                          static_cast<double>(discs[d].bytes) / 1e6);
            display_.event("disc " + std::to_string(d + 1) + " of " + std::to_string(count),
                           spanVolumeId(base, d + 1, count) + " (" + size + "): " + holds);
        }

        // One connection, and so one server, for the whole set; the load is not compared again
        // between discs.
        connect(medium);
        for (size_t d = 0; d < count; ++d) {
            const std::string label = spanVolumeId(base, d + 1, count);
            display_.event("span", "disc " + std::to_string(d + 1) + " of " + std::to_string(count) + ": " + label);
            // A fresh session for each disc, since one that was reused would still hold the files
            // of the disc before.
            client_->require("newSession");
            std::vector<TreeEntry> part;
            for (size_t i : discs[d].entries) part.push_back(entries[i]);
            // The set's manifest goes last and onto every disc, so any one of them tells where
            // each file of the set is.
            part.push_back(setFile.entry());
            Uploader uploader(*client_, display_, client_->connection().loopback() && !o_.noLocal);
            UploadStats stats = uploader.send(part);
            display_.uploadDone(stats.files, stats.directories, stats.bytes);
            // The options are sent again for each disc because they were given to the session
            // before, not to this new one.
            writingOptions();
            discOptions();
            // Must come before the label below: with -V it sends the bare base as volume ID, and
            // the label with the disc's number has to be the last one sent.
            fileSystemOptions();
            set("setVolumeID " + encodeArgument(label));
            set("setManifest");
            set("setMaxSectors " + std::to_string(capacity));
            std::string manifest;
            int status = followOrder(*client_, display_, burnCommand(), OrderKind::Burn, o_.answers, &manifest);
            // The first disc that fails ends the set, and later ones are not ordered. The
            // manifests of the discs before it have been saved by then.
            if (status != kExitOk) {
                display_.event("error", "disc " + std::to_string(d + 1) + " of " + std::to_string(count) +
                                            " was not written" + (d > 0 ? " (the discs before it were)" : ""));
                return status;
            }
            if (!manifest.empty()) saveManifest(manifest, manifestPath(d + 1));
        }
        display_.event("done", "the set of " + std::to_string(count) + " discs is written");
        return kExitOk;
    }

    // The copy of the disc's manifest beside the order, written whole or not at all.
    void saveManifest(const std::string& text, const std::string& path) {
        try {
            PartialFile file(path);
            file.write(text.data(), text.size());
            file.complete();
        } catch (const Exception& e) {
            throw Exception("the disc is written, but its manifest could not be saved as " + path + " (" +
                            e.message() + ")");
        }
        // The digest of the manifest text itself, which allows the saved copy to be compared later
        // with the one on the disc.
        display_.event("manifest", path + " (sha256 " + sha256OfText(text) + ")");
    }

    int check() {
        // For this command --writer is a number and sends the check to the server. Without it the
        // check runs here and needs no connection.
        if (!o_.writer.empty()) return checkWriter();
        if (o_.args.size() != 1) throw UsageError("check needs PATH (a mounted disc, a directory or an image)");
        return checkDisc(o_.args[0], o_.manifestFile, display_);
    }

    // The disc in a writer of the server, read there against its own manifest.
    int checkWriter() {
        if (!o_.args.empty()) throw UsageError("check --writer N takes no PATH");
        if (!o_.manifestFile.empty()) throw UsageError("check --writer N reads the manifest on the disc");
        // Goes through the same strict reading as the options, so a name, a sign or a 0 is refused
        // before the server is asked.
        int writer = number("--writer", o_.writer, 1, 20);
        connect();
        return followOrder(*client_, display_, "checkDisc " + std::to_string(writer), OrderKind::Check, o_.answers);
    }

    int audio() {
        // Every file is checked for its ending, its type and its size before the connection is
        // made, so a mistake in the last name costs no upload.
        if (o_.args.empty() && o_.session.empty()) throw UsageError("audio needs FILE...");
        struct Track { std::string path, kind; long long size; };
        std::vector<Track> tracks;
        long long total = 0;
        for (const std::string& path : o_.args) {
            std::string lower = path;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string kind;
            for (const char* k : {"wav", "mp3", "ogg"})
                if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, std::string(".") + k) == 0) kind = k;
            if (kind.empty()) throw UsageError(path + ": not a .wav, .mp3 or .ogg file");
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) throw Exception(path + ": " + errnoText(errno));
            if (!S_ISREG(st.st_mode)) throw Exception(path + ": not a regular file");
            tracks.push_back({path, kind, static_cast<long long>(st.st_size)});
            total += st.st_size;
        }
        connect(o_.noBurn ? std::string() : orderMedium());
        openSession();
        display_.uploadStart(total);
        long long sent = 0;
        std::string chunk(1 << 20, '\0');
        for (const Track& t : tracks) {
            UniqueFd fd(::open(t.path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) throw Exception("cannot read " + t.path + ": " + errnoText(errno));
            // The size is promised up front; a file that changes on the way
            // is padded or cut so that the stream stays in step.
            client_->connection().sendLine("putTrack " + t.kind + " " + std::to_string(t.size));
            long long left = t.size;
            while (left > 0) {
                // Leaving in the middle of a track breaks the promise of its size, so the
                // connection cannot be used afterwards; the exception ends the command and with it
                // the connection.
                if (interruptCount() > 0) throw Exception("interrupted");
                // Never more than is left of the promised size, so a file that grew is cut at the
                // length it had when it was listed.
                size_t want = left < static_cast<long long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
                ssize_t n = readRetry(fd.get(), chunk.data(), want);
                if (n < 0) throw Exception("cannot read " + t.path + ": " + errnoText(errno));
                if (n == 0) {
                    warn(t.path + " became shorter while it was sent; padded with silence");
                    // The buffer still holds the last piece read, so it must be cleared before it
                    // is sent as padding. The loop goes on this way until the promised size is
                    // reached.
                    std::memset(chunk.data(), 0, want);
                    n = static_cast<ssize_t>(want);
                }
                client_->connection().sendBytes(chunk.data(), static_cast<size_t>(n));
                // Counts what was really read, which may be less than `want`; the next round asks
                // for the rest.
                left -= n;
                sent += n;
                display_.uploadProgress(sent, t.path);
            }
            // The answer is awaited after each track, before the next command is sent, unlike the
            // uploads of burn, which go through a Pipeline.
            ReplyLine reply = client_->finalReply("putTrack");
            if (reply.kind == ReplyLine::Kind::Err) throw Exception("putTrack " + t.path + ": " + reply.text);
            display_.detail("track", t.path);
        }
        display_.uploadDone(static_cast<long long>(tracks.size()), 0, total);
        if (o_.noBurn) {
            display_.event("done", "stored in the session " + o_.session);
            return kExitOk;
        }
        writingOptions();
        discOptions();
        return followOrder(*client_, display_, burnCommand(), OrderKind::Burn, o_.answers);
    }

    int image() {
        if (o_.output.empty()) throw UsageError("image needs -o FILE");
        if (o_.args.empty()) throw UsageError("image needs DIR...");
        auto entries = collectTree(o_.args, [&](const std::string& w) { warn(w); });
        connect();
        openSession();
        // No local paths are offered, as this run sends placeholders for all but tiny files.
        Uploader uploader(*client_, display_, false);
        // A file gets a placeholder when it is at least 20 bytes longer than the placeholder's
        // text: for entry 7 the text is "f7", so from 22 bytes on. Smaller files are sent whole.
        UploadStats stats = uploader.send(entries, true);
        display_.uploadDone(stats.files, stats.directories, stats.bytes);
        fileSystemOptions();
        // Must be the same vector in the same order as was sent: the text "f7" in the image stream
        // stands for entries[7], whose contents are read from disk only now.
        return receiveImage(*client_, display_, entries, o_.output);
    }

    int blank() {
        if (!o_.args.empty()) throw UsageError("blank takes no arguments (use --mode)");
        // CD-RW is given here for the choice of the server and again below for the order; the two
        // must agree, or the order could go to a server without a fitting writer.
        connect(orderMedium("CD-RW"));
        writingOptions("CD-RW");
        return followOrder(*client_, display_, "blank " + (o_.mode.empty() ? std::string("fast") : o_.mode),
                           OrderKind::Blank, o_.answers);
    }

    int copy() {
        if (!o_.args.empty()) throw UsageError("copy takes no arguments");
        // No session is opened, as the order takes its data from a master disc and not from
        // uploaded files.
        connect(orderMedium());
        writingOptions();
        return followOrder(*client_, display_, "burnCopy", OrderKind::Copy, o_.answers);
    }

    // Commands that take no PATH or FILE.
    void noArguments() {
        if (!o_.args.empty()) throw UsageError(o_.command + " takes no arguments (" + o_.args.front() + ")");
    }

    int sessions() {
        noArguments();
        connect();
        CommandResult list = client_->require("listSessions");
        int count = 0;
        for (const ReplyLine& line : list.lines) {
            // Only HINT lines carry session names; other information lines are passed over and not
            // counted.
            if (line.kind != ReplyLine::Kind::Info || line.tag != "HINT") continue;
            std::string files = "?", tracks = "?";
            // Uses command() and goes through whatever lines came, so a session that gives no
            // details is still listed, with "?" for its counts.
            CommandResult info = client_->command("getSessionInfo " + encodeArgument(line.text));
            for (const ReplyLine& l : info.lines) {
                if (l.text.rfind("files ", 0) == 0) files = l.text.substr(6);
                if (l.text.rfind("tracks ", 0) == 0) tracks = l.text.substr(7);
            }
            std::printf("%-30s %6s files %4s tracks\n", printable(line.text).c_str(), printable(files).c_str(),
                        printable(tracks).c_str());
            ++count;
        }
        if (count == 0) std::printf("no sessions\n");
        return kExitOk;
    }

    int projects() {
        noArguments();
        connect();
        // command() and not require(), because one of the error answers is an ordinary result
        // here.
        CommandResult list = client_->command("listProjects");
        if (!list.ok) {
            // A user without a project directory has no projects.
            if (list.text.rfind("Cannot open the directory", 0) == 0) {
                std::printf("no projects\n");
                return kExitOk;
            }
            throw Exception("listProjects: " + list.text);
        }
        int count = 0;
        for (const ReplyLine& line : list.lines) {
            if (line.kind != ReplyLine::Kind::Info || line.tag != "HINT") continue;
            std::optional<ProjectEntry> project = parseProjectEntry(line.text);
            // A line that does not parse is left out without a message and is not counted.
            if (!project) continue;
            time_t t = static_cast<time_t>(project->savedAt);
            struct tm local {};
            // A time no calendar holds is shown as unknown.
            char when[32] = "(unknown time)  ";
            // Overwrites the text only when the time can be converted. The form gives 16
            // characters, the same as the padded text above, so the columns stay in line.
            if (::localtime_r(&t, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
            std::printf("%-30s %s %6lld files %4lld tracks %10s\n", printable(project->name).c_str(), when,
                        project->files, project->tracks,
                        formatBytes(static_cast<double>(project->kilobytes) * 1024.0).c_str());
            ++count;
        }
        if (count == 0) std::printf("no projects\n");
        return kExitOk;
    }

    int list() {
        if (o_.args.size() > 1) throw UsageError("ls takes one PATH");
        std::string path = o_.args.empty() ? "." : o_.args[0];
        connect();
        // A server without UTF-8 file names finds a non-ASCII path only by
        // its bytes (see Uploader::nameCommand).
        auto ask = [&](const std::string& command) {
            CommandResult result = client_->command(command + " " + encodeArgument(path));
            if (!result.ok && hasNonAscii(path)) {
                CommandResult bytes = client_->command(command + " " + encodeArgumentBytes(path));
                // The second answer is also taken when it fails in another way. "not a directory"
                // in it means that the path was found by its bytes, and the code below needs that
                // text to go on to stat; returning the first error would hide the file.
                if (bytes.ok || result.text != bytes.text) return bytes;
            }
            return result;
        };
        CommandResult result = ask("list");
        // The path is a file, so its own entry is asked for and shown as a list of one.
        if (!result.ok && result.text == "not a directory") {
            CommandResult st = ask("stat");
            if (!st.ok) throw Exception(path + ": " + st.text);
            for (const ReplyLine& line : st.lines) {
                std::string text = line.text;
                // A stat answer may end in this extra field. It is cut off because the name must
                // follow directly after the fields that a list line has.
                size_t tree = text.find(" treeSizeKB ");
                if (tree != std::string::npos) text = text.substr(0, tree);
                // stat names no entry; put the path in its place.
                if (auto entry = parseListEntry(text + " " + encodeArgument(path))) printEntry(*entry);
            }
            return kExitOk;
        }
        if (!result.ok) throw Exception(path + ": " + result.text);
        for (const ReplyLine& line : result.lines)
            if (auto entry = parseListEntry(line.text)) printEntry(*entry);
        return kExitOk;
    }

    static void printEntry(const ListEntry& e) {
        std::string extra;
        if (!e.audioKind.empty()) extra = "  " + e.audioKind + " " + formatDuration(static_cast<double>(e.seconds));
        std::printf("%c %12lld  %s%s%s\n", e.directory ? 'd' : '-', e.size, printable(e.name).c_str(),
                    e.directory ? "/" : "", extra.c_str());
    }

    int status() {
        noArguments();
        std::vector<ServerAddress> list = servers();
        if (o_.json && list.size() == 1) {
            std::string document = fetchStatusDocument(list.front());
            // Written with its length and without any change, so a script gets the server's bytes
            // as they were.
            std::fwrite(document.data(), 1, document.size(), stdout);
            return kExitOk;
        }
        if (o_.json) {
            // Several servers: one array, each entry naming its server.
            std::string out = "[";
            for (size_t i = 0; i < list.size(); ++i) {
                out += std::string(i ? "," : "") + "{\"server\":" + json::quoted(named(list[i])) + ",";
                // The fetch comes before anything is added to `out`, so when it throws, the object
                // begun above is still open and is completed by the error branch. The result is
                // one object for each server, with either "status" or "error" null.
                try {
                    std::string document = fetchStatusDocument(list[i]);
                    while (!document.empty() && (document.back() == '\n' || document.back() == '\r')) document.pop_back();
                    // The document is put in without quoting; that works because
                    // fetchStatusDocument() lets nothing but a JSON object in UTF-8 through.
                    out += "\"status\":" + document + ",\"error\":null}";
                } catch (const Exception& e) {
                    out += "\"status\":null,\"error\":" + json::quoted(e.message()) + "}";
                }
            }
            out += "]\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
            // Success even when no server answered: the errors are in the array for the reader to
            // find. The plain listing below reports that case in its exit status.
            return kExitOk;
        }
        int answered = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const ServerAddress& a = list[i];
            if (list.size() > 1) std::printf("%sserver %s\n", i > 0 ? "\n" : "", named(a).c_str());
            StatusPage page;
            try {
                page = fetchStatusPage(a);
            } catch (const Exception& e) {
                // With one server the error goes on to main(), which gives it the right exit
                // status. With several it is only printed, and the next server is asked.
                if (list.size() == 1) throw;
                std::printf("error: %s\n", printable(e.message()).c_str());
                continue;
            }
            ++answered;
            for (const auto& row : page.connections)
                std::printf("%-12s %s of %s\n", printable(row[0]).c_str(), printable(row[1]).c_str(),
                            printable(row[2]).c_str());
            // Tells a server without writers from one whose listing was cut short.
            if (page.writers.empty()) std::printf("no writers\n");
            for (const auto& row : page.writers) {
                std::string line = "writer " + row[0] + ": " + row[1] + " (" + row[2] + ") " + row[3];
                // The page's last column tells what is left (time or percent).
                if (!row[4].empty()) line += " " + row[4] + " left";
                std::printf("%s\n", printable(line).c_str());
            }
        }
        // One server that answered is enough for success.
        return answered > 0 ? kExitOk : kExitConnection;
    }

    // Must stay before display_: members are made in the order of their declaration, and the
    // constructor reads o_ to set up the display.
    Options o_;
    Display display_;
    // Null until connect(); the methods that use it call connect() first.
    std::unique_ptr<Client> client_;
    // Empty until manifestPath() first needs a default name, then fixed for the rest of the run.
    std::string manifestStamp_;
};

}  // namespace

int main(int argc, char** argv) {
    // Declared outside the try block, as it is used after it.
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kiln: %s\n%s", e.message().c_str(), kUsage);
        return kExitUsage;
    }
    // Help that was asked for goes to stdout and succeeds; a missing command gets the same text on
    // stderr and the usage status, so that a script notices.
    if (options.command == "help" || options.command.empty()) {
        std::fputs(kUsage, options.command.empty() ? stderr : stdout);
        return options.command.empty() ? kExitUsage : kExitOk;
    }
    installInterruptHandler();
    // Set for the class as a whole, so it must come before the first connection of any kind, the
    // status requests included.
    Connection::setTimeout(options.timeout);
    // Made outside the try block, so that its display still exists in the handlers below.
    Program program(std::move(options));
    try {
        return program.run();
    } catch (const UsageError& e) {
        // Handlers are tried from top to bottom and UsageError is an Exception, so the special
        // kinds must stand before the general one or they would never be reached.
        std::fprintf(stderr, "kiln: %s\n%s", e.message().c_str(), kUsage);
        return kExitUsage;
    } catch (const ConnectionError& e) {
        program.display().clearStatus();
        program.display().event("error", e.message());
        // An interrupt often shows up as some other failure, such as a broken connection, so the
        // count of interrupts decides about the status and not the kind of exception.
        return interruptCount() > 0 ? kExitCancelled : kExitConnection;
    } catch (const Exception& e) {
        program.display().clearStatus();
        program.display().event("error", e.message());
        // A plain Exception with the text "interrupted", as the upload throws it on Ctrl-C, ends
        // here and gives the status for a cancelled order.
        return interruptCount() > 0 ? kExitCancelled : kExitFailed;
    } catch (const std::exception& e) {
        // Whatever else went wrong still ends with a message, and with the
        // partial files removed as the stack unwinds.
        program.display().clearStatus();
        program.display().event("error", std::string("internal error: ") + e.what());
        return kExitFailed;
    }
}
