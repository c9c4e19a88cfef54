// A network-folder job whose folder is on a disk that a power cut hits
// right after a run (PowerCutMount, a FUSE pass-through that, at the cut,
// keeps of each file only what was fsynced and of each folder only the
// entries it had at its last sync). The run has ended, the process is gone
// with it (nothing it held in memory is written any more); offline.db lies
// on another disk and keeps what it committed. Two disks: one that loses
// only the data not flushed (a journal that commits renames before the data
// written ahead of them), one that also loses the renames, creations and
// removals of folders not synced since. Either way the server keeps every
// file whole, nothing empty or old goes up, the next run brings the local
// files back to the server's content, and the job's mark is still there, so
// the runs go on. Where FUSE is missing the tests skip.
//
// Also on that disk: a run killed with SIGKILL (in a program of its own,
// offline_job_driver: what it held in memory is lost) whose folders and
// file the next run takes over and records; removals of what the server
// deleted; and a disk whose folder syncs fail (EIO), where the rows wait
// and a conflict copy never goes up as a file of the user's.

#include "OfflineJobFixture.h"

#include "ChildProcess.h"
#include "FOJobMark.h"
#include "PowerCutMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OfflineTest {
namespace {

using CloudSyncTest::ChildProcess;
using CloudSyncTest::PowerCutMount;
using Nuvaro::Sync::FSActivity;

// The server's files of the job: several in the job folder, one in a folder
// of its own.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"f1.txt", "the first file"},
    {"f2.txt", "the second file, a little longer"},
    {"f3.txt", "the third file"},
    {"f4.txt", "four"},
    {"f5.txt", "the fifth and last file of the top folder"},
    {"docs/g.txt", "a file in a folder the run makes"},
};

class PowerCutJobTest : public JobTest {
protected:
    // What the disk loses at the cut.
    virtual PowerCutMount::Loses loses() const = 0;

    void SetUp() override {
        JobTest::SetUp();
        if (HasFatalFailure())
            return;
        pair = dir("net");
        disk.reset(new PowerCutMount(m_tmp / "net-backing", pair.local, loses()));
        if (!disk->mounted())
            GTEST_SKIP() << disk->reason();
        // Deletions on: a file lost here would read as deleted by the user.
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    }
    void TearDown() override {
        disk.reset();
        JobTest::TearDown();
    }

    std::size_t uploads() const { return server.requests("/upload").size(); }

    // Runs the job in a program of its own (one transfer at a time) and
    // kills it with SIGKILL once `reached` holds (within 30 s).
    void runKilledWhen(const std::function<bool()>& reached) {
        std::vector<std::string> arguments{m_tmp / "offline.db", pair.local};
        for (const auto& setting : m_settings)
            arguments.push_back(setting.first + "=" + (setting.first == "maxthreads" ? "1" : setting.second));
        ChildProcess run(OFFLINE_JOB_DRIVER, {}, m_tmp / "driver.out", arguments);
        ASSERT_TRUE(run.started());
        EXPECT_TRUE(waitUntil(reached, 30000)) << run.output()
                                               << CloudSyncTest::TempFolder::read(m_tmp / "offline.db.driver.log");
        run.kill();
    }

    // Every file of kFiles (with `changed` in place of one) holds the
    // server's bytes on both sides.
    void expectFilesWhole(const std::string& changedFile = "", const std::string& changedContent = "") const {
        for (const auto& file : kFiles) {
            const std::string& content = file.first == changedFile ? changedContent : file.second;
            EXPECT_EQ(pair.serverContent(file.first), content) << file.first;
            EXPECT_EQ(pair.localContent(file.first), content) << file.first;
        }
    }
    // The run after the cut went on: no refusal of the folder.
    void expectNotRefused() {
        for (const std::string& message : activities(Nuvaro::Sync::FSActivity::TypeError))
            EXPECT_EQ(message.find("ERROR: Local folder"), std::string::npos) << message;
    }

    JobDir pair;
    std::unique_ptr<PowerCutMount> disk;
};

// Each test on both disks.
class PowerCutJob : public PowerCutJobTest, public ::testing::WithParamInterface<PowerCutMount::Loses> {
protected:
    PowerCutMount::Loses loses() const override { return GetParam(); }
};

// On the disk that also loses what folders did since their sync.
class PowerCutJobFolders : public PowerCutJobTest {
protected:
    PowerCutMount::Loses loses() const override { return PowerCutMount::Loses::Everything; }
};

