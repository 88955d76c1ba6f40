/*
 * Follows a run of the CD writing tool through its printed lines and keeps what they reveal about
 * the medium, the SCSI commands, the megabytes written and the cause of a failure. A line is
 * parsed before the caller gets it, and some lines end the run there with an exception. The parser
 * carries state from line to line: a "CDB:" line selects the current command, and the sense lines
 * after it are charged to that command. Medium facts go straight into the caller's MediumInfo,
 * which may be null. Estimates for fixating and blanking are computed from the same figures.
 */
#include "recording/drivers/Cdrecord.h"

#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Words.h"
#include "recording/CdrecordArgs.h"
#include "recording/WriterStatus.h"

namespace {

// Overhead of lead-in and lead-out for the medium's next session.
int sessionOverhead(const MediumInfo& medium) {
    // Equal counts are taken to mean that the whole medium is still free, so the next session is
    // its first.
    return medium.blocksCurrent == medium.blocksTotal ? firstSessionOverhead : nextSessionOverhead;
}

}  // namespace

int fixationEstimate(bool firstSession, bool erasable, int speed) {
    if (speed <= 0) speed = 1;
    int overhead = firstSession ? firstSessionOverhead : nextSessionOverhead;
    // At 75 blocks a second for single speed, an overhead of 6750 blocks lasts 90 seconds. At
    // speed 4 that is 22 after truncation, then 22 * 140 / 100 = 30, or 48 for an erasable medium.
    return ((overhead / 75) / speed) * (erasable ? 220 : 140) / 100;
}

// Returns seconds with a fifth added as reserve. A fast mode at speed 4 gives 240 / 4 + 9 = 69,
// then 82; a full blanking of 336000 blocks at speed 4 gives 4480 / 4 + 9 = 1129, then 1354. With
// an unknown size the result is 5760 whatever the speed.
int blankingEstimate(const std::string& mode, long blocksTotal, int speed) {
    if (speed <= 0) speed = 1;
    long estimate;
    if (contains(mode, "fast"))
        estimate = 240 / speed + 9;
    else if (blocksTotal > 0)
        estimate = (blocksTotal / 75) / speed + 9;
    else
        estimate = 4800;
    return static_cast<int>(estimate * 12 / 10);
}

std::string capacityHint(const MediumInfo& medium) {
    // Blocks become 512-byte units and, halved, KiB: with 2048-byte sectors the factor is 4, so
    // 1000 blocks print as 2000.
    long long factor = medium.sectorSize / 512;
    long long freeBlocks = medium.blocksRemaining - sessionOverhead(medium);
    // The overhead can exceed what remains on a nearly full medium; the hint then shows 0 rather
    // than a negative size.
    if (freeBlocks < 0) freeBlocks = 0;
    char text[128];
    std::snprintf(text, sizeof text, "capacity %lld %lld %lld", static_cast<long long>(medium.blocksTotal) * factor / 2,
                  static_cast<long long>(medium.blocksCurrent) * factor / 2, freeBlocks * factor / 2);
    return text;
}

Cdrecord::Cdrecord(std::string programPath, ProcessSettings settings, std::string address, MediumInfo* medium)
    : Process(std::move(programPath), std::move(settings)), medium_(medium) {
    addArg(std::string_view(cdrecordDevArg(address)));
}

std::optional<std::string> Cdrecord::readLine(int timeoutSeconds) {
    std::optional<std::string> line = Process::readLine(timeoutSeconds);
    // An exception from parseLine() leaves through here, so the caller never receives the line
    // that caused it.
    if (line) parseLine(*line);
    return line;
}

