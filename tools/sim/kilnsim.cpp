// kilnsim: handles the simulated drives from the shell - what a person does
// with a real drive (insert and take discs, open and close the tray) plus
// the settings of the simulation (write rate, autoload, the drive set).

#include "SimState.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kilnsim;

namespace {

// Also appended to error messages about wrong arguments, behind a line break of its own.
const char* kUsage =
    "usage: kilnsim list\n"
    "       kilnsim insert DRIVE TYPE [--image FILE] [--blocks N] [--closed] [--settle N]\n"
    "                      [--fault write-error:BLOCK|opc]\n"
    "       kilnsim eject DRIVE\n"
    "       kilnsim load DRIVE\n"
    "       kilnsim take DRIVE\n"
    "       kilnsim pull DRIVE\n"
    "       kilnsim fault DRIVE write-error BLOCK|opc|none\n"
    "       kilnsim save DRIVE FILE\n"
    "       kilnsim writefail DRIVE COUNT\n"
    "       kilnsim autoload DRIVE TYPE|off\n"
    "       kilnsim rate DRIVE|all MBPS|unlimited\n"
    "       kilnsim add [--vendor V] [--model M] [--revision R] [--writes TYPE:SPEED,...]\n"
    "       kilnsim remove DRIVE\n"
    "TYPE is one of CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW.\n";

// Thrown by the commands for anything the user has to be told. main prints the text and exits with
// 1; leaving by exception also destroys the lock a command holds.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int driveArg(const std::string& text)
{
    long long n;
    if (!parseInt(text, n) || n < 0)
        throw Failure("invalid drive number: " + text);
    return static_cast<int>(n);
}

// Turns the drive argument into a loaded drive or throws. The state is read without a lock, so a
// command that changes the disc locks the drive and loads it again before it relies on it.
Drive openDrive(const std::string& text)
{
    Drive d;
    int n = driveArg(text);
    if (!loadDrive(n, d))
        throw Failure("no drive " + text);
    return d;
}

std::string typeArg(const std::string& text)
{
    if (!validMediumType(text))
        throw Failure("unknown medium type: " + text + " (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW)");
    return text;
}

// The count covers only what follows the command name, the drive number included.
void need(const std::vector<std::string>& args, size_t count)
{
    if (args.size() != count)
        throw Failure(std::string("wrong number of arguments\n") + kUsage);
}

int cmdList()
{
    for (int n : driveNumbers()) {
        Drive d;
        // A drive can be removed between the listing and this load; it is then left out instead of
        // ending the list.
        if (!loadDrive(n, d))
            continue;
        // Columns are separated by tabs, since the drive name itself contains a space. Without a
        // disc the type is "none" and the state "-".
        std::printf("%d\t%s %s\t%s\t%s\t%s\t%lld\n", n, d.vendor.c_str(), d.model.c_str(),
                    d.trayOpen ? "open" : "closed", d.hasMedium() ? d.type.c_str() : "none",
                    !d.hasMedium() ? "-" : d.blank() ? "blank" : "written", d.bytesHeld());
    }
    return 0;
}

// Replaces the data file of the drive with the image and reports how many bytes were really
// copied. The caller must hold the lock.
void copyImage(const std::string& from, Drive& d, long long& bytes)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw Failure("cannot open " + from + ": " + std::strerror(errno));
    int outFd = ::open(d.dataPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
        ::close(in);
        throw Failure("cannot write " + d.dataPath() + ": " + std::strerror(errno));
    }
    std::vector<char> buf(1 << 16);
    bytes = 0;
    for (;;) {
        long long n = readFull(in, buf.data(), static_cast<long long>(buf.size()));
        // A read error and a failed write end the copy in the same way; 0 bytes mean the end of
        // the image.
        if (n < 0 || (n > 0 && !writeFull(outFd, buf.data(), n))) {
            ::close(in);
            ::close(outFd);
            throw Failure("cannot copy " + from + ": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        bytes += n;
    }
    ::close(in);
    // Some write errors show up only when the file is closed, so this result counts as well.
    if (::close(outFd) != 0)
        throw Failure("cannot write " + d.dataPath() + ": " + std::strerror(errno));
}

// A flaw by name: "write-error" with the first block that cannot be written,
// "opc", or "none".
Fault faultArg(const std::string& kind, const std::string* block)
{
    // The pointer is null when no block was given. "write-error" needs a block and the other two
    // refuse one, so each wrong combination falls through to the last branch.
    Fault fault;
    if (kind == "write-error" && block) {
        long long first;
        if (!parseInt(*block, first) || first < 0)
            throw Failure("invalid block: " + *block);
        fault.kind = Fault::writeError;
        fault.block = static_cast<long>(first);
    } else if ((kind == "opc" || kind == "none") && !block) {
        fault.kind = kind == "opc" ? Fault::opc : Fault::none;
    } else {
        throw Failure("unknown fault: " + kind + " (write-error BLOCK, opc or none)");
    }
    return fault;
}

// All options and the size of the image are checked before the drive is locked, so a mistake on
// the command line leaves the disc that is in the drive alone.
int cmdInsert(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        throw Failure(std::string("wrong number of arguments\n") + kUsage);
    Drive d = openDrive(args[0]);
    std::string type = typeArg(args[1]);
    std::string image;
    long long blocks = 0, settle = 0;
    // Takes effect only together with an image; a blank disc is inserted open either way.
    bool closed = false;
    Fault fault;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--closed") {
            closed = true;
        } else if (i + 1 < args.size() && a == "--image") {
            image = args[++i];
        } else if (i + 1 < args.size() && a == "--blocks") {
            // Zero is refused because it stands for "not given" further down, where the type's
            // default capacity is used.
            if (!parseInt(args[++i], blocks) || blocks <= 0)
                throw Failure("invalid block count: " + args[i]);
        } else if (i + 1 < args.size() && a == "--settle") {
            if (!parseInt(args[++i], settle) || settle < 0)
                throw Failure("invalid settle count: " + args[i]);
        } else if (i + 1 < args.size() && a == "--fault") {
            // Given with the disc, so that no tool sees the disc before its flaw.
            const std::string& flaw = args[++i];
            // "write-error:500" is split into the kind and block 500. "opc" has no colon and
            // passes a null pointer, while "opc:" passes an empty block and is refused.
            const size_t colon = flaw.find(':');
            const std::string block = colon == std::string::npos ? std::string() : flaw.substr(colon + 1);
            fault = faultArg(flaw.substr(0, colon), colon == std::string::npos ? nullptr : &block);
        } else {
            throw Failure("unknown option: " + a + "\n" + kUsage);
        }
    }
    if (!image.empty()) {
        struct stat st;
        if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw Failure("no such image file: " + image);
        long capacity = blocks > 0 ? static_cast<long>(blocks) : defaultCapacity(type);
        // Compared in whole sectors, rounded up: an image of 2049 bytes needs 2.
        if ((st.st_size + kSector - 1) / kSector > capacity)
            throw Failure("image " + image + " does not fit on a " + type + " of " + std::to_string(capacity)
                          + " blocks");
    }
    DriveLock lock(d);
    // Another command may have changed the drive since the unlocked load.
    loadDrive(d.number, d);
    insertBlank(d, type, static_cast<long>(blocks));
    d.settle = static_cast<int>(settle);
    if (!image.empty()) {
        long long bytes = 0;
        copyImage(image, d, bytes);
        Track t;
        // The image becomes the only track of session 0, as if it had been written in one go. Its
        // size comes from the bytes copied, not from the earlier check, so a file that changed in
        // between is still recorded as it was stored.
        t.session = 0;
        t.start = 0;
        t.blocks = static_cast<long>((bytes + kSector - 1) / kSector);
        t.bytes = bytes;
        d.tracks.push_back(t);
        d.closed = closed;
    }
    saveMedium(d);
    // Saved under the same lock as the disc itself, whether or not a flaw was asked for.
    saveFault(d, fault);
    return 0;
}

