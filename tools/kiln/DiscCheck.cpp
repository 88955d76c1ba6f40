#include "DiscCheck.h"

#include "IsoVolume.h"
#include "Medium.h"

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/ManifestText.h"
#include "base/Sha256.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiln {

namespace {

constexpr int kExitCannotCheck = 5;
// A manifest larger than this is not one the server wrote.
constexpr size_t kMaxManifest = 256u << 20;

enum class Found { Ok, Missing, Unreadable };

using Sink = std::function<bool(const void*, size_t)>;  // false: stop reading

// The files of what is checked, by their paths in the manifest.
class Tree {
public:
    virtual ~Tree() = default;
    virtual Found read(const std::string& path, const Sink& sink, std::string& why) = 0;
};

// A directory or mounted disc. Every step is opened without following links:
// a disc from elsewhere must not lead the check out of its own tree.
class DirectoryTree : public Tree {
public:
    explicit DirectoryTree(const std::string& root) : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!root_) throw Exception("cannot read " + root + ": " + errnoText(errno));
    }

    Found read(const std::string& path, const Sink& sink, std::string& why) override {
        UniqueFd dir(::dup(root_.get()));
        size_t start = 0;
        for (;;) {
            size_t slash = path.find('/', start);
            std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            bool last = slash == std::string::npos;
            int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
            UniqueFd next(::openat(dir.get(), step.c_str(), flags));
            if (!next) {
                if (errno == ENOENT) return Found::Missing;
                why = errno == ELOOP ? "a link" : errno == ENOTDIR ? "not in a directory" : errnoText(errno);
                return Found::Unreadable;
            }
            if (last) {
                struct stat st;
                if (::fstat(next.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    why = "not a regular file";
                    return Found::Unreadable;
                }
                std::vector<char> block(1 << 16);
                for (;;) {
                    ssize_t n = readRetry(next.get(), block.data(), block.size());
                    if (n < 0) {
                        why = errnoText(errno);
                        return Found::Unreadable;
                    }
                    if (n == 0 || !sink(block.data(), static_cast<size_t>(n))) return Found::Ok;
                }
            }
            dir = std::move(next);
            start = slash + 1;
        }
    }

private:
    UniqueFd root_;
};

// An ISO 9660 image or a disc device, its last session.
class ImageTree : public Tree {
public:
    explicit ImageTree(const std::string& path)
        : medium_(kilnverify::Medium::openReadOnly(path), path),
          volume_(medium_, kilnverify::findLastSession(medium_)) {}

    Found read(const std::string& path, const Sink& sink, std::string& why) override {
        try {
            kilnverify::IsoEntry entry = volume_.root();
            std::string sofar;
            size_t start = 0;
            for (;;) {
                size_t slash = path.find('/', start);
                std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
                if (!entry.isDirectory) {
                    why = "not in a directory";
                    return Found::Unreadable;
                }
                const std::vector<kilnverify::IsoEntry>& list = listing(sofar, entry);
                const kilnverify::IsoEntry* found = nullptr;
                for (const auto& candidate : list)
                    if (candidate.name == step) found = &candidate;
                if (!found) return Found::Missing;
                entry = *found;
                sofar += "/" + step;
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            if (entry.isDirectory) {
                why = "not a regular file";
                return Found::Unreadable;
            }
            std::vector<char> block(1 << 16);
            for (const kilnverify::Extent& extent : entry.extents) {
                uint64_t offset = extent.sector * kilnverify::kSectorSize;
                uint64_t left = extent.length;
                while (left > 0) {
                    size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
                    size_t got = medium_.readAt(offset, block.data(), want);
                    if (got < want) {
                        why = "beyond the end of the image";
                        return Found::Unreadable;
                    }
                    if (!sink(block.data(), got)) return Found::Ok;
                    offset += got;
                    left -= got;
                }
            }
            return Found::Ok;
        } catch (const std::exception& e) {
            why = e.what();
            return Found::Unreadable;
        }
    }

private:
    const std::vector<kilnverify::IsoEntry>& listing(const std::string& path, const kilnverify::IsoEntry& dir) {
        auto known = directories_.find(path);
        if (known != directories_.end()) return known->second;
        return directories_.emplace(path, volume_.readDirectory(dir)).first->second;
    }

    kilnverify::Medium medium_;
    kilnverify::IsoVolume volume_;
    std::map<std::string, std::vector<kilnverify::IsoEntry>> directories_;
};

std::unique_ptr<Tree> openTree(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw Exception("cannot read " + path + ": " + errnoText(errno));
    if (S_ISDIR(st.st_mode)) return std::make_unique<DirectoryTree>(path);
    try {
        return std::make_unique<ImageTree>(path);
    } catch (const std::exception& e) {
        throw Exception(path + " is neither a directory nor an ISO 9660 image (" + e.what() + ")");
    }
}

// The text of a manifest file kept outside the disc.
std::string readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Exception("cannot read the manifest " + path + ": " + errnoText(errno));
    std::string text;
    char block[1 << 16];
    ssize_t n;
    while ((n = readRetry(fd.get(), block, sizeof block)) > 0) {
        text.append(block, static_cast<size_t>(n));
        if (text.size() > kMaxManifest) throw Exception("the manifest " + path + " is too large");
    }
    if (n < 0) throw Exception("cannot read the manifest " + path + ": " + errnoText(errno));
    return text;
}

