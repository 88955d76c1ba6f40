// The image builder's argument list, the El Torito and ISOLINUX set-up and
// the builder's message lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "recording/drivers/ImageBuilder.h"
#include "RecordingSink.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Each test gets its own temporary tree. The loader lies beside the session directory and not in
// it, so a loader found inside the session was either written by the test or put there by the code
// under test.
class ImageBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/kiln-image-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        session = root + "/session";
        fs::create_directories(session);
        loader = root + "/system-isolinux.bin";
        // The contents are plain text that a test can recognise after the loader has been copied.
        write(loader, "LOADER");
    }
    void TearDown() override { fs::remove_all(root); }

    // The parent directories are made first because an output stream does not create them. The
    // stream is a temporary, so the file is closed and complete when the statement ends.
    static void write(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Makes a file of a given length by extending an empty one, so no data has to be written even
    // for 10 MB. A failed assertion leaves this helper but not the test that called it.
    static void sized(const std::string& path, off_t size) {
        write(path, "");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
    }

    // The common starting point: an on-the-fly image for a CD, with no file system extras and
    // unknown multisession values. Tests change single fields, and the expected lists below repeat
    // these texts, so both must be changed together.
    ImageRequest request() const {
        ImageRequest r;
        r.sessionDir = session;
        r.volumeID = "VOL";
        r.programVersion = "3.1";
        r.clientHost = "client.example";
        r.userName = "ann";
        r.organization = "Kiln";
        r.address = "0,1,0";
        r.imagePath = "/spool/cdimage1.iso";
        r.isolinuxLoader = loader;
        return r;
    }

    // The arguments between the configured extras and "-hfs"/"-joliet"/...:
    // the boot options alone.
    static Args bootPart(const Args& args) {
        Args out;
        for (const std::string& a : args) {
            // The base request sets neither hfs nor joliet, so "-follow-links" ends the part
            // there. Configured extras would be collected as well, so the callers leave them
            // unset.
            if (a == "-hfs" || a == "-joliet" || a == "-follow-links") break;
            out.push_back(a);
        }
        return out;
    }

    std::string root, session, loader;
};

// Built from the version, host, user and organization that request() fills in.
const Args tail{"-volid", "VOL", "-preparer", "Kilnserver Pro 3.1", "-publisher",
                "client.example, User: ann, Org: Kiln"};

