// The image of a session streamed to the client sector by sector
// ("createImage"). The builder writes a fresh image of the session alone on
// its standard output (ImageTarget::Client) and its messages on a pipe of
// their own; files the client has itself are only announced by their
// marker sectors and not sent.
#pragma once

#include <string>

#include "recording/drivers/ImageBuilder.h"
#include "recording/drivers/ProgressSink.h"
#include "recording/drivers/ToolSetup.h"

class ImageStreamSink : public ProgressSink {
public:
    // Sector `number` (1-based, skipped sectors counted) of the image: the
    // reply "sector <number>" and then its 2048 bytes.
    virtual void sector(long number, const char* bytes) = 0;
    // A marker: the client inserts that file's `size` bytes itself.
    virtual void fileMarker(long long size, const std::string& name) = 0;
};

constexpr int imageSectorSize = 2048;

// A marker sector: "///... " <size> " " <name> " *". Fills size and name
// only when the sector is one.
bool parseFileMarker(const char* sector, long long& size, std::string& name);

// Builds and streams the image; builder messages go to the sink as
// "MKISOFS" tool lines and "percentDone" hints. Data beyond
// `transferLimitMB` throws the owner's limit message; 120 seconds without
// anything from the builder throw "mkisofs timeout", a failing builder
// "can't make CD-image". Returns the number of sectors.
long streamImage(const ToolSetup& mkisofs, ImageRequest& request, long transferLimitMB, ImageStreamSink& sink);
