#pragma once

// FSWorker: the sync worker, the engine's backbone. One object owns the
// worker thread "Sync" and its notification queue, the worker's own logged-in
// connector, the change monitor of the sync folder, the current folder scan,
// the lock refresh and the status text shown to the user. The application
// runner constructs it, calls startup(), polls isRunning() and
// getSyncStatus(), forwards the user's requests (checkForFSChanges,
// fileChanged, changesApproved) and finally calls shutdown() and destroys it.
//
// Where the code lives (one .cpp per concern):
//   FSWorker.cpp               construction, startup (settings, login, thread
//                              and monitor), shutdown, status text, error
//                              reports, the application's requests,
//                              getValidFriendlyName, transaction helpers
//   FSWorker_RunLoop.cpp       run (the thread body) and the pass driver:
//                              doSyncFromServer, continueServerSync,
//                              doSyncToServer, checkForUnsynced
//   FSWorker_FolderList.cpp    doGetSyncFolderList, doGetSyncFolderStatusSet
//   FSWorker_Delta.cpp         doGetSyncDelta
//   FSWorker_Downloads.cpp     doDownloadFiles (staging into dataPath/.cache)
//                              and its rules: localCopySparesDownload
//                              (onFirstSync), reuseStagedFile,
//                              checkExternalAccess, refuseUnplaceable
//   FSWorker_Transfers.cpp     startJob, simulImpl and the transfer callbacks
//                              (uploadOK, uploadFailed, downloadOK,
//                              downloadFailed), containsNetworkException,
//                              myround
//   FSWorker_Apply.cpp         doEndSync, copyToFile, conflicts
//                              (isConflictedFile, inSendList,
//                              copyToConflictFile), the echo of an upload
//                              and a version that crossed it
//                              (isEchoOfUpload,
//                              savedBeforeOwnUploadLanded), local folders
//                              (createFilePathIfNeeded,
//                              processDirectoryRecord), updateObjectProps
//                              and recordLocalVersion, the two sort orders
//   FSWorker_Journal.cpp       the placement journal of the apply step
//                              (what a killed step placed is recognised)
//   FSWorker_HeldBack.cpp      server changes the apply step could not
//                              place: held back alone, tried again at
//                              every pass, reported once per pass
//   FSWorker_SendList.cpp      what of the scan's change list a pass may
//                              send once the server half is done
//   FSWorker_UploadCheck.cpp   just before the upload half: the server
//                              changes since the pass's deltas, which hold
//                              back the uploads they touch
//   FSWorker_GoneFolders.cpp   server folders the records still list but
//                              the server no longer has (an upload into
//                              one was refused): found by listing, removed
//                              here as a change set's removal would be
//   FSWorker_WholeChangeSet.cpp what a whole change set asked for again
//                              (after a damaged hold file) does not name:
//                              removed here as a change set's removal
//                              would be
//   FSWorker_Deletes.cpp       deletes in both directions:
//                              doEndSyncDeleteFiles, processRecordDelete,
//                              askAgainForCaseTwinsOf (the stand-in's
//                              server file when its case twin goes),
//                              canDeleteDirectory, requestForChangesApproved,
//                              doDeleteFiles
//   FSWorker_Uploads.cpp       doSendFiles
//   FSWorker_Requests.cpp      the worker's own requests: the request
//                              procedure (sendSyncRequest) and setupHTTPProps
//                              that every request of the worker uses,
//                              doRecheckRecord, askAgainForServerFiles,
//                              doSkipUpload, getCheckSum,
//                              doLock, doUnlock, the lock refresh start/stop
//   FSWorker_Housekeeping.cpp  cleanOldSyncFolders, cleanShared,
//                              removeLeftoverReplacements,
//                              restartFolderCheckActivity
// Helper types in headers of their own: WorkerIntervals.h (the waits,
// FSWorker::Intervals), SyncRequest.h (a request and its reply),
// UploadedPaths.h (what this pass uploaded), LandedUploads.h (what earlier
// passes uploaded, for the versions that cross it), StepActivities.h (the activity
// entries of a step), DeleteApproval.h (the user's last delete approval),
// HeldBackChanges.h (the server changes held back, kept in the data folder),
// ConflictCopies.h (the conflict copies made, as placed, kept in the data
// folder), TwinsAskedAgain.h (the case twins asked for again, once per
// server version), SendListPaths.h (the send list's paths, for the server steps),
// StagingArea.h (the staged files, never reached through a link),
// SyncFolderArea.h (every create, write, rename and remove in the sync
// folder, never through a link), FolderPlace.h (a place either reaches).
// Threads, and who may touch what:
//   - the application's threads (the runner, the loopback service): the
//     constructor, startup, shutdown and the destructor (one thread at a
//     time), and at any time isRunning, isIdle, getSyncStatus,
//     checkForFSChanges, fileChanged, changesApproved;
//   - the worker thread "Sync": run and every pass step;
//   - the monitor thread: posts DirChangeNotification into `queue`;
//   - pool threads: the folder scan (reads `stop`), the lock refresh, and
//     the transfer jobs with their callbacks (uploadOK inserts into
//     uploadedThisPass, with the version sent; uploadFailed clears
//     flags.loggedIn and posts into `queue`; downloadFailed calls
//     doRecheckRecord on the job's own connector, never on the worker's).
// Each field group below says which of them may touch it. Before startup
// starts the thread, and after shutdown has joined it, the application's
// thread may touch every field: this is also how tests drive single pass
// steps on their own thread (see "Test seams").
//
// Shutdown order (shutdown(), also from the destructor, harmless twice and
// before or during startup): `stop` is set first (the loop, a running scan
// and chunked uploads watch it), the queue's waiters are woken, `stopEvent`
// is set and requests in flight are cut short; then the worker thread is
// joined (a pass waits for its own transfer jobs before it returns: a
// transfer pool waits for its jobs when it is destroyed), the monitor is
// shut down, the lock refresh stopped and the scan stopped, waited for and
// deleted; every transfer job still counted on the job board
// (SimulCallbackBase) is waited for; finally the connector is dropped.
// When shutdown returns, no thread, pool job, scan or monitor of the worker
// runs.

#include "CaseTwinRecords.h"
#include "ConflictCopies.h"
#include "DeleteApproval.h"
#include "FSActivity.h"
#include "FSMonitor.h"
#include "FSSyncDB.h"
#include "FSSyncRecord.h"
#include "FolderCacheActivity.h"
#include "HeldBackChanges.h"
#include "LandedUploads.h"
#include "LoginRefusalNotice.h"
#include "MonotonicClock.h"
#include "RefreshLockActivity.h"
#include "RequestCanceller.h"
#include "SendListPaths.h"
#include "SimulCallbackBase.h"
#include "StagingArea.h"
#include "StepActivities.h"
#include "StepFolderNames.h"
#include "SyncFolderArea.h"
#include "SyncRequest.h"
#include "ToldOnce.h"
#include "TwinsAskedAgain.h"
#include "UploadedPaths.h"
#include "WorkerIntervals.h"

#include "DataSyncRecord.h"
#include "nuvarocbfs_Network.h"
#include "nuvarocbfs_XmlParser.h"

#include <Poco/ActiveMethod.h>
#include <Poco/ActiveResult.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Clock.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <boost/shared_ptr.hpp>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Nuvaro {
namespace Sync {

// The name with every byte dropped that is not an ASCII letter or digit:
// "Ann's PC-2" gives "AnnsPC2"; "" and a name of only non-ASCII letters give
// "". Used for the device part of conflict-copy names.
std::string getValidFriendlyName(const std::string& name);

// True when text (the connector's last error class after a failed login)
// names a network failure: "HostNotFoundException", "NoAddressFoundException"
// or "InterfaceNotFoundException" anywhere. (FSWorker_Transfers.cpp)
bool containsNetworkException(const std::string& text);
// Rounds for the progress texts: 1 for 0 <= v <= 1, else half away from zero
// (1.5 -> 2, -1.5 -> -2, -0.4 -> 0). (FSWorker_Transfers.cpp)
int myround(double v);

// Sort orders of records by local full path, compared as byte strings (a
// path before every longer path it is a prefix of). Shallow first: a before
// b when a's path is less, so a folder comes before its content (send
// order). Deepest first: a before b when a's path is greater, so the content
// comes before its folder (apply order). (FSWorker_Apply.cpp)
bool sortDirsByShallowFirst(const Nuvaro::DataSync::DataSyncRecordPtr& a,
                            const Nuvaro::DataSync::DataSyncRecordPtr& b);
bool sortDirsByDeepestFirst(const Nuvaro::DataSync::DataSyncRecordPtr& a,
                            const Nuvaro::DataSync::DataSyncRecordPtr& b);

class FSSimulWorker;

class FSWorker : public Poco::Runnable, public SimulCallbackBase {
public:
    typedef std::vector<Nuvaro::DataSync::DataSyncRecordPtr> RecordVector;
    // Started through the job board of SimulCallbackBase (see there).
    typedef Poco::ActiveMethod<ActiveThreadContext, ActiveThreadContext, FSWorker, SimulJobStarter<FSWorker>>
        SimulMethod;

    using Intervals = WorkerIntervals;
    using SyncRequest = Nuvaro::Sync::SyncRequest;
    using SyncReply = Nuvaro::Sync::SyncReply;
    // How the last doSendFiles ended.
    enum class SendOutcome { NotRun, Sent, HeldForApproval, Failed, Stopped };

    // ==== The worker's life (FSWorker.cpp) ====================================

    // Normalises the two paths (getLongPrefix; monitorPath keeps the first
    // argument as given) and builds the thread "Sync", the events and the
    // queue; nothing starts, no I/O but two trace lines.
    FSWorker(const std::string& syncPath, const std::string& dataPath, boost::shared_ptr<FSSyncDB>& db,
             bool myFilesDisabled);
    // Runs the shutdown (without its log lines and events) when it was not
    // called, so no thread outlives the object.
    ~FSWorker() override;
    FSWorker(const FSWorker&) = delete;
    FSWorker& operator=(const FSWorker&) = delete;

    // Reads the options from settings[0] (a private copy of the map is
    // kept), logs the connector in ("Cloud Sync"), then starts the thread and
    // the change monitor. False, with nothing started, when the login was
    // refused (two-factor code, bad credentials, device code required or
    // invalid, device session timed out: UI events 4 and 7, or 4 and 8, and
    // the console line of setLoginRefusalNotice's notice) and
    // when shutdown() came first. A login that failed for any other reason
    // (the network) is logged and the worker starts all the same; the passes
    // log in again. Called once per object.
    bool startup(Nuvaro::RecordList& settings, bool noStreamFactories, const std::string& networkFolderName,
                 const std::string& teamFolderName, const std::string& teamFolderAccount);
    // See "Shutdown order" above. Always true.
    bool shutdown();
    // The memory of the refused logins told at the console (the user sees
    // one line while the server refuses the stored login), shared with the
    // application's other workers that log in; set before startup. Without
    // it the worker keeps one of its own.
    void setLoginRefusalNotice(std::shared_ptr<LoginRefusalNotice> notice) { loginNotice = std::move(notice); }

    // The worker thread runs.
    bool isRunning() const;
    // The worker thread waits on its queue (between passes).
    bool isIdle();

    // The status text; "Idle" when the status lock is busy at the moment
    // (never waits).
    std::string getSyncStatus();
    // Stores the status text, waiting at most 500 ms for the status lock
    // (the text is dropped, with a debug line, when that runs out). Logs
    // "-- SYNC STATUS: " + text unless the text is "Idle".
    void putSyncStatus(const std::string& text);
    // What the user is told while the watch limit leaves folders of the sync
    // folder unwatched (how many, how often they are scanned, the system
    // setting that raises the limit); "" otherwise, and when the status lock
    // is busy at the moment (never waits).
    std::string getWatchNotice();

