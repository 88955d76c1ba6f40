// The recording runs of the CD writing tool: writing a session (data on the
// fly from the image builder, an image file, audio tracks or files as
// tracks), blanking a rewritable medium and copying a CD from a reading
// drive. Each takes its inputs as plain values, keeps the writer's medium
// block current and reports through a ProgressSink.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recording/drivers/ImageBuilder.h"
#include "recording/drivers/ProgressSink.h"
#include "recording/drivers/ToolSetup.h"

struct MediumInfo;

// The options common to the writing runs, resolved by the caller from the
// session's options and the configuration.
struct CdWriteOptions {
    std::string address;                    // the writer's device address
    std::vector<std::string> cdrecordArgs;  // words of cdrecordArgs
    bool overburn = false;                  // setOverburn, honoured (overburnSupport)
    std::vector<std::string> overburnArgs;  // words of overburnSupportArgs
    bool dao = false;                       // setDAO
    bool wantsTAO = false;                  // cdrecordWantsTAO
    bool burnFree = false;                  // useBurnFree and the writer reports BURN-Free
    bool dummy = false;                     // setLaserOff, or laser off
    std::optional<int> gracetime;           // only when it differs from its default
    bool closeCD = false;                   // setCloseCD; a full medium switches it on
    int speed = 1;                          // session speed above 0, else defaultSpeed
};

struct CdTracks {
    enum Kind {
        onTheFly,   // a data directory, the image builder feeds standard input
        imageFile,  // a data directory built before into the writer's image file
        audio,      // ".wav" tracks
        files,      // any other files, each a data track
    };
    Kind kind = onTheFly;
    long scheduledExtents = 0;       // onTheFly: measured by the builder
    std::string imagePath;           // imageFile: the writer's image file
    bool cdText = false;             // audio: the session carries CD-TEXT
    std::vector<std::string> paths;  // audio, files: every track file in order
};

// The image builder started for an on-the-fly write.
struct OnTheFlySource {
    ToolSetup builder;     // the image builder's program and log
    ImageRequest request;  // the session's image (imageOnTheFly on, CD medium)
    // setSchedulerPath: run with pid, "RR", "97" when the server may not
    // raise the builder's priority itself; empty for none.
    std::string schedulerProgram;
};

// The argument lists (without the program path).
std::vector<std::string> cdrecordWriteArgs(const CdWriteOptions& options, const CdTracks& tracks);
std::vector<std::string> cdrecordBlankArgs(const std::string& address, const std::string& mode,
                                           std::optional<int> gracetime, int speed);
std::vector<std::string> cdrecordCopyArgs(const CdWriteOptions& options, const std::string& sourceDevice);

// One write attempt. Throws the tool's failure ("may not fit",
// "restartWithoutMulti", the first failing command's message, "unknown
// cdrecord error", "cdrecord timeout", ...).
void runCdrecordOnce(const ToolSetup& cdrecord, const CdWriteOptions& options, const CdTracks& tracks,
                     OnTheFlySource* source, MediumInfo& medium, ProgressSink& sink);
// Writes the session: a medium without room for another session makes the
// write start again with closeCD switched on (the caller keeps that for the
// session); "perhaps a DVD+RW" becomes "Invalid medium!".
void runCdrecord(const ToolSetup& cdrecord, CdWriteOptions& options, const CdTracks& tracks, OnTheFlySource* source,
                 MediumInfo& medium, ProgressSink& sink);
// Blanks a rewritable medium; progress is estimated from the mode, the
// medium's size and speed. On success the medium is blank.
void runCdrecordBlank(const ToolSetup& cdrecord, const std::string& address, const std::string& mode,
                      std::optional<int> gracetime, int speed, MediumInfo& medium, ProgressSink& sink);
// Copies the CD in the source drive (its reading device) on the fly.
void runCdrecordCopy(const ToolSetup& cdrecord, const CdWriteOptions& options, const std::string& sourceDevice,
                     MediumInfo& medium, ProgressSink& sink);

constexpr int cdrecordTimeoutSeconds = 3600;
constexpr int maxFixationTicks = 600;
