/*
 * Tests FSSyncDB against real database files. A new file gets the seven tables at version 2, and a
 * version-1 file gains FILECRC and FILEMOD in one all-or-nothing step. Files it cannot use are
 * closed and left untouched. Each test works through FSSyncDB and then checks the file on a second
 * plain-SQL connection from the fixture, so what is verified is what landed on disk. Triggers that
 * RAISE(ABORT) make a chosen statement fail, to show that upgrades, resets and version writes roll
 * back. Captured "Sync" log text is matched where the failure reason matters.
 */
#include "FSSyncDB.h"

#include "SyncDBFile.h"
#include "wxSQLite3Database.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using Nuvaro::Sync::FSSyncDB;

namespace {

// OBJECT in its version-1 form has 18 columns and lacks FILECRC and FILEMOD, which the upgrade
// adds to reach the 20 checked later.
const char* const kVersion1Object =
    "CREATE TABLE OBJECT (OBJID TEXT PRIMARY KEY, TYPE INTEGER, NAME TEXT, PARENT TEXT, FULLPATH TEXT, "
    "SIZE INTEGER, MODIFIED INTEGER, ATTRIBS TEXT, FLAGS TEXT, FRIENDLY TEXT, UPDATEDVERSION integer, "
    "UPDATEDPEER TEXT, CREATEDVERSION integer, CREATEDPEER TEXT, ISDELETED integer, SYNCFOLDER TEXT, "
    "LOCALPARENT TEXT, LOCALFULLPATH TEXT);";

// A database file in a fresh folder, inspected and prepared with plain SQL
// on a second connection.
class SyncDBFile : public StoreTest::SyncDBFileTest {
protected:
    // Reads the first VERSION row as three strings on its own connection and closes that
    // connection before returning. An empty table gives an empty vector.
    std::vector<std::string> versionRow() {
        wxSQLite3Database db;
        db.Open(path());
        wxSQLite3ResultSet rows = db.ExecuteQuery("select VERSIONID, STATUS, NOTES from VERSION;");
        std::vector<std::string> row;
        if (rows.NextRow())
            row = {rows.GetStdString(0), rows.GetStdString(1), rows.GetStdString(2)};
        rows.Finalize();
        db.Close();
        return row;
    }
    // Column names come in declaration order, so back() is the last column added.
    std::vector<std::string> objectColumns() { return column("select name from pragma_table_info('OBJECT');"); }

    // A version-1 file: every table but OBJECT in today's form, OBJECT
    // without FILECRC and FILEMOD, `extra` run last.
    void makeVersion1(const std::string& extra = "") {
        // The two rows have sizes 10 and 20, so after an upgrade the totals are 2 files and 30
        // bytes. `extra` runs after the inserts, so a trigger planted there cannot block them.
        sql(std::string(kVersion1Object) +
            "CREATE TABLE ACTIVITY (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, DATE TEXT, LEVEL INTEGER, TYPE "
            "INTEGER, MESSAGE TEXT, FULLPATH TEXT, FRIENDLY TEXT);"
            "CREATE TABLE SYNCFOLDERS (NAME TEXT PRIMARY KEY, STATUSSET TEXT);"
            "CREATE TABLE CONFIG (KEY TEXT, NAME TEXT, VALUE TEXT, PRIMARY KEY(KEY, NAME));"
            "CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT);"
            "CREATE TABLE LIMITPATHS (PATH TEXT PRIMARY KEY);"
            "CREATE TABLE EXTERNALPATHS (PATH TEXT PRIMARY KEY);"
            "INSERT INTO VERSION VALUES (1, 'OK', '');"
            "INSERT INTO OBJECT (OBJID, TYPE, NAME, SIZE, FLAGS, ISDELETED) VALUES ('id-1', 1, 'a', 10, '', 0);"
            "INSERT INTO OBJECT (OBJID, TYPE, NAME, SIZE, FLAGS, ISDELETED) VALUES ('id-2', 1, 'b', 20, '', 0);" +
            extra);
    }

