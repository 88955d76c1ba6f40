// mkisofs-dummy: the image builder for simulated drives.  A previous session
// named by a drive ("-M 0,1,0", "-M /dev/scd1") is read from that drive's
// medium file; everything else goes unchanged to the real builder
// ($KILNSIM_MKISOFS, else genisoimage or mkisofs from /usr/bin).

#include "SimState.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kilnsim;

int main(int argc, char** argv)
{
    const char* env = std::getenv("KILNSIM_MKISOFS");
    std::string builder;
    if (env && *env)
        builder = env;
    else if (::access("/usr/bin/genisoimage", X_OK) == 0)
        builder = "/usr/bin/genisoimage";
    else
        builder = "/usr/bin/mkisofs";

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        args.push_back(a);
        if (a == "-M" && i + 1 < argc) {
            std::string prev = argv[++i];
            int n = driveForAddress(prev);
            Drive d;
            try {
                if (n >= 0 && loadDrive(n, d))
                    prev = d.dataPath();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "mkisofs-dummy: %s\n", e.what());
                return 1;
            }
            args.push_back(prev);
        }
    }
    std::vector<char*> out;
    out.push_back(const_cast<char*>(builder.c_str()));
    for (std::string& a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    ::execv(builder.c_str(), out.data());
    std::fprintf(stderr, "mkisofs-dummy: cannot run %s: %s\n", builder.c_str(), std::strerror(errno));
    return 127;
}
