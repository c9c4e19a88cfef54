// OfflineJobActivity: the transfer body the pool runs for both directions
// (simulImpl, on pool threads through startJob) and its four callbacks,
// which count, write the job's rows and activity entries and raise events.
// Several run at once: the counters are atomics, the database locks itself,
// and everything else they read is constant while transfers run.
//
// A download's target (ctx.tempPath) is the local file itself, or its
// conflict copy FOConflictPath(NAME). The body goes to a unique temporary
// file beside the target, named by the connector (NAME.<pid>-<n>.tmp.part:
// no user's file, within the 255 bytes of a name for any valid NAME; 0600
// while it fills, whatever the umask), and is renamed onto the target, with
// the target's mode or a new file's usual one (0666 narrowed by the umask),
// once it arrived complete and of the listed size, and only when the target
// is still as it was when the download was queued (nobody wrote, replaced,
// made or removed it meanwhile; a new file's name taken meanwhile, also by
// a twin under other letter case on a disk that ignores case, is not
// replaced: FOMoveToFreeName). A target changed
// meanwhile keeps the change; the download counts as failed and the next run
// decides again. Before the rename the temporary file gets its mode and, for
// an ordinary download, the server's modification time, and is flushed to
// disk with its bytes in one sync, so a power cut after the rename leaves the
// whole file under the name, never an empty one; a
// conflict copy keeps the time of its download and stays beside the user's
// file. The row of a download waits for the folder it was renamed into to
// be synced (holdRows), and so does a network folder's row of an upload
// (recordLocalItem). Only a target that is
// exactly the conflict name of its file counts as a conflict copy, so files
// in a server folder called "Conflict_..." are downloaded like any other.
// A rename the disk refuses for the name itself (its refused character lies
// beyond what the temporary name carries of it, or the name is too long
// for the disk) is no failure of the download: the name is told and
// remembered (nameRefused), so the file is not fetched again until its
// server version changes.

#include "OfflineJobActivity.h"

#include "AttributeManager.h"
#include "ConsoleNotice.h"
#include "FOLocalFiles.h"
#include "FOPathHelpers.h"
#include "FSUtil.h"
#include "OfflineJobCommon.h"
#include "RequestText.h"
#include "ToldOnce.h"

#include "NuvaroUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Nuvaro {
namespace Sync {

namespace {

const char* const APP_NAME = "sync";

bool isConflictDownload(const ActiveThreadContext& ctx) {
    return ctx.tempPath == FOConflictPath(ctx.localFile);
}

// Removes a download's temporary file on every path unless it was renamed.
class TemporaryDownload {
public:
    explicit TemporaryDownload(const std::string& target) : path(NuvaroConnector::temporaryNameFor(target)) {}
    ~TemporaryDownload() {
        if (renamed)
            return;
        try {
            Poco::File file(path);
            if (file.exists())
                file.remove();
        } catch (...) {
            // Left over: the job's next run removes it once this process is gone.
        }
    }
    TemporaryDownload(const TemporaryDownload&) = delete;
    TemporaryDownload& operator=(const TemporaryDownload&) = delete;

    const std::string path;
    bool renamed = false;
};

// Gives the downloaded file at `path` (a temporary file of the run) `mode`
// (where its disk keeps modes) and, when given, the modification time
// `modified`, and flushes it to disk, through one descriptor that follows no
// link. Throws Poco::FileException when the system refuses.
void settleDownload(const std::string& path, mode_t mode, const Poco::Timestamp* modified) {
    const Nuvaro::Util::FileCloser file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0 || !Nuvaro::Util::setFileMode(file.fd, mode) ||
        (modified && !Nuvaro::Util::setFileTime(file.fd, *modified)) || ::fsync(file.fd) != 0)
        throw Poco::FileException(path, std::strerror(errno));
}

// The folders a job could not open to sync them (no read permission), told
// once on the console while they stay so (syncHeldFolder).
ToldOnce& unreadableFoldersTold() {
    static ToldOnce told;
    return told;
}

} // namespace

