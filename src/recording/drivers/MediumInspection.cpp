/*
 * Asks the CD writing tool about the drive and its disc, and moves the tray, one tool run per
 * question. makeQuery prepares a run and runQuery carries it out; the answers come either from the
 * Cdrecord object's own state afterwards or from the raw lines passed to a callback. A failed run
 * is logged and leaves the caller with its starting values, so the functions here must choose
 * those values to mean absent or blank. mediumKeyOf runs nothing and only takes a text apart.
 */
#include "recording/drivers/MediumInspection.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Words.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/Cdrecord.h"

namespace {

// Zero or less means no wait, so a ProbeTiming of zeros probes without delay.
void pauseMs(int ms) {
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
}

// Where `medium` is given, the caller must keep it alive as long as the returned object.
std::unique_ptr<Cdrecord> makeQuery(const ToolSetup& cdrecord, const std::string& address, MediumInfo* medium,
                                    std::initializer_list<std::string_view> words) {
    std::unique_ptr<Cdrecord> cd = cdrecord.make<Cdrecord>(address, medium);
    for (std::string_view w : words) cd->addArg(w);
    return cd;
}

// Runs a query to its end, each line to `eachLine` after the tool's own
// parser. The queries' failures are not reported, only logged under `name`:
// their effect is a disc that counts as absent or blank. Returns the tool's
// result, -1 when the query failed.
int runQuery(Cdrecord& cd, std::string_view name = "medium query",
             const std::function<void(const std::string&)>& eachLine = {}) {
    // An Exception thrown by the callback ends here as well, so checks that must reach the caller
    // belong after this function.
    try {
        cd.start();
        // Nobody feeds a query.
        cd.closeInput();
        while (std::optional<std::string> line = cd.readLine(0))
            if (eachLine) eachLine(*line);
        return cd.getResult();
    } catch (const Exception& e) {
        Log::write(3, std::string(name) + ": " + e.message());
        cd.terminate();
        return -1;
    }
}

}  // namespace

// A closed empty tray is given one wait and a second look, because a disc just put in may not be
// noticed yet. If the second attempt finds the same, the tray may be opened and the answer is
// true, unless the drive says it is becoming ready.
bool noDisc(const ToolSetup& cdrecord, const std::string& address, bool ejectWhenEmpty, const ProbeTiming& timing) {
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        // A new object for each attempt keeps the sense flags of an earlier run out of this
        // decision.
        std::unique_ptr<Cdrecord> cd = makeQuery(cdrecord, address, nullptr, {"-inq", "-V"});
        int result = runQuery(*cd);
        Log::trace("Server::noDisc()", "1 " + std::to_string(result));
        if (result == 0 && cd->unitReady()) return false;
        Log::trace("Server::noDisc()", "2");
        if (cd->noMediumSense() && cd->trayClosed()) {
            if (attempt == 0) {
                Log::trace("Server::noDisc()", "5");
                pauseMs(timing.noMediumWaitMs);
                continue;
            }
            if (ejectWhenEmpty) ejectSource(cdrecord, address);
        }
        Log::trace("Server::noDisc()", "3");
        if (cd->becomingReady()) {
            Log::trace("Server::noDisc()", "4");
            // With the default timing a drive that stays in this state is given 20 waits of 2
            // seconds, about 40 seconds besides the tool's own run time.
            pauseMs(timing.becomingReadyWaitMs);
            continue;
        }
        return true;
    }
    // The attempts ran out without a ready disc, which counts as none.
    return true;
}

