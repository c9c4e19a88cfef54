/*
 * Tests the activity log kept by FSSyncDB: adding entries one at a time and in batches, merging
 * repeated failure entries into their newest stored twin, pruning ordinary entries once they pass
 * 2000, deletes, filtered listing, and the two XML renderings. Each fixture test opens a fresh
 * database through FSSyncDB and also opens a plain sqlite3 connection to the same file. That
 * connection seeds rows in bulk, reads the ACTIVITY table directly, and injects faults by dropping
 * the table or adding triggers that raise. The helpers build entries with fixed, ordered dates and
 * parse renderings with Poco's DOM parser. Types 3, 5, 6 and 7 are the lasting kinds that pruning
 * never counts or removes.
 */
#include "FSActivity.h"
#include "FSSyncDB.h"
#include "TempFolder.h"

#include "LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Nuvaro::Sync;

namespace {

// The shared pointer that FSSyncDB's activity calls take and fill in (itemId is written back on a
// successful add).
typedef boost::shared_ptr<FSActivity> ActivityPtr;

// SORTABLE_FORMAT text sorts lexically in time order, so SQL min(DATE) and the stored DATE column
// can be compared directly with these strings.
std::string utcText(const Poco::DateTime& when) {
    return Poco::DateTimeFormatter::format(when, Poco::DateTimeFormat::SORTABLE_FORMAT);
}

// Sortable UTC text of now minus the given span.
std::string ago(const Poco::Timespan& span) { return utcText(Poco::DateTime() - span); }

// Sortable text of a fixed base date plus `seconds`; distinct and ordered for
// distinct arguments.
std::string dateAt(int seconds) { return utcText(Poco::DateTime(2024, 1, 1) + Poco::Timespan(seconds, 0)); }

// Builds an entry with an explicit date text, so each test controls the stored DATE. The defaults
// give a normal-level entry with message "m", path "/p" and friendly name "Local File".
ActivityPtr makeEntry(FSActivity::Type type, const std::string& date, const std::string& message = "m",
                      const std::string& path = "/p", const std::string& friendly = "Local File",
                      FSActivity::Level level = FSActivity::LevelNormal) {
    return ActivityPtr(new FSActivity(0, level, type, message, path, date, friendly));
}

// The parsed document; a document that is not well-formed fails the test.
Poco::AutoPtr<Poco::XML::Document> parseXml(const std::string& xml) {
    // A parse failure is recorded with ADD_FAILURE (non-fatal), and a null AutoPtr is returned so
    // callers can test the result and stop.
    Poco::XML::DOMParser parser;
    try {
        return parser.parseString(xml);
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << "not well-formed: " << e.displayText() << "\n" << xml;
        return Poco::AutoPtr<Poco::XML::Document>();
    }
}

// The static_cast relies on getElementsByTagName returning elements. A missing child yields
// "<missing name>", which no expected value equals, so an absent element fails the comparison
// instead of dereferencing null.
std::string childText(Poco::XML::Node* activity, const std::string& name) {
    Poco::XML::Element* child = static_cast<Poco::XML::Element*>(activity)->getChildElement(name);
    return child ? child->innerText() : "<missing " + name + ">";
}

// One listing of a rendering: the total and, per <activity>, the text of one
// chosen child element.
struct Rendered {
    // Text of the document's single <total> element; it stays empty when there is none or more
    // than one.
    std::string total;
    std::vector<std::string> values;
};

// An unparsable rendering yields an empty Rendered; parseXml has already failed the test.
Rendered readRendering(const std::string& xml, const std::string& child) {
    Rendered r;
    Poco::AutoPtr<Poco::XML::Document> doc = parseXml(xml);
    if (!doc) return r;
    Poco::AutoPtr<Poco::XML::NodeList> totals = doc->getElementsByTagName("total");
    // Requiring exactly one <total> keeps a duplicated meta block from passing unnoticed.
    if (totals->length() == 1) r.total = totals->item(0)->innerText();
    Poco::AutoPtr<Poco::XML::NodeList> list = doc->getElementsByTagName("activity");
    // Values follow document order, which the tests expect to be newest first.
    for (unsigned long i = 0; i < list->length(); ++i) r.values.push_back(childText(list->item(i), child));
    return r;
}

} // namespace

