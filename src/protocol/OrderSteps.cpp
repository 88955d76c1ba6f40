// The steps of the recording orders on the writer the current thread holds:
// the reservation, the wait for a disc, the medium queries, image building,
// writing, blanking, copying and verification. Each step finds its writer
// through the shared status records, hands the tool drivers the resolved
// settings and turns what they report into protocol lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Thread.h"
#include "base/WriteAll.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "config/ToolPath.h"
#include "base/Version.h"
#include "protocol/OrderSupport.h"
#include "protocol/Server.h"
#include "protocol/queues/Queue.h"
#include "protocol/queues/Reservation.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/CdRecording.h"
#include "recording/drivers/Cdrdao.h"
#include "recording/drivers/ImageBuilder.h"
#include "recording/drivers/ImageStream.h"
#include "recording/drivers/MediumInspection.h"
#include "recording/drivers/Verify.h"
#include "protocol/LocalLinks.h"
#include "store/Session.h"

namespace orders {

// An exact, case-sensitive match: "CD-R", an empty text or any other spelling counts as not a DVD.
bool isDVDType(const std::string& medium) {
    return medium == "DVD-R" || medium == "DVD-RW" || medium == "DVD+R" || medium == "DVD+RW";
}

// Returns a copy, so the record stays valid after the snapshot is gone. Each call takes the
// configuration current at that moment, so two calls in one order may see different settings.
WriterRecord writerRecord(int index) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    // The index must fit both the configured count and the array. The test for negative values has
    // to come before the cast below, which would turn -1 into a huge index; -1 is what
    // heldWriterIndex() returns when no writer is held.
    if (index < 0 || index >= config.writerCount || index >= Config::maxWriters)
        throw Exception("Internal error: no writer " + std::to_string(index));
    return config.writers[static_cast<size_t>(index)];
}

// The active and default settings are compared as texts. A value set explicitly to the default
// therefore gives nullopt, just like one left alone, and the driver gets a number only when the
// setting really differs.
std::optional<int> gracetime() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    const ConfigItem& item = config.item("gracetime");
    if (ConfigItem::settingText(*item.activeValue) == ConfigItem::settingText(*item.defaultValue))
        return std::nullopt;
    return config.getActiveInt("gracetime");
}

// Splits at runs of blanks and tabs: "  -v  speed=4" gives "-v" and "speed=4". Quotes have no
// meaning here, so a single argument cannot contain a blank. Empty or blank text gives no words.
std::vector<std::string> settingWords(const std::string& value) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string::npos) {
        std::size_t end = value.find_first_of(" \t", at);
        words.push_back(value.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // After the last word this is npos; the next search from there finds nothing and ends the
        // loop.
        at = end;
    }
    return words;
}

std::shared_ptr<WriterQueues> writerQueues() {
    static std::mutex creation;  // one set of queues even when two orders start at once
    // The lock covers the look-up and the setting together. Released in between, two first orders
    // could each build a set and wait in different queues.
    std::lock_guard<std::mutex> guard(creation);
    std::shared_ptr<WriterQueues> queues = WriterQueues::current();
    if (!queues) {
        queues = std::make_shared<WriterQueues>(*Config::current());
        WriterQueues::setCurrent(queues);
    }
    return queues;
}

// Without a writer (null) the state, percentage, fifo and start time calls do nothing, while lines
// still reach the client. Server and writer are only referred to, so both must outlive the sink.
OrderSink::OrderSink(Server& server, WriterStatus* writer) : server_(server), writer_(writer) {}

void OrderSink::hint(const std::string& text) { server_.infoText("HINT", text); }
void OrderSink::toolLine(std::string_view tag, const std::string& line) { server_.infoText(tag, line); }
void OrderSink::writerState(int state) {
    if (writer_) writer_->state.store(state);
}
void OrderSink::percentDone(int percent) {
    if (writer_) writer_->percent.store(percent);
}
void OrderSink::fifoFill(int percent) {
    if (writer_) writer_->fifo.store(percent);
}
void OrderSink::startTime(time_t when) {
    if (writer_) writer_->startTime.store(when);
}
bool OrderSink::cancelRequested() { return server_.isCommandCancelled(); }

}  // namespace orders

