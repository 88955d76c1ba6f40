#pragma once

#include <sys/types.h>

// The process groups of the children that are running right now, so that a
// daemon that ends while orders are under way can stop them instead of
// leaving them behind.
namespace ChildGroups {

void add(pid_t group) noexcept;
void remove(pid_t group) noexcept;

// Sends SIGTERM to every group, gives them graceMs to end and then sends
// SIGKILL to those still there. The children are not reaped here: their
// owners, or init once the daemon has ended, do that.
void stopAll(int graceMs) noexcept;

}  // namespace ChildGroups
