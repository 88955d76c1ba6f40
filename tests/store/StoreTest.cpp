// The store over a throw-away spool directory: sessions opened, closed,
// reopened by a new store, waiting in line, and space recovery.
#include <sys/stat.h>
#include <utime.h>

#include <future>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "store/Session.h"
#include "store/Store.h"
#include "StoreTestSupport.h"

namespace {

// Holds the spool directory and the waiting connections, but no store: tests build their own, so
// they can change settings, or destroy one store and open another on the same directory to act out
// a restart.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() { ::mkdir(spool().c_str(), 0700); }
    std::string spool() const { return dir / "spool"; }
    // Returns a fresh copy each time, so a test can change its limits without touching another
    // store's.
    StoreSettings settings() const { return testSettings(spool()); }
    std::string sessionFile(const std::string& dirName, const std::string& name) const {
        return spool() + "/" + dirName + "/" + name;
    }

    // Writes `kilobytes` KB into a new data file of the session.
    static void fill(Session& session, const std::string& name, int kilobytes) {
        session.putFileStart(name);
        // Blocks of exactly 1024 bytes matter because the store rounds every write up to whole
        // kilobytes. This way fill(..., 10) adds exactly 10 to its count.
        std::string block(1024, 'k');
        for (int i = 0; i < kilobytes; ++i) session.putFileContinue(block.data(), 1024);
        session.putFileEnd(-1, 0);
    }

    static std::string message(const std::function<void()>& action) {
        try {
            action();
        } catch (const Exception& e) {
            // Lets the tests compare the text of an expected Exception; other exception types are
            // not caught.
            return e.message();
        }
        return "(no exception)";
    }

    TempDir dir;
    FakeWaiter one{1}, two{2}, three{3}, four{4};
};

