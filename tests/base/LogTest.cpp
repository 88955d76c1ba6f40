/*
 * Runs Logger on files in a TestDir, with clock and thread number supplied by the tests so that
 * the stamps are predictable. An entry can go two ways: to the file, if logLevel admits it, and to
 * a transcript in memory that takeTranscript() hands out. The tests follow both ways, and also the
 * rotation at midnight, the reopening after an outside rename and the selection of trace entries.
 * LogTest has a Logger of its own, while the ProcessLog tests share the one behind Log's static
 * functions.
 */
#include "base/Log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestDir.h"
#include "base/Exception.h"
#include "base/String.h"

namespace {

// timegm() reads the fields as UTC whatever TZ says. Years count from 1900 and months from 0, so
// December 2026 is stored as 126 and 11.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// Drops the newlines and returns no empty piece after the last one: "a\nb\n" gives two lines and
// an empty text none, so the size is the number of lines in the file.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

// Entry text without the stamp "HHMMSS Tnnnnn Ln ".
std::string body(const std::string& line) {
    // Looks for the level field and cuts after the blank behind it: in "090503 T00007 L1 next" at
    // is 13, blank is 16, and "next" is returned. A line without a stamp, such as "repeated 4
    // times", comes back whole.
    size_t at = line.find(" L");
    if (at == std::string::npos) return line;
    size_t blank = line.find(' ', at + 1);
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

// SetUp() fixes only the surroundings; the log stays closed until a test calls open(), so tests
// can also look at the time before. The clock function reads the member now at each call, which
// lets a test move time by assigning to it.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected stamps are the UTC times given to utc(), so local time has to be UTC too.
        // tzset() makes the C library take up the changed TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        now = utc(2026, 12, 20, 9, 5, 3);
        log.setClock([this] { return now; });
        log.setThreadNumber([] { return 7; });
    }

    void open(int logLevel, bool supportForm = true, const std::string& debug = "") {
        LogSettings settings;
        settings.logLevel = logLevel;
        settings.supportForm = supportForm;
        settings.debug = debug;
        settings.logDir = dir.path();
        log.configure(settings);
        log.open();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(log.isOpen());
    }

    std::string file(const std::string& name = "log") const { return readFile(dir.file(name)); }
    std::vector<std::string> fileLines() const { return lines(file()); }

    TestDir dir;
    time_t now = 0;
    // Declared last and so destroyed first, while dir and the variable that the clock function
    // reads still exist.
    Logger log;
};

}  // namespace

TEST_F(LogTest, EntryStartsWithTimeThreadAndLevel) {
    open(2);
    log.write(2, "writer reserved - waiting for CD");
    EXPECT_EQ(file(), "090503 T00007 L2 writer reserved - waiting for CD\n");

    log.setThreadNumber([] { return 1234567; });  // more than five digits are kept
    log.write(1, "next");
    EXPECT_EQ(fileLines().back(), "090503 T1234567 L1 next");
}

TEST_F(LogTest, NewlinesAreFoldedIntoOneLine) {
    open(1);
    log.write(1, "first\nsecond\nthird");
    ASSERT_EQ(fileLines().size(), 1u);
    EXPECT_EQ(body(fileLines()[0]), "first<br>second<br>third");
}

TEST_F(LogTest, RepeatedEntriesAreCounted) {
    open(1);
    // The first entry is written and the four after it are only counted. The count goes out,
    // without a stamp, when a different entry arrives.
    for (int i = 0; i < 5; ++i) log.write(1, "same");
    log.write(1, "other");
    std::vector<std::string> got = fileLines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(body(got[0]), "same");
    EXPECT_EQ(got[1], "repeated 4 times");
    EXPECT_EQ(body(got[2]), "other");
}

TEST_F(LogTest, RepeatsOfAnEntryNotInTheFileAreNotCountedThere) {
    open(1);
    // Level 4 is above logLevel 1, so none of these reach the file. A line "repeated 2 times"
    // there would refer to an entry the reader cannot find.
    for (int i = 0; i < 3; ++i) log.write(4, "detail");
    log.write(1, "important");
    std::vector<std::string> got = fileLines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(body(got[0]), "important");
}

