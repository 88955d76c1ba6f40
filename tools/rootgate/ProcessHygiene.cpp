#include "ProcessHygiene.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kilngate {

namespace {

constexpr const char* kFixedPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Locale names only: no paths, nothing a library could load.
bool safeLocaleValue(const char* value) {
    size_t length = std::strlen(value);
    if (length == 0 || length > 64)
        return false;
    for (const char* p = value; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-' || c == '@';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

void sanitizeProcess() {
    umask(077);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int opened = open("/dev/null", O_RDWR);
            if (opened < 0)
                _exit(126);
            if (opened != fd) {
                if (dup2(opened, fd) < 0)
                    _exit(126);
                close(opened);
            }
        }
    }
    close_range(3, ~0U, 0);

    struct rlimit noCore {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // A file-size limit of the caller would make our writes (those of the
    // PAM stack too, such as a failure tally) fail half-way while the work
    // goes on. Lifting it takes root with CAP_SYS_RESOURCE; where that
    // fails, whoever writes must refuse (see fileSizeUnlimited).
    struct rlimit anySize {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &anySize);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGALRM})
        signal(sig, SIG_DFL);

    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
        const char* value = getenv(name);
        if (value && safeLocaleValue(value))
            kept.emplace_back(name, value);
    }
    clearenv();
    setenv("PATH", kFixedPath, 1);
    for (const auto& [name, value] : kept)
        setenv(name.c_str(), value.c_str(), 1);
}

bool fileSizeUnlimited() {
    struct rlimit fileSize;
    return getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur == RLIM_INFINITY;
}

} // namespace kilngate
