/*
 * Decides from ownership and mode bits whether a given user can use a file or a tree, and turns a
 * failed check into an Exception with a repair command. The walks recurse through everyEntry,
 * which hands each child path back to the calling function and stops at the first refusal. The
 * answer is worked out for the uid and gid passed in, but the process itself must be able to stat
 * the paths and open the directories, since a failure there also counts as a refusal.
 */
#include "setup/FileChecks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "base/Exception.h"
#include "config/Config.h"

namespace {

// Just one class of bits counts: the owner is judged by the owner bits even when the group may do
// more. A file of mode 0460 owned by uid fails, although its group may read and write.
bool permits(const struct stat& info, uid_t uid, gid_t gid) {
    mode_t read = S_IROTH, write = S_IWOTH;
    if (info.st_uid == uid) {
        read = S_IRUSR;
        write = S_IWUSR;
    } else if (info.st_gid == gid) {
        read = S_IRGRP;
        write = S_IWGRP;
    }
    return (info.st_mode & read) != 0 && (info.st_mode & write) != 0;
}

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

// Calls `visit` for every entry of the directory except "." and "..";
// false when the directory cannot be opened or a visit fails.
template <typename Visit>
bool everyEntry(const std::string& path, Visit visit) {
    Directory dir(::opendir(path.c_str()), &::closedir);
    if (!dir) return false;
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!visit(path + "/" + name)) return false;
    }
    return true;
}

bool canReadWriteEntry(const std::string& path, uid_t uid, gid_t gid, int depth, bool top) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!permits(info, uid, gid)) return false;
    if (!S_ISDIR(info.st_mode) || depth <= 0) return true;
    // A link given as the top path is walked like a directory; one found below it ends here with
    // true, because its target has already passed permits.
    if (!top) {
        struct stat link;
        if (::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode)) return true;
    }
    return everyEntry(path, [&](const std::string& entry) {
        return canReadWriteEntry(entry, uid, gid, depth - 1, false);
    });
}

std::string directoryHint(const Config& config, const std::string& key, const std::string& path) {
    return "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">" + key + "</a></li>\n<li>run<br>[chown " +
           config.user + " " + path + " -R]</li></ul>";
}

}  // namespace

bool canReadWrite(const std::string& path, uid_t uid, gid_t gid, int depth) {
    return canReadWriteEntry(path, uid, gid, depth, true);
}

bool isOwnedBy(const std::string& path, uid_t uid, int depth) {
    struct stat info;
    // From depth 2 on lstat reports a link as a link, so the walk does not enter it and the owner
    // of the link itself is compared.
    int status = depth <= 1 ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (status != 0 || info.st_uid != uid) return false;
    if (!S_ISDIR(info.st_mode)) return true;
    return everyEntry(path, [&](const std::string& entry) { return isOwnedBy(entry, uid, depth + 1); });
}

void checkSetuidRoot(const Config& config, const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) throw Exception("Cannot find " + path);
    // Placed after the stat, so a missing tool is reported to root as well.
    if (config.uid == 0) return;
    // The suggested mode 4750 passes here: setuid and group execute are set, others have nothing,
    // so the file's group must be config.gid.
    bool groupRuns = (info.st_mode & S_IXGRP) != 0 && info.st_gid == config.gid;
    bool othersRun = (info.st_mode & S_IXOTH) != 0;
    if (info.st_uid == 0 && (info.st_mode & S_ISUID) != 0 && (groupRuns || othersRun)) return;
    throw Exception("Cannot run " + path + " as root", "Try\n<ul>\n<li>run<br>[chown root." + config.group + " " +
                                                           path + "<br>\nchmod 4750 " + path + "]</li></ul>");
}

void checkFileAccess(const Config& config, const std::string& label, const std::string& path) {
    if (config.uid == 0) return;
    if (canReadWrite(path, config.uid, config.gid, 0)) return;
    throw Exception("The user \"" + config.user + "\" cannot read and/or write the " + label + " \"" + path + "\"",
                    "Try\n<ul>\n<li>run<br>[chown " + config.user + " " + path + "]</li></ul>");
}

void checkDirectoryPermissions(const Config& config) {
    if (config.uid == 0) return;
    for (const char* key : {"logDir", "projectsDir"}) {
        std::string path = config.getActiveValue(key);
        if (!canReadWrite(path, config.uid, config.gid, 1024)) {
            throw Exception(path + " or a file below it is not read and/or writable by the user \"" + config.user + "\"",
                            directoryHint(config, key, path));
        }
    }
    std::string spool = config.getActiveValue("spoolDir");
    // The spool tree must be owned, not merely writable; the walk starts at the default depth 0.
    if (!isOwnedBy(spool, config.uid)) {
        throw Exception(spool + " or a file below it is not owned by the user \"" + config.user + "\"",
                        directoryHint(config, "spoolDir", spool));
    }
}

