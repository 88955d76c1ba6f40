/*
 * Finds the drives, asks cdrecord what they are and can do, and installs the resulting writer
 * table in the configuration. run() lets discoverWriters fill the table, from bus scans when
 * `devices` contains "auto" and from the listed entries otherwise, and then describes each row.
 * Both ways add rows through addWriter, which picks a key prefix and settles the speeds. Sorting
 * must come before the image paths are given out, since these carry the row's final index. The
 * table, the kernel hint and the remembered inquiries are shared by the methods and reset when
 * discoverWriters starts.
 */
#include "recording/WriterDiscovery.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Words.h"
#include "config/ToolPath.h"
#include "config/Values.h"
#include "recording/CdrecordArgs.h"
#include "recording/RootGate.h"

namespace {

// "bus,target,lun" at the start of the line (after blanks); false otherwise.
bool parseScanAddress(const std::string& line, int& bus, int& target, int& lun) {
    size_t pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos) return false;
    int* parts[3] = {&bus, &target, &lun};
    // Reads three numbers with a comma before the second and third: "  0,1,0  1) ..." gives 0, 1
    // and 0, and what follows is ignored. "0,1 x" fails at the missing second comma, with bus and
    // target already written, so the outputs count only after a true result.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= line.size() || line[pos] != ',') return false;
            ++pos;
        }
        size_t begin = pos;
        long long value = 0;
        // At most nine digits are taken, so the largest value, 999999999, still fits an int.
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && pos - begin < 9) {
            value = value * 10 + (line[pos] - '0');
            ++pos;
        }
        if (pos == begin) return false;
        *parts[i] = static_cast<int>(value);
    }
    return true;
}

std::string readStart(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    // Cuts the buffer to the bytes really read; otherwise a file shorter than the limit would come
    // back padded with zero bytes.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// The next word of `text` from `pos` that ends at one of `delimiters`,
// skipping delimiters in front of it; empty at the end.
std::string nextWord(const std::string& text, size_t& pos, std::string_view delimiters) {
    size_t begin = text.find_first_not_of(delimiters, pos);
    if (begin == std::string::npos) {
        pos = text.size();
        return {};
    }
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string::npos) end = text.size();
    // Steps over the delimiter that ended the word. In "0,1,0(/dev/sr1)" with "(" as a delimiter
    // the first call returns "0,1,0" and leaves pos at the slash of the path.
    pos = end < text.size() ? end + 1 : end;
    return text.substr(begin, end - begin);
}

}  // namespace

WriterDiscovery::WriterDiscovery(Config& config, DiscoveryFiles files, ToolRunLimits limits)
    : config_(config), files_(std::move(files)), limits_(limits) {
    if (!files_.deviceExists) files_.deviceExists = pathExists;
    settings_ = processSettingsFor(logSettingsFrom(config_));
}

void WriterDiscovery::run() {
    try {
        discoverWriters();
        for (int i = 0; i < table_.writerCount; ++i) describeWriter(i);
    } catch (...) {
        // A failed discovery still installs the rows found so far before the error goes on to the
        // caller.
        installWriterTable(config_, table_);
        throw;
    }
    installWriterTable(config_, table_);
}

ToolOutput WriterDiscovery::runCdrecord(const std::vector<std::string>& args, const std::string& label,
                                        const std::string& help) {
    return runToolOrThrow(getToolPath(config_, "cdrecord"), args, settings_, limits_, label, help);
}

std::vector<std::string> WriterDiscovery::listIdeCdDrives() {
    RootGate gate(config_.getActiveValue("rootGatePath"), settings_);
    std::vector<std::string> drives;
    for (const IdeDevice& device : gate.listIDEDevices(limits_)) {
        // Drives bound to another driver, such as "ide-scsi", are left out here and so add nothing
        // to the kernel hint.
        if (device.mediaKind != "cdrom" || !device.driver.starts_with("ide-cd")) continue;
        drives.push_back(device.device);
        Log::write(3, device.mediaKind + ": " + device.device);
        // The hint needs the bare device name: "/dev/hdc" and "/dev/hdd" build up "hdc=ide-scsi
        // hdd=ide-scsi".
        size_t slash = device.device.rfind('/');
        std::string name = slash == std::string::npos ? device.device : device.device.substr(slash + 1);
        if (!kernelHint_.empty()) kernelHint_ += " ";
        kernelHint_ += name + "=ide-scsi";
    }
    return drives;
}

