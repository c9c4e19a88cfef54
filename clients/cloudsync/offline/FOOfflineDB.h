#pragma once

// The job database, offline.db in the data folder: the network-folder and
// backup jobs, every file or folder a job has transferred, the jobs' activity
// log and the schema version.
//
// Tables (created by initDB; their form is that of every existing offline.db):
//   OBJECT          one FOOfflineEntry per row, keyed by FULLPATH; LOCALLINKPATH
//                   names the owning job; CONFLICTCOPY (added by this program
//                   where missing, default "", read and written only by the
//                   conflict-copy members) the conflict copy a network-folder
//                   job made beside the row's file
//   OFFLINEFOLDERS  one FOOfflineJobData per row, keyed by LOCALLINKPATH;
//                   LOCALDEVICE (added by this program where missing,
//                   default "", read and written only by the device members)
//                   the file system that held a network folder's local
//                   folder at its last completed run (with the id of its
//                   volume where known), "" when not known;
//                   LOCALMOUNTS (added the same way, read and written only
//                   by the mount-layout members) the mount points among that
//                   folder and the folders below it then, "" when not known
//   ACTIVITY        the jobs' activity log (FSActivity rows)
//   VERSION         one row: the schema version (currently 4)
// Indexes (created by initDB where missing, for speed only: a file without
// them works the same): OBJECT by folder and name, the name in SQLite's
// ASCII-only case folding (NOCASE), which serves the children of a folder,
// the forgetting of everything below one and the case twins of a name
// (OBJECT_PARENT_NAME_IDX), the rows that record a conflict copy, by job
// (OBJECT_CONFLICTCOPY_IDX), and ACTIVITY by date (ACTIVITY_DATE_IDX: the
// activity log's bound).
// Numbers and booleans are written as quoted decimal text; the INTEGER
// columns turn them into integers, RECURSE, REMOTEDELETE and SENDEMAIL keep
// the texts "0" and "1". Reading, NULL gives 0 or false.
//
// The members are split by concern:
//   FOOfflineDB.cpp           opening, schema, upgrade, version, indexes,
//                             vacuum
//   FOOfflineDB_Jobs.cpp      job records (OFFLINEFOLDERS) and the statistics
//   FOOfflineDB_Entries.cpp   entry records (OBJECT)
//   FOOfflineDB_Activity.cpp  the activity log
//
// Threads: one object is shared (through a shared pointer) by the runner, the
// job manager, the running job and the transfer threads of its pool. Every
// member that runs SQL holds the base class's recursive m_mutex for its whole
// body (runLocked), so a multi-statement member (a job with its entries, an
// activity insert with its pruning, the statistics) is one step that no other
// call interleaves with, and members may call one another. A database error
// (wxSQLite3Exception) never leaves a member: its message is logged at error
// level on the logger "Sync" and the member returns its failure value; so does
// a member called while no database is open. Statements that belong together
// run in one SqlTransaction. Values reach SQL only through
// wxSQLite3StatementBuffer::Format with '%q' (quotes doubled) or as integers.
//
// Life cycle: construct (closed) -> openDB(path, "") from the base, which runs
// initDB and stays closed when the file cannot be used (getOpenError tells
// why) -> any member from any thread -> closeDB() by the owner.

#include "ActivityRow.h"
#include "FOMountLayout.h"
#include "FOOfflineEntry.h"
#include "FOOfflineJobData.h"
#include "FSActivity.h"
#include "SqlTransaction.h"
#include "SqliteDB.h"
#include "wxSQLite3Exception.h"

#include <Poco/Types.h>

#include <boost/shared_ptr.hpp>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Nuvaro {
namespace Sync {

// Statements that belong together run in one group of the base layer's
// SqlTransaction.
using Nuvaro::Misc::SqlTransaction;

class FOOfflineDB : public Nuvaro::Misc::SqliteDB {
public:
    // The schema version this program writes and understands.
    static constexpr int CURRENT_VERSION = 4;

    FOOfflineDB();
    ~FOOfflineDB() override;

    // ---- Schema, version and maintenance (FOOfflineDB.cpp) ----

