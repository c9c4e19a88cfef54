// A device stopped in the middle of a pass and started again, in its own
// process (engine_worker_driver) as a service manager runs it.
//
// Killed with SIGKILL while an apply step places a large delta,
// after the first files are in place and before any record is saved, while
// the server moves on meanwhile (a colleague edits a placed file, deletes
// another). Started again, the device recognises its own placements: no
// conflict copy, no stale upload over the colleague's edit, the deletion
// stays. The driver pauses before each placement, so the kill lands between
// two of them.
//
// Killed while a first sync places conflict copies beside the user's own
// files, before the step notes them: started again, the copies stay and the
// user's files keep their bytes.
//
// Killed while a server change it cannot place or a server removal it
// cannot apply is held back, with the stored status past it: started
// again, it places the change, or applies the removal, once it can.
//
// Killed on a disk that ignores letter case just after the step that
// removed report.txt for the server saved its records, while Report.txt,
// its twin on the server, lay here only as the stand-in, which the user
// had edited: started again, the device never deletes Report.txt on the
// server, and it comes down under its name.
//
// Sent SIGTERM while a large download runs: the process ends within
// seconds, not when the download would have ended, and the next start
// finishes the file.

#include "DriverDeviceFixture.h"

#include "ExfatDisk.h"

#include "FSSyncDB.h"
#include "NameRules.h"
#include "NuvaroUtil.h"
#include "Unprivileged.h"

#include <Poco/Path.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace EngineTest {
namespace {

const long kConvergeMs = 30000;
const int kFiles = 12;

class RestartedDevice : public DriverDeviceTest {
protected:
    RestartedDevice() : DriverDeviceTest("apply-driver") {}

