// OfflineJobActivity: the download phase of a network-folder job. Walks the
// listing cache (folders in path order, items in listing order), creates
// local folders, decides each server file and queues its download on a
// transfer pool; the transfers and their callbacks are in
// OfflineJobActivity_Transfers.cpp.
//
// Decisions of processRemoteFile for one server file, with "unchanged" as in
// the class comment (size and whole second against the job's row):
//
//     local file  row     local since row  server since row  outcome
//     missing     yes, remote delete on    unchanged         deleted on the server, row dropped
//     missing     yes, remote delete on    changed           downloaded again
//     missing     no, or remote delete off                   downloaded
//     present     no      same size and second as server     nothing (the upload phase records it)
//     present     no      other size or second               conflict copy
//     present     yes     unchanged        unchanged         nothing
//     present     yes     unchanged        changed           downloaded
//     present     yes     changed          unchanged         nothing (the upload phase sends it)
//     present     yes     changed          changed           conflict copy, unless both
//                                                            sides hold the same size and
//                                                            second (the row is refreshed)
//
// "Downloaded" replaces NAME through a unique temporary file beside it (see
// OfflineJobActivity_Transfers.cpp); a conflict copy is "Conflict_NAME"
// beside the local file, which stays as it is, recorded on NAME's row. A
// "Conflict_NAME" that is not this job's copy of NAME (the user's own file,
// or a synchronised one) is never overwritten: the conflict waits, with an
// error entry, and the local change is held back meanwhile. A link, FIFO,
// socket or folder where the file would go is left alone, and so is a name
// that exists only in another Unicode form (answered from one reading of
// its folder per run, localNameExists; read again before the folder's first
// deletion on the server, so that a twin another program made meanwhile
// keeps the server's copy). On a disk that ignores letter case a look for
// NAME may find a twin under other letter case ("Report.txt" for
// "report.txt", or below "Docs" for "docs"): that is another item, not
// NAME (localItemIsNamed). For the table NAME is then missing: a rename in
// letter case deletes the old name on the server (remote delete on, as
// above) and the upload phase sends the twin as new; a download of NAME,
// which the disk cannot hold beside the twin, is left out with a log line
// and nothing is written over (a folder so left out takes what is listed
// below it along). A folder the user deleted
// locally is deleted on the server (remote delete on) only when this run
// listed it and everything in it is unchanged since the last run; otherwise
// it is made again locally and its content is decided item by item.
//
// A run whose deletions on the server would come with none of the items the
// job recorded there locally (an emptied folder, the empty mount point of a
// disk that is not mounted) is ended before this phase: the user's local
// folder is then no evidence of what the user wants deleted
// (deletionsWouldEmptyTheJob, asked by the run before any deletion is sent).
// Just before each deletion the folders above the item, and for a folder
// the mount points below it, are compared with the start of the run
// (layoutAsAtStart): a disk mounted or unmounted during the phase ends it,
// with no further deletion. A run that cannot
// prove its layout (deletionDoubt: no complete record of the last run, a
// disk not proven the same volume) deletes nothing on the server: a local
// deletion is taken back (the server's item comes down again). So does a
// run in a file system without an id of its own that cannot carry the
// job's mark (mayDeleteOnServer), for what lies in it. A server item named
// as the jobs' marks (FOJobMark.h) is left on both sides.
//
// A name the job's disk refuses (exFAT and FAT take no ":" or "?";
// exfat-fuse answers "no such file" when such a file is created) is found
// before the server is asked for a byte: a download that would make a new
// file first creates and removes its temporary name, which carries the
// file's name (refusedByName). Such a file is left on the server as it is,
// nothing about it is sent, and no row is written; the user is told once
// (nameRefused), and the run remembers it (FORefusedNames.h) so that later
// runs pass it over until its server version or the job's disk changes. A
// name whose refused character lies beyond the part of it a temporary name
// carries is refused only at the rename that ends its download
// (OfflineJobActivity_Transfers.cpp): one download per server version.

