/*
 * Google Test checks of the Util helpers: file checksums over whole files and byte ranges,
 * replacing a file through a temporary one, creating a file only when its name is free, syncing
 * folders and counting whole-disk flushes, text and size formatting, Unicode forms, home and
 * working folders, starting a browser, and telling Nuvaro exceptions apart from Poco ones. Each
 * test builds its files in a TempFolder; the power-cut tests mount a PowerCutMount and skip
 * themselves when it cannot be mounted. Tests that change the umask, the working directory or
 * folder modes put them back before they end.
 */
#include "NuvaroException.h"
#include "NuvaroUtil.h"
#include "PowerCutMount.h"
#include "TempFolder.h"
#include "Unprivileged.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Environment.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SHA1Engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <type_traits>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using CloudSyncTest::TempFolder;

namespace Util = Nuvaro::Util;

namespace {

void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when this returns.
    std::ofstream(path, std::ios::binary) << content;
}

// Bytes that differ from block to block, longer than one read block.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919u) >> 3);
    return bytes;
}

class FileCRCTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 17 extra bytes keep the size off every multiple of 1024, so the last read covers a
        // partial block.
        content = patternBytes(600 * 1024 + 17);
        writeFile(temp.file("a"), content);
        writeFile(temp.file("copy"), content);
        std::string changed = content;
        // Flips the lowest bit of the byte at offset 409600.
        changed[400 * 1024] ^= 1;  // one bit, past the first read block
        writeFile(temp.file("changed"), changed);
    }

    // Start and length of -1 mean the whole file; a failed call is reported but the test goes on.
    std::string crcOf(const std::string& name, long start = -1, long length = -1) {
        std::string crc;
        EXPECT_TRUE(Util::getFileCRC(temp.file(name), crc, start, length, nullptr)) << name;
        return crc;
    }

    TempFolder temp;
    std::string content;
};

} // namespace

