/*
 * Checks the rules AttributeManager applies when deciding whether a file on disk still matches
 * what sync recorded for it. These rules cover permission bits, how far apart two modification
 * times may be, the modtime and CRC switches in the settings, even-second disks, content
 * checksums, and conversions between time text and values. Times are passed around as Poco UTC
 * values in 100-nanosecond ticks. Helpers build settings lists and temporary files. Parameterised
 * suites carry the case tables, and a fixture pins the time zone so that local-time shifts show.
 */
#include "AttributeManager.h"

#include "FatLikeMount.h"
#include "NuvaroUtil.h"
#include "TempFolder.h"

#include "LogCapture.h"

#include <Poco/DateTime.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

using Nuvaro::Sync::AttributeManager;

namespace {

// One second in Poco UTC time units, which count 100-nanosecond ticks, so 10,000,000 ticks make a
// second.
const Poco::Int64 kSecond = 10000000;

Poco::Int64 utcValue(int y, int mo, int d, int h, int mi, int s) {
    // Poco::DateTime fields are UTC, so the result does not depend on the machine's time zone.
    return Poco::DateTime(y, mo, d, h, mi, s).timestamp().utcTime();
}

// Returns only the permission, setuid, setgid and sticky bits of the file. Masking with 07777
// drops the file-type bits, so the result compares directly with values such as 0755.
mode_t modeOf(const std::string& path) {
    struct stat st;
    ::stat(path.c_str(), &st);
    // The stat result is not checked, so a failed stat leaves st unset.
    return st.st_mode & 07777;
}

// Only the execute bit is mapped. A mode of 0755 reads as "x," and 0644 reads as empty.
TEST(Attributes, OnlyTheExecutableBitIsCarried) {
    CloudSyncTest::TempFolder tmp;
    std::string script = tmp.write("run.sh", "#!/bin/sh\n");
    std::string text = tmp.write("notes.txt", "n");
    ::chmod(script.c_str(), 0755);
    ::chmod(text.c_str(), 0644);
    Poco::File scriptFile(script), textFile(text), folder(tmp.path());

    EXPECT_EQ(AttributeManager::getAttributes(scriptFile), "x,");
    EXPECT_EQ(AttributeManager::getAttributes(textFile), "");
    // A folder's execute bit means it can be searched, and it reads as "x," like an executable
    // file.
    EXPECT_EQ(AttributeManager::getAttributes(folder), "x,");  // folders are searchable

    // The "r," token adds nothing. The 0644 file gains execute for user, group and others: 0644 |
    // 0111 = 0755.
    AttributeManager::setAttributes("r,x,", textFile);
    EXPECT_EQ(modeOf(text), 0755u);
    // An empty attribute string leaves an existing execute bit in place, so the mode stays 0755.
    AttributeManager::setAttributes("", scriptFile);  // never clears the bit
    EXPECT_EQ(modeOf(script), 0755u);

    Poco::File missing(tmp / "missing");
    // A path that does not exist is tolerated without an exception.
    EXPECT_NO_THROW(AttributeManager::setAttributes("x,", missing));
}

// After setting the time, the call reads it back and logs it under the "After Set: " prefix. A
// missing file makes it return false instead of throwing.
TEST(Attributes, SetLastModifiedSetsAndTracesTheTime) {
    CloudSyncTest::TempFolder tmp;
    std::string file = tmp.write("a.txt", "a");
    CloudSyncTest::LogCapture capture({"AttributeManager"});
    Poco::Timestamp when = Poco::Timestamp::fromUtcTime(utcValue(2017, 5, 16, 12, 34, 56));

    EXPECT_TRUE(AttributeManager::setLastModified(when, file));
    EXPECT_EQ(Poco::File(file).getLastModified(), when);
    EXPECT_TRUE(capture.contains("After Set: ", "AttributeManager"));
    // Starts as true, so the EXPECT_FALSE below can only pass if the call really returned false.
    bool set = true;
    EXPECT_NO_THROW(set = AttributeManager::setLastModified(when, tmp / "missing"));
    EXPECT_FALSE(set);
}

// One row of the tolerance table. The fields a and b are UTC tick values, check is the switch
// passed to the function, and same is the expected answer.
struct TimestampCase {
    const char* name;
    Poco::Int64 a;
    Poco::Int64 b;
    bool check;
    bool same;
};

// Makes gtest print the case name, not the raw bytes, in failure output.
void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.name; }

