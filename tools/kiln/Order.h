// Following an order from the command that starts it to its final line:
// place in line, writer states, the insert-a-disc notice, the medium check
// (with the answers the user allowed in advance), the steps with their
// progress, Ctrl-C as "cancel" where the server can still stop, and the
// exit status.
#pragma once

#include "Client.h"
#include "Display.h"
#include "Upload.h"

#include <string>
#include <vector>

namespace kiln {

// Exit statuses of the client.
enum ExitStatus {
    kExitOk = 0,         // the order succeeded
    kExitFailed = 1,     // the server refused or the order failed
    kExitUsage = 2,      // wrong command line
    kExitConnection = 3, // no connection, refused login, lost connection
    kExitCancelled = 4,  // cancelled with Ctrl-C, or gave up waiting
    kExitCannotCheck = 5, // check: nothing to check against
};

struct OrderAnswers {
    bool acceptEmpty = false;   // 902: use a blank disc after all
    std::string acceptKey;      // 905: accept a disc that carries this key
    bool acceptMedium = false;  // 901: take the medium type that is in the writer
    bool giveUp = false;        // do not wait in line or for another disc
};

// Check: the disc in a writer of the server against its manifest; exit 0
// every file matches, 1 one does not, 5 the check could not be made.
enum class OrderKind { Burn, Blank, Copy, Check };

// Sends `command` (already encoded) and follows the order to its end. The
// lines of a disc manifest the server sends are gathered in `manifest`.
int followOrder(Client& client, Display& display, const std::string& command, OrderKind kind,
                const OrderAnswers& answers, std::string* manifest = nullptr);

// "createImage" into `outputPath`, inserting the contents of the entries that
// were sent as placeholders (see Uploader). The file appears only complete.
int receiveImage(Client& client, Display& display, const std::vector<TreeEntry>& entries,
                 const std::string& outputPath);

}  // namespace kiln
