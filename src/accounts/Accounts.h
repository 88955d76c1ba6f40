// Accounts: the server's own accounts file, one account per line
// "ID:HASH:DATA\n" (DATA is the mail address of self-registered accounts and
// empty for accounts made from the shell). No field may contain ':' or a line
// end, so every ':', CR, LF or NUL handed in is replaced by '_' before use,
// for lookups and writes alike.
//
// Thread safety: one mutex serialises every operation on the file within the
// process; each public operation holds it for its whole duration and releases
// it on every path. The shell tools run in other processes and are not
// serialised against the daemon.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class Accounts {
public:
    struct Entry {
        std::string hash;
        std::string data;
    };

    explicit Accounts(std::string path);
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    const std::string& path() const noexcept { return path_; }

    // The account of `id`, or none. An account whose hash field is empty
    // counts as absent. Throws "Cannot open <path>." when the file cannot be
    // read.
    std::optional<Entry> getByID(std::string_view id) const;
    // Appends an account. Throws "ID already in use." or "Cannot write to the
    // accounts file.".
    void add(std::string_view id, std::string_view hash, std::string_view data);
    // Replaces the hash of every line of `id`, keeping the data field; an ID
    // without an account leaves the file as it is.
    void setPassword(std::string_view id, std::string_view hash);
    // Returns when the stored hash of `id` equals `hash`; throws
    // "Invalid password." or "Unknown user.".
    void checkPassword(std::string_view id, std::string_view hash) const;
    // Deletes the account's lines.
    void remove(std::string_view id);
    // Rewrites the file with every line of `id` replaced by `newLine` (which
    // ends with a newline; an empty text deletes the lines). Throws
    // "Cannot open <path>" or "Cannot write <path>".
    void replaceLine(std::string_view id, std::string_view newLine);

    // The 11-character password hash stored in the file and compared at
    // login: DES crypt with the salt "Zq", the repeated salt removed.
    static std::string hashPassword(std::string_view password);
    // `text` with every ':', CR, LF and NUL replaced by '_'.
    static std::string fieldText(std::string_view text);

    // The accounts object of the daemon, replaced after each configuration
    // load while no connection is open. Empty before the first set-up.
    static std::shared_ptr<Accounts> current();
    static void setCurrent(std::shared_ptr<Accounts> accounts);

private:
    std::optional<Entry> findLocked(const std::string& id) const;
    void replaceLineLocked(const std::string& id, std::string_view newLine);

    const std::string path_;
    mutable std::mutex mutex_;  // guards all access to the file at path_
};
