/*
 * Checks how language preferences are taken from a request header and matched to installed message
 * files. One part parses whole requests and compares the sorted entries as short texts; another
 * fills the table by hand up to its limit. The last part builds a temporary directory of message
 * files and asks for a language first, then for the country that belongs to it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"

namespace {

// Entries as "llCC q" texts, country blanks kept.
std::vector<std::string> describe(const AcceptLanguage& languages) {
    std::vector<std::string> texts;
    // Both codes are read as exactly two characters, so no terminator is needed. A missing country
    // gives two blanks before the separating one, as in "fr   70".
    for (const AcceptLanguage::Entry& e : languages.entries())
        texts.push_back(std::string(e.language, 2) + std::string(e.country, 2) + " " + std::to_string(e.quality));
    return texts;
}

struct HeaderCase {
    const char* header;
    std::vector<std::string> expected;
};

class AcceptLanguageHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(AcceptLanguageHeader, GivesSortedEntries) {
    HTTPRequest request("GET / HTTP/1.0\r\nAccept-Language: " + std::string(GetParam().header) + "\r\n\r\n");
    EXPECT_EQ(describe(request.getAcceptLanguage()), GetParam().expected) << GetParam().header;
}

// Qualities become whole percents: 0.05 gives 5 and 00.3 gives 30. Equal qualities keep the
// header's order. A malformed range such as "1x" or "de-1x" is dropped whole, but "pt-B" loses
// just its country.
INSTANTIATE_TEST_SUITE_P(
    Headers, AcceptLanguageHeader,
    testing::Values(
        HeaderCase{"de-de, en;q=0.5, fr;q=0.7", {"deDE 100", "fr   70", "en   50"}},
        HeaderCase{"EN_us;q=0.75,en;q=0.8", {"en   80", "enUS 75"}},
        HeaderCase{"fr;q=0.5, de;q=0.5, it;q=0.5", {"fr   50", "de   50", "it   50"}},
        HeaderCase{"da, en-gb;q=0.8, en;q=0.7", {"da   100", "enGB 80", "en   70"}},
        HeaderCase{"en;q=0.05, de;q=00.3", {"de   30", "en   5"}},
        HeaderCase{"en;q=1, de;q=1.0", {"en   100", "de   100"}},
        // A quality of zero marks an unwanted language: it goes last.
        HeaderCase{"en;q=0, de;q=0.1", {"de   10", "en   0"}},
        HeaderCase{"*, 1x, e, de-1x, x-klingon, it", {"it   100"}},
        HeaderCase{"pt-BR", {"ptBR 100"}},
        HeaderCase{"pt-B", {"pt   100"}},
        HeaderCase{"", {}}));

TEST(AcceptLanguage, KeepsTheFirstTwentyRanges) {
    AcceptLanguage languages;
    // The letters a to u make 21 ranges of equal quality, so "xu" is the one left out and "xt"
    // stays last.
    for (char c = 'a'; c <= 'u'; ++c) languages.add(std::string("x") + c);  // 21 ranges
    ASSERT_EQ(languages.count(), AcceptLanguage::maxEntries);
    EXPECT_EQ(std::string(languages.entries().back().language, 2), "xt");
    // Even a better range is ignored once the table is full.
    languages.add("zz;q=0.9");
    languages.add("yy");
    EXPECT_EQ(languages.count(), AcceptLanguage::maxEntries);
    EXPECT_EQ(std::string(languages.entries().front().language, 2), "xa");
}

class LanguageChoice : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kiln-web-lang-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/Flintdesk/i18n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void available(const std::string& locale) {
        // The temporary stream closes at the end of the statement, so the file exists before any
        // lookup.
        std::ofstream(dir_ + "/Flintdesk/i18n/Messages_" + locale + ".properties") << "x=y\n";
    }
    std::string dir_;
};

TEST_F(LanguageChoice, FirstAvailableLocaleWins) {
    available("fr");
    available("de_AT");
    AcceptLanguage languages;
    // "es" ranks first but has no file, and de_AT does not serve "de-DE", so "fr" at 80 wins
    // before "de-AT" at 70 is reached.
    for (const char* range : {"es", "de-DE;q=0.9", "fr;q=0.8", "de-AT;q=0.7"}) languages.add(range);
    EXPECT_EQ(languages.getLanguage(dir_), "fr");
    EXPECT_EQ(languages.getCountry(), "");

    // The choice is kept even when the files change.
    available("es");
    EXPECT_EQ(languages.getLanguage(dir_), "fr");
}

TEST_F(LanguageChoice, CountryComesWithItsLocale) {
    available("de_AT");
    AcceptLanguage languages;
    // The lower case country must still find the file named with "AT".
    languages.add("de-at");
    EXPECT_EQ(languages.getLanguage(dir_), "de");
    EXPECT_EQ(languages.getCountry(), "AT");
}

TEST_F(LanguageChoice, NoneAvailableGivesEmpty) {
    available("it");
    AcceptLanguage languages;
    languages.add("de");
    languages.add("en-US");
    EXPECT_EQ(languages.getLanguage(dir_), "");
    EXPECT_EQ(languages.getCountry(), "");
}

}  // namespace
