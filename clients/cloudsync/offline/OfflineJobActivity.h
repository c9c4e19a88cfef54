#pragma once

// OfflineJobActivity: one run of one network-folder job (syncType 0: the
// server folder is mirrored locally and local changes are uploaded) or backup
// job (syncType 1: the local folder is uploaded only). The job manager
// creates one per queued job, starts activity() on the default thread pool,
// polls isDone() and kills it on stop-all.
//
// A run, on its pool thread (run):
//   1. reads its options from the settings;
//   2. logs its own connector in ("Cloud Connector");
//   3. checks that the server allows network folders / backups;
//   4. makes sure the server folder and the local folder exist (a network
//      folder's on the file system of its last run, with the mount layout of
//      its last run: the same folders mount points, of the same mounts), and
//      removes what downloads of a killed process left in a network folder;
//   5. lists the server folder (recursively when the job recurses) into the
//      listing cache, and removes local items the server no longer has
//      (their rows go once the folders they were removed from are synced);
//   6. network folders: unless the mount layout changed meanwhile, or it
//      would delete on the server while none of the items of the last run is
//      there locally, downloads new and changed server files and deletes on
//      the server what the user deleted (only with a complete record of the
//      last run that proves its disks, and while the folders above each
//      item sit on the mounts they were on at the start of the run);
//   7. uploads new and changed local items;
//   8. stamps the job's last run (network folders: and the file system and
//      mount layout of the local folder); backups post a backup record; a
//      summary event tells the user what happened;
//   9. raises the status event, waits for its transfers, vacuums the
//      database when the run forgot rows below a folder (once, at the end
//      of the run, not for each folder) and sets the done flag.
// A run that fails or is killed ends early, always with the done flag set
// (and with the vacuum of step 9 when it forgot rows).
//
// Where the code lives:
//   OfflineJobActivity.cpp            construction, kill, the run and its
//                                     settings, the held rows written between
//                                     its steps (and the conflict copies taken
//                                     back when they cannot be), server
//                                     checks, the base folders,
//                                     remote folder creation and case twins,
//                                     the backup record, local properties, the
//                                     rows forgotten below a folder and the
//                                     vacuum at the end of the run, the run's
//                                     reading of its local folders' names
//   OfflineJobActivity_Listing.cpp    the remote listing, its cache (by folder,
//                                     each listing with its index by name) and
//                                     the local removals it causes (deleteEntry)
//   OfflineJobActivity_Downloads.cpp  the download phase and its decisions
//   OfflineJobActivity_Uploads.cpp    the change scan and the upload phase
//   OfflineJobActivity_Transfers.cpp  the transfer body and its callbacks
//
// What the run keeps safe (worked example: job "/user1/net" <-> "/home/u/Net"):
//   - Only paths inside the job's local folder are written or removed: server
//     paths are translated with FOTranslateToNativePath (which refuses "..",
//     empty components and paths outside the server folder), and nothing is
//     written or removed through a symbolic link below the local folder.
//   - A user's file is never missing: downloads go to a unique temporary file
//     beside NAME and are renamed over NAME once complete, of the listed size,
//     and only while NAME is as it was when the download was queued; a file
//     changed on both sides keeps the local file and brings the server's copy
//     down beside it as "Conflict_NAME" (recorded on NAME's row; never over
//     another file of that name), and the local change is not sent while
//     that copy exists or the server's copy differs from the row.
//   - A power cut never sends an empty or old file up, nor deletes on the
//     server what it took away here: a download is on the disk, with its
//     mode and time, before it takes its name, and its row (like the row of
//     a folder the run made, and of a file or folder it found without a
//     row, which a killed run may have placed without a sync) is written
//     only once the folder it went into is synced, once per folder for a
//     batch of rows (FOPlacedRows); so each folder on the way to a row's
//     item has been synced in its parent before that row was written. The
//     rows of what the run removed for the server's deletions go only once
//     the folders they were removed from are synced. Rows whose folder
//     cannot be synced (or whose transaction fails) stay held for the next
//     commit, and the run ends before its next phase with an error entry
//     (placedRowsWritten); a conflict copy whose row was never written is
//     taken back (takeBackUnrecordedCopies). The job's mark is synced with
//     its folder before the run records it (FOJobMark.h).
//   - A server file whose name the job's disk refuses ("12:30 notes.txt"
//     on exFAT) stays on the server as it is, with no row here: it is told
//     once and not fetched again until its server version or the job's
//     disk changes (FORefusedNames.h, OfflineJobActivity_Downloads.cpp).
//   - "Unchanged since the last run" means the same size and the same
//     modification time to the whole second as the job's row (with "checkcrc"
//     "1" and a recorded checksum: the same checksum); on the server side, the
//     listed size and time against the row's size and stored time. A
//     same-size edit on either side is therefore seen.
//   - Removals follow only what was seen: a server deletion removes a local
//     file only when it is unchanged since the last run (a changed one is kept
//     and uploaded again); a local deletion (with "remote delete" on) deletes
//     the server item only when the server copy is unchanged since the last
//     run (for a folder: everything in it, as listed), otherwise the server's
//     copy comes down again. Only "no such file" counts as deleted locally:
//     an item that cannot be examined (no permission, I/O error) is left
//     alone on both sides, a server deletion needs the item's folder to be
//     listable at that moment, and a job whose folder cannot be listed is
//     skipped (one error entry; a network folder's also told once at the
//     console, as a refusal below is). A missing local folder of a job that
//     has run before (an unplugged disk) fails the run instead of being taken for
//     "everything deleted"; so does a network folder's local folder that is
//     empty or not the one of the last run: on another file system than at
//     the last completed run (another disk, or none mounted on the mount
//     point), or holding none of the items the job recorded while the run
//     would delete on the server (checked before any deletion is sent). The
//     same holds when the mount layout of the job folder and its folders is
//     not the one of the last completed run (FOMountLayout.h), either way: a
//     disk or folder (a bind mount, also of the job's own disk) mounted on a
//     folder since hides the files the folder held, one that was mounted
//     (a disk on "/home/u/Net/photos") and is not leaves an empty folder or
//     none, and another one in its place lacks some of them. Such a run
//     deletes nothing, records nothing (no stamp, no file system, no
//     layout), keeps its rows and tells the user with one error entry
//     naming that folder, and once at the console what changed and how to
//     go on (tellRefusal); the job runs normally again once the disks are
//     back. Deletions of some items, with others still there (a job folder
//     emptied of files by the user while its folders and disks remain,
//     too), go on. A disk mounted or unmounted while the run downloads and
//     deletes is found just before the next deletion (layoutAsAtStart), and
//     at the end of the run (layoutAsAtStartAtTheEnd): the run sends no
//     further deletion and ends as a refusal before the phase, but marks
//     the record (FOMountLayout::changedInRun): files of the run may have
//     come down onto the disk that changed, and their rows would read as
//     deleted by the user once it is gone, so the next run that goes
//     through deletes nothing on the server.
//     A deletion of a folder on the server takes everything below it: it
//     is sent only while every mount point below the folder at the start
//     of the run (or in the record) is still that mount, so a folder
//     removed here together with a disk unmounted below it ends the run
//     as such a change does.
//     A file system without an id of its own (a network share, FUSE:
//     it gets a new device number at each mount, and its program names the
//     mount freely) is the same one only with the job's mark in it
//     (FOJobMark.h): the run writes one into the job folder, or a mount
//     point below it, on such a file system and records its id with the
//     file system; a later run that finds the same mount name without it
//     is refused as for another disk, and one that can neither write nor
//     read it deletes nothing on the server in that file system.
//     A run without a complete, readable record of its last completed run
//     (written by an older program, naming a disk by its slot alone, with
//     no id of its volume, or a share by the device number it had, or
//     damaged: anything the program does not write, which is then not
//     compared at all) cannot tell a folder covered by a disk from one the
//     user emptied: it deletes nothing on the server (what is missing here
//     comes down again, as in a job's first run), says so in the log and
//     once at the console (tellDeletionsTakenBack), and records the layout
//     and the file system in full at its end, so the next run is normal.
//     A failed listing removes nothing; an empty listing of the job's server
//     folder is never trusted, and one of a subfolder only when the server
//     confirms that the items it held are gone.
//
// Threads, and who may touch what:
//   - constant after construction (any thread): settings, job, db,
//     userInitiated, eventPrefix;
//   - the run's pool thread only: connector, the options read in step 1
//     (written before any transfer starts, then only read, also by the
//     transfer bodies), the listing cache, listedCount, serverStatus,
//     uploadList, deletedFolders (and deletedFolderSet), leftOutFolders;
//   - any thread: done and the four counters (atomics), killRequested (an
//     atomic flag that chunked uploads and downloads read as their cancel
//     flag), rowsForgotten (an atomic flag: rows were forgotten below a
//     folder, also by a transfer's callback, so the run vacuums at its end),
//     targetStates (under targetStatesLock), localNames, namedFolders,
//     recordedCopies and placedCopies (under localLock: the transfer bodies
//     place downloads and record conflict copies), refusedNames (its own
//     lock), and the activity's own start/stop/wait;
//   - transfer bodies and callbacks run on other pool threads, several at
//     once: they read the options and the job, raise the counters, set
//     rowsForgotten and write the job database (which locks itself).
// Life cycle: construct (idle) -> activity().start() -> run on a pool thread
// -> isDone() -> destroy. killJob() (any thread) asks a run to end: the run
// tests the stop flag between phases and between items, and every request
// and transfer in flight ends at once, also one waiting for a server that
// does not answer (a download's temporary file removed, the local file as
// it was). The destructor stops the run, waits for it and for every
// transfer job it started.

