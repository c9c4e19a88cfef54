// FOOfflineDB: the job records (OFFLINEFOLDERS) and the statistics.

#include "OfflineDBFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

using Nuvaro::Sync::FOOfflineEntry;
using Nuvaro::Sync::FOOfflineJobData;
using Strings = std::vector<std::string>;

namespace {

typedef boost::shared_ptr<FOOfflineJobData> JobPtr;
typedef Nuvaro::Sync::FOMountLayout Layout;

// A recorded layout of these mount points.
Layout layout(const std::map<std::string, std::string>& mounts, bool complete = true) {
    Layout made;
    made.complete = complete;
    made.mounts = mounts;
    return made;
}

class OfflineDBJobs : public OfflineTest::OfflineDBTest {
protected:
    static FOOfflineJobData job(const std::string& local, int type = FOOfflineJobData::TYPE_NETWORK_FOLDER,
                                const std::string& schedule = "1h") {
        return FOOfflineJobData("/acct" + local, local, type, true, schedule, "", false, false);
    }
    // Stores `text` as the mount record of job "/a", whatever bytes it holds.
    void setMountsText(const std::string& text) {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (char c : text) {
            hex += digits[static_cast<unsigned char>(c) >> 4];
            hex += digits[static_cast<unsigned char>(c) & 0x0F];
        }
        sql("UPDATE OFFLINEFOLDERS SET LOCALMOUNTS = CAST(X'" + hex + "' AS TEXT) WHERE LOCALLINKPATH = '/a';");
    }
    void addEntry(const std::string& local, const std::string& name, int type, Poco::Int64 size) {
        FOOfflineEntry entry(local + "/" + name, type, name, local, size, 0, local, "", "");
        ASSERT_TRUE(m_db.FOAddRecord(&entry));
    }
    static void expectSameJob(const FOOfflineJobData& a, const FOOfflineJobData& b) {
        EXPECT_EQ(a.remotePath, b.remotePath);
        EXPECT_EQ(a.localLinkPath, b.localLinkPath);
        EXPECT_EQ(a.syncType, b.syncType);
        EXPECT_EQ(a.recurse, b.recurse);
        EXPECT_EQ(a.schedule, b.schedule);
        EXPECT_EQ(a.lastRun, b.lastRun);
        EXPECT_EQ(a.remoteDelete, b.remoteDelete);
        EXPECT_EQ(a.sendEmail, b.sendEmail);
    }
};

TEST_F(OfflineDBJobs, JobsRoundTripExactly) {
    FOOfflineJobData jobs[] = {
        {"/acct/docs", "/home/u/docs", 0, true, "30m", "2020-01-31 08:05:09", true, false},
        {"/acct/it's", "/home/u/O'Brien's 100% _x_", 1, false, "manual", "", false, true},
        {"/acct/'; DROP TABLE OBJECT; --", "/mnt/%q %s %d", 0, false, "realtime", "", true, true},
        {"/acct/Ünïcødé", "/home/u/日本語", 1, true, "12h", "", false, false},
    };
    for (FOOfflineJobData& j : jobs)
        ASSERT_TRUE(m_db.FOAddJobRecord(&j)) << j.localLinkPath;

    for (const FOOfflineJobData& j : jobs) {
        JobPtr stored = m_db.getFOJobRecord(j.localLinkPath);
        ASSERT_TRUE(stored) << j.localLinkPath;
        expectSameJob(*stored, j);
    }
    std::vector<JobPtr> all{JobPtr(new FOOfflineJobData(job("/kept")))};
    ASSERT_TRUE(m_db.getAllFOJobRecord(all));
    ASSERT_EQ(all.size(), 5u);  // appended, not replaced
    EXPECT_EQ(all[0]->localLinkPath, "/kept");
    EXPECT_EQ(count("OBJECT"), 0);
    EXPECT_FALSE(m_db.getFOJobRecord("/home/u"));  // matched exactly

    // Numbers become integers, the flags stay the texts "0" and "1".
    EXPECT_EQ(rows("select typeof(SYNCTYPE), RECURSE, REMOTEDELETE, SENDEMAIL from OFFLINEFOLDERS "
                   "where LOCALLINKPATH = '/home/u/docs';"),
              Strings{"integer|1|1|0"});
}

TEST_F(OfflineDBJobs, UpdateRewritesEveryColumnOfOneJob) {
    FOOfflineJobData first = job("/a"), second = job("/b");
    ASSERT_TRUE(m_db.FOAddJobRecord(&first));
    ASSERT_TRUE(m_db.FOAddJobRecord(&second));

    FOOfflineJobData changed("/acct/new", "/a", 1, false, "24h", "2021-02-03 04:05:06", true, true);
    ASSERT_TRUE(m_db.FOUpdateJobRecord(&changed));
    expectSameJob(*m_db.getFOJobRecord("/a"), changed);
    expectSameJob(*m_db.getFOJobRecord("/b"), second);
}

// The file system of a job's local folder and its mount layout: kept by
// the job writers, "not known" for a job added anew and for the jobs of a
// file that an older program wrote.
TEST_F(OfflineDBJobs, TheFileSystemsOfAJobsFolderAreKeptOnItsRow) {
    const Layout unknown;
    const Layout mounts = layout({{"photos", "fsid:0000abcd:00005678 /"}, {"photos/2023", "dev:0:52 /srv/2023"}});
    const Layout none = layout({});
    FOOfflineJobData first = job("/a"), second = job("/b");
    ASSERT_TRUE(m_db.FOAddJobRecord(&first));
    ASSERT_TRUE(m_db.FOAddJobRecord(&second));
    EXPECT_EQ(m_db.getFOJobDevice("/a"), "");
    EXPECT_EQ(m_db.getFOJobMountLayout("/a"), unknown);
    ASSERT_TRUE(m_db.FOSetJobDevice("/a", "fsid:0000abcd:00001234"));
    ASSERT_TRUE(m_db.FOSetJobMountLayout("/a", mounts));
    EXPECT_FALSE(m_db.FOSetJobDevice("/none", "dev:8:1"));
    EXPECT_FALSE(m_db.FOSetJobMountLayout("/none", mounts));

    first.lastRun = "2021-02-03 04:05:06";
    ASSERT_TRUE(m_db.FOUpdateJobRecord(&first));
    EXPECT_EQ(m_db.getFOJobDevice("/a"), "fsid:0000abcd:00001234");
    EXPECT_EQ(m_db.getFOJobMountLayout("/a"), mounts);
    EXPECT_EQ(m_db.getFOJobDevice("/b"), "");
    EXPECT_EQ(m_db.getFOJobMountLayout("/b"), unknown);
    EXPECT_EQ(m_db.getFOJobDevice("/none"), "");
    EXPECT_EQ(m_db.getFOJobMountLayout("/none"), unknown);
    // A complete layout without mount points is not "not known".
    ASSERT_TRUE(m_db.FOSetJobMountLayout("/a", none));
    EXPECT_EQ(m_db.getFOJobMountLayout("/a"), none);
    EXPECT_NE(none, unknown);
    // A record of a run during which the mounts changed keeps its mounts
    // and says so, complete or not.
    for (const bool complete : {true, false}) {
        Layout changed = layout({{"photos", "dev:7:0,volume:4A1C-77E2 /"}}, complete);
        changed.changedInRun = true;
        ASSERT_TRUE(m_db.FOSetJobMountLayout("/a", changed));
        EXPECT_EQ(m_db.getFOJobMountLayout("/a"), changed);
    }
    ASSERT_TRUE(m_db.FOSetJobMountLayout("/a", mounts));

    // A job removed and added again starts unknown.
    ASSERT_TRUE(m_db.FODeleteJobRecord(&first));
    ASSERT_TRUE(m_db.FOAddJobRecord(&first));
    EXPECT_EQ(m_db.getFOJobDevice("/a"), "");
    EXPECT_EQ(m_db.getFOJobMountLayout("/a"), unknown);

    // A file written before the columns existed gets them, its jobs unknown.
    m_db.closeDB();
    sql("ALTER TABLE OFFLINEFOLDERS DROP COLUMN LOCALDEVICE; ALTER TABLE OFFLINEFOLDERS DROP COLUMN LOCALMOUNTS;");
    ASSERT_TRUE(m_db.openDB(path(), ""));
    EXPECT_EQ(m_db.getFOJobDevice("/b"), "");
    EXPECT_EQ(m_db.getFOJobMountLayout("/b"), unknown);
    expectSameJob(*m_db.getFOJobRecord("/b"), second);
    ASSERT_TRUE(m_db.FOSetJobDevice("/b", "dev:8:2"));
    ASSERT_TRUE(m_db.FOSetJobMountLayout("/b", mounts));
    EXPECT_EQ(m_db.getFOJobDevice("/b"), "dev:8:2");
    EXPECT_EQ(m_db.getFOJobMountLayout("/b"), mounts);
}

// Whatever bytes a mount's type, source or folder holds (the mount table
// writes a blank, TAB, line feed and backslash of a path as "\" and three
// octal digits, and any other byte as the mount's program chose it), its
// identity reads back as it was written, in LOCALDEVICE as in a row of
// LOCALMOUNTS, and so does any folder name of the job (a job keeps no item
// whose name holds a control character). Nothing is stored raw that a
// damaged record could hold. A row per value.
TEST_F(OfflineDBJobs, IdentitiesOfAnyBytesAndFoldersOfAnyNameReadBackAsTheyWere) {
    FOOfflineJobData stored = job("/a");
    ASSERT_TRUE(m_db.FOAddJobRecord(&stored));
    const std::string mark = ",mark:0123456789abcdef0123456789abcdef";
    const std::string longText(5000, 'x');
    const struct {
        const char* what;
        std::string identity;
        std::string folder;
    } cases[] = {
        {"a blank in the source", "mount:fuse.bindfs:bindfs" + mark + " /", "a b"},
        {"escapes of the mount table", "mount:fuse:/srv/my\\040share\\011x\\012y\\134z" + mark + " /", "share"},
        {"a control character in the source", "mount:fuse:/tmp/src\x01" "ctl" + mark + " /", "ctl"},
        {"an escape character and a bell", "mount:fuse:/x\x1b[31mRED\x07" + mark + " /net", "red"},
        {"bytes that are not UTF-8", "mount:fuse:/srv/\xff\xfe\x80" + mark + " /\xc3", "it's \xc3\xa9t\xc3\xa9"},
        {"a type of the FUSE program's choosing", "mount:fuse.a\\040b:src\x02" + mark + " /", "type"},
        {"a folder shown with control characters", "mount:nfs4:srv:/export" + mark + " /x\ny\tz\r\x7f", "shown"},
        {"percent signs", "mount:fuse:/srv/100%25%0A%" + mark + " /%41%", "100%25 %0A%"},
        {"a source holding what separates the parts", "mount:fuse:/a,volume:B,mark:zz" + mark + " /", "parts"},
        {"a long text", "mount:fuse:/" + longText + mark + " /" + longText, longText},
        {"a share whose mark could not be written", "mount:fuse:/srv/\x01share /", " spaced "},
        {"a number handed out at mount time", "dev:0:6" + mark + " /srv/net", ""},
        {"a disk", "dev:8:1,volume:4A1C-77E2 /x\ny", "#layout 2"},
        {"a file system with an id", "fsid:0000abcd:00005678 /a b", "photos/2023"},
    };
    Layout all;
    all.complete = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Nuvaro::Sync::FOKnownIdentity(c.identity));
        ASSERT_TRUE(m_db.FOSetJobDevice("/a", c.identity));
        EXPECT_EQ(m_db.getFOJobDevice("/a"), c.identity);
        const Layout one = layout({{c.folder, c.identity}});
        ASSERT_TRUE(m_db.FOSetJobMountLayout("/a", one));
        EXPECT_EQ(m_db.getFOJobMountLayout("/a"), one);
        all.mounts[c.folder] = c.identity;
        for (const char* text : {"LOCALDEVICE", "LOCALMOUNTS"}) {
            const std::string raw =
                column(std::string("SELECT ") + text + " FROM OFFLINEFOLDERS WHERE LOCALLINKPATH = '/a';").at(0);
            EXPECT_EQ(std::count_if(raw.begin(), raw.end(),
                                    [](unsigned char c) { return c != '\t' && c != '\n' && (c < 0x20 || c == 0x7F); }),
                      0)
                << text << ": " << raw;
        }
    }
    ASSERT_TRUE(m_db.FOSetJobMountLayout("/a", all));
    EXPECT_EQ(m_db.getFOJobMountLayout("/a"), all);

    // An older program stored LOCALDEVICE as it was: such a text reads back
    // as stored too.
    sql("UPDATE OFFLINEFOLDERS SET LOCALDEVICE = 'mount:fuse:/srv/a%25b /' WHERE LOCALLINKPATH = '/a';");
    std::string asStored;
    EXPECT_EQ(m_db.getFOJobDevice("/a", &asStored), "mount:fuse:/srv/a%b /");
    EXPECT_EQ(asStored, "mount:fuse:/srv/a%25b /");
}

