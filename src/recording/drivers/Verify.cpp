/*
 * Runs the verify tool and the disc reading tool and turns their output lines into outcomes or
 * exceptions. runVerify and runDiscCheck work alike: they sort each line by its beginning, ask the
 * sink whether to stop, and after a cancel go on reading until the output ends before they collect
 * the result. The other two runs cannot be cancelled: runReadcd throws when its tool fails, while
 * readISOHeader ignores the result and leaves its caller to look at the preparer text.
 */
#include "recording/drivers/Verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "recording/WriterStatus.h"

// The ".iso" may stand anywhere in the path, but only in lower case.
bool isVerifiable(bool firstTrackIsDirectory, const std::string& firstTrackPath) {
    return firstTrackIsDirectory || firstTrackPath.find(".iso") != std::string::npos;
}

// The options come first, then the track path and the device in this order.
std::vector<std::string> verifyArgs(int maxSpeed, const std::string& trackPath, const std::string& device,
                                    bool withManifest) {
    std::vector<std::string> args{"maxSpeed=" + std::to_string(maxSpeed)};
    if (withManifest) args.emplace_back("-manifest");
    args.push_back(trackPath);
    args.push_back(device);
    return args;
}

VerifyOutcome runVerify(const ToolSetup& verify, int maxSpeed, const std::string& trackPath, const std::string& device,
                        bool dataSession, ProgressSink& sink, const std::vector<int>& inheritedFds,
                        bool withManifest) {
    std::unique_ptr<Process> tool = verify.make();
    tool->addArgs(verifyArgs(maxSpeed, trackPath, device, withManifest));
    // Has to precede start, since the child receives its descriptors when it is created.
    tool->inheritDescriptors(inheritedFds);
    tool->logArgs();
    tool->start();
    VerifyOutcome outcome;
    while (std::optional<std::string> line = tool->readLine(0)) {
        if (!line->empty()) sink.toolLine("Kilnverify", *line);
        int megabytes = 0, percent = 0;
        // A line such as "120 MB, 45" reports 45 percent. Progress lines leave lastMessage alone,
        // so the tool's last real message is still there if the run fails.
        if (std::sscanf(line->c_str(), "%d MB, %d", &megabytes, &percent) == 2) {
            sink.percentDone(percent);
            sink.hint(percentDoneHint(percent));
        } else if (line->starts_with("error:")) {
            ++outcome.errors;
            outcome.lastMessage = *line;
            // Above level 4 every child line is in the log already.
            if (!Log::wants(5)) Log::write(2, *line);
        } else {
            outcome.lastMessage = *line;
        }
        // The cancel is sent once. The loop then goes on, so lines the tool still writes are
        // counted and shown.
        if (!outcome.cancelled && sink.cancelRequested()) {
            Log::write(5, "cancelling Kilnverify...");
            tool->cancel();
            outcome.cancelled = true;
        }
    }
    int result = tool->getResult();
    // Errors found in a data session count even when the run was cancelled. For other sessions
    // they are only returned in the outcome, unless the tool's result makes the run fail below.
    if (outcome.errors > 0 && dataSession) throw Exception(std::to_string(outcome.errors) + " verify errors");
    // Tested before the result, because a tool stopped early need not return 0.
    if (outcome.cancelled) return outcome;
    if (result != 0) throw Exception(outcome.lastMessage.empty() ? std::string("verify failed") : outcome.lastMessage);
    return outcome;
}

