// OfflineJobActivity: construction, kill, the run with its settings and its
// end, the server checks, the base folders, remote folder creation and case
// twins, the backup record and the local properties of an entry.

#include "OfflineJobActivity.h"

#include "AttributeManager.h"
#include "ConsoleNotice.h"
#include "DiskTimes.h"
#include "FOLocalFiles.h"
#include "FOPathHelpers.h"
#include "LoginFailure.h"
#include "OfflineJobCommon.h"
#include "RequestText.h"
#include "ToldOnce.h"
#include "UIEvent.h"

#include "LimitedInputStream.h"
#include "NuvaroException.h"
#include "NuvaroUtil.h"
#include "nuvarocbfs_Defs.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace Nuvaro {
namespace Sync {

namespace {

const int SESSION_TIMEOUT_SECONDS = 300;

std::string prefixFor(int syncType) {
    if (syncType == FOOfflineJobData::TYPE_NETWORK_FOLDER)
        return "Network Folder: ";
    if (syncType == FOOfflineJobData::TYPE_BACKUP)
        return "Backup: ";
    return std::string();
}

// The non-empty "|" tokens of text.
std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    Poco::StringTokenizer split(text, "|", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& token : split)
        out.push_back(token);
    return out;
}

// The jobs (by local folder) whose refusal was told on the console since
// their last completed run (tellOnce: one line per job, whatever it says).
ToldOnce& refusalsTold() {
    static ToldOnce told;
    return told;
}

// The jobs (by local folder) whose run deleted nothing on the server and
// brought back what the user removed, told on the console with the reason
// (tellDeletionsTakenBack); settled by a run that may delete again.
ToldOnce& deletionsTakenBackTold() {
    static ToldOnce told;
    return told;
}

// The folders of jobs (job and folder) told on the console to hold their
// deletions for want of a mark (holdDeletionsIn); settled once the folder
// carries the job's mark.
ToldOnce& unmarkedTold() {
    static ToldOnce told;
    return told;
}

// The last component of a local folder path ("/home/u/Net/" -> "Net").
std::string lastComponent(const std::string& path) {
    const std::string trimmed = FORemoveEndingSlash(path);
    const std::string::size_type slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

} // namespace

// ---- Object ----

OfflineJobActivity::OfflineJobActivity(const Nuvaro::RecordList& settings_, const FOOfflineJobData& job_,
                                       const boost::shared_ptr<FOOfflineDB>& db_, bool userInitiated_)
    : settings(copySettingsList(settings_)), job(job_), db(db_), userInitiated(userInitiated_),
      eventPrefix(prefixFor(job_.syncType)) {}

OfflineJobActivity::~OfflineJobActivity() {
    jobActivity.stop();
    killRequested = true;
    canceller.cancel();
    jobActivity.wait();
    waitForAllTransferJobs();
}

void OfflineJobActivity::killJob() {
    // The flags before the cut (see the header).
    killRequested = true;
    jobActivity.stop();
    canceller.cancel();
    if (afterRequestsCutForTesting)
        afterRequestsCutForTesting();
}

OfflineJobActivity::Counts OfflineJobActivity::counts() const {
    Counts now;
    now.downloaded = downloaded;
    now.uploaded = uploaded;
    now.conflicts = conflicts;
    now.deleted = deleted;
    return now;
}

bool OfflineJobActivity::reconnect() {
    if (!connector || !connector->Authenticate(true))
        return false;
    if (connector->isAuthenticated())
        return true;
    reportLoginRefusal();
    return false;
}

bool OfflineJobActivity::reportLoginRefusal() {
    const LoginFailure::Kind failure = classifyLoginFailure(*connector).kind;
    if (failure == LoginFailure::Kind::Refused) {
        Poco::Logger::root().error("Authentication Failed or Bad 2FA code or Bad Device Auth Code");
        postJobEvent(7, "", 0);
        return true;
    }
    if (failure == LoginFailure::Kind::SessionTimedOut) {
        Poco::Logger::root().error("Device Auth Code Session Timeout");
        postJobEvent(8, "", 0);
        return true;
    }
    return false;
}

// ---- The run ----

void OfflineJobActivity::run() {
    bool completed = false;
    try {
        completed = runSteps();
    } catch (const Poco::Exception& e) {
        jobLog().error(std::string("run") + "Exception caught : " + e.displayText());
    } catch (const Nuvaro::Exception& e) {
        jobLog().error(std::string("run") + "Exception caught : " + e.message());
    } catch (const std::exception& e) {
        jobLog().error(std::string("run") + "Exception caught : " + e.what());
    } catch (...) {
        jobLog().error(std::string("run") + "Unknown Exception caught : ");
    }
    if (completed)
        postJobEvent(16, "", 0);
    // Nothing of this run may still work when the manager sees it done.
    waitForAllTransferJobs();
    // Rows still held (a run that ended early) are written now; the
    // conflict copies whose rows cannot be are taken back.
    if (!commitPlacedRows())
        takeBackUnrecordedCopies();
    if (!completed)
        removeFreshMarks();
    // The space of the rows the run forgot goes back to the file system
    // once, whatever number of folders it forgot and however it ended.
    if (rowsForgotten.exchange(false))
        db->vacuumAll();
    done = true;
}

bool OfflineJobActivity::forgetRowsBelow(const std::string& folder) {
    int removed = 0;
    if (!db->FODeleteChildren(folder, &removed))
        return false;
    if (removed > 0)
        rowsForgotten = true;
    return true;
}

bool OfflineJobActivity::runSteps() {
    readSettings();
    if (!logIn())
        return false;
    if (!checkServerStatus())
        return false;
    if (!createRemoteBaseFolder()) {
        if (!isStopped())
            postJobEvent(16, "", 0);
        return false;
    }
    if (job.syncType != FOOfflineJobData::TYPE_BACKUP)
        removeStaleTemporaryFiles(job.localLinkPath);
    if (scanRemote) {
        postJobEvent(0, eventPrefix + "Checking..", 100);
        getRemoteFileList(job.remotePath);
        postJobEvent(3, "Checking..", 100);
        // The rows of what the listing removed go before anything reads them.
        if (!placedRowsWritten())
            return false;
    }
    if (job.syncType != FOOfflineJobData::TYPE_BACKUP) {
        if (isStopped())
            return false;
        // Once more before the first deletion: the listing may have taken
        // long.
        std::map<std::string, FOMountPlace> seen;
        if (!layoutAsLastRun(seen, false)) {
            postJobEvent(16, "", 0);
            return false;
        }
        if (deletionsWouldEmptyTheJob()) {
            refuseLocalFolder(job.localLinkPath, "none of the items of its last run is in " + job.localLinkPath +
                                                     " any more, while this run would delete them on the server");
            postJobEvent(16, "", 0);
            return false;
        }
        std::vector<std::string> takenBack;
        if (job.remoteDelete && !deletionDoubt.empty() && hasRows) {
            jobLog().warning("FO Deleting nothing on the server in this run of job " + job.localLinkPath + " (" +
                             deletionDoubt + "): what is missing here comes down again, and the folders are "
                             "recorded in full at the end of the run");
            takenBack = deletionsOnTheServer();
        }
        downloadFiles();
        postJobEvent(16, "", 0);
        // A disk mounted or unmounted during the phase: ended as before it.
        if (layoutChangedInRun)
            return false;
        // The rows of the phase, for the upload phase to read: a conflict
        // copy without its row would go up as a file of the user's.
        if (!placedRowsWritten())
            return false;
        if (!takenBack.empty())
            tellDeletionsTakenBack(takenBack);
    }
    if (isStopped())
        return false;
    if (job.syncType != 2) {
        uploadFiles();
        postJobEvent(16, "", 0);
    }
    if (isStopped())
        return false;
    // A disk mounted or unmounted after the last deletion (or in a run that
    // deleted nothing) is found here, before anything is recorded.
    if (job.syncType != FOOfflineJobData::TYPE_BACKUP && !layoutAsAtStartAtTheEnd())
        return false;
    // What the run placed is recorded, on the disk, before the run is.
    if (!placedRowsWritten())
        return false;
    finishRun();
    return true;
}

bool OfflineJobActivity::placedRowsWritten() {
    std::string reason;
    if (commitPlacedRows(&reason))
        return true;
    addActivity(FSActivity::TypeError, "Failed to record the latest changes in " + job.localLinkPath + ": " + reason,
                job.localLinkPath);
    postJobEvent(16, "", 0);
    return false;
}

void OfflineJobActivity::conflictCopyPlaced(const std::string& local, const std::string& copy) {
    const FOLocalState placed = FOLocalStateOf(copy);
    std::lock_guard<std::mutex> lock(localLock);
    recordedCopies[local] = copy;
    placedCopies[copy] = PlacedCopy{local, placed};
}

void OfflineJobActivity::takeBackUnrecordedCopies() {
    std::map<std::string, PlacedCopy> placed;
    {
        std::lock_guard<std::mutex> lock(localLock);
        placed = placedCopies;
    }
    std::map<std::string, std::string> recorded;
    if (placed.empty() || !db->getFOConflictCopies(job.localLinkPath, recorded))
        return;
    for (const auto& copy : placed) {
        const auto made = recorded.find(copy.second.file);
        if (made != recorded.end() && made->second == copy.first)
            continue;
        // Only the copy exactly as the run placed it: one the user opened
        // and changed since is the user's now.
        if (FOLocalStateOf(copy.first) != copy.second.state) {
            jobLog().warning("FO Keeping conflict copy changed since it was placed, its record could not be written: " +
                             copy.first);
            continue;
        }
        try {
            Poco::File(copy.first).remove();
            localRemoved(copy.first);
            jobLog().warning("FO Removed conflict copy whose record could not be written (the next run brings it "
                             "down again): " +
                             copy.first);
        } catch (const Poco::Exception& e) {
            jobLog().error("FO Failed removing conflict copy whose record could not be written " + copy.first + ": " +
                           e.displayText());
        }
    }
}

std::string OfflineJobActivity::setting(const std::string& key) const {
    return RequestText::recordValue(settings[0], key);
}

void OfflineJobActivity::readSettings() {
    auto value = [this](const std::string& key) { return setting(key); };
    uploadRestrictionsText = Poco::toLower(value("uploadrestrictions"));
    uploadRestrictions = tokens(uploadRestrictionsText);
    skipRegex = value("skipregex");
    disableDotDot = value("disabledotdot");
    maxThreads = static_cast<int>(std::strtol(value("maxthreads").c_str(), nullptr, 10));
    checkModTime = value("checkmodtime") == "1";
    checkCrc = value("checkcrc") == "1";
    if (job.syncType == FOOfflineJobData::TYPE_BACKUP) {
        scanRemote = value("scanremotebeforebackup") == "1";
        for (const std::string& path : tokens(value("excludepaths")))
            excludePaths.insert(path);
    } else {
        scanRemote = true;
    }
}

bool OfflineJobActivity::logIn() {
    connector.reset(new NuvaroConnector(settings, true, "Cloud Connector"));
    connector->setCancelHook(&canceller);
    if (connector->Authenticate(true))
        return true;
    if (!reportLoginRefusal())
        Poco::Logger::root().error("Failed Connection");
    return false;
}

void OfflineJobActivity::finishRun() {
    boost::shared_ptr<FOOfflineJobData> stored = db->getFOJobRecord(job.localLinkPath);
    if (!stored) {
        jobLog().warning("Can't Find Offline Job Entry, cleaning up existing records ");
        db->FODeleteRecordsForJobRecord(job.localLinkPath);
        removeFreshMarks();
    } else {
        stored->lastRun = Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::SORTABLE_FORMAT);
        if (db->FOUpdateJobRecord(stored.get()) && job.syncType != FOOfflineJobData::TYPE_BACKUP) {
            if (!localDevice.empty())
                db->FOSetJobDevice(job.localLinkPath, localDevice);
            recordLayout();
        } else {
            removeFreshMarks();
        }
        // Recorded: the marks of this run are the ones later runs look for.
        freshMarks.clear();
    }
    // A folder marked now is told again should its mark be lost.
    for (const auto& marked : runMarks)
        unmarkedTold().forget(job.localLinkPath + "\t" + marked.first);
    // A later refusal is told again.
    refusalsTold().forget(job.localLinkPath);
    // And so are deletions taken back once a run could delete again.
    if (deletionDoubt.empty())
        deletionsTakenBackTold().forget(job.localLinkPath);
    jobLog().trace("Ending OfflineJobActivity ");
    const Counts totals = counts();
    if (job.syncType == FOOfflineJobData::TYPE_BACKUP && totals.uploaded > 0)
        addBackupRecord(totals.uploaded);
    if (totals.downloaded > 0 || totals.uploaded > 0 || totals.conflicts > 0 || totals.deleted > 0 ||
        userInitiated) {
        std::string summary = "Completed Folder: " + lastComponent(job.localLinkPath);
        if (totals.downloaded > 0)
            summary += " " + std::to_string(totals.downloaded) + " files downloaded";
        if (totals.uploaded > 0)
            summary += " " + std::to_string(totals.uploaded) + " files uploaded";
        if (totals.conflicts > 0)
            summary += " " + std::to_string(totals.conflicts) + " conflicts";
        if (totals.deleted > 0)
            summary += " " + std::to_string(totals.deleted) + " deleted";
        postJobEvent(4, summary, 0);
    }
}