Args concat(std::initializer_list<Args> parts) {
    Args all;
    for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(ImageBuilderTest, OnTheFlyCdWithEveryFileSystemOption) {
    ImageRequest r = request();
    // The empty string among the extras must vanish, since the builder would otherwise get an
    // empty argument between "-iso-level" and its value.
    r.extraArgs = {"-iso-level", "", "2"};
    r.hfs = r.joliet = r.rockRidge = true;
    ImagePlan plan = planImage(r);
    EXPECT_EQ(plan.args, concat({{"-iso-level", "2", "-hfs", "-joliet", "-follow-links", "-full-iso9660-filenames",
                                  "-rational-rock", "-verbose", "-gui"},
                                 tail,
                                 {"."}}));
    // Without "-o" the image itself comes out on standard output, so the messages have to be kept
    // apart from it.
    EXPECT_TRUE(plan.separateStderr);
}

// Each row names only the arguments that differ, at two places in an otherwise fixed list. The
// first set sits between "-gui" and "-volid", the second just before the final ".".
TEST_F(ImageBuilderTest, ImageFileTargetsAndMultisession) {
    struct Row {
        const char* name;
        std::function<void(ImageRequest&)> setup;
        Args middle;  // between "-gui" and "-volid"
        Args multi;   // between the publisher and "."
        bool separate;
    } rows[] = {
        {"image file on a CD-R", [](ImageRequest& r) { r.imageOnTheFly = false; }, {"-o", "/spool/cdimage1.iso"}, {},
         false},
        {"image file on a CD-RW", [](ImageRequest& r) {
             r.imageOnTheFly = false;
             r.mediumType = "CD-RW";
         },
         {"-o", "/spool/cdimage1.iso"}, {}, false},
        {"appended session carries the old contents",
         [](ImageRequest& r) {
             // Zero is a real session start, that of the first session, and must not be taken for
             // an unknown value. Both numbers go into "-C" as "0,11400", and "-M" names the drive
             // to read the old contents from.
             r.lastSessionStart = 0;
             r.nextWritableAddress = 11400;
         },
         {}, {"-C", "0,11400", "-M", "0,1,0"}, true},
        {"blank TOC: a new session without the old contents",
         [](ImageRequest& r) {
             r.lastSessionStart = 0;
             r.nextWritableAddress = 11400;
             // "-C" stays, because the new session must still be laid out for its place on the
             // disc. Leaving out "-M" is what drops the old files.
             r.blankTOC = true;
         },
         {}, {"-C", "0,11400"}, true},
        {"hidden contents", [](ImageRequest& r) {
             r.lastSessionStart = 5;
             r.nextWritableAddress = 20000;
             // Has the same effect as the blank TOC above, here with a last session that does not
             // start at 0.
             r.hideContents = true;
         },
         {}, {"-C", "5,20000"}, true},
        {"a DVD never gets multisession options from here",
         [](ImageRequest& r) {
             // The same two numbers that give "-C" and "-M" on a CD have no effect once the medium
             // is a DVD.
             r.mediumType = "DVD+R";
             r.lastSessionStart = 0;
             r.nextWritableAddress = 11400;
         },
         {}, {}, false},
        {"createImage: a fresh image of the session on standard output",
         [](ImageRequest& r) {
             r.target = ImageTarget::Client;
             // The client target wins over this setting: no "-o" appears although the image is not
             // made on the fly, and the multisession values are ignored.
             r.imageOnTheFly = false;
             r.lastSessionStart = 0;
             r.nextWritableAddress = 11400;
         },
         {}, {}, true},
    };
    const Args head{"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui"};
    for (const Row& row : rows) {
        ImageRequest r = request();
        row.setup(r);
        ImagePlan plan = planImage(r);
        EXPECT_EQ(plan.args, concat({head, row.middle, tail, row.multi, {"."}})) << row.name;
        EXPECT_EQ(plan.separateStderr, row.separate) << row.name;
    }
}

// The query is a fallback for an on-the-fly image on a written CD whose multisession values are
// not known yet. It fills in the request, and the plan then uses what it finds there.
TEST_F(ImageBuilderTest, UnknownMultisessionValuesAreQueriedForWrittenCds) {
    int queries = 0;
    ImageRequest r = request();
    r.queryMultisession = [&](ImageRequest& q) {
        ++queries;
        q.lastSessionStart = 0;
        q.nextWritableAddress = 22000;
    };
    Args args = planImage(r).args;
    EXPECT_EQ(queries, 1);
    // Finding the queried address among the arguments proves that the callback ran before "-C" was
    // put together.
    EXPECT_NE(std::find(args.begin(), args.end(), "0,22000"), args.end());

    ImageRequest blank = request();
    // Both remaining requests share the callback and so its counter. A blank disc has no earlier
    // session, and a client gets a fresh image, so neither may cause a query and the count stays
    // at 1.
    blank.blankState = 1;
    blank.queryMultisession = r.queryMultisession;
    planImage(blank);
    ImageRequest client = request();
    client.target = ImageTarget::Client;
    client.queryMultisession = r.queryMultisession;
    planImage(client);
    EXPECT_EQ(queries, 1);
}

// The limits are the field sizes of an ISO 9660 volume descriptor: 32 characters for the volume
// ID, and 128 each for the publisher and the preparer.
TEST_F(ImageBuilderTest, VolumeIdPreparerAndPublisher) {
    ImageRequest r = request();
    r.volumeID = std::string(40, 'V');
    r.mediumKey = "secret";
    r.organization = std::string(200, 'o');
    Args args = planImage(r).args;
    auto after = [&](const std::string& option) {
        auto it = std::find(args.begin(), args.end(), option);
        return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
    };
    EXPECT_EQ(after("-volid"), std::string(32, 'V'));
    EXPECT_EQ(after("-preparer"), "Key: secret, Kilnserver Pro 3.1");
    EXPECT_EQ(after("-publisher").size(), 128u);
    EXPECT_EQ(r.volumeID, std::string(40, 'V'));  // the session keeps the whole ID
    EXPECT_EQ(preparerText(std::string(200, '9'), "k").size(), 128u);
}

TEST_F(ImageBuilderTest, DefaultVolumeIdIsLocalTimeAndHfsSafe) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    // Months count from 0, so 2 is March.
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 7;
    t.tm_min = 8;
    // A negative value lets the library work out whether summer time applies. The time is built
    // and printed in the same local zone, so the test holds wherever it runs.
    t.tm_isdst = -1;
    time_t when = ::mktime(&t);
    EXPECT_EQ(defaultVolumeID(when), "2026-03-04 07:08");
    ImageRequest r = request();
    r.volumeID.clear();
    r.hfs = true;
    // A fixed time keeps the result independent of the clock.
    r.now = when;
    ImagePlan plan = planImage(r);
    // The colon separates path parts in HFS, so it turns into an underscore when that file system
    // is asked for.
    EXPECT_EQ(plan.volumeID, "2026-03-04 07_08");
    // The chosen default is written back to the request, unlike the shortening of a long ID, which
    // leaves the request alone.
    EXPECT_EQ(r.volumeID, "2026-03-04 07_08");
}

