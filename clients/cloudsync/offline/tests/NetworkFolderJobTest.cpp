// Network-folder jobs (syncType 0) against the test server with real
// folders and a real offline.db: the first download, one-sided changes in
// both directions, conflicts, remote deletes, the safety rules (a missing,
// empty or other local folder, failed or empty listings, server paths and links that would
// lead out of the job folder, FIFOs), large files, kill and events, and
// drop folders, whose disk keeps what the run placed or removed there.

#include "OfflineJobFixture.h"

#include "ConsoleLines.h"
#include "EventRecorder.h"
#include "FOJobMark.h"
#include "FOLocalFiles.h"
#include "FSActivity.h"
#include "FileModes.h"
#include "PowerCutMount.h"

#include "NuvaroUtil.h"
#include "Unprivileged.h"
#include "wxSQLite3Database.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <thread>

namespace OfflineTest {
namespace {

using Nuvaro::Sync::FSActivity;

using CloudSyncTest::expectPassesAsUnprivilegedUser;

// A run whose check of local names the tests ask too, before and after the
// run itself, and whose readings of its folders and of the job's conflict
// copies they count.
class RunWithNames : public OfflineJobActivity {
public:
    using OfflineJobActivity::OfflineJobActivity;
    using OfflineJobActivity::localFolderReadings;
    using OfflineJobActivity::localNameExists;
    using OfflineJobActivity::recordedCopiesReadings;
};

class NetworkFolder : public JobTest {
protected:
    // The one console line about `folder` says that what the run placed
    // there or removed is kept by flushing its disk (not that it may not
    // last through a power cut).
    static bool toldSyncedThroughItsDisk(const std::vector<std::string>& lines, const std::string& folder) {
        std::vector<std::string> about;
        for (const std::string& line : lines)
            if (line.find(folder + ": ") != std::string::npos)
                about.push_back(line);
        return about.size() == 1 && about[0].find("by flushing its whole disk instead") != std::string::npos &&
               about[0].find("may not last") == std::string::npos;
    }
    // A run of the pair's job as stored now, not started yet.
    std::unique_ptr<RunWithNames> runWithNames(const JobDir& pair) {
        boost::shared_ptr<FOOfflineJobData> job = m_db->getFOJobRecord(pair.local);
        EXPECT_TRUE(job) << pair.local;
        return std::unique_ptr<RunWithNames>(new RunWithNames(settingsList(), *job, m_db, false));
    }
    // Starts the run and waits for its end, as runJob does.
    static void runToEnd(OfflineJobActivity& run) {
        run.activity().start();
        EXPECT_NO_THROW(run.activity().wait(60000));
        EXPECT_TRUE(run.isDone());
    }

    // Every path below folder (relative to it), files and folders.
    static std::vector<std::string> tree(const std::string& folder, const std::string& prefix = "") {
        std::vector<std::string> found;
        if (!Poco::File(folder).exists())
            return found;
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            found.push_back(prefix + it.name());
            // Without following a link; an entry renamed away since the
            // listing (a download's temporary file) is no folder.
            if (Nuvaro::Sync::FOLocalKindOf(it.path().toString()) == Nuvaro::Sync::FOLocalKind::Folder)
                for (const std::string& below : tree(it.path().toString(), prefix + it.name() + "/"))
                    found.push_back(below);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    static bool contains(const std::vector<std::string>& texts, const std::string& part) {
        return std::any_of(texts.begin(), texts.end(),
                           [&part](const std::string& text) { return text.find(part) != std::string::npos; });
    }

    // A pair with a.txt ("alpha") and sub/b.txt ("bravo") synchronised once.
    JobDir synced(const std::string& name, bool remoteDelete = false) {
        JobDir pair = dir(name);
        pair.putServer("a.txt", "alpha", -7200);
        pair.putServer("sub/b.txt", "bravo", -7200);
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, remoteDelete);
        runJob(pair);
        EXPECT_EQ(pair.localContent("a.txt"), "alpha");
        EXPECT_EQ(pair.localContent("sub/b.txt"), "bravo");
        return pair;
    }

    // A job of the pair with remote delete on, whose server folder holds
    // "a.txt" ("alpha") and `count` files in `folder` ("<folder>/<name>N.txt"
    // holding "<name>N"), the local `folder` made (to be a mount point).
    // Returns the items: "a.txt", the folder and its files.
    std::vector<std::string> jobWithAFolder(const JobDir& pair, const std::string& folder, const std::string& name,
                                            int count) {
        std::vector<std::string> items = {"a.txt", folder};
        pair.putServer("a.txt", "alpha", -7200);
        for (int n = 1; n <= count; ++n) {
            items.push_back(folder + "/" + name + std::to_string(n) + ".txt");
            pair.putServer(items.back(), name + std::to_string(n), -7200);
        }
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
        Poco::File(pair.localPath(folder)).createDirectories();
        return items;
    }

    // Starts a run of a synced() pair whose one download comes at
    // bytesPerSecond, and returns once its body is on its way (its temporary
    // file is there); empty when it did not get there within 20 s.
    std::unique_ptr<OfflineJobActivity> startSlowDownload(const JobDir& pair, Poco::Int64 bytesPerSecond) {
        server.addFault(TestFault::throttled("/download/*", bytesPerSecond));
        m_db->activityDeleteAll();
        boost::shared_ptr<FOOfflineJobData> job = m_db->getFOJobRecord(pair.local);
        std::unique_ptr<OfflineJobActivity> activity(new OfflineJobActivity(settingsList(), *job, m_db, false));
        activity->activity().start();
        if (!waitUntil([&] { return tree(pair.local).size() > 3; }, 20000))
            activity.reset();
        return activity;
    }

    // Makes `change` once, when the first request to `path` has come and
    // waits for its reply (the test server runs the change before it
    // answers); `made` tells whether it was made. Returns the fault's
    // number, for removeFault.
    int changeBeforeReply(const std::string& path, const std::function<void()>& change, std::atomic<bool>& made) {
        return server.addFault(TestFault::withAction(path, [change, &made] {
            if (!made.exchange(true))
                change();
        }));
    }

    // Whether the server folder of the pair holds an item named as the
    // jobs' marks, at any depth.
    bool pairHasMarkOnServer(const JobDir& pair, const std::string& folder = "") {
        for (const auto& item : server.children(kUser, folder.empty() ? pair.remote : folder))
            if (Nuvaro::Sync::FOIsJobMarkName(item.name) || (item.type == 0 && pairHasMarkOnServer(pair, item.fullPath)))
                return true;
        return false;
    }

    // Writes the job's record of its mount layout as it is stored
    // (LOCALMOUNTS), as another program or a damage may have left it.
    void setRecordText(const JobDir& pair, const std::string& text) {
        wxSQLite3Database db;
        db.Open(m_tmp / "offline.db");
        wxSQLite3Statement update =
            db.PrepareStatement("UPDATE OFFLINEFOLDERS SET LOCALMOUNTS = ? WHERE LOCALLINKPATH = ?;");
        update.Bind(1, text);
        update.Bind(2, pair.local);
        update.ExecuteUpdate();
        db.Close();
    }

    // Takes a synchronised pair's disk away (`away`) and runs the job, whose
    // folder `refused` (the job folder, or a mount point below it) is then
    // not the one of the last run: the run transfers and deletes nothing,
    // the server keeps each of `items` and the job its row, the local tree
    // stays, the run records nothing (the stamp and the file systems of the
    // last run stay), and one error entry names the folder, with one error
    // line.
    void expectRefusedRun(const JobDir& pair, const std::string& refused, const std::vector<std::string>& items,
                          const std::function<void()>& away) {
        const std::string stamped = lastRun(pair);
        m_db->activityDeleteAll();
        away();
        const std::string device = m_db->getFOJobDevice(pair.local);
        const Nuvaro::Sync::FOMountLayout layout = m_db->getFOJobMountLayout(pair.local);
        const std::vector<std::string> left = tree(pair.local);
        server.clearRequests();
        CloudSyncTest::LogCapture log({"OfflineJobActivity"});

        EXPECT_EQ(total(runJob(pair)), 0);

        EXPECT_TRUE(server.requests("/app/explorer/deletefile").empty());
        for (const std::string& item : items) {
            EXPECT_TRUE(pair.onServer(item)) << item;
            EXPECT_TRUE(row(pair, item)) << item;
        }
        EXPECT_EQ(tree(pair.local), left);
        EXPECT_EQ(lastRun(pair), stamped);
        EXPECT_EQ(m_db->getFOJobDevice(pair.local), device);
        EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layout);
        EXPECT_EQ(activities(FSActivity::TypeError),
                  std::vector<std::string>{"ERROR: Local folder is empty or not the one of the last run " + refused});
        EXPECT_EQ(errorLines(log), 1) << log.dump();
    }

    // A change on one side of a synchronised pair, and what the other side
    // shows after one run.
    struct OneSided {
        const char* what;
        bool remoteDelete;
        std::function<void(const JobDir&)> change;
        std::function<void(const JobDir&)> check;
    };
    // Each case on a pair of its own: one run carries the change over (one
    // item transferred or deleted), and the next run has nothing to do.
    void runOneSidedCases(const std::vector<OneSided>& cases) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const OneSided& c = cases[i];
            SCOPED_TRACE(c.what);
            JobDir pair = synced("case" + std::to_string(i), c.remoteDelete);
            c.change(pair);

            EXPECT_EQ(total(runJob(pair)), 1);
            c.check(pair);

            EXPECT_EQ(total(runJob(pair)), 0);
            c.check(pair);
            EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
        }
    }
};

TEST_F(NetworkFolder, FirstRunMakesTheLocalFolderAndDownloadsEverything) {
    JobDir net = dir("net");
    net.putServer("a.txt", "alpha", -7200);
    net.putServer("sub/b.txt", "bravo!", -3600);
    net.putServer("sub/deep/c.txt", "", -60);
    ASSERT_TRUE(server.makeFolder(kUser, net.remotePath("empty")));
    storeJob(net);

    OfflineJobActivity::Counts counts = runJob(net);

    EXPECT_EQ(counts.downloaded, 3);
    EXPECT_EQ(tree(net.local), (std::vector<std::string>{"a.txt", "empty", "sub", "sub/b.txt", "sub/deep",
                                                          "sub/deep/c.txt"}));
    EXPECT_EQ(net.localContent("a.txt"), "alpha");
    EXPECT_EQ(net.localContent("sub/b.txt"), "bravo!");
    EXPECT_EQ(Poco::File(net.localPath("a.txt")).getLastModified(), wholeSecond(-7200));
    EXPECT_EQ(Poco::File(net.localPath("sub/deep/c.txt")).getLastModified(), wholeSecond(-60));
    auto file = row(net, "a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, FOOfflineEntry::TYPE_FILE);
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(file->modified, wholeSecond(-7200).utcTime());
    EXPECT_EQ(file->parent, net.local);
    EXPECT_EQ(file->localLinkPath, net.local);
    for (const char* folder : {"sub", "sub/deep", "empty"}) {
        auto folderRow = row(net, folder);
        ASSERT_TRUE(folderRow) << folder;
        EXPECT_EQ(folderRow->type, FOOfflineEntry::TYPE_FOLDER);
    }
    EXPECT_FALSE(lastRun(net).empty());
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
}

TEST_F(NetworkFolder, ServerChangesReachTheLocalFolder) {
    VaultpineTestServer* srv = &server;
    runOneSidedCases({
        {"server adds a file", false, [](const JobDir& d) { d.putServer("sub/new.txt", "server new", -60); },
         [](const JobDir& d) { EXPECT_EQ(d.localContent("sub/new.txt"), "server new"); }},
        {"server changes a file", false, [](const JobDir& d) { d.putServer("a.txt", "server edit", -60); },
         [](const JobDir& d) { EXPECT_EQ(d.localContent("a.txt"), "server edit"); }},
        {"server changes a file to the same size", false, [](const JobDir& d) { d.putServer("a.txt", "ALPHA", -60); },
         [](const JobDir& d) { EXPECT_EQ(d.localContent("a.txt"), "ALPHA"); }},
        {"server deletes a file", false,
         [srv](const JobDir& d) { ASSERT_TRUE(srv->removeItem("user1", d.remotePath("a.txt"))); },
         [](const JobDir& d) { EXPECT_FALSE(d.onDisk("a.txt")); }},
        {"server deletes a folder", false,
         [srv](const JobDir& d) { ASSERT_TRUE(srv->removeItem("user1", d.remotePath("sub"))); },
         [](const JobDir& d) { EXPECT_FALSE(d.onDisk("sub")); }},
    });
}

TEST_F(NetworkFolder, LocalChangesReachTheServer) {
    runOneSidedCases({
        {"local adds a file", false, [](const JobDir& d) { d.writeLocal("sub/mine.txt", "local new", -60, 250000); },
         [](const JobDir& d) { EXPECT_EQ(d.serverContent("sub/mine.txt"), "local new"); }},
        {"local adds a folder", false, [](const JobDir& d) { d.writeLocal("newdir/x.txt", "x", -60); },
         [](const JobDir& d) { EXPECT_EQ(d.serverContent("newdir/x.txt"), "x"); }},
        {"local changes a file", false, [](const JobDir& d) { d.writeLocal("a.txt", "local edit", -60); },
         [](const JobDir& d) { EXPECT_EQ(d.serverContent("a.txt"), "local edit"); }},
        {"local changes a file to the same size", false,
         [](const JobDir& d) { d.writeLocal("a.txt", "ALPHA", -60); },
         [](const JobDir& d) { EXPECT_EQ(d.serverContent("a.txt"), "ALPHA"); }},
        {"local deletes a file, remote delete on", true,
         [](const JobDir& d) { Poco::File(d.localPath("a.txt")).remove(); },
         [](const JobDir& d) {
             EXPECT_FALSE(d.onServer("a.txt"));
             EXPECT_FALSE(d.onDisk("a.txt"));
         }},
        {"local deletes a file, remote delete off", false,
         [](const JobDir& d) { Poco::File(d.localPath("a.txt")).remove(); },
         [](const JobDir& d) {
             EXPECT_EQ(d.serverContent("a.txt"), "alpha");
             EXPECT_EQ(d.localContent("a.txt"), "alpha");
         }},
        {"local deletes a folder, remote delete on", true,
         [](const JobDir& d) { Poco::File(d.localPath("sub")).remove(true); },
         [](const JobDir& d) {
             EXPECT_FALSE(d.onServer("sub"));
             EXPECT_FALSE(d.onDisk("sub"));
         }},
    });
}

TEST_F(NetworkFolder, ChangesOnBothSidesKeepTheLocalFileAndAConflictCopyBesideIt) {
    struct Case {
        const char* what;
        std::string file;
        std::string serverText;
        std::string conflictCopy;
    };
    std::vector<Case> cases = {
        {"both sides changed a file", "a.txt", "server edit, longer", "Conflict_a.txt"},
        {"both sides changed a file in a subfolder", "sub/b.txt", "server edit, longer", "sub/Conflict_b.txt"},
        {"both sides made a new file of different sizes", "new.txt", "server edit, longer", "Conflict_new.txt"},
        {"both sides made a new file of the same size", "same.txt", "SERVER EDI", "Conflict_same.txt"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = synced("case" + std::to_string(i));
        pair.writeLocal(c.file, "local edit", -60);
        pair.putServer(c.file, c.serverText, -30);

        OfflineJobActivity::Counts counts = runJob(pair);

        EXPECT_EQ(counts.conflicts, 1);
        EXPECT_EQ(pair.localContent(c.file), "local edit");
        EXPECT_EQ(pair.localContent(c.conflictCopy), c.serverText);
        EXPECT_EQ(pair.serverContent(c.file), c.serverText);
        EXPECT_FALSE(pair.onServer(c.conflictCopy));
        EXPECT_FALSE(pair.onDisk(c.file + ".part"));
        EXPECT_TRUE(contains(activities(FSActivity::TypeConflict), pair.localPath(c.file)));

        // While the conflict copy lies beside it, the local file is held back.
        EXPECT_EQ(total(runJob(pair)), 0);
        EXPECT_EQ(pair.serverContent(c.file), c.serverText);

        // The user resolves the conflict by removing the copy: the local file goes up.
        Poco::File(pair.localPath(c.conflictCopy)).remove();
        EXPECT_EQ(runJob(pair).uploaded, 1);
        EXPECT_EQ(pair.serverContent(c.file), "local edit");
        EXPECT_EQ(total(runJob(pair)), 0);
    }
}

// Regression: a file changed right after its last byte went up was reported
// as failed although the server had stored it; the next run found the
// server's copy changed since the row, held the local file back and kept the
// job's own upload beside it as a conflict copy. The row now holds the
// version sent (its checksum only while the file is that version), and the
// next run sends the newer file.
TEST_F(NetworkFolder, AFileAppendedToRightAfterItsUploadIsSentAgainWithoutAConflictCopy) {
    m_settings["checkcrc"] = "1";
    JobDir pair = synced("net");
    pair.writeLocal("a.txt", "alpha, edited", -60);
    server.clearRequests();
    // The server stores the upload (the request is logged), then answers late.
    const int late = server.addFault(TestFault::withDelay("/upload", 300));
    std::thread user([&] {
        if (server.waitForRequests("/upload", 1, 20000))
            std::ofstream(pair.localPath("a.txt"), std::ios::binary | std::ios::app) << " and appended";
    });
    const OfflineJobActivity::Counts first = runJob(pair);
    user.join();
    server.removeFault(late);
    EXPECT_EQ(first.uploaded, 1);
    EXPECT_EQ(pair.serverContent("a.txt"), "alpha, edited");
    auto stored = row(pair, "a.txt");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 13);
    EXPECT_EQ(stored->modified, wholeSecond(-60).utcTime());
    EXPECT_EQ(stored->fileCrc, "");

    const OfflineJobActivity::Counts second = runJob(pair);
    EXPECT_EQ(second.uploaded, 1);
    EXPECT_EQ(second.conflicts, 0);
    EXPECT_EQ(pair.serverContent("a.txt"), "alpha, edited and appended");
    EXPECT_EQ(pair.localContent("a.txt"), "alpha, edited and appended");
    EXPECT_FALSE(pair.onDisk("Conflict_a.txt"));
    stored = row(pair, "a.txt");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 26);
    EXPECT_NE(stored->fileCrc, "");
    EXPECT_EQ(total(runJob(pair)), 0);
}