TEST_F(LogTest, LevelDecidesFileAndTranscript) {
    struct Case {
        int level;
        bool supportForm;
        bool inFile;
        bool inTranscript;
    };
    // At logLevel 1 the file takes level 1 but not 5. The transcript has its own limit, taking 5
    // but not 6, and takes neither level 1 nor 5 when supportForm is off.
    const Case cases[] = {
        {1, true, true, true},   {5, true, false, true},   {6, true, false, false},
        {1, false, true, false}, {5, false, false, false},
    };
    for (const Case& c : cases) {
        Logger one;
        one.setClock([this] { return now; });
        LogSettings settings;
        settings.logLevel = 1;
        settings.supportForm = c.supportForm;
        settings.logDir = dir.path();
        one.configure(settings);
        one.open();
        std::string text = "entry at level " + std::to_string(c.level) + (c.supportForm ? " with" : " without");
        one.write(c.level, text);
        // Closing ends the file but not the transcript, which can still be taken afterwards.
        one.close();
        EXPECT_EQ(file().find(text) != std::string::npos, c.inFile) << text;
        EXPECT_EQ(one.takeTranscript().find(text) != std::string::npos, c.inTranscript) << text;
        std::filesystem::remove(dir.file("log"));
    }
}

TEST_F(LogTest, NothingIsKeptBeforeOpen) {
    log.write(1, "too early");
    EXPECT_EQ(log.takeTranscript(), "");
    open(1);
    log.write(1, "in time");
    EXPECT_EQ(body(fileLines().at(0)), "in time");
}

TEST_F(LogTest, FirstEntryAfterMidnightRotatesTheFile) {
    open(2);
    now = utc(2026, 12, 20, 23, 59, 0);
    log.write(1, "late");
    now = utc(2026, 12, 21, 0, 0, 5);
    // The write itself notices the new date. It closes the old entries with an "End of" line,
    // leaves them in a file named after their own day, the 20th, and puts this entry first in a
    // new file.
    log.write(1, "early");

    const std::string rotated = dir.file("log-20261220.txt");
    std::vector<std::string> old = lines(readFile(rotated));
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(body(old[0]), "late");
    EXPECT_EQ(old[1], "End of " + rotated);
    ASSERT_EQ(fileLines().size(), 1u);
    EXPECT_EQ(fileLines()[0], "000005 T00007 L1 early");

    // A second rotation on the same date takes the next free name.
    now = utc(2026, 12, 20, 23, 30, 0);
    log.write(1, "again late");
    now = utc(2026, 12, 21, 0, 10, 0);
    log.write(1, "again early");
    std::vector<std::string> second = lines(readFile(rotated + "a"));
    // The three lines are "early", "again late" and the end line: setting the clock back to the
    // 20th did not rotate the file, only the step forward to the 21st did.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second.back(), "End of " + rotated + "a");
    EXPECT_EQ(readFile(rotated).find("again"), std::string::npos);
    EXPECT_EQ(body(fileLines().at(0)), "again early");
}

TEST_F(LogTest, NoRotationAtLogLevelOne) {
    open(1);
    now = utc(2026, 12, 20, 23, 0, 0);
    log.write(1, "late");
    now = utc(2026, 12, 21, 0, 1, 0);
    log.write(1, "early");
    EXPECT_FALSE(std::filesystem::exists(dir.file("log-20261220.txt")));
    EXPECT_EQ(fileLines().size(), 2u);
}

