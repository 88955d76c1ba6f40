#include "protocol/AccountMail.h"

#include <cerrno>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "process/Process.h"
#include "recording/FromConfig.h"

namespace {

constexpr const char* mailProgram = "mail";
constexpr const char* accountSubject = "Emberdeck Account";
// A mail program that takes longer than this to accept one short message
// is taken to have failed.
constexpr int mailTimeoutSeconds = 60;

}  // namespace

int sendMail(const std::string& address, const std::string& subject, const std::string& text) {
    try {
        Process mail(mailProgram, processSettingsFromConfig());
        mail.addArg("-s");
        mail.addArg(subject);
        mail.addArg(address);
        mail.start();
        size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = mail.writeInput(text.data() + sent, text.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (waitWritable(mail.inputFd(), mailTimeoutSeconds * 1000) <= 0) break;
        }
        mail.closeInput();
        // Whatever the program prints goes to the log; the mail text itself
        // (it may hold a password) never does.
        while (mail.readLineWithin(mailTimeoutSeconds, "mail timeout")) {
        }
        return mail.getResult();
    } catch (const Exception& e) {
        Log::write(1, "mail: " + e.message());
        return -1;
    }
}

int sendAccountMail(const std::string& address, const std::string& id, const std::string& password) {
    return sendMail(address, accountSubject, "User: " + id + ", Password: " + password + "\n");
}

void sendErrorMail(const std::string& address, const std::string& text) {
    int result = sendMail(address, "CD-Writer-Error", text);
    // -1 means the program could not be run, which sendMail has logged.
    if (result > 0) Log::write(1, "mail: exit status " + std::to_string(result));
}
