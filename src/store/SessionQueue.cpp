/*
 * Keeps connection numbers in arrival order in a vector, so an entry's index is its rank and a
 * removal moves everyone behind it one place forward. The mutex is held per call, so a rank may be
 * outdated once returned.
 */
#include "store/SessionQueue.h"

#include <algorithm>

#include "base/Exception.h"

void SessionQueue::add(int order) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (static_cast<int>(orders_.size()) >= capacity) throw Exception("too many users at the same time");
    orders_.push_back(order);
}

int SessionQueue::getRank(int order) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = std::find(orders_.begin(), orders_.end(), order);
    // With 7, 4 and 9 in line, order 9 has rank 2. add() refuses a 1001st entry, so real ranks end
    // at 999 and can't be mistaken for notQueued.
    return found == orders_.end() ? notQueued : static_cast<int>(found - orders_.begin());
}

void SessionQueue::remove(int order) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = std::find(orders_.begin(), orders_.end(), order);
    if (found != orders_.end()) orders_.erase(found);
}

int SessionQueue::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(orders_.size());
}