void Cdrecord::parseLine(const std::string& line) {
    // The tests below run in order and most matches return at once, so a line that matches early
    // never reaches the search for a failure reason at the end.
    kind_ = otherLine;
    const char* text = line.c_str();
    int a = 0, b = 0, c = 0, d = 0;
    unsigned int x = 0, y = 0, z = 0;

    long total = 0, current = 0, remaining = 0;
    if (std::sscanf(text, "Blocks total: %ld Blocks current: %ld Blocks remaining: %ld", &total, &current,
                    &remaining) == 3) {
        if (medium_) {
            medium_->blocksTotal = total;
            medium_->blocksCurrent = current;
            medium_->blocksRemaining = remaining;
        }
        kind_ = capacityLine;
        return;
    }
    if (contains(line, "Cannot read first writable address"))
        throw Exception(std::string("can't read first writable address"));
    if (contains(line, "Cannot read session offset")) {
        cannotReadSessionOffset_ = true;
        return;
    }
    if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        cannotReadTOC_ = true;
        return;
    }
    if (std::sscanf(text, "CDB: %x", &x) == 1) {
        // The first byte of the command block is the SCSI opcode and indexes commands_, so larger
        // values must not get through.
        if (x <= 255) {
            current_ = static_cast<int>(x);
            // Cleared, not unset: a command that finishes without a sense
            // report completed cleanly.
            Command& command = commands_[x];
            command.key = 0;
            command.code = 0;
            command.qualifier = 0;
            command.message.clear();
        } else {
            // With no current command, the finish and sense lines that follow are charged to none.
            current_ = -1;
        }
        return;
    }
    if (line.starts_with("cmd finished")) {
        if (current_ >= 0) {
            Command& command = commands_[current_];
            // A sense report since the "CDB:" line has left nonzero values here, so a failed
            // command does not count as completed.
            if (command.key == 0 && command.code == 0 && command.qualifier == 0) ++command.completions;
        }
        return;
    }
    if (std::sscanf(text, "Current Secsize: %d", &a) == 1) {
        if (medium_) medium_->sectorSize = a;
        return;
    }
    if (line.starts_with("Fixating...")) {
        fixating_ = true;
        return;
    }
    if (contains(line, "Is erasable")) {
        if (medium_) medium_->erasable = 1;
        return;
    }
    if (contains(line, "Is not erasable")) {
        if (medium_) medium_->erasable = 0;
        return;
    }
    if (contains(line, "Last chance to quit")) {
        // The fit warning was merely noted when it came; this is where it takes effect. The tool
        // is terminated before the throw so that it cannot go on to write.
        if (mayNotFit_) {
            terminate();
            throw Exception(std::string("may not fit"));
        }
        // For a medium known to be multi-session, 11249 remaining blocks trigger the restart and
        // 11250 let the write go on. The exception text is a signal to begin again with the disc
        // closed, not a message for the user.
        if (medium_ && medium_->singleSession == 0 && medium_->blocksRemaining <= 11249) {
            terminate();
            throw Exception(std::string("restartWithoutMulti"));
        }
        return;
    }
    if (std::sscanf(text, "Manuf. index: %d", &a) == 1) {
        if (medium_) medium_->manufacturerIndex = a;
        return;
    }
    if (contains(line, "may not fit on current disk")) {
        // With overburning allowed the warning has no effect.
        mayNotFit_ = !overburnAllowed_;
        return;
    }
    if (std::sscanf(text, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
        // The first nonzero third byte settles the state by its lowest bit: 0x71 gives 1, 0x70
        // gives 0. Later mode sense lines do not change it.
        if (trayState_ < 0 && static_cast<int>(z) > 0) trayState_ = static_cast<int>(z & 1);
        return;
    }
    if (contains(line, "Re-load disk and hit <CR>")) throw Exception(std::string("Hardware error. Try again!"));
    if (std::sscanf(text, "Sense Code: %x Qual %x", &x, &y) == 2) {
        senseCode_ = static_cast<int>(x);
        senseQualifier_ = static_cast<int>(y);
        if (current_ >= 0) {
            // The first failing opcode is set once, while the last one moves on with every sense
            // code charged to a command.
            if (firstFailing_ < 0) firstFailing_ = current_;
            lastFailing_ = current_;
            Command& command = commands_[current_];
            // The key comes from an earlier "Sense Key:" line, so it has to be parsed before the
            // code that it belongs to.
            command.key = senseKey_;
            command.code = senseCode_;
            command.qualifier = senseQualifier_;
            size_t open = line.find('(');
            if (open != std::string::npos) {
                size_t close = line.find(')', open + 1);
                // "(medium not present)" yields the words between the parentheses. Without a
                // closing one the rest of the line is taken, and either way at most 45 characters
                // are kept.
                std::string message = line.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                                         : close - open - 1);
                command.message = message.substr(0, 45);
            } else {
                command.message.clear();
            }
            // Opcode 0 is TEST UNIT READY and code 0x3A means that no medium is present. Qualifier
            // 1 reports the tray closed and 2 open, which replaces a state taken from mode sense
            // data.
            if (current_ == 0 && senseCode_ == 0x3A) {
                noMedium_ = true;
                if (senseQualifier_ == 1) trayState_ = 0;
                if (senseQualifier_ == 2) trayState_ = 1;
            }
        }
        return;
    }
    if (std::sscanf(text, "Sense Key: %x", &x) == 1) {
        senseKey_ = static_cast<int>(x);
        return;
    }
    if (std::sscanf(text, "Starting to write CD/DVD at speed %d", &a) == 1) {
        startWriting(line, a);
        return;
    }
    if (std::sscanf(text, "Track %d: audio %d", &a, &b) == 2 || std::sscanf(text, "Track %d: data %d", &a, &b) == 2) {
        // These lines announce track sizes, which add up to the total for the whole session.
        totalMB_ += b;
        return;
    }
    int values = std::sscanf(text, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
    if (values >= 3) {
        kind_ = progressLine;
        // A track's last line moves its size into the finished sum. With tracks of 40 and 30 MB,
        // "40 of 40" leaves 40 finished and 0 current, and "10 of 30" then makes 50 together.
        if (b == c) {
            finishedMB_ += b;
            currentMB_ = 0;
        } else {
            currentMB_ = b;
        }
        // A progress line without a fifo figure counts as a full fifo.
        fifo_ = values >= 4 ? d : 100;
        return;
    }
    if (contains(line, "Trying to use high speed medium on low speed writer."))
        throw Exception(std::string("Trying to use high speed medium on low speed writer."));
    // wodim splits this message over two lines; the reason is the whole
    // sentence.
    if (contains(line, "Trying to use ultra high speed")) {
        std::string grade = contains(line, "speed+") ? "ultra high speed+" : "ultra high speed";
        throw Exception("Trying to use " + grade + " medium on a writer which is not compatible with " + grade +
                        " media.");
    }
    // There is no return here, so the same line can still supply the failure reason below.
    if (contains(line, "A write error occured.") || contains(line, "write track data: error after")) writeFailed_ = true;
    // "wodim: Permission denied. " before "Cannot open SCSI driver!": the
    // reason of the reason.
    if (line.starts_with("wodim: ") && line.ends_with(". ") && line.size() > 9)
        errnoText_ = line.substr(7, line.size() - 9);
    // The first reason found stays. The errno text is added only if its line came earlier, as the
    // reason is not revisited.
    if (!toolMessage_) {
        toolMessage_ = failureReason(line);
        if (toolMessage_ && contains(*toolMessage_, "Cannot open SCSI driver") && !errnoText_.empty())
            *toolMessage_ += " (" + errnoText_ + ")";
    }
}

