// What a job's run asks of offline.db, against the test server, seen through
// SQLite's own trace of the job database's connection (StatementTrace): the
// rows of one folder are found through the index of folder and name, never
// by a scan of every job's rows, and the rows a run forgets give their space
// back in one VACUUM at the end of the run, not in one per folder. And a row
// of a run's batch that the database refuses (through a trigger of the
// test, as a full disk would) fails the whole batch: no conflict copy
// whose row is missing goes up.

#include "OfflineJobFixture.h"

#include "StatementTrace.h"
#include "wxSQLite3Database.h"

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

class JobRows : public JobTest {
protected:
    // A network folder's pair with keep.txt and a.txt, synchronised once.
    JobDir synced(const std::string& name) {
        JobDir pair = dir(name);
        pair.putServer("keep.txt", "kept", -7200);
        pair.putServer("a.txt", "the first version", -7200);
        storeJob(pair);
        EXPECT_EQ(runJob(pair).downloaded, 2);
        return pair;
    }
    // Runs statements on offline.db through a connection of the test's own.
    void sql(const std::string& statements) {
        wxSQLite3Database db;
        db.Open(m_tmp / "offline.db");
        db.ExecuteUpdate(statements);
        db.Close();
    }
    std::size_t uploads() const { return server.requests("/upload").size(); }
};

// Regression: the rows of a batch were written in one transaction whose
// statements were not checked; a row the database refused (a full disk)
// was left out and the rest committed, and the batch counted as written.
// The conflict copy's row was lost that way, its copy was not taken back,
// and the upload phase sent the copy up as a file of the user's. Now the
// batch is rolled back and held, the run ends before its upload phase, the
// copy goes, and once the database writes again the next run makes the
// copy afresh, records it and sends nothing.
TEST_F(JobRows, ARowRefusedInABatchSendsNoConflictCopyUp) {
    struct Case {
        const char* what;
        std::string file;
        std::string copy;
        // The trigger that refuses the row.
        std::string refusal;
    };
    const Case cases[] = {
        {"the row of a file made on both sides is refused", "new.txt", "Conflict_new.txt",
         "BEFORE INSERT ON OBJECT WHEN NEW.NAME = 'new.txt'"},
        {"the note of the conflict copy of a file edited on both sides is refused", "a.txt", "Conflict_a.txt",
         "BEFORE UPDATE OF CONFLICTCOPY ON OBJECT WHEN NEW.CONFLICTCOPY != ''"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobDir pair = synced("case" + std::to_string(n++));
        pair.writeLocal(c.file, "local edit", -60);
        pair.putServer(c.file, "server edit, longer", -30);
        const std::string stamped = lastRun(pair);
        sql("CREATE TRIGGER refuse_row " + c.refusal + " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
        server.clearRequests();

        runJob(pair);
        EXPECT_EQ(uploads(), 0u);
        EXPECT_FALSE(pair.onServer(c.copy));
        EXPECT_FALSE(pair.onDisk(c.copy));
        EXPECT_EQ(pair.localContent(c.file), "local edit");
        EXPECT_EQ(pair.serverContent(c.file), "server edit, longer");
        EXPECT_EQ(lastRun(pair), stamped);
        const std::vector<std::string> errors = activities(Nuvaro::Sync::FSActivity::TypeError);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& message) {
            return message.find("Failed to record the latest changes in " + pair.local) != std::string::npos;
        })) << ::testing::PrintToString(errors);

        sql("DROP TRIGGER refuse_row;");
        EXPECT_EQ(runJob(pair).conflicts, 1);
        EXPECT_EQ(uploads(), 0u);
        EXPECT_EQ(pair.localContent(c.copy), "server edit, longer");
        EXPECT_EQ(pair.localContent(c.file), "local edit");
        EXPECT_EQ(total(runJob(pair)), 0);
        EXPECT_EQ(uploads(), 0u);
        EXPECT_FALSE(pair.onServer(c.copy));
        m_db->activityDeleteAll();
    }
}

} // namespace
} // namespace OfflineTest