// main passes only "eject", "load" or "take", so the last branch means "take".
int cmdTray(const std::vector<std::string>& args, const std::string& what)
{
    need(args, 1);
    Drive d = openDrive(args[0]);
    DriveLock lock(d);
    loadDrive(d.number, d);
    if (what == "eject")
        ejectMedium(d);
    else if (what == "load")
        loadMedium(d);
    else
        takeMedium(d);
    saveMedium(d);
    return 0;
}

// Gives the disc in the drive a flaw: writing fails at BLOCK (a medium
// error), or the laser cannot be calibrated on it (OPC); "none" mends it.
int cmdFault(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        throw Failure(std::string("wrong number of arguments\n") + kUsage);
    Drive d = openDrive(args[0]);
    // The drive and the kind are counted too: "0 opc" makes two arguments, "0 write-error 500"
    // three.
    if (args[1] == "write-error")
        need(args, 3);
    else
        need(args, 2);
    Fault fault = faultArg(args[1], args.size() > 2 ? &args[2] : nullptr);
    DriveLock lock(d);
    loadDrive(d.number, d);
    // Removing a flaw is allowed on an empty drive, giving one is not. This has to be asked after
    // the reload, when the disc can no longer be changed by others.
    if (fault.kind != Fault::none && !d.hasMedium())
        throw Failure("no disc in drive " + args[0]);
    saveFault(d, fault);
    return 0;
}

