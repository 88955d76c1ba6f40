// ISO 9660 reader for one session of a medium: volume descriptors, directory
// records, Rock Ridge (NM, PX, CL, RE over SUSP with CE continuation) and
// Joliet (UCS-2) names. Everything read from the medium is treated as
// untrusted: every offset and length is checked against its buffer.
#pragma once

#include "Medium.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kilnverify {

struct Extent {
    uint64_t sector = 0; // absolute sector on the medium
    uint64_t length = 0; // bytes
};

struct IsoEntry {
    std::string name;           // Rock Ridge, Joliet or plain name, version stripped
    bool isDirectory = false;
    std::vector<Extent> extents; // several only for multi-extent files
    uint64_t size() const;
};

enum class NameKind { RockRidge, Joliet, Plain };

struct VolumeInfo {
    uint64_t sessionStart = 0;     // sector of the session's system area
    uint64_t volumeSpaceSize = 0;  // sectors, as recorded in the primary descriptor
    std::string volumeId;
    std::string publisherId;
    std::string preparerId;
};

class IsoVolume {
public:
    // Reads the descriptors of the session that starts at sessionStart.
    // Throws VerifyFailure when there is no primary volume descriptor.
    IsoVolume(const Medium& medium, uint64_t sessionStart);

    const VolumeInfo& info() const { return info_; }
    NameKind nameKind() const { return nameKind_; }
    const IsoEntry& root() const { return root_; }

    // Entries of a directory, without "." and "..", relocated directories hidden.
    std::vector<IsoEntry> readDirectory(const IsoEntry& directory) const;

private:
    bool parseRecord(const unsigned char* record, size_t length, IsoEntry& entry) const;
    void readSystemUse(const unsigned char* area, size_t length, IsoEntry& entry, bool& hidden,
                       std::optional<uint64_t>& childLink, std::string& rrName, bool& haveRrName,
                       int depth) const;
    std::vector<unsigned char> readExtentBytes(uint64_t sector, uint64_t length) const;

    const Medium& medium_;
    VolumeInfo info_;
    NameKind nameKind_ = NameKind::Plain;
    IsoEntry root_;
    size_t suspSkip_ = 0;
};

// Appends code point c as UTF-8.
void appendUtf8(std::string& out, uint32_t c);

// Text of a descriptor field: trailing blanks removed, control bytes as "?".
std::string descriptorText(const unsigned char* field, size_t length);

// True when the sector holds a primary volume descriptor.
bool isPrimaryDescriptor(const unsigned char* sector);

// Start sector of the last session. For a device the drive is asked first;
// otherwise the sessions are followed from sector 0: each session's primary
// descriptor gives its end, and the gap after it is searched for the next
// session's descriptor. Returns 0 when the medium holds no ISO 9660 volume.
uint64_t findLastSession(const Medium& medium);

} // namespace kilnverify
