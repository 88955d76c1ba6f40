// Page templates: localized reading, translation and the markers that fill a page.
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "web/HTTPServer.h"
#include "web/Templates.h"

namespace {

// Gives each test a directory of its own, which serves both as the document root and as the place
// of the dictionaries. The configuration is a member and not the process's current one, so a test
// may change settings without restoring them; only the directory has to be removed.
class Pages : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the name it chose over the X's, so this must be an array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kiln-web-pages-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        context_.documentRoot = root_;
        context_.httpDir = root_;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Writes a file below the root, with its directories, and sets its modification time. The
    // fixed default keeps that time independent of the clock, which matters because templates are
    // cached by it.
    void file(const std::string& name, const std::string& content, time_t modified = 1000000000) {
        std::string path = root_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream closes at the end of this statement. If it were still open, its
        // late write would replace the time set below.
        std::ofstream(path, std::ios::binary) << content;
        struct timeval times[2] = {{modified, 0}, {modified, 0}};
        utimes(path.c_str(), times);
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    std::string root_;
    PageContext context_;
    Config config_;
};

// The search goes on behind the inserted value, so a value that contains the marker is not
// expanded again; otherwise the second case would not end. An empty marker would match everywhere
// and leaves the buffer alone.
TEST(Replace, OnePassOverTheBuffer) {
    struct Case {
        std::string buffer, marker, value, result;
    } cases[] = {
        {"a@X@b@X@", "@X@", "1", "a1b1"},
        {"@X@", "@X@", "@X@@X@", "@X@@X@"},
        {"none", "@X@", "1", "none"},
        {"aaa", "a", "", ""},
        {"abc", "", "x", "abc"},
    };
    for (Case& c : cases) {
        HTTPServer::replace(c.buffer, c.marker, c.value);
        EXPECT_EQ(c.buffer, c.result) << c.marker;
    }
}

// The locale goes before the extension, or to the end if there is none. A dot in a directory's
// name does not start an extension, as the last case shows.
TEST_F(Pages, VariantNames) {
    EXPECT_EQ(variantName("/w/index.html", "de_AT"), "/w/index_de_AT.html");
    EXPECT_EQ(variantName("/w/header", "de"), "/w/header_de");
    EXPECT_EQ(variantName("/w.d/header", "de"), "/w.d/header_de");
}

// Locales are tried in order, and the file without a suffix counts as the English one. So {"en",
// "de"} stops at "plain", while {"fr", "de"} goes on to the German text. "en_US" does not count as
// English here and is passed over. Where there is no plain file, as for only.html, the search
// continues behind "en".
TEST_F(Pages, LocalizedReading) {
    file("p.html", "plain");
    file("p_de.html", "deutsch");
    file("p_de_AT.html", "österreichisch");
    file("only_de.html", "nur deutsch");
    struct Case {
        const char* name;
        std::vector<std::string> locales;
        std::string text;
        // Whether the text came from a file with a locale in its name.
        bool variant;
    } cases[] = {
        {"p.html", {}, "plain", false},
        {"p.html", {"fr", "de"}, "deutsch", true},
        {"p.html", {"de_AT", "de"}, "österreichisch", true},
        {"p.html", {"en", "de"}, "plain", false},
        {"p.html", {"en_US", "de"}, "deutsch", true},
        {"p_en.html", {"de"}, "plain", false},
        {"only.html", {"en", "de"}, "nur deutsch", true},
    };
    for (const Case& c : cases) {
        LocalizedText text = readLocalized(root_, path(c.name), c.locales);
        EXPECT_TRUE(text.found) << c.name;
        EXPECT_EQ(text.text, c.text) << c.name << " " << (c.locales.empty() ? "" : c.locales[0]);
        EXPECT_EQ(text.variant, c.variant) << c.name;
    }
    // A missing file is reported through found, not by an exception.
    EXPECT_FALSE(readLocalized(root_, path("missing.html"), {"de"}).found);
}

// The cache outlives the call and recognises a file by size and modification time. "one" and "two"
// have three bytes each and the same time, so the change goes unnoticed until "three" brings a new
// time and length.
TEST_F(Pages, TemplatesAreReadAgainOnlyWhenChanged) {
    file("t.html", "one", 1000);
    EXPECT_EQ(readLocalized(root_, path("t.html"), {}).text, "one");
    file("t.html", "two", 1000);  // same size and time: still the cached text
    EXPECT_EQ(readLocalized(root_, path("t.html"), {}).text, "one");
    file("t.html", "three", 2000);
    EXPECT_EQ(readLocalized(root_, path("t.html"), {}).text, "three");
}

TEST_F(Pages, LinksOutOfTheRootAreNotRead) {
    // The name begins with the root's own path, so comparing the two as plain text would take the
    // file to be inside. It does exist and can be read: the link is refused for where it leads.
    std::string outside = root_ + "-outside";
    std::ofstream(outside) << "secret";
    std::filesystem::create_symlink(outside, path("header"));
    EXPECT_FALSE(readLocalized(root_, path("header"), {}).found);
    // The file lies beside the root, where TearDown() does not reach it.
    std::filesystem::remove(outside);
}

TEST_F(Pages, Translation) {
    // Blanks around "=" do not belong to key or value. A backslash at the end joins the next line
    // without its indentation, giving "erste zweite".
    file("messages_de", "Hello = Hallo\nLong=erste \\\n   zweite\n");
    file("messages_en", "Only=only en\n");
    file("messages", "Hello=Hello\nBye=Goodbye\nOnly=fallback\n");
    // Each key is looked up in the dictionaries of the locales in order, then in the plain one,
    // and stands for itself if none has it. A key must match as a whole: "Hel" does not find
    // "Hello". An opening tag without its end is dropped and the text behind it stays
    // untranslated.
    struct Case {
        std::vector<std::string> locales;
        std::string page;
        std::string result;
    } cases[] = {
        {{"de", "en"}, "<i18n>Hello</i18n> <i18n>Bye</i18n>", "Hallo Goodbye"},
        {{"de", "en"}, "<i18n>Only</i18n>", "only en"},
        {{"de"}, "<i18n>Only</i18n>", "fallback"},
        {{"en", "de"}, "<i18n>Hello</i18n>", "Hello"},
        {{"de"}, "<i18n>Long</i18n>", "erste zweite"},
        {{"de"}, "<i18n>Unknown</i18n>!", "Unknown!"},
        {{"de"}, "a<i18n>Hello rest", "aHello rest"},
        {{"de"}, "<i18n>Hello</i18n>, <i18n>Unknown</i18n> <i18n>Bye", "Hallo, Unknown Bye"},
        {{"de"}, "<i18n>Hel</i18n>", "Hel"},
    };
    for (Case& c : cases) {
        translate(c.page, c.locales, root_);
        EXPECT_EQ(c.page, c.result);
    }
    // French has no dictionary and is skipped. English ends the list, so German behind it is not
    // asked; that is why {"en", "de"} gives "Hello" above and not "Hallo". The plain file comes
    // last.
    EXPECT_EQ(dictionaryFiles({"fr", "en", "de"}, root_),
              (std::vector<std::string>{path("messages_en"), path("messages")}));
}

TEST_F(Pages, KeyValuesOfTheEditor) {
    // The markers show the editor's values, which are set apart from the active ones that
    // FrameMarkers uses.
    config_.item("portNo").setEditorValue("4711");
    config_.item("debug").setEditorValue("<b>\"x\"</b>");
    config_.item("logoURL").setEditorValue("http://@SERVER@/l.png");
    config_.item("password").setEditorValue("typed");
    // Values are escaped for text and attributes alike. An "@" in a value becomes &#64;, so that a
    // later step does not take "@SERVER@" in it for a marker. An "@" that starts no known key
    // stays, and the search resumes early enough to find the next marker: behind the 30 x's the
    // same "@" opens "@portNo@". The password's marker is emptied although a value is set.
    struct Case {
        std::string page;
        std::string result;
    } cases[] = {
        {"@portNo@ and @portNo@", "4711 and 4711"},
        {"@debug@", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
        {"@logoURL@", "http://&#64;SERVER&#64;/l.png"},
        {"me@example.com @portNo@", "me@example.com 4711"},
        {"@noSuchKey@ @portNo@", "@noSuchKey@ 4711"},
        {"@" + std::string(30, 'x') + "@portNo@", "@" + std::string(30, 'x') + "4711"},
        {"@password@", ""},
        // Flags show their value's text; the file writes them "on"/"off".
        {"@ejectOnDone@ @cdrdao@", "true false"},
    };
    for (Case& c : cases) {
        applyKeyValues(c.page, context_, config_);
        EXPECT_EQ(c.page, c.result);
    }
    // Nor does a refused form's answer give back the password it carried.
    RefusedForm refused;
    refused.values["password"] = "typed";
    // The context just points to the form, which therefore has to live as long as the context is
    // used.
    context_.refused = &refused;
    std::string answer = "@password@ @portNo@";
    applyKeyValues(answer, context_, config_);
    EXPECT_EQ(answer, " 4711");
}

// Comments in the page name the controls to put in their place: "SELECT" plus a key for a choice,
// the bare key for a checkbox, the key plus "Error" for its note.
TEST_F(Pages, FormControls) {
    // The note goes into the page as it is, unescaped, so whoever sets it has to supply finished
    // HTML.
    config_.item("portNo").editorNote = "<b>note</b>";
    std::string select = "<!-- SELECTverify -->";
    applyFormControls(select, config_);
    // No value was set for verify, so the selected entry is the one a new Config starts with.
    EXPECT_EQ(select,
              "<select name=\"verify\" size=\"1\">\n"
              "\t<option value=\"0\"><i18n>Never</i18n></option>\n"
              "\t<option value=\"1\"><i18n>Option</i18n> (<i18n>off</i18n>)</option>\n"
              "\t<option selected value=\"2\"><i18n>Option</i18n> (<i18n>on</i18n>)</option>\n"
              "\t<option value=\"3\"><i18n>Always</i18n></option>\n"
              "</select>");
    // A browser sends nothing for an unticked checkbox, so a hidden field of the same name sends
    // "off"; when ticked, both are sent, "on" last. A key that is no flag, such as portNo, gets no
    // checkbox, and its comment stays. The marker of an empty note disappears, while other
    // comments are kept.
    struct Case {
        std::string page;
        std::string result;
    } cases[] = {
        {"<!-- ejectOnDone -->",
         "<input type=\"hidden\" name=\"ejectOnDone\" value=\"off\"><input type=\"checkbox\" name=\"ejectOnDone\" "
         "value=\"on\" checked=\"checked\"> ejectOnDone"},
        {"<!-- cdrdao -->",
         "<input type=\"hidden\" name=\"cdrdao\" value=\"off\"><input type=\"checkbox\" name=\"cdrdao\" "
         "value=\"on\"> cdrdao"},
        {"[<!-- portNoError -->]", "[<b>note</b>]"},
        {"<!-- portNo -->", "<!-- portNo -->"},
        {"<!-- just a comment that is long enough to be skipped -->", "<!-- just a comment that is long enough to be skipped -->"},
        {"<!-- other --> <!-- cdrdaoError -->", "<!-- other --> "},
        {"a<!-- portNoError -->b<!-- other -->c<!-- portNoError -->", "a<b>note</b>b<!-- other -->c<b>note</b>"},
    };
    for (Case& c : cases) {
        applyFormControls(c.page, config_);
        EXPECT_EQ(c.page, c.result);
    }
    std::string bad = "<!-- noSuchKeyError -->";
    // Unlike an ordinary unknown comment, one that ends in "Error" must name a setting.
    EXPECT_THROW(applyFormControls(bad, config_), Exception);
}

TEST_F(Pages, DirectoryListing) {
    // Counting from 1000 gives all names the same length, so their order as text is that of the
    // numbers.
    for (int i = 0; i < 500; ++i) file("list/f" + std::to_string(1000 + i), "x");
    file("list/toc.html", "<!-- directory -->");
    file("list/A <b>.txt", "12345");
    // The page that holds the listing leaves itself out of it, which the search for toc.html below
    // checks.
    context_.file = path("list/toc.html");
    context_.path = "/list/toc.html";
    std::string page = "<!-- directory -->";
    applyDirectoryListing(page, context_);
    EXPECT_TRUE(page.starts_with("<h1>Directory /list</h1>\n<table>\n<tr><th><i18n>Name</i18n></th>")) << page.substr(0, 200);
    size_t rows = 0;
    for (size_t at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1)) ++rows;
    // The limit of 400 includes the row for the parent directory. In name order that row and "A
    // <b>.txt" leave room for 398 files, f1000 to f1397.
    EXPECT_EQ(rows, 400u);
    EXPECT_NE(page.find("<tr><td><a href=\"../\">../</a></td><td align=\"right\">"), std::string::npos);
    // The same name is encoded in two ways, with percent signs in the address and with entities in
    // the text. The 5 is the file's size in bytes.
    EXPECT_NE(page.find("<a href=\"A%20%3Cb%3E.txt\">A &lt;b&gt;.txt</a></td><td align=\"right\">5</td>"),
              std::string::npos);
    EXPECT_EQ(page.find("toc.html"), std::string::npos);
    EXPECT_EQ(page.find("f1399"), std::string::npos);  // beyond the 400 listed
}

TEST_F(Pages, Dates) {
    time_t when = 1700000000;
    struct tm t = {};
    // The expected text is built from local time as well, so the test holds in every time zone.
    localtime_r(&when, &t);
    char expected[64];
    snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    std::string page = "<yyyy/>-<mm/>-<dd/> <time/>";
    applyDate(page, when);
    EXPECT_EQ(page, expected);
    std::string withoutDay = "<yyyy/> <time/>";
    applyDate(withoutDay, when);
    // A page that lacks part of the date is left alone altogether, even its <time/>.
    EXPECT_EQ(withoutDay, "<yyyy/> <time/>");
}

TEST_F(Pages, Boxes) {
    context_.path = "/status.html";
    // Without an error there is no box at all, so pages can insert the result unconditionally.
    EXPECT_EQ(errorBox(context_, config_), "");
    config_.setError(100, "Cannot <find> x", "/config/error/mkisofs.html");
    EXPECT_EQ(errorBox(context_, config_),
              "<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
              "<tr><td><b><i18n>Server Configuration Error</i18n></b></td></tr>\n"
              "<tr><td>Cannot &lt;find&gt; x&nbsp;&nbsp;<a href=\"/config/error/mkisofs.html\"><i18n>Solve</i18n>..."
              "</a></td></tr>\n</table>\n<br>\n");
    config_.clearError();
    // The number decides the kind of box: 100 gave a red error, 95 gives a yellow warning. The
    // last argument here is advice and no address, so the link leads to the general help page.
    config_.setError(95, "Reload config pending", "Close all connections to Kilnserver!");
    std::string warning = errorBox(context_, config_);
    EXPECT_NE(warning.find("#FFFF80"), std::string::npos);
    EXPECT_NE(warning.find("Server Configuration Warning"), std::string::npos);
    EXPECT_NE(warning.find("href=\"/config/error/help.html\""), std::string::npos);
    context_.path = "/config/error/help.html";
    // On the help page itself the link would lead back to the same page, so it is left out.
    EXPECT_EQ(errorBox(context_, config_).find("Solve"), std::string::npos);

    context_.path = "/dir/page.html";
    // The link names the English variant outright. No such file is needed: readLocalized() answers
    // p_en.html with the plain page even for a German reader.
    EXPECT_NE(translationBox(context_).find("<a href=\"/dir/page_en.html\"><i18n>original</i18n></a>"),
              std::string::npos);
}

// Each data cell gets the name of the header cell at its position, and the table's class shows
// that this was done. A header of just &nbsp; gives no name, and a cell with colspan gets none
// because it belongs to no single column. The <i18n> tags move into the attribute along with the
// name, so translation has to come after this step.
TEST(TableLabels, DataCellsGetTheirColumnsNames) {
    struct Case {
        std::string page;
        std::string labelled;
    } cases[] = {
        {"<table class=\"grid\">\n<tr><th>&nbsp;</th><th><i18n>now</i18n></th><th>max</th></tr>\n"
         "<tr><td bgcolor=\"x\">A</td><td>1</td><td>2</td></tr>\n<tr><td colspan=\"3\">none</td></tr></table>",
         "<table class=\"grid labelled\">\n<tr><th>&nbsp;</th><th><i18n>now</i18n></th><th>max</th></tr>\n"
         "<tr><td bgcolor=\"x\">A</td><td data-label=\"<i18n>now</i18n>\">1</td><td data-label=\"max\">2</td></tr>\n"
         "<tr><td colspan=\"3\">none</td></tr></table>"},
        // One column, no header, another kind of table: unchanged.
        {"<table class=\"grid\"><tr><th>T</th></tr><tr><td>a</td></tr></table>",
         "<table class=\"grid\"><tr><th>T</th></tr><tr><td>a</td></tr></table>"},
        {"<table class=\"grid\"><tr><td>a</td><td>b</td></tr></table>",
         "<table class=\"grid\"><tr><td>a</td><td>b</td></tr></table>"},
        {"<table class=\"form\"><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>",
         "<table class=\"form\"><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>"},
        // A header with markup or a quote names nothing; more cells than names.
        {"<table class=\"grid\"><tr><th><b>x</b></th><th>a\"b</th><th>c</th></tr><tr><td>1</td><td>2</td><td>3</td>"
         "<td>4</td></tr></table>",
         "<table class=\"grid labelled\"><tr><th><b>x</b></th><th>a\"b</th><th>c</th></tr><tr><td>1</td><td>2</td>"
         "<td data-label=\"c\">3</td><td>4</td></tr></table>"},
    };
    for (Case& c : cases) {
        labelTableCells(c.page);
        EXPECT_EQ(c.page, c.labelled);
    }
}

// The fixed parts of a message become dictionary keys, while names, paths and numbers between them
// are escaped. The longest known text wins: "Cannot read the required tool" is not cut at "Cannot
// read". A text has to end at a word's end, have something in front where it is a suffix, and hold
// digits where a number belongs; otherwise the whole message is just escaped. Tags within a
// message are escaped too, so it cannot bring keys of its own.
TEST(ErrorTexts, TheServersOwnTextsAreDictionaryKeys) {
    struct Case {
        const char* text;
        const char* html;
    } cases[] = {
        {"Reload config pending", "<i18n>Reload config pending</i18n>"},
        {"Cannot read the required tool /x<y>", "<i18n>Cannot read the required tool</i18n> /x&lt;y&gt;"},
        {"Cannot read mkisofs (/p)", "<i18n>Cannot read</i18n> mkisofs (/p)"},
        {"Cannot readable", "Cannot readable"},
        {"The tool sox (/usr/bin/sox) does not exist", "<i18n>The tool</i18n> sox (/usr/bin/sox) <i18n>does not exist</i18n>"},
        {"cdrecord with resmgr patch", "cdrecord <i18n>with resmgr patch</i18n>"},
        {" with resmgr patch", " with resmgr patch"},
        {"growisofs 5.9 is to old", "<i18n>growisofs</i18n> 5.9 <i18n>is to old</i18n>"},
        {"growisofs 5.9 is to older", "growisofs 5.9 is to older"},
        {"Cannot run sox (/usr/bin/sox)", "<i18n>Cannot run sox</i18n> (/usr/bin/sox)"},
        {"Unexpected output of \"growisofs -version\"", "<i18n>Unexpected output of \"growisofs -version\"</i18n>"},
        {"ogg123 0.9 does not work with Emberdeck. Get 1.0!",
         "ogg123 0.9 <i18n>does not work with Emberdeck. Get 1.0!</i18n>"},
        {"\"growisofs -version\" did not finish within 30 seconds",
         "&quot;growisofs -version&quot; <i18n>did not finish within</i18n> 30 <i18n>seconds</i18n>"},
        {"\"sox\" did not finish within 1 second", "&quot;sox&quot; <i18n>did not finish within</i18n> 1 <i18n>second</i18n>"},
        {"\"x\" printed more than 1000 lines", "&quot;x&quot; <i18n>printed more than</i18n> 1000 <i18n>lines</i18n>"},
        {"\"x\" printed more than many lines", "&quot;x&quot; printed more than many lines"},
        {"noSuchSetting=<b>1</b>", "noSuchSetting=&lt;b&gt;1&lt;/b&gt;"},
        {"<i18n>x</i18n>", "&lt;i18n&gt;x&lt;/i18n&gt;"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorTextHtml(c.text), c.html) << c.text;
}

TEST_F(Pages, FrameMarkers) {
    // This file takes the place of the page's <head> tag and so has to contain that tag itself.
    // The refresh line is then put directly behind it, before the file's other lines.
    file("head", "<head>\n<meta name=\"x\">");
    file("header", "<body>[H]");
    file("footer", "[F]</body>");
    context_.host = "example.org";
    context_.refreshInterval = 5;
    // The two lists differ on purpose: @LOCALES@ has to show the accepted ones, without the "de"
    // that stands between them here.
    context_.locales = {"de_AT", "de", "en"};
    context_.acceptedLocales = {"de_AT", "en"};
    config_.item("portNo").setActiveValue("4711");
    std::string page = "<html><head><link href=\"/default.css\"></head><body>@SERVER@ @LOCALES@ @PRODUCT@ "
                       "@VERSION@<!-- logo --></body></html>";
    applyFrameMarkers(page, context_, config_);
    // Addresses stay relative to the page (the default logo's host part
    // names the request's Host header), and "<html>" names the language.
    EXPECT_EQ(page,
              "<html lang=\"en\"><head>\n<meta http-equiv=\"Refresh\" content=\"5; url=/status.html?"
              "interval=5\">\n<meta name=\"x\"><link href=\"/default.css\"></head><body>[H]example.org de_AT, en "
              "Kilnserver 2.6.91b<img align=\"right\" src=\"/penguin.png\" alt=\"Logo\">"
              "[F]</body></html>");
    // A dictionary for the first locale's language makes it the page's.
    file("messages_de_AT", "x=y\n");
    // The language is given without its country. In the next check English wins by coming first,
    // although it has no dictionary file: the keys themselves are English.
    EXPECT_EQ(pageLanguage(context_.locales, context_.httpDir), "de");
    EXPECT_EQ(pageLanguage({"en", "de_AT"}, context_.httpDir), "en");
    // A logo elsewhere is left as it is.
    config_.item("logoURL").setActiveValue("https://cdn.example.org/logo.png");
    page = "<!-- logo -->";
    applyFrameMarkers(page, context_, config_);
    // Unlike the default logo above, this one keeps its scheme and host, since a path alone would
    // point to this server.
    EXPECT_EQ(page, "<img align=\"right\" src=\"https://cdn.example.org/logo.png\" alt=\"Logo\">");
}

}  // namespace
