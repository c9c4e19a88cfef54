// FSWorker: the staged downloads of a server half, between the delta and the
// apply step. doDownloadFiles brings the content of every changed server
// file of serverChanges into the staging folder dataPath/.cache (mirroring
// the sync folder's layout, one subtree per sync folder), never straight
// into the sync folder; the apply step then moves the staged files into
// place. Per record it decides whether a transfer is needed at all, creates
// the staging folders, checks the access rights of items under the server's
// external area, and queues the downloads on a transfer pool. The staging
// folders are this user's and private (0700), never links, and so are the
// files the downloads write in them (0600), whatever the umask: the apply
// step gives a placed file its mode. The checks here are made once per step;
// every later operation on a staged file (the download's write, its reuse or
// removal here, its placement) reaches its folder again at its own moment,
// never through a link (StagingArea).
//
// What spares a download (first rule that holds, per record):
//
//     record                                    outcome
//     through a link (not deleted)              nothing now (refuseUnplaceable; the
//                                                 apply step holds it back, and it
//                                                 is staged once the way is a folder)
//     unplaceable here (not deleted)            flagged "SKIP" (refuseUnplaceable;
//                                                 the apply step passes over it)
//     deleted                                   nothing (the apply step deletes, or
//                                                 holds it back while a link is on
//                                                 its way)
//     flags exactly "SKIP"                      nothing
//     uploaded by this client in this pass,     nothing
//       the server's echo of it (same size,
//       second, checksum: isEchoOfUpload)
//     folder, local folder exists               nothing
//     file, local file is the server's          nothing (the apply step takes
//       version (see below)                       the file for it)
//     folder                                    its staging folder only
//     file, staged file of an earlier attempt
//       with the record's size and time         reused (time and attributes set again)
//     under "/EXTERNAL/", folder denied         flagged "SKIP" (one request per folder)
//     otherwise                                 downloaded into the staged file
//
// "Is the server's version" is localCopySparesDownload. Worked example: the
// record says 5 bytes, 2024-03-01 10:00:00; a local file of 5 bytes from
// 10:00:00.7 is that version, one of 5 bytes from 09:58:12 is not. But a
// size and a second prove nothing about an edit waiting here (changed or
// created here since its last sync, or in the send list): another computer
// may have saved 5 other bytes in that same second. Its server version is
// downloaded, and the apply step compares the bytes. Not so on the first
// sync of a sync folder (onFirstSync: nothing of it was ever saved here, as
// after a new data folder, a reinstall, or on a computer seeded with a copy
// of the files): no file there can be an edit made since a sync, and the
// 5 bytes of 10:00:00.7 are taken for the server's version, no download (a
// first sync onto a full folder would otherwise download every file). With
// "checkcrc" "1" the bytes decide whatever the time, and before anything
// else: the server's checksum of its whole file equal to the checksum of
// the local file's bytes (also for an edit waiting here: the same bytes are
// the same version); nothing else spares the download then. Only a file
// itself can be taken so, never a link in its place (it stays, and the
// server's file goes beside it). Every file taken is noted
// (pass.localCopiesTaken): the apply step, which has no staged file for
// it, takes it for the server's version as long as it is still the file
// examined here.
//
// Worker thread only; the downloads run on pool threads with their slots'
// connectors, the access requests on the worker's own.

#include "FSWorker.h"

#include "CloudPath.h"

#include "AttributeManager.h"
#include "ConsoleNotice.h"
#include "DiskTimes.h"
#include "FSSimulWorker.h"
#include "FSEntry.h"
#include "FSUtil.h"
#include "LocalPlaces.h"
#include "NuvaroException.h"
#include "UIEvent.h"
#include "WorkerHelpers.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

namespace {

const std::string EXTERNAL_PREFIX = "/EXTERNAL/";

} // namespace