void OfflineJobActivity::removeStaleTemporaryFiles(const std::string& folder) {
    std::vector<std::string> children;
    try {
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
            children.push_back(it.name());
    } catch (const Poco::Exception& e) {
        jobLog().error("Failed listing " + folder + " for leftover temporary files: " + e.displayText());
        return;
    }
    for (const std::string& name : children) {
        if (isStopped())
            return;
        const std::string path = FORemoveEndingSlash(folder) + "/" + name;
        const FOLocalKind kind = FOLocalKindOf(path);
        if (kind == FOLocalKind::Folder) {
            if (job.recurse)
                removeStaleTemporaryFiles(path);
            continue;
        }
        const long owner = NuvaroConnector::temporaryNameProcess(name);
        if (kind != FOLocalKind::File || owner <= 0 || owner == static_cast<long>(Poco::Process::id()))
            continue;
        // Another process's download in progress keeps its file; only a
        // process that is gone (killed, crashed) left it for good.
        if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)
            continue;
        try {
            Poco::File(path).remove();
            jobLog().information("Removed leftover temporary download file: " + path);
        } catch (const Poco::Exception& e) {
            jobLog().error("Failed removing leftover temporary download file " + path + ": " + e.displayText());
        }
    }
}

// ---- Server checks and base folders ----