    // Rows of every kind of data, for the reset tests.
    void fill(FSSyncDB& db) {
        // INSERT OR REPLACE lets fill run a second time on the same file, as
        // ResetSyncDataWithConfigAndResetConfigData does. ACTIVITY gets a plain insert because its
        // key is generated.
        sql("INSERT OR REPLACE INTO OBJECT (OBJID, TYPE, NAME, SIZE, FLAGS, ISDELETED) VALUES ('o1', 1, 'a', 5, '', 0);"
            "INSERT INTO ACTIVITY (DATE, LEVEL, TYPE, MESSAGE) VALUES ('2020-01-01 00:00:00', 2, 1, 'm');"
            "INSERT OR REPLACE INTO SYNCFOLDERS VALUES ('MyFolder', '1:2');"
            "INSERT OR REPLACE INTO LIMITPATHS VALUES ('My Files/docs');"
            "INSERT OR REPLACE INTO EXTERNALPATHS VALUES ('/mnt/share');");
        // The config row goes through FSSyncDB itself. updateStats then recomputes the totals, so
        // the reset tests can watch them drop to zero.
        ASSERT_TRUE(db.setConfigValue("config", "url", "https://files.example.com"));
        db.updateStats();
        ASSERT_EQ(db.getTotalFSFiles(), 1);
    }
};

TEST_F(SyncDBFile, NewFileGetsTheSevenTablesAndVersionTwo) {
    FSSyncDB db;
    CloudSyncTest::LogCapture capture({"Sync"});
    ASSERT_TRUE(db.openDB(path(), ""));

    // sqlite_sequence is left out because SQLite adds it for the AUTOINCREMENT key of ACTIVITY.
    // The remaining tables must appear in creation order.
    EXPECT_EQ(column("select name from sqlite_master where type='table' and name != 'sqlite_sequence' "
                     "order by rowid;"),
              (std::vector<std::string>{"OBJECT", "ACTIVITY", "SYNCFOLDERS", "CONFIG", "VERSION", "LIMITPATHS",
                                        "EXTERNALPATHS"}));
    // A newly created file has empty notes, while an upgraded one reads "Updated".
    EXPECT_EQ(versionRow(), (std::vector<std::string>{"2", "OK", ""}));
    EXPECT_EQ(objectColumns().size(), 20u);
    EXPECT_EQ(objectColumns().back(), "FILEMOD");
    // The only indexes besides the keys' own serve the lookups by path and
    // by sync folder, and the activity log's bound and lasting entries.
    EXPECT_EQ(column("select name from sqlite_master where type='index' and name not like 'sqlite_autoindex%' "
                     "order by name;"),
              (std::vector<std::string>{"ACTIVITY_ORDINARY_DATE_IDX", "ACTIVITY_TYPE_PATH_IDX", "OBJECT_FULLPATH_IDX",
                                        "OBJECT_LOCALFULLPATH_IDX", "OBJECT_LOCALPARENT_IDX",
                                        "OBJECT_SYNCFOLDER_IDX"}));
    EXPECT_EQ(db.getTotalFSFiles(), 0);
    EXPECT_EQ(db.getTotalFSSize(), 0);
    EXPECT_TRUE(capture.contains("FSSyncDB::DB Version is at 2", "Sync"));
    db.closeDB();

    // Reopening changes nothing.
    FSSyncDB again;
    // A second open of a version-2 file must neither rewrite VERSION nor add columns.
    ASSERT_TRUE(again.openDB(path(), ""));
    EXPECT_EQ(versionRow(), (std::vector<std::string>{"2", "OK", ""}));
    EXPECT_EQ(objectColumns().size(), 20u);
}

TEST_F(SyncDBFile, VersionOneUpgrades) {
    makeVersion1();
    FSSyncDB db;
    CloudSyncTest::LogCapture capture({"Sync"});
    ASSERT_TRUE(db.openDB(path(), ""));

    EXPECT_TRUE(capture.contains("FSSyncDB::DB Version is at 1", "Sync"));
    EXPECT_EQ(versionRow(), (std::vector<std::string>{"2", "OK", "Updated"}));
    // In SQLite, NULL || text is NULL. Getting "|" for both rows therefore shows the new columns
    // hold empty strings rather than being left NULL.
    EXPECT_EQ(column("select FILECRC || '|' || FILEMOD from OBJECT order by OBJID;"),
              (std::vector<std::string>{"|", "|"}));
    EXPECT_EQ(db.getTotalFSFiles(), 2);
    EXPECT_EQ(db.getTotalFSSize(), 30);
}

TEST_F(SyncDBFile, VersionOneWithOneColumnAlreadyPresentUpgradesSoundly) {
    // FILECRC already exists with values, so the upgrade must add only FILEMOD and keep 'crc-a'
    // and 'crc-b'.
    makeVersion1("ALTER TABLE OBJECT ADD FILECRC TEXT; UPDATE OBJECT SET FILECRC = 'crc-' || NAME;");
    FSSyncDB db;
    ASSERT_TRUE(db.openDB(path(), ""));

    EXPECT_EQ(versionRow(), (std::vector<std::string>{"2", "OK", "Updated"}));
    std::vector<std::string> columns = objectColumns();
    // Exactly one of each means no column was added twice.
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "FILECRC"), 1);
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "FILEMOD"), 1);
    // Existing checksums are kept, the new column is filled.
    EXPECT_EQ(column("select FILECRC || '|' || FILEMOD from OBJECT order by OBJID;"),
              (std::vector<std::string>{"crc-a|", "crc-b|"}));
}

