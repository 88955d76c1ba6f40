/*
 * Checks the files of a directory, mounted disc or ISO image against a manifest and reports the
 * outcome through a Display. openTree() picks the reader for the path, and both readers offer the
 * same read(), so checkManifest() need not know which one it has. The manifest comes from the tree
 * itself unless a separate file is named. Failures while opening the tree or getting the manifest
 * become an "error" event and their own exit code, apart from a check that found differences.
 */
#include "DiscCheck.h"

#include "IsoVolume.h"
#include "ManifestCheck.h"
#include "Medium.h"
#include "Order.h"

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/ManifestText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiln {

namespace {

using kilnverify::FileSink;
using kilnverify::Found;
using kilnverify::ManifestTree;

// A directory or mounted disc. Every step is opened without following links:
// a disc from elsewhere must not lead the check out of its own tree.
class DirectoryTree : public ManifestTree {
public:
    // The root itself may be a link, as O_NOFOLLOW is used only for the steps below it.
    explicit DirectoryTree(const std::string& root) : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!root_) throw Exception("cannot read " + root + ": " + errnoText(errno));
    }

    // Opens one path step at a time, each relative to the directory before it. For "a/b.txt", "a"
    // must open as a directory, and "b.txt" is then opened inside it and read.
    Found read(const std::string& path, const FileSink& sink, std::string& why) override {
        // The walk replaces its directory at each step, so it starts from a duplicate and root_
        // stays open for the next file.
        UniqueFd dir(::dup(root_.get()));
        size_t start = 0;
        for (;;) {
            size_t slash = path.find('/', start);
            std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            bool last = slash == std::string::npos;
            // Without O_NONBLOCK, opening a named pipe for reading would hang until someone writes
            // to it; the fstat below then turns it away.
            int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
            UniqueFd next(::openat(dir.get(), step.c_str(), flags));
            if (!next) {
                // A missing directory on the way counts as a missing file too, while any other
                // failure gives a reason in `why`.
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
                    // A sink that returns false wants no more data. That is no read error, so the
                    // result is Ok just as at the end of the file.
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
class ImageTree : public ManifestTree {
public:
    explicit ImageTree(const std::string& path)
        : medium_(kilnverify::Medium::openReadOnly(path), path),
          volume_(medium_, kilnverify::findLastSession(medium_)),
          tree_(medium_, volume_) {}

    Found read(const std::string& path, const FileSink& sink, std::string& why) override {
        return tree_.read(path, sink, why);
    }

private:
    // Members are built in the order of declaration, and each needs those before it: the volume
    // reads from the medium, the tree from both. Reordering them would pass on objects not yet
    // constructed.
    kilnverify::Medium medium_;
    kilnverify::IsoVolume volume_;
    kilnverify::VolumeTree tree_;
};

std::unique_ptr<ManifestTree> openTree(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw Exception("cannot read " + path + ": " + errnoText(errno));
    if (S_ISDIR(st.st_mode)) return std::make_unique<DirectoryTree>(path);
    // Whatever goes wrong while opening the image is rethrown as an Exception that names the path,
    // the type checkDisc() catches.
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
        // Checked after every block, so an input without end, such as a device, is given up early.
        if (text.size() > kilnverify::kMaxManifestBytes) throw Exception("the manifest " + path + " is too large");
    }
    // The loop ends on 0 as well as on an error; without this check a manifest cut short by a read
    // error would pass as complete.
    if (n < 0) throw Exception("cannot read the manifest " + path + ": " + errnoText(errno));
    return text;
}

std::string manifestOnDisc(ManifestTree& tree, const std::string& path) {
    std::optional<std::string> text;
    try {
        text = kilnverify::manifestAtTop(tree);
    } catch (const std::exception& e) {
        throw Exception(path + ": " + e.what());
    }
    if (!text) throw Exception(path + " holds no " + manifestFileName + " (use --manifest FILE)");
    return *text;
}

}  // namespace

// Returns 0 when everything matches, 1 when the check ran but something did not, and
// kExitCannotCheck when there was nothing to check or no way to do it.
int checkDisc(const std::string& path, const std::string& manifestFile, Display& display) {
    std::unique_ptr<ManifestTree> tree;
    std::string text;
    try {
        tree = openTree(path);
        text = manifestFile.empty() ? manifestOnDisc(*tree, path) : readFile(manifestFile);
    } catch (const Exception& e) {
        display.event("error", e.message());
        return kExitCannotCheck;
    }
    kilnverify::ManifestTally tally = kilnverify::checkManifest(
        text, *tree, [&](const std::string& kind, const std::string& what) { display.event(kind, what); });
    // An empty manifest must not pass as a match. With no files but some bad entries the check
    // goes on to the summary instead.
    if (tally.files == 0 && tally.bad == 0) {
        display.event("error", "the manifest lists no files");
        return kExitCannotCheck;
    }
    display.event("checked", tally.summary());
    return tally.allMatch() ? 0 : 1;
}

}  // namespace kiln
