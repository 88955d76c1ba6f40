// The account commands of the command protocol: "login", "changePassword"
// and self-service registration with "newAccount".
#include <pwd.h>
#include <sys/random.h>

#include <cstring>
#include <vector>

#include "accounts/Accounts.h"
#include "base/AuthFailures.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "protocol/AccountMail.h"
#include "protocol/Server.h"
#include "recording/RootGate.h"

using protocol::sameWord;

namespace {

std::shared_ptr<Accounts> accounts() {
    std::shared_ptr<Accounts> current = Accounts::current();
    if (!current) throw Exception("Cannot open " + Config::current()->accountsFile + ".");
    return current;
}

// Names the server keeps beside the users' directories.
bool isReservedName(const std::string& id) {
    static const char* const reserved[] = {"CDinfos", "archive", "bin",  "config",   "connects", "lineStr",
                                           "log",     "projects", "root", "sessions", "vlog"};
    for (const char* name : reserved)
        if (id == name) return true;
    return id.find(".log") != std::string::npos || id.find(".vlog") != std::string::npos;
}

// Root and accounts below the first ordinary user ID.
bool isSystemAccount(const std::string& id) {
    if (id == "root") return true;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(id.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    return found->pw_uid < 1000;
}

bool isInvalidName(const std::string& id) {
    return id.find_first_of("-:/\\") != std::string::npos || id.find("..") != std::string::npos;
}

// An ID, address or password that reaches the accounts file, the mail
// program or the root gate line by line must stay one line and one field.
bool hasControlBytes(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

std::string randomPassword() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Exception("Cannot make a password.");
        }
        got += static_cast<size_t>(n);
    }
    std::string password;
    for (unsigned char b : bytes) {
        // Values from 234 (9 * 26) up are drawn again, so that every letter
        // is equally likely.
        while (b >= 234) {
            if (::getrandom(&b, 1, 0) != 1) throw Exception("Cannot make a password.");
        }
        password += static_cast<char>('A' + b % 26);
    }
    return password;
}

}  // namespace

void Server::cmdLogin(const Words& w) {
    if (options_.protocolLevel <= 2) {
        ok("LOGIN completed");
        return;
    }
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    const std::string& id = w.word[1];
    std::string password = w.word[2];  // the hash unless PAM is on
    AuthFailures::waitForTurn(peerName_, config.getActiveInt("loginFailureDelay"));
    try {
        if (hasControlBytes(id)) throw Exception("Unknown user.");
        if (config.getActiveBoolean("PAM")) {
            if (hasControlBytes(password)) throw Exception(RootGate::pamRefusal);
            // Root and the system's own accounts are the first ones tried.
            if (!config.getActiveBoolean("PAMSystemAccounts") && isSystemAccount(id)) throw Exception(RootGate::pamRefusal);
            RootGate::fromConfig().checkPAM(id, password);
            password = Accounts::hashPassword(password);
        } else {
            accounts()->checkPassword(id, password);
        }
    } catch (const Exception&) {
        passwordFailed("login", id);
        throw;
    }
    userID_ = id;
    passwordHash_ = password;
    ok("LOGIN completed");
}

void Server::passwordFailed(std::string_view what, const std::string& user) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    ++passwordFailures_;
    AuthFailures::failed(peerName_, what, user, passwordFailures_, config.getActiveInt("loginFailureDelay"));
    if (passwordFailures_ >= config.getActiveInt("maxLoginFailures")) {
        Log::write(1, "connection " + std::to_string(connectionNumber_) + " from " + peerName_ + " closed after " +
                          std::to_string(passwordFailures_) + " failed password checks");
        quit_ = true;
    }
}

void Server::cmdChangePassword(const Words& w) {
    // Without PAM the dispatcher has already put the hash in place.
    std::string hash = Config::current()->getActiveBoolean("PAM") ? Accounts::hashPassword(w.word[1]) : w.word[1];
    accounts()->setPassword(userID_, hash);
    ok("%s", "");
}

void Server::cmdNewAccount(const Words& w) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    if (config.getActiveBoolean("managedAccounts")) {
        err("Ask the admin for an account!");
        return;
    }
    const std::string& id = w.word[1];
    const std::string& address = w.word[2];
    if (isReservedName(id)) {
        err("reserved user name");
        return;
    }
    if (isInvalidName(id) || hasControlBytes(id)) {
        err("invalid user name");
        return;
    }
    // The address is an argument of the mail program: one that looks like an
    // option would change what the program does.
    if (address.empty() || address[0] == '-' || hasControlBytes(address)) {
        err("invalid mail address");
        return;
    }
    std::string password = randomPassword();
    std::shared_ptr<Accounts> book = accounts();
    book->add(id, Accounts::hashPassword(password), address);
    int status = sendAccountMail(address, id, password);
    if (status != 0) {
        Log::write(2, "newAccount: mail to " + address + " ended with " + std::to_string(status));
        book->remove(id);
        err("Sending an eMail to %s failed.", address.c_str());
        return;
    }
    ok("added");
}