class SameModifiedTimestamp : public ::testing::TestWithParam<TimestampCase> {};

// When check is on, two times count as the same while they are less than 60 seconds apart, in
// either order. For example, 599 * kSecond / 10 is 59.9 seconds, which still matches. When check
// is off, any difference matches, even a whole day.
TEST_P(SameModifiedTimestamp, ToleratesUpTo59WholeSeconds) {
    const TimestampCase& c = GetParam();
    EXPECT_EQ(AttributeManager::sameModifiedTimestamp(c.a, c.b, c.check), c.same);
}

const Poco::Int64 kNoon = utcValue(2021, 3, 10, 12, 0, 0);
// Thirty seconds before a year boundary, used to show that the 60-second window ignores the change
// of date: 23:59:30 to 00:00:29 is 59 seconds, and 00:00:30 is 60.
const Poco::Int64 kBeforeMidnight = utcValue(2021, 12, 31, 23, 59, 30);

INSTANTIATE_TEST_SUITE_P(
    Times, SameModifiedTimestamp,
    ::testing::Values(TimestampCase{"Equal", kNoon, kNoon, true, true},
                      TimestampCase{"FiftyNineApart", kNoon + 59 * kSecond, kNoon, true, true},
                      TimestampCase{"FiftyNinePointNineApart", kNoon + 599 * kSecond / 10, kNoon, true, true},
                      TimestampCase{"SixtyApart", kNoon + 60 * kSecond, kNoon, true, false},
                      TimestampCase{"SixtyApartOtherWay", kNoon, kNoon + 60 * kSecond, true, false},
                      TimestampCase{"AcrossMidnightWithin", kBeforeMidnight, utcValue(2022, 1, 1, 0, 0, 29), true,
                                    true},
                      TimestampCase{"AcrossMidnightBeyond", utcValue(2022, 1, 1, 0, 0, 30), kBeforeMidnight, true,
                                    false},
                      TimestampCase{"CheckOffIgnoresADay", kNoon, kNoon + 86400 * kSecond, false, true}));

TEST(SameModifiedTimestampLog, DifferenceIsTraced) {
    CloudSyncTest::LogCapture capture({"AttributeManager"});
    // A gap of 61 seconds is logged as whole seconds after the fixed "DIFF exceeds 60 secs" text.
    AttributeManager::sameModifiedTimestamp(kNoon, kNoon + 61 * kSecond, true);
    EXPECT_TRUE(capture.contains("Timestamp : DIFF exceeds 60 secs 61", "AttributeManager")) << capture.dump();
}

// ---- sameFileCRC ----

Nuvaro::RecordList settingsOf(const char* checkModTime, const char* checkCRC) {
    // Builds a single-map settings list. A null argument leaves that key out entirely, which
    // differs from an empty value.
    Nuvaro::Record map(new std::map<std::string, std::string>());
    if (checkModTime)
        (*map)["checkmodtime"] = checkModTime;
    if (checkCRC)
        (*map)["checkcrc"] = checkCRC;
    return Nuvaro::RecordList{map};
}

// Which stored value a case supplies: the file's real value, a differing one, or an empty string.
enum Stored { SAME, DIFFERENT, EMPTY };

struct CrcCase {
    const char* name;
    const char* checkModTime;  // nullptr: key absent
    const char* checkCRC;
    Stored modText;
    Stored crc;
    bool unchanged;
};

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class SameFileCRC : public ::testing::TestWithParam<CrcCase> {};