// Takes the disc out even while a tool is writing it: the writing tool sees
// the marker and fails; when it ended before it looked, the disc is taken
// here once the drive is free. Returns when the disc is out.
int cmdPull(const std::vector<std::string>& args)
{
    need(args, 1);
    Drive d = openDrive(args[0]);
    {
        // This lock does not wait. If the drive is free, the disc is taken out at once; otherwise
        // the block ends, and the attempt with it, before the waiting lock further down is made.
        DriveLock idle(d, false);
        if (idle.held()) {
            loadDrive(d.number, d);
            takeMedium(d);
            saveMedium(d);
            return 0;
        }
    }
    std::string marker = pullMarker(d);
    // Only the existence of the marker matters, so it stays empty. O_NOFOLLOW makes the call fail
    // if the name is a symbolic link.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw Failure("cannot write " + marker + ": " + std::strerror(errno));
    ::close(fd);
    // Waits until the writing tool lets go of the drive, either because it saw the marker or
    // because it had finished.
    DriveLock lock(d);
    loadDrive(d.number, d);
    // If the marker can still be removed, nobody acted on it and the disc is taken here. If it is
    // gone, the writing tool has already taken the disc out, and doing it again could hit a disc
    // inserted later.
    if (::unlink(marker.c_str()) == 0) {
        takeMedium(d);
        saveMedium(d);
    }
    return 0;
}

// The drive's next COUNT writes fail with a medium write error (0: none).
int cmdWriteFail(const std::vector<std::string>& args)
{
    need(args, 2);
    Drive d = openDrive(args[0]);
    char* end = nullptr;
    long count = std::strtol(args[1].c_str(), &end, 10);
    // The end pointer rejects trailing text such as "12x". An empty argument needs its own test,
    // as the pointer then rests on the terminator too.
    if (args[1].empty() || *end != '\0' || count < 0 || count > 1000)
        throw Failure("writefail needs a count from 0 to 1000");
    DriveLock lock(d);
    setWriteFailures(d, static_cast<int>(count));
    return 0;
}

int cmdSave(const std::vector<std::string>& args)
{
    need(args, 2);
    Drive d = openDrive(args[0]);
    DriveLock lock(d);
    loadDrive(d.number, d);
    if (!d.hasMedium())
        throw Failure("no disc in drive " + args[0]);
    // Only the recorded part of the data file is saved.
    long long size = d.committedFileSize();
    int in = ::open(d.dataPath().c_str(), O_RDONLY | O_CLOEXEC);
    // A missing data file is an error only if the disc should hold data; with size 0 an empty file
    // is written.
    if (in < 0 && size > 0)
        throw Failure("cannot read " + d.dataPath() + ": " + std::strerror(errno));
    int outFd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
        if (in >= 0)
            ::close(in);
        throw Failure("cannot write " + args[1] + ": " + std::strerror(errno));
    }
    bool ok = copySparse(in, 0, outFd, -1, size);
    if (in >= 0)
        ::close(in);
    // The close stands first in the condition so that it is carried out even when the copy has
    // failed.
    if (::close(outFd) != 0 || !ok)
        throw Failure("cannot save to " + args[1] + ": " + std::strerror(errno));
    return 0;
}

int cmdAutoload(const std::vector<std::string>& args)
{
    need(args, 2);
    Drive d = openDrive(args[0]);
    // "off" is stored as an empty type. Any other word must be a valid medium type, which is
    // checked before the drive is locked.
    std::string type = args[1] == "off" ? "" : typeArg(args[1]);
    DriveLock lock(d);
    loadDrive(d.number, d);
    d.autoload = type;
    // Autoload is a setting of the drive and not of the disc, so the identity is saved and the
    // medium left alone.
    saveIdentity(d);
    return 0;
}