    // The user asks for a sync now: local changes pending, pass interval back
    // to syncFrequency, a DirChangeNotification posted.
    void checkForFSChanges();
    // A file changed (loopback service): a ForceDirChangeNotification, which
    // starts a scan even when file-change notifications are ignored.
    void fileChanged();
    // The user approved `count` changes (delete approval): recorded with the
    // time, then as checkForFSChanges.
    void changesApproved(int count);
    // The delete-approval gate before local changes are sent, given the
    // counts the upload step made (doSendFiles): `removed` (removals and
    // files emptied to zero bytes) can hold the removals back; edits
    // (`updated`) never do. True when the share of synced files is below
    // deleteApprovalPct or a matching approval (within 9 of the count, at
    // most 599 s old) is used up; otherwise UI event 6, and the first time
    // for this count (heldBackCount) a warning line, an activity entry and a
    // console line (consoleNotice) telling how to approve
    // (skipdeleteapproval), and false. `waiting`: the new items that wait
    // with the removals (doSendFiles: those in a removed item's place), which
    // the lines name.
    bool requestForChangesApproved(unsigned removed, unsigned updated, unsigned waiting = 0);

    // ==== Test seams ==========================================================

    // The waits of the worker; call before startup (or before driving steps).
    void setIntervalsForTesting(const Intervals& intervals) { this->intervals = intervals; }
    // Called by copyToFile with the local path after the conflict check and
    // before the server's file is copied beside it, looked at again and
    // renamed into place (a test saves the file there, or pauses the step).
    // Set before startup.
    std::function<void(const std::string& localPath)> beforePlacementForTesting;
    // True makes copyToFile place by a copy in a temporary file beside the
    // local file, as it does when the staging folder lies on another file
    // system than the sync folder (a test's folders are on one).
    bool placeByCopyForTesting = false;
    // How many times the steps' name checks read a whole folder (listed it
    // to compare its names in NFC) since the worker was made. Read between
    // steps.
    std::size_t folderReadingsForTesting() const;
    // Called with the item's path below the sync folder at the start of
    // every walk down to a place in the sync folder (SyncFolderArea), before
    // anything is reached: a test swaps a folder for a link there. Set
    // before startup.
    void setBeforeSyncFolderReachForTesting(std::function<void(const std::string& relative)> hook) {
        syncArea.beforeReachForTesting = std::move(hook);
    }
    // The settings and login steps of startup only: no thread, no monitor.
    // Returns what startup would (false on a refused login, true otherwise).
    // Tests then call pass steps on their own thread; shutdown() still
    // cleans up.
    bool configureAndLogInForTesting(Nuvaro::RecordList& settings, bool noStreamFactories,
                                     const std::string& networkFolderName, const std::string& teamFolderName,
                                     const std::string& teamFolderAccount);

protected:
    // The pass steps in pass order, then the state they share. Tests reach
    // them through a subclass that re-exports them
    // (engine/tests/WorkerFixture.h, TestWorker).

    // ==== The run loop and the pass driver (FSWorker_RunLoop.cpp) ============

    // The thread body. Sets `started`, then empties localChanges and the
    // pass state (pass.reset()), sets rescanRequested false,
    // curInterval to syncFrequency and localChangesPending true (the first
    // pass comes about a second after the start), and runs one cycle
    // (runCycle) after each wait on `queue` (intervals.queueWaitMs) until
    // `stop`. Never busy-waits: it blocks in the wait and inside a pass.
    void run() override;
    // Server-to-local half of a pass: login check, folder list (or status
    // sets), then per folder delta, staging and apply in rounds; re-login
    // after the folder loop. Returns the pass flag gotReply (true once a
    // folder list, status set or delta was accepted in this half, and the
    // last apply succeeded); serverHalf tells whether every folder was done
    // and whether a delta carried records. Rounds of one folder go on while
    // its two status strings differ and each round brings a new status;
    // `stop` ends them at once. A step that fails ends the folder work of
    // this half (later folders wait for the next pass).
    bool doSyncFromServer();
    // One further round (delta, staging, apply) for one folder; false when
    // the delta request or the staging failed.
    bool continueServerSync(std::string& folder, bool skipdetect, bool& gotReply);
    // Local-to-server half: the upload pass and its re-login; false when
    // nothing was uploaded (also before any reply was accepted since startup,
    // then without touching the status text or lastSync).
    bool doSyncToServer();
    // Reports the first item at the top level of the sync folder that lies
    // outside every synchronised folder (activity type 7, UI events 16, 4).
    // Never throws.
    void checkForUnsynced();

    // ---- Pass driver steps (FSWorker_RunLoop.cpp); worker thread only (the
    // ---- test's thread for a worker without its thread) ----
    // One cycle of the loop after a wait that brought `notification` (null:
    // the wait timed out): the notification, the periodic scan, the
    // unsynced check, the harvest of a finished scan, the pass when it is
    // due, a new scan when one is wanted and no local changes are pending.
    // False when `stop` ends the loop. Exceptions of a cycle are logged
    // ("run" + "Poco Exception caught : " ...) and the loop goes on.
    bool runCycle(Poco::Notification* notification);
    // One pass: curInterval back to syncFrequency, lastSync stamped, the
    // pass state reset, the server half; when it completed, the upload half
    // for the pending local changes that may go now
    // (keepSendableLocalChanges), but for those the server changed since
    // the half's deltas (holdChangesOverUnseenServerChanges: they wait in the
    // send list for the second server half's conflict rules), the folders it
    // found gone on the server (findGoneServerFolders), and a second
    // server half; at the end, the
    // report of the server changes held back in this pass. A busy server
    // (a delta with records at every pass) never holds the other local
    // changes back. Local changes are never dropped on a failure: a pass
    // whose server half failed keeps them (and the next pass waits its whole
    // interval); what server changes touched, what changed since the scan
    // and what the upload half did not send is found again by a new scan,
    // against the records just saved. A sync folder whose save failed
    // because a folder it placed into could not be synced
    // (pass.unsavedFolders) does not stop the half: the other folders are
    // done, the local changes outside it go up, its own wait for a new scan,
    // and the pass counts as failed (the next waits its whole interval).
    void runSyncPass();
    // Seconds the next pass waits after the last: curInterval, or 1 while
    // local changes are pending, no back-off is in force and the last pass
    // did not fail.
    int passInterval() const;
    // Whole run-loop seconds (intervals.secondMs) since `since`, on the
    // monotonic clock: a wall clock set back or forward changes nothing.
    Poco::Int64 elapsedSeconds(const Poco::Clock& since) const;
    // Takes the results of a finished scan: its change list (when it found
    // changes), a rescan when the list was limited, the conflict notice, the
    // console line of each file or folder a conflict copy holds back (once
    // while it stays held), the files to ask the server for again
    // (serverFilesToAskAgain); then deletes it and sets the status "Idle".
    void harvestFolderCheck();
    // The half's progress over its folders: ok (no step failed so far) and
    // the pass flag gotReply; caughtUp: the last folder's rounds applied
    // and saved everything up to the server's full status.
    struct FolderRounds {
        bool ok = true;
        bool gotReply = false;
        bool caughtUp = false;
    };
    // The delta, staging and apply of one folder, then its further rounds,
    // from the progress `before`; a folder after a failed step only logs
    // the status line. Gives the progress after the folder. With
    // wholeChangeSet the first delta is the folder's whole change set
    // (doGetSyncDelta), the further rounds go on from the status it saved.
    // A folder whose save failed on a folder sync (pass.unsavedFolders)
    // leaves the half complete and the next folders going: it is not caught
    // up, and waits alone.
    FolderRounds syncFolderInRounds(std::string& folder, bool skipdetect, FolderRounds before,
                                    bool wholeChangeSet = false);
    // A delta was accepted in this half: note whether it carried records,
    // and the local paths of its records (pass.passPaths).
    void noteAcceptedDelta();
    // Adds the local full paths of the server changes (but for those flagged
    // "SKIP") to pass.passPaths, and those of folders the server has (not
    // deletions) to pass.passLiveFolders.
    void notePassPaths(const RecordVector& serverChanges);
    // Adds to syncFolders the sync folders with changes held back that were
    // not tried in this pass yet (the server may have nothing new there),
    // and those that ask the server again after a damaged hold file; first,
    // when the hold file cannot be used, notes that every sync folder asks
    // again (askAgainForDamagedHeldBack).
    void addFoldersWithHeldBackChanges();

    // ==== Just before the upload half (FSWorker_UploadCheck.cpp) =============

    // Makes sure the server is still what the records hold where the local
    // changes go: asks each sync folder that holds local changes for its
    // changes since its stored status set (the delta request, its reply
    // used for this check only, nothing of it saved; in rounds while the
    // server sends its changes in parts). The local changes such a server
    // change touches (the rules of keepSendableLocalChanges), and every
    // local change of a folder whose check failed, leave localChanges and
    // go to `waiting`, in their order: they are not uploaded in this pass,
    // and the next server half applies the conflict rules to them. True
    // when any change waits. A change outside every stored sync folder is
    // not checked.
    bool holdChangesOverUnseenServerChanges(RecordVector& waiting);
    // The server changes of `folder` since its stored status set, all rounds
    // of them, noted in pass.passPaths (notePassPaths); `any` set when there
    // was one, and the time of this look kept (pass.uploadChecks). False
    // when the status could not be read, a request failed, a reply broke the
    // delta's rules or `stop` came.
    bool noteServerChangesSince(const std::string& folder, bool& any);
    // Just before the upload of `record` is queued (the upload half, after
    // the check above): true when the server is still known to hold there
    // what the records hold. Its sync folder is asked again first when it
    // was last looked at more than intervals.uploadRecheckMs ago (an upload
    // half can take long: many files, a large one). False when a server
    // change noted in this pass touches its path (touchedByServerChange) or
    // the folder's check failed: the upload then waits for the second
    // server half, whose conflict rules keep both versions.
    bool serverStillAsRecorded(const FSSyncRecord& record);

    // ==== What a pass may send (FSWorker_SendList.cpp) ========================

    // Narrows localChanges, after a completed server half, to what may be
    // sent now: never a change at, above or below a server change held back
    // (the server's version there was never placed); and when server changes
    // came in (serverChangesCameIn), only the changes their paths did not
    // touch (pass.passPaths: the same path, a path below one of them, or a
    // path above one that the server deleted or changed; a folder that is
    // there on the server holds back nothing below it) and that are still
    // as the scan saw them (unchangedSinceScan). The touched ones went
    // through the conflict rules of the apply step already. Never a change
    // in a sync folder whose records could not be saved in this pass
    // (inUnsavedFolder). True when a change was left out for a reason a new
    // scan settles (touched, changed since the scan, an unsaved folder);
    // changes at a held-back path wait without one.
    bool keepSendableLocalChanges(bool serverChangesCameIn);
    // The change lies in a sync folder of pass.unsavedFolders.
    bool inUnsavedFolder(const FSSyncRecord& change) const;
    // The local item of a change is still what the scan saw: a file of the
    // same size and modification second, a folder, or nothing for a removal
    // (no entry, or a file where a folder above it was; links never count;
    // a case twin that a folder ignoring letter case answers with is
    // another file, and the removed name is still gone).
    bool unchangedSinceScan(const FSSyncRecord& change);
    // A server change of this pass (pass.passPaths) lies at the local path,
    // below it, or above it when that change is not a folder the server has.
    bool touchedByServerChange(const std::string& path) const;
    // The re-login of a half when loggedIn is false. Refused: credentials,
    // two-factor or device code refused, or the device session timed out
    // (logged with refusedText, UI events 4 and 7 or 8, told at the console
    // through loginNotice; the server half
    // backs off 20 x syncFrequency, the upload half leaves curInterval).
    // Failed: any other failure (4 x syncFrequency; reported once unless it
    // is the network).
    enum class LoginOutcome { LoggedIn, Refused, Failed };
    LoginOutcome relogIn(const std::string& refusedText, bool serverHalf);
    // Stops, waits for and deletes a running scan, with the loop's trace
    // lines (the loop is ending).
    void stopFolderCheckForExit();

    // ==== Folder list and status sets (FSWorker_FolderList.cpp) ==============

    // Asks the server for the sync folders (the folder list, with the
    // external paths; the status sets, with the limit paths unless My Files
    // are disabled, then the external paths) and appends to syncFolders,
    // which the caller has emptied, the folders whose status set changed or
    // that were never synced; the sync database forgets the folders the
    // server no longer lists. Sets serverOk and gotReply when a non-empty
    // list was accepted; gotReply false when the server does not allow
    // syncing now. True when the pass may go on (also with no folder: no
    // path to ask for, an empty list); false when the step failed, with
    // syncFolders empty and nothing stored. A reply over 100 MiB (announced
    // or read), one that is cut short, or one that names an authentication
    // failure clears loggedIn. A reply that is not well-formed XML counts as
    // an empty list: nothing of it is used.
    bool doGetSyncFolderList(bool& gotReply);
    bool doGetSyncFolderStatusSet(bool& gotReply);

