// A folder of the sync folder that the client cannot sync after placing
// files into it never stops sync.
//
// A drop folder (mode 0300: the user may pass through it and write into it,
// not list it) cannot be opened to be synced: what the client places there
// is made durable through its disk instead (Util::diskFlushesForTesting
// counts each flush), once a save however many drop folders the disk holds,
// and through the file placed there when the drop folder is the top of its
// disk; the user is told once which folder it is and why, and the records
// are saved as always. Permissions do not hold for root: run as root, those
// tests run themselves again as the unprivileged user nobody; the top of a
// disk is a FUSE folder (PowerCutMount) that refuses to be read, root too.
//
// A folder whose sync fails (EIO, a failing disk: PowerCutMount's folders
// whose syncs it is told to fail) fails the save of its own sync folder alone: the
// other sync folder's server changes are saved and the local changes there
// go up in the same pass, while the failing folder's server changes are
// asked for again and its local changes wait, until the disk syncs again.
// The same holds for a folder that a step killed before its save placed in.

#include "SyncDevice.h"

#include "ConsoleLines.h"
#include "LogCapture.h"
#include "NuvaroUtil.h"
#include "PowerCutMount.h"
#include "Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace EngineTest {
namespace {

using Nuvaro::Sync::TestServer::SyncFolder;

const char* const kUser = SyncDevice::kUser;

class UnsyncableFolder : public OneDeviceTest {
protected:
    std::string onServer(const std::string& path) { return server.fileContent(kUser, path).value_or("<absent>"); }
    bool savedServersStatus(const std::string& folder) {
        std::string stored;
        return device->db()->getStatusSet(folder, stored) && stored == server.statusSet(kUser, folder);
    }
    static std::size_t linesNaming(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    // The one console line about `folder`, "" when there is none or more.
    static std::string lineAbout(const std::vector<std::string>& lines, const std::string& folder) {
        std::string found;
        for (const std::string& line : lines)
            if (line.find(folder + ": ") != std::string::npos) {
                if (!found.empty())
                    return "";
                found = line;
            }
        return found;
    }
    // The line says the folder's entries were kept by flushing its disk.
    static bool toldSyncedThroughItsDisk(const std::string& line) {
        return line.find("by flushing its whole disk instead") != std::string::npos &&
               line.find("may not last") == std::string::npos;
    }
};

// Regression: the placement into the drop folder was followed by a sync of
// the folder, which failed with EACCES; the save failed at every pass
// ("EndSync: Failed syncing the folders of ..."), the status never moved,
// and no local change anywhere reached the server.
TEST_F(UnsyncableFolder, ADropFolderNeverStopsSync) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    CloudSyncTest::ConsoleLines console;
    ready();
    device->write("drop/first.txt", "there before");
    device->syncOnce();
    ASSERT_EQ(onServer("/user1/drop/first.txt"), "there before");

    ASSERT_EQ(::chmod(device->path("drop").c_str(), 0300), 0);
    server.putFile(kUser, "/user1/drop/new.txt", "dropped by a colleague");
    device->write("docs/after.txt", "made here afterwards");
    CloudSyncTest::LogCapture log({"Sync"});
    for (int pass = 0; pass < 3; ++pass)
        device->syncOnce();

