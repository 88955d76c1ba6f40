// Server: the handler of one command connection. It greets the client,
// applies the connection limit and then reads one command per line, answering
// every command with exactly one "OK " or "ERR " line, with any number of
// information lines before it.
//
// Thread safety: a handler belongs to the connection thread that created it
// (the owner thread). Worker threads of a multi-copy order may call recording
// steps on it; information lines and cancellation polling happen only on the
// owner thread. The shared bookkeeping is in Connections (its own lock).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/CommandInput.h"
#include "protocol/CommandLine.h"
#include "protocol/Options.h"
#include "protocol/PeerSlots.h"
#include "base/Thread.h"
#include "store/SessionQueue.h"

class WriterQueues;
class Session;
class Socket;
class Store;
class LocalComparison;
class PinnedFiles;
struct CdWriteOptions;
struct ImageRequest;
struct ToolSetup;

class Server : public ServiceWaiter {
public:
    // Size of the command buffer: a line holds at most 1023 bytes.
    static constexpr int lineBufferSize = 1024;
    static constexpr int workerFlagCount = 100;

    // `carryOver`: bytes already read from the connection that belong to the
    // command stream (those behind the keyword line of a hand-off).
    explicit Server(Socket* socket, std::string carryOver = {});
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The admission step, then the command step until the quit flag is set.
    void run();