TEST_F(LogTest, TraceIsSelectedByDebugSubstring) {
    struct Case {
        int logLevel;
        std::string debug;
        bool written;
    };
    // The name given to trace() is searched for in the debug text, not the other way round:
    // "HTTPRequest Process::start" contains "Process", but "Proc" does not. At logLevel 9 the
    // entry is written even with an empty debug text.
    const Case cases[] = {
        {5, "", false},
        {5, "HTTPRequest", false},
        {5, "HTTPRequest Process::start", true},
        {8, "Proc", false},
        {9, "", true},
    };
    for (const Case& c : cases) {
        Logger one;
        one.setClock([this] { return now; });
        LogSettings settings;
        settings.logLevel = c.logLevel;
        settings.debug = c.debug;
        settings.logDir = dir.path();
        one.configure(settings);
        one.open();
        one.trace("Process", "started cdrecord");
        one.close();
        std::string text = file();
        if (c.written) {
            // Written at the current logLevel, so it always reaches the file.
            EXPECT_NE(text.find(" L" + std::to_string(c.logLevel) + " Process started cdrecord\n"), std::string::npos)
                << c.debug;
        } else {
            EXPECT_EQ(text, "") << c.debug;
        }
        std::filesystem::remove(dir.file("log"));
    }
}

TEST_F(LogTest, TranscriptKeepsHeadThenCutThenRecentEntries) {
    open(1);
    auto entry = [](int i) {
        char text[32];
        snprintf(text, sizeof text, "entry %04d.", i);
        return std::string(text);
    };
    for (int i = 1; i <= 1000; ++i) log.write(5, entry(i));  // transcript only

    std::string transcript = log.takeTranscript();
    EXPECT_EQ(file(), "");
    // Of 1000 entries the first 200 and the last 400 stay, that is 1 to 200 and 601 to 1000. The
    // 400 between them give way to the cut line, which makes 200 + 1 + 400 lines.
    EXPECT_NE(transcript.find(entry(1)), std::string::npos);
    EXPECT_NE(transcript.find(entry(200)), std::string::npos);
    EXPECT_EQ(transcript.find(entry(201)), std::string::npos);
    EXPECT_EQ(transcript.find(entry(600)), std::string::npos);
    EXPECT_NE(transcript.find(entry(601)), std::string::npos);
    EXPECT_NE(transcript.find(entry(1000)), std::string::npos);
    size_t cut = transcript.find("<-- cut -->\n");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_LT(transcript.find(entry(200)), cut);
    EXPECT_GT(transcript.find(entry(601)), cut);
    EXPECT_EQ(lines(transcript).size(), 200u + 1u + 400u);

    // After the take only the head is left; later cuts work on what is there.
    std::string head = log.takeTranscript();
    EXPECT_EQ(lines(head).size(), 200u);
    // These 900 entries overflow the space behind the head again: the oldest, 1001, is lost, the
    // newest is kept, and the head stays unchanged in front.
    for (int i = 1001; i <= 1900; ++i) log.write(5, entry(i));
    std::string later = log.takeTranscript();
    EXPECT_EQ(later.substr(0, head.size()), head);
    EXPECT_NE(later.find("<-- cut -->\n"), std::string::npos);
    EXPECT_EQ(later.find(entry(1001)), std::string::npos);
    EXPECT_NE(later.find(entry(1900)), std::string::npos);
}

TEST_F(LogTest, HeadEndsWithWaitingForRequest) {
    open(1);
    log.write(1, "start");
    log.write(1, "config loaded");
    // This entry closes the head long before 200 entries are reached. The first take returns all
    // five entries; the second returns only the three up to here, because a take removes what
    // follows the head.
    log.write(1, "waiting for request...");
    log.write(1, "request 1");
    log.write(1, "request 2");
    std::string first = log.takeTranscript();
    EXPECT_EQ(lines(first).size(), 5u);
    std::string second = log.takeTranscript();
    ASSERT_EQ(lines(second).size(), 3u);
    EXPECT_EQ(body(lines(second)[2]), "waiting for request...");
}

TEST_F(LogTest, MarkErrorAddsErrorLineEvenWithoutSupportForm) {
    open(1, false);
    log.markError("burn failed");
    EXPECT_EQ(body(fileLines().at(0)), "burn failed");
    // The entry's text is kept out without supportForm, but the marker is not, so the transcript
    // still shows that an error occurred.
    EXPECT_EQ(log.takeTranscript(), "--> error\n");
}

TEST_F(LogTest, NestedWriteFromTheSameThreadIsDropped) {
    open(1);
    // The thread number is asked for inside the write, under the log's lock.
    log.setThreadNumber([this] {
        // The outer write holds the lock here, so a nested call that waited for it would block its
        // own thread for ever. It returns instead, and its text is lost.
        log.write(1, "nested");
        return 3;
    });
    log.write(1, "outer");
    std::vector<std::string> got = fileLines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "090503 T00003 L1 outer");
}

