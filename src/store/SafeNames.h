// Names that become parts of paths below the spool, projects and log
// directories. Every name a client sends is checked here before a file is
// touched, so that nothing outside the directory meant for it can be created,
// changed or removed.
#pragma once

#include <string>
#include <string_view>

// The directory of a session in the spool directory: user + "-" + session,
// where "/" and "-" inside either part (and control characters) become "_";
// the user part keeps at most 63 bytes and the whole name at most 64. The
// result is always one path component that is neither "." nor "..".
std::string sessionDirName(std::string_view user, std::string_view sessionName);
// What every directory name of this user's sessions begins with.
std::string sessionDirPrefix(std::string_view user);

// Checks a relative name inside a session's data track: throws
// "file name contains /../" for a ".." component and "invalid file name" for
// an empty name, a "." component and control characters. With `utf8Names`
// (the image builder takes UTF-8 names) bytes that are not well-formed UTF-8
// are refused too (overlong forms included); without it names are bytes
// (the protocol then hands values 128 to 255 over as single bytes).
void checkSessionName(std::string_view name, bool utf8Names);

// A project name is one file name: not empty, no "/", not "." or "..", no
// control characters, and UTF-8 with `utf8Names` as above.
bool isSafeProjectName(std::string_view name, bool utf8Names);

// A user ID made fit to be one path component (projects and log folders):
// "/" and control characters become "_", and a name of only dots or an empty
// one is replaced by underscores.
std::string safePathComponent(std::string_view userId);

// `base` + "/" + `name`, trailing "/" removed (a lone "/" stays).
std::string joinPath(std::string_view base, std::string_view name);