#include "ActiveThreadContext.h"
#include "FOLocalFiles.h"
#include "FOMountLayout.h"
#include "FOOfflineDB.h"
#include "FOOfflineEntry.h"
#include "FOOfflineJobData.h"
#include "FOPlacedRows.h"
#include "FORefusedNames.h"
#include "FSActivity.h"
#include "FSSimulWorker.h"
#include "FolderNames.h"
#include "NuvaroUtil.h"
#include "PoolActivity.h"
#include "RequestCanceller.h"
#include "SimulCallbackBase.h"

#include "nuvarocbfs_Network.h"
#include "nuvarocbfs_XmlParser.h"

#include <Poco/ActiveMethod.h>
#include <Poco/ActiveResult.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Nuvaro {
namespace Sync {

class OfflineJobActivity : public SimulCallbackBase {
public:
    typedef Poco::ActiveMethod<ActiveThreadContext, ActiveThreadContext, OfflineJobActivity,
                               SimulJobStarter<OfflineJobActivity>>
        SimulMethod;
    typedef PoolActivity<OfflineJobActivity> Activity;
    typedef boost::shared_ptr<FOOfflineEntry> EntryPtr;

    // Files larger than this go up in pieces of CHUNK_SIZE bytes; a file of
    // exactly 20 MiB goes in one request.
    static const Poco::Int64 CHUNK_THRESHOLD = 20971520;
    static const Poco::Int64 CHUNK_SIZE = 10485760;
    // The most bytes read of the backup record's reply.
    static const Poco::Int64 MAX_REPLY_BYTES = 104857600;

    // What the run did, for the summary and for the owner.
    struct Counts {
        int downloaded = 0;
        int uploaded = 0;
        int conflicts = 0;
        int deleted = 0;
    };

    // Copies the settings (maps included; an empty map 0 when there is
    // none), the job and the database pointer; nothing runs until
    // activity().start().
    OfflineJobActivity(const Nuvaro::RecordList& settings, const FOOfflineJobData& job,
                       const boost::shared_ptr<FOOfflineDB>& db, bool userInitiated);
    // Stops the run, waits for it and for every transfer job it started.
    ~OfflineJobActivity() override;
    OfflineJobActivity(const OfflineJobActivity&) = delete;
    OfflineJobActivity& operator=(const OfflineJobActivity&) = delete;