TEST_F(LogTest, ReopenFollowsAnOutsideRotation) {
    open(1);
    log.write(1, "before");
    // A rename does not affect an open descriptor, so without a reopen the next entry would still
    // go to the file now called log.1.
    std::filesystem::rename(dir.file("log"), dir.file("log.1"));
    log.requestReopen();  // what the SIGHUP handler does
    log.write(1, "after");
    EXPECT_NE(file("log.1").find("before"), std::string::npos);
    EXPECT_EQ(file("log.1").find("after"), std::string::npos);
    EXPECT_NE(file().find("after"), std::string::npos);

    std::filesystem::rename(dir.file("log"), dir.file("log.2"));
    log.reopen();
    log.write(1, "direct");
    EXPECT_NE(file().find("direct"), std::string::npos);
}

TEST_F(LogTest, OpenFailures) {
    // The two failures differ: a logDir that was left unset throws, while one that is named but
    // missing leaves the log closed without an exception, and later entries are dropped.
    LogSettings settings;
    log.configure(settings);
    try {
        log.open();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "logDir does not exist");
    }

    settings.logDir = dir.path() + "/missing";
    log.configure(settings);
    EXPECT_NO_THROW(log.open());
    EXPECT_FALSE(log.isOpen());
    log.write(1, "dropped");
    log.reopen();  // nothing to reopen
    EXPECT_FALSE(log.isOpen());
}

TEST_F(LogTest, TrailingSlashesOfLogDirAreRemoved) {
    LogSettings settings;
    settings.logDir = dir.path() + "//";
    log.configure(settings);
    log.open();
    log.write(1, "here");
    EXPECT_NE(file().find("here"), std::string::npos);
}

TEST_F(LogTest, StringEntriesAreConsumed) {
    open(1);
    String text = String::tmp.append("copies: ").append(3);
    log.write(1, std::move(text));
    // The String may be read after the move because write() leaves it empty.
    EXPECT_EQ(text.length(), 0);
    EXPECT_EQ(body(fileLines().at(0)), "copies: 3");
}

TEST(ProcessLog, PrintFormatsAtLevelThree) {
    TestDir dir;
    LogSettings settings;
    settings.logLevel = 3;
    settings.logDir = dir.path();
    Log::open(settings);
    Log::print("command %s from %d", "burnSession", 42);
    Log::printVerbose("not at level 3");
    Log::tracef("Nothing", "%d", 1);
    // The next test uses the same instance, so it is closed here, while dir still exists.
    Log::instance().close();
    std::vector<std::string> got = lines(readFile(dir.file("log")));
    // Only print() got through: the verbose entry needs a higher logLevel than 3, and the trace is
    // not selected.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" L3 command burnSession from 42"), std::string::npos);
}

namespace {
// A signal handler may do only async-signal-safe work, so it asks for the reopen and does nothing
// else.
extern "C" void reopenOnHangup(int) { Log::requestReopen(); }
}  // namespace

TEST(ProcessLog, HangupSignalReopensBeforeTheNextEntry) {
    TestDir dir;
    LogSettings settings;
    settings.logDir = dir.path();
    Log::open(settings);
    struct sigaction action = {}, previous = {};
    action.sa_handler = reopenOnHangup;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &action, &previous), 0);

    Log::write(1, "before rotation");
    std::filesystem::rename(dir.file("log"), dir.file("log.old"));
    // raise() returns after the handler has run, so the request is in place before the next write.
    raise(SIGHUP);
    Log::write(1, "after rotation");
    // Restores the earlier handling, so that later tests in this process do not inherit the
    // handler.
    sigaction(SIGHUP, &previous, nullptr);
    Log::instance().close();

    EXPECT_NE(readFile(dir.file("log.old")).find("before rotation"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("log.old")).find("after rotation"), std::string::npos);
    EXPECT_NE(readFile(dir.file("log")).find("after rotation"), std::string::npos);
}
