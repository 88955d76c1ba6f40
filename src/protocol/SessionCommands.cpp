// Opening, closing and listing sessions, and the wait in line that the store
// and the writer queues ask of the handler.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/Exception.h"
#include "base/Log.h"
#include "protocol/LocalComparison.h"
#include "protocol/LocalLinks.h"
#include "protocol/OrderSupport.h"
#include "protocol/Server.h"
#include "protocol/SpoolStore.h"
#include "protocol/queues/CancelLine.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterStatus.h"
#include "store/SafeNames.h"
#include "store/Session.h"
#include "store/Store.h"

Store& Server::store() {
    if (!store_) {
        store_ = SpoolStore::current();
        if (!store_) throw Exception("spoolDir does not exist");
    }
    return *store_;
}

Session& Server::session() const {
    if (!session_) throw Exception("no open session");
    return *session_;
}

void Server::closeSession() {
    comparison_.reset();
    localLinkCount_.reset();
    session_.reset();
}

void Server::removeTemporarySession() {
    if (temporarySession_.empty()) return;
    std::string name = std::move(temporarySession_);
    temporarySession_.clear();
    try {
        store().removeSession(name);
    } catch (const Exception& e) {
        Log::write(1, "cannot remove session " + name + ": " + e.message());
    }
}

void Server::cmdNewSession(const Words& w) { openSession(w, true); }
void Server::cmdOpenSession(const Words& w) { openSession(w, false); }

void Server::openSession(const Words& w, bool replace) {
    const bool named = w.count > 1;
    char number[16];
    std::snprintf(number, sizeof number, "%04d", connectionNumber_);
    std::string owner, name;
    if (isLoggedIn()) {
        owner = userID_;
        name = named ? w.word[1] : number;
    } else {
        owner = SpoolStore::anonymousOwnerMark + userID_;
        name = number;
    }
    closeSession();
    // The store is taken anew for every session: it may have been rebuilt
    // after a reload since the last one.
    store_.reset();
    Store& spool = store();
    session_ = spool.createSession(*this, owner, name, replace);
    const std::string& dirName = session_->dirName();
    LocalLinks::restore(session_->directory());
    if (!temporarySession_.empty() && temporarySession_ != dirName) removeTemporarySession();
    if (!isLoggedIn() || !named) temporarySession_ = dirName;
    if (!replace) {
        info("HINT", "files %d", session_->files());
        info("HINT", "tracks %d", session_->tracks());
    }
    options_.reset();
    if (named) options_.volumeID = w.word[1];
    sessionOpenTime_ = std::time(nullptr);
    ok("%s", "");
}

void Server::cmdGetSessionInfo(const Words& w) {
    SessionInfo recorded = store().getSessionInfo(userID_, w.word[1]);
    info("HINT", "files %d", recorded.files);
    info("HINT", "tracks %d", recorded.tracks);
    ok("%s", "");
}

void Server::cmdListSessions(const Words&) {
    for (const std::string& name : store().listSessions(userID_, 100)) infoText("HINT", name);
    ok("%s", "");
}

// ---------------------------------------------------------------- waiting in line

int Server::waitForService(const RankedQueue& queue, int allowedRank, int order) {
    return waitInLine(queue, allowedRank, order, false);
}

int Server::waitInLine(const RankedQueue& queue, int allowedRank, int order, bool leaveWhenOrderFails) {
    Log::write(2, "Server::waitForService " + std::to_string(allowedRank));
    int rank = queue.getRank(order);
    int shown = -1;
    while (rank > allowedRank) {
        // A copy still in line is of no use once its order is lost, and
        // must not go on to take a writer from other orders.
        if (leaveWhenOrderFails && orderFailed()) {
            Log::write(2, "Server::waitForService: order failed, leaving the line");
            return 1;
        }
        if (shown < 0 || rank < shown) {
            Log::write(3, "Server::waitForService until " + std::to_string(allowedRank + 1) + " now " +
                              std::to_string(rank + 1));
            info("HINT", "rank %d", rank - allowedRank);
            shown = rank;
        }
        bool cancel = false;
        if (offline_) {
            ::sleep(1);
        } else {
            reportWriterStates();
            bool arrived = input_.waitReadable(1000);
            cancel = filterCancel(arrived);
        }
        rank = queue.getRank(order);
        if (leaveWhenOrderFails && orderFailed()) {
            Log::write(2, "Server::waitForService: order failed, leaving the line");
            return 1;
        }
        if (rank <= allowedRank) break;
        if (cancel) {
            Log::write(2, "Server::waitForService cancelled");
            return 1;
        }
    }
    Log::write(2, "Server::waitForService " + std::to_string(rank) + " <= " + std::to_string(allowedRank));
    return 0;
}

