#pragma once

#include <sys/types.h>

// The process groups of the children that are running right now, so that a
// daemon that ends while orders are under way can stop them instead of
// leaving them behind.
namespace ChildGroups {

// Called before a fork. False once stopAll has begun: a child started then
// would be left behind by a daemon that is ending, so none is started. A
// true answer must be followed by add() with the child's group, or by
// cancelStart() when the fork failed.
bool beginStart() noexcept;
void cancelStart() noexcept;

// Records the group of a child begun with beginStart().
void add(pid_t group) noexcept;
void remove(pid_t group) noexcept;

// Refuses further starts, waits for forks under way to be recorded, sends
// SIGTERM to every group, gives them graceMs to end and then sends
// SIGKILL to those still there. The children are not reaped here: their
// owners, or init once the daemon has ended, do that.
void stopAll(int graceMs) noexcept;

}  // namespace ChildGroups