TEST_P(SameFileCRC, FollowsTheSwitches) {
    const CrcCase& c = GetParam();
    CloudSyncTest::TempFolder tmp;
    const std::string content = "quarterly report, version 2";
    std::string file = tmp.write("report.docx", content);
    const Poco::Int64 modTime = utcValue(2020, 6, 1, 8, 30, 0);

    std::string realCRC;
    // The reference CRC covers bytes 0 up to the content length, the same range sameFileCRC is
    // given below.
    ASSERT_TRUE(Nuvaro::Util::getFileCRC(file, realCRC, 0, static_cast<long>(content.size()), nullptr));
    std::string crc = c.crc == SAME ? realCRC : c.crc == DIFFERENT ? "not-the-crc" : "";
    // The SAME text matches modTime (08:30:00). The DIFFERENT text is one minute later.
    std::string modText = c.modText == SAME ? "2020-06-01 08:30:00" : c.modText == DIFFERENT ? "2020-06-01 08:31:00" : "";

    Nuvaro::RecordList settings = settingsOf(c.checkModTime, c.checkCRC);
    EXPECT_EQ(AttributeManager::sameFileCRC(settings, crc, modText, file, content.size(), modTime), c.unchanged);
}

// How the table reads. With checkmodtime "1", matching stored text means unchanged, and so does
// empty stored text. When the text differs, checkcrc "1" hands the decision to the stored CRC, and
// an empty stored CRC counts as unchanged. With checkcrc "0", differing text means changed. Any
// other checkcrc value, or no key at all, makes differing text alone no change. With checkmodtime
// "0", checkcrc "1" decides by CRC. With both off or both absent, the result is always unchanged.
INSTANTIATE_TEST_SUITE_P(
    Switches, SameFileCRC,
    ::testing::Values(
        CrcCase{"ModOnCrcOnSameTextWins", "1", "1", SAME, DIFFERENT, true},
        CrcCase{"ModOnCrcOnTextDiffersCrcDecidesChanged", "1", "1", DIFFERENT, DIFFERENT, false},
        CrcCase{"ModOnCrcOnTextDiffersCrcDecidesSame", "1", "1", DIFFERENT, SAME, true},
        CrcCase{"ModOnCrcOnTextDiffersNoStoredCrc", "1", "1", DIFFERENT, EMPTY, true},
        CrcCase{"ModOnNoStoredTextCountsUnchanged", "1", "0", EMPTY, DIFFERENT, true},
        CrcCase{"ModOnCrcZeroTextDiffers", "1", "0", DIFFERENT, SAME, false},
        CrcCase{"ModOnCrcOtherValueTextAloneIsNoChange", "1", "", DIFFERENT, DIFFERENT, true},
        CrcCase{"ModOnCrcKeyMissingTextAloneIsNoChange", "1", nullptr, DIFFERENT, DIFFERENT, true},
        CrcCase{"ModOffCrcOnChanged", "0", "1", DIFFERENT, DIFFERENT, false},
        CrcCase{"ModOffCrcOnSame", "0", "1", DIFFERENT, SAME, true},
        CrcCase{"ModOffCrcOnNoStoredCrc", "0", "1", SAME, EMPTY, true},
        CrcCase{"BothOff", "0", "0", DIFFERENT, DIFFERENT, true},
        CrcCase{"NoSwitchesAtAll", nullptr, nullptr, DIFFERENT, DIFFERENT, true}));

// The checksum is taken over only the given size. The first 4 bytes of "0123456789" match the CRC
// of "0123", but the whole 10 bytes do not.
TEST(SameFileCRCRules, ChecksumCoversOnlyTheRecordedSize) {
    CloudSyncTest::TempFolder tmp;
    std::string file = tmp.write("a.docx", "0123456789");
    std::string crcOfFirstFour;
    // A second file holding just "0123" gives the reference checksum.
    ASSERT_TRUE(Nuvaro::Util::getFileCRC(tmp.write("b.docx", "0123"), crcOfFirstFour, 0, 4, nullptr));
    Nuvaro::RecordList settings = settingsOf("0", "1");
    EXPECT_TRUE(AttributeManager::sameFileCRC(settings, crcOfFirstFour, "", file, 4, 0));
    EXPECT_FALSE(AttributeManager::sameFileCRC(settings, crcOfFirstFour, "", file, 10, 0));
}