// A record holding anything the program (or an older version of it) does
// not write is damaged: none of it is compared (no mount points, not
// complete), and one warning quotes the first such line with its control
// and other bytes escaped. A row per damage; each text also has a row the
// program does write, which is not kept either.
TEST_F(OfflineDBJobs, ARecordNotWhollyOfTheFormsWrittenIsDamaged) {
    FOOfflineJobData stored = job("/a");
    ASSERT_TRUE(m_db.FOAddJobRecord(&stored));
    Layout damaged;
    damaged.damaged = true;
    struct Case {
        std::string text;
        std::string warning; // the part of the warning after "damaged ("
    } cases[] = {
        {"#layout 2\nno tab here\ndev:0:9 /\tkept\n", "line 2, no TAB: \"no tab here\")"},
        {"x\t\n", "line 1, no mount this program names: \"x\\x09\")"},
        {"#layout 2\ndev:0:9 /\tkept\n\x01\xfe\xff\t\x80z\n", "line 3, a control character: \"\\x01\\xfe\\xff\\x09\\x80z\")"},
        {"dev:0:9 /\tkept\ndev:0:9 /\tzz\nab\n", "line 3, no TAB: \"ab\")"},
        {"dev:0:9 /\tcr\rhere\n", "line 1, a control character: \"dev:0:9 /\\x09cr\\x0dhere\")"},
        {"fsid:1:2 /\tkept\n", "line 1, no mount this program names"},
        {"dev:0:9 srv\tkept\n", "line 1, no mount this program names"},
        {"dev:7:0,volume: /\tkept\n", "line 1, no mount this program names"},
        {"mount:fuse:a b c /\tkept\n", "line 1, no mount this program names"},
        {"dev:0:9 /\t\xc3\n", "line 1, a folder name that is not UTF-8: \"dev:0:9 /\\x09\\xc3\")"},
        {"#layout 2\n#layout 2\n", "line 2, no TAB"},
        {"#layout 2\ndev:0:9 /\tx%1B[31mRED%07\n",
         "line 2, a control character in a folder name: \"dev:0:9 /\\x09x%1B[31mRED%07\")"},
        {"#layout 2\ndev:0:9 /\ttab%09here\n", "line 2, a control character in a folder name"},
        {"#layout 2\ndev:8:1 /\tz\nfsid:0000abcd:00005678 /\tz\n",
         "line 3, a folder named twice: \"fsid:0000abcd:00005678 /\\x09z\")"},
        {"#layout 2\nfsid:0000abcd:00005678,mark:0123456789abcdef0123456789abcdef /\tz\n",
         "line 2, no mount this program names"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char* outside : {"../disk", "/srv/disk", "kept/../../disk", "a//b", "./a", "a/"})
        all.push_back({std::string("#layout 2\ndev:0:9 /\tkept\ndev:8:99 /\t") + outside + "\n",
                       std::string("line 3, a folder outside the job folder: \"dev:8:99 /\\x09") + outside + "\")"});
    CloudSyncTest::LogCapture capture({"Sync"});
    for (const Case& c : all) {
        SCOPED_TRACE(c.text);
        setMountsText(c.text);
        EXPECT_EQ(m_db.getFOJobMountLayout("/a"), damaged);
        EXPECT_TRUE(capture.contains("The record of the mounts of job /a is damaged (" + c.warning, "Sync"))
            << capture.dump();
    }
}

// What the program before this one recorded: a line per folder that lay on
// a file system of its own, "<file system> TAB <path>", and "" for none (or
// not known). It reads as a layout that is not complete, with those folders.
TEST_F(OfflineDBJobs, AnOlderRecordOfMountPointsReadsAsALayoutNotComplete) {
    FOOfflineJobData stored = job("/a");
    ASSERT_TRUE(m_db.FOAddJobRecord(&stored));
    sql("UPDATE OFFLINEFOLDERS SET LOCALMOUNTS = 'fsid:0000abcd:00005678' || char(9) || 'photos' || char(10) || "
        "'dev:0:52' || char(9) || 'photos/20%2523' || char(10);");
    EXPECT_EQ(m_db.getFOJobMountLayout("/a"),
              layout({{"photos", "fsid:0000abcd:00005678"}, {"photos/20%23", "dev:0:52"}}, false));
    sql("UPDATE OFFLINEFOLDERS SET LOCALMOUNTS = '';");
    EXPECT_EQ(m_db.getFOJobMountLayout("/a"), Layout());
}

// The folders of one job: its rows that are no file, in path order.
TEST_F(OfflineDBJobs, TheFoldersOfAJobAreItsRowsThatAreNoFile) {
    addEntry("/a", "docs", FOOfflineEntry::TYPE_FOLDER, 0);
    addEntry("/a", "a.txt", FOOfflineEntry::TYPE_FILE, 3);
    FOOfflineEntry deep("/a/docs/deep", FOOfflineEntry::TYPE_FOLDER, "deep", "/a/docs", 0, 0, "/a", "", "");
    ASSERT_TRUE(m_db.FOAddRecord(&deep));
    addEntry("/a", "odd", FOOfflineEntry::TYPE_UNSET, 0);
    addEntry("/b", "docs", FOOfflineEntry::TYPE_FOLDER, 0);
    sql("INSERT INTO OBJECT (FULLPATH, TYPE, LOCALLINKPATH) VALUES ('/a/untyped', NULL, '/a');");

    Strings folders{"/kept"};
    ASSERT_TRUE(m_db.getFOJobFolders("/a", folders));
    EXPECT_EQ(folders, (Strings{"/kept", "/a/docs", "/a/docs/deep", "/a/odd", "/a/untyped"}));
}

TEST_F(OfflineDBJobs, NullFlagsReadAsFalse) {
    sql("INSERT INTO OFFLINEFOLDERS (LOCALLINKPATH, REMOTEPATH, SYNCTYPE, SCHEDULE) VALUES ('/n', '/acct/n', 1, "
        "'1h');");
    JobPtr stored = m_db.getFOJobRecord("/n");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->syncType, 1);
    EXPECT_FALSE(stored->recurse || stored->remoteDelete || stored->sendEmail);
    EXPECT_EQ(stored->lastRun, "");
}

