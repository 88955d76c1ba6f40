// Kilnserver: the thread of one accepted connection. It tells the two
// protocols of the port apart: a peer that speaks within ten seconds is a web
// client (whose "KilnP" request line turns it into a command client after
// all), a peer that stays silent gets the command handler at once.
#pragma once

#include <memory>
#include <string>

#include "base/Thread.h"

class Socket;

class Kilnserver : public Thread {
public:
    // How long a silent peer is given before it counts as a command client.
    static constexpr int firstDataWaitMs = 10000;

    explicit Kilnserver(std::unique_ptr<Socket> socket);
    ~Kilnserver() override;

    void run() override;

    // The command handler on `socket`, run until the client leaves;
    // `carryOver` holds command bytes already taken from the connection.
    static void serveCommands(Socket& socket, std::string carryOver = {});

private:
    std::unique_ptr<Socket> socket_;
};