using namespace orders;

namespace {

// The sink of "createImage": sectors as numbered replies 701 with their
// bytes, markers of files the client inserts itself as 702. The sectors are
// gathered and written in large pieces, since one write per line and per
// sector costs more than the building itself; every other line first sends
// what is gathered, so the client sees them in their order.
class ClientImageSink : public ImageStreamSink {
public:
    // The descriptor is borrowed and not closed here. When not online, the buffer and prefix stay
    // empty: sectors are dropped and flush() has nothing to write, but hints and markers are still
    // handed to the server.
    ClientImageSink(Server& server, int fd, bool online) : server_(server), fd_(fd), online_(online) {
        if (!online_) return;
        // Before an append the buffer holds less than flushBytes, so room for one more sector and
        // its short line keeps the append that crosses the limit from reallocating.
        pending_.reserve(flushBytes + imageSectorSize + 64);
        // Every sector line is the same up to its number; the reply form is
        // made once, not once per sector.
        std::string probe = server_.numberedLine(701, "sector 0");
        // Cuts the "0" and a line end of one character, leaving the text up to and including the
        // blank after "sector". If the line end grew to two characters, the 0 would stay in every
        // prefix.
        linePrefix_ = probe.substr(0, probe.size() - 2);
    }
    void hint(const std::string& text) override {
        flush();
        server_.infoText("HINT", text);
    }
    void toolLine(std::string_view tag, const std::string& line) override {
        flush();
        server_.infoText(tag, line);
    }
    // Sector 17 becomes the prefix, "17", a line feed and then exactly imageSectorSize raw bytes,
    // so `bytes` must point to at least that many. Nothing follows the bytes; the next reply
    // starts right after them.
    void sector(long number, const char* bytes) override {
        if (!online_) return;
        // Not logged: one entry per sector would swamp the log.
        char digits[24];
        // to_chars writes no terminating zero, so `end` marks where the digits stop. A 64-bit long
        // needs at most 20 characters with its sign, so the 24 here always suffice and the error
        // can be ignored.
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
        (void)error;
        pending_ += linePrefix_;
        pending_.append(digits, end);
        pending_ += '\n';
        pending_.append(bytes, imageSectorSize);
        if (pending_.size() >= flushBytes) flush();
    }
    // The reply text is size, blank, name: 1234 and "a.iso" give "1234 a.iso". The size comes
    // first, so a name with blanks can still be told apart.
    void fileMarker(long long size, const std::string& name) override {
        flush();
        server_.numbered(702, std::to_string(size) + " " + name, 5);
    }
    void flush() {
        if (pending_.empty()) return;
        // The buffer is flushed as soon as it reaches flushBytes, so its length stays far within
        // an int.
        int length = static_cast<int>(pending_.size());
        int written = writeAll(fd_, pending_.data(), length);
        // Cleared before the result is checked. After a short write part of the piece is already
        // out, and flushQuietly() would otherwise send it a second time in the middle of the
        // stream.
        pending_.clear();
        if (written != length) throw Exception("Unexpected end of outStream");
    }
    // After a failure: what is gathered still goes out before the error
    // reply, which is what the client then learns from.
    void flushQuietly() noexcept {
        // Runs inside a catch block: a second exception must not replace the first, and one
        // leaving a noexcept function would end the process.
        try {
            flush();
        } catch (...) {
        }
    }

private:
    static constexpr size_t flushBytes = 512 * 1024;
    Server& server_;
    int fd_;
    bool online_;
    std::string linePrefix_;
    std::string pending_;
};

}  // namespace

// Each call with a log asks for the next log name, so a step that starts two tools calls this
// twice. Without a log, logFile keeps its default value.
ToolSetup Server::toolSetup(std::string_view tool, bool withLog) {
    ToolSetup setup;
    setup.program = getToolPath(tool);
    if (withLog) setup.logFile = nextToolLogName();
    return setup;
}

