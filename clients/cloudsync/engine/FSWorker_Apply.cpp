// FSWorker: applying a server delta to the sync folder (doEndSync) and what
// it needs: placing staged downloads (copyToFile), conflict detection and
// conflict copies, local folders, the record's local properties and the two
// sort orders of records.
//
// How doEndSync keeps a stop, a failure or a kill harmless: nothing local is
// touched before the records loaded and the delta merged; deletions run
// deepest first, so a folder emptied by them can go; the placement journal is
// written before the first placement, and the status set is saved only after
// the records. A step that ends anywhere before that leaves the old status,
// and the next pass asks for the same delta: files already placed are then
// found identical, and those the server changed or deleted meanwhile are
// known from the journal as this client's placements, not local edits. A
// record that cannot be placed holds back only itself (FSWorker_HeldBack.cpp):
// the rest is placed and saved, the held change is remembered before the
// status set moves past it and tried again at the next pass.
// A power cut is harmless too: every file the step writes is on the disk
// before it takes its name (flushed, then renamed), and each folder the step
// placed into is synced once, just before the records of its sync folder
// are saved (syncPlacedFolders): no saved record names a version that a
// rename the disk lost would turn back into the old file, or into nothing.
// The same holds for the folders a killed step made: a folder this client
// has no record of yet, found there already, has its parent synced, and so
// has every folder above a file the journal shows the killed step placed.
// A folder that cannot be synced for its disk's failure fails that one
// sync folder's save, which is asked for again at the next pass; the other
// sync folders are saved and go on.
// The activity entries of the step are collected and written in one
// transaction when it ends, whichever way it ends (StepActivities): after
// the files they tell of are in place, so a kill may lose entries but no
// entry tells of a file that is not there.
// A local path is written or removed only when it lies inside the sync
// folder (localPathOf), and only through its folder reached at that moment
// without following a link (SyncFolderArea): nothing is ever created,
// written, renamed or removed through a link. A link on the way fails that
// one placement, which is held back and tried again (placeReached).

#include "FSWorker.h"

