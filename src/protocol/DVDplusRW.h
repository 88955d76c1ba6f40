// DVDplusRW: the handler that adds DVD writing to the command handler: which
// DVD media the writers support, and (with the recording flows) the DVD
// paths of writing, blanking and the medium check.
#pragma once

#include <string>

#include "protocol/Server.h"

class DVDplusRW : public Server {
public:
    using Server::Server;

    // "DVD-R ", "DVD-RW ", "DVD+R ", "DVD+RW " for every writer that writes
    // the medium, in writer order, without the final blank.
    static std::string getSupportedMedia();

    void checkDVDSize() override;
    // Throws medium + " support disabled!" without DVD support, and
    // "No " + medium + " writer available!" when no writer writes it.
    void checkMediumSupport(const std::string& medium) override;

    // A DVD-RW or DVD+RW is blanked with the DVD writing tool; any other
    // medium as a CD.
    void run_cdrecordBlank(const std::string& mode) override;
    // Formats when asked (forced) or when a blank rewritable DVD needs it,
    // then writes the session's first track.
    void writeDVD() override;
    void run_DVDplusRW_format(bool force);
    // The medium type and blank state of the disc in the writer.
    void run_DVDplusRW_mediainfo();
};
