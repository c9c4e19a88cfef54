// A device whose sync folder is on a disk that a power cut hits right after
// an apply step placed new server versions and saved their records
// (PowerCutMount, a FUSE pass-through that keeps, at the cut, of each file
// what was fsynced and of each folder the entries it had at its last sync:
// a disk that keeps a rename or a new folder only once its folder is
// synced). The device runs in its own process (engine_worker_driver) and is
// killed with SIGKILL a moment after the save; its data folder, with the
// database, lies on another disk and keeps what it committed. Started
// again, it sends nothing older or empty up, deletes nothing on the
// server, and has the server's new versions in place (kept through the cut,
// or brought down again). Where FUSE is missing the tests skip.

#include "DriverDeviceFixture.h"

#include "PowerCutMount.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace EngineTest {
namespace {

using CloudSyncTest::PowerCutMount;

const long kConvergeMs = 30000;

class PowerCutDevice : public DriverDeviceTest {
protected:
    PowerCutDevice() : DriverDeviceTest("power-driver") {}

    void SetUp() override {
        DriverDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        disk.reset(new PowerCutMount(m_tmp / "sync-disk", root() + "/sync"));
        if (!disk->mounted())
            GTEST_SKIP() << disk->reason();
    }
    void TearDown() override {
        if (m_child)
            m_child->kill();
        disk.reset();
    }

    std::string local(const std::string& rel) const { return CloudSyncTest::TempFolder::read(files() + "/" + rel); }
    std::string onServer(const std::string& rel) {
        auto content = server.fileContent(SyncDevice::kUser, "/user1/" + rel);
        return content ? *content : std::string("<absent>");
    }

    // For a failed wait: both sides' files and what the device logged.
    std::string state() {
        return "here: " + ::testing::PrintToString(folderTree(files())) +
               "\non the server: " + ::testing::PrintToString(serverFiles()) + "\nthe device's log:\n" +
               CloudSyncTest::TempFolder::read(root() + "/driver.log");
    }