bool OfflineJobActivity::checkServerStatus() {
    if (!connector->getServerStatus(serverStatus, true)) {
        jobLog().error("Failed to Get System Status, Skipping ");
        return false;
    }
    const Nuvaro::Record first = serverStatus.empty() ? Nuvaro::Record() : serverStatus[0];
    const bool networkAllowed = RequestText::recordValue(first, "allownetworkfoldersync") == "1";
    if (job.remotePath.find("EXTERNAL") != std::string::npos && !networkAllowed) {
        jobLog().error("Network Sync Disabled, Skipping");
        postJobEvent(4, "Network Folder Sync has been disabled by Admin", 0);
        return false;
    }
    const bool backupAllowed = RequestText::recordValue(first, "allowbackup") == "1";
    if (job.syncType == FOOfflineJobData::TYPE_BACKUP && !backupAllowed) {
        jobLog().error("Backup Disabled, Skipping");
        postJobEvent(4, "Backup has been disabled by Admin", 0);
        return false;
    }
    return true;
}

bool OfflineJobActivity::createRemoteBaseFolder() {
    jobLog().trace("createRemoteBaseFolder");
    try {
        if (!connector->remoteFileExists(job.remotePath)) {
            const std::string error = connector->getLastError();
            if (!error.empty()) {
                // The server could not say: not the same as "absent".
                const std::string message = "ERROR: Could not check Remote Path " + job.remotePath + " " + error;
                jobLog().error(message);
                addActivity(FSActivity::TypeError, message, job.remotePath);
                postJobEvent(4, message, 0);
                return false;
            }
            if (job.syncType != FOOfflineJobData::TYPE_BACKUP) {
                jobLog().error("Remote Path " + job.remotePath + " doesn't exist, bailing");
                const std::string message = "ERROR: Remote Path doesn't exist " + job.remotePath;
                addActivity(FSActivity::TypeError, message, job.remotePath);
                postJobEvent(4, message, 0);
                postJobEvent(16, "", 0);
                return false;
            }
            if (!createFolderRecursive(job.remotePath))
                return false;
        }
        return prepareLocalBaseFolder();
    } catch (const Poco::Exception& e) {
        jobLog().error(std::string("createRemoteBaseFolder") + " : Caught Exception " + e.displayText());
    } catch (...) {
        jobLog().error("FO Failed creating local base directory " + job.localLinkPath);
    }
    return false;
}

bool OfflineJobActivity::prepareLocalBaseFolder() {
    Poco::File base(job.localLinkPath);
    if (base.exists()) {
        if (base.isDirectory() && !FOFolderListable(job.localLinkPath)) {
            // Unreadable (permissions, a failed mount): every item would look
            // missing, and missing items are deleted on the server.
            const std::string message = "ERROR: Local folder cannot be read " + job.localLinkPath;
            jobLog().error("FO Local base directory cannot be listed, skipping job " + job.localLinkPath);
            addActivity(FSActivity::TypeError, message, job.localLinkPath);
            if (job.syncType != FOOfflineJobData::TYPE_BACKUP)
                tellOnce(unreadableLine());
            return false;
        }
        if (base.isDirectory())
            return sameFileSystemAsLastRun();
        jobLog().error("FO Local base is not a directory " + job.localLinkPath);
        addActivity(FSActivity::TypeError, "ERROR: Local folder is not a folder " + job.localLinkPath,
                    job.localLinkPath);
        return false;
    }
    int files = 0;
    int folders = 0;
    Poco::Int64 bytes = 0;
    db->getFOJobRecordStats(job.localLinkPath, files, folders, bytes);
    if (!job.lastRun.empty() || files + folders > 0) {
        // It was there before: an unplugged disk or an unmounted share. An
        // empty folder made here would read as "the user deleted everything".
        const std::string message = "ERROR: Local folder doesn't exist " + job.localLinkPath;
        jobLog().error("FO Local base directory missing, skipping job " + job.localLinkPath);
        addActivity(FSActivity::TypeError, message, job.localLinkPath);
        postJobEvent(4, message, 0);
        if (job.syncType != FOOfflineJobData::TYPE_BACKUP)
            tellRefusal("the folder " + job.localLinkPath + " is missing (a disk not mounted?)");
        return false;
    }
    if (Poco::Path(job.localLinkPath).depth() >= 1) {
        // The folders made here last through a power cut with the run's
        // first rows.
        const std::vector<std::string> missing = FOFoldersMissingOnTheWay(job.localLinkPath);
        base.createDirectories();
        holdFoldersMade(missing);
    }
    if (!base.exists() || !base.isDirectory()) {
        jobLog().error("FO Failed creating local base directory " + job.localLinkPath);
        return false;
    }
    return sameFileSystemAsLastRun();
}