// Gives -1 when the thread holds no writer, for callers that must cope with that case. The index
// has to be checked before use.
int Server::heldWriterIndex() const {
    std::optional<int> held = WriterStatus::findHeldByCurrentThread();
    return held ? *held : -1;
}

// ---------------------------------------------------------------- reservation

void Server::reserveDevice(int32_t order) {
    // Waits for the order's turn, takes it off the head of its queue and binds the writer to the
    // current thread. The later steps look the writer up by thread, so they must run on the thread
    // that called this.
    std::shared_ptr<WriterQueues> queues = writerQueues();
    // Nothing is reserved yet when this throws, so there is no writer to give back. Negative order
    // numbers stand for readers.
    if (waitForService(*queues, 0, order) != 0)
        throw Exception(std::string("waiting for ") + (order < 0 ? "reader" : "writer") + " cancelled");
    // The order may have failed while this copy came to the head of the line.
    if (isCopyOrder(order) && orderFailed()) throw Exception("waiting for writer cancelled");
    int index = queues->takeFirst(order);
    if (index < 0) throw Exception("Internal error: order " + std::to_string(order) + " heads no writer queue");
    WriterStatus& writer = WriterStatus::at(index);
    if (writer.state.load() != writerFree)
        Log::write(1, "FIXME: Server::reserveDevice " + std::to_string(order) + " " + std::to_string(index));
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    // waitForCD is in minutes: 10 gives a time 600 seconds from now. The cast comes first so that
    // the product is computed as time_t.
    writer.reserve(this, Thread::currentThread(), std::time(nullptr) + static_cast<time_t>(config.waitForCD) * 60);
    try {
        prepareReservedDevice(config, index);
    } catch (...) {
        // The caller only frees a writer it knows it holds.
        writer.release();
        throw;
    }
}

// ---------------------------------------------------------------- medium queries

bool Server::noDisc(bool ejectWhenEmpty) {
    int index = WriterStatus::heldByCurrentThread();
    // The leading :: picks the free function; inside the class the plain name would find this
    // member instead. No log is asked for, since waitForMedium() calls this in every round of its
    // loop.
    return ::noDisc(toolSetup("cdrecord", false), writerRecord(index).address, ejectWhenEmpty);
}

void Server::atip() {
    int index = WriterStatus::heldByCurrentThread();
    ::atip(toolSetup("cdrecord", true), writerRecord(index).address, WriterStatus::at(index).medium);
}

// The result lands in the writer's medium record, where the queryMultisession callback of
// imageRequest() picks up the session start and the next writable address.
void Server::msinfo() {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    OrderSink sink(*this, &writer);
    ::msinfo(toolSetup("cdrecord", true), writerRecord(index).address, writer.medium, sink);
}

// False means to isMediumOK() that the disc is not empty.
bool Server::readTOC() {
    int index = WriterStatus::heldByCurrentThread();
    return ::readTOC(toolSetup("cdrecord", true), writerRecord(index).address, WriterStatus::at(index).medium,
                     TocVariant::base);
}

void Server::eject() {
    int index = WriterStatus::heldByCurrentThread();
    ::eject(toolSetup("cdrecord", false), writerRecord(index).address);
}

void Server::load() {
    int index = WriterStatus::heldByCurrentThread();
    ::load(toolSetup("cdrecord", false), writerRecord(index).address);
}

// Without the reject option any disc passes and its table of contents is not read here. Otherwise
// a disc that is not empty is ejected, and the false answer makes waitForMedium() go on waiting
// for another.
bool Server::isMediumOK() {
    Log::write(5, "Server::isMediumOK()");
    if (!rejectWithoutUserIDOption()) return true;
    if (readTOC()) return true;
    Log::write(3, "not empty -> eject");
    infoText("HINT", "not empty -> eject");
    eject();
    return false;
}

