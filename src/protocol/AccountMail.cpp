#include "protocol/AccountMail.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "base/Exception.h"
#include "base/Log.h"
#include "recording/Process.h"

namespace {

constexpr const char* mailProgram = "mail";
constexpr const char* subject = "Emberdeck Account";
// A mail program that takes longer than this to accept one short message
// is taken to have failed.
constexpr int mailTimeoutSeconds = 60;

}  // namespace

int sendAccountMail(const std::string& address, const std::string& id, const std::string& password) {
    try {
        Process mail(mailProgram);
        mail.addArg("-s");
        mail.addArg(subject);
        mail.addArg(address);
        mail.start();
        std::string message = "User: " + id + ", Password: " + password + "\n";
        size_t sent = 0;
        while (sent < message.size()) {
            ssize_t n = mail.writeInput(message.data() + sent, message.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            pollfd wait{mail.inputFd(), POLLOUT, 0};
            if (::poll(&wait, 1, mailTimeoutSeconds * 1000) <= 0) break;
        }
        mail.closeInput();
        // Whatever the program prints goes to the log; the mail text itself
        // (with the password) never does.
        while (mail.readLineWithin(mailTimeoutSeconds, "mail timeout")) {
        }
        return mail.getResult();
    } catch (const Exception& e) {
        Log::write(1, "mail: " + e.message());
        return -1;
    }
}
