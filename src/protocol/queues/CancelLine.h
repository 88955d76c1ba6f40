// The queue side of the cancel filter that reads a waiting client's lines:
// which line to look at (a line left in the mailbox of the writer the thread
// serves comes first) and what a line asks for. A line "W<n> ..." addresses
// writer n (numbers as indexes, from 0), so that during a copy on several
// writers each worker gets the answers meant for its writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct CancelLine {
    enum class Kind {
        ForOtherWriter,       // post the whole line into writer `writer`'s mailbox
        BurnOffline,          // "setBurnOffline"
        AcceptEmptyCD,        // "setAcceptEmptyCD"
        AcceptKey,            // "setAcceptKey" / "setAcceptKey2" with `key`
        AcceptMedium,         // "setAcceptMedium"
        AcceptWithoutUserID,  // "setAcceptWithoutUserID"
        Cancel,               // anything else: the wait ends
    };
    Kind kind = Kind::Cancel;
    int writer = -1;  // ForOtherWriter
    std::string key;  // AcceptKey: the next word, or "default"; at most 32 characters
};

// Reads one client line for a wait that serves `servedWriter` (-1 when the
// thread holds no writer yet, as while it waits in the queues). A first word
// "W<n>" whose n is the served writer or outside 0..19 is dropped; any other
// n sends the line to writer n. A number that is no integer throws the
// configuration parser's "invalid integer ..." message.
CancelLine classifyCancelLine(std::string_view line, int servedWriter);

// The line waiting in the mailbox of the writer `heldWriter`; none when the
// thread holds no writer (it has no mailbox) or the mailbox is empty.
std::optional<std::string> takeMailboxLine(std::optional<int> heldWriter);

// Hands a line to the mailbox of writer n (0..19).
void postToWriter(int writer, std::string line);
