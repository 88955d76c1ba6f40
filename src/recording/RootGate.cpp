/*
 * Runs the root gate program as a child process to check a login, prepare a device or list IDE
 * drives. The last two go through runWithin, which collects the output of a limited run; the login
 * check drives a Process itself, because it has to write to the child before it reads the answer.
 * Settings given to the constructor serve every run; without them the configuration is read anew
 * for each run.
 */
#include "recording/RootGate.h"

#include <string.h>

#include <cerrno>
#include <string_view>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Words.h"
#include "recording/FromConfig.h"

namespace {

bool holdsLineBreak(const std::string& text) {
    // The explicit length 3 keeps the zero byte in the set; a view made from the bare literal
    // would end before it.
    return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos;
}

// Writes all of `text` to the child's standard input as it becomes
// writable; gives up when the child stops reading (closed its input or
// stays full for `timeoutSeconds`).
void feed(Process& process, const std::string& text, int timeoutSeconds) {
    size_t done = 0;
    while (done < text.size()) {
        if (waitWritable(process.inputFd(), timeoutSeconds * 1000) <= 0) return;
        ssize_t written = process.writeInput(text.data() + done, text.size() - done);
        if (written < 0) {
            // EAGAIN means the input took nothing just now, so the loop waits again. Another error
            // ends the feeding without a throw, and the gate's output and result then decide the
            // login.
            if (errno == EAGAIN) continue;
            return;
        }
        done += static_cast<size_t>(written);
    }
}

}  // namespace

RootGate::RootGate(std::string gatePath, std::optional<ProcessSettings> settings)
    : path_(std::move(gatePath)), settings_(std::move(settings)) {}

ProcessSettings RootGate::processSettings() const { return settings_ ? *settings_ : processSettingsFromConfig(); }

Process RootGate::makeProcess() const { return Process(path_, processSettings()); }

ToolOutput RootGate::runWithin(const std::string& option, std::vector<std::string> args,
                               const ToolRunLimits& limits) const {
    args.insert(args.begin(), option);
    return runToolOrThrow(path_, args, processSettings(), limits, path_ + " " + option);
}

void RootGate::checkPAM(const std::string& userId, const std::string& password) const {
    Log::trace("PAM4Kilnserver", "PAM check of user " + userId);
    if (holdsLineBreak(userId) || holdsLineBreak(password)) {
        Log::write(2, "PAM check refused: line end in user ID or password");
        throw Exception(RootGate::pamRefusal);
    }
    Process gate = makeProcess();
    gate.addArg("-pam");
    gate.start(std::nullopt, false);

    std::string input = userId + "\n" + password + "\n";
    feed(gate, input, pamLineTimeout_);
    ::explicit_bzero(input.data(), input.size());
    // Closing the input gives the gate its end of file, so a gate that reads to the end can answer
    // before the loop below waits for its lines.
    gate.closeInput();

    bool authenticated = false;
    try {
        while (std::optional<std::string> line = gate.readLine(pamLineTimeout_)) {
            Log::write(3, *line);
            if (line->find("authenticated") != std::string::npos) authenticated = true;
        }
    } catch (const Exception& e) {
        // A time-out ends the gate and goes on to the check below; other errors pass to the caller
        // unchanged.
        if (!isTimeout(e)) throw;
        Log::write(1, "PAM check: no answer from " + path_ + " within " + std::to_string(pamLineTimeout_) +
                          " seconds");
        gate.terminate();
    }
    if (gate.getResult() != 0 || !authenticated) throw Exception(RootGate::pamRefusal);
}

int RootGate::prepareDevice(const std::string& devicePath, uid_t uid, const ToolRunLimits& limits) const {
    return runWithin("-prepareDevice", {"dev=" + devicePath, "uid=" + std::to_string(uid)}, limits).result;
}

std::vector<IdeDevice> RootGate::listIDEDevices(const ToolRunLimits& limits) const {
    ToolOutput output = runWithin("-listIDEDevices", {}, limits);
    std::vector<IdeDevice> devices;
    for (const std::string& line : output.lines) {
        std::vector<std::string> parts = splitBlanks(line);
        if (parts.empty()) continue;
        // Pads or cuts to three words, so that the indexes below exist: "/dev/hdc cdrom" gets an
        // empty driver, and a fourth word is dropped.
        parts.resize(3);
        devices.push_back({parts[0], parts[1], parts[2]});
    }
    return devices;
}
