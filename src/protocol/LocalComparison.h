// LocalComparison: the state of an upload from a client that runs on the
// server machine itself and names its local copy of the file. Instead of a
// second copy in the spool, the session gets a symbolic link to that file,
// but only when the peer's own user may read the file and every byte of the
// upload matched it, up to the file's very end. Until then the first bytes
// (up to one buffer) are kept; bytes beyond the buffer are only compared,
// and a digest of them lets a fallback to a normal upload re-read them from
// the local file and prove they are still the bytes the client sent.
//
// Belongs to one connection handler's thread.
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Fd.h"

class LocalComparison {
public:
    static constexpr int bufferSize = 1048576;

    // Opens `localPath` for comparison; none when it is not an absolute path
    // of a regular file that `peerUid` may read and the server can open.
    static std::unique_ptr<LocalComparison> open(const std::string& sessionPath, const std::string& localPath,
                                                 uid_t peerUid);
    ~LocalComparison();
    LocalComparison(const LocalComparison&) = delete;
    LocalComparison& operator=(const LocalComparison&) = delete;

    // Compares the next uploaded bytes with the local file; true when they
    // match (they are then counted as matched).
    bool matches(const char* bytes, int length);
    // True when the matched bytes are the whole local file.
    bool isWholeFile();

    // Hands the matched bytes, in order, to `sink`: the kept buffer, then
    // the rest re-read from the local file. Throws "local file changed
    // during the upload" when the re-read bytes are not the ones compared.
    template <typename Sink>
    void replayMatched(Sink&& sink);

    const std::string& sessionPath() const { return sessionPath_; }
    const std::string& localPath() const { return localPath_; }
    int64_t matched() const { return matched_; }

    // The user that owns the peer end of a loopback TCP connection (from the
    // kernel's socket table); none when it cannot be found.
    static std::optional<uid_t> peerUid(int socketFd);
    // Whether `uid` may read `path`: search rights on every directory above
    // it and read rights on the file itself (mode bits, owner and groups).
    static bool uidMayRead(uid_t uid, const std::string& path);

private:
    LocalComparison(std::string sessionPath, std::string localPath, UniqueFd file);
    int readLocal(char* buffer, int length, int64_t offset);
    void replayRest(const std::function<void(const char*, int)>& sink);

    std::string sessionPath_;
    std::string localPath_;
    UniqueFd file_;
    std::vector<char> buffer_;  // the first matched bytes, at most bufferSize
    std::vector<char> scratch_;
    int64_t matched_ = 0;
    EVP_MD_CTX* beyondBuffer_ = nullptr;  // digest of the matched bytes past the buffer
};

template <typename Sink>
void LocalComparison::replayMatched(Sink&& sink) {
    if (!buffer_.empty()) sink(buffer_.data(), static_cast<int>(buffer_.size()));
    replayRest(sink);
}
