// Splitting a tree that does not fit on one disc across a set of discs:
// files are kept whole, a directory stays on one disc wherever it fits on
// one, and the pieces are packed onto as few discs as the sizes allow
// (largest first, each onto the first disc with room).
#pragma once

#include "Upload.h"

#include <string>
#include <vector>

namespace kiln {

constexpr long long kSpanSector = 2048;

struct SpanDisc {
    std::vector<size_t> entries;     // indexes into the tree, in tree order, directories on the way included
    std::vector<std::string> units;  // what it holds, as shown: "dir/" for a whole directory, else a file
    long long files = 0;
    long long bytes = 0;             // of the files
    long long sectors = 0;           // estimated size of its image
};

// Sectors of one disc of the medium type ("CD-R" when empty); 0 for none known.
long long mediumSectors(const std::string& medium);

// The sectors the manifests take on every disc of a set of these files.
long long manifestReserve(const std::vector<TreeEntry>& tree);

// The discs for the tree, each of at most `capacity` sectors of which
// `reserved` are kept for what every disc carries (the manifests). Throws
// Exception naming the first file that is larger than one disc.
std::vector<SpanDisc> planSpan(const std::vector<TreeEntry>& tree, long long capacity, long long reserved,
                               const std::string& medium);

// "BASE 1 of 3", the base cut (at a character) so that the whole keeps to
// the 32 characters of an ISO 9660 volume ID.
std::string spanVolumeId(const std::string& base, size_t disc, size_t count);

}  // namespace kiln
