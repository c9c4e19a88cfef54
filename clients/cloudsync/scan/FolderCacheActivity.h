#pragma once

// The folder scan: the local half of change detection. One instance scans
// the local sync folder once, on a pool thread, and brings a data store of
// every sync record in line with the disk: new folders and files become new
// records, changed files update their records, records of vanished items are
// marked deleted, and deleted records of items that came back are revived.
// The store's dirty records form the change list that the sync worker sends
// in its next pass. The scan never talks to the server and never writes a
// change of a record to the database itself (it only writes activity entries,
// drops the records of a sync folder whose local top folder is gone, and
// gives a record the new time of a file whose content it found unchanged).
//
// The pass, in run() (FolderCacheActivity.cpp):
//   1. read the scan's settings; drop the skipped-item entries (type 7) of
//      earlier scans;
//   2. top-level check: when the local top folder of any sync folder is gone,
//      forget that folder's records and end without a change list;
//   3. pause (5000 ms; setStartDelay), then build the tree picture
//      (FSMemoryFSCache::initFromPath);
//   4. load every record into one store and index it by local path and by
//      local parent (loadCache);
//   5. walk the tree's folders in path order (parents before their content):
//      a new folder gets a record, then its items are checked
//      (processChildren, FolderCacheActivity_Items.cpp) and the records of
//      its items that vanished are marked deleted;
//   6. the store's dirty records become the change list; set-aside items are
//      reported as skipped-item activity entries.
// Items directly in the sync root never get records.
//
// A file counts as unchanged only when its size and its modification time,
// to the whole second, equal its record's, and the checks that the settings
// "checkmodtime" and "checkcrc" switch on also find it unchanged (see
// unchangedSinceRecord). Whole seconds, because the server keeps whole
// seconds and a downloaded file takes the server's time. With checksums on
// ("checkcrc" "1") and a checksum recorded, the content decides instead,
// whatever the time, at every scan: every file of its record's size is read.
// One whose checksum is the recorded one is unchanged (touched, restored from
// a backup, copied without its times), and its record takes the file's time;
// one with another checksum is changed, also at exactly its record's time (a
// same-size edit whose time was put back).
//
// A name where this computer keeps a folder and the server now has a file
// (the web replaced the folder by a file while changes waited in it here)
// waits the way a file changed beside its conflict copy waits. The apply
// step kept the local folder and placed the server's file beside it as a
// conflict copy; the file's record, live at the folder's path, tells what
// the server holds. While the folder and a conflict copy of its name lie
// there, the folder is left out with everything below it
// (foldersHeldByConflictCopies): nothing of it goes up, and the server's
// file is not deleted. The user keeps the one wanted under the name:
//   - removes the conflict copy: the folder is chosen over the server's
//     file, which the user saw beside it; the next scan finds a folder
//     where the record says file, a kind change: the server's file is
//     deleted and the folder goes up in its place;
//   - removes or renames the folder (or renames the copy to the name): the
//     server's file is not removed (next rule) and comes down under the
//     name; a renamed folder goes up as a new one.
// A file record whose item is gone while a conflict copy holding the
// record's very version (its size and modification second) lies beside
// the name is no removal made here: that version lay here only as the copy.
// The record stays, the server keeps the file, and the worker asks the
// server to send it again (serverFilesToAskAgain), so that it comes down
// under its name. The same holds for a file whose edit waited beside its
// conflict copy and was removed: the server's version is kept. Both rules
// read only the disk and the records, so a restart, or a kill at any
// moment, finds the same state again.
//
// Case twins: the server may hold two files whose names differ only in
// letter case ("Report.txt" and "report.txt", made on a disk that tells
// them apart). A disk that ignores letter case (exFAT) holds one of them;
// the apply step placed the other beside it as a conflict copy, the
// stand-in, and both records are live. The stand-in is the client's: the
// user may edit, rename or remove it, and none of that is a removal or a
// change of the server's file (keptBesideCaseTwins). So a vanished file
// whose folder held, at the load, another live record of a name that
// differs from its own only in letter case (its twin record) is decided
// as follows:
//   - a look at its name reaches another entry (the disk holds the twin):
//     the name was never on this disk. The record stays; while a conflict
//     copy of its version lies beside it, it is held (heldByCaseTwins),
//     else (the copy was changed or removed) the server is asked to send
//     it again once (serverFilesToAskAgain), and it comes beside the twin
//     as a new copy, a changed copy staying as it is;
//   - the folder is known to tell letter case apart (tellsCaseApart): both
//     names were on the disk, and the rules above decide, as for any file;
//   - otherwise neither name is on a disk that ignores letter case (or may
//     ignore it), and the records cannot tell which of the two the disk
//     held: nothing is removed on the server. The record stays and is
//     asked for again, unless it has no conflict copy of its version beside
//     it while a twin has one: that twin is asked for again and takes the
//     name, and this one comes beside it as a copy at the next scan.
// Worked example, on exFAT: the server holds Report.txt and report.txt;
// here lie report.txt and "Report(Conflict_Web_...).txt". The user
// appends a line to the copy: the next scan keeps Report.txt's record and
// asks for it again; the next pass places a new copy of the server's
// version beside report.txt, and the edited copy stays. The user then
// removes report.txt: Report.txt is asked for again (its copy lies there)
// and comes down under its name; report.txt stays on the server (this
// disk could have held either) and, at the next scan, is asked for again
// and comes beside Report.txt as a copy. A rename of a name in letter case
// ("report.txt" to "Report.txt" with no record of "Report.txt" before the
// scan) finds no twin record at the load: it stays a removal and a new
// file. Only a folder with a vanished file pays for this: its records'
// names are case-folded once, and a folder's case rule is looked up only
// for a vanished file with a twin record and no twin on the disk.
// A folder that vanished (renamed or moved here, or a folder above it) may
// have taken a stand-in along: the stand-in now lies in the new folder,
// beside the twin that went along under its name, and is never uploaded.
// Its server file lay here only in it, so it is not removed with the
// folder on the server (keptWithStandIns): its record, and the records of
// the folders on its way, stay live and it is asked for again, so that it
// comes down under its old path, under its name. The rest of the folder is
// removed there, file by file, and goes up in its new place, the twin
// included. Worked example: "docs" holds report.txt and the stand-in of
// Report.txt, and is renamed "docs 2024"; the server keeps docs/Report.txt
// (it comes down into a new "docs"), removes docs/report.txt and the other
// files, and gets "docs 2024" with report.txt and the other files. A folder
// removed with its stand-in takes the server's file along: what the user
// removed goes.
// When a server change takes the twin away here (the apply step removes
// report.txt, its record goes), the scan cannot tell Report.txt's record
// from a file removed here: the apply step asked the server for it again
// before it saved (FSWorker::askAgainForCaseTwinsOf), so the server's new
// version touches its path, and a removal found here meanwhile is never
// sent.
//
// A folder refused for its name (bad characters, "..", the skip pattern,
// invalid characters, a path too long for the server) or for a Unicode
// normalisation clash is left out together with everything below it.
//
// Nothing is reported deleted on weak evidence: a record counts as vanished
// only when its folder was listed in full and a fresh listing of that folder
// (compared in NFC) does not hold the name either; a folder that cannot be
// listed, an entry that cannot be examined and a folder reached a second
// time (a bind mount) keep every record. A link is never entered nor
// uploaded; records at and below a link to a folder are dropped quietly
// (dropRecordsBelowLink), never reported deleted. When the records cannot be
// loaded the scan ends without a change list rather than take every item for
// new.
//
// Threads: the worker creates the object, starts activity() on a pool thread,
// may stop it (activity().stop() or its quit flag), and reads the results
// (changesDetected, getChangeList, changesLimited, numConflictsDetected,
// heldByConflictCopies, foldersHeldByConflictCopies, serverFilesToAskAgain)
// only once activity().isRunning() is false, and
// deletes the object only after activity().wait() returned (the pool thread
// is then done with it).
// Everything else belongs to the scan thread while it runs: the store, both
// indexes, the tree picture and the counters. The settings maps are shared
// with the worker and only read here (with find). The database serialises its own calls. The quit flag is the
// worker's atomic stop flag, written by the worker thread and read here (and
// by FSSyncDB::getDataStore while the records load). The destructor stops
// the activity and waits for it, so the object is never destroyed under
// run().

