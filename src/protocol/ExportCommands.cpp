// The export directory: browsing it ("list", "stat"), linking its files and
// tracks into the open session, and the digests of linked files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Paths.h"
#include "config/Config.h"
#include "protocol/LocalComparison.h"
#include "base/NameCodes.h"
#include "protocol/Server.h"
#include "store/AudioHeaders.h"
#include "store/FileDigest.h"
#include "store/SafeNames.h"
#include "store/Session.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Directory levels below which digests are not computed (a link that leads
// back up the tree would otherwise never end).
constexpr int maxDigestDepth = 64;
// The tree size of "stat" does not look deeper than this.
constexpr int maxTreeDepth = 10;

// Reads the active configuration at each call. Trailing slashes are removed so that cmdStat can
// take the text after the last slash as the name.
std::string exportPath(const std::string& relative) {
    return removeTrailingSlashes(joinPath(removeTrailingSlashes(Config::current()->getActiveValue("exportDir")), relative));
}

bool endsWith(const std::string& name, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

// " MP3 <seconds>" and the like for audio files, "" for others.
std::string audioSuffix(const std::string& name, const std::string& path) {
    // Endings count only in all lower or all upper case: "a.Mp3" leaves kind null and gets no
    // suffix.
    const char* kind = nullptr;
    if (endsWith(name, ".mp3") || endsWith(name, ".MP3")) kind = "MP3";
    else if (endsWith(name, ".ogg") || endsWith(name, ".OGG")) kind = "OGG";
    else if (endsWith(name, ".wav") || endsWith(name, ".WAV")) kind = "WAV";
    if (!kind) return {};
    return std::string(" ") + kind + " " + std::to_string(playingSeconds(kind, path));
}

std::vector<std::string> entriesOf(DIR* dir) {
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Without this test a tree walk would enter the same directory again and climb to its
        // parent.
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // readdir promises no order; sorting makes listings and digest lines repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

struct TreeSize {
    int64_t files = 0;
    int64_t kilobytes = 0;
};

// Adds the files below path to total. stat follows links, so a linked file or directory counts
// like a real one. What cannot be opened or examined is left out without an error.
void addTree(const std::string& path, int depth, TreeSize& total) {
    Dir dir(::opendir(path.c_str()));
    if (!dir) return;
    for (const std::string& name : entriesOf(dir.get())) {
        std::string entry = joinPath(path, name);
        struct stat info;
        if (::stat(entry.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            // Counting from 0, levels 0 to 9 are read, which also ends a walk through a link that
            // leads back up.
            if (depth + 1 < maxTreeDepth) addTree(entry, depth + 1, total);
        } else {
            ++total.files;
            // Rounded up per file: 1 byte counts as 1 KB, 1025 bytes as 2, an empty file as 0.
            total.kilobytes += (static_cast<int64_t>(info.st_size) + 1023) / 1024;
        }
    }
}

}  // namespace

void Server::cmdLinkFile(const Words& w) {
    const std::string& exported = w.word[1];
    const std::string& target = w.word[2];
    std::string source = exportPath(exported);
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) {
        std::string base = exported.substr(exported.find_last_of('/') == std::string::npos ? 0 : exported.find_last_of('/') + 1);
        bool found = false;
        // This one name is sought in two more places: under the same relative path in the default
        // exportDir, then by its bare name in binDir. "x/MD5Verify.jar" thus ends as MD5Verify.jar
        // directly in binDir.
        if (base == "MD5Verify.jar") {
            const ConfigSnapshot configSnapshot = Config::current();
            const Config& config = *configSnapshot;
            std::string fallback = removeTrailingSlashes(joinPath(removeTrailingSlashes(config.getDefaultValue("exportDir")), exported));
            if (::stat(fallback.c_str(), &info) == 0) {
                source = fallback;
                found = true;
            } else {
                fallback = joinPath(removeTrailingSlashes(config.getActiveValue("binDir")), "MD5Verify.jar");
                if (::stat(fallback.c_str(), &info) == 0) {
                    source = fallback;
                    found = true;
                }
            }
        }
        if (!found) {
            err("%s", ("The file " + exported + " does not exist on the server").c_str());
            return;
        }
    }
    session().addLink(target, source);
    // The digest lines go out before the closing reply; when a digest throws, "file linked" is not
    // sent.
    if (w.count > 3 && protocol::sameWord(w.word[3], "md5")) sendMD5Lines(source, target);
    ok("file linked");
}

// Sends one 710 line per file, named by its place in the session rather than on the server. A
// directory is walked recursively, and both paths grow by the same entry name at each level.
void Server::sendMD5Lines(const std::string& source, const std::string& sessionPath) {
    struct Walk {
        Server& server;
        void run(const std::string& path, const std::string& name, int depth) {
            struct stat info;
            if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                // At depth 64 the null dir is treated like an unreadable directory: the exception
                // ends the whole walk instead of leaving out a branch unnoticed.
                Dir dir(depth < maxDigestDepth ? ::opendir(path.c_str()) : nullptr);
                if (!dir) throw Exception("Cannot read the directory " + path + " on the server");
                for (const std::string& entry : entriesOf(dir.get()))
                    run(joinPath(path, entry), name + "/" + entry, depth + 1);
                return;
            }
            digest(path, name);
        }
        void digest(const std::string& path, const std::string& name) {
            // The callback reports progress as 711 lines; the finished digest follows as the 710
            // line.
            std::string hex = md5OfFile(path, [this](int kilobytes) {
                server.numbered(711, std::to_string(kilobytes) + " KB", 10);
            });
            server.numbered(710, hex + "  " + kiln::encodeName(name), 10);
        }
    };
    Walk{*this}.run(source, sessionPath, 0);
}

