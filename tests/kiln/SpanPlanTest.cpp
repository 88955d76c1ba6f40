/*
 * Tests how a tree of files is spread over several discs and how the discs are named. treeOf turns
 * short path and sector pairs into tree entries, planSpan packs them, and unitsOf reduces the
 * result to the unit names that the tables compare. Besides the expected units, each plan is
 * checked for rules that hold for any tree. File sizes are chosen around the room of 100 sectors,
 * so that being off by one sector changes the result.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "SpanPlan.h"
#include "base/Exception.h"

using namespace kiln;

namespace {

// "dir/" for a directory, else a file of `sectors` sectors.
std::vector<TreeEntry> treeOf(const std::vector<std::pair<std::string, long long>>& items) {
    std::vector<TreeEntry> tree;
    for (const auto& [path, sectors] : items) {
        TreeEntry e;
        // The trailing slash only marks a directory and is cut from the stored path. An item must
        // not be empty, since back() needs a character.
        e.directory = path.back() == '/';
        e.remotePath = e.directory ? path.substr(0, path.size() - 1) : path;
        e.localPath = "/src/" + e.remotePath;
        e.size = sectors * kSpanSector;
        tree.push_back(e);
    }
    return tree;
}

std::vector<std::vector<std::string>> unitsOf(const std::vector<SpanDisc>& discs) {
    std::vector<std::vector<std::string>> units;
    for (const SpanDisc& d : discs) units.push_back(d.units);
    return units;
}

// 64 fixed sectors and no reserve: a disc of 164 sectors has room for 100.
constexpr long long kDisc = 164;

TEST(SpanPlan, PacksWholeDirectoriesOntoFewDiscs) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, long long>> tree;
        std::vector<std::vector<std::string>> units;
    };
    // Worked sizes: 59 + 1 and 39 + 1 fill the 100 sectors exactly. The directory keep needs 3 +
    // 21 + 21 = 45, which does not fit beside big and small with 71 + 6 = 77. The directory d
    // would need 3 + 61 + 61 + 31 = 156, so it is split, and d/x and d/z share a disc with 3 + 61
    // + 31 = 95.
    const Case cases[] = {
        {"all on one disc", {{"a", 10}, {"d/", 0}, {"d/b", 20}}, {{"a", "d/"}}},
        // Each file takes one sector more for its records, a directory three.
        {"largest first, then into the first disc with room",
         {{"a", 59}, {"b", 39}, {"c", 59}, {"d", 39}}, {{"a", "b"}, {"c", "d"}}},
        {"a directory that fits stays whole",
         {{"big", 70}, {"keep/", 0}, {"keep/x", 20}, {"keep/y", 20}, {"small", 5}},
         {{"big", "small"}, {"keep/"}}},
        {"a directory too large for one disc is split below",
         {{"d/", 0}, {"d/x", 60}, {"d/y", 60}, {"d/z", 30}}, {{"d/x", "d/z"}, {"d/y"}}},
    };
    for (const Case& c : cases) {
        std::vector<TreeEntry> tree = treeOf(c.tree);
        std::vector<SpanDisc> discs = planSpan(tree, kDisc, 0, "CD-R");
        EXPECT_EQ(unitsOf(discs), c.units) << c.what;
        // Every file on exactly one disc, its directories with it, no disc over.
        std::multiset<std::string> files;
        for (const SpanDisc& d : discs) {
            EXPECT_LE(d.sectors, kDisc) << c.what;
            std::set<std::string> held;
            for (size_t i : d.entries) held.insert(tree[i].remotePath);
            for (size_t i : d.entries) {
                if (!tree[i].directory) files.insert(tree[i].remotePath);
                std::string path = tree[i].remotePath;
                // Walks up through the parents: for "a/b/c" it looks for "a/b" and then "a" on the
                // same disc.
                for (size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
                    EXPECT_TRUE(held.count(path.substr(0, slash))) << c.what << ": " << path;
                    // With slash at 0, slash - 1 would wrap round to the largest value and rfind
                    // would start again from the end of the path.
                    if (slash == 0) break;
                }
            }
        }
        std::multiset<std::string> expected;
        for (const TreeEntry& e : tree)
            if (!e.directory) expected.insert(e.remotePath);
        // A multiset keeps duplicates, so a file placed on two discs fails here just as a missing
        // one does.
        EXPECT_EQ(files, expected) << c.what;
    }
}

TEST(SpanPlan, AFileLargerThanOneDiscIsRefusedByName) {
    std::vector<TreeEntry> tree = treeOf({{"ok", 10}, {"sub/", 0}, {"sub/huge", 100}});
    try {
        planSpan(tree, kDisc, 0, "CD-R");
        FAIL() << "no refusal";
    } catch (const Exception& e) {
        // The file needs 100 + 1 sectors and the room is 100, so both sizes print as 0.2 MB
        // although the file is too large.
        EXPECT_EQ(e.message(), "sub/huge is larger than one disc (0.2 MB; a CD-R of the set holds 0.2 MB)");
    }
    // The reserve for the manifests counts against the room.
    EXPECT_NO_THROW(planSpan(treeOf({{"f", 99}}), kDisc, 0, "CD-R"));
    // 99 + 1 sectors fill the room exactly, so a reserve of a single sector is enough to refuse
    // the file.
    EXPECT_THROW(planSpan(treeOf({{"f", 99}}), kDisc, 1, "CD-R"), Exception);
}

TEST(SpanPlan, VolumeIdsKeepToThirtyTwoCharacters) {
    const struct {
        std::string base;
        size_t disc, count;
        std::string id;
    } cases[] = {
        {"RECORDS", 1, 3, "RECORDS 1 of 3"},
        {std::string(40, 'A'), 12, 12, std::string(23, 'A') + " 12 of 12"},
        {"ABCDEFGHIJKLMNOPQRSTUVWX YZ", 1, 2, "ABCDEFGHIJKLMNOPQRSTUVWX 1 of 2"},  // no blank left at the cut
        // A character of two bytes is never split.
        {std::string(24, 'a') + "\xc3\xa9" + "b", 1, 2, std::string(24, 'a') + " 1 of 2"},
        {"", 2, 3, " 2 of 3"},
    };
    // The base gives way to the number: " 12 of 12" takes 9 of the 32 bytes and leaves 23 for the
    // base. " 1 of 2" leaves 25, where the third case would end in a blank and the fourth in half
    // a character, so both are cut to 24.
    for (const auto& c : cases) {
        EXPECT_EQ(spanVolumeId(c.base, c.disc, c.count), c.id) << c.base;
        EXPECT_LE(spanVolumeId(c.base, c.disc, c.count).size(), 32u);
    }
}

}  // namespace