#include "CaseTwinRecords.h"
#include "DataSyncRecord.h"
#include "DataSyncStore.h"
#include "FSChildren.h"
#include "FSMemoryFSCache.h"
#include "FSSyncDB.h"
#include "FSSyncRecord.h"
#include "FolderData.h"
#include "MonotonicClock.h"
#include "PoolActivity.h"
#include "nuvarocbfs_LocalFileVersion.h"

#include <Poco/RegularExpression.h>
#include <Poco/UUID.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Nuvaro {
namespace Sync {

// True when `path` does not exist, holds no entry, or cannot be examined;
// false when it lists at least one entry.
bool checkIfPathIsEmpty(const std::string& path);

class FolderCacheActivity {
public:
    typedef std::vector<boost::shared_ptr<std::map<std::string, std::string>>> Settings;
    typedef boost::shared_ptr<Nuvaro::DataSync::DataSyncStore> StorePtr;
    typedef std::vector<Nuvaro::DataSync::DataSyncRecordPtr> ChangeList;

    // The real pause before the tree is read, so that a burst of changes
    // settles first.
    static const long DEFAULT_START_DELAY_MS = 5000;

    // No I/O. `settings` is copied (the copy shares the maps); `quit` is held
    // as a reference and must outlive the object.
    FolderCacheActivity(const std::string& syncFolderPath, boost::shared_ptr<FSSyncDB>& db,
                        const std::string& hostName, const std::string& friendlyName, const std::string& osName,
                        const std::string& profile, const std::string& networkFolderName,
                        const std::string& teamFolderName, const std::string& teamFolderAccount, bool checkModTime,
                        Settings& settings, const std::atomic<bool>& quit);
    virtual ~FolderCacheActivity();