bool OfflineJobActivity::sameFileSystemAsLastRun() {
    if (job.syncType == FOOfflineJobData::TYPE_BACKUP)
        return true;
    localDevice = FOFileSystemOf(job.localLinkPath);
    std::string stored;
    const std::string recorded = db->getFOJobDevice(job.localLinkPath, &stored);
    // Quoted escaped: the record may be damaged, and a mount's source and
    // folder hold what its program chose.
    const std::string then = Nuvaro::Util::escapedUtf8(recorded);
    const std::string folder = Nuvaro::Util::escapedUtf8(job.localLinkPath);
    // Text of no form this program writes tells nothing of the file system
    // then: not compared; the run records the file system anew.
    const bool damaged = !recorded.empty() && !FOKnownIdentity(recorded);
    if (damaged) {
        jobLog().warning("FO The file system recorded at the last run of job " + folder + " is damaged (\"" + then +
                         "\"), not comparing it");
        doubtDeletions("the record of the file system of " + folder + " at its last run is damaged");
    }
    const bool compared = !recorded.empty() && !damaged && !localDevice.empty();
    // A file system without an id of its own is the one of the last run
    // only with the job's mark in it.
    const bool needsMark = FONeedsMark(localDevice);
    FOMarkState mark = FOMarkState::Absent;
    std::string why;
    if (needsMark && compared && !FOMarkOf(recorded).empty()) {
        mark = FOReadJobMark(job.localLinkPath, "", FOMarkOf(recorded), &why);
        if (mark == FOMarkState::Present) {
            runMarks[""] = FOMarkOf(recorded);
            localDevice = FOWithMark(localDevice, runMarks[""]);
        }
    }
    auto compare = [&] {
        FOMountMatch match = FOCompareMount(recorded, localDevice, mark == FOMarkState::Unknown);
        // An older program stored the text as it was: one that read back
        // otherwise is compared as stored too.
        if (match == FOMountMatch::Other && stored != recorded && FOKnownIdentity(stored)) {
            const FOMountMatch asStored = FOCompareMount(stored, localDevice, mark == FOMarkState::Unknown);
            if (asStored != FOMountMatch::Other)
                match = asStored;
        }
        return match;
    };
    FOMountMatch match = compared ? compare() : FOMountMatch::Same;
    if (match == FOMountMatch::Other) {
        const std::string now = Nuvaro::Util::escapedUtf8(localDevice);
        refuseLocalFolder(job.localLinkPath, "the folder " + folder +
                                                 " lies on another file system than at the last run: " + now +
                                                 " now, " + then + " then");
        return false;
    }
    if (needsMark && mark == FOMarkState::Absent) {
        // None recorded to look for (the first run, or a record written
        // before marks): the job's mark is written now.
        if (writeMark("", why)) {
            localDevice = FOWithMark(localDevice, runMarks[""]);
        } else {
            mark = FOMarkState::Unknown;
        }
        if (compared)
            match = compare();
    }
    if (mark == FOMarkState::Unknown) {
        holdDeletionsIn("", why);
        // Not proven gone either: the recorded mark stays recorded.
        if (compared && !FOMarkOf(recorded).empty())
            localDevice = FOWithMark(localDevice, FOMarkOf(recorded));
    }
    if (match == FOMountMatch::Unproven)
        doubtDeletions("the disk of " + folder + " is not proven to be the one of the last run: " +
                       Nuvaro::Util::escapedUtf8(localDevice) + " now, " + then + " then");
    int files = 0;
    int folders = 0;
    Poco::Int64 bytes = 0;
    db->getFOJobRecordStats(job.localLinkPath, files, folders, bytes);
    hasRows = files + folders > 0;
    lastLayout = db->getFOJobMountLayout(job.localLinkPath);
    if (lastLayout.damaged)
        doubtDeletions("the record of the mounts below " + folder + " at its last run is damaged");
    else if (!lastLayout.complete)
        doubtDeletions("no complete record of the mounts below " + folder + " at the last run");
    else if (lastLayout.changedInRun)
        doubtDeletions("the mounts below " + folder +
                       " changed during an earlier run, whose files may have gone to a disk no record names");
    return layoutAsLastRun(startLayout, true);
}

void OfflineJobActivity::doubtDeletions(const std::string& why) {
    if (deletionDoubt.empty())
        deletionDoubt = why;
}

bool OfflineJobActivity::mayDeleteOnServer(const std::string& local) {
    if (!deletionDoubt.empty())
        return false;
    const std::string item = FORemoveEndingSlash(relativePath(FORemoveEndingSlash(job.localLinkPath), local));
    for (const auto& held : unmarkedFolders) {
        if (FOAtOrBelow(held.first, item)) {
            jobLog().information("FO Not deleting on the server what is missing in " +
                                 Nuvaro::Util::escapedUtf8(localFolderOf(held.first)) +
                                 ", whose file system carries no mark of the job: " + local);
            return false;
        }
    }
    return true;
}

bool OfflineJobActivity::needsMark(const std::string& folder, const FOMountPlace& place) {
    return place.kind == FOLocalKind::Folder && (folder.empty() || place.mountPoint) && FONeedsMark(place.device);
}

std::string OfflineJobActivity::markIdFor(const std::string& folder) const {
    const auto recorded = lastLayout.mounts.find(folder);
    if (recorded != lastLayout.mounts.end() && !FOMarkOf(recorded->second).empty())
        return FOMarkOf(recorded->second);
    const auto written = runMarks.find(folder);
    return written == runMarks.end() ? std::string() : written->second;
}

void OfflineJobActivity::lookForMarks(std::map<std::string, FOMountPlace>& places) {
    for (auto& place : places) {
        if (!needsMark(place.first, place.second))
            continue;
        const std::string id = markIdFor(place.first);
        if (!id.empty())
            FOLookForMark(place.second, job.localLinkPath, place.first, id);
        else if (unmarkedFolders.count(place.first) != 0)
            place.second.markState = FOMarkState::Unknown;
    }
}

