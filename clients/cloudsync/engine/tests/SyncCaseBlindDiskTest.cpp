// End to end on a sync folder that ignores letter case: the laptop's sync
// folder is a real exFAT disk (as a USB stick or an SD card), the phone's an
// ordinary folder. On the laptop a look for "docs/report.txt" finds
// "docs/Report.txt", yet letter case counts: a rename in letter case is the
// deletion of the old name and a new file, and nothing done about the old
// name (a deletion on the server, a download) may take the new one.

#include "TwoDevicesFixture.h"

#include "ConsoleLines.h"
#include "ExfatDisk.h"
#include "NameRules.h"
#include "wxSQLite3Database.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <ostream>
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

// Regression: the server holds docs/a.txt and Docs/b.txt, which exFAT
// cannot hold side by side. b.txt was placed in the laptop's docs (the look
// at "Docs" reached it), whose scan then took Docs for gone: the laptop
// removed the colleague's Docs from the server and sent b.txt up as
// docs/b.txt. The folder that came second is held back; the server keeps
// both, and the phone receives both.
TEST_F(CaseBlindLaptop, TwoServerFoldersThatDifferInLetterCaseOnlyStayApart) {
    server.putFile(kUser, "/user1/docs/a.txt", "a");
    server.putFile(kUser, "/user1/Docs/b.txt", "b");
    const std::map<std::string, std::string> onServer = serverTree();

    for (int round = 0; round < 4; ++round) {
        laptop().syncOnce();
        phone().syncOnce();
    }
    EXPECT_EQ(serverTree(), onServer);
    EXPECT_EQ(phone().tree(), onServer);
    const std::map<std::string, std::string> docs{{"docs", "<folder>"}, {"docs/a.txt", "a"}};
    const std::map<std::string, std::string> Docs{{"Docs", "<folder>"}, {"Docs/b.txt", "b"}};
    EXPECT_TRUE(laptop().tree() == docs || laptop().tree() == Docs) << ::testing::PrintToString(laptop().tree());
}

// Regression: conflict copies could not be made on exFAT (no rename that
// refuses to replace, no hard links): the server's version was held back at
// every pass. Both devices change report.txt, the phone first: the laptop
// keeps its edit and gets the phone's version, the server's, beside it.
TEST_F(CaseBlindLaptop, BothDevicesChangeAFileAndTheConflictCopyIsPlaced) {
    bothHoldTheReport();
    laptop().write("docs/report.txt", "the laptop's edit", 200);
    phone().write("docs/report.txt", "the phone's edit, longer", 300);
    phone().syncOnce();

    syncAll();
    std::map<std::string, std::string> copies;
    for (const auto& item : laptop().tree())
        if (Nuvaro::Sync::NameRules::isConflictCopyName(item.first.substr(item.first.rfind('/') + 1)))
            copies.insert(item);
    ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(laptop().tree());
    EXPECT_EQ(copies.begin()->second, "the phone's edit, longer");
    EXPECT_EQ(laptop().read("docs/report.txt"), "the laptop's edit");
    EXPECT_EQ(serverTree()["docs/report.txt"], "the phone's edit, longer");
}

// The folder docs with report.txt and keep.txt, synced on both devices.
void bothHoldTheFolder(TwoDevicesTest& test) {
    test.laptop().write("docs/report.txt", kReport, 100);
    test.laptop().write("docs/keep.txt", "kept", 100);
    test.syncAll();
    ASSERT_EQ(test.phone().read("docs/keep.txt"), "kept");
}

// The server and both devices hold Docs with both files, and no docs.
void expectEveryoneHoldsTheRenamedFolder(TwoDevicesTest& test) {
    const std::map<std::string, std::string> wanted{
        {"Docs", "<folder>"}, {"Docs/keep.txt", "kept"}, {"Docs/report.txt", kReport}};
    EXPECT_EQ(test.serverTree(), wanted);
    EXPECT_EQ(test.laptop().tree(), wanted);
    EXPECT_EQ(test.phone().tree(), wanted);
}

// Regression: the laptop is stopped, its user renames the folder docs to
// Docs, and the phone deletes docs/report.txt. The look at
// "docs/report.txt" went through docs to the user's Docs, and only the last
// name was checked: the laptop's first server half removed
// Docs/report.txt, and the file was gone from every side. Every folder of
// a path counts: docs is not there, so nothing of it is.
TEST_F(CaseBlindLaptop, FolderRenamedInLetterCaseWhileStoppedKeepsItsFilesWhenTheServerDeletesOne) {
    bothHoldTheFolder(*this);
    laptop().stop();
    laptop().rename("docs", "Docs");
    phone().remove("docs/report.txt");
    phone().syncOnce();
    ASSERT_EQ(serverTree().count("docs/report.txt"), 0u);

    // Started again: the server half of the first pass, before any scan.
    ASSERT_TRUE(laptop().logIn());
    laptop().worker().runSyncPass();
    ASSERT_EQ(laptop().read("Docs/report.txt"), kReport);
    ASSERT_EQ(laptop().read("Docs/keep.txt"), "kept");

    syncAll();
    expectEveryoneHoldsTheRenamedFolder(*this);
}

