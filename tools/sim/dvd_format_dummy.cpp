// dvd+rw-format-dummy: formats (and with -force empties) a simulated
// rewritable DVD.

#include "SimState.h"

#include <cstdio>
#include <string>

using namespace kilnsim;

// Parses the options, resolves the device path to a drive, turns down media it cannot format,
// plays the progress display and only then changes the disc's state. Success returns 0; each
// refusal, and any std::exception caught below, returns 1 with a message on stderr.
int main(int argc, char** argv)
{
    bool force = false;
    std::string device;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // rfind with position 0 is a prefix test, so "-force=full" matches too and the text after
        // the equals sign is ignored.
        if (a == "-force" || a.rfind("-force=", 0) == 0)
            force = true;
        else if (a == "-blank" || a == "-blank=full")
            force = true;
        else if (a == "-lead-out" || a == "-ssa" || a.rfind("-ssa=", 0) == 0 || a == "-gui")
            continue;
        else if (!a.empty() && a[0] == '-') {
            // An unknown option ends the run before any drive is looked up. Arguments that are not
            // options overwrite each other, so the last device path wins.
            std::fprintf(stderr, ":-( unknown option %s\n", a.c_str());
            return 1;
        } else
            device = a;
    }
    std::printf("* DVD%sRW format utility of the Kilnserver simulation\n", "\xc2\xb1");
    if (device.empty()) {
        std::fprintf(stderr, "- usage: dvd+rw-format-dummy [-force] /dev/scdN\n");
        return 1;
    }
    try {
        Drive d;
        int n = driveForDevicePath(device);
        if (n < 0 || !loadDrive(n, d)) {
            std::fprintf(stderr, ":-( unable to open(\"%s\"): No such file or directory\n", device.c_str());
            return 1;
        }
        // The lock is built from a loaded Drive, hence the load above. Loading again afterwards
        // picks up changes made before the lock was obtained.
        DriveLock lock(d);
        loadDrive(n, d);
        if (settleTray(d))
            saveMedium(d);
        if (!d.ready()) {
            std::fprintf(stderr, ":-( %s: no media mounted, exiting...\n", device.c_str());
            return 1;
        }
        if (d.type != "DVD+RW" && d.type != "DVD-RW") {
            std::fprintf(stderr, ":-( %s: mounted %s media is not a rewritable DVD, exiting...\n", device.c_str(),
                         d.type.c_str());
            return 1;
        }
        if (!d.canWrite(d.type)) {
            std::fprintf(stderr, ":-( %s: this drive does not write %s media, exiting...\n", device.c_str(),
                         d.type.c_str());
            return 1;
        }
        // A disc that is blank but not yet formatted passes without -force; either a set formatted
        // flag or existing content requires it.
        if (!force && (d.formatted || !d.blank())) {
            std::fprintf(stderr, ":-( %s: media is already formatted, use -force to format it again\n",
                         device.c_str());
            return 1;
        }
        std::printf("* BD/DVD\u00b1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n");
        if (d.type == "DVD+RW")
            std::printf("* 4.7GB DVD+RW media detected.\n");
        std::fflush(stdout);
        // As dvd+rw-format: one line, each figure wiped with backspaces and
        // replaced by the next.
        double step = d.rate > 0 ? 64.0 / d.rate / 10 : 0;
        int shown = 0;
        // Eleven figures have ten waits between them: a rate of 8 gives 0.8 seconds each, 8 in
        // total, while a rate of zero or below gives no wait.
        for (int i = 0; i <= 10; ++i) {
            char figure[16];
            int length = std::snprintf(figure, sizeof figure, "%.1f%%", i * 10.0);
            if (i == 0)
                std::printf("* formatting %s", figure);
            else
                std::printf("%.*s%s", shown, "\b\b\b\b\b\b\b\b", figure);
            // Remembers how many backspaces the next figure needs: 4 after "0.0%", 5 after
            // "10.0%".
            shown = length;
            std::fflush(stdout);
            if (i < 10)
                sleepSeconds(step);
        }
        std::printf("\n");
        // Erase and flag both precede the save, so they are stored together. The flag makes a
        // later run without -force refuse this disc.
        eraseMedium(d);
        d.formatted = true;
        saveMedium(d);
        std::printf("* %s: formatted\n", device.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, ":-( %s\n", e.what());
        return 1;
    }
}