TEST_F(FileCRCTest, SameBytesGiveTheSameTextAndOtherBytesAnother) {
    std::string crc = crcOf("a");
    // The checksum is 16 lowercase hexadecimal characters.
    EXPECT_EQ(crc.size(), 16u);
    EXPECT_EQ(crc.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(crcOf("copy"), crc);
    EXPECT_NE(crcOf("changed"), crc);
    writeFile(temp.file("empty"), "");
    // An empty file has its own checksum, distinct from the content's.
    EXPECT_NE(crcOf("empty"), crc);
}

TEST_F(FileCRCTest, ARangeCoversExactlyItsBytes) {
    const long size = static_cast<long>(content.size());
    // Whole file: both -1, or 0 and the size, or a length past the end.
    EXPECT_EQ(crcOf("a", 0, size), crcOf("a"));
    // A start of -1 counts from the first byte, and a length past the end is cut at the end.
    EXPECT_EQ(crcOf("a", -1, size + 1000), crcOf("a"));
    // A middle range equals the checksum of a file holding just those bytes.
    writeFile(temp.file("slice"), content.substr(1000, 300000));
    EXPECT_EQ(crcOf("a", 1000, 300000), crcOf("slice"));
    // A change outside the range does not count, inside it does.
    EXPECT_EQ(crcOf("changed", 0, 400 * 1024), crcOf("a", 0, 400 * 1024));
    EXPECT_NE(crcOf("changed", 0, 400 * 1024 + 1), crcOf("a", 0, 400 * 1024 + 1));
    writeFile(temp.file("empty"), "");
    // A range that starts at the end, or has length 0, is not a failure: it gives the checksum of
    // no bytes.
    EXPECT_EQ(crcOf("a", size, 10), crcOf("empty"));
    EXPECT_EQ(crcOf("a", 5, 0), crcOf("empty"));
}

TEST_F(FileCRCTest, FailuresReturnFalseAndLeaveTheTextAlone) {
    // The cancel flag is read through a pointer: true makes the call fail, false lets it finish
    // with the usual result.
    volatile bool cancelled = true;
    volatile bool running = false;
    struct Case {
        std::string path;
        long start;
        long length;
        volatile bool* cancel;
    };
    const Case failures[] = {
        {temp.file("missing"), -1, -1, nullptr},
        {temp.path(), -1, -1, nullptr},   // a folder
        {temp.file("a"), -1, -1, &cancelled},
        {temp.file("a"), -2, 10, nullptr},
        {temp.file("a"), 0, -5, nullptr},
    };
    for (const auto& c : failures) {
        std::string crc = "unchanged";
        EXPECT_FALSE(Util::getFileCRC(c.path, crc, c.start, c.length, c.cancel)) << c.path;
        EXPECT_EQ(crc, "unchanged");
    }
    std::string crc;
    EXPECT_TRUE(Util::getFileCRC(temp.file("a"), crc, -1, -1, &running));
    EXPECT_EQ(crc, crcOf("a"));

    // Root reads a file of mode 0, so the unreadable case runs only for other users.
    if (::geteuid() != 0) {  // root reads anything
        ::chmod(temp.file("a").c_str(), 0);
        std::string unreadable = "unchanged";
        EXPECT_FALSE(Util::getFileCRC(temp.file("a"), unreadable, -1, -1, nullptr));
        EXPECT_EQ(unreadable, "unchanged");
    }
}

// ---- Replacing a file through a temporary one ----

namespace {

// The names in a folder that look like temporary files of a replacement.
int temporaryFiles(const TempFolder& folder) {
    std::vector<std::string> names;
    // Fills names with the folder's entries, without the folder's path.
    Poco::File(folder.path()).list(names);
    int found = 0;
    for (const std::string& name : names)
        if (Util::isReplacementTemporaryName(name))
            ++found;
    return found;
}

} // namespace

TEST(ReplaceFileFrom, CopiesTheSourceOverTheTargetWithItsTime) {
    TempFolder temp;
    writeFile(temp.file("source"), "new content");
    writeFile(temp.file("target"), "old");
    ::chmod(temp.file("target").c_str(), 0640);
    const Poco::Timestamp when = Poco::Timestamp::fromEpochTime(1700000000);
    std::string error;

    ASSERT_TRUE(Util::replaceFileFrom(temp.file("target"), temp.file("source"), &when, error)) << error;

    EXPECT_EQ(TempFolder::read(temp.file("target")), "new content");
    // The source keeps its content: it is copied, not moved.
    EXPECT_EQ(TempFolder::read(temp.file("source")), "new content");
    EXPECT_EQ(Poco::File(temp.file("target")).getLastModified().epochTime(), 1700000000);
    struct stat info;
    ASSERT_EQ(::stat(temp.file("target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(temporaryFiles(temp), 0);

    // A new file gets the usual permissions.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(Util::replaceFileFrom(temp.file("fresh"), temp.file("source"), nullptr, error)) << error;
    ::umask(mask);
    ASSERT_EQ(::stat(temp.file("fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(ReplaceFileFrom, FailuresLeaveTheTargetAsItWas) {
    TempFolder temp;
    writeFile(temp.file("target"), "old");
    Poco::File(temp.file("folder")).createDirectories();
    writeFile(temp.file("source"), "new");
    struct Case {
        std::string target;
        std::string source;
        const char* reason;
    } failures[] = {
        {temp.file("target"), temp.file("missing"), "Cannot read"},
        {temp.file("target"), temp.file("folder"), "not a file"},
        {temp.file("folder"), temp.file("source"), "a folder of that name exists"},
        {temp.file("no/such/folder/target"), temp.file("source"), "Cannot create"},
    };
    // Each failure must return false and name its cause in the error text.
    for (const Case& c : failures) {
        std::string error;
        EXPECT_FALSE(Util::replaceFileFrom(c.target, c.source, nullptr, error)) << c.target;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // None of the failures touched the target or the folder, and none left a temporary file
    // behind.
    EXPECT_EQ(TempFolder::read(temp.file("target")), "old");
    EXPECT_TRUE(Poco::File(temp.file("folder")).isDirectory());
    EXPECT_EQ(temporaryFiles(temp), 0);
}

// From an open descriptor: the whole file whatever the descriptor's
// position, and the descriptor stays open.
TEST(ReplaceFileFrom, CopiesAnOpenFileFromItsFirstByte) {
    TempFolder temp;
    writeFile(temp.file("source"), "whole content");
    const int source = ::open(temp.file("source").c_str(), O_RDONLY);
    ASSERT_GE(source, 0);
    // The descriptor is moved to byte 6; the copy must still start at byte 0.
    ASSERT_EQ(::lseek(source, 6, SEEK_SET), 6);
    std::string error;
    ASSERT_TRUE(Util::replaceFileFrom(temp.file("target"), source, "the source", nullptr, error)) << error;
    EXPECT_EQ(TempFolder::read(temp.file("target")), "whole content");
    // F_GETFD returns -1 on a closed descriptor, so this shows the copy left it open.
    EXPECT_NE(::fcntl(source, F_GETFD), -1);
    ::close(source);
    EXPECT_FALSE(Util::replaceFileFrom(temp.file("target"), -1, "the source", nullptr, error));
    // rfind at position 0 checks a prefix: the error starts with "Cannot read " and the
    // description passed in.
    EXPECT_EQ(error.rfind("Cannot read the source: ", 0), 0u) << error;
    EXPECT_EQ(temporaryFiles(temp), 0);
}

// A new file only: exactly its mode whatever the umask, and nothing already
// at the name (a file, a link to one, a dangling link) is written through
// or changed.
TEST(WriteNewFile, MakesANewFileAndNeverWritesOverWhatIsThere) {
    TempFolder temp;
    std::string error;
    // Umask 077 would strip the group bits of 0640, yet the file must get exactly 0640.
    const mode_t mask = ::umask(077);
    const bool written = Util::writeNewFile(temp.file("note"), "text\n", 0640, error);
    ::umask(mask);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(TempFolder::read(temp.file("note")), "text\n");
    struct stat info;
    ASSERT_EQ(::stat(temp.file("note").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    writeFile(temp.file("elsewhere"), "theirs");
    ASSERT_EQ(::symlink(temp.file("elsewhere").c_str(), temp.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(temp.file("nothing").c_str(), temp.file("dangling").c_str()), 0);
    // An existing file, a link to one and a dangling link must all be refused; following the
    // dangling link would create "nothing".
    for (const char* name : {"note", "link", "dangling"}) {
        EXPECT_FALSE(Util::writeNewFile(temp.file(name), "other", 0600, error)) << name;
        // The error starts with "Cannot create " and the path given.
        EXPECT_EQ(error.rfind("Cannot create " + temp.file(name), 0), 0u) << error;
    }
    EXPECT_EQ(TempFolder::read(temp.file("note")), "text\n");
    EXPECT_EQ(TempFolder::read(temp.file("elsewhere")), "theirs");
    EXPECT_FALSE(Poco::File(temp.file("nothing")).exists());
}

TEST(ReplaceFileFrom, LongNamesStillGetATemporaryFile) {
    TempFolder temp;
    // A leading dot, this 250-character name and the id suffix recognised further down would pass
    // the 255-byte name limit of common Linux file systems, yet the replacement must succeed.
    const std::string name(250, 'n');
    writeFile(temp.file("source"), "content");
    std::string error;
    ASSERT_TRUE(Util::replaceFileFrom(temp.file(name), temp.file("source"), nullptr, error)) << error;
    EXPECT_EQ(TempFolder::read(temp.file(name)), "content");
}

// Regression: a replacement was renamed into place and the folder never
// synced, so a power cut right after it (on a disk that keeps a rename only
// once its folder is synced) gave the old content back to a caller that had
// already recorded the new one. Once a replacement returned true, it lasts.
TEST(ReplaceFile, TheNewContentLastsThroughAPowerCut) {
    TempFolder tmp;
    CloudSyncTest::PowerCutMount disk(tmp / "backing", tmp / "disk");
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    writeFile(tmp / "disk/note.txt", "old note");
    writeFile(tmp / "disk/source.bin", "the source");
    // Makes the starting state durable, so after the cut only the three replacements are in
    // question.
    ASSERT_TRUE(disk.syncAll());
    std::string error;
    ASSERT_TRUE(Util::replaceFile(tmp / "disk/note.txt", "new note", error)) << error;
    ASSERT_TRUE(Util::replaceFile(tmp / "disk/fresh.txt", "a new note", error)) << error;
    ASSERT_TRUE(Util::replaceFileFrom(tmp / "disk/copy.bin", tmp / "disk/source.bin", nullptr, error)) << error;
    // After the cut the files must hold what each replacement put there, whether it overwrote a
    // file or made a new one.
    ASSERT_TRUE(disk.cut());
    EXPECT_EQ(TempFolder::read(tmp / "disk/note.txt"), "new note");
    EXPECT_EQ(TempFolder::read(tmp / "disk/fresh.txt"), "a new note");
    EXPECT_EQ(TempFolder::read(tmp / "disk/copy.bin"), "the source");
}

// A drop folder (write and pass through, no listing) cannot be opened to
// sync it; what was placed in it is made durable through its disk, and
// that is no failure. A folder that is gone is one.
TEST(SyncFolder, AFolderThatCannotBeReadIsSyncedThroughItsDisk) {
    // Root lists a folder whatever its mode, so the refusal cannot be produced as root.
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    TempFolder tmp;
    ASSERT_EQ(::mkdir((tmp / "drop").c_str(), 0700), 0);
    writeFile(tmp / "drop/new.txt", "placed");
    // Mode 0300 lets the owner write into and pass through the folder but not list it.
    ASSERT_EQ(::chmod((tmp / "drop").c_str(), 0300), 0);
    std::string error;
    const std::size_t flushes = Util::diskFlushesForTesting();
    EXPECT_EQ(Util::syncFolderEntries(tmp / "drop", error), Util::FolderSync::WholeDisk);
    // The disk was flushed exactly once for this folder.
    EXPECT_EQ(Util::diskFlushesForTesting(), flushes + 1);
    EXPECT_NE(error.find(tmp / "drop"), std::string::npos) << error;
    // The outcome counts as synced, yet the error still names the folder and the EACCES text.
    EXPECT_NE(error.find(std::strerror(EACCES)), std::string::npos) << error;
    error.clear();
    // syncFolder treats a whole-disk flush as success and leaves the error empty.
    EXPECT_TRUE(Util::syncFolder(tmp / "drop", error));
    EXPECT_EQ(error, "");

    EXPECT_EQ(Util::syncFolderEntries(tmp.path(), error), Util::FolderSync::Synced);
    EXPECT_EQ(Util::syncFolderEntries(tmp / "gone", error), Util::FolderSync::Failed);
    EXPECT_FALSE(Util::syncFolder(tmp / "gone", error));
    EXPECT_NE(error.find(tmp / "gone"), std::string::npos) << error;
    ::chmod((tmp / "drop").c_str(), 0700);
}

// Regression: each folder that could not be read flushed its whole disk, so
// a save that placed files into 50 drop folders flushed the disk 50 times.
// Within one round (a save, a commit) each disk is flushed once; the next
// round flushes it again, since its folders got new entries meanwhile.
TEST(SyncFolder, ARoundFlushesEachDiskOnce) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    TempFolder tmp;
    const std::vector<std::string> drops = {tmp / "drop1", tmp / "drop2", tmp / "drop3"};
    for (const std::string& drop : drops) {
        ASSERT_EQ(::mkdir(drop.c_str(), 0700), 0);
        writeFile(drop + "/new.txt", "placed");
        ASSERT_EQ(::chmod(drop.c_str(), 0300), 0);
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A fresh DiskFlushes starts each round, so each round flushes the disk once more.
        Util::DiskFlushes flushes;
        const std::size_t before = Util::diskFlushesForTesting();
        for (const std::string& drop : drops) {
            std::string error;
            EXPECT_EQ(Util::syncFolderEntries(drop, error, flushes, "new.txt"), Util::FolderSync::WholeDisk);
            EXPECT_NE(error.find(drop + ": " + std::strerror(EACCES)), std::string::npos) << error;
        }
        // A folder that can be read is synced itself, in any round.
        std::string error;
        EXPECT_EQ(Util::syncFolderEntries(tmp.path(), error, flushes, ""), Util::FolderSync::Synced);
        // The three drop folders share one disk and are flushed once between them; the readable
        // folder is synced itself and adds no flush.
        EXPECT_EQ(Util::diskFlushesForTesting(), before + 1);
    }
    for (const std::string& drop : drops)
        ::chmod(drop.c_str(), 0700);
}

// Regression: a folder that could not be read was synced through a folder
// above it on its disk; at the top of its disk (a mount point) there was
// none, and nothing was flushed. The entry placed in it is on that disk:
// the disk is flushed through it. Without one, nothing can be (NotSyncable).
// The disk refuses to list its top folder to anyone (root too), as a drop
// folder's mode does to its user.
TEST(SyncFolder, AFolderThatCannotBeReadAtTheTopOfItsDiskIsFlushedThroughWhatWasPlacedInIt) {
    TempFolder tmp;
    // The disk is mounted on "drop" itself, so the folder is the top of its disk and has no folder
    // above it there.
    CloudSyncTest::PowerCutMount disk(tmp / "backing", tmp / "drop");
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    writeFile(tmp / "drop/new.txt", "placed");
    ASSERT_EQ(::mkdir((tmp / "drop/sub").c_str(), 0700), 0);
    ::symlink("new.txt", (tmp / "drop/link").c_str());
    // Refuses listing the disk's top folder; the empty list at the end lifts it.
    disk.refuseReading({""});
    ASSERT_LT(::open((tmp / "drop").c_str(), O_RDONLY | O_DIRECTORY), 0);
    struct Case {
        const char* placed;
        Util::FolderSync outcome;
    };
    const Case cases[] = {
        {"new.txt", Util::FolderSync::WholeDisk},
        {"sub", Util::FolderSync::WholeDisk},
        {"", Util::FolderSync::NotSyncable},
        {"gone.txt", Util::FolderSync::NotSyncable},
        {"link", Util::FolderSync::NotSyncable},
        {"../drop/new.txt", Util::FolderSync::NotSyncable},
    };
    // Only an existing file or folder directly inside the folder can carry the flush; an empty
    // name, a missing entry, a link or a path with ".." gives NotSyncable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placed);
        Util::DiskFlushes flushes;
        const std::size_t before = Util::diskFlushesForTesting();
        std::string error;
        EXPECT_EQ(Util::syncFolderEntries(tmp / "drop", error, flushes, c.placed), c.outcome);
        // A flush is counted only for the WholeDisk cases.
        EXPECT_EQ(Util::diskFlushesForTesting(), before + (c.outcome == Util::FolderSync::WholeDisk ? 1 : 0));
        EXPECT_NE(error.find("Cannot sync the folder " + tmp / "drop" + ": " + std::strerror(EACCES)),
                  std::string::npos)
            << error;
    }
    disk.refuseReading({});
}

TEST(ReplaceFileFrom, TemporaryNamesAreRecognised) {
    // A temporary name is a dot, the target's name, a dot, a full UUID and ".tmp"; a missing dot,
    // a longer suffix, a short id, no id or ".tmp" inside the name are rejected.
    EXPECT_TRUE(Util::isReplacementTemporaryName(".a.txt.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"));
    EXPECT_FALSE(Util::isReplacementTemporaryName("a.txt.0f8fad5b-d9cb-469f-a165-70867728950e.tmp"));
    EXPECT_FALSE(Util::isReplacementTemporaryName(".a.txt.0f8fad5b-d9cb-469f-a165-70867728950e.tmpx"));
    EXPECT_FALSE(Util::isReplacementTemporaryName(".a.txt.0f8fad5b-d9cb-469f-a165-7086772895.tmp"));
    EXPECT_FALSE(Util::isReplacementTemporaryName(".site.tmp"));
    EXPECT_FALSE(Util::isReplacementTemporaryName("a.tmp.docx"));
}

TEST(Util, SplitFolderGivesTheLastNameAndItsFolder) {
    struct Case {
        std::string path;
        std::string name;
        std::string folder;
    };
    // Trailing and doubled separators are ignored and a backslash also separates; "/" yields an
    // empty name, and a bare name has an empty folder.
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b"},
        {"/a/b/", "b", "/a"},
        {"/a/b//", "b", "/a"},
        {"/a//b", "b", "/a"},
        {"/c.txt", "c.txt", "/"},
        {"c.txt", "c.txt", ""},
        {"a/b", "b", "a"},
        {"a\\b\\c", "c", "a\\b"},
        {"/home/u/My Files/x y.doc", "x y.doc", "/home/u/My Files"},
        {"/", "", "/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start non-empty, so the cases also show they are overwritten with empty
        // results.
        std::string name = "old name", folder = "old folder";
        Util::splitFolder(c.path, name, folder);
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
    }
}

TEST(Util, TextHelpers) {
    struct Pair {
        std::string in;
        std::string out;
    };
    // A separator is added only when none ends the text; an empty text stays empty.
    for (const auto& c : std::vector<Pair>{{"/a", "/a/"}, {"/a/", "/a/"}, {"a\\", "a\\"}, {"", ""}, {"/", "/"}}) {
        std::string out = "stale";
        Util::addEndingSeparator(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
    for (const auto& c : std::vector<Pair>{{"  a b \t\r\n", "a b"}, {"\n", ""}, {"x", "x"}, {"", ""}})
        EXPECT_EQ(Util::trim(c.in), c.out);

    struct Size {
        Poco::Int64 bytes;
        std::string text;
    };
    // Sizes step by 1024 with two decimals, e.g. 1536 / 1024 = 1.50 KB; one byte is singular and a
    // negative size shows as 0 bytes.
    for (const auto& c : std::vector<Size>{{0, "0 bytes"},
                                           {1, "1 byte"},
                                           {1023, "1023 bytes"},
                                           {1024, "1.00 KB"},
                                           {1536, "1.50 KB"},
                                           {5 * 1024 * 1024, "5.00 MB"},
                                           {3LL * 1024 * 1024 * 1024 / 2, "1.50 GB"},
                                           {-4, "0 bytes"}})
        EXPECT_EQ(Util::readableFileSize(c.bytes, 2), c.text);

    // Only the largest unit is shown and the rest dropped: 1 hour 59 minutes gives "1 hour", and a
    // negative span gives "0 seconds".
    EXPECT_EQ(Util::readableTimeSpan(Poco::Timespan(3, 5, 0, 0, 0)), "3 days");
    EXPECT_EQ(Util::readableTimeSpan(Poco::Timespan(0, 1, 59, 0, 0)), "1 hour");
    EXPECT_EQ(Util::readableTimeSpan(Poco::Timespan(0, 0, 12, 30, 0)), "12 minutes");
    EXPECT_EQ(Util::readableTimeSpan(Poco::Timespan(0, 0, 0, 1, 0)), "1 second");
    EXPECT_EQ(Util::readableTimeSpan(Poco::Timespan(-5 * Poco::Timespan::SECONDS)), "0 seconds");

    EXPECT_EQ(Util::HTTP::getXMLResult("syncnow", true, ""),
              "<commands><command><type>syncnow</type><result>1</result><message></message></command></commands>");
    // The result is 1 or 0, and &, < and ' in the texts are written as XML entities.
    EXPECT_EQ(Util::HTTP::getXMLResult("x<y", false, "a & 'b'"),
              "<commands><command><type>x&lt;y</type><result>0</result><message>a &amp; &apos;b&apos;</message>"
              "</command></commands>");
}

TEST(Util, LocalTimeTextOfAUtcTime) {
    Poco::DateTime utc(2017, 5, 16, 12, 34, 56);
    std::string expected =
        Poco::DateTimeFormatter::format(Poco::LocalDateTime(utc), Poco::DateTimeFormat::SORTABLE_FORMAT);
    EXPECT_EQ(Util::localTimeStrFromUTCTime(utc), expected);
    // The same time given as its UTC time value must give the same text.
    EXPECT_EQ(Util::localTimeStrFromUTCTime(utc.timestamp().utcTime()), expected);
    EXPECT_EQ(expected.size(), 19u);
}

TEST(Util, NamesAndIdentities) {
    // The id depends on the text alone: the same text gives the same id, letter case counts, and
    // an empty text still gives a non-null id.
    Poco::UUID id = Util::createUUIDFromString("My Files/docs/a.txt");
    EXPECT_EQ(Util::createUUIDFromString("My Files/docs/a.txt"), id);
    EXPECT_NE(Util::createUUIDFromString("My Files/docs/A.txt"), id);
    EXPECT_NE(Util::createUUIDFromString(""), Poco::UUID::null());
    EXPECT_EQ(id.version(), Poco::UUID::UUID_NAME_BASED);

    // Leading dots, non-ASCII letters, spaces, backslashes and colons are all allowed in a name.
    for (const std::string ok : {"a.txt", ".hidden", "..x", "Ünïcødé 文件", "with space", "back\\slash", "a:b"})
        EXPECT_TRUE(Util::isAllowedFile(ok)) << ok;
    // Empty names, "." and "..", slashes, control characters, an embedded NUL (kept by giving the
    // length 5), DEL and malformed UTF-8 are rejected.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "tab\there", "new\nline",
                                                          std::string("nul\0x", 5), "del\x7f", "bad \xC3",
                                                          "\xED\xA0\x80"})
        EXPECT_FALSE(Util::isAllowedFile(bad)) << bad;

    EXPECT_EQ(Util::getSHA1Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Util::getSHA1Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Util, UnicodeForms) {
    const std::string composed = "caf\xC3\xA9";     // é as one code point
    const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
    std::string out = "unchanged";
    EXPECT_TRUE(Util::toNFC(decomposed, out));
    EXPECT_EQ(out, composed);
    EXPECT_TRUE(Util::toNFC(composed, out));
    EXPECT_EQ(out, composed);
    EXPECT_TRUE(Util::toNFC("plain.txt", out));
    EXPECT_EQ(out, "plain.txt");
    // Input that is not valid UTF-8 gives false and leaves out as it was.
    EXPECT_FALSE(Util::toNFC("bad\xFF", out));
    EXPECT_EQ(out, "plain.txt");

    // Each of the two invalid bytes becomes the same three-byte sequence; valid text passes
    // unchanged.
    EXPECT_EQ(Util::displayableUtf8("a\xFF\xC3"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Util::displayableUtf8(composed), composed);
    EXPECT_TRUE(Util::isValidUtf8(composed));
    EXPECT_FALSE(Util::isValidUtf8("a\xFF"));

    // Quoted from a damaged file: nothing raw but valid, printable UTF-8.
    EXPECT_EQ(Util::escapedUtf8(std::string("a\tb\n\x7F\0c", 7)), "a\\x09b\\x0a\\x7f\\x00c");
    EXPECT_EQ(Util::escapedUtf8("\xFF\xC3 x\\y"), "\\xff\\xc3 x\\\\y");
    EXPECT_EQ(Util::escapedUtf8(composed), composed);
}

TEST(Util, HomeAndWorkingFolders) {
    std::string home = Util::getUserHomePath();
    EXPECT_FALSE(home.empty());
    // The home path has no trailing slash; it is compared with HOME only when HOME is longer than
    // "/".
    EXPECT_NE(home.back(), '/');
    if (Poco::Environment::has("HOME") && Poco::Environment::get("HOME").size() > 1) {
        EXPECT_EQ(home + "/", Poco::Path(Poco::Environment::get("HOME")).makeDirectory().toString());
    }

    std::string before = Poco::Path::current();
    char exe[4096];
    // readlink does not add a terminator, so the length it returns builds the string, and one byte
    // is kept spare.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string exeFolder = Poco::Path(std::string(exe, static_cast<std::size_t>(n))).parent().toString();
    // Poco's parent path ends with "/".
    exeFolder.pop_back();  // no trailing "/"
    EXPECT_EQ(Util::setWorkingDirectoryToExePath(), exeFolder);
    EXPECT_EQ(Poco::Path::current(), exeFolder + "/");
    // Restores the working folder for the tests that follow.
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(Util, LaunchDefaultBrowserStartsTheOpenerWithoutAShell) {
    TempFolder temp;
    // A stand-in opener that records its arguments.
    const std::string opener = temp.file("opener");
    const std::string record = temp.file("args");
    // The script writes its argument count and its first argument, one per line, to the record
    // file.
    writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record + "'\n");
    ::chmod(opener.c_str(), 0755);

    const std::string target = "https://files.example.com/#expl-tabl./acct1/a b;$(touch x)";
    ASSERT_TRUE(Util::launchDefaultBrowser(target, opener));
    std::string recorded;
    // Polls for up to 500 × 10 ms until two lines are recorded, since the opener may still be
    // running when the launch returns.
    for (int i = 0; i < 500 && recorded.find('\n', recorded.find('\n') + 1) == std::string::npos; ++i) {
        ::usleep(10 * 1000);
        std::ifstream in(record);
        recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A count of 1 shows that the spaces, ";" and "$( )" reached the opener as one argument, with
    // no shell splitting it.
    EXPECT_EQ(recorded, "1\n" + target + "\n");  // one argument, passed as it is

    EXPECT_FALSE(Util::launchDefaultBrowser(target, "no-such-opener-program"));
    EXPECT_FALSE(Util::launchDefaultBrowser(target, temp.file("missing")));
    // A target that starts with "-" is refused, as is an empty one.
    EXPECT_FALSE(Util::launchDefaultBrowser("--help", opener));
    EXPECT_FALSE(Util::launchDefaultBrowser("", opener));
}

TEST(NuvaroException, IsCaughtApartFromPocoExceptions) {
    // If Nuvaro::Exception derived from Poco::Exception, the Poco handler below would catch it
    // first.
    static_assert(!std::is_base_of<Poco::Exception, Nuvaro::Exception>::value,
                  "the two must be told apart by their handlers");
    auto handlerFor = [](auto throwIt) {
        try {
            throwIt();
        } catch (const Poco::Exception& e) {
            return std::string("poco: ") + e.displayText();
        } catch (const Nuvaro::Exception& e) {
            return std::string("nuvaro: ") + e.message();
        } catch (...) {
            return std::string("unknown");
        }
        // Reached only when throwIt returns without throwing.
        return std::string("none");
    };
    EXPECT_EQ(handlerFor([] { throw Nuvaro::Exception("Not a directory: /x"); }), "nuvaro: Not a directory: /x");
    EXPECT_EQ(handlerFor([] { throw Poco::FileNotFoundException("/x"); }), "poco: File not found: /x");
    EXPECT_EQ(handlerFor([] { throw 42; }), "unknown");

    Nuvaro::Exception e("boom");
    EXPECT_EQ(e.message(), "boom");
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_STREQ(e.className(), "Nuvaro::Exception");
    // The display text is the class name, ": " and the message.
    EXPECT_EQ(e.displayText(), "Nuvaro::Exception: boom");
}