// Needs a writer already reserved by this thread. Returns only once a disc is accepted; cancelling
// or running out of time ends in an exception, and giving the writer back is left to the caller.
void Server::waitForMedium() {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    if (config.getActiveBoolean("ejectOnReservation")) eject();
    // Drops what was learned about an earlier disc. This has to precede the loop, whose
    // isMediumOK() may already gather values about the new one.
    writer.medium = MediumInfo{};

    const bool onOwner = Thread::currentThread() == owner_;
    std::string medium = mediumTypeOption().empty() ? std::string("CD-R") : mediumTypeOption();
    for (const std::string& line : reservationNotice(config, index, medium)) infoText("INFO", line);
    // The reply goes out only while offline_ is unset, so a repeated wait does not send it again.
    // From then on the loop below neither reads the connection nor asks filterCancel(); only a
    // failed order or the deadline can end the wait without a disc.
    if (burnOfflineOption() && onOwner && !offline_) {
        ok("%s", "burning offline");
        offline_ = true;
    } else {
        infoText("HINT", "writer reserved");
    }
    Log::write(2, "writer reserved - waiting for CD");

    bool cancelled = false;
    bool timedOut = false;
    while (true) {
        // The order matters: the medium is judged only when there is a disc. A disc found here is
        // accepted even if the deadline passed during the last pause, because the time is checked
        // further down.
        if (!noDisc(true) && isMediumOK()) break;
        if (!offline_ && onOwner) {
            // An accepted blank disc goes back in through the filter.
            cancelled = filterCancel(input_.waitReadable(5000));
        } else {
            // A copy worker has no connection of its own; answers reach it
            // through its writer's mailbox.
            for (int second = 0; second < 5 && !cancelled; ++second) {
                ::sleep(1);
                // Asked once a second, so a cancel is noticed well before the next look for a
                // disc, which comes after about five seconds.
                if (!offline_) cancelled = filterCancel(false);
            }
        }
        // The client cancelled or left on another copy's wait: this one
        // ends too.
        if (orderFailed()) cancelled = true;
        // Tested once per round, so the wait can overrun the deadline by one pause and one query
        // of the drive.
        if (std::time(nullptr) > writer.deadline.load()) timedOut = true;
        if (cancelled || timedOut) break;
    }
    if (cancelled || timedOut) {
        // Earlier rounds may have left the tray open, so it is drawn in before the order ends. If
        // both flags are set, the message names the cancel.
        load();
        throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
    }
    // Records the type the order asked for, "CD-R" if it named none, not a type read from the
    // disc.
    writer.setLoadedMedium(medium);
    infoText("HINT", "CD detected");
}

// ---------------------------------------------------------------- images and writing

std::shared_ptr<PinnedFiles> Server::pinLocalFiles(const std::string& trackDir) {
    // The first argument is the parent directory: "/spool/s1/track1" gives "/spool/s1". The path
    // must not end in a slash, or the track itself would be passed as its parent. Callers keep the
    // result for as long as they use its descriptors.
    return LocalLinks::pin(trackDir.substr(0, trackDir.rfind('/')), trackDir);
}

