// "-pam": checks a user ID and password through the PAM service kilnserver.
// The password lives only in one buffer that is wiped before the process
// ends; it is never logged or echoed.

#include "GateLog.h"
#include "GatePaths.h"
#include "Operations.h"
#include "ProcessHygiene.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace kilngate {

namespace {

constexpr size_t kMaxUserBytes = 256;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr int kMaxPasswordPrompts = 3;

// Filled by readCredentials and handed to converse through PAM's data pointer. The extra byte in
// each array holds the terminator, so text of full length still fits.
struct Credentials {
    char user[kMaxUserBytes + 1] = {};
    char password[kMaxPasswordBytes + 1] = {};
    int passwordPrompts = 0;
};

// Reads "user\npassword\n" (the last line end may be missing). False on
// overlong, empty-user, NUL or control characters in the user ID.
bool readCredentials(Credentials& c, std::string& problem) {
    // The four spare bytes leave room for two "\r\n" line ends: 256 + 1024 + 4 = 1284.
    char input[kMaxUserBytes + kMaxPasswordBytes + 4];
    size_t length = 0;
    int lineEnds = 0;
    // A pipe may deliver the lines in pieces, so reading goes on until two line ends are in, the
    // input ends or fails, or the buffer is full.
    while (lineEnds < 2 && length < sizeof input) {
        ssize_t n = read(STDIN_FILENO, input + length, sizeof input - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            if (input[length + size_t(i)] == '\n')
                ++lineEnds;
        length += size_t(n);
    }
    bool ok = false;
    const char* end = input + length;
    const char* userEnd = static_cast<const char*>(memchr(input, '\n', length));
    if (!userEnd) {
        problem = "no user ID line";
    } else {
        const char* pw = userEnd + 1;
        const char* pwEnd = static_cast<const char*>(memchr(pw, '\n', size_t(end - pw)));
        if (!pwEnd) {
            pwEnd = end;
            // A full buffer without a second line end may hold only part of the password, so it is
            // refused. With room left, reading simply stopped, and what is there counts as the
            // whole line.
            if (length == sizeof input) {
                problem = "input too long";
                explicit_bzero(input, sizeof input);
                return false;
            }
        } else if (pwEnd + 1 != end) {
            problem = "unexpected input after the password line";
            explicit_bzero(input, sizeof input);
            return false;
        }
        // Lines ending in "\r\n" are accepted too: "ann\r\n" gives a length of 4 here and 3 after
        // the '\r' is dropped.
        size_t userLength = size_t(userEnd - input);
        if (userLength > 0 && input[userLength - 1] == '\r')
            --userLength;
        size_t pwLength = size_t(pwEnd - pw);
        if (pwLength > 0 && pw[pwLength - 1] == '\r')
            --pwLength;
        // Both lengths are checked before anything is copied, as the memcpy calls below rely on
        // them to stay inside the arrays.
        bool userOk = userLength > 0 && userLength <= kMaxUserBytes;
        for (size_t i = 0; userOk && i < userLength; ++i) {
            unsigned char ch = static_cast<unsigned char>(input[i]);
            if (ch < 32 || ch == 127)
                userOk = false;
        }
        if (!userOk) {
            problem = "bad user ID";
        } else if (pwLength > kMaxPasswordBytes || memchr(pw, '\0', pwLength)) {
            // A NUL inside the line would end the C string early, and PAM would be given a shorter
            // password than the one sent. An empty password is not refused here; that is left to
            // PAM.
            problem = "bad password line";
        } else {
            memcpy(c.user, input, userLength);
            c.user[userLength] = '\0';
            memcpy(c.password, pw, pwLength);
            c.password[pwLength] = '\0';
            ok = true;
        }
    }
    // explicit_bzero is used because a plain memset of a buffer that is not read again may be
    // optimised away. The early returns above wipe for themselves.
    explicit_bzero(input, sizeof input);
    return ok;
}

// Copes with a partly filled array: entries not yet answered are null and are skipped. Answers are
// wiped before being freed, since they may be copies of the password.
void freeResponses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp) {
            explicit_bzero(responses[i].resp, strlen(responses[i].resp));
            free(responses[i].resp);
        }
    }
    free(responses);
}