    FolderCacheActivity(const FolderCacheActivity&) = delete;
    FolderCacheActivity& operator=(const FolderCacheActivity&) = delete;

    // The pause before the tree is read (default DEFAULT_START_DELAY_MS);
    // set before the activity starts. The pause ends early on a stop. It is
    // measured on the monotonic clock: a wall clock set back or forward
    // during the pause neither lengthens nor shortens it.
    void setStartDelay(long milliseconds) { m_startDelayMs = milliseconds; }
    // The monotonic clock of the pause and of the timing lines (empty: the
    // real one); set before the activity starts.
    void setClock(MonotonicNow clock) { m_clock = std::move(clock); }

    // ---- Results: read once the activity no longer runs ----

    PoolActivity<FolderCacheActivity>& activity() { return m_activity; }
    bool changesDetected() const { return !m_changeList.empty(); }
    // Always false: the scan reports every change it finds.
    bool changesLimited() const { return m_changesLimited; }
    // Conflict copies met beside changed and new files (their changes were
    // not recorded).
    int numConflictsDetected() const { return m_conflictCount; }
    // The changed and new files left alone because a conflict copy lies
    // beside them: absolute path -> the name of the copy found.
    const std::map<std::string, std::string>& heldByConflictCopies() const { return m_heldByConflictCopy; }
    // The folders left out because the server's file of their name lies
    // beside them as a conflict copy while their record says file:
    // absolute path -> the name of the copy found.
    const std::map<std::string, std::string>& foldersHeldByConflictCopies() const {
        return m_foldersHeldByConflictCopy;
    }
    // The server paths of files whose records stay live though their items
    // are gone, because a conflict copy of their version lies beside the
    // name, or because a twin record in letter case leaves it open whether
    // the name was ever on this disk (see the header): the server is to
    // send them again.
    const std::set<std::string>& serverFilesToAskAgain() const { return m_serverFilesToAskAgain; }
    // A name the disk cannot hold: its file is gone while a conflict copy
    // of its version lies beside it, and a look at its name reaches another
    // entry of the folder that differs from it only in letter case (the
    // server holds "Report.txt" and "report.txt"; this disk ignores letter
    // case). Not asked for again: it could only come down as a conflict
    // copy once more.
    struct HeldByCaseTwin {
        std::string twin; // the entry the name reaches
        std::string copy; // the conflict copy of its version
    };
    // Absolute path of the name -> what holds it.
    const std::map<std::string, HeldByCaseTwin>& heldByCaseTwins() const { return m_heldByCaseTwin; }
    // The scan walked the whole tree (it was not stopped and did not fail),
    // so its results tell of every file.
    bool walkedWholeTree() const { return m_walkedWholeTree; }
    // Files whose checksum this scan read (see unchangedSinceRecord).
    int checksumsRead() const { return m_checksumsRead; }
    // How many times the scan gathered the NFC names of a folder's records
    // for the normalisation clash test (checkIfUTF8PathExists).
    int nameSetsGathered() const { return m_nameSetsGathered; }
    // Appends the change list, in order, to `out`.
    void getChangeList(ChangeList& out) const;

