// growisofs-dummy: the DVD writer of the simulation.  Like the real tool it
// runs the image builder named by $MKISOFS (default "mkisofs") with every
// argument it does not know itself, reads the image from the builder's
// standard output and leaves the builder's messages on standard error, so
// that its progress lines reach the caller unchanged.

#include "SimState.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kilnsim;

namespace {

// Stopped in the middle: the builder goes too, and a partly written
// session is cut away again (or, for a new disc, never replaces the old one).
int g_dataFd = -1;
// Length in bytes to which the data file is cut back when an append is given up. It is set before
// g_dataFd, because the handler uses it as soon as that descriptor is valid.
off_t g_committed = 0;
// The builder that is running now, or -1. It is reset after each wait, since the system may give
// the number of a reaped process to another one.
pid_t g_child = -1;
// Path of the unfinished file of a new disc; an empty string means there is none. Being a plain
// array, it can be read by the signal handler without touching a std::string.
char g_newPath[4096];

// Runs at any point of the program, so it keeps to calls that are allowed in a signal handler: no
// stdio, no allocation, no destructors.
void onTerminate(int sig)
{
    if (g_child > 0)
        ::kill(g_child, SIGTERM);
    // The body is empty because the process ends anyway; the test only consumes the result of
    // ftruncate.
    if (g_dataFd >= 0 && ::ftruncate(g_dataFd, g_committed) != 0) {
    }
    if (g_newPath[0])
        ::unlink(g_newPath);
    // The shell's convention for death by a signal: SIGTERM, number 15, gives 143.
    _exit(128 + sig);
}

// The command line as main has parsed it. An empty image means that the builder supplies the
// bytes, unless the image is /dev/zero or a file; speed 0 means the drive's maximum.
struct Options {
    bool append = false;           // -M
    bool haveTarget = false;
    std::string device;
    std::string image;             // -Z dev=image
    // Only leaves out the "reloading tray" line at the end of a successful run.
    bool notray = false;
    bool force = false;            // plain -use-the-force-luke, or with "tty"
    bool dryRun = false;
    bool overburn = false;
    bool dvdCompat = false;
    int speed = 0;
    // Arguments main did not recognise, in their original order.
    std::vector<std::string> builderArgs;
};

// Runs the builder; its standard output comes back on *outFd, its standard
// error goes to ERRFD (or stays ours when ERRFD is -1).
pid_t startBuilder(const std::string& builder, const std::vector<std::string>& args, int* outFd, int errFd)
{
    // Both ends close on exec. The copy that dup2 makes on descriptor 1 does not inherit that
    // flag, so the builder keeps the pipe only as its standard output.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(p[1], 1);
        if (errFd >= 0)
            ::dup2(errFd, 2);
        // main ignores SIGPIPE, and an ignored signal stays ignored across exec. With the default
        // restored, the builder dies when nobody reads its output any more.
        std::signal(SIGPIPE, SIG_DFL);
        // The pointers refer to the strings of the caller, which stay alive until exec replaces
        // the process. The list must end with a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(builder.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(builder.c_str(), argv.data());
        // Reached only when exec has failed. _exit keeps the child from flushing stdio buffers it
        // copied from the parent, which would print their contents twice; 127 is the shell's
        // status for a command that cannot be run.
        std::fprintf(stderr, ":-( unable to execute %s: %s\n", builder.c_str(), std::strerror(errno));
        _exit(127);
    }
    ::close(p[1]);
    *outFd = p[0];
    // The parent has closed its own write end by now; otherwise a read on the pipe would never see
    // the end of the data.
    return pid;
}

