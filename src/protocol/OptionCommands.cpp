// The option commands: every "set..." word fills a field of the option
// record that describes the next order. The dispatcher has checked the
// argument counts already (its table holds each command's error text).
#include <algorithm>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "protocol/CommandLine.h"
#include "protocol/Server.h"

using protocol::sameWord;

namespace {

// Keys and IDs end up in fixed-size fields of the disc's volume descriptor.
constexpr std::size_t keyLength = 32;

// Counts bytes: of a 40-byte key the first 32 stay, and a shorter one is unchanged.
std::string cut(const std::string& text) { return text.substr(0, keyLength); }

// A plain decimal number (an optional sign, then digits only).
bool parseDecimal(const std::string& text, int32_t& value) { return protocol::parseNumber(text, value); }

}  // namespace

// Compares the command word with each name in turn and changes the matching option. A refused
// value is answered by err() and an early return, which skips the closing ok() and leaves the
// option as it was.
void Server::cmdSetOption(const Words& w) {
    const std::string& command = w.word[0];
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    Options& o = options_;
    auto is = [&](const char* name) { return sameWord(command, name); };

    if (is("setAcceptKey")) {
        // The accepted key also becomes the key to be written. setWriteProtection can replace the
        // latter afterwards; sent before this command, it would be overwritten here.
        o.acceptKey = cut(w.word[1]);
        o.writeProtectionKey = o.acceptKey;
    } else if (is("setBlankTOC")) {
        o.blankTOC = true;
    } else if (is("setBootImage")) {
        std::string name = w.word[1];
        // "//boot/a.img" becomes "boot/a.img". A name of slashes alone finds no other character,
        // and the erase then empties it.
        name.erase(0, name.find_first_not_of('/'));
        o.bootImage = name;
    } else if (is("setBurnOffline")) {
        o.burnOffline = true;
    } else if (is("setCloseCD")) {
        o.closeCD = true;
    } else if (is("setCopies")) {
        int32_t copies = 0;
        // Too many copies are refused, not reduced: with a maximum of 5, asking for 6 is an error.
        if (!parseDecimal(w.word[1], copies) || copies < 1 || copies > config.maxCopies) {
            err("missing or invalid argument");
            return;
        }
        o.copies = copies;
    } else if (is("setDAO")) {
        o.dao = true;
    } else if (is("setDVDVideo")) {
        o.dvdVideo = true;
    } else if (is("setFormat")) {
        o.format = true;
    } else if (is("setHFS")) {
        o.hfs = true;
    } else if (is("setHideContents")) {
        o.hideContents = true;
    } else if (is("setJoliet")) {
        o.joliet = true;
    } else if (is("setLaserOff")) {
        o.laserOff = true;
    } else if (is("setManifest")) {
        o.manifest = true;
    } else if (is("setMaxSectors")) {
        int32_t sectors = 0;
        // Zero is refused although the field uses it for "no limit"; that state comes back through
        // a reset.
        if (!parseDecimal(w.word[1], sectors) || sectors < 1) {
            err("setMaxSectors <sectors>");
            return;
        }
        o.maxSectors = sectors;
    } else if (is("setMedium")) {
        const std::string& medium = w.word[1];
        // The two CD types need no support check. It stands before the assignment, so an exception
        // from it would keep the former type.
        if (medium != "CD-R" && medium != "CD-RW") checkMediumSupport(medium);
        o.mediumType = medium;
    } else if (is("setOverburn")) {
        // Where overburning is not configured the command still succeeds, but the option stays
        // off.
        o.overburn = config.getActiveBoolean("overburnSupport");
    } else if (is("setProjectInfo")) {
        o.projectFrom = w.word[1];
        o.projectTo = w.word[2];
        o.projectLabel = w.word[3];
        o.projectContents = w.word[4];
    } else if (is("setRejectEmptyCD")) {
        o.rejectEmptyCD = true;
    } else if (is("setRejectWithoutUserID")) {
        o.rejectWithoutUserID = true;
    } else if (is("setRockRidge")) {
        o.rockRidge = true;
    } else if (is("setShowCdrecord")) {
        // This flag and showMkisofs_ belong to the server, not to the option record, so
        // Options::reset() does not clear them.
        showCdrecord_ = true;
    } else if (is("setShowMkisofs")) {
        showMkisofs_ = true;
    } else if (is("setSpeed")) {
        int32_t speed = 0;
        if (!parseDecimal(w.word[1], speed) || speed < 0) {
            err("missing or invalid argument");
            return;
        }
        // Unlike copies, a speed above the maximum is lowered without an error: 52 with a maximum
        // of 16 gives 16.
        o.speed = std::min(speed, config.maxSpeed);
    } else if (is("setVerify")) {
        if (config.getActiveInt("verify") <= 0) {
            err("not supported");
            return;
        }
        o.verify = true;
    } else if (is("setVolumeID")) {
        o.volumeID = cut(w.word[1]);
    } else if (is("setWaitForEmptyCD")) {
        // Works through the key check: with no accepted key, a disc carrying a non-empty key does
        // not match, and one without a key is rejected, while a blank one passes.
        o.acceptKey.clear();
        o.rejectWithoutUserID = true;
    } else if (is("setWriteProtection")) {
        o.writeProtectionKey = cut(w.word[1]);
    } else if (is("setWriter")) {
        // The count includes the command word, so the bare command clears an earlier choice of
        // writer.
        o.writer = w.count > 1 ? w.word[1] : std::string();
    } else {
        throw Exception("unknown option " + command);
    }
    ok("%s", "");
}
