// EventStream: "/events", the server's changes as Server-Sent Events
// (text/event-stream) for as long as the client stays. The listener's own
// connection thread looks at the shared state a few times a second and
// sends what changed:
//   writer   a writer's state, percent or service changed (percent alone at
//            most once a second per writer)
//   started  a writer was taken by an order
//   disc     a writer waits for a disc
//   queued   an order joined the line
//   finished an order ended, with its result (from the order log)
//   reload   the configuration was loaded again
// Each event's data is one line of JSON. A listener that reads slowly only
// fills its own bounded buffer, in which newer updates of a writer replace
// older ones; one whose buffer still overflows is closed.
#pragma once

#include <cstddef>

class Socket;

class EventStream {
public:
    // Bytes kept for a listener that does not read.
    static constexpr size_t maxPending = 64 * 1024;

    explicit EventStream(Socket& socket) : socket_(socket) {}
    // Sends the header and the events until the peer closes or lags too far.
    void run();

private:
    Socket& socket_;
};
