// Both activity logs, the sync database's and the jobs' database's, keep the
// same bound: once an add takes the rows they may prune past 2000, the oldest
// go (by date, then in the order they came) until 1801 are left, however many
// share one second and however far an older program let the log grow. The
// sync database keeps its lasting entries (types 3, 5, 6, 7) for good; the
// jobs' log prunes every type.

#include "DBFileTest.h"
#include "FOOfflineDB.h"
#include "FSActivity.h"
#include "FSSyncDB.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Nuvaro::Sync::ActivityBound;
using Nuvaro::Sync::FOOfflineDB;
using Nuvaro::Sync::FSActivity;
using Nuvaro::Sync::FSSyncDB;

namespace {

typedef boost::shared_ptr<FSActivity> ActivityPtr;

// One of the two logs, opened through its database object.
class OpenLog {
public:
    explicit OpenLog(bool sync) {
        if (sync)
            m_sync.reset(new FSSyncDB());
        else
            m_jobs.reset(new FOOfflineDB());
    }
    bool open(const std::string& path) { return m_sync ? m_sync->openDB(path, "") : m_jobs->openDB(path, ""); }
    void close() { m_sync ? m_sync->closeDB() : m_jobs->closeDB(); }
    bool add(ActivityPtr entry) { return m_sync ? m_sync->activityAdd(entry) : m_jobs->activityAdd(entry); }
    const ActivityBound& bound() const { return m_sync ? m_sync->activityBound() : m_jobs->activityBound(); }
    // The messages of a listing, in the order it gives them.
    std::vector<std::string> list(int filter) {
        std::vector<ActivityPtr> out;
        EXPECT_TRUE(m_sync ? m_sync->activityCollectionGet(out, filter) : m_jobs->activityCollectionGet(out, "", filter));
        std::vector<std::string> messages;
        for (const ActivityPtr& e : out)
            messages.push_back(e->message);
        return messages;
    }
    FSSyncDB* sync() { return m_sync.get(); }

private:
    std::unique_ptr<FSSyncDB> m_sync;
    std::unique_ptr<FOOfflineDB> m_jobs;
};

struct LogKind {
    const char* name;
    bool sync;
};
const LogKind kLogs[] = {{"sync database", true}, {"jobs' database", false}};

class ActivityLogs : public CloudSyncTest::DBFileTest {
protected:
    ActivityLogs() : DBFileTest("log.db") {}

    // Inserts `n` rows behind the log's back: row i of type `type`, message
    // "<tag><i>", dated `date(i)` (SQL), in one statement.
    void seed(int n, int type, const std::string& tag, const std::string& date) {
        sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n - 1) +
            ") INSERT INTO ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) SELECT " + date + ", 2, " +
            std::to_string(type) + ", '" + tag + "' || i, '/p', 'x' FROM n;");
    }
    // Dates as SQL: one second for every row, or one second per row from a
    // start.
    static std::string oneSecond(const std::string& when) { return "'" + when + "'"; }
    static std::string secondPerRow(const std::string& start) {
        return "strftime('%Y-%m-%d %H:%M:%S', '" + start + "', '+' || i || ' seconds')";
    }

    static ActivityPtr entry(FSActivity::Type type, const std::string& date, const std::string& message) {
        return ActivityPtr(new FSActivity(0, FSActivity::LevelNormal, type, message, "/p", date, "x"));
    }
    int ordinaryRows() { return count("ACTIVITY WHERE TYPE NOT IN (3, 5, 6, 7)"); }

    // The log of that kind opened on a file of its own, named by `file`.
    std::unique_ptr<OpenLog> openLog(const LogKind& log, const std::string& file) {
        useFile(std::string(log.sync ? "sync-" : "jobs-") + file + ".db");
        std::unique_ptr<OpenLog> opened(new OpenLog(log.sync));
        EXPECT_TRUE(opened->open(path()));
        return opened;
    }
};

