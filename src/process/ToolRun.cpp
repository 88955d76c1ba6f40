/*
 * Runs one tool to its end under a single deadline and gathers its merged output in memory. A tool
 * that overruns the time or the line limit gets a text in `failure`, which marks the output as
 * stopped and leads to terminate(). The throwing variant turns that mark into an Exception for
 * callers that cannot use partial output.
 */
#include "process/ToolRun.h"

#include <algorithm>
#include <chrono>

#include "base/Exception.h"
#include "base/Log.h"

ToolOutput runTool(const std::string& program, const std::vector<std::string>& args,
                   const ProcessSettings& settings, const ToolRunLimits& limits) {
    ToolOutput output;
    ProcessSettings quick = settings;
    // A hung tool is stopped; it gets a short grace period only.
    quick.terminateGraceMs = std::min(quick.terminateGraceMs, 2000);
    Process process(program, quick);
    process.addArgs(args);
    try {
        process.start(std::nullopt, false);
    } catch (const Exception& e) {
        Log::write(1, "Cannot start " + program + ": " + e.message());
        // `failure` stays empty here, so stopped() is false and runToolOrThrow() returns this
        // output too; callers must look at `result`.
        output.result = process.getResult();
        return output;
    }
    process.closeInput();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.timeoutSeconds);
    try {
        while (true) {
            // Rounded up because readLine() takes 0 as "wait for ever": 0.4 s left gives 1, while
            // a passed deadline gives 0 or less and throws here.
            auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
            if (left < 1) throw Exception(std::string("timeout"));
            std::optional<std::string> line = process.readLine(static_cast<int>(left));
            if (!line) break;
            // Checked after reading, so a tool that prints exactly maxLines lines still passes;
            // the line beyond is dropped.
            if (output.lines.size() >= limits.maxLines) {
                output.failure = "printed more than " + std::to_string(limits.maxLines) + " lines";
                break;
            }
            output.lines.push_back(std::move(*line));
        }
    } catch (const Exception& e) {
        if (!isTimeout(e)) throw;
        output.failure = "did not finish within " + std::to_string(limits.timeoutSeconds) +
                         (limits.timeoutSeconds == 1 ? " second" : " seconds");
    }
    if (output.stopped()) {
        Log::write(1, program + " " + output.failure + ", stopping it");
        process.terminate();
    }
    output.result = process.getResult();
    return output;
}

ToolOutput runToolOrThrow(const std::string& program, const std::vector<std::string>& args,
                          const ProcessSettings& settings, const ToolRunLimits& limits, const std::string& label,
                          const std::string& help) {
    ToolOutput output = runTool(program, args, settings, limits);
    if (output.stopped()) throw Exception("\"" + label + "\" " + output.failure, help);
    return output;
}