    // ==== Delta (FSWorker_Delta.cpp) =========================================

    // Asks for the folder's changes since its stored status set (an empty
    // status for a folder never synced; with wholeChangeSet, an empty
    // status whatever is stored: the whole change set, every live item of
    // the folder, for a folder that asks again after a damaged hold file)
    // and, when the reply is accepted
    // (status SERVEROK, numrecords equal to the records received, protocol
    // version "2"), puts its records into serverChanges, stores the four
    // status strings, sets serverOk and gotReply, resets curInterval and
    // returns TRUE, also for a delta without records (the apply step then
    // stores the new status). A record the record reader refuses (a path
    // outside the sync folder, "..", a bad date or number) is left out with
    // an error report; the rest of the reply is still accepted, and such a
    // record counts as received for numrecords. FALSE for any failure;
    // nothing of that reply is kept: serverChanges is empty once a reply was
    // parsed (before that it keeps its contents), the stored status set is
    // untouched, so the next pass asks again. Transport failures (a status
    // other than 200, over 500 MiB announced or read on the wire, a gzip
    // body inflating to more than 100 times what came and more than 64 MiB,
    // a body cut short or not valid gzip, a network error) clear loggedIn; a
    // protocol version other than "2" stores the status strings and backs
    // off (curInterval 4 x syncFrequency).
    bool doGetSyncDelta(const std::string& folder, bool& gotReply, bool wholeChangeSet = false);

    // ==== Staged downloads (FSWorker_Downloads.cpp) ==========================

    // Downloads every changed file of serverChanges into dataPath/.cache
    // through a transfer pool; true when every download succeeded. The
    // staging folder and the folders in it are this user's, 0700 (existing
    // ones are made so), never links; the staged files are 0600. A staging
    // folder that is a link or another user's is refused, left as it is,
    // and the step ends false; each refusal is logged with its path and
    // reason and told once at the console (refuseStagingFolder).
    bool doDownloadFiles(const std::string& folder, bool skipdetect);

    // A local file the download step took for its record's server version
    // (localCopySparesDownload): the apply step takes it for that version,
    // left as it is, as long as it still is the file examined.
    struct LocalCopyTaken {
        // The file as examined (lstat).
        LocalFileVersion version;
        // The checksum of its bytes that the server confirmed for its whole
        // file ("checkcrc" "1"); empty when its size and second decided.
        std::string checksum;
        // Its time lay at least AttributeManager::settledTime before the
        // end of that read, so that the record may take it.
        bool timeSettled = false;
    };

    // Steps of doDownloadFiles (worker thread).
    // The local file at localPath already is the record's server version, so
    // that nothing is downloaded for it: a file itself (never a link) of the
    // record's size and, with "checkcrc" "1", of the checksum the server
    // gives for its whole file (asked before anything else decides; an
    // empty or missing one proves nothing), otherwise of the record's
    // modification second. Without a checksum, never for an edit waiting
    // here (localEditAt) of the record's size and second: its bytes are
    // compared in the apply step; but on the first sync of its sync folder
    // (firstSync: nothing of the folder was ever saved, so no file can be an
    // edit made since a sync) the size and the second decide. When true,
    // `taken` holds what the apply step needs to take the file for that
    // version.
    bool localCopySparesDownload(const FSSyncRecordPtr& record, const std::string& localPath, bool firstSync,
                                 LocalCopyTaken& taken);
    // The sync folder is on its first sync in this server half: nothing of
    // it was saved (no status set, no record: FSSyncDB::folderHasHistory)
    // when its first delta of the half was staged. Read once per step; the
    // further rounds of that first sync (a change set in pages, each saved
    // as it is applied) count too. A folder whose history cannot be read
    // has one.
    bool onFirstSync(const std::string& folder);
    // A staged file left by an earlier attempt is the record's download: same
    // size and modification time to the whole second (a finished download
    // gets the record's time), and "checkcrc" is off. When true, the
    // record's attributes and time are set on it again. The staged file is
    // looked at in its place as reached just now (StagingArea).
    bool reuseStagedFile(const FSSyncRecordPtr& record, const StagingArea::Place& staged);
    // The access check of an item under "/EXTERNAL/": Granted; Denied (the
    // record is flagged "SKIP" and its folder remembered in noAccessPaths);
    // Failed (the request failed, reported).
    enum class AccessCheck { Granted, Denied, Failed };
    AccessCheck checkExternalAccess(const FSSyncRecordPtr& record, const std::string& remotePath);
    // The staging folder `relative` (".cache", ".cache/My Files/a") below
    // dataPath made ready (ownPrivateFolders); false when it is refused:
    // then `failure` (the log line's beginning) + the path and the reason is
    // logged as an error and, the first time, told at the console.
    bool stagingFolderReady(const std::string& relative, const std::string& failure);
    // A server change (not a removal) this device cannot download for now
    // or ever (LocalPlaces); true when nothing is downloaded for it. Its
    // local path passes through a link (for a folder record a link at the
    // folder's own name counts too): one warning line, nothing else; the
    // apply step cannot place it either and holds it back, so it is tried
    // again at every pass and downloaded once the way is a folder again.
    // Its name or path cannot exist here (in the sync folder or in the
    // staging folder): the record is flagged "SKIP", so the download and the
    // apply step pass over it and the rest of the delta is placed and saved,
    // with one log line and one activity entry. A record with a path outside
    // the sync folder is left to the checks that refuse it.
    bool refuseUnplaceable(const FSSyncRecordPtr& record);

    // ==== Applying a delta (FSWorker_Apply.cpp) ==============================

    // Applies serverChanges to the sync folder `folder` (its server path):
    // loads the folder's records (false, nothing applied, when they do not
    // load completely), merges the delta into them (false when the merge
    // fails: an error entry, nothing saved), removes what the server deleted
    // (doEndSyncDeleteFiles), creates folders, places the staged files or
    // conflict copies (deepest first), then saves the records and only after
    // them the status set remoteStatus, clears the error entries, empties
    // serverChanges and noAccessPaths and removes the folder's staging tree
    // (but for the staged files of held-back changes). The files it is
    // about to place are noted in the placement journal first
    // (FSWorker_Journal.cpp), so that a step killed before its save is
    // recognised by the next one. A record that cannot be placed (a folder
    // that cannot be made or written, a file standing where a folder goes)
    // or a removal that cannot be applied here holds back only itself
    // (holdBack): the rest is placed and saved, and
    // the held change, remembered before the save (rememberHeldBack), is
    // tried again at the next pass; so does a change that meets a link on its
    // way (placeReached), until the way is a folder again.
    // True when everything was placed or held back, and saved; false when
    // stopped, remembering the held changes failed, the save failed or an
    // exception was caught: the stored status set then stays, so the next
    // pass asks for the same changes again (what was already placed is
    // found identical then). An accepted empty delta stores remoteStatus as
    // the folder's status set.
    bool doEndSync(const std::string& folder);
    // What the conflict check saw at a local path (lstat, links not
    // followed): whether anything was there and which file with which size
    // and modification time (to the nanosecond).
    struct LocalFileState {
        bool exists = false;
        LocalFileVersion version; // of the entry itself, when it exists
        mode_t mode = 0;
        static LocalFileState of(const std::string& path);
        // The entry at a place of the sync folder (nothing when the place
        // was not reached).
        static LocalFileState at(const FolderPlace& place);
        // What an lstat found (nothing when `exists` is false).
        static LocalFileState of(bool exists, const struct stat& info);
        // Same entry, same size, same modification time.
        bool sameAs(const LocalFileState& other) const;
    };
    // The entry at `place`, the place of localPath, as the apply step sees
    // it: nothing where the look reaches only a disk's memory of an entry
    // just removed (reachOf), else what the look found (a case twin too:
    // it is something a placement must not replace unseen).
    LocalFileState stateAt(const FolderPlace& place, const std::string& localPath);
    // How copyToFile ended.
    enum class Placement {
        Failed,   // reported; the local file stays as it was
        Placed,   // the server's file is at localPath
        UserSaved // the local file changed after `seen`: it stays, and the
                  // server's file went beside it as a conflict copy
    };
    // Places the staged copy at localPath without ever leaving it missing or
    // half-written: the staged file itself, or a copy in a temporary file
    // beside it, given the record's time, the replaced file's permissions
    // and the record's attributes; then, just before the rename over
    // localPath, its folder is reached again (SyncFolderArea: never through
    // a link, failing the placement when one is on the way) and the local
    // file is looked at once more: when it is no longer what the conflict
    // check saw (`seen`: a save during the copy), the temporary file goes
    // and the server's file is placed as a conflict copy instead
    // (copyToConflictFile). Otherwise the rename, the staged copy deleted
    // and, when addActivity, a download entry added.
    Placement copyToFile(FSSyncRecordPtr& record, const std::string& localPath, bool addActivity,
                         const LocalFileState& seen);
    // True when the local file must not simply be replaced; `identical`
    // (preset false by the caller) set when it already is the server's: the
    // same size and second (or checksum) when the file is unchanged since
    // its last sync, the same bytes as the staged server version when an
    // edit waits here (localEditAt; same size and second prove nothing
    // then, other bytes are a conflict), and the same bytes at any second
    // for every other conflict of a file itself (an edit, a file that
    // cannot be replaced): a conflict whose two sides are the same bytes is
    // none. False, with the file untouched, when nothing is there or the
    // file is unchanged since the last sync (same size and second as its
    // stored record, not in the send list) and may be replaced. A local folder of that name, a link (dangling or
    // not: it stays a link), a name that exists only in another Unicode
    // form, a missing stored record or a local edit make it a conflict.
    // The file is looked at through `at`, its place reached by the caller,
    // or else through its place reached here; a place not reached (a link
    // on the way) is a conflict: what cannot be seen is never replaced.
    bool isConflictedFile(FSSyncRecordPtr& record, const std::string& localPath, bool& identical,
                          const FolderPlace* at = nullptr);
    // Whether an edit made here waits at the record's local path, whose
    // file has `size` bytes and the modification time `modified` (the
    // records' unit): NoRecord, no live stored record of the server path
    // (created here); Changed, the file is not what the stored record says
    // was last synced (size, second, and with "checkcrc" "1" the checksum it
    // carries: the scan's own rule); InSendList, the last scan found it
    // changed. None: unchanged since its last sync, or placed by a step
    // killed before it saved its records. Then, and only then, the server's
    // size and second prove the local file is the server's version.
    enum class LocalEdit { None, NoRecord, Changed, InSendList };
    LocalEdit localEditAt(const FSSyncRecord& record, Poco::Int64 size, Poco::Int64 modified);
    // A record of localChanges has this local full path (or, byParent, this
    // local parent). Asked through sendList: inside a server half or an
    // apply step the list is walked once, not once per question.
    bool inSendList(const std::string& path, bool byParent);
    // Places the staged server copy beside the local file under a conflict
    // name of its own (NameRules::conflictCopyName, freeConflictCopyName:
    // never over an existing item), through a temporary file in its folder
    // (SyncFolderArea::writeThroughTemporary), then removes older copies of
    // the same file from the same device that are still exactly as placed
    // (removeOlderConflictCopies), and notes the new copy as placed
    // (conflictCopies); false after a report (also when a link is on the
    // way).
    bool copyToConflictFile(FSSyncRecordPtr& record, const std::string& localPath);
    // The folder exists afterwards (created with its parents when missing,
    // each one made in the folder above it reached without a link); false
    // (reported) when it cannot be made, a file is in the way, a link is on
    // the way (the folder itself included), the path lies outside the sync
    // folder, or a folder of it that was there answers only as a case twin
    // (the walk's folderIsNamedAt: the disk ignores letter case and cannot
    // hold both; "Case Sensitive Path Check Failed").
    bool createFilePathIfNeeded(const std::string& path);
    // What a path names, on every disk: a path below the sync folder names
    // an entry only when every part of it, from the sync folder down, is
    // stored under that name (or its NFC form). A disk that ignores letter
    // case reaches the user's "Docs/report.txt" for "docs/report.txt";
    // nothing of it is "docs/report.txt". The folders are checked in the one
    // walk every place takes (SyncFolderArea::namedFolder, which asks this
    // of each folder it opens by name, `parentFd` the folder above it), the
    // last name by the callers below.
    //
    // The folder `folder` (a full local path), just opened by its name in
    // the open folder `parentFd`, is stored under that name: asked once per
    // folder while stepFolderNames lives (a change the steps make to the
    // folder asks again).
    bool folderIsNamedAt(int parentFd, const std::string& folder);
    // Every folder of `path` below the sync folder (not its last name) is
    // stored under its name: the walk to its folder, or what the steps
    // noted of that folder already.
    bool foldersOnTheWayNamed(const std::string& path);
    // The Unicode-normalised existence test (caseSensitiveFileExists), with
    // every folder on the way named (false when one is there only under
    // another letter case): through stepFolderNames while a
    // FolderNamesScope lives (the rounds of a folder, a download or apply
    // step), so that a folder is read once for all of them, else by reading
    // the folder. `at`, when given, is the entry's place (its folders
    // checked by its walk): its folder is read through it.
    bool nameExists(const std::string& path, const FolderPlace* at = nullptr);
    // True when a look at `path` (through `at` when given) reaches the entry
    // stored under exactly that name, through folders stored under theirs,
    // not a case twin that a folder ignoring letter case answers with
    // (StepFolderNames::looksReachTheName). Whatever removes, replaces or
    // compares "the local file" of a record found by a look asks this, from
    // the same reading as nameExists.
    bool looksReachName(const std::string& path, const FolderPlace* at = nullptr);
    // What a look at `path` through its place `at`, which just found an
    // entry, reached: nothing (a disk's memory of an entry just removed),
    // the entry of that name, or a case twin (StepFolderNames::reach). In a
    // folder known to tell letter case apart, the name without another
    // look.
    FolderNames::Reach reachOf(const std::string& path, const FolderPlace& at);
    // A look by the path `path` (lstat, which goes through the folders as
    // the disk resolves them) found an entry: true when it is the entry of
    // exactly that path, every folder on the way named (what the steps
    // noted of them, else a walk) and the last name too (in a folder known
    // to tell letter case apart, without another look). For the checks
    // that only read; what writes or removes walks to its place.
    bool lookReachedName(const std::string& path);
    // The entry of exactly the path `relative` (below the sync folder): its
    // lstat in `info`; false when nothing of that name is there (only a
    // case twin, or a folder on the way that is one: lookReachedName).
    bool lookAtNamed(const std::string& relative, struct stat& info);
    // `ask`'s answer from stepFolderNames while it lives, else from a
    // reading of its own for this one question (counted in folderReadings).
    bool askFolderNames(const std::function<bool(StepFolderNames&)>& ask);
    // The step made, or removed or moved away, the entry at `path` in the
    // sync folder: stepFolderNames follows. Every such change a step makes
    // while stepFolderNames lives is told here.
    void noteAdded(const std::string& path);
    void noteRemoved(const std::string& path);
    // The folder names of the steps (stepFolderNames) for the life of the
    // scope: made when there are none, and then dropped when the scope
    // ends, whichever way (its readings counted in folderReadings). The
    // rounds of a folder in a pass open one, so that their download steps
    // and apply steps (the deletes and the placements) share one reading
    // of each folder; a step called on its own opens its own. Worker
    // thread only.
    class FolderNamesScope {
    public:
        explicit FolderNamesScope(FSWorker& worker);
        ~FolderNamesScope();
        FolderNamesScope(const FolderNamesScope&) = delete;
        FolderNamesScope& operator=(const FolderNamesScope&) = delete;