// The directory is looked for at each planning. While it is missing, the publisher text stands
// right before the "."; once it exists, it takes that place, with its trailing slashes removed.
TEST_F(ImageBuilderTest, DefaultFilesDirectoryWhenItExists) {
    ImageRequest r = request();
    r.defaultFilesDir = root + "/defaults///";
    Args without = planImage(r).args;
    EXPECT_EQ(without.back(), ".");
    EXPECT_EQ(without[without.size() - 2], "client.example, User: ann, Org: Kiln");
    fs::create_directories(root + "/defaults");
    Args with = planImage(r).args;
    EXPECT_EQ(with[with.size() - 2], root + "/defaults");
}

// The floppy sizes are 1200, 1440 and 2880 KB and must match exactly: 1474561, one byte more than
// 1440 KB, already means no emulation. Exactly 10 MB counts as a hard disk, whereas 2 MB does not.
// A negative size also gives no emulation.
TEST_F(ImageBuilderTest, BootEmulationBySize) {
    struct Row {
        off_t size;
        const char* emulation;  // nullptr: floppy emulation, no option
    } rows[] = {{1228800, nullptr}, {1474560, nullptr}, {2949120, nullptr}, {10485760, "-hard-disk-boot"},
                {20000000, "-hard-disk-boot"}, {2097152, "-no-emul-boot"}, {1474561, "-no-emul-boot"},
                {-1, "-no-emul-boot"}};
    for (const Row& row : rows) {
        std::optional<std::string> e = bootEmulation(row.size);
        // Both kinds of "nothing" are mapped to the same text, so an empty result and a null
        // expectation compare as equal.
        EXPECT_EQ(e.value_or("<none>"), row.emulation ? row.emulation : "<none>") << row.size;
    }
}