// A write that stores nothing is a failure with an error line, never an abort.
TEST_F(OfflineDBJobs, WritesThatChangeNoRowFailInsteadOfAborting) {
    FOOfflineJobData stored = job("/a"), missing = job("/gone");
    ASSERT_TRUE(m_db.FOAddJobRecord(&stored));
    FOOfflineJobData duplicate("/acct/other", "/a", 1, false, "manual", "", false, false);

    struct Case {
        const char* what;
        std::function<bool()> write;
        const char* line;
    } cases[] = {
        {"update of a deleted job", [&] { return m_db.FOUpdateJobRecord(&missing); },
         "Exception in FOUpdateJobRecord no row written for /gone"},
        {"second job for one folder", [&] { return m_db.FOAddJobRecord(&duplicate); },
         "Exception in FOAddJobRecord UNIQUE constraint failed"},
        {"null job", [&] { return m_db.FOAddJobRecord(nullptr) || m_db.FOUpdateJobRecord(nullptr) ||
                                  m_db.FODeleteJobRecord(nullptr); },
         "Exception in FOAddJobRecord no record given"},
    };
    for (const Case& c : cases) {
        CloudSyncTest::LogCapture capture({"Sync"});
        EXPECT_FALSE(c.write()) << c.what;
        EXPECT_TRUE(capture.contains(c.line, "Sync")) << c.what << "\n" << capture.dump();
    }
    expectSameJob(*m_db.getFOJobRecord("/a"), stored);
    EXPECT_EQ(count("OFFLINEFOLDERS"), 1);

    // An insert that SQLite silently drops.
    sql("CREATE TRIGGER drop_insert BEFORE INSERT ON OFFLINEFOLDERS BEGIN SELECT RAISE(IGNORE); END;");
    CloudSyncTest::LogCapture capture({"Sync"});
    FOOfflineJobData dropped = job("/dropped");
    EXPECT_FALSE(m_db.FOAddJobRecord(&dropped));
    EXPECT_TRUE(capture.contains("Exception in FOAddJobRecord no row written for /dropped", "Sync"));
}

