/*
 * Checks how splitConfigLine cuts one raw line into a name and a value, using a table of inputs
 * with the pair expected from each.
 */
#include <gtest/gtest.h>

#include "config/ConfigLine.h"

namespace {

struct LineCase {
    const char* line;
    const char* name;
    const char* value;
};

TEST(ConfigLine, Syntax) {
    // Blanks and equal signs between name and value count as one separator, but later ones belong
    // to the value: cdrecordArgs=-v  -dao=x keeps its second equal sign. A # starts a comment only
    // in the first column.
    const LineCase cases[] = {
        {"portNo=12411\n", "portNo", "12411"},
        {"portNo 12411\n", "portNo", "12411"},
        {"portNo = 12411\n", "portNo", "12411"},
        {"portNo==\t= 12411", "portNo", "12411"},
        {"  \tportNo\t12411 \t\n", "portNo", "12411"},
        {"organization = The  Burning Shop  \n", "organization", "The  Burning Shop"},
        {"cdrecordArgs=-v  -dao=x\n", "cdrecordArgs", "-v  -dao=x"},
        {"debug\n", "debug", ""},
        {"debug =  \n", "debug", ""},
        {"# a comment = here\n", "", ""},
        {"#portNo=1\n", "", ""},
        {"  # not a comment\n", "#", "not a comment"},
        {"\n", "", ""},
        {"   \t\n", "", ""},
        {"", "", ""},
        {"=value\n", "", "value"},
    };
    for (const auto& c : cases) {
        ConfigLine line = splitConfigLine(c.line);
        EXPECT_EQ(line.name, c.name) << "line <" << c.line << ">";
        EXPECT_EQ(line.value, c.value) << "line <" << c.line << ">";
    }
}

TEST(ConfigLine, EmptyOnlyWithoutNameAndValue) {
    EXPECT_TRUE(splitConfigLine("# comment\n").empty());
    EXPECT_TRUE(splitConfigLine("  \n").empty());
    // A value without a name still counts as content.
    EXPECT_FALSE(splitConfigLine("=value\n").empty());
    EXPECT_FALSE(splitConfigLine("debug\n").empty());
}

}  // namespace
