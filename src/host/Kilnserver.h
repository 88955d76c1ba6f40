// Kilnserver: the thread of one accepted connection. It tells the two
// protocols of the port apart: a peer that speaks within ten seconds is a web
// client (whose "KilnP" request line turns it into a command client after
// all), a peer that stays silent gets the command handler at once.
#pragma once

#include <memory>
#include <string>

#include "base/Thread.h"
#include "protocol/PeerSlots.h"

class Socket;

class Kilnserver : public Thread {
public:
    // How long a silent peer is given before it counts as a command client.
    static constexpr int firstDataWaitMs = 10000;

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
