// The order commands: "blank", "burnSession" (with its parallel copies),
// "burnCopy" and "createImage". Every order removes its entries from the
// writer queues and frees its writers whatever happens, and answers with
// exactly one final line.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Thread.h"
#include "config/Config.h"
#include "protocol/OrderSupport.h"
#include "protocol/Server.h"
#include "protocol/WriterService.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterStatus.h"
#include "recording/WriterTable.h"
#include "recording/drivers/MediumInspection.h"
#include "recording/drivers/ToolSetup.h"
#include "store/Session.h"

using namespace orders;

namespace {

// Guards copiesDone_, copiesLeft_ and workerError_ of every handler: the
// workers of one order share them.
std::mutex copiesLock;

// Connection numbers are folded by this before they are multiplied by 100, so the product is at
// most 999,999,900 before the offset is added and stays within int32_t.
constexpr int32_t copyOrderConnections = 10000000;

// A case-sensitive substring match from word 1 on, so "multi" is also found inside "--multi".
bool contains(const protocol::CommandWords& w, const char* word) {
    // The whole command line counts, as typed.
    for (int i = 1; i < w.count; ++i)
        if (w.word[i].find(word) != std::string::npos) return true;
    return false;
}

// A negative index means that no writer was reserved, so cleanup code may call this without
// knowing how far the order got.
void markWriterFree(int index) {
    if (index >= 0) WriterStatus::at(index).release();
}

}  // namespace

// Takes copiesLock, which is not recursive: a caller that already holds it must read workerError_
// directly.
bool Server::orderFailed() {
    std::lock_guard<std::mutex> guard(copiesLock);
    return workerError_.has_value();
}

// Gives the letter that writeCopies() puts in the order log. The medium is tested before the
// tracks, and a directory before the name, so a folder called "live.wav" gives "S" and a plain
// file of that name "A". Only the first track decides.
std::string Server::orderKind() {
    if (isDVDType(mediumTypeOption())) return "D";
    std::optional<std::string> first = firstOrderTrack();
    if (!first) return "?";
    if (isDirectory(*first)) return "S";
    if (first->find(".wav") != std::string::npos) return "A";
    return "I";
}

// ---------------------------------------------------------------- blank

void Server::cmdBlank(const Words& w) {
    std::shared_ptr<WriterQueues> queues = writerQueues();
    const int32_t order = connectionNumber_;
    // The modes are tried in the order below and the first match wins: a command with both "all"
    // and "fast" blanks in mode "all". With none of them, "help" is passed on to
    // run_cdrecordBlank().
    std::string mode = "help";
    if (contains(w, "all"))
        mode = "all";
    else if (contains(w, "fast"))
        mode = "fast";
    else if (contains(w, "session"))
        mode = "session";
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    const bool ejectOnDone = config.getActiveBoolean("ejectOnDone");
    // Stays -1 until reserveDevice() has succeeded; the handler below uses that to tell whether
    // there is a writer to eject and free.
    int writer = -1;
    try {
        // A full queue may throw after the order joined other queues.
        queues->enqueue(order, mediumTypeOption(), options_.speed, userID_);
        reserveDevice(order);
        writer = WriterStatus::heldByCurrentThread();
        waitForMedium();
        atip();
        readTOC();
        infoText("HINT", "cdrecord started");
        run_cdrecordBlank(mode);
        WriterStatus::at(writer).percent.store(100);
        readTOC();
        if (ejectOnDone) eject();
        Log::write(3, "cdrecord success");
    } catch (...) {
        // The eject has its own try block, so a failing drive neither replaces the first exception
        // nor keeps the writer and the queue entry from being given back.
        if (writer >= 0) {
            try {
                if (ejectOnDone && !noDisc(false)) eject();
            } catch (const std::exception& e) {
                Log::write(1, std::string("blank: ") + e.what());
            }
            markWriterFree(writer);
        }
        queues->remove(order);
        throw;
    }
    markWriterFree(writer);
    queues->remove(order);
    // Sent outside the try block and after the release, so a failing reply cannot run the cleanup
    // a second time.
    ok("%s", "cdrecord success");
}