    // Started again and killed while the delta request `index` of this start
    // (counted from 0) is held; true when that request came.
    bool killWhileDeltaHeld(int index) {
        const std::size_t deltas = server.requests("/app/sync/getsyncdelta").size();
        TestFault held = TestFault::withDelay("/app/sync/getsyncdelta", 60000);
        held.skip = index;
        held.times = 1;
        const int fault = server.addFault(held);
        start();
        const bool reached = server.waitForRequests("/app/sync/getsyncdelta", deltas + index + 1,
                                                    static_cast<int>(kConvergeMs));
        m_child->kill();
        server.removeFault(fault);
        return reached;
    }
    // Started again, waiting 2 s before each file an apply step places, and
    // killed once an apply step noted `rel` in its journal (before its
    // removals, which it does right after) and `also` holds; true when that
    // came.
    bool killOnceTheJournalNames(const std::string& rel, const std::function<bool()>& also = [] { return true; }) {
        const std::string journal = root() + "/data/.applyjournal";
        start("2000");
        const bool reached = waitUntil(
            [&] {
                return Poco::File(journal).exists() &&
                       CloudSyncTest::TempFolder::read(journal).find(rel) != std::string::npos && also();
            },
            kConvergeMs);
        m_child->kill();
        return reached;
    }
};

TEST_F(RestartedDevice, KilledDuringApplyTakesItsOwnPlacementsAsSynced) {
    struct Case {
        const char* what;
        int placedBeforeKill;
        int deletedOnServer; // index of the file the colleague deletes
    };
    const Case cases[] = {
        {"killed after the first file; a file not placed yet is deleted", 1, 5},
        {"killed after two files; the second placed file is deleted", 2, kFiles - 2},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "/user1/round" + std::to_string(++round);
        const std::string prefix = "round" + std::to_string(round) + "/";
        server.putFile(SyncDevice::kUser, folder + "/seed.txt", "seed", serverTime(0));
        start("400");
        ASSERT_TRUE(waitUntil([&] { return placed(prefix + "seed.txt") && savedServersStatus(); }, kConvergeMs))
            << m_child->output();

        // The whole batch comes in one delta: the device's delta requests are
        // refused while it is added.
        const int refused = server.addFault(TestFault::withStatus("/app/sync/getsyncdelta", 503));
        for (int i = 0; i < kFiles; ++i)
            server.putFile(SyncDevice::kUser, folder + "/" + numberedName("bulk", i), "version 1 of " + std::to_string(i),
                           serverTime(10));
        server.removeFault(refused);
        const std::string lastPlaced = prefix + numberedName("bulk", kFiles - c.placedBeforeKill);
        const bool reached = waitUntil([&] { return placed(lastPlaced); }, kConvergeMs);
        m_child->kill();
        ASSERT_TRUE(reached) << m_child->output();
        ASSERT_FALSE(placed(prefix + numberedName("bulk", 0))) << "the kill came after the whole step";

        // The colleague moves on while the device is down.
        const std::string edited = folder + "/" + numberedName("bulk", kFiles - 1);
        server.putFile(SyncDevice::kUser, edited, "the colleague's edit, longer", serverTime(20));
        ASSERT_TRUE(server.removeItem(SyncDevice::kUser, folder + "/" + numberedName("bulk", c.deletedOnServer)));

        start();
        EXPECT_TRUE(waitUntil(
            [&] {
                return savedServersStatus() && folderTree(files()) == serverFiles() &&
                       server.fileContent(SyncDevice::kUser, edited) == std::string("the colleague's edit, longer");
            },
            kConvergeMs))
            << "device: " << folderTree(files()).size() << " items, server: " << serverFiles().size();
        stop();
        // Nothing more here than the server's files (no conflict copy), the
        // edit kept, the deleted file not sent back, every file recorded.
        EXPECT_EQ(folderTree(files()), serverFiles());
        EXPECT_EQ(server.fileContent(SyncDevice::kUser, edited), std::string("the colleague's edit, longer"));
        EXPECT_FALSE(server.fileContent(SyncDevice::kUser, folder + "/" + numberedName("bulk", c.deletedOnServer)));
        EXPECT_FALSE(placed(prefix + numberedName("bulk", c.deletedOnServer)));
        for (const auto& item : serverFiles())
            EXPECT_FALSE(Nuvaro::Util::isReplacementTemporaryName(Poco::Path(item.first).getFileName()))
                << item.first;
        Nuvaro::Sync::FSSyncDB db;
        ASSERT_TRUE(db.openDB(root() + "/data/syncclient.db", ""));
        for (const auto& item : serverFiles())
            EXPECT_TRUE(db.getFSSyncRecord("/user1/" + item.first) != nullptr) << item.first;
        db.closeDB();
        // The journal of the placements is gone with the step that saved.
        EXPECT_FALSE(Poco::File(root() + "/data/.applyjournal").exists());
    }
}

// A first sync onto files that hold other bytes than the server's places
// the server's versions beside them as conflict copies, and notes the copies
// once, when the step ends. Killed in the middle of that step (paused before
// the plain placements between the copies), nothing is noted yet: started
// again, the copies made before the kill stay, with the server's bytes, the
// user's files keep theirs, and the device converges.
TEST_F(RestartedDevice, KilledWhileAStepMakesConflictCopiesKeepsTheCopiesAndTheUsersFiles) {
    // Even numbers: a file here with the user's bytes and one on the server
    // with other bytes; odd numbers: only on the server (placed with a pause).
    std::map<std::string, std::string> users, serverVersions;
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = numberedName("mixed", i);
        serverVersions[rel] = "the server's version " + std::to_string(i);
        server.putFile(SyncDevice::kUser, "/user1/" + rel, serverVersions[rel], serverTime(10));
        if (i % 2 == 0) {
            users[rel] = "the user's own bytes of " + std::to_string(i);
            m_tmp.write("laptop/sync/My Files/" + rel, users[rel]);
        }
    }
    const std::string note = root() + "/data/.conflictcopies";
    auto copiesIn = [&] {
        std::map<std::string, std::string> copies;
        for (const auto& item : folderTree(files() + "/mixed"))
            if (Nuvaro::Sync::NameRules::isConflictCopyName(item.first))
                copies.insert(item);
        return copies;
    };

