// Kilnverify: compares a written medium with what was meant to be written.
//
//   Kilnverify [maxSpeed=N] [-manifest] TRACK DEVICE
//       TRACK is a session's data directory (every file is compared with the
//       medium's last session) or an image file / source drive (compared
//       sector by sector). Prints "<MB> MB, <percent>" progress lines and one
//       line starting "error:" per difference. With -manifest the medium's
//       files are then read against the MANIFEST.sha256 at the top of its
//       last session: "error: MANIFEST.sha256: missing|changed|unreadable|
//       unsafe|malformed: <path or line>" per problem, then
//       "manifest: <summary>".
//   Kilnverify -checkManifest DEVICE
//       Reads the files of the medium's last session against its
//       MANIFEST.sha256: one line "missing|changed|unreadable|unsafe|
//       malformed: <path or line>" per problem, then "checked: <summary>".
//       Exit 1 for a problem, 2 when there is nothing to check against.
//   Kilnverify -readISOHeader START DEVICE
//       Prints the "preparer ID = " of the session starting at sector START.
//
// DEVICE may be a plain file holding the medium's sectors. The run stops when
// SIGTERM arrives or when "/tmp/Kilncancel-<pid>" appears as a regular file
// of the caller or root (the fallback of a caller that may not signal us). Exit: 0 same, 1 differences, 2 failure,
// 3 cancelled.
//
// Installed with more rights than its caller (to read a raw device), it
// serves only root and the server user, opens with those rights nothing but
// an optical drive, and then gives them up for good before it looks at any
// other path, so it can never be used to read files or devices its caller
// cannot.

#include "Compare.h"
#include "ManifestCheck.h"
#include "IsoVolume.h"
#include "Medium.h"
#include "GatePaths.h"
#include "NodeOpen.h"
#include "OpticalDrive.h"
#include "ServerUser.h"

#include "base/ManifestText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/cdrom.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kilnverify;

namespace {

enum ExitCode { kSame = 0, kDifferent = 1, kFailed = 2, kCancelled = 3 };

volatile sig_atomic_t gStopRequested = 0;

void onStopSignal(int) { gStopRequested = 1; }

class ConsoleReporter : public Reporter {
public:
    explicit ConsoleReporter(std::string cancelFile) : cancelFile_(std::move(cancelFile)) {}

    void progress(uint64_t done, uint64_t total) override {
        int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        int megabytes = static_cast<int>(done >> 20);
        // One line per percent step keeps the caller's line traffic small.
        if (percent == lastPercent_ && !(done == total && !finalShown_))
            return;
        if (done == total)
            finalShown_ = true;
        lastPercent_ = percent;
        std::printf("%d MB, %d\n", megabytes, percent);
    }

    void difference(const std::string& text) override { std::printf("%s\n", text.c_str()); }

    bool cancelled() override {
        if (gStopRequested)
            return true;
        // Only a file of the server (the caller, which is root or the server
        // user when this runs with extra rights) or of root counts: anyone
        // may create a file of that name in /tmp.
        struct stat st;
        if (lstat(cancelFile_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == getuid())) {
            sawCancelFile_ = true;
            return true;
        }
        return false;
    }

    bool sawCancelFile() const { return sawCancelFile_; }

private:
    std::string cancelFile_;
    int lastPercent_ = -1;
    bool finalShown_ = false;
    bool sawCancelFile_ = false;
};

void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int opened = open("/dev/null", O_RDWR);
            if (opened < 0)
                _exit(kFailed);
            if (opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTERM);
    sigaddset(&unblock, SIGINT);
    sigaddset(&unblock, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool parseNumber(const char* text, uint64_t& value) {
    if (!text || !*text)
        return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + uint64_t(*p - '0');
    }
    value = v;
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: Kilnverify [maxSpeed=N] [-manifest] TRACK DEVICE\n"
                         "       Kilnverify -readISOHeader START DEVICE\n"
                         "       Kilnverify -checkManifest DEVICE\n");
    return kFailed;
}

// The extra rights of a set-uid copy: only root and the server user may use
// them, and only an optical drive is opened with them.
bool hasExtraRights() { return geteuid() != getuid() || getegid() != getgid(); }

void dropRights() {
    if (geteuid() == 0 && getuid() != 0) {
        gid_t gid = getgid();
        setgroups(1, &gid);
    }
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        throw VerifyFailure(std::string("cannot give up privileges: ") + std::strerror(errno));
    if (getuid() != 0 && (setuid(0) == 0 || seteuid(0) == 0))
        throw VerifyFailure("privileges could not be given up");
}

// Our extra rights are not yet given up here, and with root's the sticky
// /tmp would let us remove another user's file of that name as well.
void unlinkWithCallersRights(const std::string& path) {
    uid_t effective = geteuid();
    if (effective != getuid() && seteuid(getuid()) != 0)
        return;
    unlink(path.c_str());
    // Should they not come back, all that follows has the caller's rights
    // alone, which is safe.
    [[maybe_unused]] int restored = seteuid(effective);
}