// The staging folder and every folder in it are this user's only (0700),
// whatever the umask and the data folder's mode: a download lies there,
// readable, before the apply step places it. Existing ones are made private
// too (an older version left them as the umask made them). One that is a
// link or another user's is refused, never adopted: nothing is written
// through a link, and a folder another user owns may be changed under us.
bool FSWorker::stagingFolderReady(const std::string& relative, const std::string& failure) {
    const FolderRefusal refusal = ownPrivateFolders(dataPath, relative);
    if (!refusal.refused())
        return true;
    const std::string text = failure + " " + refusal.path + ": " + refusal.reason;
    syncLog().error(text);
    if (stagingRefusalsTold.insert(text).second)
        consoleNotice("Error: " + text + ". Downloads wait until it is removed (it is made again) or put right.");
    return false;
}

// ---- The rules ----

bool FSWorker::localCopySparesDownload(const FSSyncRecordPtr& record, const std::string& localPath, bool firstSync,
                                       LocalCopyTaken& taken) {
    // Anything else than a file itself (a link, a folder, a file that
    // vanished meanwhile) needs the download: the apply step puts the
    // server's file beside it.
    struct stat info;
    if (::lstat(localPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<Poco::Int64>(info.st_size) != record->getSize())
        return false;
    taken = LocalCopyTaken();
    taken.version = LocalFileVersion::of(info);
    if (setting("checkcrc") == "1") {
        // The bytes of the very version examined against the server's
        // checksum of its whole file: the same bytes are the same version,
        // whatever the time and whatever was done here since a sync.
        std::string serverSum;
        if (!AttributeManager::checksumOfVersion(localPath, taken.version, record->getSize(), taken.checksum))
            return false;
        taken.timeSettled = AttributeManager::settledTime(taken.version.modified(), Poco::Timestamp());
        return getCheckSum(record, record->getSize(), serverSum, true) && !serverSum.empty() &&
               taken.checksum == serverSum;
    }
    if (!DiskTimes::sameSecond(utcModified(info), record->getModified(), localPath))
        return false;
    if (firstSync || localEditAt(*record, record->getSize(), utcModified(info)) == LocalEdit::None)
        return true;
    syncLog().debug("Download for the edit waiting here, of the server version's size and time: " +
                    record->getLocalFullPath());
    return false;
}

bool FSWorker::onFirstSync(const std::string& folder) {
    if (serverHalf.firstSyncFolders.count(folder) != 0)
        return true;
    bool history = true;
    if (!db->folderHasHistory(folder, history) || history)
        return false;
    syncLog().debug("First sync of " + folder + ": a local file of a server version's size and time is taken for it");
    serverHalf.firstSyncFolders.insert(folder);
    return true;
}

bool FSWorker::reuseStagedFile(const FSSyncRecordPtr& record, const StagingArea::Place& staged) {
    const Poco::Timestamp modified = AttributeManager::getUTCTimestamp(record->getModified());
    struct stat info;
    if (setting("checkcrc") == "1" || !staged.look(info) || !S_ISREG(info.st_mode) ||
        static_cast<Poco::Int64>(info.st_size) != record->getSize() ||
        !DiskTimes::sameSecond(utcModified(info), record->getModified(), staged.path()))
        return false;
    std::string error;
    return staged.settle(AttributeManager::executable(record->getAttribs()), modified, error);
}

bool FSWorker::refuseUnplaceable(const FSSyncRecordPtr& record) {
    const std::string& relative = record->getLocalFullPath();
    if (record->getFlags() == "SKIP" || !CloudPath::isSoundRelativePath(relative) || record->getIsDeleted() == 1)
        return false;
    const std::string link = LocalPlaces::linkOnTheWay(syncPath, relative, record->getType() == FSTypeFolder);
    if (!link.empty()) {
        // Not now: the apply step cannot place it either, and holds it back
        // (tried again at every pass, reported when the pass ends); once
        // the way is a folder again it is downloaded and placed.
        syncLog().warning("Download SKIPPED: Local path passes through the link " + link + ": " +
                          record->getFullPath());
        return true;
    }
    std::string reason = LocalPlaces::unplaceableReason(syncPath, relative);
    if (reason.empty())
        reason = LocalPlaces::unplaceableReason(dataPath + "/.cache", relative);
    if (reason.empty())
        return false;
    record->setFlags("SKIP");
    syncLog().error("Download SKIPPED: Cannot be created on this system (" + reason + "): " + record->getFullPath());
    logActivity(FSActivity::TypeSkippedLocal, "Server item skipped: it cannot be created on this system (" + reason + ")",
                relative, record->getFriendlyName());
    return true;
}

FSWorker::AccessCheck FSWorker::checkExternalAccess(const FSSyncRecordPtr& record, const std::string& remotePath) {
    const std::string key = FSSyncDB::convertToLinuxPath(record->getType() == 0 ? record->getFullPath()
                                                                                 : record->getParent());
    auto deny = [&]() {
        record->setFlags("SKIP");
        syncLog().error("Download SKIPPED: No Access to Path " + record->getFullPath());
        return AccessCheck::Denied;
    };
    if (pass.noAccessPaths.count(key) != 0)
        return deny();
    Nuvaro::RecordList rights;
    if (!connector || !connector->getAccessDetailsForPath(remotePath, rights)) {
        reportError("Access Details Check FAILED from server: " + record->getName(), record->getFullPath(),
                    record->getFriendlyName(), FSActivity::TypeError);
        return AccessCheck::Failed;
    }
    auto right = [&](const char* name) {
        if (rights.empty() || !rights.front())
            return false;
        auto found = rights.front()->find(name);
        return found != rights.front()->end() && found->second == "1";
    };
    if (!right("read") || !right("write")) {
        pass.noAccessPaths.insert(key);
        return deny();
    }
    syncLog().trace("Access Permissions for Path OK: Continuing..." + record->getFullPath());
    return AccessCheck::Granted;
}

// ---- The step ----

bool FSWorker::doDownloadFiles(const std::string& folder, bool /*skipdetect*/) {
    const std::string name = "doDownloadFiles";
    syncLog().trace(">>>> STEP 3. Downloading Changes " + folder);
    // Each folder the items lie in is read once for their name checks (or
    // the reading of the folder's rounds is shared with the apply step).
    FolderNamesScope names(*this);
    std::unique_ptr<FSSimulWorker> pool;
    // Every way out after the first job: the jobs are awaited (the pool's
    // destructor would wait too) and the result says whether all succeeded.
    auto giveUp = [&pool]() {
        pool->waitForAllJobs();
        return false;
    };
    try {
        const std::string cache = dataPath + "/.cache";
        // The data folder itself is made as the runner makes it, when
        // missing.
        createPrivateFolders(dataPath);
        if (!stagingFolderReady(".cache", "Failed creating sync cache directory!"))
            return false;
        // What a step killed before it saved placed here is no edit made
        // here (localEditAt).
        loadUnsavedPlacements(folder);
        const bool firstSync = onFirstSync(folder);
        // The staging folders this step has made ready: each is walked
        // once, not once per file in it.
        std::set<std::string> readyFolders;
        const std::size_t n = pass.serverChanges.size();
        const int slots = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(
                                                  static_cast<std::size_t>(std::max(maxThreads, 1)), n)));
        pool.reset(new FSSimulWorker(this, slots, settings));
        pool->init();
        postEvent(10, "Downloading Changes", static_cast<int>(n));

        for (std::size_t i = 1; i <= n; ++i) {
            if (stop.load())
                return giveUp();
            FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(pass.serverChanges[i - 1]);
            if (!record)
                continue;
            const std::string position = "(" + std::to_string(i) + "/" + std::to_string(n) + ") ";
            if (refuseUnplaceable(record))
                continue;
            if (record->getIsDeleted() == 1) {
                syncLog().trace("Skipping: Object Deleted: " + position + record->getName());
                continue;
            }
            postEvent(11, "", static_cast<int>(i));
            const std::string statusText = "Downloading: " + position + record->getName();
            const std::string& localFullPath = record->getLocalFullPath();
            if (record->getFlags() == "SKIP") {
                syncLog().trace("Skipping File marked as SKIP: " + localFullPath);
                continue;
            }
            const std::string remotePath = FSSyncDB::convertToLinuxPath(record->getFullPath());
            if (!CloudPath::isSoundRelativePath(localFullPath)) {
                syncLog().error("Download SKIPPED: Path outside the sync folder " + record->getFullPath());
                continue;
            }
            if (uploadedThisPass.contains(remotePath)) {
                if (record->getType() == 0 || isEchoOfUpload(*record, syncPath + "/" + localFullPath)) {
                    syncLog().trace("Skipping File Just Uploaded. Skipping Download: " + localFullPath);
                    continue;
                }
                // Another computer's version came after ours: it is fetched
                // for the conflict rules of the apply step, which then no
                // longer takes it for the echo of our upload.
                syncLog().debug("Server's version is not the one just uploaded, downloading it: " + localFullPath);
                uploadedThisPass.erase(remotePath);
            }
            const bool isFolder = record->getType() == 0;
            const std::string target = syncPath + "/" + localFullPath;
            LocalCopyTaken taken;
            // A local file is taken for the server's only when a look at the
            // name reaches the file of that name, not a case twin.
            if (nameExists(target) &&
                (isFolder ||
                 (looksReachName(target) && localCopySparesDownload(record, target, firstSync, taken)))) {
                // The apply step takes the file for the server's version:
                // nothing is staged for it.
                if (!isFolder)
                    pass.localCopiesTaken[remotePath] = taken;
                syncLog().trace("Download Exists in Sync Folder: Skipping " + localFullPath);
                continue;
            }
            pass.localCopiesTaken.erase(remotePath);

            const std::string staged = cache + "/" + localFullPath;
            const std::string::size_type slash = localFullPath.rfind('/');
            const std::string stagedFolder =
                isFolder ? localFullPath : slash == std::string::npos ? "" : localFullPath.substr(0, slash);
            if (readyFolders.count(stagedFolder) == 0) {
                if (!stagingFolderReady(".cache/" + stagedFolder, "Failed creating download local directory!"))
                    return giveUp();
                readyFolders.insert(stagedFolder);
            }
            if (isFolder)
                continue;
            // A staged file left by an earlier attempt is reused or removed
            // in its folder reached again, never through a link (the look by
            // its path only spares that walk where nothing was left).
            struct stat info;
            const StagingArea::Place place =
                ::lstat(staged.c_str(), &info) == 0 ? staging.place(localFullPath) : StagingArea::Place();
            if (place.look(info)) {
                if (reuseStagedFile(record, place)) {
                    syncLog().trace("Download Exists in cache: " + localFullPath);
                    continue;
                }
                // A folder there holds staged files of changes the server
                // has replaced since. A failure shows in the download.
                place.removeAll();
            }

            if (remotePath.compare(0, EXTERNAL_PREFIX.size(), EXTERNAL_PREFIX) == 0) {
                AccessCheck access = checkExternalAccess(record, remotePath);
                if (access == AccessCheck::Failed)
                    return giveUp();
                if (access == AccessCheck::Denied)
                    continue;
            }

            ActiveThreadContext job;
            job.mode = ActiveThreadContext::MODE_DOWNLOAD;
            job.remotePath = remotePath;
            job.localFile = staged;
            job.chunked = true;
            job.record = *record;
            const bool queued = pool->addJob(job);
            putSyncStatus(statusText);
            if (!queued) {
                pool->waitForAllJobs();
                flags.loggedIn = false;
                curInterval = 20 * syncFrequency.load();
                return false;
            }
        }

        if (pool->waitForAllJobs())
            return true;
        flags.loggedIn = false;
        return false;
    } catch (const Poco::Exception& e) {
        syncLog().error(name + " Poco Exception caught : " + e.displayText() + " " + e.message());
        reportError("Exception caught : " + e.displayText() + " " + e.message(), "", "", FSActivity::TypeError);
    } catch (const Nuvaro::Exception& e) {
        syncLog().error(name + " Exception caught : " + e.message());
        reportError("Exception caught : " + e.message(), "", "", FSActivity::TypeError);
    } catch (...) {
        syncLog().error(name + " Unknown Exception caught : ");
    }
    flags.loggedIn = false;
    return false;
}

} // namespace Sync
} // namespace Nuvaro