    // ---- The scan (FolderCacheActivity.cpp); scan thread ----

    void run();

    // Reads the scan's own settings from settings[0]: upload restrictions,
    // skip pattern (compiled once; an invalid pattern is logged once as an
    // error and the scan goes on without it), in-use switch, dot-dot switch
    // and the change checks. run() calls it first; tests that drive
    // processChildren directly call it themselves.
    void readSettings();
    // Rebuilds both indexes from the store: the path index (every record
    // not flagged "SKIP", deleted ones included; the first record of a path
    // wins) and the parent index (those not deleted).
    void loadCache(const StorePtr& store);
    // The record whose local full path is `path` (deleted or not), or null.
    FSSyncRecordPtr getRecordforFullPath(const StorePtr& store, const std::string& path);
    // Appends every live record whose local parent is `parent`, in the order
    // the records were indexed.
    void getChildrenRecordsforParent(const StorePtr& store, const std::string& parent,
                                     std::vector<FSSyncRecordPtr>& out);

    // ---- Item checks (FolderCacheActivity_Items.cpp); scan thread ----

    // Checks every entry of one folder in name order and brings its record
    // up to date in the store (new file, changed file, revived item); an
    // entry that does not take part in sync is logged (and, for most
    // reasons, reported as a skipped-item activity) and left alone.
    void processChildren(StorePtr store, boost::shared_ptr<FSChildren>& children, FolderData& folder);
    // True when the file must be left alone for now: another program holds
    // a write lock on it, or it can be neither written nor read (an activity
    // "Skipping File in Use " is added). A file that can be read but not
    // written is not in use (an upload only reads it). Never changes the
    // file or its permissions; never blocks.
    bool inUse(const std::string& path);
    // True when a conflict copy of the file (a name beginning with its base
    // name + "(Conflict_", with the same extension) lies in the folder, or
    // when the test fails; counts the conflict and notes the file with the
    // copy's name (heldByConflictCopies).
    bool checkForConflict(const std::string& path, boost::shared_ptr<FSChildren>& children);
    // The first conflict copy of the item named `name` in the folder (an
    // entry whose name begins with its base name + "(Conflict_", with the
    // same extension), in name order; with `ofVersion`, only one that holds
    // that record's version (its size and modification second, as the disk
    // of `folder`, the folder's path, keeps it: DiskTimes). Null when there is
    // none.
    static const FSEntry* conflictCopyOf(const std::string& name, const FSChildren& children,
                                         const FSSyncRecord* ofVersion = nullptr,
                                         const std::string& folder = std::string());
    // True when a live record under `parent` has a name whose NFC form equals
    // `name` (a sibling stored in another Unicode form).
    bool checkIfUTF8PathExists(StorePtr store, const std::string& parent, const std::string& name);
    // True when the file described by `entry` (at `path`) is unchanged since
    // `record` was made. With checksums on ("checkcrc" "1") and a checksum
    // recorded: the same size and the recorded checksum, read now from the
    // file as the walk saw it, whatever its time; when its time is not the
    // record's, the record takes it (recordNewTime). A file that cannot be
    // read is unchanged only at exactly the record's time. Otherwise
    // (checksums off, or none recorded): the same size, the same
    // modification time to the whole second, and, by the
    // "checkmodtime"/"checkcrc" settings, the same modification text or
    // checksum (AttributeManager::sameFileAsRecord).
    // Worked example, checksums on: report.pdf was recorded at 10:00:00 with
    // its checksum; a restore from a backup gives it 09:12:31.5 and the same
    // bytes. The scan reads its checksum, finds it equal, sends nothing and
    // records 09:12:31.5; the next scan reads it again and finds it equal. A
    // same-size edit whose time is then put back to exactly 09:12:31.5
    // (touch -r) is read, differs, and the edit goes up.
    bool unchangedSinceRecord(const FSSyncRecord& record, const FSEntry& entry, const std::string& path);

private:
    bool stopRequested() const;
    // The top-level check of run(); false when a sync folder's local top
    // folder is gone (its records were dropped).
    bool checkTopLevelFolders(const std::vector<std::string>& syncFolders);
    // Sleeps the start delay in short steps; false when stopped meanwhile.
    bool pauseBeforeScan();
    void walkFolders(const StorePtr& store, const std::vector<std::string>& syncFolders);
    // Steps of the walk for one folder; each returns false when the folder's
    // items are not to be processed.
    bool folderTakesPart(const FolderData& folder);
    bool addNewFolderRecord(const StorePtr& store, const FolderData& folder,
                            const std::vector<std::string>& syncFolders);
    // Marks deleted the records of the folder's items that vanished; the
    // first `loaded` records of the folder in the parent index are those
    // live when the store was loaded (processChildren appends the ones it
    // made live).
    void markVanishedItems(const StorePtr& store, FSChildren& children, const FolderData& folder,
                           std::size_t loaded);
    // The records of the folder `parent` live at the load (the first
    // `loaded` of its parent index), gathered to find case twins.
    CaseTwinRecords loadedCaseTwinRecords(const std::string& parent, std::size_t loaded) const;
    // The vanished file of `record` stays because its folder held a twin
    // record at the load (`twins`, not empty; see the header): held beside
    // the twin, asked for again, or (its twin asked for again beside its
    // copy) neither. False when no twin is on the disk and the folder tells
    // letter case apart (`folderTellsCaseApart`, asked only then): the
    // usual rules decide. True also when a test failed.
    bool keptBesideCaseTwins(const FSSyncRecord& record, const std::vector<FSSyncRecordPtr>& twins,
                             const FSChildren& children, const std::function<bool()>& folderTellsCaseApart);
    // True only when the folder `folder` (listed as `children`) is known to
    // tell letter case apart: an entry of it, there under its own name, is
    // not found under its name with the case of its ASCII letters swapped
    // (FolderNames::otherCase), where the folder holds no such entry itself;
    // or, where no entry tells (an emptied folder, names without letters),
    // its file system tells case apart and it is no casefolded folder
    // (FolderNames::caseRuleOfDisk: an ordinary Linux disk); or, where the
    // disk does not tell, its own name in the folder above it tells so, and
    // it lies on the same disk. False when a look under the other
    // case finds anything, and whenever it cannot be told. A few looks at
    // most, at names the walk listed already.
    bool tellsCaseApart(const FolderData& folder, const FSChildren& children) const;
    // The vanished file of `record` is no removal made here: a conflict copy
    // of its version lies beside its name (see the header). Notes it in
    // serverFilesToAskAgain, or in heldByCaseTwins when the disk cannot
    // hold its name beside a twin (caseTwinOf); true also when the test
    // failed.
    bool serverVersionLiesBeside(const FSSyncRecord& record, const FSChildren& children);
    // The entry of the folder `folder` (its path) that a look at `name`
    // reaches while `name` itself is not among the entries (`children`):
    // one that differs from it only in letter case, on a disk that ignores
    // it. "" when there is none (a disk that tells case apart finds
    // nothing under the name).
    static std::string caseTwinOf(const std::string& name, const FSChildren& children, const std::string& folder);
    void markDeleted(const StorePtr& store, const FSSyncRecordPtr& record);
    // The stored records of the folder `folder`: its own and every live one
    // below it. Throws Nuvaro::Exception when they cannot be read (nothing
    // is then reported deleted on weak evidence).
    std::vector<FSSyncRecordPtr> storedAtAndBelow(const FSSyncRecord& folder);
    // The folder of `folder` vanished (removed, renamed or moved here): its
    // record and every stored record below it are marked deleted, but for
    // the files that lay here only as a stand-in (keptWithStandIns). Throws
    // Nuvaro::Exception when its stored records cannot be read.
    void markVanishedFolder(const StorePtr& store, const FSSyncRecordPtr& folder);
    // Of `records`, the stored records at and below the vanished folder
    // `folder`: the live files whose folder held a twin record in letter
    // case while a conflict copy named after them lies in the tree outside
    // any folder holding their own name (standInElsewhere): the stand-in
    // went along with a rename or a move, and the server's file lies here
    // only in it. Each is asked for again (serverFilesToAskAgain) and kept
    // live, with the folders on its way up to `folder`: the server keeps
    // it under its old path, and it comes down there under its name. Gives
    // the local paths kept. A folder removed with its stand-in keeps
    // nothing: what the user removed goes.
    std::set<std::string> keptWithStandIns(const StorePtr& store, const std::string& folder,
                                           const std::vector<FSSyncRecordPtr>& records);
    // The first conflict copy named after `name` (NameRules' form, letter
    // case as in `name`, any version) in a folder of the tree that holds no
    // entry of that very name, as an absolute path; "" when there is none.
    // A look at every folder of the tree picture, no disk access.
    std::string standInElsewhere(const std::string& name);
    // Marks the record deleted, and for a folder every stored record below
    // it too. Throws Nuvaro::Exception when a folder's stored records cannot
    // be read (nothing is then reported deleted on weak evidence).
    void markDeletedWithContent(const StorePtr& store, const FSSyncRecordPtr& record);
    // An item replaced by one of the other kind at the same path (a file by
    // a folder, a folder by a file): the old item's records are marked
    // deleted (markDeletedWithContent) and its path leaves the path index,
    // so that the new item gets a record of its own and both the removal
    // and the creation are sent.
    void replaceRecord(const StorePtr& store, const FSSyncRecordPtr& record);
    // The identity of a new record at `path`: made from the path, or, when
    // the store already holds that identity (the record of the item this one
    // replaced), from the path and the kind, so that the old record's
    // deletion stays in the store beside the new record.
    Poco::UUID newRecordId(const StorePtr& store, const std::string& path, FSType type) const;
    void collectResults(const StorePtr& store);
    // Frees the tree picture, the indexes and the caches once the change
    // list is made: a finished scan keeps only its results.
    void releaseWorkingState();
    void addSkippedActivity(const std::string& message, const std::string& path);