// Regression: while the server changed something elsewhere at every pass,
// the laptop's user renamed docs to Docs. The deletions of docs/report.txt
// and docs/keep.txt were held back as "changed since the scan" (the look
// went through docs to Docs), the folder's deletion went up, and the
// server's deletions of the two files came back and removed them from
// Docs: the folder was empty on both sides.
TEST_F(CaseBlindLaptop, FolderRenamedInLetterCaseWhileTheServerIsBusyLosesNothing) {
    bothHoldTheFolder(*this);
    int saves = 0;
    server.addFault(TestFault::withAction("/app/sync/getsyncfolderlist", [&] {
        ++saves;
        server.putFile(kUser, "/user1/other/busy.txt", "save " + std::to_string(saves));
    }));
    laptop().rename("docs", "Docs");

    for (int pass = 0; pass < 6; ++pass)
        laptop().syncOnce();
    std::map<std::string, std::string> onServer = serverTree();
    EXPECT_EQ(onServer.count("docs"), 0u);
    EXPECT_EQ(onServer["Docs/report.txt"], kReport);
    EXPECT_EQ(onServer["Docs/keep.txt"], "kept");
    EXPECT_EQ(laptop().read("Docs/report.txt"), kReport);
    EXPECT_EQ(laptop().read("Docs/keep.txt"), "kept");
}

// Regression: a round's reading of a folder lived through its downloads.
// The user renamed report.txt to Report.txt while a download of the round
// ran, and the round carried the phone's deletion of report.txt: the look
// reached Report.txt, the reading from before the downloads still said
// report.txt, and the user's file was removed. What the apply step removes
// is decided from what is there when it runs.
TEST_F(CaseBlindLaptop, RenameInLetterCaseDuringTheDownloadsOfARoundKeepsTheFile) {
    bothHoldTheReport();
    phone().remove("docs/report.txt");
    phone().write("docs/new.txt", "new on the phone", 200);
    phone().syncOnce();
    TestFault rename = TestFault::withAction("/core/downloadfile",
                                             [&] { laptop().rename("docs/report.txt", "docs/Report.txt"); });
    rename.times = 1;
    server.addFault(rename);

    laptop().worker().runSyncPass();
    ASSERT_EQ(laptop().read("docs/new.txt"), "new on the phone");
    ASSERT_EQ(laptop().read("docs/Report.txt"), kReport);

    syncAll();
    const std::map<std::string, std::string> wanted{
        {"docs", "<folder>"}, {"docs/Report.txt", kReport}, {"docs/new.txt", "new on the phone"}};
    EXPECT_EQ(serverTree(), wanted);
    EXPECT_EQ(laptop().tree(), wanted);
    EXPECT_EQ(phone().tree(), wanted);
}

// The laptop's conflict copies, by path.
std::map<std::string, std::string> conflictCopiesOf(const SyncDevice& device) {
    std::map<std::string, std::string> copies;
    for (const auto& item : device.tree())
        if (Nuvaro::Sync::NameRules::isConflictCopyName(item.first.substr(item.first.rfind('/') + 1)))
            copies.insert(item);
    return copies;
}

// Regression: the server renamed report.txt to Report.txt (a deletion and
// a new file in one change set). The step removed report.txt, but its
// reading of the folder, taken before, still held it: Report.txt was taken
// for a case twin and placed as a conflict copy, and never arrived.
TEST_F(CaseBlindLaptop, ServerRenameInLetterCaseArrivesUnderTheNewName) {
    bothHoldTheReport();
    ASSERT_TRUE(server.moveItem(kUser, "/user1/docs/report.txt", "/user1/docs/Report.txt"));

    syncAll();
    expectEveryoneHoldsReportOnly();
    EXPECT_TRUE(conflictCopiesOf(laptop()).empty()) << ::testing::PrintToString(laptop().tree());
}

// Downloads the laptop asks for in `passes` passes.
std::size_t downloadsIn(TwoDevicesTest& test, int passes) {
    const std::size_t before = test.server.requests("/core/downloadfile").size();
    for (int pass = 0; pass < passes; ++pass)
        test.laptop().syncOnce();
    return test.server.requests("/core/downloadfile").size() - before;
}

