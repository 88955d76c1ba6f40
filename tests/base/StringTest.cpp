/*
 * Checks a growable character buffer, the string class that works on top of it, and a few free
 * helpers for booleans, padding and directories. Most tests build an object, change it through one
 * operation and compare the resulting text, length or capacity. Error cases go through a helper
 * that turns an exception into its message, so the wording is part of what is tested. Several
 * tests depend on process-wide state: the count of living buffers, the shared empty string that
 * starts append chains, and the log. Counts are therefore compared with a value read inside the
 * test, and the tests that open the log close it again.
 */
#include "base/String.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestDir.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/StringBuffer.h"

namespace {

// Turns an expected Exception into its message so that it can be compared as text. The marker
// returned when nothing is thrown matches no expected message, so a missing exception fails the
// comparison. Exceptions of other types pass through to the test framework.
std::string thrownMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return "<nothing thrown>";
}

}  // namespace

// ---- StringBuffer -----------------------------------------------------------

TEST(StringBuffer, GrowsLinearlyByItsIncrement) {
    // Starts with capacity 0 and increment 16: the first character makes the capacity 16, the
    // seventeenth makes it 32.
    StringBuffer b(0, 16);
    for (int i = 0; i < 17; ++i) b.append('x');
    EXPECT_EQ(b.length(), 17);
    EXPECT_EQ(b.capacity(), 32);

    StringBuffer big(0, 100);
    // A single append may need several increments at once: 250 characters need three steps of 100.
    big.append(std::string_view(std::string(250, 'y')));
    EXPECT_EQ(big.capacity(), 300);  // three steps of the increment, no doubling
}

TEST(StringBuffer, CharactersAreSignExtended) {
    // Bytes from 0x80 up read as negative numbers: 0xE4 is 228, and 228 - 256 = -28. Code that
    // compares charAt with a value above 127 would never match.
    StringBuffer b(std::string_view("a\xE4\x7F\x80"));
    EXPECT_EQ(b.charAt(0), 'a');
    EXPECT_EQ(b.charAt(1), -28);
    EXPECT_EQ(b.charAt(2), 127);
    EXPECT_EQ(b.charAt(3), -128);
    b.setCharAt(0, 0xFF);
    EXPECT_EQ(b.charAt(0), -1);
    EXPECT_EQ(b.str(), std::string("\xFF\xE4\x7F\x80"));  // the low 8 bits come back
}