Poco::ActiveResult<ActiveThreadContext> OfflineJobActivity::startJob(const ActiveThreadContext& ctx) {
    return simulMethod(ctx);
}

ActiveThreadContext OfflineJobActivity::simulImpl(const ActiveThreadContext& ctx) {
    ActiveThreadContext result(ctx);
    try {
        if (!ctx.prepareResult(result))
            return result;
        std::string error;
        if (ctx.mode == ActiveThreadContext::MODE_UPLOAD) {
            const bool sent =
                ctx.chunked ? ctx.connector->chunkedUploadFile(ctx.remotePath, ctx.localFile, error, killRequested,
                                                               APP_NAME, CHUNK_SIZE, "", &result.sent)
                            : ctx.connector->uploadFile(ctx.remotePath, ctx.localFile, error, APP_NAME, -1,
                                                        &result.sent);
            result.ok = true;
            if (!sent && killRequested) {
                // Stopped by its owner, not failed: the next run sends it.
                syncLog().information("Upload of " + ctx.localFile + " stopped: " + error);
                return result;
            }
            if (sent) {
                uploadOK(result);
            } else {
                result.error = error;
                uploadFailed(result);
            }
            return result;
        }

        TemporaryDownload temporary(ctx.tempPath);
        if (!ctx.connector->downloadFile(ctx.remotePath, ctx.fileName, temporary.path, error, APP_NAME, -1, -1,
                                         ctx.entry.size, &killRequested)) {
            result.ok = true;
            result.error = error;
            if (killRequested) {
                // Stopped by its owner: no failure to report, the next run
                // downloads it again.
                syncLog().information("Download of " + ctx.tempPath + " stopped: " + error);
                return result;
            }
            downloadFailed(result);
            return result;
        }
        Poco::Int64 actual = 0;
        try {
            actual = static_cast<Poco::Int64>(Poco::File(temporary.path).getSize());
        } catch (...) {
            syncLog().error("Caught Unhandled Exception " + ctx.localFile + " FAILED");
            return result;
        }
        if (actual != ctx.entry.size) {
            syncLog().error("Download FAILED: " + ctx.tempPath + " Bad File Size: Actual: " + std::to_string(actual) +
                            " Expected: " + std::to_string(ctx.entry.size));
            result.ok = true;
            result.error = "Size Mismatch";
            downloadFailed(result);
            return result;
        }
        const FOLocalState before = queuedTargetState(ctx.tempPath);
        if (FOLocalStateOf(ctx.tempPath) != before) {
            syncLog().error("Download of " + ctx.tempPath + " not moved into place: the local file changed meanwhile");
            result.ok = true;
            result.error = "Local file changed during download";
            downloadFailed(result);
            return result;
        }
        try {
            // The temporary file is private while it fills; what it replaces
            // gives it its mode, and a new file gets the usual one.
            mode_t mode = usualNewFileMode();
            if (before.kind == FOLocalKind::File) {
                struct stat replaced {};
                if (::stat(ctx.tempPath.c_str(), &replaced) == 0)
                    mode = replaced.st_mode & 07777;
            }
            const Poco::Timestamp modified = AttributeManager::getUTCTimestamp(ctx.entry.modified);
            settleDownload(temporary.path, mode, isConflictDownload(ctx) ? nullptr : &modified);
            if (before.kind != FOLocalKind::Missing) {
                Poco::File(temporary.path).renameTo(ctx.tempPath);
            } else if (!FOMoveToFreeName(temporary.path, ctx.tempPath)) {
                // Made since the look above, or a twin under other letter
                // case that this disk cannot hold beside it: kept.
                const int failed = errno;
                if (failed == EEXIST)
                    throw Poco::FileExistsException(ctx.tempPath);
                // A name the disk refuses (beyond what the temporary name
                // carries of it): not fetched again for this version.
                if (FONameRefusedBy(failed, ctx.tempPath) && FOLocalKindOf(temporary.path) == FOLocalKind::File) {
                    nameRefused(ctx.remotePath, ctx.tempPath,
                                {ctx.entry.size, FOWholeSecond(ctx.entry.modified), diskOf(ctx.tempPath),
                                 ctx.tempPath},
                                failed);
                    result.ok = true;
                    result.error = "Name refused by the disk";
                    return result;
                }
                throw Poco::FileException(ctx.tempPath, std::strerror(failed));
            }
            temporary.renamed = true;
            localMoved(temporary.path, ctx.tempPath);
            syncLog().debug("Download Remote File to " + ctx.tempPath + " OK");
        } catch (const Poco::Exception& e) {
            syncLog().error(std::string("simulImpl") + e.displayText());
            syncLog().error("Moving Download Part File to " + ctx.tempPath + " FAILED");
            result.ok = true;
            result.error = "Failed Moving Part file";
            downloadFailed(result);
            return result;
        }
        result.ok = true;
        downloadOK(result);
    } catch (...) {
        // Anything else is the job's own fault: the pool stops (ok false).
        result.ok = false;
        syncLog().error(RequestText::exceptionLine("simulImpl", " ", " ") + " for " + ctx.localFile);
    }
    return result;
}