// A fresh syncclient.db in a temporary folder, opened through FSSyncDB, and a
// second plain SQLite connection to the same file for seeding rows in bulk,
// reading the table behind the object's back and injecting faults.
class ActivityLog : public ::testing::Test {
protected:
    // The raw connection opens after openDB, because the tests insert into ACTIVITY without
    // creating it, so the table must already exist.
    void SetUp() override {
        const std::string path = m_dir / "syncclient.db";
        ASSERT_TRUE(db.openDB(path, ""));
        ASSERT_EQ(sqlite3_open(path.c_str(), &m_raw), SQLITE_OK);
    }
    // The raw handle closes first, so FSSyncDB is the last holder of the file.
    void TearDown() override {
        sqlite3_close(m_raw);
        db.closeDB();
    }

    // Uses ASSERT, allowed because this helper returns void. The failure message carries SQLite's
    // error text and the statement.
    void exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(m_raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    }
    // Non-void helper, so EXPECT is used (gtest's ASSERT only works in void functions). Returns -1
    // when the query yields no row.
    long long scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        long long value = -1;
        if (st && sqlite3_step(st) == SQLITE_ROW) value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return value;
    }
    // Returns an empty string when there is no row or the column is NULL, e.g. min(DATE) over no
    // rows.
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        std::string value;
        if (st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return value;
    }
    // The default condition "1" is true in SQLite, so rows() counts the whole table.
    long long rows(const std::string& where = "1") { return scalar("select COUNT(*) from ACTIVITY where " + where); }
    // Counts only the ordinary rows, the ones pruning counts and removes.
    long long ordinaryRows() { return rows("TYPE not in (3,5,6,7)"); }

    // Inserts `n` rows of one type in one transaction, row i dated
    // dateAt(first + i) unless `sameDate` is given.
    void seed(int n, int type, int first, const std::string& sameDate = "") {
        // One transaction, so thousands of inserts commit once. Tests rely on a fresh database
        // handing out ITEMIDs 1, 2, ... in insert order.
        exec("begin");
        for (int i = 0; i < n; ++i) {
            const std::string date = sameDate.empty() ? dateAt(first + i) : sameDate;
            exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values ('" + date + "', 2, " +
                 std::to_string(type) + ", 'seeded', '/seeded', 'x')");
        }
        exec("commit");
    }

    // The copy gives activityAdd a modifiable pointer while callers can pass temporaries from
    // makeEntry.
    bool add(const ActivityPtr& entry) {
        ActivityPtr e = entry;
        return db.activityAdd(e);
    }
    // Types in the order activityCollectionGet returns them; a failed call fails the test and
    // yields whatever was appended.
    std::vector<int> listTypes(int filter) {
        std::vector<ActivityPtr> out;
        EXPECT_TRUE(db.activityCollectionGet(out, filter));
        std::vector<int> types;
        for (const ActivityPtr& e : out) types.push_back(e->type);
        return types;
    }

    FSSyncDB db;
    sqlite3* m_raw = nullptr;

private:
    CloudSyncTest::TempFolder m_dir;
};

// ---- activityAdd ----------------------------------------------------------

TEST_F(ActivityLog, AddSetsTheItemIdOfTheNewRowAndStoresTextsExactly) {
    // Single quotes in every text check that values are stored as given and do not break the SQL.
    ActivityPtr e(new FSActivity(FSActivity::LevelNormal, FSActivity::TypeDownload, "it's (1 KB)", "/a/it's.txt",
                                 "O'Brien"));
    ASSERT_TRUE(db.activityAdd(e));
    EXPECT_GT(e->itemId, 0);
    EXPECT_EQ(e->itemId, scalar("select max(ITEMID) from ACTIVITY"));
    EXPECT_EQ(text("select DATE from ACTIVITY"), e->dateText());

    std::vector<ActivityPtr> out;
    ASSERT_TRUE(db.activityCollectionGet(out, FSActivity::TypeDownload));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->itemId, e->itemId);
    EXPECT_EQ(out[0]->message, "it's (1 KB)");
    EXPECT_EQ(out[0]->fullPath, "/a/it's.txt");
    EXPECT_EQ(out[0]->friendlyName, "O'Brien");
    EXPECT_EQ(out[0]->level, FSActivity::LevelNormal);
}

