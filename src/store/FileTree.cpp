/*
 * Removes, creates and examines paths with lstat, so that a symbolic link is seen as itself and
 * not as its target. Removal recurses depth first, while makeDirectories and checkNoLink share
 * forEachPrefix, which hands them each partial path from the root downwards.
 */
#include "store/FileTree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/Exception.h"

namespace FileTree {

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

bool isRealDirectory(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool remove(const std::string& path, Removed* removed) {
    struct stat info;
    // A path that is already gone counts as removed, here and at the unlink below.
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0) return errno == ENOENT;
        if (removed && S_ISREG(info.st_mode)) {
            ++removed->files;
            removed->bytes += info.st_size;
        }
        return true;
    }

    bool ok = true;
    if (DIR* dir = ::opendir(path.c_str())) {
        // The names are collected first, so the directory is closed before the recursion and no
        // descriptor stays open per level.
        std::vector<std::string> names;
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        ::closedir(dir);
        // The call stands left of &&, so the remaining entries are still removed after one has
        // failed.
        for (const std::string& name : names) ok = remove(path + "/" + name, removed) && ok;
    } else {
        ok = false;
    }
    if (::rmdir(path.c_str()) != 0) return false;
    if (removed) ++removed->directories;
    return ok;
}

namespace {

// The partial paths of `relative` below `root`, skipping repeated "/".
template <typename Visit>
void forEachPrefix(const std::string& root, const std::string& relative, Visit&& visit) {
    // With root "/s" and relative "a//b" the visits are "/s/a" and "/s/a/b".
    std::string path = root;
    size_t start = 0;
    while (start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > start) {
            path += '/';
            path.append(relative, start, slash - start);
            visit(path);
        }
        start = slash + 1;
    }
}

}  // namespace

bool makeDirectories(const std::string& root, const std::string& relative) {
    bool ok = true;
    forEachPrefix(root, relative, [&](const std::string& path) {
        if (!ok) return;
        if (::mkdir(path.c_str(), 0700) == 0) return;
        // An existing directory is fine; a file or link of that name ends the walk through ok.
        ok = errno == EEXIST && isRealDirectory(path);
    });
    return ok;
}

void checkNoLink(const std::string& root, const std::string& relative) {
    forEachPrefix(root, relative, [&](const std::string& path) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) throw Exception("file name contains link");
    });
}

}  // namespace FileTree
