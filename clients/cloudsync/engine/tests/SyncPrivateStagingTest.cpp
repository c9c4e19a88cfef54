// Staged downloads are their owner's only, whatever the umask and the data
// folder's mode: the staging folder and every folder in it are 0700 (also a
// staging folder an older version left open), the files the bodies are
// written to and the staged files 0600. The placed file gets the mode of the
// file it replaces, or a new file's usual one (0666 narrowed by the umask),
// by rename as by copy. A staging folder that is a link or another user's is
// refused, left as it is, and named with the reason in the log and once at
// the console. A staging folder swapped for a link while a step runs is
// never followed either: the download or placement that meets it fails and
// waits, and nothing outside the data and sync folders is touched.

#include "LocalPlacesFixture.h"

#include "ConsoleLines.h"
#include "FileModes.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace EngineTest {
namespace {

using CloudSyncTest::modeOf;

class PrivateStaging : public LocalPlacesTest {
protected:
    // The staging folder, or the staged form of a path of "My Files".
    std::string staging(const std::string& rel = "") const {
        return device->dataRoot() + "/.cache" + (rel.empty() ? "" : "/My Files/" + rel);
    }

    // What lies below `folder` now: each folder's mode by its path, and each
    // mode of a file a body is written to (".tmp.part") with one such file.
    // Entries that go while they are looked at count for nothing.
    void look(const std::string& folder, std::map<std::string, std::set<int>>& folders,
              std::map<int, std::string>& filling) {
        std::vector<std::string> names;
        try {
            Poco::File(folder).list(names);
        } catch (const Poco::Exception&) {
            return;
        }
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                folders[path.substr(staging().size())].insert(static_cast<int>(info.st_mode & 07777));
                look(path, folders, filling);
            } else if (name.find(".tmp.part") != std::string::npos) {
                filling[static_cast<int>(info.st_mode & 07777)] = path;
            }
        }
    }
};

TEST_F(PrivateStaging, DownloadsStayOwnerOnlyUntilPlacedWhateverTheUmask) {
    CloudSyncTest::UmaskScope open(0);
    ASSERT_EQ(::chmod(device->dataRoot().c_str(), 0755), 0);
    // The device's uploads land after the save they send (10) and before
    // the server's change (20).
    device->uploadsLandAt(15);
    ready();
    EXPECT_EQ(modeOf(staging()), 0700);

    for (const bool byCopy : {false, true}) {
        SCOPED_TRACE(byCopy ? "placed by copy" : "placed by rename");
        const std::string round = byCopy ? "copy" : "rename";
        device->write(round + "/kept.txt", "kept", 10);
        device->syncOnce();
        ASSERT_EQ(::chmod(device->path(round + "/kept.txt").c_str(), 0640), 0);
        // As an older version left it.
        ASSERT_EQ(::chmod(staging().c_str(), 0755), 0);
        server.putFile(kUser, "/user1/" + round + "/kept.txt", "kept, changed on the server", serverTime(20));
        const std::string big(200000, 'b'); // half a second at 400 kB/s
        server.putFile(kUser, "/user1/" + round + "/new/big.bin", big, serverTime(20));
        const int slow = server.addFault(TestFault::throttled("/download/*", 400000));
        PassWorker& worker = device->worker();
        worker.placeByCopyForTesting = byCopy;
        std::map<std::string, int> staged; // by path in "My Files", just before its placement
        worker.beforePlacementForTesting = [&](const std::string& localPath) {
            const std::string rel = localPath.substr(device->path("").size());
            staged[rel] = modeOf(staging(rel));
        };
        std::map<std::string, std::set<int>> folders;
        std::map<int, std::string> filling;
        std::atomic<bool> passed{false};
        std::thread pass([&] {
            device->syncOnce();
            passed = true;
        });
        EXPECT_TRUE(waitUntil(
            [&] {
                look(staging(), folders, filling);
                return passed.load();
            },
            20000));
        pass.join();
        server.removeFault(slow);
        worker.beforePlacementForTesting = nullptr;

        EXPECT_EQ(modeOf(staging()), 0700);
        // The folders made in it, as they were seen while the pass ran.
        EXPECT_EQ(folders.count("/My Files/" + round + "/new"), 1u);
        for (const auto& folder : folders)
            EXPECT_EQ(folder.second, std::set<int>{0700}) << folder.first;
        ASSERT_FALSE(filling.empty());
        EXPECT_EQ(filling.begin()->first, 0600) << filling.begin()->second;
        EXPECT_EQ(filling.rbegin()->first, 0600) << filling.rbegin()->second;
        EXPECT_EQ(staged, (std::map<std::string, int>{{round + "/kept.txt", 0600}, {round + "/new/big.bin", 0600}}));

        EXPECT_EQ(device->read(round + "/kept.txt"), "kept, changed on the server");
        EXPECT_EQ(modeOf(device->path(round + "/kept.txt")), 0640);
        EXPECT_TRUE(device->read(round + "/new/big.bin") == big);
        EXPECT_EQ(modeOf(device->path(round + "/new/big.bin")), 0666);
    }
}

