// The rows a job's run holds until the folders it placed items in are
// synced (FOPlacedRows, in a real offline.db): a batch that cannot be
// written, because a folder cannot be synced, a row is refused or its
// transaction fails, stays held and goes with the next commit, in the
// order held, none of its rows written before; a commit flushes a disk
// once for all the folders of it that cannot be read (drop folders); and a
// folder the run makes is held for the sync of the folder above it only
// once it is there, so that a commit of another thread never syncs that
// folder before it holds the new entry.

#include "FOOfflineDB.h"
#include "FOOfflineJobData.h"
#include "FOPlacedRows.h"
#include "OfflineDBFixture.h"
#include "OfflineJobActivity.h"

#include "NuvaroUtil.h"
#include "TempFolder.h"
#include "Unprivileged.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace OfflineTest {
namespace {

using Nuvaro::Sync::FOOfflineDB;
using Nuvaro::Sync::FOOfflineEntry;
using Nuvaro::Sync::FOOfflineJobData;
using Nuvaro::Sync::FOPlacedRows;
using Nuvaro::Sync::OfflineJobActivity;

// offline.db whose busy time-out the test sets: a lock another connection
// holds fails a statement at once.
class LockableDB : public FOOfflineDB {
public:
    void setBusyTimeout(int milliseconds) { m_db->SetBusyTimeout(milliseconds); }
};

class PlacedRows : public OfflineDBFile {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.openDB(path(), ""));
        db.setBusyTimeout(0);
    }
    void TearDown() override { db.closeDB(); }

    // Holds the row of the file `name` of the temp folder, `size` bytes.
    void holdRow(const std::string& name, Poco::Int64 size) {
        const std::string folder = m_tmp.path();
        rows.hold({folder}, [this, folder, name, size] {
            FOOfflineEntry entry(folder + "/" + name, FOOfflineEntry::TYPE_FILE, name, folder, size, 0, folder, "", "");
            if (db.getFORecord(entry.fullPath))
                return db.FOUpdateRecord(&entry);
            return db.FOAddRecord(&entry);
        });
    }
    // Commits, noting the folders synced; a sync fails while failingSync.
    bool commit(std::string& error) {
        return rows.commit(
            [this](const std::string& folder, const std::string&, std::string& why) {
                synced.push_back(folder);
                if (failingSync)
                    why = "Cannot sync the folder " + folder + ": Input/output error";
                return !failingSync;
            },
            [this](const std::function<bool()>& steps) { return db.inOneTransaction(steps); }, error);
    }
    // The recorded size of the file `name`; -1 without a row.
    Poco::Int64 recordedSize(const std::string& name) {
        boost::shared_ptr<FOOfflineEntry> row = db.getFORecord(m_tmp.path() + "/" + name);
        return row ? row->size : -1;
    }

    LockableDB db;
    FOPlacedRows rows;
    std::vector<std::string> synced;
    bool failingSync = false;
};

// Regression: a batch whose folder could not be synced was dropped, the
// rows of what the run had placed with it; one whose transaction failed
// counted as written, as did one of whose rows the database refused (the
// others committed). Either way the rows were lost without a word. Now
// the commit says so, and the batch goes with the next commit, ahead of
// what was held after it, its folder synced again.
TEST_F(PlacedRows, ABatchThatCannotBeWrittenGoesWithTheNextCommit) {
    struct Case {
        const char* what;
        // Runs the commit while it cannot succeed.
        std::function<void(const std::function<void()>&)> whileFailing;
    };
    const Case cases[] = {
        {"a folder that cannot be synced",
         [this](const std::function<void()>& commitNow) {
             failingSync = true;
             commitNow();
             failingSync = false;
         }},
        {"a transaction that fails (another connection reads the file)",
         [this](const std::function<void()>& commitNow) {
             wxSQLite3Database reader;
             reader.Open(path());
             reader.ExecuteUpdate("BEGIN;");
             reader.ExecuteQuery("select count(*) from OBJECT;");
             commitNow();
             reader.ExecuteUpdate("ROLLBACK;");
             reader.Close();
         }},
        {"a row the database refuses (a full disk): the rows before it are rolled back",
         [this](const std::function<void()>& commitNow) {
             sql("CREATE TRIGGER refuse_b BEFORE INSERT ON OBJECT WHEN NEW.NAME LIKE 'b%' BEGIN "
                 "SELECT RAISE(ABORT, 'database or disk is full'); END;");
             commitNow();
             sql("DROP TRIGGER refuse_b;");
         }},
    };
    int n = 0;
    for (const Case& failure : cases) {
        SCOPED_TRACE(failure.what);
        const std::string a = "a" + std::to_string(n) + ".txt";
        const std::string b = "b" + std::to_string(n) + ".txt";
        const std::string c = "c" + std::to_string(n++) + ".txt";
        holdRow(a, 1);
        holdRow(b, 10);
        failure.whileFailing([&] {
            std::string error;
            EXPECT_FALSE(commit(error));
            EXPECT_NE(error, "");
        });
        EXPECT_EQ(recordedSize(a), -1);
        EXPECT_EQ(recordedSize(b), -1);

        // A newer row of the same file, and another one, held since.
        holdRow(a, 2);
        holdRow(c, 30);
        synced.clear();
        std::string error;
        EXPECT_TRUE(commit(error)) << error;
        EXPECT_EQ(synced, std::vector<std::string>{m_tmp.path()});
        EXPECT_EQ(recordedSize(a), 2);
        EXPECT_EQ(recordedSize(b), 10);
        EXPECT_EQ(recordedSize(c), 30);
    }
}

