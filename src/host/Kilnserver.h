// Kilnserver: the thread of one accepted connection. It tells the two
// protocols of the port apart: a peer that speaks within `greetingDelay`
// seconds (default 120) is a web client (whose "KilnP" request line turns it
// into a command client after all), a peer that stays silent that long gets
// the command handler and its greeting. The time outlasts the connections
// browsers open ahead of need and keep unused, so that a browser never
// reads the greeting.
#pragma once

#include <memory>
#include <string>

#include "base/Thread.h"
#include "protocol/PeerSlots.h"

class Socket;

class Kilnserver : public Thread {
public:
    // `slot`: the connection's claim on its peer address, given back after
    // the socket is closed.
    Kilnserver(std::unique_ptr<Socket> socket, PeerSlots::Slot slot);
    ~Kilnserver() override;

    void run() override;

    // The command handler on `socket`, run until the client leaves;
    // `carryOver` holds command bytes already taken from the connection.
    static void serveCommands(Socket& socket, std::string carryOver = {});

private:
    PeerSlots::Slot slot_;  // declared first: outlives the socket's graceful close
    std::unique_ptr<Socket> socket_;
};
