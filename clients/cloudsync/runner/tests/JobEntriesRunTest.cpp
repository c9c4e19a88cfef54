// What the job entries of syncconconfig.xml, as the start-up brings them into
// offline.db (reconcileJobEntries), mean to the runs of the jobs, against
// the test server with real folders.

#include "JobEntries.h"

#include "OfflineJobFixture.h"

#include "ConsoleLines.h"
#include "FSActivity.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Nuvaro::Sync::FOOfflineJobData;
using Nuvaro::Sync::FSActivity;

class JobEntriesRun : public OfflineTest::JobTest {
protected:
    // The job of an entry "local|remote|0|1h|1|1" (network folder, remote
    // delete on), as the configuration gives it.
    FOOfflineJobData entryOf(const OfflineTest::JobDir& pair) {
        FOOfflineJobData job;
        Nuvaro::Sync::JobEntryError error = Nuvaro::Sync::JobEntryError::None;
        EXPECT_TRUE(Nuvaro::Sync::parseJobEntry(pair.local + "|" + pair.remote + "|0|1h|1|1", job, error));
        return job;
    }
    static int total(const OfflineTest::OfflineJobActivity::Counts& counts) {
        return counts.downloaded + counts.uploaded + counts.conflicts + counts.deleted;
    }
    // One start-up's reconciliation: its console lines.
    std::string start(const std::vector<FOOfflineJobData>& entries) {
        std::ostringstream console;
        Nuvaro::Sync::reconcileJobEntries(*m_db, entries, console);
        return console.str();
    }
};

// A network folder whose disks changed below it is refused at every run,
// and its console line says how to keep the new layout: remove the job's
// entry for one start of the client, add it again for the next. The job
// then starts afresh (its rows and records gone with it): its first run
// deletes nothing on the server, brings down what is missing here and
// records the layout as it is now; later runs are normal. Another job
// keeps its record all the while.
TEST_F(JobEntriesRun, ARefusedJobRemovedAndAddedAgainStartsAfreshAndDeletesNothingOnTheServer) {
    OfflineTest::JobDir pair = dir("net");
    OfflineTest::JobDir other = dir("other");
    pair.putServer("a.txt", "alpha");
    pair.putServer("sub/b.txt", "bravo");
    pair.putServer("sub/c.txt", "charlie");
    other.putServer("o.txt", "other");
    const FOOfflineJobData entry = entryOf(pair);
    const FOOfflineJobData otherEntry = entryOf(other);
    ASSERT_EQ(start({entry, otherEntry}), "Adding New Offline Folder: " + pair.local + " <--> " + pair.remote +
                                              "\nAdding New Offline Folder: " + other.local + " <--> " +
                                              other.remote + "\n");
    ASSERT_EQ(runJob(pair).downloaded, 3);
    ASSERT_EQ(runJob(other).downloaded, 1);

    // "sub" was a mount point at the last run (as recorded); the disk is
    // gone for good, leaving its empty folder: the layout meant to stay.
    ASSERT_TRUE(m_db->FOSetJobMountLayout(pair.local, layout({{"sub", "dev:8:99 /"}})));
    Poco::File(pair.localPath("sub")).remove(true);
    Poco::File(pair.localPath("sub")).createDirectory();
    CloudSyncTest::ConsoleLines console;
    EXPECT_EQ(total(runJob(pair)), 0);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_NE(console.lines()[0].find("remove the job's offline_folder entry from syncconconfig.xml and start the "
                                      "client once, then add the entry again and restart"),
              std::string::npos)
        << console.lines()[0];

    // The way the line names: two starts of the client.
    EXPECT_EQ(start({otherEntry}), "Deleting Offline Folder: " + pair.local + " <--> " + pair.remote + "\n");
    EXPECT_FALSE(m_db->getFOJobRecord(pair.local));
    EXPECT_FALSE(row(pair, "a.txt"));
    EXPECT_EQ(start({otherEntry, entry}), "Adding New Offline Folder: " + pair.local + " <--> " + pair.remote + "\n");
    m_db->activityDeleteAll();
    server.clearRequests();

    const OfflineTest::OfflineJobActivity::Counts fresh = runJob(pair);
    EXPECT_EQ(fresh.deleted, 0);
    EXPECT_EQ(fresh.downloaded, 2); // sub/b.txt and sub/c.txt come down onto the new layout
    EXPECT_TRUE(server.requests("/app/explorer/deletefile").empty());
    for (const char* item : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
        EXPECT_EQ(pair.localContent(item), pair.serverContent(item)) << item;
        EXPECT_TRUE(row(pair, item)) << item;
    }
    EXPECT_NE(lastRun(pair), "");
    EXPECT_EQ(m_db->getFOJobMountLayout(pair.local), layout({}));
    EXPECT_EQ(activities(FSActivity::TypeError), std::vector<std::string>{});
    EXPECT_EQ(total(runJob(pair)), 0);

    // Normal from then on: a deletion of the user reaches the server.
    Poco::File(pair.localPath("sub/c.txt")).remove();
    EXPECT_EQ(runJob(pair).deleted, 1);
    EXPECT_FALSE(pair.onServer("sub/c.txt"));
    EXPECT_EQ(pair.serverContent("sub/b.txt"), "bravo");
    EXPECT_TRUE(row(other, "o.txt"));
    EXPECT_EQ(console.lines().size(), 1u);
}

} // namespace
