// The hand-over point between the accept loop and the connection threads:
// the accept loop calls admitConnection once for every accepted socket and
// never waits for what it starts.
#pragma once

#include <memory>

class Socket;

// Counts the connection against its peer address and, within the limit per
// address, serves it on a thread of its own (taking ownership of the
// socket). Over the limit the connection is closed at once, before any
// thread is spent on it; so is one that would take one of the last free
// descriptors, which are kept for the connections being served.
void admitConnection(std::unique_ptr<Socket> socket);