TEST_F(StoreTest, SessionSurvivesARestartWithItsCountsAndTrackNumbers) {
    {
        // At the end of this scope the session is destroyed before the store, which writes the
        // final info file that the second half of the test reads.
        Store store(settings());
        auto session = store.createSession(one, "anna", "my-cd", false);
        // The dash in "my-cd" becomes an underscore, which leaves the one between user and session
        // name as the only dash.
        EXPECT_EQ(session->dirName(), "anna-my_cd");
        EXPECT_EQ(readFile(sessionFile("anna-my_cd", "Kilnserver.info")), "sizeInKBytes=0\nfiles=0\ntracks=0\n");

        PipeFeed feed(std::string(1025, 'a') + std::string(3000, 'i'));
        InputStream input(feed.fd(), 4096);
        // No track was started, so the file opens data track 1 by itself, and the missing parents
        // "a" and "a/b" are created.
        session->putFile("a/b/c.txt", input, 1025, 0640, 1000000);
        EXPECT_EQ(session->newTrack("ISO"), 2);
        session->storeTrack(input, 3000);
        session->finishTrack();
        // The current track is a finished image and cannot hold a directory, so data track 3 is
        // opened for it. That is why the next newTrack returns 4.
        session->makeDirectory("empty/dir", 2000000);
        EXPECT_EQ(session->newTrack("dir"), 4);

        EXPECT_EQ(store.status().openSessions, 1);
        EXPECT_EQ(store.status().sessionsTotal, 1);
        EXPECT_EQ(store.status().sizeInKBytes, 2 + 3);  // each write rounds up on its own
    }
    const std::string track1 = spool() + "/anna-my_cd/track001";
    struct stat info;
    ASSERT_EQ(::stat((track1 + "/a/b/c.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 1025);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtime, 1000000);
    ASSERT_EQ(::stat((track1 + "/a/b").c_str(), &info), 0);
    // Parents created on the way get 0700, whatever mode the file itself was sent with.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((spool() + "/anna-my_cd/track004/empty/dir").c_str(), &info), -1)
        << "a directory goes into the current data track";
    ASSERT_EQ(::stat((spool() + "/anna-my_cd/track003/empty/dir").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 2000000);
    // The info file rounds the total once: 1025 + 3000 = 4025 bytes make 4 KB, where the running
    // store had counted 2 + 3 = 5.
    EXPECT_EQ(readFile(sessionFile("anna-my_cd", "Kilnserver.info")), "sizeInKBytes=4\nfiles=1\ntracks=4\n");

    // A new store on the same directory, as after a restart.
    Store store(settings());
    EXPECT_EQ(store.status().sessionsTotal, 1);
    // The new store starts from the sizes in the info files, so its count drops from 5 to 4.
    EXPECT_EQ(store.status().sizeInKBytes, 4);
    EXPECT_EQ(store.listSessions("anna", 100), std::vector<std::string>{"my_cd"});
    EXPECT_TRUE(store.listSessions("bob", 100).empty());
    EXPECT_EQ(store.getSessionInfo("anna", "my-cd"), (SessionInfo{1, 4, 4}));

    auto session = store.createSession(two, "anna", "my-cd", false);
    EXPECT_EQ(session->files(), 1);
    EXPECT_EQ(session->tracks(), 4);
    // The info file holds kilobytes only, so a reopened session has 4096 bytes where 4025 were
    // written.
    EXPECT_EQ(session->size(), 4 * 1024);
    EXPECT_EQ(store.status().sessionsTotal, 1);
    EXPECT_EQ(session->newTrack("image"), 5);
    EXPECT_EQ(*session->currentTrack(), spool() + "/anna-my_cd/track005.iso");

    std::vector<std::string> walked;
    // The walk starts at the lowest number and ends when nextTrack has nothing more to give.
    for (auto track = session->firstTrack(); track; track = session->nextTrack()) walked.push_back(*track);
    // track005.iso was never stored: an order takes the tracks that are whole.
    EXPECT_EQ(walked, (std::vector<std::string>{track1, spool() + "/anna-my_cd/track002.iso",
                                                spool() + "/anna-my_cd/track003", spool() + "/anna-my_cd/track004"}));
}

// After a crash the info file says what was there when the session was last
// closed, and uploads under way left their files: the first store of a run
// brings both into agreement with the disk.
TEST_F(StoreTest, TheFirstStoreMendsSessionsLeftByACrash) {
    // The session is built by hand, file by file, so that the disk and the info file can disagree
    // in known ways.
    const std::string session = spool() + "/anna-cd";
    ::mkdir(session.c_str(), 0700);
    ::mkdir((session + "/track001").c_str(), 0700);
    ::mkdir((session + "/track001/sub").c_str(), 0700);
    writeFile(session + "/track001/a", std::string(1000, 'a'));
    writeFile(session + "/track001/sub/b", std::string(2000, 'b'));
    ::symlink("/etc/passwd", (session + "/track001/link").c_str());
    writeFile(session + "/track002.iso", std::string(4096, 'i'));
    writeFile(session + "/track002.inf", "x");
    // Remains of an unfinished file and an unfinished track. Their 1200 bytes must not enter the
    // mended size.
    writeFile(session + "/Kilnserver.upload", std::string(500, 'p'));
    writeFile(session + "/Kilnserver.track", std::string(700, 't'));
    writeFile(session + "/Kilnserver.info", "sizeInKBytes=0\nfiles=0\ntracks=0\n");
    const std::string intact = spool() + "/anna-intact";
    ::mkdir(intact.c_str(), 0700);
    // This session already agrees with its info file: 10 bytes are 1 KB, in one track. Mending has
    // to leave the same text behind.
    writeFile(intact + "/track001.iso", std::string(10, 'i'));
    writeFile(intact + "/Kilnserver.info", "sizeInKBytes=1\nfiles=0\ntracks=1\n");
    const std::string forged = spool() + "/anna-forged";
    ::mkdir(forged.c_str(), 0700);
    // The track number is the largest 32-bit int, so counting on from it would overflow. The
    // directory holds no tracks, and the disk decides.
    writeFile(forged + "/Kilnserver.info", "sizeInKBytes=1\nfiles=0\ntracks=2147483647\n");

    StoreSettings s = settings();
    // The temporary store is gone at the end of the statement, before the mending one opens the
    // same directory.
    Store(s).status();  // not the first store of a run: nothing is touched
    EXPECT_TRUE(exists(session + "/Kilnserver.upload"));
    s.mendSessions = true;
    Store store(s);
    EXPECT_FALSE(exists(session + "/Kilnserver.upload"));
    EXPECT_FALSE(exists(session + "/Kilnserver.track"));
    // 1000 + 2000 + 4096 + 1 = 7097 bytes, rounded up once to 7 KB. The files are "a" and "sub/b";
    // the link is not counted as a file, and track002.inf shares the number of track002.iso.
    EXPECT_EQ(readFile(session + "/Kilnserver.info"), "sizeInKBytes=7\nfiles=2\ntracks=2\n");
    EXPECT_EQ(readFile(intact + "/Kilnserver.info"), "sizeInKBytes=1\nfiles=0\ntracks=1\n");
    EXPECT_EQ(readFile(forged + "/Kilnserver.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
    // 7 for the first session, 1 for the intact one and 0 for the forged one.
    EXPECT_EQ(store.status().sizeInKBytes, 8);
    auto reopened = store.createSession(one, "anna", "cd", false);
    EXPECT_EQ(reopened->files(), 2);
    // Numbering goes on behind track002, the highest track on disk.
    EXPECT_EQ(reopened->newTrack("iso"), 3);
}

TEST_F(StoreTest, ReopenAfterACrashNeverReusesATrackNumber) {
    {
        Store store(settings());
        auto session = store.createSession(one, "anna", "cd", false);
        session->newTrack("dir");
        session->newTrack("dir");
    }
    // An info file that lags behind the disk, as after a crash.
    writeFile(sessionFile("anna-cd", "Kilnserver.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
    // This store does not mend, so the info file still says zero tracks when the session is
    // opened.
    Store store(settings());
    auto session = store.createSession(one, "anna", "cd", false);
    // Going by the info file this would be 1 and collide with track001. The number has to come
    // from the directories on disk.
    EXPECT_EQ(session->newTrack("dir"), 3);
}

TEST_F(StoreTest, OpenSessionsAndNamesTakenByOtherFiles) {
    Store store(settings());
    auto first = store.createSession(one, "anna", "cd", false);
    EXPECT_EQ(message([&] { store.createSession(two, "anna", "cd", false); }), "The session ID is already active.");
    // An open session still writes into its directory, so removal is refused until it is closed.
    EXPECT_EQ(message([&] { store.removeSession("anna-cd"); }), "Cannot remove an active session.");

    // Two ways a name can be taken: by an ordinary file, and by a directory without an info file,
    // which is therefore not a session.
    writeFile(spool() + "/anna-file", "not a session");
    ::mkdir((spool() + "/anna-plain").c_str(), 0700);
    EXPECT_EQ(message([&] { store.createSession(two, "anna", "file", false); }), "Cannot get session directory.");
    // Asked to replace, and refused all the same: replacing must not delete a directory that is
    // not a session.
    EXPECT_EQ(message([&] { store.createSession(two, "anna", "plain", true); }), "Cannot get session directory.");

    // The failed attempts left no place in line behind: two more sessions fit.
    auto second = store.createSession(two, "anna", "cd2", false);
    // The test settings allow three open sessions. Had a failed attempt kept its place, this call
    // would wait forever instead of returning.
    auto third = store.createSession(three, "bob", "cd", false);
    EXPECT_EQ(store.status().openSessions, 3);
    // The file and the plain directory in the spool are not counted as sessions.
    EXPECT_EQ(store.status().sessionsTotal, 3);
    third.reset();
    store.removeSession("bob-cd");
    EXPECT_FALSE(exists(spool() + "/bob-cd"));
    EXPECT_EQ(store.status().sessionsTotal, 2);
}

TEST_F(StoreTest, ReplaceStartsEmptyAndSubtractsTheOldSize) {
    Store store(settings());
    {
        auto session = store.createSession(one, "anna", "cd", false);
        fill(*session, "f", 10);
        session->newTrack("dir");
    }
    EXPECT_EQ(store.status().sizeInKBytes, 10);
    // The last argument asks for replacement: the old tracks are deleted, and the 10 KB they held
    // leave the store's count before the session starts again at zero.
    auto session = store.createSession(one, "anna", "cd", true);
    EXPECT_EQ(session->files(), 0);
    EXPECT_EQ(session->tracks(), 0);
    EXPECT_FALSE(exists(spool() + "/anna-cd/track001"));
    EXPECT_EQ(store.status().sizeInKBytes, 0);
    EXPECT_EQ(store.status().sessionsTotal, 1);
}

TEST_F(StoreTest, AThirdConnectionWaitsInLineUntilASlotIsFree) {
    StoreSettings s = settings();
    s.maxOpenSessions = 2;
    Store store(s);
    auto a = store.createSession(one, "anna", "a", false);
    auto b = store.createSession(two, "bob", "b", false);

    // createSession blocks inside FakeWaiter::waitForService until its rank is low enough, so it
    // needs a thread of its own.
    auto waiting = std::async(std::launch::async, [&] { return store.createSession(three, "carl", "c", false); });
    // The fourth joins the line only behind the third, so the third's ranks are known.
    while (three.ranks().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto cancelled = std::async(std::launch::async, [&] { return store.createSession(four, "dora", "d", false); });
    while (four.ranks().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both places are taken, so the third must still be waiting after 50 ms.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    four.cancelled = true;
    // The waiter returns 1, createSession turns that into an exception on its thread, and get()
    // rethrows it here.
    EXPECT_EQ(message([&] { cancelled.get(); }), "Waiting for session cancelled.");

    a.reset();
    auto c = waiting.get();
    EXPECT_EQ(c->dirName(), "carl-c");
    // Ranks count from zero and include the open sessions: behind a and b the third has rank 2,
    // and once a closes it has rank 1. With two places rank 1 is good enough, so the wait ends
    // there.
    EXPECT_EQ(three.ranks(), (std::vector<int>{2, 1}));
    EXPECT_EQ(store.status().openSessions, 2);

    // The cancelled connection is out of line: a new one gets in once b closes.
    b.reset();
    FakeWaiter five(5);
    auto e = store.createSession(five, "eve", "e", false);
    // Only c is ahead, with rank 0. A leftover entry of the cancelled connection would give rank 2
    // and an endless wait.
    EXPECT_EQ(five.ranks(), (std::vector<int>{1}));
}

TEST_F(StoreTest, EveryWriteIsCountedInWholeKilobytes) {
    Store store(settings());
    // A plain file outside the spool is enough, as the store counts whatever is written through
    // it, wherever the descriptor leads.
    UniqueFd file(::open((dir / "plain").c_str(), O_WRONLY | O_CREAT, 0600));
    std::string bytes(2049, 'b');
    struct Case {
        int length;
        int64_t kilobytes;
    };
    // The values sit on both sides of a boundary: 1024 bytes are one kilobyte, 1025 already two,
    // 2049 three, and an empty write costs nothing.
    for (Case c : {Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{2049, 3}, Case{0, 0}}) {
        // Taken anew for each case, because the total keeps growing from one write to the next.
        int64_t before = store.status().sizeInKBytes;
        store.write(file.get(), bytes.data(), c.length);
        EXPECT_EQ(store.status().sizeInKBytes - before, c.kilobytes) << c.length;
    }
    EXPECT_EQ(message([&] { store.write(-1, "x", 1); }), "bad file descriptor");
}

TEST_F(StoreTest, TheLeastRecentlyUsedClosedSessionMakesRoom) {
    StoreSettings s = settings();
    s.maxMBytesInSpoolDir = 1;  // 1024 KB
    Store store(s);
    for (auto [name, kb, age] : {std::tuple{"old", 600, 3000}, std::tuple{"mid", 300, 2000}}) {
        auto session = store.createSession(one, "anna", name, false);
        fill(*session, "f", kb);
        // Closed before its time is set: creating or removing entries in a directory updates its
        // modification time and would undo the backdating below.
        session.reset();
        // The directory's time decides which session was used last, so "old" is put 3000 seconds
        // back and "mid" 2000.
        struct utimbuf times = {std::time(nullptr) - age, std::time(nullptr) - age};
        ::utime((spool() + "/anna-" + name).c_str(), &times);
    }
    EXPECT_EQ(store.status().sizeInKBytes, 900);

    auto current = store.createSession(one, "anna", "new", false);
    // 900 + 200 would be 1100 KB, above 1024. Removing "old" with its 600 is enough, so "mid"
    // stays and 300 + 200 = 500 remain.
    fill(*current, "f", 200);
    EXPECT_FALSE(exists(spool() + "/anna-old"));
    EXPECT_TRUE(exists(spool() + "/anna-mid"));
    EXPECT_EQ(store.status().sizeInKBytes, 500);
    EXPECT_EQ(store.status().sessionsTotal, 2);

    // 500 + 600 is 1100 again. Without the 300 of "mid" it comes to 200 + 600 = 800.
    fill(*current, "g", 600);  // crosses the maximum again: "mid" goes too
    EXPECT_FALSE(exists(spool() + "/anna-mid"));
    EXPECT_EQ(store.status().sizeInKBytes, 800);

    // Only the open session is left: nothing more can be removed, and the
    // refused write is not counted.
    current->putFileStart("h");
    // One block of 400 KB, so a single write would bring the 800 to 1200, and it is refused as a
    // whole.
    std::string block(400 * 1024, 'x');
    EXPECT_EQ(message([&] { current->putFileContinue(block.data(), static_cast<int>(block.size())); }),
              "out of disk space");
    EXPECT_EQ(store.status().sizeInKBytes, 800);
    EXPECT_EQ(current->size(), 800 * 1024);
    EXPECT_TRUE(exists(spool() + "/anna-new"));
}

TEST_F(StoreTest, ImageFilesOnTheSpoolFileSystemLowerTheMaximum) {
    StoreSettings s = settings();
    s.imageOnTheFly = false;
    s.maxMBytesInSpoolDir = 100;
    s.maxMBytesPerSession = 10;
    s.imageFiles = {spool() + "/cdimage0.iso", spool() + "/cdimage1.iso"};
    Store store(s);
    // Each of the two image files may grow as large as a session, 10 MB, so 20 of the 100 MB are
    // set aside and 81920 KB are left.
    EXPECT_EQ(store.status().maxSizeInKBytes, (100 - 2 * 10) * 1024);
    // The constructor creates the image files, so an unusable path shows up at start and not at
    // the first burn.
    EXPECT_TRUE(exists(spool() + "/cdimage0.iso"));

    s.imageFiles = {dir / "missing/cdimage0.iso"};
    EXPECT_EQ(message([&] { Store broken(s); }), "can't create imageFile");
    // The image path is still bad too, so the message also shows that the spool directory is
    // checked first.
    s.spoolDir = dir / "nowhere";
    EXPECT_EQ(message([&] { Store broken(s); }), "spoolDir does not exist");
}

TEST_F(StoreTest, ReservedSpaceThatCannotBeFreedRefusesWrites) {
    StoreSettings s = settings();
    // In kilobytes this is 2 to the power of 40, more than 32 bits hold, so the comparison with
    // the free space has to be done in 64 bits.
    s.reservedMBytes = 1 << 30;  // a petabyte: more than any test disk holds
    Store store(s);
    auto session = store.createSession(one, "anna", "cd", false);
    session->putFileStart("f");
    // The session and the spool are far below their own limits; the reserve alone refuses this
    // byte.
    EXPECT_EQ(message([&] { session->putFileContinue("x", 1); }), "out of disk space");
}

TEST_F(StoreTest, WritesWaitWhileAWriterWrites) {
    std::atomic<int> polls{0};
    // The first call gives 1 < 2, busy, and the second 2 < 2, free, so the write should pause
    // exactly once.
    Store store(settings(), [&] { return ++polls < 2; });  // busy on the first look only
    UniqueFd file(::open((dir / "plain").c_str(), O_WRONLY | O_CREAT, 0600));
    auto start = std::chrono::steady_clock::now();
    store.write(file.get(), "x", 1);
    // Only a lower bound is checked, so a slow machine cannot make the test fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(polls.load(), 2);
}

TEST_F(StoreTest, RemoveSessionsDropsAClosedSessionFromDisk) {
    StoreSettings s = settings();
    s.removeSessions = true;
    Store store(s);
    {
        // Closing the session at the end of this scope is what deletes it; no call to
        // removeSession is needed.
        auto session = store.createSession(one, "anna", "cd", false);
        fill(*session, "f", 3);
    }
    EXPECT_FALSE(exists(spool() + "/anna-cd"));
    EXPECT_EQ(store.status().sessionsTotal, 0);
    EXPECT_EQ(store.status().sizeInKBytes, 0);
}

}  // namespace