TEST_F(SyncDBFile, FailedUpgradeChangesNothingAndKeepsVersionOne) {
    // A statement of the upgrade fails half-way (after the first ALTER).
    makeVersion1("CREATE TRIGGER refuse BEFORE UPDATE ON OBJECT BEGIN SELECT RAISE(ABORT, 'update refused'); END;");
    FSSyncDB db;
    CloudSyncTest::LogCapture capture({"Sync"});
    EXPECT_FALSE(db.openDB(path(), ""));

    EXPECT_TRUE(capture.contains("update refused", "Sync")) << capture.dump();
    EXPECT_TRUE(capture.contains("Config DB Exception updating to version 2...", "Sync"));
    // The whole upgrade rolls back, including the ALTER that ran before the refused update.
    // VERSION still reads 1 with empty notes, and OBJECT keeps its 18 columns.
    EXPECT_EQ(versionRow(), (std::vector<std::string>{"1", "OK", ""}));
    EXPECT_EQ(objectColumns().size(), 18u);
    EXPECT_EQ(db.getTotalFSFiles(), 0);  // not computed
}

// A file this program does not understand used to stay open after initDB
// failed, for every member to read and write a schema it does not know.
TEST_F(SyncDBFile, FileItCannotUseIsClosedAndLeftAsItIs) {
    // OBJECT here already has all 20 columns, so in the first two cases only the VERSION contents
    // make the file unusable.
    const std::string allTables = "CREATE TABLE OBJECT (OBJID TEXT PRIMARY KEY, TYPE INTEGER, NAME TEXT, PARENT "
                                  "TEXT, FULLPATH TEXT, SIZE INTEGER, MODIFIED INTEGER, ATTRIBS TEXT, FLAGS TEXT, "
                                  "FRIENDLY TEXT, UPDATEDVERSION integer, UPDATEDPEER TEXT, CREATEDVERSION integer, "
                                  "CREATEDPEER TEXT, ISDELETED integer, SYNCFOLDER TEXT, LOCALPARENT TEXT, "
                                  "LOCALFULLPATH TEXT, FILECRC TEXT, FILEMOD TEXT);"
                                  "CREATE TABLE CONFIG (KEY TEXT, NAME TEXT, VALUE TEXT, PRIMARY KEY(KEY, NAME));"
                                  "CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT);";
    struct Case {
        std::string what;
        std::string statements;  // the file as another program left it
        std::string logText;
    } cases[] = {
        {"written by a newer version", allTables + "INSERT INTO VERSION VALUES (7, 'OK', 'future');",
         "FSSyncDB: the database is at version 7, which this program does not understand"},
        {"an empty VERSION table", allTables, "FSSyncDB: the database is at version -1"},
        {"a table without columns this program reads",
         "CREATE TABLE OBJECT (OBJID TEXT PRIMARY KEY, TYPE INTEGER, NAME TEXT, SIZE INTEGER, FLAGS TEXT, "
         "ISDELETED integer);"
         "CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT);"
         "INSERT INTO VERSION VALUES (2, 'OK', '');",
         "FSSyncDB: table OBJECT lacks the columns "},
    };
    // Each case removes the previous file, so its statements build the file from nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (Poco::File(path()).exists())
            Poco::File(path()).remove();
        // Every file gets one OBJECT row, so a count of 1 afterwards shows nothing was deleted.
        sql(c.statements + "INSERT INTO OBJECT (OBJID, TYPE, NAME, SIZE, FLAGS, ISDELETED) VALUES ('x', 1, 'x', 5, '', 0);");
        // Schema text ordered by name, compared again after all the failing calls to show the
        // schema was not touched.
        const std::vector<std::string> before = column("select sql from sqlite_master order by name;");

        FSSyncDB db;
        CloudSyncTest::LogCapture capture({"Sync"});
        EXPECT_FALSE(db.openDB(path(), ""));
        EXPECT_TRUE(capture.contains(c.logText, "Sync")) << capture.dump();
        // A failed open leaves a non-empty reason and a closed object.
        EXPECT_NE(db.getOpenError(), "");
        EXPECT_FALSE(db.isOpen());

        // Every member gives its failure value and writes nothing.
        std::string status = "unset", notes = "unset";
        // -1 is the failure value of getVersionInfo, the same one a never-opened object gives.
        EXPECT_EQ(db.getVersionInfo(status, notes), -1);
        EXPECT_FALSE(db.setConfigValue("config", "url", "x"));
        EXPECT_EQ(db.getConfigValue("config", "url", "dflt"), "dflt");
        EXPECT_FALSE(db.getFSSyncRecord("/x"));
        EXPECT_FALSE(db.resetSyncData(false));
        EXPECT_EQ(db.getTotalFSFiles(), 0);
        EXPECT_EQ(column("select sql from sqlite_master order by name;"), before);
        EXPECT_EQ(count("OBJECT"), 1);
    }
}