void Cdrecord::startWriting(const std::string& line, int speed) {
    if (!medium_) return;
    // Zero is replaced because the speed is stored for later use.
    if (speed == 0) speed = 1;
    medium_->writingSpeed = speed;
    if (contains(line, "multi session")) medium_->singleSession = 0;
    if (contains(line, "single session")) medium_->singleSession = 1;
    // The session kind must be judged from the block counts as they stand when writing starts,
    // since the overhead chosen here also decides which fixation time is estimated.
    int overhead = sessionOverhead(*medium_);
    fixationSeconds_ = fixationEstimate(overhead == firstSessionOverhead, medium_->erasable != 0, speed);
}

std::optional<std::string> Cdrecord::firstErrorMessage() const {
    // The message may be empty yet still counts as a value, so the fit warning is reported only
    // when no command has failed.
    if (firstFailing_ >= 0) return commands_[firstFailing_].message;
    if (mayNotFit_) return std::string("may not fit");
    return std::nullopt;
}

std::optional<std::string> Cdrecord::lastErrorMessage() const {
    if (lastFailing_ >= 0) return commands_[lastFailing_].message;
    return std::nullopt;
}

std::string Cdrecord::failureMessage() const {
    // A failing command without a text in parentheses would leave the user
    // with an empty error.
    std::optional<std::string> message = firstErrorMessage();
    // The message of the first failing command wins, then the first reason the tool printed.
    // Repeating an opcode clears its stored message, which also leads to the second choice.
    if (message && !message->empty()) return *message;
    if (toolMessage_) return *toolMessage_;
    return std::string("unknown cdrecord error");
}

std::optional<std::string> Cdrecord::failureReason(const std::string& line) {
    // The messages with which wodim gives up without a failing SCSI command
    // of its own (or before it names one).
    static const char* const reasons[] = {
        "Cannot open SCSI driver",
        "No disk / Wrong disk!",
        "Sorry, no CD/DVD-Drive found on this target.",
        "Sorry, no supported CD/DVD-Recorder found on this target.",
        "OPC failed.",
        "Power Calibration error",
        "Cannot blank disk, aborting.",
        "Cannot fixate disk.",
        "A write error occured.",
        "Could not write Lead-in.",
        "Cannot open new session.",
        "Cannot open next track.",
        "Data does not fit on current disk.",
        "CD/DVD-Recorder not ready.",
        "The current problem looks like a buffer underrun.",
        "Write error (Fatal Error/Time out)",
        "Cannot send SCSI cmd via ioctl",
        "Probably trying to use ultra high speed",
        "You may have used an ultra low speed medium on a high speed writer.",
    };
    for (const char* reason : reasons) {
        // Table order decides when a line holds several of the reasons, not their position in the
        // line. "wodim: OPC failed." returns "OPC failed.".
        size_t at = line.find(reason);
        if (at == std::string::npos) continue;
        // From the message on: the program's name before it is no reason.
        std::string text = line.substr(at);
        while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
        return text;
    }
    return std::nullopt;
}