// ---------------------------------------------------------------- burnSession

void Server::cmdBurnSession(const Words& w) {
    if (contains(w, "multi")) options_.closeCD = false;
    if (contains(w, "offline")) options_.burnOffline = true;
    // "--reserveWriterOffline" has a capital O and does not match the "offline" test above, so
    // burnOffline is set here as well. The client gets its answer now, before the tracks are read.
    if (w.count == 2 && w.word[1] == "--reserveWriterOffline") {
        ok("%s", "reserving and burning offline");
        offline_ = true;
        options_.burnOffline = true;
    }
    orderStartTime_ = std::time(nullptr);
    {
        // Set before any worker starts: copiesLeft_ is the common pool from which the workers take
        // copies, and workerError_ tells them all to stop.
        std::lock_guard<std::mutex> guard(copiesLock);
        copiesDone_ = 0;
        copiesLeft_ = options_.copies;
        workerError_.reset();
    }
    readOrderTracks();
    if (orderTracks_.empty()) throw Exception("empty session");
    // The manifest belongs to this order alone.
    struct ForgetManifest {
        // Covers the early exits too, such as a throw from checkDVDSize(). On the normal way out
        // forgetManifest() has already been called explicitly, so it must bear a second call.
        Server& server;
        ~ForgetManifest() { server.forgetManifest(); }
    } manifestGuard{*this};
    makeManifest();
    if (isDVDType(mediumTypeOption())) checkDVDSize();
    std::shared_ptr<WriterQueues> queues = writerQueues();

    // One worker per serving writer, but no more than there are copies: 3 writers and 5 copies
    // give 3 workers, 4 writers and 2 copies give 2. With no serving writer it is still 1, so the
    // order goes through the queue.
    int workers = std::max(1, std::min(queues->servingWriters(mediumTypeOption(), options_.speed), options_.copies));
    workers = std::min(workers, static_cast<int>(workerFlagCount));
    // Copy orders are numbered connection × 100 + worker, moved into a range
    // of their own: plain connection numbers (blanking, copies of a master,
    // other connections' orders) would otherwise meet them in the queues,
    // connection 0's second worker being order 1, say.
    const int32_t base = copyOrderOffset + (connectionNumber_ % copyOrderConnections) * 100;
    // Cleared before the threads exist. Clearing a flag after start() could wipe out the mark of a
    // worker that had already finished, and the wait below would never end.
    for (int i = 1; i < workers; ++i) setWorkerDone(base + i, false);
    for (int i = 1; i < workers; ++i) {
        Thread* worker = new Worker(this, base + i);
        if (worker->start() != 0) {
            // The thread never ran: it frees itself only after a run.
            delete worker;
            // No thread will set this flag now, so it is set here to let the wait below end. The
            // recorded error keeps workers already running from taking further copies.
            setWorkerDone(base + i, true);
            std::lock_guard<std::mutex> guard(copiesLock);
            if (!workerError_) workerError_ = "cannot start a copy worker";
        }
    }
    try {
        // This thread serves as worker 0 under the order number `base`, so a single copy needs no
        // extra thread.
        copyWorker(base);
    } catch (const std::exception&) {
        // Recorded in workerError_; reported after the other workers.
    }
    // The workers use this handler and its manifest through the pointer they were given, so the
    // command must not go on or return, even after a failure, until each has reported itself done.
    for (int i = 1; i < workers; ++i)
        while (!isWorkerDone(base + i)) ::sleep(1);
    forgetManifest();

    std::optional<std::string> failure;
    {
        std::lock_guard<std::mutex> guard(copiesLock);
        failure = workerError_;
    }
    if (failure) throw Exception(*failure);
    ok("%s", "cdrecord success");
    closeSession();
}

