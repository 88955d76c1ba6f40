/*
 * Keeps simulated CD/DVD drives as directories of small text files, so that separate processes can
 * share them. driveNumbers finds the drives or creates a default pair, loadDrive fills a Drive
 * from its identity and medium files, the tray and medium functions change that Drive in memory,
 * and saveMedium writes it back. Track data, faults and write failures live in files of their own,
 * which are changed at once. Loading and saving take no drive lock themselves, so a
 * load-change-save sequence needs a DriveLock held around it.
 */
#include "SimState.h"

#include <cstdarg>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kilnsim {

namespace {

// Creates each leading part in turn: "/var/sim" tries "/var", then "/var/sim". EEXIST is accepted,
// so existing parents and another process creating the same path do no harm.
void makeDirs(const std::string& path)
{
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("cannot create " + part + ": " + std::strerror(errno));
        }
        if (i < path.size())
            part += path[i];
    }
}

// Gives text such as "CD-R:48 CD-RW:24", which loadDrive splits at blanks and colons. The order is
// fixed by the table, and a medium not in the table is left out.
std::string writesText(const std::map<std::string, int>& writes)
{
    static const char* order[] = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
    std::string text;
    for (const char* medium : order) {
        auto it = writes.find(medium);
        if (it == writes.end())
            continue;
        if (!text.empty())
            text += ' ';
        text += it->first + ":" + std::to_string(it->second);
    }
    return text;
}

