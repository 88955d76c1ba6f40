// Cdrdao: one run of the CD copy tool, with a parser of its progress lines,
// and the on-the-fly copy from a source drive to the writer.
//
// A Cdrdao belongs to the thread that runs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process/Process.h"
#include "recording/drivers/ProgressSink.h"
#include "recording/drivers/ToolSetup.h"

struct MediumInfo;

class Cdrdao : public Process {
public:
    Cdrdao(std::string programPath, ProcessSettings settings, MediumInfo* medium = nullptr);

    std::optional<std::string> readLine(int timeoutSeconds) override;
    void parseLine(const std::string& line);

    bool progressLine() const { return progress_; }
    int bufferFill() const { return bufferFill_; }
    int writtenMB() const { return writtenMB_; }
    int totalMB() const { return totalMB_; }
    // The first "ERROR:" line: why a failing run failed.
    const std::optional<std::string>& firstError() const { return firstError_; }

private:
    MediumInfo* medium_;
    bool progress_ = false;
    int bufferFill_ = 100;
    int writtenMB_ = 0;
    int totalMB_ = 0;
    bool inData_ = true;  // not in a lead-in or lead-out
    std::optional<std::string> firstError_;
};

struct CdrdaoCopyOptions {
    std::vector<std::string> cdrdaoArgs;  // words of cdrdaoArgs
    bool simulate = false;                // setLaserOff, or laser off
    int speed = 1;                        // session speed above 0, else defaultSpeed
    std::string sourceAddress;            // the source drive's device address
    std::string address;                  // the writer's device address
};

std::vector<std::string> cdrdaoCopyArgs(const CdrdaoCopyOptions& options);

// Copies the CD in the source drive to the writer; a failing copy throws
// the tool's first "ERROR:" line, or "cdrdao failed" when it printed none.
void runCdrdaoCopy(const ToolSetup& cdrdao, const CdrdaoCopyOptions& options, MediumInfo& medium,
                   ProgressSink& sink);