    start("2000");
    const bool reached = waitUntil([&] { return copiesIn().size() >= 2; }, kConvergeMs);
    const bool notedBeforeTheKill = Poco::File(note).exists();
    m_child->kill();
    ASSERT_TRUE(reached) << m_child->output();
    const std::map<std::string, std::string> madeBeforeTheKill = copiesIn();
    ASSERT_LT(madeBeforeTheKill.size(), static_cast<std::size_t>(kFiles / 2)) << "the kill came after the whole step";
    EXPECT_FALSE(notedBeforeTheKill) << "the note is written when the step ends, not for each copy";

    start();
    EXPECT_TRUE(waitUntil(
        [&] {
            if (!savedServersStatus())
                return false;
            for (int i = 1; i < kFiles; i += 2)
                if (!placed(numberedName("mixed", i)))
                    return false;
            return true;
        },
        kConvergeMs))
        << m_child->output();
    stop();

    const std::map<std::string, std::string> copies = copiesIn();
    for (const auto& made : madeBeforeTheKill) {
        const auto now = copies.find(made.first);
        ASSERT_NE(now, copies.end()) << made.first << " was removed";
        EXPECT_EQ(now->second, made.second) << made.first;
    }
    for (const auto& own : users) {
        EXPECT_EQ(CloudSyncTest::TempFolder::read(files() + "/" + own.first), own.second) << own.first;
        const std::string base = Poco::Path(own.first).getBaseName();
        const std::string serverVersion = serverVersions.at(own.first);
        EXPECT_TRUE(std::any_of(copies.begin(), copies.end(),
                                [&](const std::pair<const std::string, std::string>& copy) {
                                    return copy.first.compare(0, base.size(), base) == 0 &&
                                           copy.second == serverVersion;
                                }))
            << "no copy of the server's version of " << own.first;
    }
    // The server keeps its versions: a conflict copy never goes up.
    for (const auto& version : serverVersions)
        EXPECT_EQ(server.fileContent(SyncDevice::kUser, "/user1/" + version.first), version.second) << version.first;
}

// A server change the device cannot place (a folder the colleague made
// where the user keeps a file of that name) is held back while the rest is
// saved, the stored status moving past it. Killed then, the device has not
// lost it: started again once the user moved the file away, it places it.
TEST_F(RestartedDevice, HeldBackChangeSurvivesAKillAndIsPlacedOnceThereIsRoom) {
    server.putFile(SyncDevice::kUser, "/user1/seed.txt", "seed", serverTime(0));
    start();
    ASSERT_TRUE(waitUntil([&] { return placed("seed.txt") && savedServersStatus(); }, kConvergeMs))
        << m_child->output();
    stop();
    // While the device is down: the user's file, the colleague's folder of
    // the same name and another change.
    std::ofstream(files() + "/plans", std::ios::binary) << "my file named plans";
    server.putFile(SyncDevice::kUser, "/user1/plans/q3.txt", "their plan", serverTime(10));
    server.putFile(SyncDevice::kUser, "/user1/other.txt", "other", serverTime(10));

    start();
    const std::string heldBack = root() + "/data/.heldback";
    const bool held = waitUntil(
        [&] { return placed("other.txt") && savedServersStatus() && Poco::File(heldBack).exists(); }, kConvergeMs);
    m_child->kill();
    ASSERT_TRUE(held) << m_child->output();
    EXPECT_EQ(server.item(SyncDevice::kUser, "/user1/plans")->type, 0) << "the user's file went over the folder";

    Poco::File(files() + "/plans").renameTo(files() + "/plans.txt");
    start();
    EXPECT_TRUE(waitUntil(
        [&] {
            return placed("plans/q3.txt") &&
                   server.fileContent(SyncDevice::kUser, "/user1/plans.txt") == std::string("my file named plans") &&
                   !Poco::File(heldBack).exists();
        },
        kConvergeMs))
        << m_child->output();
    stop();
    EXPECT_EQ(CloudSyncTest::TempFolder::read(files() + "/plans/q3.txt"), "their plan");
    EXPECT_EQ(folderTree(files()), serverFiles());
}

