/*
 * Runs the DVD tools as child processes and turns their output into client hints, percentages and
 * the block counts of a shared MediumInfo. For a write, growisofsArgs picks the options,
 * runGrowisofs starts the tool and passes its lines one by one to a GrowisofsParser, and the exit
 * result finally decides between success and an exception. Blanking, formatting and the medium
 * query have simpler loops of their own without that parser. Writing and blanking first reset the
 * block counts to the assumed capacity, since the later arithmetic subtracts from them.
 */
#include "recording/drivers/Growisofs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Words.h"
#include "recording/WriterStatus.h"

namespace {

// growisofs 7.1 on a failed command ("WRITE@LBA=330h", "CLOSE TRACK",
// "PERFORM OPC", ...) with its sense data, and on a failed write.
bool isFailureLine(const std::string& line) {
    return (line.starts_with(":-[ ") && contains(line, " failed with SK=")) || line.starts_with(":-( write failed");
}

// The "%lld/%lld" progress of growisofs: keeps the blocks left and returns
// the percent done.
double byteProgress(long long written, long long total, MediumInfo& medium) {
    // Blocks are 2048 bytes while the percentage is taken in kilobytes. With blocksTotal at
    // 2295104, a line "1048576000/4700372992" leaves 2295104 - 512000 = 1783104 blocks and gives
    // 102400000 / 4590208 = 22 percent, as the integer division drops the fraction.
    medium.blocksRemaining = medium.blocksTotal - written / 2048;
    // A total below one kilobyte would divide by zero.
    long long percent = total / 1024 > 0 ? (written / 1024 * 100) / (total / 1024) : 100;
    return static_cast<double>(percent);
}

// The same for the blanking runs, which have no builder beside them.
bool parseByteProgress(const std::string& line, MediumInfo& medium, ProgressSink& sink) {
    long long written = 0, total = 0;
    // Any line that does not begin with two numbers around a slash leaves the medium and the
    // client's percentage untouched.
    if (std::sscanf(line.c_str(), "%lld/%lld", &written, &total) != 2) return false;
    sink.reportPercent(byteProgress(written, total, medium));
    return true;
}

// A growisofs run starts on a disc of the assumed DVD capacity.
void startGrowisofsStep(int state, MediumInfo& medium, ProgressSink& sink) {
    sink.startStep(state);
    // These values are the base for the later counts: byteProgress subtracts from blocksTotal, and
    // the "-C" line derives blocksCurrent from it. blocksRemaining is not set here, so it keeps
    // its earlier value until a progress line or a "blocks are free" line arrives.
    medium.blocksTotal = medium.blocksCurrent = dvdCapacityBlocks;
    sink.hint("growisofs started");
}

// Throws unless the directory exists, belongs to the effective user, is not writable by group or
// others and has no entries. The checks use the opened descriptor and not the path, so they all
// concern the same directory.
void checkEmptyOwnDirectory(const std::string& dir) {
    // A directory left by an earlier run is accepted at this point; the ownership, mode and
    // content checks below apply to it just as to a new one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception("cannot create " + dir + ": " + errnoText(errno));
    // Another user must not be able to slip files (or links to the server's
    // files) onto the disc through this directory.
    UniqueFd fd(retryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st;
    // The mask 022 picks the write bits of group and others: 0700 & 022 is 0 and passes, 0775 &
    // 022 is 020 and is refused.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        throw Exception("unusable blanking directory " + dir);
    // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
    // and the UniqueFd keeps sole ownership of the original.
    DIR* listing = ::fdopendir(::dup(fd.get()));
    if (listing == nullptr) throw Exception("unusable blanking directory " + dir);
    bool empty = true;
    while (struct dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    ::closedir(listing);
    if (!empty) throw Exception("blanking directory " + dir + " is not empty");
}

}  // namespace

std::optional<bool> formatBeforeWriting(bool setFormat, bool blank, const std::string& mediumType) {
    // The explicit request is tested first, so it forces a format whatever the type or blank
    // state. Without it a DVD+R or DVD-R yields no value, and so does a rewritable disc that is
    // not blank.
    if (setFormat) return true;
    if (blank && (mediumType == "DVD+RW" || mediumType == "DVD-RW")) return false;
    return std::nullopt;
}

std::vector<std::string> growisofsArgs(const DvdWriteOptions& options) {
    std::vector<std::string> args;
    // Only a data directory on a disc that already holds something, with no request to start over,
    // is appended with -M. A blank disc or an image file takes -Z, which begins at the start of
    // the disc.
    bool append = options.directory && !options.blankTOC && !options.format && !options.blank;
    args.push_back(append ? "-M" : "-Z");
    // An image is given as one argument, "device=path". For a directory the device stands alone,
    // and the builder's arguments follow later.
    args.push_back(options.directory ? options.device : options.device + "=" + options.imagePath);
    // Started anew, a disc that is not blank may hold a filesystem, which
    // growisofs without a terminal refuses to write over unless told "tty".
    bool overwrite = options.blankTOC || options.format || (!append && !options.blank);
    // An image for a used disc gives append = false and blank = false, hence "notray,tty". A
    // directory for a blank disc also uses -Z but gets plain "notray", as there is nothing to
    // overwrite.
    args.push_back(std::string("-use-the-force-luke=notray") + (overwrite ? ",tty" : ""));
    if (options.dummy) args.push_back("-dry-run");
    if (options.overburn) args.push_back("-overburn");
    if (options.speed > 0) args.push_back("-speed=" + std::to_string(options.speed));
    // This option is meant for the image builder, so it is left out for an image file. It also
    // needs a video directory in the session, in either upper or lower case.
    if (options.dvdVideo && options.directory &&
        (isDirectory(options.sessionDir + "/VIDEO_TS") || isDirectory(options.sessionDir + "/video_ts")))
        args.push_back("-dvd-video");
    return args;
}

// The order of the tests matters, because most branches return after a match. Fatal lines throw
// first, failed commands are only remembered, and a general complaint is noted without returning,
// so that the same line can still be read as the size message below.
void GrowisofsParser::parseLine(const std::string& line) {
    if (line.starts_with(":-( unable to open64(")) throw Exception("unable to open " + device_);
    if (line.starts_with(":-(") && contains(line, "aborting...")) throw Exception(line);
    if (line.starts_with(":-[ SENSE KEY=") || line.starts_with(":-[ LBA=")) throw Exception(line);
    if (contains(line, "you most likely want to use -Z option")) throw Exception(line);
    // growisofs goes on closing the disc after such a line: its result
    // decides.
    if (isFailureLine(line)) {
        if (!failure_) failure_ = line;
        return;
    }
    // Any other complaint says more than "growisofs failed" when the run
    // fails ("media is not recognized as recordable DVD: 8").
    if (line.starts_with(":-( ") && !complaint_) complaint_ = line;
    long long freeBlocks = 0, needed = 0;
    // The search skips the ":-( " prefix, which has no colon followed by a blank, and stops behind
    // the device name. sscanf returns 2 as soon as both numbers are read and does not report
    // whether the text after them matched, which is why " to be written!" is tested separately.
    size_t colon = line.find(": ");
    if (line.starts_with(":-( ") && colon != std::string::npos && contains(line, " to be written!") &&
        std::sscanf(line.c_str() + colon, ": %lld blocks are free, %lld to be written!", &freeBlocks, &needed) == 2) {
        medium_.blocksRemaining = static_cast<long>(freeBlocks);
        // In an appended session the totals already derived from the "-C" line stay; otherwise the
        // tool's free count replaces the assumed capacity.
        if (!rebasing_) medium_.blocksTotal = medium_.blocksCurrent = static_cast<long>(freeBlocks);
        if (!failure_)
            failure_ = "data does not fit: " + std::to_string(needed) + " blocks to be written, " +
                       std::to_string(freeBlocks) + " blocks free";
        tooLarge_ = true;
        return;
    }
    // With -overburn the tool writes on regardless.
    if (tooLarge_ && line.starts_with(":-! ignoring")) {
        tooLarge_ = false;
        failure_.reset();
        return;
    }
    if (contains(line, "reloading tray")) {
        trayReloaded_ = true;
        return;
    }
    // growisofs closes the track before the session or disc; the first of
    // these lines starts the fixation.
    if (contains(line, "writing lead-out") || contains(line, "closing session") || contains(line, "closing track") ||
        contains(line, "closing disc")) {
        // After a failed write the disc is not being closed.
        if (failure_ || leadOut_) return;
        // From here on timeoutSeconds returns the longer limit, and a timeout in runGrowisofs
        // counts as a finished disc instead of an error.
        leadOut_ = true;
        // Without this reset showPercent would go on comparing with the last percentage of the
        // writing step and drop each lower value of the fixation.
        shownPercent_.reset();
        sink_.writerState(writerFixating);
        sink_.percentDone(0);
        sink_.hint("fixating");
        return;
    }
    size_t c = line.find(" -C ");
    if (c != std::string::npos) {
        long start = 0, next = 0;
        if (std::sscanf(line.c_str() + c, " -C %ld,%ld", &start, &next) == 2) {
            // The second number is where the new session begins. With the assumed 2295104 blocks,
            // "-C 16,500000" leaves blocksCurrent at 1795104. The flag set below makes the
            // builder's percentages relative to this session.
            medium_.blocksCurrent = medium_.blocksTotal - next;
            Log::write(2, std::to_string(start / 512) + " MB already in use");
            rebasing_ = true;
            return;
        }
    }
    long long written = 0, total = 0;
    if (std::sscanf(line.c_str(), "%lld/%lld", &written, &total) == 2) {
        showPercent(byteProgress(written, total, medium_));
        return;
    }

    BuilderLine said = parseBuilderLine(line);
    if (said.kind == BuilderLine::extentsWritten) {
        sink_.hint(percentDoneHint(100));
        medium_.kilobytesWritten = said.kilobytes;
        Log::write(2, "mkisofs extentsWritten = " + std::to_string(said.kilobytes / 1024) + " MB");
    } else if (said.kind == BuilderLine::amount) {
        sink_.hint("KByte " + std::to_string(said.kilobytes));
    } else if (said.kind == BuilderLine::percentage) {
        double p = said.percent;
        if (rebasing_) {
            // The builder counts the whole disc, old sessions included; the
            // client wants the progress of this session alone.
            if (!base_) base_ = said.percent;
            // The first percentage seen is the base. With a base of 40, a builder value of 70
            // becomes (70 - 40) * 100 / 60 = 50. A base of 100 would make the divisor zero, so it
            // counts as done.
            p = *base_ < 100 ? (said.percent - *base_) * 100 / (100 - *base_) : 100;
        }
        showPercent(p);
    }
}

// The first value after a reset is taken whatever it is, and an equal value is reported again.
void GrowisofsParser::showPercent(double percent) {
    // The builder's percentages and growisofs' byte counts take turns on
    // one stream and round differently: the shown percent only grows.
    if (shownPercent_ && percent < *shownPercent_) return;
    shownPercent_ = percent;
    sink_.reportPercent(percent);
}

// Throws on a timeout before the lead-out, on a fatal line and on a non-zero result. A failure the
// parser has remembered does not count by itself: it only supplies the message when the result is
// non-zero.
bool runGrowisofs(const ToolSetup& growisofs, const DvdWriteOptions& options, ImageRequest* image,
                  const std::string& mkisofsPath, MediumInfo& medium, ProgressSink& sink) {
    startGrowisofsStep(writerWriting, medium, sink);
    Log::write(3, "ServerPro::growisofs " + (options.directory ? options.sessionDir : options.imagePath));

    std::unique_ptr<Process> tool = growisofs.make();
    tool->addArgs(growisofsArgs(options));
    tool->setEnv("MKISOFS", mkisofsPath);
    if (options.directory) {
        if (image == nullptr) throw Exception(std::string("Internal error: no image for the DVD"));
        // The process handed over is growisofs, not the builder. The planned arguments land behind
        // those of growisofsArgs, and growisofs passes them on to the program named in MKISOFS.
        startMkisofs(*tool, *image);
    } else {
        tool->logArgs();
        tool->start();
    }

    GrowisofsParser parser(options.device, medium, sink);
    bool silentLeadOut = false;
    for (;;) {
        std::optional<std::string> line;
        try {
            // The limit is asked for anew before each line, so the wait grows from 120 to 300
            // seconds right after the line that starts the lead-out.
            line = tool->readLine(parser.timeoutSeconds());
        } catch (const Exception& e) {
            if (!isTimeout(e)) throw;
            tool->terminate();
            // A drive that stays silent while it closes the disc has done
            // its work.
            if (parser.inLeadOut()) {
                silentLeadOut = true;
                break;
            }
            throw Exception(std::string("growisofs timeout"));
        }
        if (!line) break;
        sink.toolLine("MKISOFS", *line);
        parser.parseLine(*line);
    }
    // The client gets kilobytes, two for each 2048-byte block: 2295104 blocks are shown as
    // 4590208.
    sink.hint("capacity " + std::to_string(medium.blocksTotal * 2) + " " + std::to_string(medium.blocksCurrent * 2) +
              " " + std::to_string(medium.blocksRemaining * 2));
    Log::write(4, "blocks0 = " + std::to_string(medium.blocksTotal) + ", blocks1 = " +
                      std::to_string(medium.blocksCurrent) + ", blocks2 = " + std::to_string(medium.blocksRemaining));
    // Stopped by us after a silent lead-out, the tool's result says nothing
    // about the disc.
    int result = tool->getResult();
    // The message is chosen from the most to the least specific: a failed command or a size
    // problem, then the first other complaint, then the general text with the result.
    if (result != 0) {
        Log::write(1, "result of growisofs = " + std::to_string(result));
        if (!silentLeadOut)
            throw Exception(parser.failure().value_or(parser.complaint().value_or(Process::failedText("growisofs", result))));
    }
    return parser.trayReloaded();
}

std::vector<std::string> dvdBlankArgs(const std::string& device, const std::string& mode, const std::string& emptyDir,
                                      bool dummy, int speed) {
    std::vector<std::string> args{"-Z"};
    if (mode == "all") {
        // This is the image form of -Z with an endless source of zeros, so the whole disc is
        // overwritten and emptyDir is not used.
        args.push_back(device + "=/dev/zero");
    } else {
        args.push_back(device);
        args.push_back(emptyDir);
    }
    args.push_back("-use-the-force-luke");
    if (dummy) args.push_back("-dry-run");
    if (speed > 0) args.push_back("-speed=" + std::to_string(speed));
    return args;
}

void runDvdBlank(const ToolSetup& growisofs, const std::string& device, const std::string& mode,
                 const std::string& emptyDir, bool dummy, int speed, MediumInfo& medium, ProgressSink& sink) {
    startGrowisofsStep(writerBlanking, medium, sink);
    Log::write(3, "DVDplusRW::run_cdrecordBlank " + mode);
    // The check comes before the tool is made, so an unusable directory ends the run with the disc
    // untouched. Mode "all" neither creates nor looks at the directory.
    if (mode != "all") checkEmptyOwnDirectory(emptyDir);
    std::unique_ptr<Process> tool = growisofs.make();
    tool->addArgs(dvdBlankArgs(device, mode, emptyDir, dummy, speed));
    tool->logArgs();
    tool->start();
    std::optional<std::string> failure;
    while (std::optional<std::string> line = tool->readLineWithin(growisofsTimeoutSeconds, "growisofs timeout")) {
        sink.toolLine("MKISOFS", *line);
        // Only the first failure line is kept, and it matters only when the result is non-zero.
        // The wait per line is a fixed 120 seconds here, without the longer lead-out limit of a
        // write.
        if (!failure && isFailureLine(*line)) failure = *line;
        parseByteProgress(*line, medium, sink);
    }
    int result = tool->getResult();
    if (result != 0) {
        Log::write(1, "result of growisofs = " + std::to_string(result));
        throw Exception(failure.value_or(Process::failedText("growisofs", result)));
    }
}

std::vector<std::string> dvdFormatArgs(const std::string& device, bool force) {
    std::vector<std::string> args;
    if (force) args.push_back("-force");
    args.push_back(device);
    return args;
}

void runDvdFormat(const ToolSetup& format, const std::string& device, bool force, ProgressSink& sink) {
    // Formatting is reported to the client under the writing state.
    sink.startStep(writerWriting);
    sink.hint("dvd-format started");
    Log::write(3, "ServerPro::run_DVDplusRW_format");
    std::unique_ptr<Process> tool = format.make();
    tool->addArgs(dvdFormatArgs(device, force));
    tool->logArgs();
    tool->start();
    while (std::optional<std::string> line =
               tool->readLineWithin(growisofsTimeoutSeconds, "run_DVDplusRW_format timeout")) {
        sink.toolLine("MKISOFS", *line);
        float percent = 0;
        // A line such as "* formatting 12.5" reports 12.5. Where no number follows the text,
        // sscanf returns less than 1 and nothing is sent.
        if (std::sscanf(line->c_str(), "* formatting %f", &percent) == 1) sink.reportPercent(percent);
    }
    int result = tool->getResult();
    if (result != 0) Log::write(1, "result of dvd+rw-format = " + std::to_string(result));
}

void parseMediainfoLine(const std::string& line, DvdMediumReport& report, bool& trackStateSeen) {
    // The longer names are tested first because "DVD-RW" also contains "DVD-R". The plus types are
    // matched along with their profile code, which keeps "1Bh, DVD+R" apart from "1Ah, DVD+RW".
    if (contains(line, "Mounted Media:")) {
        if (contains(line, "1Ah, DVD+RW"))
            report.mediumType = "DVD+RW";
        else if (contains(line, "1Bh, DVD+R"))
            report.mediumType = "DVD+R";
        else if (contains(line, "DVD-RW"))
            report.mediumType = "DVD-RW";
        else if (contains(line, "DVD-R"))
            report.mediumType = "DVD-R";
    }
    if (contains(line, "Disc status:") && contains(line, "blank")) report.blank = true;
    if (contains(line, "Track State:")) {
        // Only the first track tells whether the disc is blank. A disc that can still be appended
        // to may list a blank track after its written ones, and that must not make it count as
        // blank.
        if (!trackStateSeen && contains(line, "blank")) report.blank = true;
        trackStateSeen = true;
    }
}

void runDvdMediainfo(const ToolSetup& mediainfo, const std::string& device, MediumInfo& medium) {
    Log::write(3, "ServerPro::run_DVDplusRW_mediainfo");
    std::unique_ptr<Process> tool = mediainfo.make();
    tool->addArg(std::string_view(device));
    tool->logArgs();
    tool->start();
    DvdMediumReport report;
    bool trackStateSeen = false;
    while (std::optional<std::string> line =
               tool->readLineWithin(growisofsTimeoutSeconds, "run_DVDplusRW_mediainfo timeout"))
        parseMediainfoLine(*line, report, trackStateSeen);
    // A type known before survives when the tool names none. The blank state is always replaced,
    // and becomes 0 when no line said "blank".
    if (!report.mediumType.empty()) medium.mediumType = report.mediumType;
    medium.blankState = report.blank ? 1 : 0;
    int result = tool->getResult();
    if (result != 0) Log::write(1, "result of dvd+rw-mediainfo = " + std::to_string(result));
}