// 10 lasting rows plus 2000 downloads dated 100..2099. The upload makes 2001 ordinary rows, so the
// 200 oldest ordinary ones (dateAt(100)..dateAt(299)) go: 2001 - 200 = 1801 remain, the oldest
// download left is dateAt(300), and the older lasting rows all stay.
TEST_F(ActivityLog, OneMoreThan2000OrdinaryEntriesDropsThe200OldestAndNoLastingOnes) {
    seed(5, FSActivity::TypeError, 0);          // lasting, older than everything
    seed(5, FSActivity::TypeSkippedLocal, 5);
    seed(2000, FSActivity::TypeDownload, 100);  // dates dateAt(100) .. dateAt(2099)
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeUpload, dateAt(5000))));
    EXPECT_EQ(ordinaryRows(), 1801);
    EXPECT_EQ(text("select min(DATE) from ACTIVITY where TYPE=1"), dateAt(300));
    EXPECT_EQ(rows("TYPE in (5,7)"), 10);
}

// 150 + 100 + 1750 + 1 = 2001 ordinary rows, so 200 go: the 150 oldest and the first 50 deletes.
// Those 50 had ITEMIDs 151..200, so the smallest type-4 id left is 201.
TEST_F(ActivityLog, PruningCutsEntriesThatShareTheCutDateInTheOrderTheyCame) {
    // The oldest 150 have their own dates; the next 100 (places 151 to 250,
    // so the 201st too) share one date: the first 50 of them to come go with
    // the 150, the other 50 stay.
    seed(150, FSActivity::TypeDownload, 0);
    seed(100, FSActivity::TypeDelete, 0, dateAt(500));
    seed(1750, FSActivity::TypeDownload, 1000);
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(9000))));
    EXPECT_EQ(ordinaryRows(), 1801);
    EXPECT_EQ(rows("TYPE=4"), 50);
    EXPECT_EQ(scalar("select min(ITEMID) from ACTIVITY where TYPE=4"), 150 + 50 + 1);
}

// 4 x 1250 = 5000 lasting rows plus 10 downloads. The two adds bring ordinary rows to only 11, far
// below 2000, so nothing is pruned and all 5012 rows remain.
TEST_F(ActivityLog, LastingEntriesNeverCountTowardsPruning) {
    for (int type : {3, 5, 6, 7}) seed(1250, type, type * 2000);
    seed(10, FSActivity::TypeDownload, 0);
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(20000))));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeConflict, dateAt(20001), "new conflict")));
    EXPECT_EQ(rows(), 5000 + 10 + 2);
}

// Timespan(2, 0, 0, 0, 0) is two days. Each of the five repeats matches type, message, path and
// friendly name, so it takes the first row's id and moves that row's DATE to its own date; the
// table keeps one row.
TEST_F(ActivityLog, RepeatedErrorRefreshesTheNewestTwinInsteadOfAddingRows) {
    ActivityPtr first = makeEntry(FSActivity::TypeError, ago(Poco::Timespan(2, 0, 0, 0, 0)), "Failed", "/a");
    ASSERT_TRUE(db.activityAdd(first));
    for (int pass = 0; pass < 5; ++pass) {
        ActivityPtr again(new FSActivity(FSActivity::LevelNormal, FSActivity::TypeError, "Failed", "/a", "Local File"));
        ASSERT_TRUE(db.activityAdd(again));
        EXPECT_EQ(again->itemId, first->itemId);
        EXPECT_EQ(text("select DATE from ACTIVITY"), again->dateText());
    }
    EXPECT_EQ(rows(), 1);

    // Anything that differs is a new entry; ordinary entries are never merged.
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeError, dateAt(1), "Failed", "/b")));
    // Each add below differs from the stored error in one field, or is an ordinary download (two
    // identical downloads both get rows), so each adds a row: 1 + 6 = 7.
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeError, dateAt(1), "Failed again", "/a")));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeSkippedLocal, dateAt(1), "Failed", "/a")));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeError, dateAt(1), "Failed", "/a", "Someone")));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(1), "f (1 KB)", "/a")));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(1), "f (1 KB)", "/a")));
    EXPECT_EQ(rows(), 7);
}

// Two stored type-6 twins. The new entry refreshes only the later one (higher ITEMID and newer
// date), so the first keeps its date and the second takes the new one.
TEST_F(ActivityLog, RepeatedErrorRefreshesOnlyTheNewestOfSeveralTwins) {
    exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values "
         "('2024-01-01 00:00:00', 2, 6, 'send failed', '/x', 'w'), ('2024-01-02 00:00:00', 2, 6, 'send failed', "
         "'/x', 'w')");
    ActivityPtr e = makeEntry(FSActivity::TypeUploadFailure, "2024-03-01 00:00:00", "send failed", "/x", "w");
    ASSERT_TRUE(db.activityAdd(e));
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(text("select group_concat(DATE, ',') from (select DATE from ACTIVITY order by ITEMID)"),
              "2024-01-01 00:00:00,2024-03-01 00:00:00");
}