// Each row is seeded, then one ordinary entry is added (dated after every
// seeded row); the log must then hold `rowsLeft` rows (the sync database's
// lasting ones apart: `lastingLeftSync`) and `check` must give `checked`.
TEST_F(ActivityLogs, AnAddBringsEitherLogBackWithinItsBound) {
    struct Case {
        const char* what;
        std::function<void()> seedRows;
        int rowsLeft;            // ordinary rows (every row of the jobs' log)
        int lastingLeftSync;     // lasting rows of the sync database
        const char* check;       // a query on ACTIVITY, and what it gives
        const char* checked;
    } cases[] = {
        {"2,500 entries in one second: the first 700 to come go",
         [this] { seed(2499, 1, "burst", oneSecond("2026-03-01 10:00:00")); }, 1801, 0,
         "select MESSAGE from ACTIVITY ORDER BY ITEMID LIMIT 1", "burst699"},
        {"2,001 entries of distinct dates: the 200 oldest go",
         [this] { seed(2000, 2, "d", secondPerRow("2026-03-01 00:00:00")); }, 1801, 0,
         "select MIN(DATE) from ACTIVITY", "2026-03-01 00:03:20"},
        {"a log an older program let grow to 50,000: back within the bound at once",
         [this] { seed(49999, 4, "g", secondPerRow("2026-01-01 00:00:00")); }, 1801, 0,
         "select COUNT(*) from ACTIVITY where MESSAGE = 'g49998'", "1"},
        {"by date first: older entries that came later go before newer ones",
         [this] {
             seed(1000, 1, "new", secondPerRow("2026-02-01 00:00:00"));
             seed(1000, 1, "old", oneSecond("2025-01-01 00:00:00"));
         },
         1801, 0, "select COUNT(*) from ACTIVITY where MESSAGE LIKE 'old%'", "800"},
        {"lasting entries older than all: kept by the sync database alone",
         [this] {
             for (int type : {3, 5, 6, 7})
                 seed(750, type, "lasting", oneSecond("2020-01-01 00:00:00"));
             seed(2000, 1, "d", secondPerRow("2026-03-01 00:00:00"));
         },
         1801, 3000, "select COUNT(*) from ACTIVITY where MESSAGE = 'd199'", "0"},
    };
    for (const LogKind& log : kLogs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(log.name) + ": " + c.what);
            std::unique_ptr<OpenLog> opened = openLog(log, std::to_string(&c - cases));
            c.seedRows();
            ASSERT_TRUE(opened->add(entry(FSActivity::TypeUpload, "2026-06-01 00:00:00", "added")));
            opened->close();

            const int lastingLeft = log.sync ? c.lastingLeftSync : 0;
            EXPECT_EQ(count("ACTIVITY"), c.rowsLeft + lastingLeft);
            EXPECT_EQ(ordinaryRows(), c.rowsLeft);
            EXPECT_EQ(count("ACTIVITY WHERE MESSAGE = 'added'"), 1);
            EXPECT_EQ(rows(std::string(c.check) + ";"), std::vector<std::string>{c.checked});
        }
    }
}

// After a cut the next 199 adds cut nothing, and no add ever leaves more
// than 2000.
TEST_F(ActivityLogs, EveryAddKeepsTheBound) {
    for (const LogKind& log : kLogs) {
        SCOPED_TRACE(log.name);
        std::unique_ptr<OpenLog> opened = openLog(log, "every");
        seed(1995, 1, "s", oneSecond("2026-03-01 10:00:00"));
        std::vector<int> left;
        for (int i = 0; i < 207; ++i) {
            ASSERT_TRUE(opened->add(entry(FSActivity::TypeDownload, "2026-03-01 10:00:00", "a" + std::to_string(i))));
            left.push_back(count("ACTIVITY"));
        }
        opened->close();
        // 1996 .. 2000, then cut to 1801, then up to 2000 again and cut.
        for (int i = 0; i < 207; ++i) {
            const int expected = i < 5 ? 1996 + i : i < 205 ? 1801 + (i - 5) : 1801 + (i - 205);
            ASSERT_EQ(left[i], expected) << "after add " << i + 1;
        }
    }
}

