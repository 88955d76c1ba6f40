// What is in the writer: whether a disc is there and ready, its
// multisession values, its table of contents and ATIP, and the medium key in
// the preparer text; and the tray (eject, load). All run the CD writing tool
// with the writer's address except the key, which the verify tool reads
// (Verify.h, readISOHeader).
#pragma once

#include <optional>
#include <string>

#include "recording/drivers/ProgressSink.h"
#include "recording/drivers/ToolSetup.h"

struct MediumInfo;

struct ProbeTiming {
    int attempts = 20;
    int noMediumWaitMs = 1000;     // an empty closed tray, first attempt
    int becomingReadyWaitMs = 2000;
};

// True when no usable disc is in the writer. With `ejectWhenEmpty`, an
// empty closed tray is opened on the second attempt so that the user can
// put a disc in.
bool noDisc(const ToolSetup& cdrecord, const std::string& address, bool ejectWhenEmpty,
            const ProbeTiming& timing = {});

// "-msinfo": last session start and next writable address into the medium
// block (both 0 when the tool gives none), the hint "msinfo <kB> <kB>".
// Contradicting values throw "invalid session offset".
void msinfo(const ToolSetup& cdrecord, const std::string& address, MediumInfo& medium, ProgressSink& sink);

// "-toc": blank state and BURN-Free flag into the medium block. The
// medium-key variant also takes the start of the last track as the last
// session start and leaves a DVD's blank state as the DVD query set it.
// Returns whether the disc is blank.
enum class TocVariant { base, mediumKey };
bool readTOC(const ToolSetup& cdrecord, const std::string& address, MediumInfo& medium,
             TocVariant variant = TocVariant::mediumKey);

// "-atip": erasable flag and manufacturer index into the medium block.
void atip(const ToolSetup& cdrecord, const std::string& address, MediumInfo& medium);

// Opens the tray unless the probe shows it open and empty already.
void eject(const ToolSetup& cdrecord, const std::string& address);
// Opens the tray without probing (the copy source drive).
void ejectSource(const ToolSetup& cdrecord, const std::string& address);
void load(const ToolSetup& cdrecord, const std::string& address);

// The medium key in a preparer text: none when the text does not begin with
// "Key: " (in any case), else the text between the first ": " and the first
// ", " (empty when the comma comes too early or is missing).
std::optional<std::string> mediumKeyOf(const std::string& preparerId);
