// A sync folder on a disk that keeps modification times as FAT does (even
// seconds, rounded down) and keeps no permissions: a file this client placed
// reads back a second before the server's odd second, and must not be taken
// for a local change; a real edit (another size, a time beyond the disk's
// two seconds) still goes up. The folder is a
// FUSE pass-through (FatLikeMount); where FUSE is missing the tests skip.

#include "SyncDevice.h"

#include "FatLikeMount.h"

#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace EngineTest {
namespace {

using CloudSyncTest::FatLikeMount;

const std::time_t kBase = 1709287200; // 2024-03-01 10:00:00 UTC, an even second

// A time `seconds` after kBase: odd seconds are odd.
Poco::Timestamp at(long seconds) {
    return Poco::Timestamp::fromEpochTime(kBase + seconds);
}

class FatDisk : public ::testing::Test {
protected:
    static constexpr const char* kUser = SyncDevice::kUser;

    void SetUp() override {
        fat.reset(new FatLikeMount(m_tmp / "stick", m_tmp / "laptop/sync", chmod()));
        if (!fat->mounted())
            GTEST_SKIP() << fat->reason();
        startWithTheUsersAccount(server);
        device.reset(new SyncDevice(m_tmp / "laptop", server.baseUrl(), "laptop"));
        ASSERT_TRUE(device->databaseOpened());
    }
    void TearDown() override {
        device.reset();
        fat.reset();
    }
    virtual FatLikeMount::Chmod chmod() const { return FatLikeMount::Chmod::Ignored; }

    // Logged in, then passes until one finds and receives nothing (at most
    // six).
    void logInAndSync() {
        ASSERT_TRUE(device->logIn());
        syncUntilQuiet();
    }
    void syncUntilQuiet() {
        for (int pass = 0; pass < 6; ++pass)
            if (!device->syncOnce())
                return;
        ADD_FAILURE() << "the device was still busy after 6 passes";
    }
    // Six files of the server at odd seconds, placed by the first sync.
    void placeSixFiles() {
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(server.putFile(kUser, "/user1/docs/f" + std::to_string(i) + ".txt",
                                       "file " + std::to_string(i), at(2 * i + 1)));
        logInAndSync();
    }
    // The six files of placeSixFiles with their bytes, each at the even
    // second below the server's.
    void expectSixFilesPlaced() const {
    for (int i = 0; i < 6; ++i) {
        const std::string rel = "docs/f" + std::to_string(i) + ".txt";
        EXPECT_EQ(device->read(rel), "file " + std::to_string(i));
        EXPECT_EQ(localSecond(rel), kBase + 2 * i) << rel;
    }
    }
    std::size_t uploads() const { return server.requests("/upload").size(); }
    std::time_t localSecond(const std::string& rel) const {
        struct stat info {};
        EXPECT_EQ(::stat(device->path(rel).c_str(), &info), 0) << rel;
        return info.st_mtim.tv_sec;
    }

