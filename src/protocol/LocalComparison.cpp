/*
 * Compares an upload from a client on the same machine with the client's own copy, so that the
 * session can link that copy. The caller gets the peer's user from peerUid() and passes it to
 * open(), which opens the local file once and checks its kind, place and rights. Later reads and
 * checks go through that one descriptor. The size of the matched buffer is also the offset of the
 * next comparison, so matches() must get the pieces in upload order and without gaps. unchanged()
 * or isWholeFile() is asked last, just before the link is made.
 */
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
#include "base/Paths.h"

namespace {

// "0100007F:1F90": the form of an IPv4 address and port in /proc/net/tcp
// (the address as the kernel stores it, the port in host order).
std::string kernelAddress(const sockaddr_in& address) {
    // The address is not passed through ntohl: the result is compared as text with the table,
    // which prints the raw value too.
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

// The first class that applies decides alone, as in the kernel: an owner without the bit is
// refused even if others have it. Shifting S_IRUSR (0400) gives 040 for the group and 04 for
// others, so mode 0640 lets a group member read and a stranger not.
bool hasRight(const struct stat& info, uid_t uid, const std::vector<gid_t>& groups, unsigned ownerBit) {
    if (info.st_uid == uid) return (info.st_mode & ownerBit) != 0;
    if (std::find(groups.begin(), groups.end(), info.st_gid) != groups.end()) return (info.st_mode & (ownerBit >> 3)) != 0;
    return (info.st_mode & (ownerBit >> 6)) != 0;
}

// Empty when the user has no passwd entry; hasRight then goes by the owner and other bits alone.
std::vector<gid_t> groupsOf(uid_t uid) {
    std::vector<gid_t> groups;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || !found) return groups;
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    // With too little room the call returns -1 and sets count to the number needed, which sizes
    // the second try.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        ::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
    }
    // Cut to the groups really filled in: the unused entries are zero and would otherwise count as
    // membership of group 0.
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    return groups;
}

// The path the kernel knows for an open descriptor: every link resolved.
std::optional<std::string> pathOf(int fd) {
    char target[PATH_MAX];
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the length bounds the string. Pipes and sockets give a name
    // without a leading "/" and are turned away.
    ssize_t length = ::readlink(name.c_str(), target, sizeof target - 1);
    if (length <= 0 || target[0] != '/') return std::nullopt;
    return std::string(target, static_cast<size_t>(length));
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
        // Both queue sizes form one word, as do the timer and its expiry, which makes the uid the
        // eighth field.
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
    // Root needs no mode bits, so nothing is looked up here; open() has already made sure of a
    // regular file.
    if (uid == 0) return true;
    std::vector<gid_t> groups = groupsOf(uid);
    // The rights count for the path the server will follow, links resolved.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return false;
    std::string full = resolved;
    struct stat info;
    // For "/home/a/f" this checks "/", "/home" and "/home/a"; the file itself is checked after the
    // loop, for reading instead of searching.
    for (size_t slash = 0; (slash = full.find('/', slash)) != std::string::npos; ++slash) {
        std::string directory = slash == 0 ? "/" : full.substr(0, slash);
        if (::stat(directory.c_str(), &info) != 0 || !hasRight(info, uid, groups, S_IXUSR)) return false;
    }
    return ::stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode) && hasRight(info, uid, groups, S_IRUSR);
}

bool LocalComparison::isBelowAny(const std::string& path, const std::vector<std::string>& directories) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return true;  // what cannot be resolved is not linked
    const std::string file = resolved;
    for (const std::string& directory : directories) {
        char real[PATH_MAX];
        if (directory.empty() || !::realpath(directory.c_str(), real)) continue;
        std::string base = real;
        if (file == base) return true;
        // The added slash keeps "/var/spool2/x" from counting as below "/var/spool"; "/" already
        // ends in one.
        if (base != "/") base += "/";
        if (file.starts_with(base)) return true;
    }
    return false;
}

std::unique_ptr<LocalComparison> LocalComparison::open(const std::string& sessionPath, const std::string& localPath,
                                                       uid_t peerUid, const std::vector<std::string>& serverDirectories) {
    std::string path = removeTrailingSlashes(localPath);
    if (path.empty() || path[0] != '/') return nullptr;
    // A FIFO or a device must not hold up the connection.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    // Every check is made on the file that was opened, under the name the
    // kernel knows for it, so that a link changed in the meantime cannot
    // make the rights of one file count for another.
    std::optional<std::string> opened = pathOf(file.get());
    struct stat there;
    // For a removed file the kernel's name ends in " (deleted)", so this stat fails or finds
    // another inode, and the upload goes on as a normal one.
    if (!opened || ::stat(opened->c_str(), &there) != 0 || there.st_dev != info.st_dev || there.st_ino != info.st_ino)
        return nullptr;
    if (isBelowAny(*opened, serverDirectories)) return nullptr;
    if (!uidMayRead(peerUid, *opened)) return nullptr;
    // Taken before the first byte is compared, so that a change during the upload shows up in
    // unchanged().
    FileIdentity identity = FileIdentity::of(info);
    return std::unique_ptr<LocalComparison>(new LocalComparison(sessionPath, path, std::move(file), identity));
}

LocalComparison::LocalComparison(std::string sessionPath, std::string localPath, UniqueFd file, FileIdentity identity)
    : sessionPath_(std::move(sessionPath)), localPath_(std::move(localPath)), file_(std::move(file)), identity_(identity) {
    buffer_.reserve(bufferSize);
}

// Returns fewer bytes than asked at the end of the file or on an error; callers must check the
// count.
int LocalComparison::readLocal(char* buffer, int length, int64_t offset) {
    int done = 0;
    while (done < length) {
        ssize_t n = retryEintr([&] { return ::pread(file_.get(), buffer + done, static_cast<size_t>(length - done), offset + done); });
        if (n <= 0) break;
        done += static_cast<int>(n);
    }
    return done;
}

// On false the buffer stays as it was, without the failing piece. Server::storeInsteadOfLink
// depends on this: it writes the matched bytes first and then that piece.
bool LocalComparison::matches(const char* bytes, int length) {
    if (length <= 0) return true;
    if (length > room()) return false;
    if (static_cast<int>(scratch_.size()) < length) scratch_.resize(static_cast<size_t>(length));
    // After one matched piece of 262144 bytes the next is compared at offset 262144; four such
    // pieces fill the buffer.
    const int64_t offset = static_cast<int64_t>(buffer_.size());
    // A short read means that the upload is longer than the local file, which is a mismatch.
    if (readLocal(scratch_.data(), length, offset) != length) return false;
    if (std::memcmp(scratch_.data(), bytes, static_cast<size_t>(length)) != 0) return false;
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    return true;
}

// Ten matched bytes of a 12-byte file give false. The probe reads just past the matched bytes, to
// notice a file that grew after the size was checked. An empty upload of an empty file gives true.
bool LocalComparison::isWholeFile() {
    char probe;
    return unchanged() && identity_.size == static_cast<int64_t>(buffer_.size()) &&
           readLocal(&probe, 1, static_cast<int64_t>(buffer_.size())) == 0;
}

// A failing fstat counts as a change, so the file is not linked.
bool LocalComparison::unchanged() {
    struct stat info;
    return ::fstat(file_.get(), &info) == 0 && FileIdentity::of(info) == identity_;
}