// A missing file cannot be read, so it counts as unchanged. Its logged time is the start of Poco's
// UTC scale, 1582-10-15, which the read falls back to for a missing file.
TEST(SameFileCRCRules, UnreadableFileCountsUnchangedAndChangesAreTraced) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::LogCapture capture({"FolderCacheActivity"});
    Nuvaro::RecordList settings = settingsOf("1", "1");
    EXPECT_TRUE(AttributeManager::sameFileCRC(settings, "crc", "2000-01-01 00:00:00", tmp / "missing", 5, 0));
    EXPECT_TRUE(capture.contains("MOD Check FAIL: 1582-10-15 00:00:00 expected: 2000-01-01 00:00:00 for ",
                                 "FolderCacheActivity"))
        << capture.dump();

    std::string file = tmp.write("c.docx", "changed");
    // A readable file whose CRC differs from the stored one is reported as changed.
    EXPECT_FALSE(AttributeManager::sameFileCRC(settings, "crc", "2000-01-01 00:00:00", file, 7, 0));
    EXPECT_TRUE(capture.contains("File CRC Check Changed... for " + file, "FolderCacheActivity"));
}

// ---- sameFileAsRecord ----

// A file is the one its record describes only with the same size and the
// same modification second; a same-size edit made a second later is not.
TEST(SameFileAsRecord, SizeAndTheWholeSecondOrTheChecksum) {
    CloudSyncTest::TempFolder tmp;
    std::string file = tmp.write("a.txt", "0123456789");
    // The record describes a 10-byte file modified at this second.
    const Poco::Int64 at = utcValue(2020, 6, 1, 8, 30, 0);
    Nuvaro::Sync::FSSyncRecord record;
    record.setSize(10);
    record.setModified(at);
    Nuvaro::RecordList off = settingsOf("0", "0");
    struct Case {
        const char* what;
        Poco::Int64 size;
        Poco::Int64 modified;
        bool same;
    } cases[] = {
        {"same size and time", 10, at, true},
        {"later within the same second", 10, at + kSecond / 2, true},
        {"same size a second later", 10, at + kSecond, false},
        {"same size a second earlier", 10, at - 1, false},
        {"another size", 11, at, false},
    };
    // Times compare by whole second. Half a second later is still the same second. One tick
    // earlier falls into the previous second, so it is not a match.
    for (const Case& c : cases)
        EXPECT_EQ(AttributeManager::sameFileAsRecord(off, record, file, c.size, c.modified), c.same) << c.what;

    // With the checksum switched on, a stored checksum that differs is a change.
    Nuvaro::RecordList crc = settingsOf("0", "1");
    record.setFileCRC("not-the-crc");
    // Size and second match, but with checkcrc on, the differing stored checksum still makes this
    // a change.
    EXPECT_FALSE(AttributeManager::sameFileAsRecord(crc, record, file, 10, at));
    std::string real;
    ASSERT_TRUE(Nuvaro::Util::getFileCRC(file, real, 0, 10, nullptr));
    record.setFileCRC(real);
    EXPECT_TRUE(AttributeManager::sameFileAsRecord(crc, record, file, 10, at));
}

