// ServerPro: the handler class used for every command connection. On top of
// the DVD-capable handler it announces the further protocol features; the
// medium-key checks and the local comparison mode of uploads join it with
// the recording and upload flows.
#pragma once

#include "protocol/DVDplusRW.h"

class ServerPro : public DVDplusRW {
public:
    using DVDplusRW::DVDplusRW;

    // Adds the DVD media, "managedAccounts", "saveImageAs" and
    // "writeProtection" lines to the common feature report.
    void reportFeatures() override;

    // The checks of the medium key: the disc must carry the key the client
    // presents, or be blank, depending on the options.
    bool isMediumOK() override;
    bool readTOC() override;
    // Numbered lines 199, one per writer, for a client waiting in line.
    void reportWriterStates() override;
};
