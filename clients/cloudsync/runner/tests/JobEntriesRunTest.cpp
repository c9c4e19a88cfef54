// What the job entries of syncconconfig.xml, as the start-up brings them into
// offline.db (reconcileJobEntries), mean to the runs of the jobs, against
// the test server with real folders.

#include "JobEntries.h"

#include "OfflineJobFixture.h"

#include "ConsoleConfig.h"
#include "ConsoleLines.h"
#include "FSActivity.h"
#include "VariantRow.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <utility>

namespace {

using Nuvaro::Sync::FOOfflineJobData;
using Nuvaro::Sync::FSActivity;

class JobEntriesRun : public OfflineTest::JobTest {
protected:
    static int total(const OfflineTest::OfflineJobActivity::Counts& counts) {
        return counts.downloaded + counts.uploaded + counts.conflicts + counts.deleted;
    }
    typedef std::map<std::string, std::string> Fields;
    static void writeConfig(const std::string& path, const Fields& fields) {
        Nuvaro::Data::VariantRow row;
        for (const auto& field : fields)
            row[field.first] = field.second;
        ASSERT_TRUE(row.write(path)) << row.getLastError();
    }
    static Fields readConfig(const std::string& path) {
        Nuvaro::Data::VariantRow row;
        EXPECT_TRUE(row.read(path));
        Fields fields;
        for (const std::string& name : row.getFieldNames())
            fields[name] = Nuvaro::Sync::configText(row, name);
        return fields;
    }
    // What a start of the client does with the job entries of the
    // configuration file: its console lines.
    std::string startClient(const std::string& config) {
        Nuvaro::Data::VariantRow row;
        EXPECT_TRUE(row.read(config));
        std::ostringstream console;
        Nuvaro::Sync::applyConfiguredJobs(row, *m_db, console);
        return console.str();
    }
};

// A network folder whose disks changed below it is refused at every run,
// and its console line names each step of the way to keep the new layout.
// Followed word for word, on a syncconconfig.xml whose first entry is the
// refused job (so the entries after it are renumbered) and whose starts go
// through the program's own reading of the entries: the job then starts
// afresh (its rows and records gone with it), its first run deletes
// nothing on the server, brings down what is missing here and records the
// layout as it is now; later runs are normal. The other job keeps its
// record all the while.
TEST_F(JobEntriesRun, ARefusedJobStartedAfreshByTheConsolesWordsDeletesNothingOnTheServer) {
    OfflineTest::JobDir pair = dir("net");
    OfflineTest::JobDir other = dir("other");
    pair.putServer("a.txt", "alpha");
    pair.putServer("sub/b.txt", "bravo");
    pair.putServer("sub/c.txt", "charlie");
    other.putServer("o.txt", "other");
    const std::string entry = pair.local + "|" + pair.remote + "|0|1h|1|1";
    const std::string config = m_tmp / "syncconconfig.xml";
    writeConfig(config, {{"offline_folder_count", "2"},
                         {"offline_folder_1", entry},
                         {"offline_folder_2", other.local + "|" + other.remote + "|0|1h|1|1"}});
    ASSERT_EQ(startClient(config), "Adding New Offline Folder: " + pair.local + " <--> " + pair.remote +
                                       "\nAdding New Offline Folder: " + other.local + " <--> " + other.remote +
                                       "\n");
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
    const std::string line = console.lines()[0];

    // Each step as the line says it, in the line's order.
    std::string removed; // the entry as it was
    int removedNumber = 0;
    std::string told;    // what the client printed at its last start
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"1. stop the client", [] {}},
        {"2. in syncconconfig.xml, remove the job's entry (the offline_folder_<N> entry that begins with \"" +
             pair.local + "|" + pair.remote + "|\")",
         [&] {
             Fields fields = readConfig(config);
             for (const auto& field : fields)
                 if (field.first.compare(0, 15, "offline_folder_") == 0 &&
                     field.second.compare(0, pair.local.size() + pair.remote.size() + 2,
                                          pair.local + "|" + pair.remote + "|") == 0) {
                     removed = field.second;
                     removedNumber = std::stoi(field.first.substr(15));
                 }
             ASSERT_EQ(removed, entry);
             fields.erase("offline_folder_" + std::to_string(removedNumber));
             writeConfig(config, fields);
         }},
        {"renumber the entries after it one down (offline_folder_<N+1> becomes offline_folder_<N>, and so on)",
         [&] {
             // Not renumbered, the entries cannot be read: a start ends there
             // and keeps the job's record.
             EXPECT_EQ(startClient(config), "ERROR: Missing Offline Folder Entry : offline_folder_1\n");
             EXPECT_TRUE(m_db->getFOJobRecord(pair.local));
             Fields fields = readConfig(config);
             for (int n = removedNumber + 1; fields.count("offline_folder_" + std::to_string(n)) > 0; ++n) {
                 fields["offline_folder_" + std::to_string(n - 1)] = fields["offline_folder_" + std::to_string(n)];
                 fields.erase("offline_folder_" + std::to_string(n));
             }
             writeConfig(config, fields);
         }},
        {"lower offline_folder_count by one",
         [&] {
             Fields fields = readConfig(config);
             fields["offline_folder_count"] = std::to_string(std::stoi(fields["offline_folder_count"]) - 1);
             writeConfig(config, fields);
         }},
        {"3. start the client once", [&] { told = startClient(config); }},
        {"and stop it", [] {}},
        {"4. add the entry again as the last one (offline_folder_ followed by the count of step 2 plus one)",
         [&] {
             Fields fields = readConfig(config);
             fields["offline_folder_" + std::to_string(std::stoi(fields["offline_folder_count"]) + 1)] = removed;
             writeConfig(config, fields);
         }},
        {"raise offline_folder_count by one",
         [&] {
             Fields fields = readConfig(config);
             fields["offline_folder_count"] = std::to_string(std::stoi(fields["offline_folder_count"]) + 1);
             writeConfig(config, fields);
         }},
        {"5. start the client", [&] { told = startClient(config); }},
    };
    std::string::size_type at = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.first);
        const std::string::size_type found = line.find(step.first, at);
        ASSERT_NE(found, std::string::npos) << "not in the console line, after what came before:\n" << line;
        at = found + step.first.size();
        step.second();
        if (step.first.compare(0, 8, "3. start") == 0) {
            EXPECT_EQ(told, "Deleting Offline Folder: " + pair.local + " <--> " + pair.remote + "\n");
            EXPECT_FALSE(m_db->getFOJobRecord(pair.local));
            EXPECT_FALSE(row(pair, "a.txt"));
        }
    }
    EXPECT_EQ(told, "Adding New Offline Folder: " + pair.local + " <--> " + pair.remote + "\n");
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