// A server removal the device cannot apply (a folder read-only here) is
// held back the same way, the stored status moving past it. Killed then and
// started again, the device still holds it: the folder and its file never
// go up again as new items, and once the folder is writable the removal is
// applied. Permissions do not hold for root: run as root, the test runs
// itself again as the unprivileged user nobody.
TEST_F(RestartedDevice, HeldRemovalSurvivesAKillAndIsAppliedOnceWritable) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    server.putFile(SyncDevice::kUser, "/user1/locked/plan.txt", "plan", serverTime(0));
    start();
    ASSERT_TRUE(waitUntil([&] { return placed("locked/plan.txt") && savedServersStatus(); }, kConvergeMs))
        << m_child->output();
    const std::string locked = files() + "/locked";
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_TRUE(server.removeItem(SyncDevice::kUser, "/user1/locked"));
    server.putFile(SyncDevice::kUser, "/user1/other.txt", "other", serverTime(10));
    const std::string heldBack = root() + "/data/.heldback";
    const bool held = waitUntil(
        [&] { return placed("other.txt") && savedServersStatus() && Poco::File(heldBack).exists(); }, kConvergeMs);
    m_child->kill();
    ASSERT_TRUE(held) << m_child->output();

    start();
    // Some passes of the device started again, with the scan of its first.
    const std::size_t lists = server.requests("/app/sync/getsyncfolderlist").size();
    ASSERT_TRUE(server.waitForRequests("/app/sync/getsyncfolderlist", lists + 5, kConvergeMs));
    EXPECT_FALSE(server.item(SyncDevice::kUser, "/user1/locked"));
    EXPECT_TRUE(placed("locked/plan.txt"));

    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    EXPECT_TRUE(waitUntil([&] { return !placed("locked") && !Poco::File(heldBack).exists(); }, kConvergeMs))
        << m_child->output();
    stop();
    EXPECT_FALSE(server.item(SyncDevice::kUser, "/user1/locked"));
    EXPECT_EQ(folderTree(files()), serverFiles());
}

