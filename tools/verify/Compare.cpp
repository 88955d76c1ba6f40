/*
 * Checks that recorded data matches its source, either a local directory tree against an ISO
 * volume or an image block by block against a medium. For a directory, one walk first pairs local
 * names with medium entries and queues the files whose sizes agree; only then are the queued files
 * read and compared. Where a name could lead to several entries, trial comparisons pick the
 * partner, and for directories these are complete nested walks with a silent reporter. Differences
 * are counted in a CompareResult and passed to the Reporter, which is also polled for cancelling.
 * A read error on the medium counts as a difference, while an image that ends early throws.
 */
#include "Compare.h"

#include "BuilderNames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kilnverify {

namespace {

// Large blocks keep the per-call cost negligible next to the copy and compare.
constexpr size_t kBlockBytes = 4u << 20;

// Two blocks of 4 MiB, one for each side, kept on the heap because they are too large for a stack
// frame. Plain new[] leaves them uninitialised, where make_unique would zero them first, so only
// the bytes a read has returned may be looked at.
struct Buffers {
    std::unique_ptr<unsigned char[]> local{new unsigned char[kBlockBytes]};
    std::unique_ptr<unsigned char[]> medium{new unsigned char[kBlockBytes]};
};

// A file whose contents are still to be compared. It holds its own copy of the extents because the
// entry it came from belongs to one collect() call and is gone before compareAll() runs.
struct FileJob {
    std::string localPath;
    std::string relativePath;
    std::vector<Extent> extents;
    uint64_t size = 0;
};

// Owns a descriptor and closes it on every way out, including exceptions. A negative value means
// open() failed: callers test get(), and nothing is closed. Copying is disabled because two owners
// would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Keeps reading until the buffer is full or the file ends, since read() may return less than
// asked. A result below `length` therefore means end of file, which the callers rely on; errors
// are thrown instead.
size_t readFull(int fd, unsigned char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so it is simply tried again.
            if (errno == EINTR)
                continue;
            throw VerifyFailure(std::strerror(errno));
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Returns the index of the first differing byte, or `length` when the blocks are equal. Everything
// before `begin` is known to be equal, and if there is a difference, the first one stays inside
// [begin, end).
size_t firstDifference(const unsigned char* a, const unsigned char* b, size_t length) {
    // Narrow down with memcmp on halves so even a late difference costs no byte loop over the block.
    size_t begin = 0, end = length;
    // With 4194304 bytes and a difference at byte 3000000, the first half is equal and begin
    // becomes 2097152; the next half, up to 3145728, differs and end moves there. The last 64
    // bytes or fewer are left to the byte loop.
    while (end - begin > 64) {
        size_t middle = begin + (end - begin) / 2;
        if (std::memcmp(a + begin, b + begin, middle - begin) != 0)
            end = middle;
        else
            begin = middle;
    }
    while (begin < end && a[begin] == b[begin])
        ++begin;
    return begin;
}

// readdir() returns names in no particular order, so sorting makes the pairing and the order of
// the reported differences repeatable.
std::vector<std::string> sortedNames(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        throw VerifyFailure("cannot read directory " + directory + ": " + std::strerror(errno));
    while (dirent* d = readdir(dir)) {
        // The name is copied at once because the next readdir() may overwrite the dirent.
        std::string name = d->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A reporter for trial comparisons: differences are counted, not shown;
// cancelling still reaches the real reporter.
class SilentReporter : public Reporter {
public:
    explicit SilentReporter(Reporter& outer) : outer_(outer) {}
    // A trial reads files that the real run may read again, so its progress must not reach the
    // outer reporter, whose totals it would disturb.
    void progress(uint64_t, uint64_t) override {}
    void difference(const std::string&) override {}
    bool cancelled() override { return outer_.cancelled(); }

private:
    Reporter& outer_;
};

// What stat() said about one name during the walk. The file may change afterwards, which is why
// compareFile() still handles one that has become shorter.
struct LocalFile {
    std::string name;
    std::string path;
    bool isDirectory = false;
    uint64_t size = 0;
};

// Use it in two steps: collect() from the top directory, which recurses and fills jobs_, then
// compareAll() once, as total_ is only ever added to. The volume, medium, reporter and result are
// held by reference and must outlive the walk.
class DirectoryWalk {
public:
    DirectoryWalk(const IsoVolume& volume, const Medium& medium, Reporter& reporter, CompareResult& result)
        : volume_(volume), medium_(medium), reporter_(reporter), result_(result) {}

    // Compares one directory level and descends into matching subdirectories. The local side
    // drives the loop, so an entry on the medium that no local name is paired with produces no
    // message. `relative` is empty at the top, where messages use "." instead.
    void collect(const std::string& localDir, const std::string& relative, const IsoEntry& isoDir, int depth) {
        std::vector<IsoEntry> entries;
        try {
            entries = volume_.readDirectory(isoDir);
        } catch (const VerifyFailure& e) {
            differ(relative.empty() ? std::string(".") : relative, e.what());
            return;
        }
        std::vector<std::string> names;
        try {
            names = sortedNames(localDir);
        } catch (const VerifyFailure& e) {
            differ(relative.empty() ? std::string(".") : relative, e.what());
            return;
        }
        std::vector<LocalFile> locals;
        for (const auto& name : names) {
            std::string localPath = localDir + "/" + name;
            struct stat st;
            // stat() follows links, so a link to a file or directory is treated as its target. A
            // link that leads back to a parent would recurse without end if the depth limit below
            // did not stop it.
            if (stat(localPath.c_str(), &st) != 0) {
                // A dangling link is left out of the image as well.
                continue;
            }
            // Sockets, devices and FIFOs are skipped here; opening a FIFO for reading could block
            // until a writer appears.
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
                continue;
            locals.push_back(LocalFile{name, localPath, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)});
        }
        std::vector<int> pairs = pairWithEntries(locals, entries, relative, depth);
        // After a cancel some files are still unpaired, and going on would report them as missing.
        if (result_.cancelled)
            return;
        for (size_t i = 0; i < locals.size(); ++i) {
            if (reporter_.cancelled()) {
                result_.cancelled = true;
                return;
            }
            const LocalFile& local = locals[i];
            std::string rel = relativeName(relative, local.name);
            if (pairs[i] < 0) {
                differ(rel, "missing on the medium");
                continue;
            }
            const IsoEntry& onMedium = entries[static_cast<size_t>(pairs[i])];
            if (local.isDirectory) {
                if (!onMedium.isDirectory)
                    differ(rel, "is not a directory on the medium");
                else if (depth >= 64)
                    differ(rel, "directories nested too deep");
                else
                    collect(local.path, rel, onMedium, depth + 1);
                continue;
            }
            if (onMedium.isDirectory) {
                differ(rel, "is a directory on the medium");
                continue;
            }
            // Only files of equal size are queued, so job.size holds for both sides and can serve
            // as the file's share of the progress total.
            if (onMedium.size() != local.size) {
                differ(rel, "size " + std::to_string(onMedium.size()) + " on the medium, " +
                                std::to_string(local.size) + " in the session");
                continue;
            }
            jobs_.push_back(FileJob{local.path, rel, onMedium.extents, local.size});
        }
    }

    // Sorts the jobs by the first sector of each file and compares them one after another with one
    // shared pair of buffers. Files without extents sort as sector 0 and come first.
    void compareAll() {
        // In medium order, so that a real drive reads forward instead of seeking.
        std::stable_sort(jobs_.begin(), jobs_.end(), [](const FileJob& a, const FileJob& b) {
            uint64_t sa = a.extents.empty() ? 0 : a.extents.front().sector;
            uint64_t sb = b.extents.empty() ? 0 : b.extents.front().sector;
            return sa < sb;
        });
        for (const auto& job : jobs_)
            total_ += job.size;
        reporter_.progress(0, total_);
        Buffers buffers;
        for (const auto& job : jobs_) {
            if (result_.cancelled || reporter_.cancelled()) {
                result_.cancelled = true;
                return;
            }
            uint64_t before = done_;
            compareFile(job, medium_, buffers);
            // compareFile() may stop at the first difference, so the full size is added here
            // regardless. Without this the progress would never reach total_ after a difference: a
            // 10 MiB file that differs at byte 0 still advances it by 10 MiB.
            done_ = before + job.size;
            reporter_.progress(done_, total_);
        }
        result_.comparedBytes = done_;
    }

private:
    static std::string relativeName(const std::string& relative, const std::string& name) {
        return relative.empty() ? name : relative + "/" + name;
    }

    // For every local file the index of its entry on the medium, or -1.
    // A file whose name leads to one entry that no other file's name leads
    // to is paired with it; where shortened or renumbered names leave a
    // choice, the entry with the same size and contents (for a directory:
    // the tree without differences) is taken; what is left gets the best
    // remaining candidate, so that its difference is reported.
    std::vector<int> pairWithEntries(const std::vector<LocalFile>& locals, const std::vector<IsoEntry>& entries,
                                     const std::string& relative, int depth) {
        NameIndex index(entries, volume_.nameKind());
        std::vector<std::vector<Candidate>> candidates;
        // How many local files have each entry among their candidates. An entry claimed by two
        // files cannot be given to either by name alone.
        std::vector<int> claims(entries.size(), 0);
        for (const auto& local : locals) {
            candidates.push_back(index.candidates(local.name));
            for (const auto& c : candidates.back())
                ++claims[c.entry];
        }
        std::vector<int> pairs(locals.size(), -1);
        std::vector<bool> taken(entries.size(), false);
        // The first bytes decide most choices, so each side is read once
        // for them and whole files are compared only when they agree.
        std::vector<std::optional<std::string>> localHeads(locals.size()), entryHeads(entries.size());
        auto localHead = [&](size_t i) -> const std::string& {
            if (!localHeads[i])
                localHeads[i] = fileHead(locals[i].path);
            return *localHeads[i];
        };
        auto entryHead = [&](size_t e) -> const std::string& {
            if (!entryHeads[e])
                entryHeads[e] = mediumHead(entries[e]);
            return *entryHeads[e];
        };
        // Records both directions together: a taken entry is passed over in the later passes, so
        // no two files share one entry.
        auto pair = [&](size_t local, size_t entry) {
            pairs[local] = static_cast<int>(entry);
            taken[entry] = true;
        };
        // First pass, by name alone. A file whose only candidate is entry 3 takes it if claims[3]
        // is 1; if another file could also be entry 3, both wait for the content pass.
        for (size_t i = 0; i < locals.size(); ++i)
            if (candidates[i].size() == 1 && claims[candidates[i][0].entry] == 1)
                pair(i, candidates[i][0].entry);
        // Second pass, by content. Candidates come with exact names first, so an exact name wins
        // over a loose one when the contents of both are the same.
        for (size_t i = 0; i < locals.size() && !result_.cancelled; ++i) {
            if (pairs[i] >= 0)
                continue;
            for (const auto& c : candidates[i]) {
                const IsoEntry& entry = entries[c.entry];
                if (taken[c.entry] || entry.isDirectory != locals[i].isDirectory)
                    continue;
                // The tests run from cheap to expensive and stop at the first failure: size, then
                // the first 4096 bytes, then the whole file. contentIsSame() depends on the size
                // test, because it reads only as far as the extents go.
                bool same = locals[i].isDirectory
                                ? treeIsSame(locals[i], entry, relativeName(relative, locals[i].name), depth)
                                : entry.size() == locals[i].size && localHead(i) == entryHead(c.entry) &&
                                      contentIsSame(locals[i], entry);
                if (same) {
                    pair(i, c.entry);
                    break;
                }
            }
        }
        // Third pass, for files without an identical partner. They still get an entry, so that the
        // report can say what differs instead of calling the file missing.
        for (size_t i = 0; i < locals.size(); ++i) {
            if (pairs[i] >= 0)
                continue;
            const Candidate* best = nullptr;
            int bestScore = -1;
            for (const auto& c : candidates[i]) {
                if (taken[c.entry])
                    continue;
                const IsoEntry& entry = entries[c.entry];
                // An exact name outweighs the rest: exact with the wrong kind and size scores 4,
                // while a loose name with the right kind and size scores 2 + 1 = 3. On a tie the
                // earlier candidate stays, since only a higher score replaces it.
                int score = (c.match == NameMatch::Exact ? 4 : 0) + (entry.isDirectory == locals[i].isDirectory ? 2 : 0) +
                            (!entry.isDirectory && entry.size() == locals[i].size ? 1 : 0);
                if (score > bestScore) {
                    best = &c;
                    bestScore = score;
                }
            }
            if (best)
                pair(i, best->entry);
        }
        return pairs;
    }

    static constexpr size_t kHeadBytes = 4096;

    // Returns up to 4096 bytes, or an empty string when the file cannot be opened or read. Such a
    // failure is not reported here; at worst two empty heads agree, and contentIsSame() then fails
    // on the same file.
    static std::string fileHead(const std::string& path) {
        std::string head(kHeadBytes, '\0');
        FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        size_t got = 0;
        try {
            if (fd.get() >= 0)
                got = readFull(fd.get(), reinterpret_cast<unsigned char*>(head.data()), head.size());
        } catch (const VerifyFailure&) {
        }
        head.resize(got);
        return head;
    }

    // Gathers the same number of bytes across extents: if the first holds 1000 bytes, the next
    // supplies up to 3096. A read error ends the head early, which normally makes it differ from
    // the local one.
    std::string mediumHead(const IsoEntry& entry) const {
        std::string head;
        for (const auto& extent : entry.extents) {
            if (head.size() >= kHeadBytes)
                break;
            std::string part(static_cast<size_t>(std::min<uint64_t>(kHeadBytes - head.size(), extent.length)), '\0');
            try {
                part.resize(medium_.readAt(extent.sector * kSectorSize, part.data(), part.size()));
            } catch (const VerifyFailure&) {
                break;
            }
            head += part;
        }
        return head;
    }

    // Reads the local file straight through while the extents say where each part lies on the
    // medium. Any failure, including a read error on either side, counts as "not the same" and is
    // left for the final comparison to report.
    bool contentIsSame(const LocalFile& local, const IsoEntry& entry) {
        FileDescriptor fd(open(local.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (fd.get() < 0)
            return false;
        // Allocated on first use, because trial walks nest and many never need these 8 MiB.
        if (!trialBuffers_)
            trialBuffers_ = std::make_unique<Buffers>();
        try {
            for (const auto& extent : entry.extents) {
                for (uint64_t inExtent = 0; inExtent < extent.length;) {
                    if (reporter_.cancelled()) {
                        // False alone would look like a mismatch; the flag is what makes
                        // pairWithEntries() and collect() stop.
                        result_.cancelled = true;
                        return false;
                    }
                    size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, extent.length - inExtent));
                    if (readFull(fd.get(), trialBuffers_->local.get(), want) != want ||
                        medium_.readAt(extent.sector * kSectorSize + inExtent, trialBuffers_->medium.get(), want) !=
                            want ||
                        std::memcmp(trialBuffers_->local.get(), trialBuffers_->medium.get(), want) != 0)
                        return false;
                    inExtent += want;
                }
            }
        } catch (const VerifyFailure&) {
            return false;
        }
        return true;
    }

    // Runs a complete walk of its own over the subtree, with a separate result, so that trial
    // differences and jobs stay out of the real ones. The depth is passed on, so the limit of 64
    // also bounds trials inside trials.
    bool treeIsSame(const LocalFile& local, const IsoEntry& entry, const std::string& rel, int depth) {
        if (depth >= 64)
            return false;
        SilentReporter silent(reporter_);
        CompareResult trial;
        DirectoryWalk walk(volume_, medium_, silent, trial);
        walk.collect(local.path, rel, entry, depth + 1);
        if (!trial.cancelled)
            walk.compareAll();
        // The trial's result is discarded, so its cancelled flag has to be carried over by hand. A
        // cancelled trial is no verdict and must not pair anything.
        if (trial.cancelled)
            result_.cancelled = true;
        return !trial.cancelled && trial.differences == 0;
    }

    void differ(const std::string& rel, const std::string& what) {
        ++result_.differences;
        reporter_.difference("error: " + rel + ": " + what);
    }

    // Compares one queued file block by block and reports at most one difference for it, since
    // each report ends the comparison. An open or read error is reported in the same way, and the
    // run goes on with the next file.
    void compareFile(const FileJob& job, const Medium& medium, Buffers& buffers) {
        FileDescriptor fd(open(job.localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (fd.get() < 0) {
            differ(job.relativePath, std::string("cannot read: ") + std::strerror(errno));
            return;
        }
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        uint64_t fileOffset = 0;
        try {
            for (const auto& extent : job.extents) {
                for (uint64_t inExtent = 0; inExtent < extent.length;) {
                    if (reporter_.cancelled()) {
                        result_.cancelled = true;
                        return;
                    }
                    // Blocks never cross the end of an extent, because the next one may lie
                    // elsewhere on the medium. An extent of 10 MiB is read as 4, 4 and 2 MiB.
                    size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, extent.length - inExtent));
                    size_t got = readFull(fd.get(), buffers.local.get(), want);
                    if (got < want) {
                        differ(job.relativePath, "file became shorter during the verify");
                        return;
                    }
                    size_t onMedium =
                        medium.readAt(extent.sector * kSectorSize + inExtent, buffers.medium.get(), want);
                    if (onMedium < want) {
                        differ(job.relativePath, "the medium ends inside the file at byte " +
                                                     std::to_string(fileOffset + onMedium));
                        return;
                    }
                    if (std::memcmp(buffers.local.get(), buffers.medium.get(), want) != 0) {
                        // The memcmp above has already found a difference, so `at` is below
                        // `want`. In the second block of a file, at = 10 is reported as byte
                        // 4194304 + 10 = 4194314.
                        size_t at = firstDifference(buffers.local.get(), buffers.medium.get(), want);
                        differ(job.relativePath, "differs at byte " + std::to_string(fileOffset + at));
                        return;
                    }
                    inExtent += want;
                    fileOffset += want;
                    // done_ covers only the files before this one and stays unchanged while this
                    // one is read.
                    reporter_.progress(done_ + fileOffset, total_);
                }
            }
        } catch (const VerifyFailure& e) {
            differ(job.relativePath, e.what());
        }
    }

    const IsoVolume& volume_;
    const Medium& medium_;
    Reporter& reporter_;
    CompareResult& result_;
    std::unique_ptr<Buffers> trialBuffers_;
    std::vector<FileJob> jobs_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
};

} // namespace

CompareResult compareDirectory(const std::string& directory, const IsoVolume& volume, const Medium& medium,
                               Reporter& reporter) {
    CompareResult result;
    DirectoryWalk walk(volume, medium, reporter, result);
    walk.collect(directory, "", volume.root(), 0);
    if (!result.cancelled)
        walk.compareAll();
    return result;
}

// Compares `length` bytes of the image with the medium from byte `mediumOffset` on. Neighbouring
// differing sectors are joined into one run, which counts as one difference. Sector numbers in the
// messages are relative to the image, not to the medium.
CompareResult compareImage(const Medium& image, uint64_t length, const Medium& medium, uint64_t mediumOffset,
                           Reporter& reporter) {
    CompareResult result;
    Buffers buffers;
    bool inRun = false;
    uint64_t runStart = 0;
    // `endSector` is the first sector after the run. If sectors 7, 8 and 9 differ and 10 matches,
    // endRun(10) reports "7-9". Without an open run it does nothing, so it can be called after
    // each matching sector.
    auto endRun = [&](uint64_t endSector) {
        if (!inRun)
            return;
        inRun = false;
        ++result.differences;
        if (endSector - runStart == 1)
            reporter.difference("error: image sector " + std::to_string(runStart) + " differs from the medium");
        else
            reporter.difference("error: image sectors " + std::to_string(runStart) + "-" +
                                std::to_string(endSector - 1) + " differ from the medium");
    };
    reporter.progress(0, length);
    uint64_t offset = 0;
    while (offset < length) {
        if (reporter.cancelled()) {
            result.cancelled = true;
            break;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, length - offset));
        size_t got = image.readAt(offset, buffers.local.get(), want);
        // The image is the reference, so without its data there is nothing to compare: this
        // throws, and errors from reading the image also reach the caller.
        if (got < want)
            throw VerifyFailure("the image " + image.path() + " ends early at byte " + std::to_string(offset + got));
        size_t onMedium;
        try {
            onMedium = medium.readAt(mediumOffset + offset, buffers.medium.get(), want);
        } catch (const VerifyFailure& e) {
            // The run ends before the block that could not be read, as nothing is known about its
            // sectors.
            endRun(offset / kSectorSize);
            ++result.differences;
            reporter.difference(std::string("error: ") + e.what());
            break;
        }
        // On a short read only the part the medium delivered is compared; the missing rest is
        // reported once further down.
        size_t compare = std::min(want, onMedium);
        // Equal blocks are settled with one call. A run still open from the block before ends at
        // this block's first sector.
        if (std::memcmp(buffers.local.get(), buffers.medium.get(), compare) == 0) {
            endRun(offset / kSectorSize);
        } else {
            // The run state outlives the block, so a run can continue into the next one. This
            // counts on blocks starting at sector boundaries, so kBlockBytes has to remain a
            // multiple of kSectorSize.
            for (size_t s = 0; s < compare; s += kSectorSize) {
                size_t n = std::min<size_t>(kSectorSize, compare - s);
                uint64_t sector = (offset + s) / kSectorSize;
                if (std::memcmp(buffers.local.get() + s, buffers.medium.get() + s, n) != 0) {
                    if (!inRun) {
                        inRun = true;
                        runStart = sector;
                    }
                } else {
                    endRun(sector);
                }
            }
        }
        offset += compare;
        reporter.progress(offset, length);
        if (onMedium < want) {
            // Rounded up so that a partly read last sector belongs to the run. If the medium stops
            // halfway through sector 5, the run ends at 6 and includes 5, while the message below
            // names sector 5 as the end.
            endRun((offset + kSectorSize - 1) / kSectorSize);
            ++result.differences;
            reporter.difference("error: the medium ends at image sector " + std::to_string(offset / kSectorSize) +
                                ", the image has " + std::to_string((length + kSectorSize - 1) / kSectorSize));
            break;
        }
    }
    // Reports a run that reaches the end of the image or was open when the user cancelled. After
    // the other two breaks the run is already closed and this does nothing.
    endRun((offset + kSectorSize - 1) / kSectorSize);
    result.comparedBytes = offset;
    return result;
}

} // namespace kilnverify
