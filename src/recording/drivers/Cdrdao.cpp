/*
 * Runs a CD copy and turns the tool's output into progress reports. The copy loop pulls lines
 * through an overridden read that parses each one first, so the progress flag and megabyte figures
 * it checks belong to the line just returned. Whether a track or a lead-in or lead-out is being
 * written is remembered between lines, as is the first error, which becomes the exception text if
 * the tool ends with a nonzero result.
 */
#include "recording/drivers/Cdrdao.h"

#include <cstdio>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Words.h"
#include "recording/WriterStatus.h"

Cdrdao::Cdrdao(std::string programPath, ProcessSettings settings, MediumInfo* medium)
    : Process(std::move(programPath), std::move(settings)), medium_(medium) {}

std::optional<std::string> Cdrdao::readLine(int timeoutSeconds) {
    std::optional<std::string> line = Process::readLine(timeoutSeconds);
    if (line) parseLine(*line);
    return line;
}

void Cdrdao::parseLine(const std::string& line) {
    // Cleared for each line, so progressLine() speaks for the latest line alone; the megabyte
    // figures keep their last values.
    progress_ = false;
    int a = 0, b = 0, c = 0;
    if (std::sscanf(line.c_str(), "%d DATA %d", &a, &b) == 2) {
        // Only track 1 decides this; a data track further on leaves the medium's field untouched.
        if (a == 1 && medium_) medium_->firstTrackData = 1;
        return;
    }
    if (line.starts_with("ERROR: ")) {
        // Later errors are dropped, and the kept text still carries its "ERROR: " prefix.
        if (!firstError_) {
            std::string text = line;
            while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
            firstError_ = text;
        }
        return;
    }
    // The raw driver writes lead-in and lead-out itself and counts their
    // megabytes like a track's: they are no progress of the data.
    if (line.starts_with("Writing lead-in") || line.starts_with("Writing lead-out")) {
        inData_ = false;
        return;
    }
    if (line.starts_with("Writing track ")) {
        inData_ = true;
        return;
    }
    if (!inData_) return;
    // On "(Buffers 90% 95%" the %d meets the "s" and the scan stops at 2, so the plural form is
    // tried next and takes the first figure, 90. A line without a buffer figure stays at 2 and
    // still counts as progress, with the fill taken as 100.
    int values = std::sscanf(line.c_str(), "Wrote %d of %d MB (Buffer %d", &a, &b, &c);
    // Two buffers (the program's and the drive's) on a copy.
    if (values == 2) values = std::sscanf(line.c_str(), "Wrote %d of %d MB (Buffers %d", &a, &b, &c);
    if (values >= 2) {
        progress_ = true;
        writtenMB_ = a;
        totalMB_ = b;
        bufferFill_ = values >= 3 ? c : 100;
    }
}

std::vector<std::string> cdrdaoCopyArgs(const CdrdaoCopyOptions& options) {
    std::vector<std::string> args{"copy", "-n", "--on-the-fly"};
    appendNonEmpty(args, options.cdrdaoArgs);
    if (options.simulate) args.push_back("--simulate");
    args.push_back("--speed");
    args.push_back(std::to_string(options.speed));
    args.push_back("-v");
    args.push_back("2");
    args.push_back("--source-device");
    args.push_back(options.sourceAddress);
    args.push_back("--device");
    args.push_back(options.address);
    return args;
}

void runCdrdaoCopy(const ToolSetup& cdrdao, const CdrdaoCopyOptions& options, MediumInfo& medium,
                   ProgressSink& sink) {
    sink.percentDone(0);
    sink.writerState(writerWriting);
    sink.startTime(::time(nullptr));
    Log::write(2, "Server::run_cdrdaoCopy");
    std::unique_ptr<Cdrdao> tool = cdrdao.make<Cdrdao>(&medium);
    tool->addArgs(cdrdaoCopyArgs(options));
    tool->logArgs();
    tool->start();
    while (std::optional<std::string> line = tool->readLine(0)) {
        sink.toolLine("CDRECORD", *line);
        if (!tool->progressLine()) continue;
        char text[64];
        std::snprintf(text, sizeof text, "Track 01: %d of %d", tool->writtenMB(), tool->totalMB());
        sink.hint(text);
        // Multiplying first keeps the integer division useful: 325 of 650 gives 50. A total of 0
        // is reported as 100 to avoid dividing by zero.
        sink.percentDone(tool->totalMB() == 0 ? 100 : tool->writtenMB() * 100 / tool->totalMB());
        sink.fifoFill(tool->bufferFill());
    }
    // A copy that failed must not be reported as a good disc.
    int result = tool->getResult();
    if (result != 0) {
        Log::write(1, "result of cdrdao = " + std::to_string(result));
        // Without an "ERROR: " line the text is built from the result code.
        throw Exception(tool->firstError().value_or(Process::failedText("cdrdao", result)));
    }
}
