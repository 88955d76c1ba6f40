// The medium checks of the DVD-capable and the key-checking handlers, and
// the DVD writing steps.

#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Words.h"
#include "config/Config.h"
#include "config/ToolPath.h"
#include "protocol/DVDplusRW.h"
#include "protocol/DvdBlankDirectory.h"
#include "protocol/OrderSupport.h"
#include "protocol/ServerPro.h"
#include "protocol/queues/WriterStateReport.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/Growisofs.h"
#include "recording/drivers/ImageBuilder.h"
#include "recording/drivers/MediumInspection.h"
#include "recording/drivers/ToolSetup.h"
#include "recording/drivers/Verify.h"
#include "store/Session.h"

using namespace orders;

// ---------------------------------------------------------------- DVD steps

void DVDplusRW::run_cdrecordBlank(const std::string& mode) {
    // Every type but the two rewritable DVDs, an unset one included, is blanked by the base class.
    if (mediumTypeOption() != "DVD-RW" && mediumTypeOption() != "DVD+RW") {
        Server::run_cdrecordBlank(mode);
        return;
    }
    // The steps here work on the writer the calling thread holds, so it must have been taken
    // before they are called.
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    // The snapshot is kept in a local of its own because config refers into it until the method
    // ends.
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    OrderSink sink(*this, &writer);
    // A fresh private directory for every blanking: nobody else can put
    // files into the empty session or swap the directory.
    DvdBlankDirectory empty;
    runDvdBlank(toolSetup("growisofs", true), writerRecord(index).rawDevice, mode, empty.path(),
                options_.laserOff || !config.laser, options_.speed, writer.medium, sink);
}

void DVDplusRW::run_DVDplusRW_format(bool force) {
    int index = WriterStatus::heldByCurrentThread();
    OrderSink sink(*this, &WriterStatus::at(index));
    runDvdFormat(toolSetup("dvd+rw-format", true), writerRecord(index).rawDevice, force, sink);
}

// Fills the writer's medium record, which isMediumOK() and writeDVD() then read. Under simulation
// the type found is overwritten with the expected one, so the type comparison in isMediumOK()
// cannot fail there.
void DVDplusRW::run_DVDplusRW_mediainfo() {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    // Simulated drives answer the query through their own stand-in tool, so
    // that blank and written DVDs are told apart there as well.
    runDvdMediainfo(toolSetup("dvd+rw-mediainfo", true), writerRecord(index).rawDevice, writer.medium);
    // A simulated disc is of the type the client expects.
    if (Config::current()->getActiveBoolean("simulation") && !mediumTypeOption().empty())
        writer.medium.mediumType = mediumTypeOption();
}

void DVDplusRW::writeDVD() {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    std::optional<std::string> first = firstOrderTrack();
    if (!first) throw Exception("empty session");

    // Three outcomes in one value: nothing means no formatting, otherwise formatting runs and the
    // value is its force flag. Testing the optional itself is therefore not the same as testing
    // *force.
    std::optional<bool> force =
        formatBeforeWriting(options_.format, writer.medium.blankState == 1, writer.medium.mediumType);
    if (force) run_DVDplusRW_format(*force);

    DvdWriteOptions dvd;
    dvd.device = writerRecord(index).rawDevice;
    // A directory is a tree whose image still has to be built, so it needs an image request
    // further down; any other track is taken as a finished image.
    dvd.directory = isDirectory(*first);
    if (dvd.directory)
        dvd.sessionDir = *first;
    else
        dvd.imagePath = *first;
    dvd.blankTOC = options_.blankTOC;
    dvd.format = options_.format;
    dvd.blank = writer.medium.blankState == 1;
    // Either side can turn the laser off: a client's option is enough, and so is the
    // configuration, whatever the client asked for.
    dvd.dummy = options_.laserOff || !config.laser;
    dvd.overburn = config.getActiveBoolean("overburnSupport");
    dvd.speed = options_.speed;
    dvd.dvdVideo = options_.dvdVideo;

    OrderSink sink(*this, &writer);
    // Declared outside the branch because runGrowisofs() gets a pointer into it; for a finished
    // image that pointer is null.
    std::optional<ImageRequest> image;
    if (dvd.directory) image = imageRequest(false);
    bool reloaded = runGrowisofs(toolSetup("growisofs", true), dvd, image ? &*image : nullptr,
                                 getToolPath("mkisofs"), writer.medium, sink);
    // A false result leaves the flag as it was, so a reload asked for earlier still stands.
    if (reloaded) reloadNeeded_ = false;
}