// offline.db and the network-folder job of the folder "net" in a fresh temp
// folder, for a run that is never started.
struct UnstartedJob {
    UnstartedJob()
        : db(new FOOfflineDB()), base(tmp / "net"),
          job("/user1/net", base, FOOfflineJobData::TYPE_NETWORK_FOLDER, true, "1h", "", false, false) {
        opened = db->openDB(tmp / "offline.db", "");
    }
    ~UnstartedJob() { db->closeDB(); }

    CloudSyncTest::TempFolder tmp;
    boost::shared_ptr<FOOfflineDB> db;
    std::string base;
    FOOfflineJobData job;
    bool opened = false;
};

// A run of a network-folder job that is never started: the test makes its
// folders as its download phase does and commits what it holds as its
// transfer threads do, noting what each folder held when it was synced.
class FolderMakingRun : public OfflineJobActivity {
public:
    using OfflineJobActivity::OfflineJobActivity;
    using OfflineJobActivity::localFolderReady;

    void commitNoting(std::map<std::string, std::set<std::string>>& seen, std::mutex& seenLock) {
        std::string error;
        placedRows.commit(
            [&](const std::string& folder, const std::string&, std::string&) {
                // A folder not there (yet) holds nothing to sync.
                std::vector<std::string> names;
                if (Poco::File(folder).exists())
                    Poco::File(folder).list(names);
                std::lock_guard<std::mutex> lock(seenLock);
                seen[folder].insert(names.begin(), names.end());
                return true;
            },
            [](const std::function<bool()>& steps) { return steps(); },
            error);
    }
};

// Regression: a folder the run made for a download held the folder above it
// for a sync before the mkdir; a transfer thread that committed in between
// synced that folder without the new entry and took the hold with it, so
// the rows below the new folder were written while its entry was never
// synced (a power cut then took it away under them).
TEST(RunMakingFolders, AFolderTheRunMakesIsSyncedInTheFolderAboveOnceItIsThere) {
    UnstartedJob unstarted;
    ASSERT_TRUE(unstarted.opened);
    const std::string& base = unstarted.base;
    const int kFolders = 500;
    for (int i = 0; i < kFolders; ++i)
        Poco::File(base + "/" + std::to_string(i)).createDirectories();
    FolderMakingRun run(Nuvaro::RecordList{}, unstarted.job, unstarted.db, false);

    std::mutex seenLock;
    std::map<std::string, std::set<std::string>> seen;
    std::atomic<bool> making{true};
    std::thread committer([&] {
        while (making) {
            run.commitNoting(seen, seenLock);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < kFolders; ++i)
        EXPECT_TRUE(run.localFolderReady(base + "/" + std::to_string(i) + "/new/deeper"));
    making = false;
    committer.join();
    // The end of the phase.
    run.commitNoting(seen, seenLock);

    std::vector<std::string> neverSynced;
    for (int i = 0; i < kFolders; ++i) {
        const std::string top = base + "/" + std::to_string(i);
        if (seen[top].count("new") == 0)
            neverSynced.push_back(top + "/new");
        if (seen[top + "/new"].count("deeper") == 0)
            neverSynced.push_back(top + "/new/deeper");
    }
    EXPECT_EQ(neverSynced, std::vector<std::string>{});
}

// A run that is never started: the test holds the rows of what it placed
// and commits them, as its transfer threads do.
class HoldingRun : public OfflineJobActivity {
public:
    using OfflineJobActivity::OfflineJobActivity;
    using OfflineJobActivity::commitPlacedRows;
    using OfflineJobActivity::holdRows;
};

// Regression: each folder of a commit that could not be read flushed the
// whole disk, so a run downloading into 50 drop folders flushed the disk 50
// times every batch. Now a commit flushes each disk once, and the rows are
// written; the next commit, with new placements, flushes it once again.
TEST(CommitIntoDropFolders, ACommitFlushesTheDiskOnceForAllItsDropFolders) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    UnstartedJob unstarted;
    ASSERT_TRUE(unstarted.opened);
    const std::string& base = unstarted.base;
    boost::shared_ptr<FOOfflineDB>& db = unstarted.db;
    const std::vector<std::string> drops = {base + "/a", base + "/b", base + "/c", base + "/d/e"};
    for (const std::string& drop : drops) {
        Poco::File(drop).createDirectories();
        ASSERT_EQ(::chmod(drop.c_str(), 0300), 0);
    }
    ASSERT_NE(::access(drops[0].c_str(), R_OK), 0) << "the folder is still readable: not unprivileged";
    HoldingRun run(Nuvaro::RecordList{}, unstarted.job, db, false);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (const std::string& drop : drops) {
            const std::string placed = drop + "/new" + std::to_string(round) + ".txt";
            std::ofstream(placed) << "placed";
            FOOfflineEntry entry(placed, FOOfflineEntry::TYPE_FILE, "new" + std::to_string(round) + ".txt", drop, 6,
                                 0, base, "", "");
            run.holdRows({FOPlacedRows::Folder::of(placed)}, [&db, entry]() mutable { return db->FOAddRecord(&entry); });
        }
        const std::size_t flushes = Nuvaro::Util::diskFlushesForTesting();
        EXPECT_TRUE(run.commitPlacedRows());
        EXPECT_EQ(Nuvaro::Util::diskFlushesForTesting(), flushes + 1);
        for (const std::string& drop : drops)
            EXPECT_TRUE(db->getFORecord(drop + "/new" + std::to_string(round) + ".txt")) << drop;
    }
    for (const std::string& drop : drops)
        ::chmod(drop.c_str(), 0700);
}

} // namespace
} // namespace OfflineTest