// Neither a file that is not a database nor a damaged one throws out of
// openDB; both leave it closed with the reason.
TEST_F(SyncDBFile, NonDatabaseOrDamagedFileFailsToOpenWithAClearError) {
    {
        // 300 values of 200 characters, about 60000 bytes, make the file long enough that the
        // overwrite below lands inside its content.
        FSSyncDB db;
        ASSERT_TRUE(db.openDB(path(), ""));
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(db.setConfigValue("config", "key" + std::to_string(i), std::string(200, 'v')));
    }
    {
        // Opened for both reading and writing, so the file is not truncated. Only bytes from 16384
        // to 49152 change, and the start of the file keeps its bytes.
        std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 * 4);
        const std::string garbage(4096 * 8, '\x5A');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // 200 plain characters make a file that is not a database at all.
    const std::string text = m_tmp.write("text.db", std::string(200, 'x'));
    for (const std::string& file : {path(), text}) {
        SCOPED_TRACE(file);
        FSSyncDB db;
        CloudSyncTest::LogCapture capture({"Sync"});
        EXPECT_FALSE(db.openDB(file, ""));
        EXPECT_FALSE(db.isOpen());
        // rfind at position 0 checks that the reason begins with this prefix, including the path.
        EXPECT_EQ(db.getOpenError().rfind("Cannot use the database " + file + ": ", 0), 0u) << db.getOpenError();
        // The same reason must also reach the "Sync" log.
        EXPECT_TRUE(capture.contains(db.getOpenError(), "Sync"));
        EXPECT_EQ(db.getConfigValue("config", "key1", "dflt"), "dflt");
    }
}

