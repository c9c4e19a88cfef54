// The steps' name test (StepFolderNames) on disks that ignore letter case:
// a look through the entry's place (its folder reached without a link) or
// by its path that finds "Report.txt" when asked "report.txt" is no proof
// of the name, on a disk whose looks answer that way and on a real exFAT
// disk alike. The folder holds only Report.txt, and two names stored in one
// Unicode form each.

#include "StepFolderNames.h"
#include "SyncFolderArea.h"

#include "CaseBlindLooks.h"
#include "ExfatDisk.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace EngineTest {
namespace {

using Nuvaro::Sync::FolderPlace;
using Nuvaro::Sync::StepFolderNames;
using Nuvaro::Sync::SyncFolderArea;

// Asks every case of the table about the folder `root`/d, through the
// entries' places and by path, each in a reading of its own.
void expectTheTable(const std::string& root) {
    const SyncFolderArea area(root);
    StepFolderNames byPlace, byPath;
    for (const CloudSyncTest::CaseTwinCase& c : CloudSyncTest::caseTwinCases()) {
        const FolderPlace at = area.place("d/" + c.asked);
        ASSERT_TRUE(at.reached()) << at.error();
        EXPECT_EQ(byPlace.exists(root + "/d/" + c.asked, &at), c.found) << "through its place: " << c.what;
        EXPECT_EQ(byPath.exists(root + "/d/" + c.asked), c.found) << "by its path: " << c.what;
    }
    EXPECT_EQ(byPlace.readings(), 1u);
    EXPECT_EQ(byPath.readings(), 1u);
}

TEST(StepFolderNames, ACaseTwinIsNotTheNameWhereLooksIgnoreLetterCase) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::fillCaseTwinFolder(tmp, "sync/d");
    CloudSyncTest::CaseBlindLooks caseBlind;
    expectTheTable(tmp / "sync");
}

TEST(StepFolderNames, ACaseTwinIsNotTheNameOnARealExfatDisk) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::ExfatDisk disk(tmp / "sync");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    CloudSyncTest::fillCaseTwinFolder(tmp, "sync/d");
    expectTheTable(tmp / "sync");
}

// Whether a look at a name reaches the entry of exactly that name, which is
// what the steps ask before they remove, replace or compare "the local
// file". The folder holds Report.txt, Café.txt in NFD and CAFÉ.txt: on
// exFAT a look at "Café.txt" (NFC) reaches CAFÉ.txt, on an ordinary disk
// nothing; either way the name exists (in NFD) and a look does not reach it.
struct ReachCase {
    const char* what;
    std::string asked;
    bool exists;
    bool reached;
};

void expectLooksReach(const std::string& root) {
    const std::vector<ReachCase> cases = {
        {"the exact name", "Report.txt", true, true},
        {"differs only in letter case", "report.txt", false, false},
        {"NFC asked, NFD on disk, a case twin in NFC there", "Caf\xC3\xA9.txt", true, false},
        {"the case twin itself", "CAF\xC3\x89.txt", true, true},
        {"NFD as stored", "Cafe\xCC\x81.txt", true, true},
        {"nothing of the kind", "missing.txt", false, false},
    };
    const SyncFolderArea area(root);
    StepFolderNames names;
    for (const ReachCase& c : cases) {
        const FolderPlace at = area.place("d/" + c.asked);
        ASSERT_TRUE(at.reached()) << at.error();
        EXPECT_EQ(names.exists(root + "/d/" + c.asked, &at), c.exists) << c.what;
        EXPECT_EQ(names.looksReachTheName(root + "/d/" + c.asked, &at), c.reached) << c.what;
    }
    EXPECT_LE(names.readings(), 1u);
}

void fillReachFolder(const CloudSyncTest::TempFolder& tmp) {
    tmp.write("sync/d/Report.txt", "1");
    tmp.write("sync/d/Cafe\xCC\x81.txt", "2");
    tmp.write("sync/d/CAF\xC3\x89.txt", "3");
}

TEST(StepFolderNames, ALookReachesTheNameOnlyAtTheEntryOfThatName) {
    CloudSyncTest::TempFolder tmp;
    fillReachFolder(tmp);
    expectLooksReach(tmp / "sync");
}

TEST(StepFolderNames, ALookReachesTheNameOnlyAtTheEntryOfThatNameOnARealExfatDisk) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::ExfatDisk disk(tmp / "sync");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    fillReachFolder(tmp);
    expectLooksReach(tmp / "sync");
}

} // namespace
} // namespace EngineTest