#include "AttributeManager.h"
#include "CloudPath.h"
#include "ConsoleNotice.h"
#include "DataSyncManager.h"
#include "DiskTimes.h"
#include "FSEntry.h"
#include "FSUtil.h"
#include "NameRules.h"
#include "NuvaroUtil.h"
#include "WorkerHelpers.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Nuvaro {
namespace Sync {

using Nuvaro::DataSync::DataSyncRecordPtr;
using Nuvaro::DataSync::DataSyncStore;

namespace {

const std::string& localFullPathOf(const DataSyncRecordPtr& record) {
    static const std::string none;
    const FSSyncRecord* fs = dynamic_cast<const FSSyncRecord*>(record.get());
    return fs ? fs->getLocalFullPath() : none;
}

using NameRules::nfc;

// Reads up to `size` bytes into `buffer`, fewer only at the end of the file;
// -1 on an error.
ssize_t readFully(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The staged file and the local file (open at `staged` and `local`, which
// this call closes) hold the same bytes, all of them read from one version
// of the local file (it did not change during the read). False when they
// differ and when either cannot be read as a file (-1; a link is never
// followed): the caller then keeps the local file as it is.
bool sameBytes(int staged, int local) {
    const int a = staged;
    const int b = local;
    bool same = false;
    struct stat infoA, infoB, after;
    if (b >= 0 && ::fstat(a, &infoA) == 0 && ::fstat(b, &infoB) == 0 && S_ISREG(infoA.st_mode) &&
        S_ISREG(infoB.st_mode) && infoA.st_size == infoB.st_size) {
        std::vector<char> bufferA(1 << 16), bufferB(1 << 16);
        for (;;) {
            const ssize_t readA = readFully(a, bufferA.data(), bufferA.size());
            const ssize_t readB = readFully(b, bufferB.data(), bufferB.size());
            if (readA < 0 || readA != readB ||
                std::memcmp(bufferA.data(), bufferB.data(), static_cast<std::size_t>(readA)) != 0)
                break;
            if (readA == 0) {
                same = ::fstat(b, &after) == 0 &&
                       Nuvaro::LocalFileVersion::of(after).sameAs(Nuvaro::LocalFileVersion::of(infoB));
                break;
            }
        }
    }
    if (b >= 0)
        ::close(b);
    if (a >= 0)
        ::close(a);
    return same;
}

// The staged server version of `record` and the local file at `local` (its
// place in the sync folder, reached without a link) hold the same bytes
// (sameBytes).
bool hasStagedBytes(const StagingArea& staging, const FSSyncRecord& record, const FolderPlace& local) {
    std::string stagedError, localError;
    return sameBytes(staging.place(record.getLocalFullPath()).openFile(stagedError), local.openFile(localError));
}

// The folder that holds `path` ("/a/b/c.txt" -> "/a/b").
std::string folderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The last name of `path` ("/a/b/c.txt" -> "c.txt").
std::string nameOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// ---- Sort orders ----

bool sortDirsByShallowFirst(const DataSyncRecordPtr& a, const DataSyncRecordPtr& b) {
    // std::string compares as unsigned bytes, a prefix before the longer path.
    return localFullPathOf(a) < localFullPathOf(b);
}

bool sortDirsByDeepestFirst(const DataSyncRecordPtr& a, const DataSyncRecordPtr& b) {
    return localFullPathOf(b) < localFullPathOf(a);
}

// ---- Paths ----

bool FSWorker::localPathOf(const FSSyncRecord& record, std::string& localPath) const {
    if (!CloudPath::isSoundRelativePath(record.getLocalFullPath())) {
        syncLog().error("FS Refusing record outside the sync folder: " + record.getFullPath() + " -> " +
                          Nuvaro::Util::displayableUtf8(record.getLocalFullPath()));
        return false;
    }
    localPath = syncPath + "/" + record.getLocalFullPath();
    return true;
}

bool FSWorker::placeReached(const FolderPlace& at, const std::string& localPath) {
    if (at.reached())
        return true;
    // The link is what the user is told about the change held back.
    if (!at.link().empty()) {
        pass.linksMet.emplace(at.link(), localPath);
        reportError("FS Refusing to write or remove through the link " + at.link() + ": " + localPath, localPath, "",
                    FSActivity::TypeError);
    } else {
        placementError("FS Cannot reach the folder of " + localPath + ": " + at.error());
    }
    return false;
}

std::string FSWorker::belowSyncFolder(const std::string& localPath) const {
    return localPath.size() > syncPath.size() ? localPath.substr(syncPath.size() + 1) : std::string();
}

void FSWorker::dropStaged(const FSSyncRecord& record) const {
    staging.place(record.getLocalFullPath()).removeFile();
}

// ---- doEndSync ----

bool FSWorker::doEndSync(const std::string& folder) {
    Poco::Logger& log = syncLog();
    log.trace(">>>> STEP 4. EndSync " + folder);
    // The step's activity entries go in one transaction when it ends.
    StepActivities::Scope activities(stepActivities, db.get());
    // The send list is asked for each item: its paths are taken once.
    SendListPaths::Scope sendListPaths(sendList);
    // What the step places is synced before this folder's save.
    struct Applying {
        std::string& folder;
        ~Applying() { folder.clear(); }
    } applying{applyingFolder};
    applyingFolder = folder;
    pass.unsavedFolders.erase(FSSyncDB::convertToLinuxPath(folder));
    try {
        DataSyncStore store;
        // The deletes and the placements read each folder once (or share the
        // reading of the folder's rounds) and keep the names current as they
        // go.
        FolderNamesScope names(*this);
        // What this step removes or replaces is decided from what is there
        // now: the downloads since the readings may have taken minutes.
        stepFolderNames->beginActingStep();
        if (!db->getDataStore(folder, hostname, store, stop)) {
            log.error("EndSync: the records of " + folder + " did not load; nothing of the delta is applied");
            return false;
        }
        ApplyCounts counts;
        counts.uploaded = uploadedThisPass.size();
        HeldBackChanges::Records held;
        // The delta's items as the records held them, for
        // recordedServerVersion: the merge puts the delta's records in their
        // place.
        struct Forget {
            std::map<Poco::UUID, FSSyncRecordPtr>& stored;
            ~Forget() { stored.clear(); }
        } forgetStored{storedBeforeMerge};
        for (const auto& change : pass.serverChanges)
            if (FSSyncRecordPtr stored = boost::dynamic_pointer_cast<FSSyncRecord>(store.getRecord(change->getId())))
                storedBeforeMerge[stored->getId()] = stored;
        if (!mergeDelta(store))
            return false;
        loadUnsavedPlacements(folder);
        if (!writePlacementJournal(folder))
            return false;

        std::sort(pass.serverChanges.begin(), pass.serverChanges.end(), sortDirsByDeepestFirst);
        {
            // The note of conflict copies is read once for the step (the
            // deletes ask it of the copies in a removed folder) and the
            // copies the placements make are noted in one write.
            ConflictCopies::Scope notingCopies(conflictCopies);
            doEndSyncDeleteFiles(counts.removed, store, held);

            const std::size_t count = pass.serverChanges.size();
            postEvent(10, "Processing Changes", static_cast<int>(count));
            const std::set<std::string> removalsHeld = placesOfHeldRemovals(folder, held);
            for (std::size_t i = 0; i < count; ++i) {
                if (stop.load())
                    return false;
                // A record that cannot be placed holds back only itself.
                FailureCapture capture(*this);
                const std::size_t decided = counts.uploadsDecided.size();
                if (waitsForHeldRemoval(i, removalsHeld) || !applyRecord(i, count, counts)) {
                    counts.uploadsDecided.resize(decided);
                    holdBack(i, store, capture.report(), held);
                }
            }
        }
        for (const Poco::UUID& id : counts.editsKept)
            store.forgetChange(id);

        std::string summary;
        if (counts.changed > 0)
            summary += decimal(counts.changed) + " changed ";
        if (counts.conflicts > 0)
            summary += decimal(counts.conflicts) + " conflicts ";
        if (counts.removed > 0)
            summary += decimal(counts.removed) + " removed ";
        if (counts.uploaded > 0)
            summary += decimal(static_cast<Poco::Int64>(counts.uploaded)) + " uploaded ";
        if (!summary.empty())
            postEvent(4, summary, 0);
        if (stop.load())
            return false;

        removeUnclaimedPlacements();
        if (!rememberHeldBack(folder, held))
            return false;
        if (!saveApplied(folder, store))
            return false;
        for (const auto& upload : counts.uploadsDecided)
            landedUploads.forget(upload.first, upload.second);
        settleHeldBack(folder, held);
        settlePlacementJournal(folder);
        pass.dropDelta();
        // The staged files of held-back changes stay for their next try.
        if (heldBack.of(folder).empty())
            removeStagingTree(folder);
        postEvent(16, "", 0);
        return true;
    } catch (...) {
        const std::string text = exceptionText();
        log.error(exceptionLine("doEndSync", ""));
        reportError(text.empty() ? std::string("EndSync: Unknown Exception ") : "EndSync: Exception " + text, "", "",
                    FSActivity::TypeError);
        flags.loggedIn = false;
        return false;
    }
}

bool FSWorker::mergeDelta(DataSyncStore& store) {
    Nuvaro::DataSync::DataSyncManager manager;
    Nuvaro::DataSync::RemoteWinsSyncStrategy strategy;
    Nuvaro::DataSync::DataSyncStats stats;
    if (manager.applyDeltaRecordSet(store, Nuvaro::DataSync::DataSyncStatusSet(pass.localStatus),
                                    Nuvaro::DataSync::DataSyncStatusSet(pass.remoteStatus), pass.remotePeer, strategy,
                                    pass.serverChanges, stats))
        return true;
    syncLog().error("Failed to apply DeltaRecord Set, Potential Conflict");
    logActivity(FSActivity::TypeError, "Failed to apply DeltaRecord Set, potential conflict", "", "");
    postEvent(16, "", 0);
    return false;
}

bool FSWorker::applyRecord(std::size_t index, std::size_t count, ApplyCounts& counts) {
    FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(pass.serverChanges[index]);
    if (!record)
        return true;
    syncLog().trace("ES: Processing  " + decimal(static_cast<Poco::Int64>(index)) + " " + record->getLocalFullPath());
    putSyncStatus("Processing: (" + decimal(static_cast<Poco::Int64>(index + 1)) + "/" +
                  decimal(static_cast<Poco::Int64>(count)) + ") " + record->getName());
    postEvent(11, "", static_cast<int>(index + 1));

    // Any new server version of a path this computer uploaded in an earlier
    // pass decides that upload (a removal or a folder too): the entry goes
    // with the step's save.
    const std::string serverPath = FSSyncDB::convertToLinuxPath(record->getFullPath());
    const std::optional<LandedUploads::Upload> ownUpload = landedUploads.of(serverPath);
    if (ownUpload && !recordedServerVersion(*record))
        counts.uploadsDecided.emplace_back(serverPath, ownUpload->serial);

    // Items without a local counterpart, and deletions (done before).
    if (record->getFlags() == "SKIP" || record->getIsDeleted() == 1)
        return true;
    std::string localPath;
    if (!localPathOf(*record, localPath))
        return true;

    if (record->getType() == FSTypeFolder) {
        if (uploadedThisPass.erase(serverPath)) {
            syncLog().debug("Folder Recently Uploaded: Skip Creating local Folder " + record->getLocalFullPath());
            return true;
        }
        if (recordedServerVersion(*record)) {
            syncLog().debug("FS Server version already synced, local folder left as it is: " +
                            record->getLocalFullPath());
            return true;
        }
        return processDirectoryRecord(record, localPath);
    }

    const bool uploadedHere = uploadedThisPass.contains(serverPath);
    if (!uploadedHere) {
        if (const FSSyncRecordPtr stored = recordedServerVersion(*record)) {
            // Nothing of the server's is new, not even its folder is made
            // again; the record saved keeps what the stored one noted of the
            // local file.
            syncLog().debug("FS Server version already synced, local file left as it is: " +
                            record->getLocalFullPath());
            record->setModified(stored->getModified());
            record->setFileCRC(stored->getFileCRC());
            record->setFileModTime(stored->getFileModTime());
            dropStaged(*record);
            return true;
        }
    }
    if (!createFilePathIfNeeded(folderOf(localPath)))
        return false;
    const bool addActivity = count - index <= 1999;
    if (!uploadedHere)
        return applyFileRecord(record, localPath, addActivity, counts,
                               ownUpload && savedBeforeOwnUploadLanded(*record, localPath, *ownUpload));
    if (!isEchoOfUpload(*record, localPath)) {
        // Uploaded in this pass, but the server holds another version: a
        // second computer saved the file meanwhile (its upload landed after
        // ours). The user's file stays; the other version goes beside it.
        syncLog().debug("FS File Conflict bcos the server's version is not the one uploaded " +
                        record->getLocalFullPath());
        uploadedThisPass.erase(serverPath);
        return applyFileRecord(record, localPath, addActivity, counts, true);
    }
    // The delta only echoes what this client uploaded in this pass. The
    // record takes the version that went up: when the file changed after its
    // last byte was sent, the next scan finds the newer file as a change of
    // this device and sends it (no conflict copy).
    // The upload is kept for the passes after this one: another computer's
    // upload may still land over it (savedBeforeOwnUploadLanded).
    syncLog().debug("FS Recently Updated: Skip Creating Conflict File " + record->getLocalFullPath());
    dropStaged(*record);
    const UploadedPaths::Sent sent = uploadedThisPass.sent(serverPath);
    recordLocalVersion(localPath, record, sent.version);
    landedUploads.note(serverPath, sent.version, sent.landed);
    uploadedThisPass.erase(serverPath);
    return true;
}

bool FSWorker::isEchoOfUpload(const FSSyncRecord& record, const std::string& localPath) const {
    return isVersionSent(record, localPath,
                         uploadedThisPass.versionSent(FSSyncDB::convertToLinuxPath(record.getFullPath())));
}

bool FSWorker::isVersionSent(const FSSyncRecord& record, const std::string& localPath,
                             const LocalFileVersion& sent) const {
    // The upload's date is the version's modification second; the server
    // keeps whole seconds.
    if (!sent.known || record.getSize() != sent.size ||
        wholeSecondOf(record.getModified()) != wholeSecondOf(sent.modifiedSecond().utcTime()))
        return false;
    if (record.getFileCRC().empty())
        return true;
    std::string crc;
    if (!AttributeManager::checksumOfVersion(localPath, sent, sent.size, crc))
        return true;
    return crc == record.getFileCRC();
}

bool FSWorker::savedBeforeOwnUploadLanded(const FSSyncRecord& record, const std::string& localPath,
                                          const LandedUploads::Upload& upload) const {
    // A version saved elsewhere after ours came down there is later than our
    // landing (barring a clock far off); one saved before it was made
    // without ours, whatever came of it on the server since.
    if (isVersionSent(record, localPath, upload.sent) ||
        wholeSecondOf(record.getModified()) > wholeSecondOf(upload.landed.utcTime()))
        return false;
    syncLog().debug("FS File Conflict bcos the server's version was saved before this computer's upload of it landed " +
                    record.getLocalFullPath());
    return true;
}

FSSyncRecordPtr FSWorker::recordedServerVersion(const FSSyncRecord& record) {
    if (record.getIsDeleted() == 1)
        return FSSyncRecordPtr();
    const auto found = storedBeforeMerge.find(record.getId());
    const FSSyncRecordPtr stored = found != storedBeforeMerge.end() ? found->second : FSSyncRecordPtr();
    if (!stored || stored->getIsDeleted() == 1 || stored->getFlags() == "SKIP" ||
        FSSyncDB::convertToLinuxPath(stored->getFullPath()) != FSSyncDB::convertToLinuxPath(record.getFullPath()) ||
        stored->getType() != record.getType() || stored->getUpdatedVersion() != record.getUpdatedVersion() ||
        stored->getUpdatedPeer() != record.getUpdatedPeer() ||
        stored->getCreatedVersion() != record.getCreatedVersion() || stored->getSize() != record.getSize() ||
        wholeSecondOf(stored->getModified()) != wholeSecondOf(record.getModified()))
        return FSSyncRecordPtr();
    return stored;
}

bool FSWorker::takeLocalCopy(FSSyncRecordPtr& record, const std::string& localPath) {
    const auto found = pass.localCopiesTaken.find(FSSyncDB::convertToLinuxPath(record->getFullPath()));
    if (found == pass.localCopiesTaken.end())
        return false;
    const LocalCopyTaken& taken = found->second;
    struct stat info;
    const LocalFileState now = LocalFileState::of(lookAtNamed(record->getLocalFullPath(), info), info);
    if (!now.exists || !S_ISREG(now.mode) || !now.version.sameAs(taken.version)) {
        syncLog().debug("FS Local file changed since it was taken for the server's version " +
                        record->getLocalFullPath());
        return false;
    }
    syncLog().debug("FS Local file is the server's version, left as it is: " + record->getLocalFullPath());
    // Proven by the checksum, the bytes are the server's whatever the
    // file's time.
    takeLocalVersion(record, localPath, taken.version, taken.checksum, !taken.checksum.empty() && taken.timeSettled);
    return true;
}

void FSWorker::takeLocalVersion(FSSyncRecordPtr& record, const std::string& localPath,
                                const LocalFileVersion& version, const std::string& checksum, bool takeTime) {
    dropStaged(*record);
    recordLocalVersion(localPath, record, version, checksum);
    // The record takes the file's time as a scan would (the same bytes at
    // another time are no change), so that the file stays unchanged for the
    // rules that compare times.
    if (takeTime)
        record->setModified(version.modified().utcTime());
}

bool FSWorker::applyFileRecord(FSSyncRecordPtr& record, const std::string& localPath, bool addActivity,
                               ApplyCounts& counts, bool neverReplace) {
    // No download was made for a local file that already is the server's
    // version: there is nothing to place, and nothing to put beside it.
    if (takeLocalCopy(record, localPath))
        return true;
    // The local file is looked at in its folder reached now, never through
    // a link: a link on the way holds the change back.
    const FolderPlace at = syncArea.place(record->getLocalFullPath());
    if (!placeReached(at, localPath))
        return false;
    // Taken before the check, so that a save at any moment after it is seen
    // before the replacement.
    const Poco::Timestamp lookedAt;
    const LocalFileState seen = stateAt(at, localPath);
    bool identical = false;
    bool conflicted = isConflictedFile(record, localPath, identical, &at);
    if (!conflicted && neverReplace && seen.exists) {
        conflicted = true;
        identical = seen.version.size == record->getSize() && hasStagedBytes(staging, *record, at);
    }
    if (conflicted && !identical) {
        if (!copyToConflictFile(record, localPath))
            return false;
        ++counts.conflicts;
        keepEditBesideConflictCopy(*record, localPath, counts);
        return true;
    }
    if (conflicted && identical &&
        !DiskTimes::sameSecond(seen.version.modified().utcTime(), record->getModified(), localPath)) {
        // The server's bytes at another second (the same content saved on
        // both sides): the local file stays as it is, no conflict copy, and
        // the record takes the server's version with the file's own time,
        // so that nothing of it goes up again. A file that changed since it
        // was looked at, or whose time is too recent to tell a later write,
        // leaves the server's time: the next scan then finds it changed and
        // sends it.
        syncLog().debug("FS Local file has the server's bytes, left as it is: " + record->getLocalFullPath());
        const LocalFileState now = stateAt(at, localPath);
        const bool settled = now.exists && S_ISREG(now.mode) && now.sameAs(seen) &&
                             AttributeManager::settledTime(seen.version.modified(), lookedAt);
        if (settled)
            takeLocalVersion(record, localPath, seen.version, std::string(), true);
        else
            dropStaged(*record);
        return true;
    }
    Nuvaro::RecordList checks = changeCheckSettings();
    if (conflicted && !AttributeManager::advancedSizeChecks(checks)) {
        syncLog().trace("FS : Skipping copy from cache because file already exists in sync folder. " +
                          record->getLocalFullPath());
        dropStaged(*record);
        updateObjectProps(localPath, record);
        return true;
    }
    switch (copyToFile(record, localPath, addActivity, seen)) {
    case Placement::Failed:
        return false;
    case Placement::UserSaved:
        // The record keeps the server's version: the next scan finds the
        // user's file changed and sends it.
        ++counts.conflicts;
        keepEditBesideConflictCopy(*record, localPath, counts);
        return true;
    case Placement::Placed:
        break;
    }
    updateObjectProps(localPath, record);
    ++counts.changed;
    return true;
}

void FSWorker::keepEditBesideConflictCopy(const FSSyncRecord& record, const std::string& localPath,
                                          ApplyCounts& counts) {
    // A folder holding the name is no edit of the file: the record of the
    // server's file is saved, and the scan holds the folder beside its copy.
    // Neither is a case twin the name reaches: the name itself is not there.
    struct stat info;
    if (!lookAtNamed(record.getLocalFullPath(), info) ||
        (S_ISLNK(info.st_mode) && ::stat(localPath.c_str(), &info) != 0) || S_ISDIR(info.st_mode))
        return;
    const LocalFileVersion now = LocalFileVersion::of(info);
    if (now.size != record.getSize() ||
        !DiskTimes::sameSecond(now.modified().utcTime(), record.getModified(), localPath))
        return;
    syncLog().debug("FS Local edit has the size and time of the server's version beside it, its record stays as it "
                    "was: " +
                    record.getLocalFullPath());
    counts.editsKept.push_back(record.getId());
}

bool FSWorker::saveApplied(const std::string& folder, DataSyncStore& store) {
    std::string error;
    if (!syncPlacedFolders(folder, error)) {
        syncLog().error(error);
        reportError("EndSync: Failed syncing the folders of " + folder + ", the changes are asked for again", folder,
                    "", FSActivity::TypeError);
        pass.unsavedFolders.insert(FSSyncDB::convertToLinuxPath(folder));
        return false;
    }
    int written = 0;
    if (!db->saveDataStore(folder, store, written)) {
        reportError("EndSync: Failed saving the sync records of " + folder + ", the changes are asked for again",
                    folder, "", FSActivity::TypeError);
        return false;
    }
    if (!db->setStatusSet(folder, pass.remoteStatus)) {
        reportError("EndSync: Failed saving the sync status of " + folder + ", the changes are asked for again",
                    folder, "", FSActivity::TypeError);
        return false;
    }
    stepActivities.flush(db.get());
    db->activityDeleteAllErrors(FSActivity::TypeError);
    return true;
}

void FSWorker::placedIn(const std::string& localPath, bool there) {
    std::string& entry = placedFolders[applyingFolder][belowSyncFolder(folderOf(localPath))];
    if (there)
        entry = nameOf(localPath);
}

void FSWorker::placedInOnTheWay(const std::string& folder, const std::string& relative) {
    std::map<std::string, std::string>& folders = placedFolders[folder];
    for (std::string path = relative; !path.empty();) {
        const std::string::size_type slash = path.rfind('/');
        folders[path.substr(0, slash == std::string::npos ? 0 : slash)] = nameOf(path);
        path.resize(slash == std::string::npos ? 0 : slash);
    }
}

bool FSWorker::syncPlacedFolders(const std::string& folder, std::string& error) {
    bool synced = true;
    // One flush of a disk serves every folder of it that cannot be read.
    Nuvaro::Util::DiskFlushes flushes;
    const auto found = placedFolders.find(folder);
    if (found != placedFolders.end()) {
        std::map<std::string, std::string>& folders = found->second;
        for (auto next = folders.begin(); next != folders.end();) {
            const FolderPlace at = syncArea.folder(next->first);
            std::string why;
            const Nuvaro::Util::FolderSync outcome =
                at.reached() ? Nuvaro::Util::syncFolderEntries(at.folder(), at.path(), why, flushes, next->second)
                             : Nuvaro::Util::FolderSync::Synced;
            if (outcome == Nuvaro::Util::FolderSync::Failed) {
                if (synced)
                    error = why;
                synced = false;
                ++next;
                continue;
            }
            if (outcome == Nuvaro::Util::FolderSync::Synced)
                unsyncableFoldersTold.forget(at.path());
            else
                tellUnsyncableFolder(at.path(), why, outcome == Nuvaro::Util::FolderSync::WholeDisk);
            next = folders.erase(next);
        }
        if (folders.empty())
            placedFolders.erase(found);
    }
    return synced;
}

void FSWorker::tellUnsyncableFolder(const std::string& path, const std::string& reason, bool throughDisk) {
    const std::string line = unsyncableFolderLine(reason, throughDisk, "what the client places in it");
    if (!unsyncableFoldersTold.first(path, line))
        return;
    syncLog().warning(line);
    consoleNotice(line);
}

void FSWorker::removeStagingTree(const std::string& folder) {
    const std::string relative = CloudPath::translateToLocalPath(setting("profile"), folder, setting("networkfoldername"),
                                                                 teamFolderName, teamFolderAccount, false);
    // An empty translation would name the whole staging folder.
    if (!CloudPath::isSoundRelativePath(relative))
        return;
    std::string error;
    if (!staging.removeTree(relative, error)) {
        syncLog().debug("Ignoring Failure Removing Local Cache Path after Sync: " + staging.pathOf(relative));
        if (!error.empty())
            syncLog().debug(error);
    }
}

// ---- Placing files ----

FSWorker::LocalFileState FSWorker::LocalFileState::of(const std::string& path) {
    struct stat info;
    return of(::lstat(path.c_str(), &info) == 0, info);
}

FSWorker::LocalFileState FSWorker::LocalFileState::at(const FolderPlace& place) {
    struct stat info;
    return of(place.look(info), info);
}

FSWorker::LocalFileState FSWorker::stateAt(const FolderPlace& place, const std::string& localPath) {
    const LocalFileState state = LocalFileState::at(place);
    if (state.exists && reachOf(localPath, place) == FolderNames::Reach::Nothing)
        return LocalFileState();
    return state;
}

FSWorker::LocalFileState FSWorker::LocalFileState::of(bool exists, const struct stat& info) {
    LocalFileState state;
    if (!exists)
        return state;
    state.exists = true;
    state.version = LocalFileVersion::of(info);
    state.mode = info.st_mode;
    return state;
}

bool FSWorker::LocalFileState::sameAs(const LocalFileState& other) const {
    if (exists != other.exists)
        return false;
    return !exists || version.sameAs(other.version);
}

FSWorker::Placement FSWorker::copyToFile(FSSyncRecordPtr& record, const std::string& localPath, bool addActivity,
                                         const LocalFileState& seen) {
    Poco::Logger& log = syncLog();
    const std::string& relative = record->getLocalFullPath();
    std::string expected;
    if (!localPathOf(*record, expected) || expected != localPath) {
        placementError("FS Refusing to write outside the record's place: " + localPath);
        return Placement::Failed;
    }
    const Poco::Timestamp modified = AttributeManager::getUTCTimestamp(record->getModified());
    // The server's file is made ready before the local file is looked at
    // again, just before it is replaced: the staged file itself when it lies
    // on the sync folder's file system (it is then renamed into place, never
    // written twice), else a copy in a temporary file of its own beside the
    // local file. It gets the replaced file's permissions and the record's
    // attributes and time through its descriptor, before it takes the
    // file's name. The staged file is reached by its folder, opened from the
    // data folder down at this moment without following any link
    // (StagingArea); the local file's folder likewise from the sync folder
    // down, at the moment of each write there (SyncFolderArea). Either
    // swapped for a link fails the placement, which then waits, and nothing
    // the link leads to is read, written or moved.
    if (beforePlacementForTesting)
        beforePlacementForTesting(localPath);
    const StagingArea::Place staged = staging.place(relative);
    const bool moveStaged = !placeByCopyForTesting && staged.onDeviceOf(folderOf(localPath));
    mode_t mode = seen.exists && S_ISREG(seen.mode) ? seen.mode & 07777 : usualNewFileMode();
    if (AttributeManager::executable(record->getAttribs()))
        mode = executableMode(mode);
    // Just before the rename: still the file the conflict check saw, or the
    // user saved meanwhile.
    bool saved = false;
    auto unchanged = [&](const FolderPlace& target) {
        saved = !stateAt(target, localPath).sameAs(seen);
        return !saved;
    };
    std::string error;
    bool copied = false;
    if (moveStaged) {
        if (staged.readyToMove(mode, modified, error)) {
            const FolderPlace target = syncArea.place(relative);
            if (!placeReached(target, localPath))
                return Placement::Failed;
            copied = unchanged(target) && staged.moveTo(target, error);
        }
    } else {
        const int source = staged.openFile(error);
        if (source >= 0) {
            copied = syncArea.writeThroughTemporary(relative, source, staged.path(), mode, modified, unchanged,
                                                    error) == SyncFolderArea::Written::Done;
            ::close(source);
        }
    }
    if (saved) {
        // The staged file stays: the conflict copy is made from it.
        log.warning("FS File Conflict bcos the file changed while the server's copy was placed " + relative);
        return copyToConflictFile(record, localPath) ? Placement::UserSaved : Placement::Failed;
    }
    if (!copied) {
        // A staged file that could not be placed stays for the next pass.
        placementError("FS Unknown Exception copying " + relative + " " + error);
        reportError("Error copying file : " + error, relative, "", FSActivity::TypeError);
        return Placement::Failed;
    }
    noteAdded(localPath);
    placedIn(localPath);
    log.trace("FS :copying To " + relative + " OK ");

    // A copy leaves the staged file behind; a rename moved it.
    if (!moveStaged && !staged.removeFile())
        log.error("FS Unknown Exception deleting " + staged.path());

    if (addActivity)
        logActivity(FSActivity::TypeDownload,
                    record->getName() + " (" + Nuvaro::Util::readableFileSize(record->getSize(), 2) + ")", relative,
                    record->getFriendlyName());
    return Placement::Placed;
}

bool FSWorker::isConflictedFile(FSSyncRecordPtr& record, const std::string& localPath, bool& identical,
                                const FolderPlace* at) {
    Poco::Logger& log = syncLog();
    const std::string& relative = record->getLocalFullPath();
    FolderPlace own;
    if (!at) {
        own = syncArea.place(relative);
        at = &own;
    }
    if (!at->reached() && !at->missing()) {
        log.warning("FS File Conflict bcos the local file cannot be looked at " + relative + ": " + at->error());
        return true;
    }
    struct stat entry;
    if (!at->look(entry)) {
        // Nothing under these bytes; the same name in another Unicode form
        // would be a twin the server's file must not be placed beside.
        if (nameExists(localPath, at)) {
            log.error("Creating Conflict file becos FS File with case conflict found : " + relative);
            return true;
        }
        return false;
    }
    switch (reachOf(localPath, *at)) {
    case FolderNames::Reach::Name:
        break;
    case FolderNames::Reach::Twin:
        // What answered is a twin under other letter case (the folder
        // ignores it): another file, which the server's must not replace.
        log.error("Creating Conflict file becos FS File with case conflict found : " + relative);
        return true;
    case FolderNames::Reach::Nothing:
        // The disk's memory of an entry this step removed a moment ago
        // under another letter case (the server renamed report.txt to
        // Report.txt): nothing is there.
        if (nameExists(localPath, at)) {
            log.error("Creating Conflict file becos FS File with case conflict found : " + relative);
            return true;
        }
        return false;
    }
    if (S_ISLNK(entry.st_mode)) {
        // The user's link stays a link, and what it leads to is never
        // written: the server's file goes beside it.
        log.warning("FS File Conflict bcos a link holds the name " + relative);
        return true;
    }
    struct stat info;
    if (::fstatat(at->folder(), at->name().c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
        // A folder, a dangling link or a special file holds the name: it
        // stays, the server's file goes beside it.
        log.warning("FS File Conflict bcos a local item that is no file holds the name " + relative);
        return true;
    }
    const Poco::Int64 size = static_cast<Poco::Int64>(info.st_size);
    const Poco::Int64 modified = utcModified(info);
    Nuvaro::RecordList checks = changeCheckSettings();
    const LocalEdit edit = localEditAt(*record, size, modified);
    if (AttributeManager::sameFileAsRecord(checks, *record, localPath, size, modified)) {
        // The server's size and second. For a file unchanged since its last
        // sync that is the server's version (no download was made for it);
        // an edit waiting here may have them by chance, and only its bytes
        // tell (the download step staged the server's version).
        if (edit == LocalEdit::None || hasStagedBytes(staging, *record, *at)) {
            identical = true;
            return true;
        }
        log.debug("FS File Conflict bcos File is different from the server's version of the same size and time " +
                  relative);
        return true;
    }

    log.debug("FS Check for Conflict : " + relative);
    // A conflict, unless both sides saved the same bytes (at other seconds,
    // or the server's checksum is not ours): then there is nothing to keep
    // beside the local file.
    auto conflictUnlessSameBytes = [&]() {
        if (size == record->getSize() && hasStagedBytes(staging, *record, *at)) {
            log.debug("FS No File Conflict, the local file has the bytes of the server's version " + relative);
            identical = true;
        }
        return true;
    };
    switch (edit) {
    case LocalEdit::NoRecord:
        log.debug("FS File Conflict bcos we couldn't find record for " + relative);
        return conflictUnlessSameBytes();
    case LocalEdit::Changed:
        log.debug("FS File Conflict bcos File is different " + relative);
        return conflictUnlessSameBytes();
    case LocalEdit::InSendList:
        log.debug("FS File Conflict bcos File is already in our send list " + relative);
        return conflictUnlessSameBytes();
    case LocalEdit::None:
        break;
    }
    if (::faccessat(at->folder(), at->name().c_str(), W_OK, 0) != 0)
        return conflictUnlessSameBytes();
    // The replacement is a rename inside the folder.
    if (::faccessat(at->folder(), ".", W_OK, 0) != 0) {
        log.warning("FS File Conflict bcos we cannot replace " + relative);
        return conflictUnlessSameBytes();
    }
    log.debug("FS Update existing file for " + relative);
    return false;
}

FSWorker::LocalEdit FSWorker::localEditAt(const FSSyncRecord& record, Poco::Int64 size, Poco::Int64 modified) {
    FSSyncRecordPtr stored = lastSyncedVersionOf(record);
    // A file this client placed in a step killed before it saved the records
    // counts as unchanged since that version.
    const bool placedHere = placedByUnsavedStep(record.getFullPath(), size, modified);
    if (!stored && !placedHere)
        return LocalEdit::NoRecord;
    Nuvaro::RecordList checks = changeCheckSettings();
    const std::string localPath = syncPath + "/" + record.getLocalFullPath();
    if (!placedHere && !AttributeManager::sameFileAsRecord(checks, *stored, localPath, size, modified))
        return LocalEdit::Changed;
    // Last: the send list is walked whole. (The scan finds a file whose
    // record it took out new; exactly that record's version, it is none of
    // the user's changes.)
    if (!(stored && stored->getIsDeleted() == 1) && inSendList(record.getLocalFullPath(), false))
        return LocalEdit::InSendList;
    return LocalEdit::None;
}

bool FSWorker::inSendList(const std::string& path, bool byParent) {
    if (!(byParent ? sendList.holdsChildOf(path) : sendList.holds(path)))
        return false;
    syncLog().debug("FS inSendList : " + path);
    return true;
}

bool FSWorker::copyToConflictFile(FSSyncRecordPtr& record, const std::string& localPath) {
    try {
        std::string expected;
        if (!localPathOf(*record, expected) || expected != localPath) {
            placementError("FS Refusing to write outside the record's place: " + localPath);
            return false;
        }
        const std::string folder = folderOf(localPath);
        const std::string fileName = Poco::Path(localPath).getFileName();
        const std::string device = getValidFriendlyName(record->getFriendlyName());
        const std::string copyName = freeConflictCopyName(folder, fileName, device);
        const std::string copyPath = folder + "/" + copyName;
        if (copyName.empty()) {
            placementError("FS Failed creating conflict file, no free name for a copy of " + localPath);
            reportError("Failed Creating Conflict File: no free name", localPath, "", FSActivity::TypeError);
            return false;
        }

        // The copy is made first: an older copy goes only once the new one
        // is in place. It is written and renamed in the folder reached
        // without a link at each of those moments (SyncFolderArea), never
        // over an item that took its name meanwhile.
        const Poco::Timestamp modified = AttributeManager::getUTCTimestamp(record->getModified());
        std::string error;
        const StagingArea::Place staged = staging.place(record->getLocalFullPath());
        const std::string copyRelative = belowSyncFolder(copyPath);
        const int source = staged.openFile(error);
        const bool copied =
            source >= 0 && syncArea.writeThroughTemporary(copyRelative, source, staged.path(), usualNewFileMode(),
                                                          modified, nullptr, error, false) ==
                               SyncFolderArea::Written::Done;
        if (source >= 0)
            ::close(source);
        if (!copied) {
            placementError("FS Failed creating conflict file " + copyPath + " " + error);
            reportError("Failed Creating Conflict File: " + error, copyPath, "", FSActivity::TypeError);
            return false;
        }
        noteAdded(copyPath);
        placedIn(copyPath);
        dropStaged(*record);

        removeOlderConflictCopies(folder, fileName, device, copyName);
        rememberConflictCopy(copyRelative);
        logActivity(FSActivity::TypeConflict,
                    "File Conflict found " + record->getLocalFullPath() + " (" +
                        Nuvaro::Util::readableFileSize(record->getSize(), 2) + ")" + " double-click to resolve conflict",
                    record->getLocalFullPath(), record->getFriendlyName());
        return true;
    } catch (...) {
        placementError("FS Unknown Exception creating conflict file " + record->getFullPath());
        reportError("Failed Unknown Exception Creating Conflict File ", record->getFullPath(), "",
                    FSActivity::TypeError);
        return false;
    }
}

void FSWorker::removeOlderConflictCopies(const std::string& folder, const std::string& fileName,
                                         const std::string& device, const std::string& newCopy) {
    try {
        // Looked at and removed in the folder reached without a link now.
        // The names are the step's reading of the folder, kept current with
        // what the step placed and removed (every copy this client made
        // before the step was there when it was read), else the folder is
        // listed now.
        const std::string folderRelative = belowSyncFolder(folder);
        const FolderPlace at = syncArea.folder(folderRelative);
        if (!at.reached())
            return;
        const std::string nfcFileName = nfc(fileName);
        std::vector<std::string> names;
        if (!stepFolderNames || !stepFolderNames->conflictCopiesOf(folder, nfcFileName, device, names)) {
            if (!at.list(names))
                return;
            ++folderReadings;
        }
        for (const std::string& name : names) {
            if (name == newCopy || !NameRules::isConflictCopyOf(nfc(name), nfcFileName, device))
                continue;
            const std::string older = folder + "/" + name;
            struct stat info;
            if (::fstatat(at.folder(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
                olderCopyAsPlaced(folderRelative.empty() ? name : folderRelative + "/" + name, info) &&
                ::unlinkat(at.folder(), name.c_str(), 0) == 0) {
                noteRemoved(older);
                syncLog().debug("FS Removed Existing Conflict File: " + older);
            }
        }
    } catch (...) {
        // The new copy is in place; an older one left behind is only clutter.
    }
}

bool FSWorker::olderCopyAsPlaced(const std::string& relative, const struct stat& info) {
    const std::string path = syncArea.pathOf(relative);
    switch (conflictCopies.verdict(relative, info)) {
    case ConflictCopies::Verdict::AsPlaced:
        return true;
    case ConflictCopies::Verdict::Changed:
        syncLog().information("FS Kept Existing Conflict File, changed since it was made: " + path);
        return false;
    case ConflictCopies::Verdict::NotNoted:
    case ConflictCopies::Verdict::NoteUnusable:
        break;
    }
    syncLog().debug("FS Kept Existing Conflict File, not known as made here unchanged: " + path);
    return false;
}

std::string FSWorker::freeConflictCopyName(const std::string& folder, const std::string& fileName,
                                           const std::string& device) {
    const Poco::Timestamp now = conflictCopyClock ? conflictCopyClock() : Poco::Timestamp();
    for (int later = 0; later < 3600; ++later) {
        const Poco::LocalDateTime stamp{Poco::DateTime(now + Poco::Timespan(later, 0))};
        const std::string name =
            NameRules::conflictCopyName(fileName, device, Poco::DateTimeFormatter::format(stamp, "%Y-%m-%d-%H-%M-%S"));
        struct stat info;
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT && !nameExists(path))
            return name;
    }
    return std::string();
}

void FSWorker::rememberConflictCopy(const std::string& relative) {
    struct stat info;
    if (syncArea.place(relative).look(info) && S_ISREG(info.st_mode))
        conflictCopies.remember(relative, info);
}

// ---- Local folders ----

bool FSWorker::createFilePathIfNeeded(const std::string& path) {
    Poco::Logger& log = syncLog();
    const bool belowSyncPath = path.compare(0, syncPath.size() + 1, syncPath + "/") == 0 &&
                               CloudPath::isSoundRelativePath(path.substr(syncPath.size() + 1));
    if (path != syncPath && !belowSyncPath) {
        placementError("FS Refusing path outside the sync folder: " + path);
        return false;
    }
    // Each folder is made in the one above it, reached without a link, and
    // each one that was there is checked by name (folderIsNamedAt): on a
    // disk that ignores letter case "docs" reaches the user's "Docs", and
    // what goes into docs would land among Docs' files. The disk cannot
    // hold both folders: the change waits, held back with the reason.
    std::vector<std::string> made;
    const FolderPlace at = syncArea.folder(belowSyncFolder(path), true, &made);
    // Each folder made is a new name in its parent.
    for (const std::string& folder : made) {
        noteAdded(folder);
        placedIn(folder);
    }
    if (at.reached())
        return true;
    if (!at.caseTwin().empty()) {
        placementError("Case Sensitive Path Check Failed " + syncArea.pathOf(at.caseTwin()));
        return false;
    }
    if (!at.link().empty())
        return placeReached(at, path);
    log.debug(at.error());
    placementError("FS Failed creating directory " + path);
    reportError("Failed Creating Directory", path, "", FSActivity::TypeError);
    return false;
}

bool FSWorker::folderIsNamedAt(int parentFd, const std::string& folder) {
    if (stepFolderNames) {
        if (const std::optional<bool> known = stepFolderNames->folderCheckOf(folder))
            return *known;
    }
    const bool named = askFolderNames([&](StepFolderNames& names) { return names.namedAsOpened(folder, parentFd); });
    if (stepFolderNames)
        stepFolderNames->noteFolderCheck(folder, named);
    return named;
}

bool FSWorker::foldersOnTheWayNamed(const std::string& path) {
    const std::string folder = folderOf(path);
    if (folder.size() <= syncPath.size())
        return true;
    if (stepFolderNames) {
        if (const std::optional<bool> known = stepFolderNames->folderCheckOf(folder))
            return *known;
    }
    // The walk checks each folder on the way (and notes what it found);
    // a folder that is missing names nothing either, which the look at the
    // name then finds.
    const FolderPlace at = syncArea.folder(belowSyncFolder(folder));
    if (at.caseTwin().empty())
        return true;
    if (stepFolderNames)
        stepFolderNames->noteFolderCheck(folder, false);
    return false;
}

FolderNames::Reach FSWorker::reachOf(const std::string& path, const FolderPlace& at) {
    if (!at.caseTwin().empty())
        return FolderNames::Reach::Nothing;
    if (stepFolderNames && stepFolderNames->looksProveNamesIn(folderOf(path)))
        return FolderNames::Reach::Name;
    FolderNames::Reach reach = FolderNames::Reach::Nothing;
    askFolderNames([&](StepFolderNames& names) {
        reach = names.reach(path, &at);
        return true;
    });
    return reach;
}

bool FSWorker::lookAtNamed(const std::string& relative, struct stat& info) {
    const std::string path = syncArea.pathOf(relative);
    return ::lstat(path.c_str(), &info) == 0 && lookReachedName(path);
}

bool FSWorker::lookReachedName(const std::string& path) {
    if (!foldersOnTheWayNamed(path))
        return false;
    if (stepFolderNames && stepFolderNames->looksProveNamesIn(folderOf(path)))
        return true;
    return askFolderNames([&](StepFolderNames& names) { return names.reach(path) == FolderNames::Reach::Name; });
}

bool FSWorker::nameExists(const std::string& path, const FolderPlace* at) {
    // A place walked to had its folders checked on the way; one that is
    // missing (a folder on the way is not there, or only as a case twin)
    // holds nothing.
    if (at ? !at->reached() && at->missing() : !foldersOnTheWayNamed(path))
        return false;
    return askFolderNames([&](StepFolderNames& names) { return names.exists(path, at); });
}

bool FSWorker::looksReachName(const std::string& path, const FolderPlace* at) {
    if (at ? !at->reached() && at->missing() : !foldersOnTheWayNamed(path))
        return false;
    return askFolderNames([&](StepFolderNames& names) { return names.looksReachTheName(path, at); });
}

bool FSWorker::askFolderNames(const std::function<bool(StepFolderNames&)>& ask) {
    if (stepFolderNames)
        return ask(*stepFolderNames);
    // Outside the steps: a reading of its own, for this one question.
    StepFolderNames once;
    const bool answer = ask(once);
    folderReadings += once.readings();
    return answer;
}

std::size_t FSWorker::folderReadingsForTesting() const {
    return folderReadings + (stepFolderNames ? stepFolderNames->readings() : 0);
}

FSWorker::FolderNamesScope::FolderNamesScope(FSWorker& worker) : m_worker(worker) {
    if (m_worker.stepFolderNames)
        return;
    m_worker.stepFolderNames.reset(new StepFolderNames());
    m_made = true;
}

FSWorker::FolderNamesScope::~FolderNamesScope() {
    if (!m_made)
        return;
    m_worker.folderReadings += m_worker.stepFolderNames->readings();
    m_worker.stepFolderNames.reset();
}

void FSWorker::noteAdded(const std::string& path) {
    if (stepFolderNames)
        stepFolderNames->added(path);
}

void FSWorker::noteRemoved(const std::string& path) {
    if (stepFolderNames)
        stepFolderNames->removed(path);
}

bool FSWorker::processDirectoryRecord(FSSyncRecordPtr& record, const std::string& localPath) {
    if (createFilePathIfNeeded(localPath)) {
        // A folder that has no record here yet but is there already may be
        // one a killed step made, whose entry its parent never synced: it
        // is synced before the record names the folder (a folder this step
        // made is noted by createFilePathIfNeeded).
        const auto stored = storedBeforeMerge.find(record->getId());
        if (stored == storedBeforeMerge.end() || stored->second->getIsDeleted() == 1)
            placedIn(localPath);
        return true;
    }
    reportError("Failed Creating Local Path  : " + record->getLocalFullPath(), record->getFullPath(),
                record->getFriendlyName(), FSActivity::TypeError);
    return false;
}

// ---- Record properties ----

void FSWorker::updateObjectProps(const std::string& localPath, FSSyncRecordPtr& record) {
    const LocalFileVersion now = LocalFileVersion::of(localPath);
    // A file that vanished keeps the record as it was.
    if (now.known)
        recordLocalVersion(localPath, record, now);
}

void FSWorker::recordLocalVersion(const std::string& localPath, FSSyncRecordPtr& record,
                                  const LocalFileVersion& version, const std::string& checksum) {
    if (setting("checkmodtime") == "1")
        record->setFileModTime(
            Poco::DateTimeFormatter::format(version.modified(), Poco::DateTimeFormat::SORTABLE_FORMAT));
    if (setting("checkcrc") == "1") {
        // Only the bytes of that version may give its checksum; without one
        // the record is compared by size and time.
        std::string crc = checksum;
        const bool read =
            !crc.empty() || AttributeManager::checksumOfVersion(localPath, version, record->getSize(), crc);
        record->setFileCRC(read ? crc : std::string());
    }
}

} // namespace Sync
} // namespace Nuvaro