// The optical drive `device` names, opened with the extra rights; -1 when it
// names anything else or the node changed between the check and the open.
// Nothing but the node checked is opened for reading: a link put on the way
// after the name was resolved must not lead our rights to another file or
// device, whose driver might act on a mere open.
int openOpticalDrive(const std::string& device) {
    char resolved[PATH_MAX];
    if (!realpath(device.c_str(), resolved))
        return -1;
    int node = kilngate::openNodeWithoutLinks(resolved);
    if (node < 0)
        return -1;
    struct stat named;
    if (fstat(node, &named) != 0 ||
        !kilngate::isOpticalDrive(kilngate::nodeFacts(named, resolved, KILN_GATE_SYS_DIR, KILN_GATE_PROC_IDE_DIR))) {
        close(node);
        return -1;
    }
    int fd = -1;
    try {
        fd = Medium::openReadOnly("/proc/self/fd/" + std::to_string(node));
    } catch (const VerifyFailure&) {
    }
    close(node);
    if (fd < 0)
        return -1;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || (opened.st_mode & S_IFMT) != (named.st_mode & S_IFMT) ||
        opened.st_rdev != named.st_rdev) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the device, then gives up any extra rights for good. With extra
// rights an optical drive is opened before they go; anything else (an image
// file, another device) only with the caller's own rights afterwards, and
// a failure then tells nothing but "refused".
int openDeviceAndDropRights(const std::string& device) {
    if (!hasExtraRights())
        return Medium::openReadOnly(device);
    int fd = openOpticalDrive(device);
    try {
        dropRights();
    } catch (...) {
        if (fd >= 0)
            close(fd);
        throw;
    }
    if (fd >= 0)
        return fd;
    try {
        return Medium::openReadOnly(device);
    } catch (const VerifyFailure&) {
        throw VerifyFailure("refused");
    }
}

void selectSpeed(const Medium& medium, uint64_t speed) {
    if (medium.isBlockDevice() && speed > 0 && speed < 1000)
        ioctl(medium.fd(), CDROM_SELECT_SPEED, static_cast<int>(speed));
}

int readIsoHeader(const char* startText, const std::string& device) {
    uint64_t start;
    if (!parseNumber(startText, start) || start > 0xFFFFFFFFull)
        return usage();
    Medium medium(openDeviceAndDropRights(device), device);
    VolumeInfo info;
    try {
        info = IsoVolume(medium, start).info();
    } catch (const VerifyFailure&) {
        // The drive's idea of the last session may be off; follow the sessions ourselves.
        uint64_t found = findLastSession(medium);
        if (found == start)
            throw;
        info = IsoVolume(medium, found).info();
    }
    std::printf("session start = %llu\n", static_cast<unsigned long long>(info.sessionStart));
    std::printf("volume ID = %s\n", info.volumeId.c_str());
    std::printf("publisher ID = %s\n", info.publisherId.c_str());
    std::printf("preparer ID = %s\n", info.preparerId.c_str());
    return kSame;
}

// Bytes of an image source: a file's size, or for a drive the end of the last
// session's volume (reading beyond the data track of a CD fails).
uint64_t imageLength(const Medium& source) {
    if (!source.isBlockDevice())
        return source.size();
    uint64_t start = findLastSession(source);
    try {
        IsoVolume volume(source, start);
        uint64_t space = volume.info().volumeSpaceSize;
        return (space > start ? space : start + space) * kSectorSize;
    } catch (const VerifyFailure&) {
        if (source.size() == UINT64_MAX)
            throw;
        return source.size();
    }
}

// The written files against the manifest on the medium: each problem is one
// "error:" line naming the file. Returns the number of problems.
uint64_t checkWrittenManifest(const Medium& medium, const IsoVolume& volume, ConsoleReporter& reporter,
                              bool& cancelled) {
    VolumeTree tree(medium, volume);
    std::optional<std::string> text = manifestAtTop(tree);
    if (!text) {
        std::printf("error: %s is not on the medium\n", manifestFileName);
        return 1;
    }
    uint64_t problems = 0;
    ManifestTally tally = checkManifest(
        *text, tree,
        [&](const std::string& kind, const std::string& what) {
            std::printf("error: %s: %s: %s\n", manifestFileName, kind.c_str(), what.c_str());
            ++problems;
        },
        [&] { return reporter.cancelled(); });
    cancelled = tally.stopped;
    if (tally.files == 0 && tally.bad == 0 && !cancelled) {
        std::printf("error: %s lists no files\n", manifestFileName);
        return problems + 1;
    }
    if (!cancelled) std::printf("manifest: %s\n", tally.summary().c_str());
    return problems;
}

