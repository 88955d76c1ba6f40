#include "Compare.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kilnverify {

namespace {

// Large blocks keep the per-call cost negligible next to the copy and compare.
constexpr size_t kBlockBytes = 4u << 20;

struct Buffers {
    std::unique_ptr<unsigned char[]> local{new unsigned char[kBlockBytes]};
    std::unique_ptr<unsigned char[]> medium{new unsigned char[kBlockBytes]};
};

struct FileJob {
    std::string localPath;
    std::string relativePath;
    std::vector<Extent> extents;
    uint64_t size = 0;
};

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

size_t readFull(int fd, unsigned char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0) {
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

size_t firstDifference(const unsigned char* a, const unsigned char* b, size_t length) {
    // Narrow down with memcmp on halves so even a late difference costs no byte loop over the block.
    size_t begin = 0, end = length;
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

std::vector<std::string> sortedNames(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        throw VerifyFailure("cannot read directory " + directory + ": " + std::strerror(errno));
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

class DirectoryWalk {
public:
    DirectoryWalk(const IsoVolume& volume, Reporter& reporter, CompareResult& result)
        : volume_(volume), reporter_(reporter), result_(result) {}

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
        for (const auto& name : names) {
            if (reporter_.cancelled()) {
                result_.cancelled = true;
                return;
            }
            std::string localPath = localDir + "/" + name;
            std::string rel = relative.empty() ? name : relative + "/" + name;
            struct stat st;
            if (stat(localPath.c_str(), &st) != 0) {
                // A dangling link is left out of the image as well.
                continue;
            }
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
                continue;
            const IsoEntry* onMedium = IsoVolume::find(entries, name, volume_.nameKind());
            if (!onMedium) {
                differ(rel, "missing on the medium");
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (!onMedium->isDirectory)
                    differ(rel, "is not a directory on the medium");
                else if (depth >= 64)
                    differ(rel, "directories nested too deep");
                else
                    collect(localPath, rel, *onMedium, depth + 1);
                continue;
            }
            if (onMedium->isDirectory) {
                differ(rel, "is a directory on the medium");
                continue;
            }
            uint64_t localSize = static_cast<uint64_t>(st.st_size);
            if (onMedium->size() != localSize) {
                differ(rel, "size " + std::to_string(onMedium->size()) + " on the medium, " +
                                std::to_string(localSize) + " in the session");
                continue;
            }
            jobs_.push_back(FileJob{localPath, rel, onMedium->extents, localSize});
        }
    }

    void compareAll(const Medium& medium) {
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
            compareFile(job, medium, buffers);
            done_ = before + job.size;
            reporter_.progress(done_, total_);
        }
        result_.comparedBytes = done_;
    }

private:
    void differ(const std::string& rel, const std::string& what) {
        ++result_.differences;
        reporter_.difference("error: " + rel + ": " + what);
    }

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
                        size_t at = firstDifference(buffers.local.get(), buffers.medium.get(), want);
                        differ(job.relativePath, "differs at byte " + std::to_string(fileOffset + at));
                        return;
                    }
                    inExtent += want;
                    fileOffset += want;
                    reporter_.progress(done_ + fileOffset, total_);
                }
            }
        } catch (const VerifyFailure& e) {
            differ(job.relativePath, e.what());
        }
    }

    const IsoVolume& volume_;
    Reporter& reporter_;
    CompareResult& result_;
    std::vector<FileJob> jobs_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
};

} // namespace

CompareResult compareDirectory(const std::string& directory, const IsoVolume& volume, const Medium& medium,
                               Reporter& reporter) {
    CompareResult result;
    DirectoryWalk walk(volume, reporter, result);
    walk.collect(directory, "", volume.root(), 0);
    if (!result.cancelled)
        walk.compareAll(medium);
    return result;
}

CompareResult compareImage(const Medium& image, uint64_t length, const Medium& medium, uint64_t mediumOffset,
                           Reporter& reporter) {
    CompareResult result;
    Buffers buffers;
    bool inRun = false;
    uint64_t runStart = 0;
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
        if (got < want)
            throw VerifyFailure("the image " + image.path() + " ends early at byte " + std::to_string(offset + got));
        size_t onMedium;
        try {
            onMedium = medium.readAt(mediumOffset + offset, buffers.medium.get(), want);
        } catch (const VerifyFailure& e) {
            endRun(offset / kSectorSize);
            ++result.differences;
            reporter.difference(std::string("error: ") + e.what());
            break;
        }
        size_t compare = std::min(want, onMedium);
        if (std::memcmp(buffers.local.get(), buffers.medium.get(), compare) == 0) {
            endRun(offset / kSectorSize);
        } else {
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
            endRun((offset + kSectorSize - 1) / kSectorSize);
            ++result.differences;
            reporter.difference("error: the medium ends at image sector " + std::to_string(offset / kSectorSize) +
                                ", the image has " + std::to_string((length + kSectorSize - 1) / kSectorSize));
            break;
        }
    }
    endRun((offset + kSectorSize - 1) / kSectorSize);
    result.comparedBytes = offset;
    return result;
}

} // namespace kilnverify