    EXPECT_EQ(onServer("/user1/docs/after.txt"), "made here afterwards");
    EXPECT_TRUE(savedServersStatus("/user1"));
    struct stat placed;
    ASSERT_EQ(::stat(device->path("drop/new.txt").c_str(), &placed), 0);
    EXPECT_EQ(placed.st_size, static_cast<off_t>(std::string("dropped by a colleague").size()));
    EXPECT_FALSE(log.contains("Failed syncing the folders")) << log.dump();
    EXPECT_EQ(linesNaming(console.lines(), device->path("drop")), 1u) << ::testing::PrintToString(console.lines());
    // Synced through its disk, not left as a folder nothing could flush.
    EXPECT_TRUE(toldSyncedThroughItsDisk(lineAbout(console.lines(), device->path("drop"))))
        << ::testing::PrintToString(console.lines());
    ASSERT_EQ(::chmod(device->path("drop").c_str(), 0700), 0);
}

// Regression: each drop folder a step placed into flushed the whole disk at
// the save, so a step that placed into many of them flushed the disk as
// many times. Now a save flushes each disk once; the next save, with new
// placements, once again.
TEST_F(UnsyncableFolder, ASaveFlushesTheDiskOnceForAllItsDropFolders) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    CloudSyncTest::ConsoleLines console;
    const std::vector<std::string> drops = {"drop1", "drop2", "drop3", "deeper/drop4"};
    ready();
    for (const std::string& drop : drops)
        device->write(drop + "/first.txt", "there before");
    device->syncOnce();
    for (const std::string& drop : drops)
        ASSERT_EQ(::chmod(device->path(drop).c_str(), 0300), 0);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (const std::string& drop : drops)
            server.putFile(kUser, "/user1/" + drop + "/new" + std::to_string(round) + ".txt", "dropped " + drop);
        const std::size_t flushes = Nuvaro::Util::diskFlushesForTesting();
        device->syncOnce();
        EXPECT_EQ(Nuvaro::Util::diskFlushesForTesting(), flushes + 1);
        EXPECT_TRUE(savedServersStatus("/user1"));
        for (const std::string& drop : drops) {
            EXPECT_TRUE(device->exists(drop + "/new" + std::to_string(round) + ".txt")) << drop;
            EXPECT_TRUE(toldSyncedThroughItsDisk(lineAbout(console.lines(), device->path(drop))))
                << ::testing::PrintToString(console.lines());
        }
    }
    for (const std::string& drop : drops)
        ::chmod(device->path(drop).c_str(), 0700);
}

// Regression: a drop folder at the top of its disk was synced through a
// folder above it on that disk; there is none, so nothing was flushed and
// the user was told the placements may not last through a power cut. The
// file placed there is on that disk: the disk is flushed through it.
TEST_F(UnsyncableFolder, ADropFolderAtTheTopOfItsDiskIsFlushedThroughThePlacedFile) {
    CloudSyncTest::ConsoleLines console;
    CloudSyncTest::PowerCutMount disk(m_tmp / "drop-disk", device->path("drop"));
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    ready();
    disk.refuseReading({""});
    server.putFile(kUser, "/user1/drop/new.txt", "dropped by a colleague");
    const std::size_t flushes = Nuvaro::Util::diskFlushesForTesting();

    device->syncOnce();

    EXPECT_EQ(CloudSyncTest::TempFolder::read(device->path("drop/new.txt")), "dropped by a colleague");
    EXPECT_TRUE(savedServersStatus("/user1"));
    EXPECT_EQ(Nuvaro::Util::diskFlushesForTesting(), flushes + 1);
    EXPECT_TRUE(toldSyncedThroughItsDisk(lineAbout(console.lines(), device->path("drop"))))
        << ::testing::PrintToString(console.lines());
    disk.refuseReading({});
    device.reset();
}

class FailingFolderSync : public UnsyncableFolder {
protected:
    void SetUp() override {
        UnsyncableFolder::SetUp();
        if (HasFatalFailure())
            return;
        // The device made its sync folder; the disk is mounted in its place.
        Poco::File(device->syncRoot()).remove(true);
        disk.reset(new CloudSyncTest::PowerCutMount(m_tmp / "sync-disk", device->syncRoot()));
        if (!disk->mounted())
            GTEST_SKIP() << disk->reason();
        Poco::File(device->syncRoot() + "/My Files").createDirectories();
        SyncFolder own;
        own.path = "/user1";
        SyncFolder team;
        team.path = "/SHARED/teamacct";
        team.teamFolder = true;
        team.teamFolderAccount = "teamacct";
        server.setSyncFolders(kUser, {own, team});
    }
    void TearDown() override {
        device.reset();
        disk.reset();
    }
    std::string teamPath(const std::string& rel) const { return device->syncRoot() + "/Team Folders/" + rel; }

    std::unique_ptr<CloudSyncTest::PowerCutMount> disk;
};

