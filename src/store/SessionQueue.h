// The line of connections that asked for a session slot, and the small
// interfaces through which the store waits for its turn without knowing the
// connection handler.
//
// Thread safety: SessionQueue's mutex guards its list; every operation may
// be called from any thread.
#pragma once

#include <mutex>
#include <vector>

// Anything that can tell an order's place in line (0 = first); 1000 when the
// order is not in line.
class RankedQueue {
public:
    static constexpr int notQueued = 1000;
    virtual ~RankedQueue() = default;
    virtual int getRank(int order) const = 0;
};

class SessionQueue : public RankedQueue {
public:
    static constexpr int capacity = 1000;

    // Throws "too many users at the same time" when the line is full.
    void add(int order);
    int getRank(int order) const override;
    // Removes the first entry equal to `order`; nothing when absent.
    void remove(int order);
    int size() const;

private:
    mutable std::mutex mutex_;  // guards orders_
    std::vector<int> orders_;
};

// What the store needs from the connection that asks for a session: its
// number (its place in the session line) and the wait for its turn, which
// tells the client its rank and lets it cancel.
class ServiceWaiter {
public:
    virtual ~ServiceWaiter() = default;
    virtual int connectionNumber() const = 0;
    // Returns 0 once queue.getRank(order) <= allowedRank, non-zero when the
    // client cancelled (or left).
    virtual int waitForService(const RankedQueue& queue, int allowedRank, int order) = 0;
};
