#include "host/AccountTool.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "config/Config.h"

namespace {

constexpr std::string_view setPasswordName = "Zoduzedode";
constexpr std::string_view addAccountName = "Zuvozozarur";

// Terminal settings to restore when echo was switched off; written before
// the handlers below can run.
struct termios savedTerminal;
volatile sig_atomic_t echoIsOff = 0;

void restoreTerminalAndExit(int signum) {
    if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    ::signal(signum, SIG_DFL);
    ::raise(signum);
}

// A password typed at a terminal is not shown while it is typed.
class EchoOff {
public:
    EchoOff() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        for (int signum : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP})
            ::signal(signum, restoreTerminalAndExit);
        echoIsOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (!echoIsOff) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoIsOff = 0;
        // The line end the user typed was not echoed either.
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace

AccountTool accountToolFor(std::string_view argv0) {
    if (argv0.ends_with(setPasswordName)) return AccountTool::SetPassword;
    if (argv0.ends_with(addAccountName)) return AccountTool::AddAccount;
    return AccountTool::None;
}

std::optional<std::string> readPasswordLine(FILE* input) {
    char buffer[20];
    if (std::fgets(buffer, sizeof buffer, input) == nullptr) return std::nullopt;
    size_t length = std::strlen(buffer);
    if (length > 0 && (buffer[length - 1] == '\n' || length == sizeof buffer - 1)) --length;
    return std::string(buffer, length);
}

int runAccountTool(AccountTool tool, int argc, char** argv) {
    const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (argc < 2) {
        std::printf("Usage: %s <userid>\n", argv0);
        return 1;
    }
    const char* id = argv[1];
    std::optional<std::string> password;
    {
        // Echo goes off before the prompt shows: what is typed as soon as
        // the prompt is seen must be neither shown nor thrown away (turning
        // echo off discards input typed before it).
        EchoOff echoOff;
        std::printf(tool == AccountTool::SetPassword ? "Enter new password for %s: " : "Enter password for %s: ",
                    id);
        std::fflush(stdout);
        password = readPasswordLine(stdin);
    }
    if (!password) {
        // An empty line sets an empty password; closed input sets nothing.
        std::printf("No password was entered.\n");
        return 1;
    }
    try {
        // The accounts file of the configuration directory that the daemon
        // uses (CONFIGDIR, KilnserverConfig); the configuration itself is
        // not read.
        ConfigSnapshot config = Config::update([](Config& next) { next.construct(""); });
        Accounts accounts(config->accountsFile);
        std::string hash = Accounts::hashPassword(*password);
        if (tool == AccountTool::SetPassword)
            accounts.setPassword(id, hash);
        else
            accounts.add(id, hash, "");
    } catch (const Exception& e) {
        std::printf("%s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