    private:
        FSWorker& m_worker;
        bool m_made = false;
    };
    bool processDirectoryRecord(FSSyncRecordPtr& record, const std::string& localPath);
    // Stores the local file's modification text and checksum in the record,
    // as "checkmodtime" and "checkcrc" ask.
    void updateObjectProps(const std::string& localPath, FSSyncRecordPtr& record);
    // The same for one version of the file at localPath (an upload's version
    // sent, which the file may no longer be): the modification text of that
    // version, and a checksum only when the file still is that version while
    // it is read (else none). `checksum`: that version's checksum when it
    // was read already; the file is then not read again.
    void recordLocalVersion(const std::string& localPath, FSSyncRecordPtr& record, const LocalFileVersion& version,
                            const std::string& checksum = std::string());

    // ---- Apply step helpers (FSWorker_Apply.cpp); worker thread only ----
    // What one doEndSync did, for its summary.
    struct ApplyCounts {
        int changed = 0;
        int conflicts = 0;
        int removed = 0;
        std::size_t uploaded = 0;
        // The items whose change the store gives back before it is saved
        // (keepEditBesideConflictCopy).
        std::vector<Poco::UUID> editsKept;
        // This computer's earlier uploads (server path, LandedUploads
        // serial) that a new server version of their path decided in this
        // step: forgotten once the step's records are saved, so that a step
        // that ends before its save decides them again. A record held back
        // takes its own out again.
        std::vector<std::pair<std::string, Poco::UInt64>> uploadsDecided;
    };
    // The local path of the record, syncPath + "/" + its local full path,
    // when that path lies inside the sync folder (relative, without empty,
    // "." or ".." components); otherwise logs the refusal and gives false.
    bool localPathOf(const FSSyncRecord& record, std::string& localPath) const;
    // The guard of every step that creates, writes, replaces or removes
    // below the sync folder, given the place it reached for localPath
    // (syncArea): true when it was reached; when a link on the way kept it
    // out of reach, reports the refusal ("FS Refusing to write or remove
    // through the link ...": the held change's report) and gives false; any
    // other failure is an error line (placementError) and gives false.
    bool placeReached(const FolderPlace& at, const std::string& localPath);
    // The path of localPath below the sync folder ("" for the sync folder
    // itself).
    std::string belowSyncFolder(const std::string& localPath) const;
    // Deletes the record's staged file, no longer needed; a missing one is
    // fine, and so is a failure (StagingArea: never through a link).
    void dropStaged(const FSSyncRecord& record) const;
    // Merges serverChanges into the store; false (logged, error entry) when
    // the merge refused the delta.
    bool mergeDelta(Nuvaro::DataSync::DataSyncStore& store);
    // Steps of one record of the sorted delta at `index` of `count`: true
    // when the record was placed or had nothing to place; false when it
    // could not be placed (doEndSync then holds it back, holdBack).
    bool applyRecord(std::size_t index, std::size_t count, ApplyCounts& counts);
    // The local file is still the one the download step took for the
    // record's server version (pass.localCopiesTaken): it stays as it is,
    // the record takes that server version with what the download step
    // proved of the file (the server's checksum of its bytes, and then the
    // file's own time when settled; the modification text as
    // "checkmodtime" asks), and the staged file goes; true then. False when
    // nothing was taken or the file changed since: the conflict rules
    // decide.
    bool takeLocalCopy(FSSyncRecordPtr& record, const std::string& localPath);
    // The record takes the server's version for the local file `version`,
    // left as it is: the staged file goes, the record gets the file's
    // modification text and checksum (`checksum` when already read) as the
    // settings ask, and with takeTime the file's own time, so that later
    // scans find it unchanged.
    void takeLocalVersion(FSSyncRecordPtr& record, const std::string& localPath, const LocalFileVersion& version,
                          const std::string& checksum, bool takeTime);
    // The conflict rules for one file record. neverReplace: the local file
    // is not replaced even when it is unchanged since its stored record (it
    // was just uploaded, and the server holds another version): it stays,
    // and the server's file goes beside it, unless it already is that file.
    // A local file that already holds the server's bytes (at another
    // second: the same content saved on both sides) gets no conflict copy;
    // it stays as it is and the record takes the server's version with the
    // file's time (takeLocalVersion).
    bool applyFileRecord(FSSyncRecordPtr& record, const std::string& localPath, bool addActivity,
                         ApplyCounts& counts, bool neverReplace = false);
    // The delta record is the server's echo of this pass's upload of its
    // path: the version sent has the record's size and modification second
    // and, when the record carries a checksum, that checksum (read from the
    // bytes of that version while the file still is it; a file changed since
    // is judged by size and time). False for a path not uploaded in this
    // pass or uploaded without a known version: another computer's version
    // then, for the conflict rules.
    bool isEchoOfUpload(const FSSyncRecord& record, const std::string& localPath) const;
    // The delta record is the version `sent` of the local file at
    // localPath: the rule of isEchoOfUpload for any upload's version.
    bool isVersionSent(const FSSyncRecord& record, const std::string& localPath, const LocalFileVersion& sent) const;
    // The delta's file record replaces `upload`, a version of the path this
    // computer uploaded in an earlier pass (landedUploads), with a version
    // that could not have been made from it: not the version sent, and
    // modified in a second not later than the second the upload landed (the
    // same second counts, see LandedUploads.h). The caller then keeps both
    // (applyFileRecord's neverReplace). False for the version sent itself
    // (the server asked for again) and for a later version.
    bool savedBeforeOwnUploadLanded(const FSSyncRecord& record, const std::string& localPath,
                                    const LandedUploads::Upload& upload) const;
    // The item's live stored record when the delta record is the very
    // server version the records already hold: same identity, type and
    // versions, same size and modification second. A whole change set asked
    // for again (the server changes held back could not be read) brings every
    // item, changed on the server or not; nothing of the server's is new in
    // such a record, so the local item stays as it is: an edit or a removal
    // made here meanwhile is the scan's to send, never undone or made a
    // conflict. Null otherwise (also when the stored record took another
    // time since, the conflict rules then decide as before).
    FSSyncRecordPtr recordedServerVersion(const FSSyncRecord& record);
    // After a conflict copy was placed beside the local file: when the local
    // file has the size and modification second of the server's version (an
    // edit made here of the same size in the same second, its bytes
    // differ), the record of that version would pass the edit for it (the
    // scan would never send it, a later server change or removal would take
    // it away). Its change is then left out of the save (editsKept): the
    // database keeps what it held for the item (the version last synced
    // before the edit, or nothing for a file created here), so the local
    // file stays a change made here, held back by the conflict copy like
    // any other.
    void keepEditBesideConflictCopy(const FSSyncRecord& record, const std::string& localPath, ApplyCounts& counts);
    // Syncs the folders the steps of `folder` placed into
    // (syncPlacedFolders), then saves the store, then the status set
    // remoteStatus; clears the error entries. False (reported) when a
    // folder cannot be synced (`folder` then joins pass.unsavedFolders: it
    // waits alone) or either write fails.
    bool saveApplied(const std::string& folder, Nuvaro::DataSync::DataSyncStore& store);
    // A step made an entry at `localPath` in the sync folder that a record
    // will name (a file placed, a conflict copy, a folder made), or removed
    // the one a record names (`there` false): its folder is synced before
    // the records of the step's sync folder (applyingFolder) are saved
    // (placedFolders), through the entry made there when the folder cannot
    // be read.
    void placedIn(const std::string& localPath, bool there = true);
    // For `relative` (below the sync folder) and for every folder above it
    // up to the sync folder, notes the folder it lies in for the next save
    // of the sync folder `folder` (server path): each entry on the way is
    // synced in its parent (a killed step may have made any of those
    // folders). Called outside a step too (the download step reads what a
    // killed step placed), so the sync folder is named, not taken from
    // applyingFolder.
    void placedInOnTheWay(const std::string& folder, const std::string& relative);
    // Syncs each folder that the steps of `folder` placed into once
    // (Util::syncFolderEntries), each reached from the sync folder down
    // without following a link, and forgets it: the renames and creations
    // there then last through a power cut, so no saved record names a
    // version that a lost rename would turn back into the old file (or into
    // nothing). A folder no longer there (removed, or a link in its place)
    // holds nothing the step placed and is passed over. A folder the client
    // may write into but not read (a drop folder) cannot be opened to be
    // synced: its disk is synced instead (once for all such folders of a
    // disk in one save: Util::DiskFlushes), through an entry the steps made
    // there or a folder above it on that disk, or, where that cannot be
    // done either, it is taken as a folder its disk cannot sync; the user is told
    // once which folder it is and why (tellUnsyncableFolder), and it is no
    // failure. False, with `error`, when the system refuses a sync (EIO):
    // the folders that failed stay noted for the next save of `folder`, the
    // others are synced and forgotten. Other sync folders' placements are
    // left to their own saves: each placement is noted under the sync folder
    // it lies in, also one a killed step made.
    bool syncPlacedFolders(const std::string& folder, std::string& error);
    // Tells once, at the console and in the log, that the folder `path`
    // cannot be synced for `reason` and how its entries are kept
    // (`throughDisk`: by syncing its disk).
    void tellUnsyncableFolder(const std::string& path, const std::string& reason, bool throughDisk);
    // Removes the folder's staging tree (failures are ignored).
    void removeStagingTree(const std::string& folder);
    // Deletes the conflict copies of fileName made by `device` in `folder`
    // (by their NFC names), all but newCopy, that are still exactly as this
    // client placed them (olderCopyAsPlaced); failures are ignored. The
    // candidates come from the step's reading of the folder when there is
    // one (StepFolderNames::conflictCopiesOf), so that a step making many
    // copies in a folder does not list it for each.
    void removeOlderConflictCopies(const std::string& folder, const std::string& fileName, const std::string& device,
                                   const std::string& newCopy);
    // The older copy at `relative` (below the sync folder), which lstat
    // showed as `info`, is one this client made and nobody changed since
    // (conflictCopies): only then may it go. A copy the note does not name,
    // or names otherwise, stays, with a log line.
    bool olderCopyAsPlaced(const std::string& relative, const struct stat& info);
    // The name of a new conflict copy of fileName by `device` in `folder`
    // that no item there has (in any Unicode form): stamped with the time of
    // conflictCopyClock, or a later second when that name is taken (two
    // copies of one second). "" when none is free within an hour's stamps.
    std::string freeConflictCopyName(const std::string& folder, const std::string& fileName,
                                     const std::string& device);
    // Notes the copy just placed at `relative` (below the sync folder) as
    // placed (conflictCopies).
    void rememberConflictCopy(const std::string& relative);

