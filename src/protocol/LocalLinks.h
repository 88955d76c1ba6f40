// LocalLinks: the links a session holds to files of local clients, and the
// hand-over of those files to the image builder.
//
// A link in the session is only a name: by the time an image is built the
// client may have put another file (one the server may read but he may not)
// under it. So every such link is recorded with the identity of the file
// that was compared (file "Kilnserver.local" of the session directory), and
// before the builder runs the server opens each linked file itself, checks
// that it is still that file, and lets the builder read it through that
// descriptor ("/dev/fd/N" in place of the link while the builder runs).
//
// Thread safety: the files of one session directory are pinned once at a
// time for everyone who builds from it (several copies of one order); the
// registry of pinned sessions has a mutex of its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds since the epoch
    int64_t changed = 0;

    static FileIdentity of(const struct stat& info);
    bool operator==(const FileIdentity&) const = default;
};

// The linked files of one data track, opened and checked; while it lives the
// track's links lead to descriptors(). The last owner puts the links back.
class PinnedFiles {
public:
    ~PinnedFiles();
    PinnedFiles(const PinnedFiles&) = delete;
    PinnedFiles& operator=(const PinnedFiles&) = delete;

    // The descriptors the builder must inherit under the same numbers.
    const std::vector<int>& descriptors() const { return descriptors_; }

private:
    friend struct LocalLinks;
    PinnedFiles() = default;
    struct Entry {
        std::string link;       // the link in the track (absolute path)
        std::string localPath;  // what it names outside the builder's runs
        int fd = -1;
    };
    std::string sessionDir_;
    std::string trackDir_;
    std::vector<Entry> entries_;
    std::vector<int> descriptors_;
};

struct LocalLinks {
    // Local links one session may hold; further local files are copied.
    static constexpr int maxPerSession = 256;
    static constexpr const char* fileName = "Kilnserver.local";

    // Records that `link` (a link in a track of `sessionDir`) names the file
    // `localPath` whose identity is `identity`. Throws when it cannot be
    // recorded: the link must then not stay.
    static void record(const std::string& sessionDir, const std::string& link, const std::string& localPath,
                       const FileIdentity& identity);
    // How many recorded links of the session are still in place.
    static int count(const std::string& sessionDir);
    // Opens and checks every recorded file linked from `trackDir` (a track
    // directory of `sessionDir`). Throws "<link> changed since it was
    // compared: <local path>" for a file that is not the one compared.
    static std::shared_ptr<PinnedFiles> pin(const std::string& sessionDir, const std::string& trackDir);
    // Puts back links that a builder run left pointing at descriptors (a
    // crash while the files were pinned).
    static void restore(const std::string& sessionDir);
};
