/*
 * Words the request to insert a medium and gets a writer's raw device opened up for the server
 * through the root gate. Both functions take a writer index counted from 0 and look it up with
 * at(), so an index outside the table throws instead of reading a wrong record.
 */
#include "protocol/queues/Reservation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/Log.h"
#include "config/Config.h"
#include "recording/RootGate.h"

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that holds the pattern itself
    // is not expanded again. `from` must not be empty, since it would match at every position and
    // the loop would not end.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

}  // namespace

std::vector<std::string> reservationNotice(const Config& config, int writer, const std::string& mediumType) {
    std::ifstream in(config.waitForCDFile);
    if (!in) return {"Please insert a " + mediumType + "!"};
    const WriterRecord& record = config.writers.at(static_cast<size_t>(writer));
    std::string minutes = std::to_string(config.waitForCD);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        replaceAll(line, "%d", minutes);
        replaceAll(line, "$reservedMinutes", minutes);
        replaceAll(line, "$writerNo", std::to_string(writer + 1));
        replaceAll(line, "$writerType", record.description);
        // rfind from position 0 tests the prefix alone: "DVD-R" replaces "CD-R(W)", while "CD-RW"
        // leaves the template's wording.
        if (mediumType.rfind("DVD", 0) == 0) replaceAll(line, "CD-R(W)", mediumType);
        lines.push_back(line);
    }
    return lines;
}

void prepareReservedDevice(const Config& config, int writer) {
    const std::string& device = config.writers.at(static_cast<size_t>(writer)).rawDevice;
    if (::access(device.c_str(), R_OK | W_OK) == 0) return;
    if (config.getActiveBoolean("simulation")) return;
    Log::write(3, "Owner of " + device + " changed");
    struct stat info;
    // Tells a device that is missing from one that merely lacks access rights; the gate is called
    // for the second case.
    if (::stat(device.c_str(), &info) != 0) {
        Log::write(1, "FIXME: " + device + " does not exist");
        return;
    }
    RootGate(config.getActiveValue("rootGatePath")).prepareDevice(device, config.uid);
}