TEST_F(SyncDBFile, FailedVersionWriteKeepsTheOldRow) {
    FSSyncDB db;
    ASSERT_TRUE(db.openDB(path(), ""));
    // The trigger is added after openDB, so opening still wrote VERSION and only the later insert
    // is refused.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON VERSION BEGIN SELECT RAISE(ABORT, 'insert refused'); END;");
    CloudSyncTest::LogCapture capture({"Sync"});

    EXPECT_FALSE(db.setVersionInfo(3, "OK", "x"));
    EXPECT_TRUE(capture.contains("insert refused", "Sync"));
    std::string status, notes;
    // The refused write leaves version 2 and its status in place.
    EXPECT_EQ(db.getVersionInfo(status, notes), 2);
    EXPECT_EQ(status, "OK");
}

// Quotes, percent signs, printf-style specifiers and SQL text in keys, names and values must
// round-trip byte for byte, and the CONFIG table must survive them.
TEST_F(SyncDBFile, ConfigValuesRoundTripExactly) {
    FSSyncDB db;
    ASSERT_TRUE(db.openDB(path(), ""));
    struct {
        const char* key;
        const char* name;
        const char* value;
    } entries[] = {
        {"config", "url", "https://files.example.com"},
        {"config", "it's", "O'Brien's 100% \"sure\" %s %q %d"},
        {"APP", "100%", "'; DROP TABLE CONFIG; --"},
        {"config", "empty", ""},
    };
    for (const auto& e : entries)
        ASSERT_TRUE(db.setConfigValue(e.key, e.name, e.value));
    for (const auto& e : entries) {
        EXPECT_TRUE(db.doesConfigExist(e.key, e.name)) << e.name;
        EXPECT_EQ(db.getConfigValue(e.key, e.name, "default"), e.value) << e.name;
    }
    EXPECT_EQ(count("CONFIG"), 4);

    // Writing an existing key and name replaces its value, so the row count stays at 4.
    ASSERT_TRUE(db.setConfigValue("config", "it's", "second"));
    EXPECT_EQ(db.getConfigValue("config", "it's", ""), "second");
    EXPECT_EQ(count("CONFIG"), 4);

    // An absent entry yields the given default and does not create a row.
    EXPECT_EQ(db.getConfigValue("APP", "LIMITSYNC", "0"), "0");
    EXPECT_FALSE(db.doesConfigExist("APP", "LIMITSYNC"));
    EXPECT_FALSE(db.doesConfigExist("CONFIG", "url"));  // keys match exactly
    EXPECT_EQ(count("CONFIG"), 4);
}

TEST_F(SyncDBFile, ClosedDatabaseGivesFailureValues) {
    // This object is never opened, so each call gives its failure value.
    FSSyncDB db;
    EXPECT_EQ(db.getConfigValue("config", "url", "dflt"), "dflt");
    EXPECT_FALSE(db.setConfigValue("config", "url", "x"));
    EXPECT_FALSE(db.doesConfigExist("config", "url"));
    EXPECT_FALSE(db.resetSyncData(true));
    EXPECT_FALSE(db.resetConfigData());
    std::string status = "kept", notes = "kept";
    EXPECT_EQ(db.getVersionInfo(status, notes), -1);
    // The out-parameters keep what the caller put in them.
    EXPECT_EQ(status, "kept");
    // updateStats on a closed object leaves the totals at zero.
    db.updateStats();
    EXPECT_EQ(db.getTotalFSSize(), 0);
}

