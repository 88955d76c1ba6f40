// Session storage over a throw-away spool: uploads from a pipe (also cut
// off half-way), placeholder files, links and the link check, and names
// that try to leave the session.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "store/Session.h"
#include "store/Store.h"
#include "StoreTestSupport.h"

namespace {

// Turns the outcome of an action into a string, so that one EXPECT_EQ checks both that it threw
// and what it said. An action that throws nothing yields the marker text and fails the comparison
// readably; an exception that is not an Exception passes through and ends the test.
std::string message(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.message();
    }
    return "(no exception)";
}

// Sets up two sibling directories: "spool", where the store works, and "export", which stands for
// data outside it. No store exists yet after construction, so a test can adjust the settings
// before it calls open().
class SessionTest : public ::testing::Test {
protected:
    SessionTest() {
        ::mkdir((dir / "spool").c_str(), 0700);
        ::mkdir((dir / "export").c_str(), 0700);
        writeFile(dir / "export/keep.txt", "export data");
        ::mkdir((dir / "export/sub").c_str(), 0700);
        writeFile(dir / "export/sub/inner.txt", "inner");
    }
    // Has to run before a test touches the session, as both pointers start out null. User "anna"
    // and name "cd" give the directory "anna-cd" that the paths below rely on.
    void open(StoreSettings s) {
        store = std::make_unique<Store>(std::move(s));
        session = store->createSession(waiter, "anna", "cd", false);
    }
    void open() { open(testSettings(dir / "spool")); }
    // Pads the number to three digits, so track(1) ends in "anna-cd/track001". A data track is
    // that directory itself; for a track kept as one file the caller appends the suffix, as in
    // track(3) + ".iso".
    std::string track(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "/spool/anna-cd/track%03d", n);
        return dir.path() + name;
    }
    // Everything outside the session is as the test made it.
    void expectExportUntouched() const {
        EXPECT_EQ(readFile(dir / "export/keep.txt"), "export data");
        EXPECT_EQ(readFile(dir / "export/sub/inner.txt"), "inner");
        // Where "lnk/x" would land if a write followed the link to the export directory.
        EXPECT_FALSE(exists(dir / "export/x"));
        EXPECT_FALSE(exists(dir / "evil"));
        // Where "../../evil" would land, counted from track001: one step up is the session, two
        // are the spool.
        EXPECT_FALSE(exists(dir / "spool/evil"));
    }

    TempDir dir;
    FakeWaiter waiter{7};
    // Members are destroyed in reverse order, so the session closes while its store, the waiter
    // and the directory still exist. Keep this order when adding members.
    std::unique_ptr<Store> store;
    std::unique_ptr<Session> session;
};

TEST_F(SessionTest, AFileThatDidNotArriveWholeIsNotInTheSession) {
    open();
    const int64_t before = store->status().sizeInKBytes;
    // Promises 100000 bytes but closes the pipe after 50000, so the upload fails with half of its
    // data already written.
    PipeFeed feed(std::string(100000, 'd'), 50000);
    InputStream input(feed.fd(), 4096);
    EXPECT_EQ(message([&] { session->putFile("big.bin", input, 100000, 0644, 1000); }), "unexpected end of inStream");
    EXPECT_FALSE(session->hasOpenFile());
    EXPECT_EQ(session->files(), 0);
    EXPECT_EQ(session->size(), 0);
    EXPECT_FALSE(exists(track(1) + "/big.bin"));
    EXPECT_FALSE(exists(dir / "spool/anna-cd/Kilnserver.upload"));
    EXPECT_LE(store->status().sizeInKBytes, before + 1) << "the dropped bytes are no longer counted";

    // Until its end a file has no name in the session; a file sent again
    // replaces the old one and is counted once.
    PipeFeed next("hello" "again!");
    // Both uploads of small.txt read from this one stream, 5 bytes and then 6. The second is right
    // only if the first took exactly its own length.
    InputStream nextInput(next.fd(), 4096);
    session->putFileStart("small.txt");
    session->putFileContinue(nextInput, 5);
    // The bytes collect in Kilnserver.upload in the session directory, and putFileEnd gives them
    // their name in the track. That is why a broken upload can be dropped without a trace.
    EXPECT_FALSE(exists(track(1) + "/small.txt"));
    EXPECT_TRUE(exists(dir / "spool/anna-cd/Kilnserver.upload"));
    session->putFileEnd(0600, 1000);
    session->putFile("small.txt", nextInput, 6, 0600, 1000);
    EXPECT_EQ(readFile(track(1) + "/small.txt"), "again!");
    EXPECT_EQ(session->files(), 1);
    // 6 and not 11: the 5 bytes of the replaced file are taken off again.
    EXPECT_EQ(session->size(), 6);

    // A second start closes the first file; a connection that ends with a
    // file still open leaves nothing of it.
    session->putFileStart("first");
    session->putFileContinue("abc", 3);
    session->putFileStart("open.txt");
    EXPECT_EQ(readFile(track(1) + "/first"), "abc");
    session->putFileContinue("xyz", 3);
    // Destroying the session stands for the end of the connection. It drops the open file and
    // writes the final counts to the info file.
    session.reset();
    EXPECT_FALSE(exists(track(1) + "/open.txt"));
    EXPECT_FALSE(exists(dir / "spool/anna-cd/Kilnserver.upload"));
    // The two files are small.txt with 6 bytes and first with 3; 9 bytes round up to 1 KB. The 3
    // bytes of open.txt do not count.
    EXPECT_EQ(readFile(dir / "spool/anna-cd/Kilnserver.info"), "sizeInKBytes=1\nfiles=2\ntracks=1\n");
}

