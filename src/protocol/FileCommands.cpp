// The commands that fill the open session: directories, files (in one piece,
// in pieces, or as the server's own copy of a local client's file),
// placeholders, tracks and removals; and the reading of upload data.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/InputStream.h"
#include "base/Log.h"
#include "base/Socket.h"
#include "base/WriteAll.h"
#include "config/Config.h"
#include "protocol/UploadCounters.h"
#include "protocol/LocalComparison.h"
#include "protocol/LocalLinks.h"
#include "base/NameCodes.h"
#include "protocol/Server.h"
#include "store/SafeNames.h"
#include "store/Session.h"
#include "store/Store.h"

namespace {

// Upload data is moved in pieces of this size.
constexpr int dataPieceSize = 262144;

// A byte count of an upload command: decimal, 0 or more, 32 bits.
bool parseSize(const std::string& text, int64_t& size) {
    int value;
    if (!protocol::parseNumber(text, value) || value < 0) return false;
    size = value;
    return true;
}

// A permission mode in octal; -1 (leave the mode as it is) is allowed.
bool parseMode(const std::string& text, int& mode) {
    if (text == "-1") {
        mode = -1;
        return true;
    }
    if (text.empty() || text.size() > 6) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        value = value * 8 + (c - '0');
    }
    mode = value;
    return true;
}

// Seconds since the epoch in decimal.
bool parseTime(const std::string& text, time_t& when) {
    if (text.empty() || text.size() > 18) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    when = static_cast<time_t>(text[0] == '-' ? -value : value);
    return true;
}

bool kindIs(std::string_view kind, std::string_view name) { return protocol::sameWord(kind, name); }

}  // namespace

// ---------------------------------------------------------------- upload data

int Server::readData(char* buffer, int length) {
    // Large pieces go straight from the socket when nothing is buffered.
    if (length >= Socket::dataBufferSize && !input_.hasBuffered()) {
        beforeRead();
        return static_cast<int>(readRetry(input_.getFd(), buffer, static_cast<size_t>(length)));
    }
    return input_.read(buffer, 0, length);
}

void Server::readDataFully(char* buffer, int length) {
    int done = 0;
    while (done < length) {
        int n = readData(buffer + done, length - done);
        if (n <= 0) throw Exception("unexpected end of inStream");
        done += n;
    }
}

void Server::skipData(int64_t size) {
    std::vector<char> scratch(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 0), dataPieceSize)));
    while (size > 0) {
        int n = readData(scratch.data(), static_cast<int>(std::min<int64_t>(size, dataPieceSize)));
        if (n <= 0) return;
        size -= n;
    }
}

void Server::copyDataToFile(int64_t size) {
    Session& s = session();
    int64_t remaining = size;
    try {
        if (!s.hasOpenFile()) {
            Log::write(3, "Session::putFileContinue: no open file");
            throw Exception("no open file");
        }
        // Refused before a byte is written, like the session's own copy.
        if ((s.size() + size + 1023) / 1024 > store().settings().maxMBytesPerSession * 1024)
            throw Exception("session to big");
        std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), dataPieceSize)));
        while (remaining > 0) {
            int n = readData(piece.data(), static_cast<int>(std::min<int64_t>(remaining, dataPieceSize)));
            if (n <= 0) {
                remaining = 0;
                throw Exception("unexpected end of inStream");
            }
            remaining -= n;
            s.putFileContinue(piece.data(), n);
        }
    } catch (...) {
        skipData(remaining);
        // What arrived of the file is not the file.
        s.abandonFile();
        throw;
    }
}

void Server::storeTrackData(int64_t size) {
    Session& s = session();
    int64_t remaining = size;
    // Bytes carried over from the connection's first request are handed to
    // the session through a pipe of their own; the rest comes from the
    // socket's data input as usual.
    try {
        std::vector<char> piece;
        while (remaining > 0 && input_.hasBuffered() && input_.stream().buffered() == 0) {
            piece.resize(60000);
            int n = input_.read(piece.data(), 0, static_cast<int>(std::min<int64_t>(remaining, 60000)));
            if (n <= 0) break;
            remaining -= n;
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw Exception("cannot store track");
            UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
            // A pipe holds at least 64 KiB, more than one piece.
            if (writeAll(writeEnd.get(), piece.data(), n) != n) throw Exception("cannot store track");
            writeEnd.reset();
            InputStream carried(readEnd.get(), 16384);
            s.storeTrack(carried, n);
        }
    } catch (...) {
        skipData(remaining);
        throw;
    }
    if (remaining > 0) s.storeTrack(input_.stream(), remaining);
}

// ---------------------------------------------------------------- commands

void Server::cmdMkdir(const Words& w) {
    int mode;
    time_t when;
    if (!parseMode(w.word[2], mode) || !parseTime(w.word[3], when)) {
        err("error in command");
        return;
    }
    session().makeDirectory(w.word[1], when);
    ok("directory created");
}

