// Cleaning of unshared folders and the restart of the folder scan, on a real
// sync folder and sync database.

#include "WorkerFixture.h"

#include <Poco/File.h>

#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace EngineTest {
namespace {

// Fixture for the cleaning and scan-restart tests: paths are given relative to the sync root, and
// the sync database behind m_db decides which shared folders count as listed.
class Housekeeping : public WorkerTest {
protected:
    // Plain concatenation with a slash: the result is compared byte for byte with paths the worker
    // logs, so it must not be normalised.
    std::string at(const std::string& rel) const { return syncRoot() + "/" + rel; }
    // Creates any missing parent folders first, then writes the relative path itself as the file's
    // content, so each file is non-empty and tells where it was made.
    void write(const std::string& rel) const {
        Poco::File(Poco::Path(at(rel)).parent()).createDirectories();
        std::ofstream(at(rel)) << rel;
    }
    bool exists(const std::string& rel) const { return Poco::File(at(rel)).exists(); }
    // Gives the server path an empty status set in the sync database; having such a row is what
    // makes a folder listed for the cleaning, and the assertion stops the test if the row cannot
    // be written.
    void listSyncFolder(const std::string& serverPath) { ASSERT_TRUE(m_db->setStatusSet(serverPath, "")); }
};

// Each folder's journal is replaced on its own: the others stay as they
// were, the file goes with the last one, and a malformed line anywhere (also
// in the journal being replaced) makes the whole file unreadable.
TEST_F(Housekeeping, PlacementJournalOfOneFolderIsReplacedTheOthersStay) {
    TestWorker& worker = makeWorker();
    // Builds a journal from a status and a map of server path to Placed, whose three values are
    // size, modified and local full path.
    auto journal = [](const std::string& status, const std::map<std::string, TestWorker::Placed>& files) {
        TestWorker::PlacementJournal made;
        made.status = status;
        made.files = files;
        return made;
    };
    // Flattens what readPlacementJournals returns into "folder status: path=size/modified/local;"
    // per folder, optionally leaving one folder out; the expected strings put /SHARED/bob/proj
    // before /user1, the byte order of the keys.
    auto described = [&worker](const std::string* leaveOut = nullptr) {
        std::string out;
        for (const auto& folder : worker.readPlacementJournals(leaveOut)) {
            out += folder.first + " " + folder.second.status + ":";
            for (const auto& file : folder.second.files)
                out += " " + file.first + "=" + std::to_string(file.second.size) + "/" +
                       std::to_string(file.second.modified) + "/" + file.second.localFullPath;
            out += ";";
        }
        return out;
    };
    const std::string mine = "/user1", shared = "/SHARED/bob/proj";
    ASSERT_TRUE(worker.storePlacementJournal(
        mine, journal("s1", {{"/user1/a b.txt", {3, 40, "My Files/a b.txt"}}, {"/user1/c", {4, 50, "My Files/c"}}})));
    ASSERT_TRUE(worker.storePlacementJournal(shared, journal("t1", {{"/SHARED/bob/proj/x", {5, 60, "Shared/x"}}})));
    // A second store for /user1 replaces its journal as a whole: status s1 and both of its files
    // go, only /user1/d remains, and the shared folder's journal is untouched.
    ASSERT_TRUE(worker.storePlacementJournal(mine, journal("s2", {{"/user1/d", {6, 70, "My Files/d"}}})));
    EXPECT_EQ("/SHARED/bob/proj t1: /SHARED/bob/proj/x=5/60/Shared/x;/user1 s2: /user1/d=6/70/My Files/d;",
              described());
    EXPECT_EQ("/SHARED/bob/proj t1: /SHARED/bob/proj/x=5/60/Shared/x;", described(&mine));
    // Storing an empty journal removes that folder's entry rather than keeping an empty one.
    ASSERT_TRUE(worker.storePlacementJournal(mine, TestWorker::PlacementJournal()));
    EXPECT_EQ("/SHARED/bob/proj t1: /SHARED/bob/proj/x=5/60/Shared/x;", described());
    // With the last folder's entry removed, the .applyjournal file itself is deleted.
    ASSERT_TRUE(worker.storePlacementJournal(shared, TestWorker::PlacementJournal()));
    EXPECT_FALSE(Poco::File(dataRoot() + "/.applyjournal").exists());

    // Hand-written journal: a folder starts with "#\tfolder\tstatus" and each file line is
    // "size\tmodified\tserver path\tlocal path"; "not a line" sits in the shared folder's part.
    std::ofstream(dataRoot() + "/.applyjournal") << "#\t/user1\ts1\n3\t40\t/user1/a\tMy Files/a\n"
                                                 << "#\t/SHARED/bob/proj\tt1\nnot a line\n";
    // Leaving out either folder still gives nothing: one malformed line makes the whole file
    // unreadable, including the part of the folder being replaced.
    EXPECT_EQ("", described(&mine));
    EXPECT_EQ("", described(&shared));
}

// Three folders are listed: the own folder, one shared by bob and one team folder; everything on
// disk that lies neither in nor above a listed one is removed.
TEST_F(Housekeeping, UnsharedFoldersGoWhatIsStillSharedStays) {
    listSyncFolder("/user1");
    listSyncFolder("/SHARED/bob/proj");
    listSyncFolder("/SHARED/teamacct/plans");
    // Shared with Me: bob lies above the listed bob/proj and stays, with
    // proj; bob/old, carol and "bo" (whose name is the start of "bob") go;
    // a single file stays.
    write("Shared with Me/bob/proj/f.txt");
    write("Shared with Me/bob/old/g.txt");
    write("Shared with Me/bob/note.txt");
    write("Shared with Me/carol/x/y.txt");
    // "bo" is a prefix of the listed bob, so this checks that the match is by whole path component
    // and not by string start.
    write("Shared with Me/bo/z.txt");
    // A file lying directly under the Shared with Me root is never removed; the log line checked
    // at the end records the skip.
    write("Shared with Me/single.txt");
    // Team Folders: plans is listed, so plans/q1 (inside it) stays; archive
    // and plans-2017 go.
    write("Team Folders/plans/q1/a.txt");
    write("Team Folders/archive/b.txt");
    // plans-2017 shares the prefix "plans" with a listed folder and still goes, for the same
    // component rule as "bo".
    write("Team Folders/plans-2017/c.txt");
    write("My Files/keep.txt");
    // Links are never followed: neither the one under the root nor one
    // inside a wiped folder reaches the folder outside.
    Poco::File(m_tmp / "outside/deep").createDirectories();
    std::ofstream(m_tmp / "outside/deep/o.txt") << "o";
    // A link directly under the root with no listed name: it must be neither followed into nor
    // removed.
    ASSERT_EQ(::symlink((m_tmp / "outside").c_str(), at("Shared with Me/linked").c_str()), 0);
    // A link inside carol, which is removed as a whole; removing carol must unlink this link
    // without deleting what it points to.
    ASSERT_EQ(::symlink((m_tmp / "outside").c_str(), at("Shared with Me/carol/link").c_str()), 0);

    ASSERT_TRUE(logIn());
    // Captures the "Sync" log channel so the exact skip and clean messages can be checked after
    // the run.
    CloudSyncTest::LogCapture log({"Sync"});
    m_worker->cleanOldSyncFolders();

    for (const char* kept : {"Shared with Me/bob/proj/f.txt", "Shared with Me/bob/note.txt",
                             "Shared with Me/single.txt", "Team Folders/plans/q1/a.txt", "My Files/keep.txt"})
        EXPECT_TRUE(exists(kept)) << kept;
    // Whole folders are checked, not just their files, so the removal has to take the folder
    // itself and not only empty it.
    for (const char* gone : {"Shared with Me/bob/old", "Shared with Me/carol", "Shared with Me/bo",
                             "Team Folders/archive", "Team Folders/plans-2017"})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_TRUE(Poco::File(m_tmp / "outside/deep/o.txt").exists());
    // Poco's exists follows the link, so this holds only if the link is still there and its target
    // is intact.
    EXPECT_TRUE(Poco::File(at("Shared with Me/linked")).exists());
    EXPECT_TRUE(log.contains("Skipping Clean of single file for remove unshared option: " +
                             at("Shared with Me/single.txt")))
        << log.dump();
    EXPECT_TRUE(log.contains("Cleaning unwanted Folder for remove unshared option: " + at("Team Folders/archive")))
        << log.dump();
}

// With no folder listed, every folder under both roots goes, while files directly under a root and
// the roots themselves stay.
TEST_F(Housekeeping, NothingListedLeavesOnlyFilesUnderTheRoots) {
    write("Shared with Me/a/f.txt");
    write("Shared with Me/b.txt");
    write("Team Folders/t/f.txt");
    ASSERT_TRUE(logIn());
    m_worker->cleanOldSyncFolders();
    EXPECT_FALSE(exists("Shared with Me/a"));
    EXPECT_TRUE(exists("Shared with Me/b.txt"));
    EXPECT_FALSE(exists("Team Folders/t"));
    EXPECT_TRUE(exists("Shared with Me"));
    EXPECT_TRUE(exists("Team Folders"));
}

// When the root itself is a link to a folder elsewhere, cleanShared must not go through it: the
// target's subfolder x survives.
TEST_F(Housekeeping, RootThatIsALinkIsNotCleaned) {
    Poco::File(m_tmp / "elsewhere/x").createDirectories();
    ASSERT_EQ(::symlink((m_tmp / "elsewhere").c_str(), at("Shared with Me").c_str()), 0);
    ASSERT_TRUE(logIn());
    m_worker->cleanShared("Shared with Me");
    EXPECT_TRUE(Poco::File(m_tmp / "elsewhere/x").exists());
}

// The listed name and the name on disk differ only in Unicode form, so the check for listed names
// must compare after normalisation, or menu.txt would be removed as unshared.
TEST_F(Housekeeping, SharedFolderNamesInAnotherUnicodeFormAreStillProtected) {
    listSyncFolder("/SHARED/bob/caf\xC3\xA9");         // composed é
    write("Shared with Me/bob/cafe\xCC\x81/menu.txt"); // decomposed on disk
    ASSERT_TRUE(logIn());
    m_worker->cleanOldSyncFolders();
    EXPECT_TRUE(exists("Shared with Me/bob/cafe\xCC\x81/menu.txt"));
}

// ---- The scan restart ----

TEST_F(Housekeeping, ScanRestartWaitsForTheFirstServerReply) {
    // Logged in but with serverOk never set: the restart does nothing, so no scan exists, the
    // rescan request stays and lastScan keeps its value.
    ASSERT_TRUE(logIn());
    TestWorker& worker = *m_worker;
    worker.flags.rescanRequested = true;
    Poco::Clock lastScan = worker.lastScan;
    worker.restartFolderCheckActivity();
    EXPECT_FALSE(worker.folderCheck);
    EXPECT_TRUE(worker.flags.rescanRequested);
    EXPECT_EQ(worker.lastScan, lastScan);
}

TEST_F(Housekeeping, ScanRestartAfterTheFirstReplyStartsAFreshScan) {
    listSyncFolder("/user1");
    write("My Files/new.txt");
    ASSERT_TRUE(logIn());
    TestWorker& worker = *m_worker;
    // Stands in for the first accepted server reply, which the restart waits for.
    worker.flags.serverOk = true;
    worker.flags.rescanRequested = true;
    // The 5 ms sleep puts any stamp taken during login strictly before `before`, so the GE check
    // below can only pass for a stamp set by this restart.
    Poco::Thread::sleep(5);
    Poco::Clock before;
    worker.restartFolderCheckActivity();
    ASSERT_TRUE(worker.folderCheck);
    EXPECT_FALSE(worker.flags.rescanRequested);
    EXPECT_GE(worker.lastScan, before);
    EXPECT_EQ(worker.getSyncStatus(), "Checking changes in Sync Folder...");
    // The scan may already have finished on a fast machine, so either a running activity or
    // detected changes is accepted.
    ASSERT_TRUE(worker.folderCheck->activity().isRunning() || worker.folderCheck->changesDetected());
    worker.folderCheck->activity().wait(10000);
    ASSERT_TRUE(worker.folderCheck->changesDetected());
    Nuvaro::Sync::FolderCacheActivity::ChangeList changes;
    worker.folderCheck->getChangeList(changes);
    bool found = false;
    // Each change is cast to FSSyncRecord to read its local full path, which is relative to the
    // sync root, such as "My Files/new.txt".
    for (const auto& change : changes)
        found = found || boost::dynamic_pointer_cast<Nuvaro::Sync::FSSyncRecord>(change)->getLocalFullPath() ==
                             "My Files/new.txt";
    EXPECT_TRUE(found);
}

TEST_F(Housekeeping, ScanRestartReplacesARunningScanAndTheStopFlagEndsIt) {
    listSyncFolder("/user1");
    // A 60-second start delay keeps the first scan waiting, so it is surely still running when the
    // restart replaces it.
    Nuvaro::Sync::FSWorker::Intervals slow = fastIntervals();
    slow.scanStartDelayMs = 60000;
    ASSERT_TRUE(logIn(slow));
    TestWorker& worker = *m_worker;
    worker.flags.serverOk = true;
    worker.restartFolderCheckActivity();
    Nuvaro::Sync::FolderCacheActivity* first = worker.folderCheck.get();
    ASSERT_TRUE(first->activity().isRunning());
    Poco::Timestamp began;
    // The elapsed check is in microseconds: under 2000000 µs, 2 s, shows the stop cuts the
    // 60-second delay short instead of sitting it out.
    worker.restartFolderCheckActivity(); // stops and waits for the first
    EXPECT_LT(began.elapsed(), 2000000);
    ASSERT_TRUE(worker.folderCheck);
    EXPECT_TRUE(worker.folderCheck->activity().isRunning());

    // The same stop flag that ends the worker ends the replacement scan within 2 s; stopped during
    // its delay, it reports no changes.
    worker.stop = true; // the scan's quit flag
    EXPECT_TRUE(waitUntil([&] { return !worker.folderCheck->activity().isRunning(); }, 2000));
    EXPECT_FALSE(worker.folderCheck->changesDetected());
}

} // namespace
} // namespace EngineTest