// Regression: a staging folder (or a folder in it) owned by another user
// was adopted (chmodded by a client run as root and written into), one in
// it that is a link was followed, and a refusal said only "Failed creating
// sync cache directory!". Now each is refused and left as it was, the log
// names the path and the reason at every try, the console once; an
// existing staging folder of ours is made 0700 and used.
struct StagingCase {
    const char* what;
    // Puts the case in place below the data folder (`data`) and beside it
    // (`elsewhere`, an empty folder of mode 0755).
    std::function<void(const std::string& data, const std::string& elsewhere)> arrange;
    const char* refused; // below the data folder; "": nothing is refused
    const char* failure; // the log line's beginning
    const char* reason;
    uid_t owner;         // of the refused folder afterwards (as it was)
};

void PrintTo(const StagingCase& c, std::ostream* os) { *os << c.what; }

void folderOfAnotherUser(const std::string& path) {
    Poco::File(path).createDirectories();
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
}

void linkTo(const std::string& target, const std::string& path) {
    Poco::File(Poco::Path(path).parent()).createDirectories();
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

class RefusedStaging : public PrivateStaging, public ::testing::WithParamInterface<StagingCase> {};

TEST_P(RefusedStaging, IsLeftAsItWasAndNamedOnceAtTheConsole) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes a folder of another user";
    const StagingCase& c = GetParam();
    ready();
    Poco::File(staging()).remove(true);
    const std::string elsewhere = m_tmp / "elsewhere";
    Poco::File(elsewhere).createDirectories();
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    c.arrange(device->dataRoot(), elsewhere);
    server.putFile(kUser, "/user1/docs/report.txt", "from the server", serverTime(10));
    CloudSyncTest::ConsoleLines console;
    CloudSyncTest::LogCapture log({"Sync"});

    device->syncOnce();
    device->syncOnce();

    const std::string refused = device->dataRoot() + c.refused;
    if (*c.refused == '\0') {
        EXPECT_EQ(device->read("docs/report.txt"), "from the server");
        EXPECT_EQ(modeOf(staging()), 0700);
        EXPECT_TRUE(console.lines().empty());
        EXPECT_FALSE(log.contains("Failed creating")) << log.dump();
        return;
    }
    EXPECT_FALSE(device->exists("docs/report.txt"));
    const std::string line = std::string(c.failure) + " " + refused + ": " + c.reason;
    std::size_t logged = 0;
    for (const auto& entry : log.channel().entries())
        logged += entry.text == line && entry.priority == Poco::Message::PRIO_ERROR ? 1 : 0;
    EXPECT_EQ(logged, 2u) << log.dump(); // at each try
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0].rfind("Error: " + line + ". ", 0), 0u) << console.lines()[0];
    struct stat info {};
    ASSERT_EQ(::lstat(refused.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.owner);
    if (!S_ISLNK(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 07777, 0755u);
    }
    EXPECT_EQ(modeOf(elsewhere), 0755);
    std::vector<std::string> inElsewhere;
    Poco::File(elsewhere).list(inElsewhere);
    EXPECT_TRUE(inElsewhere.empty());
}

const char* const kCacheFailure = "Failed creating sync cache directory!";
const char* const kFolderFailure = "Failed creating download local directory!";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedStaging,
    ::testing::Values(
        StagingCase{"StagingFolderOfAnotherUser",
                    [](const std::string& data, const std::string&) { folderOfAnotherUser(data + "/.cache"); },
                    "/.cache", kCacheFailure, "it belongs to another user (uid 65534)", 65534},
        StagingCase{"FolderInItOfAnotherUser",
                    [](const std::string& data, const std::string&) {
                        Poco::File(data + "/.cache/My Files").createDirectories();
                        folderOfAnotherUser(data + "/.cache/My Files/docs");
                    },
                    "/.cache/My Files/docs", kFolderFailure, "it belongs to another user (uid 65534)", 65534},
        StagingCase{"StagingFolderALink",
                    [](const std::string& data, const std::string& elsewhere) {
                        linkTo(elsewhere, data + "/.cache");
                    },
                    "/.cache", kCacheFailure, "it is a link", 0},
        StagingCase{"FolderInItALink",
                    [](const std::string& data, const std::string& elsewhere) {
                        linkTo(elsewhere, data + "/.cache/My Files");
                    },
                    "/.cache/My Files", kFolderFailure, "it is a link", 0},
        StagingCase{"OurStagingFolderOfMode0755IsMade0700AndUsed",
                    [](const std::string& data, const std::string&) {
                        Poco::File(data + "/.cache").createDirectories();
                        ASSERT_EQ(::chmod((data + "/.cache").c_str(), 0755), 0);
                    },
                    "", "", "", 0}),
    [](const ::testing::TestParamInfo<StagingCase>& info) { return std::string(info.param.what); });