// A missing table makes the add fail without any entry on the "Sync" channel.
TEST_F(ActivityLog, AddWithoutActivityTableFailsSilently) {
    exec("drop table ACTIVITY");
    CloudSyncTest::LogCapture log({"Sync"});
    EXPECT_FALSE(add(makeEntry(FSActivity::TypeDownload, dateAt(0))));
    EXPECT_TRUE(log.channel().entries().empty()) << log.dump();
}

// The trigger aborts every insert: add reports false, itemId stays 0, no row is stored, and the
// SQLite error text reaches the log.
TEST_F(ActivityLog, FailedInsertIsLoggedAndLeavesTheEntryUnstored) {
    exec("create trigger refuse before insert on ACTIVITY begin select raise(abort, 'activity insert refused'); end");
    CloudSyncTest::LogCapture log({"Sync"});
    ActivityPtr e = makeEntry(FSActivity::TypeDownload, dateAt(0));
    EXPECT_FALSE(db.activityAdd(e));
    EXPECT_EQ(e->itemId, 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(log.contains("activity insert refused", "Sync")) << log.dump();
}

// An FSSyncDB never opened: each call reports false. Both renderings give the bare
// "<activities></activities>" without the meta block that an open, empty log carries.
TEST(ActivityLogClosed, EveryOperationFailsWithoutAnOpenDatabase) {
    FSSyncDB db;
    ActivityPtr e(new FSActivity(FSActivity::LevelNormal, FSActivity::TypeDownload, "m", "/p", "w"));
    std::vector<ActivityPtr> out;
    EXPECT_FALSE(db.activityAdd(e));
    std::vector<ActivityPtr> batch{e};
    EXPECT_FALSE(db.activityAddAll(batch));
    EXPECT_FALSE(db.activityDelete(1));
    EXPECT_FALSE(db.activityDeleteForPaths("/p", FSActivity::TypeError));
    EXPECT_FALSE(db.activityDeleteAllErrors(FSActivity::TypeError));
    EXPECT_FALSE(db.activityDeleteAll());
    EXPECT_FALSE(db.activityCollectionGet(out, -1));
    EXPECT_EQ(db.activityCollectionGetXML(-1, 0, 0), "<activities></activities>");
    EXPECT_EQ(db.activityCollectionGetXMLByLevel(2, 0, 0), "<activities></activities>");
}

TEST_F(ActivityLog, AddsFromSeveralThreadsEachGetTheirOwnRow) {
    // The insert and the read of the new id form one step under the lock.
    const int threads = 4, perThread = 50;
    // One vector per thread, each written only by its own thread, so the test needs no lock of its
    // own.
    std::vector<std::vector<int>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                ActivityPtr e(new FSActivity(FSActivity::LevelNormal, FSActivity::TypeUpload,
                                             "t" + std::to_string(t) + "-" + std::to_string(i), "/p", "w"));
                if (db.activityAdd(e)) ids[t].push_back(e->itemId);
            }
        });
    for (std::thread& w : workers) w.join();

    std::set<int> distinct;
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(ids[t].size(), static_cast<std::size_t>(perThread));
        for (int i = 0; i < perThread; ++i) {
            // Each returned id must hold the message its own call inserted, so an id read back
            // after another thread's insert would fail here.
            EXPECT_EQ(text("select MESSAGE from ACTIVITY where ITEMID=" + std::to_string(ids[t][i])),
                      "t" + std::to_string(t) + "-" + std::to_string(i));
            distinct.insert(ids[t][i]);
        }
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * perThread));
}

// ---- activityAddAll ---------------------------------------------------------