    // ==== Upload pass (FSWorker_Uploads.cpp) =================================

    // Sends localChanges: the delete-approval gate (removals and files
    // emptied to zero bytes count), the remote deletes, then every new
    // folder (shallow first, so a folder before its content), then the files
    // through a transfer pool (in pieces above 20971520 bytes). uploadedThisPass
    // is emptied first and then holds every folder created and file sent.
    // When the gate refuses, only the removals wait (with the new items that
    // take a removed item's place, a file replaced by a folder or the other
    // way round): they are neither deleted nor sent, and are back in
    // localChanges when the step returns; everything else is sent.
    // True when everything was sent; false when the gate held the removals
    // back, a folder could not be created, a file was missing, a job could
    // not start or failed, `stop` came, or an exception was caught.
    // lastSendOutcome tells which. Every job started is waited for before it
    // returns, whatever happened. One item that cannot be handled holds back
    // only itself: a file that vanished since the scan is reported and
    // skipped and a new scan asked for; a folder the server does not make
    // is reported and nothing below it is sent; a file whose upload fails is
    // reported; the rest is still sent in each case. A file the server
    // changed since the last look (serverStillAsRecorded) is not sent: it
    // stays in localChanges for the second server half, and a new scan is
    // asked for.
    bool doSendFiles();

    // ---- Upload steps (FSWorker_Uploads.cpp); worker thread only ----
    // Upload steps. createRemoteFolders: every new folder of the sorted
    // localChanges; a folder the server does not make (reported) goes into
    // `refused` (local full paths) with every new folder below it, and the
    // rest are still made.
    void createRemoteFolders(std::size_t total, std::set<std::string>& refused);
    // Queues the upload of one file record at `position` of `total`:
    // Queued; Missing when the file is gone (reported, nothing queued);
    // Refused when the pool refused the job.
    enum class UploadQueued { Queued, Missing, Refused };
    UploadQueued queueUpload(FSSimulWorker& pool, const FSSyncRecordPtr& record, std::size_t position,
                             std::size_t total);
    // Posts a DirChangeNotification when the queue is empty (a new scan).
    void requestScanAfterUploadFailure();

    // ==== Server folders gone without a change set (FSWorker_GoneFolders.cpp) ==

    // The server refused an upload into the server folder `serverFolder`,
    // or to make a folder in it. Noted for findGoneServerFolders. Any thread
    // (the upload callbacks).
    void noteRefusedServerFolder(const std::string& serverFolder);
    // After the upload half: for every folder noted since the last call that
    // lies in a stored sync folder, asks the server whether a folder of its
    // path is gone (goneFolderOnPath; the refusal's words prove nothing).
    // Each one found is remembered for its sync folder (goneServerFolders),
    // whose next accepted delta brings its removal
    // (addRemovalsOfGoneServerFolders). Needs the logged-in connector; the
    // notes go in any case (a new refusal notes again).
    void findGoneServerFolders();
    // The names of the server folders listed (in NFC, in lower case), by
    // folder.
    typedef std::map<std::string, std::set<std::string>> ServerListings;
    // The folder of serverFolder's path, strictly below syncFolder, that
    // the server no longer has, "" when none is known to be gone. Walks up
    // from serverFolder: the listing of its parent folder tells whether it
    // is there; a listing that fails (that folder is gone too, or the
    // network) moves one level up; the first listing that succeeds decides:
    // the folder below it on the path is gone when no entry of the listing
    // has its name (compared in NFC, letter case ignored), else nothing is.
    // "/user1/a/b" with "/user1/a" removed: "/user1/a" cannot be listed, the
    // listing of "/user1" has no "a": "/user1/a" is gone. A listing found in
    // `listed` (taken earlier in the same call of findGoneServerFolders) is
    // not asked again; one that succeeds joins it.
    std::string goneFolderOnPath(const std::string& syncFolder, const std::string& serverFolder,
                                 ServerListings& listed);
    // Sync folders with gone folders remembered join syncFolders, so that
    // the server half asks for their delta even when the server has nothing
    // new there; those no longer synced forget them.
    void addFoldersWithGoneServerFolders();
    // Adds to the delta just accepted the removal of each gone folder of the
    // sync folder and of every item the records hold below it (live stored
    // records, marked deleted), but for the items the delta itself carries:
    // the apply step then treats them as the server's removal of the folder
    // in a change set (unchanged items go, changed and new ones stay, and
    // the next scan finds them new: they go up with their folders made
    // again; a removal that cannot be done here is held back). A gone folder
    // the delta brings back as a live folder is forgotten.
    void addRemovalsOfGoneServerFolders(const std::string& folder);

    // ==== What a whole change set does not name (FSWorker_WholeChangeSet.cpp) ==

    // The names a sync folder's whole change set, asked for again, has given
    // so far, in its pages (while syncFolderAskingAgain takes it).
    struct WholeChangeSet {
        std::string folder;
        // The identities of every record of its pages (and of what joined
        // their deltas), and the server paths of those the server has.
        std::set<Poco::UUID> named;
        std::set<std::string> namedLive;
        // A page held a record the record reader refused.
        bool unsure = false;
    };
    // Gathers the whole change set of `folder` while it lives (one at a time).
    class WholeChangeSetScope {
    public:
        WholeChangeSetScope(FSWorker& worker, const std::string& folder);
        ~WholeChangeSetScope();
        WholeChangeSetScope(const WholeChangeSetScope&) = delete;
        WholeChangeSetScope& operator=(const WholeChangeSetScope&) = delete;

    private:
        FSWorker& m_worker;
    };
    // A delta of `folder` was accepted: while its whole change set is
    // gathered, notes what the delta names, and once it is the last page
    // (its status is the server's full status) adds to it the removal of
    // every item the records list below the folder that no page named (live
    // stored records, marked deleted; and a folder above one of them whose
    // removal was kept while it held them). The apply step then treats them
    // as the server's removals in a change set. Nothing is taken for
    // removed where the set may leave an item out for another reason (see
    // the file).
    void addRemovalsNotInWholeChangeSet(const std::string& folder);

    // ==== Deletes (FSWorker_Deletes.cpp) =====================================

    // Server-side deletions of serverChanges (sorted deepest first); adds the
    // items removed locally to `removed`. A removal that fails here holds
    // back only itself (holdBack into `held`, with the store): the record
    // keeps its live state, so the local item is never taken for a new one,
    // and it is tried again at every pass; so is a folder with a held
    // removal below it. A file's removal asks again for its case twins
    // that the disk could not hold beside it (askAgainForCaseTwinsOf), and
    // waits, held back, when that cannot be done.
    void doEndSyncDeleteFiles(int& removed, Nuvaro::DataSync::DataSyncStore& store, HeldBackChanges::Records& held);
    // How processRecordDelete ended.
    enum class LocalRemoval {
        Removed, // the item went (or only a name of another Unicode form is there)
        Kept,    // nothing to remove, or kept on purpose: a local edit, a file
                 // never synced here, a folder holding more than clutter or a
                 // pending upload, another kind of item in its place
        Failed   // the removal failed here (no permission, a read-only file
                 // system, a folder that cannot be listed, a wipe that
                 // stopped part way): reported through placementError
    };
    // Removes the local item of a deleted record when nothing of value would
    // go: a file only when it is unchanged since its stored record (same
    // size and second, or checksum) and not in the send list; a folder only
    // when canDeleteDirectory. A kept folder is logged and recorded as a
    // skipped local item.
    LocalRemoval processRecordDelete(FSSyncRecordPtr& record, const std::string& localPath);
    // What the file removals of one apply step learnt of case twins
    // (askAgainForCaseTwinsOf).
    struct CaseTwinsOfRemovals {
        // The stored live file records of each folder asked about, by local
        // parent: read once in the step.
        std::map<std::string, CaseTwinRecords> byFolder;
        // The server paths asked for again in the step (or in their
        // versions before: twinsAskedAgain).
        std::set<std::string> asked;
        // By local parent: whether the folder's disk tells letter case
        // apart (FolderNames::caseRuleOfDisk), asked once in the step.
        std::map<std::string, bool> diskTellsCaseApart;
    };
    // The server's removal of the file `removed` was applied here (its file
    // at localPath went, was gone already, or stays as an edit): in a folder
    // not known to tell letter case apart, each live stored file record of
    // the folder whose name differs from its own only in letter case (a
    // case twin), that no change of the step's delta (`store`'s dirty
    // records) touches and whose name is not on the disk, is asked for
    // again (doRecheckRecord), before the step saves: it was the stand-in's
    // file, not one the user removed here, and comes down under its name,
    // now free (see FSWorker_Deletes.cpp). False, after a placement error,
    // when the server could not be asked (or the folder's records could not
    // be read): the caller holds the removal back. Nothing is read in a
    // folder known to tell letter case apart, by a look of the step or by
    // its disk (FolderNames::caseRuleOfDisk); elsewhere the folder's
    // records are read once per step (`seen`). A twin is asked for once
    // per server version (twinsAskedAgain), also when the step's save
    // fails and the next pass applies the same removal again.
    bool askAgainForCaseTwinsOf(const FSSyncRecord& removed, const std::string& localPath,
                                const Nuvaro::DataSync::DataSyncStore& store, CaseTwinsOfRemovals& seen);
    // The folder (not a link) is empty or holds only clutter: system files
    // (".DS_Store", "._" forks, ".directory", "Thumbs.db", "desktop.ini",
    // ...), editor backups beginning with "~", conflict copies of the whole
    // form this client made and nobody changed since, our own temporary
    // files, and folders holding only such things.
    // Any other name, hidden ones included, keeps it.
    bool canDeleteDirectory(const std::string& path);
    // Deletes on the server every removed record of localChanges (sorted
    // shallow first), skipping items below a folder it has just deleted;
    // false when stopped or on an exception.
    bool doDeleteFiles();

    // ---- Delete helpers (FSWorker_Deletes.cpp); worker thread only ----
    // canDeleteDirectory's walk: false with `kept` the first entry (a direct
    // entry of path) that keeps the folder, "" when path is no folder or
    // cannot be listed in full. Links are never followed: the folder is the
    // entry `name` of the open folder `parentFd`, and each folder below it
    // is opened in the one above it. `relative` is the folder's path below
    // the sync folder: a conflict copy is clutter only while the note of the
    // copies made (conflictCopies) knows it exactly as placed, so a copy the
    // user worked in keeps its folder.
    bool junkOnlyFolder(const std::string& path, std::string& kept);
    bool junkOnlyFolderAt(int parentFd, const std::string& name, const std::string& relative, std::string& kept);