std::string manifestOnDisc(Tree& tree, const std::string& path) {
    std::string text, why;
    bool tooLarge = false;
    Found found = tree.read(manifestFileName, [&](const void* data, size_t length) {
        text.append(static_cast<const char*>(data), length);
        tooLarge = text.size() > kMaxManifest;
        return !tooLarge;
    }, why);
    if (found == Found::Missing) throw Exception(path + " holds no " + manifestFileName + " (use --manifest FILE)");
    if (found == Found::Unreadable) throw Exception("cannot read " + std::string(manifestFileName) + " on " + path + ": " + why);
    if (tooLarge) throw Exception(std::string(manifestFileName) + " on " + path + " is too large");
    return text;
}

}  // namespace

int checkDisc(const std::string& path, const std::string& manifestFile, Display& display) {
    std::unique_ptr<Tree> tree;
    std::string text;
    try {
        tree = openTree(path);
        text = manifestFile.empty() ? manifestOnDisc(*tree, path) : readFile(manifestFile);
    } catch (const Exception& e) {
        display.event("error", e.message());
        return kExitCannotCheck;
    }
    long files = 0, missing = 0, changed = 0, unreadable = 0, bad = 0;
    size_t start = 0;
    long lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++lineNumber;
        if (line.empty()) continue;
        std::optional<ManifestEntry> entry = parseManifestLine(line);
        if (!entry) {
            display.event("malformed", "line " + std::to_string(lineNumber));
            ++bad;
            continue;
        }
        if (!isTreePath(entry->path)) {
            // A manifest from elsewhere must not make the check read outside the tree.
            display.event("unsafe", entry->path);
            ++bad;
            continue;
        }
        ++files;
        Sha256 digest;
        std::string why;
        Found found = tree->read(entry->path, [&](const void* data, size_t length) {
            digest.update(data, length);
            return true;
        }, why);
        if (found == Found::Missing) {
            display.event("missing", entry->path);
            ++missing;
        } else if (found == Found::Unreadable) {
            display.event("unreadable", entry->path + " (" + why + ")");
            ++unreadable;
        } else if (digest.hex() != entry->digest) {
            display.event("changed", entry->path);
            ++changed;
        }
    }
    if (files == 0 && bad == 0) {
        display.event("error", "the manifest lists no files");
        return kExitCannotCheck;
    }
    if (missing + changed + unreadable + bad == 0) {
        display.event("checked", std::to_string(files) + " files, all match");
        return 0;
    }
    std::string summary = std::to_string(files) + " files: " + std::to_string(missing) + " missing, " +
                          std::to_string(changed) + " changed, " + std::to_string(unreadable) + " unreadable";
    if (bad > 0) summary += ", " + std::to_string(bad) + " malformed or unsafe lines";
    display.event("checked", summary);
    return 1;
}

}  // namespace kiln
