/*
 * Checks the files named in a manifest against their recorded SHA-256 digests. checkManifest
 * parses the text line by line and has a ManifestTree stream each file through a callback into the
 * hash, so contents are not held in memory as a whole. VolumeTree serves such reads from an
 * IsoVolume, caching directory listings by path, and manifestAtTop fetches the manifest text
 * through the same read call. A callback that returns false ends a read early with Found::Ok, so
 * callers must keep their own record of why they stopped.
 */
#include "ManifestCheck.h"

#include "base/ManifestText.h"
#include "base/Sha256.h"

#include <exception>

namespace kilnverify {

// The listing is read before it is stored, so a directory that fails to read throws and leaves
// nothing in the cache.
const std::vector<IsoEntry>& VolumeTree::listing(const std::string& path, const IsoEntry& dir) {
    auto known = directories_.find(path);
    if (known != directories_.end()) return known->second;
    return directories_.emplace(path, volume_.readDirectory(dir)).first->second;
}

// Descends one path step at a time: for "a/b.txt" it finds "a" in the root, then "b.txt" in the
// listing kept under "/a". Failures come back as Unreadable with the reason in why, which Missing
// leaves unset.
Found VolumeTree::read(const std::string& path, const FileSink& sink, std::string& why) {
    try {
        IsoEntry entry = volume_.root();
        std::string sofar;
        size_t start = 0;
        for (;;) {
            size_t slash = path.find('/', start);
            std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (!entry.isDirectory) {
                why = "not in a directory";
                return Found::Unreadable;
            }
            const IsoEntry* found = nullptr;
            // The loop runs to the end, so of several entries with the same name the last is used.
            for (const IsoEntry& candidate : listing(sofar, entry))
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
        // Extents are streamed in order as one file. An empty file passes no data to the sink and
        // still counts as Ok.
        for (const Extent& extent : entry.extents) {
            uint64_t offset = extent.sector * kSectorSize;
            uint64_t left = extent.length;
            while (left > 0) {
                size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
                size_t got = medium_.readAt(offset, block.data(), want);
                if (got < want) {
                    why = "beyond the end of the medium";
                    return Found::Unreadable;
                }
                if (!sink(block.data(), got)) return Found::Ok;
                offset += got;
                left -= got;
            }
        }
        return Found::Ok;
    } catch (const std::exception& e) {
        // Exceptions from listing a directory, reading the medium or the sink itself become a
        // result here, so one bad file does not end a whole manifest check.
        why = e.what();
        return Found::Unreadable;
    }
}

std::optional<std::string> manifestAtTop(ManifestTree& tree) {
    std::string text, why;
    bool tooLarge = false;
    Found found = tree.read(manifestFileName, [&](const void* data, size_t length) {
        text.append(static_cast<const char*>(data), length);
        // Tested after appending, so the text can pass the limit by at most one delivered block
        // before reading stops.
        tooLarge = text.size() > kMaxManifestBytes;
        return !tooLarge;
    }, why);
    if (found == Found::Missing) return std::nullopt;
    if (found == Found::Unreadable) throw VerifyFailure("cannot read " + std::string(manifestFileName) + ": " + why);
    // Stopping in the sink still yields Found::Ok from VolumeTree, so without this test a
    // truncated manifest would be returned as complete.
    if (tooLarge) throw VerifyFailure(std::string(manifestFileName) + " is too large");
    return text;
}

std::string ManifestTally::summary() const {
    if (allMatch()) return std::to_string(files) + " files, all match";
    std::string text = std::to_string(files) + " files: " + std::to_string(missing) + " missing, " +
                       std::to_string(changed) + " changed, " + std::to_string(unreadable) + " unreadable";
    // Bad lines are counted apart from the files, so "5 files" with 2 bad lines means seven
    // non-empty lines were handled.
    if (bad > 0) text += ", " + std::to_string(bad) + " malformed or unsafe lines";
    return text;
}

ManifestTally checkManifest(std::string_view text, ManifestTree& tree, const ManifestReport& report,
                            const std::function<bool()>& stop) {
    ManifestTally tally;
    size_t start = 0;
    long lineNumber = 0;
    while (start < text.size()) {
        if (stop && stop()) {
            tally.stopped = true;
            return tally;
        }
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a newline this lands one past the end of the text, which the
        // loop condition accepts as finished.
        start = end + 1;
        ++lineNumber;
        if (line.empty()) continue;
        std::optional<ManifestEntry> entry = parseManifestLine(line);
        if (!entry) {
            report("malformed", "line " + std::to_string(lineNumber));
            ++tally.bad;
            continue;
        }
        // The path comes from the manifest, so it is tested before it reaches the tree; a rejected
        // one is reported but not read.
        if (!isTreePath(entry->path)) {
            report("unsafe", entry->path);
            ++tally.bad;
            continue;
        }
        ++tally.files;
        Sha256 digest;
        std::string why;
        Found found = tree.read(entry->path, [&](const void* data, size_t length) {
            digest.update(data, length);
            return !(stop && stop());
        }, why);
        // Must come before the results are judged: a stop during the read leaves a digest of
        // partial data, which would be reported as a changed file. The interrupted file is already
        // included in files.
        if (stop && stop()) {
            tally.stopped = true;
            return tally;
        }
        if (found == Found::Missing) {
            report("missing", entry->path);
            ++tally.missing;
        } else if (found == Found::Unreadable) {
            report("unreadable", entry->path + " (" + why + ")");
            ++tally.unreadable;
        } else if (digest.hex() != entry->digest) {
            report("changed", entry->path);
            ++tally.changed;
        }
    }
    return tally;
}

} // namespace kilnverify