TEST_F(SyncDBFile, ResetSyncDataKeepingConfig) {
    FSSyncDB db;
    ASSERT_TRUE(db.openDB(path(), ""));
    fill(db);

    // With true, CONFIG survives. LIMITPATHS and VERSION are kept in both modes, while the other
    // four tables are emptied and the totals drop to zero.
    ASSERT_TRUE(db.resetSyncData(true));
    for (const char* table : {"ACTIVITY", "OBJECT", "SYNCFOLDERS", "EXTERNALPATHS"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("CONFIG"), 1);
    EXPECT_EQ(count("LIMITPATHS"), 1);
    EXPECT_EQ(versionRow(), (std::vector<std::string>{"2", "OK", ""}));
    EXPECT_EQ(db.getTotalFSFiles(), 0);
    EXPECT_EQ(db.getTotalFSSize(), 0);
}

TEST_F(SyncDBFile, ResetSyncDataWithConfigAndResetConfigData) {
    FSSyncDB db;
    ASSERT_TRUE(db.openDB(path(), ""));
    fill(db);
    // With false, CONFIG is emptied as well.
    ASSERT_TRUE(db.resetSyncData(false));
    EXPECT_EQ(count("CONFIG"), 0);
    EXPECT_EQ(count("LIMITPATHS"), 1);
    EXPECT_EQ(count("VERSION"), 1);

    fill(db);
    // resetConfigData clears only CONFIG, leaving the refilled sync rows.
    ASSERT_TRUE(db.resetConfigData());
    EXPECT_EQ(count("CONFIG"), 0);
    EXPECT_EQ(count("OBJECT"), 1);
    EXPECT_EQ(count("ACTIVITY"), 1);
}

TEST_F(SyncDBFile, FailedResetRemovesNothing) {
    FSSyncDB db;
    ASSERT_TRUE(db.openDB(path(), ""));
    fill(db);
    // Deleting from SYNCFOLDERS fails part-way through the reset. Every table must still hold its
    // one row, whichever tables were emptied first.
    sql("CREATE TRIGGER refuse BEFORE DELETE ON SYNCFOLDERS BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
    CloudSyncTest::LogCapture capture({"Sync"});

    EXPECT_FALSE(db.resetSyncData(false));
    EXPECT_TRUE(capture.contains("delete refused", "Sync"));
    for (const char* table : {"ACTIVITY", "OBJECT", "SYNCFOLDERS", "EXTERNALPATHS", "CONFIG"})
        EXPECT_EQ(count(table), 1) << table;
    // The totals stay at the values fill computed.
    EXPECT_EQ(db.getTotalFSFiles(), 1);
}

TEST_F(SyncDBFile, TotalsCountLiveUnskippedFilesOnly) {
    FSSyncDB db;
    ASSERT_TRUE(db.openDB(path(), ""));
    // Only live, type-1, unflagged rows count. Of these five, f1 and f2 qualify, giving 2 files
    // and 100 + 5000000000 = 5000000100 bytes. That sum is past the 32-bit range.
    sql("INSERT INTO OBJECT (OBJID, TYPE, SIZE, FLAGS, ISDELETED) VALUES ('f1', 1, 100, '', 0);"
        "INSERT INTO OBJECT (OBJID, TYPE, SIZE, FLAGS, ISDELETED) VALUES ('f2', 1, 5000000000, '', 0);"
        "INSERT INTO OBJECT (OBJID, TYPE, SIZE, FLAGS, ISDELETED) VALUES ('skip', 1, 7, 'SKIP', 0);"
        "INSERT INTO OBJECT (OBJID, TYPE, SIZE, FLAGS, ISDELETED) VALUES ('gone', 1, 9, '', 1);"
        "INSERT INTO OBJECT (OBJID, TYPE, SIZE, FLAGS, ISDELETED) VALUES ('dir', 0, 4096, '', 0);");
    db.updateStats();
    EXPECT_EQ(db.getTotalFSFiles(), 2);
    EXPECT_EQ(db.getTotalFSSize(), 5000000100LL);

    // A broken table leaves the last totals.
    sql("DROP TABLE OBJECT;");
    // With OBJECT gone the totals query fails, and the previous totals remain.
    db.updateStats();
    EXPECT_EQ(db.getTotalFSFiles(), 2);
}

TEST(SyncDBPaths, Conversions) {
    // Linux and Win32 conversion turn every separator into that platform's form.
    EXPECT_EQ(FSSyncDB::convertToLinuxPath("a\\b\\c/d"), "a/b/c/d");
    EXPECT_EQ(FSSyncDB::convertToWin32Path("a/b\\c/d"), "a\\b\\c\\d");
    // Standard and native conversion return this mixed input unchanged.
    EXPECT_EQ(FSSyncDB::convertToStdPath("My Files/x\\y"), "My Files/x\\y");
    EXPECT_EQ(FSSyncDB::convertToNativePath("My Files/x\\y"), "My Files/x\\y");
}

} // namespace
