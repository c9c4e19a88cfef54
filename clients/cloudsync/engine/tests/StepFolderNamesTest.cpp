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

#include <cstdio>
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

// Every folder of a path counts: the walk to a place checks each folder it
// opens by name, so that "docs/report.txt" reaches nothing where only
// "Docs" is, on a disk that ignores letter case as on one that does not
// (there the open itself fails). A folder stored in NFD is reached only by
// its own bytes on both.
struct PathCase {
    const char* what;
    std::string path;
    bool reached;
};

void expectEveryFolderCounts(const std::string& root, bool caseBlind) {
    const std::vector<PathCase> cases = {
        {"every folder as stored", "Docs/report.txt", true},
        {"a folder in other letter case", "docs/report.txt", false},
        {"a folder in other letter case, deeper", "Docs/INNER/a.txt", false},
        {"the deeper folder as stored", "Docs/inner/a.txt", true},
        {"a folder stored in NFD, asked in NFD", "Cafe\xCC\x81/b.txt", true},
    };
    SyncFolderArea area(root);
    StepFolderNames names;
    area.namedFolder = [&](int parentFd, const std::string& folder) {
        return names.namedAsOpened(folder, parentFd);
    };
    for (const PathCase& c : cases) {
        const FolderPlace at = area.place(c.path);
        EXPECT_EQ(at.reached(), c.reached) << c.what << ": " << at.error();
        if (!c.reached) {
            EXPECT_TRUE(at.missing()) << c.what;
            EXPECT_EQ(!at.caseTwin().empty(), caseBlind) << c.what;
        }
    }
    // One reading of each folder at most, whatever was asked.
    EXPECT_LE(names.readings(), 3u);
}

void fillFolders(const CloudSyncTest::TempFolder& tmp) {
    tmp.write("sync/Docs/report.txt", "1");
    tmp.write("sync/Docs/inner/a.txt", "2");
    tmp.write("sync/Cafe\xCC\x81/b.txt", "3");
}

TEST(StepFolderNames, EveryFolderOfAPathCounts) {
    CloudSyncTest::TempFolder tmp;
    fillFolders(tmp);
    expectEveryFolderCounts(tmp / "sync", false);
}

TEST(StepFolderNames, EveryFolderOfAPathCountsOnARealExfatDisk) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::ExfatDisk disk(tmp / "sync");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    fillFolders(tmp);
    expectEveryFolderCounts(tmp / "sync", true);
}

// What a step does and what the user does meanwhile, on exFAT. The step
// removes report.txt: for about a second the disk still answers a look at
// "Report.txt" with the removed file, which is nothing. The user renames a
// file in letter case after the folder was read: the reading of a step
// that acts on what is there is made again.
TEST(StepFolderNames, AStepsOwnChangesAndTheUsersCountOnARealExfatDisk) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::ExfatDisk disk(tmp / "sync");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    using Reach = Nuvaro::Sync::FolderNames::Reach;
    tmp.write("sync/d/report.txt", "1");
    tmp.write("sync/d/plan.txt", "2");
    const std::string root = tmp / "sync";
    const SyncFolderArea area(root);
    StepFolderNames names;
    {
        const FolderPlace twin = area.place("d/Report.txt");
        ASSERT_EQ(names.reach(root + "/d/Report.txt", &twin), Reach::Twin);
        const FolderPlace own = area.place("d/report.txt");
        ASSERT_TRUE(own.removeFile());
        names.removed(root + "/d/report.txt");
        const FolderPlace after = area.place("d/Report.txt");
        EXPECT_EQ(names.reach(root + "/d/Report.txt", &after), Reach::Nothing);
        EXPECT_FALSE(names.exists(root + "/d/Report.txt", &after));
    }
    {
        const FolderPlace plan = area.place("d/plan.txt");
        ASSERT_EQ(names.reach(root + "/d/plan.txt", &plan), Reach::Name);
        ASSERT_EQ(std::rename((tmp / "sync/d/plan.txt").c_str(), (tmp / "sync/d/Plan.txt").c_str()), 0);
        names.beginActingStep();
        const FolderPlace again = area.place("d/plan.txt");
        EXPECT_EQ(names.reach(root + "/d/plan.txt", &again), Reach::Twin);
    }
}

} // namespace
} // namespace EngineTest