    // The run on a pool thread: start, stop, wait, isRunning, isStopped.
    Activity& activity() { return jobActivity; }
    // Set when the run has ended (however it ended).
    bool isDone() const { return done.load(); }
    // Asks the run to end: sets the kill flag and the activity's stop flag
    // and then cancels the run's requests and transfers in flight (their
    // connections are shut down, so a transfer ends at once in any state but
    // connecting, which is bounded by the connector's connection time-out).
    // The flags go up first: a run woken by a request cut short finds itself
    // stopped, and never goes on to record as done a run whose requests were
    // cut. A stopped transfer reports no failure. Does not wait.
    void killJob();
    // Logs the connector in again (no caller in this program); false when it
    // fails, with the login-refusal or session-timeout event where one
    // applies.
    bool reconnect();
    // The transfer pool's entry: runs simulImpl(ctx) on the default pool.
    Poco::ActiveResult<ActiveThreadContext> startJob(const ActiveThreadContext& ctx) override;
    // The pools' slots stop with the run: killJob ends their transfers.
    Nuvaro::RequestCancelHook* transferCancelHook() override { return &canceller; }

    const FOOfflineJobData& getJob() const { return job; }
    bool isUserInitiated() const { return userInitiated; }
    Counts counts() const;

    // ==== Test seams ==========================================================

    // Called by killJob on its caller's thread once it has cut the run's
    // requests short (the stop flag is up by then): a test holds the kill
    // there to see what a run woken by the cut does. Set before the run
    // starts.
    std::function<void()> afterRequestsCutForTesting;

protected:
    // ==== The run and its steps (OfflineJobActivity.cpp) ====================

    // The activity's body: runSteps inside the exception boundary, then the
    // status event (unless a step ended the run early) and the done flag.
    void run();
    // Steps 1 to 8; false when the run ended early (no stamp, no summary).
    bool runSteps();
    // Step 1: the options of settings map 0.
    void readSettings();
    // Step 2: logs the connector in; false (with its log line and event)
    // when the login failed.
    bool logIn();
    // A refused login (two-factor code, bad login, device code required or
    // invalid: event 7; device session timed out: event 8), logged on the
    // root logger; false for any other cause (nothing logged).
    bool reportLoginRefusal();
    // Step 8: stamps lastRun and (network folders) the file system of the
    // local folder (or forgets the rows of a job deleted meanwhile), posts
    // the backup record, raises the summary event. Runs once the rows the
    // run held are written (placedRowsWritten).
    void finishRun();
    // Writes the rows the run holds (commitPlacedRows), at the end of the
    // listing, of the download phase and of the run. True when none stays
    // held; otherwise the run ends there: an error entry "Failed to record
    // the latest changes in <job folder>: <reason>" (a folder that cannot
    // be synced, a transaction that failed) with event 16, and false.
    bool placedRowsWritten();
    // At the end of a run whose held rows could not be written: removes
    // each conflict copy the run placed whose record the job database does
    // not hold, while it is exactly as placed (FOLocalState), so that the
    // next run never takes it for a file of the user's and sends it up; it
    // brings the server's version down beside the file again. A copy
    // changed since is the user's, and stays.
    void takeBackUnrecordedCopies();