TEST_F(SessionTest, AFullSpoolLeavesNoPartOfTheFile) {
    StoreSettings s = testSettings(dir / "spool");
    s.maxMBytesInSpoolDir = 1;
    open(s);
    // Twice the spool maximum of 1 MB, followed by a marker. The marker can be read next only if
    // the refused upload was consumed to its full announced length.
    PipeFeed feed(std::string(2 * 1048576, 'f') + "NEXT");
    InputStream input(feed.fd(), 65536);
    EXPECT_EQ(message([&] { session->putFile("big", input, 2 * 1048576, 0644, 1000); }), "out of disk space");
    // Five zeroed bytes for a read of four, so the text stays terminated for EXPECT_STREQ.
    char rest[5] = {};
    EXPECT_EQ(input.read(rest, 0, 4), 4);
    EXPECT_STREQ(rest, "NEXT");
    EXPECT_FALSE(exists(track(1) + "/big"));
    EXPECT_FALSE(exists(dir / "spool/anna-cd/Kilnserver.upload"));
    EXPECT_EQ(session->size(), 0);
    EXPECT_LE(store->status().sizeInKBytes, 1024) << "the space is free again";
    // A later upload shows that the store really works on after the refusal, beyond what its
    // counters say.
    PipeFeed small("fits");
    InputStream smallInput(small.fd(), 4096);
    session->putFile("small", smallInput, 4, 0644, 1000);
    EXPECT_EQ(readFile(track(1) + "/small"), "fits");
}

TEST_F(SessionTest, TheSessionLimitRefusesTheCrossingWriteAndKeepsTheProtocolInStep) {
    StoreSettings s = testSettings(dir / "spool");
    s.maxMBytesPerSession = 1;
    open(s);
    // The first file is exactly 1 MB, the session limit, and the second one byte more. The marker
    // behind them shows where the stream stands afterwards.
    PipeFeed feed(std::string(1048576, 'a') + std::string(1048577, 'b') + "NEXT");
    InputStream input(feed.fd(), 65536);
    // Reaching the limit exactly is allowed; only a write that goes past it is refused.
    session->putFile("fits", input, 1048576, 0644, 1000);
    EXPECT_EQ(message([&] { session->putFile("too-big", input, 1048577, 0644, 1000); }), "session to big");
    char rest[5] = {};
    EXPECT_EQ(input.read(rest, 0, 4), 4);
    EXPECT_STREQ(rest, "NEXT");

    // Starting a file costs no space, so this succeeds even in a full session. The limit is
    // checked when data is written, where a single byte is now too much.
    session->putFileStart("one-more");
    EXPECT_EQ(message([&] { session->putFileContinue("x", 1); }), "session to big");
    EXPECT_EQ(session->size(), 1048576);
    EXPECT_FALSE(session->hasOpenFile()) << "the file that could not grow is dropped";
    EXPECT_FALSE(exists(track(1) + "/one-more"));
    EXPECT_FALSE(exists(track(1) + "/too-big"));
}

