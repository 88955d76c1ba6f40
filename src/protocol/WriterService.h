// What the end of an order means for the writer it ran on: the writer's
// health figures, and taking it out of service after too many drive or
// medium failures in a row (the limit is outOfServiceFailures).
#pragma once

#include <cstdint>
#include <string>

struct WriterOutcome {
    int writer = -1;
    std::string result;       // "OK" or the error message
    int64_t bytes = 0;
    int64_t seconds = 0;      // the writer's time for the order
    int32_t askedSpeed = 0;
    bool dvd = false;
    // False while a verification of the disc is still to come: a good disc
    // then ends a run of failures only once it is verified.
    bool final = true;
};

void noteWriterOutcome(const WriterOutcome& outcome);
// The disc of a copy passed its verification.
void noteWriterVerified(int writer);