    // Step 3: false (logged, with the event 4 for a disabled feature) when
    // the status cannot be read, or the job's kind is disabled by the admin:
    // a server path containing "EXTERNAL" needs "allownetworkfoldersync" "1",
    // a backup needs "allowbackup" "1".
    bool checkServerStatus();
    // At the start of a network folder's run: removes the temporary download
    // files below folder (subfolders when the job recurses; links never
    // followed) that a process now gone left behind (killed during a
    // download): only names of exactly the connector's temporary form whose
    // process id is no running process.
    void removeStaleTemporaryFiles(const std::string& folder);
    // Step 4: the server folder exists (a backup creates it, a network
    // folder fails without it; a question the server cannot answer fails)
    // and the local folder is ready (prepareLocalBaseFolder). False on any
    // failure, also after an exception.
    bool createRemoteBaseFolder();
    // The local folder exists as a folder. A missing one is created (with
    // its parents) only for a job that never ran and owns no rows; for a job
    // that has run before it fails the run with an error entry, since an
    // unplugged disk or unmounted share must not read as "everything was
    // deleted". A folder that cannot be listed fails the run too (an error
    // entry; a network folder's told once at the console).
    bool prepareLocalBaseFolder();
    // A network folder's local folder lies on the file system recorded at
    // its last completed run (FOFileSystemOf, compared by FOCompareMount),
    // or that is not known (never recorded, as in a database of an older
    // program, or not readable now), and its mount layout is as recorded
    // then (layoutAsLastRun). Otherwise false after refuseLocalFolder:
    // another disk, or none mounted on the mount point, is not the folder of
    // the last run. Notes the file system in localDevice for finishRun, and
    // in deletionDoubt why this run may not delete on the server (a record
    // that is not complete, a disk not proven the same volume). Backups:
    // always true.
    bool sameFileSystemAsLastRun();
    // Notes the first reason why this run deletes nothing on the server.
    void doubtDeletions(const std::string& why);
    // Whether the run may delete the server copy of the local item at
    // `local` (its local twin missing): not when it deletes nothing at all
    // (deletionDoubt), nor at or below a folder whose file system carries
    // no mark of the job (unmarkedFolders).
    bool mayDeleteOnServer(const std::string& local);
    // The folder (relative to the job folder) of `place` lies on a file
    // system without an id of its own: the job folder, or a mount point
    // below it (FONeedsMark).
    static bool needsMark(const std::string& folder, const FOMountPlace& place);
    // The id of the job's mark to look for in `folder`: the one its record
    // names, else the one this run wrote there; "" when none.
    std::string markIdFor(const std::string& folder) const;
    // Looks for the job's mark (markIdFor) in every place that needs one;
    // a place whose mark this run could not write is Unknown.
    void lookForMarks(std::map<std::string, FOMountPlace>& places);
    // At the start of the run, once the layout is as recorded: writes a
    // new mark into each place that needs one and has none to look for
    // (never marked, or recorded before marks), or holds deletions there
    // (holdDeletionsIn) when it cannot be written, and holds them where a
    // recorded mark cannot be read. True when a place was marked, or found
    // that it cannot be.
    bool markFileSystems(std::map<std::string, FOMountPlace>& places);
    // Writes a new mark into `folder` (relative to the job folder), noted
    // in runMarks and freshMarks; false with the reason in `why`.
    bool writeMark(const std::string& folder, std::string& why);
    // Nothing at or below `folder` is deleted on the server in this run:
    // its file system has no id of its own and no mark of the job can be
    // kept (or read) in it (`why`). Logged, and told once at the console.
    void holdDeletionsIn(const std::string& folder, const std::string& why);
    // The marks this run wrote and did not record (the run ends early):
    // removed, since nothing will look for them.
    void removeFreshMarks();
    // How the folder looked at the start of the run (`then`, null when it
    // was not looked at) sits now, its mark looked for where it had one.
    FOMountPlace placeLikeAtStart(const FOMountTable& table, const std::string& folder,
                                  const FOMountPlace* then) const;
    // The mount layout of the job folder and its folders (the folders of
    // its rows, and the mount points recorded) is the one recorded at the
    // last completed run (FOCompareLayout, read into lastLayout): no folder
    // mounted since, none unmounted, none showing another disk or folder.
    // Otherwise false after refuseLocalFolder naming the first folder that
    // changed: a disk mounted on a folder hides its files, one no longer
    // mounted leaves an empty folder, and either way the files missing there
    // would read as deleted by the user. The places seen are kept in `seen`
    // (the start of the run keeps them in startLayout for recordLayout).
    // withRecorded: the recorded mount points whose folders are no rows of
    // the job are looked at too (at the start of the run; once the listing
    // may have removed folders of the job, only its rows count).
    // False too, with an error line, when the job's folders cannot be read.
    // A layout as recorded as far as the record tells, with a mount not
    // proven the same volume (FOLayoutChange::Unproven), is true and noted
    // in deletionDoubt.
    //     recorded {"photos" -> "fsid:6a1f0c33:9b2e4d10 /"}
    //     photos mounted as then                     -> true
    //     photos an empty folder of the job's disk   -> false, nothing deleted
    //     a disk mounted on "docs" since             -> false, nothing deleted
    bool layoutAsLastRun(std::map<std::string, FOMountPlace>& seen, bool withRecorded);
    // Asked just before each deletion on the server, for the local path of
    // the item: the item (when it was a mount point) and every folder above
    // it up to the job folder sit on the mounts they were on at the start of
    // the run (startLayout, FOChangeSinceStart); for a folder (wholeFolder),
    // whose deletion takes everything below it, so does every folder below
    // it that was a mount point at the start of the run or in the record of
    // the last run. Otherwise false after refuseLocalFolder naming the
    // first folder that changed, with layoutChangedInRun set: the download
    // phase stops, no further deletion is sent, and the run ends without
    // recording anything but the mark of changedDuringRun. Once set, false
    // at once.
    //     disk mounted on "z" since the start, item "z/z1"  -> false, "z" named
    //     nothing changed, item "a/x.txt"                   -> true
    //     folder "zz" gone, a disk on "zz/usb" at the start -> false, "zz/usb" named
    bool layoutAsAtStart(const std::string& local, bool wholeFolder);
    // At the end of a run, before anything is recorded: the folders looked
    // at the start of the run (the job folder, the job's folders, the
    // recorded mount points) sit on the mounts they were on then (a folder
    // gone since counts only when it was a mount point then). Otherwise
    // false, as layoutAsAtStart.
    //     disk mounted on "z" while files came down into it -> false
    bool layoutAsAtStartAtTheEnd();
    // A change of the mounts found during the run at `folder` (relative to
    // the job folder): layoutChangedInRun set, the refusal told
    // (refuseLocalFolder), and the last run's record of the layout marked
    // FOMountLayout::changedInRun, since rows of this run's transfers may
    // name files on the disk that changed: the next run that goes through
    // deletes nothing on the server and then records the layout afresh.
    void changedDuringRun(const std::string& folder, const FOLayoutChange& change);
    // The places now of the job folder ("") and of `folders` (below it),
    // and of the recorded mount points that are not among them, by path
    // relative to the job folder.
    std::map<std::string, FOMountPlace> placesNow(const std::vector<std::string>& folders, bool withRecorded) const;
    // At the end of a completed run: records the layout of the job folder
    // and of the job's folders now. A folder seen at the start of the run is
    // recorded as it was then (a change during the run is found by the next
    // one), one that could not be examined then as the last complete record
    // had it (after an older record: as it is now), and one new in this run
    // as it is now (a share mounted on it given the job's mark, recorded
    // with it); a mount point on a folder whose name holds a control
    // character leaves the record not complete; a recorded mount point whose
    // folder the job no longer has is forgotten. Nothing is written when
    // the folder rows cannot be read.
    void recordLayout();
    // The local path of a folder given relative to the job folder ("" is
    // the job folder itself).
    std::string localFolderOf(const std::string& relative) const;
    // Ends a network folder's run whose local folder (or a folder below it)
    // is empty or not the one of the last run: one error entry
    // "ERROR: Local folder is empty or not the one of the last run " +
    // folder (also as event 4), one error line that gives the reason and
    // names the job, and the console line of tellRefusal. Nothing is
    // deleted, the rows stay.
    void refuseLocalFolder(const std::string& folder, const std::string& reason);
    // Tells the user at the console (tellOnce) that the job is stopped
    // before any deletion on the server and why (`what`), and what to do
    // when the new state is meant to stay (refusalLine).
    void tellRefusal(const std::string& what);
    // A console line (consoleNotice) about a job that is stopped: once per
    // job, and again only after a completed run of it (in this process).
    void tellOnce(const std::string& line);
    // Tells the user at the console, once for the job and the reason
    // (deletionDoubt) until a run may delete on the server again, that this
    // run deleted nothing on the server and why, so that the items missing
    // here since the last run (`items`, local paths, at least one: removed
    // by the user, or on a disk that was away) came back, and that removing
    // them again is what deletes them now.
    void tellDeletionsTakenBack(const std::vector<std::string>& items);
    // The console line of tellRefusal: the job, what changed, and each step
    // of the way to start the job afresh, in order.
    std::string refusalLine(const std::string& what) const;
    // The console line of a network folder whose folder cannot be read.
    std::string unreadableLine() const;
    // Creates every missing level of the server path but the first (the
    // user's root); a level that exists with other letter case is renamed
    // to the wanted name. False after an error entry when a level cannot be
    // made.
    bool createFolderRecursive(const std::string& path);
    // Renames the item of parentPath whose name equals name but for letter
    // case to name; false when there is none or the rename fails.
    bool renameIfExists(const std::string& parentPath, const std::string& name);
    // The HTTP session of the backup record: 300 s time-out and the proxy of
    // the settings. Throws Poco::InvalidArgumentException for a proxy port
    // that is not a number from 1 to 65535 (nothing is sent).
    void setupHTTPProps(Poco::Net::HTTPClientSession& session);
    // POSTs "/app/backup/addbackuprecord" for this backup with the number of
    // files uploaded; the outcome is only logged.
    void addBackupRecord(int uploadedCount);
    // Size, fileMod and (withCrc) fileCrc of the entry from the regular file
    // at path; a file that cannot be read leaves the entry as it was.
    void updateObjectProps(const std::string& path, FOOfflineEntry& entry, bool withCrc);
    // Size, modified and fileMod of the entry from the version of its file
    // an upload sent, and (with "checkcrc") fileCrc only while the file
    // still is that version (else none).
    void recordVersionSent(FOOfflineEntry& entry, const LocalFileVersion& sent);