// Answers the stack's prompts: the user ID when it asks with echo, the
// password when it asks without. Informational texts are dropped so that a
// module's words never reach our standard output.
int converse(int count, const pam_message** messages, pam_response** answers, void* data) {
    auto* c = static_cast<Credentials*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    // Zeroed memory matters: messages that get no answer keep a null resp, and freeResponses can
    // run at any point of the loop.
    auto* responses = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (!responses)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            // The count lives in Credentials, so it runs on across separate calls of converse.
            // Prompts one to three are answered; the fourth ends the conversation, which stops a
            // module that keeps asking.
            if (++c->passwordPrompts > kMaxPasswordPrompts) {
                freeResponses(responses, count);
                return PAM_CONV_ERR;
            }
            answer = c->password;
            break;
        case PAM_PROMPT_ECHO_ON:
            answer = c->user;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            freeResponses(responses, count);
            return PAM_CONV_ERR;
        }
        if (answer) {
            // Whoever receives the answers frees them, so each must be its own heap copy and not a
            // pointer into Credentials.
            responses[i].resp = strdup(answer);
            if (!responses[i].resp) {
                freeResponses(responses, count);
                return PAM_BUF_ERR;
            }
        }
    }
    *answers = responses;
    return PAM_SUCCESS;
}

} // namespace

// Each path prints exactly one word on standard output, "refused" or "authenticated", in step with
// the exit code. Keep the two together when adding a return.
int runPamCheck(const Caller& caller, char**) {
    static Credentials credentials;
    std::string problem;
    // A stack that counts failures in a file (and locks the account after
    // a few) must not lose the count to the caller's file-size limit.
    if (!fileSizeUnlimited()) {
        gateLog(LOG_WARNING, "PAM check refused for caller uid " + std::to_string(caller.uid) +
                                 ": a file-size limit is set that the gate cannot lift");
        std::puts("refused");
        return kGateRefused;
    }
    if (!readCredentials(credentials, problem)) {
        gateLog(LOG_WARNING, "PAM check refused for caller uid " + std::to_string(caller.uid) + ": " + problem);
        std::puts("refused");
        return kGateRefused;
    }
    // This copy is for the log only; PAM gets the user ID unaltered.
    std::string user = printable(credentials.user);
    pam_conv conversation{converse, &credentials};
    pam_handle_t* pam = nullptr;
    int rc;
    if (KILN_GATE_PAM_CONFDIR[0] != '\0')
        rc = pam_start_confdir(kPamService, credentials.user, &conversation, KILN_GATE_PAM_CONFDIR, &pam);
    else
        rc = pam_start(kPamService, credentials.user, &conversation, &pam);
    if (rc == PAM_SUCCESS) {
        // Each step runs only if the one before succeeded, so rc ends up holding the first
        // failure. A right password is not enough: pam_acct_mgmt can still refuse, for example for
        // an expired account.
        rc = pam_set_item(pam, PAM_RUSER, caller.serverUser.name.c_str());
        if (rc == PAM_SUCCESS)
            rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (rc == PAM_SUCCESS)
            rc = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    // The text must be fetched while the handle exists, so this comes before pam_end. A null
    // handle means PAM did not start.
    std::string reason = pam ? pam_strerror(pam, rc) : "cannot start PAM";
    if (pam)
        pam_end(pam, rc);
    // The wipe has to wait until PAM is finished, because converse copies the password from here
    // whenever a module asks.
    explicit_bzero(credentials.password, sizeof credentials.password);
    if (rc != PAM_SUCCESS) {
        // The line naming the user goes to syslog alone; the one copied to standard error gives
        // just the reason.
        gateSyslog(LOG_NOTICE, "PAM check of user " + user + " refused: " + reason);
        gateLog(LOG_NOTICE, "PAM check refused: " + reason);
        std::puts("refused");
        return kGateRefused;
    }
    gateSyslog(LOG_INFO, "PAM check of user " + user + " passed");
    std::puts("authenticated");
    return kGateOk;
}

} // namespace kilngate