void Server::cmdLinkTrack(const Words& w) {
    std::string source = exportPath(w.word[1]);
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) {
        err("%s", ("Track " + w.word[1] + " does not exist on the server").c_str());
        return;
    }
    // Reached only when the source exists, so a missing track leaves the comparison as it was.
    comparison_.reset();
    session().addTrackFromFile(source, w.word[2]);
    ok("track linked");
}

void Server::cmdList(const Words& w) {
    std::string directory = exportPath(w.word[1]);
    Dir dir(::opendir(directory.c_str()));
    if (!dir) {
        err("not a directory");
        return;
    }
    for (const std::string& name : entriesOf(dir.get())) {
        std::string path = joinPath(directory, name);
        struct stat info;
        // lstat catches a link whose target is gone: it is listed as "f" with the link's own size.
        // When both calls fail, the entry is skipped.
        if (::stat(path.c_str(), &info) != 0 && ::lstat(path.c_str(), &info) != 0) continue;
        bool isDirectory = S_ISDIR(info.st_mode);
        std::string line = std::string(isDirectory ? "d" : "f") + " " + std::to_string(static_cast<int64_t>(info.st_size)) +
                           " " + kiln::encodeName(name);
        if (!isDirectory) line += audioSuffix(name, path);
        infoText("HINT", line);
    }
    ok("list done");
}

void Server::cmdStat(const Words& w) {
    std::string target = exportPath(w.word[1]);
    struct stat info;
    if (::stat(target.c_str(), &info) != 0) {
        err("does not exist");
        return;
    }
    std::string line = std::string(S_ISDIR(info.st_mode) ? "d" : "f") + " " + std::to_string(static_cast<int64_t>(info.st_size));
    if (S_ISDIR(info.st_mode)) {
        TreeSize total;
        addTree(target, 0, total);
        // The two numbers are joined without a blank. Adding 1000000000 gives the kilobytes ten
        // digits (for totals below 9000000000), so the last ten can be split off: 3 files with
        // 2048 KB give "31000002048".
        line += " treeSizeKB " + std::to_string(total.files) + std::to_string(total.kilobytes + 1000000000);
    } else {
        std::string name = target.substr(target.find_last_of('/') + 1);
        line += audioSuffix(name, target);
    }
    infoText("HINT", line);
    ok("%s", "");
}