// Rows another connection adds while the log is open (an older program, a
// repair by hand) are counted at the log's next add, even right after a count
// that left room for many more adds.
TEST_F(ActivityLogs, RowsAddedBehindTheLogsBackAreCutAtItsNextAdd) {
    for (const LogKind& log : kLogs) {
        SCOPED_TRACE(log.name);
        std::unique_ptr<OpenLog> opened = openLog(log, "behind");
        ASSERT_TRUE(opened->add(entry(FSActivity::TypeDownload, "2026-03-01 10:00:00", "first")));
        seed(3000, 2, "behind", oneSecond("2026-03-01 10:00:01"));
        ASSERT_TRUE(opened->add(entry(FSActivity::TypeDownload, "2026-03-01 10:00:02", "next")));
        opened->close();
        EXPECT_EQ(count("ACTIVITY"), 1801);
        EXPECT_EQ(count("ACTIVITY WHERE MESSAGE IN ('first', 'behind0')"), 0);
    }
}

// The listings give the entries of one second in the order they always
// gave them (the order they came), whatever the indexes of the log would
// give.
TEST_F(ActivityLogs, ListingsGiveTheEntriesOfOneSecondInTheOrderTheyCame) {
    typedef std::vector<std::string> Strings;
    const Strings everything{"m0", "m1", "m2", "m3", "m4", "m5"};
    const Strings downloads{"m1", "m3", "m5"}, errors{"m0", "m2", "m4"};
    for (const LogKind& log : kLogs) {
        SCOPED_TRACE(log.name);
        std::unique_ptr<OpenLog> opened = openLog(log, "listings");
        // Downloads and errors in turn, their paths in the reverse order.
        const std::string now = Poco::DateTimeFormatter::format(Poco::DateTime(), Poco::DateTimeFormat::SORTABLE_FORMAT);
        for (int i = 0; i < 6; ++i)
            sql("INSERT INTO ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) VALUES ('" + now + "', 2, " +
                (i % 2 ? "1" : "5") + ", 'm" + std::to_string(i) + "', '/p" + std::to_string(5 - i) + "', 'x');");
        EXPECT_EQ(opened->list(-1), downloads);
        EXPECT_EQ(opened->list(-2), errors);
        EXPECT_EQ(opened->list(-3), everything);
        EXPECT_EQ(opened->list(FSActivity::TypeDownload), downloads);
        EXPECT_EQ(opened->list(FSActivity::TypeError), errors);
        if (log.sync) {
            for (const std::string& xml : {opened->sync()->activityCollectionGetXML(-1, 0, 0),
                                           opened->sync()->activityCollectionGetXMLByLevel(2, 0, 0)}) {
                Strings messages;
                for (std::size_t at = xml.find("<message>"); at != std::string::npos;
                     at = xml.find("<message>", at + 1))
                    messages.push_back(xml.substr(at + 9, xml.find("</message>", at) - at - 9));
                EXPECT_EQ(messages, everything) << xml;
            }
        }
        opened->close();
    }
}

// What makes an add cost the same however many rows the table holds: the
// count and the cut read the dates of the rows that may go through their
// index (never the lasting rows beside them), and a lasting entry's twin is
// looked up among the rows of its type and path alone.
TEST_F(ActivityLogs, TheCountTheCutAndTheTwinReadOnlyTheirIndexes) {
    for (const LogKind& log : kLogs) {
        SCOPED_TRACE(log.name);
        std::unique_ptr<OpenLog> opened = openLog(log, "plans");
        const std::string dateIndex = log.sync ? FSSyncDB::ORDINARY_DATE_INDEX : FOOfflineDB::DATE_INDEX;
        const std::string count = queryPlan(opened->bound().countStatement());
        const std::string cut = queryPlan(opened->bound().cutStatement());
        EXPECT_NE(count.find("INDEX " + dateIndex), std::string::npos) << count;
        EXPECT_EQ(count.find("TEMP B-TREE"), std::string::npos) << count;
        EXPECT_NE(cut.find("INDEX " + dateIndex), std::string::npos) << cut;
        EXPECT_EQ(cut.find("TEMP B-TREE"), std::string::npos) << cut;
        if (log.sync) {
            const std::string twin =
                queryPlan(FSSyncDB::twinQuery(*entry(FSActivity::TypeError, "2026-03-01 10:00:00", "failed")));
            EXPECT_NE(twin.find(std::string("INDEX ") + FSSyncDB::TYPE_PATH_INDEX + " (TYPE=? AND FULLPATH=?)"),
                      std::string::npos)
                << twin;
        }
        opened->close();
    }
}

} // namespace
