#include "Upload.h"

#include "Interrupt.h"
#include "base/Exception.h"
#include "base/NameCodes.h"
#include "base/Fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kiln {

namespace {

constexpr size_t kChunk = 1 << 20;

using Visited = std::set<std::pair<dev_t, ino_t>>;

std::string absolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode & 07777);
    return text;
}

void walkDirectory(const std::string& local, const std::string& remote, Visited& ancestors,
                   std::vector<TreeEntry>& out, const std::function<void(const std::string&)>& warn) {
    DIR* dir = opendir(local.c_str());
    if (!dir) {
        warn("cannot read the directory " + local + ": " + errnoText(errno) + " (skipped)");
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string childLocal = local + "/" + name;
        std::string childRemote = remote.empty() ? name : remote + "/" + name;
        struct stat st {};
        if (stat(childLocal.c_str(), &st) != 0) {
            warn("cannot read " + childLocal + ": " + errnoText(errno) + " (skipped)");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            auto key = std::pair{st.st_dev, st.st_ino};
            if (ancestors.count(key)) {
                warn(childLocal + " leads back into a directory above it (skipped)");
                continue;
            }
            out.push_back({true, childRemote, childLocal, static_cast<unsigned>(st.st_mode & 07777),
                           static_cast<long long>(st.st_mtime), 0});
            ancestors.insert(key);
            walkDirectory(childLocal, childRemote, ancestors, out, warn);
            ancestors.erase(key);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({false, childRemote, childLocal, static_cast<unsigned>(st.st_mode & 07777),
                           static_cast<long long>(st.st_mtime), static_cast<long long>(st.st_size)});
        } else {
            warn(childLocal + " is not a regular file (skipped)");
        }
    }
}

}  // namespace

std::vector<TreeEntry> collectTree(const std::vector<std::string>& paths,
                                   const std::function<void(const std::string&)>& warn) {
    std::vector<TreeEntry> out;
    for (const std::string& path : paths) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) throw Exception(path + ": " + errnoText(errno));
        std::string local = absolutePath(path);
        if (S_ISDIR(st.st_mode)) {
            Visited ancestors{{st.st_dev, st.st_ino}};
            walkDirectory(local, "", ancestors, out, warn);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({false, baseName(path), local, static_cast<unsigned>(st.st_mode & 07777),
                           static_cast<long long>(st.st_mtime), static_cast<long long>(st.st_size)});
        } else {
            throw Exception(path + ": not a regular file or directory");
        }
    }
    return out;
}

void Uploader::checkInterrupt() {
    if (interruptCount() > 0) throw Exception("interrupted");
}

CommandResult Uploader::nameCommand(const std::string& command, const std::string& name, const std::string& rest,
                                   const std::string& what) {
    if (!nameKindKnown_ && hasNonAscii(name)) {
        nameBytes_ = !serverTakesUtf8Names();
        nameKindKnown_ = true;
    }
    CommandResult result =
        client_.command(command + " " + (nameBytes_ ? encodeArgumentBytes(name) : encodeArgument(name)) + rest);
    if (!result.ok) throw Exception(what + ": " + result.text);
    return result;
}

bool Uploader::serverTakesUtf8Names() {
    // A file named with a character beyond Latin-1 is called "..._" by a
    // server that takes names as bytes. A directory below that name can then
    // not be made; on a UTF-8 server the name is free and it can.
    const std::string probe = ".kiln-names-";
    client_.require("putFile " + probe + "%u4E2D 0 600 0", "checking the server's file names");
    bool utf8 = client_.command("mkdir " + probe + "_/d 700 0").ok;
    client_.require("remove " + probe + "%u4E2D", "checking the server's file names");
    client_.require("remove " + probe + "_", "checking the server's file names");
    return utf8;
}

UploadStats Uploader::send(const std::vector<TreeEntry>& entries, bool imageMode) {
    UploadStats stats;
    total_ = 0;
    sent_ = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TreeEntry& e = entries[i];
        if (e.directory) continue;
        bool dummy = imageMode && e.size >= static_cast<long long>(placeholderText(i).size()) + 20;
        if (!dummy) total_ += e.size;
    }
    display_.uploadStart(total_);
    for (size_t i = 0; i < entries.size(); ++i) {
        checkInterrupt();
        const TreeEntry& e = entries[i];
        if (e.directory) {
            nameCommand("mkdir", e.remotePath, " " + octal(e.mode) + " " + std::to_string(e.mtime),
                        "mkdir " + e.remotePath);
            ++stats.directories;
            display_.detail("mkdir", e.remotePath);
            continue;
        }
        std::string text = placeholderText(i);
        if (imageMode && e.size >= static_cast<long long>(text.size()) + 20) {
            nameCommand("putDummy", e.remotePath,
                        " " + std::to_string(e.size) + " " + octal(e.mode) + " " + std::to_string(e.mtime) + " " + text,
                        "putDummy " + e.remotePath);
            ++stats.files;
            stats.bytes += e.size;
            display_.detail("placeholder", e.remotePath);
            continue;
        }
        sendFile(e, stats);
    }
    display_.uploadProgress(sent_, "");
    return stats;
}

void Uploader::sendFile(const TreeEntry& e, UploadStats& stats) {
    UniqueFd fd(::open(e.localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Exception("cannot read " + e.localPath + ": " + errnoText(errno));
    // The local path is encoded like the names, so that the server turns
    // it back into the bytes of this machine's path.
    std::string localWord = nameBytes_ ? encodeArgumentBytes(e.localPath) : encodeArgument(e.localPath);
    nameCommand("putFileStart", e.remotePath, local_ ? " " + localWord : std::string(),
                "putFileStart " + e.remotePath);
    std::string chunk(kChunk, '\0');
    long long left = e.size;
    bool linked = false;
    while (left > 0 && !linked) {
        checkInterrupt();
        size_t want = left < static_cast<long long>(kChunk) ? static_cast<size_t>(left) : kChunk;
        size_t have = 0;
        while (have < want) {
            ssize_t n = readRetry(fd.get(), chunk.data() + have, want - have);
            if (n < 0) throw Exception("cannot read " + e.localPath + ": " + errnoText(errno));
            if (n == 0) break;
            have += static_cast<size_t>(n);
        }
        if (have == 0) break;  // the file shrank while we sent it: the copy ends here
        client_.connection().sendLine("putFileContinue " + std::to_string(have));
        client_.connection().sendBytes(chunk.data(), have);
        ReplyLine reply;
        do reply = client_.readReply();
        while (!reply.final());
        if (reply.kind == ReplyLine::Kind::Err) throw Exception("putFileContinue " + e.remotePath + ": " + reply.text);
        linked = reply.text == "file linked";
        left -= static_cast<long long>(have);
        sent_ += static_cast<long long>(have);
        display_.uploadProgress(linked ? sent_ + left : sent_, e.remotePath);
    }
    if (linked) {
        sent_ += left;
        ++stats.linked;
    }
    client_.require("putFileEnd " + octal(e.mode) + " " + std::to_string(e.mtime), "putFileEnd " + e.remotePath);
    ++stats.files;
    stats.bytes += e.size;
    display_.detail(linked ? "linked" : "file", e.remotePath);
}

}  // namespace kiln