    // ==== Transfer jobs and callbacks (FSWorker_Transfers.cpp) ===============

    // Runs simulImpl on a copy of ctx on the default pool (simulMethod); the
    // pool's exception (no free thread) passes through.
    Poco::ActiveResult<ActiveThreadContext> startJob(const ActiveThreadContext& ctx) override;
    // requestCanceller: shutdown ends the transfers in flight at once.
    Nuvaro::RequestCancelHook* transferCancelHook() override { return &requestCanceller; }
    // One upload (mode 0) or download (mode 1) with the job's connector;
    // reports through the callbacks; returns the context with ok and error.
    ActiveThreadContext simulImpl(const ActiveThreadContext& ctx);
    // Pool threads. uploadOK: activity entry and uploadedThisPass.insert of
    // the path with the version the server stored (ctx.sent) and the moment
    // it landed (now, on uploadLandedClock).
    void uploadOK(ActiveThreadContext& ctx);
    // Activity entry, UI events, loggedIn false, a DirChangeNotification when
    // the queue is empty; an upload the server refused with a reason of its
    // own is named at the console with that reason on one line
    // (RequestText::refusalReason; the log keeps the whole reply), once per
    // file while the reason stays the same (until the file goes up), and its
    // server folder is noted (noteRefusedServerFolder).
    void uploadFailed(ActiveThreadContext& ctx);
    // Does nothing: the apply step places staged files.
    void downloadOK(ActiveThreadContext& ctx);
    // doRecheckRecord of the server path, then reportError.
    void downloadFailed(ActiveThreadContext& ctx);

    // ==== The worker's own requests (FSWorker_Requests.cpp) ==================

    // The request procedure of every request of the worker (these and the
    // passes'), through the connector's exchange: traces the operation,
    // takes the connector's headers and cookies (NotPrepared, error line,
    // when it is not logged in), opens a session (HTTPS for an "https"
    // server) set up as setupHTTPProps says, sends an HTTP/1.0 request
    // (head: the connector's headers, Content-Type, Content-Length, then
    // Accept-Encoding), and receives the reply: status and length are
    // reported, the body read unless it is too large. The body must be
    // whole: one shorter than its Content-Length, a chunked one without its
    // last chunk or a gzip one without its end throws
    // Poco::Net::MessageException or Poco::IOException. The exchange can be
    // cut short by shutdown. Exceptions (network, time-out, cut short) reach
    // the caller, whose boundary logs them with its own words.
    void sendSyncRequest(const SyncRequest& request, SyncReply& reply);
    // The records named recordName (and the meta records) of a reply body;
    // a body that is not XML is logged (its parse error) and gives what was
    // read before the error.
    static ParseResult parseReply(const std::string& recordName, const std::string& body);

    // Session set-up of every request of the worker: 300 s time-out and the
    // proxy of settings[0] (applyProxySettings: none without both host and
    // port). Throws Poco::InvalidArgumentException for a proxy port that is
    // not a number from 1 to 65535, so the request fails instead of going to
    // another port.
    void setupHTTPProps(boost::shared_ptr<Poco::Net::HTTPClientSession>& session);
    // What a request answered by a "command" record got: Done (result
    // "true" or "1") or Refused, with the record's message; None when there
    // is no record (not logged in, a refused or failed reply, no record).
    enum class CommandAnswer { None, Done, Refused };
    // Asks the server to send the item at `path` again (POST
    // "/app/sync/recheckrecord"). True unless the connector is not logged
    // in: other failures are logged only and never clear loggedIn. Any
    // thread: a transfer job passes its own connector as `via` (empty: the
    // worker's connector, worker thread only). With `answer`, what the
    // server answered: Done, the item gets a new version, which the next
    // delta sends; Refused, the server has no such item; None, no answer
    // was had (the request failed, or its reply was no command).
    bool doRecheckRecord(const std::string& path, const boost::shared_ptr<NuvaroConnector>& via = {},
                         CommandAnswer* answer = nullptr);
    // Asks the server to send again each file of serverFilesToAskAgain (a
    // file the records hold, gone here while a conflict copy of the server's
    // version lies beside its name), so that the deltas of this server half
    // bring it down under its name; each asked one leaves the set. Those
    // not asked (the connector is not logged in) wait for the next half.
    // A request that failed otherwise is not seen here: the next scan finds
    // the file missing again and it is asked for again.
    void askAgainForServerFiles();
    // Tells the server to skip the upload of the record; true on result
    // "true" or "1".
    bool doSkipUpload(boost::shared_ptr<FSSyncRecord> record);
    // The server's checksum of the first `length` bytes of the record's file;
    // true with checksum set on result "true" or "1".
    bool getCheckSum(boost::shared_ptr<FSSyncRecord> record, Poco::Int64 length, std::string& checksum,
                     bool download);
    // Takes the server's sync lock. Logs in first when not logged in (then
    // false: the caller tries again). True with locked set and uploadPath
    // stored when the server granted it with sync version "2"; another
    // version is reported and backs the worker off (4 x syncFrequency).
    bool doLock();
    // Releases the sync lock; true (locked false) even when the server says
    // it failed, true with locked unchanged after an exception.
    bool doUnlock();
    // Stops any previous refresh, then creates one for `hostname` and starts
    // it when the connector is logged in.
    void startRefreshLockActivity();
    // Stops the refresh (at once, also with a refresh in flight), waits for
    // it and deletes it.
    void stopRefreshLockActivity();

    // ==== Helpers the pass steps share (FSWorker.cpp) ========================

    // Each writes its name as a trace line on "Sync" and returns 0.
    int doBeginTransaction();
    int doEndTransaction();

    // The one way a failure reaches the user: error line "ERROR: " + message
    // + " Path: " + path, UI event 4 with the message, an activity entry
    // (level 2, `type`, message, path, friendlyName), UI event 16. Any thread.
    void reportError(const std::string& message, const std::string& path, const std::string& friendlyName,
                     FSActivity::Type type);
    // Adds an activity entry of level 2 (the only level the worker writes)
    // through stepActivities: collected while a step is open, else stored at
    // once. A failed write is only logged by the database: it never stops a
    // step. Any thread.
    void logActivity(FSActivity::Type type, const std::string& message, const std::string& path,
                     const std::string& friendlyName);
    // The same for the answers of a server that keeps saying no (sync not
    // allowed, an empty folder list, a failed login): reported once while
    // it keeps giving the same answer, later passes only log the error
    // line. Worker thread only. clearRefusal() (a pass that completed)
    // makes the next one reported again.
    void reportRefusal(const std::string& message);
    void clearRefusal();

    // The two change-check switches ("checkmodtime", "checkcrc") as a fresh
    // settings list of their own, for AttributeManager::sameFileCRC and
    // advancedSizeChecks, which write to the map they are given: never hand
    // them `settings`, which the scan's pool thread reads.
    Nuvaro::RecordList changeCheckSettings() const;
    // A value of settings[0], "" when absent (read with find).
    std::string setting(const std::string& key) const;
    // Every folder of the sync folder is watched by a running monitor.
    bool changeMonitorComplete() const;
    // The run loop's limit for a forced rescan, in seconds since lastScan; 0
    // when forced rescans are off. totalSecsWithoutScan -1 stands for 36000,
    // 0 or another negative value is off, and so is every value while
    // ignoreFileChanges is set. While the monitor cannot watch the whole
    // sync folder (it did not start, or the watch limit was reached), the
    // limit is at most syncFrequency, so changes are still found.
    int periodicScanSeconds() const;
    // Tells the user when the monitor's count of unwatched folders changed:
    // keeps the notice of getWatchNotice, and when folders became
    // unwatched, logs it and raises UI event 4 with it (value: the count).
    void reportWatchLimit(int scanSeconds);

    // ==== Housekeeping (FSWorker_Housekeeping.cpp) ===========================

    // cleanShared("Shared with Me"), then cleanShared("Team Folders").
    void cleanOldSyncFolders();
    // Wipes the folders under monitorPath/rootName (and one level below the
    // protected ones) that no listed "/SHARED/" sync folder covers any more.
    // A candidate is protected when its path equals, lies above or lies
    // inside the local path of such a folder, compared by whole path
    // components. Single files stay; links are never followed.
    void cleanShared(const std::string& rootName);
    // Run once when the worker thread starts, before any pass: removes the
    // temporary files that replacements interrupted by a crash left beside
    // their targets (".NAME.UUID.tmp", Nuvaro::Util::isReplacementTemporaryName)
    // anywhere below the sync folder, when no record names them: a server
    // file that merely has that form has its record and stays. Links are
    // never followed; one log line per file removed.
    void removeLeftoverReplacements();
    // Replaces the current folder scan with a fresh one (nothing before the
    // first accepted server reply, serverOk); clears rescanRequested and
    // stamps lastScan.
    void restartFolderCheckActivity();

    // ---- The placement journal (FSWorker_Journal.cpp); worker thread only.
    // ---- See there for why and how. ----
    // A file an apply step places: the record's size, modification time
    // (UTC unit of the records) and local path below the sync folder.
    struct Placed {
        Poco::Int64 size = 0;
        Poco::Int64 modified = 0;
        std::string localFullPath;
    };
    struct PlacementJournal {
        // The folder's stored status set when the step began.
        std::string status;
        // By server path.
        std::map<std::string, Placed> files;
        // The journal of the sync folder `folder` as text.
        std::string text(const std::string& folder) const;
        // Adds the journals of a journal file's text by folder, but for the
        // folder `leaveOut` when given (its lines are still checked); false
        // for a text that is not one.
        static bool parse(const std::string& text, std::map<std::string, PlacementJournal>& journals,
                          const std::string* leaveOut = nullptr);
    };
    // The journal file's journals by folder, but for the folder `leaveOut`
    // when given (none when there is no file or it cannot be read).
    std::map<std::string, PlacementJournal> readPlacementJournals(const std::string* leaveOut = nullptr) const;
    // Replaces the folder's journal in the file (an empty one removes it,
    // the file goes with the last one); false (logged) when that failed.
    bool storePlacementJournal(const std::string& folder, const PlacementJournal& journal);
    // Fills unsavedPlacements from the folder's journal when it comes from a
    // step that did not save (its status is still the stored one), and notes
    // their folders for the next save of `folder` alone (placedInOnTheWay):
    // one of them that cannot be synced holds back no other sync folder.
    void loadUnsavedPlacements(const std::string& folder);
    // Stores, in one write, unsavedPlacements and every file serverChanges
    // is about to place, with the folder's stored status set; nothing when
    // there is neither. False (reported) when the write failed: nothing may
    // then be placed.
    bool writePlacementJournal(const std::string& folder);
    // After the records and status were saved: the journal keeps only the
    // unsaved placements no delta mentioned yet (none once the server's full
    // status was reached), in one write, or is emptied.
    void settlePlacementJournal(const std::string& folder);
    // The local file (size, modification time in the records' unit) is what
    // an unsaved step placed for the server path fullPath: same size and
    // same modification second.
    bool placedByUnsavedStep(const std::string& fullPath, Poco::Int64 size, Poco::Int64 modified) const;
    // Once the server's full status is reached: removes the files unsaved
    // steps placed that the delta no longer carries and no record names
    // (deleted on the server meanwhile), when they are exactly as placed.
    void removeUnclaimedPlacements();

    // ---- Server changes held back (FSWorker_HeldBack.cpp); worker thread
    // ---- only. See there for why and how. ----
    // The first failure report of the record being placed, while
    // captureFailure is set (reportError and placementError fill it):
    // given once for the record when it is held back.
    struct FailureReport {
        bool captured = false;
        // From reportError (else an error line).
        bool reported = false;
        std::string message;
    };
    // Sets captureFailure for its life and gives what was captured.
    class FailureCapture {
    public:
        explicit FailureCapture(FSWorker& worker);
        ~FailureCapture();
        FailureCapture(const FailureCapture&) = delete;
        FailureCapture& operator=(const FailureCapture&) = delete;
        const FailureReport& report() const { return m_worker.capturedFailure; }