TEST_F(ActivityLog, AddAllStoresEachEntryAsAddWouldOneAfterTheOther) {
    // The same rows, added one by one into a second log and in one batch into
    // this one, must end alike: twins found inside the batch and among the
    // stored rows, and the pruning run per entry (1999 ordinary rows, so the
    // third entry of the batch is the one that passes 2000).
    CloudSyncTest::TempFolder otherDir;
    FSSyncDB other;
    ASSERT_TRUE(other.openDB(otherDir / "syncclient.db", ""));
    // A lambda, so both runs get fresh and identical entries, since adds write itemIds into them.
    // The null entry in the batch is skipped, as the one-by-one loop skips it.
    auto makeBatch = [] {
        return std::vector<ActivityPtr>{
            makeEntry(FSActivity::TypeError, dateAt(5000), "Failed", "/a"),
            makeEntry(FSActivity::TypeDownload, dateAt(5001), "d1"),
            makeEntry(FSActivity::TypeError, dateAt(5002), "Failed", "/a"),
            makeEntry(FSActivity::TypeUploadFailure, dateAt(5003), "stored twin", "/s"),
            makeEntry(FSActivity::TypeDownload, dateAt(5004), "d2"),
            ActivityPtr(),
            makeEntry(FSActivity::TypeUpload, dateAt(5005), "u1"),
        };
    };
    // 1999 ordinary uploads and one stored type-6 twin. Through the batch: d1 makes 2000, d2 makes
    // 2001 and prunes 200 to 1801, and u1 makes 1802. The second "Failed" merges into the first
    // batch entry, and the upload failure refreshes the stored twin.
    seed(1999, FSActivity::TypeUpload, 0);
    exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values "
         "('2023-01-01 00:00:00', 2, 6, 'stored twin', '/s', 'Local File')");
    std::vector<ActivityPtr> batch = makeBatch();
    ASSERT_TRUE(db.activityAddAll(batch));

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((otherDir / "syncclient.db").c_str(), &raw), SQLITE_OK);
    // Swapping the raw handle makes seed, exec and text act on the second database until the swap
    // back below.
    std::swap(raw, m_raw);
    seed(1999, FSActivity::TypeUpload, 0);
    exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values "
         "('2023-01-01 00:00:00', 2, 6, 'stored twin', '/s', 'Local File')");
    std::vector<ActivityPtr> oneByOne = makeBatch();
    for (ActivityPtr& e : oneByOne)
        if (e) ASSERT_TRUE(other.activityAdd(e));
    // Id, date, type and message of every row in id order, so equal strings mean the same ids,
    // refreshed dates and pruned set.
    const std::string listing = "select group_concat(ITEMID || ' ' || DATE || ' ' || TYPE || ' ' || MESSAGE, ';') "
                                "from (select * from ACTIVITY order by ITEMID)";
    const std::string expected = text(listing);
    std::swap(raw, m_raw);
    sqlite3_close(raw);
    other.closeDB();

    EXPECT_EQ(text(listing), expected);
    EXPECT_EQ(ordinaryRows(), 1802) << "pruned once, as the fifth entry passed 2000";
    EXPECT_EQ(rows(), 1802 + 2) << "one new error row and the refreshed stored twin";
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i]) EXPECT_EQ(batch[i]->itemId, oneByOne[i]->itemId) << "entry " << i;
    // A twin earlier in the same batch counts as a stored twin: both entries end with one id.
    EXPECT_EQ(batch[0]->itemId, batch[2]->itemId);
}

TEST_F(ActivityLog, AddAllIsOneTransactionThatAFailureUndoesWhole) {
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(0), "before")));
    // Only the entry with message "bad" is refused, yet the "good" entry before it is undone too,
    // leaving the single "before" row.
    exec("create trigger refuse before insert on ACTIVITY when new.MESSAGE = 'bad' "
         "begin select raise(abort, 'activity insert refused'); end");
    CloudSyncTest::LogCapture log({"Sync"});
    std::vector<ActivityPtr> batch{makeEntry(FSActivity::TypeDownload, dateAt(1), "good"),
                                   makeEntry(FSActivity::TypeDownload, dateAt(2), "bad"),
                                   makeEntry(FSActivity::TypeDownload, dateAt(3), "after")};
    EXPECT_FALSE(db.activityAddAll(batch));
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(log.contains("activity insert refused", "Sync")) << log.dump();

    std::vector<ActivityPtr> none;
    // An empty batch reports success; after the table is dropped, a one-entry batch fails.
    EXPECT_TRUE(db.activityAddAll(none));
    exec("drop table ACTIVITY");
    std::vector<ActivityPtr> one{makeEntry(FSActivity::TypeDownload, dateAt(4))};
    EXPECT_FALSE(db.activityAddAll(one));
}

// ---- deletes ------------------------------------------------------------------