    CloudSyncTest::TempFolder m_tmp;
    VaultpineTestServer server;
    std::unique_ptr<FatLikeMount> fat;
    std::unique_ptr<SyncDevice> device;
};

// Regression: the first sync placed the server's files, and the scan after
// it took each one for a local change (its time a second before the
// server's) and sent it back, a new version on the server for nothing.
TEST_F(FatDisk, FilesPlacedAtOddSecondsAreNeverSentBack) {
    placeSixFiles();
    expectSixFilesPlaced();
    EXPECT_EQ(uploads(), 0u);
    // Nor does any later pass.
    EXPECT_FALSE(device->syncOnce());
    EXPECT_FALSE(device->syncOnce());
    EXPECT_EQ(uploads(), 0u);
}

// Regression: a server edit at an odd second was downloaded and uploaded
// straight back.
TEST_F(FatDisk, AServerEditComesDownAndStaysThere) {
    placeSixFiles();
    ASSERT_EQ(uploads(), 0u);
    ASSERT_TRUE(server.putFile(kUser, "/user1/docs/f2.txt", "edited on the server", at(101)));
    syncUntilQuiet();
    EXPECT_EQ(device->read("docs/f2.txt"), "edited on the server");
    EXPECT_EQ(localSecond("docs/f2.txt"), kBase + 100);
    EXPECT_FALSE(device->syncOnce());
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(server.fileContent(kUser, "/user1/docs/f2.txt").value_or("?"), "edited on the server");
}

// Real edits on such a disk are found and go up, each alone.
TEST_F(FatDisk, LocalEditsGoUp) {
    struct Edit {
        const char* what;
        const char* rel;
        std::string content;
        long modified; // seconds after kBase, as the disk keeps it
    };
    // f1 came at kBase + 3 and reads kBase + 2.
    const std::vector<Edit> edits = {
        {"another size", "docs/f0.txt", "a longer file 0", 1},
        {"the same size, a time beyond the disk's two seconds", "docs/f1.txt", "FILE 1", 6},
    };
    placeSixFiles();
    ASSERT_EQ(uploads(), 0u);
    std::size_t sent = 0;
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        device->write(edit.rel, edit.content, edit.modified);
        EXPECT_TRUE(device->syncOnce());
        EXPECT_EQ(uploads(), ++sent);
        EXPECT_EQ(server.fileContent(kUser, std::string("/user1/") + edit.rel).value_or("?"), edit.content);
        EXPECT_FALSE(device->syncOnce());
        EXPECT_EQ(uploads(), sent);
    }
}

// Regression: the conflict copy of the server's version, placed at the even
// second below the server's, was not taken for a copy of the record's
// version: when the user removed the file beside it, the server's file was
// removed too. It stays on the server, and comes back.
TEST_F(FatDisk, AFileRemovedBesideTheConflictCopyOfTheServersVersionStaysOnTheServer) {
    // A removal goes straight to the server (the delete approval, which
    // would hold one of six files back, has tests of its own).
    device->settings["skipdeleteapproval"] = "1";
    placeSixFiles();
    device->write("docs/f0.txt", "edited here, a longer file", 50);
    ASSERT_TRUE(server.putFile(kUser, "/user1/docs/f0.txt", "edited on the server", at(61)));
    syncUntilQuiet();
    std::string copy;
    for (const auto& item : device->tree())
        if (item.first.find("f0(Conflict_") != std::string::npos)
            copy = item.first;
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(device->read(copy), "edited on the server");

    device->remove("docs/f0.txt");
    syncUntilQuiet();
    EXPECT_EQ(server.fileContent(kUser, "/user1/docs/f0.txt").value_or("<removed>"), "edited on the server");
    EXPECT_EQ(device->read("docs/f0.txt"), "edited on the server");
    EXPECT_EQ(device->read(copy), "edited on the server");
    EXPECT_EQ(uploads(), 0u);
}

class FatDiskRefusingChmod : public FatDisk {
protected:
    FatLikeMount::Chmod chmod() const override { return FatLikeMount::Chmod::Refused; }
};

// Regression: a disk whose chmod fails with ENOSYS made every placement fail
// ("Cannot set the permissions of"), retried at every pass, and no file
// arrived. The files arrive with their bytes and time, a new one and one
// that replaces a placed file.
TEST_F(FatDiskRefusingChmod, PlacementsArriveWithTheirBytesAndTime) {
    placeSixFiles();
    expectSixFilesPlaced();
    ASSERT_TRUE(server.putFile(kUser, "/user1/docs/f4.txt", "replaced on the server", at(201)));
    syncUntilQuiet();
    EXPECT_EQ(device->read("docs/f4.txt"), "replaced on the server");
    EXPECT_EQ(localSecond("docs/f4.txt"), kBase + 200);
    EXPECT_EQ(uploads(), 0u);
}

} // namespace
} // namespace EngineTest
