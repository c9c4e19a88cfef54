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

} // namespace
} // namespace EngineTest