void msinfo(const ToolSetup& cdrecord, const std::string& address, MediumInfo& medium, ProgressSink& sink) {
    std::unique_ptr<Cdrecord> cd = makeQuery(cdrecord, address, nullptr, {"-msinfo"});
    long start = 0, next = 0;
    int values = 0;
    bool first = true;
    runQuery(*cd, "msinfo", [&](const std::string& line) {
        // Only the first line is parsed, so later output cannot replace the values.
        if (first) values = std::sscanf(line.c_str(), "%ld,%ld", &start, &next);
        first = false;
    });
    if (values == 2) {
        // Thrown before the medium block is touched, which therefore keeps its earlier values.
        if (start > next) throw Exception(std::string("invalid session offset"));
    } else {
        // A line with a single number has already filled `start`, so both are reset.
        start = next = 0;
    }
    medium.lastSessionStart = start;
    medium.nextWritableAddress = next;
    char text[64];
    // A sector holds 2 kB: a next address of 11702 is reported as 23404. After a failed query the
    // hint still goes out, with zeros.
    std::snprintf(text, sizeof text, "msinfo %ld %ld", start * 2, next * 2);
    sink.hint(text);
}

bool readTOC(const ToolSetup& cdrecord, const std::string& address, MediumInfo& medium, TocVariant variant) {
    const bool keyed = variant == TocVariant::mediumKey;
    Log::write(5, keyed ? "ServerPro::readTOC() start" : "Server::readTOC() start");
    // Without a track line the start stays unknown instead of keeping the value of an earlier
    // disc.
    if (keyed) medium.lastSessionStart = -1;
    std::unique_ptr<Cdrecord> cd = makeQuery(cdrecord, address, nullptr, {"-toc"});
    // Stays true until a track line appears, so a failed query makes the disc count as blank.
    bool blank = true;
    runQuery(*cd, "readTOC", [&](const std::string& line) {
        if (line.starts_with("track:")) {
            blank = false;
            int track = 0;
            long lba = 0;
            // Each numbered track overwrites the one before, which leaves the last. A track line
            // without a number does not match and changes nothing.
            if (keyed && std::sscanf(line.c_str(), "track: %d lba: %ld", &track, &lba) == 2)
                medium.lastSessionStart = lba;
        } else if (line.starts_with("Driver flags")) {
            if (contains(line, "BURNFREE")) medium.burnFree = 1;
        }
    });
    // For a DVD in the medium-key variant the state must have been set before this call; the
    // result is then taken from that state, and unknown (-1) returns false.
    if (!keyed || !medium.mediumType.starts_with("DVD")) medium.blankState = blank ? 1 : 0;
    Log::write(5, std::string(keyed ? "ServerPro::readTOC() isBlank = " : "Server::readTOC() isBlank = ") +
                      std::to_string(medium.blankState));
    return medium.blankState == 1;
}

// The one query that hands the medium block to the tool's own parser, so it needs no callback.
void atip(const ToolSetup& cdrecord, const std::string& address, MediumInfo& medium) {
    std::unique_ptr<Cdrecord> cd = makeQuery(cdrecord, address, &medium, {"-atip"});
    runQuery(*cd);
}

void eject(const ToolSetup& cdrecord, const std::string& address) {
    std::unique_ptr<Cdrecord> probe = makeQuery(cdrecord, address, nullptr, {"-inq", "-V"});
    runQuery(*probe);
    if (probe->noMediumTrayOpen()) return;
    ejectSource(cdrecord, address);
}

void ejectSource(const ToolSetup& cdrecord, const std::string& address) {
    std::unique_ptr<Cdrecord> cd = makeQuery(cdrecord, address, nullptr, {"-eject"});
    runQuery(*cd);
}

void load(const ToolSetup& cdrecord, const std::string& address) {
    std::unique_ptr<Cdrecord> cd = makeQuery(cdrecord, address, nullptr, {"-load"});
    runQuery(*cd);
}

// "Key: AB12, Kilnserver Pro" has its colon at 3 and its comma at 9, so 4 characters from position
// 5 are taken: "AB12". No value means that the text carries no key field, an empty string that the
// field holds no usable key.
std::optional<std::string> mediumKeyOf(const std::string& preparerId) {
    if (preparerId.size() < 5 || ::strncasecmp(preparerId.c_str(), "Key: ", 5) != 0) return std::nullopt;
    size_t colon = preparerId.find(": ");
    size_t comma = preparerId.find(", ");
    if (comma == std::string::npos || comma <= colon + 2) return std::string();
    return preparerId.substr(colon + 2, comma - colon - 2);
}