TEST_F(ActivityLog, DeletesRemoveExactlyTheirRows) {
    // 14 rows, two per type, with paths "/it's" and "/other".
    for (int type = 1; type <= 7; ++type) {
        ASSERT_TRUE(add(makeEntry(FSActivity::Type(type), dateAt(type), "m", "/it's")));
        ASSERT_TRUE(add(makeEntry(FSActivity::Type(type), dateAt(type), "m", "/other")));
    }
    ASSERT_TRUE(db.activityDeleteAllErrors(FSActivity::TypeUploadFailure));
    EXPECT_EQ(rows("TYPE=6"), 0);
    EXPECT_EQ(rows(), 12);

    // Only the type-5 row at "/it's" goes. Of the seven "/it's" rows, the type-6 and type-5 ones
    // are gone, leaving 5; '' is SQL's escaped quote.
    ASSERT_TRUE(db.activityDeleteForPaths("/it's", FSActivity::TypeError));
    EXPECT_EQ(rows("TYPE=5"), 1);
    EXPECT_EQ(rows("FULLPATH='/it''s'"), 5);

    const long long id = scalar("select ITEMID from ACTIVITY where TYPE=1 and FULLPATH='/other'");
    ASSERT_TRUE(db.activityDelete(static_cast<int>(id)));
    EXPECT_EQ(rows("ITEMID=" + std::to_string(id)), 0);
    EXPECT_EQ(rows(), 10);

    ASSERT_TRUE(db.activityDeleteAll());
    EXPECT_EQ(rows(), 0);
}

TEST_F(ActivityLog, FailedDeleteReportsFalse) {
    exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values "
         "('2024-01-01 00:00:00', 2, 5, 'm', '/p', 'w')");
    // The trigger refuses every delete: each call reports false, the row stays, and the error text
    // is logged.
    exec("create trigger refuse before delete on ACTIVITY begin select raise(abort, 'activity delete refused'); end");
    CloudSyncTest::LogCapture log({"Sync"});
    EXPECT_FALSE(db.activityDelete(1));
    EXPECT_FALSE(db.activityDeleteForPaths("/p", FSActivity::TypeError));
    EXPECT_FALSE(db.activityDeleteAllErrors(FSActivity::TypeError));
    EXPECT_FALSE(db.activityDeleteAll());
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(log.contains("activity delete refused", "Sync")) << log.dump();
}

// After activityDeleteAll the next id still exceeds the last one handed out, so ids are not
// reused.
TEST_F(ActivityLog, ItemIdsKeepGrowingAfterDeleteAll) {
    ActivityPtr e = makeEntry(FSActivity::TypeDownload, dateAt(0));
    ASSERT_TRUE(db.activityAdd(e));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(1))));
    ActivityPtr last = makeEntry(FSActivity::TypeDownload, dateAt(2));
    ASSERT_TRUE(db.activityAdd(last));
    ASSERT_TRUE(db.activityDeleteAll());
    ActivityPtr next = makeEntry(FSActivity::TypeDownload, dateAt(3));
    ASSERT_TRUE(db.activityAdd(next));
    EXPECT_GT(next->itemId, last->itemId);
}

// ---- activityCollectionGet ---------------------------------------------------

TEST_F(ActivityLog, FiltersSelectTheirTypesNewestFirst) {
    // Type t is dated t seconds after the base, so newest first is 7, 6, ...
    for (int type = 1; type <= 7; ++type) ASSERT_TRUE(add(makeEntry(FSActivity::Type(type), dateAt(type))));
    struct Case {
        int filter;
        std::vector<int> types;
    } cases[] = {
        {-1, {4, 2, 1}}, {-2, {6, 5, 3}}, {-3, {6, 5, 4, 3, 2, 1}}, {7, {7}}, {2, {2}}, {0, {}}, {9, {}},
    };
    // -1 selects types 4, 2 and 1; -2 selects 6, 5 and 3; -3 selects all but 7. A positive filter
    // selects that type alone, and 0 or 9 select nothing.
    for (const Case& c : cases) EXPECT_EQ(listTypes(c.filter), c.types) << "filter " << c.filter;
}

TEST_F(ActivityLog, ListingAppendsAtMost500NewestEntries) {
    // 600 rows dated 0..599. The listing appends only the 500 newest, dateAt(599) down to
    // dateAt(100), after the null element already in out.
    seed(600, FSActivity::TypeUpload, 0);
    std::vector<ActivityPtr> out(1);
    ASSERT_TRUE(db.activityCollectionGet(out, -1));
    ASSERT_EQ(out.size(), 501u);
    EXPECT_FALSE(out[0]); // what was there stays
    EXPECT_EQ(out[1]->dateText(), dateAt(599));
    EXPECT_EQ(out[500]->dateText(), dateAt(100));
}