bool OfflineJobActivity::markFileSystems(std::map<std::string, FOMountPlace>& places) {
    bool changed = false;
    for (auto& place : places) {
        if (!needsMark(place.first, place.second) || unmarkedFolders.count(place.first) != 0)
            continue;
        std::string why;
        if (place.second.markState == FOMarkState::Unknown) {
            holdDeletionsIn(place.first, "its mark cannot be read");
        } else if (place.second.mark.empty()) {
            changed = true;
            if (writeMark(place.first, why)) {
                FOLookForMark(place.second, job.localLinkPath, place.first, runMarks[place.first]);
            } else {
                place.second.markState = FOMarkState::Unknown;
                holdDeletionsIn(place.first, why);
            }
        }
    }
    return changed;
}

bool OfflineJobActivity::writeMark(const std::string& folder, std::string& why) {
    const std::string id = FONewJobMarkId();
    if (!FOWriteJobMark(job.localLinkPath, folder, id, why))
        return false;
    runMarks[folder] = id;
    freshMarks[folder] = id;
    return true;
}

void OfflineJobActivity::holdDeletionsIn(const std::string& folder, const std::string& why) {
    unmarkedFolders[folder] = why;
    const std::string path = Nuvaro::Util::escapedUtf8(localFolderOf(folder));
    const std::string reason = Nuvaro::Util::escapedUtf8(why);
    jobLog().warning("FO Deleting nothing on the server in " + path + " in this run of job " + job.localLinkPath +
                     ": its file system has no id of its own, and the job's mark cannot be kept in it (" + reason +
                     ")");
    if (unmarkedTold().first(job.localLinkPath + "\t" + folder, reason))
        consoleNotice("Network folder job " + job.localLinkPath + " <--> " + job.remotePath +
                      " deletes nothing on the server of what is removed in " + path +
                      ": it lies on a network share or FUSE file system, which has no id of its own, so the job "
                      "keeps a small hidden mark file in it to tell it from another one mounted there, and that "
                      "mark cannot be written or read there (" +
                      reason +
                      "). What is missing there is not deleted on the server and comes back where it can be "
                      "written. Once the job can create a file there, its runs delete on the server again.");
}

void OfflineJobActivity::removeFreshMarks() {
    for (const auto& fresh : freshMarks)
        FORemoveJobMark(job.localLinkPath, fresh.first, fresh.second);
    freshMarks.clear();
}

FOMountPlace OfflineJobActivity::placeLikeAtStart(const FOMountTable& table, const std::string& folder,
                                                  const FOMountPlace* then) const {
    FOMountPlace now = table.placeOf(localFolderOf(folder), folder.empty(), true);
    if (then && !then->mark.empty() && now.kind == FOLocalKind::Folder)
        FOLookForMark(now, job.localLinkPath, folder, then->mark);
    return now;
}

bool OfflineJobActivity::layoutAsLastRun(std::map<std::string, FOMountPlace>& seen, bool withRecorded) {
    std::vector<std::string> folders;
    if (!db->getFOJobFolders(job.localLinkPath, folders)) {
        jobLog().error("FO The folders of the job cannot be read, skipping job " + job.localLinkPath);
        return false;
    }
    seen = placesNow(folders, withRecorded);
    lookForMarks(seen);
    FOLayoutChange change = FOCompareLayout(lastLayout, seen);
    const bool asRecorded =
        change.kind == FOLayoutChange::Kind::None || change.kind == FOLayoutChange::Kind::Unproven;
    // At the start of the run: file systems without an id of their own get
    // the job's mark, to be recorded at the end of the run.
    if (asRecorded && withRecorded && markFileSystems(seen))
        change = FOCompareLayout(lastLayout, seen);
    const std::string folder = localFolderOf(change.folder);
    if (change.kind == FOLayoutChange::Kind::Unproven)
        doubtDeletions(change.describe(folder));
    if (asRecorded)
        return true;
    refuseLocalFolder(folder, change.describe(folder));
    return false;
}