TEST_F(NetworkFolder, FileDeletedOnTheServerButEditedLocallyIsKeptAndSentAgain) {
    JobDir pair = synced("net");
    ASSERT_TRUE(server.removeItem(kUser, pair.remotePath("a.txt")));
    ASSERT_TRUE(server.removeItem(kUser, pair.remotePath("sub")));
    pair.writeLocal("a.txt", "ALPHA", -60); // the same size: still an edit
    pair.writeLocal("sub/c.txt", "new here", -60);
    pair.putServer("keep.txt", "keep", -60); // an empty listing of the job's folder is never trusted

    OfflineJobActivity::Counts counts = runJob(pair);

    EXPECT_EQ(pair.localContent("a.txt"), "ALPHA");
    EXPECT_EQ(pair.serverContent("a.txt"), "ALPHA");
    // The folder went with its unchanged file; what the user added stays and goes up again.
    EXPECT_FALSE(pair.onDisk("sub/b.txt"));
    EXPECT_EQ(pair.localContent("sub/c.txt"), "new here");
    EXPECT_EQ(pair.serverContent("sub/c.txt"), "new here");
    EXPECT_FALSE(pair.onServer("sub/b.txt"));
    EXPECT_EQ(counts.uploaded, 2); // a.txt and sub/c.txt (sub is made again on the way)
    EXPECT_EQ(counts.downloaded, 1); // keep.txt
    EXPECT_EQ(total(runJob(pair)), 0);
}

TEST_F(NetworkFolder, OnlyTheJobsOwnConflictCopyHoldsAFileBack) {
    JobDir pair = dir("net");
    pair.putServer("hello.txt", "hello", -7200);
    pair.putServer("Conflict_hello.txt", "a colleague's file", -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    EXPECT_EQ(runJob(pair).downloaded, 2);
    EXPECT_EQ(pair.localContent("Conflict_hello.txt"), "a colleague's file");

    // Both go up like any other file.
    pair.writeLocal("hello.txt", "hello, edited", -60);
    pair.writeLocal("Conflict_hello.txt", "a colleague's file, edited", -60);
    EXPECT_EQ(runJob(pair).uploaded, 2);
    EXPECT_EQ(pair.serverContent("hello.txt"), "hello, edited");
    EXPECT_EQ(pair.serverContent("Conflict_hello.txt"), "a colleague's file, edited");
    EXPECT_EQ(total(runJob(pair)), 0);

    // A conflict on hello.txt: its copy's name is taken by a real file,
    // which is not overwritten; neither side of hello.txt is lost.
    m_db->activityDeleteAll();
    pair.writeLocal("hello.txt", "local side", -30);
    pair.putServer("hello.txt", "server side, longer", -20);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        runJob(pair);
        EXPECT_EQ(pair.localContent("hello.txt"), "local side");
        EXPECT_EQ(pair.serverContent("hello.txt"), "server side, longer");
        EXPECT_EQ(pair.localContent("Conflict_hello.txt"), "a colleague's file, edited");
        EXPECT_EQ(pair.serverContent("Conflict_hello.txt"), "a colleague's file, edited");
    }
    EXPECT_TRUE(contains(activities(FSActivity::TypeError),
                         "Conflict copy name in use, not overwriting: " + pair.localPath("Conflict_hello.txt")));
}

// Conflicts whose copy names are taken, several in one run: the job's own
// copies are replaced by the newer server versions, a file of that name
// that the job did not make is kept; the job's recorded copies are read
// once for all of them.
TEST_F(NetworkFolder, ConflictsOnTakenCopyNamesReadTheJobsCopiesOncePerRun) {
    JobDir pair = dir("net");
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
    for (const std::string& file : files)
        pair.putServer(file, "first " + file, -7200);
    storeJob(pair);
    runJob(pair);
    for (const std::string& file : {"a.txt", "b.txt"}) {
        pair.writeLocal(file, "local edit", -600);
        pair.putServer(file, "server edit, longer", -500);
    }
    EXPECT_EQ(runJob(pair).conflicts, 2);
    pair.writeLocal("Conflict_c.txt", "the user's own file", -400);
    m_db->activityDeleteAll();
    for (const std::string& file : files) {
        pair.writeLocal(file, "local edit again", -60);
        pair.putServer(file, "server edit again, longer", -30);
    }
    std::unique_ptr<RunWithNames> run = runWithNames(pair);

    runToEnd(*run);

    EXPECT_EQ(pair.localContent("Conflict_a.txt"), "server edit again, longer");
    EXPECT_EQ(pair.localContent("Conflict_b.txt"), "server edit again, longer");
    EXPECT_EQ(pair.localContent("Conflict_c.txt"), "the user's own file");
    for (const std::string& file : files)
        EXPECT_EQ(pair.localContent(file), "local edit again") << file;
    EXPECT_EQ(activities(FSActivity::TypeError),
              std::vector<std::string>{"Conflict copy name in use, not overwriting: " +
                                       pair.localPath("Conflict_c.txt")});
    EXPECT_EQ(run->recordedCopiesReadings(), 1u);
}

TEST_F(NetworkFolder, DownloadIntoAServerFolderNamedConflictIsNoConflictCopy) {
    JobDir pair = dir("net");
    pair.putServer("Conflict_Analysis/report.txt", "report", -3600);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);

    EXPECT_EQ(runJob(pair).downloaded, 1);
    EXPECT_EQ(pair.localContent("Conflict_Analysis/report.txt"), "report");
    EXPECT_FALSE(pair.onDisk("Conflict_Analysis/report.txt.part"));

    // With remote delete on, the next run must not take it for deleted locally.
    runJob(pair);
    EXPECT_EQ(pair.serverContent("Conflict_Analysis/report.txt"), "report");
    EXPECT_EQ(pair.localContent("Conflict_Analysis/report.txt"), "report");
}

TEST_F(NetworkFolder, NamesLikeATemporaryFileAndLongNamesSyncLikeAnyOther) {
    JobDir pair = dir("net");
    const std::string longName = std::string(249, 'n') + ".bin"; // 253 bytes
    pair.putServer("big.bin", "version 1", -7200);
    pair.putServer("big.bin.part", "a colleague's file", -7200);
    pair.putServer(longName, "long name", -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);

    EXPECT_EQ(runJob(pair).downloaded, 3);
    EXPECT_EQ(pair.localContent("big.bin.part"), "a colleague's file");
    EXPECT_EQ(pair.localContent(longName), "long name");

    pair.putServer("big.bin", "version 2, longer", -60);
    pair.writeLocal("mine.part", "my own .part file", -60);
    OfflineJobActivity::Counts counts = runJob(pair);

    EXPECT_EQ(counts.downloaded, 1);
    EXPECT_EQ(counts.uploaded, 1);
    EXPECT_EQ(counts.deleted, 0);
    EXPECT_EQ(pair.localContent("big.bin"), "version 2, longer");
    EXPECT_EQ(pair.localContent("big.bin.part"), "a colleague's file");
    EXPECT_EQ(pair.serverContent("big.bin.part"), "a colleague's file");
    EXPECT_EQ(pair.serverContent("mine.part"), "my own .part file");
    EXPECT_EQ(total(runJob(pair)), 0);
    EXPECT_EQ(pair.serverContent("big.bin.part"), "a colleague's file");
    EXPECT_EQ(tree(pair.local), (std::vector<std::string>{"big.bin", "big.bin.part", "mine.part", longName}));
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
}

