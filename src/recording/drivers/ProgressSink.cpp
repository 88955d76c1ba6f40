/*
 * Builds the compound reports from the sink's single operations, so overriding those is enough to
 * receive them.
 */
#include "recording/drivers/ProgressSink.h"

#include <cstdio>
#include <ctime>

void ProgressSink::reportPercent(double percent) {
    hint(percentDoneHint(percent));
    // The cast cuts the fraction off: 99.9 is recorded as 99.
    percentDone(static_cast<int>(percent));
}

void ProgressSink::startStep(int state) {
    fifoFill(100);
    percentDone(0);
    writerState(state);
    startTime(std::time(nullptr));
}

std::string percentDoneHint(double percent) {
    char text[64];
    std::snprintf(text, sizeof text, "percentDone %f", percent);
    return text;
}

std::string percentDoneHint(int percent) { return "percentDone " + std::to_string(percent); }