// Readers see either the old content or the whole new content, since rename replaces the file in
// one step. The temporary name is fixed, so two writers of the same file must be kept apart by a
// lock.
void writeFileAtomically(const std::string& path, const std::string& content)
{
    std::string tmp = path + ".tmp";
    {
        // The inner block closes the stream before the rename below.
        std::ofstream out(tmp, std::ios::trunc);
        out << content;
        if (!out.flush())
            throw std::runtime_error("cannot write " + tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp + ": " + std::strerror(errno));
}

// Holds the directory-wide lock while the default drive set is created.
class DirLock {
public:
    explicit DirLock(const std::string& dir)
    {
        fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    // Closing the descriptor also releases the flock.
    ~DirLock() { if (fd_ >= 0) ::close(fd_); }
private:
    int fd_ = -1;
};

// Returns the numbers in rising order; addDrive relies on the last being the highest. A directory
// that cannot be opened counts as holding no drives.
std::vector<int> scanDrives(const std::string& dir)
{
    std::vector<int> numbers;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return numbers;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // rfind from position 0 is a starts-with test; a length of 5 is the bare word "drive"
        // without a number.
        if (name.rfind("drive", 0) != 0 || name.size() == 5)
            continue;
        long long n;
        if (parseInt(name.substr(5), n) && n >= 0 && n < 1000) {
            struct stat st;
            if (::stat((dir + "/" + name + "/identity").c_str(), &st) == 0)
                numbers.push_back(static_cast<int>(n));
        }
    }
    ::closedir(d);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Until the identity file exists, scanDrives skips the directory, so a process that scans without
// the lock does not pick up a half-made drive.
void createDrive(const std::string& root, int n, const std::string& vendor, const std::string& model,
                 const std::string& revision, const std::map<std::string, int>& writes)
{
    Drive drive;
    drive.number = n;
    drive.dir = root + "/drive" + std::to_string(n);
    drive.vendor = vendor;
    drive.model = model;
    drive.revision = revision;
    drive.writes = writes;
    makeDirs(drive.dir);
    saveMedium(drive);
    saveIdentity(drive);   // last: the identity file marks the drive as complete
}

} // namespace

bool Drive::rewritable() const
{
    return type == "CD-RW" || type == "DVD-RW" || type == "DVD+RW";
}

// 0 means that the drive cannot write this medium.
int Drive::maxSpeed(const std::string& medium) const
{
    auto it = writes.find(medium);
    return it == writes.end() ? 0 : it->second;
}

// Takes the first track that carries the last track's session number, so tracks must be kept in
// disc order. With sessions 1, 1, 2 starting at 0, 5000 and 20000 the result is 20000.
long Drive::lastSessionStart() const
{
    if (tracks.empty())
        return 0;
    int last = tracks.back().session;
    for (const Track& t : tracks)
        if (t.session == last)
            return t.start;
    return 0;
}

long Drive::dataEnd() const
{
    long end = 0;
    for (const Track& t : tracks)
        end = std::max(end, t.start + t.blocks);
    return end;
}

// An empty disc starts at block 0. After the first CD session the gap is 11400 blocks, so an end
// at 1000 gives 12400; with more sessions it is 6900, so an end at 20000 gives 26900.
long Drive::nextWritable() const
{
    if (tracks.empty())
        return 0;
    long end = dataEnd();
    // Rounds up to a multiple of 16 blocks, the DVD error-correction unit: 100 becomes 112, while
    // 96 stays 96.
    if (isDVD())
        return (end + 15) / 16 * 16;
    // Lead-out, lead-in and pre-gap between CD sessions: larger after the first.
    return end + (sessionCount() == 1 ? 11400 : 6900);
}

long Drive::freeBlocks() const
{
    if (!hasMedium() || closed)
        return 0;
    // The gap before the next session can reach past the end of the disc, which would otherwise
    // give a negative count.
    return std::max(0L, capacity - nextWritable());
}

long long Drive::bytesHeld() const
{
    long long sum = 0;
    for (const Track& t : tracks)
        sum += t.bytes;
    return sum;
}

// A data track lies in the data file at its block number times kSector. Audio tracks are skipped
// because they have files of their own. The end is counted in bytes, so a partly filled last block
// is not rounded up.
long long Drive::committedFileSize() const
{
    long long end = 0;
    for (const Track& t : tracks)
        if (!t.audio)
            end = std::max(end, static_cast<long long>(t.start) * kSector + t.bytes);
    return end;
}

// The index counts all tracks, data tracks included, and the file name is one higher: index 0
// gives "/audio01".
std::string Drive::audioPath(size_t trackIndex) const
{
    char name[32];
    std::snprintf(name, sizeof name, "/audio%02zu", trackIndex + 1);
    return dir + name;
}

// Eight drives share a bus: drive 10 becomes "1,2,0", and driveForAddress turns that back into 1 *
// 8 + 2.
std::string Drive::address() const
{
    return std::to_string(number / 8) + "," + std::to_string(number % 8) + ",0";
}

std::string simDir()
{
    const char* env = std::getenv("KILNSIM_DIR");
    // An empty variable counts as unset. Trailing slashes are dropped below, but a lone "/" is
    // kept.
    std::string dir = env && *env ? env : "/var/Kilnserver/sim";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    makeDirs(dir);
    return dir;
}

// The usual case needs no lock. When no drive is found, the scan is repeated under the lock,
// because another process may have created the default pair in the meantime.
std::vector<int> driveNumbers()
{
    std::string root = simDir();
    std::vector<int> numbers = scanDrives(root);
    if (!numbers.empty())
        return numbers;
    DirLock lock(root);
    numbers = scanDrives(root);
    if (numbers.empty()) {
        createDrive(root, 0, "KILNSIM", "CD-RW 52X", "1.00", {{"CD-R", 48}, {"CD-RW", 24}});
        createDrive(root, 1, "KILNSIM", "DVD+-RW 16X", "1.00",
                    {{"CD-R", 40}, {"CD-RW", 24}, {"DVD-R", 16}, {"DVD-RW", 6}, {"DVD+R", 16}, {"DVD+RW", 8}});
        numbers = scanDrives(root);
    }
    return numbers;
}

// An unknown number returns false and leaves the caller's Drive untouched. Otherwise it is reset
// first, so keys absent from the files keep their defaults and nothing of an earlier drive
// survives.
bool loadDrive(int number, Drive& drive)
{
    std::vector<int> numbers = driveNumbers();
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
        return false;
    drive = Drive();
    drive.number = number;
    drive.dir = simDir() + "/drive" + std::to_string(number);

    std::ifstream id(drive.dir + "/identity");
    std::string line;
    while (std::getline(id, line)) {
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        // Only the first blank separates, so "model CD-RW 52X" keeps the value "CD-RW 52X".
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "vendor")
            drive.vendor = value;
        else if (key == "model")
            drive.model = value;
        else if (key == "revision")
            drive.revision = value;
        else if (key == "writes") {
            // "CD-R:48" sets writes["CD-R"] to 48; a word without a colon or with a bad number is
            // skipped.
            for (const std::string& w : split(value)) {
                size_t colon = w.find(':');
                long long speed = 0;
                if (colon != std::string::npos && parseInt(w.substr(colon + 1), speed))
                    drive.writes[w.substr(0, colon)] = static_cast<int>(speed);
            }
        } else if (key == "rate")
            drive.rate = value == "unlimited" ? 0 : std::atof(value.c_str());
        else if (key == "autoload")
            drive.autoload = value == "off" ? "" : value;
    }

    std::ifstream med(drive.dir + "/medium");
    while (std::getline(med, line)) {
        // Values are single words here. An empty type is therefore stored as "none": with no
        // second word the line would fail its size check and be ignored.
        std::vector<std::string> w = split(line);
        if (w.empty())
            continue;
        long long v = 0;
        if (w[0] == "tray" && w.size() > 1)
            drive.trayOpen = w[1] == "open";
        else if (w[0] == "type" && w.size() > 1)
            drive.type = w[1] == "none" ? "" : w[1];
        else if (w[0] == "capacity" && w.size() > 1 && parseInt(w[1], v))
            drive.capacity = static_cast<long>(v);
        else if (w[0] == "closed" && w.size() > 1)
            drive.closed = w[1] == "1";
        else if (w[0] == "formatted" && w.size() > 1)
            drive.formatted = w[1] == "1";
        else if (w[0] == "settle" && w.size() > 1 && parseInt(w[1], v))
            drive.settle = static_cast<int>(v);
        else if (w[0] == "swap" && w.size() > 1)
            drive.swapDue = w[1] == "1";
        else if (w[0] == "track" && w.size() >= 6) {
            // A line such as "track 1 0 1000 2048000 data" counts only if all four numbers parse.
            // Line order becomes track order, on which lastSessionStart and audioPath depend.
            Track t;
            long long s, st, b, by;
            if (parseInt(w[1], s) && parseInt(w[2], st) && parseInt(w[3], b) && parseInt(w[4], by)) {
                t.session = static_cast<int>(s);
                t.start = static_cast<long>(st);
                t.blocks = static_cast<long>(b);
                t.bytes = by;
                t.audio = w[5] == "audio";
                drive.tracks.push_back(t);
            }
        }
    }
    return true;
}