void WriterDiscovery::discoverWriters() {
    table_ = WriterTable{};
    kernelHint_.clear();
    inquiries_.clear();

    // Called for a fixed device list too, because it also fills the kernel hint that the error
    // text below may use.
    std::vector<std::string> ideDrives = listIdeCdDrives();
    std::string devices = config_.getActiveValue("devices");
    bool scanFailed = false;
    bool automatic = contains(devices, "auto");
    if (automatic) {
        ToolOutput scan = runCdrecord({"-scanbus"}, "cdrecord -scanbus");
        scanBus(scan.lines, "");
        scanFailed = scan.result != 0;
        if (!ideDrives.empty()) {
            // With IDE drives present, a failed plain scan is no error by itself, as the ATAPI
            // scan may still find writers. An empty table after both scans is reported below.
            scanFailed = false;
            int firstAtapi = table_.writerCount;
            ToolOutput atapi = runCdrecord({"dev=ATAPI", "-scanbus"}, "cdrecord dev=ATAPI -scanbus");
            scanBus(atapi.lines, "ATAPI");
            if (config_.getActiveBoolean("ATAPIRawDeviceSupport")) {
                // The ATAPI scan's rows start at firstAtapi and are paired with the IDE drives in
                // order. With two rows from the plain scan, row 2 gets the first drive's path as
                // address and raw device, row 3 the second. The pairing ends when rows or drives
                // run out, and it relies on the order of discovery, so it must precede the sort.
                int next = firstAtapi;
                for (const std::string& drive : ideDrives) {
                    if (next >= table_.writerCount) break;
                    WriterRecord& record = table_.writers[static_cast<size_t>(next++)];
                    record.address = drive;
                    record.rawDevice = drive;
                    Log::write(3, "ATAPI: " + drive);
                }
            }
        }
    } else {
        readDevicesList(devices);
    }

    sortTable();
    Log::write(2, "writers = " + std::to_string(table_.writerCount));

    // A scan failure takes precedence over an empty table in the message. The help text names the
    // kernel parameters when IDE CD drives were seen, and the installation hint otherwise.
    if (scanFailed || table_.writerCount == 0) {
        std::string help =
            kernelHint_.empty() ? std::string(installHint) : "Add \"" + kernelHint_ + "\" to your kernel boot parameters!";
        throw Exception(std::string(scanFailed ? "Error running \"cdrecord -scanbus\"" : "Cannot autodetect a writer."),
                        help);
    }

    std::string spool = removeTrailingSlashes(config_.getActiveValue("spoolDir"));
    for (int i = 0; i < table_.writerCount; ++i) {
        WriterRecord& record = table_.writers[static_cast<size_t>(i)];
        if (record.rawDevice.empty()) throw Exception("Cannot find writer " + record.address);
        // Uses the index after sorting, so the first row gets cdimage0.iso.
        record.imagePath = spool + "/cdimage" + std::to_string(i) + ".iso";
        Log::write(2, "writer = [" + record.address + "], writerRawDevice = [" + record.rawDevice + "]");
    }
}

// Entries "address(device)" separated by blanks, tabs, line ends, ";" or
// ", ". A device path may stand apart from its address ("0,1,0 (/dev/sr1)").
void WriterDiscovery::readDevicesList(const std::string& list) {
    size_t pos = 0;
    while (true) {
        std::string address = nextWord(list, pos, " \t\r\n)(;");
        // Commas belong to addresses and cannot be delimiters, so the separator in
        // "0,0,0(/dev/sr0), 0,1,0(/dev/sr1)" comes out as a word "," of its own. It is skipped and
        // the next word is the real address.
        if (address == ",") address = nextWord(list, pos, " \t\r\n(;");
        if (address.empty()) break;
        std::string device = nextWord(list, pos, " \t\r\n;)(");
        if (device.empty()) {
            throw Exception("The entry " + address + " of devices lacks its device path, as in 0,0,0(/dev/sr0)",
                            std::string("/config/general.html"));
        }
        std::string text = inquire(address);
        if (text.empty()) {
            throw Exception("The writer dev=" + address + " (" + device + ") of devices does not answer an inquiry",
                            std::string("/config/general.html"));
        }
        // addWriter looks for the model behind a quote, as in a scan line, so the inquiry text
        // gets one in front.
        addWriter(address, device, "'" + text);
    }
}

void WriterDiscovery::sortTable() {
    auto& w = table_.writers;
    for (int i = 0; i + 1 < table_.writerCount; ++i) {
        for (int j = i + 1; j < table_.writerCount; ++j) {
            WriterRecord& a = w[static_cast<size_t>(i)];
            WriterRecord& b = w[static_cast<size_t>(j)];
            bool aWrites = writesSomeMedium(a);
            bool bWrites = writesSomeMedium(b);
            // Rows that agree on whether they write some medium are put in falling order of CD-R
            // speed: 8, 52 becomes 52, 8. Equal rows are not swapped.
            if ((aWrites && !bWrites) || (aWrites == bWrites && a.speedCDR < b.speedCDR)) std::swap(a, b);
        }
    }
}

