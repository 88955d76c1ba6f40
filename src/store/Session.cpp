#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "base/Log.h"
#include "base/Words.h"
#include "store/AudioHeaders.h"
#include "store/AudioToWAV.h"
#include "store/FileTree.h"
#include "store/SafeNames.h"
#include "store/Store.h"

namespace {

// "track001" and the like: the entry of track `number` in the session directory.
std::string trackName(int number, const char* suffix = "") {
    char name[32];
    std::snprintf(name, sizeof name, "track%03d", number);
    return name + std::string(suffix);
}

// The number of a track entry "track<n>..." that is not a companion file, or -1.
int trackNumberOf(const std::string& name) {
    if (name.size() < 6 || name.compare(0, 5, "track") != 0) return -1;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".inf") == 0) return -1;
    size_t i = 5;
    if (i >= name.size() || name[i] < '0' || name[i] > '9') return -1;
    long number = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && number <= InfoFile::maxTracks) number = number * 10 + (name[i++] - '0');
    return number <= InfoFile::maxTracks ? static_cast<int>(number) : -1;
}

std::string parentOf(const std::string& name) {
    size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace

bool Session::isSessionDirectory(const std::string& path) {
    struct stat info;
    return ::lstat(joinPath(path, InfoFile::fileName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<SessionInfo> Session::readCheckedInfo(const std::string& path) {
    std::string problem;
    std::optional<SessionInfo> info = InfoFile::read(path, &problem);
    if (!info) Log::write(1, "session info " + joinPath(path, InfoFile::fileName) + " not used: " + problem);
    return info;
}

SessionInfo Session::readInfo(const std::string& path) {
    Log::write(3, "dir = " + path);
    if (!FileTree::isRealDirectory(path)) return {};
    return readCheckedInfo(path).value_or(SessionInfo{});
}

Session::Session(Store& store, int connection, std::string dirName, std::string path)
    : store_(store), connection_(connection), dirName_(std::move(dirName)), directory_(stripTrailingSlashes(std::move(path))) {
    if (FileTree::isRealDirectory(directory_)) {
        std::optional<SessionInfo> info = readCheckedInfo(directory_);
        if (!info) throw Exception("internal error: Cannot read sessionInfo.");
        files_ = info->files;
        tracks_ = info->tracks;
        size_ = info->sizeInKBytes * 1024;
        // An info file left behind by a crash may lag behind the tracks on
        // disk; new tracks must never take the number of an existing one.
        if (DIR* dir = ::opendir(directory_.c_str())) {
            while (struct dirent* entry = ::readdir(dir)) tracks_ = std::max(tracks_, trackNumberOf(entry->d_name));
            ::closedir(dir);
        }
        // A reopened session goes on where it stopped: when its last track is
        // a data directory, further uploads join that tree, so one data disc
        // holds everything that was sent for it across connections.
        if (tracks_ > 0) {
            std::string last = joinPath(directory_, trackName(tracks_));
            if (FileTree::isRealDirectory(last)) {
                currentTrack_ = last;
                currentTrackIsDirectory_ = true;
                currentTrackNumber_ = tracks_;
            }
        }
        Log::print("read previous session: files=%d, tracks=%d, size_KB=%lld", files_, tracks_,
                   static_cast<long long>(info->sizeInKBytes));
    } else {
        if ((::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) || !InfoFile::write(directory_, SessionInfo{})) {
            throw Exception("internal error: Cannot create infofile.");
        }
    }
}

Session::~Session() {
    try {
        if (converter_) closeAudioTrack();
        putFileEnd(-1, 0);
        writeInfo();
    } catch (const std::exception& e) {
        Log::write(1, std::string("Session::~Session: ") + e.what());
    }
    store_.unregister(*this);
    if (store_.settings().removeSessions) {
        try {
            store_.removeSession(dirName_);
        } catch (const std::exception& e) {
            Log::write(1, std::string("Session::~Session: ") + e.what());
        }
    }
}

void Session::writeInfo() const {
    SessionInfo info;
    info.files = files_;
    info.tracks = tracks_;
    info.sizeInKBytes = (size_ + 1023) / 1024;
    InfoFile::write(directory_, info);  // a file that cannot be written is skipped
}

int Session::newTrack(std::string_view kind, bool noConversion) {
    if (converter_) closeAudioTrack();

    const bool audio = equalsIgnoreCase(kind, "wav") || equalsIgnoreCase(kind, "mp3") || equalsIgnoreCase(kind, "ogg");
    if (equalsIgnoreCase(kind, "inf")) {
        // The companion file beside the current track: track001.wav gives track001.inf.
        std::string base;
        if (currentTrack_) {
            base = *currentTrack_;
            if (base.size() > 4 && base[base.size() - 4] == '.') base.resize(base.size() - 4);
        } else {
            base = joinPath(directory_, trackName(tracks_));
        }
        currentTrack_ = base + ".inf";
        currentTrackIsDirectory_ = false;
        return currentTrackNumber_;
    }

    const char* suffix = "";
    if (equalsIgnoreCase(kind, "image") || equalsIgnoreCase(kind, "iso")) suffix = ".iso";
    else if (audio) suffix = ".wav";

    if (audio && !noConversion) {
        AudioToWAV::Kind type = equalsIgnoreCase(kind, "mp3")   ? AudioToWAV::Kind::MP3
                                : equalsIgnoreCase(kind, "ogg") ? AudioToWAV::Kind::Ogg
                                                                : AudioToWAV::Kind::WAV;
        converter_ = AudioToWAV::create(type, store_.settings());
    }

    if (tracks_ >= InfoFile::maxTracks) {
        converter_.reset();
        throw Exception("too many tracks");
    }
    std::string path = joinPath(directory_, trackName(tracks_ + 1, suffix));
    const bool directory = *suffix == '\0';
    if (directory && ::mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && FileTree::isRealDirectory(path))) {
        converter_.reset();
        throw Exception("cannot store track");
    }
    ++tracks_;
    currentTrack_ = path;
    currentTrackIsDirectory_ = directory;
    currentTrackNumber_ = tracks_;
    return tracks_;
}

std::optional<std::string> Session::firstTrack() {
    if (converter_) closeAudioTrack();
    currentTrackNumber_ = 0;
    return nextTrack();
}

std::optional<std::string> Session::nextTrack() {
    DIR* dir = ::opendir(directory_.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (trackNumberOf(name) == currentTrackNumber_ + 1) {
            found = joinPath(directory_, name);
            break;
        }
    }
    ::closedir(dir);
    if (!found || !FileTree::exists(*found)) return std::nullopt;
    ++currentTrackNumber_;
    currentTrack_ = found;
    currentTrackIsDirectory_ = FileTree::isRealDirectory(*found);
    return found;
}

void Session::ensureDataTrack() {
    // A track that is a link to a server directory is never written through.
    if (!currentTrack_ || !currentTrackIsDirectory_ || !FileTree::isRealDirectory(*currentTrack_)) newTrack("dir");
}

// Checks `name`, makes sure there is a data track and that no partial path of
// the name is a link; returns the full path.
std::string Session::dataPath(const std::string& name) {
    checkSessionName(name, store_.settings().utf8Names);
    ensureDataTrack();
    FileTree::checkNoLink(*currentTrack_, name);
    return joinPath(*currentTrack_, name);
}

void Session::putFileStart(const std::string& name) {
    if (openFile_) putFileEnd(-1, 0);
    std::string path = dataPath(name);
    currentFile_ = path;
    FileTree::makeDirectories(*currentTrack_, parentOf(name));
    FileTree::remove(path);
    openFile_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!openFile_) {
        Log::write(3, "Session::putFileStart: fopen");
        throw Exception("cannot open file");
    }
    ++files_;
}

void Session::checkSessionLimit(int64_t more) const {
    if ((size_ + more + 1023) / 1024 > store_.settings().maxMBytesPerSession * 1024) throw Exception("session to big");
}

void Session::copy(const char* bytes, int length, int fd) {
    checkSessionLimit(length);
    if (fd < 0) throw Exception("Session::copy: fd == -1");
    store_.write(fd, bytes, length);
    size_ += length;
}

void Session::copyFromStream(InputStream& input, int fd, int64_t size) {
    int64_t remaining = size;
    try {
        checkSessionLimit(remaining);
        if (fd < 0) throw Exception("Session::copy2: fd == -1");
        char buffer[16384];
        while (remaining > 0) {
            int n = input.read(buffer, 0, static_cast<int>(std::min<int64_t>(remaining, sizeof buffer)));
            if (n <= 0) {
                remaining = 0;  // nothing more can be read, nothing to skip
                throw Exception("unexpected end of inStream");
            }
            remaining -= n;
            store_.write(fd, buffer, n);
            size_ += n;
        }
    } catch (...) {
        if (remaining > 0) input.skip(remaining);
        throw;
    }
}

void Session::putFileContinue(const char* bytes, int length) {
    if (!openFile_) {
        Log::write(3, "Session::putFileContinue: no open file");
        throw Exception("no open file");
    }
    copy(bytes, length, openFile_.get());
}

void Session::putFileContinue(InputStream& input, int64_t size) {
    if (!openFile_) {
        Log::write(3, "Session::putFileContinue: no open file");
        if (size > 0) input.skip(size);
        throw Exception("no open file");
    }
    copyFromStream(input, openFile_.get(), size);
}

void Session::putFileEnd(int mode, time_t time) {
    if (!openFile_) return;
    if (mode >= 0) {
        // Through the descriptor: the file that was written, never a link.
        ::fchmod(openFile_.get(), static_cast<mode_t>(mode) & 07777);
        struct timespec times[2] = {{time, 0}, {time, 0}};
        ::futimens(openFile_.get(), times);
    }
    openFile_.reset();
}

void Session::putFile(const std::string& name, InputStream& input, int64_t size, int mode, time_t time) {
    try {
        putFileStart(name);
    } catch (...) {
        input.skip(size);
        throw;
    }
    try {
        putFileContinue(input, size);
    } catch (...) {
        putFileEnd(mode, time);
        throw;
    }
    putFileEnd(mode, time);
}

void Session::writeFile(const std::string& name, std::string_view content, int64_t size, int mode, time_t time) {
    putFileStart(name);
    try {
        int64_t length = std::min<int64_t>(static_cast<int64_t>(content.size()), std::max<int64_t>(size, 0));
        if (length > 0) copy(content.data(), static_cast<int>(length), openFile_.get());
        std::vector<char> zeros(static_cast<size_t>(std::min<int64_t>(65536, std::max<int64_t>(size - length, 0))));
        for (int64_t left = size - length; left > 0;) {
            int n = static_cast<int>(std::min<int64_t>(left, 65536));
            copy(zeros.data(), n, openFile_.get());
            left -= n;
        }
    } catch (...) {
        putFileEnd(mode, time);
        throw;
    }
    putFileEnd(mode, time);
}

void Session::makeDirectory(const std::string& name, time_t time) {
    std::string path = dataPath(name);
    if (!FileTree::makeDirectories(*currentTrack_, name)) throw Exception("cannot create directory");
    struct timespec times[2] = {{time, 0}, {time, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void Session::removeFile(const std::string& name) {
    std::string path = dataPath(name);
    FileTree::makeDirectories(*currentTrack_, parentOf(name));
    FileTree::remove(path);
}

void Session::addLink(const std::string& name, const std::string& serverPath) {
    std::string path = dataPath(name);
    FileTree::makeDirectories(*currentTrack_, parentOf(name));
    FileTree::remove(path);
    if (::symlink(serverPath.c_str(), path.c_str()) != 0) throw Exception("cannot link " + name);
    ++links_;
}

void Session::storeTrack(InputStream& input, int64_t size) {
    UniqueFd track;
    if (currentTrack_) {
        track.reset(::open(currentTrack_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
    }
    if (!track) {
        input.skip(size);
        throw Exception("cannot store track");
    }
    if (!converter_) {
        copyFromStream(input, track.get(), size);
        return;
    }
    converter_->setInput(&input);
    converter_->addInput(size);
    try {
        for (;;) {
            AudioToWAV::Block block = converter_->read();
            if (block.count == 0) break;
            copy(block.data, block.count, track.get());
        }
    } catch (...) {
        // Skip what the client still sends and let the decoder run out, so
        // that neither the protocol nor the pipes are left half-way; what it
        // still delivers is kept while the session may grow.
        converter_->abandonInput();
        try {
            bool keep = true;
            for (AudioToWAV::Block block = converter_->read(); block.count > 0; block = converter_->read()) {
                if (!keep) continue;
                try {
                    copy(block.data, block.count, track.get());
                } catch (const Exception&) {
                    keep = false;
                }
            }
        } catch (const Exception&) {
        }
        converter_->setInput(nullptr);
        throw;
    }
    converter_->setInput(nullptr);
}

void Session::closeAudioTrack() {
    Log::trace("audioToWAV", "Session::closeAudioTrack()");
    if (!converter_) {
        Log::write(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    std::unique_ptr<AudioToWAV> converter = std::move(converter_);
    converter->finishInput();
    UniqueFd track;
    if (currentTrack_) track.reset(::open(currentTrack_->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (track) {
        try {
            ::lseek(track.get(), 0, SEEK_END);
            for (;;) {
                AudioToWAV::Block block = converter->read();
                if (block.count == 0) break;
                copy(block.data, block.count, track.get());
            }
            if (!converter->decodersSucceeded()) Log::write(1, "Session::closeAudioTrack(): decoder failed for " + *currentTrack_);
        } catch (const Exception& e) {
            Log::write(1, "Session::closeAudioTrack(): " + e.message());
        }
        // The header states what the file really holds, also when the end
        // of the conversion went wrong.
        struct stat info {};
        if (::fstat(track.get(), &info) == 0 && info.st_size == 0) {
            // Nothing was decoded at all: still a valid, empty track.
            try {
                const char zeros[AudioToWAV::headerSize] = {};
                copy(zeros, sizeof zeros, track.get());
            } catch (const Exception& e) {
                Log::write(1, "Session::closeAudioTrack(): " + e.message());
            }
            ::fstat(track.get(), &info);
        }
        if (info.st_size >= AudioToWAV::headerSize) {
            auto header = wavHeader(static_cast<uint32_t>(info.st_size - AudioToWAV::headerSize));
            if (::pwrite(track.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
                Log::write(1, "Session::closeAudioTrack(): cannot write the header of " + *currentTrack_);
            }
        }
    }
    converter.reset();
    Log::trace("audioToWAV", "Session::closeAudioTrack() end");
}

void Session::addTrackFromFile(const std::string& serverPath, std::string_view kind) {
    const bool mp3 = equalsIgnoreCase(kind, "mp3"), ogg = equalsIgnoreCase(kind, "ogg"), wav = equalsIgnoreCase(kind, "wav");
    bool usable = false;
    if (wav) usable = readWAVHeader(serverPath).isCDAudio();
    if (!mp3 && !ogg && (!wav || usable)) {
        newTrack(kind, true);
        ::rmdir(currentTrack_->c_str());  // the empty directory of a data track gives way to the link
        currentTrackIsDirectory_ = false;
        if (::symlink(serverPath.c_str(), currentTrack_->c_str()) != 0) throw Exception("cannot store track");
        return;
    }
    UniqueFd file(::open(serverPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (!file || ::fstat(file.get(), &info) != 0) throw Exception("Cannot open track " + serverPath + " on the server");
    newTrack(kind);
    InputStream input(file.get(), 16384);
    storeTrack(input, info.st_size);
}