bool OfflineJobActivity::layoutAsAtStart(const std::string& local, bool wholeFolder) {
    if (layoutChangedInRun)
        return false;
    const std::string item = FORemoveEndingSlash(relativePath(FORemoveEndingSlash(job.localLinkPath), local));
    const FOMountTable table;
    // The item, then each folder above it, up to the job folder ("").
    for (std::string folder = item;;) {
        const auto found = startLayout.find(folder);
        const FOMountPlace* then = found == startLayout.end() ? nullptr : &found->second;
        const FOLayoutChange change =
            FOChangeSinceStart(then, placeLikeAtStart(table, folder, then), folder == item && !item.empty());
        if (change.kind != FOLayoutChange::Kind::None) {
            changedDuringRun(folder, change);
            return false;
        }
        if (folder.empty())
            break;
        const std::string::size_type slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    if (!wholeFolder)
        return true;
    // A folder's deletion on the server takes everything below it: each
    // mount point below it at the start of the run, or in the record of the
    // last run, must still be that mount. A folder removed here holds none
    // any more, so a disk that was mounted below it always keeps the folder
    // on the server: the files on the disk were not deleted by the user.
    const std::string prefix = item.empty() ? std::string() : item + "/";
    // The start of the run looked at every recorded mount point too; one
    // it could not examine is taken as the record has it.
    FOMountPlace asRecorded;
    asRecorded.kind = FOLocalKind::Folder;
    asRecorded.mountPoint = true;
    // The folders below the item are those from the first at or after the
    // prefix, in path order, as long as they begin with it.
    for (auto below = startLayout.lower_bound(prefix); below != startLayout.end(); ++below) {
        const auto& atStart = *below;
        if (atStart.first.empty())
            continue; // the job folder is below no item
        if (atStart.first.compare(0, prefix.size(), prefix) != 0)
            break;
        const FOMountPlace* then = &atStart.second;
        const auto recorded = lastLayout.mounts.find(atStart.first);
        if (then->kind != FOLocalKind::Folder && recorded != lastLayout.mounts.end()) {
            asRecorded.identity = recorded->second;
            asRecorded.mark = FOMarkOf(recorded->second);
            asRecorded.markState = asRecorded.mark.empty() ? FOMarkState::Absent : FOMarkState::Present;
            then = &asRecorded;
        }
        if (then->kind != FOLocalKind::Folder || !then->mountPoint)
            continue;
        const FOLayoutChange change = FOChangeSinceStart(then, placeLikeAtStart(table, atStart.first, then), false);
        if (change.kind != FOLayoutChange::Kind::None) {
            changedDuringRun(atStart.first, change);
            return false;
        }
    }
    return true;
}

bool OfflineJobActivity::layoutAsAtStartAtTheEnd() {
    if (layoutChangedInRun)
        return false;
    // The folders looked at the start; one made by this run is recorded as
    // it is now (recordLayout), a disk mounted on it since included.
    const FOMountTable table;
    for (const auto& then : startLayout) {
        const FOMountPlace now = placeLikeAtStart(table, then.first, &then.second);
        // A folder gone since the start was removed by this run or by the
        // user; only a mount point then must be there still.
        const bool gone = !then.first.empty() && now.kind != FOLocalKind::Folder;
        const FOLayoutChange change = FOChangeSinceStart(&then.second, now, gone);
        if (change.kind != FOLayoutChange::Kind::None) {
            changedDuringRun(then.first, change);
            return false;
        }
    }
    return true;
}

void OfflineJobActivity::changedDuringRun(const std::string& folder, const FOLayoutChange& change) {
    layoutChangedInRun = true;
    const std::string path = localFolderOf(folder);
    refuseLocalFolder(path, change.describe(path, "at the start of this run"));
    // The transfers of this run wrote rows, some maybe for files that went
    // to (or came from) the disk that changed: the record of the last run
    // stays, marked, so that the next run that goes through deletes nothing
    // on the server.
    FOMountLayout marked = lastLayout;
    marked.changedInRun = true;
    if (!db->FOSetJobMountLayout(job.localLinkPath, marked))
        jobLog().error("FO The mounts of job " + job.localLinkPath + " could not be marked as changed during a run");
}

std::map<std::string, FOMountPlace> OfflineJobActivity::placesNow(const std::vector<std::string>& folders,
                                                                  bool withRecorded) const {
    const FOMountTable table;
    const std::string top = FORemoveEndingSlash(job.localLinkPath);
    // With their devices: an older record names folders by file system,
    // and a deletion during the run compares the mount each folder is on.
    auto place = [&](const std::string& relative) {
        return table.placeOf(localFolderOf(relative), relative.empty(), true);
    };
    std::map<std::string, FOMountPlace> places;
    places[""] = place("");
    for (const std::string& folder : folders) {
        const std::string below = FORemoveEndingSlash(relativePath(top, folder));
        if (!top.empty() && !below.empty() && below != folder && places.count(below) == 0)
            places[below] = place(below);
    }
    if (withRecorded)
        for (const auto& mount : lastLayout.mounts)
            if (places.count(mount.first) == 0)
                places[mount.first] = place(mount.first);
    return places;
}

void OfflineJobActivity::recordLayout() {
    std::vector<std::string> folders;
    if (!db->getFOJobFolders(job.localLinkPath, folders))
        return; // the record of the last run stays
    FOMountLayout layout;
    layout.complete = true;
    std::map<std::string, FOMountPlace> places = placesNow(folders, false);
    for (auto& now : places) {
        const auto atStart = startLayout.find(now.first);
        // A share mounted on a folder new in this run gets the job's mark
        // now, recorded with it.
        std::string why;
        if (atStart == startLayout.end() && needsMark(now.first, now.second)) {
            if (writeMark(now.first, why))
                FOLookForMark(now.second, job.localLinkPath, now.first, runMarks[now.first]);
            else
                holdDeletionsIn(now.first, why);
        }
        const FOMountPlace& place = atStart == startLayout.end() ? now.second : atStart->second;
        // Not known at the start: as the last complete record had it (an
        // older record cannot tell whether it was a mount point: as now).
        if (place.kind == FOLocalKind::Unknown && !lastLayout.complete) {
            if (now.second.kind == FOLocalKind::Folder && now.second.mountPoint)
                layout.mounts[now.first] = now.second.identity;
        } else if (place.kind == FOLocalKind::Unknown) {
            const auto recorded = lastLayout.mounts.find(now.first);
            if (recorded != lastLayout.mounts.end())
                layout.mounts.insert(*recorded);
        } else if (place.kind == FOLocalKind::Folder && place.mountPoint) {
            // A mark that could not be read is not proven gone: it stays
            // recorded.
            layout.mounts[now.first] = place.markState == FOMarkState::Unknown && !place.mark.empty()
                                           ? FOWithMark(place.identity, place.mark)
                                           : place.identity;
        }
    }
    // A folder named with a control character (one that came from the
    // server) cannot be a row of the record, which reads such a row as
    // damaged: the layout is recorded as not complete instead, so the next
    // run deletes nothing on the server rather than finding that mount
    // point new.
    for (auto it = layout.mounts.begin(); it != layout.mounts.end();) {
        if (std::none_of(it->first.begin(), it->first.end(), Nuvaro::Util::isControlCharacter)) {
            ++it;
            continue;
        }
        jobLog().warning("FO A mount point of job " + job.localLinkPath + " is a folder whose name holds a control "
                         "character, not recording it: " + Nuvaro::Util::escapedUtf8(localFolderOf(it->first)));
        layout.complete = false;
        it = layout.mounts.erase(it);
    }
    db->FOSetJobMountLayout(job.localLinkPath, layout);
}

std::string OfflineJobActivity::localFolderOf(const std::string& relative) const {
    return relative.empty() ? job.localLinkPath : FOFolderPrefix(FORemoveEndingSlash(job.localLinkPath)) + relative;
}

void OfflineJobActivity::refuseLocalFolder(const std::string& folder, const std::string& reason) {
    // The folder may be named by the record: quoted escaped, as `reason`
    // quotes it.
    const std::string shown = Nuvaro::Util::escapedUtf8(folder);
    const std::string message = "ERROR: Local folder is empty or not the one of the last run " + shown;
    jobLog().error("FO Local folder is empty or not the one of the last run (" + reason +
                   "), deleting nothing on the server, skipping job " + job.localLinkPath);
    addActivity(FSActivity::TypeError, message, shown);
    postJobEvent(4, message, 0);
    tellRefusal(reason);
}

void OfflineJobActivity::tellRefusal(const std::string& what) {
    tellOnce(refusalLine(what));
}

void OfflineJobActivity::tellOnce(const std::string& line) {
    if (refusalsTold().first(job.localLinkPath, std::string()))
        consoleNotice(line);
}

void OfflineJobActivity::tellDeletionsTakenBack(const std::vector<std::string>& items) {
    if (!deletionsTakenBackTold().first(job.localLinkPath, deletionDoubt))
        return;
    consoleNotice("Network folder job " + job.localLinkPath + " <--> " + job.remotePath +
                  " deleted nothing on the server in this run, because " + deletionDoubt + ": the " +
                  std::to_string(items.size()) + (items.size() == 1 ? " item" : " items") +
                  " missing here since its last run (" + Nuvaro::Util::escapedUtf8(items.front()) +
                  (items.size() > 1 ? " and others" : "") +
                  "), removed by you or on a disk that was away, were not deleted on the server and came back. If "
                  "you meant to remove them, remove them again: this run recorded the job's folders afresh, so the "
                  "next run deletes on the server what you remove.");
}

std::string OfflineJobActivity::refusalLine(const std::string& what) const {
    const std::string pair = job.localLinkPath + " <--> " + job.remotePath;
    return "Network folder job " + pair + " stops before it deletes anything on the server: " + what +
           ". It is tried again at each run and goes on by itself once the disks and folders are as at its last "
           "run. To keep them as they are now instead, start the job afresh, in this order: 1. stop the client; "
           "2. in syncconconfig.xml, remove the job's entry (the offline_folder_<N> entry that begins with \"" +
           job.localLinkPath + "|" + job.remotePath +
           "|\"), renumber the entries after it one down (offline_folder_<N+1> becomes offline_folder_<N>, and so "
           "on) and lower offline_folder_count by one; 3. start the client once, wait for \"Starting Sync...\" and "
           "stop it; 4. add the entry again as the last one (offline_folder_ followed by the count of step 2 plus "
           "one) and raise offline_folder_count by one; 5. start the client. The job then starts afresh: its first "
           "run deletes nothing on the server.";
}

std::string OfflineJobActivity::unreadableLine() const {
    return "Network folder job " + job.localLinkPath + " <--> " + job.remotePath +
           " stops before it deletes anything on the server: its folder " + job.localLinkPath +
           " cannot be read by the user the client runs as (its permissions?), so nothing in it can be told apart "
           "from deleted. It is tried again at each run and goes on by itself once the folder can be read.";
}

bool OfflineJobActivity::createFolderRecursive(const std::string& path) {
    Poco::StringTokenizer parts(path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    std::string current;
    std::string parent;
    for (std::size_t i = 0; i < parts.count(); ++i) {
        parent = current;
        current += "/" + parts[i];
        syncLog().trace("Checking Remote Path Exists: " + current);
        if (connector->remoteFileExists(current)) {
            syncLog().trace("Remote Path " + current + " OK");
            continue;
        }
        if (i == 0)
            continue; // the user's root is never created
        if (connector->createRemoteFolder(parts[i], parent)) {
            syncLog().trace("Creating Remote Path " + current + " OK");
        } else if (renameIfExists(parent, parts[i])) {
            syncLog().trace(" Renamed existing remote item " + parent + parts[i]);
        } else {
            syncLog().error("Creating Remote Path " + current + " failed, bailing");
            addActivity(FSActivity::TypeError, "Failed to Create Remote Path " + current, current);
            postJobEvent(16, "", 0);
            return false;
        }
    }
    return true;
}

bool OfflineJobActivity::renameIfExists(const std::string& parentPath, const std::string& name) {
    Nuvaro::RecordList entries;
    Nuvaro::RecordList meta;
    std::string error;
    if (!connector->getFileList(parentPath, entries, meta, error, 0, false))
        return false;
    const std::string wanted = Poco::toLower(name);
    for (const Nuvaro::Record& entry : entries) {
        const std::string found = RequestText::recordValue(entry, "name");
        if (Poco::toLower(found) != wanted)
            continue;
        const bool renamed = connector->renameRemoteFile(parentPath, found, name);
        if (renamed && job.syncType == FOOfflineJobData::TYPE_BACKUP)
            clearDifferentCaseItemsDB(parentPath, name);
        return renamed;
    }
    return false;
}

// ---- The backup record ----

void OfflineJobActivity::setupHTTPProps(Poco::Net::HTTPClientSession& session) {
    session.setTimeout(Poco::Timespan(SESSION_TIMEOUT_SECONDS, 0));
    std::string error;
    if (!applyProxySettings(settings[0], session, error))
        throw Poco::InvalidArgumentException(error);
}

// Sent through the connector's request procedure with the head the record
// always had: HTTP/1.1, the bare Device-Info, the client id as stored (not
// encoded). A reply that announces more than MAX_REPLY_BYTES is not read, one
// without a length is read no further than that.
void OfflineJobActivity::addBackupRecord(int uploadedCount) {
    const std::string name = "addBackupRecord";
    try {
        if (!connector->isAuthenticated()) {
            syncLog().error(name + " ERROR Preparing HTTP");
            return;
        }
        const std::string local = FORemoveEndingSlash(job.localLinkPath);
        std::string setName = lastComponent(job.localLinkPath);
        if (Poco::Path(job.localLinkPath).depth() < 1)
            setName = Poco::replace(local, ":", "_Drive");
        Nuvaro::RequestSpec spec(name, Poco::Net::HTTPRequest::HTTP_POST, "/app/backup/addbackuprecord");
        spec.setupSession = [this](Poco::Net::HTTPClientSession& session) { setupHTTPProps(session); };
        spec.traceRequest = false;
        spec.traceStatus = false;
        spec.postLineFeed = false;
        spec.field("remote_client_id", setting("RMC_CLIENT_ID")).fields.back().encoded = true;
        spec.field("device_name", setting("friendlyname"))
            .field("backup_set_name", setName)
            .field("backup_set_local_folder", local)
            .field("backup_set_filestats", std::to_string(uploadedCount))
            .field("send_email", job.sendEmail ? "1" : "0");
        bool tooLarge = false;
        Nuvaro::RecordList records;
        spec.readBody = [&](Poco::Net::HTTPClientSession&, std::istream& in, const Poco::Net::HTTPResponse& head) {
            if (head.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
                return;
            if (head.hasContentLength() && head.getContentLength64() > MAX_REPLY_BYTES) {
                tooLarge = true;
                return;
            }
            LimitedInputStream limited(in, MAX_REPLY_BYTES);
            records = NuvaroXmlParser::parseNuvaroXML("command", limited);
        };
        Nuvaro::Reply reply;
        connector->exchange(spec, reply);
        if (reply.response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            syncLog().error(name + " Bad HTTP Status, Timeout? ");
            return;
        }
        if (tooLarge) {
            syncLog().error(name + " Bad response Get Content Length ");
            return;
        }
        if (!records.empty()) {
            const std::string result = RequestText::recordValue(records[0], "result");
            if (result != "true" && result != "1")
                syncLog().error("OfflineJobActivity:: AddBackup Record Remote Call Failed ");
        }
    } catch (...) {
        syncLog().error(RequestText::exceptionLine(name, "", ""));
    }
}

// ---- Local properties ----

void OfflineJobActivity::updateObjectProps(const std::string& path, FOOfflineEntry& entry, bool withCrc) {
    if (FOLocalKindOf(path) != FOLocalKind::File)
        return;
    try {
        Poco::File file(path);
        const Poco::Timestamp modified = file.getLastModified();
        const Poco::Int64 size = static_cast<Poco::Int64>(file.getSize());
        entry.fileMod = Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::SORTABLE_FORMAT);
        entry.size = size;
    } catch (const Poco::Exception&) {
        return;
    }
    std::string crc;
    if (withCrc && Nuvaro::Util::getFileCRC(path, crc, 0, static_cast<long>(entry.size)))
        entry.fileCrc = crc;
}

void OfflineJobActivity::recordVersionSent(FOOfflineEntry& entry, const LocalFileVersion& sent) {
    entry.size = sent.size;
    entry.modified = sent.modified().utcTime();
    entry.fileMod = Poco::DateTimeFormatter::format(sent.modified(), Poco::DateTimeFormat::SORTABLE_FORMAT);
    if (checkCrc) {
        std::string crc;
        entry.fileCrc = AttributeManager::checksumOfVersion(entry.fullPath, sent, sent.size, crc) ? crc : "";
    }
}

// ---- Shared small steps ----

std::string OfflineJobActivity::localPathOf(const std::string& remotePath) const {
    return FOTranslateToNativePath(remotePath, job.remotePath, job.localLinkPath);
}

std::string OfflineJobActivity::writableLocalPathOf(const std::string& remotePath) const {
    const std::string local = localPathOf(remotePath);
    if (local.empty() || FONoLinkBelow(job.localLinkPath, local))
        return local;
    if (FOLocalKindOf(local) == FOLocalKind::Unknown)
        jobLog().error("FO Local item cannot be examined, leaving it: " + local);
    else
        jobLog().error("FO Refusing item behind a link in the job folder: " + local);
    return std::string();
}

bool OfflineJobActivity::localUnchangedSinceRow(const std::string& path, const FOOfflineEntry& row) {
    if (FOLocalKindOf(path) != FOLocalKind::File)
        return false;
    try {
        Poco::File file(path);
        if (static_cast<Poco::Int64>(file.getSize()) != row.size)
            return false;
        if (checkCrc && !row.fileCrc.empty()) {
            std::string crc;
            return Nuvaro::Util::getFileCRC(path, crc, 0, static_cast<long>(row.size)) && crc == row.fileCrc;
        }
        return DiskTimes::sameSecond(file.getLastModified().utcTime(), row.modified, path);
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool OfflineJobActivity::remoteUnchangedSinceRow(const Nuvaro::Record& item, const FOOfflineEntry& row) const {
    return remoteSize(item) == row.size && FOWholeSecond(remoteTime(item)) == FOWholeSecond(row.modified);
}

// ---- The run's reading of its local folders ----

bool OfflineJobActivity::localNameExists(const std::string& local) {
    std::lock_guard<std::mutex> lock(localLock);
    return localNames.exists(local);
}

bool OfflineJobActivity::localNameExistsBeforeDeletion(const std::string& local) {
    std::lock_guard<std::mutex> lock(localLock);
    std::string folder, name;
    FolderNames::split(local, folder, name);
    if (foldersReadForDeletions.insert(folder).second)
        localNames.forget(folder);
    return localNames.exists(local);
}

bool OfflineJobActivity::localItemIsNamed(const std::string& local) {
    const std::string base = FOFolderPrefix(FORemoveEndingSlash(job.localLinkPath));
    std::lock_guard<std::mutex> lock(localLock);
    if (!base.empty() && local.compare(0, base.size(), base) == 0) {
        // The folders on the way, below the job folder (the user's choice).
        for (std::string::size_type slash = local.find('/', base.size()); slash != std::string::npos;
             slash = local.find('/', slash + 1)) {
            const std::string folder = local.substr(0, slash);
            if (namedFolders.count(folder) != 0)
                continue;
            if (!localNames.exists(folder))
                return false;
            namedFolders.insert(folder);
        }
    }
    return localNames.exists(local);
}

bool OfflineJobActivity::caseTwinAt(const std::string& local, FOLocalKind kind) {
    return kind != FOLocalKind::Missing && kind != FOLocalKind::Unknown && !localItemIsNamed(local);
}

void OfflineJobActivity::forgetNamedFolders(const std::string& local) {
    FolderNames::eraseFolderAndBelow(namedFolders, local);
}

void OfflineJobActivity::localPlaced(const std::string& local) {
    std::lock_guard<std::mutex> lock(localLock);
    localNames.added(local);
}

void OfflineJobActivity::localMoved(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(localLock);
    localNames.removed(from);
    localNames.added(to);
    forgetNamedFolders(from);
}

void OfflineJobActivity::localRemoved(const std::string& local) {
    std::lock_guard<std::mutex> lock(localLock);
    localNames.removed(local);
    forgetNamedFolders(local);
}

std::size_t OfflineJobActivity::localFolderReadings() {
    std::lock_guard<std::mutex> lock(localLock);
    return localNames.readings();
}

void OfflineJobActivity::addActivity(FSActivity::Type type, const std::string& message, const std::string& path) {
    if (type == FSActivity::TypeError && killRequested) {
        // Once the run is stopped its requests are refused or cut short:
        // what fails then is the stop, not the server or the files.
        jobLog().debug("Not recorded, the run was stopped: " + message);
        return;
    }
    boost::shared_ptr<FSActivity> entry(new FSActivity(FSActivity::LevelNormal, type, message, path, "Cloud Sync"));
    db->activityAdd(entry);
}

} // namespace Sync
} // namespace Nuvaro