// Regression: the connector renamed the downloads into place without a
// flush and the run recorded them; after the cut they came back empty (or
// were gone with the job's mark), the next run sent the empty files over
// the server's (or refused the folder for good).
TEST_P(PowerCutJob, ACutAfterTheFirstDownloadSendsNothingAndTheNextRunBringsTheFilesBack) {
    for (const auto& file : kFiles)
        pair.putServer(file.first, file.second);
    ASSERT_EQ(runJob(pair).downloaded, static_cast<int>(kFiles.size()));
    ASSERT_TRUE(disk->cut());

    runJob(pair);
    EXPECT_EQ(uploads(), 0u);
    expectFilesWhole();
    expectNotRefused();
    EXPECT_NE(lastRun(pair), "");
    // Settled: the run after it has nothing to do.
    EXPECT_EQ(total(runJob(pair)), 0);
    EXPECT_EQ(uploads(), 0u);
}

// Regression: a new server version that a run brought down came back as the
// version before it (or empty) under the new version's row, and went up
// over the server's.
TEST_P(PowerCutJob, ACutAfterANewServerVersionCameDownKeepsThatVersion) {
    for (const auto& file : kFiles)
        pair.putServer(file.first, file.second);
    ASSERT_EQ(runJob(pair).downloaded, static_cast<int>(kFiles.size()));
    ASSERT_TRUE(disk->syncAll());
    const std::string edited = "the second file as edited on the server, longer than before";
    pair.putServer("f2.txt", edited, 600);
    const std::string added = "a new file in the folder";
    pair.putServer("docs/new.txt", added, 600);
    const OfflineJobActivity::Counts second = runJob(pair);
    ASSERT_EQ(second.downloaded, 2);
    ASSERT_TRUE(disk->cut());

    runJob(pair);
    EXPECT_EQ(uploads(), 0u);
    expectFilesWhole("f2.txt", edited);
    EXPECT_EQ(pair.serverContent("docs/new.txt"), added);
    EXPECT_EQ(pair.localContent("docs/new.txt"), added);
    expectNotRefused();
    EXPECT_EQ(total(runJob(pair)), 0);
}

// Regression: the job's mark, written into a file system without an id of
// its own at the first run and recorded at its end, was lost with the cut:
// every later run refused the folder as another disk.
TEST_F(PowerCutJobFolders, TheJobsMarkSurvivesACutAndTheNextRunGoesOn) {
    ASSERT_EQ(total(runJob(pair)), 0);
    ASSERT_NE(lastRun(pair), "");
    ASSERT_TRUE(disk->cut());
    std::vector<std::string> names;
    Poco::File(pair.local).list(names);
    EXPECT_EQ(names.size(), 1u);
    for (const std::string& name : names)
        EXPECT_TRUE(Nuvaro::Sync::FOIsJobMarkName(name)) << name;

    pair.putServer("later.txt", "came after the cut");
    EXPECT_EQ(runJob(pair).downloaded, 1);
    EXPECT_EQ(pair.localContent("later.txt"), "came after the cut");
    expectNotRefused();
}

// Regression: a killed run had brought a new version of docs/a.txt down,
// made new/ and new/deeper/ and placed a file in them, and lost the rows it
// held. The next run found all of it without rows (or with the row of the
// version before) and recorded it without syncing a folder. The cut then
// took new/ away under its rows and brought the version before back under
// the new version's row: the run after it deleted new/ on the server as
// removed by the user, and sent the old docs/a.txt over the new one.
TEST_F(PowerCutJobFolders, AKilledRunsPlacementsAreSyncedBeforeTheNextRunRecordsThem) {
    pair.putServer("keep.txt", "stays where it is");
    pair.putServer("docs/a.txt", "version 1");
    ASSERT_EQ(runJob(pair).downloaded, 2);
    const std::string second = "version 2, longer than the first";
    pair.putServer("docs/a.txt", second, -60);
    pair.putServer("new/deeper/c.txt", "the first file in new folders", -60);
    pair.putServer("new/deeper/d.txt", "the second file in them", -60);
    // One download at a time, in listing order: killed while the third
    // waits, the first two in place.
    TestFault third = TestFault::withDelay("/core/downloadfile", 60000);
    third.skip = 2;
    const int held = server.addFault(third);
    runKilledWhen([&] {
        return pair.localContent("docs/a.txt") == second && pair.onDisk("new/deeper/c.txt") &&
               server.requestsInFlight("/core/downloadfile") == 1;
    });
    server.removeFault(held);
    ASSERT_FALSE(row(pair, "new"));

    runJob(pair);
    for (const char* rel : {"new", "new/deeper", "new/deeper/c.txt", "new/deeper/d.txt"})
        ASSERT_TRUE(row(pair, rel)) << rel;
    ASSERT_EQ(row(pair, "docs/a.txt")->size, static_cast<Poco::Int64>(second.size()));
    ASSERT_TRUE(disk->cut());

    server.clearRequests();
    runJob(pair);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(pair.serverContent("docs/a.txt"), second);
    EXPECT_EQ(pair.serverContent("new/deeper/c.txt"), "the first file in new folders");
    EXPECT_EQ(pair.serverContent("new/deeper/d.txt"), "the second file in them");
    EXPECT_EQ(pair.localContent("docs/a.txt"), second);
    EXPECT_EQ(pair.localContent("new/deeper/c.txt"), "the first file in new folders");
    EXPECT_EQ(pair.localContent("new/deeper/d.txt"), "the second file in them");
    EXPECT_EQ(pair.localContent("keep.txt"), "stays where it is");
    expectNotRefused();
    EXPECT_EQ(total(runJob(pair)), 0);
}