// ---- Callbacks (pool threads) ----

void OfflineJobActivity::uploadOK(ActiveThreadContext& ctx) {
    uploaded += 1;
    FOOfflineEntry& entry = ctx.entry;
    // The row tells the version the server stored, not the file as it is
    // by now: a change after the last byte went up is found by the next run
    // as a local change (the server's copy then matches the row).
    if (ctx.sent.known)
        recordVersionSent(entry, ctx.sent);
    if (job.syncType == FOOfflineJobData::TYPE_BACKUP)
        clearDifferentCaseItemsDB(ctx.remotePath, entry.name);
    recordLocalItem(entry);
    addActivity(FSActivity::TypeUpload, entry.name, entry.fullPath);
    syncLog().trace("FS Upload OK: " + entry.fullPath + " Size: " + std::to_string(entry.size));
}

void OfflineJobActivity::uploadFailed(ActiveThreadContext& ctx) {
    const std::string remote = ctx.remotePath + "/" + ctx.entry.name;
    const std::string message = "Failed to Upload File  " + remote + " " + ctx.error +
                                " verify whether file upload works via a web browser.Please contact your "
                                "administrator for assistance.";
    addActivity(FSActivity::TypeError, message, remote);
    syncLog().error("FS Upload FAILED: " + ctx.error + " " + ctx.remotePath);
    postJobEvent(4, message, 0);
    postJobEvent(16, "", 0);
}

void OfflineJobActivity::downloadOK(ActiveThreadContext& ctx) {
    downloaded += 1;
    // Its name is held here now: a later refusal of it is told anew.
    refusedNames().forget(job.localLinkPath, ctx.remotePath);
    updateObjectProps(ctx.tempPath, ctx.entry, checkCrc);
    const bool conflict = isConflictDownload(ctx);
    // This run's own copy, which a later conflict of the run may replace,
    // and which the run takes back should its record never be written.
    if (conflict)
        conflictCopyPlaced(ctx.localFile, ctx.tempPath);
    const std::string local = ctx.localFile;
    const std::string target = ctx.tempPath;
    holdRows({FOPlacedRows::Folder::of(target)}, [this, entry = ctx.entry, local, target, conflict]() mutable {
        // A copy whose note is not written fails the batch: the copy is
        // then taken back, never sent up as a file of the user's.
        if (!storeRow(entry) || (conflict && !db->FOSetConflictCopy(local, target)))
            return false;
        addActivity(FSActivity::TypeDownload, local, local);
        return true;
    });
    // A conflict copy is recorded at once (with the rows held so far): one
    // that a kill left without its record would be taken for a file of the
    // user's and sent up. They are few. When its folder cannot be synced its
    // rows stay held, and the run ends before its upload phase unless a
    // later commit writes them.
    if (conflict)
        commitPlacedRows();
}