void WriterDiscovery::describeWriter(int index) {
    WriterRecord& record = table_.writers.at(static_cast<size_t>(index));
    std::string text = inquire(record.address);
    // An empty answer keeps the model that addWriter took from the scan line.
    if (!text.empty()) record.description = text;
}

std::string WriterDiscovery::inquire(const std::string& address) {
    // A listed drive is asked when the list is read and described after.
    auto known = inquiries_.find(address);
    if (known != inquiries_.end()) return known->second;
    std::string label = "cdrecord dev=" + address + " -inq";
    ToolOutput output = runCdrecord(cdrecordDeviceArgs(address, {"-inq"}), label);
    std::string result;
    for (const std::string& line : output.lines) {
        // wodim spells the model's line "Identification"; the older spelling
        // is read as well.
        if (!line.starts_with("Vendor_info") && !line.starts_with("Identifikation") &&
            !line.starts_with("Identification") && !line.starts_with("Revision"))
            continue;
        // Takes the text between the first two quotes, or up to the line's end when the second is
        // missing. Lines with 'KILNSIM ' and 'CD-RW 52X' together give "KILNSIM CD-RW 52X", as
        // trailing blanks are cut and the pieces are joined by one blank.
        size_t open = line.find('\'');
        if (open == std::string::npos) continue;
        size_t close = line.find('\'', open + 1);
        std::string text = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
        if (text.empty()) continue;
        if (!result.empty()) result += " ";
        result += text;
    }
    if (output.result != 0) throw Exception("Error running " + label);
    // Stored after the result check, so a failed inquiry is not remembered and a later call runs
    // cdrecord again.
    inquiries_[address] = result;
    return result;
}

int WriterDiscovery::scanBus(const std::vector<std::string>& lines, const std::string& prefix) {
    int added = 0;
    for (const std::string& line : lines) {
        // The drives of the ATA transport are the ATAPI scan's.
        if (line.starts_with("devname: ") && contains(line, "ATA") && prefix.empty()) break;
        if (!contains(line, "CD-ROM") && !contains(line, "WORM")) continue;
        Log::write(3, line);
        int bus = 0, target = 0, lun = 0;
        if (!parseScanAddress(line, bus, target, lun)) continue;
        // A scan with a prefix gives "ATAPI:0,1,0", a plain one "0,1,0". addWriter tells the two
        // scans apart by this start of the address.
        std::string address = prefix.empty() ? "" : prefix + ":";
        address += std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
        // `added` counts the rows this call has put into the table, so the first drive of a scan
        // looks for its path with index 0. A drive that addWriter turns down does not raise it.
        std::string device = findDevicePath(bus, target, lun, added, prefix);
        if (addWriter(address, device, line) >= 0) ++added;
    }
    return added;
}

// The bus address plays no part; the path follows from the index alone. For ATAPI the letters are
// walked and the CD drives counted: with a disk at hda and CD drives at hdc and hdd, index 1 gives
// /dev/hdd. If too few are found, the scd and sr names are tried as in a plain scan.
std::string WriterDiscovery::findDevicePath(int, int, int, int index, const std::string& prefix) {
    if (prefix == "ATAPI") {
        int found = 0;
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            std::string media = readStart(files_.ideDirectory + "/hd" + letter + "/media", 1023);
            if (!media.starts_with("cdrom")) continue;
            if (++found == index + 1) return std::string("/dev/hd") + letter;
        }
    }
    std::string scd = "/dev/scd" + std::to_string(index);
    if (files_.deviceExists(scd)) return scd;
    std::string sr = "/dev/sr" + std::to_string(index);
    if (files_.deviceExists(sr)) return sr;
    // When neither name exists the scd path is returned all the same, so the caller gets no empty
    // path.
    return scd;
}

