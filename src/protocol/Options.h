// Options: the option record of one command connection, describing the next
// order. The "set..." commands fill it; a reset (construction, "resetOptions",
// opening a session) gives every field its reset value, some of which depend
// on the protocol level in force at the time of the reset.
// Belongs to its connection's handler; used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

struct Options {
    Options() { reset(); }

    // The protocol level survives a reset.
    void reset() {
        const bool level1 = protocolLevel <= 1;
        acceptKey.clear();
        blankTOC = false;
        bootImage.clear();
        burnOffline = false;
        closeCD = level1;
        copies = 1;
        dao = false;
        dvdVideo = false;
        format = false;
        hfs = false;
        hideContents = false;
        joliet = level1;
        laserOff = false;
        manifest = false;
        maxSectors = 0;
        mediumType.clear();
        overburn = false;
        rejectEmptyCD = false;
        rejectWithoutUserID = false;
        rockRidge = level1;
        speed = 0;
        verify = false;
        volumeID.clear();
        writeProtectionKey.clear();
        writer.clear();
        projectFrom = projectTo = projectLabel = projectContents = "-";
    }

    int32_t protocolLevel = 1;
    std::string acceptKey;
    bool blankTOC = false;
    std::string bootImage;
    bool burnOffline = false;
    bool trackInformation = false;  // not reset: set by an "inf" track
    bool closeCD = true;
    int32_t copies = 1;
    bool dao = false;
    bool dvdVideo = false;
    bool format = false;
    bool hfs = false;
    bool hideContents = false;
    bool joliet = true;
    bool laserOff = false;
    bool manifest = false;  // a MANIFEST.sha256 at the top of a data disc
    int32_t maxSectors = 0;  // the image of a disc of a set may take no more (0: no limit)
    std::string mediumType;  // "" counts as "CD-R" where a type is needed
    bool overburn = false;
    bool rejectEmptyCD = false;
    bool rejectWithoutUserID = false;
    bool rockRidge = true;
    int32_t speed = 0;  // 0: the tool's default
    bool verify = false;
    std::string volumeID;
    std::string writeProtectionKey;
    std::string writer;
    std::string projectFrom, projectTo, projectLabel, projectContents;
};
