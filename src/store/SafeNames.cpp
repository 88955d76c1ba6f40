/*
 * Makes names fit for paths in two ways: sessionDirName, sessionDirPrefix and safePathComponent
 * replace troublesome bytes, while checkSessionName and isSafeProjectName refuse the name.
 * joinPath then builds the path and does no checks of its own.
 */
#include "store/SafeNames.h"

#include "base/Exception.h"
#include "base/Paths.h"
#include "base/TextCodes.h"

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Replacing "-" too leaves the one that sessionDirPrefix appends as the only one, so user "a-b"
// with session "c" gives "a_b-c", distinct from user "a" with session "b-c", which gives "a-b_c".
std::string replaceSeparators(std::string_view part) {
    std::string result(part);
    for (char& c : result) {
        if (c == '/' || c == '-' || isControl(static_cast<unsigned char>(c))) c = '_';
    }
    return result;
}

bool hasControl(std::string_view text) {
    for (char c : text) {
        if (isControl(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

}  // namespace

std::string sessionDirName(std::string_view user, std::string_view sessionName) {
    std::string name = sessionDirPrefix(user) + replaceSeparators(sessionName);
    if (name.size() > 64) name.resize(64);
    return name;
}

std::string sessionDirPrefix(std::string_view user) {
    std::string userPart = replaceSeparators(user);
    // 63 bytes plus the "-" make 64, so the cut in sessionDirName never takes the separator away.
    if (userPart.size() > 63) userPart.resize(63);
    return userPart + "-";
}

void checkSessionName(std::string_view name, bool utf8Names) {
    if ((utf8Names && !kiln::isValidUtf8(name)) || hasControl(name)) throw Exception("invalid file name");
    bool anyComponent = false;
    size_t start = 0;
    // With <= the loop also sees the empty component of an empty name or after a final "/"; empty
    // components pass, but one other must exist, so "//" is refused.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view component = name.substr(start, slash - start);
        if (component == "..") throw Exception("file name contains /../");
        // "." would make the track directory itself, or a parent, the file.
        if (component == ".") throw Exception("invalid file name");
        if (!component.empty()) anyComponent = true;
        start = slash + 1;
    }
    if (!anyComponent) throw Exception("invalid file name");
}

bool isSafeProjectName(std::string_view name, bool utf8Names) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos) return false;
    return (!utf8Names || kiln::isValidUtf8(name)) && !hasControl(name);
}

std::string safePathComponent(std::string_view userId) {
    std::string result(userId);
    for (char& c : result) {
        if (c == '/' || isControl(static_cast<unsigned char>(c))) c = '_';
    }
    // An empty result becomes "_" and ".." becomes "__".
    if (result.find_first_not_of('.') == std::string::npos) result.assign(result.empty() ? 1 : result.size(), '_');
    return result;
}

std::string joinPath(std::string_view base, std::string_view name) {
    std::string path(base);
    path += '/';
    path += name;
    return removeTrailingSlashes(std::move(path));
}
