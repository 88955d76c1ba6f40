/*
 * Runs the CD writing tool to write, blank or copy a disc and turns its output into progress for
 * the sink. Each run first builds an argument list, puts it on a tool process with makeCdrecord,
 * and then reads lines until the output ends and the result can be checked. An on-the-fly write
 * also starts the image builder, whose output becomes the tool's stdin while a second thread
 * drains its messages. The caller's MediumInfo is handed to the tool object and is read again for
 * hints and estimates.
 */
#include "recording/drivers/CdRecording.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Words.h"
#include "recording/CdrecordArgs.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/BuilderOutput.h"
#include "recording/drivers/Cdrecord.h"

namespace {

// Linux accepts 1 to 99 for SCHED_RR, so this is close to the top.
constexpr int builderPriority = 97;

// Raises the image builder to round-robin real-time priority, so that the
// writer's buffer never runs dry; without the right to do so the configured
// scheduling program is asked.
void raiseBuilderPriority(pid_t pid, const OnTheFlySource& source) {
    struct sched_param param {};
    param.sched_priority = builderPriority;
    if (::sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
    // Stays -1 when no scheduling program is configured, so that case is logged as a failure too.
    int result = -1;
    if (!source.schedulerProgram.empty()) {
        ToolSetup scheduler{source.schedulerProgram, source.builder.settings, std::nullopt};
        std::unique_ptr<Process> process = scheduler.make();
        process->addArg(std::string_view(std::to_string(pid)));
        process->addArg(std::string_view("RR"));
        process->addArg(std::string_view(std::to_string(builderPriority)));
        result = process->run();
    }
    // A failure here is only logged; the write goes on at the priority the builder already has.
    if (result != 0) Log::write(2, "Cannot set mkisofs scheduler to RR " + std::to_string(builderPriority));
}

// Drains the builder's messages while its image goes to the writer: a
// builder whose message pipe filled up would stop feeding the writer. The
// messages are only logged, never shown to the client.
class BuilderMessages {
public:
    explicit BuilderMessages(Process& builder) : builder_(builder), thread_([this] { drain(); }) {}
    ~BuilderMessages() {
        // The builder must be gone (so its message pipe ends) before the
        // thread can be joined.
        builder_.terminate();
        if (thread_.joinable()) thread_.join();
    }
    BuilderMessages(const BuilderMessages&) = delete;
    BuilderMessages& operator=(const BuilderMessages&) = delete;

private:
    void drain() {
        int fd = builder_.errorFd();
        BuilderMessageLines lines;
        char buffer[4096];
        int count = 0;
        for (;;) {
            // A read may end in the middle of a line; BuilderMessageLines keeps the piece until
            // the rest arrives.
            ssize_t n = readRetry(fd, buffer, sizeof buffer);
            // 0 is the end of the pipe and a negative value an error; both end the thread.
            if (n <= 0) break;
            lines.add(std::string_view(buffer, static_cast<size_t>(n)), [&count](const std::string& line) {
                Log::trace("imageOTF", "mkisofs " + std::to_string(++count));
                Log::write(5, "mkisofs: " + line);
            });
        }
        if (std::string rest = lines.takeRest(); !rest.empty()) Log::write(5, "mkisofs: " + rest);
    }

    Process& builder_;
    // Must stay declared after builder_: members are initialised in this order, and the thread
    // uses builder_ as soon as it starts.
    std::thread thread_;
};

// What the write and copy runs do with each line of the tool.
struct WriteProgress {
    // While this is set and percent is below 100, runCdrecordOnce waits only one second for a line
    // and estimates the progress itself.
    bool fixating = false;
    // Percent of the current step: of the write first, then of the fixation.
    int percent = 0;
};

// Asks the tool object about the last line read, so it must be called for each line before the
// next one is read.
void reportWriteLine(Cdrecord& cd, const std::string& line, MediumInfo& medium, ProgressSink& sink,
                     WriteProgress& state) {
    sink.toolLine("CDRECORD", line);
    if (cd.lastKind() == Cdrecord::capacityLine) {
        sink.hint(capacityHint(medium));
    } else if (cd.lastKind() == Cdrecord::progressLine) {
        auto [written, total] = cd.progress();
        char text[64];
        std::snprintf(text, sizeof text, "Track 01: %d of %d", written, total);
        sink.hint(text);
        // 150 of 600 gives 25; a total of 0 counts as done and avoids a division by zero.
        state.percent = total == 0 ? 100 : written * 100 / total;
        sink.percentDone(state.percent);
        sink.fifoFill(cd.fifoFill());
    } else if (cd.writeFailed()) {
        // wodim still closes what it wrote after a failed write; the order
        // has failed and is not shown fixating.
    } else if (line.starts_with("Fixating...")) {
        state.fixating = true;
        // The write may have left 100 here, which would keep the fixation estimate in
        // runCdrecordOnce from starting.
        state.percent = 0;
        sink.fifoFill(100);
        // The new state first: the status page never shows the write at 0%.
        sink.writerState(writerFixating);
        sink.percentDone(0);
        sink.hint("fixating");
    } else if (line.starts_with("Fixating time:")) {
        // The tool's own end of fixation. With percent at 100 the read loop goes back to the long
        // timeout.
        state.percent = 100;
        sink.percentDone(100);
        sink.hint(percentDoneHint(100));
        // When the free blocks equal the total, nothing was on the medium before this write.
        bool first = medium.blocksCurrent == medium.blocksTotal;
        Log::write(5, "Fixating speed = " + std::to_string(medium.writingSpeed) + (medium.erasable ? ", RW" : "") +
                          (first ? ", first session" : "") +
                          ", estimated = " + std::to_string(cd.estimatedFixationSeconds()));
    }
}

// Why a run with a non-zero result failed: the tool's own message, else the
// signal it was killed by.
std::string failureOf(Cdrecord& cd, int result) {
    std::string message = cd.failureMessage();
    std::optional<int> signal = Process::signalOf(result);
    // The signal replaces only the generic message; a specific message from the tool says more and
    // is kept.
    if (message == "unknown cdrecord error" && signal) return "cdrecord killed by signal " + std::to_string(*signal);
    return message;
}

// Called when the tool's output has ended. The hint about the closed disc must wait for a zero
// result, or a failed write would be reported as closed.
void finishWrite(Cdrecord& cd, const MediumInfo& medium, ProgressSink& sink) {
    if (int result = cd.getResult(); result != 0) throw Exception(failureOf(cd, result));
    if (medium.singleSession) sink.hint("CD was closed");
}

// The options that writing and copying share. Without closeCD the tool gets -multi, which leaves
// the disc open for further sessions; the second try in runCdrecord works by dropping it.
void addCommonArgs(std::vector<std::string>& args, const CdWriteOptions& options) {
    if (options.burnFree) args.push_back("driveropts=burnfree");
    if (options.dummy) args.push_back("-dummy");
    if (options.gracetime) args.push_back("gracetime=" + std::to_string(*options.gracetime));
    if (!options.closeCD) args.push_back("-multi");
    args.push_back("speed=" + std::to_string(options.speed));
    args.push_back("-v");
}

// The tool with the arguments after "dev=", which its constructor adds.
std::unique_ptr<Cdrecord> makeCdrecord(const ToolSetup& tool, const std::string& address,
                                       const std::vector<std::string>& args, MediumInfo& medium) {
    std::unique_ptr<Cdrecord> cd = tool.make<Cdrecord>(address, &medium);
    for (size_t i = 1; i < args.size(); ++i) cd->addArg(std::string_view(args[i]));
    return cd;
}

}  // namespace

// The device argument must stay first, because makeCdrecord skips element 0. The track arguments
// come last, after the options that apply to them.
std::vector<std::string> cdrecordWriteArgs(const CdWriteOptions& options, const CdTracks& tracks) {
    std::vector<std::string> args{cdrecordDevArg(options.address)};
    appendNonEmpty(args, options.cdrecordArgs);
    if (options.overburn) appendNonEmpty(args, options.overburnArgs);
    if (!options.dao && options.wantsTAO) args.push_back("-tao");
    addCommonArgs(args, options);
    switch (tracks.kind) {
        case CdTracks::onTheFly:
            // The size of a stream on stdin cannot be looked up, so the tool is told the number of
            // sectors in advance.
            args.push_back("tsize=" + std::to_string(tracks.scheduledExtents) + "s");
            // Makes the tool wait until input arrives on stdin before it opens the drive.
            args.push_back("-waiti");
            // Fills a short image up to 512 sectors: 200 scheduled extents get a padding of 312.
            if (tracks.scheduledExtents < 512) args.push_back("padsize=" + std::to_string(512 - tracks.scheduledExtents) + "s");
            args.push_back("-data");
            // Stands for stdin, to which runCdrecordOnce connects the builder's output.
            args.push_back("-");
            break;
        case CdTracks::imageFile:
            args.push_back("-data");
            args.push_back(tracks.imagePath);
            break;
        case CdTracks::audio:
            // Audio tracks must fill whole sectors of 2352 bytes; the tool adds the missing bytes.
            args.push_back("-pad");
            if (options.dao) args.push_back("-dao");
            if (tracks.cdText) {
                args.push_back("-text");
                // The tool takes the titles for CD-Text from the .inf files that belong to the
                // tracks.
                args.push_back("-useinfo");
            }
            args.insert(args.end(), tracks.paths.begin(), tracks.paths.end());
            break;
        case CdTracks::files:
            args.push_back("-data");
            args.push_back("-pad");
            args.insert(args.end(), tracks.paths.begin(), tracks.paths.end());
            break;
    }
    return args;
}

// As in the write arguments, the device must come first for makeCdrecord. A mode of "fast" becomes
// "blank=fast"; gracetime is passed only when it has a value.
std::vector<std::string> cdrecordBlankArgs(const std::string& address, const std::string& mode,
                                           std::optional<int> gracetime, int speed) {
    std::vector<std::string> args{cdrecordDevArg(address), "blank=" + mode};
    if (gracetime) args.push_back("gracetime=" + std::to_string(*gracetime));
    args.push_back("speed=" + std::to_string(speed));
    args.push_back("-v");
    return args;
}

std::vector<std::string> cdrecordCopyArgs(const CdWriteOptions& options, const std::string& sourceDevice) {
    std::vector<std::string> args{cdrecordDevArg(options.address)};
    appendNonEmpty(args, options.cdrecordArgs);
    addCommonArgs(args, options);
    // Takes the track length from the ISO file system on the source, not from the size of the
    // device, which can include sectors after the image.
    args.push_back("-isosize");
    args.push_back(sourceDevice);
    return args;
}

void runCdrecordOnce(const ToolSetup& cdrecord, const CdWriteOptions& options, const CdTracks& tracks,
                     OnTheFlySource* source, MediumInfo& medium, ProgressSink& sink) {
    sink.startStep(writerWriting);
    Log::write(2, "Server::run_cdrecord2");

    // Locals are destroyed in reverse order: the tool first, then the message thread, which still
    // needs the builder process, and the builder last. Changing the order of these declarations
    // would leave BuilderMessages with a dangling reference.
    std::unique_ptr<Process> builder;
    std::unique_ptr<BuilderMessages> messages;
    std::unique_ptr<Cdrecord> cd = makeCdrecord(cdrecord, options.address, cdrecordWriteArgs(options, tracks), medium);
    if (options.overburn) cd->allowOverburn();
    if (tracks.kind == CdTracks::onTheFly) {
        // Checked before any process is started, so the drive has not been touched when this
        // throws.
        if (source == nullptr) throw Exception(std::string("Internal error: no image source"));
        // The builder must run first, since its output has to exist before it can become the
        // tool's stdin, and stdin must be set before the tool starts.
        builder = source->builder.make();
        startMkisofs(*builder, source->request);
        raiseBuilderPriority(builder->getPid(), *source);
        cd->setStdin(builder->releaseOutput());
    }
    cd->logArgs();
    cd->start();
    if (builder) messages = std::make_unique<BuilderMessages>(*builder);

    WriteProgress state;
    int ticks = 0;
    for (;;) {
        // During fixation a timeout serves as a clock tick of one second, not as a failure.
        bool fixationWait = state.fixating && state.percent < 100;
        std::optional<std::string> line;
        try {
            line = cd->readLine(fixationWait ? 1 : cdrecordTimeoutSeconds);
        } catch (const Exception& e) {
            if (!isTimeout(e)) throw;
            // ticks counts the silent seconds of the whole fixation. When the limit is used up,
            // the next timeout ends the run like one during the write.
            if (fixationWait && ticks < maxFixationTicks) {
                ++ticks;
                int estimate = cd->estimatedFixationSeconds();
                // No usable estimate: assume four minutes, which also keeps the division below
                // from a zero divisor.
                if (estimate <= 0) estimate = 240;
                // With an estimate of 240, tick 60 gives 25 percent. Tick 240 gives 100, which
                // ends the one-second polling, and the loop then waits for the tool with the long
                // timeout.
                state.percent = std::min(100, ticks * 100 / estimate);
                sink.percentDone(state.percent);
                sink.hint(percentDoneHint(state.percent));
                if (state.percent > 99)
                    Log::write(5, "Fixating percent = " + std::to_string(state.percent));
                else
                    Log::trace("fixating", "percent = " + std::to_string(state.percent));
                continue;
            }
            // The silent tool is stopped before the order fails, so that it does not go on working
            // on the drive.
            cd->terminate();
            throw Exception(std::string("cdrecord timeout"));
        }
        // No line means that the output has ended; whether the write succeeded is decided by
        // finishWrite.
        if (!line) break;
        reportWriteLine(*cd, *line, medium, sink, state);
    }
    finishWrite(*cd, medium, sink);
}

// Tries the write a second time when the first run ends with the message "restartWithoutMulti".
// The options are taken by reference, so closeCD stays set for the caller after such a retry.
void runCdrecord(const ToolSetup& cdrecord, CdWriteOptions& options, const CdTracks& tracks, OnTheFlySource* source,
                 MediumInfo& medium, ProgressSink& sink) {
    try {
        try {
            runCdrecordOnce(cdrecord, options, tracks, source, medium, sink);
        } catch (const Exception& e) {
            if (e.message() != "restartWithoutMulti") throw;
            options.closeCD = true;
            // Starts everything afresh, including the builder: the first image stream belonged to
            // the first tool process and cannot be reused. A failure of this run is not retried.
            runCdrecordOnce(cdrecord, options, tracks, source, medium, sink);
        }
    } catch (const Exception& e) {
        // Replaces the internal text by one meant for the client; other messages pass through
        // unchanged.
        if (e.message() == "perhaps a DVD+RW") throw Exception(std::string("Invalid medium!"));
        throw;
    }
}

void runCdrecordBlank(const ToolSetup& cdrecord, const std::string& address, const std::string& mode,
                      std::optional<int> gracetime, int speed, MediumInfo& medium, ProgressSink& sink) {
    sink.fifoFill(100);
    // Set before the new state, so that a status page does not show the blanking with the
    // percentage of the previous step.
    sink.percentDone(0);
    sink.writerState(writerBlanking);
    Log::write(2, "Server::run_cdrecordBlank");
    std::unique_ptr<Cdrecord> cd = makeCdrecord(cdrecord, address, cdrecordBlankArgs(address, mode, gracetime, speed),
                                                medium);
    cd->logArgs();
    time_t start = ::time(nullptr);
    cd->start();
    for (;;) {
        std::optional<std::string> line;
        try {
            // Each second without a line leads to the estimate below. Silence does not end the run
            // here, unlike in a write.
            line = cd->readLine(1);
        } catch (const Exception& e) {
            if (!isTimeout(e)) throw;
            // A speed of 0 or less is replaced by 1 before it enters the estimate.
            int writingSpeed = medium.writingSpeed > 0 ? medium.writingSpeed : 1;
            int estimate = blankingEstimate(mode, static_cast<long>(medium.blocksTotal), writingSpeed);
            double percent = static_cast<double>(::time(nullptr) - start) * 100.0 / estimate;
            // With an estimate of 120 seconds, 90 seconds give 75 percent, and 150 seconds would
            // give 125 and are shown as 99. The value 100 is kept for a blanking that has
            // succeeded.
            if (percent >= 100) percent = 99;
            sink.reportPercent(percent);
            continue;
        }
        if (!line) break;
        sink.toolLine("CDRECORD", *line);
    }
    if (int result = cd->getResult(); result != 0) throw Exception(failureOf(*cd, result));
    sink.reportPercent(100.0);
    // Reached only after a zero result; a failed blanking leaves the known state of the medium as
    // it was.
    medium.blankState = 1;
}

// The tool reads the source drive itself, so there is neither a builder nor a message thread. The
// lines are reported as in a write, and the same check of the result ends the run.
void runCdrecordCopy(const ToolSetup& cdrecord, const CdWriteOptions& options, const std::string& sourceDevice,
                     MediumInfo& medium, ProgressSink& sink) {
    sink.startStep(writerWriting);
    Log::write(2, "Server::run_cdrecordCopy");
    std::unique_ptr<Cdrecord> cd =
        makeCdrecord(cdrecord, options.address, cdrecordCopyArgs(options, sourceDevice), medium);
    cd->logArgs();
    cd->start();
    // Filled by reportWriteLine, but not used for an estimate here: fixation progress comes only
    // from the tool's own lines.
    WriteProgress state;
    while (std::optional<std::string> line = cd->readLine(0)) reportWriteLine(*cd, *line, medium, sink, state);
    finishWrite(*cd, medium, sink);
}
