#include "accounts/Accounts.h"

#include <openssl/crypto.h>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/WriteAll.h"

namespace {

constexpr char salt[] = "Zq";
// Lines are read in pieces of this many characters at most, as the file has
// always been read.
constexpr int maxLineLength = 1023;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// One piece of a line split into its three fields; false when the piece has
// no ID followed by ':'.
bool splitLine(std::string_view line, std::string_view& id, std::string_view& hash,
               std::string_view& data) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    id = line.substr(0, colon);
    line.remove_prefix(colon + 1);
    size_t end = line.find_first_of(":\n");
    hash = line.substr(0, end);
    data = {};
    if (end != std::string_view::npos && line[end] == ':') {
        line.remove_prefix(end + 1);
        data = line.substr(0, line.find_first_of(":\n"));
    }
    return true;
}

// Replaces the file by writing a sibling and renaming it over the original,
// so that a crash or a full disk never leaves a half-written accounts file.
// Where the directory does not let us create the sibling, the file is
// rewritten in place instead.
void storeFile(const std::string& path, const std::string& bytes) {
    struct stat original {};
    bool haveOriginal = ::stat(path.c_str(), &original) == 0;
    std::string temp = path + ".new.XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));
    if (fd) {
        bool ok = true;
        if (haveOriginal) {
            ok = ::fchmod(fd.get(), original.st_mode & 07777) == 0;
            // A file we could not give back to its owner is better rewritten in place.
            if (ok && (original.st_uid != ::geteuid() || original.st_gid != ::getegid()))
                ok = ::fchown(fd.get(), original.st_uid, original.st_gid) == 0;
        }
        ok = ok && writeAll(fd.get(), bytes) == static_cast<int>(bytes.size()) && ::fsync(fd.get()) == 0;
        int closeResult = ::close(fd.release());
        if (ok && closeResult == 0 && ::rename(temp.c_str(), path.c_str()) == 0) return;
        ::unlink(temp.c_str());
    }
    UniqueFd direct(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!direct || writeAll(direct.get(), bytes) != static_cast<int>(bytes.size()) || ::close(direct.release()) != 0)
        throw Exception("Cannot write " + path);
}

std::mutex currentMutex;  // guards currentAccounts
std::shared_ptr<Accounts> currentAccounts;

}  // namespace

Accounts::Accounts(std::string path) : path_(std::move(path)) {}

std::string Accounts::fieldText(std::string_view text) {
    std::string result(text);
    // A line end or NUL inside a field would let one account's text start
    // another line of the file; they go the way of ':'.
    for (char& c : result)
        if (c == ':' || c == '\n' || c == '\r' || c == '\0') c = '_';
    return result;
}

std::string Accounts::hashPassword(std::string_view password) {
    // crypt works on C strings: the password ends at its first NUL byte.
    std::string phrase(password.substr(0, password.find('\0')));
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* hashed = ::crypt_r(phrase.c_str(), salt, data.get());
    if (hashed == nullptr || std::strlen(hashed) != 13 || std::strncmp(hashed, salt, 2) != 0)
        throw Exception("Cannot compute the password hash.");
    return std::string(hashed + 2, 11);
}

std::optional<Accounts::Entry> Accounts::findLocked(const std::string& id) const {
    FilePtr file(std::fopen(path_.c_str(), "re"));
    if (!file) throw Exception("Cannot open " + path_ + ".");
    char buffer[maxLineLength + 1];
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        std::string_view lineId, hash, data;
        if (!splitLine(buffer, lineId, hash, data) || lineId != id) continue;
        // The first line of the ID decides, even when its hash is empty.
        if (hash.empty()) return std::nullopt;
        return Entry{std::string(hash), std::string(data)};
    }
    return std::nullopt;
}

std::optional<Accounts::Entry> Accounts::getByID(std::string_view id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(fieldText(id));
}

void Accounts::add(std::string_view id, std::string_view hash, std::string_view data) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string cleanId = fieldText(id);
    if (findLocked(cleanId)) throw Exception("ID already in use.");
    std::string line = cleanId + ":" + fieldText(hash) + ":" + fieldText(data) + "\n";
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    // A last line without its line end (an edit by hand) must not swallow
    // the new account.
    char last = '\n';
    if (fd && ::lseek(fd.get(), -1, SEEK_END) >= 0 && readRetry(fd.get(), &last, 1) == 1 && last != '\n')
        line.insert(0, "\n");
    if (!fd || writeAll(fd.get(), line) != static_cast<int>(line.size()) || ::close(fd.release()) != 0)
        throw Exception("Cannot write to the accounts file.");
}

void Accounts::setPassword(std::string_view id, std::string_view hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string cleanId = fieldText(id);
    std::optional<Entry> entry = findLocked(cleanId);
    if (!entry) return;
    replaceLineLocked(cleanId, cleanId + ":" + fieldText(hash) + ":" + entry->data + "\n");
}

void Accounts::checkPassword(std::string_view id, std::string_view hash) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Entry> entry = findLocked(fieldText(id));
    if (!entry) throw Exception("Unknown user.");
    // Compared in constant time, so that the time of a refusal tells nothing
    // about how much of a guessed hash was right.
    std::string given = fieldText(hash);
    if (given.size() != entry->hash.size() ||
        CRYPTO_memcmp(given.data(), entry->hash.data(), given.size()) != 0)
        throw Exception("Invalid password.");
}

void Accounts::remove(std::string_view id) {
    std::lock_guard<std::mutex> lock(mutex_);
    replaceLineLocked(fieldText(id), {});
}

void Accounts::replaceLine(std::string_view id, std::string_view newLine) {
    std::lock_guard<std::mutex> lock(mutex_);
    replaceLineLocked(fieldText(id), newLine);
}

void Accounts::replaceLineLocked(const std::string& id, std::string_view newLine) {
    std::string buffer;
    buffer.reserve(10000);
    {
        FilePtr file(std::fopen(path_.c_str(), "re"));
        if (!file) throw Exception("Cannot open " + path_);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) buffer.append(chunk, n);
        if (std::ferror(file.get())) throw Exception("Cannot open " + path_);
    }
    const std::string key = id + ":";
    size_t pos = 0;
    while ((pos = buffer.find(key, pos)) != std::string::npos) {
        if (pos != 0 && buffer[pos - 1] != '\n') {
            ++pos;
            continue;
        }
        size_t end = buffer.find('\n', pos);
        end = end == std::string::npos ? buffer.size() : end + 1;
        buffer.replace(pos, end - pos, newLine);
        // Go on behind the new text, so that a line that directly follows a
        // deleted one is still examined.
        pos += newLine.size();
    }
    storeFile(path_, buffer);
}

std::shared_ptr<Accounts> Accounts::current() {
    std::lock_guard<std::mutex> lock(currentMutex);
    return currentAccounts;
}

void Accounts::setCurrent(std::shared_ptr<Accounts> accounts) {
    std::lock_guard<std::mutex> lock(currentMutex);
    currentAccounts = std::move(accounts);
}