    // ==== The listing (OfflineJobActivity_Listing.cpp) ======================

    // One server folder's listing as the run caches it: the items in the
    // server's order, and where each name stands among them, made once when
    // the folder is listed, so that the look-ups of a name for each local
    // file (remoteExists, serverChangedSinceRow) cost the same in a folder
    // of 20 or 20,000 items. Names are compared exactly, byte for byte. A
    // name the server lists twice has both positions, in listing order:
    //     items     [0] "a.txt" (file)  [1] "b"  [2] "a.txt" (folder)
    //     positions "a.txt" -> {0, 2}, "b" -> {1}
    // so a look-up meets the same items, in the same order, as a walk of
    // the items from the first would.
    struct FolderListing {
        explicit FolderListing(Nuvaro::RecordList listed);
        // The positions in `items` of the items called name, in listing
        // order; empty when there is none.
        const std::vector<std::size_t>& positionsOf(const std::string& name) const;

        Nuvaro::RecordList items;
        std::unordered_map<std::string, std::vector<std::size_t>> positionsByName;
    };

    // Lists folder into the cache (its first listing of the run is kept),
    // removes what the server no longer has (network folders), and lists the
    // subfolders when the job recurses. A failed listing leaves the folder
    // out of the cache (an error entry says so); nothing is removed for it.
    void getRemoteFileList(const std::string& folder);
    // Removes (deleteEntry) the local items of folder whose rows name an item
    // the listing lacks. An empty listing of the job's own server folder
    // removes nothing; an empty listing of a subfolder that has rows is
    // trusted only when the server confirms each of those items gone.
    void removeMissingRemoteFiles(const std::string& folder, const Nuvaro::RecordList& listing);
    // True when the server confirms (an existence check answered "absent")
    // that every item of rows is gone from folder.
    bool serverConfirmsGone(const std::string& folder, const std::vector<EntryPtr>& rows);
    // Looks parentPath's listing up for an item called name (by its index
    // of names, the items of that name in listing order): a folder matches;
    // a file matches with the same size and (modified not -1) the same time
    // to the whole second as the disk of `local` keeps it (DiskTimes: modified
    // is the local file's time), while the first file of that name and size
    // with another time ends the look-up with false.
    bool remoteExists(const std::string& parentPath, const std::string& name, Poco::Int64 size,
                      Poco::Int64 modified, const std::string& local = std::string());
    // Removes the local item of a row whose server item is gone: a file only
    // when unchanged since the last run (a changed file is kept and its row
    // dropped, so that it is uploaded again); a folder with the unchanged
    // files in it (removeUnchangedTree). Links below the job folder are
    // never followed. Only the item of the row's very name is the row's
    // (localItemIsNamed): a twin under other letter case that a disk
    // ignoring case finds instead is left alone and the row dropped.
    void deleteEntry(const EntryPtr& row);
    // Removes the unchanged files with rows below folder and every folder
    // left empty; true when folder itself is gone. Each folder that an entry
    // was removed from (folder's own parent too, when it is gone) is
    // appended to removedFrom, for the sync before the rows go.
    bool removeUnchangedTree(const std::string& folder, std::vector<std::string>& removedFrom);

    // ==== Downloads (OfflineJobActivity_Downloads.cpp) ======================