// Problems on the disc are a finding and not a failure: they are counted and shown, and an
// exception is kept for a check that could not be completed.
DiscCheckOutcome runDiscCheck(const ToolSetup& verify, const std::string& device, ProgressSink& sink) {
    static constexpr std::string_view problemKinds[] = {"missing: ", "changed: ", "unreadable: ", "unsafe: ",
                                                        "malformed: "};
    std::unique_ptr<Process> tool = verify.make();
    tool->addArg(std::string_view("-checkManifest"));
    tool->addArg(std::string_view(device));
    tool->logArgs();
    tool->start();
    DiscCheckOutcome outcome;
    std::string lastMessage;
    while (std::optional<std::string> line = tool->readLine(0)) {
        // An empty line is dropped before the cancel question, so a request is noticed only at the
        // next line with text.
        if (line->empty()) continue;
        bool problem = false;
        for (std::string_view kind : problemKinds) problem = problem || line->starts_with(kind);
        if (problem) {
            ++outcome.problems;
            sink.toolLine("CHECK", *line);
        } else if (line->starts_with("checked: ")) {
            outcome.summary = *line;
        } else {
            // Not shown to the sink, only kept as the text of the exception should the check fail.
            lastMessage = *line;
        }
        if (!outcome.cancelled && sink.cancelRequested()) {
            tool->cancel();
            outcome.cancelled = true;
        }
    }
    int result = tool->getResult();
    // The outcome then holds the problems found so far, and its summary may be empty.
    if (outcome.cancelled) return outcome;
    // Both 0 and 1 are results of a completed check, but only together with a "checked: " line;
    // without that line even 0 is a failure.
    if ((result != 0 && result != 1) || outcome.summary.empty())
        throw Exception(lastMessage.empty() ? std::string("the disc could not be checked") : lastMessage);
    return outcome;
}

// For directory "/srv/work/" and writer 2 the output file is "/srv/work/CD-2-S0"; the trailing
// slash is removed so that it is not doubled.
std::vector<std::string> readcdArgs(const std::string& address, int readSpeed, const std::string& privateDir,
                                    int writerIndex) {
    std::string dir = removeTrailingSlashes(privateDir);
    return {"dev=" + address, "speed=" + std::to_string(readSpeed), "sectors=0-1",
            "f=" + dir + "/CD-" + std::to_string(writerIndex) + "-S0"};
}

void runReadcd(const ToolSetup& readcd, const std::string& address, int readSpeed, const std::string& privateDir,
               int writerIndex) {
    Log::write(2, "Server::run_readcd");
    // The tool opens the file by name with the server's rights: in a
    // directory others may write, a link planted there would have it
    // overwrite any file the server may write.
    struct stat st;
    // The directory must belong to the effective user, and 022 selects the write bits of group and
    // others: mode 0755 passes, 0775 is refused. The test has to come before the tool starts, as
    // the tool opens the file itself.
    if (::lstat(privateDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0)
        throw Exception("readcd: " + privateDir + " is not a private directory");
    std::unique_ptr<Process> tool = readcd.make();
    tool->addArgs(readcdArgs(address, readSpeed, privateDir, writerIndex));
    tool->logArgs();
    tool->start();
    // The lines are not used here; reading them to the end applies the timeout and lets the tool
    // finish its output.
    while (tool->readLineWithin(readcdTimeoutSeconds, "readcd timeout")) {
    }
    if (tool->getResult() != 0) throw Exception(std::string("readcd failed"));
}

// Without a preparer line medium.preparerId keeps its old value, so a caller that must tell the
// two cases apart has to clear it first. The text stored is the form mediumKeyOf takes.
void readISOHeader(const ToolSetup& verify, long lastSessionStart, const std::string& device, MediumInfo& medium) {
    Log::write(5, "Server::readISOHeader() start");
    std::unique_ptr<Process> tool = verify.make();
    tool->addArg(std::string_view("-readISOHeader"));
    tool->addArg(std::string_view(std::to_string(lastSessionStart)));
    tool->addArg(std::string_view(device));
    tool->logArgs();
    tool->start();
    static constexpr std::string_view prefix = "preparer ID = ";
    while (std::optional<std::string> line = tool->readLine(0))
        if (line->starts_with(prefix)) medium.preparerId = line->substr(prefix.size());
    // Collects the finished tool; its result is deliberately not judged.
    tool->getResult();
    Log::write(5, "Server::readISOHeader() end");
}