bool WriterDiscovery::isMounted(const std::string& devicePath) const {
    std::ifstream in(files_.mounts, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    // The blank behind the path keeps /dev/sr1 from matching an entry for /dev/sr10. A mounts file
    // that cannot be opened counts as not mounted.
    return contains(text.str(), devicePath + " ");
}

int32_t WriterDiscovery::activeSpeed(const std::string& key) {
    // Registering with default 0 gives the key an entry to read even for a medium that no
    // capability line of the drive mentioned.
    config_.registerDeviceKey(key, 0);
    return config_.getActiveInt(key);
}

// Returns 0 when a row was added and -1 when the drive was passed over: no quote in the text, a
// drive already known from the plain scan, or a full table.
int WriterDiscovery::addWriter(const std::string& address, const std::string& devicePath, const std::string& text) {
    size_t quote = text.find('\'');
    if (quote == std::string::npos) return -1;
    std::string model;
    std::string compact;
    int quotesPassed = 0;
    // Stops at the third quote after the opening one, which ends the second quoted field. From
    // 'KILNSIM ' 'CD-RW 52X ' '1.00' the model holds the first two fields, and compact becomes
    // KILNSIMCD-RW52X, without blanks and "=" so that it can be part of a key. Text from an
    // inquiry has just the leading quote and is read to its end.
    for (size_t i = quote + 1; i < text.size() && quotesPassed < 3; ++i) {
        char c = text[i];
        if (c == '\'') {
            ++quotesPassed;
            continue;
        }
        model += c;
        if (static_cast<unsigned char>(c) > ' ' && c != '=') compact += c;
    }
    Log::write(5, "device." + compact);

    // Numbers drives of the same model: the first gets the suffix -1, a second one finds that
    // prefix taken and gets -2.
    int n = 1;
    std::string prefix;
    while (true) {
        prefix = "device." + compact + "-" + std::to_string(n);
        bool taken = false;
        for (int i = 0; i < table_.writerCount && !taken; ++i) {
            const WriterRecord& other = table_.writers[static_cast<size_t>(i)];
            if (other.keyPrefix != prefix) continue;
            // The ATAPI scan sees a drive again that the plain scan found.
            if (address.starts_with("ATAPI") && !other.address.starts_with("ATAPI")) return -1;
            taken = true;
        }
        if (!taken) break;
        ++n;
    }
    // Must come before the new row is written, since writerCount is the index of that row.
    if (table_.writerCount >= ConfigFields::maxWriters) {
        Log::write(1, "More than " + std::to_string(ConfigFields::maxWriters) + " drives: " + address + " ignored");
        return -1;
    }

    bool mounted = isMounted(devicePath);
    auto key = [&prefix](std::string_view medium) { return prefix + "." + std::string(medium); };
    // A mounted drive still gets its row, but neither the copy flag nor the speed defaults above 0
    // that are registered here and below.
    if (!mounted) {
        config_.registerDeviceKey(key("CD"), 16);
        if (config_.getActiveInt(key("CD")) > 0) table_.copyCapable = true;
    }

    ToolOutput capabilities =
        runCdrecord(cdrecordDeviceArgs(address, {"-prcap"}), "cdrecord dev=" + address + " -prcap");
    if (!mounted) {
        bool dvd = config_.getActiveBoolean("DVDSupport");
        for (const std::string& line : capabilities.lines) {
            // The blank after "CD-R" keeps a CD-RW line from counting as CD-R; the DVD-R test
            // below works the same way.
            if (contains(line, "Does write CD-R ")) config_.registerDeviceKey(key("CD-R"), 8);
            if (contains(line, "Does write CD-RW")) config_.registerDeviceKey(key("CD-RW"), 4);
            if (dvd && contains(line, "Does write DVD-R ")) {
                config_.registerDeviceKey(key("DVD-R"), 2);
                config_.registerDeviceKey(key("DVD-RW"), 2);
            }
            // DVD+ support is judged by the model name, not by the capability line, though at
            // least one output line is needed to get here.
            if (dvd && contains(model, "DVD+")) {
                config_.registerDeviceKey(key("DVD+R"), 2);
                config_.registerDeviceKey(key("DVD+RW"), 2);
            }
        }
    }

    WriterRecord& record = table_.writers[static_cast<size_t>(table_.writerCount)];
    record = WriterRecord{};
    record.address = address;
    record.keyPrefix = prefix;
    record.description = model;
    record.rawDevice = devicePath;
    for (size_t m = 0; m < mediumNames.size(); ++m) speedField(record, static_cast<int>(m)) = activeSpeed(key(mediumNames[m]));

    std::string media;
    // These are positions in mediumNames; 0 and 3 do not appear in the displayed list. A drive
    // with no speed above 0 at the others shows "-".
    for (int m : {1, 2, 4, 5, 6, 7}) {
        if (speedFor(record, m) <= 0) continue;
        if (!media.empty()) media += ", ";
        media += mediumNames[static_cast<size_t>(m)];
    }
    record.mediaList = media.empty() ? "-" : media;

    // Counted once the row is complete. If a step above throws, the table that run() installs does
    // not include the half-filled row.
    ++table_.writerCount;
    table_.maxSpeed = std::max(table_.maxSpeed, record.speedCDR);
    return 0;
}
