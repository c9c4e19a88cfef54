#include "FolderNames.h"

#include "CaseBlindLooks.h"
#include "ExfatDisk.h"
#include "FSUtil.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <Poco/File.h>

using namespace Nuvaro::Sync;

namespace {

// "é" composed (NFC) and decomposed (NFD); the Kelvin sign, whose NFC form
// is the letter K.
const std::string kComposed = "caf\xC3\xA9";
const std::string kDecomposed = "cafe\xCC\x81";
const std::string kKelvin = "\xE2\x84\xAA";

// One folder asked about many times, as a step does: every answer is the
// one caseSensitiveFileExists gives for what is there, the folder is read
// once, and the owner's own placements and removals are followed.
TEST(FolderNames, AnswersEveryFormFromOneReadingOfTheFolder) {
    CloudSyncTest::TempFolder tmp;
    const std::string d = tmp / "d";
    tmp.write("d/" + kDecomposed + "-nfd.txt", "1");
    tmp.write("d/" + kComposed + "-nfc.txt", "2");
    tmp.write("d/" + kKelvin + ".txt", "3");
    tmp.write("d/Report.txt", "4");
    tmp.write("d/gone-" + kDecomposed + ".txt", "5");
    FolderNames names;

    // The exact bytes on a disk that tells letter case apart: a look at
    // the entry and one under the other case, no reading.
    EXPECT_TRUE(names.exists(d + "/Report.txt"));
    EXPECT_EQ(names.readings(), 0u);

    // The owner places a file under NFD bytes and removes another.
    tmp.write("d/placed-" + kDecomposed + ".txt", "6");
    names.added(d + "/placed-" + kDecomposed + ".txt");
    ASSERT_EQ(std::remove((d + "/gone-" + kDecomposed + ".txt").c_str()), 0);
    names.removed(d + "/gone-" + kDecomposed + ".txt");

    struct Case {
        const char* what;
        std::string asked;
        bool found;
    };
    const Case cases[] = {
        {"NFD on disk asked as NFC", kComposed + "-nfd.txt", true},
        {"NFC on disk asked as NFD", kDecomposed + "-nfc.txt", true},
        {"Kelvin sign on disk asked as K", "K.txt", true},
        {"placed by the owner, asked in the other form", "placed-" + kComposed + ".txt", true},
        {"removed by the owner, asked in the other form", "gone-" + kComposed + ".txt", false},
        {"differs only in letter case", "report.txt", false},
        {"nothing of the kind", "missing.txt", false},
        {"no valid UTF-8", "\xFF\xFE.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names.exists(d + "/" + c.asked), c.found) << c.what;

    // Another program adds a name meanwhile under the exact bytes asked.
    tmp.write("d/arrived.txt", "7");
    EXPECT_TRUE(names.exists(d + "/arrived.txt"));
    // ... and removes one the reading holds under the exact bytes asked.
    ASSERT_EQ(std::remove((d + "/Report.txt").c_str()), 0);
    EXPECT_FALSE(names.exists(d + "/Report.txt"));

    EXPECT_EQ(names.readings(), 1u);
}

TEST(FolderNames, AFolderThatCannotBeReadIsReadAgainNextTime) {
    CloudSyncTest::TempFolder tmp;
    FolderNames names;
    EXPECT_FALSE(names.exists(tmp / ("later/" + kComposed + ".txt")));
    tmp.write("later/" + kDecomposed + ".txt", "x");
    EXPECT_TRUE(names.exists(tmp / ("later/" + kComposed + ".txt")));
    EXPECT_EQ(names.readings(), 1u);
}

// A folder the owner removes or moves away takes its reading, and those of
// the folders below it, with it: a folder made again under that name is
// read as it is then.
TEST(FolderNames, AFolderRemovedTakesTheReadingsBelowIt) {
    CloudSyncTest::TempFolder tmp;
    tmp.write("a/b/" + kDecomposed + ".txt", "x");
    tmp.write("a/bc/" + kDecomposed + ".txt", "x");
    FolderNames names;
    EXPECT_TRUE(names.exists(tmp / ("a/b/" + kComposed + ".txt")));
    EXPECT_TRUE(names.exists(tmp / ("a/bc/" + kComposed + ".txt")));
    EXPECT_TRUE(names.exists(tmp / "a/b"));

    names.removed(tmp / "a");
    EXPECT_EQ(names.namesOf(tmp / "a/b"), nullptr);
    EXPECT_EQ(names.namesOf(tmp / "a/bc"), nullptr);
    names.added(tmp / "a"); // nothing: the folder above was not read
    EXPECT_EQ(names.namesOf(tmp / "a"), nullptr);
    EXPECT_EQ(names.readings(), 2u);
}

// On a disk that ignores letter case a look for "report.txt" finds
// "Report.txt": it must not be taken for the name asked, or a user's file
// renamed in letter case is taken for the record's file (and removed with
// it). The table: CaseBlindLooks.h.
TEST(FolderNames, OnADiskThatIgnoresLetterCaseOnlyTheNameItselfIsThere) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::fillCaseTwinFolder(tmp, "d");
    CloudSyncTest::CaseBlindLooks caseBlind;
    FolderNames names;
    for (const CloudSyncTest::CaseTwinCase& c : CloudSyncTest::caseTwinCases()) {
        EXPECT_EQ(names.exists(tmp / ("d/" + c.asked)), c.found) << "FolderNames: " << c.what;
        EXPECT_EQ(caseSensitiveFileExists(tmp / ("d/" + c.asked)), c.found) << "caseSensitiveFileExists: " << c.what;
    }
    // One reading answers every question of the folder.
    EXPECT_EQ(names.readings(), 1u);
    // The owner's own placement under the exact bytes is found.
    tmp.write("d/placed.txt", "4");
    names.added(tmp / "d/placed.txt");
    EXPECT_TRUE(names.exists(tmp / "d/placed.txt"));
    EXPECT_FALSE(names.exists(tmp / "d/PLACED.txt"));
    EXPECT_EQ(names.readings(), 1u);
}

// A folder that holds both twins on a disk that tells case apart is read,
// and answers each of them; a disk's looks are trusted only where a look
// under the other case finds nothing.
TEST(FolderNames, TwinsOnADiskThatTellsCaseApartAreBothThere) {
    CloudSyncTest::TempFolder tmp;
    tmp.write("d/Report.txt", "1");
    tmp.write("d/rEPORT.TXT", "2");
    tmp.write("e/Plan.txt", "3");
    FolderNames names;
    EXPECT_TRUE(names.exists(tmp / "d/Report.txt"));
    EXPECT_TRUE(names.exists(tmp / "d/rEPORT.TXT"));
    EXPECT_FALSE(names.exists(tmp / "d/report.txt"));
    EXPECT_EQ(names.readings(), 1u);
    // Plan.txt's other case is nowhere: e's looks are trusted, without a
    // reading.
    EXPECT_TRUE(names.exists(tmp / "e/Plan.txt"));
    EXPECT_EQ(names.readings(), 1u);
}

// The same table on a real exFAT disk.
TEST(FolderNames, OnARealExfatDiskOnlyTheNameItselfIsThere) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::ExfatDisk disk(tmp / "exfat");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    CloudSyncTest::fillCaseTwinFolder(tmp, "exfat/d");
    FolderNames names;
    for (const CloudSyncTest::CaseTwinCase& c : CloudSyncTest::caseTwinCases()) {
        EXPECT_EQ(names.exists(tmp / ("exfat/d/" + c.asked)), c.found) << "FolderNames: " << c.what;
        EXPECT_EQ(caseSensitiveFileExists(tmp / ("exfat/d/" + c.asked)), c.found)
            << "caseSensitiveFileExists: " << c.what;
    }
}

// What a folder's file system alone says of letter case: an emptied
// folder, or one whose names have no letter, has no name to look at. The
// temporary folder's disk (ext4 here) tells case apart; exFAT, and a test
// that makes the looks answer as a disk that ignores case, are not known
// to. A folder that cannot be opened is not known either.
TEST(FolderNames, TheDiskAloneTellsTheCaseRuleOfAnOrdinaryLinuxFolder) {
    using Rule = FolderNames::CaseRule;
    CloudSyncTest::TempFolder tmp;
    Poco::File(tmp / "2024").createDirectories();
    auto ruleOf = [](const std::string& folder) {
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const Rule rule = fd < 0 ? Rule::Unknown : FolderNames::caseRuleOfDisk(fd);
        if (fd >= 0)
            ::close(fd);
        return rule;
    };
    struct statfs disk;
    ASSERT_EQ(::statfs(tmp.path().c_str(), &disk), 0);
    if (disk.f_type == 0xEF53) {
        EXPECT_EQ(ruleOf(tmp / "2024"), Rule::TellsApart);
    }
    {
        CloudSyncTest::CaseBlindLooks caseBlind;
        EXPECT_EQ(ruleOf(tmp / "2024"), Rule::Unknown);
    }
    EXPECT_EQ(FolderNames::caseRuleOfDisk(-1), Rule::Unknown);

    CloudSyncTest::ExfatDisk exfat(tmp / "exfat");
    if (!exfat.usable())
        GTEST_SKIP() << exfat.reason();
    Poco::File(tmp / "exfat/2024").createDirectories();
    EXPECT_EQ(ruleOf(tmp / "exfat/2024"), Rule::Unknown);
}

} // namespace