// Regression: the server holds docs/Report.txt and docs/report.txt, which
// exFAT cannot hold side by side. The one that came second went beside the
// other as a conflict copy; every scan then took its name for gone beside a
// copy of its version and asked the server for it again: one download and a
// new conflict copy at every pass, for as long as the laptop ran. It is
// left out once: one conflict copy, no further download, and the server
// keeps both.
TEST_F(CaseBlindLaptop, ServerNamesTheDiskCannotHoldSideBySideAreDownloadedOnce) {
    server.putFile(kUser, "/user1/docs/Report.txt", "the upper one");
    server.putFile(kUser, "/user1/docs/report.txt", "the lower one, longer");
    const std::map<std::string, std::string> onServer = serverTree();
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();

    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    EXPECT_EQ(serverTree(), onServer);
    EXPECT_EQ(conflictCopiesOf(laptop()).size(), 1u) << ::testing::PrintToString(laptop().tree());
    syncAll();
    EXPECT_EQ(phone().tree(), onServer);
}

const std::string kUpper = "the upper one";
const std::string kLower = "the lower one, longer";

// The server's docs/Report.txt and docs/report.txt, and the laptop's
// picture of them once it settled: report.txt, and Report.txt's version
// beside it as its conflict copy, the stand-in.
class CaseBlindStandIn : public CaseBlindLaptop {
protected:
    // Puts the pair on the server (in `folder`, below My Files), lets the
    // laptop settle and returns the stand-in's path (below My Files).
    std::string standIn(const std::string& folder = "docs") {
        server.putFile(kUser, "/user1/" + folder + "/Report.txt", kUpper);
        server.putFile(kUser, "/user1/" + folder + "/report.txt", kLower);
        for (int pass = 0; pass < 3; ++pass)
            laptop().syncOnce();
        const std::map<std::string, std::string> copies = conflictCopiesOf(laptop());
        EXPECT_EQ(laptop().read(folder + "/report.txt"), kLower);
        if (copies.size() != 1 || copies.begin()->second != kUpper) {
            ADD_FAILURE() << "no stand-in for Report.txt: " << ::testing::PrintToString(laptop().tree());
            return std::string();
        }
        return copies.begin()->first;
    }

    // The server still holds both files with their bytes, and `more`.
    void expectTheServerKeepsThePair(const std::map<std::string, std::string>& more = {}) {
        std::map<std::string, std::string> wanted{
            {"docs", "<folder>"}, {"docs/Report.txt", kUpper}, {"docs/report.txt", kLower}};
        wanted.insert(more.begin(), more.end());
        EXPECT_EQ(serverTree(), wanted);
    }

    // The laptop's conflict copies that hold `content`.
    std::size_t copiesHolding(const std::string& content) {
        std::size_t count = 0;
        for (const auto& copy : conflictCopiesOf(laptop()))
            count += copy.second == content ? 1 : 0;
        return count;
    }
};

// What the user does to the stand-in.
struct StandInCase {
    const char* what;
    std::function<void(SyncDevice& laptop, const std::string& copy)> change;
    // What the server gains (a renamed copy is a new file of the user's).
    std::map<std::string, std::string> alsoOnServer;
    // The copy's bytes afterwards, if it stays under its name ("" gone).
    std::string copyAfter;
};
void PrintTo(const StandInCase& c, std::ostream* out) { *out << c.what; }

const std::string kEdited = kUpper + "\nmy own line";

class StandInChanged : public CaseBlindStandIn, public ::testing::WithParamInterface<StandInCase> {};

