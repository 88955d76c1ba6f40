// Cdrecord: one run of the CD writing tool, with a parser that turns its
// console output into state: the SCSI commands it reports with their sense
// data, the medium's capacity, the progress of the tracks and the fixation.
// The parsed medium values go into the writer's medium information block
// when one is given.
//
// A Cdrecord belongs to the thread that runs it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "process/Process.h"

struct MediumInfo;

class Cdrecord : public Process {
public:
    // Program and settings as for Process; "dev=" + address is the first
    // argument.
    Cdrecord(std::string programPath, ProcessSettings settings, std::string address, MediumInfo* medium = nullptr);

    // The kind of the line just parsed.
    enum LineKind { otherLine = 0, capacityLine = 1, progressLine = 2 };

    // Reads through Process::readLine and parses the line; may throw (see
    // parseLine).
    std::optional<std::string> readLine(int timeoutSeconds) override;
    // The output grammar. Throws "can't read first writable address",
    // "may not fit", "restartWithoutMulti", "Hardware error. Try again!",
    // "Trying to use high speed medium on low speed writer." and the ultra
    // high speed sentence; the first two stop the tool before they throw.
    void parseLine(const std::string& line);

    // The first failing command's message; when none failed, "may not fit"
    // if the data may not fit on the medium, else none.
    std::optional<std::string> firstErrorMessage() const;
    std::optional<std::string> lastErrorMessage() const;
    // The message for a run that ended with a non-zero result: the first
    // failing command's, else the first of wodim's own reasons for giving up
    // ("No disk / Wrong disk!", "OPC failed.", ...), else "unknown cdrecord
    // error".
    std::string failureMessage() const;
    // The reason a line of the tool gives for giving up, if it is one.
    static std::optional<std::string> failureReason(const std::string& line);

    // Megabytes written (finished tracks and the current one) and in total.
    std::pair<int, int> progress() const { return {finishedMB_ + currentMB_, totalMB_}; }
    int fifoFill() const { return fifo_; }
    LineKind lastKind() const { return kind_; }
    bool fixatingSeen() const { return fixating_; }
    // The tool said that writing the data failed.
    bool writeFailed() const { return writeFailed_; }
    bool cannotReadTOC() const { return cannotReadTOC_; }
    bool cannotReadSessionOffset() const { return cannotReadSessionOffset_; }

    // Medium predicates of the probe, about TEST UNIT READY (operation 0).
    bool unitReady() const { return commands_[0].completions > 0; }
    bool becomingReady() const { return commands_[0].code == 4 && commands_[0].qualifier == 1; }
    bool noMediumSense() const { return commands_[0].code == 0x3A; }
    bool trayClosed() const { return trayState_ == 0; }
    bool noMediumTrayOpen() const { return noMedium_ && trayState_ == 1; }
    int trayState() const { return trayState_; }

    void allowOverburn() { overburnAllowed_ = true; }
    // Seconds the fixation is expected to take (150 until the writing speed
    // is known).
    int estimatedFixationSeconds() const { return fixationSeconds_; }

private:
    struct Command {
        int key = -1;
        int code = 0;
        int qualifier = 0;
        std::string message;
        int completions = 0;
    };
    void startWriting(const std::string& line, int speed);

    MediumInfo* medium_;
    std::array<Command, 256> commands_{};
    int firstFailing_ = -1;
    int current_ = -1;
    int lastFailing_ = -1;
    int senseKey_ = 0;
    int senseCode_ = 0;
    int senseQualifier_ = 0;
    bool cannotReadTOC_ = false;
    bool cannotReadSessionOffset_ = false;
    bool fixating_ = false;
    bool mayNotFit_ = false;
    bool noMedium_ = false;
    int trayState_ = -1;
    LineKind kind_ = otherLine;
    int fifo_ = 100;
    int finishedMB_ = 0;
    int currentMB_ = 0;
    int totalMB_ = 0;
    bool overburnAllowed_ = false;
    int fixationSeconds_ = 150;
    std::optional<std::string> toolMessage_;
    std::string errnoText_;  // of the last "wodim: <error text>. " line
    bool writeFailed_ = false;
};

// Lead-in plus lead-out of a first session and of a following one, in
// sectors.
constexpr int firstSessionOverhead = 11250;
constexpr int nextSessionOverhead = 6750;

// Seconds the fixation takes at `speed` (seventy-five sectors a second at
// single speed; a rewritable medium takes longer).
int fixationEstimate(bool firstSession, bool erasable, int speed);
// Seconds the blanking takes: `blocksTotal` of the medium, 0 when unknown.
int blankingEstimate(const std::string& mode, long blocksTotal, int speed);
// The "capacity total current free" hint of a capacity line, in kilobytes.
std::string capacityHint(const MediumInfo& medium);