    // Creates the missing tables (a new file starts at version 1 with the
    // version-4 OBJECT columns already in place, in one transaction with its
    // version row), then upgrades to version 4, then creates the missing
    // indexes (createIndexes). True only when the schema ends at
    // version 4; any other version (an empty VERSION table, a failed
    // upgrade, a version from another program) gives false, and openDB then
    // closes the database again: every member returns its failure value. A
    // missing index does not: the file works without it, only slower.
    bool initDB() override;
    // Adds OBJECT's CONFLICTCOPY and OFFLINEFOLDERS' LOCALDEVICE and
    // LOCALMOUNTS columns
    // (TEXT, default "", so existing rows read "") where they are missing,
    // without a version step: older programs read and write every other
    // column as before and leave them alone. True when they are there.
    bool addUnversionedColumns();

    // Brings a database at version 1, 2 or 3 to version 4, one step at a time:
    //   1 -> 2  OFFLINEFOLDERS gains REMOTEDELETE (existing jobs: "0")
    //   2 -> 3  OFFLINEFOLDERS gains SENDEMAIL    (existing jobs: "0")
    //   3 -> 4  OBJECT gains FILECRC and FILEMOD  (existing rows: "")
    // A column already present is kept with its values. Each step adds its
    // missing columns and records its version in one transaction, and only
    // when all its columns exist afterwards; a step that fails changes
    // nothing, logs "OfflineDB Exception updating to version N..." and ends
    // the upgrade at the version before it. Logs "FOOfflineDB::DB Version is
    // at " + the version found first. Returns the version afterwards (-1
    // when VERSION has no row or cannot be read).
    int doVersionUpdates();

    // The version row is read and replaced with the base's getVersionInfo
    // and setVersionInfo.

    // Runs "VACUUM;" (gives the space of deleted rows back to the file
    // system). False, logged as "vacuumAll : " + message, on a database error;
    // a failed vacuum loses nothing.
    bool vacuumAll();

    // ---- Job records, table OFFLINEFOLDERS (FOOfflineDB_Jobs.cpp) ----
    //
    // The writers return false when the job is null (logged with "no record
    // given"), on a database error
    // (logged as "Exception in " + the member's name + " " + message) and
    // when the statement changed no row (logged the same way with "no row
    // written for " + the key): nothing was stored then.

