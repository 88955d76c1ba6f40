// The hand-over point between the accept loop and the connection threads:
// the accept loop calls startConnection once for every accepted socket and
// never waits for what it starts.
#pragma once

#include <memory>

class Socket;

// Takes ownership of the accepted socket and serves the connection on a
// thread of its own.
void startConnection(std::unique_ptr<Socket> socket);