// ---------------------------------------------------------------- medium key

bool ServerPro::readTOC() {
    // True means a blank medium, as isMediumOK() reads it. The leading "::" picks the free
    // function; without it the name would find this method.
    int index = WriterStatus::heldByCurrentThread();
    return ::readTOC(toolSetup("cdrecord", true), writerRecord(index).address, WriterStatus::at(index).medium,
                     TocVariant::mediumKey);
}

// Decides whether the order may use the disc: first its type, then, with write protection on,
// whether it is blank, and last the key on it. Each refusal made here reports a numbered reply and
// ejects before it returns false, so a caller need not eject again.
bool ServerPro::isMediumOK() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    int index = WriterStatus::heldByCurrentThread();
    MediumInfo& medium = WriterStatus::at(index).medium;
    // Must come before the comparison, which reads the medium type this query fills in.
    if (config.getActiveBoolean("DVDSupport")) run_DVDplusRW_mediainfo();

    const std::string& expected = mediumTypeOption();
    // A DVD found where a CD is expected keeps its type and fails the comparison below. With
    // "CD-R" expected, an erasable CD becomes "CD-RW" and is refused, while one that is not
    // erasable passes.
    if ((expected == "CD-R" || expected == "CD-RW") && medium.mediumType.compare(0, 3, "DVD") != 0) {
        // The DVD query names no CD type; the ATIP tells a rewritable CD.
        atip();
        medium.mediumType = medium.erasable ? "CD-RW" : "CD-R";
    }
    // Without an expected type, any type passes.
    if (!expected.empty() && expected != medium.mediumType) {
        numbered(901, medium.mediumType, 10);
        numbered(901, expected + " expected, " + medium.mediumType + " found -> eject", 3);
        eject();
        return false;
    }
    // With write protection off the base class has the last word, and neither the TOC nor the key
    // is read here.
    if (!config.getActiveBoolean("writeProtection")) return Server::isMediumOK();

    Log::write(5, "ServerPro::isMediumOK()");
    infoText("HINT", "Medium detected. Reading TOC...");
    // A blank disc has no key to compare, so it is settled here, and is accepted unless the client
    // refuses blank ones.
    if (readTOC()) {
        Log::write(3, "medium is blank");
        if (rejectEmptyCDOption()) {
            numbered(902, "medium is blank -> eject", 3);
            eject();
            return false;
        }
        return true;
    }
    Log::write(3, "Medium not empty. Reading user ID...");
    infoText("HINT", "Medium not empty. Reading user ID...");
    // Has to run before the key is looked up: mediumKeyOf() works on the preparer ID in the same
    // medium record.
    readISOHeader(toolSetup("verify", true), medium.lastSessionStart, writerRecord(index).rawDevice, medium);

    std::optional<std::string> key = mediumKeyOf(medium.preparerId);
    // No key at all differs from an empty key: the first is accepted unless the client demands
    // one, the second goes on to the comparison but is not reported as 903.
    if (!key) {
        Log::write(3, "medium has no user ID");
        if (rejectWithoutUserIDOption()) {
            numbered(904, "no user ID -> eject", 3);
            eject();
            return false;
        }
        return true;
    }
    if (!key->empty()) numbered(903, *key, 10);
    Log::write(3, "medium has user ID \"" + *key + "\"");
    // Upper and lower case count as equal, so "Backup" on the disc satisfies "BACKUP".
    if (equalsIgnoreCase(*key, acceptKeyOption())) return true;
    Log::write(3, "user ID \"" + *key + "\" != \"" + acceptKeyOption() + "\"");
    numbered(905, "invalid user ID \"" + *key + "\" -> eject", 3);
    eject();
    return false;
}

void ServerPro::reportWriterStates() {
    // The report gets the holder's name through this callback.
    auto holder = [](const Server& server) { return server.holderName(); };
    for (const std::string& line : writerStateReport(*Config::current(), holder)) numbered(199, line, 10);
}