    // The download phase: every listed item in cache order, folders through
    // processRemoteFolder, files through processRemoteFile, downloads on a
    // transfer pool.
    void downloadFiles();
    // The listed server item at path lies at or below a server folder this
    // run deleted (FOAtOrBelow): the phase passes it over. Looked up in
    // deletedFolderSet by the folders above path, so an item costs the same
    // however many folders the run deleted; with the trace level on, each
    // comparison is told as the items are walked past the deletions.
    bool underDeletedFolder(const std::string& path);
    // True when path is one of folders or lies below one of them
    // (FOAtOrBelow), looked up by the folders above path.
    static bool atOrBelowOneOf(const std::set<std::string>& folders, const std::string& path);
    // Leaves the server item at remotePath alone: only a twin under other
    // letter case is here at `local`, and this disk cannot hold both
    // (logged). A folder's items are passed over with it (leftOutFolders).
    void leaveForCaseTwin(const Nuvaro::Record& item, const std::string& local);
    // Creates the local folder of a server folder, or deletes the server
    // folder the user deleted locally (remote delete on, and everything in
    // it unchanged since the last run).
    void processRemoteFolder(Nuvaro::Record& item);
    // Decides one server file (see the table in the .cpp) and queues its
    // download on pool.
    void processRemoteFile(Nuvaro::Record& item, FSSimulWorker* pool);
    // Queues the download of item into target (the local file, or its
    // conflict copy), recording row (or a new row) with the server's size and time.
    void queueDownload(Nuvaro::Record& item, const std::string& local, const std::string& target,
                       const EntryPtr& row, FSSimulWorker* pool);
    // The server files whose names the jobs' disks refused, for the whole
    // process: a run ends, the memory stays for the next run of the job
    // (FORefusedNames.h).
    static FORefusedNames& refusedNames();
    // Forgets the job's refused names that this run's listing does not show
    // as files (renamed or removed on the server). Run's thread.
    void forgetRefusalsNotListed();
    // True when the download of item into target is not to be made since
    // the disk refuses target's name: it refused it at this server version
    // before (FORefusedNames), or refuses a missing target's temporary
    // name now (FOTryCreate, FONameRefusedBy; told by nameRefused). Nothing
    // is asked of the server. A failure of another kind is left to the
    // download (false).
    bool refusedByName(const Nuvaro::Record& item, const std::string& target);
    // The disk refused the name of target, the download's file of the
    // server file at remotePath in `version` (the failure `error`): the
    // version is remembered, an error line and an error entry say so, and
    // the console says it once for the file (until it came down, or the
    // server no longer lists it). Any thread.
    void nameRefused(const std::string& remotePath, const std::string& target,
                     const FORefusedNames::Version& version, int error);
    // The identity of the disk holding the item at `local`, as the jobs
    // know their disks: the mount point nearest above it at the start of
    // the run (FOMountPlace::identity), else the job folder's file system
    // (localDevice); either with the job's mark where its file system has
    // no id of its own, and "" when such a mark is not in use there. Reads
    // what the start of the run set and nothing changes while downloads
    // run: any thread during the download phase.
    std::string diskOf(const std::string& local) const;
    // Makes the local folder at `path` when it is missing (with the folders
    // above it), noting what it made (localPlaced); true when it is a folder
    // afterwards.
    bool localFolderReady(const std::string& path);
    // A conflict copy may be written at copy for the file local: nothing is
    // there, or it is the copy this job made for local. Otherwise false, with
    // an error entry.
    bool mayWriteConflictCopy(const std::string& local, const std::string& copy);
    // The conflict copy the job recorded for the file local ("" when none):
    // the job's copies are read once per run, at its first question, and
    // kept with those the run places (conflictCopyPlaced). A row the run
    // drops in the download phase is one of an item missing here, whose
    // copy is not asked about again. Any thread.
    std::string recordedCopyOf(const std::string& local);
    // A download placed copy as the conflict copy of local just now: the
    // run's own copy of local from now on (recordedCopyOf), noted with its
    // state for takeBackUnrecordedCopies. Any thread.
    void conflictCopyPlaced(const std::string& local, const std::string& copy);
    // How many times the run read the job's conflict copies.
    std::size_t recordedCopiesReadings();
    // True when the server folder at folderPath was listed in this run and
    // everything in it (recursively) has a row and is unchanged since.
    bool remoteFolderUnchangedSinceRun(const std::string& folderPath);
    // The server copy of a row whose local item is missing may be deleted on
    // the server: the local parent folder can be listed now, and the server
    // copy is unchanged since the last run (a folder: everything in it).
    bool serverCopyMayGo(const Nuvaro::Record& item, const std::string& local, const FOOfflineEntry& row);
    // The download phase would delete this listed item on the server (the
    // user deleted it locally, remote delete on), were the run sure of its
    // layout (whatever deletionDoubt says). Looks only, logs nothing.
    bool wouldDeleteOnServer(const Nuvaro::Record& item);
    // Asked before the download phase, so before any deletion is sent: true
    // when the phase would delete on the server while none of the items the
    // job recorded (at least one) is there locally any more. A folder emptied
    // by accident, or the empty mount point of a disk that is not mounted,
    // reads the same as "the user deleted everything": such a run deletes
    // nothing (a user who really emptied the folder deletes on the server).
    // Also asked by a run that deletes nothing (deletionDoubt): it would
    // bring everything down into what may be the empty mount point of a
    // disk. False without remote delete: nothing would be deleted.
    bool deletionsWouldEmptyTheJob();
    // The local paths of the listed items the download phase would delete
    // on the server (wouldDeleteOnServer) were the run sure of its layout;
    // in a run that deletes nothing (deletionDoubt), what comes back.
    std::vector<std::string> deletionsOnTheServer();

    // ==== Uploads (OfflineJobActivity_Uploads.cpp) ==========================

    // The upload phase: the change scan, then folders created on the server
    // and files queued on a transfer pool, folders first.
    void uploadFiles();
    // One entry of the upload list: a folder made on the server, or a file
    // recorded (a file new to the job that the listing shows with its size
    // and second) or queued. False when the phase must end.
    bool uploadEntry(const EntryPtr& entry, FSSimulWorker& pool);
    // The change scan of the job's local folder: fills uploadList with new
    // items and changed files (see the skip rules in the .cpp).
    void loadChangedList(const std::string& root);
    // What one change scan reads once (the rows, the skip pattern) and the
    // folders it has still to visit.
    struct ChangeScan;
    // One item of a folder: skipped, new, changed or unchanged; a folder to
    // visit when the job recurses.
    void scanChild(ChangeScan& scan, const std::string& folder, const std::string& rawName);
    // Rules 1 to 6 of the change scan (by name and path); true when the item
    // is left out.
    bool skippedByName(const ChangeScan& scan, const std::string& name, const std::string& path, bool validUtf8);
    // A network folder's file whose server copy, as listed in this run (the
    // first file of that name in its folder's listing, looked up by name),
    // differs from row in size or second (its row; for a file new to the
    // job, its local state): its local change must not be sent yet.
    bool serverChangedSinceRow(const std::string& path, const FOOfflineEntry& row);
    // fileMod (with "checkmodtime") and fileCrc (with "checkcrc", files) of
    // an entry from the local item.
    void describeLocalState(FOOfflineEntry& entry, const std::string& path, const Poco::Timestamp& modified);
    // An activity entry of type 7 (skipped local item), friendly name
    // "Local File".
    void addSkipped(const std::string& message, const std::string& path);
    // True when a stored name under parent (scan.namesByParent) has the NFC
    // form name. The NFC forms of a folder's stored names are made once per
    // scan, at its first question about that folder.
    bool checkIfUTF8PathExists(ChangeScan& scan, const std::string& parent, const std::string& name);
    // Drops the rows under the server folder's local twin whose name differs
    // from name only by ASCII letter case (folders with their rows below),
    // when that local item no longer exists. Reads only the rows of such
    // names (getFOCaseTwins), not the whole folder.
    void clearDifferentCaseItemsDB(const std::string& remoteParent, const std::string& name);

