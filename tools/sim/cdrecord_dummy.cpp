// cdrecord-dummy: the CD writer of the simulation.  It takes the argument
// lists of the real writing tool and prints the lines the server parses,
// while the "disc" is a file in the drive's directory (see SimState.h).

#include "SimState.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kilnsim;

namespace {

// Parses a CD writer's command line and carries out one action on a simulated drive: a report, a
// tray movement, blanking or a write. main() collects switches and tracks in a Tool, and run()
// loads the drive, locks it, loads it again and hands over to one of the do functions. Actions
// that change the disc edit the Drive in memory and store it with saveMedium() while the lock is
// held. A write puts its bytes behind the committed end of the data file and adds its tracks to
// the state last; two globals let the signal handler cut an unfinished write back.
const char* kProg = "cdrecord-dummy";

// Declared apart from the definition because GCC takes the format attribute in this position on a
// declaration and not on a definition. It lets the compiler check the arguments against the
// format.
void err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char* fmt, ...)
{
    // Standard output is flushed first so that the two streams keep their order when they end up
    // in the same pipe or log.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", kProg);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A write in progress: on SIGTERM the data file is cut back to what the
// medium state holds, so a stopped write leaves the disc as it was.
int g_dataFd = -1;
// Must hold the right length before g_dataFd is set, since the handler looks at the descriptor
// alone to decide whether to cut the file.
off_t g_committed = 0;

// Restricted to ftruncate() and _exit(), which may be called from a signal handler; printing or
// running destructors here could deadlock or corrupt memory. The drive locks go away with the
// process. The status follows shell custom: SIGTERM, number 15, gives 143.
void onTerminate(int sig)
{
    if (g_dataFd >= 0 && ::ftruncate(g_dataFd, g_committed) != 0) {
        // nothing more can be done in a signal handler
    }
    _exit(128 + sig);
}

// The switches of one call as given, with no check that they fit together; run() settles which of
// them wins.
struct Options {
    std::string dev;
    bool haveDev = false;
    bool version = false, help = false, scanbus = false, inq = false, prcap = false, msinfo = false,
         toc = false, atip = false, eject = false, load = false;
    int verbose = 0, scsiVerbose = 0;
    bool dummy = false, multi = false, dao = false, overburn = false, waiti = false;
    std::string blank;
    // Tells "blank=" with an empty type, which is then refused as a bad type, from no blank option
    // at all.
    bool haveBlank = false;
    // Zero stands for the highest speed the drive offers for the medium.
    int speed = 0;
    // -1 means not given and counts as 9 seconds; an explicit 0 is kept and means no wait.
    int gracetime = -1;
};

// Sizes and flags that apply to one track. They are gathered from the options in front of its path
// and start afresh for the next one.
struct TrackArg {
    std::string path;
    bool audio = false;
    bool pad = false;
    // In sectors, -1 when not given. Zero is a real value and switches off the 15 sectors that
    // -pad would add.
    long padsize = -1;
    long tsize = -1;      // sectors
    bool isosize = false;
};

// One SCSI error as failed() prints it: the sense key with its name, then the additional sense
// code, its qualifier and their text.
struct Sense {
    int key;
    const char* keyText;
    int code;
    int qual;
    const char* text;
};

const Sense kNoMediumClosed{2, "Not Ready", 0x3A, 0x01, "medium not present - tray closed"};
const Sense kNoMediumOpen{2, "Not Ready", 0x3A, 0x02, "medium not present - tray open"};
const Sense kBecomingReady{2, "Not Ready", 0x04, 0x01, "logical unit is in process of becoming ready"};
// Shares its numbers with the next entry, so a reader of the output can tell the two cases apart
// by the text alone.
const Sense kDvdMedium{5, "Illegal Request", 0x30, 0x05, "perhaps a DVD+RW"};
const Sense kIncompatible{5, "Illegal Request", 0x30, 0x05, "cannot write medium - incompatible format"};
const Sense kClosedDisc{5, "Illegal Request", 0x21, 0x02, "invalid address for write"};
const Sense kOutOfRange{5, "Illegal Request", 0x21, 0x00, "lba out of range"};
const Sense kInvalidField{5, "Illegal Request", 0x24, 0x00, "invalid field in cdb"};
const Sense kWriteError{3, "Medium Error", 0x0C, 0x00, "write error"};
const Sense kOpcError{3, "Medium Error", 0x73, 0x03, "power calibration area error"};

// These command blocks are only printed. The write command shows address 0 whatever sector is
// being written.
const char* kTurCdb = "00 00 00 00 00 00";
const char* kInquiryCdb = "12 00 00 00 60 00";
const char* kWriteCdb = "2A 00 00 00 00 00 00 00 1F 00";
const char* kBlankCdb = "A1 00 00 00 00 00 00 00 00 00 00 00";
const char* kOpcCdb = "54 01 00 00 00 00 00 00 00 00";

// One run of the program. main() fills opt and tracks before it calls run(); drive is valid only
// after run() has loaded it, and the do functions expect it loaded and locked.
class Tool {
public:
    Options opt;
    std::vector<TrackArg> tracks;
    Drive drive;

    int run();

private:
    // Reports a command that worked, and only with -V. Eight targets share a bus, so drive 10
    // appears as bus 1, target 2; driveless calls must not come here because the number would be
    // -1.
    void trace(const char* name, const char* cdb)
    {
        if (opt.scsiVerbose <= 0)
            return;
        out("Executing '%s' command on Bus %d Target %d, Lun 0 timeout 40s\n", name, drive.number / 8,
            drive.number % 8);
        out("CDB:  %s\n", cdb);
        out("cmd finished after 0.001s timeout 40s\n");
    }

    // Prints the error report whatever the verbosity; -V only adds the line that names the
    // command. It goes to standard output, while the plain message that callers add with err()
    // goes to standard error.
    void failed(const char* name, const char* cdb, const Sense& s)
    {
        if (opt.scsiVerbose > 0)
            out("Executing '%s' command on Bus %d Target %d, Lun 0 timeout 40s\n", name, drive.number / 8,
                drive.number % 8);
        out("%s: Input/output error. %s: scsi sendcmd: no error\n", kProg, name);
        out("CDB:  %s\n", cdb);
        out("status: 0x2 (CHECK CONDITION)\n");
        // Fixed-format sense data: the key is byte 2, the code byte 12 and the qualifier byte 13,
        // counted from 0. A missing disc with the tray closed puts 02, 3A and 01 in those places.
        out("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", s.key, s.code, s.qual);
        out("Sense Key: 0x%X %s, Segment 0\n", s.key, s.keyText);
        out("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", s.code, s.qual, s.text);
        out("Sense flags: Blk 0 (not valid) \n");
        out("cmd finished after 0.001s timeout 40s\n");
    }

    void printInquiry()
    {
        out("Device type    : Removable CD-ROM\n");
        out("Version        : 0\n");
        out("Response Format: 2\n");
        out("Capabilities   : \n");
        // The three names are padded to 8, 16 and 4 characters, the widths these fields have in
        // SCSI inquiry data.
        out("Vendor_info    : '%s'\n", padRight(drive.vendor, 8).c_str());
        out("Identification : '%s'\n", padRight(drive.model, 16).c_str());
        out("Revision       : '%s'\n", padRight(drive.revision, 4).c_str());
        out("Device seems to be: Generic mmc2 %s.\n",
            drive.canWrite("DVD-R") || drive.canWrite("DVD+R") ? "DVD-R/DVD-RW" : "CD-RW");
    }

    void printHeader()
    {
        out("%s 2.01\n", kProg);
        out("scsidev: '%s'\n", opt.dev.c_str());
        out("scsibus: %d target: %d lun: 0\n", drive.number / 8, drive.number % 8);
        printInquiry();
        out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
        out("Driver flags   : MMC-3 SWABAUDIO BURNFREE\n");
        out("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
    }

    // Test unit ready before an operation that needs the disc; the tray is
    // pulled in first as a real drive does.  False (after the sense report)
    // when no disc is there.
    bool unitReady()
    {
        if (drive.trayOpen) {
            // A fresh disc that an autoload eject made due goes in first; only when none is due is
            // the tray closed on the disc it holds. Closing it first would keep the old disc.
            if (!settleTray(drive))
                loadMedium(drive);
            saveMedium(drive);
        }
        // An operation waits out the spin-up in one go, so the counter drops to 0 here. The
        // "becoming ready" answers are seen through probe() only.
        if (drive.settle > 0) {
            drive.settle = 0;
            saveMedium(drive);
        }
        // Tested after the tray has been dealt with, so the report can say "tray closed" without
        // looking at the tray again.
        if (!drive.hasMedium()) {
            failed("test unit ready", kTurCdb, kNoMediumClosed);
            err("No disk / Wrong disk!");
            return false;
        }
        trace("test unit ready", kTurCdb);
        return true;
    }

    int probe();
    int doToc();
    int doMsinfo();
    int doAtip();
    int doPrcap();
    int doBlank();
    int doWrite();
    void printAtip();
};

// Reports the drive without closing an open tray, unlike unitReady(), though a fresh disc that is
// due does go in. The result is 0 even when no disc is ready, since the state is told by the
// printed sense report.
int Tool::probe()
{
    if (settleTray(drive))
        saveMedium(drive);
    out("scsidev: '%s'\n", opt.dev.c_str());
    out("scsibus: %d target: %d lun: 0\n", drive.number / 8, drive.number % 8);
    if (drive.settle > 0 && drive.ready()) {
        // Each probe uses up one count and saves it, because the next probe is a new process: with
        // settle at 2, two calls report "becoming ready" and the third finds the disc ready.
        drive.settle--;
        saveMedium(drive);
        failed("test unit ready", kTurCdb, kBecomingReady);
    } else if (!drive.hasMedium() || drive.trayOpen) {
        failed("test unit ready", kTurCdb, drive.trayOpen ? kNoMediumOpen : kNoMediumClosed);
    } else {
        trace("test unit ready", kTurCdb);
    }
    trace("inquiry", kInquiryCdb);
    printInquiry();
    return 0;
}

// Works from the identity of the drive alone, so it answers without a disc and leaves the tray as
// it is.
int Tool::doPrcap()
{
    printInquiry();
    out("\nDrive capabilities, per MMC-3 page 2A:\n\n");
    auto line = [&](bool yes, const char* what) { out("  Does %s%s\n", yes ? "" : "not ", what); };
    line(true, "read CD-R media");
    line(drive.canWrite("CD-R"), "write CD-R media");
    line(true, "read CD-RW media");
    line(drive.canWrite("CD-RW"), "write CD-RW media");
    bool dvd = drive.canWrite("DVD-R") || drive.canWrite("DVD-RW") || drive.canWrite("DVD+R")
        || drive.canWrite("DVD+RW");
    line(dvd, "read DVD-ROM media");
    line(dvd, "read DVD-R media");
    line(drive.canWrite("DVD-R") || drive.canWrite("DVD-RW"), "write DVD-R media");
    line(false, "read DVD-RAM media");
    line(false, "write DVD-RAM media");
    line(true, "support test writing");
    out("\n");
    line(true, "read Mode 2 Form 1 blocks");
    line(true, "read Mode 2 Form 2 blocks");
    line(true, "read digital audio blocks");
    line(true, "support Buffer-Underrun-Free recording");
    line(true, "support ejection of CD via START/STOP command");
    int cd = std::max(drive.maxSpeed("CD-R"), drive.maxSpeed("CD-RW"));
    int dvdSpeed = 0;
    // The highest speed over the DVD types; it stays 0 for a drive that writes none of them.
    for (const char* m : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
        dvdSpeed = std::max(dvdSpeed, drive.maxSpeed(m));
    out("  Loading mechanism type: tray\n");
    // The rate is derived from the CD speed only: 16x prints as 2816 kB/s.
    out("  Maximum read  speed: %5d kB/s (CD %3dx, DVD %2dx)\n", cd * 176, cd, dvdSpeed);
    out("  Maximum write speed: %5d kB/s (CD %3dx, DVD %2dx)\n", cd * 176, cd, dvdSpeed);
    return 0;
}

void msf(long lba, char* buf, size_t size)
{
    // Disc time starts 150 sectors, or two seconds, before sector 0. Sector 0 is therefore
    // 00:02:00, and sector 16000 becomes 16150 and prints as 03:35:25.
    long f = lba + 150;
    std::snprintf(buf, size, "%02ld:%02ld:%02ld", f / (75 * 60), (f / 75) % 60, f % 75);
}

int Tool::doToc()
{
    printHeader();
    if (!unitReady())
        return 255;
    // A disc without tracks has no table of contents. Leaving here also keeps the rows below from
    // claiming a first track that does not exist.
    if (drive.blank()) {
        err("Cannot read TOC header");
        return 255;
    }
    out("first: 1 last %zu\n", drive.tracks.size());
    char m[48];
    for (size_t i = 0; i < drive.tracks.size(); ++i) {
        const Track& t = drive.tracks[i];
        msf(t.start, m, sizeof m);
        // The number in brackets is the same start counted in 512-byte units, four to a sector:
        // sector 16000 shows 64000. Control is 4 for data and 0 for audio.
        out("track: %3zu lba: %9ld (%9ld) %s adr: 1 control: %d mode: %d\n", i + 1, t.start, t.start * 4, m,
            t.audio ? 0 : 4, t.audio ? 0 : 1);
    }
    long end = drive.dataEnd();
    msf(end, m, sizeof m);
    out("track:lout lba: %9ld (%9ld) %s adr: 1 control: 4 mode: -1\n", end, end * 4, m);
    return 0;
}

// Prints the pair an image builder needs to append a session: where the last session starts and
// where the next one will. It leaves out the drive header that the other reports begin with.
int Tool::doMsinfo()
{
    if (!unitReady())
        return 255;
    // Both refusals protect the pair below: a blank disc has no last session, and a closed one has
    // no place for a next session.
    if (drive.blank()) {
        err("Cannot read session offset");
        return 255;
    }
    if (drive.closed) {
        err("Cannot read first writable address");
        return 255;
    }
    out("%ld,%ld\n", drive.lastSessionStart(), drive.nextWritable());
    return 0;
}

void Tool::printAtip()
{
    out("ATIP info from disk:\n");
    out("  Indicated writing power: 4\n");
    out("  Is not unrestricted\n");
    out(drive.rewritable() ? "  Is erasable\n" : "  Is not erasable\n");
    out(drive.rewritable() ? "  Disk sub type: High speed Rewritable (CAV) media (1)\n"
                           : "  Disk sub type: Medium Type A, high Beta category (A+) (3)\n");
    out("  ATIP start of lead in:  -11634 (97:26/66)\n");
    char m[48];
    // Taking off 150 cancels what msf() adds, so the time matches the plain capacity: 360000
    // sectors print as 80:00:00.
    msf(drive.capacity - 150, m, sizeof m);
    out("  ATIP start of lead out: %ld (%s)\n", drive.capacity, m);
    out(drive.rewritable() ? "Disk type:    Phase change\n"
                           : "Disk type:    Short strategy type (Phthalocyanine or similar)\n");
    out("Manuf. index: 22\n");
    out("Manufacturer: Kiln simulated media\n");
}

int Tool::doAtip()
{
    printHeader();
    if (!unitReady())
        return 255;
    if (drive.isDVD()) {
        err("Cannot read ATIP: %s medium", drive.type.c_str());
        return 255;
    }
    printAtip();
    return 0;
}

// Seconds to pause before the disc is changed. An unlimited rate overrides the grace time, so even
// gracetime=30 then waits a quarter of a second, although the printed line still says 30.
double graceWait(const Drive& drive, int gracetime)
{
    // Long enough for the server to stop a write it does not want; with an
    // unlimited rate only a short pause, so tests stay quick.
    if (drive.rate <= 0)
        return 0.25;
    return gracetime < 0 ? 9 : gracetime;
}

// Checks the blanking type, then the disc, then waits out the grace time before it changes
// anything. With -dummy the messages and delays are the same, but the disc keeps its contents.
int Tool::doBlank()
{
    static const char* modes[] = {"all", "fast", "minimal", "track", "unreserve", "trtail", "unclose", "session"};
    if (opt.blank == "help") {
        out("Blanking options:\n");
        for (const char* m : modes)
            out("\t%s\n", m);
        return 0;
    }
    // An unknown type is refused before unitReady() can move the tray.
    if (std::find_if(std::begin(modes), std::end(modes), [&](const char* m) { return opt.blank == m; })
        == std::end(modes)) {
        err("Bad blanking type '%s'", opt.blank.c_str());
        return 255;
    }
    printHeader();
    if (!unitReady())
        return 255;
    if (drive.isDVD()) {
        failed("blank unit", kBlankCdb, kDvdMedium);
        err("Cannot blank disk, aborting.");
        return 255;
    }
    // Both the disc and the drive must be fit for rewriting; a CD-R in a CD-RW writer fails here
    // as well.
    if (drive.type != "CD-RW" || !drive.canWrite("CD-RW")) {
        failed("blank unit", kBlankCdb, kInvalidField);
        err("Cannot blank disk, aborting.");
        return 255;
    }
    int speed = opt.speed > 0 ? std::min(opt.speed, drive.maxSpeed("CD-RW")) : drive.maxSpeed("CD-RW");
    printAtip();
    out("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld\n", drive.capacity, drive.freeBlocks(),
        drive.freeBlocks());
    out("Starting to write CD/DVD at speed %d in %s BLANK mode for single session.\n", speed,
        opt.dummy ? "dummy" : "real");
    out("Last chance to quit, starting %s write in %4d seconds.\n", opt.dummy ? "dummy" : "real",
        opt.gracetime < 0 ? 9 : opt.gracetime);
    sleepSeconds(graceWait(drive, opt.gracetime));
    bool whole = opt.blank == "all";
    out(whole ? "Blanking entire disk\n" : "Blanking PMA, TOC, pregap\n");
    double start = now();
    // Skipped for an unlimited rate, which also keeps the division below away from zero.
    if (drive.rate > 0) {
        // Full blanking takes as long as writing the whole disc: 360000 blocks are 703.125 MB,
        // about 3.5 seconds at 200 MB/s. The other types are charged 64 MB, or 0.32 seconds.
        double mb = whole ? drive.capacity * 2048.0 / 1048576.0 : 64.0;
        sleepSeconds(mb / drive.rate);
    }
    if (!opt.dummy) {
        if (opt.blank == "session" || opt.blank == "track") {
            // Drops the last session (or track) and reopens the disc.
            if (!drive.tracks.empty()) {
                int last = drive.tracks.back().session;
                // One track goes in any case; for "session" the loop runs on while the last track
                // belongs to the same session. With sessions 0, 1, 1 on the disc, "session"
                // removes two tracks and "track" removes one.
                do {
                    // The index has to be taken before the track is popped, because it names the
                    // audio file to delete.
                    size_t i = drive.tracks.size() - 1;
                    if (drive.tracks[i].audio)
                        ::unlink(drive.audioPath(i).c_str());
                    drive.tracks.pop_back();
                } while (opt.blank == "session" && !drive.tracks.empty() && drive.tracks.back().session == last);
                // committedFileSize() is asked after the tracks are gone and so gives the new,
                // shorter length. A data file that does not exist is no error.
                if (::truncate(drive.dataPath().c_str(), drive.committedFileSize()) != 0 && errno != ENOENT)
                    err("cannot cut %s: %s", drive.dataPath().c_str(), std::strerror(errno));
            }
            drive.closed = false;
        } else if (opt.blank == "unclose") {
            // Only the closed mark is lifted; the recorded tracks stay, and a further session can
            // follow them.
            drive.closed = false;
        } else {
            // A fast and a full blanking leave the same empty disc; they differ only in the time
            // spent above.
            eraseMedium(drive);
        }
        saveMedium(drive);
    }
    out("Blanking time:  %.3fs\n", now() - start);
    if (opt.eject) {
        ejectMedium(drive);
        saveMedium(drive);
    }
    return 0;
}

// Size of the PCM data of a WAV file: the "data" chunk; other files count whole.
bool audioPayload(int fd, off_t fileSize, off_t& offset, long long& bytes)
{
    unsigned char hdr[12];
    // Set up front for input that is not a WAV file: the payload is then the whole file from
    // offset 0.
    offset = 0;
    bytes = fileSize;
    if (::pread(fd, hdr, 12, 0) != 12 || std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0)
        return true;
    off_t pos = 12;
    while (pos + 8 <= fileSize) {
        unsigned char ch[8];
        if (::pread(fd, ch, 8, pos) != 8)
            return false;
        // The length is little-endian: bytes 24 08 00 00 in hex give 36 + 2048 = 2084. The top
        // byte is widened before the shift, since as an int it could run into the sign bit.
        unsigned long len = ch[4] | (ch[5] << 8) | (ch[6] << 16) | (static_cast<unsigned long>(ch[7]) << 24);
        if (std::memcmp(ch, "data", 4) == 0) {
            offset = pos + 8;
            // The length in the header is not taken on trust; a chunk that claims more than the
            // file holds ends with the file.
            bytes = std::min<long long>(static_cast<long long>(len), fileSize - offset);
            return true;
        }
        // Chunks begin at even offsets, so an odd length is followed by one filler byte: a chunk
        // of 5 bytes takes 8 + 5 + 1 = 14.
        pos += 8 + static_cast<off_t>(len) + (len & 1);
    }
    // A WAV file that ends without a "data" chunk is an error, not an empty track.
    return false;
}

// A track with its source opened and its size worked out. It owns the descriptor and closes it on
// destruction, so doWrite() keeps each one behind a unique_ptr; a copy would close the same
// descriptor twice.
struct PlannedTrack {
    TrackArg arg;
    int fd = -1;              // source; -1 for standard input
    off_t offset = 0;         // where the payload starts in the source
    long long bytes = -1;     // payload size; -1 unknown (standard input without tsize)
    long padBlocks = 0;
    long blocks() const
    {
        if (bytes < 0)
            return -1;
        long sector = arg.audio ? kAudioSector : kSector;
        // Rounds up to whole sectors and adds the padding. 4097 bytes of data with 15 sectors of
        // padding take 3 + 15 = 18 sectors; as audio without padding they take 2.
        return static_cast<long>((bytes + sector - 1) / sector) + padBlocks;
    }
    ~PlannedTrack()
    {
        // Standard input and the -1 of an unopened track are left alone.
        if (fd > 0)
            ::close(fd);
    }
};

// Opens and measures every source before it looks at the disc, so a bad path fails without moving
// the tray or waiting. Then come the disc checks, the grace time, the transfer and the commit. The
// new tracks are kept aside until all of them are complete.
int Tool::doWrite()
{
    printHeader();

    std::vector<std::unique_ptr<PlannedTrack>> plan;
    for (const TrackArg& a : tracks) {
        auto p = std::make_unique<PlannedTrack>();
        p->arg = a;
        if (a.path == "-") {
            p->fd = -1;
            // Without tsize the length of standard input stays unknown at -1, and the track runs
            // to the end of the input.
            if (a.tsize >= 0)
                p->bytes = a.tsize * kSector;
        } else {
            std::string path = a.path;
            // A device path as track means copying from that drive: its data file is read in place
            // of the device. run() has locked the source drive by now, so its disc stays the same
            // during the copy.
            int source = driveForDevicePath(path);
            if (source >= 0) {
                Drive src;
                // The drive cannot be its own source; this is reported in the same words as a
                // device that does not exist.
                if (source == drive.number || !loadDrive(source, src)) {
                    err("No such file or directory. Cannot open '%s'.", path.c_str());
                    return 255;
                }
                if (!src.ready() || src.blank()) {
                    err("Input/output error. Cannot read source disk in '%s'.", path.c_str());
                    return 255;
                }
                path = src.dataPath();
            }
            p->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (p->fd < 0) {
                err("%s. Cannot open '%s'.", std::strerror(errno), a.path.c_str());
                return 255;
            }
            struct stat st;
            ::fstat(p->fd, &st);
            if (a.audio) {
                if (!audioPayload(p->fd, st.st_size, p->offset, p->bytes)) {
                    err("Bad audio file '%s'.", a.path.c_str());
                    return 255;
                }
            } else {
                p->bytes = st.st_size;
            }
            if (a.isosize) {
                long blocks = isoVolumeBlocks(p->fd, 0);
                if (blocks < 0) {
                    err("Not an ISO 9660 image: '%s'.", a.path.c_str());
                    return 255;
                }
                // The volume size comes from the image itself. An image file cut short is read
                // only as far as it goes.
                p->bytes = std::min<long long>(static_cast<long long>(blocks) * kSector, p->bytes);
            }
            // Applied last, so tsize overrides both the file size and -isosize. If it asks for
            // more than the source has, the transfer ends with "Premature EOF".
            if (a.tsize >= 0)
                p->bytes = a.tsize * kSector;
        }
        // An explicit padsize wins over -pad, even when it is 0. The 15 sectors of -pad are for
        // data tracks; audio tracks get none from it.
        if (a.padsize >= 0)
            p->padBlocks = a.padsize;
        else if (a.pad && !a.audio)
            p->padBlocks = 15;
        plan.push_back(std::move(p));
    }
    if (!unitReady())
        return 255;
    if (drive.isDVD()) {
        failed("write_g1", kWriteCdb, kDvdMedium);
        err("A write error occured.");
        return 255;
    }
    if (!drive.canWrite(drive.type)) {
        failed("write_g1", kWriteCdb, kIncompatible);
        err("A write error occured.");
        return 255;
    }
    if (drive.closed) {
        failed("write_g1", kWriteCdb, kClosedDisc);
        err("A write error occured.");
        return 255;
    }

    long long totalBlocks = 0;
    bool known = true;
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedTrack& p = *plan[i];
        // One track of unknown length makes the total a lower bound, so the size check before the
        // write is dropped for the whole disc and made after the transfer instead.
        if (p.bytes < 0) {
            known = false;
            out("Track %02zu: %s unknown length\n", i + 1, p.arg.audio ? "audio" : "data ");
        } else {
            out("Track %02zu: %s %4lld MB        \n", i + 1, p.arg.audio ? "audio" : "data ",
                p.bytes >> 20);
            totalBlocks += p.blocks();
        }
    }
    char m[48];
    msf(totalBlocks, m, sizeof m);
    out("Total size:     %4lld MB (%s) = %lld sectors\n", totalBlocks * kSector >> 20, m, totalBlocks);
    out("Current Secsize: 2048\n");
    printAtip();
    long current = drive.freeBlocks();
    // May turn negative when the tracks do not fit; with an unknown length it shows the free space
    // unchanged.
    long long remaining = current - (known ? totalBlocks : 0);
    out("Blocks total: %ld Blocks current: %ld Blocks remaining: %lld\n", drive.capacity, current, remaining);
    bool tooBig = known && totalBlocks > current;
    if (tooBig) {
        out("WARNING: Data may not fit on current disk.\n");
        if (opt.overburn)
            out("Notice: Overburning active. Trying to write more than the official disk capacity.\n");
        else
            out("Notice: Use -overburn option to write more than the official disk capacity.\n");
    }
    int speed = opt.speed > 0 ? std::min(opt.speed, drive.maxSpeed(drive.type)) : drive.maxSpeed(drive.type);
    // Keeps the printed speed at 1 or more, even if the drive gives 0 for the medium.
    if (speed <= 0)
        speed = 1;
    out("Starting to write CD/DVD at speed %d in %s %s mode for %s session.\n", speed,
        opt.dummy ? "dummy" : "real", opt.dao ? "SAO" : "TAO", opt.multi ? "multi" : "single");
    out("Last chance to quit, starting %s write in %4d seconds.\n", opt.dummy ? "dummy" : "real",
        opt.gracetime < 0 ? 9 : opt.gracetime);
    sleepSeconds(graceWait(drive, opt.gracetime));

    // Overburning reaches a little past the official capacity, no further.
    bool fails = tooBig && (!opt.overburn || totalBlocks > current + current / 20);
    // Refused only after the grace time, but before any file of the disc is opened. With 10000
    // free blocks and -overburn, 10500 blocks still pass and 10501 fail.
    if (fails) {
        failed("write_g1", kWriteCdb, kOutOfRange);
        err("A write error occured.");
        err("Could not write Lead-in.");
        return 255;
    }
    if (opt.waiti)
        out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
    out("Performing OPC...\n");
    Fault fault = loadFault(drive);
    if (fault.kind == Fault::opc) {
        failed("set_opc", kOpcCdb, kOpcError);
        err("OPC failed.");
        return 255;
    }

    // Start and session number are fixed before the first track is written, so all tracks of this
    // call land in one new session.
    long start = drive.nextWritable();
    int session = drive.sessionCount();
    int dataFd = -1;
    if (!opt.dummy) {
        // Opened without truncation, because earlier sessions lie in the same file.
        dataFd = ::open(drive.dataPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (dataFd < 0) {
            err("Cannot open medium data %s: %s", drive.dataPath().c_str(), std::strerror(errno));
            return 255;
        }
        g_committed = drive.committedFileSize();
        // Removes what an interrupted write may have left behind the valid data, so the new
        // session starts from a known end.
        if (::ftruncate(dataFd, g_committed) != 0) {
            err("Cannot prepare medium data: %s", std::strerror(errno));
            ::close(dataFd);
            return 255;
        }
        // From here on a signal cuts the file back to the committed length, so this assignment
        // must follow the one to g_committed.
        g_dataFd = dataFd;
    }

    Throttle throttle(drive.rate);
    // Finished tracks wait here and not in drive.tracks, so a later failure leaves the recorded
    // state of the disc as it was.
    std::vector<Track> written;
    std::vector<char> buffer(64 * 1024);
    long sector = start;
    long long fifoPuts = 0;
    bool ok = true;
    for (size_t i = 0; i < plan.size() && ok; ++i) {
        PlannedTrack& p = *plan[i];
        out("Starting new track at sector: %ld\n", sector);
        int audioFd = -1;
        // drive.tracks does not yet hold the tracks of this call, so i is added: on a disc with
        // two tracks, the first new one gets index 2.
        size_t trackIndex = drive.tracks.size() + i;
        if (p.arg.audio && !opt.dummy) {
            audioFd = ::open(drive.audioPath(trackIndex).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (audioFd < 0) {
                err("Cannot store audio track: %s", std::strerror(errno));
                ok = false;
                break;
            }
        }
        int in = p.fd >= 0 ? p.fd : 0;
        off_t readPos = p.offset;
        long long limit = p.bytes;        // -1: up to end of input
        long long done = 0;
        long long lastMb = -1;
        long long sizeMb = limit >= 0 ? limit >> 20 : -1;
        long sectorBytes = p.arg.audio ? kAudioSector : kSector;
        if (sizeMb >= 0)
            out("Track %02zu:    0 of %4lld MB written.", i + 1, sizeMb);
        // A known length ends the loop when it is reached. With -1 only the end of the input does,
        // through the break on an empty read.
        while (limit < 0 || done < limit) {
            long long want = static_cast<long long>(buffer.size());
            if (limit >= 0)
                want = std::min(want, limit - done);
            long long got;
            if (p.fd >= 0) {
                // Reads at an explicit position, which skips a WAV header through the payload
                // offset. A short read does no harm, as the next round goes on from where it
                // ended.
                ssize_t n = ::pread(in, buffer.data(), static_cast<size_t>(want), readPos);
                got = n < 0 ? -1 : n;
                if (got > 0)
                    readPos += got;
            } else {
                // A pipe may deliver small pieces; readFull() gathers them into full blocks, so
                // less than a block comes only at the end.
                got = readFull(in, buffer.data(), want);
            }
            if (got < 0) {
                err("Input/output error. read error on input: %s", std::strerror(errno));
                ok = false;
                break;
            }
            if (got == 0)
                break;
            // Looked up for each block of at most 64 KiB, so a disc pulled in the middle of a
            // track is noticed soon.
            bool pulled = pullRequested(drive);
            // The failure counter is asked only for the first block of a track and not when the
            // disc was pulled, so a pull does not use up a failure set for a test.
            if (pulled || (done == 0 && takeWriteFailure(drive))) {
                // The disc was taken out under the laser, or a fault switched
                // on by the tests makes the medium refuse the first block.
                out("\n");
                failed("write_g1", kWriteCdb, pulled ? kNoMediumOpen : kWriteError);
                err("A write error occured.");
                err("write track data: error after %lld bytes", done);
                if (audioFd >= 0)
                    ::close(audioFd);
                if (dataFd >= 0) {
                    // Cleared before the close, so a signal arriving in between does not make the
                    // handler cut a closed descriptor.
                    g_dataFd = -1;
                    ::close(dataFd);
                }
                if (pulled) {
                    // The disc leaves the state first and the marker is deleted last, so while the
                    // marker is gone the saved state already shows an empty drive.
                    takeMedium(drive);
                    saveMedium(drive);
                    ::unlink(pullMarker(drive).c_str());
                }
                return 255;
            }
            // Tests where this block would end. For data from sector 0 and bad block 100, blocks
            // of 32 sectors end at 32, 64 and 96; the fourth would end at 128 and fails with
            // 196608 bytes done.
            if (fault.kind == Fault::writeError && sector + (done + got) / sectorBytes > fault.block) {
                // A flawed spot of the disc: wodim's report runs on from the
                // progress line.
                failed("write_g1", kWriteCdb, kWriteError);
                out("\nwrite track data: error after %lld bytes\n", done);
                err("A write error occured.");
                err("Please properly read the error message above.");
                ok = false;
                break;
            }
            if (!opt.dummy) {
                // Audio is appended to a file of its own, while data goes to its absolute place on
                // the disc. The sector is widened before the multiplication so that large offsets
                // fit. A partial write counts as a failure.
                bool w = p.arg.audio ? writeFull(audioFd, buffer.data(), got)
                                     : ::pwrite(dataFd, buffer.data(), static_cast<size_t>(got),
                                                static_cast<off_t>(sector) * kSector + done) == got;
                if (!w) {
                    err("Cannot write medium data: %s", std::strerror(errno));
                    ok = false;
                    break;
                }
            }
            done += got;
            ++fifoPuts;
            throttle.account(got);
            long long mb = done >> 20;
            if (mb != lastMb) {
                lastMb = mb;
                // wodim starts each update with a carriage return.
                if (sizeMb >= 0) {
                    // The full size is left to the line after the loop. A track of 2 MB prints 0
                    // and 1 here and "2 of 2" there.
                    if (mb < sizeMb)
                        out("\rTrack %02zu: %4lld of %4lld MB written (fifo 100%%) [buf 100%%]  %.1fx.", i + 1,
                            mb, sizeMb, static_cast<double>(speed));
                } else {
                    out("\rTrack %02zu: %4lld MB written (fifo 100%%) [buf 100%%]  %.1fx.", i + 1, mb,
                        static_cast<double>(speed));
                }
            }
        }
        if (audioFd >= 0)
            ::close(audioFd);
        // Fewer bytes than announced is an error only for a known length; for open-ended standard
        // input the end of the data is the normal finish.
        if (ok && limit >= 0 && done < limit) {
            out("\n");
            err("Premature EOF on input: %lld of %lld bytes of track %02zu read.", done, limit, i + 1);
            ok = false;
        }
        if (!ok)
            break;
        if (sizeMb >= 0)
            out("\rTrack %02zu: %4lld of %4lld MB written (fifo 100%%) [buf 100%%]  %.1fx.\n", i + 1, sizeMb,
                sizeMb, static_cast<double>(speed));
        else
            out("\rTrack %02zu: %4lld MB written (fifo 100%%) [buf 100%%]  %.1fx.\n", i + 1, done >> 20,
                static_cast<double>(speed));
        // Counted from the bytes that really arrived, since blocks() answers -1 for a track of
        // unknown length.
        long blocks = static_cast<long>((done + (p.arg.audio ? kAudioSector : kSector) - 1)
                                        / (p.arg.audio ? kAudioSector : kSector))
            + p.padBlocks;
        if (limit >= 0)
            blocks = std::max(blocks, p.blocks());
        // The second number includes rounding and padding: 4097 bytes in 18 sectors print as
        // 4097/36864.
        out("Track %02zu: Total bytes read/written: %lld/%lld (%ld sectors).\n", i + 1, done,
            static_cast<long long>(blocks) * (p.arg.audio ? kAudioSector : kSector), blocks);
        Track t;
        t.session = session;
        t.start = sector;
        t.blocks = blocks;
        t.bytes = done;
        t.audio = p.arg.audio;
        written.push_back(t);
        // Padding is never written to the file; the position just moves past it. Between tracks
        // the gap reads as zeros, and after the last track the file ends short, which copySparse()
        // makes up for when the disc is read.
        sector += blocks;
    }
    if (!ok) {
        if (dataFd >= 0) {
            // Takes the partly written session off again. If that fails, the state still lists the
            // old tracks only, and the next write cuts the file once more.
            if (::ftruncate(dataFd, g_committed) != 0) {
                // the medium state still tells the valid length
            }
            ::close(dataFd);
        }
        return 255;
    }
    // Input of unknown length can be judged only now. The same margin of one twentieth applies:
    // 360000 free blocks allow up to 378000.
    if (sector - start > current + current / 20 && !opt.dummy) {
        // Standard input turned out larger than the disc.
        if (dataFd >= 0) {
            if (::ftruncate(dataFd, g_committed) != 0) {
            }
            ::close(dataFd);
        }
        failed("write_g1", kWriteCdb, kOutOfRange);
        err("A write error occured.");
        return 255;
    }
    out("Writing  time:  %8.3fs\n", throttle.elapsed());
    out("Average write speed %5.1fx.\n", static_cast<double>(speed));
    out("Min drive buffer fill was 100%%\n");
    out("Fixating...\n");
    double fixStart = now();
    if (drive.rate > 0)
        sleepSeconds(1.0);
    // This is where the session becomes part of the disc. Until the state is saved, the new bytes
    // are just surplus at the end of the data file.
    if (!opt.dummy) {
        for (const Track& t : written)
            drive.tracks.push_back(t);
        // Without -multi the disc is closed for good, and a later write or -msinfo is refused
        // until the disc is blanked or reopened.
        drive.closed = !opt.multi;
        saveMedium(drive);
        ::fsync(dataFd);
        g_dataFd = -1;
        ::close(dataFd);
    }
    out("Fixating time:  %8.3fs\n", now() - fixStart);
    out("%s: fifo had %lld puts and %lld gets.\n", kProg, fifoPuts, fifoPuts);
    out("%s: fifo was 0 times empty and %lld times full, min fill was 100%%.\n", kProg, fifoPuts);
    if (opt.eject) {
        ejectMedium(drive);
        saveMedium(drive);
    }
    return 0;
}

// Writes to standard error and leaves the exit status to the caller, which is 0 for -help and 255
// for a bad option.
void usage()
{
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Usage: %s [options] track1...trackn\n"
                 "Options:\n"
                 "\t-version\tprint version information and exit\n"
                 "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
                 "\tgracetime=#\tset the grace time before starting to write to #.\n"
                 "\ttimeout=#\tset the default SCSI command timeout to #.\n"
                 "\tdriveropts=opt\topt= one of the driver specific options\n"
                 "\t-checkdrive\tcheck if a driver for the drive is present\n"
                 "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
                 "\t-inq\t\tdo an inquiry for the drive and exit\n"
                 "\t-scanbus\tscan the SCSI bus and exit\n"
                 "\t-v\t\tincrement general verbose level by one\n"
                 "\t-V\t\tincrement SCSI command transport verbose level by one\n"
                 "\t-eject\t\teject the disk after doing the work\n"
                 "\t-dummy\t\tdo everything with laser turned off\n"
                 "\t-msinfo\t\tretrieve multi-session info for the image builder\n"
                 "\t-toc\t\tretrieve and print TOC/PMA data\n"
                 "\t-atip\t\tretrieve and print ATIP data\n"
                 "\t-multi\t\tgenerate a TOC that allows multi session\n"
                 "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)\n"
                 "\t-nofix\t\tdo not fixate disk after writing tracks\n"
                 "\t-load\t\tload the disk and exit (works only with tray loader)\n"
                 "\t-tao\t\tWrite disk in TAO mode.\n"
                 "\t-dao\t\tWrite disk in SAO mode.\n"
                 "\t-sao\t\tWrite disk in SAO mode.\n"
                 "\t-overburn\tallow to write more than the official size of a medium\n"
                 "\t-text\t\tWrite CD-Text from information from *.inf files\n"
                 "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
                 "\tspeed=#\t\tset speed of drive\n"
                 "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
                 "\t-waiti\t\twait until input is available before opening SCSI\n"
                 "\ttsize=#\t\tannounces exact size of the next track\n"
                 "\tpadsize=#\tAmount of padding for next track\n"
                 "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
                 "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 (default)\n"
                 "\t-isosize\tUse iso9660 file system size for next data track\n"
                 "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
                 "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
                 "\t-nopad\t\tDo not pad data tracks (default)\n"
                 "The simulated drives live in $KILNSIM_DIR (default /var/Kilnserver/sim).\n",
                 kProg);
    std::fflush(stderr);
}

// "tsize=1234s", "tsize=10k", "tsize=2048" -> sectors
bool parseSize(const std::string& text, long& sectors)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (v < 0)
        return false;
    // Whatever follows the digits is the unit, and text that matches none of the known units is
    // refused. A plain number is taken as bytes.
    std::string unit = end;
    long long bytes;
    if (unit == "s")
        bytes = v * kSector;
    else if (unit == "k" || unit == "K")
        bytes = v * 1024;
    else if (unit == "m" || unit == "M")
        bytes = v * 1048576;
    else if (unit.empty())
        bytes = v;
    else
        return false;
    // Rounds up so that the last partial sector counts: "10k" is 10240 bytes and gives 5 sectors,
    // "2049" gives 2, and "1234s" stays 1234.
    sectors = static_cast<long>((bytes + kSector - 1) / kSector);
    return true;
}

} // namespace

// Version, help and bus scan are answered first because they need no drive. For the rest the order
// of the tests decides: one action runs per call, and its return value is the exit status.
int Tool::run()
{
    if (opt.version) {
        out("%s 2.01\n", kProg);
        out("Simulated CD writer of Kilnserver; drives in $KILNSIM_DIR.\n");
        return 0;
    }
    if (opt.help) {
        usage();
        return 0;
    }
    if (opt.scanbus) {
        std::vector<int> numbers = driveNumbers();
        // Enough buses to show the highest drive, taken from the end of the list: drive 9 gives 9
        // / 8 + 1 = 2. Without drives one empty bus is printed.
        int buses = numbers.empty() ? 1 : numbers.back() / 8 + 1;
        out("%s 2.01\n", kProg);
        for (int bus = 0; bus < buses; ++bus) {
            out("scsibus%d:\n", bus);
            for (int target = 0; target < 8; ++target) {
                int n = bus * 8 + target;
                Drive d;
                // A drive that vanished between the listing and this load is shown as an empty
                // slot.
                if (std::find(numbers.begin(), numbers.end(), n) != numbers.end() && loadDrive(n, d))
                    out("\t%d,%d,0\t%3d) '%s' '%s' '%s' Removable CD-ROM\n", bus, target, n,
                        padRight(d.vendor, 8).c_str(), padRight(d.model, 16).c_str(),
                        padRight(d.revision, 4).c_str());
                else
                    out("\t%d,%d,0\t%3d) *\n", bus, target, n);
            }
        }
        return 0;
    }
    if (!opt.haveDev) {
        err("No target given (dev=).");
        return 255;
    }
    int n = driveForAddress(opt.dev);
    if (n < 0 || !loadDrive(n, drive)) {
        err("No such file or directory. Cannot open SCSI driver for dev=%s.", opt.dev.c_str());
        return 255;
    }
    // The source drive of a copy is locked as well.
    std::vector<int> locked{n};
    for (const TrackArg& t : tracks) {
        int source = driveForDevicePath(t.path);
        Drive d;
        // A device that cannot be loaded is left out of the locks without a message; doWrite()
        // reports it when it tries to open the track.
        if (source >= 0 && loadDrive(source, d))
            locked.push_back(source);
    }
    // Held until run() returns, and so over every action below. Naming the target again as a
    // source does not block the program on itself, since each drive is locked once.
    DriveLocks locks(locked);
    // The first load only proved that the drive exists. Its disc may have changed while the lock
    // was awaited, so the state is read again.
    loadDrive(n, drive);

    if (opt.inq)
        return probe();
    if (opt.prcap)
        return doPrcap();
    if (opt.load) {
        loadMedium(drive);
        saveMedium(drive);
        return 0;
    }
    // An eject on its own happens at once. Together with tracks or blank= it is left to doWrite()
    // or doBlank(), which eject after their work has succeeded.
    if (opt.eject && tracks.empty() && !opt.haveBlank && !opt.toc && !opt.msinfo && !opt.atip) {
        ejectMedium(drive);
        saveMedium(drive);
        return 0;
    }
    if (opt.msinfo)
        return doMsinfo();
    if (opt.toc)
        return doToc();
    if (opt.atip)
        return doAtip();
    if (opt.haveBlank)
        return doBlank();
    if (tracks.empty()) {
        err("No tracks specified. Need at least one.");
        return 255;
    }
    return doWrite();
}

int main(int argc, char** argv)
{
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);
    // If the reader of the output goes away, printing fails quietly instead of killing the process
    // in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);

    Tool tool;
    Options& o = tool.opt;
    // Collects the options for the track that comes next; tsize=, padsize= and -isosize must
    // therefore stand before the path they belong to.
    TrackArg next;
    // Unlike the fields of next, these two stay in force for all following tracks until the
    // opposite option appears.
    bool audioMode = false, padMode = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Matches an option by its beginning and hands back the rest: "speed=8" with the key
        // "speed=" yields "8". On a mismatch the variable is left untouched.
        auto value = [&](const char* key, std::string& v) {
            size_t len = std::strlen(key);
            if (a.compare(0, len, key) != 0)
                return false;
            v = a.substr(len);
            return true;
        };
        std::string v;
        long long num;
        long sectors;
        if (value("dev=", v)) {
            o.dev = v;
            o.haveDev = true;
        } else if (a == "-version" || a == "--version") {
            o.version = true;
        } else if (a == "-help" || a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "-scanbus") {
            o.scanbus = true;
        } else if (a == "-inq") {
            o.inq = true;
        } else if (a == "-prcap") {
            o.prcap = true;
        } else if (a == "-msinfo") {
            o.msinfo = true;
        } else if (a == "-toc") {
            o.toc = true;
        } else if (a == "-atip") {
            o.atip = true;
        } else if (a == "-eject") {
            o.eject = true;
        } else if (a == "-load") {
            o.load = true;
        } else if (a == "-dummy") {
            o.dummy = true;
        } else if (a == "-multi") {
            o.multi = true;
        } else if (a == "-dao" || a == "-sao") {
            o.dao = true;
        } else if (a == "-tao" || a == "-raw" || a == "-raw96r" || a == "-raw96p" || a == "-raw16") {
        } else if (a == "-overburn") {
            o.overburn = true;
        } else if (a == "-waiti") {
            o.waiti = true;
        } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of('v', 1) == std::string::npos) {
            // Counts the letters, so "-vvv" adds 3 just as three separate "-v" do.
            o.verbose += static_cast<int>(a.size() - 1);
        } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of('V', 1) == std::string::npos) {
            o.scsiVerbose += static_cast<int>(a.size() - 1);
        } else if (value("blank=", v)) {
            o.blank = v;
            o.haveBlank = true;
        } else if (value("speed=", v)) {
            if (!parseInt(v, num) || num < 0) {
                err("Bad speed option '%s'.", v.c_str());
                return 255;
            }
            o.speed = static_cast<int>(num);
        } else if (value("gracetime=", v)) {
            if (!parseInt(v, num) || num < 0) {
                err("Bad gracetime option '%s'.", v.c_str());
                return 255;
            }
            o.gracetime = static_cast<int>(num);
        } else if (value("tsize=", v)) {
            if (!parseSize(v, sectors)) {
                err("Bad tsize option '%s'.", v.c_str());
                return 255;
            }
            next.tsize = sectors;
        } else if (value("padsize=", v)) {
            if (!parseSize(v, sectors)) {
                err("Bad padsize option '%s'.", v.c_str());
                return 255;
            }
            next.padsize = sectors;
        } else if (a == "-data") {
            audioMode = false;
        } else if (a == "-audio") {
            audioMode = true;
        } else if (a == "-pad") {
            padMode = true;
        } else if (a == "-nopad") {
            padMode = false;
        } else if (a == "-isosize") {
            next.isosize = true;
        } else if (value("driveropts=", v) || value("timeout=", v) || value("fs=", v) || value("ts=", v)
                   || value("debug=", v) || value("kdebug=", v) || value("minbuf=", v)) {
        } else if (a == "-text" || a == "-useinfo" || a == "-immed" || a == "-force" || a == "-nofix"
                   || a == "-fix" || a == "-checkdrive" || a == "-swab" || a == "-shorttrack"
                   || a == "-noshorttrack" || a == "-ignsize" || a == "-copy" || a == "-nocopy"
                   || a == "-preemp" || a == "-nopreemp" || a == "-silent" || a == "-s") {
        } else if (!a.empty() && (a[0] == '-' ? a.size() > 1 : a.find('=') != std::string::npos)) {
            // Reached by unknown switches and by any unknown word with "=" in it, so a track path
            // containing "=" is not accepted. A lone "-" passes, as it stands for standard input.
            err("Bad Option: %s.", a.c_str());
            usage();
            return 255;
        } else {
            next.path = a;
            std::string lower = a;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            bool byName = lower.size() > 4
                && (lower.compare(lower.size() - 4, 4, ".wav") == 0 || lower.compare(lower.size() - 3, 3, ".au") == 0);
            // The file name is enough to make a track audio, even after -data; -audio is needed
            // for files with other endings and for standard input.
            next.audio = audioMode || byName;
            next.pad = padMode;
            tool.tracks.push_back(next);
            // Starts clean, so a size given for one track does not leak into the next.
            next = TrackArg();
        }
    }
    // Exceptions end as a message and status 255. Unwinding out of run() has by then released the
    // drive locks and closed the planned sources.
    try {
        return tool.run();
    } catch (const std::exception& e) {
        err("%s", e.what());
        return 255;
    }
}