#include "OfflineJobActivity.h"

#include "AttributeManager.h"
#include "ConsoleNotice.h"
#include "DiskTimes.h"
#include "FOJobMark.h"
#include "FOLocalFiles.h"
#include "FOPathHelpers.h"
#include "FSUtil.h"
#include "OfflineJobCommon.h"

#include "NuvaroUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cstring>
#include <string>
#include <vector>

namespace Nuvaro {
namespace Sync {

namespace {

std::string parentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The folder is there (the job folder itself may be a link the user chose;
// below it, the callers have made sure no link lies on the way).
bool folderThere(const std::string& path) {
    try {
        Poco::File folder(path);
        return folder.exists() && folder.isDirectory();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// The folder exists afterwards (made with its parents when missing).
bool folderReady(const std::string& path) {
    try {
        Poco::File folder(path);
        if (!folder.exists())
            folder.createDirectories();
    } catch (const Poco::Exception&) {
        // Answered below.
    }
    return folderThere(path);
}

} // namespace

void OfflineJobActivity::downloadFiles() {
    postJobEvent(0, eventPrefix + "Processing", listedCount);
    forgetRefusalsNotListed();
    FSSimulWorker pool(this, maxThreads, settings);
    pool.init();
    int n = 0;
    for (auto& listing : listingCache) {
        for (Nuvaro::Record& item : listing.second.items) {
            postJobEvent(1,
                         "Check: (" + std::to_string(n) + "/" + std::to_string(listedCount) + ") " +
                             FOTrimName(itemValue(item, "name"), 80),
                         n);
            ++n;
            const std::string path = itemValue(item, "path");
            if (!underDeletedFolder(path) && !atOrBelowOneOf(leftOutFolders, path)) {
                if (isRemoteFolder(item))
                    processRemoteFolder(item);
                else
                    processRemoteFile(item, &pool);
            }
            if (isStopped() || layoutChangedInRun)
                break;
        }
        if (isStopped() || layoutChangedInRun)
            break;
    }
    if (!pool.waitForAllJobs())
        jobLog().error("Found Errors with Download Remote Files List");
    // The rows of the phase are written by the run before its upload phase
    // reads them (placedRowsWritten).
    postJobEvent(3, "Completed", 0);
}

bool OfflineJobActivity::underDeletedFolder(const std::string& path) {
    if (jobLog().trace()) {
        // Traced: each comparison told, in the order of the deletions.
        for (const std::string& folder : deletedFolders) {
            jobLog().trace("Checking Item: " + path + " against " + folder);
            if (FOAtOrBelow(folder, path)) {
                jobLog().trace("Skipping Deleted Item: " + path);
                return true;
            }
        }
        return false;
    }
    return atOrBelowOneOf(deletedFolderSet, path);
}

bool OfflineJobActivity::atOrBelowOneOf(const std::set<std::string>& folders, const std::string& path) {
    if (folders.empty())
        return false;
    // The folders FOAtOrBelow puts path at or below: path itself, "", and
    // each folder above it with and without its ending "/" ("/r/a/x.txt":
    // "/", "/r", "/r/", "/r/a" and "/r/a/").
    if (folders.count(path) != 0 || folders.count(std::string()) != 0)
        return true;
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (folders.count(path.substr(0, slash)) != 0 || folders.count(path.substr(0, slash + 1)) != 0)
            return true;
    }
    return false;
}

void OfflineJobActivity::leaveForCaseTwin(const Nuvaro::Record& item, const std::string& local) {
    jobLog().error("FO Local item differs in letter case only and this disk cannot hold both, leaving it: " + local);
    if (isRemoteFolder(item))
        leftOutFolders.insert(itemValue(item, "path"));
}

void OfflineJobActivity::processRemoteFolder(Nuvaro::Record& item) {
    const std::string remotePath = itemValue(item, "path");
    const std::string name = itemValue(item, "name");
    if (FOIsJobMarkName(name)) {
        jobLog().trace("FO Leaving a server item named as the jobs' marks: " + remotePath);
        return;
    }
    const std::string local = writableLocalPathOf(remotePath);
    if (local.empty())
        return;
    try {
        EntryPtr row = db->getFORecord(local);
        const FOLocalKind kind = FOLocalKindOf(local);
        if (kind == FOLocalKind::Unknown) {
            jobLog().error("FO Local item cannot be examined, leaving it: " + local);
            return;
        }
        if (kind == FOLocalKind::Missing && localNameExists(local)) {
            jobLog().error("FO Folder exists locally under another Unicode form, leaving it: " + local);
            return;
        }
        // Found, but as a twin under other letter case (a disk that ignores
        // case): the folder of this name is missing here.
        const bool caseTwin = caseTwinAt(local, kind);
        if ((kind == FOLocalKind::Missing || caseTwin) && row) {
            if (!job.remoteDelete) {
                if (caseTwin)
                    leaveForCaseTwin(item, local);
                return;
            }
            // Without proof that the folder is the user's deletion it is
            // made here again (deletionDoubt, a file system without the
            // job's mark).
            const bool mayDelete = mayDeleteOnServer(local);
            if (mayDelete && serverCopyMayGo(item, local, *row)) {
                // The run's reading may predate a twin another program made
                // since: the folder's first deletion reads it again.
                if (localNameExistsBeforeDeletion(local)) {
                    jobLog().error("FO Folder exists locally under another Unicode form, leaving it: " + local);
                    return;
                }
                if (!layoutAsAtStart(local, true))
                    return;
                if (connector->deleteRemoteFile(itemValue(item, "dirpath"), name)) {
                    addActivity(FSActivity::TypeDelete, name, local);
                    db->FODeleteRecord(row.get());
                    forgetRowsBelow(row->fullPath);
                    deletedFolders.push_back(remotePath);
                    deletedFolderSet.insert(remotePath);
                    deleted += 1;
                }
                return;
            }
            if (mayDelete)
                jobLog().information("Remote folder changed since the last run, not deleting it on the server: " +
                                     remotePath);
        }
        if (caseTwin) {
            leaveForCaseTwin(item, local);
            return;
        }
        if (kind == FOLocalKind::Missing && !localFolderReady(local)) {
            jobLog().error("FO Failed creating directory " + local);
            return;
        }
        if (FOLocalKindOf(local) != FOLocalKind::Folder) {
            jobLog().error("FO Local item in the place of a remote folder is not a folder, leaving it: " + local);
            return;
        }
        if (!row) {
            // Written once the folder above it is synced: the folder may just
            // have been made, or be one a killed run made and never synced.
            FOOfflineEntry entry(local, FOOfflineEntry::TYPE_FOLDER, name, FORemoveEndingSlash(parentOf(local)), 0,
                                 remoteTime(item), job.localLinkPath, "", "");
            holdRows({FOPlacedRows::Folder(entry.parent, name)}, [this, entry]() mutable { return storeRow(entry); });
        }
    } catch (...) {
        jobLog().error("Unhandled Exception Processing " + local);
    }
}

bool OfflineJobActivity::serverCopyMayGo(const Nuvaro::Record& item, const std::string& local,
                                         const FOOfflineEntry& row) {
    if (!FOFolderListable(parentOf(local)))
        return false; // "missing" below a folder that cannot be read is no answer
    if (isRemoteFolder(item))
        return remoteFolderUnchangedSinceRun(itemValue(item, "path"));
    return remoteUnchangedSinceRow(item, row);
}

bool OfflineJobActivity::wouldDeleteOnServer(const Nuvaro::Record& item) {
    // The conditions of processRemoteFolder and processRemoteFile, without
    // their log lines.
    const std::string local = localPathOf(itemValue(item, "path"));
    if (!job.remoteDelete || local.empty() || !FONoLinkBelow(job.localLinkPath, local))
        return false;
    EntryPtr row = db->getFORecord(local);
    if (!row || (!isRemoteFolder(item) && (row->type != FOOfflineEntry::TYPE_FILE || row->size < 0)))
        return false;
    const FOLocalKind kind = FOLocalKindOf(local);
    const bool missing = kind == FOLocalKind::Missing ? !localNameExists(local) : caseTwinAt(local, kind);
    return missing && serverCopyMayGo(item, local, *row);
}

bool OfflineJobActivity::deletionsWouldEmptyTheJob() {
    if (!job.remoteDelete)
        return false;
    std::map<std::string, EntryPtr> rows;
    std::multimap<std::string, std::string> names;
    db->getFOCachedFullPathList(rows, names);
    bool recorded = false;
    for (const auto& row : rows) {
        if (row.second->localLinkPath != job.localLinkPath)
            continue;
        // Something of the last run is still there. A twin under other
        // letter case counts too: it shows the disk and the user's files.
        if (FOLocalKindOf(row.first) != FOLocalKind::Missing)
            return false;
        recorded = true;
    }
    return recorded && !deletionsOnTheServer().empty();
}

std::vector<std::string> OfflineJobActivity::deletionsOnTheServer() {
    std::vector<std::string> items;
    for (const auto& listing : listingCache)
        for (const Nuvaro::Record& item : listing.second.items)
            if (wouldDeleteOnServer(item))
                items.push_back(localPathOf(itemValue(item, "path")));
    return items;
}

bool OfflineJobActivity::localFolderReady(const std::string& path) {
    if (folderThere(path))
        return true;
    const std::vector<std::string> missing = FOFoldersMissingOnTheWay(path);
    const bool ready = folderReady(path);
    // Held only now that they are there: a commit of another thread between
    // a hold and the mkdir would sync the folder above before it held them.
    holdFoldersMade(missing);
    if (!ready)
        return false;
    // Made now, with any folder above it that was missing.
    const std::string base = FORemoveEndingSlash(job.localLinkPath);
    for (std::string made = path; made.size() > base.size() && made.compare(0, base.size(), base) == 0;
         made = parentOf(made))
        localPlaced(made);
    return true;
}

bool OfflineJobActivity::mayWriteConflictCopy(const std::string& local, const std::string& copy) {
    const FOLocalKind kind = FOLocalKindOf(copy);
    if (kind == FOLocalKind::Missing)
        return true;
    // This job's own copy is replaced by the newer server version; a twin
    // of its name under other letter case (the copy renamed, or the user's
    // own file) is another file.
    if (recordedCopyOf(local) == copy && !caseTwinAt(copy, kind))
        return true;
    const std::string message = "Conflict copy name in use, not overwriting: " + copy;
    jobLog().error(message);
    addActivity(FSActivity::TypeError, message, local);
    postJobEvent(16, "", 0);
    return false;
}

std::string OfflineJobActivity::recordedCopyOf(const std::string& local) {
    std::lock_guard<std::mutex> lock(localLock);
    if (!recordedCopiesRead) {
        std::map<std::string, std::string> stored;
        // Read again at the next question when it fails; what the run
        // recorded meanwhile is the newer.
        recordedCopiesRead = db->getFOConflictCopies(job.localLinkPath, stored);
        ++recordedCopiesReads;
        recordedCopies.insert(stored.begin(), stored.end());
    }
    const auto made = recordedCopies.find(local);
    return made == recordedCopies.end() ? std::string() : made->second;
}

std::size_t OfflineJobActivity::recordedCopiesReadings() {
    std::lock_guard<std::mutex> lock(localLock);
    return recordedCopiesReads;
}

bool OfflineJobActivity::remoteFolderUnchangedSinceRun(const std::string& folderPath) {
    auto listing = listingCache.find(folderPath);
    if (listing == listingCache.end())
        return false; // not listed: what it holds is not known
    for (const Nuvaro::Record& item : listing->second.items) {
        const std::string local = localPathOf(itemValue(item, "path"));
        EntryPtr row = local.empty() ? EntryPtr() : db->getFORecord(local);
        if (!row)
            return false; // added since the last run
        if (isRemoteFolder(item)) {
            if (!remoteFolderUnchangedSinceRun(itemValue(item, "path")))
                return false;
        } else if (!remoteUnchangedSinceRow(item, *row)) {
            return false;
        }
    }
    return true;
}

void OfflineJobActivity::processRemoteFile(Nuvaro::Record& item, FSSimulWorker* pool) {
    const std::string remotePath = itemValue(item, "path");
    const std::string name = itemValue(item, "name");
    if (FOIsJobMarkName(name)) {
        // The name is the jobs' own: a mark here is never written over.
        jobLog().trace("FO Leaving a server item named as the jobs' marks: " + remotePath);
        return;
    }
    const std::string local = writableLocalPathOf(remotePath);
    if (local.empty())
        return;
    try {
        jobLog().trace("Checking File: " + local);
        const Poco::Int64 remote = remoteSize(item);
        EntryPtr row = db->getFORecord(local);
        if (row && (row->type != FOOfflineEntry::TYPE_FILE || row->size < 0))
            row.reset();
        const FOLocalKind kind = FOLocalKindOf(local);
        if (kind == FOLocalKind::Unknown) {
            jobLog().error("FO Local item cannot be examined, leaving it: " + local);
            return;
        }
        // Found, but as a twin under other letter case (a disk that ignores
        // case): the file of this name is missing here, and the twin is
        // another item, never downloaded over.
        const bool caseTwin = caseTwinAt(local, kind);
        if (!caseTwin && (kind == FOLocalKind::Folder || kind == FOLocalKind::Other)) {
            jobLog().error("FO Local item in the place of a remote file is not a regular file, leaving it: " + local);
            return;
        }
        if (kind == FOLocalKind::Missing || caseTwin) {
            if (kind == FOLocalKind::Missing && localNameExists(local)) {
                jobLog().error("FO File exists locally under another Unicode form, leaving it: " + local);
                return;
            }
            if (row && job.remoteDelete && mayDeleteOnServer(local)) {
                if (serverCopyMayGo(item, local, *row)) {
                    // As for a folder: read again for the folder's first
                    // deletion.
                    if (localNameExistsBeforeDeletion(local)) {
                        jobLog().error("FO File exists locally under another Unicode form, leaving it: " + local);
                        return;
                    }
                    if (!layoutAsAtStart(local, false))
                        return;
                    if (!connector->deleteRemoteFile(itemValue(item, "dirpath"), name)) {
                        jobLog().error("Failed deleting Remote File " + remotePath + " at " + name);
                        addActivity(FSActivity::TypeError, "Failed to Delete " + remotePath + " " + name, local);
                        postJobEvent(16, "", 0);
                        return;
                    }
                    addActivity(FSActivity::TypeDelete, name + " (" + Nuvaro::Util::readableFileSize(remote, 2) + ")",
                                local);
                    db->FODeleteRecord(row.get());
                    deleted += 1;
                    return;
                }
                jobLog().information("Remote file changed since the last run, not deleting it on the server: " +
                                     remotePath);
            }
            if (caseTwin)
                leaveForCaseTwin(item, local);
            else
                queueDownload(item, local, local, row, pool);
            return;
        }

        Poco::File file(local);
        const Poco::Int64 localSize = static_cast<Poco::Int64>(file.getSize());
        const std::string conflictPath = FOConflictPath(local);
        if (!row) {
            // Identical only with the same size and second: a same-size file
            // of another time is another version, not to be overwritten.
            if (localSize == remote && DiskTimes::sameSecond(file.getLastModified().utcTime(), remoteTime(item), local))
                return;
            jobLog().error(
                "OfflineJobActivity:: No entry for Local (new?) and Remote Changed: Creating Conflict File: " +
                conflictPath + "Local File Size: " + std::to_string(localSize) +
                "Remote File Size: " + std::to_string(remote));
            addActivity(FSActivity::TypeConflict, local, local);
            conflicts += 1;
            queueDownload(item, local, conflictPath, row, pool);
            return;
        }
        const bool localSame = localUnchangedSinceRow(local, *row);
        const bool remoteSame = remoteUnchangedSinceRow(item, *row);
        if (localSame && remoteSame)
            return;
        if (localSame) {
            jobLog().trace("File Changed based on Remote Date Time:  " + std::to_string(remoteTime(item)) + " " +
                           AttributeManager::getLocalTimeStrFromUTCTimestamp(remoteTime(item)) + " DB: " +
                           std::to_string(row->modified) + " " +
                           AttributeManager::getLocalTimeStrFromUTCTimestamp(row->modified));
            queueDownload(item, local, local, row, pool);
            return;
        }
        if (remoteSame) {
            if (Poco::File(conflictPath).exists())
                jobLog().trace("OfflineJobActivity:: Skipping local file upload because conflict file exists: " +
                               conflictPath);
            return;
        }
        if (localSize == remote && DiskTimes::sameSecond(file.getLastModified().utcTime(), remoteTime(item), local)) {
            // Both sides changed to the same file (a local change that
            // reached the server after its row was written, or the version
            // a killed run brought down and did not record: written once
            // its folder is synced, as that run would have).
            row->size = remote;
            row->modified = remoteTime(item);
            updateObjectProps(local, *row, checkCrc);
            holdRows({FOPlacedRows::Folder(parentOf(local), row->name)},
                     [this, entry = *row]() mutable { return storeRow(entry); });
            return;
        }
        jobLog().error("OfflineJobActivity:: Local and Remote Changed: Creating Conflict File: " + conflictPath +
                       " Local File Size: " + std::to_string(localSize) + " Remote File Size: " +
                       std::to_string(remote) + " DB File Size: " + std::to_string(row->size));
        addActivity(FSActivity::TypeConflict, local, local);
        conflicts += 1;
        queueDownload(item, local, conflictPath, row, pool);
    } catch (...) {
        jobLog().error("Unhandled Exception Processing " + local);
    }
}

void OfflineJobActivity::queueDownload(Nuvaro::Record& item, const std::string& local, const std::string& target,
                                       const EntryPtr& row, FSSimulWorker* pool) {
    if (job.syncType == FOOfflineJobData::TYPE_BACKUP)
        return;
    if (target != local && !mayWriteConflictCopy(local, target))
        return;
    jobLog().debug("Downloading Remote File to " + target);
    const std::string parent = parentOf(local);
    if (!localFolderReady(parent)) {
        jobLog().error("FO Failed creating directory " + parent);
        addActivity(FSActivity::TypeError, "Failed to Create Folder " + parent, parent);
        postJobEvent(16, "", 0);
        return;
    }
    if (refusedByName(item, target))
        return;
    FOOfflineEntry entry = row ? *row
                               : FOOfflineEntry(local, FOOfflineEntry::TYPE_FILE, itemValue(item, "name"), parent, 0,
                                                0, job.localLinkPath, "", "");
    entry.size = remoteSize(item);
    entry.modified = remoteTime(item);
    ActiveThreadContext ctx;
    ctx.mode = ActiveThreadContext::MODE_DOWNLOAD;
    ctx.remotePath = itemValue(item, "path");
    ctx.localFile = local;
    ctx.chunked = true;
    ctx.entry = entry;
    ctx.fileName = itemValue(item, "name");
    ctx.tempPath = target;
    ctx.jobType = job.syncType;
    rememberTargetState(target);
    if (!pool->addJob(ctx))
        jobLog().error("Start Failed. Failed to Start Job: " + local);
}

FORefusedNames& OfflineJobActivity::refusedNames() {
    static FORefusedNames names;
    return names;
}

void OfflineJobActivity::forgetRefusalsNotListed() {
    const std::set<std::string> remembered = refusedNames().pathsOf(job.localLinkPath);
    if (remembered.empty())
        return;
    std::set<std::string> listed;
    for (const auto& listing : listingCache)
        for (const Nuvaro::Record& item : listing.second.items)
            if (!isRemoteFolder(item) && remembered.count(itemValue(item, "path")) != 0)
                listed.insert(itemValue(item, "path"));
    refusedNames().keepOnly(job.localLinkPath, listed);
}

bool OfflineJobActivity::refusedByName(const Nuvaro::Record& item, const std::string& target) {
    const std::string remotePath = itemValue(item, "path");
    const FORefusedNames::Version version{remoteSize(item), FOWholeSecond(remoteTime(item)), diskOf(target),
                                          target};
    if (refusedNames().refusedBefore(job.localLinkPath, remotePath, version)) {
        jobLog().debug("FO Not downloading " + remotePath + ": this disk refused its name at this version of it");
        return true;
    }
    // A name the disk holds already is no question.
    if (FOLocalKindOf(target) != FOLocalKind::Missing)
        return false;
    const int error = FOTryCreate(NuvaroConnector::temporaryNameFor(target));
    if (error == 0 || !FONameRefusedBy(error, target))
        return false; // any other failure is the download's to report
    nameRefused(remotePath, target, version, error);
    return true;
}

void OfflineJobActivity::nameRefused(const std::string& remotePath, const std::string& target,
                                     const FORefusedNames::Version& version, int error) {
    const bool isNew = refusedNames().remember(job.localLinkPath, remotePath, version);
    const std::string shown = Nuvaro::Util::escapedUtf8(remotePath);
    jobLog().error("FO This disk refuses the name " + Nuvaro::Util::escapedUtf8(target) + " (" +
                   std::strerror(error) + "), leaving the server file " + shown +
                   " on the server and not downloading it again until it changes there");
    addActivity(FSActivity::TypeError,
                "ERROR: This disk cannot hold the name of the server file " + shown + ", rename it on the server",
                target);
    if (!isNew)
        return;
    const std::string::size_type slash = target.rfind('/');
    consoleNotice("Network folder job " + job.localLinkPath + " <--> " + job.remotePath + ": the server file " +
                  shown + " is not downloaded, because the disk of " +
                  Nuvaro::Util::escapedUtf8(target.substr(0, slash)) + " cannot hold its name \"" +
                  Nuvaro::Util::escapedUtf8(target.substr(slash + 1)) +
                  "\" (a character this disk does not take, such as : or ?, or a name too long for it). The file "
                  "stays on the server as it is. To have it here, rename it on the server to a name this disk "
                  "takes; the job tries it again when it changes on the server or its folder is on another disk.");
}

std::string OfflineJobActivity::diskOf(const std::string& local) const {
    const std::string top = FORemoveEndingSlash(job.localLinkPath);
    // The nearest folder at or above the item's folder that was a mount
    // point at the start of the run, else the job folder.
    for (std::string folder = FORemoveEndingSlash(relativePath(top, parentOf(local)));;) {
        const auto found = startLayout.find(folder);
        const bool mountPoint = found != startLayout.end() && found->second.kind == FOLocalKind::Folder &&
                                found->second.mountPoint;
        if (mountPoint || folder.empty()) {
            const std::string disk = mountPoint ? found->second.identity : localDevice;
            // A file system without an id of its own is known only by the
            // job's mark in it.
            if (unmarkedFolders.count(folder) != 0 || (FONeedsMark(disk) && FOMarkOf(disk).empty()))
                return std::string();
            return disk;
        }
        const std::string::size_type slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
}

} // namespace Sync
} // namespace Nuvaro