// Gathers everything the builder needs from options, configuration and medium. For a client image
// no writer is looked up, so this also works on a thread that holds none, and the writer fields
// keep their defaults.
ImageRequest Server::imageRequest(bool forClient) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    ImageRequest request;
    request.target = forClient ? ImageTarget::Client : ImageTarget::Writer;
    std::optional<std::string> first = firstOrderTrack();
    if (!first) throw Exception("empty session");
    request.sessionDir = *first;
    // Files of local clients reach the builder only as the files that were
    // compared, through descriptors the server opened and checked.
    std::shared_ptr<PinnedFiles> pinned = pinLocalFiles(*first);
    // The descriptors are listed before the move, which leaves `pinned` null. keepOpen then ties
    // the open files to the request: they stay open as long as it or a copy of it lives.
    request.inheritedFds = pinned->descriptors();
    request.keepOpen = std::move(pinned);
    request.bootImage = options_.bootImage;
    request.volumeID = options_.volumeID;
    request.hfs = options_.hfs;
    request.joliet = options_.joliet;
    request.rockRidge = options_.rockRidge;
    request.hideContents = options_.hideContents;
    request.blankTOC = options_.blankTOC;
    request.mediumKey = options_.writeProtectionKey;
    request.userName = userID_;
    request.clientHost = clientHost_;
    request.extraArgs = settingWords(config.getActiveValue("mkisofsArgs"));
    request.imageOnTheFly = config.imageOnTheFly;
    request.defaultFilesDir = config.getActiveValue("defaultFilesDir");
    request.organization = config.organization;
    request.programVersion = kiln::programVersion;
    request.mediumType = mediumTypeOption().empty() ? std::string("CD-R") : mediumTypeOption();
    if (!forClient) {
        int index = WriterStatus::heldByCurrentThread();
        // The function returns by value; binding the result to a const reference keeps it alive to
        // the end of this block, and the fields needed later are copied into the request.
        const WriterRecord& record = writerRecord(index);
        const MediumInfo& medium = WriterStatus::at(index).medium;
        request.address = record.address;
        request.imagePath = record.imagePath;
        request.blankState = medium.blankState;
        request.lastSessionStart = medium.lastSessionStart;
        request.nextWritableAddress = medium.nextWritableAddress;
        // Call it only while this server exists and on the thread holding the writer, because
        // msinfo() finds the writer by thread. It changes the request it is given, not the local
        // one, which may have been moved by then.
        request.queryMultisession = [this, index](ImageRequest& r) {
            msinfo();
            const MediumInfo& m = WriterStatus::at(index).medium;
            r.lastSessionStart = m.lastSessionStart;
            r.nextWritableAddress = m.nextWritableAddress;
        };
    }
    return request;
}

// Must come before checkImageSize() and run_cdrecord(), which both use the number of extents
// stored here.
void Server::run_mkisofs() {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    OrderSink sink(*this, &writer);
    ImageRequest request = imageRequest(false);
    ImageProgress progress = runMkisofs(toolSetup("mkisofs", true), request, sink);
    writer.medium.scheduledExtents = progress.scheduledExtents;
    // A run that reports no kilobytes leaves the earlier figure in place instead of setting it to
    // zero.
    if (progress.kilobytesWritten > 0) writer.medium.kilobytesWritten = progress.kilobytesWritten;
}

// A limit of zero or less means no limit, and an image of exactly the planned size still passes.
void Server::checkImageSize() {
    if (options_.maxSectors <= 0) return;
    int index = WriterStatus::heldByCurrentThread();
    // Measured by the builder on the fly; a built image tells by its size.
    long sectors = static_cast<long>(WriterStatus::at(index).medium.scheduledExtents);
    struct stat image;
    // Rounds up to whole sectors of 2048 bytes: 4096 bytes make 2, 4097 make 3. If the image file
    // cannot be examined, the builder's figure stands.
    if (!Config::current()->imageOnTheFly && ::stat(writerRecord(index).imagePath.c_str(), &image) == 0)
        sectors = static_cast<long>((image.st_size + 2047) / 2048);
    if (sectors > options_.maxSectors)
        throw Exception("the image takes " + std::to_string(sectors) + " sectors, more than the " +
                        std::to_string(options_.maxSectors) + " planned for this disc");
}

CdWriteOptions Server::writeOptions(int index) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    CdWriteOptions options;
    options.address = writerRecord(index).address;
    options.cdrecordArgs = settingWords(config.getActiveValue("cdrecordArgs"));
    options.overburn = options_.overburn;
    options.overburnArgs = settingWords(config.getActiveValue("overburnSupportArgs"));
    options.dao = options_.dao;
    options.wantsTAO = config.getActiveBoolean("cdrecordWantsTAO");
    // Needs both the setting and the medium record's flag, so the record must be filled before the
    // options are built.
    options.burnFree = config.getActiveBoolean("useBurnFree") && WriterStatus::at(index).medium.burnFree;
    // Either switch alone is enough for a dry run: an order cannot turn the laser on when the
    // configuration has it off. verify() tests the same two values.
    options.dummy = options_.laserOff || !config.laser;
    options.gracetime = gracetime();
    options.closeCD = options_.closeCD;
    options.speed = options_.speed > 0 ? options_.speed : config.getActiveInt("defaultSpeed");
    return options;
}

