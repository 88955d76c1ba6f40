#include "recording/drivers/ProgressSink.h"

#include <cstdio>

void ProgressSink::reportPercent(double percent) {
    hint(percentDoneHint(percent));
    percentDone(static_cast<int>(percent));
}

std::string percentDoneHint(double percent) {
    char text[64];
    std::snprintf(text, sizeof text, "percentDone %f", percent);
    return text;
}

std::string percentDoneHint(int percent) { return "percentDone " + std::to_string(percent); }