TEST_F(ActivityLog, RowWithUnreadableDateIsSkippedAndLogged) {
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(1), "good one")));
    // Neither "garbage" nor hour 99 can be read as a date. Both rows are skipped in the listing,
    // while the rendering's total still counts all 4 rows.
    exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values "
         "('garbage', 2, 1, 'bad', '/p', 'w'), ('2024-01-01 99:00:00', 2, 1, 'bad', '/p', 'w')");
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, dateAt(2), "good two")));
    CloudSyncTest::LogCapture log({"Sync"});

    std::vector<ActivityPtr> out;
    EXPECT_TRUE(db.activityCollectionGet(out, -1));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->message, "good two");
    EXPECT_EQ(out[1]->message, "good one");
    EXPECT_TRUE(log.contains("with unreadable date \"garbage\"", "Sync")) << log.dump();

    Rendered r = readRendering(db.activityCollectionGetXML(-1, 0, 0), "message");
    EXPECT_EQ(r.total, "4");
    EXPECT_EQ(r.values, (std::vector<std::string>{"good two", "good one"}));
}

TEST_F(ActivityLog, ListingFailureIsLoggedAndReported) {
    // A missing table: the listing fails and logs a message naming ACTIVITY, and both renderings
    // fall back to the bare form.
    exec("drop table ACTIVITY");
    CloudSyncTest::LogCapture log({"Sync"});
    std::vector<ActivityPtr> out;
    EXPECT_FALSE(db.activityCollectionGet(out, -3));
    EXPECT_EQ(db.activityCollectionGetXML(-1, 0, 0), "<activities></activities>");
    EXPECT_EQ(db.activityCollectionGetXMLByLevel(2, 0, 0), "<activities></activities>");
    EXPECT_TRUE(log.contains("ACTIVITY", "Sync")) << log.dump();
}

// ---- XML renderings ---------------------------------------------------------------

TEST_F(ActivityLog, EmptyLogRendersAnEmptyListWithTotalZero) {
    // Compared byte for byte, including the space after <meta>. Paging arguments change nothing on
    // an empty log.
    const std::string empty = "<activities><meta> <total>0</total></meta></activities>";
    EXPECT_EQ(db.activityCollectionGetXML(-1, 0, 0), empty);
    EXPECT_EQ(db.activityCollectionGetXMLByLevel(2, 0, 0), empty);
    EXPECT_EQ(db.activityCollectionGetXMLByLevel(-1, 5, 10), empty);
}

TEST_F(ActivityLog, RenderingsStayWellFormedWhateverTheTexts) {
    // Markup characters, quotes and entity-like text must come back unchanged after parsing, so
    // the rendering has to escape them rather than pass them through.
    const std::string message = "a & b <c> \"d\" 'e' &#x41; &#x<f> &amp;";
    const std::string path = "/x & y/<z>/\"q\"/it's &#x3C;";
    const std::string who = "O'Brien & <Sons>";
    // Timespan(0, 1, 0, 0, 0) is one hour ago, recent enough for the level rendering.
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeConflict, ago(Poco::Timespan(0, 1, 0, 0, 0)), message, path, who)));

    Poco::AutoPtr<Poco::XML::Document> doc = parseXml(db.activityCollectionGetXML(-1, 0, 0));
    ASSERT_TRUE(doc);
    Poco::AutoPtr<Poco::XML::NodeList> list = doc->getElementsByTagName("activity");
    ASSERT_EQ(list->length(), 1u);
    EXPECT_EQ(childText(list->item(0), "message"), message);
    EXPECT_EQ(childText(list->item(0), "path"), path);
    EXPECT_EQ(childText(list->item(0), "who"), who);
    EXPECT_EQ(childText(list->item(0), "type"), "Conflict");
    EXPECT_EQ(childText(list->item(0), "level"), "2");
    EXPECT_FALSE(childText(list->item(0), "when").empty());

    // The level rendering writes the type as its number, gives an elapsed time and leaves out the
    // path.
    doc = parseXml(db.activityCollectionGetXMLByLevel(2, 0, 0));
    ASSERT_TRUE(doc);
    list = doc->getElementsByTagName("activity");
    ASSERT_EQ(list->length(), 1u);
    EXPECT_EQ(childText(list->item(0), "message"), message);
    EXPECT_EQ(childText(list->item(0), "type"), "3");
    EXPECT_FALSE(childText(list->item(0), "elapsed").empty());
    EXPECT_EQ(static_cast<Poco::XML::Element*>(list->item(0))->getChildElement("path"), nullptr);
}