void saveIdentity(const Drive& drive)
{
    std::ostringstream out;
    out << "vendor " << drive.vendor << "\n"
        << "model " << drive.model << "\n"
        << "revision " << drive.revision << "\n"
        << "writes " << writesText(drive.writes) << "\n";
    // A rate of 0 or less means no limit; loadDrive reads "unlimited" back as 0.
    if (drive.rate > 0)
        out << "rate " << drive.rate << "\n";
    else
        out << "rate unlimited\n";
    out << "autoload " << (drive.autoload.empty() ? "off" : drive.autoload) << "\n";
    writeFileAtomically(drive.dir + "/identity", out.str());
}

// Writes the tray, disc and track state only. Identity, fault, write failures and the pull marker
// are separate files and stay as they are.
void saveMedium(const Drive& drive)
{
    std::ostringstream out;
    out << "tray " << (drive.trayOpen ? "open" : "closed") << "\n"
        << "type " << (drive.type.empty() ? "none" : drive.type) << "\n"
        << "capacity " << drive.capacity << "\n"
        << "closed " << (drive.closed ? 1 : 0) << "\n"
        << "formatted " << (drive.formatted ? 1 : 0) << "\n"
        << "settle " << drive.settle << "\n"
        << "swap " << (drive.swapDue ? 1 : 0) << "\n";
    for (const Track& t : drive.tracks)
        out << "track " << t.session << " " << t.start << " " << t.blocks << " " << t.bytes << " "
            << (t.audio ? "audio" : "data") << "\n";
    writeFileAtomically(drive.dir + "/medium", out.str());
}

