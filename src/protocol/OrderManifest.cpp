// The manifest of a data order: the SHA-256 digest of every file the image
// will hold, under the name a reader of the disc sees, written as
// MANIFEST.sha256 at the top of the track before the image is built. Uploads
// come with the digest made while they were stored; linked files of local
// clients are read through the descriptors the builder will read, so the
// digests are of the very files that go onto the disc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/ManifestText.h"
#include "base/Sha256.h"
#include "base/WriteAll.h"
#include "config/Config.h"
#include "protocol/LocalLinks.h"
#include "protocol/OrderSupport.h"
#include "protocol/Server.h"
#include "store/UploadDigests.h"

namespace {

// Deeper trees are refused by the image builder anyway.
constexpr int maxDepth = 64;

struct TreeFile {
    std::string discPath;    // relative, as the manifest names it
    std::string serverPath;  // where the server reads it
};

struct TreeWalk {
    std::set<std::pair<dev_t, ino_t>> open;  // directories on the way down, against link loops
    std::vector<TreeFile> files;
};

// The regular files below `dir`, links followed as the image builder follows
// them. `top` skips an older manifest of the track itself.
void collect(const std::string& dir, const std::string& prefix, int depth, bool top, TreeWalk& walk) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) throw Exception("cannot read " + dir + " for the manifest");
    if (depth > maxDepth || !walk.open.insert({st.st_dev, st.st_ino}).second) return;
    std::vector<std::string> names;
    {
        DIR* listing = ::opendir(dir.c_str());
        if (!listing) throw Exception("cannot read " + (prefix.empty() ? std::string("/") : prefix) + " for the manifest");
        while (dirent* entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (top && name == manifestFileName) continue;
            names.push_back(std::move(name));
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        std::string discPath = prefix.empty() ? name : prefix + "/" + name;
        struct stat entry;
        if (::stat(path.c_str(), &entry) != 0) throw Exception("cannot read " + discPath + " for the manifest");
        if (S_ISDIR(entry.st_mode))
            collect(path, discPath, depth + 1, false, walk);
        else if (S_ISREG(entry.st_mode))
            walk.files.push_back({discPath, path});
    }
    walk.open.erase({st.st_dev, st.st_ino});
}

// Joliet keeps 64 UTF-16 units of a name; the builder cuts longer ones.
constexpr size_t jolietNameUnits = 64;

size_t utf16Units(std::string_view name) {
    size_t units = 0;
    for (unsigned char c : name) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
        if (c >= 0xF0) ++units;           // beyond the basic plane: two units
    }
    return units;
}

// The step of `path` that a disc with Joliet names alone would not show whole.
std::optional<std::string> cutByJoliet(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (utf16Units(std::string_view(path).substr(start, end - start)) > jolietNameUnits)
            return path.substr(start, end - start);
        start = end + 1;
    }
    return std::nullopt;
}

// Uploads were digested as they arrived; linked and default files are read here.
std::string digestOf(const TreeFile& file, size_t& fromUpload) {
    UniqueFd fd(::open(file.serverPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    std::optional<std::string> digest;
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        digest = UploadDigests::digestOf(fd.get());
        if (digest)
            ++fromUpload;
        else
            digest = sha256OfFd(fd.get());
    }
    if (!digest) throw Exception("cannot read " + file.discPath + " for the manifest");
    return *digest;
}

}  // namespace

void Server::forgetManifest() {
    manifestDigest_.clear();
    if (!manifestPath_.empty() && ::unlink(manifestPath_.c_str()) != 0 && errno != ENOENT)
        Log::write(1, "cannot remove " + manifestPath_ + ": " + errnoText(errno));
    manifestPath_.clear();
}

void Server::makeManifest() {
    forgetManifest();
    if (!options_.manifest) return;
    std::optional<std::string> first = firstOrderTrack();
    if (!first || !isDirectory(*first)) throw Exception("a manifest needs a data session");
    // Without either a disc shows its files under names cut to the plain
    // ISO 9660 form, which the manifest could not name.
    if (!options_.rockRidge && !options_.joliet) throw Exception("a manifest needs Rock Ridge or Joliet names");
    const std::string& track = *first;
    std::shared_ptr<PinnedFiles> pinned = pinLocalFiles(track);

    TreeWalk walk;
    collect(track, "", 0, true, walk);
    // The server's default files join the top of every data disc.
    std::string defaults = removeTrailingSlashes(Config::current()->getActiveValue("defaultFilesDir"));
    if (!defaults.empty() && isDirectory(defaults)) collect(defaults, "", 0, true, walk);
    std::sort(walk.files.begin(), walk.files.end(),
              [](const TreeFile& a, const TreeFile& b) { return a.discPath < b.discPath; });
    if (!options_.rockRidge) {
        for (const TreeFile& file : walk.files)
            if (std::optional<std::string> name = cutByJoliet(file.discPath))
                throw Exception("a manifest needs Rock Ridge for names longer than 64 characters: " + *name);
    }

    std::string text;
    size_t fromUpload = 0;
    for (const TreeFile& file : walk.files) text += manifestLine(digestOf(file, fromUpload), file.discPath);

    const std::string path = track + "/" + manifestFileName;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Exception(std::string("cannot replace ") + manifestFileName + " in the session");
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out || writeAll(out.get(), std::string_view(text)) != static_cast<int>(text.size()))
        throw Exception(std::string("cannot write ") + manifestFileName + " in the session");
    manifestPath_ = path;
    manifestDigest_ = sha256OfText(text);
    Log::write(3, std::string(manifestFileName) + " of " + std::to_string(walk.files.size()) + " files (" +
                      std::to_string(fromUpload) + " digested on upload), sha256 " + manifestDigest_);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        infoText("MANIFEST", std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    infoText("HINT", "manifest sha256 " + manifestDigest_);
}