void Server::cmdPutFile(const Words& w) {
    int64_t size;
    int mode;
    time_t when;
    if (!parseSize(w.word[2], size) || !parseMode(w.word[3], mode) || !parseTime(w.word[4], when)) {
        err("error in command");
        return;
    }
    announcedBytes_ += static_cast<uint32_t>(size);
    // The data follows the line whatever happens: a refused upload skips it,
    // so that no file content is ever read as a command.
    try {
        checkSession();
        checkPath(w.word[1]);
        comparison_.reset();
        session().putFileStart(w.word[1]);
    } catch (...) {
        skipData(size);
        throw;
    }
    copyDataToFile(size);
    session().putFileEnd(mode, when);
    UploadCounters::addFile();
    UploadCounters::addBytes(size);
    ok("file stored");
}

void Server::cmdPutFileStart(const Words& w) {
    fileStart(w.word[1], w.count > 2 ? w.word[2] : std::string());
    ok("file created");
}

void Server::cmdPutFileContinue(const Words& w) {
    int64_t size;
    if (!parseSize(w.word[1], size)) {
        err("error in command");
        return;
    }
    announcedBytes_ += static_cast<uint32_t>(size);
    try {
        checkSession();
    } catch (...) {
        skipData(size);
        throw;
    }
    fileContinue(size);
    UploadCounters::addBytes(size);
}

void Server::cmdPutFileEnd(const Words& w) {
    int mode;
    time_t when;
    if (!parseMode(w.word[1], mode) || !parseTime(w.word[2], when)) {
        err("error in command");
        return;
    }
    fileEnd(mode, when);
    UploadCounters::addFile();
    ok("file closed");
}

void Server::cmdPutDummy(const Words& w) {
    int64_t size;
    int mode;
    time_t when;
    const std::string& text = w.word[5];
    if (!parseSize(w.word[2], size) || !parseMode(w.word[3], mode) || !parseTime(w.word[4], when) ||
        text.size() > 1024 || size < static_cast<int64_t>(text.size()) + 20) {
        err("error in command");
        return;
    }
    comparison_.reset();
    std::string header = "///... " + std::to_string(size) + " " + kiln::encodeName(text) + " *";
    session().writeFile(w.word[1], header, size, mode, when);
    ok("dummy created");
}

void Server::cmdPutTrack(const Words& w) {
    const std::string& kind = w.word[1];
    int64_t size;
    if (!parseSize(w.word[2], size)) {
        err("error in command");
        return;
    }
    announcedBytes_ += static_cast<uint32_t>(size);
    try {
        checkSession();
        const ConfigSnapshot configSnapshot = Config::current();
        const Config& config = *configSnapshot;
        const bool mp3 = kindIs(kind, "mp3"), ogg = kindIs(kind, "ogg"), audio = mp3 || ogg || kindIs(kind, "wav");
        if (audio) {
            if (!config.getActiveBoolean("audioCDSupport")) throw Exception("no audio CD support");
            if (mp3 && !config.getActiveBoolean("MP3decoding")) throw Exception("no MP3 decoding");
            if (ogg && !config.getActiveBoolean("oggDecoding")) throw Exception("no ogg decoding");
        }
        if (size == 0 && (audio || kindIs(kind, "iso") || kindIs(kind, "image"))) throw Exception("empty track");
        if (kind == "continue") {
            session().continueTrack();
        } else {
            session().newTrack(kind, false);
            if (kind == "inf") options_.trackInformation = true;
        }
    } catch (...) {
        skipData(size);
        throw;
    }
    // The track is in the session only when all of it arrived and, for
    // audio, its decoder ended well; else it is dropped and the client
    // told why, after what the decoder had to say.
    try {
        storeTrackData(size);
        session().finishTrack();
    } catch (...) {
        session().abandonTrack();
        for (const std::string& note : session().takeTrackNotes()) infoText("INFO", note);
        throw;
    }
    for (const std::string& note : session().takeTrackNotes()) infoText("INFO", note);
    if (kind != "continue") UploadCounters::addFile();
    UploadCounters::addBytes(size);
    ok("file stored");
}

void Server::cmdRemove(const Words& w) {
    comparison_.reset();
    localLinkCount_.reset();  // counted again when needed: there may be room now
    session().removeFile(w.word[1]);
    ok("file removed");
}

// ---------------------------------------------------------------- file operations

namespace {

// Files below these are the server's own (its secrets, other users'
// sessions, logs and projects): never linked for a client.
std::vector<std::string> serverDirectories(const Config& config) {
    std::vector<std::string> directories;
    size_t slash = config.configFile.rfind('/');
    if (slash != std::string::npos) directories.push_back(slash == 0 ? std::string("/") : config.configFile.substr(0, slash));
    for (const char* key : {"spoolDir", "projectsDir", "logDir"}) {
        try {
            directories.push_back(config.getActiveValue(key));
        } catch (const Exception&) {
            // A missing key names no directory.
        }
    }
    return directories;
}

}  // namespace

