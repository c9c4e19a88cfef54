// End to end on a sync folder that ignores letter case: the laptop's sync
// folder is a real exFAT disk (as a USB stick or an SD card), the phone's an
// ordinary folder. On the laptop a look for "docs/report.txt" finds
// "docs/Report.txt", yet letter case counts: a rename in letter case is the
// deletion of the old name and a new file, and nothing done about the old
// name (a deletion on the server, a download) may take the new one.

#include "TwoDevicesFixture.h"

#include "ExfatDisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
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

// Regression: while the server changed something at every pass, the
// deletion of report.txt found at a scan was held back as "changed since
// the scan" at every pass: the look at report.txt found Report.txt. The
// server kept both names.
TEST_F(CaseBlindLaptop, RenameInLetterCaseReachesABusyServer) {
    bothHoldTheReport();
    int saves = 0;
    server.addFault(TestFault::withAction("/app/sync/getsyncfolderlist", [&] {
        ++saves;
        server.putFile(kUser, "/user1/busy.txt", "save " + std::to_string(saves));
    }));
    laptop().rename("docs/report.txt", "docs/Report.txt");

    for (int pass = 0; pass < 6 && serverTree().count("docs/report.txt") != 0; ++pass)
        laptop().syncOnce();
    const std::map<std::string, std::string> onServer = serverTree();
    EXPECT_EQ(onServer.count("docs/report.txt"), 0u);
    EXPECT_EQ(onServer.count("docs/Report.txt") ? onServer.at("docs/Report.txt") : "<none>", kReport);
    EXPECT_EQ(laptop().read("docs/Report.txt"), kReport);
}

// On exFAT "Caf\u00E9.txt" (NFC) and "CAF\u00C9.txt" are one name, and
// "Cafe\u0301.txt" (NFD) is another. The laptop is stopped; its user gives
// the synced Café.txt its NFD form and puts CAFÉ.txt beside it, of the same
// size and second but other bytes. Then the phone deletes or changes
// Café.txt. A look at "Café.txt" reaches CAFÉ.txt, while the name exists
// (NFD): neither the deletion nor the placement may take CAFÉ.txt for the
// synced file.
struct TwinCase {
    const char* what;
    std::function<void(SyncDevice& phone)> change;
};

class CaseBlindTwin : public CaseBlindLaptop, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(CaseBlindTwin, OfTheNameInOtherUnicodeFormIsNeverTakenForTheSyncedFile) {
    const std::string nfc = "caf\xC3\xA9/Caf\xC3\xA9.txt", nfd = "caf\xC3\xA9/Cafe\xCC\x81.txt";
    const std::string twin = "caf\xC3\xA9/CAF\xC3\x89.txt";
    laptop().write(nfc, "version 1", 100);
    syncAll();
    ASSERT_EQ(phone().read(nfc), "version 1");
    laptop().stop();
    laptop().rename(nfc, nfd);
    laptop().write(twin, "VERSION 1", 100);
    GetParam().change(phone());
    phone().syncOnce();

    // Started again: the server half of the first pass, before any scan.
    ASSERT_TRUE(laptop().logIn());
    laptop().worker().runSyncPass();
    EXPECT_EQ(laptop().read(twin), "VERSION 1");
    EXPECT_EQ(laptop().read(nfd), "version 1");
    laptop().syncOnce();
    EXPECT_EQ(laptop().read(twin), "VERSION 1");
    EXPECT_EQ(serverTree()[twin], "VERSION 1");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaseBlindTwin,
    ::testing::Values(TwinCase{"DeletedOnTheServer", [](SyncDevice& phone) { phone.remove("caf\xC3\xA9/Caf\xC3\xA9.txt"); }},
                      TwinCase{"ChangedOnTheServer",
                               [](SyncDevice& phone) { phone.write("caf\xC3\xA9/Caf\xC3\xA9.txt", "version 2, longer", 200); }}),
    [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.what); });

} // namespace
} // namespace EngineTest
