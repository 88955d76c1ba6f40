#include "NodeOpen.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kilngate {

int openNodeWithoutLinks(const std::string& resolvedPath) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, resolvedPath.c_str(), &how, sizeof how));
    // Kernels before 5.6 know no openat2: the last name, at least, must not be a link.
    if (fd < 0 && errno == ENOSYS)
        fd = open(resolvedPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

}  // namespace kilngate
