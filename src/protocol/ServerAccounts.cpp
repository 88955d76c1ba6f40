// The account commands of the command protocol: "login", "changePassword"
// and self-service registration with "newAccount".
#include <sys/random.h>

#include <cstring>

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "host/Accounts.h"
#include "protocol/AccountMail.h"
#include "recording/RootGate.h"
#include "protocol/Server.h"

using protocol::sameWord;

namespace {

std::shared_ptr<Accounts> accounts() {
    std::shared_ptr<Accounts> current = Accounts::current();
    if (!current) throw Exception("Cannot open " + Config::current().accountsFile + ".");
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
    const std::string& id = w.word[1];
    std::string password = w.word[2];  // the hash unless PAM is on
    if (hasControlBytes(id)) throw Exception("Unknown user.");
    if (Config::current().getActiveBoolean("PAM")) {
        if (hasControlBytes(password)) throw Exception("Could not authenticate with PAM");
        RootGate::fromConfig().checkPAM(id, password);
        password = Accounts::hashPassword(password);
    } else {
        accounts()->checkPassword(id, password);
    }
    userID_ = id;
    passwordHash_ = password;
    ok("LOGIN completed");
}

void Server::cmdChangePassword(const Words& w) {
    // Without PAM the dispatcher has already put the hash in place.
    std::string hash = Config::current().getActiveBoolean("PAM") ? Accounts::hashPassword(w.word[1]) : w.word[1];
    accounts()->setPassword(userID_, hash);
    ok("%s", "");
}

void Server::cmdNewAccount(const Words& w) {
    const Config& config = Config::current();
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
