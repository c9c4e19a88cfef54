// A network-folder job whose folder is on a disk that keeps modification
// times as FAT does (even seconds, rounded down) and keeps no permissions: a
// file the job downloaded reads back a second before the server's odd second
// and must not be taken for a local change; a real edit still goes up. The
// folder is a FUSE pass-through (FatLikeMount); where FUSE is missing the
// tests skip.

#include "OfflineJobFixture.h"

#include "FatLikeMount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>

namespace OfflineTest {
namespace {

using CloudSyncTest::FatLikeMount;

const std::time_t kBase = 1709287200; // wholeSecond(0), an even second

class FatDiskJob : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        if (HasFatalFailure())
            return;
        pair = dir("stick");
        fat.reset(new FatLikeMount(m_tmp / "stick-backing", pair.local, chmod()));
        if (!fat->mounted())
            GTEST_SKIP() << fat->reason();
    }
    void TearDown() override {
        fat.reset();
        JobTest::TearDown();
    }
    virtual FatLikeMount::Chmod chmod() const { return FatLikeMount::Chmod::Ignored; }

    // Six files of the server at odd seconds, and the job's first run.
    OfflineJobActivity::Counts firstRunOfSixFiles() {
        for (int i = 0; i < 6; ++i)
            pair.putServer("f" + std::to_string(i) + ".txt", "file " + std::to_string(i), 2 * i + 1);
        storeJob(pair);
        return runJob(pair);
    }
    // The six files of firstRunOfSixFiles with their bytes, each at the even
    // second below the server's.
    void expectSixFilesPlaced() const {
    for (int i = 0; i < 6; ++i) {
        const std::string rel = "f" + std::to_string(i) + ".txt";
        EXPECT_EQ(pair.localContent(rel), "file " + std::to_string(i));
        EXPECT_EQ(localSecond(rel), kBase + 2 * i) << rel;
    }
    }
    std::time_t localSecond(const std::string& rel) const {
        struct stat info {};
        EXPECT_EQ(::stat(pair.localPath(rel).c_str(), &info), 0) << rel;
        return info.st_mtim.tv_sec;
    }
    std::size_t uploads() const { return server.requests("/upload").size(); }

    JobDir pair;
    std::unique_ptr<FatLikeMount> fat;
};

// Regression: the first run downloaded the files and uploaded all of them
// back in the same run, their times a second before the server's.
TEST_F(FatDiskJob, DownloadedFilesAreNeverSentBack) {
    const OfflineJobActivity::Counts first = firstRunOfSixFiles();
    EXPECT_EQ(first.downloaded, 6);
    EXPECT_EQ(first.uploaded, 0);
    expectSixFilesPlaced();
    const OfflineJobActivity::Counts next = runJob(pair);
    EXPECT_EQ(next.downloaded + next.uploaded + next.conflicts + next.deleted, 0);
    EXPECT_EQ(uploads(), 0u);
}

// A server edit at an odd second comes down and stays; a local edit of
// another size goes up, alone.
TEST_F(FatDiskJob, AServerEditComesDownAndALocalEditGoesUp) {
    ASSERT_EQ(firstRunOfSixFiles().uploaded, 0);
    pair.putServer("f2.txt", "edited on the server", 101);
    OfflineJobActivity::Counts run = runJob(pair);
    EXPECT_EQ(run.downloaded, 1);
    EXPECT_EQ(run.uploaded, 0);
    EXPECT_EQ(pair.localContent("f2.txt"), "edited on the server");
    EXPECT_EQ(runJob(pair).uploaded, 0);

    pair.writeLocal("f4.txt", "a longer file 4", 9);
    run = runJob(pair);
    EXPECT_EQ(run.uploaded, 1);
    EXPECT_EQ(run.downloaded, 0);
    EXPECT_EQ(pair.serverContent("f4.txt"), "a longer file 4");
    EXPECT_EQ(runJob(pair).uploaded, 0);
    EXPECT_EQ(uploads(), 1u);
}

class FatDiskJobRefusingChmod : public FatDiskJob {
protected:
    FatLikeMount::Chmod chmod() const override { return FatLikeMount::Chmod::Refused; }
};

// Regression: on a disk whose chmod fails with ENOSYS the download's
// temporary file could not be made private, and no file arrived.
TEST_F(FatDiskJobRefusingChmod, DownloadsArriveWithTheirBytesAndTime) {
    const OfflineJobActivity::Counts first = firstRunOfSixFiles();
    EXPECT_EQ(first.downloaded, 6);
    EXPECT_EQ(first.uploaded, 0);
    expectSixFilesPlaced();
}

} // namespace
} // namespace OfflineTest
