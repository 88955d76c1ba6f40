#include "protocol/LocalComparison.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/Exception.h"

namespace {

constexpr int pieceSize = 262144;

// "0100007F:1F90": the form of an IPv4 address and port in /proc/net/tcp
// (the address as the kernel stores it, the port in host order).
std::string kernelAddress(const sockaddr_in& address) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

bool hasRight(const struct stat& info, uid_t uid, const std::vector<gid_t>& groups, unsigned ownerBit) {
    if (info.st_uid == uid) return (info.st_mode & ownerBit) != 0;
    if (std::find(groups.begin(), groups.end(), info.st_gid) != groups.end()) return (info.st_mode & (ownerBit >> 3)) != 0;
    return (info.st_mode & (ownerBit >> 6)) != 0;
}

}  // namespace

std::optional<uid_t> LocalComparison::peerUid(int socketFd) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    if (::getsockname(socketFd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    length = sizeof remote;
    if (::getpeername(socketFd, reinterpret_cast<sockaddr*>(&remote), &length) != 0 || remote.sin_family != AF_INET)
        return std::nullopt;
    // The peer's socket is the one whose own address is our remote end and
    // whose remote end is us.
    const std::string peerLocal = kernelAddress(remote), peerRemote = kernelAddress(local);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (own != peerLocal || other != peerRemote) continue;
        char* end = nullptr;
        unsigned long value = std::strtoul(uid.c_str(), &end, 10);
        if (end == uid.c_str() || *end != '\0') return std::nullopt;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

bool LocalComparison::uidMayRead(uid_t uid, const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (uid == 0) return true;
    std::vector<gid_t> groups;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found) {
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(std::max(count, 0)));
    }
    // The rights count for the path the server will follow, links resolved.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return false;
    std::string full = resolved;
    struct stat info;
    for (size_t slash = 0; (slash = full.find('/', slash)) != std::string::npos; ++slash) {
        std::string directory = slash == 0 ? "/" : full.substr(0, slash);
        if (::stat(directory.c_str(), &info) != 0 || !hasRight(info, uid, groups, S_IXUSR)) return false;
    }
    return ::stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode) && hasRight(info, uid, groups, S_IRUSR);
}

std::unique_ptr<LocalComparison> LocalComparison::open(const std::string& sessionPath, const std::string& localPath,
                                                       uid_t peerUid) {
    std::string path = localPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') return nullptr;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    if (!uidMayRead(peerUid, path)) return nullptr;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return nullptr;
    return std::unique_ptr<LocalComparison>(new LocalComparison(sessionPath, path, std::move(file)));
}

LocalComparison::LocalComparison(std::string sessionPath, std::string localPath, UniqueFd file)
    : sessionPath_(std::move(sessionPath)), localPath_(std::move(localPath)), file_(std::move(file)) {
    buffer_.reserve(bufferSize);
}

LocalComparison::~LocalComparison() {
    if (beyondBuffer_) EVP_MD_CTX_free(beyondBuffer_);
}

int LocalComparison::readLocal(char* buffer, int length, int64_t offset) {
    int done = 0;
    while (done < length) {
        ssize_t n = retryEintr([&] { return ::pread(file_.get(), buffer + done, static_cast<size_t>(length - done), offset + done); });
        if (n <= 0) break;
        done += static_cast<int>(n);
    }
    return done;
}

bool LocalComparison::matches(const char* bytes, int length) {
    if (length <= 0) return true;
    if (static_cast<int>(scratch_.size()) < length) scratch_.resize(static_cast<size_t>(length));
    if (readLocal(scratch_.data(), length, matched_) != length) return false;
    if (std::memcmp(scratch_.data(), bytes, static_cast<size_t>(length)) != 0) return false;
    int kept = std::min<int>(length, bufferSize - static_cast<int>(buffer_.size()));
    if (kept > 0) buffer_.insert(buffer_.end(), bytes, bytes + kept);
    if (kept < length) {
        if (!beyondBuffer_) {
            beyondBuffer_ = EVP_MD_CTX_new();
            if (!beyondBuffer_ || EVP_DigestInit_ex(beyondBuffer_, EVP_sha256(), nullptr) != 1)
                throw Exception("cannot compare " + localPath_);
        }
        EVP_DigestUpdate(beyondBuffer_, bytes + kept, static_cast<size_t>(length - kept));
    }
    matched_ += length;
    return true;
}

bool LocalComparison::isWholeFile() {
    struct stat info;
    char probe;
    return ::fstat(file_.get(), &info) == 0 && info.st_size == matched_ && readLocal(&probe, 1, matched_) == 0;
}

void LocalComparison::replayRest(const std::function<void(const char*, int)>& sink) {
    int64_t offset = static_cast<int64_t>(buffer_.size());
    if (offset >= matched_) return;
    EVP_MD_CTX* again = EVP_MD_CTX_new();
    if (!again) throw Exception("cannot compare " + localPath_);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> guard(again, EVP_MD_CTX_free);
    EVP_DigestInit_ex(again, EVP_sha256(), nullptr);
    std::vector<char> piece(pieceSize);
    bool complete = true;
    while (offset < matched_) {
        int want = static_cast<int>(std::min<int64_t>(pieceSize, matched_ - offset));
        int n = readLocal(piece.data(), want, offset);
        if (n != want) {
            complete = false;
            break;
        }
        EVP_DigestUpdate(again, piece.data(), static_cast<size_t>(n));
        sink(piece.data(), n);
        offset += n;
    }
    unsigned char expected[EVP_MAX_MD_SIZE], seen[EVP_MAX_MD_SIZE];
    unsigned expectedLength = 0, seenLength = 0;
    EVP_DigestFinal_ex(beyondBuffer_, expected, &expectedLength);
    EVP_DigestFinal_ex(again, seen, &seenLength);
    EVP_MD_CTX_free(beyondBuffer_);
    beyondBuffer_ = nullptr;
    if (!complete || expectedLength != seenLength || std::memcmp(expected, seen, expectedLength) != 0)
        throw Exception("local file changed during the upload");
}