    // Item steps (FolderCacheActivity_Items.cpp). entryRefusedByName runs
    // the name and length checks and logs (and reports) a refusal.
    bool entryRefusedByName(const FSEntry& entry, const std::string& logPath);
    void processFolderEntry(const StorePtr& store, const FSChildren& children, const FSEntry& entry,
                            const std::string& logPath, const std::string& absolutePath);
    // checkForConflict for the item at `path`, noting it in `held` (the
    // files' or the folders' map).
    bool heldByConflictCopy(const std::string& path, const FSChildren& children,
                            std::map<std::string, std::string>& held);
    // Records at and below a link to a folder (left by passes that once
    // entered it, or by a folder the link replaced) are no local deletions:
    // they are marked deleted in the database directly, outside the scan's
    // store, so that no deletion request is sent and the server keeps its
    // items, also once the user removes the link; one log line when any
    // went.
    void dropRecordsBelowLink(const std::string& linkPath);
    void processFileEntry(const StorePtr& store, boost::shared_ptr<FSChildren>& children, const FSEntry& entry,
                          const FolderData& folder, const std::string& logPath, const std::string& absolutePath,
                          bool inUseTestApplies);
    // The content of the file at `path` is the record's, only its time
    // moved to `version`'s: the record's row takes that time (and, with
    // "checkmodtime" "1", its text), written straight to the database, not
    // through the store: it is no change to send, and it must outlast a
    // restart. Only when the row is still the one the scan compared with
    // (same identity, size, time and checksum), and only when that time lies
    // at least two seconds before the end of the read, so that a write
    // after the read always gets another time than the one recorded (file
    // times come from a coarse clock). Otherwise nothing is written and the
    // next scan reads the checksum again.
    void recordNewTime(const FSSyncRecord& record, const Nuvaro::LocalFileVersion& version, const std::string& path);
    // Enters a record that became live during the scan (new or revived)
    // into the indexes.
    void indexNewRecord(const FSSyncRecordPtr& record);
    std::string remotePath(const std::string& localPath) const;