// Regression: a damaged hold file made the device ask for the whole change
// set only, so what the server removed or moved while the device was down
// stayed here for good. The device now asks for the changes since its last
// pass first and then for the whole change set. Killed while it asks for
// either, or while it places what the whole change set brought, it does
// both again when started again: the removals and the move are applied, the
// change the damaged file held (a folder where the user kept a file of its
// name, moved away meanwhile) is found again and placed, and the file set
// aside stays.
TEST_F(RestartedDevice, KilledWhileADamagedHoldFileIsAskedAgainConverges) {
    struct Case {
        const char* what;
        // The delta request of the restart that is held until the kill; -1
        // for none: the kill comes once the apply step of the whole change
        // set has noted the colleague's file in its journal, while the file
        // waits to be placed (each placement waits 2 s).
        int heldDelta;
    };
    const Case cases[] = {
        {"killed while asking for the changes since the last pass", 0},
        {"killed between those changes and the whole change set", 1},
        {"killed while placing what the whole change set brought", -1},
    };
    const std::string heldBack = root() + "/data/.heldback";
    // The damaged hold files set aside so far.
    auto setAside = [&] {
        std::vector<std::string> names;
        Poco::File(root() + "/data").list(names);
        return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
            return name.rfind(".heldback.damaged-", 0) == 0;
        }));
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "/user1/round" + std::to_string(++round);
        const std::string prefix = "round" + std::to_string(round) + "/";
        for (const char* file : {"gone.txt", "gonedir/inside.txt", "old/inside.txt", "kept.txt"})
            server.putFile(SyncDevice::kUser, folder + "/" + file, file, serverTime(0));
        start();
        ASSERT_TRUE(waitUntil([&] { return placed(prefix + "old/inside.txt") && savedServersStatus(); }, kConvergeMs))
            << m_child->output();
        stop();
        // The colleague's folder where the user keeps a file of its name:
        // held back.
        std::ofstream(files() + "/" + prefix + "plans", std::ios::binary) << "my file named plans";
        server.putFile(SyncDevice::kUser, folder + "/plans/q3.txt", "their plan", serverTime(10));
        start();
        ASSERT_TRUE(waitUntil([&] { return savedServersStatus() && Poco::File(heldBack).exists(); }, kConvergeMs))
            << m_child->output();
        stop();

        // While the device is down: removals and a move on the server, the
        // hold file damaged, and the user makes room for the colleague's
        // folder.
        ASSERT_TRUE(server.removeItem(SyncDevice::kUser, folder + "/gone.txt"));
        ASSERT_TRUE(server.removeItem(SyncDevice::kUser, folder + "/gonedir"));
        ASSERT_TRUE(server.moveItem(SyncDevice::kUser, folder + "/old", folder + "/new"));
        std::ofstream(heldBack, std::ios::binary | std::ios::trunc) << "not a held change\n";
        Poco::File(files() + "/" + prefix + "plans").renameTo(files() + "/" + prefix + "plans.txt");
        const std::size_t setAsideBefore = setAside();

        const std::size_t deltas = server.requests("/app/sync/getsyncdelta").size();
        const bool reached =
            c.heldDelta >= 0 ? killWhileDeltaHeld(c.heldDelta) : killOnceTheJournalNames(prefix + "plans/q3.txt");
        ASSERT_TRUE(reached) << m_child->output();
        if (c.heldDelta >= 0) {
            // The request held: the changes since the last pass are asked
            // for from the stored status, the whole change set from none.
            EXPECT_EQ(server.requests("/app/sync/getsyncdelta")[deltas + c.heldDelta].body == "status=",
                      c.heldDelta == 1);
        }
        if (c.heldDelta != 0) {
            // The changes since the last pass were applied before the whole
            // change set was asked for.
            EXPECT_FALSE(placed(prefix + "gone.txt"));
            EXPECT_FALSE(placed(prefix + "gonedir"));
            EXPECT_FALSE(placed(prefix + "old"));
            EXPECT_TRUE(placed(prefix + "new/inside.txt"));
        }

        start();
        EXPECT_TRUE(waitUntil(
            [&] {
                return savedServersStatus() && placed(prefix + "plans/q3.txt") && !Poco::File(heldBack).exists() &&
                       !Poco::File(heldBack + ".askagain").exists() && folderTree(files()) == serverFiles();
            },
            kConvergeMs))
            << m_child->output();
        stop();
        EXPECT_EQ(folderTree(files()), serverFiles());
        const std::map<std::string, std::string> expected{{"kept.txt", "kept.txt"},
                                                          {"new", "<folder>"},
                                                          {"new/inside.txt", "old/inside.txt"},
                                                          {"plans", "<folder>"},
                                                          {"plans/q3.txt", "their plan"},
                                                          {"plans.txt", "my file named plans"}};
        EXPECT_EQ(serverTree(server, SyncDevice::kUser, folder), expected);
        EXPECT_GE(setAside(), setAsideBefore + 1);
    }
}

