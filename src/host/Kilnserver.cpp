#include "host/Kilnserver.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "protocol/ServerPro.h"
#include "web/HTTPServer.h"

Kilnserver::Kilnserver(std::unique_ptr<Socket> socket, PeerSlots::Slot slot)
    : slot_(std::move(slot)), socket_(std::move(socket)) {}

// The socket's destructor closes the connection gracefully.
Kilnserver::~Kilnserver() = default;

void Kilnserver::serveCommands(Socket& socket, std::string carryOver) {
    ServerPro handler(&socket, std::move(carryOver));
    handler.run();
}

void Kilnserver::run() {
    try {
        int silenceMs = Config::current()->getActiveMilliseconds("greetingDelay");
        // End of input counts as data: a peer that closes at once is served
        // by the web branch, which ends straight away.
        if (socket_->getInputStream().waitReadable(silenceMs)) {
            HTTPServer web(*socket_);
            HTTPOutcome outcome = web.run();
            if (outcome.kind == HTTPOutcome::Kind::CommandConnection) {
                serveCommands(*socket_, std::move(outcome.pendingCommandBytes));
                Log::write(5, "~ServerPro()");
            }
        } else {
            serveCommands(*socket_);
        }
    } catch (const Exception& e) {
        Log::write(1, "Exception: " + e.message());
    } catch (const std::exception& e) {
        Log::write(1, std::string("Catched: ") + e.what());
    }
    Log::trace("threads", "terminated");
}
