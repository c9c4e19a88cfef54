// FSWorker: the last look at the server just before the upload half.
//
// The upload half sends what the scan found, over the server versions the
// records hold. A server half can take long (a first sync, a large video):
// meanwhile another computer of the account may save one of the files this
// pass is about to send. The upload API has no "only if unchanged", so an
// upload would replace that version unseen, and the other computer's edit
// would be gone everywhere. Hence, just before the upload half, each sync
// folder that holds local changes is asked for its changes since its stored
// status set (the status the records were saved with): the same delta
// request a server half makes, one per folder and pass, its reply used for
// this check only. The local changes those server changes touch (the rules
// of the send list, FSWorker_SendList.cpp) wait: not uploaded in this pass,
// still in the send list for the second server half, whose conflict rules
// keep them (the local file stays, the server's version goes beside it);
// the new scan finds what is then still to send.
//
//     B's pass: delta (a 200 MiB file) ... download, 40 s ... apply
//               A saves docs/g.txt meanwhile (server: g.txt v2)
//     check:    the delta since B's stored status holds g.txt v2
//     upload:   everything but docs/g.txt
//     2nd half: g.txt v2 comes in; B's own edit stays, v2 goes beside it
//
// The upload half itself can take long too (many files, a large one, a slow
// link): before each upload, once a free slot lets it start at once, its
// folder is asked again when it was last looked at more than
// intervals.uploadRecheckMs ago (serverStillAsRecorded), and an upload that
// a server change noted since touches waits the same way. A folder whose
// check fails (a network error, a reply that breaks the delta's rules)
// holds its local changes back for this pass.
//
// What lands on the server between the last look and an upload landing
// (at most that interval and the upload's own time) is left to the apply
// step: the echo of an upload is only taken for ours when it is the version
// we sent (isEchoOfUpload: size and modification second, and a checksum
// when the record carries one; two saves of one size in one second cannot
// be told apart by a change set without checksums). The other way round,
// another computer's upload whose last look came before ours landed may
// land over ours after our echo came back: the change sets of the passes
// after ours keep its version beside our file when it was saved before ours
// landed (savedBeforeOwnUploadLanded, LandedUploads.h).
//
// Worker thread only.

#include "FSWorker.h"

#include "WorkerHelpers.h"

#include <map>
#include <set>

namespace Nuvaro {
namespace Sync {

bool FSWorker::holdChangesOverUnseenServerChanges(RecordVector& waiting) {
    Poco::Logger& log = syncLog();
    std::vector<std::string>& folders = pass.uploadCheckFolders;
    folders.clear();
    const bool foldersRead = db->getSyncFolders(folders);

    // The changes of each folder, by the change's record.
    std::map<std::string, std::set<const Nuvaro::DataSync::DataSyncRecord*>> byFolder;
    std::set<const Nuvaro::DataSync::DataSyncRecord*> notVerified;
    for (const auto& change : localChanges) {
        const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get());
        const std::string folder =
            record && foldersRead ? folderHolding(FSSyncDB::convertToLinuxPath(record->getFullPath()), folders) : "";
        if (!foldersRead)
            notVerified.insert(change.get());
        else if (!folder.empty())
            byFolder[folder].insert(change.get());
    }
    if (!foldersRead)
        log.error("Upload check: the sync folders could not be read; the local changes wait for the next pass");

    bool serverChanged = false;
    for (const auto& folder : byFolder) {
        if (stop.load()) {
            notVerified.insert(folder.second.begin(), folder.second.end());
            continue;
        }
        bool any = false;
        if (!noteServerChangesSince(folder.first, any)) {
            log.error("Upload check of " + folder.first + " failed: its local changes wait for the next pass");
            notVerified.insert(folder.second.begin(), folder.second.end());
        }
        serverChanged = serverChanged || any;
    }

    RecordVector before;
    before.swap(localChanges);
    for (const auto& change : before)
        if (notVerified.count(change.get()) == 0)
            localChanges.push_back(change);
    if (serverChanged)
        keepSendableLocalChanges(true);

    std::set<const Nuvaro::DataSync::DataSyncRecord*> sendable;
    for (const auto& change : localChanges)
        sendable.insert(change.get());
    for (const auto& change : before) {
        if (sendable.count(change.get()) != 0)
            continue;
        const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get());
        if (record)
            log.debug("Local change waits for the next server half (the server changed since the pass's deltas): " +
                      record->getLocalFullPath());
        waiting.push_back(change);
    }
    return !waiting.empty();
}

bool FSWorker::serverStillAsRecorded(const FSSyncRecord& record) {
    Poco::Logger& log = syncLog();
    if (pass.uploadCheckFolders.empty())
        db->getSyncFolders(pass.uploadCheckFolders);
    const std::string folder =
        folderHolding(FSSyncDB::convertToLinuxPath(record.getFullPath()), pass.uploadCheckFolders);
    if (!folder.empty() && pass.uncheckedFolders.count(folder) == 0) {
        const auto checked = pass.uploadChecks.find(folder);
        if (checked == pass.uploadChecks.end() || checked->second.isElapsed(intervals.uploadRecheckMs * 1000)) {
            bool any = false;
            if (!noteServerChangesSince(folder, any)) {
                log.error("Upload check of " + folder + " failed: its uploads wait for the next pass");
                pass.uncheckedFolders.insert(folder);
            }
        }
    }
    // A change outside every stored sync folder is not checked (as above).
    if (pass.uncheckedFolders.count(folder) != 0 || touchedByServerChange(record.getLocalFullPath())) {
        log.debug("Upload waits for the next server half (the server changed since the upload check): " +
                  record.getLocalFullPath());
        return false;
    }
    return true;
}

bool FSWorker::noteServerChangesSince(const std::string& folder, bool& any) {
    std::string status;
    if (!db->getStatusSet(folder, status))
        return false;
    try {
        // Each round starts where the one before ended; a round that does
        // not get further would ask the same again.
        for (;;) {
            if (stop.load())
                return false;
            DeltaReply reply;
            if (!requestDelta(folder, status, reply))
                return false;
            const DeltaStatus read = readDeltaStatus(reply);
            if (read.fault != DeltaStatus::Fault::None)
                return false;
            if (!reply.records.accepted.empty()) {
                any = true;
                notePassPaths(reply.records.accepted);
            }
            if (read.remote == read.full) {
                pass.uploadChecks[folder] = Poco::Clock();
                return true;
            }
            if (read.remote == status)
                return false;
            status = read.remote;
        }
    } catch (...) {
        syncLog().error(exceptionLine("holdChangesOverUnseenServerChanges", " "));
        flags.loggedIn = false;
        return false;
    }
}

} // namespace Sync
} // namespace Nuvaro
