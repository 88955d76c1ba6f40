// ProgressSink: how a tool driver reports to whoever runs it. The drivers
// know nothing of connections or writer queues; the order steps implement
// this interface, turn hints and tool lines into protocol lines and keep the
// writer's status record current. Every operation has an empty default so
// that a caller overrides only what it needs.
//
// A sink is used by the one thread that runs the driver.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

class ProgressSink {
public:
    virtual ~ProgressSink() = default;

    // A "HINT" line for the client ("percentDone 50", "fixating", ...).
    virtual void hint(const std::string& /*text*/) {}
    // One output line of a tool, with the tag it is shown under
    // ("CDRECORD", "MKISOFS", "Kilnverify").
    virtual void toolLine(std::string_view /*tag*/, const std::string& /*line*/) {}

    // The writer's status record: state (a WriterState), percent done and
    // fifo fill.
    virtual void writerState(int /*state*/) {}
    virtual void percentDone(int /*percent*/) {}
    virtual void fifoFill(int /*percent*/) {}
    // When the step that writes the medium started (seconds since the epoch).
    virtual void startTime(time_t /*when*/) {}

    // Asked after each line of a run that the client may stop (verify).
    virtual bool cancelRequested() { return false; }

    // A measured percentage: its hint and the whole percent of the record.
    void reportPercent(double percent);
    // The start of a step that writes or blanks the medium: the record shows
    // `state` at 0 percent with a full fifo, started now.
    void startStep(int state);
};

// The "percentDone" hint: "percentDone 3.410000" for a measured percentage,
// "percentDone 50" for a whole one.
std::string percentDoneHint(double percent);
std::string percentDoneHint(int percent);
