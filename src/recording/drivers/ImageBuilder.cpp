/*
 * Plans the command line of the image builder, starts it and reads its output. planImage joins the
 * boot options, the volume texts and the multisession options into one list, and startMkisofs adds
 * that list to a process, which may be the builder itself or a tool that runs it. runMkisofs is
 * the complete run with its own read loop. The request is both input and output: planning fills in
 * an empty volume ID and may have the multisession addresses looked up, so the caller's object
 * changes.
 */
#include "recording/drivers/ImageBuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Words.h"
#include "process/Process.h"
#include "recording/WriterStatus.h"

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
    return removeTrailingSlashes(removeTrailingSlashes(dir) + "/" + name);
}

// The boot image must be a file of the session: a name with ".." or one that
// resolves (through links) to a place outside the session directory would
// make the builder read, and the boot table patch write, files that the
// client has no business with.
void checkInsideSession(const std::string& sessionDir, const std::string& bootImage) {
    std::string rest = bootImage;
    size_t start = 0;
    // Compares whole path parts, so "boot/../x" is refused while "a..b" passes. It works on the
    // text alone and thus also covers a path that does not exist, which realpath below cannot
    // resolve.
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") throw Exception("invalid boot image " + bootImage);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    char sessionReal[PATH_MAX];
    char bootReal[PATH_MAX];
    if (::realpath(sessionDir.c_str(), sessionReal) == nullptr) return;
    if (::realpath(joinPath(sessionDir, bootImage).c_str(), bootReal) == nullptr) return;
    std::string base = sessionReal;
    // The slash makes the prefix end at a directory boundary. Without it "/data/session2/x" would
    // pass as lying inside "/data/session". The root already ends in a slash.
    if (base != "/") base += "/";
    if (!std::string_view(bootReal).starts_with(base)) throw Exception("invalid boot image " + bootImage);
}