// Regression: a server removal held back (a folder read-only here) that
// stood only in a damaged hold file was never applied. The device now
// takes what the whole change set asked for again does not name for
// removed on the server, once every page of it is in. Killed while the
// pages come, or between the removals done here and the save of the
// records, it does it all again when started again: the folder goes here,
// and nothing of it goes up again. Permissions do not hold for root: run as
// root, the test runs itself again as the unprivileged user nobody.
TEST_F(RestartedDevice, KilledWhileARemovalInADamagedHoldFileIsAppliedConverges) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    struct Case {
        const char* what;
        // The delta request of the restart that is held until the kill (the
        // changes since the last pass are the first, the whole change set's
        // pages follow); -1 for none: a colleague's file comes while the
        // whole change set is asked for, and the kill comes once the apply
        // step of its last page has noted that file in its journal and done
        // the removals, before the save (each placement waits 2 s).
        int heldDelta;
    };
    const Case cases[] = {
        {"killed while the pages of the whole change set come", 2},
        {"killed between the removals and the save of the records", -1},
    };
    const std::string heldBack = root() + "/data/.heldback";
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "/user1/round" + std::to_string(++round);
        const std::string prefix = "round" + std::to_string(round) + "/";
        for (const char* file : {"kept.txt", "locked/plan.txt", "locked/notes.txt"})
            server.putFile(SyncDevice::kUser, folder + "/" + file, file, serverTime(0));
        start();
        ASSERT_TRUE(waitUntil([&] { return placed(prefix + "locked/notes.txt") && savedServersStatus(); },
                              kConvergeMs))
            << m_child->output();
        const std::string locked = files() + "/" + prefix + "locked";
        ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
        ASSERT_TRUE(server.removeItem(SyncDevice::kUser, folder + "/locked"));
        ASSERT_TRUE(waitUntil([&] { return savedServersStatus() && Poco::File(heldBack).exists(); }, kConvergeMs))
            << m_child->output();
        stop();
        std::ofstream(heldBack, std::ios::binary | std::ios::trunc) << "not a held change\n";
        ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);

        // The whole change set comes in pages of two records.
        Nuvaro::Sync::TestServer::SyncOptions options = server.syncOptions();
        options.pageSize = 2;
        server.setSyncOptions(options);
        if (c.heldDelta >= 0) {
            ASSERT_TRUE(killWhileDeltaHeld(c.heldDelta)) << m_child->output();
            // Nothing is taken for removed before every page is in.
            EXPECT_TRUE(placed(prefix + "locked/plan.txt"));
        } else {
            TestFault colleague = TestFault::withAction("/app/sync/getsyncdelta", [&] {
                server.putFile(SyncDevice::kUser, folder + "/late.txt", "late", serverTime(10));
            });
            colleague.skip = 1;
            colleague.times = 1;
            const int fault = server.addFault(colleague);
            // Killed once the removals were done here, the records not
            // saved.
            const bool reached =
                killOnceTheJournalNames(prefix + "late.txt", [&] { return !placed(prefix + "locked"); });
            server.removeFault(fault);
            ASSERT_TRUE(reached) << m_child->output();
            EXPECT_FALSE(placed(prefix + "late.txt"));
        }

        start();
        EXPECT_TRUE(waitUntil(
            [&] {
                return savedServersStatus() && !placed(prefix + "locked") && !Poco::File(heldBack).exists() &&
                       !Poco::File(heldBack + ".askagain").exists() && folderTree(files()) == serverFiles();
            },
            kConvergeMs))
            << m_child->output();
        stop();
        options.pageSize = 0;
        server.setSyncOptions(options);
        EXPECT_EQ(folderTree(files()), serverFiles());
        EXPECT_FALSE(server.item(SyncDevice::kUser, folder + "/locked"));
    }
}

TEST_F(RestartedDevice, SigtermDuringALargeDownloadEndsWithinSecondsAndTheNextStartFinishesIt) {
    const std::string big(32u << 20, 'm');
    server.putFile(SyncDevice::kUser, "/user1/media/movie.bin", big, serverTime(0));
    // About 32 s for the whole body (sent from where the download request
    // redirects to).
    const int slow = server.addFault(TestFault::throttled("/download/*", 1 << 20));
    start();
    ASSERT_TRUE(server.waitForRequests("/core/downloadfile", 1, kStartMs));
    Poco::Thread::sleep(1000);

    const Poco::Timestamp stopped;
    m_child->signal(SIGTERM);
    EXPECT_EQ(m_child->waitForExit(kConvergeMs), 0) << m_child->output();
    EXPECT_LT(stopped.elapsed(), 10 * Poco::Timestamp::resolution());
    EXPECT_FALSE(placed("media/movie.bin"));

    server.removeFault(slow);
    start();
    EXPECT_TRUE(waitUntil(
        [&] { return placed("media/movie.bin") && CloudSyncTest::TempFolder::read(files() + "/media/movie.bin") == big; },
        60000));
    stop();
}