TEST_F(ActivityLog, RenderingsNameTypesTheirOwnWay) {
    // Type t is dated 8 - t minutes ago, so type 7 is newest. The named rendering calls type 7
    // "Download" and both 6 and 5 "Error".
    for (int type = 1; type <= 7; ++type)
        ASSERT_TRUE(add(makeEntry(FSActivity::Type(type), ago(Poco::Timespan(0, 0, 8 - type, 0, 0)))));
    // Newest first: types 7 down to 1.
    EXPECT_EQ(readRendering(db.activityCollectionGetXML(-1, 0, 0), "type").values,
              (std::vector<std::string>{"Download", "Error", "Error", "Delete", "Conflict", "Upload", "Download"}));
    EXPECT_EQ(readRendering(db.activityCollectionGetXMLByLevel(2, 0, 0), "type").values,
              (std::vector<std::string>{"7", "6", "5", "4", "3", "2", "1"}));
}

TEST_F(ActivityLog, RenderingsPageNewestFirstAndCountEveryMatchingRow) {
    // m0..m14 are 100..86 seconds old, so m14 is newest. "low" is the oldest entry and the only
    // low-level one.
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(add(makeEntry(FSActivity::TypeUpload, ago(Poco::Timespan(0, 0, 0, 100 - i, 0)),
                                  "m" + std::to_string(i))));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeUpload, ago(Poco::Timespan(0, 0, 0, 200, 0)), "low",
                              "/p", "w", FSActivity::LevelLow)));
    // Count 0 or a negative count takes every row from start. A start past the end lists nothing
    // but keeps the total; level 2 counts only the 15 normal entries.
    struct Case {
        int level, start, count;
        std::string total;
        std::vector<std::string> messages;
    } cases[] = {
        {-1, 10, 0, "16", {"m4", "m3", "m2", "m1", "m0", "low"}},
        {-1, 2, 3, "16", {"m12", "m11", "m10"}},
        {2, 12, -5, "15", {"m2", "m1", "m0"}},
        {1, 0, 0, "1", {"low"}},
        {2, 20, 5, "15", {}},
    };
    for (const Case& c : cases) {
        Rendered r = readRendering(db.activityCollectionGetXMLByLevel(c.level, c.start, c.count), "message");
        EXPECT_EQ(r.total, c.total) << c.level << " " << c.start << " " << c.count;
        EXPECT_EQ(r.values, c.messages) << c.level << " " << c.start << " " << c.count;
        if (c.level == -1) {
            // With level -1, the other rendering must page and count alike.
            Rendered all = readRendering(db.activityCollectionGetXML(-1, c.start, c.count), "message");
            EXPECT_EQ(all.total, c.total);
            EXPECT_EQ(all.values, c.messages);
        }
    }
}

TEST_F(ActivityLog, LevelRenderingLeavesOutEntriesOlderThanSevenDays) {
    // The level rendering lists the 1 day and 7 days 23 hours entries but not the 8 days 1 hour or
    // 30 days ones. Its total still counts all 4.
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, ago(Poco::Timespan(1, 0, 0, 0, 0)), "1 day")));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, ago(Poco::Timespan(7, 23, 0, 0, 0)), "7 days 23 h")));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, ago(Poco::Timespan(8, 1, 0, 0, 0)), "8 days 1 h")));
    ASSERT_TRUE(add(makeEntry(FSActivity::TypeDownload, ago(Poco::Timespan(30, 0, 0, 0, 0)), "30 days")));

    Rendered r = readRendering(db.activityCollectionGetXMLByLevel(2, 0, 0), "message");
    EXPECT_EQ(r.total, "4");
    EXPECT_EQ(r.values, (std::vector<std::string>{"1 day", "7 days 23 h"}));
    // The other rendering has no age cut.
    EXPECT_EQ(readRendering(db.activityCollectionGetXML(-1, 0, 0), "message").values.size(), 4u);

    // With only the old entries left, the total is 2 while the list is empty, so the total is not
    // taken from the listed rows.
    ASSERT_TRUE(db.activityDelete(static_cast<int>(scalar("select ITEMID from ACTIVITY where MESSAGE='1 day'"))));
    ASSERT_TRUE(db.activityDelete(static_cast<int>(scalar("select ITEMID from ACTIVITY where MESSAGE='7 days 23 h'"))));
    r = readRendering(db.activityCollectionGetXMLByLevel(2, 0, 0), "message");
    EXPECT_EQ(r.total, "2");
    EXPECT_TRUE(r.values.empty());
}