    private:
        FSWorker& m_worker;
    };
    // An error line of a placement step: while a record's placement is
    // captured it is logged at debug level and kept as the record's
    // failure (when nothing was captured yet), else at error level.
    void placementError(const std::string& line) const;
    // A damaged hold file (HeldBackChanges::damage), or a note of the
    // folders that ask again that cannot be read: every sync folder is
    // noted as asking the server again (HeldBackChanges::askAgain, which
    // sets a damaged note aside), so that the held changes are found again
    // (placed, or held again); then the damaged file is set aside. Each
    // file set aside is told in one error line and one console line. When
    // the note cannot be written, every local change waits and the next
    // pass tries again (an error line each time, one console line while it
    // lasts).
    void askAgainForDamagedHeldBack();
    // One folder that asks again: its changes since its last pass, in
    // rounds as any folder's (removals and moves included), then, once
    // those are applied up to the server's full status, its whole change
    // set in rounds, with the removal of what it does not name
    // (addRemovalsNotInWholeChangeSet: a removal the damaged file held);
    // then it leaves the note (HeldBackChanges::askedAgain).
    // A folder with no stored status takes its whole change set in the
    // first step already. A step that fails or ends early leaves it noted:
    // the next pass (or start) does both again, and the server half is not
    // complete, so no local change goes up meanwhile.
    FolderRounds syncFolderAskingAgain(std::string& folder, bool skipdetect, FolderRounds before);
    // Adds the changes held back for the sync folder, once per pass, to the
    // delta just accepted, but for those a change of the delta takes the
    // place of (HeldBackChanges::replacedBy; their staged files go, but
    // where a newer file is staged).
    void retryHeldBack(const std::string& folder);
    // The record at `index` of serverChanges could not be placed (or its
    // removal could not be applied here): its change is taken back from the
    // store (the database keeps what it held for the item, so the local file
    // stays "unchanged since the last sync" and the conflict rules see it as
    // before), it joins `held`, and the pass reports it once when it ends.
    void holdBack(std::size_t index, Nuvaro::DataSync::DataSyncStore& store, const FailureReport& failure,
                  HeldBackChanges::Records& held);
    // The local full paths of the removals held back for the folder: those
    // held in this step (`held`) and those held before that its delta
    // neither carries nor replaces. A placement there waits with the
    // removal (waitsForHeldRemoval, held back too): were it placed, or the
    // old item taken for it, the removal would take its item away once it
    // goes through, and the scan would send that as a removal made here.
    std::set<std::string> placesOfHeldRemovals(const std::string& folder, const HeldBackChanges::Records& held);
    bool waitsForHeldRemoval(std::size_t index, const std::set<std::string>& removalsHeld) const;
    // Before the status set of the folder is saved: the changes held back
    // before and those of this step, in one write (false, reported, when
    // that failed: nothing may then be saved).
    bool rememberHeldBack(const std::string& folder, const HeldBackChanges::Records& held);
    // After the save: the folder keeps only the held changes of this step
    // and the earlier ones that no change of its delta placed or took the
    // place of; the pass reports only what is still held.
    void settleHeldBack(const std::string& folder, const HeldBackChanges::Records& held);
    // One error line, one activity entry and UI events per change held
    // back in this pass (reportError), after every step of the pass; and
    // one console line per link that holds server changes back, once while
    // it stands there (linksTold).
    void reportHeldBack();
    // The stored record of the server path of `record` that tells the
    // version last synced here: the live one; null when there is none, or
    // it was taken out (deleted), but for a change held back and tried again
    // in this pass (pass.retriedChanges): while it waited for a link on its
    // way to become a folder again, the scan took the records below the
    // link out, and the row still holds that version.
    FSSyncRecordPtr lastSyncedVersionOf(const FSSyncRecord& record);

    // ==== State ================================================================

    // ---- Thread machinery: built by the constructor. The Poco objects are
    // ---- thread-safe; `stop` is written by shutdown, read everywhere. ----
    // Runs simulImpl on the default pool; bound by the constructor.
    std::unique_ptr<SimulMethod> simulMethod;
    Poco::Thread thread;
    // Set by run as its first act; startup waits for it.
    Poco::Event started;
    // DirChangeNotification, ForceDirChangeNotification.
    Poco::NotificationQueue queue;
    // Set by shutdown.
    Poco::Event stopEvent;
    // The loop ends, steps skip their rest, the scan quits (its quit flag),
    // chunked uploads cancel (their cancel flag).
    std::atomic<bool> stop{false};

    // ---- Constant after construction ----
    const std::string syncPath;
    // Downloads are staged in dataPath + "/.cache".
    const std::string dataPath;
    // Every operation on a staged file or a staging folder (any thread).
    const StagingArea staging;
    // Every create, write, rename and remove in the sync folder (worker
    // thread; its test hook is set before the thread starts).
    SyncFolderArea syncArea;
    // Handed to the monitor and to cleanShared.
    const std::string monitorPath;
    // The pointer is constant; the database locks itself (any thread).
    boost::shared_ptr<FSSyncDB> db;
    const bool myFilesDisabled;

    // ---- Settings: written by startup's settings step before the thread
    // ---- starts, read-only afterwards (any thread) ----
    // Element 0: a private copy of the settings map given to startup.
    Nuvaro::RecordList settings;
    // The device identifier; also the lock name.
    std::string hostname;
    std::string friendlyName;
    std::string networkFolderName;
    std::string teamFolderName;
    std::string teamFolderAccount;
    bool checkModTime = false;
    bool skipDeleteApproval = false;
    bool ignoreFileChanges = false;
    bool removeUnshared = false;
    bool noStreamFactories = false;
    int maxThreads = 0;
    // -1 stands for 36000 s.
    int totalSecsWithoutScan = -1;
    int deleteApprovalPct = 10;
    // Told of every login of the stored account (logIn, relogIn); the
    // object locks itself.
    std::shared_ptr<LoginRefusalNotice> loginNotice = std::make_shared<LoginRefusalNotice>();
    // Set before startup (tests); read-only afterwards.
    Intervals intervals;
    // The wall time an upload is taken to have landed, read by the upload
    // callbacks when the server accepted it: the real clock unless a test
    // sets it before the passes run; read-only afterwards.
    std::function<Poco::Timestamp()> uploadLandedClock;

    // ---- Reply limits of the folder list, the status sets and the delta
    // ---- (FSWorker_FolderList.cpp, FSWorker_Delta.cpp): set before the
    // ---- steps run (tests lower them), read-only afterwards ----
    struct ReplyLimits {
        // Bytes of a folder-list or status-set reply.
        Poco::Int64 folderList = 104857600;
        // Bytes of a delta reply on the wire (compressed when gzipped).
        Poco::Int64 delta = 524288000;
        // An inflated delta may give max(deltaInflateFloor,
        // deltaInflateRatio x its bytes on the wire) (a delta compresses
        // about 12 times; a compression bomb far more).
        Poco::Int64 deltaInflateRatio = 100;
        Poco::Int64 deltaInflateFloor = 67108864;
    };
    ReplyLimits replyLimits;

    // ---- Pass flags: atomics, any thread ----
    struct PassFlags {
        // The worker's connector is logged in; false makes the next pass
        // log in again (uploadFailed clears it on a pool thread).
        std::atomic<bool> loggedIn{false};
        // A folder list, status set or delta was accepted since startup (reset
        // only by startup); the upload half and the scan restart wait for it.
        std::atomic<bool> serverOk{false};
        // From startup until the scan after the first accepted reply was
        // requested.
        std::atomic<bool> firstDeltaPending{false};
        // Local changes wait for a pass; the next pass starts after 1 s.
        std::atomic<bool> localChangesPending{false};
        // A folder scan is wanted.
        std::atomic<bool> rescanRequested{false};
        // The worker holds the server's sync lock.
        std::atomic<bool> locked{false};
        // The last pass did not complete (a server step or an upload
        // failed): pending changes do not shorten the next interval to 1 s,
        // so a failing server is not asked every cycle. Cleared by a pass
        // that completes and by checkForFSChanges (the user asks).
        std::atomic<bool> lastPassFailed{false};
    };
    PassFlags flags;

    // ---- Pass interval, seconds: atomics (checkForFSChanges resets it from
    // ---- the application's threads) ----
    // In force now; back-off sets 4 or 20 x syncFrequency.
    std::atomic<int> curInterval{120};
    // Setting "syncfrequency" (written by startup).
    std::atomic<int> syncFrequency{120};

    // ---- The user's last delete approval: the count and its time change
    // ---- together, under their own lock (the application's threads record,
    // ---- the worker thread reads and uses it up) ----
    DeleteApproval approval;

    // ---- The refusal reported last (reportRefusal); worker thread only ----
    std::string reportedRefusal;

    // ---- Status text: guarded by statusMutex (writers wait at most
    // ---- intervals.statusLockWaitMs, readers only try) ----
    std::string status = "CloudSync";
    std::string watchNotice;
    Poco::Mutex statusMutex;

    // ---- What this pass uploaded: own lock (see UploadedPaths) ----
    UploadedPaths uploadedThisPass;

    // ---- What the console was told, once per file while it lasts: own
    // ---- locks (see ToldOnce). Files and folders a conflict copy holds back
    // ---- (the harvest of a scan), uploads the server refused (the
    // ---- callbacks) ----
    ToldOnce heldByConflictTold;
    // The names the disk cannot hold beside a case twin (the scan's
    // heldByCaseTwins) told at the console, each once while it lasts.
    ToldOnce caseTwinTold;
    ToldOnce uploadRefusalsTold;
    // Links on the way of held-back server changes (reportHeldBack).
    ToldOnce linksTold;
    // The held-back changes that cannot be read while the folders that ask
    // the server again cannot be noted either (askAgainForDamagedHeldBack).
    ToldOnce heldBackTold;
    // The folders of the sync folder that cannot be synced (no read
    // permission), each told once while it lasts (tellUnsyncableFolder).
    ToldOnce unsyncableFoldersTold;

    // ---- Server folders an upload or a new folder was refused in: own lock
    // ---- (the upload callbacks add, the worker thread takes them,
    // ---- findGoneServerFolders) ----
    struct RefusedServerFolders {
        std::mutex mutex;
        std::set<std::string> folders;
    };
    RefusedServerFolders refusedServerFolders;

    // ---- The activity entries of the running step: own lock (see
    // ---- StepActivities); every entry the worker adds goes through it ----
    StepActivities stepActivities;

    // ---- The folder names of the running steps; worker thread only; empty
    // ---- outside a FolderNamesScope (see StepFolderNames) ----
    std::unique_ptr<StepFolderNames> stepFolderNames;
    // The folders the name checks read so far, but for those of the
    // running stepFolderNames (folderReadingsForTesting).
    std::size_t folderReadings = 0;
    // The folders (below the sync folder, "" the sync folder itself) that
    // the steps placed into since the last save that synced them, each with
    // the name of the last entry made in it ("" when only removals were), by
    // the sync folder (server path) whose step placed there (placedIn,
    // syncPlacedFolders); kept through a step that ends before its save,
    // whose placements the next step of that folder may take as its own.
    // One sync folder's folder that cannot be synced never holds back
    // another's save.
    std::map<std::string, std::map<std::string, std::string>> placedFolders;
    // The sync folder (server path) whose apply step runs (doEndSync); ""
    // outside one (placedIn is called inside one only).
    std::string applyingFolder;

