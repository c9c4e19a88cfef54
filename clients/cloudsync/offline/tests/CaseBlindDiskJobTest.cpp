// Network-folder jobs whose folder lies on a disk that ignores letter case
// (a real exFAT disk: ExfatDisk.h). There a look for "report.txt" finds
// "Report.txt"; the job still acts only on the entry of the very name: a
// rename in letter case is the old name deleted and a new file, a case twin
// is another file, and what the disk cannot hold side by side is left out,
// nothing written over. The checks read the names as the folder holds them
// (a look by path would answer for the twin too).
//
// The same disk refuses some names outright (exFAT takes no ":" or "?";
// exfat-fuse answers "no such file" when one is created): such a server
// file stays on the server, is told once, and is not fetched again until
// its server version or the job's disk changes.

#include "OfflineJobFixture.h"

#include "ConsoleLines.h"
#include "ExfatDisk.h"
#include "FOJobMark.h"
#include "FSActivity.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace OfflineTest {
namespace {

using Nuvaro::Sync::FSActivity;

// A run whose readings of its local folders the tests count.
class CountingRun : public OfflineJobActivity {
public:
    using OfflineJobActivity::OfflineJobActivity;
    using OfflineJobActivity::localFolderReadings;
};

class CaseBlindDisk : public JobTest {
protected:
    // A pair whose local folder lies on the disk.
    JobDir onDisk(const CloudSyncTest::ExfatDisk& disk, const std::string& name) {
        JobDir made{&server, "/user1/" + name, disk.path() + "/" + name};
        EXPECT_TRUE(server.makeFolder(kUser, made.remote));
        return made;
    }

    // The names the folder `rel` of the pair holds, as stored (the jobs'
    // marks left out), sorted.
    static std::vector<std::string> names(const JobDir& pair, const std::string& rel = "") {
        std::vector<std::string> found;
        const std::string folder = pair.localPath(rel);
        if (!Poco::File(folder).exists())
            return found;
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
            if (!Nuvaro::Sync::FOIsJobMarkName(it.name()))
                found.push_back(it.name());
        std::sort(found.begin(), found.end());
        return found;
    }