    // Inserts the job; a job whose local folder is stored already is refused.
    bool FOAddJobRecord(FOOfflineJobData* job);
    // Rewrites every column of the job's row (found by localLinkPath) but
    // LOCALDEVICE and LOCALMOUNTS; false when the job is not stored (it may
    // have been deleted meanwhile).
    bool FOUpdateJobRecord(FOOfflineJobData* job);
    // Forgets the job and every entry it owns, in one transaction, then
    // vacuums. True also when nothing was stored; false (nothing deleted) on
    // a database error.
    bool FODeleteJobRecord(FOOfflineJobData* job);
    // Forgets every entry the job of that local folder owns; the job row
    // stays. True also when there was none.
    bool FODeleteRecordsForJobRecord(const std::string& localLinkPath);
    // The stored job of that local folder, or an empty pointer when none is
    // stored or on a database error (never a half-read job).
    boost::shared_ptr<FOOfflineJobData> getFOJobRecord(const std::string& localLinkPath);
    // Appends (without clearing `jobs`) every stored job, in the order SQLite
    // returns them. On failure, false; the jobs appended before it stay.
    bool getAllFOJobRecord(std::vector<boost::shared_ptr<FOOfflineJobData>>& jobs);
    // The file system that held the job's local folder at its last
    // completed run (FOFileSystemOf's text, with the job's mark where the
    // file system has no id of its own; older programs wrote
    // FOLocalDeviceOf's, without the volume, also for a share whose device
    // number is handed out at each mount): recorded by the job at the end
    // of a completed run. Stored escaped as a field of LOCALMOUNTS is ("%"
    // and every control character as "%" and two hexadecimal digits), so
    // that whatever a mount's type, source or folder holds reads back as
    // it was (older programs stored the text as it was: one holding "%"
    // and two such digits reads back otherwise; `asStored`, when given,
    // gets the text as stored). The job writers keep it (an update rewrites
    // the other columns only); a job added anew starts with "" ("not known").
    // Setting: false when the job is not stored. Reading: "" when not known,
    // when the job is not stored and on a database error.
    bool FOSetJobDevice(const std::string& localLinkPath, const std::string& device);
    std::string getFOJobDevice(const std::string& localLinkPath, std::string* asStored = nullptr);
    // The mount layout of the job's local folder at its last completed run
    // (FOMountLayout: the mount points among the job folder and its
    // folders, path relative to the job folder -> mount identity). Kept, and
    // started "not known" (not complete, no mount points), as the file
    // system above. Stored as one line per mount point, "<identity> TAB
    // <path>", with "%" and every control character in either written as
    // "%" and two hexadecimal digits ("%25", TAB "%09", line feed "%0A"),
    // so any name reads back as it was; a complete layout starts with the
    // line "#layout 2", and the line "#changed during a run" follows it
    // when the mounts changed during the run that wrote the record
    // (FOMountLayout::changedInRun). A record of the older form (lines
    // without that first line: the folders on a file system of their own,
    // by file system alone) reads as a layout that is not complete. A
    // record that holds anything this program and its older versions do not
    // write (a line without a TAB, an identity of no known form, a folder
    // outside the job folder (absolute, or with ".", ".." or empty
    // components, e.g. "../disk"), not UTF-8 or holding a control
    // character once read back, a folder named by two rows, a control
    // character not escaped) reads as damaged (FOMountLayout::damaged: no mount points,
    // not complete), with one warning quoting the first such line escaped.
    // Setting: false when the job is not stored. Reading: not known when
    // none is recorded, when the job is not stored and on a database error.
    bool FOSetJobMountLayout(const std::string& localLinkPath, const FOMountLayout& layout);
    FOMountLayout getFOJobMountLayout(const std::string& localLinkPath);
    // Empties OBJECT, OFFLINEFOLDERS and ACTIVITY, each on its own (a failing
    // table does not keep the others), then vacuums. False when any of the
    // three failed.
    bool deleteAllJobRecords();

    // ---- Statistics (FOOfflineDB_Jobs.cpp) ----
    //
    // Count the entries of jobs: an entry of TYPE 1 is a file (its SIZE adds
    // to `bytes`), any other TYPE (a folder, or -1) counts as a folder. The
    // outputs are zeroed first. On a database error the result is false and
    // the outputs hold what was counted before it.

    // The entries of the job of that local folder.
    bool getFOJobRecordStats(const std::string& localLinkPath, int& files, int& folders, Poco::Int64& bytes);
    // Summed over every backup job (syncType 1).
    bool getAllBackupFOJobRecordStats(int& files, int& folders, Poco::Int64& bytes);
    // Summed over every network-folder job (syncType 0) whose schedule is not
    // "realtime" (those are synchronised by the main sync, not as jobs).
    bool getAllOfflineFOJobRecordStats(int& files, int& folders, Poco::Int64& bytes);

    // ---- Entry records, table OBJECT (FOOfflineDB_Entries.cpp) ----
    //
    // The writers behave as the job writers above ("Exception in FOAddRecord ",
    // "Exception in FOUpdateRecord ", "Exception in WS::FODeleteRecord ").