// The catalog is placed in the same directory as the boot image, and the size of the image decides
// on a further option. A missing image still gives options, those without emulation.
TEST_F(ImageBuilderTest, ElToritoBootImage) {
    sized(session + "/images/floppy.img", 1474560);
    sized(session + "/disk.img", 10485760);
    EXPECT_EQ(elToritoArgs(session, "images/floppy.img"),
              (Args{"-eltorito-boot", "images/floppy.img", "-eltorito-catalog", "images/boot.cat"}));
    EXPECT_EQ(elToritoArgs(session, "disk.img"),
              (Args{"-eltorito-boot", "disk.img", "-eltorito-catalog", "boot.cat", "-hard-disk-boot"}));
    EXPECT_EQ(elToritoArgs(session, "missing.img"),
              (Args{"-eltorito-boot", "missing.img", "-eltorito-catalog", "boot.cat", "-no-emul-boot"}));
    ImageRequest r = request();
    r.bootImage = "images/floppy.img";
    EXPECT_EQ(bootPart(planImage(r).args),
              (Args{"-eltorito-boot", "images/floppy.img", "-eltorito-catalog", "images/boot.cat"}));
}

// Covers four ways out of the session: a linked file, a path that climbs at once, one that climbs
// after a real subdirectory, and a linked directory that needs no ".." at all. The message must
// repeat the path as it was given.
TEST_F(ImageBuilderTest, BootImageOutsideTheSessionIsRefused) {
    write(root + "/outside.img", "secret");
    fs::create_symlink(root + "/outside.img", session + "/link.img");
    fs::create_directories(session + "/sub");
    // Points from inside the session to its parent, so "sub/up/outside.img" looks harmless as text
    // and is found out only by following the links.
    fs::create_symlink(root, session + "/sub/up");
    for (const char* path : {"link.img", "../outside.img", "sub/../../outside.img", "sub/up/outside.img"}) {
        ImageRequest r = request();
        r.bootImage = path;
        try {
            planImage(r);
            ADD_FAILURE() << path << " was accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), std::string("invalid boot image ") + path);
        }
    }
    // A link within the session is fine.
    sized(session + "/real.img", 1228800);
    fs::create_symlink("real.img", session + "/inside.img");
    // Four arguments mean no emulation option, so the size came from the 1228800-byte target. The
    // length of the link itself would have added "-no-emul-boot".
    EXPECT_EQ(elToritoArgs(session, "inside.img").size(), 4u);
}

const Args isolinuxTop{"-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
                       "-boot-load-size", "4", "-boot-info-table"};