// Regression: the removals of what the server deleted were never synced:
// the cut brought the files (and a folder) back without their rows, and
// the next run took them for new items of the user's and sent them up,
// undoing the server's deletions.
TEST_F(PowerCutJobFolders, WhatTheServerDeletedStaysRemovedAfterACut) {
    pair.putServer("keep.txt", "stays");
    pair.putServer("gone.txt", "deleted on the server");
    pair.putServer("old/deeper/x.txt", "in a folder deleted on the server");
    pair.putServer("docs/y.txt", "deleted on the server, in a folder that stays");
    pair.putServer("docs/z.txt", "stays in it");
    ASSERT_EQ(runJob(pair).downloaded, 5);
    ASSERT_TRUE(disk->syncAll());
    for (const char* rel : {"gone.txt", "old", "docs/y.txt"})
        ASSERT_TRUE(server.removeItem(kUser, pair.remotePath(rel))) << rel;
    runJob(pair);
    for (const char* rel : {"gone.txt", "old", "docs/y.txt"})
        ASSERT_FALSE(pair.onDisk(rel)) << rel;
    ASSERT_TRUE(disk->cut());

    server.clearRequests();
    runJob(pair);
    EXPECT_EQ(uploads(), 0u);
    for (const char* rel : {"gone.txt", "old", "docs/y.txt"}) {
        EXPECT_FALSE(pair.onDisk(rel)) << rel;
        EXPECT_FALSE(pair.onServer(rel)) << rel;
    }
    EXPECT_EQ(pair.localContent("keep.txt"), "stays");
    EXPECT_EQ(pair.localContent("docs/z.txt"), "stays in it");
    EXPECT_EQ(total(runJob(pair)), 0);
}

// Regression: a folder sync that failed (EIO) dropped the rows held with
// it, the conflict copy's among them, and the run went on: its upload
// phase took the copy for a file of the user's and sent it up. Now the run
// ends before that phase, saying why, and the copy whose row could not be
// written goes; once the disk syncs again the next run makes the conflict
// copy afresh, records it, and sends nothing.
TEST_F(PowerCutJobFolders, AFolderThatCannotBeSyncedNeverSendsAConflictCopyUp) {
    pair.putServer("a.txt", "the server's first version", -7200);
    ASSERT_EQ(runJob(pair).downloaded, 1);
    pair.writeLocal("a.txt", "edited here", -60);
    pair.putServer("a.txt", "edited on the server too", -30);
    const std::string stamped = lastRun(pair);
    disk->failFolderSyncs({""});
    server.clearRequests();

    runJob(pair);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_FALSE(pair.onServer("Conflict_a.txt"));
    EXPECT_EQ(lastRun(pair), stamped);
    const std::vector<std::string> errors = activities(FSActivity::TypeError);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& message) {
        return message.find("Failed to record the latest changes in " + pair.local) != std::string::npos &&
               message.find(std::strerror(EIO)) != std::string::npos;
    })) << ::testing::PrintToString(errors);

    disk->failFolderSyncs({});
    runJob(pair);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_FALSE(pair.onServer("Conflict_a.txt"));
    EXPECT_EQ(pair.localContent("Conflict_a.txt"), "edited on the server too");
    EXPECT_EQ(pair.localContent("a.txt"), "edited here");
    EXPECT_EQ(pair.serverContent("a.txt"), "edited on the server too");
    EXPECT_EQ(total(runJob(pair)), 0);
    EXPECT_EQ(uploads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Disks, PowerCutJob,
                         ::testing::Values(PowerCutMount::Loses::Data, PowerCutMount::Loses::Everything),
                         [](const ::testing::TestParamInfo<PowerCutMount::Loses>& info) {
                             return std::string(info.param == PowerCutMount::Loses::Data ? "LosingUnsyncedData"
                                                                                          : "LosingUnsyncedFolders");
                         });

} // namespace
} // namespace OfflineTest
