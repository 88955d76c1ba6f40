// WriterDiscovery: builds the writer table at a configuration reload. It asks
// the CD writing tool (bus scans, inquiries, capability reports) and the root
// gate program (the IDE drive list) which drives exist, or reads the
// `devices` list; gives every drive a key prefix from its model name and
// registers its per-medium speed keys; reads the configured speeds back into
// the table; sorts it; and finally installs the table into the configuration.
//
// Every tool run is bounded (ToolRunLimits): a tool that hangs or floods its
// output becomes a configuration problem like any other, so a reload always
// ends. Problems are thrown as Exception(message, help).
//
// Thread safety: runs on the one thread that reloads the configuration, see
// WriterTable.h for when that is.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/Config.h"
#include "process/Process.h"
#include "process/ToolRun.h"
#include "recording/WriterTable.h"

// The machine's files that discovery looks at; tests point them elsewhere.
struct DiscoveryFiles {
    std::string mounts = "/proc/mounts";
    std::string ideDirectory = "/proc/ide";  // holds hd<letter>/media
    // Whether a device file exists (for /dev/scdN and /dev/srN).
    std::function<bool(const std::string&)> deviceExists;
};

class WriterDiscovery {
public:
    // The help shown when no writer was found and the kernel needs nothing.
    static constexpr const char* installHint =
        "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation mode</a>!";

    explicit WriterDiscovery(Config& config, DiscoveryFiles files = {}, ToolRunLimits limits = {});

    // discoverWriters, then describeWriter for every drive; the table is
    // installed into the configuration at the end, also when a step fails
    // (the drives found so far stay, beside the configuration error).
    void run();

    // Rebuilds the table, maxSpeed and copyCapable.
    void discoverWriters();
    // Replaces the drive's description by its inquiry text when it has one.
    void describeWriter(int index);
    // Vendor, model and revision of the drive at `address`, joined by
    // blanks; each drive is asked once per discovery.
    std::string inquire(const std::string& address);
    // Adds every drive of a bus scan's output; returns how many were added.
    int scanBus(const std::vector<std::string>& lines, const std::string& prefix);
    // The device file of the index-th drive added by the current scan.
    std::string findDevicePath(int bus, int target, int lun, int index, const std::string& prefix);
    // 0 when the drive was added, -1 when it was refused.
    int addWriter(const std::string& address, const std::string& devicePath, const std::string& text);

    const WriterTable& table() const { return table_; }

private:
    // The device files of the IDE CD drives the root gate lists; each is
    // logged and joins the kernel hint.
    std::vector<std::string> listIdeCdDrives();
    void readDevicesList(const std::string& list);
    void sortTable();
    ToolOutput runCdrecord(const std::vector<std::string>& args, const std::string& label,
                           const std::string& help = {});
    bool isMounted(const std::string& devicePath) const;
    int32_t activeSpeed(const std::string& key);

    Config& config_;
    DiscoveryFiles files_;
    ToolRunLimits limits_;
    ProcessSettings settings_;
    WriterTable table_;
    std::string kernelHint_;
    std::map<std::string, std::string> inquiries_;  // what each drive answered in this discovery
};
