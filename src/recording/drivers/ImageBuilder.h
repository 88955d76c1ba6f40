// The image builder (mkisofs): its argument list, assembled from the
// session's options, the configuration and the writer's state, the
// automatic El Torito set-up, and the runs that measure or write an image.
//
// Everything the assembly needs comes in an ImageRequest; the one side
// effect is the ISOLINUX set-up, which may copy the system's loader into the
// session directory.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording/drivers/BuilderOutput.h"
#include "recording/drivers/ProgressSink.h"
#include "recording/drivers/ToolSetup.h"

class Process;

// Where the image goes.
enum class ImageTarget {
    // A write order: "-o" the writer's image file, or standard output when
    // the image is built on the fly (the CD writer reads it), or the DVD
    // writing tool, which runs the builder itself (medium type DVD...).
    Writer,
    // The "createImage" command: a fresh image of the session alone on
    // standard output, whatever is in the writer: no "-o", "-C" or "-M", the
    // builder's messages on their own pipe.
    Client,
};

struct ImageRequest {
    ImageTarget target = ImageTarget::Writer;

    std::string sessionDir;  // working directory; the builder takes "."
    // Session options.
    std::string bootImage;  // relative to the session directory, "" for none
    std::string volumeID;   // "" for the default (local date and time)
    bool hfs = false;
    bool joliet = false;
    bool rockRidge = false;
    bool hideContents = false;
    bool blankTOC = false;
    std::string mediumKey;  // written into the preparer text when not empty
    std::string userName;
    std::string clientHost;

    // Configuration.
    std::vector<std::string> extraArgs;  // the words of mkisofsArgs
    bool imageOnTheFly = true;
    std::string defaultFilesDir;  // added when that directory exists
    std::string organization;
    std::string programVersion;  // the version text of the preparer field

    // Writer (ignored for ImageTarget::Client).
    std::string mediumType = "CD-R";
    std::string address;    // for "-M"
    std::string imagePath;  // for "-o"
    int blankState = -1;    // 1 blank, 0 written, -1 unknown
    long lastSessionStart = -1;  // multisession values, -1 unknown
    long nextWritableAddress = -1;
    // Reads the multisession values (msinfo) when they are needed and
    // unknown; it updates the two fields above through the reference it
    // gets. None: unknown values count as "no earlier session".
    std::function<void(ImageRequest&)> queryMultisession;

    // The system's boot loader copied for ISOLINUX set-ups.
    std::string isolinuxLoader = "/usr/lib/syslinux/isolinux.bin";
    // The time the default volume ID is made of (none: now).
    std::optional<time_t> now;

    // Descriptors the builder inherits (files of the session it reads as
    // "/dev/fd/N"), and whatever keeps them open while the request lives.
    std::vector<int> inheritedFds;
    std::shared_ptr<const void> keepOpen;
};

struct ImagePlan {
    std::vector<std::string> args;  // without the program path
    bool separateStderr = false;    // the image comes on standard output
    std::string volumeID;           // as given to the builder, to be stored in the session
};

// The argument list in its fixed order. May copy the ISOLINUX loader into
// the session; throws when the boot image lies outside the session.
ImagePlan planImage(ImageRequest& request);

// Adds the plan's arguments to `builder` (whose program is the image
// builder, or the DVD tool that runs it), logs them and starts it in the
// session directory. Returns the plan, e.g. for the volume ID.
ImagePlan startMkisofs(Process& builder, ImageRequest& request);

// Pieces of the assembly, kept apart for their own rules.
//   "-eltorito-boot", path, "-eltorito-catalog", dir + "/boot.cat", then the
//   emulation chosen by the file's size.
std::vector<std::string> elToritoArgs(const std::string& sessionDir, const std::string& bootImage);
//   The emulation word for a boot image of `size` bytes (none for floppy
//   sizes); a file that cannot be examined is given -1.
std::optional<std::string> bootEmulation(off_t size);
//   ISOLINUX found in the session and made ready: its boot options, else none.
std::vector<std::string> isolinuxArgs(const std::string& sessionDir, const std::string& systemLoader);
//   "YYYY-MM-DD HH:MM" of local time.
std::string defaultVolumeID(time_t now);
//   "Kilnserver Pro <version>", with "Key: <key>, " in front for a key,
//   at most 128 characters.
std::string preparerText(const std::string& programVersion, const std::string& mediumKey);

// What the builder reports while it runs.
struct ImageProgress {
    long scheduledExtents = 0;  // "Total extents scheduled to be written = N"
    long kilobytesWritten = 0;  // "N extents written"
};

// Parses one builder message line: sends "KByte" and "percentDone" hints,
// the percent done, and fills `progress`.
void parseMkisofsLine(const std::string& line, ImageProgress& progress, ProgressSink& sink);

// Builds (imageOnTheFly off) or measures (on: "-print-size") the image of a
// write order: state "creating image", each line as "MKISOFS" to the sink,
// 120 seconds without a line is "mkisofs timeout", a failure "can't make
// CD-image".
ImageProgress runMkisofs(const ToolSetup& tool, ImageRequest& request, ProgressSink& sink);

constexpr int mkisofsTimeoutSeconds = 120;