    // ---- Worker thread only (the application's thread before the thread
    // ---- starts and after it was joined) ----
    // The current folder scan; its pool thread reads `stop`.
    std::unique_ptr<FolderCacheActivity> folderCheck;
    // The lock refresh (its own pool thread).
    std::unique_ptr<RefreshLockActivity> refreshLock;
    // Start of the last folder scan, of the last server half, of the last
    // pass, of the last conflict notice, of the last unsynced check, on the
    // monotonic clock (MonotonicClock.h).
    Poco::Clock lastScan;
    Poco::Clock lastServerCheck;
    Poco::Clock lastSync;
    Poco::Clock lastConflictNotice;
    Poco::Clock lastUnsyncedCheck;
    // The monitor's count of unwatched folders when last reported.
    std::size_t reportedUnwatched = 0;
    // The worker's own connector. Replaced and dropped only under
    // lifecycleMutex by startup and shutdown; transfer jobs never use it
    // (they have their slot's connector).
    boost::shared_ptr<NuvaroConnector> connector;
    // The change list of the last finished scan; the send list.
    RecordVector localChanges;
    // Its paths, for inSendList (taken once per server half and apply step).
    SendListPaths sendList{localChanges};
    // "uploadpath" of the last granted lock.
    std::string uploadPath;
    // The state of one pass, emptied by reset() where a pass starts (and
    // when the thread starts).
    struct PassState {
        // Records changed by the last delta.
        RecordVector serverChanges;
        // The folders that need work in this server half: (name,
        // skipdetect); emptied before each folder list.
        std::vector<std::pair<std::string, bool>> syncFolders;
        // The local full paths of the records of every delta accepted in
        // this pass (held-back changes tried again included), and those of
        // them that are folders the server has (not deletions); gathered
        // only while local changes wait to be sent.
        std::set<std::string> passPaths;
        std::set<std::string> passLiveFolders;
        // Sync folders whose held-back changes were tried in this pass, and
        // those changes (HeldBackChanges::keyOf).
        std::set<std::string> retriedFolders;
        std::set<std::string> retriedChanges;
        // When each sync folder was last asked for its changes just before
        // uploads (FSWorker_UploadCheck.cpp; monotonic clock), and the
        // folders whose check failed in this pass.
        std::map<std::string, Poco::Clock> uploadChecks;
        std::set<std::string> uncheckedFolders;
        // The stored sync folders, read once for those checks.
        std::vector<std::string> uploadCheckFolders;
        // The changes held back in this pass, by HeldBackChanges::keyOf,
        // with their failure and their local full path and friendly name.
        struct Held {
            FailureReport failure;
            std::string localFullPath;
            std::string friendlyName;
        };
        std::map<std::string, Held> heldThisPass;
        // The links (paths below the sync folder) that stood on the way of
        // a change in this pass (placeReached), each with one such path.
        std::map<std::string, std::string> linksMet;
        // Server folders found without read or write access while a delta
        // is staged; emptied with the delta.
        std::set<std::string> noAccessPaths;
        // The local files the download step took for their records' server
        // versions (nothing downloaded), by server path ("/" separators);
        // emptied with the delta.
        std::map<std::string, LocalCopyTaken> localCopiesTaken;
        // The sync folders (server paths, "/" separators) whose records
        // could not be saved in this pass because a folder they placed into
        // could not be synced (saveApplied): each waits alone, with the
        // local changes below it, while the other folders and their
        // uploads go on.
        std::set<std::string> unsavedFolders;
        // The records of the last delta reply the record reader refused.
        std::size_t refusedRecords = 0;
        // The status strings of the last delta reply.
        std::string remoteStatus;
        std::string remoteFullStatusSet;
        std::string remotePeer;
        std::string localStatus;

        // Empties every field.
        void reset() { *this = PassState(); }
        // Adds `folder` to syncFolders (skipdetect false) unless it is
        // listed already.
        void addSyncFolder(const std::string& folder) {
            for (const auto& listed : syncFolders)
                if (listed.first == folder)
                    return;
            syncFolders.emplace_back(folder, false);
        }
        // Forgets the delta (serverChanges, noAccessPaths, localCopiesTaken):
        // it was applied, or a new reply replaces it, or the pass ended. The
        // list's memory goes too (a first sync's list holds the whole server
        // tree). The status strings stay.
        void dropDelta() {
            RecordVector().swap(serverChanges);
            noAccessPaths.clear();
            localCopiesTaken.clear();
        }
    };
    PassState pass;
    // The change monitor (startup and shutdown only, under lifecycleMutex).
    boost::shared_ptr<FSMonitor> monitor;

    // ---- Lifecycle: startup and shutdown, any application thread ----
    // Held while startup starts the thread and monitor and while shutdown
    // tears them down; startup starts nothing once `stop` is set.
    std::mutex lifecycleMutex;
    // The thread was started and is not joined yet (under lifecycleMutex).
    bool threadJoinable = false;
    // Requests of the worker in flight; shutdown cuts them short.
    RequestCanceller requestCanceller;

    // ---- Pass steps' state (FSWorker_RunLoop.cpp, FSWorker_Uploads.cpp,
    // ---- FSWorker_Deletes.cpp, FSWorker_Journal.cpp); worker thread only ----
    // What the current server half found (reset at its start).
    struct ServerHalfState {
        // Every folder that needed work had its delta accepted and applied:
        // no step failed and no stop came.
        bool complete = true;
        // A delta of this half carried at least one record.
        bool deltaHadRecords = false;
        // The sync folders on their first sync in this half (onFirstSync).
        std::set<std::string> firstSyncFolders;
    };
    ServerHalfState serverHalf;
    // Passes begun since the thread started (any thread may read it).
    std::atomic<int> passesStarted{0};
    // How the last doSendFiles ended.
    SendOutcome lastSendOutcome = SendOutcome::NotRun;
    // The monotonic time the gate compares an approval's age with: the real
    // clock unless a test sets it.
    MonotonicNow approvalClock;
    // The count the gate last held back and announced; 0 when none.
    Poco::Int64 heldBackCount = 0;
    // The refusals of staging folders told at the console (each once).
    std::set<std::string> stagingRefusalsTold;
    // Server paths of files to ask the server for again
    // (askAgainForServerFiles), from the scans.
    std::set<std::string> serverFilesToAskAgain;
    // Files placed by an apply step of the current folder that never saved
    // its records (from the journal), by server path.
    std::map<std::string, Placed> unsavedPlacements;
    // The running apply step's: the stored records of the delta's items as
    // they were before the merge, by identity (recordedServerVersion);
    // empty outside the step.
    std::map<Poco::UUID, FSSyncRecordPtr> storedBeforeMerge;
    // The server changes held back, by sync folder (dataPath/.heldback).
    HeldBackChanges heldBack;
    // The conflict copies this client made, as placed
    // (dataPath/.conflictcopies).
    ConflictCopies conflictCopies{dataPath + "/.conflictcopies", syncPath};
    // The time conflict copies are named after: the real clock unless a test
    // sets it.
    std::function<Poco::Timestamp()> conflictCopyClock;
    // This computer's uploads whose echo an apply step took, with the
    // version sent and when it landed, for the passes after them: a server
    // version that crossed one is kept beside the file
    // (savedBeforeOwnUploadLanded). In memory only, bounded (see
    // LandedUploads.h).
    LandedUploads landedUploads;
    // The case twins asked for again, with the server version each was
    // asked in (askAgainForCaseTwinsOf): in memory only, bounded (see
    // TwinsAskedAgain.h).
    TwinsAskedAgain twinsAskedAgain;
    // Server folders the records still list that the server no longer has,
    // by sync folder, until an apply step of the sync folder took in their
    // removal (FSWorker_GoneFolders.cpp). Kept in memory only: after a
    // restart the next refused upload finds them again.
    std::map<std::string, std::set<std::string>> goneServerFolders;
    // The whole change set being gathered (addRemovalsNotInWholeChangeSet);
    // null outside syncFolderAskingAgain's whole change set.
    std::unique_ptr<WholeChangeSet> wholeChangeSet;
    // While set, reportError and placementError fill capturedFailure
    // instead of reporting (FailureCapture; the apply step's placements:
    // no transfer job runs then, so no other thread reports meanwhile).
    std::atomic<bool> captureFailure{false};
    mutable FailureReport capturedFailure;
    // The current step wrote its journal.
    bool placementJournalWritten = false;

private:
    // The steps' own helpers, used only inside the class.

    // startup's steps. applySettings: the status, the options from
    // settings[0], the flags; logIn: the connector and its login (false on a
    // refused login); startThreadAndMonitor: the thread, `started`, the
    // monitor (false when shutdown came first).
    void applySettings(Nuvaro::RecordList& settings, bool noStreamFactories, const std::string& networkFolderName,
                       const std::string& teamFolderName, const std::string& teamFolderAccount);
    bool logIn();
    bool startThreadAndMonitor();
    // Stops everything the worker runs (see "Shutdown order").
    void stopAll();
    // Stops, waits for and deletes the current scan.
    void discardFolderCheck();
    // The status texts under statusMutex: a copy of `text` (status or
    // watchNotice), or whenBusy while a writer holds the lock; a write waits
    // at most intervals.statusLockWaitMs and says whether it got the lock.
    std::string readStatusText(const std::string& text, const std::string& whenBusy);
    bool writeStatusText(std::string& text, const std::string& value);
    // The common reply rule of doSkipUpload, getCheckSum, doLock, doUnlock:
    // status 200 and an acceptable length, else an error line and loggedIn
    // false.
    bool replyAccepted(const std::string& operation, const SyncReply& reply);
    // The first record of a "command" reply says result "true" or "1".
    static bool commandSucceeded(const ParseResult& reply);
    // What a parsed "command" reply answered: None without a record, else
    // Done or Refused (commandSucceeded).
    static CommandAnswer answerOf(const ParseResult& reply);
    static SyncRequest getRequest(const std::string& operation, const std::string& uri);
    // A POST of a form body.
    static SyncRequest postRequest(const std::string& operation, const std::string& uri, const std::string& body);
    // A GET answered by a "command" record (skip upload, checksum), and
    // what it got (CommandAnswer).
    CommandAnswer askCommand(const std::string& operation, const std::string& uri, std::string& message);
    // "?friendly=" + encoded friendlyName + "&name=" + encoded hostname.
    std::string deviceQuery() const;
    // The login part of doLock (not logged in, or the connector refused to
    // prepare a request).
    void relogInForLock();

    // Folder list and status sets (FSWorker_FolderList.cpp).
    // "count=" + n + "&path1=" + first path + ... (values encoded).
    static std::string pathsBody(const std::vector<std::string>& paths);
    // How a reply of the folder list, the status sets or the delta ended:
    // whether the pass may go on, and what it does to the pass flag
    // gotReply (an accepted reply sets it, a server that does not allow
    // syncing now clears it, anything else leaves it).
    struct ReplyStep {
        enum class Flag { Kept, Set, Cleared };
        bool ok = false;
        Flag gotReply = Flag::Kept;
        // Applies gotReply to the caller's flag; gives ok.
        bool apply(bool& flag) const;
    };
    // Sends a folder-list or status-set request and applies the reply rule
    // of doGetSyncFolderList; folderList chooses the words of an empty list.
    ReplyStep askForSyncFolders(const SyncRequest& request, bool folderList);

    // Delta (FSWorker_Delta.cpp).
    // The records of a delta reply, each built as its element ended.
    struct DeltaRecords {
        // Every record element read (numrecords counts them all).
        Poco::Int64 received = 0;
        // The records the record reader took, in reply order.
        RecordVector accepted;
        // Full path and friendly name of each record it refused.
        std::vector<std::pair<std::string, std::string>> refused;
    };
    // A delta reply as read: its records and its meta records.
    struct DeltaReply {
        DeltaRecords records;
        Nuvaro::RecordList meta;
    };
    // Asks the server for the changes of `folder` since `status` and reads
    // the reply. False when the connector is not logged in, and after a
    // transport failure (a status other than 200, a reply too large: reported,
    // loggedIn false); nothing of such a reply is kept. Exceptions (network,
    // time-out, a body cut short) reach the caller's boundary.
    bool requestDelta(const std::string& folder, const std::string& status, DeltaReply& reply);
    // What the meta record of a delta reply of status 200 says: the status
    // strings (remote and full each stand in for the other when empty), and
    // the first rule the reply breaks (status not SERVEROK or no meta record,
    // numrecords not a number, numrecords other than the records received,
    // protocol version other than "2"), None when it breaks none.
    struct DeltaStatus {
        enum class Fault { None, BadStatus, BadNumRecords, CountMismatch, BadVersion };
        Fault fault = Fault::None;
        std::string local;
        std::string remote;
        std::string full;
        std::string peer;
    };
    static DeltaStatus readDeltaStatus(const DeltaReply& reply);
    // Reports a delta reply refused for its size (outcome TooLarge or
    // TooInflated) in the words of the bound it went past.
    void reportDeltaTooLarge(const SyncReply& reply);
    // The reply rule of doGetSyncDelta for a parsed reply of status 200;
    // moves the accepted records into serverChanges when the reply passes.
    ReplyStep acceptDeltaReply(DeltaReply& reply);
};

} // namespace Sync
} // namespace Nuvaro