TEST_F(OfflineDBJobs, DeletingAJobForgetsItsEntriesOnly) {
    FOOfflineJobData a = job("/a"), b = job("/b");
    ASSERT_TRUE(m_db.FOAddJobRecord(&a));
    ASSERT_TRUE(m_db.FOAddJobRecord(&b));
    addEntry("/a", "x", 1, 1);
    addEntry("/a", "y", 0, 0);
    addEntry("/b", "x", 1, 1);

    ASSERT_TRUE(m_db.FODeleteJobRecord(&a));
    EXPECT_EQ(rows("select LOCALLINKPATH from OFFLINEFOLDERS;"), Strings{"/b"});
    EXPECT_EQ(rows("select FULLPATH from OBJECT;"), Strings{"/b/x"});
    // Deleting what is not stored is no error.
    EXPECT_TRUE(m_db.FODeleteJobRecord(&a));
}

TEST_F(OfflineDBJobs, FailedJobDeleteKeepsJobAndEntries) {
    FOOfflineJobData a = job("/a");
    ASSERT_TRUE(m_db.FOAddJobRecord(&a));
    addEntry("/a", "x", 1, 1);
    refuse("DELETE", "OBJECT");

    CloudSyncTest::LogCapture capture({"Sync"});
    EXPECT_FALSE(m_db.FODeleteJobRecord(&a));
    EXPECT_TRUE(capture.contains("Exception in FODeleteJobRecord OBJECT refused", "Sync")) << capture.dump();
    EXPECT_EQ(count("OFFLINEFOLDERS"), 1);
    EXPECT_EQ(count("OBJECT"), 1);
}