    // Inserts the entry; an entry whose fullPath is stored already is refused.
    bool FOAddRecord(FOOfflineEntry* entry);
    // Rewrites every column of the row with the entry's fullPath; false when
    // there is no such row.
    bool FOUpdateRecord(FOOfflineEntry* entry);
    // Deletes the row with the entry's fullPath; true also when there was none.
    bool FODeleteRecord(FOOfflineEntry* entry);
    // Forgets everything below a folder: every row whose PARENT is the folder
    // or lies below it ("path" or "path/..."), compared literally ("%" and
    // "_" are ordinary characters, letter case counts). The folder's own row
    // and its siblings stay: for "/data/a", rows under "/data/ab" or
    // "/x/data/a/y" are untouched. One ending "/" of folderPath is ignored.
    // True also when nothing matched; false for an empty folderPath (nothing
    // is deleted) or on a database error. `removed`, when given, gets the
    // number of rows deleted (0 when the result is false). It does not
    // vacuum: the file keeps the space of the rows until vacuumAll, which a
    // job's run calls once at its end when it forgot rows.
    bool FODeleteChildren(const std::string& folderPath, int* removed = nullptr);
    // The row with that fullPath, or an empty pointer (none, or an error).
    boost::shared_ptr<FOOfflineEntry> getFORecord(const std::string& fullPath);
    // Appends the rows whose PARENT is exactly `parent` (direct children).
    bool getFOChildren(const std::string& parent, std::vector<boost::shared_ptr<FOOfflineEntry>>& children);
    // Appends the rows whose PARENT is exactly `parent` and whose NAME equals
    // `name` but for ASCII letter case (the folding of Poco::toLower and of
    // SQLite's NOCASE): for "twin.txt", "Twin.txt" and "TWIN.TXT", the row
    // of "twin.txt" itself too; a letter outside ASCII and its capital (an
    // e with an acute accent, small and capital) are other names. Reads only
    // those rows (through OBJECT_PARENT_NAME_IDX), however many the folder
    // has.
    bool getFOCaseTwins(const std::string& parent, const std::string& name,
                        std::vector<boost::shared_ptr<FOOfflineEntry>>& twins);
    // Appends the FULLPATH of every row of the job of that local folder that
    // is not a file (TYPE other than 1), in path order. On failure, false;
    // what was appended before it stays.
    bool getFOJobFolders(const std::string& localLinkPath, std::vector<std::string>& folders);
    // Reads every row of every job once: `byPath` gains FULLPATH -> entry (a
    // key already in the map keeps its entry), `namesByParent` gains (PARENT,
    // NAME). On failure, false; what was added before it stays.
    bool getFOCachedFullPathList(std::map<std::string, boost::shared_ptr<FOOfflineEntry>>& byPath,
                                 std::multimap<std::string, std::string>& namesByParent);

    // Runs `steps`, which call the members of this object, as one
    // transaction: the rows they write are committed together (one commit,
    // with its syncs of the file, however many rows), or none of them when
    // `steps` returns false (it read a member's failure: the transaction is
    // rolled back) or the commit fails. A member that fails inside leaves
    // out only its own statement, as it would alone, and returns false for
    // `steps` to read. Holds m_mutex throughout, so the other threads'
    // members wait; `steps` takes no lock that such a thread may hold while
    // it calls a member. False when `steps` returned false, or (logged as
    // "Exception in inOneTransaction " + message) when the commit failed.
    bool inOneTransaction(const std::function<bool()>& steps);

    // The conflict copy that a job made for the file of the row with that
    // fullPath: recorded when the job makes it, "" to forget it. The other
    // writers keep it (an update rewrites the other columns only); the row's
    // delete forgets it. False when there is no such row.
    bool FOSetConflictCopy(const std::string& fullPath, const std::string& conflictPath);
    // Appends file path -> conflict copy path for every row of the job of
    // that local folder that records one.
    bool getFOConflictCopies(const std::string& localLinkPath, std::map<std::string, std::string>& copies);

