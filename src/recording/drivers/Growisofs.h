// DVD writing: growisofs (data directories through the image builder, image
// files, quick and full blanking), dvd+rw-format and dvd+rw-mediainfo, with
// their argument lists and output grammars.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recording/drivers/ImageBuilder.h"
#include "recording/drivers/ProgressSink.h"
#include "recording/drivers/ToolSetup.h"

struct MediumInfo;

// A DVD's assumed capacity in 2048-byte sectors.
constexpr long dvdCapacityBlocks = 2295104;
constexpr int growisofsTimeoutSeconds = 120;
constexpr int leadOutTimeoutSeconds = 300;

struct DvdWriteOptions {
    std::string device;     // the writer's reading device
    bool directory = true;  // the first track is a data directory (else an image file)
    std::string imagePath;  // image track
    std::string sessionDir; // data track: looked at for VIDEO_TS
    bool blankTOC = false;
    bool format = false;
    bool blank = false;     // the medium is blank
    bool dummy = false;     // setLaserOff, or laser off
    bool overburn = false;  // overburnSupport
    int speed = 0;          // the client's speed, 0 when it set none
    bool dvdVideo = false;  // setDVDVideo
};

// Whether a DVD is formatted before it is written, and with force: always
// (forced) when the client asked for it, else (not forced) a blank DVD+RW or
// DVD-RW; none when it is written as it is.
std::optional<bool> formatBeforeWriting(bool setFormat, bool blank, const std::string& mediumType);

// The growisofs arguments before the image builder's own.
std::vector<std::string> growisofsArgs(const DvdWriteOptions& options);

// The output grammar of growisofs and of the builder it runs. Error lines
// throw; the rest turns into hints, percent and the medium's blocks.
class GrowisofsParser {
public:
    GrowisofsParser(std::string device, MediumInfo& medium, ProgressSink& sink)
        : device_(std::move(device)), medium_(medium), sink_(sink) {}

    void parseLine(const std::string& line);

    // 120 seconds, 300 once the lead-out started.
    int timeoutSeconds() const { return leadOut_ ? leadOutTimeoutSeconds : growisofsTimeoutSeconds; }
    bool inLeadOut() const { return leadOut_; }
    // growisofs reloaded the tray itself (the verify need not).
    bool trayReloaded() const { return trayReloaded_; }
    // What a failing run failed of: the first failed command or write, or
    // that the data does not fit; none when no line said.
    const std::optional<std::string>& failure() const { return failure_; }
    // The first other ":-(" line.
    const std::optional<std::string>& complaint() const { return complaint_; }

private:
    void showPercent(double percent);

    std::string device_;
    MediumInfo& medium_;
    ProgressSink& sink_;
    bool leadOut_ = false;
    bool trayReloaded_ = false;
    bool rebasing_ = false;
    std::optional<double> base_;
    std::optional<double> shownPercent_;  // the highest percent of this step
    std::optional<std::string> failure_;
    std::optional<std::string> complaint_;
    bool tooLarge_ = false;
};

// Writes a DVD. For a data directory `image` describes the session (its
// medium type must be a DVD type) and the builder is `mkisofsPath`, handed
// to growisofs in MKISOFS. Returns whether growisofs reloaded the tray.
bool runGrowisofs(const ToolSetup& growisofs, const DvdWriteOptions& options, ImageRequest* image,
                  const std::string& mkisofsPath, MediumInfo& medium, ProgressSink& sink);

// Blanks a DVD-RW or DVD+RW: mode "all" overwrites it with zeros, any other
// writes an empty session from `emptyDir`, which is created (mode 0700) when
// missing and must be an empty directory of its own, not a link.
std::vector<std::string> dvdBlankArgs(const std::string& device, const std::string& mode, const std::string& emptyDir,
                                      bool dummy, int speed);
void runDvdBlank(const ToolSetup& growisofs, const std::string& device, const std::string& mode,
                 const std::string& emptyDir, bool dummy, int speed, MediumInfo& medium, ProgressSink& sink);

// dvd+rw-format: "-force" when forced, the device. A failure is only
// logged.
std::vector<std::string> dvdFormatArgs(const std::string& device, bool force);
void runDvdFormat(const ToolSetup& format, const std::string& device, bool force, ProgressSink& sink);

// dvd+rw-mediainfo: the medium type and blank state of the disc.
struct DvdMediumReport {
    std::string mediumType;  // empty when the tool named none
    bool blank = false;
};
void parseMediainfoLine(const std::string& line, DvdMediumReport& report, bool& trackStateSeen);
void runDvdMediainfo(const ToolSetup& mediainfo, const std::string& device, MediumInfo& medium);