// On a disk that keeps even seconds, rounded down (FAT), a file given the
// record's odd second reads back the second below it, and that is the
// record's time as the disk keeps it; nothing else is, and on an ordinary
// disk the rule stays the same second.
TEST(SameFileAsRecord, OnADiskOfEvenSecondsTheSecondBelowAnOddOne) {
    // Mounts a small image with FAT-like time keeping under tmp/stick. Where mounting is
    // impossible, the reason is reported and the test is skipped.
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::FatLikeMount fat(tmp / "stick-backing", tmp / "stick");
    if (!fat.mounted())
        GTEST_SKIP() << fat.reason();
    const std::string onFat = tmp.write("stick/a.txt", "0123456789");
    const std::string ordinary = tmp.write("a.txt", "0123456789");
    // Second 5 is odd, so a FAT disk stores 08:30:04 for it. Second 6 is even and is stored
    // unchanged.
    const Poco::Int64 odd = utcValue(2020, 6, 1, 8, 30, 5);
    const Poco::Int64 even = utcValue(2020, 6, 1, 8, 30, 6);
    Nuvaro::RecordList off = settingsOf("0", "0");
    struct Case {
        const char* what;
        Poco::Int64 recorded;
        Poco::Int64 size;
        Poco::Int64 modified;
        bool sameOnFat;
        bool sameOrdinary;
    } cases[] = {
        {"the same second", odd, 10, odd, true, true},
        {"the even second below an odd one", odd, 10, odd - kSecond, true, false},
        {"two seconds below an odd one", odd, 10, odd - 2 * kSecond, false, false},
        {"the second above an odd one", odd, 10, odd + kSecond, false, false},
        {"two seconds below an even one", even, 10, even - 2 * kSecond, false, false},
        {"the second below an even one", even, 10, even - kSecond, false, false},
        {"another size at the second below", odd, 11, odd - kSecond, false, false},
    };
    // Each file is checked against a fresh record with a size of 10 bytes.
    for (const Case& c : cases) {
        Nuvaro::Sync::FSSyncRecord record;
        record.setSize(10);
        record.setModified(c.recorded);
        EXPECT_EQ(AttributeManager::sameFileAsRecord(off, record, onFat, c.size, c.modified), c.sameOnFat)
            << c.what << " on FAT";
        EXPECT_EQ(AttributeManager::sameFileAsRecord(off, record, ordinary, c.size, c.modified), c.sameOrdinary)
            << c.what << " on an ordinary disk";
    }
}

// The content decides, read from the file as the caller examined it; a file
// that changed since is Other, one that cannot be read (or no recorded
// checksum) Unread.
TEST(CompareWithRecordedContent, OnlyTheRecordedChecksumOfTheFileAsExamined) {
    using Content = AttributeManager::RecordedContent;
    CloudSyncTest::TempFolder tmp;
    const std::string file = tmp.write("a.txt", "0123456789");
    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Converts the file's stat time into a Poco UTC value, going from seconds and nanoseconds to
    // microseconds for Timestamp and then to 100-nanosecond ticks. This keeps the exact sub-second
    // time the file reports.
    const Poco::Int64 examined =
        Poco::Timestamp(static_cast<Poco::Int64>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000)
            .utcTime();
    std::string real;
    ASSERT_TRUE(Nuvaro::Util::getFileCRC(file, real, 0, 10, nullptr));
    struct Case {
        const char* what;
        std::string crc;
        std::string path;
        Poco::Int64 size;
        Poco::Int64 modified;
        Content found;
    } cases[] = {
        {"the recorded checksum", real, file, 10, examined, Content::Same},
        {"no recorded checksum", "", file, 10, examined, Content::Unread},
        {"another checksum", "not-the-crc", file, 10, examined, Content::Other},
        {"the file changed since it was examined", real, file, 10, examined - 10, Content::Other},
        {"another size than examined", real, file, 9, examined, Content::Other},
        {"a missing file", real, tmp / "missing", 10, examined, Content::Unread},
    };
    // The "examined - 10" case is one microsecond off and is already Other, so the time must match
    // exactly, not just by second.
    for (const Case& c : cases) {
        Nuvaro::LocalFileVersion version;
        EXPECT_EQ(AttributeManager::compareWithRecordedContent(c.crc, c.path, c.size, c.modified, version), c.found)
            << c.what;
        // The version is filled in only when the content is found to be the same.
        EXPECT_EQ(version.known, c.found == Content::Same) << c.what;
    }
}

// Only the value "1" turns a switch on. The crc list has no checkmodtime key at all, and an empty
// list has no switches.
TEST(AdvancedSizeChecks, OnWhenEitherSwitchIsOne) {
    Nuvaro::RecordList both = settingsOf("0", "0"), mod = settingsOf("1", "0"), crc = settingsOf(nullptr, "1");
    Nuvaro::RecordList none;
    EXPECT_FALSE(AttributeManager::advancedSizeChecks(both));
    EXPECT_TRUE(AttributeManager::advancedSizeChecks(mod));
    EXPECT_TRUE(AttributeManager::advancedSizeChecks(crc));
    EXPECT_FALSE(AttributeManager::advancedSizeChecks(none));
}