    // ---- Indexes and the statements they serve ----
    //
    // OBJECT_PARENT_NAME_IDX: the rows of a folder (getFOChildren), the case
    // twins of a name in it (getFOCaseTwins) and everything below a folder
    // (FODeleteChildren), each read through the index instead of a scan of
    // every job's rows. Its NAME is in SQLite's NOCASE folding, so that the
    // twins of a name are the rows of one key.
    static constexpr const char* PARENT_NAME_INDEX = "OBJECT_PARENT_NAME_IDX";
    // OBJECT_CONFLICTCOPY_IDX: the conflict copies of a job
    // (getFOConflictCopies, at each run and before each conflict copy a
    // download would replace), read from an index of only the rows that
    // record one. The other members of a job (its folders, its
    // statistics, its deletion) run once a run and scan OBJECT: an index of
    // LOCALLINKPATH would speed them up only where several jobs share the
    // file, and slow them down where one job holds every row.
    static constexpr const char* CONFLICT_COPY_INDEX = "OBJECT_CONFLICTCOPY_IDX";
    // Creates the missing indexes, each on its own (FOOfflineDB.cpp). False
    // when one cannot be made (another object of that name, a read-only
    // file), logged as "createIndexes : " + message: the file works without
    // it. The activity log's DATE_INDEX is made here too.
    bool createIndexes();
    // The statements of getFOChildren, getFOCaseTwins, FODeleteChildren and
    // getFOConflictCopies (FOOfflineDB_Entries.cpp).
    static std::string childrenQuery(const std::string& parent);
    static std::string caseTwinsQuery(const std::string& parent, const std::string& name);
    static std::string deleteBelowStatement(const std::string& folderPath);
    static std::string conflictCopiesQuery(const std::string& localLinkPath);

    // ---- Activity log, table ACTIVITY (FOOfflineDB_Activity.cpp) ----
    //
    // Every member returns false when no database is open or a statement
    // fails (logged on "Sync").

    // Stores the entry (its path in the stored form) and sets its item id.
    // Once an add takes the log past 2000 rows, the oldest go (by date, then
    // in the order they were added; every type alike) until 1801 are left
    // (ActivityBound), also when many share one second or an older program
    // let the log grow; an add costs the same however many rows there are.
    // False when ACTIVITY does not exist or the row was not stored (item id
    // unchanged); a failure while pruning also gives false but leaves the
    // new row stored.
    bool activityAdd(boost::shared_ptr<FSActivity>& entry);
    // Appends (without clearing `out`) at most the 500 newest entries, newest
    // first, chosen by filter: -1 all but errors and upload failures (types 5
    // and 6), -2 conflicts and errors (3 and 5), -3 all but skipped local
    // files (7), any other value that one type. Each path is given relative
    // to basePath (see relativePath). A row whose date cannot be read is
    // logged and skipped. On failure the entries appended before it stay.
    bool activityCollectionGet(std::vector<boost::shared_ptr<FSActivity>>& out, const std::string& basePath,
                               int filter);
    // The deletes: every row of one type; every row; the rows of one type
    // holding one path; one row by id. True when the statement ran, even when
    // it matched nothing.
    bool activityDeleteAllErrors(FSActivity::Type type);
    bool activityDeleteAll();
    bool activityDeleteForPaths(const std::string& path, FSActivity::Type type);
    bool activityDelete(int itemId);
    // The bound of the log (its statements, for tests).
    const ActivityBound& activityBound() const { return m_activityBound; }
    // The index over the log's dates, created by initDB when missing: the
    // count and the cut of each add read it.
    static constexpr const char* DATE_INDEX = "ACTIVITY_DATE_IDX";

protected:
    // Appends the entry of every row that a query on OBJECT returns; false
    // on a database error (the entries appended before it stay).
    bool appendEntries(const std::string& query, std::vector<boost::shared_ptr<FOOfflineEntry>>& entries);

    // The statistics of every job that `selected` accepts, summed (see the
    // statistics above).
    bool sumJobStats(const std::function<bool(const FOOfflineJobData&)>& selected, int& files, int& folders,
                     Poco::Int64& bytes);

    // One text column of the job's row: written (false when the job is not
    // stored; a database error logged as logPrefix + message), read (""
    // when the job is not stored or on a database error).
    bool setJobText(const char* column, const char* logPrefix, const std::string& localLinkPath,
                    const std::string& text);
    std::string jobText(const char* column, const std::string& localLinkPath);

    // A writer called with a null record: logs logPrefix + "no record given"
    // at error level on "Sync" and gives false.
    static bool refuseNull(const std::string& logPrefix);

    // The bound of the activity log (rows of every type): guarded by
    // m_mutex; reset by initDB.
    ActivityBound m_activityBound;
};

} // namespace Sync
} // namespace Nuvaro