// The names of the jobs' marks (and of their temporary files) are the jobs'
// own both ways: a server item of such a name is never brought down over a
// mark here, a mark here never goes up, and one the job once recorded (a
// server item brought down by an older version) is not removed when the
// server's item goes. Other names beginning with a dot are nothing special
// for the server side.
TEST_F(NetworkFolder, NamesOfTheJobsMarksAreLeftAloneOnBothSides) {
    const std::string mark = ".cloudsync-mark-0123456789abcdef0123456789abcdef";
    JobDir pair = dir("net");
    pair.putServer(mark, "the server's file", -7200);
    pair.putServer("sub/" + mark + ".new", "another", -7200);
    pair.putServer(".hidden", "hidden", -7200);
    pair.writeLocal(mark, "cloudsync job mark 0123456789abcdef0123456789abcdef\n", -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);

    EXPECT_EQ(runJob(pair).downloaded, 1);
    EXPECT_EQ(pair.localContent(mark), "cloudsync job mark 0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(pair.serverContent(mark), "the server's file");
    EXPECT_FALSE(pair.onDisk("sub/" + mark + ".new"));
    EXPECT_EQ(pair.localContent(".hidden"), "hidden");

    const std::string other = "sub/.cloudsync-mark-fedcba9876543210fedcba9876543210";
    pair.writeLocal(other, "recorded by an older version", -7200);
    FOOfflineEntry recorded(pair.localPath(other), FOOfflineEntry::TYPE_FILE, other.substr(4), pair.localPath("sub"),
                            28, wholeSecond(-7200).utcTime(), pair.local, "", "");
    ASSERT_TRUE(m_db->FOAddRecord(&recorded));
    EXPECT_EQ(total(runJob(pair)), 0);
    EXPECT_EQ(pair.localContent(other), "recorded by an older version");
    EXPECT_FALSE(row(pair, other));
    EXPECT_FALSE(pair.onServer(other));
    EXPECT_EQ(pair.serverContent(mark), "the server's file");
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
}

// A first download asks, for each missing file, whether it is there in
// another Unicode form: the run reads each local folder once for all of them.
TEST_F(NetworkFolder, AFirstDownloadReadsEachLocalFolderOnce) {
    JobDir pair = dir("many");
    for (int n = 0; n < 40; ++n) {
        pair.putServer("f" + std::to_string(n) + ".txt", "top " + std::to_string(n));
        pair.putServer("sub/g" + std::to_string(n) + ".txt", "below " + std::to_string(n));
    }
    storeJob(pair);
    std::unique_ptr<RunWithNames> run = runWithNames(pair);

    runToEnd(*run);

    EXPECT_EQ(run->counts().downloaded, 80);
    EXPECT_EQ(pair.localContent("sub/g39.txt"), "below 39");
    EXPECT_EQ(run->localFolderReadings(), 2u); // the job folder and sub
}

// Files the user removed here go on the server; before its first such
// deletion the run reads the folder once more (a twin another program made
// since its first reading keeps the server's copy), never once per deletion.
TEST_F(NetworkFolder, DeletionsOnTheServerReadTheirFolderOnceMore) {
    JobDir pair = dir("removed");
    for (int n = 0; n < 30; ++n)
        pair.putServer("f" + std::to_string(n) + ".txt", "file " + std::to_string(n), -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    runJob(pair);
    for (int n = 0; n < 20; ++n)
        Poco::File(pair.localPath("f" + std::to_string(n) + ".txt")).remove();
    std::unique_ptr<RunWithNames> run = runWithNames(pair);

    runToEnd(*run);

    EXPECT_EQ(server.requests("/app/explorer/deletefile").size(), 20u);
    EXPECT_FALSE(pair.onServer("f19.txt"));
    EXPECT_EQ(pair.serverContent("f20.txt"), "file 20");
    EXPECT_EQ(run->localFolderReadings(), 2u); // the run's reading, and once more before the deletions
}

// The run's answer to "is this name here, in some Unicode form" (asked for
// a missing item by the listing's removals and by the downloads) comes from
// one reading of the folder, kept current with what the run placed and
// removed itself; a name another program makes during the run is found by
// its exact bytes. The answers that let a deletion on the server go read
// the folder once more, before the first of them: the twin another program
// made after the first reading keeps the server's copy of the file the user
// removed.
TEST_F(NetworkFolder, TheRunsNameCheckAnswersFromOneReadingKeptCurrent) {
    const std::string cafeNfc = "Caf\xC3\xA9.txt", cafeNfd = "Cafe\xCC\x81.txt";
    const std::string menuNfd = "Cafe\xCC\x81 menu.txt", menuNfc = "Caf\xC3\xA9 menu.txt";
    const std::string cvNfc = "R\xC3\xA9sum\xC3\xA9.txt", cvNfd = "Re\xCC\x81sume\xCC\x81.txt";
    const std::string noelNfc = "No\xC3\xABl.txt", noelNfd = "Noe\xCC\x88l.txt";
    const std::string kelvin = "\xE2\x84\xAA.txt";
    JobDir pair = dir("names");
    pair.putServer("keep.txt", "keep", -7200);
    pair.putServer("gone.txt", "gone", -7200);
    pair.putServer(cafeNfc, "cafe", -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    runJob(pair);
    // The server removes gone.txt and gains Noel; the user removes Cafe here.
    ASSERT_TRUE(server.removeItem(kUser, pair.remotePath("gone.txt")));
    pair.putServer(noelNfc, "noel");
    Poco::File(pair.localPath(cafeNfc)).remove();
    for (const std::string& name : {menuNfd, cvNfc, kelvin, std::string("Report.txt"), std::string("left.txt")})
        pair.writeLocal(name, "here");
    std::unique_ptr<RunWithNames> run = runWithNames(pair);
    // The run's reading of its folder; after it, another program makes the
    // NFD twin of the file the user removed, and during the run makes
    // other.txt and removes left.txt.
    ASSERT_TRUE(run->localNameExists(pair.localPath(menuNfc)));
    pair.writeLocal(cafeNfd, "twin");
    std::atomic<bool> made{false};
    changeBeforeReply("/core/downloadfile",
                      [&pair] {
                          pair.writeLocal("other.txt", "other");
                          Poco::File(pair.localPath("left.txt")).remove();
                      },
                      made);

    runToEnd(*run);

    ASSERT_TRUE(made);
    EXPECT_EQ(pair.localContent(noelNfc), "noel");
    EXPECT_FALSE(pair.onDisk("gone.txt"));
    EXPECT_EQ(pair.serverContent(cafeNfc), "cafe");
    EXPECT_TRUE(server.requests("/app/explorer/deletefile").empty());
    const struct {
        const char* what;
        std::string asked;
        bool found;
    } cases[] = {
        {"the exact name", "Report.txt", true},
        {"an NFD name on disk asked as NFC", menuNfc, true},
        {"an NFC name on disk asked as NFD", cvNfd, true},
        {"the Kelvin sign on disk asked as K", "K.txt", true},
        {"a name the run placed itself, asked as NFD", noelNfd, true},
        {"a name the run removed", "gone.txt", false},
        {"a name another program made during the run", "other.txt", true},
        {"a name another program removed during the run", "left.txt", false},
        {"a name that differs only in letter case", "report.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run->localNameExists(pair.localPath(c.asked)), c.found) << c.what;
    // The run's reading, and the one before the folder's first deletion.
    EXPECT_EQ(run->localFolderReadings(), 2u);
}

TEST_F(NetworkFolder, RemoteDeleteRemovesOnlyWhatIsUnchangedOnTheServer) {
    struct Case {
        const char* what;
        std::function<void(const JobDir&)> change;
        std::function<void(const JobDir&)> check;
    };
    VaultpineTestServer* srv = &server;
    std::vector<Case> cases = {
        {"a file changed on the server since the last run comes back",
         [](const JobDir& d) {
             Poco::File(d.localPath("a.txt")).remove();
             d.putServer("a.txt", "ALPHA", -60); // same size, newer
         },
         [](const JobDir& d) {
             EXPECT_EQ(d.serverContent("a.txt"), "ALPHA");
             EXPECT_EQ(d.localContent("a.txt"), "ALPHA");
         }},
        {"a folder the server added to since the last run keeps the addition",
         [](const JobDir& d) {
             Poco::File(d.localPath("sub")).remove(true);
             d.putServer("sub/added.txt", "colleague", -60);
         },
         [](const JobDir& d) {
             EXPECT_EQ(d.serverContent("sub/added.txt"), "colleague");
             EXPECT_EQ(d.localContent("sub/added.txt"), "colleague");
             // What the user deleted and nobody changed is deleted.
             EXPECT_FALSE(d.onServer("sub/b.txt"));
             EXPECT_FALSE(d.onDisk("sub/b.txt"));
         }},
        {"a folder with a file changed on the server keeps that file",
         [](const JobDir& d) {
             Poco::File(d.localPath("sub")).remove(true);
             d.putServer("sub/b.txt", "BRAVO", -60);
         },
         [](const JobDir& d) {
             EXPECT_EQ(d.serverContent("sub/b.txt"), "BRAVO");
             EXPECT_EQ(d.localContent("sub/b.txt"), "BRAVO");
         }},
        {"an unchanged folder goes",
         [](const JobDir& d) { Poco::File(d.localPath("sub")).remove(true); },
         [srv](const JobDir& d) {
             EXPECT_FALSE(d.onServer("sub"));
             EXPECT_FALSE(srv->item("user1", d.remotePath("sub/b.txt")).has_value());
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        JobDir pair = synced("case" + std::to_string(i), true);
        cases[i].change(pair);
        runJob(pair);
        cases[i].check(pair);
    }
}

// What the run lists below a folder it then deletes on the server is passed
// over, not brought down again: with the trace on (each item told against
// each deleted folder) as with it off (each item looked up by the folders
// above it).
TEST_F(NetworkFolder, ItemsBelowAFolderDeletedOnTheServerArePassedOver) {
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "trace on" : "trace off");
        JobDir pair = synced(traced ? "traced" : "quiet", true);
        pair.putServer("sub/deep/c.txt", "charlie", -7200);
        runJob(pair);
        Poco::File(pair.localPath("sub")).remove(true);
        m_db->activityDeleteAll();
        std::unique_ptr<CloudSyncTest::LogCapture> log;
        if (traced)
            log.reset(new CloudSyncTest::LogCapture({"OfflineJobActivity"}));

        const OfflineJobActivity::Counts counts = runJob(pair);

        EXPECT_EQ(counts.deleted, 1);
        EXPECT_EQ(counts.downloaded, 0);
        EXPECT_FALSE(pair.onServer("sub"));
        EXPECT_FALSE(pair.onDisk("sub"));
        EXPECT_EQ(pair.localContent("a.txt"), "alpha");
        EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
        if (traced) {
            for (const char* below : {"sub/b.txt", "sub/deep", "sub/deep/c.txt"})
                EXPECT_TRUE(log->contains("Skipping Deleted Item: " + pair.remotePath(below))) << below;
        }
    }
}

TEST_F(NetworkFolder, MissingLocalFolderOfAJobThatRanBeforeFailsTheRunAndDeletesNothing) {
    JobDir pair = synced("net", true);
    const std::string stamped = lastRun(pair);
    // An unplugged disk: the folder is gone.
    Poco::File(pair.local).renameTo(pair.local + ".away");

    OfflineJobActivity::Counts counts = runJob(pair);

    EXPECT_EQ(total(counts), 0);
    EXPECT_FALSE(Poco::File(pair.local).exists());
    EXPECT_EQ(pair.serverContent("a.txt"), "alpha");
    EXPECT_EQ(pair.serverContent("sub/b.txt"), "bravo");
    EXPECT_TRUE(row(pair, "a.txt"));
    EXPECT_EQ(lastRun(pair), stamped);
    EXPECT_EQ(activities(FSActivity::TypeError),
              std::vector<std::string>{"ERROR: Local folder doesn't exist " + pair.local});
}

// The empty mount point of a disk that is not mounted (or a folder emptied
// by accident), or another disk mounted in its place, is not the folder of
// the last run: with remote delete on, what is missing there must not be
// taken for deleted by the user. Such a run deletes nothing on the server,
// fails with one error entry and one error line and keeps its rows; with
// the disk back the job goes on as before, and a local deletion of some
// items, with others still there, goes to the server as it always did.
TEST_F(NetworkFolder, EmptyOrOtherLocalFolderDeletesNothingOnTheServer) {
    struct Case {
        const char* what;
        std::function<void(const JobDir&)> away; // the disk goes
        std::function<void(const JobDir&)> back; // and comes back
        int transfersBack;                       // in the first run with the disk back
    };
    FOOfflineDB* db = m_db.get();
    auto unmounted = [](const JobDir& d) {
        Poco::File(d.local).renameTo(d.local + ".disk");
        Poco::File(d.local).createDirectory();
    };
    auto mounted = [](const JobDir& d) {
        Poco::File(d.local).remove();
        Poco::File(d.local + ".disk").renameTo(d.local);
    };
    auto recorded = std::make_shared<std::string>();
    std::vector<Case> cases = {
        {"the folder is empty", unmounted, mounted, 0},
        // Not every item would be deleted (one comes down again), but none of
        // them is there any more.
        {"the folder is empty and the server changed a file since",
         [unmounted](const JobDir& d) {
             unmounted(d);
             d.putServer("a.txt", "ALPHA", -60);
         },
         mounted, 1},
        // Another file system than at the last run, where only one file is
        // missing: no deletion is taken from it either.
        {"the folder is on another file system",
         [db, recorded](const JobDir& d) {
             *recorded = db->getFOJobDevice(d.local);
             ASSERT_EQ(*recorded, Nuvaro::Sync::FOFileSystemOf(d.local));
             ASSERT_TRUE(db->FOSetJobDevice(d.local, "dev:8:99"));
             Poco::File(d.localPath("a.txt")).renameTo(d.local + ".a.txt");
         },
         [db, recorded](const JobDir& d) {
             ASSERT_TRUE(db->FOSetJobDevice(d.local, *recorded));
             Poco::File(d.local + ".a.txt").renameTo(d.localPath("a.txt"));
         },
         0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = synced("case" + std::to_string(i), true);
        expectRefusedRun(pair, pair.local, {"a.txt", "sub", "sub/b.txt"}, [&] { c.away(pair); });
        EXPECT_EQ(pair.serverContent("sub/b.txt"), "bravo");

        c.back(pair);
        EXPECT_EQ(total(runJob(pair)), c.transfersBack);
        EXPECT_EQ(tree(pair.local), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
        EXPECT_EQ(pair.localContent("a.txt"), pair.serverContent("a.txt"));
        Poco::File(pair.localPath("a.txt")).remove();
        EXPECT_EQ(runJob(pair).deleted, 1);
        EXPECT_FALSE(pair.onServer("a.txt"));
        EXPECT_EQ(pair.serverContent("sub/b.txt"), "bravo");
        EXPECT_EQ(activities(FSActivity::TypeError).size(), 1u);
    }
}

// A disk mounted on a folder below the job folder: when it is not mounted
// that folder is an empty folder of the disk holding the job folder (or not
// there at all), and another disk may be mounted in its place. The job
// records its mount layout at each completed run; a run that finds a
// recorded mount point missing, no mount point any more, or on another
// file system than recorded deletes nothing on the server (with remote
// delete on, every file of the disk would read as deleted by the user),
// keeps its rows and names the folder in one error entry; with the layout
// back the job goes on as before, and records its layout in full. Here the
// layouts are set in the job's record, so no mount is needed: nothing is
// mounted below the test's folders, and the record tells what was mounted
// at the last run. A record of the older form (the mount points alone, by
// file system) is checked as far as it goes, and is neither refused nor
// lost because of its form.
TEST_F(NetworkFolder, AMountPointNotAsAtTheLastRunDeletesNothingOnTheServer) {
    struct Case {
        const char* what;
        std::string refused;                      // relative to the job folder
        std::function<void(const JobDir&)> away;  // the record, and the folders now
        std::function<void(const JobDir&)> back;  // as recorded again
    };
    FOOfflineDB* db = m_db.get();
    const std::string otherDisk = "dev:8:99";
    auto record = [db](const JobDir& d, const Nuvaro::Sync::FOMountLayout& recorded) {
        ASSERT_TRUE(db->FOSetJobMountLayout(d.local, recorded));
    };
    auto deviceOf = [](const JobDir& d, const std::string& rel) {
        return Nuvaro::Sync::FOLocalDeviceOf(d.localPath(rel));
    };
    auto move = [](const std::string& from, const std::string& to) { Poco::File(from).renameTo(to); };
    // The disk back: the record says what the folders show now.
    auto asNow = [=](const JobDir& d) { record(d, layout({})); };
    const std::vector<Case> cases = {
        {"sub was a mount point: nothing is mounted there now", "sub",
         [=](const JobDir& d) {
             record(d, layout({{"sub", otherDisk + " /"}}));
             move(d.localPath("sub/b.txt"), d.local + ".b.txt");
         },
         [=](const JobDir& d) {
             move(d.local + ".b.txt", d.localPath("sub/b.txt"));
             asNow(d);
         }},
        {"sub was a mount point: the folder is gone", "sub",
         [=](const JobDir& d) {
             record(d, layout({{"sub", deviceOf(d, "sub") + " /"}}));
             move(d.localPath("sub"), d.local + ".sub");
         },
         [=](const JobDir& d) {
             move(d.local + ".sub", d.localPath("sub"));
             asNow(d);
         }},
        {"the job folder was a mount point: nothing is mounted there now", "",
         [=](const JobDir& d) { record(d, layout({{"", otherDisk + " /srv/net"}})); }, asNow},
        {"an older record: sub was on another file system", "sub",
         [=](const JobDir& d) {
             record(d, layout({{"sub", otherDisk}}, false));
             move(d.localPath("sub"), d.local + ".sub");
             d.writeLocal("sub/other.txt", "other disk", -60);
         },
         [=](const JobDir& d) {
             Poco::File(d.localPath("sub")).remove(true);
             move(d.local + ".sub", d.localPath("sub"));
             record(d, layout({{"sub", deviceOf(d, "sub")}}, false));
         }},
        {"an older record: the mount point is gone", "sub",
         [=](const JobDir& d) {
             record(d, layout({{"sub", deviceOf(d, "sub")}}, false));
             move(d.localPath("sub"), d.local + ".sub");
         },
         [=](const JobDir& d) { move(d.local + ".sub", d.localPath("sub")); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = synced("case" + std::to_string(i), true);
        EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layout({}));
        const std::string refused = c.refused.empty() ? pair.local : pair.localPath(c.refused);

        expectRefusedRun(pair, refused, {"a.txt", "sub", "sub/b.txt"}, [&] { c.away(pair); });
        EXPECT_EQ(pair.serverContent("sub/b.txt"), "bravo");
        EXPECT_FALSE(pair.onServer("sub/other.txt"));

        // Back: a normal run, and deletions of the user go to the server.
        c.back(pair);
        EXPECT_EQ(total(runJob(pair)), 0);
        EXPECT_EQ(tree(pair.local), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
        EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layout({}));
        Poco::File(pair.localPath("sub/b.txt")).remove();
        EXPECT_EQ(runJob(pair).deleted, 1);
        EXPECT_FALSE(pair.onServer("sub/b.txt"));
        EXPECT_EQ(activities(FSActivity::TypeError).size(), 1u);
    }

    // A mount point whose folder the job no longer has (deleted on the
    // server, then here) is forgotten.
    JobDir pair = synced("forgotten", true);
    ASSERT_TRUE(m_db->FOSetJobMountLayout(pair.local, layout({{"sub", deviceOf(pair, "sub")}}, false)));
    ASSERT_TRUE(server.removeItem(kUser, pair.remotePath("sub")));
    m_db->activityDeleteAll();
    runJob(pair);
    EXPECT_FALSE(pair.onDisk("sub"));
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layout({}));
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
}

// Mounts made by a test: a new empty disk (a tmpfs) or a folder shown at a
// mount point (a bind mount: of a folder of the test's own disk, or of a
// disk made here, which keeps its files while it is away from the mount
// point). Whatever is still mounted is unmounted when the object goes, also
// after a failed assertion. Mounting needs the right to (root, outside a
// container that forbids it): usable() is false where it is refused. Any
// thread may mount and unmount (the list is under a lock).
class TestMounts {
public:
    // Tries a mount at probe (a folder made for it) to learn whether
    // mounting is allowed here.
    explicit TestMounts(const std::string& probe) {
        Poco::File(probe).createDirectories();
        m_usable = ::mount("probe", probe.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (m_usable)
            ::umount2(probe.c_str(), MNT_DETACH);
    }
    ~TestMounts() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_mounted.rbegin(); it != m_mounted.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }
    TestMounts(const TestMounts&) = delete;
    TestMounts& operator=(const TestMounts&) = delete;

    bool usable() const { return m_usable; }
    // A new, empty disk mounted at point (made when missing).
    void disk(const std::string& point) {
        Poco::File(point).createDirectories();
        // Named after its place: told apart also where a tmpfs has no id.
        ASSERT_EQ(::mount(point.c_str(), point.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0) << point;
        std::lock_guard<std::mutex> lock(m_lock);
        m_mounted.push_back(point);
    }
    // The file system of type `type` on the block device `device`, mounted
    // at point.
    void device(const std::string& device, const std::string& point, const char* type) {
        ASSERT_EQ(::mount(device.c_str(), point.c_str(), type, 0, nullptr), 0) << device << " " << point;
        std::lock_guard<std::mutex> lock(m_lock);
        m_mounted.push_back(point);
    }
    // The folder shown at point too.
    void bind(const std::string& folder, const std::string& point) {
        ASSERT_EQ(::mount(folder.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << folder << " " << point;
        std::lock_guard<std::mutex> lock(m_lock);
        m_mounted.push_back(point);
    }
    // The folder `source` shown at point (made when missing) through a FUSE
    // file system (bindfs, with `options`), which has no id of its own and
    // gets another device number at each mount; false where it cannot be
    // mounted.
    bool fuse(const std::string& source, const std::string& point, const std::string& options = "") {
        Poco::File(point).createDirectories();
        const std::string command = "bindfs " + options + " '" + source + "' '" + point + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return false;
        std::lock_guard<std::mutex> lock(m_lock);
        m_mounted.push_back(point);
        return true;
    }
    // The last mount at point undone.
    void unmount(const std::string& point) {
        ASSERT_EQ(::umount2(point.c_str(), 0), 0) << point;
        std::lock_guard<std::mutex> lock(m_lock);
        auto last = std::find(m_mounted.rbegin(), m_mounted.rend(), point);
        if (last != m_mounted.rend())
            m_mounted.erase(std::next(last).base());
    }

private:
    bool m_usable = false;
    std::mutex m_lock;
    std::vector<std::string> m_mounted;
};

// The same with real mounts: the job records the disk mounted below its
// folder, and a run with the disk away (not mounted, another disk in its
// place, the mount point gone) deletes none of its 5 files on the server.
TEST_F(NetworkFolder, ADiskNotMountedBelowTheJobFolderDeletesNothingOnTheServer) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    const std::string disk = m_tmp / "disk";
    const std::string other = m_tmp / "other";
    mounts.disk(disk);
    mounts.disk(other);
    JobDir pair = dir("net");
    const std::vector<std::string> items = jobWithAFolder(pair, "photos", "p", 5);
    const std::string photos = pair.localPath("photos");
    mounts.bind(disk, photos);
    for (int i = 1; i <= 4; ++i)  // the other disk: a copy of this one, one photo short
        m_tmp.write("other/p" + std::to_string(i) + ".txt", "p" + std::to_string(i));
    ASSERT_EQ(runJob(pair).downloaded, 6);
    ASSERT_EQ(Nuvaro::Sync::FOLocalDeviceOf(photos), Nuvaro::Sync::FOLocalDeviceOf(disk));
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layout({{"photos", Nuvaro::Sync::FOLocalDeviceOf(photos) + " /"}}));

    struct Case {
        const char* what;
        std::function<void()> away;
        std::function<void()> back;
    };
    const std::vector<Case> cases = {
        {"the disk is not mounted", [&] { mounts.unmount(photos); }, [&] { mounts.bind(disk, photos); }},
        {"another disk is mounted there",
         [&] {
             mounts.unmount(photos);
             mounts.bind(other, photos);
         },
         [&] {
             mounts.unmount(photos);
             mounts.bind(disk, photos);
         }},
        {"the mount point is gone",
         [&] {
             mounts.unmount(photos);
             Poco::File(photos).remove();
         },
         [&] {
             Poco::File(photos).createDirectory();
             mounts.bind(disk, photos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefusedRun(pair, photos, items, c.away);
        c.back();
        EXPECT_EQ(total(runJob(pair)), 0);
        EXPECT_EQ(pair.localContent("photos/p5.txt"), "p5");
        EXPECT_EQ(activities(FSActivity::TypeError).size(), 1u);
    }
    Poco::File(pair.localPath("photos/p5.txt")).remove();
    EXPECT_EQ(runJob(pair).deleted, 1);
    EXPECT_FALSE(pair.onServer("photos/p5.txt"));
    EXPECT_TRUE(pair.onServer("photos/p4.txt"));
}

// Any change of the mounts below the job folder since its last completed
// run, either way, deletes nothing on the server (remote delete on): a disk
// mounted over a plain folder hides its files, a disk or folder no longer
// mounted leaves the empty folder below it, and another disk or folder in
// its place lacks some of them; a bind mount of a folder of the job's own
// disk counts like any other mount. Each case on a job of its own, whose
// folder "mnt" holds 3 files: the run is refused (see expectRefusedRun: one
// error entry naming "mnt", nothing recorded), and once the mounts are as
// before the job goes on normally, a deletion of the user reaching the
// server.
TEST_F(NetworkFolder, AChangeOfTheMountsBelowTheJobFolderDeletesNothingOnTheServer) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    // What a case shows at "mnt", made anew for each case: two disks of
    // their own and two folders of the job's disk; each second one holds a
    // copy of the job's files there, one file short.
    struct Places {
        std::string mnt, disk, otherDisk, folder, otherFolder;
    };
    struct Case {
        const char* what;
        std::function<void(const Places&)> before; // the mounts of the synced job
        std::function<void(const Places&)> away;   // the change
        std::function<void(const Places&)> back;   // as before again
    };
    auto nothing = [](const Places&) {};
    auto unmount = [&](const Places& p) { mounts.unmount(p.mnt); };
    auto show = [&](std::string Places::*folder) { return [&, folder](const Places& p) { mounts.bind(p.*folder, p.mnt); }; };
    auto replaceBy = [&](std::string Places::*folder) {
        return [&, folder](const Places& p) {
            mounts.unmount(p.mnt);
            mounts.bind(p.*folder, p.mnt);
        };
    };
    const std::vector<Case> cases = {
        {"a plain folder later covered by a disk", nothing, [&](const Places& p) { mounts.disk(p.mnt); }, unmount},
        {"a mounted disk unmounted", show(&Places::disk), unmount, show(&Places::disk)},
        {"a folder of the same disk bind-mounted, then unmounted", show(&Places::folder), unmount,
         show(&Places::folder)},
        {"a mounted disk replaced by another", show(&Places::disk), replaceBy(&Places::otherDisk),
         replaceBy(&Places::disk)},
        {"a folder of the same disk bind-mounted, replaced by another one", show(&Places::folder),
         replaceBy(&Places::otherFolder), replaceBy(&Places::folder)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(i);
        JobDir pair = dir(name);
        const Places places{pair.localPath("mnt"), m_tmp / (name + "-disk"), m_tmp / (name + "-otherdisk"),
                            m_tmp / (name + "-folder"), m_tmp / (name + "-otherfolder")};
        mounts.disk(places.disk);
        mounts.disk(places.otherDisk);
        Poco::File(places.folder).createDirectories();
        std::vector<std::string> items = {"a.txt", "mnt"};
        pair.putServer("a.txt", "alpha", -7200);
        for (int n = 1; n <= 3; ++n) {
            const std::string file = "m" + std::to_string(n) + ".txt";
            items.push_back("mnt/" + file);
            pair.putServer(items.back(), file, -7200);
            for (const std::string& copy : {places.otherDisk, places.otherFolder})
                if (n < 3)
                    m_tmp.write(copy.substr(m_tmp.path().size() + 1) + "/" + file, file);
        }
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
        Poco::File(places.mnt).createDirectories();
        c.before(places);
        ASSERT_EQ(runJob(pair).downloaded, 4);

        expectRefusedRun(pair, places.mnt, items, [&] { c.away(places); });

        c.back(places);
        EXPECT_EQ(total(runJob(pair)), 0);
        EXPECT_EQ(tree(pair.local), (std::vector<std::string>{"a.txt", "mnt", "mnt/m1.txt", "mnt/m2.txt", "mnt/m3.txt"}));
        Poco::File(pair.localPath("mnt/m3.txt")).remove();
        EXPECT_EQ(runJob(pair).deleted, 1);
        EXPECT_FALSE(pair.onServer("mnt/m3.txt"));
        EXPECT_TRUE(pair.onServer("mnt/m2.txt"));
        EXPECT_EQ(activities(FSActivity::TypeError).size(), 1u);
    }
}

// A change of the mounts while a run lists the server (which may take long)
// deletes nothing on the server either: the layout is checked again just
// before the first deletion. Here a disk is mounted over "mnt" as the
// server folder is listed; once it is gone again the job goes on normally.
TEST_F(NetworkFolder, AChangeOfTheMountsDuringTheListingDeletesNothingOnTheServer) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    JobDir pair = dir("net");
    const std::vector<std::string> items = jobWithAFolder(pair, "mnt", "m", 3);
    ASSERT_EQ(runJob(pair).downloaded, 4);
    const std::string mnt = pair.localPath("mnt");
    std::atomic<bool> mounted{false};
    const int fault = changeBeforeReply("/core/getfilelist", [&] { mounts.disk(mnt); }, mounted);

    const std::string stamped = lastRun(pair);
    const Nuvaro::Sync::FOMountLayout layoutThen = m_db->getFOJobMountLayout(pair.local);
    m_db->activityDeleteAll();
    server.clearRequests();
    EXPECT_EQ(total(runJob(pair)), 0);
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(server.requests("/app/explorer/deletefile").empty());
    for (const std::string& item : items) {
        EXPECT_TRUE(pair.onServer(item)) << item;
        EXPECT_TRUE(row(pair, item)) << item;
    }
    EXPECT_EQ(lastRun(pair), stamped);
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layoutThen);
    EXPECT_EQ(activities(FSActivity::TypeError),
              std::vector<std::string>{"ERROR: Local folder is empty or not the one of the last run " + mnt});

    server.removeFault(fault);
    mounts.unmount(mnt);
    EXPECT_EQ(total(runJob(pair)), 0);
    Poco::File(pair.localPath("mnt/m3.txt")).remove();
    EXPECT_EQ(runJob(pair).deleted, 1);
    EXPECT_FALSE(pair.onServer("mnt/m3.txt"));
    EXPECT_TRUE(pair.onServer("mnt/m2.txt"));
}

// A disk mounted or unmounted below the job folder while the download phase
// runs (here while the server answers a download or the user's own
// deletion: the test server makes the change before it replies) deletes
// nothing more on the server than what went before the change: the folders
// from each item up to the job folder are compared with the start of the
// run just before its deletion. The run ends as a refusal before the phase
// does: one error entry naming the folder, no stamp; the last run's record
// of the mounts stays, marked as changed during a run. With the mounts back
// the next run deletes nothing (files of the refused run may have gone to
// the disk) and records them afresh; then deletions of the user go to the
// server again. Each case on a job of its own with
// "a.txt" and 3 files in "z"; one transfer slot, so that the phase comes
// to "z" only after the held reply.
TEST_F(NetworkFolder, AChangeOfTheMountsDuringTheDownloadPhaseDeletesNothingMoreOnTheServer) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    m_settings["maxthreads"] = "1";
    struct Case {
        const char* what;
        bool diskBefore;  // a disk on "z" at the synchronised run, unmounted by the change
        bool userDeletes; // the user deleted a.txt (else: 2 new server files beside it)
        const char* held; // the request whose reply waits for the change
    };
    const Case cases[] = {
        {"a disk mounted on z while a download comes down", false, false, "/core/downloadfile"},
        {"a disk mounted on z while the user's deletion is answered", false, true, "/app/explorer/deletefile"},
        {"the recorded disk unmounted from z while the user's deletion is answered", true, true,
         "/app/explorer/deletefile"},
    };
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(i);
        JobDir pair = dir(name);
        const std::string z = pair.localPath("z");
        const std::string disk = m_tmp / (name + "-disk");
        const std::vector<std::string> items = jobWithAFolder(pair, "z", "z", 3);
        if (c.diskBefore) {
            mounts.disk(disk);
            mounts.bind(disk, z);
        }
        ASSERT_EQ(runJob(pair).downloaded, 4);

        if (c.userDeletes) {
            Poco::File(pair.localPath("a.txt")).remove();
        } else {
            pair.putServer("n1.txt", "n1", -60);
            pair.putServer("n2.txt", "n2", -60);
        }
        std::atomic<bool> changed{false};
        const int fault = changeBeforeReply(
            c.held,
            [&] {
                if (c.diskBefore)
                    mounts.unmount(z);
                else
                    mounts.disk(z);
            },
            changed);
        const std::string stamped = lastRun(pair);
        const std::string device = m_db->getFOJobDevice(pair.local);
        const Nuvaro::Sync::FOMountLayout layoutThen = m_db->getFOJobMountLayout(pair.local);
        m_db->activityDeleteAll();
        server.clearRequests();

        runJob(pair);

        EXPECT_TRUE(changed);
        EXPECT_EQ(server.requests("/app/explorer/deletefile").size(), c.userDeletes ? 1u : 0u);
        EXPECT_EQ(pair.onServer("a.txt"), !c.userDeletes);
        for (const std::string& item : std::vector<std::string>(items.begin() + 1, items.end())) {
            EXPECT_TRUE(pair.onServer(item)) << item;
            EXPECT_TRUE(row(pair, item)) << item;
        }
        EXPECT_EQ(lastRun(pair), stamped);
        EXPECT_EQ(m_db->getFOJobDevice(pair.local), device);
        Nuvaro::Sync::FOMountLayout marked = layoutThen;
        marked.changedInRun = true;
        EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), marked);
        EXPECT_EQ(activities(FSActivity::TypeError),
                  std::vector<std::string>{"ERROR: Local folder is empty or not the one of the last run " + z});

        // The mounts back: a run that deletes nothing and records the
        // layout, then a deletion of the user reaches the server.
        server.removeFault(fault);
        if (c.diskBefore)
            mounts.bind(disk, z);
        else
            mounts.unmount(z);
        m_db->activityDeleteAll();
        EXPECT_EQ(runJob(pair).deleted, 0);
        EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
        EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layoutThen);
        Poco::File(pair.localPath("z/z3.txt")).remove();
        EXPECT_EQ(runJob(pair).deleted, 1);
        EXPECT_FALSE(pair.onServer("z/z3.txt"));
        EXPECT_TRUE(pair.onServer("z/z2.txt"));
    }
}

// A disk mounted on a folder of the job while a run with nothing to delete
// brings the server's new files of that folder down onto it is found at the
// end of the run: no stamp, one error entry naming the folder, and the
// record marked. Without the mark the rows of those files would read as
// deleted by the user once the disk is gone, and the next run would delete
// them on the server; with it that run deletes nothing and brings them down
// again, and the runs after it delete what the user deletes.
TEST_F(NetworkFolder, ADiskMountedDuringARunThatDeletesNothingIsFoundAtItsEnd) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    m_settings["maxthreads"] = "1";
    JobDir pair = dir("net");
    jobWithAFolder(pair, "z", "z", 0);
    ASSERT_EQ(runJob(pair).downloaded, 1);
    const std::string z = pair.localPath("z");
    std::vector<std::string> added;
    for (int n = 1; n <= 3; ++n) {
        added.push_back("z/n" + std::to_string(n) + ".txt");
        pair.putServer(added.back(), "n" + std::to_string(n), -60);
    }
    std::atomic<bool> mounted{false};
    const int fault = changeBeforeReply("/core/downloadfile", [&] { mounts.disk(z); }, mounted);
    const std::string stamped = lastRun(pair);
    const Nuvaro::Sync::FOMountLayout layoutThen = m_db->getFOJobMountLayout(pair.local);
    m_db->activityDeleteAll();

    EXPECT_GE(runJob(pair).downloaded, 2);
    EXPECT_TRUE(mounted);
    EXPECT_EQ(lastRun(pair), stamped);
    Nuvaro::Sync::FOMountLayout marked = layoutThen;
    marked.changedInRun = true;
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), marked);
    EXPECT_EQ(activities(FSActivity::TypeError),
              std::vector<std::string>{"ERROR: Local folder is empty or not the one of the last run " + z});

    server.removeFault(fault);
    mounts.unmount(z);
    server.clearRequests();
    runJob(pair);
    EXPECT_TRUE(server.requests("/app/explorer/deletefile").empty());
    for (const std::string& item : added) {
        EXPECT_TRUE(pair.onServer(item)) << item;
        EXPECT_TRUE(Poco::File(pair.localPath(item)).exists()) << item;
    }
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layoutThen);
    Poco::File(pair.localPath("z/n3.txt")).remove();
    EXPECT_EQ(runJob(pair).deleted, 1);
    EXPECT_FALSE(pair.onServer("z/n3.txt"));
    EXPECT_TRUE(pair.onServer("z/n2.txt"));
}

