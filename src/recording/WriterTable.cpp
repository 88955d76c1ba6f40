/*
 * Links a medium's position in mediumNames to the matching speed field of a writer record, and
 * copies a finished table into the configuration.
 */
#include "recording/WriterTable.h"

int mediumIndex(std::string_view medium) {
    for (size_t i = 0; i < mediumNames.size(); ++i) {
        if (mediumNames[i] == medium) return static_cast<int>(i);
    }
    return -1;
}

namespace {

// One template serves const and writable records. The case numbers must follow the order of
// mediumNames: "DVD-R" is at position 4 and so selects speedDVDR.
template <typename Record>
auto& fieldOf(Record& writer, int medium) {
    switch (medium) {
    case 0: return writer.speedCD;
    case 1: return writer.speedCDR;
    case 2: return writer.speedCDRW;
    case 3: return writer.speedDVD;
    case 4: return writer.speedDVDR;
    case 5: return writer.speedDVDRW;
    case 6: return writer.speedDVDplusR;
    default: return writer.speedDVDplusRW;
    }
}

}  // namespace

// Does no range check: the caller must pass a position from 0 to 7.
int32_t& speedField(WriterRecord& writer, int medium) { return fieldOf(writer, medium); }

int32_t speedFor(const WriterRecord& writer, int medium) {
    // An unknown medium, for which mediumIndex gives -1, has speed 0.
    if (medium < 0 || medium >= static_cast<int>(mediumNames.size())) return 0;
    return fieldOf(writer, medium);
}

bool writesSomeMedium(const WriterRecord& writer) {
    return writer.speedCDR > 0 || writer.speedCDRW > 0 || writer.speedDVDR > 0 || writer.speedDVDRW > 0 ||
           writer.speedDVDplusR > 0 || writer.speedDVDplusRW > 0;
}

void installWriterTable(Config& config, const WriterTable& table) {
    config.writers = table.writers;
    config.writerCount = table.writerCount;
    config.maxSpeed = table.maxSpeed;
    config.copyCapable = table.copyCapable;
}
