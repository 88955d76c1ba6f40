// State of the simulated drives shared by every simulation tool.
//
// The simulation lives in one directory (KILNSIM_DIR, default
// /var/Kilnserver/sim).  Each drive is a subdirectory "driveN" holding
//   identity  - vendor, model, revision, writable media with their highest
//               speed, write rate and autoload setting ("key value" lines)
//   medium    - tray state and the disc in it with its tracks
//   data      - the recorded bytes: sector S of the disc at offset S*2048
//   audioNN   - raw CD audio of track NN (audio does not fit the 2048-byte
//               sector layout of the data file)
//   lock      - flock target that serialises tools on one drive
//   pull      - present while someone takes the disc out during a write
//   fault     - the flaw of the disc in the drive ("write-error BLOCK", "opc")
// A tool holds the drive lock from reading the state until it has written
// it back, so two tools on one drive never interleave; tools on different
// drives run side by side.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kilnsim {

constexpr long kSector = 2048;
constexpr long kAudioSector = 2352;

struct Track {
    int session = 0;        // 0-based session number
    long start = 0;         // first sector
    long blocks = 0;        // sectors taken, padding included
    long long bytes = 0;    // bytes actually recorded
    bool audio = false;
};

struct Drive {
    int number = -1;
    std::string dir;

    // identity
    std::string vendor = "KILNSIM";
    std::string model;
    std::string revision = "1.00";
    std::map<std::string, int> writes;   // medium type -> highest speed
    double rate = 200.0;                 // MB/s; 0 or less: unlimited
    std::string autoload;                // medium type, empty when off

    // medium
    bool trayOpen = false;
    std::string type;                    // empty: no disc in the drive
    long capacity = 0;                   // in 2048-byte blocks
    bool closed = false;                 // no further session possible
    bool formatted = false;
    int settle = 0;                      // probes that still say "becoming ready"
    bool swapDue = false;                // autoload: a fresh disc comes unless the tray is closed at once
    std::vector<Track> tracks;

    bool hasMedium() const { return !type.empty(); }
    bool ready() const { return hasMedium() && !trayOpen; }
    bool blank() const { return tracks.empty(); }
    bool isDVD() const { return type.rfind("DVD", 0) == 0; }
    bool rewritable() const;
    bool canWrite(const std::string& medium) const { return writes.count(medium) && writes.at(medium) > 0; }
    int maxSpeed(const std::string& medium) const;
    int sessionCount() const { return tracks.empty() ? 0 : tracks.back().session + 1; }
    long lastSessionStart() const;
    long dataEnd() const;                // first sector after the last track
    long nextWritable() const;           // where the next session starts
    long freeBlocks() const;             // blocks left for a new session
    long long bytesHeld() const;
    long long committedFileSize() const; // valid length of the data file

    std::string dataPath() const { return dir + "/data"; }
    std::string audioPath(size_t trackIndex) const;
    std::string address() const;         // bus,target,lun
    std::string devicePath() const { return "/dev/scd" + std::to_string(number); }
};

// Directory of the simulation (created when missing).
std::string simDir();

// Numbers of all drives, creating the default pair in an empty directory.
std::vector<int> driveNumbers();

// Reads identity and medium of drive N; false when there is no such drive.
bool loadDrive(int number, Drive& drive);
void saveIdentity(const Drive& drive);
void saveMedium(const Drive& drive);

// Creates a new drive directory with the next free number.
int addDrive(const std::string& vendor, const std::string& model, const std::string& revision,
             const std::map<std::string, int>& writes);

// Serialises the tools of one drive (flock on the drive's lock file).
class DriveLock {
public:
    // WAIT false only tries once: held() then tells whether it got the lock.
    explicit DriveLock(const Drive& drive, bool wait = true);
    ~DriveLock();
    bool held() const { return held_; }
    DriveLock(const DriveLock&) = delete;
    DriveLock& operator=(const DriveLock&) = delete;
private:
    int fd_ = -1;
    bool held_ = false;
};

// The drives a tool works on together, locked lowest number first (each
// once), as every tool of the simulation does: two tools crossing over the
// same drives cannot deadlock.
class DriveLocks {
public:
    explicit DriveLocks(std::vector<int> numbers);
private:
    std::vector<std::unique_ptr<DriveLock>> locks_;
};

// "0,N,0", "ATAPI:0,N,0", "/dev/scdN", "/dev/srN" -> N; -1 when none.
int driveForAddress(const std::string& address);
// Only the device paths "/dev/scdN" and "/dev/srN" -> N; -1 otherwise.
int driveForDevicePath(const std::string& path);

bool validMediumType(const std::string& type);
long defaultCapacity(const std::string& type);

// Tray operations. With autoload on, an eject makes a fresh blank disc due:
// it is put in when the drive is next probed or used with the tray still
// open, while closing the tray at once keeps the disc.
void ejectMedium(Drive& drive);
void loadMedium(Drive& drive);
// Puts in the fresh disc that an autoload eject made due; true when it did.
bool settleTray(Drive& drive);
// Puts a fresh blank disc of TYPE into the drive and closes the tray.
void insertBlank(Drive& drive, const std::string& type, long capacity);
// Empties the disc (sessions, audio files, data file).
void eraseMedium(Drive& drive);
// The disc leaves the drive and the tray stays open.
void takeMedium(Drive& drive);

// A disc pulled while a tool holds the drive: the puller leaves a marker
// that the writing tool watches; the tool then fails its write the way a
// drive without a disc does and takes the disc out itself.
std::string pullMarker(const Drive& drive);
bool pullRequested(const Drive& drive);

// A fault switch for tests: the drive's next COUNT writes fail with a
// medium write error (the count lives in the file "writefail").
void setWriteFailures(const Drive& drive, int count);
// True when a write failure is due; it is used up.
bool takeWriteFailure(const Drive& drive);

// A flaw of the disc in the drive, set with "kilnsim fault": every write
// fails the way a real drive with such a disc fails, until the disc leaves
// the drive (a fresh disc is sound). Kept in the drive's file "fault".
struct Fault {
    enum Kind { none, writeError, opc };
    Kind kind = none;
    long block = 0;   // writeError: the first block that cannot be written
};
Fault loadFault(const Drive& drive);
void saveFault(const Drive& drive, const Fault& fault);

// Paces writing at the drive's rate.
class Throttle {
public:
    explicit Throttle(double mbPerSecond);
    void account(long long bytes);   // sleeps until BYTES may have been written
    double elapsed() const;
private:
    double rate_;
    double start_;
    long long done_ = 0;
};
double now();
void sleepSeconds(double seconds);

// Volume space size of the ISO 9660 image at sector START of FD; -1 when
// the primary volume descriptor is not there.
long isoVolumeBlocks(int fd, long start);

// Reads exactly LEN bytes (less only at end of input); -1 on error.
long long readFull(int fd, void* buffer, long long len);
bool writeFull(int fd, const void* buffer, long long len);
// Copies LEN bytes of FROM at FROMOFFSET to TO at TOOFFSET (below 0: at TO's
// own position). What lies past the end of FROM comes out as zeros, for a
// disc's data file ends short where its last blocks were never written.
bool copySparse(int from, long long fromOffset, int to, long long toOffset, long long len);

std::string trim(const std::string& text);
std::vector<std::string> split(const std::string& text);
bool parseInt(const std::string& text, long long& value);
std::string padRight(const std::string& text, size_t width);
// printf to standard output, flushed at once: the server reads these lines
// while the tool runs.
void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace kilnsim