// A folder's deletion on the server takes everything below it, the files of
// a disk mounted there included. A job folder with "0first.txt" and
// "zz/x.txt", and a disk on "zz/usb" holding 3 files, recorded at the first
// run; the user removes "0first.txt". With the disk unmounted and "zz"
// removed (while the reply to that deletion is on its way, or before the
// run), "zz" reads as deleted by the user, but the files of the disk were
// not: only the user's own deletion reaches the server, and the run ends as
// any change of the mounts ends it (one error entry naming the mount point;
// during the run, the record of the last run marked). Removing "zz/x.txt"
// beside the mounted disk stays the user's deletion. Each case on a job of
// its own, with one transfer slot.
TEST_F(NetworkFolder, AFolderRemovedHereIsNotDeletedOnTheServerWhileADiskWasMountedBelowIt) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    m_settings["maxthreads"] = "1";
    struct Case {
        const char* what;
        bool diskAway;    // the disk unmounted and "zz" removed; else "zz/x.txt" removed
        const char* held; // the request whose reply waits for that change; null: made before the run
        std::vector<std::string> deleted; // what the server no longer has after the run
    };
    const std::vector<Case> cases = {
        {"disk unmounted and zz removed while the user's deletion is answered", true, "/app/explorer/deletefile",
         {"0first.txt"}},
        {"disk unmounted and zz removed before the run", true, nullptr, {}},
        {"zz/x.txt removed beside the mounted disk", false, nullptr, {"0first.txt", "zz/x.txt"}},
    };
    const std::vector<std::string> items = {"0first.txt", "zz", "zz/x.txt", "zz/usb", "zz/usb/u1.txt",
                                            "zz/usb/u2.txt", "zz/usb/u3.txt"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(i);
        JobDir pair = dir(name);
        const std::string usb = pair.localPath("zz/usb");
        for (const std::string& item : items)
            if (item.size() > 4 && item.substr(item.size() - 4) == ".txt")
                pair.putServer(item, item, -7200);
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
        Poco::File(usb).createDirectories();
        mounts.disk(m_tmp / (name + "-disk"));
        mounts.bind(m_tmp / (name + "-disk"), usb);
        ASSERT_EQ(runJob(pair).downloaded, 5);
        ASSERT_EQ(m_db->getFOJobMountLayout(pair.local).mounts.count("zz/usb"), 1u);

        Poco::File(pair.localPath("0first.txt")).remove();
        auto change = [&] {
            if (c.diskAway) {
                mounts.unmount(usb);
                Poco::File(pair.localPath("zz")).remove(true);
            } else {
                Poco::File(pair.localPath("zz/x.txt")).remove();
            }
        };
        std::atomic<bool> changed{false};
        int fault = -1;
        if (c.held)
            fault = changeBeforeReply(c.held, change, changed);
        else
            change();
        Nuvaro::Sync::FOMountLayout expected = m_db->getFOJobMountLayout(pair.local);
        expected.changedInRun = c.held != nullptr;
        m_db->activityDeleteAll();
        server.clearRequests();

        runJob(pair);

        if (c.held) {
            EXPECT_TRUE(changed);
            server.removeFault(fault);
        }
        EXPECT_EQ(server.requests("/app/explorer/deletefile").size(), c.deleted.size());
        for (const std::string& item : items)
            EXPECT_EQ(pair.onServer(item), std::find(c.deleted.begin(), c.deleted.end(), item) == c.deleted.end())
                << item;
        EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), expected);
        EXPECT_EQ(activities(FSActivity::TypeError),
                  c.diskAway ? std::vector<std::string>{"ERROR: Local folder is empty or not the one of the last run " +
                                                        usb}
                             : std::vector<std::string>{});
    }
}

// A loop device over a file of the test: the slot, as a USB port is one. The
// test puts another volume into it (the file's bytes replaced while nothing
// is mounted on it), as another stick put into the same port: the device
// number stays, the volume is another. Attached where the system allows it
// (root, loop devices there): usable() tells; detached when the object goes.
class LoopSlot {
public:
    // The slot's file is made at `slotFile` with the bytes of `image`.
    LoopSlot(const std::string& slotFile, const std::string& image) : m_file(slotFile) {
        Poco::File(image).copyTo(slotFile);
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0)
            return;
        for (int attempt = 0; attempt < 5 && m_device.empty(); ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            const std::string device = "/dev/loop" + std::to_string(number);
            const int loop = number < 0 ? -1 : ::open(device.c_str(), O_RDWR | O_CLOEXEC);
            const int backing = ::open(slotFile.c_str(), O_RDWR | O_CLOEXEC);
            if (loop >= 0 && backing >= 0 && ::ioctl(loop, LOOP_SET_FD, backing) == 0) {
                m_loop = loop;
                m_device = device;
            } else if (loop >= 0) {
                ::close(loop);
            }
            if (backing >= 0)
                ::close(backing);
        }
        ::close(control);
    }
    ~LoopSlot() {
        if (m_loop >= 0) {
            ::ioctl(m_loop, LOOP_CLR_FD, 0);
            ::close(m_loop);
        }
    }
    LoopSlot(const LoopSlot&) = delete;
    LoopSlot& operator=(const LoopSlot&) = delete;

    bool usable() const { return m_loop >= 0; }
    const std::string& device() const { return m_device; }
    // The volume now in the slot saved to `image` (nothing mounted on it).
    void takeOut(const std::string& image) const { Poco::File(m_file).copyTo(image); }
    // The volume of `image` put into the slot (nothing mounted on it): the
    // slot's file rewritten in place, the device's cache dropped.
    void putIn(const std::string& image) const {
        {
            std::ifstream in(image, std::ios::binary);
            std::fstream out(m_file, std::ios::binary | std::ios::in | std::ios::out);
            out << in.rdbuf();
        }
        ASSERT_EQ(::ioctl(m_loop, BLKFLSBUF, 0), 0);
    }