    std::unique_ptr<PowerCutMount> disk;
};

// Regression: the step placed the new version (flushed, renamed) and saved
// its record, but no folder was ever synced: the cut brought the old file
// back under the new record (or took the new file and folder away), and the
// restarted device sent the old version over the server's new one (or
// deleted the server's file as removed here).
TEST_F(PowerCutDevice, ACutRightAfterAStepPlacedNewServerVersionsLosesNone) {
    const std::string before = "version 1 of a.txt";
    server.putFile(SyncDevice::kUser, "/user1/docs/a.txt", before, serverTime(0));
    start();
    ASSERT_TRUE(waitUntil([&] { return local("docs/a.txt") == before && savedServersStatus(); }, kConvergeMs))
        << state();
    // Everything so far is on the disk.
    ASSERT_TRUE(disk->syncAll());

    struct Change {
        const char* rel;
        std::string content;
    };
    const Change changes[] = {
        {"docs/a.txt", "version 2 of a.txt, longer than version 1"}, // a new version of a file
        {"docs/b.txt", "a new file beside it"},                       // a new file
        {"new/deeper/c.txt", "a file in new folders"},                // new folders
    };
    for (const Change& change : changes)
        server.putFile(SyncDevice::kUser, std::string("/user1/") + change.rel, change.content, serverTime(60));
    auto allPlaced = [&] {
        for (const Change& change : changes)
            if (local(change.rel) != change.content)
                return false;
        return savedServersStatus();
    };
    ASSERT_TRUE(waitUntil(allPlaced, kConvergeMs)) << state();
    m_child->kill();
    ASSERT_TRUE(disk->cut());

    start();
    EXPECT_TRUE(waitUntil([&] { return allPlaced() && folderTree(files()) == serverFiles(); }, kConvergeMs))
        << state();
    stop();
    for (const Change& change : changes) {
        EXPECT_EQ(onServer(change.rel), change.content) << change.rel;
        EXPECT_EQ(local(change.rel), change.content) << change.rel;
    }
    EXPECT_TRUE(server.requests("/upload").empty());
    EXPECT_EQ(folderTree(files()), serverFiles());
}

// Regression: the step removed the file the server deleted and saved its
// record as gone, but the folder was never synced: the cut brought the file
// back, and the restarted device took it for a new file of its own and sent
// it up, undoing the deletion on the server.
TEST_F(PowerCutDevice, ACutRightAfterAStepRemovedAServerDeletionKeepsItRemoved) {
    server.putFile(SyncDevice::kUser, "/user1/docs/gone.txt", "deleted on the server", serverTime(0));
    server.putFile(SyncDevice::kUser, "/user1/docs/kept.txt", "stays", serverTime(0));
    start();
    ASSERT_TRUE(waitUntil([&] { return local("docs/gone.txt") == "deleted on the server" && savedServersStatus(); },
                          kConvergeMs))
        << state();
    ASSERT_TRUE(disk->syncAll());

    ASSERT_TRUE(server.removeItem(SyncDevice::kUser, "/user1/docs/gone.txt"));
    ASSERT_TRUE(waitUntil([&] { return local("docs/gone.txt").empty() && savedServersStatus(); }, kConvergeMs))
        << state();
    m_child->kill();
    ASSERT_TRUE(disk->cut());

    start();
    EXPECT_TRUE(waitUntil([&] { return folderTree(files()) == serverFiles(); }, kConvergeMs)) << state();
    stop();
    EXPECT_EQ(onServer("docs/gone.txt"), "<absent>");
    EXPECT_EQ(onServer("docs/kept.txt"), "stays");
    EXPECT_TRUE(server.requests("/upload").empty());
}

// Regression: a step made new/ and new/deeper/, placed a file there and was
// killed before its save. The next step took the file as its own placement
// and saved the records of both folders and both files, but synced only the
// file's folder: new/'s entry in My Files was never synced, so the cut took
// the new folders away, and the restarted device sent the deletion of all
// four to the server.
TEST_F(PowerCutDevice, ACutAfterAStepTookOverAKilledStepsNewFoldersDeletesNothing) {
    server.putFile(SyncDevice::kUser, "/user1/docs/a.txt", "there before", serverTime(0));
    start();
    ASSERT_TRUE(waitUntil([&] { return local("docs/a.txt") == "there before" && savedServersStatus(); },
                          kConvergeMs))
        << state();
    stop();
    ASSERT_TRUE(disk->syncAll());

    // Placed deepest name first: d.txt, then (two seconds later) c.txt.
    server.putFile(SyncDevice::kUser, "/user1/new/deeper/c.txt", "c in new folders", serverTime(60));
    server.putFile(SyncDevice::kUser, "/user1/new/deeper/d.txt", "d in new folders", serverTime(60));
    start("2000");
    ASSERT_TRUE(waitUntil([&] { return placed("new/deeper/d.txt"); }, kConvergeMs)) << state();
    m_child->kill();
    ASSERT_FALSE(savedServersStatus());

    // Started again: the step takes d.txt as its own, places c.txt and saves.
    start();
    ASSERT_TRUE(waitUntil([&] { return local("new/deeper/c.txt") == "c in new folders" && savedServersStatus(); },
                          kConvergeMs))
        << state();
    m_child->kill();
    ASSERT_TRUE(disk->cut());

    start();
    EXPECT_TRUE(waitUntil([&] { return folderTree(files()) == serverFiles() && savedServersStatus(); }, kConvergeMs))
        << state();
    stop();
    EXPECT_EQ(onServer("new/deeper/c.txt"), "c in new folders");
    EXPECT_EQ(onServer("new/deeper/d.txt"), "d in new folders");
    EXPECT_EQ(local("new/deeper/c.txt"), "c in new folders");
    EXPECT_TRUE(server.requests("/upload").empty());
}

} // namespace
} // namespace EngineTest