int addDrive(const std::string& vendor, const std::string& model, const std::string& revision,
             const std::map<std::string, int>& writes)
{
    std::string root = simDir();
    // Creates the default pair if there are no drives yet; otherwise the new drive would be number
    // 0 and the defaults would not appear later. It must run before the lock is taken: it may lock
    // the same file through a second descriptor, and flock would then wait for this very process.
    driveNumbers();
    DirLock lock(root);
    std::vector<int> numbers = scanDrives(root);
    // Scanned again under the lock so that two callers cannot get the same number. Gaps are not
    // filled: 0, 1, 4 gives 5.
    int n = numbers.empty() ? 0 : numbers.back() + 1;
    createDrive(root, n, vendor, model, revision, writes);
    return n;
}

// With wait false, a lock held elsewhere is no error: the constructor returns with held_ still
// false, which the caller must check. Other failures throw, and a wait interrupted by a signal is
// resumed.
DriveLock::DriveLock(const Drive& drive, bool wait)
{
    fd_ = ::open((drive.dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("cannot open lock of drive " + std::to_string(drive.number));
    while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (!wait && errno == EWOULDBLOCK)
            return;
        if (errno != EINTR)
            throw std::runtime_error("cannot lock drive " + std::to_string(drive.number));
    }
    held_ = true;
}

DriveLock::~DriveLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

DriveLocks::DriveLocks(std::vector<int> numbers)
{
    // A common order keeps two processes that want drives 0 and 1 from each holding one and
    // waiting for the other. Duplicates must go too, since a second lock on the same file would
    // wait for the first one forever.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (int number : numbers) {
        Drive drive;
        loadDrive(number, drive);
        locks_.push_back(std::make_unique<DriveLock>(drive));
    }
}

// Judges the text alone: "/dev/scd3" and "/dev/sr3" both give 3 whether or not that drive exists.
// Numbers above 999 are refused, the same limit as in scanDrives.
int driveForDevicePath(const std::string& path)
{
    std::string rest;
    if (path.rfind("/dev/scd", 0) == 0)
        rest = path.substr(8);
    else if (path.rfind("/dev/sr", 0) == 0)
        rest = path.substr(7);
    else
        return -1;
    long long n;
    if (rest.empty() || !parseInt(rest, n) || n < 0 || n > 999)
        return -1;
    return static_cast<int>(n);
}

// Accepts a device path or "bus,target,lun", with or without a transport prefix: "ATAPI:/dev/sr1"
// gives 1 and "1,2,0" gives 10. -1 means that the address names no drive.
int driveForAddress(const std::string& address)
{
    std::string a = address;
    for (const char* prefix : {"ATAPI:", "ATA:"})
        if (a.rfind(prefix, 0) == 0)
            a = a.substr(std::strlen(prefix));
    if (a.rfind("/dev/", 0) == 0)
        return driveForDevicePath(a);
    int bus, target, lun;
    char extra;
    // The extra %c catches trailing text: "1,2,0x" yields four items instead of three and is
    // refused.
    if (std::sscanf(a.c_str(), "%d,%d,%d%c", &bus, &target, &lun, &extra) == 3 && bus >= 0 && target >= 0
        && target < 8 && lun == 0)
        return bus * 8 + target;
    return -1;
}

bool validMediumType(const std::string& type)
{
    return type == "CD-R" || type == "CD-RW" || type == "DVD-R" || type == "DVD-RW" || type == "DVD+R"
        || type == "DVD+RW";
}

// Any type not named here gets the DVD+ size, so callers check the name with validMediumType
// first.
long defaultCapacity(const std::string& type)
{
    if (type == "CD-R" || type == "CD-RW")
        return 359849;          // 80 minutes
    if (type == "DVD-R" || type == "DVD-RW")
        return 2298496;
    return 2295104;             // DVD+R, DVD+RW
}

