// LocalComparison: the state of an upload from a client that runs on the
// server machine itself and names its local copy of the file. Instead of a
// second copy in the spool, the session gets a symbolic link to that file,
// but only when the peer's own user may read the file, it lies outside the
// server's own directories, and the uploaded bytes matched it: the first
// buffer full of them, or all of them for a file shorter than the buffer.
// The identity of the file seen then is kept, so that the file can be
// checked again when an image is built from it (LocalLinks).
//
// Belongs to one connection handler's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Fd.h"
#include "protocol/LocalLinks.h"

class LocalComparison {
public:
    static constexpr int bufferSize = 1048576;

    // Opens `localPath` for comparison; none when it is not an absolute path
    // of a regular file that `peerUid` may read and the server can open, or
    // when the file lies below one of `serverDirectories`.
    static std::unique_ptr<LocalComparison> open(const std::string& sessionPath, const std::string& localPath,
                                                 uid_t peerUid, const std::vector<std::string>& serverDirectories);
    LocalComparison(const LocalComparison&) = delete;
    LocalComparison& operator=(const LocalComparison&) = delete;

    // Free room in the buffer: at most this many bytes may be compared next.
    int room() const { return bufferSize - static_cast<int>(buffer_.size()); }
    // Compares the next uploaded bytes with the local file; true when they
    // match (they are then kept in the buffer).
    bool matches(const char* bytes, int length);
    // The first buffer full of the file matched.
    bool bufferFull() const { return room() == 0; }
    // The matched bytes are the whole local file.
    bool isWholeFile();
    // The open file is still the one that was compared: same device, inode,
    // size, modification and change time.
    bool unchanged();

    // The matched bytes, in order.
    const std::vector<char>& matchedBytes() const { return buffer_; }
    const std::string& sessionPath() const { return sessionPath_; }
    // The local path as the client named it (trailing "/" removed).
    const std::string& localPath() const { return localPath_; }
    const FileIdentity& identity() const { return identity_; }

    // Set once the session has its link; the rest of the upload is dropped.
    bool linked = false;

    // The user that owns the peer end of a loopback TCP connection (from the
    // kernel's socket table); none when it cannot be found.
    static std::optional<uid_t> peerUid(int socketFd);
    // Whether `uid` may read `path`: search rights on every directory above
    // it and read rights on the file itself (mode bits, owner and groups).
    static bool uidMayRead(uid_t uid, const std::string& path);
    // Whether the resolved `path` lies in or below one of `directories`
    // (each resolved too; missing ones are skipped).
    static bool isBelowAny(const std::string& path, const std::vector<std::string>& directories);

private:
    LocalComparison(std::string sessionPath, std::string localPath, UniqueFd file, FileIdentity identity);
    int readLocal(char* buffer, int length, int64_t offset);

    std::string sessionPath_;
    std::string localPath_;
    UniqueFd file_;
    FileIdentity identity_;
    std::vector<char> buffer_;  // the matched bytes, at most bufferSize
    std::vector<char> scratch_;
};
