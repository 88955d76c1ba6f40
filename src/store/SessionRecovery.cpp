/*
 * Recounts a session directory by walking it and corrects its info file from the result. mend()
 * deletes upload leftovers, reads the recorded numbers, calls countOnDisk() and writes the info
 * file only when the two disagree. Each step that succeeded adds a phrase to the returned text.
 */
#include "store/SessionRecovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "store/FileTree.h"
#include "store/SafeNames.h"
#include "store/SessionEntries.h"

namespace SessionRecovery {

namespace {

struct Tally {
    int64_t files = 0;
    int64_t bytes = 0;
};

// Regular files below a data track, links not followed.
void countTree(const std::string& path, Tally& tally, int depth) {
    DIR* dir = ::opendir(path.c_str());
    // A directory that can't be opened adds nothing; the count goes on with the others.
    if (dir == nullptr) return;
    std::vector<std::string> directories;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = path + "/" + name;
        struct stat info;
        if (::lstat(child.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            ++tally.files;
            tally.bytes += info.st_size;
        } else if (S_ISDIR(info.st_mode) && depth < 256) {
            directories.push_back(std::move(child));
        }
    }
    ::closedir(dir);
    // Descending only after closedir() means this function holds one directory stream at a time,
    // however deep the tree. Directories found at depth 256 are not collected, which bounds the
    // recursion.
    for (const std::string& child : directories) countTree(child, tally, depth + 1);
}

}  // namespace

SessionInfo countOnDisk(const std::string& directory) {
    Tally tally;
    int tracks = 0;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            // "track01.inf" qualifies; "track.inf" has exactly 9 characters and does not.
            // Companions add their bytes but no track number.
            const bool companion = name.size() > 9 && name.compare(0, 5, "track") == 0 &&
                                   name.compare(name.size() - 4, 4, ".inf") == 0;
            const int number = SessionEntries::trackNumberOf(name);
            if (number < 0 && !companion) continue;
            // This is the highest number, not a count: a session holding only tracks 1 and 5
            // reports 5.
            if (number > tracks) tracks = number;
            std::string path = joinPath(directory, name);
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0) continue;
            // A track that is a plain file adds only bytes; a track that is a directory adds both
            // files and bytes through countTree().
            if (S_ISREG(info.st_mode)) tally.bytes += info.st_size;
            else if (S_ISDIR(info.st_mode)) countTree(path, tally, 0);
        }
        ::closedir(dir);
    }
    // countTree counted the bytes of data files together with their number.
    SessionInfo info;
    // The cap is applied in 64 bits, before the value is narrowed to 32.
    info.files = static_cast<int32_t>(std::min<int64_t>(tally.files, InfoFile::maxFiles));
    info.tracks = tracks;
    // Rounds up to whole kilobytes: 1 to 1024 bytes give 1, 1025 give 2, and none give 0.
    info.sizeInKBytes = std::min<int64_t>((tally.bytes + 1023) / 1024, InfoFile::maxSizeInKBytes);
    return info;
}

std::string mend(const std::string& directory) {
    std::string done;
    for (const char* leftover : {SessionEntries::fileUpload, SessionEntries::trackUpload, SessionEntries::audioSource}) {
        std::string path = joinPath(directory, leftover);
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (!FileTree::remove(path)) continue;
        done += std::string(done.empty() ? "" : ", ") + "removed the unfinished upload " + leftover + " (" +
                std::to_string(static_cast<long long>(info.st_size)) + " bytes)";
    }
    std::string problem;
    std::optional<SessionInfo> recorded = InfoFile::read(directory, &problem);
    SessionInfo actual = countOnDisk(directory);
    // A missing or unreadable info file is rewritten as well; the reason from InfoFile::read()
    // then takes the place of the old numbers in the message.
    if (!recorded || !(*recorded == actual)) {
        std::string was = recorded ? "files=" + std::to_string(recorded->files) + " tracks=" +
                                         std::to_string(recorded->tracks) + " sizeInKBytes=" +
                                         std::to_string(static_cast<long long>(recorded->sizeInKBytes))
                                   : problem;
        std::string now = "files=" + std::to_string(actual.files) + " tracks=" + std::to_string(actual.tracks) +
                          " sizeInKBytes=" + std::to_string(static_cast<long long>(actual.sizeInKBytes));
        // The correction is reported only if it was written, so the log does not claim a failed
        // one.
        if (InfoFile::write(directory, actual)) {
            done += std::string(done.empty() ? "" : ", ") + "info file said " + was + ", disk holds " + now;
        }
    }
    return done;
}

}  // namespace SessionRecovery