    // ---- Constant after construction (members in the order of the
    // ---- design; the activity is destroyed last) ----
    PoolActivity<FolderCacheActivity> m_activity;

    // ---- Scan thread while running; read by the worker afterwards ----
    int m_dirCount;
    const std::string m_syncFolderPath;
    boost::shared_ptr<FSSyncDB> m_db;
    const std::string m_hostName;
    const std::string m_friendlyName;
    bool m_changesLimited;
    const std::string m_osName;
    // Parent index: local parent -> live records, in index order. Path
    // index: local full path -> record (deleted records too), keyed by a view
    // of the record's own path, which the value keeps alive. Both hold the
    // store's own record objects: the scan puts into the store only objects
    // it indexes and changes the others in place.
    std::unordered_map<std::string, std::vector<FSSyncRecordPtr>> m_parentIndex;
    ChangeList m_changeList;
    std::unordered_map<std::string_view, FSSyncRecordPtr> m_pathIndex;
    const std::string m_profile;
    const std::string m_networkFolderName;
    const std::string m_teamFolderName;
    const std::string m_teamFolderAccount;
    const bool m_checkModTime;
    int m_conflictCount;
    std::map<std::string, std::string> m_heldByConflictCopy;
    std::map<std::string, std::string> m_foldersHeldByConflictCopy;
    std::set<std::string> m_serverFilesToAskAgain;
    std::map<std::string, HeldByCaseTwin> m_heldByCaseTwin;
    bool m_walkedWholeTree = false;
    int m_checksumsRead = 0;
    int m_nameSetsGathered = 0;
    Settings m_settings;
    std::vector<std::string> m_uploadRestrictionExtensions;
    std::string m_skipPattern;
    std::string m_skipInUseCheck;
    std::string m_disableDotDot;
    const std::atomic<bool>& m_quit;
    FSMemoryFSCache m_tree;
    std::string m_uploadRestrictions;

    // ---- Scan thread only ----
    long m_startDelayMs;
    MonotonicNow m_clock;
    // The skip pattern compiled once; null when empty or invalid.
    std::unique_ptr<Poco::RegularExpression> m_skipRegex;
    // Private copy of the two change-check switches for sameFileCRC, which
    // writes to the map it reads (the shared settings are never written).
    Nuvaro::RecordList m_checkSettings;
    // "checkcrc" and "checkmodtime" are "1" (unchangedSinceRecord,
    // recordNewTime).
    bool m_checksumsOn = false;
    bool m_recordModText = false;
    // Relative paths of folders left out with everything below them.
    std::unordered_set<std::string> m_excludedFolders;
    // NFC names of the live records under a parent, built on first use by
    // checkIfUTF8PathExists, kept up to date as records become live; a
    // parent's names are dropped when a record under it is deleted.
    std::unordered_map<std::string, std::unordered_set<std::string>> m_nfcNamesByParent;
};

} // namespace Sync
} // namespace Nuvaro
