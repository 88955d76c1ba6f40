#include "host/Connection.h"

#include <string>

#include "base/Log.h"
#include "base/Socket.h"
#include "base/Thread.h"
#include "host/Kilnserver.h"

void startConnection(std::unique_ptr<Socket> socket) {
    int error = Thread::launch(std::make_unique<Kilnserver>(std::move(socket)));
    if (error != 0)
        Log::write(1, "cannot start a connection thread: error " + std::to_string(error));
}
