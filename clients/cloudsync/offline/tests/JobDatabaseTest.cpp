// What a job's run asks of offline.db, against the test server, seen through
// SQLite's own trace of the job database's connection (StatementTrace): the
// rows of one folder are found through the index of folder and name, never
// by a scan of every job's rows, and the rows a run forgets give their space
// back in one VACUUM at the end of the run, not in one per folder.

#include "OfflineJobFixture.h"

#include "StatementTrace.h"

#include <Poco/File.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OfflineTest {
namespace {

using CloudSyncTest::StatementTrace;

class JobDatabase : public JobTest {
protected:
    void SetUp() override {
        // Before the fixture opens offline.db: its connection is traced.
        m_trace.reset(new StatementTrace(m_tmp / "offline.db"));
        JobTest::SetUp();
    }
    void TearDown() override {
        JobTest::TearDown();
        m_trace.reset();
    }

    // A network folder's pair whose server folder holds keep.txt, the
    // folders d0 to d<folders - 1> (each with a.txt and deep/b.txt) and the
    // empty folder "empty", synchronised once.
    JobDir syncedWithFolders(const std::string& name, int folders, bool remoteDelete) {
        JobDir pair = dir(name);
        pair.putServer("keep.txt", "kept", -7200);
        for (int n = 0; n < folders; ++n) {
            pair.putServer(folder(n) + "/a.txt", "alpha", -7200);
            pair.putServer(folder(n) + "/deep/b.txt", "bravo", -7200);
        }
        EXPECT_TRUE(server.makeFolder(kUser, pair.remotePath("empty")));
        storeJob(pair, FOOfflineJobData::TYPE_NETWORK_FOLDER, remoteDelete);
        runJob(pair);
        EXPECT_EQ(pair.localContent(folder(folders - 1) + "/deep/b.txt"), "bravo");
        return pair;
    }
    static std::string folder(int n) { return "d" + std::to_string(n); }

    // The statements of the run that find rows by their folder (a WHERE on
    // PARENT) among those ended since `mark`.
    std::vector<StatementTrace::Statement> byFolder(std::size_t mark) const {
        std::vector<StatementTrace::Statement> found;
        for (const StatementTrace::Statement& statement : m_trace->statements(mark))
            if (statement.sql.find("WHERE PARENT") != std::string::npos)
                found.push_back(statement);
        return found;
    }

    std::unique_ptr<StatementTrace> m_trace;
};

// A backup's upload asks for the case twins of its file's name (a twin gone
// from the disk loses its row), a network folder's run for the rows of each
// folder it lists, and each folder it forgets drops the rows below it: each
// reads the rows it needs through the index, not the whole table, so one
// more file costs the same in a folder of any size.
TEST_F(JobDatabase, LookupsOfOneFoldersRowsReadNoWholeTable) {
    JobDir backup{&server, "/user1/backup", m_tmp / "backup"};
    const int kFiles = 12;
    for (int n = 0; n < kFiles; ++n)
        backup.writeLocal("f" + std::to_string(n) + ".txt", "file " + std::to_string(n), -60);
    storeJob(backup, FOOfflineJobData::TYPE_BACKUP);
    std::size_t mark = m_trace->size();

    EXPECT_EQ(runJob(backup).uploaded, kFiles);

    std::vector<StatementTrace::Statement> lookups = byFolder(mark);
    EXPECT_EQ(static_cast<int>(lookups.size()), kFiles); // one per uploaded file
    for (const StatementTrace::Statement& lookup : lookups)
        EXPECT_EQ(lookup.fullScanSteps, 0) << lookup.sql;

    JobDir net = syncedWithFolders("net", 3, false);
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(server.removeItem(kUser, net.remotePath(folder(n))));
    mark = m_trace->size();

    EXPECT_EQ(runJob(net).deleted, 3);

    lookups = byFolder(mark);
    const long forgotten = std::count_if(lookups.begin(), lookups.end(), [](const StatementTrace::Statement& s) {
        return s.sql.compare(0, 6, "DELETE") == 0;
    });
    EXPECT_EQ(forgotten, 3);
    EXPECT_GE(lookups.size(), 4u); // and the children of the listed folder
    for (const StatementTrace::Statement& lookup : lookups)
        EXPECT_EQ(lookup.fullScanSteps, 0) << lookup.sql;
    EXPECT_FALSE(row(net, folder(0) + "/deep/b.txt"));
    EXPECT_TRUE(row(net, "keep.txt"));
}

// A VACUUM rewrites the whole file (138 ms at 100,000 rows): a run gives the
// space of the rows it forgot back once, at its end, after the last of them,
// however many folders it forgot, and not at all when it forgot none.
TEST_F(JobDatabase, OneVacuumARunHoweverManyFoldersWereForgotten) {
    const int kFolders = 4;
    struct Case {
        const char* what;
        bool remoteDelete;
        std::function<void(const JobDir&)> change;
        int vacuums;
        int deleted;
    };
    VaultpineTestServer* srv = &server;
    std::vector<Case> cases = {
        {"the server removed four folders",
         false,
         [srv](const JobDir& d) {
             for (int n = 0; n < kFolders; ++n)
                 ASSERT_TRUE(srv->removeItem("user1", d.remotePath(folder(n))));
         },
         1, kFolders},
        {"the user removed four folders, deleted on the server",
         true,
         [](const JobDir& d) {
             for (int n = 0; n < kFolders; ++n)
                 Poco::File(d.localPath(folder(n))).remove(true);
         },
         1, kFolders},
        {"the server removed an empty folder: no row below it",
         false,
         [srv](const JobDir& d) { ASSERT_TRUE(srv->removeItem("user1", d.remotePath("empty"))); },
         0, 1},
        {"nothing changed", true, [](const JobDir&) {}, 0, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        JobDir pair = syncedWithFolders("case" + std::to_string(i), kFolders, c.remoteDelete);
        c.change(pair);
        m_db->activityDeleteAll();
        const std::size_t mark = m_trace->size();

        const OfflineJobActivity::Counts counts = runJob(pair);

        EXPECT_EQ(counts.deleted, c.deleted);
        // Nothing below a folder deleted on the server is brought down again.
        EXPECT_EQ(counts.downloaded, 0);
        EXPECT_EQ(activities(Nuvaro::Sync::FSActivity::TypeError), std::vector<std::string>{});

        EXPECT_EQ(m_trace->count("VACUUM", mark), c.vacuums);
        const std::vector<StatementTrace::Statement> ran = m_trace->statements(mark);
        std::size_t lastDelete = 0, vacuum = 0;
        for (std::size_t at = 0; at < ran.size(); ++at) {
            if (ran[at].sql.compare(0, 18, "DELETE FROM OBJECT") == 0)
                lastDelete = at;
            if (ran[at].sql.compare(0, 6, "VACUUM") == 0)
                vacuum = at;
        }
        if (c.vacuums > 0) {
            EXPECT_GT(vacuum, lastDelete);
        }
        for (int n = 0; n < kFolders && c.deleted == kFolders; ++n) {
            EXPECT_FALSE(row(pair, folder(n) + "/deep/b.txt")) << n;
            EXPECT_FALSE(row(pair, folder(n) + "/deep")) << n;
        }
        EXPECT_TRUE(row(pair, "keep.txt"));
    }
}

} // namespace
} // namespace OfflineTest
