/*
 * Checks how texts become integers and how the value classes name and print themselves. The
 * accepted and refused texts together mark the limits of parseInteger(): the full 32-bit range,
 * leading blanks but no trailing ones, and the words on and off.
 */
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/Values.h"

namespace {

struct IntegerCase {
    const char* text;
    int32_t value;
};

TEST(ParseInteger, AcceptedTexts) {
    // The words also count after digits and then replace the number: "12on" gives 1, and "3of"
    // gives 0 with a single f. The smallest value is written as a difference because 2147483648
    // does not fit an int.
    const IntegerCase cases[] = {
        {"", 0},           {"0", 0},       {"42", 42},     {"  7", 7},       {"\t9", 9},
        {"-15", -15},      {"on", 1},      {"off", 0},     {"12on", 1},      {"3of", 0},
        {"2147483647", 2147483647},        {"-2147483648", -2147483647 - 1}, {"-", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseInteger(c.text), c.value) << "text <" << c.text << ">";
    }
}

TEST(ParseInteger, RefusedTextsNameTheText) {
    for (const char* text : {"12x", "x", "4 ", "o", "oz", "1.5", "2147483648", "-2147483649", "99999999999", "+3"}) {
        try {
            parseInteger(text);
            ADD_FAILURE() << "accepted <" << text << ">";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), std::string("invalid integer <") + text + ">");
        }
    }
}

TEST(ValueClasses, AnswerTheirOwnNameAndObject) {
    Boolean flag(true);
    Integer number(-7);
    EXPECT_TRUE(flag.instanceOf("Boolean"));
    EXPECT_TRUE(flag.instanceOf("Object"));
    EXPECT_FALSE(flag.instanceOf("Integer"));
    EXPECT_FALSE(flag.instanceOf("String"));
    EXPECT_TRUE(number.instanceOf("Integer"));
    EXPECT_TRUE(number.instanceOf("Object"));
    EXPECT_FALSE(number.instanceOf("Boolean"));

    EXPECT_EQ(flag.toString()->str(), "true");
    EXPECT_EQ(Boolean(false).toString()->str(), "false");
    EXPECT_EQ(number.toString()->str(), "-7");
    // The text must follow the new value, not the one given at construction.
    number.set(12411);
    EXPECT_EQ(number.toString()->str(), "12411");
}

}  // namespace