TEST(StringBuffer, IndexErrorsNameTheOperationIndexAndLength) {
    StringBuffer b(std::string_view("abc"));
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // The valid indexes for a length of 3 are 0 to 2, so both -1 and 3 must fail. For substring,
    // an end of 3 would be allowed, but 4 is not, and neither is a begin index behind the end.
    const std::vector<Case> cases = {
        {[&] { b.charAt(7); }, "StringBuffer::charAt: index = 7, len = 3"},
        {[&] { b.charAt(-1); }, "StringBuffer::charAt: index = -1, len = 3"},
        {[&] { b.charAt(3); }, "StringBuffer::charAt: index = 3, len = 3"},
        {[&] { b.setCharAt(3, 'x'); }, "StringBuffer::setCharAt: index = 3, len = 3"},
        {[&] { b.substring(3, 2); }, "StringBuffer::substring: beginIndex = 3, endIndex = 2, len = 3"},
        {[&] { b.substring(-1, 2); }, "StringBuffer::substring: beginIndex = -1, endIndex = 2, len = 3"},
        {[&] { b.substring(0, 4); }, "StringBuffer::substring: beginIndex = 0, endIndex = 4, len = 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(thrownMessage(c.call), c.message);
    // All the calls above share this buffer, so this shows that a rejected call, setCharAt
    // included, leaves the text alone.
    EXPECT_EQ(b.str(), "abc");
}

TEST(StringBuffer, Substring) {
    StringBuffer b(std::string_view("abcdef"));
    // Equal indexes give an empty buffer, not an error.
    auto empty = b.substring(2, 2);
    EXPECT_EQ(empty->length(), 0);
    auto middle = b.substring(1, 4);
    EXPECT_EQ(middle->str(), "bcd");
    // The result is allocated to its exact length, 4 - 1 = 3, and not rounded up to the increment.
    EXPECT_EQ(middle->capacity(), 3);
    EXPECT_EQ(middle->increment(), 16);
}

TEST(StringBuffer, InsertsDecimalForms) {
    struct Case {
        int64_t value;
        const char* text;
    };
    // The limits matter because INT32_MIN and INT64_MIN have no positive counterpart in their own
    // type, so a conversion that simply negates would overflow. 5000000000 does not fit into 32
    // bits and would show a narrowing.
    const Case cases[] = {
        {0, "0"},
        {-7, "-7"},
        {1234567, "1234567"},
        {INT32_MIN, "-2147483648"},
        {5000000000LL, "5000000000"},
        {INT64_MIN, "-9223372036854775808"},
        {INT64_MAX, "9223372036854775807"},
    };
    for (const Case& c : cases) {
        // The brackets show that the digits land at index 1 and that the text behind them moves
        // up.
        StringBuffer b(std::string_view("<>"));
        b.insert(1, c.value);
        EXPECT_EQ(b.str(), std::string("<") + c.text + ">");
    }
    StringBuffer small(0, 16);
    // Passes a 32-bit argument, whereas the table above holds 64-bit values, and starts from a
    // buffer without any capacity.
    small.insert(0, static_cast<int32_t>(-42));
    EXPECT_EQ(small.str(), "-42");
}

TEST(StringBuffer, InsertAndRemove) {
    StringBuffer b(std::string_view("held"));
    b.insert(2, 'l');
    EXPECT_EQ(b.str(), "helld");
    // The last two arguments are an offset and a length within the inserted text: two characters
    // from index 2 of "xxHIyy" are "HI".
    b.insert(0, std::string_view("xxHIyy"), 2, 2);
    EXPECT_EQ(b.str(), "HIhelld");
    b.remove(0, 2);
    EXPECT_EQ(b.str(), "helld");
    b.remove(3, 100);  // end beyond the length removes the rest
    EXPECT_EQ(b.str(), "hel");
    // An end before the start is accepted here, unlike in substring, which throws for it.
    b.remove(2, 1);  // nothing to remove
    EXPECT_EQ(b.str(), "hel");
    // The length is 3, so index 5 lies beyond the end. The next call fails on its source range
    // instead: offset 1 plus length 2 exceeds the two characters given.
    EXPECT_THROW(b.insert(5, 'x'), Exception);
    EXPECT_THROW(b.insert(0, std::string_view("ab"), 1, 2), Exception);
}

TEST(StringBuffer, Comparisons) {
    StringBuffer b(std::string_view("Content-Length"));
    EXPECT_TRUE(b.equalsIgnoreCase("content-length"));
    EXPECT_FALSE(b.equals("content-length"));
    EXPECT_TRUE(b.equals("Content-Length"));
    // A text that lacks only the last letter is not equal, so the lengths must agree too.
    EXPECT_FALSE(b.equalsIgnoreCase("content-lengt"));
    EXPECT_TRUE(b.startsWith(""));
    EXPECT_TRUE(b.startsWith("Content"));
    EXPECT_FALSE(b.startsWith("Length"));
    EXPECT_TRUE(b.endsWith("Length"));
    EXPECT_FALSE(b.endsWith("xContent-Length"));  // longer than the buffer
    // The letter t stands at 3, 6 and 12. Searching from 4 skips the first one, and lastIndexOf
    // finds the one at 12.
    EXPECT_EQ(b.indexOf("t", 0), 3);
    EXPECT_EQ(b.indexOf("t", 4), 6);
    EXPECT_EQ(b.indexOf("zz", 0), -1);
    EXPECT_EQ(b.lastIndexOf("t"), 12);
    // An empty text is found at the very end, so the result is the length and not the last valid
    // index.
    EXPECT_EQ(b.lastIndexOf(""), 14);
    EXPECT_EQ(b.lastIndexOf("q"), -1);

    StringBuffer empty(0, 16);
    EXPECT_EQ(empty.indexOf("a", 0), -1);
    EXPECT_EQ(empty.lastIndexOf(""), 0);
}

TEST(StringBuffer, CopyAndAdopt) {
    StringBuffer original(10, 40);
    original.append(std::string_view("abc"));
    StringBuffer copy(original);
    EXPECT_EQ(copy.str(), "abc");
    // The copy takes over the capacity of 10 and the increment of 40, not just the three
    // characters in use.
    EXPECT_EQ(copy.capacity(), 10);
    EXPECT_EQ(copy.increment(), 40);
    copy.append('d');
    EXPECT_EQ(original.str(), "abc");

    // Read after the first two buffers were made, so the expected difference covers only what
    // follows.
    const int32_t before = StringBuffer::existing();
    auto source = std::make_unique<StringBuffer>(std::string_view("adopted"));
    // Adopting takes the text over and destroys the source object, so one more buffer is alive and
    // not two.
    StringBuffer adopter(std::move(source));
    EXPECT_EQ(adopter.str(), "adopted");
    EXPECT_EQ(StringBuffer::existing(), before + 1);  // the source is gone

    // The temporary buffer passed in is gone after the call as well, which keeps the count
    // unchanged.
    adopter.assign(std::make_unique<StringBuffer>(std::string_view("again")));
    EXPECT_EQ(adopter.str(), "again");
    EXPECT_EQ(StringBuffer::existing(), before + 1);
}

// ---- String -----------------------------------------------------------------

TEST(String, NullTextIsShownAsNull) {
    // The cast selects the overload for C strings. A null pointer becomes the visible text
    // "<null>" in the constructor and in append, so callers need no check of their own.
    EXPECT_EQ(String(static_cast<const char*>(nullptr)).str(), "<null>");
    String s("a");
    s.append(static_cast<const char*>(nullptr));
    EXPECT_EQ(s.str(), "a<null>");
    EXPECT_EQ(String::tmp.append(static_cast<const char*>(nullptr)).str(), "<null>");
}

TEST(String, ChainsOnTmpLeaveItEmptyAndAreIndependent) {
    const int32_t before = StringBuffer::existing();
    // An append on tmp does not change tmp but yields a string of its own, which the further
    // appends extend. int64_t is spelled out because 7000000000 does not fit into 32 bits.
    String first = String::tmp.append("copy ").append(3).append(" of ").append(int64_t{7000000000});
    String second = String::tmp.append('x');
    EXPECT_EQ(first.str(), "copy 3 of 7000000000");
    EXPECT_EQ(second.str(), "x");
    EXPECT_EQ(String::tmp.length(), 0);
    EXPECT_STREQ(String::tmp.chars(), "");
    // One buffer per chain.
    EXPECT_EQ(StringBuffer::existing(), before + 2);
}

TEST(String, ChainResultIsTemporaryUntilConsumed) {
    EXPECT_TRUE(String::tmp.append("a").append("b").isTemporary());
    // Building a named string from a chain takes the text but not the temporary mark. String::free
    // depends on that mark to tell scratch strings from ones still in use.
    String named(String::tmp.append("a").append("b"));
    EXPECT_FALSE(named.isTemporary());
    EXPECT_EQ(named.str(), "ab");

    String target("old");
    // Assigning a chain replaces the old text, and the target stays an ordinary string.
    target.assign(String::tmp.append("new ").append(1));
    EXPECT_EQ(target.str(), "new 1");
    EXPECT_FALSE(target.isTemporary());
}

TEST(String, AppendsOnNamedStringChangeItInPlace) {
    String s("n=");
    // Appends on a named string return that same string, so the chain makes no copy.
    String& same = s.append(5).append(',').append(String("x"));
    EXPECT_EQ(&same, &s);
    EXPECT_EQ(s.str(), "n=5,x");
    // Source and target are the same buffer here, so growing it must not spoil the text still to
    // be read.
    s.append(s);  // appending itself doubles the text
    EXPECT_EQ(s.str(), "n=5,xn=5,x");
}

TEST(String, CharsCacheFollowsChanges) {
    String s("abc");
    // The pointer stays the same while the text does not change. After an append or assignment
    // chars() must be called again, since the earlier pointer may no longer be valid.
    const char* first = s.chars();
    EXPECT_STREQ(first, "abc");
    EXPECT_EQ(s.chars(), first);  // built once
    s.append("def");
    EXPECT_STREQ(s.chars(), "abcdef");
    s = String("zz");
    EXPECT_STREQ(s.chars(), "zz");
    s = s;  // self-assignment changes nothing
    EXPECT_STREQ(s.chars(), "zz");
}

TEST(String, SubstringReplaceValueOf) {
    String s("recorder");
    EXPECT_EQ(s.substring(2, 5)->str(), "cor");
    EXPECT_EQ(s.substring(5)->str(), "der");
    EXPECT_FALSE(s.substring(5)->isTemporary());
    // Without a second index the end is the length, 8, so a begin of 9 lies behind it. The message
    // names StringBuffer because the string leaves the range check to its buffer.
    EXPECT_EQ(thrownMessage([&] { s.substring(9); }),
              "StringBuffer::substring: beginIndex = 9, endIndex = 8, len = 8");
    EXPECT_EQ(s.replace('r', '_')->str(), "_eco_de_");
    EXPECT_EQ(String::valueOf(-12)->str(), "-12");
    // 2 to the power of 40 is beyond 32 bits, so the value must pass through unshortened.
    EXPECT_EQ(String::valueOf(int64_t{1} << 40)->str(), "1099511627776");
}

TEST(String, ComparisonsAndKinds) {
    String s("Content-Length");
    EXPECT_TRUE(s.equalsIgnoreCase("content-length"));
    EXPECT_FALSE(s.equals("content-length"));
    EXPECT_TRUE(s.equals(String("Content-Length")));
    EXPECT_EQ(s.compareIgnoreCase("CONTENT-LENGTH"), 0);
    EXPECT_LT(s.compareIgnoreCase("d"), 0);
    // Case is folded before ordering: a plain comparison would put 'C' (67) before 'b' (98) and
    // give a negative result.
    EXPECT_GT(s.compareIgnoreCase("b"), 0);
    EXPECT_EQ(String("").indexOf("a", 0), -1);
    EXPECT_EQ(s.lastIndexOf(""), 14);
    EXPECT_EQ(s.charAt(0), 'C');
    EXPECT_THROW(s.charAt(14), Exception);

    // The kind is asked for by class name, and the name of the base counts as well.
    EXPECT_TRUE(s.instanceOf("String"));
    EXPECT_TRUE(s.instanceOf("Object"));
    EXPECT_FALSE(s.instanceOf("Integer"));
    auto copy = s.toString();
    EXPECT_EQ(copy->str(), "Content-Length");
    // toString hands out a separate object, so the caller's copy does not depend on the original.
    EXPECT_NE(copy.get(), &s);
}

// ---- functions of the module ---------------------------------------------------

TEST(ParseBoolean, AcceptsTheSixWordsInAnyCaseAndTrimmed) {
    struct Case {
        const char* text;
        bool value;
    };
    const Case cases[] = {
        {"1", true},      {"on", true},      {"true", true},    {"TRUE", true},  {" on\t", true},
        {"\t\tOn ", true}, {"0", false},     {"off", false},    {"False", false}, {" OFF ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parseBoolean(c.text), c.value) << c.text;

    // Blanks are trimmed only at the ends, so "o n" fails, as do extra letters and further words.
    // Empty and blank texts are errors too and do not count as false.
    for (const char* bad : {"yes", "", "  ", "o n", "2", "truee", "on x"}) {
        EXPECT_EQ(thrownMessage([&] { parseBoolean(bad); }), "invalid boolean") << '"' << bad << '"';
    }
}

TEST(LeftPad, PadsWithZerosToTheWidth) {
    // The width is a minimum: 7 is filled up to three digits, while 1234 keeps all four.
    EXPECT_EQ(leftPad(7, 3), "007");
    EXPECT_EQ(leftPad(1234, 3), "1234");
    EXPECT_EQ(leftPad(0, 2), "00");
    EXPECT_EQ(leftPad(5, 0), "5");
}

TEST(MakeParentDirectories, CreatesEveryParentButNotTheFile) {
    TestDir dir;
    const std::string file = dir.path() + "/a/b/c/trace.txt";
    makeParentDirectories(file);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // New directories are open to their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(stat(file.c_str(), &st), 0);
    makeParentDirectories(file);  // existing directories are fine
    // Nothing can be created below /proc, so the call fails inside, yet no exception may reach the
    // caller.
    makeParentDirectories("/proc/no/such/place/file");  // errors are ignored
}

// ---- instance counting ----------------------------------------------------

TEST(StringBufferCounting, ReportsEachNewHighOfHundredMoreBuffers) {
    TestDir dir;
    LogSettings settings;
    settings.logDir = dir.path();
    Log::open(settings);

    // Read from the class instead of assumed, because earlier tests in the same process may have
    // raised it.
    const int32_t threshold = StringBuffer::reportThreshold();
    // Shrinking to 50 works only by dropping buffers made here, so the others must number fewer
    // than 50.
    ASSERT_LT(StringBuffer::existing(), 50) << "too many buffers alive to run this test";
    std::vector<std::unique_ptr<StringBuffer>> buffers;
    // Counts all living buffers, not just those in the vector, so the reports can be provoked at
    // an exact number.
    auto growTo = [&](int32_t alive) {
        while (StringBuffer::existing() < alive) buffers.push_back(std::make_unique<StringBuffer>(0, 16));
    };
    auto shrinkTo = [&](int32_t alive) {
        while (StringBuffer::existing() > alive && !buffers.empty()) buffers.pop_back();
    };
    // Reads the log afresh at each call and counts how often the report text occurs.
    auto reports = [&] {
        std::string text = readFile(dir.path() + "/log");
        int n = 0;
        for (size_t at = text.find("StringBuffer: no = "); at != std::string::npos;
             at = text.find("StringBuffer: no = ", at + 1)) {
            ++n;
        }
        return n;
    };

    // Reaching the threshold is still silent; only going above it reports.
    growTo(threshold);
    EXPECT_EQ(reports(), 0);
    growTo(threshold + 1);
    EXPECT_EQ(reports(), 1);
    EXPECT_NE(readFile(dir.path() + "/log").find(" existing = " + std::to_string(threshold + 1) + "\n"),
              std::string::npos);
    // The report raised the threshold by 100, so returning to the same height is not a new high.
    // With a threshold of 100, reports come at 101 and 201, and the next threshold is 300.
    shrinkTo(50);
    growTo(threshold + 1);
    EXPECT_EQ(reports(), 1);
    growTo(threshold + 101);
    EXPECT_EQ(reports(), 2);
    EXPECT_EQ(StringBuffer::reportThreshold(), threshold + 200);
    // The log file lies in the temporary directory, so the log is closed before that directory is
    // removed.
    Log::instance().close();
}

TEST(StringFree, ConsumesTemporariesAndReportsOthers) {
    TestDir dir;
    LogSettings settings;
    settings.logDir = dir.path();
    Log::open(settings);

    // A variable initialised from a single append on tmp still carries the temporary mark, which
    // the test needs. The assertion guards this, since strings built in other ways lose the mark.
    String temporary = String::tmp.append("scratch");
    ASSERT_TRUE(temporary.isTemporary());
    String::free(std::move(temporary));
    // Reading the string after the move is intended: free takes an rvalue but empties only a
    // temporary one. A named string keeps its text and causes a log line instead.
    EXPECT_EQ(temporary.length(), 0);

    String named("keep me");
    String::free(std::move(named));
    EXPECT_EQ(named.str(), "keep me");
    EXPECT_NE(readFile(dir.path() + "/log").find("String::free: non-tmp string: <keep me>"), std::string::npos);
    Log::instance().close();
}