int cmdRate(const std::vector<std::string>& args)
{
    need(args, 2);
    // Zero stands for unlimited.
    double rate = 0;
    if (args[1] != "unlimited") {
        char* end = nullptr;
        rate = std::strtod(args[1].c_str(), &end);
        // Written as a negation so that NaN is refused along with 0 and negative numbers. Whoever
        // wants no limit has to say "unlimited".
        if (args[1].empty() || *end != '\0' || !(rate > 0))
            throw Failure("invalid rate: " + args[1] + " (MB per second or unlimited)");
    }
    std::vector<int> numbers;
    if (args[0] == "all")
        numbers = driveNumbers();
    else
        numbers.push_back(openDrive(args[0]).number);
    // The rate has been checked by now, so a bad value changes no drive. Each drive is locked only
    // for its own turn, as the lock ends with the loop body.
    for (int n : numbers) {
        Drive d;
        loadDrive(n, d);
        DriveLock lock(d);
        loadDrive(n, d);
        d.rate = rate;
        saveIdentity(d);
    }
    return 0;
}

int cmdAdd(const std::vector<std::string>& args)
{
    std::string vendor = "KILNSIM", model = "CD-RW 52X", revision = "1.00";
    // Without --writes the new drive handles CDs only.
    std::map<std::string, int> writes{{"CD-R", 48}, {"CD-RW", 24}};
    for (size_t i = 0; i < args.size(); ++i) {
        // Each option takes a value, so the last argument can never be an option name.
        if (i + 1 >= args.size())
            throw Failure("option " + args[i] + " needs a value\n" + kUsage);
        const std::string& a = args[i];
        const std::string& v = args[++i];
        if (a == "--vendor")
            vendor = v;
        else if (a == "--model")
            model = v;
        else if (a == "--revision")
            revision = v;
        else if (a == "--writes") {
            // The list replaces the defaults instead of adding to them.
            writes.clear();
            std::string list = v;
            // Commas become spaces so that split() can separate the entries: "DVD-R:8,DVD+RW:4"
            // gives two.
            for (char& c : list)
                if (c == ',')
                    c = ' ';
            for (const std::string& w : split(list)) {
                size_t colon = w.find(':');
                long long speed = 0;
                std::string type = w.substr(0, colon);
                // The missing colon is tested first, so the speed is cut out only when there is
                // one. A type named twice keeps its last speed.
                if (colon == std::string::npos || !validMediumType(type) || !parseInt(w.substr(colon + 1), speed)
                    || speed <= 0)
                    throw Failure("invalid medium entry: " + w + " (TYPE:SPEED)");
                writes[type] = static_cast<int>(speed);
            }
        } else
            throw Failure("unknown option: " + a + "\n" + kUsage);
    }
    // The revision may be empty, unlike vendor and model, but the ban on single quotes covers all
    // three.
    if (vendor.empty() || model.empty() || vendor.find('\'') != std::string::npos
        || model.find('\'') != std::string::npos || revision.find('\'') != std::string::npos)
        throw Failure("vendor and model must be non-empty and free of single quotes");
    // The number of the new drive is the only output, so a script can read it directly.
    std::printf("%d\n", addDrive(vendor, model, revision, writes));
    return 0;
}

int cmdRemove(const std::vector<std::string>& args)
{
    need(args, 1);
    Drive d = openDrive(args[0]);
    {
        // The lock waits for a tool that is using the drive. It covers only the removal of the
        // identity file and ends with this block, before the directory is deleted.
        DriveLock lock(d);
        // Without its identity file the directory no longer counts as a drive.
        ::unlink((d.dir + "/identity").c_str());
    }
    std::error_code ec;
    // With an error code argument the failure is returned and not thrown, and is then reported
    // with the path in the message.
    std::filesystem::remove_all(d.dir, ec);
    if (ec)
        throw Failure("cannot remove " + d.dir + ": " + ec.message());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    std::string cmd = argv[1];
    // The program and command names are left out, so args[0] is the first word after the command.
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (cmd == "list") {
            need(args, 0);
            return cmdList();
        }
        if (cmd == "insert")
            return cmdInsert(args);
        if (cmd == "eject" || cmd == "load" || cmd == "take")
            return cmdTray(args, cmd);
        if (cmd == "pull")
            return cmdPull(args);
        if (cmd == "fault")
            return cmdFault(args);
        if (cmd == "save")
            return cmdSave(args);
        if (cmd == "writefail")
            return cmdWriteFail(args);
        if (cmd == "autoload")
            return cmdAutoload(args);
        if (cmd == "rate")
            return cmdRate(args);
        if (cmd == "add")
            return cmdAdd(args);
        if (cmd == "remove")
            return cmdRemove(args);
        // Help that was asked for goes to stdout with status 0, while a call without a command
        // prints the same text to stderr with status 1.
        if (cmd == "help" || cmd == "--help" || cmd == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        throw Failure("unknown command: " + cmd + "\n" + kUsage);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kilnsim: %s\n", e.what());
        return 1;
    }
}