void Server::fileStart(const std::string& path, const std::string& localPath) {
    comparison_.reset();
    Session& s = session();
    if (!localPath.empty() && peerName_ == "127.0.0.1") {
        // The peer's socket and its owner stay the same for the connection.
        if (!peerUid_) peerUid_ = LocalComparison::peerUid(socket_->getFd());
        if (std::optional<uid_t> uid = peerUid_) {
            const ConfigSnapshot configSnapshot = Config::current();
            const Config& config = *configSnapshot;
            // The session name is checked now, as a plain start would.
            checkSessionName(path, config.useUTF8);
            // Each link holds a descriptor while an image is built.
            if (!localLinkCount_) localLinkCount_ = LocalLinks::count(s.directory());
            if (*localLinkCount_ < LocalLinks::maxPerSession)
                comparison_ = LocalComparison::open(path, localPath, *uid, serverDirectories(config));
            if (comparison_) {
                s.putFileEnd(-1, 0);
                return;
            }
        }
    }
    s.putFileStart(path);
}

bool Server::linkLocalFile(LocalComparison& comparison) {
    Session& s = session();
    try {
        s.addLink(comparison.sessionPath(), comparison.localPath());
    } catch (const Exception& e) {
        Log::write(2, comparison.localPath() + " not linked: " + e.message());
        return false;
    }
    const std::string link = joinPath(*s.currentTrack(), comparison.sessionPath());
    try {
        LocalLinks::record(s.directory(), link, comparison.localPath(), comparison.identity());
    } catch (const Exception& e) {
        // A link whose file cannot be checked again must not stay. (The
        // session refuses names that are links, this one included; its
        // directories were checked when it was made.)
        Log::write(1, comparison.localPath() + " not linked: " + e.message());
        ::unlink(link.c_str());
        return false;
    }
    comparison.linked = true;
    if (localLinkCount_) ++*localLinkCount_;
    return true;
}

void Server::storeInsteadOfLink(const std::string& why, const char* piece, int length, int64_t remaining, int mode,
                                time_t time) {
    std::unique_ptr<LocalComparison> comparison = std::move(comparison_);
    Log::write(3, comparison->localPath() + " " + why);
    try {
        Session& s = session();
        s.putFileStart(comparison->sessionPath());
        try {
            const std::vector<char>& matched = comparison->matchedBytes();
            if (!matched.empty()) s.putFileContinue(matched.data(), static_cast<int>(matched.size()));
            if (length > 0) s.putFileContinue(piece, length);
        } catch (...) {
            s.putFileEnd(-1, 0);
            s.removeFile(comparison->sessionPath());
            throw;
        }
    } catch (...) {
        skipData(remaining);
        throw;
    }
    if (mode != keepFileOpen) {
        session().putFileEnd(mode, time);
        return;
    }
    copyDataToFile(remaining);
}

void Server::fileContinue(int64_t size) {
    if (!comparison_) {
        copyDataToFile(size);
        ok("file continued");
        return;
    }
    if (comparison_->linked) {
        skipData(size);
        ok("file linked");
        return;
    }
    int64_t remaining = size;
    std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), dataPieceSize)));
    while (remaining > 0 && !comparison_->bufferFull()) {
        int n = static_cast<int>(std::min<int64_t>({remaining, dataPieceSize, comparison_->room()}));
        try {
            readDataFully(piece.data(), n);
        } catch (...) {
            comparison_.reset();
            throw;
        }
        remaining -= n;
        if (comparison_->matches(piece.data(), n)) continue;
        // Not the same file: from here on a normal upload, starting with the
        // bytes that matched so far.
        storeInsteadOfLink("does not match", piece.data(), n, remaining, keepFileOpen, 0);
        ok("file continued");
        return;
    }
    if (!comparison_->bufferFull()) {
        ok("file continued");
        return;
    }
    // The first buffer full matched: the session links the local file and
    // the client may stop sending it.
    // Otherwise the bytes sent are stored, as for any upload.
    if (!comparison_->unchanged()) {
        storeInsteadOfLink("changed during the upload", nullptr, 0, remaining, keepFileOpen, 0);
        ok("file continued");
        return;
    }
    if (!linkLocalFile(*comparison_)) {
        storeInsteadOfLink("stored as sent", nullptr, 0, remaining, keepFileOpen, 0);
        ok("file continued");
        return;
    }
    skipData(remaining);
    ok("file linked");
}

void Server::fileEnd(int mode, time_t time) {
    if (!comparison_) {
        session().putFileEnd(mode, time);
        return;
    }
    if (comparison_->linked) {
        comparison_.reset();
        return;
    }
    // Every byte sent matched; it is linked only when it was the whole file
    // (a shorter upload is stored as sent).
    if (comparison_->isWholeFile() && linkLocalFile(*comparison_)) {
        comparison_.reset();
        return;
    }
    storeInsteadOfLink("does not match", nullptr, 0, 0, mode, time);
}
