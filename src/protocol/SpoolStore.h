// SpoolStore: the one spool store of the process, reached by every
// connection thread through a shared pointer. The server set-up replaces it
// after each configuration load (which happens only while no command
// connection is open); a handler keeps the pointer it got for as long as its
// session is open, so a replaced store lives on until that session closes.
//
// Thread safety: the pointer is guarded by a mutex of its own.
#pragma once

#include <memory>

class Config;
class Store;

namespace SpoolStore {

// The owner of a session of a client that has not logged in is this mark
// followed by the user ID, so that no account can own it.
constexpr char anonymousOwnerMark = ':';

// The current store. When none has been installed yet, one is built from
// the current configuration; a failure to build it is thrown (and tried
// again by the next call).
std::shared_ptr<Store> current();
// Installs `store` (none: the next current() builds one).
void setCurrent(std::shared_ptr<Store> store);
// Builds a store from `config` with the writer activity of the shared
// writer status records, and installs it. Throws the store's messages.
void rebuild(const Config& config);
// Removes the sessions of anonymous clients. They live only as long as their
// connection; those in the spool at start were left by an earlier run (a
// crash, or a stop while they were connected), and connection numbers start
// again at 1, so the next anonymous client would get one of them.
void removeAnonymousSessions();

}  // namespace SpoolStore
