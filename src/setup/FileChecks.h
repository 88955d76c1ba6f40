// Permission checks of the reload: may the server's user read and write a
// file or a tree, does it own a tree, can a tool run as root for it.
// Problems are thrown as Exception(message, help); the help is an HTML hint
// whose shell command stands between "[" and "]".
#pragma once

#include <sys/types.h>

#include <string>

class Config;

// Read and write permission of the bits that apply to (uid, gid); a
// directory with depth above 0 also needs every entry below it, to that
// depth. Symbolic links below the top are judged by their target but not
// followed into directories, so a link loop cannot make the walk endless.
bool canReadWrite(const std::string& path, uid_t uid, gid_t gid, int depth);
// Whether the path and everything below it belongs to uid. Depths 0 and 1
// follow symbolic links, deeper ones do not.
bool isOwnedBy(const std::string& path, uid_t uid, int depth = 0);

// The tool can run as root for the server's user (skipped when that is root).
void checkSetuidRoot(const Config& config, const std::string& path);
// The server's user may read and write logDir and projectsDir with all
// below them and owns spoolDir with all below it (skipped for root).
void checkDirectoryPermissions(const Config& config);
// The server's user may read and write the file (skipped when that is root).
void checkFileAccess(const Config& config, const std::string& label, const std::string& path);
