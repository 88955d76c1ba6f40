/*
 * Turns a configuration file into a user name, and that name into a uid through the system's user
 * database. The file is vetted on its open descriptor first, then cut into lines for
 * splitConfigLine, and the name is looked up last, when the whole text has been seen. A failure
 * leaves uid empty and puts the reason in problem, so callers must test uid before they compare
 * it.
 */
#include "ServerUser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kilngate {

namespace {

constexpr const char* kDefaultUser = "kilnserve";
constexpr size_t kMaxFileBytes = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// For "user = kiln \r\n" the name ends at the first blank, the run " = " is skipped, and the
// trimmed value is "kiln". A "#" after leading blanks is not a comment here: it becomes the name.
bool splitConfigLine(const std::string& line, std::string& name, std::string& value) {
    name.clear();
    value.clear();
    if (!line.empty() && line[0] == '#')
        return false;
    size_t i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    size_t nameStart = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '=' && line[i] != '\n' && line[i] != '\r')
        ++i;
    name = line.substr(nameStart, i - nameStart);
    while (i < line.size() && (isBlank(line[i]) || line[i] == '='))
        ++i;
    size_t end = line.size();
    // Line ends go before blanks, because blanks may stand in front of them; blanks inside the
    // value stay.
    while (end > i && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    while (end > i && isBlank(line[end - 1]))
        --end;
    value = line.substr(i, end - i);
    return !name.empty() || !value.empty();
}

ServerUser readServerUser(const char* rootConfigPath) {
    ServerUser result;
    result.name = kDefaultUser;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test below then refuses.
    int fd = open(rootConfigPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st;
        // Checking the descriptor, not the path, ensures that the file checked is the file read.
        // 022 is write permission for group and others: mode 0664 leaves 020 and is refused, 0644
        // leaves 0.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
            close(fd);
            result.problem = std::string(rootConfigPath) + " is not a root-owned file writable only by root";
            return result;
        }
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMaxFileBytes)
            text.append(buffer, static_cast<size_t>(n));
        close(fd);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string name, value;
            if (splitConfigLine(text.substr(pos, end - pos), name, value) && strcasecmp(name.c_str(), "user") == 0)
                result.name = value;
            pos = end + 1;
        }
    } else if (errno != ENOENT) {
        // Only a missing file falls through to the default user; a symbolic link as the last path
        // component ends here.
        result.problem = std::string("cannot read ") + rootConfigPath + ": " + std::strerror(errno);
        return result;
    }
    std::vector<char> scratch(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A user that does not exist also gives return code 0, with found left null, so both are
    // tested.
    if (getpwnam_r(result.name.c_str(), &pw, scratch.data(), scratch.size(), &found) == 0 && found) {
        result.uid = found->pw_uid;
    } else {
        result.problem = "the server user " + result.name + " does not exist";
    }
    return result;
}

} // namespace kilngate