void OfflineJobActivity::downloadFailed(ActiveThreadContext& ctx) {
    const std::string message = "Failed Download : " + ctx.error +
                                " verify whether file download works via a web browser.Please contact your "
                                "administrator for assistance.";
    addActivity(FSActivity::TypeError, message, ctx.localFile);
    syncLog().error("Download Remote File to " + ctx.entry.name + " FAILED");
    postJobEvent(4, message, 0);
    postJobEvent(16, "", 0);
}

void OfflineJobActivity::rememberTargetState(const std::string& target) {
    const FOLocalState state = FOLocalStateOf(target);
    std::lock_guard<std::mutex> lock(targetStatesLock);
    targetStates[target] = state;
}

FOLocalState OfflineJobActivity::queuedTargetState(const std::string& target) {
    std::lock_guard<std::mutex> lock(targetStatesLock);
    auto found = targetStates.find(target);
    if (found != targetStates.end())
        return found->second;
    FOLocalState unknown;
    unknown.kind = FOLocalKind::Unknown; // never equal to what lstat shows
    return unknown;
}

bool OfflineJobActivity::storeRow(FOOfflineEntry& entry) {
    if (db->getFORecord(entry.fullPath))
        return db->FOUpdateRecord(&entry);
    return db->FOAddRecord(&entry);
}

void OfflineJobActivity::recordLocalItem(const FOOfflineEntry& entry) {
    if (job.syncType == FOOfflineJobData::TYPE_BACKUP) {
        FOOfflineEntry row = entry;
        storeRow(row);
        return;
    }
    holdRows({FOPlacedRows::Folder::of(FORemoveEndingSlash(entry.fullPath))},
             [this, row = entry]() mutable { return storeRow(row); });
}

void OfflineJobActivity::holdRows(const std::vector<FOPlacedRows::Folder>& folders, FOPlacedRows::Record record) {
    if (placedRows.hold(folders, std::move(record)))
        commitPlacedRows();
}

void OfflineJobActivity::holdFoldersMade(const std::vector<std::string>& made) {
    for (const std::string& folder : made) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0)
            placedRows.holdFolder(FOPlacedRows::Folder::of(folder));
    }
}

bool OfflineJobActivity::commitPlacedRows(std::string* reason) {
    bool folderFailed = false;
    // One flush of a disk serves every folder of it in the batch that
    // cannot be read.
    Nuvaro::Util::DiskFlushes flushes;
    auto sync = [this, &folderFailed, &flushes](const std::string& folder, const std::string& entry,
                                                std::string& error) {
        folderFailed = !syncHeldFolder(folder, entry, flushes, error);
        return !folderFailed;
    };
    std::string error;
    if (placedRows.commit(
            sync, [this](const std::function<bool()>& steps) { return db->inOneTransaction(steps); }, error))
        return true;
    if (folderFailed)
        jobLog().error("FO Not recording the latest downloads, their folder cannot be synced (the next run decides "
                       "them again): " +
                       error);
    else
        jobLog().error("FO Not recording the latest downloads, the job database did not write them (held for the "
                       "next commit): " +
                       error);
    if (reason)
        *reason = error;
    return false;
}

bool OfflineJobActivity::syncHeldFolder(const std::string& folder, const std::string& entry,
                                        Nuvaro::Util::DiskFlushes& flushes, std::string& error) {
    // A folder removed meanwhile holds nothing of the run's any more.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT)
        return true;
    std::string why;
    const Nuvaro::Util::FolderSync outcome = Nuvaro::Util::syncFolderEntries(folder, why, flushes, entry);
    if (outcome == Nuvaro::Util::FolderSync::Failed) {
        error = why;
        return false;
    }
    if (outcome == Nuvaro::Util::FolderSync::Synced) {
        unreadableFoldersTold().forget(folder);
        return true;
    }
    const std::string line =
        "Network folder job " + job.localLinkPath + " <--> " + job.remotePath + ": " +
        unsyncableFolderLine(why, outcome == Nuvaro::Util::FolderSync::WholeDisk,
                             "what the job places in it or removes from it");
    if (unreadableFoldersTold().first(folder, line)) {
        jobLog().warning("FO " + line);
        consoleNotice(line);
    }
    return true;
}

} // namespace Sync
} // namespace Nuvaro