// Regression: the user appended a line to the stand-in, or removed it, and
// within the next pass the laptop deleted Report.txt on the server: the
// scan kept the record of a name that is not on the disk only while a copy
// of its exact version lay beside it. The edit stayed only on the laptop.
// The stand-in is the client's: nothing done to it changes the server,
// the edited copy stays, and the server's version comes beside
// report.txt once more, as a new copy, and only once.
TEST_P(StandInChanged, LeavesTheServersFileAsItIs) {
    const std::string copy = standIn();
    ASSERT_FALSE(copy.empty());
    CloudSyncTest::ConsoleLines console;
    GetParam().change(laptop(), copy);

    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    expectTheServerKeepsThePair(GetParam().alsoOnServer);
    EXPECT_EQ(laptop().read("docs/report.txt"), kLower);
    if (!GetParam().copyAfter.empty()) {
        EXPECT_EQ(laptop().read(copy), GetParam().copyAfter);
    }
    EXPECT_EQ(copiesHolding(kUpper), 1u) << ::testing::PrintToString(laptop().tree());
    // The console names the copy that holds the server's version now.
    std::string told;
    for (const std::string& line : console.lines())
        if (line.find("docs/Report.txt on the server") != std::string::npos)
            told = line;
    for (const auto& item : conflictCopiesOf(laptop())) {
        if (item.second == kUpper) {
            EXPECT_NE(told.find(item.first.substr(std::string("docs/").size())), std::string::npos) << told;
        }
    }

    syncAll();
    expectTheServerKeepsThePair(GetParam().alsoOnServer);
    EXPECT_EQ(phone().tree(), serverTree());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInChanged,
    ::testing::Values(
        StandInCase{"Edited", [](SyncDevice& laptop, const std::string& copy) { laptop.write(copy, kEdited); }, {},
                    kEdited},
        StandInCase{"Removed", [](SyncDevice& laptop, const std::string& copy) { laptop.remove(copy); }, {}, ""},
        StandInCase{"Renamed",
                    [](SyncDevice& laptop, const std::string& copy) { laptop.rename(copy, "docs/Report kept.txt"); },
                    {{"docs/Report kept.txt", kUpper}}, ""}),
    [](const ::testing::TestParamInfo<StandInCase>& info) { return std::string(info.param.what); });

// The user's work in the stand-in stays when the server's version changes
// and its new copy comes beside report.txt.
TEST_F(CaseBlindStandIn, AnEditedStandInStaysWhenTheServersVersionChanges) {
    const std::string copy = standIn();
    ASSERT_FALSE(copy.empty());
    laptop().write(copy, kEdited);
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    expectTheServerKeepsThePair();
    const std::string second = "the upper one, second version";
    server.putFile(kUser, "/user1/docs/Report.txt", second);

    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    EXPECT_EQ(laptop().read(copy), kEdited);
    EXPECT_EQ(copiesHolding(second), 1u) << ::testing::PrintToString(laptop().tree());
    EXPECT_EQ(copiesHolding(kUpper), 0u) << "the untouched copy of the older version goes";
    const std::map<std::string, std::string> wanted{
        {"docs", "<folder>"}, {"docs/Report.txt", second}, {"docs/report.txt", kLower}};
    EXPECT_EQ(serverTree(), wanted);
}

// The stand-in changed, then its twin report.txt gone (here, or on the
// server).
struct TwinGoesCase {
    const char* what;
    bool editCopy;    // else the copy is removed
    bool renameTwin;  // to docs/notes.txt; else it is removed
};
void PrintTo(const TwinGoesCase& c, std::ostream* out) { *out << c.what; }
const TwinGoesCase kTwinGoesCases[] = {{"EditedThenTwinRemoved", true, false},
                                       {"EditedThenTwinRenamed", true, true},
                                       {"RemovedThenTwinRemoved", false, false},
                                       {"RemovedThenTwinRenamed", false, true}};
std::string twinGoesCaseName(const ::testing::TestParamInfo<TwinGoesCase>& info) { return info.param.what; }

// The twin goes afterwards: the user removes or renames report.txt after
// having changed or removed the stand-in, before the laptop's next pass.
// Neither name is on the disk, and nothing tells which of the two the
// disk held: neither is removed on the server, and both come back here,
// once.
class TwinGoesLater : public CaseBlindStandIn, public ::testing::WithParamInterface<TwinGoesCase> {};