    // Replies. OK and ERR answer the open command; information and numbered
    // lines are sent only from the owner thread while the client is online.
    void ok(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void err(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void errText(std::string_view text);
    void okText(std::string_view text);
    void info(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void infoText(std::string_view tag, std::string_view text);
    void numbered(int code, std::string_view text, int logLevel);
    // The line numbered() sends, without logging or sending it: for callers
    // that group many lines into one write.
    std::string numberedLine(int code, std::string_view text) const;

    // One copy of a multi-copy order, run beside the connection's own
    // thread. It shares the handler and writes only its own done flag.
    class Worker : public Thread {
    public:
        Worker(Server* handler, int32_t index) : handler_(handler), index_(index) {}
        void run() override;

    private:
        Server* handler_;  // borrowed: the handler waits for the done flag
        int32_t index_;
    };

    // The copy worker of an order; the recording flows provide it.
    virtual void copyWorker(int32_t index);
    // Done flag number index modulo 100.
    void setWorkerDone(int32_t index, bool done);
    bool isWorkerDone(int32_t index) const;

    // Polls for a "cancel" line while a long operation runs.
    bool isCommandCancelled();

    // Checks used by the commands.
    void checkLogin() const;
    void checkSession() const;
    static void checkPath(std::string_view path);

    // Virtual operations of the handler chain; the DVD-capable handlers
    // replace several of them.
    virtual void checkDVDSize();
    virtual void checkMediumSupport(const std::string& medium);
    virtual void writeDVD();
    virtual void reportFeatures();

    // Waiting in line (for a session slot or a writer): tells the client its
    // rank with HINT lines and reads its answers through the cancel filter.
    // 0 once the order's rank is within allowedRank, non-zero when the
    // client cancelled or left.
    int waitForService(const RankedQueue& queue, int allowedRank, int order) override;
    int waitForService(WriterQueues& queues, int allowedRank, int order);
    // The wait of both; with leaveWhenOrderFails the wait also ends as soon
    // as another copy of the same order has failed or was cancelled.
    int waitInLine(const RankedQueue& queue, int allowedRank, int order, bool leaveWhenOrderFails);
    // The cancel filter: reads the client's answers while an order waits.
    // True when the wait must end.
    bool filterCancel(bool inputArrived);
    // The numbered lines 199 that describe every writer to a waiting client.
    virtual void reportWriterStates();

    // The end of an order: the "sessions" and "CDinfos" lines, and the error
    // mail after a failure.
    void writeOrderLog(const std::string& kind, const std::string& result);
    // The next output file name for an outside tool of this connection.
    std::string nextToolLogName();

    // ---- recording orders (OrderSteps.cpp, MediumChecks.cpp, BurnCommands.cpp)
    // Waits in the writer queues and makes the current thread the owner of
    // the writer it gets. Throws "waiting for writer cancelled".
    void reserveDevice(int32_t order);
    // After a reservation: until an acceptable disc is in the writer.
    // Throws "reservation cancelled" / "reservation timeout".
    void waitForMedium();
    bool noDisc(bool ejectWhenEmpty);
    void atip();
    void msinfo();
    virtual bool readTOC();
    // True to write on the disc in the writer; false after refusing and
    // ejecting it.
    virtual bool isMediumOK();
    void eject();
    void load();
    virtual void run_cdrecordBlank(const std::string& mode);
    void run_mkisofs();
    // With a sector limit (a disc of a set): the builder's measure of the
    // image against it, before anything is written.
    void checkImageSize();
    void run_cdrecord();
    void run_cdrecordCopy(int sourceIndex);
    void run_cdrdaoCopy(int sourceIndex);
    // Compares the written disc with the session (or, for a copy, with the
    // source drive's disc); the client may cancel it.
    void verify(int sourceIndex = -1);
    // "createImage": the session as an image to the client.
    void createISOImage();

    // State seen by tests and by later command groups.
    int32_t connectionNumber() const override { return connectionNumber_; }
    int32_t protocolLevel() const { return options_.protocolLevel; }
    bool isLoggedIn() const { return passwordHash_ != unknown; }
    const std::string& userID() const { return userID_; }
    const std::string& peerName() const { return peerName_; }
    // Who holds a reservation, as the writer states show it: "user@peer".
    std::string holderName() const { return userID_ + "@" + peerName_; }
    bool quitRequested() const { return quit_; }

    static constexpr const char* unknown = "unknown";
    // Whether the command table holds the word (any letter case).
    static bool isKnownCommand(std::string_view name);

protected:
    struct Command;
    using Words = protocol::CommandWords;

    // One pass of the command loop.
    void commandStep();
    void dispatch();
    void admission();
    // Waits for the next command line. False when the connection sent
    // nothing for the idle time while it held nothing that may not be cut
    // off (the client is told and the connection ends).
    bool awaitCommand();
    // Reads the client's next line into lineStr_ (cleared first). A line
    // that fills the buffer and goes on is read to its end and marked
    // lineTooLong_, so that no piece of it is taken for a line of its own.
    // False at the end of input.
    bool readClientLine();
    // Whether the connection holds work an idle close would break: an
    // upload in progress or a writer.
    bool holdsWork() const;
    static const Command* findCommand(std::string_view name);
    // Writes a reply line, or keeps it with the gathered ones.
    void sendLine(const std::string& line);
    void sendGathered();
    // Before the connection is read: gathered replies go out unless more
    // input is waiting already.
    void beforeRead();
    bool mayInform(std::string_view tag) const;
    void writeConnectionLog();
    void answer(const char* tag, std::string_view text);
    // Holds the writer index to show in numbered lines, -1 when none.
    virtual int heldWriterIndex() const;

    // Command handlers.
    void cmdNothing(const Words&);
    void cmdSystem(const Words&);
    void cmdUser(const Words&);
    void cmdSetProtocol(const Words&);
    void cmdLogin(const Words&);
    // A failed password check: logged, delayed, and after maxLoginFailures
    // of them the connection ends (once the answer is sent).
    void passwordFailed(std::string_view what, const std::string& user);
    void cmdChangePassword(const Words&);
    void cmdNewAccount(const Words&);
    void cmdQuit(const Words&);
    void cmdTakeBack(const Words&);
    void cmdCloseSession(const Words&);
    void cmdResetOptions(const Words&);
    void cmdNotAvailable(const Words&);
    // Option and order commands.
    void cmdSetOption(const Words&);
    void cmdBlank(const Words&);
    void cmdBurnSession(const Words&);
    void cmdBurnCopy(const Words&);
    void cmdCreateImage(const Words&);
    // "checkDisc N": the disc in writer N against its manifest (DiscCheckOrder.cpp).
    void cmdCheckDisc(const Words&);
    // The copies of one order on the writer this thread reserved.
    void writeCopies();
    // A tool run's program and, with withLog, the next numbered output log.
    ToolSetup toolSetup(std::string_view tool, bool withLog);
    // The image of the open session: for the held writer, or for the client.
    ImageRequest imageRequest(bool forClient);
    // The linked files of local clients in the data track `trackDir`,
    // checked and opened for a tool that reads the track.
    std::shared_ptr<PinnedFiles> pinLocalFiles(const std::string& trackDir);
    CdWriteOptions writeOptions(int writerIndex);
    // The track files of the open session, read once on the handler's
    // thread when an order starts: its copy workers share them (a Session
    // belongs to one thread).
    void readOrderTracks();
    std::optional<std::string> firstOrderTrack() const;
    // With the manifest option: writes MANIFEST.sha256 at the top of the
    // order's data track, sends its lines to the client and keeps its digest
    // for the order log (OrderManifest.cpp).
    void makeManifest();
    // Takes the manifest out of the session again once its order has ended,
    // so that a later order of the session without one gets none (nor a stale one).
    void forgetManifest();
    // Whether a copy worker of the running order has failed, which ends
    // the waits of the others.
    bool orderFailed();
    // The options the cancel filter may change while an order runs, read
    // under optionsLock_ (copy workers read them on their own threads).
    std::string mediumTypeOption() const;
    std::string acceptKeyOption() const;
    bool rejectEmptyCDOption() const;
    bool rejectWithoutUserIDOption() const;
    bool burnOfflineOption() const;
    // The order kind of the session ("S", "A", "I", "D", "?").
    std::string orderKind();

    // Session commands.
    void cmdNewSession(const Words&);
    void cmdOpenSession(const Words&);
    void openSession(const Words&, bool replace);
    void cmdGetSessionInfo(const Words&);
    void cmdListSessions(const Words&);
    void closeSession();
    // File commands.
    void cmdMkdir(const Words&);
    void cmdPutFile(const Words&);
    void cmdPutFileStart(const Words&);
    void cmdPutFileContinue(const Words&);
    void cmdPutFileEnd(const Words&);
    void cmdPutDummy(const Words&);
    void cmdPutTrack(const Words&);
    void cmdRemove(const Words&);
    // Export directory.
    void cmdLinkFile(const Words&);
    void cmdLinkTrack(const Words&);
    void cmdList(const Words&);
    void cmdStat(const Words&);
    void sendMD5Lines(const std::string& source, const std::string& sessionPath);
    // Projects.
    void cmdSaveProject(const Words&);
    void cmdLoadProject(const Words&);
    void cmdListProjects(const Words&);
    std::string projectPath(const std::string& name) const;

    // The handler's file operations: start a file of the session (with a
    // local path the client may offer the server's own copy), append `size`
    // bytes of upload data (answering the command itself), close the file.
    virtual void fileStart(const std::string& path, const std::string& localPath);
    virtual void fileContinue(int64_t size);
    virtual void fileEnd(int mode, time_t time);
    // The local comparison's file becomes a recorded link of the session;
    // false (nothing linked, the reason logged) when that cannot be done.
    bool linkLocalFile(LocalComparison& comparison);
    // The local comparison ends without a link (`why` is logged): the
    // session file gets the bytes that matched and `length` more; then
    // `remaining` upload bytes are copied into it, or, with a mode other
    // than keepFileOpen, it is closed with that mode and time.
    static constexpr int keepFileOpen = -2;
    void storeInsteadOfLink(const std::string& why, const char* piece, int length, int64_t remaining, int mode,
                            time_t time);

    // Upload data comes through input_, so that bytes carried over from the
    // connection's first request come first.
    int readData(char* buffer, int length);
    void readDataFully(char* buffer, int length);
    void skipData(int64_t size);
    // `size` upload bytes into the session's open file.
    void copyDataToFile(int64_t size);
    // `size` upload bytes as content of the session's current track.
    void storeTrackData(int64_t size);

    Store& store();
    Session& session() const;
    void removeTemporarySession();

    // Keeps the unknown command line in logDir (a few per connection).
    void saveLineStr();
    // A command's failure in the log, at level 1 for the first ones only.
    void logCommandError(const std::string& text);
    void logCommand(Words& words);

    // Worker done flags of a multi-copy order.
    std::unique_ptr<std::atomic<unsigned char>[]> workerDone_;
    Thread* owner_ = nullptr;
    int32_t connectionNumber_ = 0;
    time_t connectionStart_ = 0;
    time_t sessionOpenTime_ = 0;
    time_t orderStartTime_ = 0;

    Socket* socket_;
    CommandInput input_;
    char lineStr_[lineBufferSize];

    uint32_t announcedBytes_ = 0;
    int32_t openCommands_ = 0;
    // Set by the cancel filter on whichever thread of the order reads the
    // answer, read by all of them.
    std::atomic<bool> offline_{false};
    bool pendingLine_ = false;
    // The line in lineStr_ was longer than the buffer: refused as a whole.
    bool lineTooLong_ = false;
    // Replies of upload commands held back while further commands are
    // waiting in the input (owner thread only).
    static constexpr size_t maxGatheredBytes = 65536;
    bool gathering_ = false;
    std::string gathered_;
    std::string peerName_ = unknown;
    // The user owning the peer's end of a loopback connection, once found.
    std::optional<uid_t> peerUid_;
    // The command connection's claim on its peer address.
    PeerSlots::Slot commandSlot_;

    std::string clientSystem_ = unknown;
    std::string clientVersion_ = unknown;
    std::string clientUser_ = unknown;
    std::string clientHost_ = unknown;
    std::string userID_ = unknown;
    std::string passwordHash_ = unknown;

    bool showCdrecord_ = false;
    bool showMkisofs_ = false;
    Options options_;
    // Guards the fields of options_ that the cancel filter writes during an
    // order (acceptKey, burnOffline, mediumType, rejectEmptyCD,
    // rejectWithoutUserID): the owner thread and the copy workers each run
    // the filter and read these fields while the order's other threads do.
    mutable std::mutex optionsLock_;

    FILE* projectFile_ = nullptr;
    bool quit_ = false;

    // The store the open session belongs to; kept as long as the session.
    std::shared_ptr<Store> store_;
    std::unique_ptr<Session> session_;
    // Directory name of a session removed from disk when the connection ends.
    std::string temporarySession_;
    // The local comparison of the file being uploaded, if any.
    std::unique_ptr<LocalComparison> comparison_;
    // The local links of the open session, counted once and then kept:
    // only this connection adds to them while it holds the session, and a
    // link replaced by an upload only makes the number too high (a file is
    // then copied rather than linked).
    std::optional<int> localLinkCount_;
    int toolLogCounter_ = 0;
    int passwordFailures_ = 0;  // failed password checks of this connection
    int savedLines_ = 0;    // unknown lines kept in logDir by this connection
    int loggedErrors_ = 0;  // command errors logged at level 1

    // The running order. copiesDone_, copiesLeft_ and workerError_ are
    // shared by its copy workers and guarded by the process-wide copies lock.
    int32_t copiesDone_ = 0;
    int32_t copiesLeft_ = 0;
    std::optional<std::string> workerError_;
    std::vector<std::string> orderTracks_;  // written before the workers start
    std::string manifestDigest_;            // of the running order's manifest, or ""
    std::string manifestPath_;              // where that manifest lies in the session
    // The verification opens and closes the tray first unless the DVD
    // writing tool reloaded it.
    bool reloadNeeded_ = true;
};