void eraseMedium(Drive& drive)
{
    // The files go before the track list, because their names are derived from the track
    // positions.
    for (size_t i = 0; i < drive.tracks.size(); ++i)
        if (drive.tracks[i].audio)
            ::unlink(drive.audioPath(i).c_str());
    drive.tracks.clear();
    drive.closed = false;
    if (::truncate(drive.dataPath().c_str(), 0) != 0 && errno != ENOENT) {
        // An unreadable data file only matters once something is written.
    }
}

// Leaves the drive open and empty. With swapDue false, settleTray will not put in a new disc by
// itself. The Drive changes only in memory, so saveMedium must follow.
void takeMedium(Drive& drive)
{
    eraseMedium(drive);
    saveFault(drive, Fault{});
    drive.type.clear();
    drive.capacity = 0;
    drive.trayOpen = true;
    drive.swapDue = false;
}

std::string pullMarker(const Drive& drive)
{
    return drive.dir + "/pull";
}

// The marker's existence is the whole signal; its content is not read.
bool pullRequested(const Drive& drive)
{
    return ::access(pullMarker(drive).c_str(), F_OK) == 0;
}

static std::string writeFailPath(const Drive& drive)
{
    return drive.dir + "/writefail";
}

// A count of 0 or less removes the file, so no file means no failures are pending.
void setWriteFailures(const Drive& drive, int count)
{
    std::string path = writeFailPath(drive);
    if (count <= 0) {
        ::unlink(path.c_str());
        return;
    }
    FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::fprintf(file, "%d\n", count);
    std::fclose(file);
}

// Uses up one pending failure per call. With a count of 2, the first call stores 1, the second
// removes the file, both return true, and the third returns false.
bool takeWriteFailure(const Drive& drive)
{
    FILE* file = std::fopen(writeFailPath(drive).c_str(), "re");
    if (file == nullptr)
        return false;
    int count = 0;
    bool read = std::fscanf(file, "%d", &count) == 1;
    std::fclose(file);
    if (!read || count <= 0)
        return false;
    setWriteFailures(drive, count - 1);
    return true;
}

// Understands "opc" and "write-error 1200". No file, an unknown word, or a write error without a
// valid block gives a default Fault.
Fault loadFault(const Drive& drive)
{
    Fault fault;
    FILE* f = std::fopen((drive.dir + "/fault").c_str(), "r");
    if (!f)
        return fault;
    char kind[32] = "";
    long block = 0;
    // The width 31 leaves room for the closing null in kind. "opc" has no number, so a result of 1
    // is enough for it.
    int n = std::fscanf(f, "%31s %ld", kind, &block);
    std::fclose(f);
    if (n >= 1 && std::strcmp(kind, "opc") == 0)
        fault.kind = Fault::opc;
    else if (n == 2 && std::strcmp(kind, "write-error") == 0 && block >= 0) {
        fault.kind = Fault::writeError;
        fault.block = block;
    }
    return fault;
}

void saveFault(const Drive& drive, const Fault& fault)
{
    std::string path = drive.dir + "/fault";
    if (fault.kind == Fault::none) {
        ::unlink(path.c_str());
        return;
    }
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    if (fault.kind == Fault::opc)
        std::fprintf(f, "opc\n");
    else
        std::fprintf(f, "write-error %ld\n", fault.block);
    std::fclose(f);
}

// Old contents and any fault go with the old disc. A capacity of 0 or less selects the default for
// the type. Files are erased at once, but the new state stays in memory until saveMedium.
void insertBlank(Drive& drive, const std::string& type, long capacity)
{
    eraseMedium(drive);
    saveFault(drive, Fault{});
    drive.type = type;
    drive.capacity = capacity > 0 ? capacity : defaultCapacity(type);
    drive.formatted = false;
    drive.settle = 0;
    drive.trayOpen = false;
    drive.swapDue = false;
}

// The disc's contents stay for now: loadMedium can bring the same disc back, while settleTray
// replaces it if autoload names a type.
void ejectMedium(Drive& drive)
{
    drive.trayOpen = true;
    drive.swapDue = !drive.autoload.empty();
}

void loadMedium(Drive& drive)
{
    // Whoever closes the tray at once (the server re-reading the disc before
    // a verification) has not had the time to change the disc.
    drive.trayOpen = false;
    drive.swapDue = false;
}