TEST_F(OfflineDBJobs, DeletingEntriesOfAJobKeepsTheJob) {
    FOOfflineJobData a = job("/a");
    ASSERT_TRUE(m_db.FOAddJobRecord(&a));
    addEntry("/a", "x", 1, 1);
    addEntry("/ab", "x", 1, 1);

    EXPECT_TRUE(m_db.FODeleteRecordsForJobRecord("/a"));
    EXPECT_EQ(count("OFFLINEFOLDERS"), 1);
    EXPECT_EQ(rows("select FULLPATH from OBJECT;"), Strings{"/ab/x"});
}

TEST_F(OfflineDBJobs, DeleteAllEmptiesEveryTableItCan) {
    FOOfflineJobData a = job("/a");
    ASSERT_TRUE(m_db.FOAddJobRecord(&a));
    addEntry("/a", "x", 1, 1);
    sql("INSERT INTO ACTIVITY (DATE, LEVEL, TYPE, MESSAGE) VALUES ('2020-01-01 00:00:00', 2, 1, 'm');");

    EXPECT_TRUE(m_db.deleteAllJobRecords());
    EXPECT_EQ(count("OFFLINEFOLDERS") + count("OBJECT") + count("ACTIVITY"), 0);
    EXPECT_EQ(count("VERSION"), 1);

    // A table that refuses does not keep the others.
    ASSERT_TRUE(m_db.FOAddJobRecord(&a));
    addEntry("/a", "x", 1, 1);
    refuse("DELETE", "OFFLINEFOLDERS");
    CloudSyncTest::LogCapture capture({"Sync"});
    EXPECT_FALSE(m_db.deleteAllJobRecords());
    EXPECT_TRUE(capture.contains("Exception in deleteAllJobRecords OFFLINEFOLDERS refused", "Sync"));
    EXPECT_EQ(count("OFFLINEFOLDERS"), 1);
    EXPECT_EQ(count("OBJECT"), 0);
}

