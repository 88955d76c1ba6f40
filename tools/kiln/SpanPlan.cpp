/*
 * Distributes a tree of files and directories over as few discs as a simple first-fit search
 * finds. planSpan sizes every entry in sectors, breaks directories too large for one disc into
 * their parts, and places the resulting units from largest to smallest. The capacity comes in as
 * an argument, as does the number of sectors to keep free on each disc; mediumSectors and
 * manifestReserve compute figures of these two kinds. Directories are kept together where they
 * fit, and those above a unit are charged to each disc that needs them.
 */
#include "SpanPlan.h"

#include "base/Exception.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace kiln {

namespace {

// What the image builder adds beside the file data, estimated on the safe
// side: the system area, the volume descriptors and path tables, and per
// entry its records in the plain, Rock Ridge and Joliet trees.
constexpr long long kFixedSectors = 64;
constexpr long long kSectorsPerDirectory = 3;
constexpr long long kSectorsPerFile = 1;
constexpr size_t kVolumeIdLength = 32;

// Rounds up, so a single byte takes a whole sector and an empty file none.
long long dataSectors(long long bytes) { return (bytes + kSpanSector - 1) / kSpanSector; }

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct Unit {
    size_t entry;
    long long sectors;
};

std::string megabytes(long long bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

long long mediumSectors(const std::string& medium) {
    if (medium.empty() || medium == "CD-R" || medium == "CD-RW") return 359849;  // 80 minutes
    if (medium == "DVD-R" || medium == "DVD-RW") return 2298496;
    if (medium == "DVD+R" || medium == "DVD+RW") return 2295104;
    // Zero stands for an unknown medium, so test for it before using the result as a capacity.
    return 0;
}

// A file with a 20-byte path counts 64 + 2 + 40 + 8 = 114 bytes. The sum is rounded up to sectors,
// one sector is added for the file entry, and the whole is doubled.
long long manifestReserve(const std::vector<TreeEntry>& tree) {
    long long bytes = 0;
    for (const TreeEntry& e : tree)
        if (!e.directory) bytes += 64 + 2 + static_cast<long long>(e.remotePath.size()) * 2 + 8;
    // The set's manifest and the disc's own, which lists at most as many files.
    return 2 * (dataSectors(bytes) + kSectorsPerFile);
}

std::vector<SpanDisc> planSpan(const std::vector<TreeEntry>& tree, long long capacity, long long reserved,
                               const std::string& medium) {
    // What is left for units and their directories. Sector counts below leave out the fixed and
    // reserved parts until the final loop adds them back.
    const long long room = capacity - kFixedSectors - reserved;
    std::map<std::string, size_t> byPath;
    std::map<std::string, std::vector<size_t>> children;
    for (size_t i = 0; i < tree.size(); ++i) {
        byPath[tree[i].remotePath] = i;
        children[parentOf(tree[i].remotePath)].push_back(i);
    }
    // Sectors of every entry with all below it, deepest first.
    std::vector<long long> size(tree.size(), 0);
    std::vector<size_t> order(tree.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // More slashes means deeper, so the size of each child is final before its parent adds it up.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::count(tree[a].remotePath.begin(), tree[a].remotePath.end(), '/') >
               std::count(tree[b].remotePath.begin(), tree[b].remotePath.end(), '/');
    });
    for (size_t i : order) {
        if (!tree[i].directory) {
            size[i] = dataSectors(tree[i].size) + kSectorsPerFile;
            // A file cannot be divided, so one that is too large ends the planning; a directory
            // that is too large is split further down.
            if (size[i] > room)
                throw Exception(tree[i].remotePath + " is larger than one disc (" + megabytes(tree[i].size) +
                                "; a " + (medium.empty() ? std::string("CD-R") : medium) + " of the set holds " +
                                megabytes(room * kSpanSector) + ")");
        } else {
            size[i] = kSectorsPerDirectory;
            for (size_t child : children[tree[i].remotePath]) size[i] += size[child];
        }
    }
    // The pieces: whole directories where they fit on one disc, else their parts.
    std::vector<Unit> units;
    // The empty path is the root, because parentOf returns it for names without a slash. The root
    // is never a unit itself. A directory larger than room is replaced by its children, which may
    // be split in turn.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        for (size_t child : children[dir]) {
            if (tree[child].directory && size[child] > room)
                pending.push_back(tree[child].remotePath);
            else
                units.push_back({child, size[child]});
        }
    }
    // Large units go first so that small ones can fill the gaps. The path breaks ties, which keeps
    // the plan independent of the order of the tree.
    std::stable_sort(units.begin(), units.end(), [&](const Unit& a, const Unit& b) {
        if (a.sectors != b.sectors) return a.sectors > b.sectors;
        return tree[a.entry].remotePath < tree[b.entry].remotePath;
    });

    std::vector<SpanDisc> discs;
    std::vector<std::set<size_t>> members;
    for (const Unit& unit : units) {
        const std::string& path = tree[unit.entry].remotePath;
        // The directories on the way that a disc would have to hold as well.
        auto wayCost = [&](const std::set<size_t>& held) {
            // For "a/b/c" on a disc that already holds "a", only "a/b" is charged: 3 sectors.
            long long cost = 0;
            for (std::string up = parentOf(path); !up.empty(); up = parentOf(up))
                if (!held.count(byPath[up])) cost += kSectorsPerDirectory;
            return cost;
        };
        // Takes the first disc with enough space, not the fullest. When none has it, d ends at
        // discs.size() and a new disc is opened.
        size_t d = 0;
        while (d < discs.size() && discs[d].sectors + unit.sectors + wayCost(members[d]) > room) ++d;
        if (d == discs.size()) {
            discs.emplace_back();
            members.emplace_back();
        }
        SpanDisc& disc = discs[d];
        std::set<size_t>& held = members[d];
        // The cost must be computed before the parents are inserted into held below; afterwards it
        // would be zero.
        disc.sectors += unit.sectors + wayCost(held);
        disc.units.push_back(path + (tree[unit.entry].directory ? "/" : ""));
        for (std::string up = parentOf(path); !up.empty(); up = parentOf(up)) held.insert(byPath[up]);
        held.insert(unit.entry);
        if (tree[unit.entry].directory) {
            // The slash at the end keeps "a/bc" from counting as part of "a/b". The sectors of
            // these entries are already in the unit's size, so only membership is recorded.
            const std::string prefix = path + "/";
            for (size_t i = 0; i < tree.size(); ++i)
                if (tree[i].remotePath.compare(0, prefix.size(), prefix) == 0) held.insert(i);
        }
    }
    for (size_t d = 0; d < discs.size(); ++d) {
        // The set is sorted, so the entries of each disc come out in the order of the tree.
        discs[d].entries.assign(members[d].begin(), members[d].end());
        std::sort(discs[d].units.begin(), discs[d].units.end());
        discs[d].sectors += kFixedSectors + reserved;
        for (size_t i : discs[d].entries) {
            if (tree[i].directory) continue;
            ++discs[d].files;
            discs[d].bytes += tree[i].size;
        }
    }
    return discs;
}

// For disc 2 of 10 the suffix " 2 of 10" has 8 bytes, so the base is cut to at most 24. Only the
// base is shortened, which keeps the disc number readable.
std::string spanVolumeId(const std::string& base, size_t disc, size_t count) {
    std::string suffix = " " + std::to_string(disc) + " of " + std::to_string(count);
    std::string id = base;
    // Cut whole characters: a UTF-8 sequence is never split.
    while (id.size() + suffix.size() > kVolumeIdLength && !id.empty()) {
        // Bytes of the form 10xxxxxx continue a character, so cut steps back to its first byte: a
        // two-byte character at the end goes as a whole.
        size_t cut = id.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
        id.resize(cut);
    }
    while (!id.empty() && id.back() == ' ') id.pop_back();
    return id + suffix;
}

}  // namespace kiln