// Takes one worker through queueing, reservation and writing. The inner try takes the order out of
// the queues on failure, even when enqueue() threw halfway; the outer one records the text. Only
// the first error of the order is kept, so later failures do not hide the cause.
void Server::copyWorker(int32_t order) {
    std::shared_ptr<WriterQueues> queues = writerQueues();
    try {
        try {
            queues->enqueue(order, mediumTypeOption(), options_.speed, userID_, options_.copies);
            reserveDevice(order);
            writeCopies();
        } catch (...) {
            queues->remove(order);
            throw;
        }
        queues->remove(order);
    } catch (const Exception& e) {
        std::lock_guard<std::mutex> guard(copiesLock);
        if (!workerError_) workerError_ = e.message();
        throw;
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> guard(copiesLock);
        if (!workerError_) workerError_ = e.what();
        throw;
    }
}

// Writes copies on the writer this thread already holds until the shared pool is empty or some
// worker has failed. A faster writer therefore takes more of the copies. Errors are held in
// `failure` until the disc and image are dealt with, then recorded, and thrown only after the
// writer is released.
void Server::writeCopies() {
    const int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    const bool ejectOnDone = config.getActiveBoolean("ejectOnDone");
    writer.startTime.store(std::time(nullptr));
    std::string kind = "?";
    std::optional<std::string> failure;
    try {
        kind = orderKind();
        while (true) {
            {
                // Testing and taking a copy happen under one lock; otherwise two workers could
                // both see the last copy and write one too many.
                std::lock_guard<std::mutex> guard(copiesLock);
                // A failed copy on another writer ends the order.
                if (copiesLeft_ <= 0 || workerError_) break;
                --copiesLeft_;
            }
            try {
                waitForMedium();
                if (isDVDType(mediumTypeOption())) {
                    writeDVD();
                } else {
                    if (options_.blankTOC) {
                        infoText("HINT", "blanking TOC");
                        run_cdrecordBlank("fast");
                    }
                    // A directory has to be turned into an image first, and its size is checked
                    // before the disc is touched by the burn. This is repeated for each copy.
                    std::optional<std::string> first = firstOrderTrack();
                    if (first && isDirectory(*first)) {
                        infoText("HINT", "making image");
                        run_mkisofs();
                        checkImageSize();
                        infoText("HINT", "image ready");
                    }
                    infoText("HINT", "cdrecord started");
                    run_cdrecord();
                }
                int done;
                // The copy is logged and counted once it is written. If verify() then throws, the
                // handler below adds an entry of its own with the error text.
                writeOrderLog(kind, "OK");
                {
                    std::lock_guard<std::mutex> guard(copiesLock);
                    // The number is taken under the lock, so copies finishing on different writers
                    // get different numbers in the log.
                    done = ++copiesDone_;
                }
                if (options_.copies > 1)
                    Log::write(3, "cdrecord success (copy " + std::to_string(done) + ")");
                else
                    Log::write(3, "cdrecord success");
                if (options_.verify) {
                    verify();
                    noteWriterVerified(index);
                }
                if (ejectOnDone) eject();
            } catch (const Exception& e) {
                // A failure to write the order log is only noted, so that the burn error itself is
                // the one rethrown.
                try {
                    writeOrderLog(kind, e.message());
                } catch (const std::exception& logError) {
                    Log::write(1, std::string("order log: ") + logError.what());
                }
                Log::markError(e.message());
                throw;
            }
        }
    } catch (const Exception& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // After a good copy the disc is normally out already; this is for one left in the drive by a
    // failure. It must come before release(), while the drive still belongs to this order.
    try {
        if (ejectOnDone && !noDisc(false)) eject();
    } catch (const std::exception& e) {
        Log::write(1, std::string("writeCopies: ") + e.what());
    }
    // Opening with "w" empties the file but leaves it in place. This too is done before release(),
    // since the next order on this writer may use the same path.
    if (config.removeSessions && !config.imageOnTheFly) {
        // The image of this order is of no use to the next one.
        if (FILE* image = std::fopen(writerRecord(index).imagePath.c_str(), "w")) std::fclose(image);
    }
    if (failure) {
        // Recorded before the writer is freed, so that a copy still in line
        // for this writer sees the order lost instead of taking the writer.
        std::lock_guard<std::mutex> guard(copiesLock);
        if (!workerError_) workerError_ = *failure;
    }
    writer.release();
    if (failure) throw Exception(*failure);
}

// ---------------------------------------------------------------- burnCopy

void Server::cmdBurnCopy(const Words&) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    if (!config.getActiveBoolean("copySupport") || !config.copyCapable) {
        err("not supported");
        return;
    }
    std::shared_ptr<WriterQueues> queues = writerQueues();
    // The reading order is negative; connection 0 would otherwise give
    // the source and the target the same number.
    const int32_t sourceOrder = -connectionNumber_ - 1;
    const int32_t targetOrder = connectionNumber_;
    const bool useCdrdao = config.getActiveBoolean("cdrdao");
    int source = -1;
    int target = -1;
    try {
        // The reading drive is queued for as a plain "CD" writer at speed 1; the medium type and
        // speed the client asked for apply to the target alone.
        queues->enqueue(sourceOrder, "CD", 1, userID_);
        reserveDevice(sourceOrder);
        source = WriterStatus::heldByCurrentThread();
        // The source stays reserved, but this thread may now hold a second
        // writer: the steps below work on the target.
        WriterStatus::at(source).forgetOwner();
        // eject() would need the thread's own writer, so from here on the source is named by its
        // index or address. Its tray is opened before the user is asked for the master.
        ejectSource(toolSetup("cdrecord", false), writerRecord(source).address);

        queues->enqueue(targetOrder, mediumTypeOption(), options_.speed, userID_, options_.copies);
        reserveDevice(targetOrder);
        target = WriterStatus::heldByCurrentThread();
        WriterStatus::at(target).startTime.store(std::time(nullptr));
        // Indexes count from 0, the drive numbers shown to the user from 1.
        info("INFO", "Please insert the master CD into the drive No. %d (%s)!", source + 1,
             writerRecord(source).description.c_str());

        // Copies are made one after another on the single target. Each is ejected whatever
        // ejectOnDone says, as waitForMedium() needs another disc for the next round.
        for (int copy = 1; copy <= options_.copies; ++copy) {
            waitForMedium();
            if (options_.blankTOC) {
                infoText("HINT", "blanking TOC");
                run_cdrecordBlank("fast");
            }
            infoText("HINT", "cdrecord started");
            WriterStatus::at(target).state.store(writerReading);
            if (useCdrdao)
                run_cdrdaoCopy(source);
            else
                run_cdrecordCopy(source);
            if (options_.verify) verify(source);
            writeOrderLog("C", "OK");
            eject();
            if (options_.copies == 1)
                Log::write(3, "cdrecord success");
            else
                Log::write(3, "cdrecord success (copy " + std::to_string(copy) + ")");
        }
        ejectSource(toolSetup("cdrecord", false), writerRecord(source).address);
    } catch (...) {
        // Each index still at -1 is skipped: if reserving the target fails, only the source is
        // ejected and freed. The two ejects are guarded separately, so trouble with one drive does
        // not keep the other reserved.
        if (target >= 0) {
            try {
                if (!noDisc(false)) eject();
            } catch (const std::exception& e) {
                Log::write(1, std::string("burnCopy: ") + e.what());
            }
            markWriterFree(target);
        }
        if (source >= 0) {
            try {
                ejectSource(toolSetup("cdrecord", false), writerRecord(source).address);
            } catch (const std::exception& e) {
                Log::write(1, std::string("burnCopy: ") + e.what());
            }
            markWriterFree(source);
        }
        // Runs even when the target order was never queued, so remove() has to accept a number it
        // does not know.
        queues->remove(targetOrder);
        queues->remove(sourceOrder);
        throw;
    }
    ok("%s", "cdrecord success");
    markWriterFree(target);
    queues->remove(targetOrder);
    markWriterFree(source);
    queues->remove(sourceOrder);
}

// ---------------------------------------------------------------- createImage

void Server::cmdCreateImage(const Words&) {
    // No queue is joined and no writer reserved here, so an exception can pass straight to the
    // caller with nothing to undo.
    createISOImage();
    ok("%s", "cdrecord success");
    closeSession();
}
