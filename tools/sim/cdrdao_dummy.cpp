// cdrdao-dummy: on-the-fly CD copy between two simulated drives.

#include "SimState.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kilnsim;

namespace {

// Copies the disc in one simulated drive onto the blank disc in another and prints progress as a
// CD copier does. main() parses the options, loads both drives, locks them together and loads them
// again, then checks that the target can take the disc before it opens any data file. Each track
// is copied in one go and afterwards played out as paced progress steps. The target's state
// receives the track list after the last track has succeeded, so a copy that fails on the way
// leaves the target blank.
void msf(long lba, char* buf, size_t size)
{
    // There are 75 sectors to a second and no lead-in offset is added: sector 4575 gives 4575 /
    // 4500 = 1 minute, 61 % 60 = 1 second and 0 frames, so "01:01:00".
    std::snprintf(buf, size, "%02ld:%02ld:%02ld", lba / (75 * 60), (lba / 75) % 60, lba % 75);
}

// Returns the exit status 1 so that main() can leave with "return usage()" wherever the arguments
// are wrong.
int usage()
{
    std::fprintf(stderr, "Usage: cdrdao-dummy copy [--simulate] [--speed N] [-v N] [-n] [--on-the-fly]\n"
                         "                         [--source-driver D] [--driver D] --source-device ADDR "
                         "--device ADDR\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    if (command == "--version" || command == "-version") {
        std::printf("cdrdao-dummy version 1.2.4 - simulated CD copier of Kilnserver\n");
        return 0;
    }
    if (command != "copy")
        return usage();
    bool simulate = false, eject = false;
    int speed = 0;
    std::string source, target;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i onto it, so the loop does not
        // read the value as an option of its own. False when the option was the last argument.
        auto value = [&](std::string& v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--simulate")
            simulate = true;
        else if (a == "--eject")
            eject = true;
        else if (a == "-n" || a == "--on-the-fly" || a == "--force" || a == "--overburn" || a == "--multi"
                 || a == "--keepimage" || a == "--reload")
            continue;
        else if (a == "--speed") {
            long long s;
            // Zero is accepted and means the same as no --speed at all: the target's highest speed
            // is used further down.
            if (!value(v) || !parseInt(v, s) || s < 0)
                return usage();
            speed = static_cast<int>(s);
        } else if (a == "--source-device") {
            if (!value(source))
                return usage();
        } else if (a == "--device") {
            if (!value(target))
                return usage();
        } else if (a == "-v" || a == "--source-driver" || a == "--driver" || a == "--buffers"
                   || a == "--datafile" || a == "--paranoia-mode" || a == "--read-subchan") {
            // The value is read and dropped. Without this step it would reach the last branch and
            // be reported as an illegal option.
            if (!value(v))
                return usage();
        } else {
            std::fprintf(stderr, "ERROR: Illegal option: %s\n", a.c_str());
            return usage();
        }
    }
    std::printf("cdrdao-dummy version 1.2.4 - simulated CD copier of Kilnserver\n\n");
    std::fflush(stdout);
    if (source.empty() || target.empty()) {
        std::fprintf(stderr, "ERROR: Source and target device must be given.\n");
        return 1;
    }
    try {
        int sn = driveForAddress(source), tn = driveForAddress(target);
        Drive src, dst;
        // This first load shows that the drive exists and fills in its directory; the state that
        // the copy works with is read again once the locks are held.
        if (sn < 0 || !loadDrive(sn, src)) {
            std::fprintf(stderr, "ERROR: Cannot open SCSI device '%s'.\n", source.c_str());
            return 1;
        }
        if (tn < 0 || !loadDrive(tn, dst)) {
            std::fprintf(stderr, "ERROR: Cannot open SCSI device '%s'.\n", target.c_str());
            return 1;
        }
        // The copy needs a full source and a blank target at the same time, which one drive cannot
        // offer.
        if (sn == tn) {
            std::fprintf(stderr, "ERROR: Source and target device are the same; copy through an image file.\n");
            return 1;
        }
        DriveLocks locks({sn, tn});
        // Another tool may have changed either disc while this one waited for the locks, so both
        // states are read afresh. Decisions based on the earlier load could overwrite that tool's
        // result.
        loadDrive(sn, src);
        loadDrive(tn, dst);
        std::printf("%s: %s  %s  Rev: %s\n", source.c_str(), src.vendor.c_str(), src.model.c_str(),
                    src.revision.c_str());
        std::printf("Using driver: Generic SCSI-3/MMC (read/write) (options 0x0000)\n\n");
        std::printf("%s: %s  %s  Rev: %s\n", target.c_str(), dst.vendor.c_str(), dst.model.c_str(),
                    dst.revision.c_str());
        std::printf("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
        std::fflush(stdout);
        if (!src.ready()) {
            std::fprintf(stderr, "ERROR: Source device %s: Unit not ready, giving up.\n", source.c_str());
            return 1;
        }
        if (src.blank()) {
            std::fprintf(stderr, "ERROR: Source disk in %s is empty.\n", source.c_str());
            return 1;
        }
        if (!dst.ready()) {
            std::fprintf(stderr, "ERROR: Unit not ready, giving up.\n");
            return 1;
        }
        if (dst.isDVD() || !dst.canWrite(dst.type)) {
            std::fprintf(stderr, "ERROR: Medium in recorder (%s) cannot be written by this recorder.\n",
                         dst.type.c_str());
            return 1;
        }
        // A blank target is required because tracks keep the start sectors and track numbers they
        // have on the source; nothing is moved behind existing sessions.
        if (!dst.blank()) {
            std::fprintf(stderr, "ERROR: Medium in recorder is not empty.\n");
            return 1;
        }
        // The length is the end position of the last track and not the sum of the recorded bytes,
        // so padding and gaps between tracks count too. A disc that fills the target to the last
        // block is accepted.
        long length = src.dataEnd();
        if (length > dst.capacity) {
            std::fprintf(stderr, "ERROR: Length of source disk (%ld blocks) exceeds capacity of medium (%ld blocks).\n",
                         length, dst.capacity);
            return 1;
        }
        int max = dst.maxSpeed(dst.type);
        // A requested speed is capped at what the drive can do: 48 on a 16x medium becomes 16. The
        // number is only shown; the pace comes from the drive's rate.
        int used = speed > 0 ? std::min(speed, max) : max;
        char a[48], b[48];
        std::printf("Track   Mode    Flags  Start                Length\n");
        std::printf("------------------------------------------------------------\n");
        for (size_t i = 0; i < src.tracks.size(); ++i) {
            const Track& t = src.tracks[i];
            msf(t.start, a, sizeof a);
            msf(t.blocks, b, sizeof b);
            std::printf("%2zu      %s   %d      %s(%6ld)     %s(%6ld)\n", i + 1, t.audio ? "AUDIO" : "DATA ",
                        t.audio ? 0 : 4, a, t.start, b, t.blocks);
        }
        msf(length, a, sizeof a);
        std::printf("Leadout DATA    4      %s(%6ld)\n\n", a, length);
        std::printf("Starting on-the-fly CD copy at speed %d...\n", used);
        std::printf("Turning BURN-Proof on\n");
        std::printf("Executing power calibration...\n");
        std::fflush(stdout);
        // The flaw belongs to the target disc. A calibration error ends the run here, before the
        // target's data file is opened and truncated.
        Fault fault = loadFault(dst);
        if (fault.kind == Fault::opc) {
            std::fprintf(stderr, "ERROR: Power calibration failed.\nERROR: Writing failed.\n");
            return 1;
        }
        std::printf("Power calibration successful.\n");
        std::fflush(stdout);

        long long total = src.bytesHeld();
        long long totalMb = total >> 20;
        Throttle throttle(dst.rate);
        int in = ::open(src.dataPath().c_str(), O_RDONLY | O_CLOEXEC);
        // From here on this descriptor hides the out() function of SimState.h, which is why the
        // rest of the block prints with std::printf. In simulate mode it stays -1 and no target
        // file is created.
        int out = simulate ? -1 : ::open(dst.dataPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A source data file that cannot be opened is an error only if the disc state says that
        // some of its bytes are valid.
        if ((in < 0 && src.committedFileSize() > 0) || (!simulate && out < 0)) {
            std::fprintf(stderr, "ERROR: Cannot access medium data: %s\n", std::strerror(errno));
            return 1;
        }
        // Starting lastMb at -1 makes the first step print even when less than a whole megabyte is
        // done.
        long long done = 0, lastMb = -1;
        bool ok = true;
        for (size_t i = 0; i < src.tracks.size() && ok; ++i) {
            const Track& t = src.tracks[i];
            std::printf("Writing track %02zu (mode %s)...\n", i + 1, t.audio ? "AUDIO/AUDIO" : "MODE1/MODE1 ");
            std::fflush(stdout);
            if (!simulate) {
                if (t.audio) {
                    int ai = ::open(src.audioPath(i).c_str(), O_RDONLY | O_CLOEXEC);
                    int ao = ::open(dst.audioPath(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    // Audio tracks have files of their own, so both sides start at offset 0. The
                    // same index names both files because the target had no tracks before.
                    ok = ai >= 0 && ao >= 0 && copySparse(ai, 0, ao, 0, t.bytes);
                    if (ai >= 0)
                        ::close(ai);
                    if (ao >= 0)
                        ::close(ao);
                } else {
                    // Data tracks share one file and keep their position: a track starting at
                    // sector 100 is read and written at byte 204800.
                    ok = copySparse(in, t.start * kSector, out, t.start * kSector, t.bytes);
                }
            }
            // Progress in whole megabytes, paced at the target's rate.
            long long trackDone = 0;
            // No data moves in this loop. It only lets time pass in steps of at most 1 MiB and
            // reports progress for the track that was copied above.
            while (ok && trackDone < t.bytes) {
                long long step = std::min<long long>(1 << 20, t.bytes - trackDone);
                // For a data track from sector 0 with bad block 600, the first step ends at sector
                // 512 and passes; the second would end at 1024, so the error comes with 1 MiB
                // accounted.
                if (fault.kind == Fault::writeError && t.start + (trackDone + step) / kSector > fault.block) {
                    std::printf("\n");
                    std::fflush(stdout);
                    std::fprintf(stderr, "ERROR: Write data failed.\nERROR: Writing failed.\n");
                    if (out >= 0)
                        ::close(out);
                    if (in >= 0)
                        ::close(in);
                    // The whole track is already in the target's file at this point, so the disc
                    // is emptied to match a failed write.
                    eraseMedium(dst);
                    saveMedium(dst);
                    return 1;
                }
                trackDone += step;
                done += step;
                throttle.account(step);
                // The last megabyte is left to the closing line after the loop: with 3 MB in all,
                // this prints 1 and 2 and the line below prints 3.
                if ((done >> 20) != lastMb && (done >> 20) < totalMb) {
                    lastMb = done >> 20;
                    std::printf("Wrote %lld of %lld MB (Buffers 100%% 96%%).\r", lastMb, totalMb);
                    std::fflush(stdout);
                }
            }
        }
        if (in >= 0)
            ::close(in);
        if (!ok) {
            if (out >= 0)
                ::close(out);
            eraseMedium(dst);
            std::fprintf(stderr, "ERROR: Write failed: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("Wrote %lld of %lld MB (Buffers 100%% 96%%).\n", totalMb, totalMb);
        std::printf("Wrote %lld blocks. Buffer fill min 96%%/max 100%%.\n", total / kSector);
        std::printf("Flushing cache...\n");
        // The data file is flushed and closed before the medium state is saved, so the saved track
        // list does not run ahead of that file's contents.
        if (!simulate) {
            ::fsync(out);
            ::close(out);
            // Session numbers and start sectors are taken over unchanged, so a multi-session
            // layout survives the copy. The new disc is closed in any case, even when the source
            // was still open.
            dst.tracks = src.tracks;
            dst.closed = true;
            saveMedium(dst);
        }
        std::printf("Writing finished successfully.\n");
        std::printf("On-the-fly CD copying finished successfully.\n");
        if (eject) {
            ejectMedium(dst);
            saveMedium(dst);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
}