    // ==== Transfers (OfflineJobActivity_Transfers.cpp) ======================

    // One upload or download with the job's slot connector. Sets ok true for
    // every transfer carried to an end, failed or not (the callbacks report
    // failures), so that a failed transfer does not stop the pool.
    ActiveThreadContext simulImpl(const ActiveThreadContext& ctx);
    void uploadOK(ActiveThreadContext& ctx);
    void uploadFailed(ActiveThreadContext& ctx);
    void downloadOK(ActiveThreadContext& ctx);
    void downloadFailed(ActiveThreadContext& ctx);

    // ==== Shared small steps ================================================

    bool isStopped() const { return jobActivity.isStopped(); }
    // A value of settings map 0; "" when absent.
    std::string setting(const std::string& key) const;
    // The local path of a server path of the job ("" when refused).
    std::string localPathOf(const std::string& remotePath) const;
    // The same for a path the run may write: also "" (logged) when a link
    // or special file below the job folder lies on the way.
    std::string writableLocalPathOf(const std::string& remotePath) const;
    // The local file at path is a regular file unchanged since row was
    // written (see the header comment).
    bool localUnchangedSinceRow(const std::string& path, const FOOfflineEntry& row);
    // The listed server file has row's size and, to the whole second, row's
    // time.
    bool remoteUnchangedSinceRow(const Nuvaro::Record& item, const FOOfflineEntry& row) const;
    // The state of a download's target when it was queued, for the check
    // just before the download replaces it (any thread).
    void rememberTargetState(const std::string& target);
    FOLocalState queuedTargetState(const std::string& target);
    // Writes the entry's row: updated when one exists, else added. False
    // when the database refused (a full disk).
    bool storeRow(FOOfflineEntry& entry);
    // The row of a local item the upload phase sent or found on the server
    // (storeRow): a network folder's held until the folder holding the item
    // is synced (holdRows), since the item may be one a killed run placed
    // without a sync; a backup's written at once (a backup places nothing).
    // Any thread.
    void recordLocalItem(const FOOfflineEntry& entry);
    // Holds the record of what the run placed or removed (its rows) until
    // `folders`, where it made or removed an entry, are synced (placedRows);
    // commits when the batch is due. The record returns whether each of its
    // rows was written: one that was not fails its batch (rolled back, held
    // for the next commit). Any thread.
    void holdRows(const std::vector<FOPlacedRows::Folder>& folders, FOPlacedRows::Record record);
    // The folders of `made` that are there now (the run just made them):
    // each one's parent is held for a sync (placedRows). Held only after the
    // mkdir, so that a commit taking the hold syncs the new entry. Any
    // thread.
    void holdFoldersMade(const std::vector<std::string>& made);
    // Syncs the held folders and writes the held rows (placedRows). False,
    // logged and with the reason in `reason` when given, when a folder
    // cannot be synced, the database refused a row or the transaction
    // failed: the rows stay held for the next commit. Any thread.
    bool commitPlacedRows(std::string* reason = nullptr);
    // Syncs one held folder for commitPlacedRows: true when synced, gone
    // (it holds nothing of the run's any more), or not readable (a drop
    // folder: synced through its disk, once for every such folder of the
    // disk in the commit (`flushes`), through `entry` when the run made one
    // of that name there or else a folder above it on the disk, or not at
    // all where neither can be read; told once, in the log and at the
    // console, while the folder stays so: unreadableFoldersTold); false
    // with the reason in `error` when the system refused (EIO).
    bool syncHeldFolder(const std::string& folder, const std::string& entry, Nuvaro::Util::DiskFlushes& flushes,
                        std::string& error);
    // Forgets the rows below folder (FODeleteChildren) and, when there were
    // any, sets rowsForgotten for the one vacuum at the end of the run (any
    // thread). False when the database refused.
    bool forgetRowsBelow(const std::string& folder);
    // An activity entry of level 2 with the friendly name "Cloud Sync".
    void addActivity(FSActivity::Type type, const std::string& message, const std::string& path);

    // ==== The run's reading of its local folders (OfflineJobActivity.cpp) ===
    //
    // True when the folder of the local path `local` holds an entry whose
    // name is the one of `local` in any Unicode form (NFC forms compared,
    // letter case counts, on every disk), as caseSensitiveFileExists
    // answers. A look at the exact entry answers only in a folder whose
    // file system tells letter case apart (FolderNames learns that once per
    // folder, by a look under the other case): on exFAT, FAT, SMB shares and
    // casefolded folders a look for "report.txt" finds "Report.txt". There,
    // and for any other Unicode form, the answer comes from the folder's
    // names as read at the run's first such question about that folder,
    // kept current with what the run placed, made, moved and removed there
    // itself (localPlaced, localMoved, localRemoved). A name another program
    // adds during the run in another Unicode form, or in a folder that
    // ignores case, is seen at the next run. Only the last component is
    // asked about (localItemIsNamed asks the folders above it too). Any
    // thread.
    //     folder read: "Cafe\u0301.txt"; the run then downloads "Report.txt"
    //     localNameExists(".../Caf\u00e9.txt") -> true   (the reading)
    //     localNameExists(".../Report.txt")     -> true   (the exact entry, or
    //                                                     the reading kept current)
    //     localNameExists(".../report.txt")     -> false  (letter case; also on
    //                                                     a disk whose look finds
    //                                                     "Report.txt")
    bool localNameExists(const std::string& local);
    // For an item that a look (FOLocalKindOf, lstat) found at `local`,
    // before the run acts on it as the file of a row, a download's target
    // or a deletion: true when it is the item of that very name, i.e. each
    // folder from the job folder down to it and the item itself is there
    // under its own name (localNameExists). False when a disk that ignores
    // letter case answered the look with a twin under other letter case, at
    // the item or at a folder above it: another item (a rename in letter
    // case is the old name deleted and a new item), never removed, replaced
    // or taken for the item. A folder once found so is not asked about
    // again in the run, unless the run moves or removes it. Any thread.
    //     a disk that ignores case, holding "Docs/a.txt" only:
    //     FOLocalKindOf(".../docs/a.txt") -> File
    //     localItemIsNamed(".../docs/a.txt") -> false  ("docs" is not there)
    //     localItemIsNamed(".../Docs/a.txt") -> true
    bool localItemIsNamed(const std::string& local);
    // A look at `local` answered `kind` (FOLocalKindOf), yet what it found
    // is a twin under other letter case, not the item of that name
    // (localItemIsNamed). False for Missing and Unknown. Any thread.
    bool caseTwinAt(const std::string& local, FOLocalKind kind);
    // The same for an answer that lets a deletion on the server go
    // (processRemoteFile, processRemoteFolder): the folder is read again at
    // the first such answer in it, so that a twin another program made
    // since the run's first reading keeps the server's copy, and later
    // such answers in that folder come from that reading kept current (one
    // more reading per folder, not one per deletion). A twin made after it
    // is a local file the job has not seen: it stays and goes up to the
    // server at the next run.
    bool localNameExistsBeforeDeletion(const std::string& local);
    // The run made an entry at `local` (a download placed, a conflict copy,
    // a folder), moved one from `from` to `to` (a download's temporary
    // file), or removed the one at `local`. Any thread.
    void localPlaced(const std::string& local);
    void localMoved(const std::string& from, const std::string& to);
    void localRemoved(const std::string& local);
    // Drops `local` and the folders below it from namedFolders (the caller
    // holds localLock).
    void forgetNamedFolders(const std::string& local);
    // How many times the run read a local folder for localNameExists.
    std::size_t localFolderReadings();