// The session has a configuration but no loader, so the system loader is copied next to it. The
// options name both files relative to the session directory.
TEST_F(ImageBuilderTest, IsolinuxBelowBootGetsTheSystemLoader) {
    write(session + "/boot/isolinux/isolinux.cfg", "default linux\n");
    ImageRequest r = request();
    EXPECT_EQ(bootPart(planImage(r).args),
              (Args{"-b", "boot/isolinux/isolinux.bin", "-c", "boot/isolinux/boot.cat", "-no-emul-boot",
                    "-boot-load-size", "4", "-boot-info-table"}));
    std::string bin = session + "/boot/isolinux/isolinux.bin";
    EXPECT_EQ(read(bin), "LOADER");
    struct stat st;
    // lstat looks at the entry itself, so the mode below belongs to the copied file and not to
    // something it might point to.
    ASSERT_EQ(::lstat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// "-boot-info-table" makes the builder patch the loader in place, so a read-only one must become
// writable. Its contents have to survive, since the system loader only fills a gap.
TEST_F(ImageBuilderTest, IsolinuxWithItsOwnReadOnlyLoader) {
    write(session + "/isolinux/isolinux.cfg", "x");
    std::string bin = session + "/isolinux/isolinux.bin";
    write(bin, "MINE");
    ::chmod(bin.c_str(), 0444);
    EXPECT_EQ(isolinuxArgs(session, loader), isolinuxTop);
    EXPECT_EQ(read(bin), "MINE");
    struct stat st;
    ASSERT_EQ(::stat(bin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ImageBuilderTest, NoIsolinuxSetUp) {
    // No configuration file: nothing at all.
    fs::create_directories(session + "/isolinux");
    // The directory alone is not enough. The configuration file is what switches the set-up on,
    // and without it no loader is copied either.
    EXPECT_TRUE(isolinuxArgs(session, loader).empty());
    EXPECT_FALSE(fs::exists(session + "/isolinux/isolinux.bin"));
    // A missing system loader leaves the boot options out.
    write(session + "/isolinux/isolinux.cfg", "x");
    EXPECT_TRUE(isolinuxArgs(session, root + "/no-such-loader").empty());
}

// The cases run one after another in the same tree, and each removes what would disturb the next.
// In each case no boot options may come out, and files behind a link must stay as they were.
TEST_F(ImageBuilderTest, LinkedIsolinuxIsLeftAlone) {
    // A linked loader directory: nothing is written where it points.
    std::string elsewhere = root + "/elsewhere";
    write(elsewhere + "/isolinux.cfg", "x");
    fs::create_directory_symlink(elsewhere, session + "/isolinux");
    EXPECT_TRUE(isolinuxArgs(session, loader).empty());
    EXPECT_FALSE(fs::exists(elsewhere + "/isolinux.bin"));
    // A linked top-level directory does not send the search on to boot/.
    write(session + "/boot/isolinux/isolinux.cfg", "x");
    // The configuration under boot/ would be valid by itself, so an empty result shows that the
    // linked directory at the top ends the search.
    EXPECT_TRUE(isolinuxArgs(session, loader).empty());
    // Removes the link and not the directory behind it, which the later cases use again.
    fs::remove(session + "/isolinux");
    fs::remove_all(session + "/boot");

    // A linked "boot" directory.
    fs::create_directories(elsewhere + "/isolinux");
    write(elsewhere + "/isolinux/isolinux.cfg", "x");
    fs::create_directory_symlink(elsewhere, session + "/boot");
    EXPECT_TRUE(isolinuxArgs(session, loader).empty());
    EXPECT_FALSE(fs::exists(elsewhere + "/isolinux/isolinux.bin"));
    fs::remove(session + "/boot");

    // A linked loader file keeps its link and its target.
    write(session + "/isolinux/isolinux.cfg", "x");
    // The contents and the narrow mode 0600 are both marks of an untouched target. Copying a
    // loader through the link would change the first, making it writable would change the second.
    write(root + "/target.bin", "TARGET");
    ::chmod((root + "/target.bin").c_str(), 0600);
    fs::create_symlink(root + "/target.bin", session + "/isolinux/isolinux.bin");
    EXPECT_TRUE(isolinuxArgs(session, loader).empty());
    EXPECT_TRUE(fs::is_symlink(session + "/isolinux/isolinux.bin"));
    EXPECT_EQ(read(root + "/target.bin"), "TARGET");
    struct stat st;
    // stat follows links, but the path given here is the target itself.
    ASSERT_EQ(::stat((root + "/target.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A linked configuration file does not count.
    fs::remove(session + "/isolinux/isolinux.bin");
    fs::remove(session + "/isolinux/isolinux.cfg");
    // The link leads to a readable configuration written earlier in this test, and the system
    // loader is available, so the link is the one reason for the empty result.
    fs::create_symlink(elsewhere + "/isolinux.cfg", session + "/isolinux/isolinux.cfg");
    EXPECT_TRUE(isolinuxArgs(session, loader).empty());
}

// Percentages are cut and not rounded, as 97.50 gives 97, while the hint keeps the fraction.
// Extents are 2 KB each, so 15360 of them make 30720 KB. The kB figure in a message is doubled for
// the hint. Other lines change nothing.
TEST(MkisofsLines, Progress) {
    struct Row {
        const char* line;
        Args hints;
        std::vector<int> percents;
        long extents, kilobytes;
    } rows[] = {
        {"Total extents scheduled to be written = 1234", {}, {}, 1234, 0},
        {"  3.41% done, estimate finish Sun Dec 20 23:48:21 2026", {"percentDone 3.410000"}, {3}, 0, 0},
        {" 97.50% done, estimate finish", {"percentDone 97.500000"}, {97}, 0, 0},
        {"15360 extents written (30 MB)", {}, {}, 0, 30720},
        {"512 kB in use", {"KByte 1024"}, {}, 0, 0},
        {"Writing:   The File(s)                             Start Block 36", {}, {}, 0, 0},
        {"I: -input-charset not specified", {}, {}, 0, 0},
    };
    for (const Row& row : rows) {
        RecordingSink sink;
        ImageProgress progress;
        parseMkisofsLine(row.line, progress, sink);
        EXPECT_EQ(sink.hints, row.hints) << row.line;
        EXPECT_EQ(sink.percents, row.percents) << row.line;
        EXPECT_EQ(progress.scheduledExtents, row.extents) << row.line;
        EXPECT_EQ(progress.kilobytesWritten, row.kilobytes) << row.line;
    }
}

// The pipe hands over whatever the builder wrote so far: a line may be cut
// anywhere, and progress lines end with a carriage return.
TEST(BuilderMessageLines, LinesAcrossReads) {
    // Both "\r" and "\n" end a line, and empty lines are dropped, so "\r\n" does not produce an
    // extra one. In the second to last row nothing is reported, because the text never gets its
    // line end.
    struct Row {
        std::vector<const char*> reads;
        Args lines;
        const char* rest;
    } rows[] = {
        {{"one\ntwo\n"}, {"one", "two"}, ""},
        {{"  3.41% done\r  6.82% done\r"}, {"  3.41% done", "  6.82% done"}, ""},
        {{"par", "tial\nnext"}, {"partial"}, "next"},
        {{"a\r\n\n\rb\n"}, {"a", "b"}, ""},
        {{"", "no end"}, {}, "no end"},
        {{"x\n", "", "\r"}, {"x"}, ""},
    };
    for (const Row& row : rows) {
        BuilderMessageLines cutter;
        Args lines;
        for (const char* read : row.reads)
            cutter.add(read, [&lines](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(lines, row.lines) << row.reads.front();
        // Text without a line end stays in the cutter until it is asked for. Taking it also
        // empties the cutter, which the second call checks.
        EXPECT_EQ(cutter.takeRest(), row.rest) << row.reads.front();
        EXPECT_EQ(cutter.takeRest(), "") << row.reads.front();
    }
}

}  // namespace

#include "recording/drivers/ImageStream.h"

namespace {

// A marker needs the exact prefix, a numeric size, a name and the closing " *". The name may
// contain blanks, and text after the star is ignored.
TEST(ImageStream, FileMarkers) {
    struct Row {
        const char* text;
        bool marker;
        long long size;
        const char* name;
    } rows[] = {
        {"///... 5000 big.dat *", true, 5000, "big.dat"},
        {"///... 0 dir/with blank.txt *rest", true, 0, "dir/with blank.txt"},
        {"///... 5000 big.dat", false, 0, ""},
        {"///... x big.dat *", false, 0, ""},
        {"///...  *", false, 0, ""},
        {"//... 5000 big.dat *", false, 0, ""},
        {"plain data", false, 0, ""},
    };
    for (const Row& row : rows) {
        // The sector starts out zeroed and the text is copied without its terminator, so the rest
        // reads as zero bytes.
        char sector[imageSectorSize] = {};
        std::memcpy(sector, row.text, std::strlen(row.text));
        long long size = 0;
        std::string name;
        EXPECT_EQ(parseFileMarker(sector, size, name), row.marker) << row.text;
        // For lines that are no marker this also checks that the size and the name keep their
        // initial values.
        EXPECT_EQ(size, row.size) << row.text;
        EXPECT_EQ(name, row.name) << row.text;
    }
}

}  // namespace