    // The bytes of the local file `rel` as a look by its path finds it;
    // "<absent>" when none opens.
    static std::string content(const JobDir& pair, const std::string& rel) {
        std::ifstream in(pair.localPath(rel), std::ios::binary);
        if (!in)
            return "<absent>";
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The server names in the pair's folder `rel`, sorted.
    std::vector<std::string> serverNames(const JobDir& pair, const std::string& rel = "") {
        std::vector<std::string> found;
        for (const auto& item : server.children(kUser, pair.remotePath(rel)))
            if (!Nuvaro::Sync::FOIsJobMarkName(item.name))
                found.push_back(item.name);
        std::sort(found.begin(), found.end());
        return found;
    }

    // A case-only rename on the disk (from and to relative to the pair).
    static void renameLocal(const JobDir& pair, const std::string& from, const std::string& to) {
        ASSERT_EQ(std::rename(pair.localPath(from).c_str(), pair.localPath(to).c_str()), 0) << from << " -> " << to;
    }

    // The downloads the server was asked for since its requests were last
    // cleared.
    std::size_t downloads() { return server.requests("/core/downloadfile").size(); }

    // The console lines that name `text`.
    static std::size_t told(CloudSyncTest::ConsoleLines& console, const std::string& text) {
        const std::vector<std::string> lines = console.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

// The user renames report.txt to Report.txt while the client is stopped and
// the server deletes report.txt: the next run keeps Report.txt (it is not
// the file of report.txt's row) and sends it up as a new file. Before, the
// disk's look found Report.txt for the row, found it unchanged and removed
// it: gone on both sides. A later run is quiet; another device on an
// ordinary disk gets Report.txt; renamed back, the server ends with
// report.txt alone, and so does that device.
TEST_F(CaseBlindDisk, AServerDeletionSparesTheFileRenamedInLetterCaseAndItReachesTheServer) {
    CloudSyncTest::ExfatDisk disk(m_tmp / "exfat");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    JobDir pair = onDisk(disk, "net");
    pair.putServer("report.txt", "the report", -7200);
    pair.putServer("keep.txt", "kept", -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    runJob(pair);
    ASSERT_EQ(names(pair), (std::vector<std::string>{"keep.txt", "report.txt"}));
    renameLocal(pair, "report.txt", "Report.txt");
    ASSERT_TRUE(server.removeItem(kUser, pair.remotePath("report.txt")));
    {
        CloudSyncTest::LogCapture log({"OfflineJobActivity"});

        runJob(pair);

        EXPECT_EQ(names(pair), (std::vector<std::string>{"Report.txt", "keep.txt"}));
        EXPECT_EQ(content(pair, "Report.txt"), "the report");
        EXPECT_EQ(serverNames(pair), (std::vector<std::string>{"Report.txt", "keep.txt"}));
        EXPECT_EQ(pair.serverContent("Report.txt"), "the report");
        EXPECT_TRUE(log.contains("Failed finding item for delete.. maybe case changed.. " +
                                 pair.localPath("report.txt")))
            << log.dump();
    }
    {
        CloudSyncTest::LogCapture later({"OfflineJobActivity"});
        EXPECT_EQ(total(runJob(pair)), 0);
        EXPECT_EQ(errorLines(later), 0) << later.dump();
        EXPECT_EQ(names(pair), (std::vector<std::string>{"Report.txt", "keep.txt"}));
        EXPECT_EQ(serverNames(pair), (std::vector<std::string>{"Report.txt", "keep.txt"}));
    }

    JobDir device{&server, pair.remote, m_tmp / "device2"};
    storeJob(device, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    runJob(device);
    EXPECT_EQ(names(device), (std::vector<std::string>{"Report.txt", "keep.txt"}));
    EXPECT_EQ(content(device, "Report.txt"), "the report");

    renameLocal(pair, "Report.txt", "report.txt");
    runJob(pair);
    EXPECT_EQ(names(pair), (std::vector<std::string>{"keep.txt", "report.txt"}));
    EXPECT_EQ(content(pair, "report.txt"), "the report");
    EXPECT_EQ(serverNames(pair), (std::vector<std::string>{"keep.txt", "report.txt"}));
    runJob(device);
    EXPECT_EQ(names(device), (std::vector<std::string>{"keep.txt", "report.txt"}));
    EXPECT_EQ(content(device, "report.txt"), "the report");
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
}

// Renames in letter case on the disk against what the server did meanwhile,
// each on a pair of its own (report.txt and docs/a.txt synchronised once).
// After one run and again after a later one, nothing of the user's is
// written over or removed, and each side holds what the case expects.
TEST_F(CaseBlindDisk, RenamesInLetterCaseAreANewNameAndNothingIsWrittenOverThem) {
    CloudSyncTest::ExfatDisk disk(m_tmp / "exfat");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        bool remoteDelete;
        std::function<void(const JobDir&)> change;
        std::function<void(const JobDir&)> check;
        // The error entries each run leaves.
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"a file renamed here, unchanged on the server: the old name goes there, the new one goes up", true,
         [](const JobDir& d) { renameLocal(d, "report.txt", "Report.txt"); },
         [this](const JobDir& d) {
             EXPECT_EQ(names(d), (Names{"Report.txt", "docs"}));
             EXPECT_EQ(content(d, "Report.txt"), "the report");
             EXPECT_EQ(serverNames(d), (Names{"Report.txt", "docs"}));
             EXPECT_EQ(d.serverContent("Report.txt"), "the report");
         },
         {}},
        {"a file renamed here, changed on the server: the server's version is not written over it", true,
         [](const JobDir& d) {
             renameLocal(d, "report.txt", "Report.txt");
             d.putServer("report.txt", "the newer report", -60);
         },
         [this](const JobDir& d) {
             EXPECT_EQ(names(d), (Names{"Report.txt", "docs"}));
             EXPECT_EQ(content(d, "Report.txt"), "the report");
             EXPECT_EQ(serverNames(d), (Names{"Report.txt", "docs", "report.txt"}));
             EXPECT_EQ(d.serverContent("report.txt"), "the newer report");
             EXPECT_EQ(d.serverContent("Report.txt"), "the report");
         },
         {}},
        {"a folder renamed here, deleted on the server: nothing in it is removed, it goes up", false,
         [this](const JobDir& d) {
             renameLocal(d, "docs", "Docs");
             ASSERT_TRUE(server.removeItem(kUser, d.remotePath("docs")));
         },
         [this](const JobDir& d) {
             EXPECT_EQ(names(d), (Names{"Docs", "report.txt"}));
             EXPECT_EQ(content(d, "Docs/a.txt"), "alpha");
             EXPECT_EQ(serverNames(d), (Names{"Docs", "report.txt"}));
             EXPECT_EQ(d.serverContent("Docs/a.txt"), "alpha");
         },
         {}},
        {"a folder renamed here, unchanged on the server: the old folder goes there, the new one goes up", true,
         [](const JobDir& d) { renameLocal(d, "docs", "Docs"); },
         [this](const JobDir& d) {
             EXPECT_EQ(names(d), (Names{"Docs", "report.txt"}));
             EXPECT_EQ(names(d, "Docs"), (Names{"a.txt"}));
             EXPECT_EQ(serverNames(d), (Names{"Docs", "report.txt"}));
             EXPECT_EQ(d.serverContent("Docs/a.txt"), "alpha");
         },
         {}},
        {"a folder renamed here, a file added to it on the server: the old folder, which this disk cannot hold "
         "beside the new one, is left out with what it holds",
         false,
         [this](const JobDir& d) {
             renameLocal(d, "docs", "Docs");
             d.putServer("docs/new.txt", "added", -60);
         },
         [this](const JobDir& d) {
             EXPECT_EQ(names(d, "Docs"), (Names{"a.txt"}));
             EXPECT_EQ(content(d, "Docs/a.txt"), "alpha");
             EXPECT_EQ(serverNames(d), (Names{"Docs", "docs", "report.txt"}));
             EXPECT_EQ(serverNames(d, "Docs"), (Names{"a.txt"}));
             EXPECT_EQ(serverNames(d, "docs"), (Names{"a.txt", "new.txt"}));
         },
         {}},
        {"a folder renamed here, its file deleted on the server: the file stays in it and goes up", true,
         [this](const JobDir& d) {
             renameLocal(d, "docs", "Docs");
             ASSERT_TRUE(server.removeItem(kUser, d.remotePath("docs/a.txt")));
         },
         [this](const JobDir& d) {
             EXPECT_EQ(names(d, "Docs"), (Names{"a.txt"}));
             EXPECT_EQ(content(d, "Docs/a.txt"), "alpha");
             EXPECT_EQ(serverNames(d), (Names{"Docs", "report.txt"}));
             EXPECT_EQ(d.serverContent("Docs/a.txt"), "alpha");
         },
         {}},
        {"the job's conflict copy renamed here and edited: the next conflict copy is not written over it", true,
         [this](const JobDir& d) {
             d.writeLocal("report.txt", "my edit", -1800);
             d.putServer("report.txt", "their edit", -1200);
             runJob(d);
             ASSERT_EQ(names(d), (Names{"Conflict_report.txt", "docs", "report.txt"}));
             renameLocal(d, "Conflict_report.txt", "Conflict_Report.txt");
             d.writeLocal("Conflict_Report.txt", "my notes", -600);
             d.putServer("report.txt", "their second edit", -400);
             m_db->activityDeleteAll();
         },
         [this](const JobDir& d) {
             EXPECT_EQ(names(d), (Names{"Conflict_Report.txt", "docs", "report.txt"}));
             EXPECT_EQ(content(d, "Conflict_Report.txt"), "my notes");
             EXPECT_EQ(content(d, "report.txt"), "my edit");
             EXPECT_EQ(d.serverContent("report.txt"), "their second edit");
             EXPECT_EQ(d.serverContent("Conflict_Report.txt"), "my notes");
         },
         {"Conflict copy name in use, not overwriting: "}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = onDisk(disk, "case" + std::to_string(i));
        pair.putServer("report.txt", "the report", -7200);
        pair.putServer("docs/a.txt", "alpha", -7200);
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, c.remoteDelete);
        runJob(pair);
        ASSERT_EQ(names(pair), (Names{"docs", "report.txt"}));
        c.change(pair);
        for (const char* run : {"the run after the change", "a later run"}) {
            SCOPED_TRACE(run);
            m_db->activityDeleteAll();

            runJob(pair);

            c.check(pair);
            const std::vector<std::string> errors = activities(FSActivity::TypeError);
            ASSERT_EQ(errors.size(), c.errors.size()) << (errors.empty() ? "" : errors.front());
            for (std::size_t e = 0; e < errors.size(); ++e)
                EXPECT_EQ(errors[e].compare(0, c.errors[e].size(), c.errors[e]), 0) << errors[e];
        }
    }
}

// A run whose folders lie on a disk that ignores letter case reads each of
// them once for its name checks (the looks prove nothing there), however
// many items it keeps, removes or leaves: one folder of many files costs
// each file the same.
TEST_F(CaseBlindDisk, ARunReadsEachFolderOnceForItsNameChecks) {
    CloudSyncTest::ExfatDisk disk(m_tmp / "exfat");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    JobDir pair = onDisk(disk, "many");
    for (int n = 0; n < 30; ++n) {
        pair.putServer("f" + std::to_string(n) + ".txt", "top " + std::to_string(n), -7200);
        pair.putServer("sub/g" + std::to_string(n) + ".txt", "below " + std::to_string(n), -7200);
    }
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    runJob(pair);
    // The server deletes ten files of each folder; the user renames one of
    // each in letter case.
    for (int n = 0; n < 10; ++n) {
        ASSERT_TRUE(server.removeItem(kUser, pair.remotePath("f" + std::to_string(n) + ".txt")));
        ASSERT_TRUE(server.removeItem(kUser, pair.remotePath("sub/g" + std::to_string(n) + ".txt")));
    }
    renameLocal(pair, "f29.txt", "F29.txt");
    renameLocal(pair, "sub/g29.txt", "sub/G29.txt");
    boost::shared_ptr<FOOfflineJobData> job = m_db->getFOJobRecord(pair.local);
    CountingRun run(settingsList(), *job, m_db, false);

    run.activity().start();
    EXPECT_NO_THROW(run.activity().wait(60000));

    ASSERT_TRUE(run.isDone());
    EXPECT_EQ(names(pair).size(), 21u); // f10 .. F29, and sub
    EXPECT_EQ(names(pair, "sub").size(), 20u);
    EXPECT_EQ(content(pair, "F29.txt"), "top 29");
    EXPECT_EQ(serverNames(pair).size(), 21u);
    EXPECT_EQ(pair.serverContent("sub/G29.txt"), "below 29");
    EXPECT_FALSE(server.item(kUser, pair.remotePath("sub/g29.txt")).has_value());
    // Each folder's reading, and once more before its first deletion on the
    // server.
    EXPECT_EQ(run.localFolderReadings(), 4u);
}

// The server holds two files whose names this disk refuses, beside five
// ordinary ones. The first run brings the ordinary files and tells each
// refused name once (the console, the log and an error entry); later runs
// fetch nothing, tell nothing and send nothing, and the server keeps both
// files as they are. Before, every run downloaded both again only to find
// their names refused.
TEST_F(CaseBlindDisk, ANameTheDiskRefusesIsToldOnceAndNotFetchedAgain) {
    CloudSyncTest::ExfatDisk disk(m_tmp / "exfat");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    JobDir pair = onDisk(disk, "net");
    const std::vector<std::string> refused = {"docs/12:30 notes.txt", "docs/what?.txt"};
    const std::vector<std::string> ordinary = {"a.txt", "b.txt", "docs/c.txt", "docs/d.txt", "more/e.txt"};
    for (const std::string& rel : refused)
        pair.putServer(rel, "made elsewhere: " + rel, -7200);
    for (const std::string& rel : ordinary)
        pair.putServer(rel, rel, -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    CloudSyncTest::ConsoleLines console;

    EXPECT_EQ(runJob(pair).downloaded, 5);

    for (const std::string& rel : ordinary)
        EXPECT_EQ(content(pair, rel), rel);
    EXPECT_EQ(names(pair, "docs"), (std::vector<std::string>{"c.txt", "d.txt"}));
    for (const char* run : {"the second run", "the third run"}) {
        SCOPED_TRACE(run);
        server.clearRequests();
        EXPECT_EQ(total(runJob(pair)), 0);
        EXPECT_EQ(downloads(), 0u);
    }
    EXPECT_EQ(serverNames(pair, "docs"),
              (std::vector<std::string>{"12:30 notes.txt", "c.txt", "d.txt", "what?.txt"}));
    for (const std::string& rel : refused) {
        EXPECT_EQ(pair.serverContent(rel), "made elsewhere: " + rel);
        EXPECT_EQ(told(console, pair.remotePath(rel)), 1u) << rel;
    }
    EXPECT_EQ(told(console, "rename it on the server"), 2u);
    EXPECT_EQ(activities(FSActivity::TypeError).size(), 2u);
}

// A refused name is tried again only for a new server version, or under a
// new name. Each case has a job of its own: run 1 tells the name, run 2 is
// quiet, then the server changes and run 3 tries again, and run 4 is quiet
// again. A name whose refused character lies beyond the part of it that a
// download's temporary name carries is refused only at the last step, the
// rename: it costs one download per server version.
TEST_F(CaseBlindDisk, ARefusedNameIsTriedAgainOnlyWhenTheServerChangesIt) {
    CloudSyncTest::ExfatDisk disk(m_tmp / "exfat");
    if (!disk.usable())
        GTEST_SKIP() << disk.reason();
    const std::string longName = std::string(210, 'm') + "?.txt";
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const JobDir&)> change;
        // Download requests of runs 1 and 3, error entries of run 3.
        std::size_t firstDownloads, laterDownloads, laterErrors;
        // What the job's folder holds at the end.
        std::vector<std::string> local;
    };
    const std::vector<Case> cases = {
        {"a new version: tried once more, and told in the log, not at the console", "12:30 notes.txt",
         [](const JobDir& d) { d.putServer("12:30 notes.txt", "a longer second version", -600); }, 0, 0, 1, {}},
        {"refused at the rename: one download for each version", longName,
         [&](const JobDir& d) { d.putServer(longName, "a longer second version", -600); }, 1, 1, 1, {}},
        {"renamed on the server to a name the disk takes: it comes down", "12:30 notes.txt",
         [this](const JobDir& d) {
             ASSERT_TRUE(server.moveItem(kUser, d.remotePath("12:30 notes.txt"), d.remotePath("12-30 notes.txt")));
         },
         0, 1, 0, {"12-30 notes.txt"}},
    };
    CloudSyncTest::ConsoleLines console;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = onDisk(disk, "net" + std::to_string(i));
        pair.putServer(c.name, "first version", -7200);
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
        m_db->activityDeleteAll();
        server.clearRequests();
        runJob(pair);
        EXPECT_EQ(downloads(), c.firstDownloads);
        EXPECT_EQ(activities(FSActivity::TypeError).size(), 1u);
        server.clearRequests();
        runJob(pair);
        EXPECT_EQ(downloads(), 0u) << "run 2";
        c.change(pair);
        m_db->activityDeleteAll();
        server.clearRequests();
        runJob(pair);
        EXPECT_EQ(downloads(), c.laterDownloads) << "run 3";
        EXPECT_EQ(activities(FSActivity::TypeError).size(), c.laterErrors) << "run 3";
        server.clearRequests();
        EXPECT_EQ(total(runJob(pair)), 0) << "run 4";
        EXPECT_EQ(downloads(), 0u) << "run 4";
        EXPECT_EQ(names(pair), c.local);
        EXPECT_EQ(told(console, pair.remotePath(c.name)), 1u);
        EXPECT_TRUE(pair.onServer(c.local.empty() ? c.name : c.local.front()));
    }
}

// The job's folder moves to a disk that holds the name (the exFAT disk
// gone, the job started afresh on the same path of an ordinary disk): the
// file the exFAT disk refused comes down at once, its server version
// unchanged.
TEST_F(CaseBlindDisk, ARefusedNameComesDownOnceTheJobsDiskHoldsIt) {
    auto disk = std::make_unique<CloudSyncTest::ExfatDisk>(m_tmp / "exfat");
    if (!disk->usable())
        GTEST_SKIP() << disk->reason();
    JobDir pair = onDisk(*disk, "net");
    pair.putServer("what?.txt", "asked", -7200);
    pair.putServer("plain.txt", "plain", -7200);
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    runJob(pair);
    server.clearRequests();
    runJob(pair);
    EXPECT_EQ(downloads(), 0u);
    ASSERT_EQ(names(pair), (std::vector<std::string>{"plain.txt"}));

    disk.reset();
    storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, true);
    runJob(pair);

    EXPECT_EQ(names(pair), (std::vector<std::string>{"plain.txt", "what?.txt"}));
    EXPECT_EQ(content(pair, "what?.txt"), "asked");
}

} // namespace
} // namespace OfflineTest