// Whether the disc begins with an ISO 9660 volume, as a written disc does.
bool carriesIsofs(const Drive& drive)
{
    if (drive.blank())
        return false;
    // A data file that cannot be opened counts as a disc without a filesystem.
    int fd = ::open(drive.dataPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = isoVolumeBlocks(fd, 0) > 0;
    ::close(fd);
    return found;
}

// Gives a status as the shell does: the exit code, or 128 plus the signal number, so a builder
// stopped by SIGTERM yields 143. If waiting itself fails, the result is 255.
int waitChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 255;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Each argument gets a leading space, so the result can follow the builder's name directly.
// Nothing is quoted: the text is for the message only, never for running.
std::string joinArgs(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += " " + a;
    return s;
}

// One writing run. main fills opt and then calls run() once; run() loads drive itself.
class Writer {
public:
    Options opt;
    Drive drive;
    int run();

private:
    // The format string is argument 2 for the compiler's check because the implicit this counts as
    // 1. The result is 1, so callers can report and leave with a single return statement.
    int fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Progress lines go to stdout and errors to stderr; flushing first keeps them in order for
        // a caller that merges both.
        std::fflush(stdout);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        return 1;
    }
    void progress(long long done, long long total, double start)
    {
        // An empty image counts as finished, which also avoids a division by zero.
        double pct = total > 0 ? done * 100.0 / total : 100.0;
        double secs = now() - start;
        // One unit of speed is 1385000 bytes per second. With 13850000 bytes done in 2 seconds the
        // rate is 5.0, and another 13850000 bytes to go give 2 seconds, printed as 0:02.
        double rate = secs > 0 ? done / secs / 1385000.0 : 0;
        long long left = (rate > 0 && total > done) ? static_cast<long long>((total - done) / (rate * 1385000.0)) : 0;
        out("%10lld/%lld (%4.1f%%) @%.1fx, remaining %lld:%02lld RBU 100.0%% UBU  99.8%%\n", done, total, pct, rate,
            left / 60, left % 60);
    }
};