// The device's sync folder on an exFAT disk.
class RestartedCaseBlindDevice : public DriverDeviceTest {
protected:
    RestartedCaseBlindDevice() : DriverDeviceTest("case-blind-driver"), disk(root() + "/sync") {}

    void SetUp() override {
        if (!disk.usable())
            GTEST_SKIP() << disk.reason();
        DriverDeviceTest::SetUp();
    }
    void TearDown() override {
        if (m_child)
            m_child->kill();
    }

    // The device's conflict copies in docs, by path below My Files.
    std::map<std::string, std::string> copiesInDocs() {
        std::map<std::string, std::string> copies;
        for (const auto& item : folderTree(files()))
            if (item.first.compare(0, 5, "docs/") == 0 && Nuvaro::Sync::NameRules::isConflictCopyName(item.first.substr(5)))
                copies.insert(item);
        return copies;
    }
    // The server holds docs/Report.txt with `content`.
    bool serverHolds(const std::string& content) {
        return server.fileContent(SyncDevice::kUser, "/user1/docs/Report.txt") == content;
    }

    CloudSyncTest::ExfatDisk disk;
};

// Regression: the server holds docs/Report.txt and docs/report.txt; the
// device holds report.txt and Report.txt's stand-in, which its user edited
// while it was stopped, and the server lost report.txt meanwhile. Started,
// the device removed report.txt in its first pass and was killed just after
// that step saved its records, before its next pass: started again, a scan
// found Report.txt's record alone, nothing under its name, and deleted it
// on the server.
TEST_F(RestartedCaseBlindDevice, KilledAfterTheStepThatRemovedTheTwinNeverDeletesTheStandInsFile) {
    const std::string upper = "the upper one";
    const std::string edited = upper + "\nmy own line";
    server.putFile(SyncDevice::kUser, "/user1/docs/Report.txt", upper, serverTime(0));
    server.putFile(SyncDevice::kUser, "/user1/docs/report.txt", "the lower one, longer", serverTime(0));
    start();
    ASSERT_TRUE(waitUntil([&] { return copiesInDocs().size() == 1 && savedServersStatus(); }, kConvergeMs))
        << m_child->output();
    stop();
    const std::map<std::string, std::string> copies = copiesInDocs();
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(copies.begin()->second, upper);
    const std::string copy = copies.begin()->first;
    std::ofstream(files() + "/" + copy, std::ios::binary | std::ios::trunc) << edited;
    ASSERT_TRUE(server.removeItem(SyncDevice::kUser, "/user1/docs/report.txt"));

    // The first pass applies the removal; the next one is held at its
    // folder list, and the device is killed there.
    const std::size_t lists = server.requests("/app/sync/getsyncfolderlist").size();
    TestFault held = TestFault::withDelay("/app/sync/getsyncfolderlist", 60000);
    held.skip = 1;
    held.times = 1;
    const int fault = server.addFault(held);
    start();
    const bool reached = server.waitForRequests("/app/sync/getsyncfolderlist", lists + 2, kConvergeMs);
    m_child->kill();
    server.removeFault(fault);
    ASSERT_TRUE(reached) << m_child->output();
    ASSERT_EQ(folderTree(files()).count("docs/report.txt"), 0u) << "the first pass did not remove report.txt";

    start();
    // Settled: Report.txt is here under its name; or it is gone from the
    // server, which ends the wait at once.
    waitUntil(
        [&] {
            return !serverHolds(upper) ||
                   (folderTree(files()).count("docs/Report.txt") != 0 && savedServersStatus());
        },
        kConvergeMs);
    stop();
    EXPECT_TRUE(serverHolds(upper));
    const std::map<std::string, std::string> onServer{{"docs", "<folder>"}, {"docs/Report.txt", upper}};
    EXPECT_EQ(serverFiles(), onServer);
    std::map<std::string, std::string> here = onServer;
    here[copy] = edited;
    EXPECT_EQ(folderTree(files()), here);
}

} // namespace
} // namespace EngineTest