// Carries out the swap that ejectMedium left due: insertBlank erases the old disc and closes the
// tray. True tells the caller that the Drive has changed and needs saving.
bool settleTray(Drive& drive)
{
    if (!drive.trayOpen || !drive.swapDue)
        return false;
    insertBlank(drive, drive.autoload, 0);
    drive.swapDue = false;
    return true;
}

// The monotonic clock is not moved when the system time is set. Its zero point is arbitrary, so
// only differences between two calls mean anything.
double now()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleepSeconds(double seconds)
{
    if (seconds <= 0)
        return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    // nanosleep writes the time left back into ts, so a signal resumes the wait instead of
    // restarting or shortening it.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

Throttle::Throttle(double mbPerSecond) : rate_(mbPerSecond), start_(now()) {}

// Sleeps until the total so far is due, not for the latest piece alone, so small timing errors do
// not add up. At a rate of 2, 4194304 bytes are due 2 seconds after the start. When already late,
// the difference is negative and there is no sleep.
void Throttle::account(long long bytes)
{
    done_ += bytes;
    if (rate_ <= 0)
        return;
    double due = start_ + done_ / (rate_ * 1048576.0);
    sleepSeconds(due - now());
}

double Throttle::elapsed() const
{
    return now() - start_;
}

// Reads the ISO 9660 primary volume descriptor, 16 sectors into the volume, and returns the volume
// size stored there, or -1 if there is none.
long isoVolumeBlocks(int fd, long start)
{
    unsigned char pvd[kSector];
    if (::pread(fd, pvd, kSector, (static_cast<off_t>(start) + 16) * kSector) != kSector)
        return -1;
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        return -1;
    // The size is little-endian: bytes 0, 16, 0, 0 give 4096. The top byte is widened before the
    // shift so that it cannot run into the sign bit of an int.
    return static_cast<long>(pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<unsigned long>(pvd[83]) << 24));
}

// A result shorter than len means end of file. An error returns -1 even if some bytes had already
// arrived.
long long readFull(int fd, void* buffer, long long len)
{
    long long got = 0;
    char* p = static_cast<char*>(buffer);
    while (got < len) {
        ssize_t n = ::read(fd, p + got, static_cast<size_t>(len - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Goes on after partial writes, which are normal on pipes. On false, part of the data may already
// be written.
bool writeFull(int fd, const void* buffer, long long len)
{
    const char* p = static_cast<const char*>(buffer);
    while (len > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= n;
    }
    return true;
}

// A negative toOffset writes at the current position of the target, which also works for a pipe;
// otherwise both sides use explicit offsets and leave the file positions alone.
bool copySparse(int from, long long fromOffset, int to, long long toOffset, long long len)
{
    std::vector<char> buffer(1 << 16);
    long long done = 0;
    while (done < len) {
        size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(buffer.size()), len - done));
        ssize_t n = ::pread(from, buffer.data(), want, fromOffset + done);
        if (n < 0)
            return false;
        if (n == 0) {
            // Past the end of the source, zeros stand in for the missing data. A 100-byte source
            // with len 300 gives 100 bytes and then 200 zeros.
            std::memset(buffer.data(), 0, want);
            n = static_cast<ssize_t>(want);
        }
        bool written = toOffset < 0 ? writeFull(to, buffer.data(), n)
                                    : ::pwrite(to, buffer.data(), static_cast<size_t>(n), toOffset + done) == n;
        if (!written)
            return false;
        done += n;
    }
    return true;
}

std::string trim(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// Runs of white space count as one separator, so no word is empty and blank text gives an empty
// list.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// The whole text must be a number: "12x" and values out of range return false and leave value
// unchanged. Leading white space and a sign are accepted, so callers check for negative numbers
// themselves.
bool parseInt(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would be
    // mistaken for a new one.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

// Text already as wide as the column is returned whole, not cut.
std::string padRight(const std::string& text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

void out(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    // Output to a pipe is buffered in blocks, so without the flush a reader would get the lines
    // late.
    std::fflush(stdout);
}

} // namespace kilnsim
