/*
 * Ties a uniquely named directory to the object's lifetime: the constructor creates it, the
 * destructor removes it. rmdir takes only an empty directory, so leftover files keep it in place
 * and lead to a log line.
 */
#include "protocol/DvdBlankDirectory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Paths.h"

DvdBlankDirectory::DvdBlankDirectory(const std::string& parent) {
    std::string base = removeTrailingSlashes(parent);
    if (base != "/") base += "/";
    std::string pattern = base + "Kilnserver-blank-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated array.
    name.push_back('\0');
    // mkdtemp makes the directory with mode 0700 under a name nobody could
    // have taken before.
    if (::mkdtemp(name.data()) == nullptr) {
        int error = errno;
        throw Exception("cannot create a blanking directory in " + parent + ": " + errnoText(error));
    }
    path_ = name.data();
}

DvdBlankDirectory::~DvdBlankDirectory() {
    if (::rmdir(path_.c_str()) != 0) {
        int error = errno;
        Log::write(1, "cannot remove " + path_ + ": " + errnoText(error));
    }
}