void Server::run_cdrecord() {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    OrderSink sink(*this, &writer);
    CdWriteOptions options = writeOptions(index);

    CdTracks tracks;
    std::optional<std::string> first = firstOrderTrack();
    if (!first) throw Exception("empty session");
    std::unique_ptr<OnTheFlySource> source;
    // A directory is a data session, written from a running builder or from the image file built
    // earlier. Anything else is a list of tracks written as they are.
    if (isDirectory(*first)) {
        if (config.imageOnTheFly) {
            tracks.kind = CdTracks::onTheFly;
            tracks.scheduledExtents = writer.medium.scheduledExtents;
            // Set only for on-the-fly writing; the other kinds hand a null source to the driver.
            // It is owned here so that the request and its open files last through the whole run.
            source = std::make_unique<OnTheFlySource>();
            source->builder = toolSetup("mkisofs", true);
            source->request = imageRequest(false);
            source->schedulerProgram = config.getActiveValue("setSchedulerPath");
        } else {
            tracks.kind = CdTracks::imageFile;
            tracks.imagePath = writerRecord(index).imagePath;
        }
    } else {
        // The first track decides for the whole order, since one kind covers all paths.
        tracks.kind = first->find(".wav") != std::string::npos ? CdTracks::audio : CdTracks::files;
        tracks.cdText = options_.trackInformation;
        tracks.paths = orderTracks_;
    }
    runCdrecord(toolSetup("cdrecord", true), options, tracks, source.get(), writer.medium, sink);
    // The value was copied from the order's options, so this matters only when the run itself
    // switched closing on. It is carried back for later steps and never switched off here.
    if (options.closeCD) options_.closeCD = true;
}

void Server::run_cdrecordBlank(const std::string& mode) {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    OrderSink sink(*this, &writer);
    // The same rule as in writeOptions(): a speed of zero or less means the configured default.
    int speed = options_.speed > 0 ? options_.speed : Config::current()->getActiveInt("defaultSpeed");
    runCdrecordBlank(toolSetup("cdrecord", true), writerRecord(index).address, mode, gracetime(), speed,
                     writer.medium, sink);
}

// The thread holds the target writer; the source is known by its index alone. This tool reads the
// source through its raw device, whereas run_cdrdaoCopy() passes the source's address.
void Server::run_cdrecordCopy(int sourceIndex) {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    OrderSink sink(*this, &writer);
    CdWriteOptions options = writeOptions(index);
    runCdrecordCopy(toolSetup("cdrecord", true), options, writerRecord(sourceIndex).rawDevice, writer.medium, sink);
}

void Server::run_cdrdaoCopy(int sourceIndex) {
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    OrderSink sink(*this, &writer);
    CdrdaoCopyOptions options;
    options.cdrdaoArgs = settingWords(config.getActiveValue("cdrdaoArgs"));
    options.simulate = options_.laserOff || !config.laser;
    options.speed = options_.speed > 0 ? options_.speed : config.getActiveInt("defaultSpeed");
    options.sourceAddress = writerRecord(sourceIndex).address;
    options.address = writerRecord(index).address;
    runCdrdaoCopy(toolSetup("cdrdao", true), options, writer.medium, sink);
}

// ---------------------------------------------------------------- verification

