// End to end on a sync folder that ignores letter case: the laptop's sync
// folder is a real exFAT disk (as a USB stick or an SD card), the phone's an
// ordinary folder. On the laptop a look for "docs/report.txt" finds
// "docs/Report.txt", yet letter case counts: a rename in letter case is the
// deletion of the old name and a new file, and nothing done about the old
// name (a deletion on the server, a download) may take the new one.

#include "TwoDevicesFixture.h"

#include "ExfatDisk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace EngineTest {
namespace {

const std::string kReport = "the quarterly report, as written";

class CaseBlindLaptop : public TwoDevicesTest {
protected:
    // Mounted before the devices are made: the laptop's sync folder
    // ("laptop/sync") lies on it, its data folder beside it on an ordinary
    // disk.
    CaseBlindLaptop() : disk(m_tmp / "laptop/sync") {}

    void SetUp() override {
        if (!disk.usable())
            GTEST_SKIP() << disk.reason();
        TwoDevicesTest::SetUp();
    }

    // docs/report.txt, synced on both devices.
    void bothHoldTheReport() {
        laptop().write("docs/report.txt", kReport, 100);
        syncAll();
        ASSERT_EQ(phone().read("docs/report.txt"), kReport);
    }

    // The server, the laptop and the phone hold docs/Report.txt, with the
    // report's bytes, and nothing else.
    void expectEveryoneHoldsReportOnly() {
        const std::map<std::string, std::string> wanted{{"docs", "<folder>"}, {"docs/Report.txt", kReport}};
        EXPECT_EQ(serverTree(), wanted);
        EXPECT_EQ(laptop().tree(), wanted);
        EXPECT_EQ(phone().tree(), wanted);
    }

    CloudSyncTest::ExfatDisk disk;
};

// Regression: the laptop is stopped, its user renames report.txt to
// Report.txt, and the phone deletes report.txt. When the laptop starts, its
// first server half runs before any scan; the deletion of report.txt found
// Report.txt under that name, unchanged since its sync, and removed it: the
// file was gone from every side. It is another file: it stays and goes up.
TEST_F(CaseBlindLaptop, ServerDeletionOfTheOldNameKeepsAFileRenamedInLetterCaseWhileStopped) {
    bothHoldTheReport();
    laptop().stop();
    laptop().rename("docs/report.txt", "docs/Report.txt");
    phone().remove("docs/report.txt");
    phone().syncOnce();
    ASSERT_EQ(serverTree().count("docs/report.txt"), 0u);

    // Started again: the server half of the first pass, before any scan.
    ASSERT_TRUE(laptop().logIn());
    laptop().worker().runSyncPass();
    ASSERT_EQ(laptop().read("docs/Report.txt"), kReport);

    syncAll();
    expectEveryoneHoldsReportOnly();
}

TEST_F(CaseBlindLaptop, RenameInLetterCaseWhileRunningReachesTheServerAndTheOtherDevice) {
    bothHoldTheReport();
    laptop().rename("docs/report.txt", "docs/Report.txt");

    syncAll();
    expectEveryoneHoldsReportOnly();
}

} // namespace
} // namespace EngineTest