// Checks the disc, works out the size, writes, and only then records the new track. The result is
// the exit status: 0 for success, 1 for whatever goes through fail(), 5 for a failed calibration
// or write, 28 for too little space, 144 for a filesystem that would be overwritten without force.
int Writer::run()
{
    const std::string& dev = opt.device;
    int n = driveForDevicePath(dev);
    if (n < 0 || !loadDrive(n, drive))
        return fail(":-( unable to open64(\"%s\",O_RDONLY): No such file or directory", dev.c_str());
    // Held until run() returns, so the state cannot change under a running write. A disc can still
    // be pulled meanwhile, through the marker that the write loop looks for.
    DriveLock lock(drive);
    // Read again because the first load happened before the lock was held.
    loadDrive(n, drive);
    if (settleTray(drive))
        saveMedium(drive);

    if (!drive.ready())
        return fail(":-( unable to open64(\"%s\",O_RDONLY): No medium found", dev.c_str());
    // The profile numbers of MMC: CD-R 9, CD-RW Ah; a drive that does not
    // write DVDs sees any DVD as a DVD-ROM (10h).
    if (!drive.isDVD())
        return fail(":-( %s: media is not recognized as recordable DVD: %X", dev.c_str(),
                    drive.rewritable() ? 0xA : 0x9);
    if (!drive.canWrite(drive.type))
        return fail(":-( %s: media is not recognized as recordable DVD: %X", dev.c_str(), 0x10);

    // Filling with zeros opens no image and stores no bytes: the loop only spends the time, and
    // the disc is erased at the end.
    bool zeroFill = opt.image == "/dev/zero";
    bool writeOnce = !drive.rewritable();
    if (opt.append) {
        if (drive.blank())
            return fail(":-( unable to pread64(2) primary volume descriptor: Input/output error\n"
                        "    you most likely want to use -Z option.");
        if (drive.closed)
            return fail(":-( media is not appendable");
    } else if (writeOnce && !drive.blank()) {
        return fail(":-( %s: -Z on a written %s medium is impossible, aborting...", dev.c_str(), drive.type.c_str());
    }
    if (zeroFill && writeOnce)
        return fail(":-( %s: %s medium cannot be overwritten, aborting...", dev.c_str(), drive.type.c_str());
    // A new disc over a filesystem: refused unless forced, and then only
    // warned about.
    bool overwrites = !opt.append && carriesIsofs(drive);
    // Without force the run ends here, before a builder is started or a file opened.
    if (overwrites) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s already carries isofs!\n", opt.force ? "WARNING" : "FATAL", dev.c_str());
        std::fflush(stderr);
        if (!opt.force)
            return 144;
    }
    const char* executing = overwrites ? "About to execute" : "Executing";

    int maxSpeed = drive.maxSpeed(drive.type);
    // A higher request is cut to the drive's maximum. The value appears only in messages; the real
    // pace comes from drive.rate.
    int speed = opt.speed > 0 ? std::min(opt.speed, maxSpeed) : maxSpeed;
    out("%s: \"Current Write Speed\" is %.1fx1352KBps.\n", dev.c_str(), static_cast<double>(speed));

    // Both values count sectors. An append begins behind the existing data and has only the rest
    // of the disc, while a new disc begins at 0 with the full capacity.
    long start = opt.append ? drive.nextWritable() : 0;
    long freeBlocks = opt.append ? drive.freeBlocks() : drive.capacity;
    const char* builderEnv = std::getenv("MKISOFS");
    // An empty MKISOFS is treated like an unset one.
    std::string builder = builderEnv && *builderEnv ? builderEnv : "mkisofs";
    std::vector<std::string> args;
    // Tells the builder where the last session begins and where the new one will go, so that it
    // can link the new session to the old files. The data path must stay at index 3, because the
    // message printed further down replaces that entry.
    if (opt.append) {
        args.push_back("-C");
        args.push_back(std::to_string(drive.lastSessionStart()) + "," + std::to_string(start));
        args.push_back("-M");
        args.push_back(drive.dataPath());   // the disc's bytes, where a drive would be read
    }
    for (const std::string& a : opt.builderArgs)
        args.push_back(a);

    // Size of what is to be written.
    long long total = 0;
    int imageFd = -1;
    if (zeroFill) {
        total = static_cast<long long>(drive.capacity) * kSector;
    } else if (!opt.image.empty()) {
        imageFd = ::open(opt.image.c_str(), O_RDONLY | O_CLOEXEC);
        if (imageFd < 0)
            return fail(":-( unable to open64(\"%s\",O_RDONLY): %s", opt.image.c_str(), std::strerror(errno));
        struct stat st;
        ::fstat(imageFd, &st);
        // An image file needs no sizing run; its length is the total.
        total = st.st_size;
    } else {
        if (opt.builderArgs.empty())
            return fail(":-( no image builder arguments given, nothing to write");
        // The builder runs twice: first only to announce the size, then to deliver the image. Both
        // runs get the same arguments, as the announced size is what the write loop expects.
        std::vector<std::string> sizing{"-print-size"};
        sizing.insert(sizing.end(), args.begin(), args.end());
        // Messages of the sizing run are held back and shown only if it fails, so that they do not
        // appear twice. Without a temporary file they go straight to stderr.
        FILE* errs = std::tmpfile();
        int outFd = -1;
        pid_t pid = startBuilder(builder, sizing, &outFd, errs ? ::fileno(errs) : -1);
        if (pid < 0)
            return fail(":-( unable to start %s: %s", builder.c_str(), std::strerror(errno));
        // From here on the handler can stop the builder too.
        g_child = pid;
        std::string text;
        char buf[256];
        ssize_t r;
        // A read interrupted by a signal is repeated; the end of the data or another error ends
        // the loop.
        while ((r = ::read(outFd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR))
            if (r > 0)
                text.append(buf, static_cast<size_t>(r));
        ::close(outFd);
        int rc = waitChild(pid);
        g_child = -1;
        long long blocks = -1;
        std::vector<std::string> words = split(text);
        // The last word of the output is the size in sectors: "1500" means 3072000 bytes. The test
        // for an empty list has to come before back() is used.
        if (rc != 0 || words.empty() || !parseInt(words.back(), blocks) || blocks < 0) {
            if (errs) {
                std::fflush(stdout);
                std::rewind(errs);
                int c;
                while ((c = std::fgetc(errs)) != EOF)
                    std::fputc(c, stderr);
                std::fflush(stderr);
                std::fclose(errs);
            }
            return fail(":-( %s -print-size failed with status %d, aborting...", builder.c_str(), rc);
        }
        if (errs)
            std::fclose(errs);
        total = blocks * kSector;
    }

    // Rounded up, since a partly filled sector takes a whole one: 2049 bytes need 2 sectors.
    long long blocks = (total + kSector - 1) / kSector;
    // The first block the drive refuses: a flaw of the disc, or the end of
    // what an overburnt disc takes.
    Fault fault = loadFault(drive);
    // A sector number on the disc, not within the image; -1 means that nothing is refused.
    long long failAt = fault.kind == Fault::writeError ? fault.block : -1;
    if (blocks > freeBlocks) {
        std::fflush(stdout);
        std::fprintf(stderr, ":-( %s: %ld blocks are free, %lld to be written!\n", dev.c_str(), freeBlocks, blocks);
        // The image run has not been started yet, so an image file is all there is to close.
        if (!opt.overburn) {
            if (imageFd >= 0)
                ::close(imageFd);
            std::fflush(stderr);
            return 28;
        }
        std::fprintf(stderr, ":-! ignoring...\n");
        std::fflush(stderr);
        // Overburning gets 5 percent beyond the free space: with 1000 free sectors from 0 the end
        // is 1050. A flaw that lies earlier keeps its place.
        long long end = start + freeBlocks + freeBlocks / 20;
        if (failAt < 0 || failAt > end)
            failAt = end;
    }

    if (zeroFill)
        out("%s 'builtin_dd if=/dev/zero of=%s obs=32k seek=0'\n", executing, dev.c_str());
    else if (imageFd >= 0)
        out("%s 'builtin_dd if=%s of=%s obs=32k seek=0'\n", executing, opt.image.c_str(), dev.c_str());
    else {
        // The message names the device where the builder really gets the path of the data file.
        std::vector<std::string> shown = args;
        if (opt.append)
            shown[3] = dev;
        // The seek value counts units of 32 KB, which are 16 sectors: a start at sector 16000 is
        // shown as 1000.
        out("%s '%s%s | builtin_dd of=%s obs=32k seek=%ld'\n", executing, builder.c_str(), joinArgs(shown).c_str(),
            dev.c_str(), start / 16);
    }

    // Where the bytes go: a new disc is built beside the old one and takes its
    // place only when complete; a further session is appended in place.
    bool write = !opt.dryRun && !zeroFill;
    int dataFd = -1;
    std::string newPath = drive.dataPath() + ".new";
    if (write) {
        if (opt.append) {
            // Opened without O_TRUNC, because the earlier sessions are in this file.
            dataFd = ::open(drive.dataPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            g_committed = drive.committedFileSize();
            // Drops whatever lies past the recorded sessions before anything is added.
            if (dataFd >= 0 && ::ftruncate(dataFd, g_committed) != 0) {
                ::close(dataFd);
                dataFd = -1;
            }
            // Published only now, when the length to cut back to is known.
            g_dataFd = dataFd;
        } else {
            // Set before the file is created, so a signal arriving in between still removes it.
            std::snprintf(g_newPath, sizeof g_newPath, "%s", newPath.c_str());
            dataFd = ::open(newPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        if (dataFd < 0)
            return fail(":-( %s: cannot store medium data: %s, aborting...", dev.c_str(), std::strerror(errno));
    }

    // The source of the bytes: the image file or the builder's pipe. For a zero fill it stays -1
    // and is never read.
    int inFd = imageFd;
    pid_t pid = -1;
    if (!zeroFill && imageFd < 0) {
        // This time the builder's messages go straight to our own stderr.
        pid = startBuilder(builder, args, &inFd, -1);
        if (pid < 0)
            return fail(":-( unable to start %s: %s", builder.c_str(), std::strerror(errno));
        g_child = pid;
    }

    // Throws away what was written: an appended session is cut off again,
    // the file of a new disc removed.
    auto discardWritten = [&] {
        if (dataFd >= 0) {
            if (opt.append && ::ftruncate(dataFd, g_committed) != 0) {
            }
            // Cleared before the close, so that the handler cannot truncate through a descriptor
            // number that is no longer ours.
            g_dataFd = -1;
            ::close(dataFd);
            dataFd = -1;
        }
        if (!opt.append && write)
            ::unlink(newPath.c_str());
        // With the path emptied the handler has nothing left to remove.
        g_newPath[0] = '\0';
    };
    // Stops the image source as well.
    auto abandon = [&] {
        // The pipe is closed before the wait: a builder blocked on a full pipe could otherwise
        // keep both sides waiting.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::close(inFd);
            waitChild(pid);
            g_child = -1;
        } else if (imageFd >= 0) {
            ::close(imageFd);
        }
        discardWritten();
    };
    // Calibration comes before the first byte, so this ends the run with the recorded contents of
    // the disc unchanged.
    if (fault.kind == Fault::opc) {
        abandon();
        std::fflush(stdout);
        std::fprintf(stderr, ":-[ PERFORM OPC failed with SK=3h/ASC=73h/ACQ=03h]: Input/output error\n");
        std::fflush(stderr);
        return 5;
    }

    Throttle throttle(drive.rate);
    double t0 = now();
    std::vector<char> buffer(32 * 1024);
    long long done = 0;
    // Differs from every real percentage, so the first chunk always prints a line, even at 0
    // percent.
    int lastPct = -1;
    bool ioError = false;
    bool pulled = false;
    while (done < total) {
        // Looked at once per chunk, so a pull takes effect at the next chunk: after at most 32 KB,
        // or 64 MB in a zero fill.
        if (pullRequested(drive)) {
            pulled = true;
            break;
        }
        long long want = std::min<long long>(static_cast<long long>(buffer.size()), total - done);
        long long got;
        if (zeroFill) {
            // Overwriting with zeros only takes time; the disc ends up empty.
            want = std::min<long long>(total - done, 64LL << 20);
            // No bytes pass through the buffer here, so the step may be larger than it.
            got = want;
        } else {
            got = readFull(inFd, buffer.data(), want);
        }
        if (got < 0) {
            ioError = true;
            break;
        }
        // The source ended early. After the loop this is reported as a short image, not as a write
        // error.
        if (got == 0)
            break;
        // Checked before the chunk is written. With start 0 and failAt 100, the chunk that ends at
        // sector 96 passes and the next one, ending at 112, is refused, so the error names sector
        // 96. errno is set by hand because no system call has failed.
        if (failAt >= 0 && start + (done + got) / kSector > failAt) {
            ioError = true;
            errno = EIO;
            break;
        }
        // The offset is computed from the start sector and the bytes done, so the file position
        // does not matter. A short write counts as a failure; a dry run skips the call.
        if (write && ::pwrite(dataFd, buffer.data(), static_cast<size_t>(got),
                              static_cast<off_t>(start) * kSector + done) != got) {
            ioError = true;
            break;
        }
        // Advanced only after the chunk has been stored, so the value also tells where a failure
        // happened.
        done += got;
        throttle.account(got);
        int pct = static_cast<int>(done * 100 / total);
        // At most one line per whole percent, however many chunks that takes.
        if (pct != lastPct) {
            lastPct = pct;
            progress(done, total, t0);
        }
    }
    if (pulled) {
        // The disc was taken out under the laser.
        abandon();
        // The written data is discarded first, then the disc is taken out and saved, and the
        // marker goes last. kilnsim pull waits for the lock and tells from the missing marker that
        // the disc is already out.
        takeMedium(drive);
        saveMedium(drive);
        ::unlink(pullMarker(drive).c_str());
        std::fflush(stdout);
        std::fprintf(stderr, ":-[ WRITE@LBA=%llxh failed with SK=2h/ASC=3Ah/ACQ=02h]: No medium found\n",
                     static_cast<long long>(start + done / kSector));
        return fail(":-( write failed: No medium found");
    }
    if (pid > 0) {
        // After a failed write the builder is stopped, not waited for.
        if (ioError)
            ::kill(pid, SIGTERM);
        // Reading on until the end lets the builder finish normally; closing the pipe early could
        // kill it with SIGPIPE and make a good run look failed.
        if (done >= total) {
            // Whatever the builder still sends is past the announced size.
            char sink[4096];
            while (::read(inFd, sink, sizeof sink) > 0) {
            }
        }
        ::close(inFd);
        int rc = waitChild(pid);
        g_child = -1;
        // Even with all bytes written, a builder that reports failure makes the image worthless,
        // so the session is dropped. After a write error its status says nothing, as it was
        // stopped from here.
        if (rc != 0 && !ioError) {
            discardWritten();
            return fail(":-( %s has failed: %d", builder.c_str(), rc);
        }
    } else if (imageFd >= 0) {
        ::close(imageFd);
    }
    if (ioError || (!zeroFill && done < total)) {
        int error = errno;
        discardWritten();
        // A short image gives status 1, a failed write 5.
        if (!ioError)
            return fail(":-( %s: the image ended after %lld of %lld bytes", dev.c_str(), done, total);
        // As growisofs 7.1 reports a medium error; it still flushes the
        // drive's cache.
        std::fflush(stdout);
        std::fprintf(stderr, ":-[ WRITE@LBA=%llxh failed with SK=3h/ASC=0Ch/ACQ=00h]: %s\n",
                     static_cast<long long>(start + done / kSector), std::strerror(error));
        std::fprintf(stderr, ":-( write failed: %s\n", std::strerror(error));
        std::fflush(stderr);
        out("%s: flushing cache\n", dev.c_str());
        return 5;
    }
    // The figure is the chosen speed, not a measured average.
    out("builtin_dd: %lld*2KB out @ average %.1fx1352KBps\n", done / kSector, static_cast<double>(speed));
    out("%s: flushing cache\n", dev.c_str());
    if (drive.rewritable())
        out("%s: writing lead-out\n", dev.c_str());
    else
        out("%s: closing session\n", dev.c_str());
    // A rate of 0 means unlimited, and then the pause for finishing the disc is left out as well.
    if (drive.rate > 0)
        sleepSeconds(1.0);

    // A dry run goes through the motions of the zero fill but leaves the disc as it was.
    if (zeroFill && !opt.dryRun) {
        eraseMedium(drive);
        saveMedium(drive);
    } else if (write) {
        ::fsync(dataFd);
        ::close(dataFd);
        // Cleared once the session is complete, so a signal no longer cuts it off.
        g_dataFd = -1;
        if (!opt.append) {
            // Audio tracks of the old disc have files of their own, found by their index in the
            // track list, so they must go before the list is cleared.
            for (size_t i = 0; i < drive.tracks.size(); ++i)
                if (drive.tracks[i].audio)
                    ::unlink(drive.audioPath(i).c_str());
            drive.tracks.clear();
            if (::rename(newPath.c_str(), drive.dataPath().c_str()) != 0)
                return fail(":-( %s: cannot store medium data: %s", dev.c_str(), std::strerror(errno));
            // After the rename nothing is left under the temporary name, and the handler must not
            // try to remove it.
            g_newPath[0] = '\0';
        }
        Track t;
        // Taken before the track is added, so it is the number of the new session counted from 0:
        // a disc with one session gets 1.
        t.session = drive.sessionCount();
        t.start = start;
        // The track occupies whole sectors, while bytes keeps the exact length: 2049 bytes are
        // stored as 2 blocks and 2049 bytes.
        t.blocks = static_cast<long>(blocks);
        t.bytes = done;
        drive.tracks.push_back(t);
        // Only a write-once disc written with -dvd-compat is closed; a rewritable one stays open
        // even with that option.
        drive.closed = writeOnce && opt.dvdCompat;
        // Comes last: the track is recorded only when its data is completely in place.
        saveMedium(drive);
    }
    if (!opt.notray)
        out("%s: reloading tray\n", dev.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Installed before anything is opened or started. The globals still have their initial values
    // then, which make the handler skip each cleanup step.
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);
    // A reader that goes away makes a write return an error instead of ending the program halfway.
    std::signal(SIGPIPE, SIG_IGN);

    Writer w;
    Options& o = w.opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-version" || a == "--version") {
            std::printf("growisofs 7.1-dummy, simulated DVD writer of Kilnserver\n");
            return 0;
        }
        // The target may be the next argument or be attached, as in -Z/dev/scd0. An attached one
        // must begin with a slash; other arguments beginning with -Z or -M go to the builder.
        if (a == "-Z" || a == "-M" || ((a.rfind("-Z", 0) == 0 || a.rfind("-M", 0) == 0) && a.size() > 2 && a[2] == '/')) {
            std::string target;
            if (a.size() > 2)
                target = a.substr(2);
            else if (i + 1 < argc)
                target = argv[++i];
            else {
                std::fprintf(stderr, ":-( %s requires an argument\n", a.c_str());
                return 1;
            }
            if (o.haveTarget) {
                std::fprintf(stderr, ":-( -Z and -M can be given only once\n");
                return 1;
            }
            o.haveTarget = true;
            o.append = a[1] == 'M';
            // Split at the first equals sign, so the image path may contain more of them:
            // /dev/scd0=a=b.iso names the image a=b.iso.
            size_t eq = target.find('=');
            if (eq != std::string::npos) {
                if (o.append) {
                    std::fprintf(stderr, ":-( -M does not take an image file\n");
                    return 1;
                }
                o.image = target.substr(eq + 1);
                target = target.substr(0, eq);
            }
            o.device = target;
        } else if (a.rfind("-use-the-force-luke", 0) == 0) {
            if (a.find("notray") != std::string::npos)
                o.notray = true;
            // The option with only "notray" does not force anything; "=notray,tty" sets both.
            if (a == "-use-the-force-luke" || a.find("tty") != std::string::npos)
                o.force = true;
        } else if (a == "-dry-run") {
            o.dryRun = true;
        } else if (a == "-overburn") {
            o.overburn = true;
        } else if (a == "-dvd-compat") {
            o.dvdCompat = true;
        } else if (a.rfind("-speed=", 0) == 0) {
            long long s;
            // The number starts behind the seven characters of "-speed=". Zero is accepted and has
            // the same effect as leaving the option out.
            if (!parseInt(a.substr(7), s) || s < 0) {
                std::fprintf(stderr, ":-( invalid speed %s\n", a.c_str());
                return 1;
            }
            o.speed = static_cast<int>(s);
        } else if (a == "-poor-man" || a == "-quiet") {
        } else {
            // Unknown options are not an error here; judging them is left to the builder.
            o.builderArgs.push_back(a);
        }
    }
    if (!o.haveTarget) {
        std::fprintf(stderr, "- usage: growisofs-dummy [-dvd-compat] [-overburn] [-speed=N] -[ZM] /dev/scdN "
                             "[image builder options] pathnames...\n"
                             "         growisofs-dummy -Z /dev/scdN=image.iso\n");
        return 1;
    }
    if (!o.image.empty() && !o.builderArgs.empty()) {
        std::fprintf(stderr, ":-( an image file and image builder arguments exclude each other\n");
        return 1;
    }
    try {
        return w.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, ":-( %s\n", e.what());
        return 1;
    }
}
