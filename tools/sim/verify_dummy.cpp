// Kilnverify-dummy: runs the verify tool on a simulated drive.  Device
// arguments (/dev/srN, /dev/scdN) become the drive's medium file; the verify
// tool beside this program then reads the recorded bytes as it would read
// the device.

#include "SimState.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kilnsim;

int main(int argc, char** argv)
{
    char self[PATH_MAX];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = ".";
    if (len > 0) {
        self[len] = '\0';
        std::string path = self;
        dir = path.substr(0, path.rfind('/'));
    }
    std::string verify = dir + "/Kilnverify";

    std::vector<std::string> args;
    std::vector<std::unique_ptr<DriveLock>> locks;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            int n = driveForDevicePath(a);
            Drive d;
            if (n >= 0 && loadDrive(n, d)) {
                if (locks.empty())          // one drive at a time keeps lock order trivial
                    locks.push_back(std::make_unique<DriveLock>(d));
                loadDrive(n, d);
                if (!d.ready()) {
                    std::fprintf(stderr, "error: no disc in %s\n", a.c_str());
                    return 1;
                }
                a = d.dataPath();
            }
            args.push_back(a);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::vector<char*> argvOut;
    argvOut.push_back(const_cast<char*>(verify.c_str()));
    for (std::string& a : args)
        argvOut.push_back(a.data());
    argvOut.push_back(nullptr);
    // The drive lock only covers reading the state: it is close-on-exec, and
    // the server does not change a disc while it verifies it.
    std::fflush(stdout);
    ::execv(verify.c_str(), argvOut.data());
    std::fprintf(stderr, "error: cannot run %s: %s\n", verify.c_str(), std::strerror(errno));
    return 127;
}
