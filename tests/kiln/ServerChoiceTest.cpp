/*
 * Tests how a server's load is read from its status document and how one server is picked from
 * several loads. twoWriters builds the JSON text, document parses it, and loadFor turns the result
 * and a medium into a ServerLoad. The choice itself is tested apart from JSON, with loads written
 * by hand, and so is the parsing of host lists. The tests share no state.
 */
#include "ServerChoice.h"

#include <gtest/gtest.h>

namespace {

using kiln::ServerLoad;

// EXPECT_TRUE reports a parse failure but does not stop the test, so an empty value is returned
// instead of dereferencing an empty optional.
json::Value document(const std::string& text) {
    std::optional<json::Value> parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Value{};
}

// Two writers: 1 writes CDs, 2 CDs and DVDs.
std::string twoWriters(const char* state1, const char* state2, int waiting1, int waiting2, bool out1 = false) {
    // Builds a queue of n entries numbered from 1: two give [{"position":1},{"position":2}], none
    // gives [].
    auto line = [](int n) {
        std::string items;
        for (int i = 0; i < n; ++i) items += std::string(i ? "," : "") + "{\"position\":" + std::to_string(i + 1) + "}";
        return "[" + items + "]";
    };
    return std::string("{\"writers\":[") + "{\"media\":\"CD-R, CD-RW\",\"state\":\"" + state1 +
           "\",\"outOfService\":" + (out1 ? "true" : "false") + "}," +
           "{\"media\":\"CD-R, CD-RW, DVD-R, DVD+R\",\"state\":\"" + state2 + "\",\"outOfService\":false}]," +
           "\"queues\":[{\"writer\":1,\"waiting\":" + line(waiting1) + "},{\"writer\":2,\"waiting\":" +
           line(waiting2) + "}]}";
}

TEST(ServerChoice, LoadOfADocument) {
    struct Case {
        std::string document;
        std::string medium;
        bool freeWriter;
        int line;
    };
    // Line is the shortest queue among fitting writers, plus one for the disc being written. In
    // the third case writer 1 would give 2 + 1 = 3 and writer 2 gives 1 + 1 = 2, so 2 is expected.
    // It is 0 with a free writer and -1 when no writer takes the medium.
    const Case cases[] = {
        {twoWriters("free", "free", 0, 0), "CD-R", true, 0},
        {twoWriters("writing", "free", 0, 0), "CD-R", true, 0},
        {twoWriters("writing", "reserved", 2, 1), "CD-R", false, 2},
        {twoWriters("free", "writing", 0, 3), "DVD+R", false, 4},
        {twoWriters("free", "free", 0, 0), "DVD-RW", false, -1},
        // A writer out of service counts for nothing.
        {twoWriters("free", "writing", 0, 0, true), "CD-RW", false, 1},
        // "CD-R" is not "CD-RW".
        {"{\"writers\":[{\"media\":\"CD-RW\",\"state\":\"free\"}],\"queues\":[]}", "CD-R", false, -1},
    };
    for (const Case& c : cases) {
        ServerLoad load = kiln::loadFor(document(c.document), c.medium);
        EXPECT_TRUE(load.reachable);
        EXPECT_EQ(load.freeWriter, c.freeWriter) << c.document << " " << c.medium;
        EXPECT_EQ(load.line, c.line) << c.document << " " << c.medium;
    }
    // Valid JSON without a list of writers still counts as unreachable.
    EXPECT_FALSE(kiln::loadFor(document("{\"server\":{}}"), "CD-R").reachable);
}

TEST(ServerChoice, FreeWriterFirstThenShortestLine) {
    ServerLoad gone;
    ServerLoad busy{true, false, 3};
    ServerLoad shorter{true, false, 1};
    ServerLoad free{true, true, 0};
    // The line of -1 is smaller than any real one, so a plain minimum would wrongly prefer this
    // server to busy.
    ServerLoad none{true, false, -1};
    EXPECT_EQ(kiln::chooseServer({busy, free}), 1u);
    EXPECT_EQ(kiln::chooseServer({free, free}), 0u);
    EXPECT_EQ(kiln::chooseServer({busy, shorter, gone}), 1u);
    EXPECT_EQ(kiln::chooseServer({gone, busy}), 1u);
    EXPECT_EQ(kiln::chooseServer({none, busy}), 1u);
    EXPECT_FALSE(kiln::chooseServer({gone, none}));
    EXPECT_FALSE(kiln::chooseServer({}));
}

TEST(ServerChoice, ServerLists) {
    std::vector<kiln::ServerAddress> list;
    ASSERT_TRUE(kiln::parseServerList("a:12411, b,c:99", list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].host, "a");
    EXPECT_EQ(list[1].host, "b");
    EXPECT_EQ(list[1].port, 12411);
    EXPECT_EQ(list[2].port, 99);
    for (const char* bad : {"", ",", "a:12411,", "a:x", "a,,b"}) {
        // Starts with one element to show that a refused list leaves the caller's vector as it
        // was.
        std::vector<kiln::ServerAddress> untouched(1);
        EXPECT_FALSE(kiln::parseServerList(bad, untouched)) << bad;
        EXPECT_EQ(untouched.size(), 1u);
    }
}

}  // namespace
