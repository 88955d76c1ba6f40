/*
 * Keeps one session directory of numbered tracks (directories of files, images, WAV files or
 * links) and its running totals. Uploads are written under a temporary name and renamed when
 * whole: files go through putFileStart, putFileContinue and putFileEnd, tracks through newTrack,
 * storeTrack and finishTrack, audio with a converter in between. The abandon methods undo an
 * unfinished upload and give its bytes back, so size_, files_, tracks_ and the store's accounting
 * have to change together with the disk.
 */
#include "store/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Paths.h"
#include "base/Fd.h"
#include "base/InputStream.h"
#include "base/Log.h"
#include "base/Words.h"
#include "store/AudioHeaders.h"
#include "store/AudioToWAV.h"
#include "store/FileTree.h"
#include "store/SafeNames.h"
#include "store/SessionEntries.h"
#include "store/Store.h"

namespace {

using SessionEntries::trackName;
using SessionEntries::trackNumberOf;

// "a/b/c" gives "a/b"; a name without "/" has the empty parent, which stands for the track
// directory itself.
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

// Reopens an existing directory or creates a new one with an info file of zeros. The size comes
// back in whole kilobytes, so it can lie up to 1023 bytes above what was counted before.
Session::Session(Store& store, int connection, std::string dirName, std::string path)
    : store_(store), connection_(connection), dirName_(std::move(dirName)), directory_(removeTrailingSlashes(std::move(path))) {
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
            // trackName without a suffix is the name of a data directory, so a last track such as
            // a .wav file is not found here and the next file starts a new track.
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

// Unfinished uploads go first, so that writeInfo records totals without them. Exceptions are
// caught because one leaving a destructor would end the program; the session is unregistered even
// after a failure, and before its directory may be removed.
Session::~Session() {
    try {
        // The connection ended (or opened another session) in the middle of
        // an upload: what arrived of it is not whole.
        abandonTrack();
        dropAudioSource();
        abandonFile();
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

std::string Session::entryPath(const char* name) const { return joinPath(directory_, name); }

// Takes bytes out of both accounts, the session's and the store's. The session's stops at 0, since
// a total read from an info file may be lower than what is removed.
void Session::forget(int64_t bytes) {
    if (bytes <= 0) return;
    size_ = std::max<int64_t>(0, size_ - bytes);
    store_.release(bytes);
}

// Lowers the totals by what FileTree::remove reports, even after a partial failure. Links are not
// in that count, so removing one changes neither files_ nor size_.
void Session::removeEntry(const std::string& path) {
    FileTree::Removed removed;
    // A directory that went (or may have gone) is known no more.
    if (!FileTree::remove(path, &removed) || removed.directories > 0) forgetDirectories();
    files_ = static_cast<int>(std::max<int64_t>(0, files_ - removed.files));
    forget(removed.bytes);
}

// Takes the next track number and, for anything but a data directory, leaves a pending_ record
// that storeTrack fills and finishTrack completes. An unknown kind such as "dir" gets no suffix
// and becomes a data directory, which is ready at once. A companion file shares the number of the
// current track.
int Session::newTrack(std::string_view kind, bool noConversion) {
    // A track whose upload did not end is not kept, nor the bytes kept for
    // continuing the last audio track.
    abandonTrack();
    dropAudioSource();
    trackNotes_.clear();  // notes are about the track that goes with them
    forgetDirectories();

    PendingTrack pending;
    // Taken after abandonTrack has restored the old state and before this call changes the track
    // fields, so that a later abandonTrack can return to exactly this point.
    pending.previousTracks = tracks_;
    pending.previousTrack = currentTrack_;
    pending.previousIsDirectory = currentTrackIsDirectory_;
    pending.previousNumber = currentTrackNumber_;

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
        pending.path = *currentTrack_;
        pending.companion = true;
        pending_ = std::move(pending);
        return currentTrackNumber_;
    }

    if (tracks_ >= InfoFile::maxTracks) throw Exception("too many tracks");
    const char* suffix = "";
    if (equalsIgnoreCase(kind, "image") || equalsIgnoreCase(kind, "iso")) suffix = ".iso";
    else if (audio) suffix = ".wav";

    std::unique_ptr<AudioToWAV> converter;
    if (audio && !noConversion) converter = AudioToWAV::create(AudioToWAV::kindOf(kind), store_.settings());

    std::string path = joinPath(directory_, trackName(tracks_ + 1, suffix));
    const bool directory = *suffix == '\0';
    if (directory && ::mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && FileTree::isRealDirectory(path))) {
        throw Exception("cannot store track");
    }
    if (converter) {
        // The bytes of an audio track are kept while it may be continued:
        // a decoder can only start from the beginning of a stream.
        audioSource_.reset(::open(entryPath(SessionEntries::audioSource).c_str(),
                                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!audioSource_) throw Exception("cannot store track");
        audioSourceBytes_ = 0;
        audioKind_ = std::string(kind);
        converter_ = std::move(converter);
        keepAudioSource(true);
    }
    // The number is taken only now, after the steps that can throw; a failure above leaves tracks_
    // and currentTrack_ unchanged.
    ++tracks_;
    currentTrack_ = path;
    currentTrackIsDirectory_ = directory;
    currentTrackNumber_ = tracks_;
    if (!directory) {
        pending.path = path;
        pending_ = std::move(pending);
    }
    return tracks_;
}

// Switches the copying of uploaded bytes into audioSource_ on or off. The copy is counted in
// audioSourceBytes_ alone, not in size_, so it does not weigh on the session limit.
void Session::keepAudioSource(bool on) {
    if (!converter_) return;
    if (!on || !audioSource_) {
        converter_->setTee({});
        return;
    }
    converter_->setTee([this](const char* bytes, int length) {
        store_.write(audioSource_.get(), bytes, length);
        audioSourceBytes_ += length;
    });
}

void Session::dropAudioSource() {
    if (!audioSource_) return;
    audioSource_.reset();
    ::unlink(entryPath(SessionEntries::audioSource).c_str());
    store_.release(audioSourceBytes_);
    audioSourceBytes_ = 0;
}

// Starts a walk over the tracks: with the number at 0, nextTrack looks for 1. The walk uses the
// same current-track fields as uploads, hence an unfinished upload is dropped beforehand.
std::optional<std::string> Session::firstTrack() {
    abandonTrack();
    dropAudioSource();
    currentTrackNumber_ = 0;
    return nextTrack();
}

// Looks for the number after the current one, whatever the suffix of the name. A gap in the
// numbers ends the walk; the current track then stays as it was.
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

// Checks first that each number from 1 to tracks_ has an entry, then that the WAV files among them
// are whole. Other kinds are checked for presence only.
void Session::checkTracks() const {
    std::vector<std::string> entries(static_cast<size_t>(tracks_) + 1);
    if (DIR* dir = ::opendir(directory_.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            int number = trackNumberOf(entry->d_name);
            if (number >= 1 && number <= tracks_) entries[static_cast<size_t>(number)] = entry->d_name;
        }
        ::closedir(dir);
    }
    for (int number = 1; number <= tracks_; ++number) {
        if (entries[static_cast<size_t>(number)].empty()) {
            throw Exception("track " + std::to_string(number) + " of " + std::to_string(tracks_) + " is missing");
        }
    }
    for (int number = 1; number <= tracks_; ++number) {
        const std::string& name = entries[static_cast<size_t>(number)];
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0) continue;
        // A converted track is a canonical WAV file whose header states
        // exactly the samples that follow; a linked one is checked by the
        // recorder itself.
        std::string path = joinPath(directory_, name);
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
        bool whole = false;
        try {
            WAVHeader header = readWAVHeader(path);
            // One second of CD audio has 176400 data bytes, so its file must hold 176444. An
            // unreadable header throws, which leaves whole false.
            whole = S_ISREG(info.st_mode) && header.isCDAudio() && header.dataSize > 0 &&
                    header.dataSize == info.st_size - AudioToWAV::headerSize;
        } catch (const Exception&) {
        }
        if (!whole) throw Exception("track " + std::to_string(number) + " is incomplete");
    }
}

// Sees to it that currentTrack_ is a real directory, opening a new track if it is not. The first
// line saves the lstat for each further file as long as knownTrack_ matches.
void Session::ensureDataTrack() {
    if (currentTrack_ && currentTrackIsDirectory_ && knownTrack_ == *currentTrack_) return;
    // A track that is a link to a server directory is never written through.
    if (!currentTrack_ || !currentTrackIsDirectory_ || !FileTree::isRealDirectory(*currentTrack_)) newTrack("dir");
    forgetDirectories();
    knownTrack_ = *currentTrack_;
}

void Session::forgetDirectories() {
    knownTrack_.clear();
    knownDirectories_.clear();
}

// Checks `name`, makes sure there is a data track and that no partial path of
// the name is a link; returns the full path.
std::string Session::dataPath(const std::string& name) {
    checkSessionName(name, store_.settings().utf8Names);
    ensureDataTrack();
    const std::string parent = parentOf(name);
    // For "a/b/c.txt" with "a/b" already known, only the last component is examined; otherwise
    // each partial path is.
    if (!parent.empty() && knownDirectories_.contains(parent))
        FileTree::checkNoLink(joinPath(*currentTrack_, parent), name.substr(parent.size() + 1));
    else
        FileTree::checkNoLink(*currentTrack_, name);
    return joinPath(*currentTrack_, name);
}

// Creates directories below the current track and remembers them with their parents: after "a/b/c"
// the names "a/b" and "a" need no further system calls either. removeEntry clears this memory when
// a directory goes.
bool Session::makeDirectories(const std::string& relative) {
    if (relative.empty() || knownDirectories_.contains(relative)) return true;
    if (!FileTree::makeDirectories(*currentTrack_, relative)) return false;
    for (std::string known = relative; !known.empty(); known = parentOf(known)) knownDirectories_.insert(known);
    return true;
}

// Opens the temporary upload file after checking the name and clearing its target. A file still
// open is ended first with mode -1, which keeps it but sets neither mode nor time.
void Session::putFileStart(const std::string& name) {
    if (openFile_) putFileEnd(-1, 0);
    std::string path = dataPath(name);
    makeDirectories(parentOf(name));
    removeEntry(path);
    openFile_.reset(::open(entryPath(SessionEntries::fileUpload).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!openFile_) {
        Log::write(3, "Session::putFileStart: fopen");
        throw Exception("cannot open file");
    }
    currentFile_ = path;
    openFileBytes_ = 0;
    openFileDigest_.start();
}

// Rounds up to kilobytes: with a limit of 1 MB, a total of 1048576 bytes gives 1024 and passes,
// one byte more gives 1025 and throws.
void Session::checkSessionLimit(int64_t more) const {
    if ((size_ + more + 1023) / 1024 > store_.settings().maxMBytesPerSession * 1024) throw Exception("session to big");
}

void Session::copy(const char* bytes, int length, int fd, UploadDigest* digest) {
    checkSessionLimit(length);
    if (fd < 0) throw Exception("Session::copy: fd == -1");
    store_.write(fd, bytes, length);
    size_ += length;
    if (digest) digest->add(bytes, static_cast<size_t>(std::max(length, 0)));
}

// Tests the limit for the whole size before the first read. On failure the unread rest is skipped,
// so that the client's next command is found where it begins. size_ rises with each written piece,
// by which the callers see how much was stored.
void Session::copyFromStream(InputStream& input, int fd, int64_t size, UploadDigest* digest) {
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
            // Lowered before the write: if that throws, these bytes have already left the stream
            // and must not be skipped again.
            remaining -= n;
            store_.write(fd, buffer, n);
            size_ += n;
            if (digest) digest->add(buffer, static_cast<size_t>(n));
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
    try {
        copy(bytes, length, openFile_.get(), &openFileDigest_);
    } catch (...) {
        abandonFile();
        throw;
    }
    openFileBytes_ += length;
}

void Session::putFileContinue(InputStream& input, int64_t size) {
    if (!openFile_) {
        Log::write(3, "Session::putFileContinue: no open file");
        if (size > 0) input.skip(size);
        throw Exception("no open file");
    }
    const int64_t before = size_;
    try {
        copyFromStream(input, openFile_.get(), size, &openFileDigest_);
    } catch (...) {
        // copyFromStream may have stored part of the data. The growth of size_ tells how much, and
        // abandonFile needs it in openFileBytes_ to give it back.
        openFileBytes_ += size_ - before;
        abandonFile();
        throw;
    }
    openFileBytes_ += size_ - before;
}

// Sets mode and time, ends the digest and moves the upload to its final name. Without an open file
// it does nothing; a negative mode leaves both attributes alone.
void Session::putFileEnd(int mode, time_t time) {
    if (!openFile_) return;
    if (mode >= 0) {
        // Through the descriptor: the file that was written, never a link.
        ::fchmod(openFile_.get(), static_cast<mode_t>(mode) & 07777);
        struct timespec times[2] = {{time, 0}, {time, 0}};
        ::futimens(openFile_.get(), times);
    }
    openFileDigest_.finish(openFile_.get());
    openFile_.reset();
    // Only now, with every byte there, does the file take its name.
    if (::rename(entryPath(SessionEntries::fileUpload).c_str(), currentFile_.c_str()) != 0) {
        Log::write(3, "Session::putFileEnd: rename: " + errnoText(errno));
        ::unlink(entryPath(SessionEntries::fileUpload).c_str());
        forget(std::exchange(openFileBytes_, 0));
        throw Exception("cannot store file");
    }
    openFileBytes_ = 0;
    ++files_;
}

// Does nothing when no file is open, so error paths and the destructor can call it at any time.
// files_ stays, as only putFileEnd counts the file.
void Session::abandonFile() {
    if (!openFile_) return;
    openFileDigest_.drop();
    openFile_.reset();
    ::unlink(entryPath(SessionEntries::fileUpload).c_str());
    forget(std::exchange(openFileBytes_, 0));
}

void Session::putFile(const std::string& name, InputStream& input, int64_t size, int mode, time_t time) {
    try {
        putFileStart(name);
    } catch (...) {
        input.skip(size);
        throw;
    }
    putFileContinue(input, size);
    putFileEnd(mode, time);
}

// Stores content as a file of size bytes, cut or filled up with zeros: 10 bytes of content with
// size 100000 are followed by zero blocks of 65536 and 34454 bytes. A negative size gives an empty
// file.
void Session::writeFile(const std::string& name, std::string_view content, int64_t size, int mode, time_t time) {
    putFileStart(name);
    int64_t length = std::min<int64_t>(static_cast<int64_t>(content.size()), std::max<int64_t>(size, 0));
    if (length > 0) putFileContinue(content.data(), static_cast<int>(length));
    std::vector<char> zeros(static_cast<size_t>(std::min<int64_t>(65536, std::max<int64_t>(size - length, 0))));
    for (int64_t left = size - length; left > 0;) {
        int n = static_cast<int>(std::min<int64_t>(left, 65536));
        putFileContinue(zeros.data(), n);
        left -= n;
    }
    putFileEnd(mode, time);
}

void Session::makeDirectory(const std::string& name, time_t time) {
    std::string path = dataPath(name);
    if (!makeDirectories(name)) throw Exception("cannot create directory");
    struct timespec times[2] = {{time, 0}, {time, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void Session::removeFile(const std::string& name) {
    std::string path = dataPath(name);
    makeDirectories(parentOf(name));
    removeEntry(path);
}

void Session::addLink(const std::string& name, const std::string& serverPath) {
    std::string path = dataPath(name);
    makeDirectories(parentOf(name));
    removeEntry(path);
    if (::symlink(serverPath.c_str(), path.c_str()) != 0) throw Exception("cannot link " + name);
    ++links_;
}

void Session::writeTrackBytes(const char* bytes, int length) {
    copy(bytes, length, pending_->fd.get());
    pending_->bytes += length;
}

// Opens the file at the first need. A fresh track starts empty; a continued one keeps its earlier
// bytes and is written on from its end.
bool Session::openPendingTrack() {
    if (pending_->fd) return true;
    // Not O_APPEND: the WAV header is written over the start at the end.
    pending_->fd.reset(::open(entryPath(SessionEntries::trackUpload).c_str(),
                              O_WRONLY | O_CREAT | (pending_->fresh ? O_TRUNC : 0) | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!pending_->fd) return false;
    return pending_->fresh || ::lseek(pending_->fd.get(), 0, SEEK_END) >= 0;
}

// May be called repeatedly for one track. Without a converter the bytes are stored as they come;
// otherwise the converter reads them and its output is stored. A failure on either way abandons
// the whole track and skips the rest of this piece.
void Session::storeTrack(InputStream& input, int64_t size) {
    if (!pending_) {
        input.skip(size);
        throw Exception("cannot store track");
    }
    if (!openPendingTrack()) {
        input.skip(size);
        abandonTrack();
        throw Exception("cannot store track");
    }
    if (!converter_) {
        const int64_t before = size_;
        try {
            copyFromStream(input, pending_->fd.get(), size);
        } catch (...) {
            pending_->bytes += size_ - before;
            abandonTrack();
            throw;
        }
        pending_->bytes += size_ - before;
        return;
    }
    converter_->setInput(&input);
    converter_->addInput(size);
    try {
        // Count 0 here means that the decoder has nothing more for now; closeAudioTrack fetches
        // the rest.
        for (AudioToWAV::Block block = converter_->read(); block.count > 0; block = converter_->read())
            writeTrackBytes(block.data, block.count);
    } catch (...) {
        // Skip what the client still sends, so that the protocol stays in step.
        converter_->abandonInput();
        converter_->setInput(nullptr);
        abandonTrack();
        throw;
    }
    converter_->setInput(nullptr);
}

// Makes the last track pending again so that more data can follow; a companion file may be
// continued as well. Images and companion files are moved back to the temporary name and extended,
// while audio is decoded anew from the kept copy.
void Session::continueTrack() {
    abandonTrack();
    struct stat info;
    if (!currentTrack_ || currentTrackIsDirectory_ || ::lstat(currentTrack_->c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        throw Exception("no track to continue");
    }
    const std::string& path = *currentTrack_;
    const bool companion = path.size() > 4 && path.compare(path.size() - 4, 4, ".inf") == 0;
    const bool audio = path.size() > 4 && path.compare(path.size() - 4, 4, ".wav") == 0;
    if (!companion && currentTrackNumber_ != tracks_) throw Exception("no track to continue");
    PendingTrack pending;
    pending.path = path;
    pending.companion = companion;
    pending.earlierBytes = info.st_size;
    // A failed continuation loses the track, so its number is given up too; a companion file has
    // no number of its own to lose.
    pending.previousTracks = companion ? tracks_ : tracks_ - 1;
    pending.previousTrack = companion ? currentTrack_ : std::nullopt;
    pending.previousIsDirectory = false;
    pending.previousNumber = companion ? currentTrackNumber_ : tracks_ - 1;
    if (!audio) {
        // The track leaves its place until the rest has arrived.
        if (::rename(path.c_str(), entryPath(SessionEntries::trackUpload).c_str()) != 0) throw Exception("cannot store track");
        pending.fresh = false;
        pending_ = std::move(pending);
        return;
    }
    if (!audioSource_) throw Exception("an audio track can only be continued right after it was sent");
    // The decoder runs again over everything sent so far; the new track
    // replaces the old one only when it is complete.
    int source = audioSource_.release();
    // Held outside audioSource_ because a failing storeTrack calls abandonTrack, whose
    // dropAudioSource would otherwise close the descriptor being read and release the bytes that
    // the catch below releases.
    UniqueFd replayed(source);
    const int64_t sourceBytes = audioSourceBytes_;
    audioSourceBytes_ = 0;
    // This converter has no tee yet, so the replay does not write the copy into itself.
    converter_ = AudioToWAV::create(AudioToWAV::kindOf(audioKind_), store_.settings());
    pending_ = std::move(pending);
    try {
        if (::lseek(source, 0, SEEK_SET) != 0) throw Exception("cannot store track");
        InputStream input(source, 16384);
        storeTrack(input, sourceBytes);
    } catch (...) {
        ::unlink(entryPath(SessionEntries::audioSource).c_str());
        store_.release(sourceBytes);
        throw;
    }
    // The copy returns to its member, and its position goes to the end so that the tee appends the
    // next upload.
    audioSource_ = std::move(replayed);
    audioSourceBytes_ = sourceBytes;
    ::lseek(source, 0, SEEK_END);
    keepAudioSource(true);
}

// Tells the converter that the upload is complete, stores the remaining samples and writes the
// header over the 44 zero bytes. Exceptions go to finishTrack, which abandons the track.
void Session::closeAudioTrack() {
    Log::trace("audioToWAV", "Session::closeAudioTrack()");
    if (!converter_ || !pending_ || !pending_->fd) {
        Log::write(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    converter_->finishInput();
    for (AudioToWAV::Block block = converter_->read(); block.count > 0; block = converter_->read())
        writeTrackBytes(block.data, block.count);
    std::optional<std::string> failure = converter_->failure();
    // Collected before the throw, so that the decoder's notes are kept for a failed track too.
    std::vector<std::string> notes = converter_->takeNotes();
    trackNotes_.insert(trackNotes_.end(), notes.begin(), notes.end());
    if (failure) throw Exception(*failure);
    // pending_->bytes includes the header's place: 176444 bytes written give a data size of
    // 176400.
    auto header = wavHeader(static_cast<uint32_t>(pending_->bytes - AudioToWAV::headerSize));
    if (::pwrite(pending_->fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        throw Exception("cannot store track");
    }
    converter_.reset();
    Log::trace("audioToWAV", "Session::closeAudioTrack() end");
}

// Turns the pending upload into the track, or abandons it and passes the exception on. The audio
// copy outlives this call, which is what lets continueTrack add to the track afterwards.
void Session::finishTrack() {
    if (!pending_) return;
    try {
        if (!openPendingTrack()) throw Exception("cannot store track");
        if (converter_) closeAudioTrack();
        pending_->fd.reset();
        // A complete track takes the place of an earlier version (an audio
        // track decoded again, a companion file sent anew).
        struct stat earlier;
        if (pending_->fresh && ::lstat(pending_->path.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode))
            pending_->earlierBytes = earlier.st_size;
        else if (pending_->fresh)
            pending_->earlierBytes = 0;
        if (::rename(entryPath(SessionEntries::trackUpload).c_str(), pending_->path.c_str()) != 0) {
            throw Exception("cannot store track");
        }
    } catch (...) {
        abandonTrack();
        throw;
    }
    // The rename replaced the earlier file, so its bytes go. When a track was extended in place,
    // they are still part of it and stay counted.
    if (pending_->fresh) forget(pending_->earlierBytes);
    pending_.reset();
}

std::vector<std::string> Session::takeTrackNotes() { return std::exchange(trackNotes_, {}); }

// Undoes newTrack or continueTrack: deletes the upload, gives back its bytes and restores the
// previous track from the pending record. Does nothing when no track is pending.
void Session::abandonTrack() {
    if (!pending_) return;
    converter_.reset();
    PendingTrack pending = std::move(*pending_);
    pending_.reset();
    pending.fd.reset();
    ::unlink(entryPath(SessionEntries::trackUpload).c_str());
    // A continued track goes as a whole, its earlier version included: with 5000 earlier and 3000
    // new bytes, 8000 are given back.
    const bool continued = pending.earlierBytes > 0 || !pending.fresh;
    if (continued) ::unlink(pending.path.c_str());
    forget(pending.bytes + (continued ? pending.earlierBytes : 0));
    if (!pending.companion) tracks_ = pending.previousTracks;
    currentTrack_ = pending.previousTrack;
    currentTrackIsDirectory_ = pending.previousIsDirectory;
    currentTrackNumber_ = pending.previousNumber;
    dropAudioSource();
}

// Adds a file on the server as a track. Kinds other than mp3 and ogg become a symbolic link,
// except a WAV file that is not CD audio; that one is decoded into a copy like mp3 and ogg.
void Session::addTrackFromFile(const std::string& serverPath, std::string_view kind) {
    const bool mp3 = equalsIgnoreCase(kind, "mp3"), ogg = equalsIgnoreCase(kind, "ogg"), wav = equalsIgnoreCase(kind, "wav");
    bool usable = false;
    if (wav) usable = readWAVHeader(serverPath).isCDAudio();
    if (!mp3 && !ogg && (!wav || usable)) {
        newTrack(kind, true);
        if (currentTrackIsDirectory_) ::rmdir(currentTrack_->c_str());  // the empty directory of a data track gives way to the link
        currentTrackIsDirectory_ = false;
        if (::symlink(serverPath.c_str(), currentTrack_->c_str()) != 0) {
            abandonTrack();
            throw Exception("cannot store track");
        }
        pending_.reset();
        return;
    }
    UniqueFd file(::open(serverPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (!file || ::fstat(file.get(), &info) != 0) throw Exception("Cannot open track " + serverPath + " on the server");
    // Comes after the file was opened, so a wrong path uses up no track number.
    newTrack(kind);
    InputStream input(file.get(), 16384);
    storeTrack(input, info.st_size);
    finishTrack();
    dropAudioSource();
}