private:
    std::string m_file;
    std::string m_device;
    int m_loop = -1;
};

// A stick on a block device is known by the volume it is, not by the slot
// it is in: a stick recorded below the job folder, taken out, and another
// one put into the same slot and mounted on the same folder is another
// disk (the run is refused, deleting and sending nothing); the first stick
// back in the slot is no change, and a deletion of the user then reaches
// the server, unless the record names the stick by its slot alone. The
// sticks are ext4 volumes whose UUID halves are equal, so that the file
// system's own id (statfs) is 0 for both and tells nothing, as with FAT,
// exFAT and FUSE drivers (the device number, or none): the device number
// alone cannot tell them apart. Needs the right to mount, a free loop
// device and mkfs.ext4 (skipped otherwise); the ids that need no mount are
// compared in OfflineRecordsTest.
TEST_F(NetworkFolder, AnotherStickInTheSameSlotIsAnotherDiskAndDeletesNothingOnTheServer) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    const std::string firstId = "11223344-5566-7788-1122-334455667788";
    const std::string secondId = "99aabbcc-ddee-ff00-99aa-bbccddeeff00";
    const std::string first = m_tmp / "stick1.img";
    const std::string second = m_tmp / "stick2.img";
    m_tmp.write("stick2/other.txt", "a file of the other stick");
    auto makeVolume = [](const std::string& image, const std::string& uuid, const std::string& content) {
        std::ofstream(image).close();
        if (::truncate(image.c_str(), 2 * 1024 * 1024) != 0)
            return false;
        const std::string command = "mkfs.ext4 -q -F -O ^has_journal -U " + uuid +
                                    (content.empty() ? "" : " -d '" + content + "'") + " '" + image +
                                    "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    if (!makeVolume(first, firstId, "") || !makeVolume(second, secondId, m_tmp / "stick2"))
        GTEST_SKIP() << "mkfs.ext4 cannot make a volume here";
    LoopSlot slot(m_tmp / "slot.img", first);
    if (!slot.usable())
        GTEST_SKIP() << "no loop device can be attached here";
    JobDir pair = dir("net");
    const std::vector<std::string> items = jobWithAFolder(pair, "usb", "s", 3);
    const std::string usb = pair.localPath("usb");
    mounts.device(slot.device(), usb, "ext4");
    Poco::File(usb + "/lost+found").remove();
    ASSERT_EQ(runJob(pair).downloaded, 4);
    ASSERT_EQ(Nuvaro::Sync::FOVolumeIdOf(usb), firstId);
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local),
              layout({{"usb", Nuvaro::Sync::FOLocalDeviceOf(usb) + ",volume:" + firstId + " /"}}));

    const std::string taken = m_tmp / "stick1-taken.img";
    expectRefusedRun(pair, usb, items, [&] {
        mounts.unmount(usb);
        slot.takeOut(taken);
        slot.putIn(second);
        mounts.device(slot.device(), usb, "ext4");
        ASSERT_EQ(Nuvaro::Sync::FOVolumeIdOf(usb), secondId);
    });
    EXPECT_FALSE(pair.onServer("usb/other.txt"));

    mounts.unmount(usb);
    slot.putIn(taken);
    mounts.device(slot.device(), usb, "ext4");
    EXPECT_EQ(total(runJob(pair)), 0);

    // A record naming the stick by its slot alone (as written before the
    // ids of volumes were kept) cannot prove it is the same stick: that run
    // deletes nothing on the server (the file comes down again) and records
    // the volume; the next one deletes what the user deletes.
    const Nuvaro::Sync::FOMountLayout recorded = m_db->getFOJobMountLayout(pair.local);
    ASSERT_TRUE(m_db->FOSetJobMountLayout(pair.local, layout({{"usb", Nuvaro::Sync::FOLocalDeviceOf(usb) + " /"}})));
    Poco::File(pair.localPath("usb/s3.txt")).remove();
    EXPECT_EQ(runJob(pair).deleted, 0);
    EXPECT_EQ(pair.localContent("usb/s3.txt"), "s3");
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), recorded);
    Poco::File(pair.localPath("usb/s3.txt")).remove();
    EXPECT_EQ(runJob(pair).deleted, 1);
    EXPECT_FALSE(pair.onServer("usb/s3.txt"));
    EXPECT_EQ(pair.serverContent("usb/s2.txt"), "s2");
}

// A file system without an id of its own (FUSE here, with bindfs; network
// shares are the same) gets a new device number at each mount, and its
// program names the mount as it likes: bindfs calls every mount of a folder
// whose path holds a blank "bindfs", and s3fs-like programs give every
// mount one name. It is the job's file system only by its mount's name and
// the job's mark in it. A table against the test server with real mounts,
// a row per case, each on a job of its own synchronised first (remote
// delete on): the job folder is the mount point, a folder below it, or a
// folder holding a mount point ("fz"); the mounted folder holds top.txt
// (not when a mount point), a/a1.txt to a/a3.txt and b/b1.txt. Between
// that run and the run checked, the row changes the mounts or the record;
// then
//   Normal   the user's deletion of a/a3.txt goes at once;
//   Careful  one run deletes nothing (a/a3.txt comes back) and records the
//            job's mark, and the next run sends the user's deletion;
//   Refused  nothing is deleted or uploaded, one error entry names the
//            mounted folder and the console tells it once; started afresh
//            (the job's entry removed and added again, as the console line
//            says), the job runs and deletes again;
//   Held     the mark cannot be written (a read-only mount holding the
//            server's files from the start: the job folder, or a mount in
//            it): what is missing there is not deleted on the server, the
//            rest of the job deletes as usual, and the console tells it
//            once.
// A job folder holding nothing but the job's mark is empty: refused as an
// emptied folder is.
// Skipped where mounting or FUSE is refused; the identities, marks and
// records that need no mount are tested in OfflineRecordsTest and
// OfflineDBJobs.
TEST_F(NetworkFolder, AFileSystemWithoutAnIdIsTheJobsOnlyByItsMountsNameAndTheJobsMark) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    Poco::File(m_tmp / "fuse-probe-source").createDirectories();
    if (!mounts.fuse(m_tmp / "fuse-probe-source", m_tmp / "fuse-probe"))
        GTEST_SKIP() << "no FUSE file system can be mounted here (bindfs)";
    mounts.unmount(m_tmp / "fuse-probe");

    enum class Where { JobFolder, BelowTheMountPoint, MountInTheJob };
    enum class Outcome { Normal, Careful, Refused, Held };
    // One row's job: its pair, where its file system is mounted, the
    // folders shown there (now and for a swap) and the folder it is in the
    // job ("" for the job folder, "fz").
    struct FuseJob {
        JobDir pair;
        std::string point;
        std::string source;
        std::string otherSource;
        std::string options;
        std::string inJob;
        std::string file(const std::string& rel) const { return inJob.empty() ? rel : inJob + "/" + rel; }
    };
    struct Case {
        const char* what;
        Where where;
        const char* source; // the source folder's name (another is "<name> other"); a
                            // blank in it makes bindfs name the mount "bindfs"
        const char* options;
        std::function<void(FuseJob&)> change;
        Outcome outcome;
    };
    const std::vector<std::string> files = {"a/a1.txt", "a/a2.txt", "a/a3.txt", "b/b1.txt"};
    auto fill = [](const std::string& folder, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
            std::ofstream(path) << name;
            Poco::File(path).setLastModified(wholeSecond(-7200));
        }
    };
    auto swap = [&](FuseJob& j) {
        const std::string before = Nuvaro::Sync::FOFileSystemOf(j.point);
        mounts.unmount(j.point);
        ASSERT_TRUE(mounts.fuse(j.otherSource, j.point, j.options));
        // The row tests what it says: the other source's mount has the same name.
        ASSERT_EQ(Nuvaro::Sync::FOFileSystemOf(j.point), before);
    };
    // Mounted again, with another device number than before: disks mounted
    // first take the lowest free numbers (tests beside this one free lower
    // numbers too, so until the share's number differs).
    int takers = 0;
    auto remount = [&](FuseJob& j) {
        const std::string numberThen = Nuvaro::Sync::FOLocalDeviceOf(j.point);
        mounts.unmount(j.point);
        for (int tries = 1;; ++tries) {
            mounts.disk(m_tmp / ("taker-" + std::to_string(++takers)));
            ASSERT_TRUE(mounts.fuse(j.source, j.point, j.options));
            if (Nuvaro::Sync::FOLocalDeviceOf(j.point) != numberThen)
                break;
            ASSERT_LT(tries, 64) << numberThen << " is handed to the share at every mount";
            mounts.unmount(j.point);
        }
    };
    // The record as a program before marks wrote it: the mounted folder's
    // file system by its mount's name alone, or by its device number.
    auto unmarkedRecord = [&](FuseJob& j, bool byNumber) {
        const std::string number = Nuvaro::Sync::FOLocalDeviceOf(j.point);
        if (j.inJob.empty()) {
            const std::string device = m_db->getFOJobDevice(j.pair.local);
            ASSERT_FALSE(Nuvaro::Sync::FOMarkOf(device).empty()) << device;
            ASSERT_TRUE(m_db->FOSetJobDevice(j.pair.local, byNumber ? number : Nuvaro::Sync::FOWithMark(device, "")));
        }
        // The mount point in the job, or the job folder as one.
        Nuvaro::Sync::FOMountLayout recorded = m_db->getFOJobMountLayout(j.pair.local);
        const auto mount = recorded.mounts.find(j.inJob);
        ASSERT_EQ(mount != recorded.mounts.end(), !j.inJob.empty() || j.point == j.pair.local);
        if (mount != recorded.mounts.end()) {
            ASSERT_FALSE(Nuvaro::Sync::FOMarkOf(mount->second).empty()) << mount->second;
            mount->second = byNumber ? number + " /" : Nuvaro::Sync::FOWithMark(mount->second, "");
            ASSERT_TRUE(m_db->FOSetJobMountLayout(j.pair.local, recorded));
        }
    };
    auto removeMark = [&](FuseJob& j) {
        for (Poco::DirectoryIterator it(j.pair.localPath(j.inJob)), end; it != end; ++it)
            if (Nuvaro::Sync::FOIsJobMarkName(it.name()))
                Poco::File(it.path()).remove();
    };
    auto nothing = [](FuseJob&) {};
    const std::vector<Case> cases = {
        {"the job folder swapped for another source of the same name", Where::JobFolder, "swap src", "",
         swap, Outcome::Refused},
        {"the job folder swapped for another source of one fsname", Where::JobFolder, "s3 src", "-o fsname=s3fs",
         swap, Outcome::Refused},
        {"the file system of the job folder swapped below the mount point", Where::BelowTheMountPoint,
         "below src", "", swap, Outcome::Refused},
        {"a mount in the job swapped for another source of the same name", Where::MountInTheJob, "fz src", "",
         swap, Outcome::Refused},
        {"the mark removed from the job folder", Where::JobFolder, "gone src", "", removeMark, Outcome::Refused},
        {"the mark removed from a mount in the job", Where::MountInTheJob, "fz gone src", "", removeMark,
         Outcome::Refused},
        {"the job folder mounted again with another number", Where::JobFolder, "again src", "", remount,
         Outcome::Normal},
        {"below the mount point, mounted again with another number", Where::BelowTheMountPoint, "again below src",
         "", remount, Outcome::Normal},
        {"a mount in the job mounted again with another number", Where::MountInTheJob, "fz again src", "",
         remount, Outcome::Normal},
        {"a source named with a control character", Where::JobFolder, "src\x01" "ctl", "", nothing,
         Outcome::Normal},
        {"a mount in the job of a source named with a control character", Where::MountInTheJob,
         "fz-src\x01" "ctl", "", nothing, Outcome::Normal},
        {"a record of the job folder by its mount's name, without a mark", Where::JobFolder, "old src", "",
         [&](FuseJob& j) { unmarkedRecord(j, false); }, Outcome::Careful},
        {"a record of the job folder by its device number", Where::BelowTheMountPoint, "old number src", "",
         [&](FuseJob& j) { unmarkedRecord(j, true); }, Outcome::Careful},
        {"a record of a mount in the job without a mark", Where::MountInTheJob, "fz old src", "",
         [&](FuseJob& j) { unmarkedRecord(j, false); }, Outcome::Careful},
        {"a record by device number, another source of the same name now", Where::JobFolder, "number swap src", "",
         [&](FuseJob& j) {
             unmarkedRecord(j, true);
             swap(j);
         },
         Outcome::Careful},
        {"a read-only mount in the job", Where::MountInTheJob, "fz ro src", "-r", nothing, Outcome::Held},
        {"a read-only job folder", Where::JobFolder, "ro src", "-r", nothing, Outcome::Held},
        {"the job folder emptied but for the job's mark", Where::JobFolder, "emptied src", "",
         [&](FuseJob& j) {
             for (Poco::DirectoryIterator it(j.pair.local), end; it != end; ++it)
                 if (!Nuvaro::Sync::FOIsJobMarkName(it.name()))
                     Poco::File(it.path()).remove(true);
         },
         Outcome::Refused},
    };
    CloudSyncTest::ConsoleLines console;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "fuse" + std::to_string(i);
        FuseJob j{dir(name), m_tmp / (name + "-share"), m_tmp / (name + "-" + c.source),
                  m_tmp / (name + "-" + c.source + " other"), c.options,
                  c.where == Where::MountInTheJob ? "fz" : ""};
        const std::string below = c.where == Where::BelowTheMountPoint ? "/net" : "";
        Poco::File(j.source + below).createDirectories();
        Poco::File(j.otherSource + below).createDirectories();
        fill(j.otherSource + below, {"a/a1.txt"});
        if (c.where == Where::MountInTheJob) {
            j.point = j.pair.local + "/fz";
            j.pair.putServer("top.txt", "top.txt", -7200);
        } else {
            fill(j.otherSource + below, {"top.txt"});
            j.pair.local = j.point + below;
        }
        for (const std::string& file : files)
            j.pair.putServer(j.file(file), file, -7200);
        // A read-only mount holds the server's files from the start: the
        // first run has nothing to write there.
        if (c.outcome == Outcome::Held)
            fill(j.source, files);
        ASSERT_TRUE(mounts.fuse(j.source, j.point, j.options));
        // Without a blank, bindfs names the mount by its source, whatever
        // bytes that holds.
        if (std::string(c.source).find(' ') == std::string::npos) {
            ASSERT_NE(Nuvaro::Sync::FOFileSystemOf(j.point).find(j.source), std::string::npos);
        }
        storeJob(j.pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
        const std::size_t toldBefore = console.lines().size();
        EXPECT_GT(total(runJob(j.pair)), 0);
        for (const std::string& file : files)
            ASSERT_EQ(j.pair.localContent(j.file(file)), file);
        if (c.outcome != Outcome::Held) {
            EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
            EXPECT_EQ(console.lines().size(), toldBefore);
        }
        c.change(j);
        if (::testing::Test::HasFatalFailure())
            return;
        m_db->activityDeleteAll();
        server.clearRequests();
        const std::size_t told = console.lines().size();
        switch (c.outcome) {
        case Outcome::Normal:
        case Outcome::Careful: {
            // Removed by the user (or not in the source swapped in).
            ::unlink(j.pair.localPath(j.file("a/a3.txt")).c_str());
            EXPECT_FALSE(j.pair.onDisk(j.file("a/a3.txt")));
            EXPECT_EQ(runJob(j.pair).deleted, c.outcome == Outcome::Normal ? 1 : 0);
            EXPECT_EQ(j.pair.onServer(j.file("a/a3.txt")), c.outcome == Outcome::Careful);
            if (c.outcome == Outcome::Careful) {
                // Came back, and the mark is recorded: the next run deletes.
                EXPECT_EQ(j.pair.localContent(j.file("a/a3.txt")), "a/a3.txt");
                const std::string recorded = j.inJob.empty()
                                                 ? m_db->getFOJobDevice(j.pair.local)
                                                 : m_db->getFOJobMountLayout(j.pair.local).mounts[j.inJob];
                EXPECT_FALSE(Nuvaro::Sync::FOMarkOf(recorded).empty()) << recorded;
                EXPECT_EQ(::unlink(j.pair.localPath(j.file("a/a3.txt")).c_str()), 0);
                EXPECT_EQ(runJob(j.pair).deleted, 1);
                EXPECT_FALSE(j.pair.onServer(j.file("a/a3.txt")));
            }
            EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
            EXPECT_EQ(j.pair.serverContent(j.file("a/a2.txt")), "a/a2.txt");
            break;
        }
        case Outcome::Refused: {
            const std::string folder = j.inJob.empty() ? j.pair.local : j.pair.localPath(j.inJob);
            std::vector<std::string> items = {"a", "a/a1.txt", "a/a2.txt", "a/a3.txt", "b", "b/b1.txt"};
            for (std::string& item : items)
                item = j.file(item);
            expectRefusedRun(j.pair, folder, items, [] {});
            EXPECT_TRUE(server.requests("/upload").empty());
            EXPECT_TRUE(server.requests("/app/explorer/createfolder").empty());
            ASSERT_EQ(console.lines().size(), told + 1);
            EXPECT_NE(console.lines().back().find("stops before it deletes anything on the server"),
                      std::string::npos)
                << console.lines().back();
            runJob(j.pair);
            EXPECT_EQ(console.lines().size(), told + 1);
            // Started afresh, as the console line says: the first run
            // brings back what is missing and records the file system as it
            // is, with a new mark; then the user's deletions go.
            storeJob(j.pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
            m_db->activityDeleteAll();
            EXPECT_EQ(runJob(j.pair).deleted, 0);
            EXPECT_EQ(j.pair.localContent(j.file("a/a3.txt")), "a/a3.txt");
            EXPECT_EQ(::unlink(j.pair.localPath(j.file("a/a3.txt")).c_str()), 0);
            EXPECT_EQ(runJob(j.pair).deleted, 1);
            EXPECT_FALSE(j.pair.onServer(j.file("a/a3.txt")));
            EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
            break;
        }
        case Outcome::Held: {
            // Told at the first run, with the reason; not again.
            ASSERT_EQ(told, toldBefore + 1);
            EXPECT_NE(console.lines().back().find("deletes nothing on the server of what is removed in " + j.point),
                      std::string::npos)
                << console.lines().back();
            EXPECT_NE(console.lines().back().find("Read-only file system"), std::string::npos)
                << console.lines().back();
            // Gone from the share (another writer), and, for a mount in the
            // job, top.txt removed by the user on the job's own disk.
            EXPECT_EQ(::unlink((j.source + "/a/a3.txt").c_str()), 0);
            const bool ownDisk = !j.inJob.empty();
            if (ownDisk) {
                EXPECT_EQ(::unlink(j.pair.localPath("top.txt").c_str()), 0);
            }
            EXPECT_EQ(runJob(j.pair).deleted, ownDisk ? 1 : 0);
            EXPECT_FALSE(j.pair.onServer("top.txt"));
            EXPECT_EQ(j.pair.serverContent(j.file("a/a3.txt")), "a/a3.txt");
            EXPECT_EQ(server.requests("/app/explorer/deletefile").size(), ownDisk ? 1u : 0u);
            EXPECT_EQ(console.lines().size(), told);
            break;
        }
        }
        // One mark of the job's in its file system (a refused run's, or
        // the one written before the job started afresh, may stay too); none
        // where it cannot be written, and none on the server.
        std::size_t marks = 0;
        for (Poco::DirectoryIterator it(j.source + below), end; it != end; ++it)
            marks += Nuvaro::Sync::FOIsJobMarkName(it.name()) ? 1 : 0;
        if (c.outcome == Outcome::Held)
            EXPECT_EQ(marks, 0u);
        else
            EXPECT_GE(marks, 1u);
        EXPECT_FALSE(pairHasMarkOnServer(j.pair));
        mounts.unmount(j.point);
    }
}