TEST_F(SessionTest, FilesModesTimesAndPlaceholders) {
    open();
    session->putFileStart("first.txt");
    session->putFileContinue("12345", 5);
    session->putFileStart("second.txt");  // closes the first as it is
    session->putFileContinue("abc", 3);
    session->putFileEnd(0604, 1234567);
    struct stat info;
    ASSERT_EQ(::stat((track(1) + "/first.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 5);
    // The first file was closed by the next putFileStart, without a putFileEnd of its own, so it
    // must not pick up the time given for the second.
    EXPECT_NE(info.st_mtime, 1234567);
    ASSERT_EQ(::stat((track(1) + "/second.txt").c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions for comparison.
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(info.st_mtime, 1234567);
    EXPECT_EQ(message([&] { session->putFileContinue("x", 1); }), "no open file");

    std::string header = "///... 50 note *";
    // The header has 16 bytes and the requested size is 50, so 34 zero bytes have to follow.
    session->writeFile("dummy", header, 50, 0644, 1000);
    std::string dummy = readFile(track(1) + "/dummy");
    EXPECT_EQ(dummy, header + std::string(50 - header.size(), '\0'));
    // first.txt, second.txt and dummy.
    EXPECT_EQ(session->files(), 3);

    // Uploading over a directory replaces the whole tree.
    session->makeDirectory("tree/deep", 1000);
    session->putFileStart("tree");
    session->putFileEnd(-1, 0);
    // Asks lstat, so that a link would show up as a link and not as the file it points to.
    ASSERT_EQ(::lstat((track(1) + "/tree").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));

    session->removeFile("second.txt");
    EXPECT_FALSE(exists(track(1) + "/second.txt"));
    // Removing a name that does not exist is no error, but its parent directory "not" is created
    // on the way.
    session->removeFile("not/there");
    EXPECT_TRUE(exists(track(1) + "/not")) << "missing parents are made first";
}

TEST_F(SessionTest, LinksAreNeverWrittenThrough) {
    open();
    // One link leads to a directory and one to a file, because a name can meet a link in the
    // middle of its path or as its last part.
    session->addLink("lnk", dir / "export");
    session->addLink("file", dir / "export/keep.txt");
    EXPECT_EQ(session->links(), 2);
    EXPECT_TRUE(isLink(track(1) + "/lnk"));

    struct Attempt {
        const char* what;
        std::function<void()> action;
    };
    // Every entry has to fail before it changes anything. The removal names a file that really
    // exists behind the link, so following the link would delete export data and show in the check
    // below.
    const Attempt attempts[] = {
        {"put through a link", [&] { session->putFileStart("lnk/x"); }},
        {"put over a link", [&] { session->putFileStart("file"); }},
        {"mkdir through a link", [&] { session->makeDirectory("lnk/x", 1000); }},
        {"remove through a link", [&] { session->removeFile("lnk/sub/inner.txt"); }},
        {"link through a link", [&] { session->addLink("lnk/x", "/etc/passwd"); }},
    };
    for (const Attempt& a : attempts) EXPECT_EQ(message(a.action), "file name contains link") << a.what;
    expectExportUntouched();

    // A directory the session made and wrote into, then replaced by a link,
    // is looked at again: nothing goes through the link.
    session->makeDirectory("was/dir", 1000);
    session->putFileStart("was/dir/f");
    session->putFileEnd(-1, 0);
    // The link takes the place of the whole "was" tree. Anything remembered about "was/dir" being
    // a proper directory is now out of date, and the name would resolve to export/dir.
    session->addLink("was", dir / "export");
    for (const Attempt& a : {Attempt{"put", [&] { session->putFileStart("was/dir/x"); }},
                             Attempt{"mkdir", [&] { session->makeDirectory("was/dir", 1000); }},
                             Attempt{"remove", [&] { session->removeFile("was/sub/inner.txt"); }}})
        EXPECT_EQ(message(a.action), "file name contains link") << a.what << " through a replaced directory";
    EXPECT_FALSE(exists(dir / "export/dir"));
    expectExportUntouched();

    // Removing a tree that holds links removes the links, not their targets.
    session->makeDirectory("d", 1000);
    session->addLink("d/out", dir / "export/sub");
    // Removal descends into "d" but has to unlink "out" itself; descending into it would empty
    // export/sub.
    session->removeFile("d");
    EXPECT_FALSE(exists(track(1) + "/d"));
    expectExportUntouched();

    // Removing the whole session does the same.
    session.reset();
    // The session is closed first because the store refuses to remove one that is still active.
    store->removeSession("anna-cd");
    EXPECT_FALSE(exists(dir / "spool/anna-cd"));
    expectExportUntouched();
}

TEST_F(SessionTest, NamesThatLeaveTheSessionAreRefused) {
    open();
    struct Case {
        std::string name;
        const char* error;
    };
    // A bare ".." counts as "/../" although it has no slashes around it, and a ".." behind a
    // harmless first part is found too. The byte C0 cannot occur in valid UTF-8, and control
    // characters and the empty name are refused with the same message.
    const Case cases[] = {
        {"../../evil", "file name contains /../"},
        {"a/../../../evil", "file name contains /../"},
        {"..", "file name contains /../"},
        {"\xC0\xAE\xC0\xAE/evil", "invalid file name"},
        {"bad\nname", "invalid file name"},
        {"", "invalid file name"},
    };
    // Each name goes through all four ways of changing the track, since each of them has to apply
    // the check by itself.
    for (const Case& c : cases) {
        EXPECT_EQ(message([&] { session->putFileStart(c.name); }), c.error) << c.name;
        EXPECT_EQ(message([&] { session->makeDirectory(c.name, 0); }), c.error) << c.name;
        EXPECT_EQ(message([&] { session->removeFile(c.name); }), c.error) << c.name;
        EXPECT_EQ(message([&] { session->addLink(c.name, "/etc/passwd"); }), c.error) << c.name;
    }
    PipeFeed feed("xyz" "NEXT");
    InputStream input(feed.fd(), 4096);
    // The name is refused before anything is stored, yet the 3 announced bytes are still taken
    // from the stream.
    EXPECT_EQ(message([&] { session->putFile("../evil", input, 3, 0644, 0); }), "file name contains /../");
    char rest[5] = {};
    EXPECT_EQ(input.read(rest, 0, 4), 4);
    EXPECT_STREQ(rest, "NEXT") << "the refused file's bytes are skipped";
    // A leading "/" stays inside the track.
    session->putFileStart("/abs.txt");
    session->putFileEnd(-1, 0);
    EXPECT_TRUE(exists(track(1) + "/abs.txt"));
    expectExportUntouched();
}

TEST_F(SessionTest, TracksOfServerFilesAndCompanionFiles) {
    open();
    writeFile(dir / "export/disc.iso", std::string(4096, 'i'));
    // The server's file is not copied: the track is a link to it, and takes number 1.
    session->addTrackFromFile(dir / "export/disc.iso", "iso");
    EXPECT_TRUE(isLink(track(1) + ".iso"));

    // Data sent next goes into a new data track, never through the link.
    session->putFileStart("f");
    session->putFileEnd(-1, 0);
    // Track 1 is a link to a file and cannot hold "f", so a data track with the next number is
    // opened by itself.
    EXPECT_TRUE(exists(track(2) + "/f"));

    session->newTrack("image");
    // One stream for all the tracks below: 3000 bytes of image, 4 + 4 bytes for the companion
    // file, and 4 bytes for a track that will ask for 100.
    PipeFeed feed(std::string(3000, 'x') + "infoMORE" + "lost");
    InputStream input(feed.fd(), 4096);
    session->storeTrack(input, 3000);
    EXPECT_FALSE(exists(track(3) + ".iso")) << "a track has its name only once it is complete";
    session->finishTrack();
    EXPECT_EQ(readFile(track(3) + ".iso"), std::string(3000, 'x'));
    // An "inf" file belongs to the track before it and shares its number, so it becomes
    // track003.inf and the track count stays at 3.
    session->newTrack("inf");
    session->storeTrack(input, 4);
    session->finishTrack();
    // Reopens the track just finished, so that the next storeTrack appends: "info" becomes
    // "infoMORE".
    session->continueTrack();
    session->storeTrack(input, 4);
    session->finishTrack();
    EXPECT_EQ(readFile(track(3) + ".inf"), "infoMORE");
    EXPECT_EQ(session->tracks(), 3);

    // A continuation that breaks off takes its whole track with it, and
    // the next track takes its number.
    session->newTrack("iso");
    // A finished track of zero bytes gives continueTrack something to reopen. While it is being
    // continued it loses its name again, as the next check shows.
    session->storeTrack(input, 0);
    session->finishTrack();
    session->continueTrack();
    EXPECT_FALSE(exists(track(4) + ".iso"));
    // Only the 4 bytes "lost" remain in the pipe, so the stream ends long before 100.
    EXPECT_EQ(message([&] { session->storeTrack(input, 100); }), "unexpected end of inStream");
    EXPECT_FALSE(exists(track(4) + ".iso"));
    EXPECT_EQ(session->tracks(), 3);
    EXPECT_FALSE(exists(dir / "spool/anna-cd/Kilnserver.track"));
    // 3000 bytes of image and 8 of companion file. The linked disc, the empty "f" and the 4 bytes
    // of the broken track add nothing.
    EXPECT_EQ(session->size(), 3008);
    session->checkTracks();

    // Appending to a track that is a link is refused, and the bytes skipped.
    session->firstTrack();
    PipeFeed more("abcdNEXT");
    InputStream moreInput(more.fd(), 4096);
    // The current track is now number 1, the link, and appending would write into the server's own
    // file.
    EXPECT_EQ(message([&] { session->continueTrack(); }), "no track to continue");
    // No track is open after the refusal, but the client sends its data all the same, so
    // storeTrack consumes the 4 bytes before it reports the error.
    EXPECT_EQ(message([&] { session->storeTrack(moreInput, 4); }), "cannot store track");
    char rest[5] = {};
    EXPECT_EQ(moreInput.read(rest, 0, 4), 4);
    EXPECT_STREQ(rest, "NEXT");
    EXPECT_EQ(readFile(dir / "export/disc.iso"), std::string(4096, 'i'));
}

}  // namespace