TEST_F(OfflineDBJobs, StatisticsCountFilesFoldersAndBytes) {
    struct JobCase {
        const char* local;
        int type;
        const char* schedule;
    } jobs[] = {
        {"/net", FOOfflineJobData::TYPE_NETWORK_FOLDER, "1h"},
        {"/live", FOOfflineJobData::TYPE_NETWORK_FOLDER, "realtime"},
        {"/backup1", FOOfflineJobData::TYPE_BACKUP, "24h"},
        {"/backup2", FOOfflineJobData::TYPE_BACKUP, "manual"},
    };
    for (const JobCase& j : jobs) {
        FOOfflineJobData record = job(j.local, j.type, j.schedule);
        ASSERT_TRUE(m_db.FOAddJobRecord(&record));
        addEntry(j.local, "f1", FOOfflineEntry::TYPE_FILE, 5000000000LL);
        addEntry(j.local, "f2", FOOfflineEntry::TYPE_FILE, 7);
        addEntry(j.local, "dir", FOOfflineEntry::TYPE_FOLDER, 0);
    }
    // An entry of type -1 counts as a folder.
    addEntry("/backup2", "unset", FOOfflineEntry::TYPE_UNSET, 99);
    // Entries of a folder that is no job are not counted anywhere.
    addEntry("/orphan", "f", FOOfflineEntry::TYPE_FILE, 1);

    struct Case {
        const char* what;
        std::function<bool(int&, int&, Poco::Int64&)> stats;
        int files, folders;
        Poco::Int64 bytes;
    } cases[] = {
        {"one job", [&](int& f, int& d, Poco::Int64& b) { return m_db.getFOJobRecordStats("/backup2", f, d, b); },
         2, 2, 5000000007LL},
        {"no such job", [&](int& f, int& d, Poco::Int64& b) { return m_db.getFOJobRecordStats("/none", f, d, b); },
         0, 0, 0},
        {"backups", [&](int& f, int& d, Poco::Int64& b) { return m_db.getAllBackupFOJobRecordStats(f, d, b); }, 4, 3,
         10000000014LL},
        {"network folders but realtime",
         [&](int& f, int& d, Poco::Int64& b) { return m_db.getAllOfflineFOJobRecordStats(f, d, b); }, 2, 1,
         5000000007LL},
    };
    for (const Case& c : cases) {
        int files = -5, folders = -5;
        Poco::Int64 bytes = -5;  // zeroed first
        EXPECT_TRUE(c.stats(files, folders, bytes)) << c.what;
        EXPECT_EQ(files, c.files) << c.what;
        EXPECT_EQ(folders, c.folders) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
    }
}

} // namespace
