/*
 * Counts held connections per address: take raises the count under the lock and hands out a Slot,
 * whose end or reassignment calls give to lower it. accepted() and commands() keep separate
 * tallies.
 */
#include "protocol/PeerSlots.h"

PeerSlots::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_), address_(std::move(other.address_)) {
    // Without an owner the moved-from slot gives nothing back, so one claim is returned only once.
    other.owner_ = nullptr;
}

PeerSlots::Slot& PeerSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        address_ = std::move(other.address_);
        other.owner_ = nullptr;
    }
    return *this;
}

PeerSlots::Slot::~Slot() { release(); }

void PeerSlots::Slot::release() noexcept {
    if (owner_ != nullptr) owner_->give(address_);
    owner_ = nullptr;
}

PeerSlots::Slot PeerSlots::take(const std::string& address, int limit) {
    std::lock_guard<std::mutex> guard(lock_);
    int& held = counts_[address];
    // A refusal needs held to be at least 1, so operator[] leaves no zero entry behind here.
    if (limit > 0 && held >= limit) {
        return {};
    }
    ++held;
    return Slot(this, address);
}

int PeerSlots::count(const std::string& address) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = counts_.find(address);
    return found == counts_.end() ? 0 : found->second;
}

void PeerSlots::give(const std::string& address) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = counts_.find(address);
    if (found == counts_.end()) return;
    if (--found->second <= 0) counts_.erase(found);
}

PeerSlots& PeerSlots::accepted() {
    static PeerSlots slots;
    return slots;
}

PeerSlots& PeerSlots::commands() {
    static PeerSlots slots;
    return slots;
}