// The unlucky moment: while the server answers the user's first deletion,
// the share of the job folder is swapped for another one of the same name
// (bindfs names both "bindfs"). The job's mark is looked for before each
// deletion, so no further deletion is sent: the run ends as a change of
// the mounts during a run (one error entry, the record of the last run
// marked, nothing recorded), and the next run on the share of the job
// deletes nothing that run, then the user's deletions go.
TEST_F(NetworkFolder, AShareSwappedBetweenTwoDeletionsDeletesNothingMore) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    const std::string source = m_tmp / "race src";
    const std::string other = m_tmp / "race other src";
    Poco::File(source).createDirectories();
    Poco::File(other).createDirectories();
    const std::string point = m_tmp / "race-share";
    if (!mounts.fuse(source, point))
        GTEST_SKIP() << "no FUSE file system can be mounted here (bindfs)";
    m_settings["maxthreads"] = "1";
    JobDir pair = dir("race");
    pair.local = point;
    for (const char* file : {"a1.txt", "a2.txt", "a3.txt"})
        pair.putServer(file, file, -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    ASSERT_EQ(runJob(pair).downloaded, 3);
    const std::string device = m_db->getFOJobDevice(pair.local);
    const std::string stamped = lastRun(pair);
    Poco::File(pair.localPath("a1.txt")).remove();
    Poco::File(pair.localPath("a2.txt")).remove();

    std::atomic<bool> swapped{false};
    const int fault = changeBeforeReply("/app/explorer/deletefile",
                                        [&] {
                                            mounts.unmount(point);
                                            ASSERT_TRUE(mounts.fuse(other, point));
                                        },
                                        swapped);
    m_db->activityDeleteAll();
    server.clearRequests();
    runJob(pair);
    server.removeFault(fault);

    EXPECT_TRUE(swapped);
    EXPECT_EQ(server.requests("/app/explorer/deletefile").size(), 1u);
    EXPECT_EQ(pair.onServer("a1.txt") + pair.onServer("a2.txt"), 1);
    EXPECT_EQ(pair.serverContent("a3.txt"), "a3.txt");
    EXPECT_EQ(activities(FSActivity::TypeError),
              std::vector<std::string>{"ERROR: Local folder is empty or not the one of the last run " + point});
    EXPECT_EQ(lastRun(pair), stamped);
    EXPECT_EQ(m_db->getFOJobDevice(pair.local), device);
    EXPECT_TRUE(m_db->getFOJobMountLayout(pair.local).changedInRun);

    // The job's share back: one run that deletes nothing, then as usual.
    mounts.unmount(point);
    ASSERT_TRUE(mounts.fuse(source, point));
    m_db->activityDeleteAll();
    EXPECT_EQ(runJob(pair).deleted, 0);
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
    EXPECT_EQ(pair.localContent("a3.txt"), "a3.txt");
    Poco::File(pair.localPath("a3.txt")).remove();
    EXPECT_EQ(runJob(pair).deleted, 1);
    EXPECT_FALSE(pair.onServer("a3.txt"));
}

// Two computers whose jobs keep one share in step each keep a mark of their
// own in it (here two jobs of one database, each on a mount of the share):
// neither takes the other's mark for its own, neither sends a mark to the
// server, and each runs as usual.
TEST_F(NetworkFolder, TwoJobsOnOneShareEachKeepTheirOwnMark) {
    TestMounts mounts(m_tmp / "probe");
    if (!mounts.usable())
        GTEST_SKIP() << "mounting a file system is not allowed here";
    const std::string source = m_tmp / "one share";
    Poco::File(source).createDirectories();
    if (!mounts.fuse(source, m_tmp / "first"))
        GTEST_SKIP() << "no FUSE file system can be mounted here (bindfs)";
    ASSERT_TRUE(mounts.fuse(source, m_tmp / "second"));
    JobDir first = dir("share");
    first.local = m_tmp / "first";
    JobDir second = first;
    second.local = m_tmp / "second";
    first.putServer("a.txt", "alpha", -7200);
    first.putServer("b.txt", "bravo", -7200);
    storeJob(first, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    storeJob(second, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    EXPECT_EQ(runJob(first).downloaded, 2);
    // The share holds the server's files already: the second job only
    // records them.
    EXPECT_EQ(runJob(second).downloaded, 0);
    for (int round = 0; round < 2; ++round) {
        runJob(first);
        runJob(second);
    }
    const std::string firstMark = Nuvaro::Sync::FOMarkOf(m_db->getFOJobDevice(first.local));
    const std::string secondMark = Nuvaro::Sync::FOMarkOf(m_db->getFOJobDevice(second.local));
    ASSERT_FALSE(firstMark.empty());
    ASSERT_FALSE(secondMark.empty());
    EXPECT_NE(firstMark, secondMark);
    EXPECT_TRUE(Poco::File(source + "/.cloudsync-mark-" + firstMark).exists());
    EXPECT_TRUE(Poco::File(source + "/.cloudsync-mark-" + secondMark).exists());
    EXPECT_FALSE(pairHasMarkOnServer(first));

    Poco::File(first.localPath("a.txt")).remove();
    EXPECT_EQ(runJob(first).deleted, 1);
    EXPECT_EQ(total(runJob(second)), 0);
    EXPECT_FALSE(first.onServer("a.txt"));
    EXPECT_EQ(first.serverContent("b.txt"), "bravo");
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
}

// A run without a complete, readable record of the layout of its last
// completed run cannot tell a folder covered by a disk (or left by one) from
// one the user emptied: with remote delete on it deletes nothing on the
// server, brings down again what is missing here (as a job's first run
// does), says so in the log and once on the console (which job, that what
// the user removed came back, and why), and records the layout and the
// file system of the job folder in full; the next run is normal. A record
// holding anything the program does not write is damaged and is not
// compared at all (its rows were compared as an older record's before,
// and most such records refused every run for good). Each case on a job of
// its own whose folder "z" holds 3 files: its record is written as the case
// says, then "z" is emptied (its files moved away: what a disk mounted over
// it shows), or a disk is mounted on it or the recorded one unmounted
// (skipped where mounting is refused).
TEST_F(NetworkFolder, ARecordNotCompleteDeletesNothingOnTheServerAndIsRecordedInFull) {
    TestMounts mounts(m_tmp / "probe");
    struct Case {
        const char* what;
        bool diskBefore;  // a disk on "z" at the synchronised run (needs mounting)
        std::function<std::string(const JobDir&)> record; // LOCALMOUNTS; null: as the last run wrote it
        std::function<void(const JobDir&)> away;
        bool mountedAfter;            // "z" is recorded as a mount point at the end
        const char* device = nullptr; // LOCALDEVICE; null: as the last run wrote it
    };
    auto text = [](const std::string& stored) { return [stored](const JobDir&) { return stored; }; };
    auto emptied = [](const JobDir& d) {
        Poco::File(d.localPath("z")).renameTo(d.local + "-z-away");
        Poco::File(d.localPath("z")).createDirectory();
    };
    const std::string garbage = "\x01\x02 written by nothing we know";
    std::string noise;
    std::mt19937 bytes(55);
    while (noise.size() < 65536)
        if (const char byte = static_cast<char>(bytes() & 0xFF))
            noise += byte;
    const std::vector<Case> cases = {
        {"the empty record of the program before, z emptied", false, text(""), emptied, false},
        {"a record of the older form, z emptied", false,
         [](const JobDir& d) { return Nuvaro::Sync::FOLocalDeviceOf(d.localPath("z")) + "\tz\n"; }, emptied, false},
        {"a damaged record, z emptied", false, text(garbage), emptied, false},
        {"a complete record with a line this program does not write, z emptied", false,
         text("#layout 2\nno tab here\n"), emptied, false},
        {"the empty record of the program before, a disk then mounted on z", false, text(""),
         [&](const JobDir& d) { mounts.disk(d.localPath("z")); }, true},
        {"a damaged record, the recorded disk then unmounted from z", true, text(garbage),
         [&](const JobDir& d) { mounts.unmount(d.localPath("z")); }, false},
        {"a row for the job folder naming no mount, z emptied", false, text("x\t"), emptied, false},
        {"64 KiB of random bytes, z emptied", false, text(noise), emptied, false},
        {"a complete record whose row names a folder in binary bytes, z emptied", false,
         text("#layout 2\nfsid:00000001:00000002 /\t\x8f\x01z\xc3\n"), emptied, false},
        {"a row whose folder holds a raw line feed, z emptied", false, text("#layout 2\ndev:8:99 /\tz\nq\n"),
         emptied, false},
        {"a row for a folder outside the job folder, z emptied", false, text("#layout 2\ndev:8:99 /\t../disk\n"),
         emptied, false},
        {"a row for an absolute folder, z emptied", false, text("#layout 2\ndev:8:99 /\t/srv/disk\n"), emptied,
         false},
        {"a file system of the job folder of no form written, z emptied", false, nullptr, emptied, false,
         "garbage"},
        {"a row whose folder holds control characters once read back, z emptied", false,
         text("#layout 2\ndev:8:99 /\tx%1B[31mRED%07\n"), emptied, false},
        {"two rows for one folder, z emptied", false, text("#layout 2\ndev:8:99 /\tz\ndev:8:98 /\tz\n"), emptied,
         false},
    };
    CloudSyncTest::ConsoleLines console;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const bool needsMount = c.diskBefore || c.mountedAfter;
        if (needsMount && !mounts.usable())
            continue; // mounting a file system is not allowed here
        const std::string name = "case" + std::to_string(i);
        JobDir pair = dir(name);
        jobWithAFolder(pair, "z", "z", 3);
        if (c.diskBefore) {
            mounts.disk(m_tmp / (name + "-disk"));
            mounts.bind(m_tmp / (name + "-disk"), pair.localPath("z"));
        }
        ASSERT_EQ(runJob(pair).downloaded, 4);
        if (c.record)
            setRecordText(pair, c.record(pair));
        if (c.device) {
            ASSERT_TRUE(m_db->FOSetJobDevice(pair.local, c.device));
        }
        c.away(pair);
        m_db->activityDeleteAll();
        server.clearRequests();
        const std::size_t told = console.lines().size();
        CloudSyncTest::LogCapture log({"OfflineJobActivity", "Sync"});

        EXPECT_EQ(runJob(pair).downloaded, 3);

        EXPECT_TRUE(server.requests("/app/explorer/deletefile").empty());
        for (int n = 1; n <= 3; ++n) {
            const std::string file = "z/z" + std::to_string(n) + ".txt";
            EXPECT_EQ(pair.serverContent(file), "z" + std::to_string(n)) << file;
            EXPECT_EQ(pair.localContent(file), "z" + std::to_string(n)) << file;
        }
        EXPECT_TRUE(log.contains("Deleting nothing on the server in this run of job " + pair.local)) << log.dump();
        EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
        const Nuvaro::Sync::FOMountLayout recorded = m_db->getFOJobMountLayout(pair.local);
        EXPECT_TRUE(recorded.complete);
        EXPECT_EQ(recorded.mounts.count("z"), c.mountedAfter ? 1u : 0u);
        EXPECT_EQ(m_db->getFOJobDevice(pair.local), Nuvaro::Sync::FOFileSystemOf(pair.local));
        // Told once, with nothing of the damaged record raw.
        const std::vector<std::string> lines = console.lines();
        ASSERT_EQ(lines.size(), told + 1);
        for (const std::string& part :
             {pair.local + " <--> " + pair.remote, std::string("deleted nothing on the server in this run"),
              std::string("the 3 items missing here since its last run"),
              std::string("were not deleted on the server and came back")})
            EXPECT_NE(lines.back().find(part), std::string::npos) << part << "\n" << lines.back();
        EXPECT_EQ(lines.back().find_first_of("\x01\x02\t\n\x8f\x1b\x07"), std::string::npos) << lines.back();
        EXPECT_EQ(log.dump().find_first_of("\x1b\x07"), std::string::npos) << log.dump();

        // Recorded in full: the next run deletes what the user deletes.
        EXPECT_EQ(::unlink(pair.localPath("z/z1.txt").c_str()), 0);
        EXPECT_EQ(runJob(pair).deleted, 1);
        EXPECT_FALSE(pair.onServer("z/z1.txt"));
        EXPECT_EQ(pair.serverContent("z/z2.txt"), "z2");
        EXPECT_EQ(console.lines().size(), told + 1);
    }
}

// A job refused at every run (its folder not the one of its last run) is
// stuck until the user acts, so the user is told at the console: once,
// however often it is refused, and again only after a run that went
// through. The line names the job, the folder, what changed and what to do
// when the change is meant to stay. Each refusal on a job of its own.
TEST_F(NetworkFolder, ARefusedJobIsToldOnTheConsoleOnceUntilItRunsAgain) {
    struct Case {
        const char* what;
        std::string refused;   // relative to the job folder
        const char* changed;   // a part of the line that tells what changed
        std::function<void(const JobDir&)> away;
        std::function<void(const JobDir&)> back;
        bool needsMount = false;
    };
    FOOfflineDB* db = m_db.get();
    TestMounts mounts(m_tmp / "probe");
    // A folder the server named with a control character (a TAB: the
    // server's XML replies carry no others): quoted escaped wherever the
    // refusal names it.
    const std::string odd = "tab\there";
    const std::vector<Case> cases = {
        {"a mount point below it is none any more", "sub", "nothing is mounted on",
         [db](const JobDir& d) { ASSERT_TRUE(db->FOSetJobMountLayout(d.local, layout({{"sub", "dev:8:99 /"}}))); },
         [db](const JobDir& d) { ASSERT_TRUE(db->FOSetJobMountLayout(d.local, layout({}))); }},
        {"its folder is on another file system", "", "lies on another file system",
         [db](const JobDir& d) { ASSERT_TRUE(db->FOSetJobDevice(d.local, "dev:8:99")); },
         [db](const JobDir& d) { ASSERT_TRUE(db->FOSetJobDevice(d.local, Nuvaro::Sync::FOFileSystemOf(d.local))); }},
        {"its folder was emptied", "", "none of the items of its last run",
         [](const JobDir& d) {
             Poco::File(d.local).renameTo(d.local + ".away");
             Poco::File(d.local).createDirectory();
         },
         [](const JobDir& d) {
             Poco::File(d.local).remove();
             Poco::File(d.local + ".away").renameTo(d.local);
         }},
        {"its folder is missing", "", "is missing",
         [](const JobDir& d) { Poco::File(d.local).renameTo(d.local + ".away"); },
         [](const JobDir& d) { Poco::File(d.local + ".away").renameTo(d.local); }},
        {"a disk mounted on a folder named with control characters", odd, "is mounted on",
         [&](const JobDir& d) { mounts.disk(d.localPath(odd)); }, [&](const JobDir& d) { mounts.unmount(d.localPath(odd)); },
         true},
    };
    CloudSyncTest::ConsoleLines console;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        if (c.needsMount && !mounts.usable())
            continue; // mounting a file system is not allowed here
        const std::size_t before = console.lines().size();
        JobDir pair = synced("case" + std::to_string(i), true);
        if (!c.refused.empty() && !pair.onDisk(c.refused)) {
            pair.putServer(c.refused + "/c.txt", "charlie", -7200);
            EXPECT_EQ(runJob(pair).downloaded, 1);
        }
        m_db->activityDeleteAll();
        CloudSyncTest::LogCapture log({"OfflineJobActivity"});
        CloudSyncTest::EventRecorder events;
        c.away(pair);
        runJob(pair);
        runJob(pair);
        EXPECT_TRUE(pair.onServer("sub/b.txt"));
        const std::vector<std::string> told = console.lines();
        ASSERT_EQ(told.size(), before + 1);
        const std::string& line = told.back();
        const std::string folder =
            Nuvaro::Util::escapedUtf8(c.refused.empty() ? pair.local : pair.localPath(c.refused));
        for (const std::string& part : {pair.local + " <--> " + pair.remote, folder + " ", std::string(c.changed),
                                        std::string("in syncconconfig.xml, remove the job's entry")})
            EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
        // Nothing of a name reaches the console, an error entry or an event
        // raw, nor a line of the refusal in the log.
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
        for (const auto& logged : log.channel().entries()) {
            if (logged.text.find("not the one of the last run") != std::string::npos) {
                EXPECT_EQ(logged.text.find('\t'), std::string::npos) << logged.text;
            }
        }
        for (const std::string& entry : activities(FSActivity::TypeError))
            EXPECT_EQ(entry.find('\t'), std::string::npos) << entry;
        for (const auto& event : events.events())
            EXPECT_EQ(std::get<1>(event).find('\t'), std::string::npos) << std::get<1>(event);

        c.back(pair);
        EXPECT_EQ(total(runJob(pair)), 0);
        c.away(pair);
        runJob(pair);
        runJob(pair);
        EXPECT_EQ(console.lines().size(), before + 2);
        c.back(pair);
    }
}

