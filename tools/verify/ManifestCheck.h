// The files of a tree checked against a manifest of SHA-256 digests
// (MANIFEST.sha256 lines, as the checksum tool reads them): one copy of the
// check for kiln (a directory, an image file) and for the verify tool (the
// disc in a writer, right after writing or years later).
#pragma once

#include "IsoVolume.h"
#include "Medium.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnverify {

enum class Found { Ok, Missing, Unreadable };

// Takes the bytes of a file as they are read; false stops reading.
using FileSink = std::function<bool(const void*, size_t)>;

// The files of what is checked, by their paths in the manifest.
class ManifestTree {
public:
    virtual ~ManifestTree() = default;
    // `why` says what made a file unreadable.
    virtual Found read(const std::string& path, const FileSink& sink, std::string& why) = 0;
};

// One session of a medium, read through the ISO reader (the names it reads
// best: Rock Ridge, else Joliet).
class VolumeTree : public ManifestTree {
public:
    VolumeTree(const Medium& medium, const IsoVolume& volume) : medium_(medium), volume_(volume) {}
    Found read(const std::string& path, const FileSink& sink, std::string& why) override;

private:
    const std::vector<IsoEntry>& listing(const std::string& path, const IsoEntry& dir);

    const Medium& medium_;
    const IsoVolume& volume_;
    std::map<std::string, std::vector<IsoEntry>> directories_;
};

// A manifest larger than this is not one the server wrote.
constexpr size_t kMaxManifestBytes = 256u << 20;

// MANIFEST.sha256 at the top of the tree; nothing when it is not there.
// Throws VerifyFailure when it cannot be read or is too large.
std::optional<std::string> manifestAtTop(ManifestTree& tree);

struct ManifestTally {
    long files = 0;  // lines naming a file that was looked for
    long missing = 0, changed = 0, unreadable = 0;
    long bad = 0;    // malformed lines and paths leading out of the tree
    bool stopped = false;
    bool allMatch() const { return files > 0 && missing + changed + unreadable + bad == 0; }
    // "120 files, all match" or "120 files: 1 missing, 0 changed, 0 unreadable[, 2 malformed or unsafe lines]".
    std::string summary() const;
};

// Called once per problem: kind "missing", "changed", "unreadable" (the
// text ends with the reason in brackets), "unsafe" (the path) or
// "malformed" ("line N").
using ManifestReport = std::function<void(const std::string& kind, const std::string& text)>;

// Reads every file the manifest lists. Paths that are absolute or step out
// with ".." are reported "unsafe" and not read: a manifest from elsewhere
// must not lead the check outside the tree. `stop`, polled between blocks,
// ends the check early (the tally says so).
ManifestTally checkManifest(std::string_view text, ManifestTree& tree, const ManifestReport& report,
                            const std::function<bool()>& stop = {});

} // namespace kilnverify