// Regression: each staging folder was checked once per step, so a link put
// in its place after the check was followed by the later downloads and
// placements of the step: a file outside was replaced by the server's bytes
// and another one was moved into the sync folder. Now the download or
// placement that meets the link fails and waits, the files outside keep
// their bytes and their place, and once the link is gone a later pass
// places the server's files.
struct SwapCase {
    const char* what;
    const char* swapped;  // the staging folder swapped, below ".cache/My Files" ("" for itself)
    bool atPlacement;     // just before the first placement, else while the second download is asked for
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.what; }

class StagingSwappedForALink : public PrivateStaging, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(StagingSwappedForALink, DuringAStepIsNeverWrittenThrough) {
    const SwapCase& c = GetParam();
    // One download at a time, so that the swap falls between two of them.
    device->settings["maxthreads"] = "1";
    PassWorker& worker = ready();
    const std::string rel = c.swapped;
    const std::string swapped = device->dataRoot() + "/.cache/My Files" + (rel.empty() ? "" : "/" + rel);
    // What the swapped folder would hold, outside the data and sync folders.
    const std::string inside = rel.empty() ? "docs/sub/" : "";
    m_tmp.write("outside/" + inside + "a.txt", "outside a, not the server's");
    m_tmp.write("outside/" + inside + "b.txt", "outside b, not the server's");
    const std::string outside = m_tmp / "outside";
    const std::map<std::string, std::string> before = folderTree(outside);
    server.putFile(kUser, "/user1/docs/sub/a.txt", "server a", serverTime(10));
    server.putFile(kUser, "/user1/docs/sub/b.txt", "server b", serverTime(10));

    std::atomic<bool> done{false};
    auto swap = [&] {
        if (done.exchange(true))
            return;
        Poco::File(swapped).remove(true);
        ASSERT_EQ(::symlink(outside.c_str(), swapped.c_str()), 0);
    };
    if (c.atPlacement) {
        worker.beforePlacementForTesting = [&](const std::string&) { swap(); };
    } else {
        TestFault second = TestFault::withAction("/core/downloadfile", swap);
        second.skip = 1;
        second.times = 1;
        server.addFault(second);
    }
    {
        CloudSyncTest::LogCapture log({"Sync"});
        device->syncOnce();
        EXPECT_TRUE(log.contains("Cannot reach the staging folder " + swapped + ": it is a link")) << log.dump();
    }
    worker.beforePlacementForTesting = nullptr;
    ASSERT_TRUE(done.load());

    EXPECT_EQ(folderTree(outside), before);
    for (const auto& item : device->tree())
        EXPECT_EQ(item.second.find("outside"), std::string::npos) << item.first;
    // Both wait: the one that met the link and the other of its folder.
    EXPECT_FALSE(device->exists("docs/sub/a.txt"));
    EXPECT_FALSE(device->exists("docs/sub/b.txt"));
    struct stat info {};
    ASSERT_EQ(::lstat(swapped.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    // A pass with the link still there refuses it; once it is gone the
    // files come.
    device->syncOnce();
    EXPECT_FALSE(device->exists("docs/sub/a.txt"));
    ASSERT_EQ(::unlink(swapped.c_str()), 0);
    device->syncOnce();
    device->syncOnce();
    EXPECT_EQ(device->read("docs/sub/a.txt"), "server a");
    EXPECT_EQ(device->read("docs/sub/b.txt"), "server b");
    EXPECT_EQ(folderTree(outside), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StagingSwappedForALink,
    ::testing::Values(SwapCase{"SyncFolderSubtreeBetweenDownloads", "", false},
                      SwapCase{"DeeperFolderBetweenDownloads", "docs/sub", false},
                      SwapCase{"BetweenDownloadAndPlacement", "docs/sub", true},
                      SwapCase{"SyncFolderSubtreeBetweenDownloadAndPlacement", "", true}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.what); });

} // namespace
} // namespace EngineTest