// The settings map is shared with transfer threads that read it at the same
// time: reading a switch must not insert the missing key into it.
TEST(SettingsReads, MissingSwitchesAreNotInsertedIntoTheSettings) {
    CloudSyncTest::TempFolder tmp;
    std::string file = tmp.write("d.docx", "data");
    // Each pass stores one key on its own, so the calls have to look up the others while they are
    // missing.
    for (const char* present : {"checkmodtime", "checkcrc", "other"}) {
        SCOPED_TRACE(present);
        Nuvaro::Record map(new std::map<std::string, std::string>{{present, "1"}});
        Nuvaro::RecordList settings{map};
        AttributeManager::advancedSizeChecks(settings);
        AttributeManager::sameFileCRC(settings, "crc", "2000-01-01 00:00:00", file, 4, 0);
        // The map must still hold exactly the one key it started with.
        EXPECT_EQ(*map, (std::map<std::string, std::string>{{present, "1"}}));
    }
}

// ---- time conversions ----

// Runs the test body in a time zone five hours west of UTC, so that any
// accidental local-time shift shows.
class TimeConversions : public ::testing::Test {
protected:
    // Records whether TZ was set at all, not just its value, so that TearDown can tell an unset TZ
    // from an empty one. EST5 is five hours behind UTC with no daylight saving. tzset makes the C
    // library reread the variable.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTZ = tz != nullptr;
        if (tz)
            m_savedTZ = tz;
        ::setenv("TZ", "EST5", 1);
        ::tzset();
    }
    // Restores the saved zone, or removes TZ if there was none, then calls tzset again so that
    // later tests see the original zone.
    void TearDown() override {
        if (m_hadTZ)
            ::setenv("TZ", m_savedTZ.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_hadTZ = false;
    std::string m_savedTZ;
};

// Commas between digits are ignored. Empty or non-numeric text gives epoch 0, and the result never
// has a fractional part.
TEST_F(TimeConversions, EpochSecondsAreAlreadyUTC) {
    struct {
        const char* text;
        std::time_t epoch;
    } cases[] = {{"1494938096", 1494938096}, {"1,494,938,096", 1494938096}, {"0", 0}, {"", 0}, {"soon", 0}};
    for (const auto& c : cases) {
        Poco::Timestamp ts = AttributeManager::getUTCTimeStampFromEpochStr(c.text);
        EXPECT_EQ(ts.epochTime(), c.epoch) << c.text;
        EXPECT_EQ(ts.epochMicroseconds() % 1000000, 0) << c.text;  // whole seconds
    }
    // A listing's epoch seconds and a file time of that second compare equal.
    Poco::Int64 fromListing = AttributeManager::getUTCTimeStampFromEpochStr("1494938096").utcTime();
    EXPECT_TRUE(AttributeManager::sameModifiedTimestamp(fromListing, utcValue(2017, 5, 16, 12, 34, 56), true));
    // Shows that 1494938096 epoch seconds is 2017-05-16 12:34:56 UTC, with no EST shift applied.
    EXPECT_EQ(fromListing, utcValue(2017, 5, 16, 12, 34, 56));
}

// Local text in EST5 runs five hours behind the UTC text and can fall on the previous day, as when
// 2022-01-01 03:00 becomes 2021-12-31 22:00. A half second is dropped, not rounded.
// getUTCTimestamp keeps the full value, half second included.
TEST_F(TimeConversions, TextsOfAUTCTimeValue) {
    struct {
        Poco::Int64 utc;
        const char* utcText;
        const char* localText;
    } cases[] = {
        {utcValue(2017, 5, 16, 12, 34, 56), "2017-05-16 12:34:56", "2017-05-16 07:34:56"},
        {utcValue(2022, 1, 1, 3, 0, 0), "2022-01-01 03:00:00", "2021-12-31 22:00:00"},
        {utcValue(2022, 1, 1, 3, 0, 0) + kSecond / 2, "2022-01-01 03:00:00", "2021-12-31 22:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AttributeManager::getUTCTimeStrFromUTCTimestamp(c.utc), c.utcText);
        EXPECT_EQ(AttributeManager::getLocalTimeStrFromUTCTimestamp(c.utc), c.localText);
        EXPECT_EQ(AttributeManager::getUTCTimestamp(c.utc).utcTime(), c.utc);
    }
}

} // namespace
