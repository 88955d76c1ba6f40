// Projects: a recording of the commands that describe a disc, kept per user
// below the projects directory, and replayed to the client on request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/Paths.h"
#include "base/Log.h"
#include "base/String.h"
#include "config/Config.h"
#include "protocol/CommandLine.h"
#include "base/NameCodes.h"
#include "protocol/Server.h"
#include "store/SafeNames.h"
#include "store/Store.h"

namespace {

std::string projectDirectory(const std::string& userID) {
    // The user ID may come from what the client said about itself ("user"):
    // it becomes one path component, never a way out of the directory.
    return joinPath(removeTrailingSlashes(Config::current()->getActiveValue("projectsDir")), safePathComponent(userID));
}

void closeFile(FILE*& file) {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

}  // namespace

std::string Server::projectPath(const std::string& name) const {
    if (!isSafeProjectName(name, Config::current()->useUTF8)) throw Exception("invalid project name");
    std::string path = joinPath(projectDirectory(userID_), name);
    if (path.size() > 1023) throw Exception("Cannot open " + path);
    return path;
}

void Server::cmdSaveProject(const Words& w) {
    closeFile(projectFile_);
    std::string path = projectPath(w.word[1]);
    makeParentDirectories(path);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    FILE* file = fd ? ::fdopen(fd.get(), "w") : nullptr;
    if (!file) {
        err("%s", ("Cannot open " + path).c_str());
        return;
    }
    fd.release();
    projectFile_ = file;
    Log::write(3, "project " + path + " started");
    ok("%s", "");
}

void Server::cmdLoadProject(const Words& w) {
    closeFile(projectFile_);
    std::string path = projectPath(w.word[1]);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    FILE* file = fd ? ::fdopen(fd.get(), "r") : nullptr;
    if (!file) {
        err("%s", ("Cannot open " + path).c_str());
        return;
    }
    fd.release();
    std::unique_ptr<FILE, int (*)(FILE*)> guard(file, std::fclose);
    // One HINT line per line of the file, cut as every reply is; the rest of
    // a longer line is skipped, never sent as lines of its own.
    char piece[protocol::maxReplyText + 2];
    bool inLine = false;
    while (std::fgets(piece, sizeof piece, file)) {
        size_t length = std::strlen(piece);
        bool ends = length > 0 && piece[length - 1] == '\n';
        if (!inLine) infoText("HINT", std::string_view(piece, ends ? length - 1 : length));
        inLine = !ends;
    }
    ok("%s", "");
}

void Server::cmdListProjects(const Words&) {
    std::string directory = projectDirectory(userID_);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        err("%s", ("Cannot open the directory " + directory).c_str());
        return;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        SessionInfo recorded = store().getSessionInfo(userID_, name);
        struct stat status;
        long long modified =
            ::stat(joinPath(directory, name).c_str(), &status) == 0 ? static_cast<long long>(status.st_mtime) : 0;
        info("HINT", "%s %d %d %lld %lld", kiln::encodeName(name).c_str(), recorded.files, recorded.tracks,
             static_cast<long long>(recorded.sizeInKBytes), modified);
    }
    ok("%s", "");
}
