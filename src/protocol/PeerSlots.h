// PeerSlots: how many connections each peer address holds, so that one
// address cannot take every connection of the server. A slot is taken when a
// connection is admitted and given back when its owner goes away.
//
// Thread safety: every operation takes the object's own lock.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

class PeerSlots {
public:
    // One admitted connection's claim; gives the slot back on destruction.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        explicit operator bool() const noexcept { return owner_ != nullptr; }

    private:
        friend class PeerSlots;
        Slot(PeerSlots* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
        void release() noexcept;

        PeerSlots* owner_ = nullptr;
        std::string address_;
    };

    // A slot for `address`, or an empty one when the address already holds
    // `limit` slots. A limit below 1 means no limit.
    Slot take(const std::string& address, int limit);
    int count(const std::string& address) const;

    // Every accepted connection (web and command alike), counted before a
    // thread is started for it.
    static PeerSlots& accepted();
    // The command connections past their greeting.
    static PeerSlots& commands();

private:
    void give(const std::string& address) noexcept;

    mutable std::mutex lock_;
    std::unordered_map<std::string, int> counts_;  // guarded by lock_; no zero entries
};