TEST_F(NetworkFolder, FoldersThatCannotBeReadDeleteNothingOnTheServer) {
    if (::geteuid() == 0)
        return expectPassesAsUnprivilegedUser();
    struct Case {
        const char* what;
        const char* unreadable; // relative to the job folder
        bool jobSkipped;
    };
    const Case cases[] = {
        {"an unreadable subfolder", "sub", false},
        {"an unreadable job folder", "", true},
    };
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = dir("case" + std::to_string(i));
        pair.putServer("a.txt", "alpha", -7200);
        pair.putServer("sub/b.txt", "bravo", -7200);
        pair.putServer("sub/deep/c.txt", "charlie", -7200);
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
        runJob(pair);
        ASSERT_EQ(pair.localContent("sub/deep/c.txt"), "charlie");
        const std::string stamped = lastRun(pair);
        m_db->activityDeleteAll();
        const std::string unreadable = pair.localPath(c.unreadable);
        ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
        ASSERT_NE(::access(unreadable.c_str(), R_OK), 0) << "the folder is still readable: not unprivileged";
        CloudSyncTest::LogCapture log({"OfflineJobActivity"});
        CloudSyncTest::ConsoleLines console;

        OfflineJobActivity::Counts counts = runJob(pair);
        // A refused job is told at the console once, however often refused.
        if (c.jobSkipped)
            runJob(pair);
        ::chmod(unreadable.c_str(), 0755);

        EXPECT_EQ(counts.deleted, 0);
        for (const char* file : {"a.txt", "sub/b.txt", "sub/deep/c.txt"}) {
            EXPECT_TRUE(pair.onServer(file)) << file;
            EXPECT_TRUE(pair.onDisk(file)) << file;
        }
        EXPECT_EQ(pair.localContent("sub/deep/c.txt"), "charlie");
        const std::vector<std::string> told = console.lines();
        EXPECT_EQ(told.size(), c.jobSkipped ? 1u : 0u);
        if (c.jobSkipped && !told.empty()) {
            EXPECT_NE(told[0].find(pair.local + " cannot be read"), std::string::npos) << told[0];
        }
        if (c.jobSkipped) {
            EXPECT_EQ(activities(FSActivity::TypeError),
                      std::vector<std::string>(2, "ERROR: Local folder cannot be read " + pair.local));
            EXPECT_EQ(errorLines(log), 2) << log.dump();
            EXPECT_TRUE(server.requests("/core/getfilelist").size() >= 1);
            EXPECT_EQ(lastRun(pair), stamped);
        }
        // Readable again, nothing is left to do.
        EXPECT_EQ(total(runJob(pair)), 0);
    }
}

// A drop folder (the client's user may pass through it and write into it,
// not list it) cannot be synced itself: what the run removed from it for
// the server's deletions is made durable through its disk, the rows go,
// the run goes on to its end, and the log and the console tell once which
// folder and why.
TEST_F(NetworkFolder, RemovalsFromADropFolderAreSyncedThroughItsDiskAndToldOnce) {
    if (::geteuid() == 0)
        return expectPassesAsUnprivilegedUser();
    JobDir pair = dir("net");
    pair.putServer("drop/x.txt", "placed in the drop folder", -7200);
    pair.putServer("drop/y.txt", "placed there too", -7200);
    pair.putServer("drop/z.txt", "stays", -7200);
    storeJob(pair);
    ASSERT_EQ(runJob(pair).downloaded, 3);
    const std::string drop = pair.localPath("drop");
    ASSERT_EQ(::chmod(drop.c_str(), 0300), 0);
    ASSERT_NE(::access(drop.c_str(), R_OK), 0) << "the folder is still readable: not unprivileged";
    for (const char* file : {"drop/x.txt", "drop/y.txt"})
        ASSERT_TRUE(server.removeItem(kUser, pair.remotePath(file))) << file;
    pair.putServer("later.txt", "comes down after the removals", -60);
    m_db->activityDeleteAll();
    CloudSyncTest::LogCapture log({"OfflineJobActivity"});
    CloudSyncTest::ConsoleLines console;
    const std::size_t flushes = Nuvaro::Util::diskFlushesForTesting();

    const OfflineJobActivity::Counts counts = runJob(pair);
    ::chmod(drop.c_str(), 0755);

    for (const char* file : {"drop/x.txt", "drop/y.txt"}) {
        EXPECT_FALSE(pair.onDisk(file)) << file;
        EXPECT_FALSE(row(pair, file)) << file;
    }
    EXPECT_EQ(pair.localContent("drop/z.txt"), "stays");
    EXPECT_EQ(counts.deleted, 2);
    EXPECT_EQ(counts.downloaded, 1);
    EXPECT_EQ(pair.localContent("later.txt"), "comes down after the removals");
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
    const auto lines = log.channel().entries();
    const long told = std::count_if(lines.begin(), lines.end(), [&](const CloudSyncTest::RecordingChannel::Entry& line) {
        return line.priority == Poco::Message::PRIO_WARNING &&
               line.text.find("Cannot sync the folder " + drop + ": ") != std::string::npos &&
               line.text.find(std::strerror(EACCES)) != std::string::npos;
    });
    EXPECT_EQ(told, 1) << log.dump();
    const std::vector<std::string> shown = console.lines();
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                            [&](const std::string& line) { return line.find(drop + ": ") != std::string::npos; }),
              1)
        << ::testing::PrintToString(shown);
    // Synced through its disk, not left as a folder nothing could flush.
    EXPECT_GT(Nuvaro::Util::diskFlushesForTesting(), flushes);
    EXPECT_TRUE(toldSyncedThroughItsDisk(shown, drop)) << ::testing::PrintToString(shown);
}

// Regression: a drop folder at the top of its disk (here a FUSE folder that
// refuses to be read, root too) was synced through a folder above it on
// that disk; there is none, so nothing was flushed and the user was told
// the downloads may not last through a power cut. The file the run placed
// there is on that disk: the disk is flushed through it, and the rows go.
TEST_F(NetworkFolder, ADropFolderAtTheTopOfItsDiskIsFlushedThroughTheDownloadedFile) {
    JobDir pair = dir("net");
    pair.putServer("drop/x.txt", "there before", -7200);
    storeJob(pair);
    CloudSyncTest::PowerCutMount disk(m_tmp / "drop-disk", pair.localPath("drop"));
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    ASSERT_EQ(runJob(pair).downloaded, 1);
    disk.refuseReading({""});
    pair.putServer("drop/y.txt", "dropped by a colleague", -60);
    CloudSyncTest::ConsoleLines console;
    const std::size_t flushes = Nuvaro::Util::diskFlushesForTesting();

    EXPECT_EQ(runJob(pair).downloaded, 1);

    EXPECT_EQ(pair.localContent("drop/y.txt"), "dropped by a colleague");
    EXPECT_TRUE(row(pair, "drop/y.txt"));
    EXPECT_EQ(Nuvaro::Util::diskFlushesForTesting(), flushes + 1);
    EXPECT_TRUE(toldSyncedThroughItsDisk(console.lines(), pair.localPath("drop")))
        << ::testing::PrintToString(console.lines());
    disk.refuseReading({});
}

TEST_F(NetworkFolder, CreateRemoteBaseFolderFailsWhenTheLocalFolderCannotBeMade) {
    JobDir pair = dir("net");
    pair.putServer("a.txt", "alpha", -3600);
    m_tmp.write("blocker", "a file where a folder would go");
    pair.local = m_tmp / "blocker/net"; // making it throws
    storeJob(pair);

    EXPECT_EQ(total(runJob(pair)), 0);

    EXPECT_TRUE(server.requests("/core/getfilelist").empty());
    EXPECT_EQ(lastRun(pair), "");
}

TEST_F(NetworkFolder, DownloadOKRecordsTheDownloadedFile) {
    m_settings["checkcrc"] = "1";
    m_settings["checkmodtime"] = "1";
    JobDir pair = dir("net");
    pair.putServer("a.txt", "alpha", -3600);
    storeJob(pair);

    runJob(pair);

    auto stored = row(pair, "a.txt");
    ASSERT_TRUE(stored);
    std::string crc;
    ASSERT_TRUE(Nuvaro::Util::getFileCRC(pair.localPath("a.txt"), crc, 0, 5));
    EXPECT_EQ(stored->fileCrc, crc);
    EXPECT_EQ(stored->fileMod,
              Poco::DateTimeFormatter::format(wholeSecond(-3600), Poco::DateTimeFormat::SORTABLE_FORMAT));

    // With checksums on, a same-size edit within the same second is found too.
    pair.writeLocal("a.txt", "ALPHA", -3600);
    EXPECT_EQ(runJob(pair).uploaded, 1);
    EXPECT_EQ(pair.serverContent("a.txt"), "ALPHA");
}

TEST_F(NetworkFolder, FailedOrEmptyListingOfASubfolderDeletesNothing) {
    struct Case {
        const char* what;
        std::function<void(const JobDir&)> arrange;
        bool filesStay;
        const char* errorEntry;
    };
    VaultpineTestServer* srv = &server;
    auto secondListing = [](TestFault fault) {
        fault.skip = 1; // the job's own folder is listed first, then sub
        fault.times = 1;
        return fault;
    };
    std::vector<Case> cases = {
        {"the listing fails",
         [srv, secondListing](const JobDir&) {
             srv->addFault(secondListing(TestFault::withStatus("/core/getfilelist", 500)));
         },
         true, "Failed: "},
        {"the listing comes back empty while the files are there",
         [srv, secondListing](const JobDir&) {
             srv->addFault(secondListing(TestFault::withBody(
                 "/core/getfilelist", "<?xml version=\"1.0\"?><entries><meta><total>0</total></meta></entries>")));
         },
         true, "Remote folder listing is empty but its items still exist"},
        {"the server really emptied the folder",
         [srv](const JobDir& d) { ASSERT_TRUE(srv->removeItem("user1", d.remotePath("sub/b.txt"))); }, false,
         nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = synced("case" + std::to_string(i));
        m_db->activityDeleteAll();
        c.arrange(pair);

        runJob(pair);
        server.clearFaults();

        EXPECT_EQ(pair.onDisk("sub/b.txt"), c.filesStay);
        EXPECT_EQ(static_cast<bool>(row(pair, "sub/b.txt")), c.filesStay);
        EXPECT_TRUE(pair.onDisk("sub"));
        if (c.errorEntry) {
            EXPECT_TRUE(contains(activities(FSActivity::TypeError), c.errorEntry));
        } else {
            EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
        }
    }
}

TEST_F(NetworkFolder, ServerPathsLeadingOutOfTheJobFolderAreRefused) {
    JobDir pair = dir("net");
    server.putFile(kUser, "/user1/other/escape.txt", "evil", wholeSecond(-60));
    storeJob(pair);
    auto entry = [](const std::string& path, const std::string& name) {
        return "<entry><path>" + path + "</path><dirpath>/user1/net/</dirpath><name>" + name +
               "</name><type>file</type><fullsize>4</fullsize><modifiedepoch>1709280000</modifiedepoch></entry>";
    };
    server.addFault(TestFault::withBody("/core/getfilelist",
                                        "<?xml version=\"1.0\"?><entries><meta><total>3</total></meta>" +
                                            entry("/user1/net/../escape.txt", "escape.txt") +
                                            entry("/user1/other/escape.txt", "escape.txt") +
                                            entry("/user1/net//escape.txt", "escape.txt") + "</entries>"));
    CloudSyncTest::LogCapture log({"OfflineJobActivity"});

    runJob(pair);

    EXPECT_EQ(tree(pair.local), std::vector<std::string>{});
    EXPECT_FALSE(Poco::File(m_tmp / "escape.txt").exists());
    EXPECT_FALSE(Poco::File(m_tmp / "neter").exists());
    EXPECT_TRUE(log.contains("Refusing server path outside the job folder: /user1/net/../escape.txt"));
    EXPECT_TRUE(log.contains("Refusing server path outside the job folder: /user1/other/escape.txt"));
    EXPECT_TRUE(server.requests("/core/downloadfile").empty());
}

TEST_F(NetworkFolder, NothingIsWrittenThroughALinkInTheJobFolder) {
    JobDir pair = synced("net", true);
    Poco::File(m_tmp / "outside").createDirectories();
    ASSERT_EQ(::symlink((m_tmp / "outside").c_str(), pair.localPath("linked").c_str()), 0);
    pair.putServer("linked/x.txt", "through the link", -60);

    runJob(pair);

    EXPECT_EQ(tree(m_tmp / "outside"), std::vector<std::string>{});
    EXPECT_EQ(pair.serverContent("linked/x.txt"), "through the link");
}

TEST_F(NetworkFolder, AJobFolderThatIsALinkWorksLikeAFolder) {
    JobDir pair = dir("net");
    pair.putServer("a.txt", "alpha", -7200);
    pair.putServer("b.txt", "bravo", -7200);
    Poco::File(m_tmp / "real").createDirectories();
    ASSERT_EQ(::symlink((m_tmp / "real").c_str(), pair.local.c_str()), 0);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);

    EXPECT_EQ(runJob(pair).downloaded, 2);
    EXPECT_EQ(CloudSyncTest::TempFolder::read(m_tmp / "real/a.txt"), "alpha");

    Poco::File(pair.localPath("a.txt")).remove();
    pair.writeLocal("c.txt", "charlie", -60);
    OfflineJobActivity::Counts counts = runJob(pair);
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_EQ(counts.uploaded, 1);
    EXPECT_FALSE(pair.onServer("a.txt"));
    EXPECT_EQ(pair.serverContent("c.txt"), "charlie");
}

TEST_F(NetworkFolder, SpecialFilesInTheJobFolderAreSkipped) {
    JobDir pair = synced("net");
    ASSERT_EQ(::mkfifo(pair.localPath("pipe").c_str(), 0600), 0);
    pair.writeLocal("plain.txt", "plain", -60);

    OfflineJobActivity::Counts counts = runJob(pair); // a FIFO that was opened would block here

    EXPECT_EQ(counts.uploaded, 1);
    EXPECT_FALSE(pair.onServer("pipe"));
    EXPECT_EQ(pair.serverContent("plain.txt"), "plain");
}