// Regression: the folders to sync were one set for every sync folder, and
// the save stopped at the first that failed without forgetting it, so every
// save of every sync folder failed on it first, and no upload went at all.
TEST_F(FailingFolderSync, FailsTheSaveOfItsOwnSyncFolderAlone) {
    server.putFile(kUser, "/SHARED/teamacct/t/plan.txt", "the team's plan");
    server.putFile(kUser, "/user1/docs/a.txt", "mine");
    ready();
    ASSERT_EQ(CloudSyncTest::TempFolder::read(teamPath("t/plan.txt")), "the team's plan");
    ASSERT_TRUE(savedServersStatus("/SHARED/teamacct"));

    disk->failFolderSyncs({"Team Folders/t"});
    server.putFile(kUser, "/SHARED/teamacct/t/new.txt", "new in the team folder");
    server.putFile(kUser, "/user1/docs/b.txt", "new in my files");
    device->write("docs/after.txt", "made here");
    std::ofstream(teamPath("t/mine.txt")) << "mine, in the team folder";
    for (int pass = 0; pass < 2; ++pass)
        device->syncOnce();

    // The other sync folder goes on: its server change is saved, its local
    // change went up.
    EXPECT_TRUE(savedServersStatus("/user1"));
    EXPECT_EQ(device->read("docs/b.txt"), "new in my files");
    EXPECT_EQ(onServer("/user1/docs/after.txt"), "made here");
    // The failing one waits: its server change is not recorded, its local
    // change not sent.
    EXPECT_FALSE(savedServersStatus("/SHARED/teamacct"));
    EXPECT_EQ(onServer("/SHARED/teamacct/t/mine.txt"), "<absent>");

    disk->failFolderSyncs({});
    for (int pass = 0; pass < 2; ++pass)
        device->syncOnce();
    EXPECT_TRUE(savedServersStatus("/SHARED/teamacct"));
    EXPECT_EQ(CloudSyncTest::TempFolder::read(teamPath("t/new.txt")), "new in the team folder");
    EXPECT_EQ(onServer("/SHARED/teamacct/t/mine.txt"), "mine, in the team folder");
    EXPECT_EQ(onServer("/SHARED/teamacct/t/plan.txt"), "the team's plan");
}

// Regression: the download step read what a killed step of the team folder
// had placed before any apply step ran, and noted those folders under no
// sync folder; every sync folder's save then synced them first and failed
// on the one that could not be synced, so after the restart no save of any
// sync folder went through and no local change anywhere was sent.
TEST_F(FailingFolderSync, AKilledStepsFolderThatFailsHoldsBackItsOwnSyncFolderAlone) {
    server.putFile(kUser, "/SHARED/teamacct/t/plan.txt", "the team's plan");
    server.putFile(kUser, "/user1/docs/a.txt", "mine");
    ready();
    ASSERT_TRUE(savedServersStatus("/SHARED/teamacct"));

    // The team folder's step places its first file and stops before its
    // save, as a killed one does: its placements stay in the journal.
    for (const char* name : {"x1.txt", "x2.txt", "x3.txt"})
        server.putFile(kUser, std::string("/SHARED/teamacct/t/") + name, std::string("new in t: ") + name);
    device->beforePlacement = [this](const std::string&) { device->worker().stop = true; };
    ASSERT_TRUE(device->logIn());
    device->syncOnce();
    ASSERT_FALSE(savedServersStatus("/SHARED/teamacct"));
    ASSERT_NE(CloudSyncTest::TempFolder::read(device->dataRoot() + "/.applyjournal").find("x"), std::string::npos);

    // Started again, with the team folder's folder failing to sync.
    device->beforePlacement = nullptr;
    disk->failFolderSyncs({"Team Folders/t"});
    ASSERT_TRUE(device->logIn());
    device->syncOnce();
    server.putFile(kUser, "/user1/docs/b.txt", "new in my files");
    device->write("docs/after.txt", "made here after the restart");
    for (int pass = 0; pass < 2; ++pass)
        device->syncOnce();

    EXPECT_TRUE(savedServersStatus("/user1"));
    EXPECT_EQ(device->read("docs/b.txt"), "new in my files");
    EXPECT_EQ(onServer("/user1/docs/after.txt"), "made here after the restart");
    EXPECT_FALSE(savedServersStatus("/SHARED/teamacct"));

    disk->failFolderSyncs({});
    for (int pass = 0; pass < 2; ++pass)
        device->syncOnce();
    EXPECT_TRUE(savedServersStatus("/SHARED/teamacct"));
    for (const char* name : {"x1.txt", "x2.txt", "x3.txt"})
        EXPECT_EQ(CloudSyncTest::TempFolder::read(teamPath(std::string("t/") + name)), std::string("new in t: ") + name);
}

} // namespace
} // namespace EngineTest
