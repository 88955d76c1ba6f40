/*
 * Checks how an Exception builds its message from its constructor arguments, and that
 * NoSuchElementException is a type apart from it. A C string in first place is a printf format; a
 * std::string is taken as it stands, with an optional second text kept as the help.
 */
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <string>

TEST(Exception, FormatsPrintfStyleAndKeepsHelp) {
    Exception formatted("cannot bind socket to port %d (%s)", 12411, "busy");
    EXPECT_EQ(formatted.message(), "cannot bind socket to port 12411 (busy)");
    EXPECT_STREQ(formatted.what(), "cannot bind socket to port 12411 (busy)");
    EXPECT_EQ(formatted.help(), "");

    Exception withHelp(std::string("spoolDir does not exist"), "/help/spool.html");
    EXPECT_EQ(withHelp.message(), "spoolDir does not exist");
    EXPECT_EQ(withHelp.help(), "/help/spool.html");

    // Text handed over as std::string is taken literally, '%' included.
    EXPECT_EQ(Exception(std::string("100% full")).message(), "100% full");

    // A C text first always formats, also with a single text argument.
    const std::string name = "/spool/x";
    Exception open("cannot open %s", name.c_str());
    EXPECT_EQ(open.message(), "cannot open /spool/x");
    EXPECT_EQ(open.help(), "");
}

TEST(Exception, FormattedMessageIsCutTo4095Characters) {
    std::string longText(5000, 'x');
    // Of the 5000 characters put through "%s" the last 905 are lost, without any error.
    Exception e("%s", longText.c_str());
    EXPECT_EQ(e.message().size(), 4095u);
    EXPECT_EQ(Exception(longText).message().size(), 5000u);  // plain text is not cut
}

TEST(Exception, NoSuchElementIsNotCaughtAsException) {
    bool caughtAsException = false;
    bool caughtAsNoSuchElement = false;
    try {
        try {
            // The inner handler must let this pass: code that catches Exception does not handle it
            // and needs a second handler.
            throw NoSuchElementException();
        } catch (const Exception&) {
            caughtAsException = true;
        }
    } catch (const NoSuchElementException&) {
        caughtAsNoSuchElement = true;
    }
    EXPECT_FALSE(caughtAsException);
    EXPECT_TRUE(caughtAsNoSuchElement);
}