// A disc checked against its own manifest, long after it was written.
int checkMediumManifest(const std::string& device, ConsoleReporter& reporter) {
    Medium medium(openDeviceAndDropRights(device), device);
    IsoVolume volume(medium, findLastSession(medium));
    VolumeTree tree(medium, volume);
    std::optional<std::string> text = manifestAtTop(tree);
    if (!text) {
        std::printf("the disc holds no %s\n", manifestFileName);
        return kFailed;
    }
    ManifestTally tally = checkManifest(
        *text, tree,
        [](const std::string& kind, const std::string& what) { std::printf("%s: %s\n", kind.c_str(), what.c_str()); },
        [&] { return reporter.cancelled(); });
    if (tally.stopped) {
        std::printf("check cancelled\n");
        return kCancelled;
    }
    if (tally.files == 0 && tally.bad == 0) {
        std::printf("the disc's %s lists no files\n", manifestFileName);
        return kFailed;
    }
    std::printf("checked: %s\n", tally.summary().c_str());
    return tally.allMatch() ? kSame : kDifferent;
}

int verify(uint64_t maxSpeed, bool withManifest, const std::string& track, const std::string& device,
           ConsoleReporter& reporter) {
    Medium medium(openDeviceAndDropRights(device), device);
    selectSpeed(medium, maxSpeed);
    struct stat st;
    if (stat(track.c_str(), &st) != 0)
        throw VerifyFailure("cannot examine " + track + ": " + std::strerror(errno));
    CompareResult result;
    if (S_ISDIR(st.st_mode)) {
        uint64_t session = findLastSession(medium);
        IsoVolume volume(medium, session);
        std::printf("session at sector %llu\n", static_cast<unsigned long long>(session));
        result = compareDirectory(track, volume, medium, reporter);
        if (withManifest && !result.cancelled)
            result.differences += checkWrittenManifest(medium, volume, reporter, result.cancelled);
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        Medium source(Medium::openReadOnly(track), track);
        uint64_t length = imageLength(source);
        // An image file was written as the medium's last session; a source drive is copied whole.
        uint64_t offset = S_ISREG(st.st_mode) ? findLastSession(medium) * kSectorSize : 0;
        result = compareImage(source, length, medium, offset, reporter);
    } else {
        throw VerifyFailure(track + " is neither a directory nor an image");
    }
    if (result.cancelled) {
        std::printf("verify cancelled\n");
        return kCancelled;
    }
    if (result.differences > 0) {
        std::printf("verify failed: %llu differences\n", static_cast<unsigned long long>(result.differences));
        return kDifferent;
    }
    std::printf("verify OK: %llu MB compared\n", static_cast<unsigned long long>(result.comparedBytes >> 20));
    return kSame;
}

} // namespace

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    installSignalHandlers();

    // With extra rights only root and the server user are served.
    if (hasExtraRights() && getuid() != 0) {
        kilngate::ServerUser server = kilngate::readServerUser(KILN_ROOT_CONFIG_FILE);
        if (!server.uid || *server.uid != getuid()) {
            std::printf("refused\n");
            return kFailed;
        }
    }

    std::string cancelFile = "/tmp/Kilncancel-" + std::to_string(getpid());
    // A file left for an earlier process of the same number is not meant for
    // us (one of someone else stays: it never counts).
    unlinkWithCallersRights(cancelFile);
    ConsoleReporter reporter(cancelFile);

    int code;
    try {
        if (argc == 4 && std::strcmp(argv[1], "-readISOHeader") == 0) {
            code = readIsoHeader(argv[2], argv[3]);
        } else if (argc == 3 && std::strcmp(argv[1], "-checkManifest") == 0) {
            code = checkMediumManifest(argv[2], reporter);
        } else {
            int arg = 1;
            uint64_t maxSpeed = 0;
            if (arg < argc && std::strncmp(argv[arg], "maxSpeed=", 9) == 0) {
                // Zero, empty or negative: leave the drive's speed alone.
                const char* speed = argv[arg] + 9;
                if (*speed != '\0' && !parseNumber(*speed == '-' ? speed + 1 : speed, maxSpeed))
                    return usage();
                if (*speed == '-')
                    maxSpeed = 0;
                ++arg;
            }
            bool withManifest = arg < argc && std::strcmp(argv[arg], "-manifest") == 0;
            if (withManifest)
                ++arg;
            if (argc - arg != 2)
                return usage();
            code = verify(maxSpeed, withManifest, argv[arg], argv[arg + 1], reporter);
        }
    } catch (const VerifyFailure& e) {
        std::printf("%s\n", e.what());
        code = reporter.cancelled() ? kCancelled : kFailed;
    } catch (const std::exception& e) {
        std::printf("verify failed: %s\n", e.what());
        code = kFailed;
    }
    if (reporter.sawCancelFile())
        unlink(cancelFile.c_str());
    return code;
}