void Server::verify(int sourceIndex) {
    Log::write(3, "Server::verify()");
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    // Nothing reached the disc in a dry run, so there is nothing to compare.
    if (!config.laser || options_.laserOff) return;
    int index = WriterStatus::heldByCurrentThread();
    WriterStatus& writer = WriterStatus::at(index);
    const WriterRecord& record = writerRecord(index);
    std::string trackPath;
    bool dataSession = false;
    // A copy is compared with the source drive's raw device, and any index from 0 up names that
    // drive. A negative index means the order's own first track; if there is none, or it cannot be
    // verified, the step ends before the writer's state changes.
    if (sourceIndex >= 0) {
        trackPath = writerRecord(sourceIndex).rawDevice;
    } else {
        std::optional<std::string> first = firstOrderTrack();
        if (!first) return;
        trackPath = *first;
        dataSession = isDirectory(trackPath);
        if (!isVerifiable(dataSession, trackPath)) return;
    }
    // Reset before the state changes, so that nobody watching sees "verifying" with the percentage
    // of the step before.
    writer.percent.store(0);
    writer.state.store(writerVerifying);
    infoText("HINT", "verifying");
    // When the flag is false the reload is skipped once and the flag set again, so the next
    // verification ejects and loads the disc first.
    if (reloadNeeded_) {
        eject();
        load();
    } else {
        reloadNeeded_ = true;
    }
    int readSpeed = config.getActiveInt(record.keyPrefix + ".CD");
    if (!config.getActiveBoolean("simulation")) {
        try {
            // A failure here is only logged and the comparison below still runs, so its outcome
            // alone decides. In simulation this read is left out.
            runReadcd(toolSetup("readcd", true), record.address, readSpeed, config.getActiveValue("spoolDir"), index);
        } catch (const Exception& e) {
            Log::write(2, "run_readcd(): " + e.message());
        }
    }
    OrderSink sink(*this, &writer);
    // The tool compares the files of local clients that were written, not
    // what their names lead to by now.
    std::shared_ptr<PinnedFiles> pinned;
    // Declared outside the condition so that the descriptors stay open until runVerify() returns.
    // Copies and plain tracks pass an empty list.
    if (dataSession) pinned = pinLocalFiles(trackPath);
    // The disc's files, the default files among them, are also read against
    // the manifest written with them.
    runVerify(toolSetup("verify", true), readSpeed, trackPath, record.rawDevice, dataSession, sink,
              pinned ? pinned->descriptors() : std::vector<int>(), dataSession && !manifestPath_.empty());
}

// ---------------------------------------------------------------- image to the client

void Server::readOrderTracks() {
    // Emptied first, so that a failing check leaves no tracks of an earlier order behind.
    orderTracks_.clear();
    // Every track that was sent is on the disc, or there is no disc.
    session().checkTracks();
    // The session walks its tracks with a position of its own. Copying the paths here lets later
    // steps use them repeatedly without disturbing it.
    for (std::optional<std::string> track = session().firstTrack(); track; track = session().nextTrack())
        orderTracks_.push_back(*track);
}

// Answers from the list that readOrderTracks() filled. Before that call, or with no tracks, it is
// nullopt, which imageRequest() and run_cdrecord() report as an empty session.
std::optional<std::string> Server::firstOrderTrack() const {
    if (orderTracks_.empty()) return std::nullopt;
    return orderTracks_.front();
}

void Server::createISOImage() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    readOrderTracks();
    ImageRequest request = imageRequest(true);
    Log::write(2, "Server::createISOImage() " + request.sessionDir);
    // The client gets the progress lines of a real recording, although no writer is taken and no
    // disc awaited.
    infoText("HINT", "writer reserved");
    infoText("HINT", "CD detected");
    infoText("HINT", "making image");
    // Sectors go out only from the owner's thread with the client still connected; otherwise the
    // image is built but its bytes are dropped.
    ClientImageSink sink(*this, socket_->getFd(), !offline_ && Thread::currentThread() == owner_);
    long sectors = 0;
    try {
        sectors = streamImage(toolSetup("mkisofs", true), request, config.getActiveInt("transferLimitMB"), sink);
        // Sends the last piece, usually smaller than flushBytes. If this write fails, the buffer
        // is already empty, so the handler below sends nothing twice.
        sink.flush();
    } catch (...) {
        sink.flushQuietly();
        throw;
    }
    Log::write(3, "sectors = " + std::to_string(sectors));
    Log::write(3, "image complete");
}
