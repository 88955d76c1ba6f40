/*
 * Checks the JSON writer and the parser, first apart and then against each other. The writer's
 * output is compared as exact text, commas and escapes included. The parser gets both that output
 * and hand-written text, and answers malformed input with an empty optional.
 */
#include "base/JsonText.h"
#include "base/JsonValue.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
    std::string input;
    std::string expected;
};

TEST(JsonText, QuotesEveryKindOfText) {
    const QuoteCase cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nend\r\t", "\"line\\nend\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1b[31m\x7f", "\"\\u001b[31m\\u007f\""},
        {"</script><b>&amp;", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;\""},
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\""},
        // Latin-1 bytes (not UTF-8) become their UTF-8 form.
        {"M\xfcller", "\"M\xc3\xbcller\""},
        // A truncated sequence and an overlong form are bytes too.
        {"\xe2\x82", "\"\xc3\xa2\xc2\x82\""},
        {"\xc0\xaf", "\"\xc3\x80\xc2\xaf\""},
    };
    for (const QuoteCase& c : cases) EXPECT_EQ(json::quoted(c.input), c.expected) << c.input;
}

TEST(JsonText, WriterPlacesCommas) {
    json::Writer out;
    out.beginObject().key("a").value(1).key("b").beginArray().value("x").value(true).null().endArray();
    // raw() adds its text without quotes or escapes, so the caller must pass finished JSON.
    out.key("c").beginObject().endObject().key("d").raw("[]").endObject();
    EXPECT_EQ(out.text(), "{\"a\":1,\"b\":[\"x\",true,null],\"c\":{},\"d\":[]}");
}

}  // namespace

namespace {

TEST(JsonValue, ReadsWhatTheWriterWrites) {
    json::Writer out;
    out.beginObject().key("name").value("M\xfcller </b> \"q\"\n").key("n").value(-12).key("ok").value(true);
    out.key("list").beginArray().value(1).null().beginObject().endObject().endArray().endObject();
    std::optional<json::Value> parsed = json::parse(out.text());
    ASSERT_TRUE(parsed);
    // Not the bytes that went in: the writer turned the lone byte FC into the UTF-8 pair C3 BC.
    EXPECT_EQ(parsed->get("name")->text, "M\xc3\xbcller </b> \"q\"\n");
    EXPECT_EQ(parsed->get("n")->number, -12);
    EXPECT_TRUE(parsed->get("ok")->flag);
    ASSERT_EQ(parsed->get("list")->items.size(), 3u);
    EXPECT_TRUE(parsed->get("list")->items[1].isNull());
    EXPECT_EQ(parsed->get("missing"), nullptr);
}

TEST(JsonValue, Escapes) {
    std::optional<json::Value> parsed = json::parse(R"(["\u00e9\ud83d\ude00\/\t", 1.5e2, 0])");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->items[0].text, "\xc3\xa9\xf0\x9f\x98\x80/\t");
    EXPECT_EQ(parsed->items[1].number, 150);
}

TEST(JsonValue, RefusesMalformedText) {
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "\"open", "tru", "01x", "[1] x",
                            "\"\\x\"", "\"a\nb\"", "-", "1.", "{1:2}"})
        EXPECT_FALSE(json::parse(bad)) << bad;
    // Nesting is limited: 100 levels are refused although the brackets balance, while 60 still
    // parse.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    EXPECT_FALSE(json::parse(deep));
    std::string fine(60, '[');
    fine += std::string(60, ']');
    EXPECT_TRUE(json::parse(fine));
}

}  // namespace
