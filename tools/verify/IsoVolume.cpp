/*
 * Turns one session of a disc into directory listings, starting from raw sectors. Building an
 * IsoVolume walks the session's descriptors, picks the root and fixes the naming scheme, and
 * readDirectory later decodes with that stored choice. A listing reads the directory's extent,
 * splits it into records with parseRecord, and under Rock Ridge passes the tail of the record to
 * readSystemUse, which can change the name, the type or the location. findLastSession comes before
 * this, giving the start sector that the constructor expects.
 */
#include "IsoVolume.h"

#include <algorithm>
#include <cstring>
#include <linux/cdrom.h>
#include <sys/ioctl.h>

namespace kilnverify {

namespace {

// Directories larger than this are refused rather than read into memory.
constexpr uint64_t kMaxDirectoryBytes = 64ull << 20;
// Guards against CE chains that loop.
constexpr int kMaxContinuations = 16;

// Widening to uint32_t before shifting keeps a top byte of 0x80 or more out of the sign bit of an
// int. ISO 9660 stores many numbers twice, little-endian first, so reading at the field's start
// gets this half.
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }


// Input is big-endian 16-bit units, and an odd last byte is ignored. A surrogate pair is joined
// into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
// without its partner is encoded as it stands.
std::string ucs2ToUtf8(const unsigned char* p, size_t length) {
    std::string out;
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint32_t c = uint32_t(p[i]) << 8 | p[i + 1];
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < length) {
            uint32_t low = uint32_t(p[i + 2]) << 8 | p[i + 3];
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

// "NAME.EXT;1" -> "NAME.EXT"; "NAME.;1" -> "NAME".
std::string stripVersion(std::string name) {
    // Searching from the end removes only the last semicolon and what follows, so "A;B;1" keeps
    // "A;B".
    auto semi = name.rfind(';');
    if (semi != std::string::npos)
        name.erase(semi);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// The three escape sequences that mark a supplementary descriptor as Joliet, one for each UCS-2
// level.
bool isJolietEscape(const unsigned char* escape) {
    return escape[0] == '%' && escape[1] == '/' && (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E');
}

bool descriptorHeader(const unsigned char* sector) {
    return std::memcmp(sector + 1, "CD001", 5) == 0 && sector[6] == 1;
}

} // namespace

// The lead byte carries the length and the top bits, and the following bytes carry six bits each.
// For example 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

uint64_t IsoEntry::size() const {
    uint64_t total = 0;
    for (const auto& e : extents)
        total += e.length;
    return total;
}

// Trimming comes first, so padding NULs vanish while a NUL inside the text turns into "?". The
// cast to unsigned char keeps bytes from 0x80 up, which would otherwise be negative and count as
// control bytes where char is signed.
std::string descriptorText(const unsigned char* field, size_t length) {
    std::string text(reinterpret_cast<const char*>(field), length);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = '?';
    return text;
}

// Requiring the logical block size to equal kSectorSize is what lets the rest of the code use
// recorded block numbers directly as sector numbers.
bool isPrimaryDescriptor(const unsigned char* sector) {
    return sector[0] == 1 && descriptorHeader(sector) && le16(sector + 128) == kSectorSize &&
           le32(sector + 80) > 0;
}

IsoVolume::IsoVolume(const Medium& medium, uint64_t sessionStart) : medium_(medium) {
    info_.sessionStart = sessionStart;
    unsigned char sector[kSectorSize];
    bool havePrimary = false;
    std::optional<IsoEntry> jolietRoot;
    IsoEntry primaryRoot;
    // Descriptors follow the 16 sectors of the system area up to the terminator.
    for (uint64_t s = sessionStart + 16; s < sessionStart + 16 + 64; ++s) {
        // A sector that cannot be read in full or has no descriptor header ends the walk like a
        // terminator; what was found up to there is kept.
        if (!medium_.readSector(s, sector) || !descriptorHeader(sector))
            break;
        unsigned type = sector[0];
        if (type == 255)
            break;
        // The first valid primary descriptor wins, and later copies are passed over.
        if (type == 1 && !havePrimary && isPrimaryDescriptor(sector)) {
            havePrimary = true;
            info_.volumeSpaceSize = le32(sector + 80);
            info_.volumeId = descriptorText(sector + 40, 32);
            info_.publisherId = descriptorText(sector + 318, 128);
            info_.preparerId = descriptorText(sector + 446, 128);
            if (!parseRecord(sector + 156, 34, primaryRoot))
                throw VerifyFailure("bad root directory record at sector " + std::to_string(s));
        } else if (type == 2 && !jolietRoot && isJolietEscape(sector + 88) && le16(sector + 128) == kSectorSize) {
            IsoEntry root;
            // A bad Joliet root only loses the Joliet names, whereas a bad primary root is fatal,
            // because the volume can still be read through the primary tree.
            if (parseRecord(sector + 156, 34, root))
                jolietRoot = root;
        }
    }
    if (!havePrimary)
        throw VerifyFailure("no ISO 9660 volume descriptor in the session at sector " + std::to_string(sessionStart));
    primaryRoot.isDirectory = true;
    root_ = primaryRoot;

    // Rock Ridge announces itself with an SP entry in the root's "." record.
    std::vector<unsigned char> first = readExtentBytes(root_.extents.at(0).sector, kSectorSize);
    if (first.size() >= 34) {
        size_t recordLength = first[0];
        size_t nameLength = first[32];
        // System use data starts on an even offset, so an even name length is followed by a pad
        // byte. The root's "." has a one-byte name, giving 33 + 1 + 0 = 34.
        size_t su = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
        if (recordLength <= first.size() && su + 7 <= recordLength && first[su] == 'S' &&
            first[su + 1] == 'P' && first[su + 4] == 0xBE && first[su + 5] == 0xEF) {
            // SP states how many bytes to skip before the system use entries of other records;
            // readDirectory adds this to its own offset.
            suspSkip_ = first[su + 6];
            nameKind_ = NameKind::RockRidge;
        }
    }
    // Rock Ridge takes precedence over Joliet. The root and the name kind must change together,
    // since the Joliet tree has its own directory records with UCS-2 names.
    if (nameKind_ != NameKind::RockRidge && jolietRoot) {
        nameKind_ = NameKind::Joliet;
        root_ = *jolietRoot;
        root_.isDirectory = true;
    }
}

// The result is shorter than asked when the medium ends early, so callers compare its size with
// what they need before indexing.
std::vector<unsigned char> IsoVolume::readExtentBytes(uint64_t sector, uint64_t length) const {
    std::vector<unsigned char> bytes(static_cast<size_t>(length));
    size_t n = medium_.readAt(sector * kSectorSize, bytes.data(), bytes.size());
    bytes.resize(n);
    return bytes;
}

// Results gather in the reference parameters across entries and continuation areas, so a name
// split over several NM entries is joined in order: "long" then "name" gives "longname".
void IsoVolume::readSystemUse(const unsigned char* area, size_t length, IsoEntry& entry, bool& hidden,
                              std::optional<uint64_t>& childLink, std::string& rrName, bool& haveRrName,
                              int depth) const {
    size_t pos = 0;
    while (pos + 4 <= length) {
        const unsigned char* e = area + pos;
        size_t len = e[2];
        // A length under 4 could not cover the entry's own header, and zero would keep the loop at
        // the same position forever.
        if (len < 4 || pos + len > length)
            break;
        if (e[0] == 'N' && e[1] == 'M' && len >= 5) {
            unsigned flags = e[4];
            // These two flag bits mark NM entries that stand for the current or parent directory
            // and carry no usable name.
            if (!(flags & 0x06)) {
                rrName.append(reinterpret_cast<const char*>(e + 5), len - 5);
                haveRrName = true;
            }
        } else if (e[0] == 'P' && e[1] == 'X' && len >= 12) {
            uint32_t mode = le32(e + 4);
            if ((mode & 0170000) == 0040000)
                entry.isDirectory = true;
        } else if (e[0] == 'C' && e[1] == 'L' && len >= 12) {
            childLink = le32(e + 4);
        } else if (e[0] == 'R' && e[1] == 'E') {
            hidden = true;
        } else if (e[0] == 'C' && e[1] == 'E' && len >= 28 && depth < kMaxContinuations) {
            uint64_t block = le32(e + 4), offset = le32(e + 12), ceLength = le32(e + 20);
            // The limits are checked before allocating, so a continuation read stays below five
            // sectors whatever the medium records.
            if (offset < kSectorSize && ceLength <= kSectorSize * 4) {
                std::vector<unsigned char> more = readExtentBytes(block, offset + ceLength);
                if (more.size() == offset + ceLength)
                    readSystemUse(more.data() + offset, static_cast<size_t>(ceLength), entry, hidden, childLink,
                                  rrName, haveRrName, depth + 1);
            }
        } else if (e[0] == 'S' && e[1] == 'T') {
            // Ends this area only; a caller that came here through CE goes on with its next entry.
            break;
        }
        pos += len;
    }
}

// On success the entry has exactly one extent, which readDirectory relies on when it merges
// extents. The length checks come before the entry is touched, so on false it is unchanged. The
// minimum of 34 is the 33 fixed bytes plus one name byte.
bool IsoVolume::parseRecord(const unsigned char* record, size_t length, IsoEntry& entry) const {
    if (length < 34 || record[0] < 34 || record[0] > length)
        return false;
    size_t recordLength = record[0];
    size_t nameLength = record[32];
    if (33 + nameLength > recordLength)
        return false;
    uint64_t extent = le32(record + 2) + uint64_t(record[1]); // extended attribute blocks come first
    entry.extents.assign(1, Extent{extent, le32(record + 10)});
    entry.isDirectory = (record[25] & 0x02) != 0;
    const unsigned char* name = record + 33;
    // The identifiers 0 and 1 mean "." and "..". They are handled before name decoding, because a
    // single byte would decode to an empty string under Joliet and readDirectory could not filter
    // it out.
    if (nameLength == 1 && (name[0] == 0 || name[0] == 1)) {
        entry.name.assign(1, name[0] == 0 ? '.' : '\1');
        return true;
    }
    if (nameKind_ == NameKind::Joliet)
        entry.name = stripVersion(ucs2ToUtf8(name, nameLength));
    else
        entry.name = stripVersion(std::string(reinterpret_cast<const char*>(name), nameLength));
    return true;
}

std::vector<IsoEntry> IsoVolume::readDirectory(const IsoEntry& directory) const {
    std::vector<IsoEntry> entries;
    if (directory.extents.empty())
        return entries;
    const Extent& extent = directory.extents.front();
    if (extent.length > kMaxDirectoryBytes)
        throw VerifyFailure("directory at sector " + std::to_string(extent.sector) + " is too large");
    // Rounds up to whole sectors: with 2048-byte sectors, 3000 bytes become 4096. The check below
    // demands only the recorded length, so a medium that ends within the rounding is accepted.
    uint64_t bytes = (extent.length + kSectorSize - 1) / kSectorSize * kSectorSize;
    std::vector<unsigned char> data = readExtentBytes(extent.sector, bytes);
    if (data.size() < extent.length)
        throw VerifyFailure("directory at sector " + std::to_string(extent.sector) + " lies beyond the medium end");
    bool previousContinues = false;
    for (size_t sectorStart = 0; sectorStart < data.size(); sectorStart += kSectorSize) {
        size_t pos = sectorStart;
        size_t sectorEnd = std::min(data.size(), sectorStart + size_t(kSectorSize));
        while (pos < sectorEnd) {
            size_t recordLength = data[pos];
            // Records do not cross sector boundaries, so a zero length means going on at the next
            // sector, not the end of the directory.
            if (recordLength == 0 || pos + recordLength > sectorEnd)
                break; // rest of the sector is padding
            const unsigned char* record = data.data() + pos;
            pos += recordLength;
            IsoEntry entry;
            if (!parseRecord(record, recordLength, entry) || entry.name == "." || entry.name == "\1")
                continue;
            // An associated file (resource fork) carries the name of the file it belongs to.
            if (record[25] & 0x04)
                continue;
            bool continues = (record[25] & 0x80) != 0;
            bool hidden = false;
            std::optional<uint64_t> childLink;
            if (nameKind_ == NameKind::RockRidge) {
                size_t nameLength = record[32];
                size_t su = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0) + suspSkip_;
                std::string rrName;
                bool haveRrName = false;
                if (su < recordLength)
                    readSystemUse(record + su, recordLength - su, entry, hidden, childLink, rrName, haveRrName, 0);
                // The Rock Ridge name replaces the plain one unaltered, so a semicolon or final
                // dot in it survives.
                if (haveRrName)
                    entry.name = rrName;
            }
            if (hidden)
                continue;
            if (childLink) {
                // A relocated deep directory: its real record is the "." of the linked extent.
                std::vector<unsigned char> target = readExtentBytes(*childLink, kSectorSize);
                IsoEntry self;
                if (target.size() < 34 || !parseRecord(target.data(), target.size(), self))
                    continue;
                entry.isDirectory = true;
                entry.extents = self.extents;
            }
            // A file too big for one extent has consecutive records of the same name, flagged 0x80
            // except for the last. Their extents are collected in one entry, in order, so that
            // size() and reads cover the whole file.
            if (previousContinues && !entries.empty() && entries.back().name == entry.name) {
                entries.back().extents.push_back(entry.extents.front());
            } else {
                entries.push_back(std::move(entry));
            }
            previousContinues = continues;
        }
    }
    return entries;
}

namespace {

// Empty for an image file or when the drive refuses the request, and findLastSession then searches
// the sectors itself.
std::optional<uint64_t> driveLastSession(const Medium& medium) {
    if (!medium.isBlockDevice())
        return std::nullopt;
    cdrom_multisession ms{};
    ms.addr_format = CDROM_LBA;
    if (ioctl(medium.fd(), CDROMMULTISESSION, &ms) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(ms.addr.lba);
}

// Searches [from, limit) for a sector holding a primary descriptor; a read
// error or the medium's end stops the search.
std::optional<uint64_t> scanForDescriptor(const Medium& medium, uint64_t from, uint64_t limit) {
    constexpr size_t kChunkSectors = 512;
    std::vector<unsigned char> chunk(kChunkSectors * kSectorSize);
    for (uint64_t s = from; s < limit;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSectors, limit - s));
        size_t got;
        try {
            got = medium.readAt(s * kSectorSize, chunk.data(), want * kSectorSize) / kSectorSize;
        } catch (const VerifyFailure&) {
            return std::nullopt;
        }
        for (size_t i = 0; i < got; ++i)
            if (isPrimaryDescriptor(chunk.data() + i * kSectorSize))
                return s + i;
        // A short read means the medium ended; the sectors that did arrive have been examined by
        // now.
        if (got < want)
            return std::nullopt;
        s += got;
    }
    return std::nullopt;
}

} // namespace

// The result is the session's start, 16 sectors before its primary descriptor: one found at sector
// 27016 gives 27000.
uint64_t findLastSession(const Medium& medium) {
    if (auto fromDrive = driveLastSession(medium))
        return *fromDrive;
    unsigned char sector[kSectorSize];
    if (!medium.readSector(16, sector) || !isPrimaryDescriptor(sector))
        return 0;
    uint64_t last = 0;
    // The medium's size bounds the search; a device of unknown size stops at its first read error.
    uint64_t limit = medium.size() / kSectorSize;
    for (int sessions = 0; sessions < 100; ++sessions) {
        if (!medium.readSector(last + 16, sector))
            break;
        uint64_t space = le32(sector + 80);
        // A session built for its place on the disc records its absolute end;
        // an image built alone records only its own size.
        uint64_t end = space > last ? space : last + space;
        // With last at 10000, a recorded 15000 is taken as the end itself, while 3000 gives 13000.
        // Starting no earlier than last + 17 skips the current descriptor, so the search moves
        // forward on every round.
        auto next = scanForDescriptor(medium, std::max(end, last + 17), limit);
        if (!next || *next < 16)
            break;
        last = *next - 16;
    }
    return last;
}

} // namespace kilnverify
