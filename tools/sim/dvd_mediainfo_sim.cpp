// The simulation's medium information tool for DVDs (installed under the
// name of the real one, for the simulated drives only).

#include "SimState.h"

#include <cstdio>
#include <string>

using namespace kilnsim;

namespace {

// Any type not compared here ends up as DVD+RW, so a further DVD type needs its own branch to be
// shown under its own code. Non-DVD media never get here, because main turns them away first.
const char* mediaCode(const std::string& type)
{
    if (type == "DVD-R")
        return "11h, DVD-R Sequential";
    if (type == "DVD-RW")
        return "14h, DVD-RW Sequential";
    if (type == "DVD+R")
        return "1Bh, DVD+R";
    return "1Ah, DVD+RW";
}

} // namespace

int main(int argc, char** argv)
{
    // An argument with a leading dash is taken for an option, and there are none, so it gets the
    // usage text.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: dvd+rw-mediainfo /dev/scdN\n");
        return 1;
    }
    std::string device = argv[1];
    try {
        Drive d;
        int n = driveForDevicePath(device);
        if (n < 0 || !loadDrive(n, d)) {
            std::fprintf(stderr, ":-( unable to open(\"%s\",O_RDONLY): No such file or directory\n", device.c_str());
            return 1;
        }
        DriveLock lock(d);
        // The first load only showed that the drive exists and told the lock which drive to hold.
        // Another tool may have changed the state before the lock was taken, so it is read again.
        loadDrive(n, d);
        if (settleTray(d))
            saveMedium(d);
        std::printf("INQUIRY:                [%s][%s][%s]\n", padRight(d.vendor, 8).c_str(),
                    padRight(d.model, 16).c_str(), padRight(d.revision, 4).c_str());
        // Flushed so that the INQUIRY line stays ahead of a message on stderr when both streams go
        // to the same place.
        std::fflush(stdout);
        if (!d.ready()) {
            std::fprintf(stderr, ":-( no media mounted, exiting...\n");
            return 1;
        }
        if (!d.isDVD()) {
            std::fprintf(stderr, ":-( non-DVD media mounted (%s), exiting...\n", d.type.c_str());
            return 1;
        }
        // A drive that cannot write this type is shown with speed 1 instead of 0. Speed 8 prints
        // as 8.0x1385=11080KB/s.
        long speed = d.maxSpeed(d.type) > 0 ? d.maxSpeed(d.type) : 1;
        std::printf("GET [CURRENT] CONFIGURATION:\n");
        std::printf(" Mounted Media:         %s\n", mediaCode(d.type));
        std::printf(" Media ID:              KILNSIM/%03d\n", d.number);
        std::printf(" Current Write Speed:   %ld.0x1385=%ldKB/s\n", speed, speed * 1385);
        std::printf("READ DISC INFORMATION:\n");
        const char* status = d.blank() ? "blank" : d.closed ? "complete" : "appendable";
        std::printf(" Disc status:           %s\n", status);
        // While the disc is open, the empty session still to come is counted too: two recorded
        // sessions print 3, and 2 once the disc is closed.
        std::printf(" Number of Sessions:    %d\n", d.blank() ? 1 : d.sessionCount() + (d.closed ? 0 : 1));
        std::printf(" State of Last Session: %s\n", d.blank() ? "empty" : d.closed ? "complete" : "empty");
        int track = 1;
        for (const Track& t : d.tracks) {
            std::printf("READ TRACK INFORMATION[#%d]:\n", track++);
            std::printf(" Track State:           complete\n");
            std::printf(" Track Start Address:   %ld*2KB\n", t.start);
            std::printf(" Free Blocks:           0*2KB\n");
            std::printf(" Track Size:            %ld*2KB\n", t.blocks);
        }
        // The free space of an open disc is listed as one more track. After two recorded tracks
        // the counter stands at 3, so this one is #3.
        if (!d.closed) {
            std::printf("READ TRACK INFORMATION[#%d]:\n", track);
            std::printf(" Track State:           blank\n");
            std::printf(" Track Start Address:   %ld*2KB\n", d.nextWritable());
            std::printf(" Free Blocks:           %ld*2KB\n", d.freeBlocks());
            std::printf(" Track Size:            %ld*2KB\n", d.freeBlocks());
        }
        long end = d.dataEnd();
        // The sector count is widened before the multiplication, so the byte size does not depend
        // on the width of long.
        std::printf("READ CAPACITY:          %ld*2048=%lld\n", end, static_cast<long long>(end) * kSector);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, ":-( %s\n", e.what());
        return 1;
    }
}