// Copies the system's loader into a new file of the loader directory; the
// file is created exclusively, so nothing that appeared in its place meanwhile
// is followed or overwritten.
void copyLoader(int dirFd, const std::string& displayPath, const std::string& systemLoader) {
    // Failures are not reported from here: the function just returns, and isolinuxArgs gives up on
    // the boot options when it cannot open a loader afterwards.
    UniqueFd in(retryEintr([&] { return ::open(systemLoader.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!in) return;
    struct stat st;
    // The size read here fixes the length of the buffer, and st_size is only a dependable byte
    // count for a regular file.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full,
    // the file ends or an error occurs. Only the bytes counted in got are written below.
    while (got < bytes.size()) {
        ssize_t n = readRetry(in.get(), bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    UniqueFd out(retryEintr([&] {
        return ::openat(dirFd, "isolinux.bin", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }));
    if (!out) return;
    size_t written = 0;
    while (written < got) {
        ssize_t n = writeRetry(out.get(), bytes.data() + written, got - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    Log::write(5, "boot: " + displayPath + " " + std::to_string(written) + " of " + std::to_string(st.st_size) +
                      " bytes");
}

// Opens `name` below `parentFd` as a directory without following a link;
// -1 with errno ENOENT when it is not there, another errno when it is there
// but is no plain directory.
int openDirectoryNoFollow(int parentFd, const char* name) {
    return retryEintr([&] { return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

}  // namespace

std::optional<std::string> bootEmulation(off_t size) {
    // These are the floppy sizes of 1200, 1440 and 2880 kilobytes, for example 1440 * 1024 =
    // 1474560. Floppy emulation is what the builder assumes by default, so they need no option.
    // From 10 * 1024 * 1024 bytes on, the image is treated as a hard disk.
    if (size == 1228800 || size == 1474560 || size == 2949120) return std::nullopt;
    if (size >= 10485760) return std::string("-hard-disk-boot");
    return std::string("-no-emul-boot");
}

// Throws for a boot image outside the session, before anything is looked up. "boot/disk.img" gives
// the catalog "boot/boot.cat".
std::vector<std::string> elToritoArgs(const std::string& sessionDir, const std::string& bootImage) {
    checkInsideSession(sessionDir, bootImage);
    std::vector<std::string> args{"-eltorito-boot", bootImage, "-eltorito-catalog"};
    size_t slash = bootImage.rfind('/');
    // The catalog sits beside the boot image, at the root for a boot image
    // there.
    args.push_back(slash == std::string::npos ? std::string("boot.cat") : bootImage.substr(0, slash) + "/boot.cat");
    struct stat st;
    // A file that cannot be examined gets the size -1, which bootEmulation answers with
    // "-no-emul-boot".
    off_t size = ::stat(joinPath(sessionDir, bootImage).c_str(), &st) == 0 ? st.st_size : -1;
    if (std::optional<std::string> emulation = bootEmulation(size)) args.push_back(*emulation);
    return args;
}

// Looks for isolinux at the top of the session, then below boot, and returns an empty list when no
// usable set-up is found, so the image is built without these boot options. Each directory is
// opened relative to the one already held, so a path exchanged during the search does not lead it
// elsewhere.
std::vector<std::string> isolinuxArgs(const std::string& sessionDir, const std::string& systemLoader) {
    UniqueFd session(retryEintr([&] { return ::open(sessionDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!session) return {};
    std::string prefix;
    UniqueFd loaderDir(openDirectoryNoFollow(session.get(), "isolinux"));
    // errno still comes from the failed open. A call placed between the open and the test below
    // could change it and end the search too early.
    if (!loaderDir) {
        // Only a missing top-level directory sends the search on; a link of
        // that name is left alone (and so is the boot set-up).
        if (errno != ENOENT) return {};
        UniqueFd bootDir(openDirectoryNoFollow(session.get(), "boot"));
        if (!bootDir) return {};
        loaderDir.reset(openDirectoryNoFollow(bootDir.get(), "isolinux"));
        if (!loaderDir) return {};
        prefix = "boot/";
    }
    std::string dirPath = joinPath(sessionDir, prefix + "isolinux");
    struct stat st;
    // The configuration file is what marks a boot set-up; without it no loader is copied into the
    // directory.
    if (::fstatat(loaderDir.get(), "isolinux.cfg", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return {};
    Log::write(5, "boot: " + dirPath + "/isolinux.cfg found");
    std::string loaderPath = dirPath + "/isolinux.bin";
    if (::fstatat(loaderDir.get(), "isolinux.bin", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return {};
        // The result of the copy is not returned. The open below finds out whether there is a
        // loader now.
        copyLoader(loaderDir.get(), loaderPath, systemLoader);
    } else if (!S_ISREG(st.st_mode)) {
        // A linked loader would have the builder patch its boot table into
        // whatever the link names.
        return {};
    }
    // The builder writes the boot information table into the loader, so it
    // must be a writable plain file of the session.
    UniqueFd loader(retryEintr([&] {
        // O_NONBLOCK keeps the open from waiting for a reader if the name belongs to a FIFO; the
        // file type is checked once the descriptor is there.
        return ::openat(loaderDir.get(), "isolinux.bin", O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!loader) {
        UniqueFd readable(retryEintr([&] {
            return ::openat(loaderDir.get(), "isolinux.bin", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }));
        // A loader without write permission is opened for reading first, so that the mode is
        // changed through a descriptor known to be a regular file, and not through a name that may
        // meanwhile stand for something else. Then it is opened again for writing.
        if (!readable || ::fstat(readable.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
        ::fchmod(readable.get(), 0644);
        loader.reset(retryEintr([&] {
            return ::openat(loaderDir.get(), "isolinux.bin", O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }));
        if (!loader) return {};
    }
    // The earlier type check went by name, and the file may have been replaced since. This one
    // looks at the file that was really opened.
    if (::fstat(loader.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    ::fchmod(loader.get(), 0644);
    Log::write(5, "boot: " + loaderPath + " OK");
    // The paths are relative to the session, such as "boot/isolinux/isolinux.bin" when the prefix
    // is set. The load size counts sectors of 512 bytes, so 4 makes the firmware load the first
    // 2048 bytes.
    return {"-b", prefix + "isolinux/isolinux.bin", "-c", prefix + "isolinux/boot.cat", "-no-emul-boot",
            "-boot-load-size", "4", "-boot-info-table"};
}

std::string defaultVolumeID(time_t now) {
    struct tm local;
    ::localtime_r(&now, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. A four-digit year
    // gives 16 characters, well within the 32 that planImage passes on.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

std::string preparerText(const std::string& programVersion, const std::string& mediumKey) {
    std::string text = "Kilnserver Pro " + programVersion;
    // The key goes in front, so that cutting at 128 characters, the length of this field in ISO
    // 9660, takes from the end of the program text first.
    if (!mediumKey.empty()) text = "Key: " + mediumKey + ", " + text;
    return text.substr(0, 128);
}

ImagePlan planImage(ImageRequest& request) {
    ImagePlan plan;
    std::vector<std::string>& args = plan.args;
    const bool toClient = request.target == ImageTarget::Client;
    // The prefix matches both "CD-R" and "CD-RW". For DVD types this is false, which leaves out
    // the output file and the multisession options below: growisofs supplies those itself.
    const bool cd = request.mediumType.starts_with("CD-R");

    appendNonEmpty(args, request.extraArgs);

    std::vector<std::string> boot = request.bootImage.empty()
                                        ? isolinuxArgs(request.sessionDir, request.isolinuxLoader)
                                        : elToritoArgs(request.sessionDir, request.bootImage);
    args.insert(args.end(), boot.begin(), boot.end());

    if (request.hfs) args.push_back("-hfs");
    if (request.joliet) args.push_back("-joliet");
    args.push_back("-follow-links");
    args.push_back("-full-iso9660-filenames");
    if (request.rockRidge) args.push_back("-rational-rock");
    args.push_back("-verbose");
    args.push_back("-gui");

    // Without -o the builder writes the image to standard output, as needed for a client or a CD
    // written on the fly.
    if (!toClient && !request.imageOnTheFly && cd) {
        args.push_back("-o");
        args.push_back(request.imagePath);
    }

    if (request.volumeID.empty()) request.volumeID = defaultVolumeID(request.now ? *request.now : ::time(nullptr));
    // HFS uses the colon as its path separator. The default ID contains one between hours and
    // minutes, so this must come after the default is filled in.
    if (request.hfs)
        for (char& c : request.volumeID)
            if (c == ':') c = '_';
    // The plan keeps the full ID, while the builder gets at most the 32 characters that the ISO
    // 9660 field holds.
    plan.volumeID = request.volumeID;
    args.push_back("-volid");
    args.push_back(request.volumeID.substr(0, 32));

    args.push_back("-preparer");
    args.push_back(preparerText(request.programVersion, request.mediumKey));
    args.push_back("-publisher");
    args.push_back((request.clientHost + ", User: " + request.userName + ", Org: " + request.organization).substr(0, 128));

    if (!toClient) {
        // A negative address means not known yet. The lookup is skipped for a blank medium, which
        // has no earlier session, and it gets the request itself so that it can fill in the
        // addresses tested next.
        bool unknown = request.lastSessionStart < 0 || request.nextWritableAddress < 0;
        if (unknown && request.blankState != 1 && cd && request.queryMultisession)
            request.queryMultisession(request);
        // An address of 0 means that the session starts at the beginning of the disc, so no -C is
        // given.
        if (request.nextWritableAddress > 0 && cd) {
            args.push_back("-C");
            args.push_back(std::to_string(request.lastSessionStart) + "," +
                           std::to_string(request.nextWritableAddress));
            // -M merges the directory tree of the earlier session into the new one. Without it the
            // new session still starts at the right address, but the old files do not show up in
            // it.
            if (!request.blankTOC && !request.hideContents) {
                args.push_back("-M");
                args.push_back(request.address);
            }
        }
    }

    if (!request.defaultFilesDir.empty()) {
        std::string dir = removeTrailingSlashes(request.defaultFilesDir);
        if (isDirectory(dir)) args.push_back(dir);
    }
    // The source is the current directory, and startMkisofs passes the session directory to start
    // for this purpose.
    args.push_back(".");

    // In these cases standard output carries the image, and messages mixed into it would spoil the
    // data. In the other cases both streams can be read as one.
    plan.separateStderr = toClient || (request.imageOnTheFly && cd);
    return plan;
}

// Arguments the process already has stay in front of the planned ones. runGrowisofs relies on
// this, as does runMkisofs with its size option.
ImagePlan startMkisofs(Process& builder, ImageRequest& request) {
    ImagePlan plan = planImage(request);
    builder.addArgs(plan.args);
    builder.inheritDescriptors(request.inheritedFds);
    builder.logArgs();
    builder.start(request.sessionDir, plan.separateStderr);
    return plan;
}

// Only the two sizes are kept in progress for the caller; amounts and percentages go straight to
// the sink.
void parseMkisofsLine(const std::string& line, ImageProgress& progress, ProgressSink& sink) {
    BuilderLine said = parseBuilderLine(line);
    switch (said.kind) {
        case BuilderLine::scheduled:
            progress.scheduledExtents = said.extents;
            break;
        case BuilderLine::extentsWritten:
            progress.kilobytesWritten = said.kilobytes;
            Log::write(5, "mkisofs extentsWritten = " + std::to_string(said.kilobytes / 1024) + " MB");
            break;
        case BuilderLine::amount:
            sink.hint("KByte " + std::to_string(said.kilobytes));
            break;
        case BuilderLine::percentage:
            sink.reportPercent(said.percent);
            break;
        case BuilderLine::other:
            break;
    }
}

ImageProgress runMkisofs(const ToolSetup& tool, ImageRequest& request, ProgressSink& sink) {
    sink.writerState(writerCreatingImage);
    sink.percentDone(0);
    Log::write(2, "Server::run_mkisofs " + request.sessionDir);
    std::unique_ptr<Process> builder = tool.make();
    // With this option the builder only reports how many extents the image would take and writes
    // no image, so this run serves to fill scheduledExtents.
    if (request.imageOnTheFly) builder->addArg(std::string_view("-print-size"));
    startMkisofs(*builder, request);
    ImageProgress progress;
    while (std::optional<std::string> line = builder->readLineWithin(mkisofsTimeoutSeconds, "mkisofs timeout")) {
        sink.toolLine("MKISOFS", *line);
        parseMkisofsLine(*line, progress, sink);
    }
    // The result is asked for after the output has ended. A non-zero one throws, so progress is
    // returned only for a run that succeeded.
    if (builder->getResult() != 0) throw Exception(std::string("can't make CD-image"));
    return progress;
}