TEST_P(TwinGoesLater, AfterTheStandInChangedDeletesNothingOnTheServer) {
    const TwinGoesCase& c = GetParam();
    const std::string copy = standIn();
    ASSERT_FALSE(copy.empty());
    if (c.editCopy)
        laptop().write(copy, kEdited);
    else
        laptop().remove(copy);
    if (c.renameTwin)
        laptop().rename("docs/report.txt", "docs/notes.txt");
    else
        laptop().remove("docs/report.txt");

    for (int pass = 0; pass < 4; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    std::map<std::string, std::string> more;
    if (c.renameTwin)
        more["docs/notes.txt"] = kLower;
    expectTheServerKeepsThePair(more);
    if (c.editCopy) {
        EXPECT_EQ(laptop().read(copy), kEdited);
    }
    // Both of the server's versions are here again, one under its name.
    std::size_t upper = 0, lower = 0;
    for (const auto& item : laptop().tree()) {
        upper += item.second == kUpper ? 1 : 0;
        lower += item.second == kLower && item.first != "docs/notes.txt" ? 1 : 0;
    }
    EXPECT_EQ(std::make_pair(upper, lower), std::make_pair(std::size_t(1), std::size_t(1)))
        << ::testing::PrintToString(laptop().tree());
}

INSTANTIATE_TEST_SUITE_P(Table, TwinGoesLater, ::testing::ValuesIn(kTwinGoesCases), twinGoesCaseName);

// With the stand-in as placed, removing report.txt here brings Report.txt
// down under its name. report.txt stays on the server: this disk could
// have held either name, so the removal of neither goes up; it comes
// beside Report.txt as a copy in turn.
TEST_F(CaseBlindStandIn, RemovingTheTwinBringsTheServersFileDownUnderItsName) {
    ASSERT_FALSE(standIn().empty());
    laptop().remove("docs/report.txt");

    for (int pass = 0; pass < 4; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    expectTheServerKeepsThePair();
    EXPECT_EQ(laptop().read("docs/Report.txt"), kUpper);
    EXPECT_EQ(copiesHolding(kLower), 1u) << ::testing::PrintToString(laptop().tree());
}

// The laptop is stopped; its user edits or removes the stand-in, and the
// server loses report.txt: removed there, or renamed to notes.txt.
class TwinGoneOnTheServer : public CaseBlindStandIn, public ::testing::WithParamInterface<TwinGoesCase> {
protected:
    // The pair settled, then the case's changes made while the laptop is
    // stopped, and the laptop started again (logged in, no pass yet).
    // Returns the stand-in's path.
    std::string changedWhileStopped() {
        const TwinGoesCase& c = GetParam();
        const std::string copy = standIn();
        if (copy.empty())
            return copy;
        laptop().stop();
        if (c.editCopy)
            laptop().write(copy, kEdited);
        else
            laptop().remove(copy);
        EXPECT_TRUE(c.renameTwin ? server.moveItem(kUser, "/user1/docs/report.txt", "/user1/docs/notes.txt")
                                 : server.removeItem(kUser, "/user1/docs/report.txt"));
        EXPECT_TRUE(laptop().logIn());
        return copy;
    }

    // The server kept Report.txt with its bytes (and has notes.txt), and the
    // laptop holds the same, Report.txt under its name, and the edited copy.
    void expectReportKeptAndHereUnderItsName(const std::string& copy) {
        std::map<std::string, std::string> onServer{{"docs", "<folder>"}, {"docs/Report.txt", kUpper}};
        if (GetParam().renameTwin)
            onServer["docs/notes.txt"] = kLower;
        EXPECT_EQ(serverTree(), onServer);
        std::map<std::string, std::string> here = onServer;
        if (GetParam().editCopy)
            here[copy] = kEdited;
        EXPECT_EQ(laptop().tree(), here);
    }
};

// Regression: the laptop is stopped; its user edits or removes the stand-in
// of Report.txt, and the server loses report.txt. The laptop starts: its
// first pass, before any scan, removes report.txt here, and its record
// goes. The next scan found Report.txt's record with nothing under its
// name, no twin on the disk, no twin record and no copy of its version
// beside it: it took that for a removal made here and deleted Report.txt
// on the server, for every computer. Report.txt comes down under its name,
// now free; the server keeps it, and the edited copy stays.
TEST_P(TwinGoneOnTheServer, WhileStoppedBringsTheStandInsFileDownUnderItsName) {
    const std::string copy = changedWhileStopped();
    ASSERT_FALSE(copy.empty());

    // Started again: the first pass runs before any scan.
    laptop().worker().runSyncPass();
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    expectReportKeptAndHereUnderItsName(copy);
    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    expectReportKeptAndHereUnderItsName(copy);
}

// Regression: stopped (or killed) just after the step that removed
// report.txt saved its records, the laptop forgets whatever that step
// decided only in memory. Started again, its first delta is refused: the
// folder list was accepted, so a scan comes before any further delta and
// finds Report.txt's record alone, with nothing under its name: a removal
// made here, to be sent. Still nothing is deleted on the server, and
// Report.txt comes down.
TEST_P(TwinGoneOnTheServer, AndARestartJustAfterTheStepNeverDeletesTheStandInsFile) {
    const std::string copy = changedWhileStopped();
    ASSERT_FALSE(copy.empty());
    laptop().worker().runSyncPass();
    ASSERT_FALSE(laptop().exists("docs/report.txt"));
    laptop().stop();
    ASSERT_TRUE(laptop().logIn());
    TestFault refused = TestFault::withStatus("/app/sync/getsyncdelta", 503);
    refused.times = 1;
    server.addFault(refused);

    laptop().worker().runSyncPass();
    laptop().scan();
    bool removalFound = false;
    for (const auto& change : laptop().worker().localChanges) {
        const auto* record = dynamic_cast<const Nuvaro::Sync::FSSyncRecord*>(change.get());
        removalFound |= record && record->getIsDeleted() == 1 && record->getName() == "Report.txt";
    }
    ASSERT_TRUE(removalFound) << "the scan did not come first";
    laptop().worker().runSyncPass();
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    expectReportKeptAndHereUnderItsName(copy);
}

// While the server cannot be asked to send Report.txt again (its answers
// fail), the removal of report.txt waits, held back: the scans still find
// the pair, and nothing is deleted on the server. Once the server answers,
// Report.txt comes down.
TEST_P(TwinGoneOnTheServer, WhileTheServerCannotBeAskedForTheStandInsFileTheRemovalWaits) {
    const std::string copy = changedWhileStopped();
    ASSERT_FALSE(copy.empty());
    const int failing = server.addFault(TestFault::withStatus("/app/sync/recheckrecord", 500));
    laptop().worker().runSyncPass();
    for (int pass = 0; pass < 2; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(serverTree().count("docs/Report.txt"), 1u);

    server.removeFault(failing);
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    expectReportKeptAndHereUnderItsName(copy);
}

INSTANTIATE_TEST_SUITE_P(Table, TwinGoneOnTheServer, ::testing::ValuesIn(kTwinGoesCases), twinGoesCaseName);

// Regression: the step that applied the server's removal of report.txt
// asked the server to send Report.txt again, and then its save failed (the
// database refused its rows). The next pass applied the same removal (the
// change set in pages: Report.txt's new version lay in a later page) and
// asked again: a new server version at every pass, which every computer of
// the account downloads. A twin is asked for once per server version.
TEST_F(CaseBlindStandIn, TheTwinIsAskedForOncePerServerVersionAlsoWhenTheSaveFails) {
    const std::string copy = standIn();
    ASSERT_FALSE(copy.empty());
    laptop().stop();
    laptop().write(copy, kEdited);
    ASSERT_TRUE(server.removeItem(kUser, "/user1/docs/report.txt"));
    ASSERT_TRUE(laptop().logIn());
    Nuvaro::Sync::TestServer::SyncOptions paged;
    paged.pageSize = 1;
    server.setSyncOptions(paged);
    wxSQLite3Database raw;
    raw.Open(laptop().dataRoot() + "/syncclient.db");
    for (const char* change : {"INSERT", "UPDATE", "DELETE"})
        raw.ExecuteUpdate(std::string("CREATE TRIGGER fault_") + change + " BEFORE " + change +
                          " ON OBJECT BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");

    for (int pass = 0; pass < 3; ++pass)
        laptop().worker().runSyncPass();
    EXPECT_EQ(server.requests("/app/sync/recheckrecord").size(), 1u);

    for (const char* change : {"INSERT", "UPDATE", "DELETE"})
        raw.ExecuteUpdate(std::string("DROP TRIGGER fault_") + change + ";");
    raw.Close();
    // The removal saved at last, and the new version the one request made
    // comes down under its name.
    for (int pass = 0; pass < 2; ++pass)
        laptop().worker().runSyncPass();
    EXPECT_EQ(server.requests("/app/sync/recheckrecord").size(), 1u);
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    const std::map<std::string, std::string> onServer{{"docs", "<folder>"}, {"docs/Report.txt", kUpper}};
    EXPECT_EQ(serverTree(), onServer);
    EXPECT_EQ(laptop().read("docs/Report.txt"), kUpper);
    EXPECT_EQ(laptop().read(copy), kEdited);
}

// What the user does to the folder that holds the pair and the stand-in.
struct FolderMoveCase {
    const char* what;
    const char* pairIn;  // the pair's folder on the server, below My Files
    std::function<void(SyncDevice& laptop)> move;
    const char* movedTo; // where the pair's folder lies here afterwards
};
void PrintTo(const FolderMoveCase& c, std::ostream* out) { *out << c.what; }

class StandInFolderMoved : public CaseBlindStandIn, public ::testing::WithParamInterface<FolderMoveCase> {};

// Regression: the user renamed docs, which held report.txt and the
// stand-in of Report.txt, to "docs 2024". The scan marked every record
// below docs deleted, Report.txt's too: the server removed docs with
// Report.txt, whose bytes then lay only in the stand-in here, which never
// goes up. Lost for every computer. The server keeps Report.txt under its
// old path, where it comes down under its name; the rest of the folder
// moves as it always did (removed there, sent up in its new place), and
// once settled nothing is transferred any more.
TEST_P(StandInFolderMoved, KeepsTheServersFileThatOnlyTheStandInHeld) {
    const FolderMoveCase& c = GetParam();
    const std::string pairIn = c.pairIn, movedTo = c.movedTo;
    server.putFile(kUser, "/user1/" + pairIn + "/notes.txt", "notes");
    const std::string copy = standIn(pairIn);
    ASSERT_FALSE(copy.empty());
    c.move(laptop());

    for (int pass = 0; pass < 4; ++pass)
        laptop().syncOnce();
    const std::size_t uploads = server.requests("/upload").size();
    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    EXPECT_EQ(server.requests("/upload").size(), uploads) << "uploads after the moves settled";

    std::map<std::string, std::string> onServer = serverTree();
    EXPECT_EQ(onServer[pairIn + "/Report.txt"], kUpper) << ::testing::PrintToString(onServer);
    EXPECT_EQ(onServer.count(pairIn + "/report.txt"), 0u);
    EXPECT_EQ(onServer.count(pairIn + "/notes.txt"), 0u);
    EXPECT_EQ(onServer[movedTo + "/report.txt"], kLower);
    EXPECT_EQ(onServer[movedTo + "/notes.txt"], "notes");
    // Here: Report.txt under its name, the stand-in where it went, as it
    // was, and no further copy of it.
    EXPECT_EQ(laptop().read(pairIn + "/Report.txt"), kUpper);
    const std::string copyName = copy.substr(copy.rfind('/') + 1);
    EXPECT_EQ(laptop().read(movedTo + "/" + copyName), kUpper);
    EXPECT_EQ(copiesHolding(kUpper), 1u) << ::testing::PrintToString(laptop().tree());

    syncAll();
    EXPECT_EQ(phone().tree(), serverTree());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInFolderMoved,
    ::testing::Values(
        FolderMoveCase{"FolderRenamed", "docs",
                       [](SyncDevice& laptop) { laptop.rename("docs", "docs 2024"); }, "docs 2024"},
        FolderMoveCase{"FolderMovedIntoAnother", "docs",
                       [](SyncDevice& laptop) {
                           laptop.makeFolder("archive");
                           laptop.rename("docs", "archive/docs");
                       },
                       "archive/docs"},
        FolderMoveCase{"FolderAboveRenamed", "projects/docs",
                       [](SyncDevice& laptop) { laptop.rename("projects", "projects 2024"); },
                       "projects 2024/docs"}),
    [](const ::testing::TestParamInfo<FolderMoveCase>& info) { return std::string(info.param.what); });

// The laptop is stopped (as by kill -9: what the worker kept in memory is
// lost, the records saved stay) at an unlucky moment after the user renamed
// docs: after the scan that kept Report.txt's record and asked for it, or
// after the server half that brought it down, before the upload half sent
// the folder's move. Started again, it finds the rename anew: the server
// keeps Report.txt's bytes, report.txt's go up in the new folder, and it
// settles without transfers pass after pass. (Stopped after the server
// half, the next scan cannot tell report.txt's record, gone beside
// Report.txt, from the stand-in case: the server keeps docs/report.txt too,
// and it lies beside Report.txt as a copy. Nothing is lost.)
class StandInFolderRenamedThenStopped : public CaseBlindStandIn, public ::testing::WithParamInterface<bool> {};

TEST_P(StandInFolderRenamedThenStopped, LosesNothingOnTheServer) {
    const bool afterServerHalf = GetParam();
    const std::string copy = standIn();
    ASSERT_FALSE(copy.empty());
    laptop().rename("docs", "docs 2024");
    laptop().scan();
    if (afterServerHalf) {
        laptop().worker().doSyncFromServer();
        ASSERT_EQ(laptop().read("docs/Report.txt"), kUpper);
    }
    laptop().stop();
    ASSERT_TRUE(laptop().logIn());

    for (int pass = 0; pass < 4; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    std::map<std::string, std::string> onServer = serverTree();
    EXPECT_EQ(onServer["docs/Report.txt"], kUpper) << ::testing::PrintToString(onServer);
    EXPECT_EQ(onServer["docs 2024/report.txt"], kLower);
    EXPECT_EQ(laptop().read("docs/Report.txt"), kUpper);
    EXPECT_EQ(laptop().read("docs 2024/" + copy.substr(copy.rfind('/') + 1)), kUpper);
    syncAll();
    EXPECT_EQ(phone().tree(), serverTree());
}

INSTANTIATE_TEST_SUITE_P(Moments, StandInFolderRenamedThenStopped, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AfterTheServerHalf" : "AfterTheScan");
                         });

// A folder removed with its stand-in takes the server's files along, as
// any folder the user removes does.
TEST_F(CaseBlindStandIn, RemovingTheFolderWithItsStandInRemovesItOnTheServer) {
    ASSERT_FALSE(standIn().empty());
    laptop().remove("docs");

    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(serverTree(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(laptop().tree(), (std::map<std::string, std::string>{}));
}

// The same pair, made by a rename in letter case here while the phone
// edits the old name: the laptop keeps Report.txt (it goes up) and gets the
// phone's edit beside it once; the server keeps both, and nothing is
// fetched again.
TEST_F(CaseBlindLaptop, RenameInLetterCaseHereWhileAnotherDeviceEditsTheOldNameSettles) {
    bothHoldTheReport();
    laptop().rename("docs/report.txt", "docs/Report.txt");
    phone().write("docs/report.txt", "the phone's edit, longer", 300);
    phone().syncOnce();
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();

    EXPECT_EQ(downloadsIn(*this, 5), 0u);
    const std::map<std::string, std::string> onServer = serverTree();
    EXPECT_EQ(onServer.count("docs/Report.txt") ? onServer.at("docs/Report.txt") : "<none>", kReport);
    EXPECT_EQ(onServer.count("docs/report.txt") ? onServer.at("docs/report.txt") : "<none>",
              "the phone's edit, longer");
    EXPECT_EQ(laptop().read("docs/Report.txt"), kReport);
    const std::map<std::string, std::string> copies = conflictCopiesOf(laptop());
    ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(laptop().tree());
    EXPECT_EQ(copies.begin()->second, "the phone's edit, longer");
}

// On exFAT "Caf\u00E9.txt" (NFC) and "CAF\u00C9.txt" are one name, and
// "Cafe\u0301.txt" (NFD) is another. The laptop is stopped; its user gives
// the synced Café.txt its NFD form and puts CAFÉ.txt beside it, of the same
// size and second but other bytes. Then the phone deletes or changes
// Café.txt. A look at "Café.txt" reaches CAFÉ.txt, while the name exists
// (NFD): neither the deletion, nor the placement, nor the scan and the
// upload may take CAFÉ.txt for the synced file.
struct TwinCase {
    const char* what;
    std::function<void(SyncDevice& phone)> change;
    // The server's version the laptop gets as a conflict copy ("": none).
    std::string copy;
};
void PrintTo(const TwinCase& c, std::ostream* out) { *out << c.what; }

const std::string kNfc = "caf\xC3\xA9/Caf\xC3\xA9.txt";
const std::string kNfd = "caf\xC3\xA9/Cafe\xCC\x81.txt";
const std::string kTwin = "caf\xC3\xA9/CAF\xC3\x89.txt";

class CaseBlindTwin : public CaseBlindLaptop, public ::testing::WithParamInterface<TwinCase> {};

TEST_P(CaseBlindTwin, OfTheNameInOtherUnicodeFormIsNeverTakenForTheSyncedFile) {
    laptop().write(kNfc, "version 1", 100);
    syncAll();
    ASSERT_EQ(phone().read(kNfc), "version 1");
    laptop().stop();
    laptop().rename(kNfc, kNfd);
    laptop().write(kTwin, "VERSION 1", 100);
    GetParam().change(phone());
    phone().syncOnce();

    // Started again: the server half of the first pass, before any scan.
    ASSERT_TRUE(laptop().logIn());
    laptop().worker().runSyncPass();
    EXPECT_EQ(laptop().read(kTwin), "VERSION 1");
    EXPECT_EQ(laptop().read(kNfd), "version 1");
    std::size_t copies = 0;
    for (const auto& item : laptop().tree())
        if (Nuvaro::Sync::NameRules::isConflictCopyName(item.first.substr(item.first.rfind('/') + 1))) {
            ++copies;
            EXPECT_EQ(item.second, GetParam().copy);
        }
    EXPECT_EQ(copies, GetParam().copy.empty() ? 0u : 1u);

    laptop().syncOnce();
    EXPECT_EQ(laptop().read(kTwin), "VERSION 1");
    EXPECT_EQ(laptop().read(kNfd), "version 1");
    std::map<std::string, std::string> onServer = serverTree();
    EXPECT_EQ(onServer[kTwin], "VERSION 1");
    EXPECT_NE(onServer[kNfc], "VERSION 1") << "the twin's bytes under the synced file's name";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaseBlindTwin,
    ::testing::Values(TwinCase{"DeletedOnTheServer", [](SyncDevice& phone) { phone.remove(kNfc); }, ""},
                      TwinCase{"ChangedOnTheServer",
                               [](SyncDevice& phone) { phone.write(kNfc, "version 2, longer", 200); },
                               "version 2, longer"}),
    [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.what); });

} // namespace
} // namespace EngineTest
