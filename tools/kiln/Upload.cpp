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
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kiln {

namespace {

// Files are sent in pieces of this size; it is also the part of a file the
// server compares with its local copy before it links it.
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

std::string Uploader::nameWord(const std::string& name) {
    if (!nameKindKnown_ && hasNonAscii(name)) {
        nameBytes_ = !serverTakesUtf8Names();
        nameKindKnown_ = true;
    }
    return nameBytes_ ? encodeArgumentBytes(name) : encodeArgument(name);
}

void Uploader::sendCommand(const std::string& line, const char* bytes, size_t length, std::string what, Pipeline::Done then) {
    pipeline_.send(line, bytes, length, [what = std::move(what), then = std::move(then)](const ReplyLine& reply) {
        if (reply.kind == ReplyLine::Kind::Err) throw Exception(what + ": " + reply.text);
        if (then) then(reply);
    });
}

void Uploader::nameCommand(const std::string& command, const std::string& name, const std::string& rest,
                           std::string what, Pipeline::Done then) {
    sendCommand(command + " " + nameWord(name) + rest, nullptr, 0, std::move(what), std::move(then));
}

bool Uploader::serverTakesUtf8Names() {
    // A file named with a character beyond Latin-1 is called "..._" by a
    // server that takes names as bytes. A directory below that name can then
    // not be made; on a UTF-8 server the name is free and it can. The
    // commands sent before must have been answered first.
    pipeline_.drain();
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
                        "mkdir " + e.remotePath, [this, &stats, &e](const ReplyLine&) {
                            ++stats.directories;
                            display_.detail("mkdir", e.remotePath);
                        });
            continue;
        }
        std::string text = placeholderText(i);
        if (imageMode && e.size >= static_cast<long long>(text.size()) + 20) {
            nameCommand("putDummy", e.remotePath,
                        " " + std::to_string(e.size) + " " + octal(e.mode) + " " + std::to_string(e.mtime) + " " + text,
                        "putDummy " + e.remotePath, [this, &stats, &e](const ReplyLine&) {
                            ++stats.files;
                            stats.bytes += e.size;
                            display_.detail("placeholder", e.remotePath);
                        });
            continue;
        }
        sendFile(e, stats);
    }
    pipeline_.drain();
    display_.uploadProgress(sent_, "");
    return stats;
}

// Reads up to `want` bytes (less only at the end of the file).
size_t Uploader::readPiece(int fd, const TreeEntry& e, char* buffer, size_t want) {
    size_t have = 0;
    while (have < want) {
        ssize_t n = readRetry(fd, buffer + have, want - have);
        if (n < 0) throw Exception("cannot read " + e.localPath + ": " + errnoText(errno));
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return have;
}

void Uploader::sendFile(const TreeEntry& e, UploadStats& stats) {
    UniqueFd fd(::open(e.localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Exception("cannot read " + e.localPath + ": " + errnoText(errno));
    chunk_.resize(kChunk);
    const std::string modeAndTime = octal(e.mode) + " " + std::to_string(e.mtime);
    auto fileDone = [this, &stats, &e](bool linked) {
        ++stats.files;
        stats.bytes += e.size;
        if (linked) ++stats.linked;
        display_.detail(linked ? "linked" : "file", e.remotePath);
    };
    // A file no larger than the part the server compares is sent whole in
    // either mode, so a link would spare nothing but its copy in the spool,
    // and cost more commands and the server's checks than storing it: it
    // goes in one command. A file that shrank since it was listed is sent as
    // it is now.
    if (e.size <= static_cast<long long>(kChunk)) {
        size_t have = readPiece(fd.get(), e, chunk_.data(), static_cast<size_t>(e.size));
        const std::string line = "putFile " + nameWord(e.remotePath) + " " + std::to_string(have) + " " + modeAndTime;
        sendCommand(line, chunk_.data(), have, "putFile " + e.remotePath, [fileDone](const ReplyLine&) { fileDone(false); });
        sent_ += static_cast<long long>(have);
        display_.uploadProgress(sent_, e.remotePath);
        return;
    }
    // The local path is encoded like the names, so that the server turns
    // it back into the bytes of this machine's path.
    const std::string localWord = nameBytes_ ? encodeArgumentBytes(e.localPath) : encodeArgument(e.localPath);
    nameCommand("putFileStart", e.remotePath, local_ ? " " + localWord : std::string(), "putFileStart " + e.remotePath);
    // Set when the server answers "file linked": it has the file, and the
    // rest need not be sent.
    auto linked = std::make_shared<bool>(false);
    long long left = e.size;
    bool first = true;
    while (left > 0 && !*linked) {
        checkInterrupt();
        size_t want = left < static_cast<long long>(kChunk) ? static_cast<size_t>(left) : kChunk;
        size_t have = readPiece(fd.get(), e, chunk_.data(), want);
        if (have == 0) break;  // the file shrank while we sent it: the copy ends here
        sendCommand("putFileContinue " + std::to_string(have), chunk_.data(), have, "putFileContinue " + e.remotePath,
             [linked](const ReplyLine& reply) { *linked = *linked || reply.text == "file linked"; });
        left -= static_cast<long long>(have);
        sent_ += static_cast<long long>(have);
        // The server compares the first piece with its copy: its answer
        // tells whether the rest is needed.
        if (first && local_ && left > 0) pipeline_.drain();
        first = false;
        display_.uploadProgress(*linked ? sent_ + left : sent_, e.remotePath);
    }
    if (*linked) sent_ += left;
    sendCommand("putFileEnd " + modeAndTime, nullptr, 0, "putFileEnd " + e.remotePath,
         [linked, fileDone](const ReplyLine&) { fileDone(*linked); });
}

}  // namespace kiln