    // ---- Constant after construction ----
    const Nuvaro::RecordList settings;
    const FOOfflineJobData job;
    const boost::shared_ptr<FOOfflineDB> db;
    const bool userInitiated;
    const std::string eventPrefix;

    // ---- The run's thread (see the class comment) ----
    std::unique_ptr<NuvaroConnector> connector;
    // The server folders listed in this run, by path, in path order.
    std::map<std::string, FolderListing> listingCache;
    int listedCount = 0;
    Nuvaro::RecordList serverStatus;
    std::vector<EntryPtr> uploadList;
    // The server folders this run deleted, in the order of the deletions,
    // and the same as a set, for the look-up of each listed item.
    std::vector<std::string> deletedFolders;
    std::set<std::string> deletedFolderSet;
    // The server folders this run left out because only a twin under other
    // letter case is here (a disk that cannot hold both): what the run
    // lists below them is passed over, as it would land in the twin.
    std::set<std::string> leftOutFolders;
    std::vector<std::string> uploadRestrictions;
    std::string uploadRestrictionsText;
    std::string skipRegex;
    std::string disableDotDot;
    int maxThreads = 0;
    bool scanRemote = false;
    bool checkModTime = false;
    bool checkCrc = false;
    std::set<std::string> excludePaths;
    // The file system of a network folder's local folder at the start of
    // the run ("" when not read), the mount layout recorded by the last
    // completed run, and the places of the job's folders at the start of
    // this run.
    std::string localDevice;
    FOMountLayout lastLayout;
    std::map<std::string, FOMountPlace> startLayout;
    // Why this run deletes nothing on the server ("" when it may), whether
    // the job had rows at its start, and whether the mounts changed during
    // the run (layoutAsAtStart).
    std::string deletionDoubt;
    bool hasRows = false;
    bool layoutChangedInRun = false;
    // The job's marks in file systems without an id of their own
    // (FOJobMark.h), by folder relative to the job folder: the ids in use
    // in this run (recorded at its end), those this run wrote (removed when
    // it ends without recording them), and the folders whose mark can
    // neither be written nor read, with why (nothing at or below them is
    // deleted on the server).
    std::map<std::string, std::string> runMarks;
    std::map<std::string, std::string> freshMarks;
    std::map<std::string, std::string> unmarkedFolders;

    // ---- Any thread ----
    std::atomic<bool> done{false};
    std::atomic<int> downloaded{0};
    std::atomic<int> uploaded{0};
    std::atomic<int> conflicts{0};
    std::atomic<int> deleted{0};
    std::atomic<bool> killRequested{false};
    // Set when the run forgot rows below a folder (forgetRowsBelow); run()
    // vacuums the database once at the end of the run and clears it.
    std::atomic<bool> rowsForgotten{false};
    // The run's requests and transfers in flight (its own connector's and
    // its pools' slots'); killJob cuts them short, also a wait for a server
    // that does not answer.
    RequestCanceller canceller;
    // The rows of the run's downloads, of the folders it made, of what it
    // removed and of the items it took over, held until the folders they
    // went into (or out of) are synced (FOPlacedRows: its own locks; the
    // transfer callbacks and the run's thread hold and commit).
    FOPlacedRows placedRows;
    // Download targets as they were when their downloads were queued.
    std::mutex targetStatesLock;
    std::map<std::string, FOLocalState> targetStates;
    // What the run knows of its local side, kept current with what it does
    // there itself: the names of the job's local folders, each read once per
    // run (localNameExists), and the conflict copies the job recorded, file
    // -> copy (recordedCopyOf; read once the flag is set).
    std::mutex localLock;
    FolderNames localNames;
    // The folders below the job folder that localItemIsNamed found there
    // under their own names this run.
    std::set<std::string> namedFolders;
    // The folders read again for deletion answers this run.
    std::set<std::string> foldersReadForDeletions;
    std::map<std::string, std::string> recordedCopies;
    bool recordedCopiesRead = false;
    std::size_t recordedCopiesReads = 0;
    // The conflict copies the run placed, by copy: the file they belong to
    // and their state just after placing (conflictCopyPlaced).
    struct PlacedCopy {
        std::string file;
        FOLocalState state;
    };
    std::map<std::string, PlacedCopy> placedCopies;

private:
    SimulMethod simulMethod{this, &OfflineJobActivity::simulImpl};
    // Last member: destroyed first, so a run never outlives the fields.
    Activity jobActivity{this, &OfflineJobActivity::run};
};

} // namespace Sync
} // namespace Nuvaro