namespace {

// The writer queues seen through the store's view of a line. Each look at
// the rank also passes on what happened to the order's place (a writer
// taken out of service) as INFO lines; an order that lost every place
// ends its wait with that text.
class QueueRanks : public RankedQueue {
public:
    QueueRanks(WriterQueues& queues, Server& server) : queues_(queues), server_(server) {}
    int getRank(int order) const override {
        for (const WriterQueues::Notice& notice : queues_.takeNotices(order)) {
            server_.infoText("INFO", notice.text);
            if (notice.lost) throw Exception(notice.text);
        }
        return queues_.getRank(order);
    }

private:
    WriterQueues& queues_;
    Server& server_;
};

}  // namespace

int Server::waitForService(WriterQueues& queues, int allowedRank, int order) {
    QueueRanks ranks(queues, *this);
    return waitInLine(ranks, allowedRank, order, orders::isCopyOrder(order));
}

bool Server::filterCancel(bool inputArrived) {
    // A thread that waits for a session or a writer holds none yet, and so
    // has no mailbox to look into.
    std::optional<int> writer = WriterStatus::findHeldByCurrentThread();
    std::optional<std::string> line = takeMailboxLine(writer);
    bool fromConnection = false;
    if (!line) {
        if (!inputArrived || Thread::currentThread() != owner_) return false;
        if (!readClientLine()) return true;
        pendingLine_ = true;
        // Too long for an answer: the wait ends and the line is refused as
        // a command would be.
        if (lineTooLong_) return true;
        line = std::string(lineStr_);
        fromConnection = true;
    }
    CancelLine answer = classifyCancelLine(*line, writer.value_or(-1));
    using Kind = CancelLine::Kind;
    switch (answer.kind) {
    case Kind::ForOtherWriter: {
        // Only the writers of this connection's own order take its answers:
        // a writer held by another connection's order must never be
        // cancelled or steered by this client.
        const WriterStatus& target = WriterStatus::at(answer.writer);
        if (target.holder.load() == this && target.state.load() != writerFree)
            postToWriter(answer.writer, *line);
        else
            Log::write(3, "Server::filterCancel: writer " + std::to_string(answer.writer + 1) +
                              " does not serve this order");
        // Meant for another writer's thread: never a command of this one.
        if (fromConnection) pendingLine_ = false;
        return false;
    }
    case Kind::BurnOffline:
        offline_ = true;
        {
            std::lock_guard<std::mutex> guard(optionsLock_);
            options_.burnOffline = true;
        }
        Log::write(3, "Server::filterCancel: setBurnOffline");
        return false;
    case Kind::AcceptEmptyCD:
        {
            std::lock_guard<std::mutex> guard(optionsLock_);
            options_.rejectEmptyCD = false;
        }
        pendingLine_ = false;
        Log::write(3, "Server::filterCancel: setAcceptEmptyCD");
        if (writer) {
            try {
                load();
            } catch (const Exception& e) {
                Log::write(1, "Server::filterCancel: " + e.message());
            }
        }
        return false;
    case Kind::AcceptKey:
        {
            std::lock_guard<std::mutex> guard(optionsLock_);
            options_.acceptKey = answer.key;
        }
        pendingLine_ = false;
        Log::write(3, "Server::filterCancel: setAcceptKey2 <" + answer.key + ">");
        return false;
    case Kind::AcceptMedium:
        if (writer) {
            std::lock_guard<std::mutex> guard(optionsLock_);
            options_.mediumType = WriterStatus::at(*writer).medium.mediumType;
        }
        pendingLine_ = false;
        Log::write(3, "Server::filterCancel: setAcceptMedium");
        return false;
    case Kind::AcceptWithoutUserID:
        {
            std::lock_guard<std::mutex> guard(optionsLock_);
            options_.rejectWithoutUserID = false;
        }
        pendingLine_ = false;
        Log::write(3, "Server::filterCancel: setAcceptWithoutUserID");
        return false;
    case Kind::Cancel:
        break;
    }
    return true;
}

void Server::reportWriterStates() {}

std::string Server::mediumTypeOption() const {
    std::lock_guard<std::mutex> guard(optionsLock_);
    return options_.mediumType;
}

std::string Server::acceptKeyOption() const {
    std::lock_guard<std::mutex> guard(optionsLock_);
    return options_.acceptKey;
}

bool Server::rejectEmptyCDOption() const {
    std::lock_guard<std::mutex> guard(optionsLock_);
    return options_.rejectEmptyCD;
}

bool Server::rejectWithoutUserIDOption() const {
    std::lock_guard<std::mutex> guard(optionsLock_);
    return options_.rejectWithoutUserID;
}

bool Server::burnOfflineOption() const {
    std::lock_guard<std::mutex> guard(optionsLock_);
    return options_.burnOffline;
}