TEST_F(NetworkFolder, FilesAbove20MiBGoUpInPieces) {
    struct Case {
        Poco::Int64 size;
        std::vector<std::string> offsets;
    } cases[] = {
        {20971520, {""}},
        {20971521, {"0", "10485760", "20971520"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        JobDir pair = dir("big" + std::to_string(c.size));
        storeJob(pair);
        pair.writeLocal("big.bin", "", -60);
        ASSERT_EQ(::truncate(pair.localPath("big.bin").c_str(), c.size), 0);
        Poco::File(pair.localPath("big.bin")).setLastModified(wholeSecond(-60));
        server.clearRequests();

        EXPECT_EQ(runJob(pair).uploaded, 1);

        std::vector<std::string> offsets;
        for (const RecordedRequest& sent : server.requests("/upload"))
            offsets.push_back(sent.queryField("offset"));
        EXPECT_EQ(offsets, c.offsets);
        auto stored = server.item(kUser, pair.remotePath("big.bin"));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->size, c.size);
        EXPECT_EQ(total(runJob(pair)), 0);
    }
}

TEST_F(NetworkFolder, KillEndsTheRunBetweenItemsWithoutStampingIt) {
    JobDir pair = dir("net");
    for (int i = 0; i < 6; ++i)
        pair.putServer("f" + std::to_string(i) + ".txt", "content", -3600);
    storeJob(pair);
    m_settings["maxthreads"] = "1";
    server.addFault(TestFault::withDelay("/core/downloadfile", 300));
    boost::shared_ptr<FOOfflineJobData> job = m_db->getFOJobRecord(pair.local);
    OfflineJobActivity activity(settingsList(), *job, m_db, false);

    activity.activity().start();
    ASSERT_TRUE(server.waitForRequests("/core/downloadfile", 1, 10000));
    activity.killJob();
    EXPECT_NO_THROW(activity.activity().wait(10000));

    EXPECT_TRUE(activity.isDone());
    EXPECT_LT(activity.counts().downloaded, 6);
    EXPECT_EQ(lastRun(pair), "");
}

TEST_F(NetworkFolder, StopDuringASlowDownloadEndsWithinSecondsAndLeavesNothingBehind) {
    JobDir pair = synced("net");
    const std::string big(2000000, 'x'); // 40 s at 50 kB/s
    pair.putServer("big.bin", big, -60);
    std::unique_ptr<OfflineJobActivity> running = startSlowDownload(pair, 50000);
    ASSERT_TRUE(running);
    OfflineJobActivity& activity = *running;
    const auto stopped = std::chrono::steady_clock::now();
    activity.killJob();
    EXPECT_NO_THROW(activity.activity().wait(15000));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(15));

    EXPECT_TRUE(activity.isDone());
    EXPECT_EQ(tree(pair.local), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
    server.clearFaults();
    EXPECT_EQ(runJob(pair).downloaded, 1);
    EXPECT_TRUE(pair.localContent("big.bin") == big);
}

// A server that holds its reply for a minute, in each phase of a run: the
// kill ends the run within seconds, as a stop (no error entry, the files as
// they were), and the next run does what was left.
TEST_F(NetworkFolder, KillEndsARunWhoseRequestTheServerHoldsWithinSeconds) {
    struct Case {
        const char* what;
        const char* path;
        std::function<void(const JobDir&)> change;
        std::function<void(const JobDir&)> done;
    };
    const Case cases[] = {
        {"listing", "/core/getfilelist", [](const JobDir&) {},
         [](const JobDir& pair) { EXPECT_EQ(pair.localContent("a.txt"), "alpha"); }},
        {"download", "/core/downloadfile", [](const JobDir& pair) { pair.putServer("new.txt", "from the server", -60); },
         [](const JobDir& pair) { EXPECT_EQ(pair.localContent("new.txt"), "from the server"); }},
        {"upload", "/upload", [](const JobDir& pair) { pair.writeLocal("mine.txt", "from this device", -60); },
         [](const JobDir& pair) { EXPECT_EQ(pair.serverContent("mine.txt"), "from this device"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobDir pair = synced(std::string("held-") + c.what);
        c.change(pair);
        const std::string lastRunBefore = lastRun(pair);
        m_db->activityDeleteAll();
        const int held = server.addFault(TestFault::withDelay(c.path, 60000));
        boost::shared_ptr<FOOfflineJobData> job = m_db->getFOJobRecord(pair.local);
        OfflineJobActivity activity(settingsList(), *job, m_db, false);
        activity.activity().start();
        ASSERT_TRUE(waitUntil([&] { return server.requestsInFlight(c.path) > 0; }, 20000));
        const auto stopped = std::chrono::steady_clock::now();
        activity.killJob();
        EXPECT_NO_THROW(activity.activity().wait(10000));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
        EXPECT_TRUE(activity.isDone());
        EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
        EXPECT_EQ(pair.localContent("a.txt"), "alpha");
        EXPECT_EQ(lastRun(pair), lastRunBefore);

        server.removeFault(held);
        runJob(pair);
        c.done(pair);
    }
}

// A job's first run stopped at one request or another, as a stop of the
// program just after its start stops it (the test server stops the run just
// before it answers that request): the run is not stamped as done, each row
// it leaves names a file it placed, with that file's bytes, and the next run
// places every server file with its bytes. A row of a file the stopped run
// never placed would read as a file the user removed here, which the next
// run deletes on the server (remote delete on) instead of bringing it down.
// Regression: a run woken by a request the stop had cut short, before the
// stop flag was up, went on past the work it could no longer do (a transfer
// slot not logged in, a listing not read) and stamped its last run.
TEST_F(NetworkFolder, AFirstRunStoppedAtAnyRequestStampsNothingAndRowsOnlyFilesItPlaced) {
    struct Case {
        const char* moment;
        const char* path; // the request the run is stopped at
        int skip;         // requests of that path let through before it
    };
    const Case cases[] = {
        {"logging in", "/core/loginguest", 0},
        {"listing the server folder", "/core/getfilelist", 0},
        {"logging its transfer slot in", "/core/loginguest", 1},
        {"asking for the first download", "/core/downloadfile", 0},
        {"fetching the first download's bytes", "/download/*", 0},
        {"asking for the second download, the first one placed", "/core/downloadfile", 1},
    };
    // One transfer at a time: the second download is asked for only once
    // the first one has been placed.
    m_settings["maxthreads"] = "1";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        JobDir pair = dir("stopped" + std::to_string(n++));
        pair.putServer("first.txt", "first", -60);
        pair.putServer("second.txt", "second", -60);
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
        boost::shared_ptr<FOOfflineJobData> job = m_db->getFOJobRecord(pair.local);
        OfflineJobActivity activity(settingsList(), *job, m_db, false);
        // The stop, once it has cut the run's requests, waits for the run's
        // end: a run woken by the cut must find itself stopped.
        activity.afterRequestsCutForTesting = [&] { waitUntil([&] { return activity.isDone(); }, 5000); };
        std::atomic<bool> stopped{false};
        TestFault stop = TestFault::withAction(c.path, [&] {
            if (!stopped.exchange(true))
                activity.killJob();
        });
        stop.skip = c.skip;
        const int fault = server.addFault(stop);

        activity.activity().start();
        EXPECT_NO_THROW(activity.activity().wait(20000));
        server.removeFault(fault);
        ASSERT_TRUE(stopped.load());
        EXPECT_TRUE(activity.isDone());
        EXPECT_EQ(lastRun(pair), "");
        std::map<std::string, boost::shared_ptr<FOOfflineEntry>> rows;
        std::multimap<std::string, std::string> names;
        ASSERT_TRUE(m_db->getFOCachedFullPathList(rows, names));
        for (const auto& stored : rows) {
            if (stored.second->localLinkPath != pair.local || stored.second->type != FOOfflineEntry::TYPE_FILE)
                continue;
            const std::string name = stored.second->name;
            EXPECT_EQ(pair.localContent(name), pair.serverContent(name)) << "a row of a file not placed: " << name;
        }

        runJob(pair);
        EXPECT_EQ(pair.localContent("first.txt"), "first");
        EXPECT_EQ(pair.localContent("second.txt"), "second");
        EXPECT_TRUE(row(pair, "first.txt"));
        EXPECT_TRUE(row(pair, "second.txt"));
        EXPECT_EQ(pair.serverContent("first.txt"), "first");
        EXPECT_EQ(pair.serverContent("second.txt"), "second");
    }
}

TEST_F(NetworkFolder, ALocalEditDuringADownloadIsNotOverwritten) {
    JobDir pair = synced("net");
    const std::string big(500000, 'x'); // 5 s at 100 kB/s
    pair.putServer("a.txt", big, -60);
    std::unique_ptr<OfflineJobActivity> running = startSlowDownload(pair, 100000);
    ASSERT_TRUE(running);
    OfflineJobActivity& activity = *running;
    pair.writeLocal("a.txt", "edited while the server's copy came down", -30);
    EXPECT_NO_THROW(activity.activity().wait(60000));

    EXPECT_EQ(pair.localContent("a.txt"), "edited while the server's copy came down");
    EXPECT_EQ(tree(pair.local), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
    EXPECT_TRUE(contains(activities(FSActivity::TypeError), "Local file changed during download"));
    EXPECT_TRUE(pair.serverContent("a.txt") == big); // the local edit did not go over it either
    // The next run sees both sides changed: the server's copy comes down beside it.
    server.clearFaults();
    EXPECT_EQ(runJob(pair).conflicts, 1);
    EXPECT_EQ(pair.localContent("a.txt"), "edited while the server's copy came down");
    EXPECT_TRUE(pair.localContent("Conflict_a.txt") == big);
    EXPECT_TRUE(pair.serverContent("a.txt") == big);
}

// Whatever the umask, a download is its owner's only while it comes down
// (another user can neither read it nor change it before it is placed);
// placed, a new file has the usual mode (0666 narrowed by the umask) and a
// replaced one keeps its own.
TEST_F(NetworkFolder, DownloadsArePrivateUntilPlacedAndThenGetTheUsualMode) {
    CloudSyncTest::UmaskScope open(0);
    JobDir pair = synced("net");
    ASSERT_EQ(::chmod(pair.localPath("a.txt").c_str(), 0640), 0);
    pair.putServer("a.txt", "alpha, changed on the server", -60);
    const std::string big(100000, 'b'); // 1 s at 100 kB/s
    pair.putServer("big.bin", big, -60);
    std::unique_ptr<OfflineJobActivity> running = startSlowDownload(pair, 100000);
    ASSERT_TRUE(running);
    // The modes of the files the bodies were written to, seen beside the
    // targets while they filled, each with a file that had it (one renamed
    // between the listing and the look counts for nothing). Once whole, such
    // a file is renamed to NAME.<pid>-<n>.tmp.part, which takes the target's
    // mode just before its own rename onto the target.
    std::map<int, std::string> seen;
    EXPECT_TRUE(waitUntil(
        [&] {
            std::vector<std::string> names;
            Poco::File(pair.local).list(names);
            for (const std::string& name : names) {
                const int mode = CloudSyncTest::modeOf(pair.localPath(name));
                if (name.find(".tmp.part.") != std::string::npos && mode != -1)
                    seen[mode] = name;
            }
            return running->isDone();
        },
        20000));
    EXPECT_NO_THROW(running->activity().wait(10000));

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.begin()->first, 0600) << seen.begin()->second;
    EXPECT_EQ(seen.rbegin()->first, 0600) << seen.rbegin()->second;
    EXPECT_EQ(pair.localContent("a.txt"), "alpha, changed on the server");
    EXPECT_EQ(CloudSyncTest::modeOf(pair.localPath("a.txt")), 0640);
    EXPECT_TRUE(pair.localContent("big.bin") == big);
    EXPECT_EQ(CloudSyncTest::modeOf(pair.localPath("big.bin")), 0666);
    EXPECT_EQ(tree(pair.local), (std::vector<std::string>{"a.txt", "big.bin", "sub", "sub/b.txt"}));
}

TEST_F(NetworkFolder, TemporaryFilesLeftByAKilledProcessAreRemovedAtTheNextRun) {
    JobDir pair = synced("net");
    // A process that was killed while downloading: it made its temporary
    // files as every download does, and is gone.
    int names[2];
    ASSERT_EQ(::pipe(names), 0);
    const std::string top = pair.localPath("a.txt");
    const std::string below = pair.localPath("sub/b.txt");
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        for (const std::string* target : {&top, &below}) {
            const std::string name = Nuvaro::NuvaroConnector::temporaryNameFor(*target);
            const int file = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644);
            if (file < 0 || ::write(file, "partial", 7) != 7 || ::write(names[1], name.c_str(), name.size() + 1) < 0)
                ::_exit(1);
            ::close(file);
        }
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_EQ(status, 0);
    ::close(names[1]);
    char buffer[2048] = {};
    ASSERT_GT(::read(names[0], buffer, sizeof(buffer) - 1), 0);
    ::close(names[0]);
    const std::string leftTop = buffer;
    const std::string leftBelow = buffer + leftTop.size() + 1;
    ASSERT_TRUE(Poco::File(leftTop).exists());
    ASSERT_TRUE(Poco::File(leftBelow).exists());
    // A download of this (running) process, and names that only look alike.
    const std::string running = Nuvaro::NuvaroConnector::temporaryNameFor(top);
    pair.writeLocal(running.substr(pair.local.size() + 1), "in progress", -60);
    const std::vector<std::string> lookalikes = {"a.txt.part", "x.tmp.part",
                                                 "a.txt." + std::to_string(killed) + ".tmp.part"};
    for (const std::string& name : lookalikes)
        pair.writeLocal(name, "mine", -60);

    runJob(pair);

    EXPECT_FALSE(Poco::File(leftTop).exists());
    EXPECT_FALSE(Poco::File(leftBelow).exists());
    EXPECT_EQ(CloudSyncTest::TempFolder::read(running), "in progress");
    EXPECT_FALSE(pair.onServer(running.substr(pair.local.size() + 1)));
    for (const std::string& name : lookalikes) {
        EXPECT_EQ(pair.localContent(name), "mine") << name;
        EXPECT_EQ(pair.serverContent(name), "mine") << name;
    }
}

TEST_F(NetworkFolder, EventsTellThePhasesAndTheSummary) {
    JobDir pair = dir("net");
    pair.putServer("a.txt", "alpha", -3600);
    storeJob(pair);
    CloudSyncTest::EventRecorder events({1, 2});

    runJob(pair, true);

    typedef CloudSyncTest::EventRecorder::Event Event;
    std::vector<Event> seen = events.events();
    auto has = [&seen](const Event& event) { return std::find(seen.begin(), seen.end(), event) != seen.end(); };
    EXPECT_TRUE(has(Event{0, "Network Folder: Checking..", 100}));
    EXPECT_TRUE(has(Event{3, "Checking..", 100}));
    EXPECT_TRUE(has(Event{0, "Network Folder: Processing", 1}));
    EXPECT_TRUE(has(Event{3, "Completed", 0}));
    EXPECT_TRUE(has(Event{4, "Completed Folder: net 1 files downloaded", 0}));
    EXPECT_EQ(seen.back(), (Event{16, "", 0}));

    // A user-initiated run with nothing to do still tells the user it ended.
    CloudSyncTest::EventRecorder quiet({0, 1, 2, 3, 16});
    runJob(pair, true);
    EXPECT_EQ(quiet.events(), (std::vector<Event>{Event{4, "Completed Folder: net", 0}}));
}

// A refused login is logged with the jobs' own line and event 7, a timed-out
// device session with its line and event 8; any other failure is only a
// failed connection. The run ends before its first step either way.
TEST_F(NetworkFolder, AFailedLoginIsReportedByWhatRefusedIt) {
    struct Case {
        const char* name;
        std::function<void(TestAccount&)> account;
        std::map<std::string, std::string> settings;
        const char* line;
        int event; // 0: neither 7 nor 8
    };
    const char* refused = "Authentication Failed or Bad 2FA code or Bad Device Auth Code";
    const Case cases[] = {
        {"wrong password", [](TestAccount& a) { a.password = "changed"; }, {}, refused, 7},
        {"two-factor code asked", [](TestAccount& a) { a.twoFactorCode = "123456"; }, {}, refused, 7},
        {"device code refused", [](TestAccount& a) { a.deviceCode = "dev-ok"; },
         {{"loginmode", "1"}, {"devauthcode", "dev-wrong"}}, refused, 7},
        {"device session timed out",
         [](TestAccount& a) {
             a.deviceCode = "dev-old";
             a.deviceCodeExpired = true;
         },
         {{"loginmode", "1"}, {"devauthcode", "dev-old"}}, "Device Auth Code Session Timeout", 8},
        {"no password to send", [](TestAccount&) {}, {{"password", ""}}, "Failed Connection", 0},
    };
    JobDir pair = dir("net");
    pair.putServer("a.txt", "alpha", -3600);
    storeJob(pair);
    const std::map<std::string, std::string> original = m_settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAccount changed;
        changed.userId = kUser;
        changed.password = "pass1";
        c.account(changed);
        server.addAccount(changed);
        m_settings = original;
        for (const auto& setting : c.settings)
            m_settings[setting.first] = setting.second;
        CloudSyncTest::LogCapture log({""});
        CloudSyncTest::EventRecorder events;

        runJob(pair);

        EXPECT_TRUE(log.contains(c.line)) << log.dump();
        std::vector<int> loginEvents;
        for (const auto& event : events.events())
            if (std::get<0>(event) == 7 || std::get<0>(event) == 8)
                loginEvents.push_back(std::get<0>(event));
        EXPECT_EQ(loginEvents, c.event == 0 ? std::vector<int>{} : std::vector<int>{c.event});
        EXPECT_FALSE(pair.onDisk("a.txt"));
        EXPECT_EQ(lastRun(pair), "");
    }
}

} // namespace
} // namespace OfflineTest
