// FSWorker: what a sync folder's whole change set, asked for again after a
// damaged hold file (syncFolderAskingAgain), does not name. The whole change
// set names every item the server has in the folder, and those only: no
// removal. A removal the damaged file held (the user had made the folder
// read-only, so it could not be applied then) stood nowhere else, since the
// stored status went past it; the changes since the last pass do not carry
// it either. So once the whole change set is in, every page of it, an item
// the records list below the folder that the set does not name is gone on
// the server, and its removal joins the last page's delta, as the server
// would have sent it: the apply step's rules for a server removal decide,
// so unchanged items go, and what changed or was made here stays (the next
// scan finds it new: it goes up with its folders made again).
//
// Taking an item for removed that the server still has would remove the
// user's copy for good (no later change set brings it back), so nothing is
// taken for removed where the set may leave an item out for another reason:
//   - before the last page came (remotestatus equal to remotefullstatusset):
//     the later pages name more;
//   - when a page held a record the record reader refused: its item is not
//     known;
//   - when the set named nothing at all, not even the folder itself;
//   - in a folder under "/EXTERNAL/", where what the server lists depends
//     on access rights it may withhold;
//   - for an item flagged "SKIP" (nothing of it is here), an item whose
//     change is held back (it is tried again as it is), and an item whose
//     path the set names live (the same place, under another identity).
// The names are gathered across the pages of one round of asking: a round
// that ends early gathers them all again the next time, from the first
// page. Nothing is kept across a kill: started again, the folder still asks
// again, and the records, saved or not, are compared again.
//
// Worked example: the records hold "/user1/locked" with plan.txt and
// sub/deep.txt; the server removed "locked" while it was read-only here,
// and the hold file was damaged since. The whole change set names "/user1"
// and kept.txt in page one and other.txt in page two (the last): the
// removals of locked, locked/plan.txt, locked/sub and locked/sub/deep.txt
// join page two; the apply step removes them deepest first.
//
// Worker thread only.

#include "FSWorker.h"

#include "WorkerHelpers.h"

#include <map>

namespace Nuvaro {
namespace Sync {

namespace {

const std::string EXTERNAL_AREA = "/EXTERNAL";

} // namespace

FSWorker::WholeChangeSetScope::WholeChangeSetScope(FSWorker& worker, const std::string& folder) : m_worker(worker) {
    m_worker.wholeChangeSet.reset(new WholeChangeSet());
    m_worker.wholeChangeSet->folder = folder;
}

FSWorker::WholeChangeSetScope::~WholeChangeSetScope() {
    m_worker.wholeChangeSet.reset();
}

void FSWorker::addRemovalsNotInWholeChangeSet(const std::string& folder) {
    if (!wholeChangeSet || wholeChangeSet->folder != folder)
        return;
    WholeChangeSet& seen = *wholeChangeSet;
    if (pass.refusedRecords > 0)
        seen.unsure = true;
    for (const auto& change : pass.serverChanges) {
        seen.named.insert(change->getId());
        const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get());
        if (record && record->getIsDeleted() != 1)
            seen.namedLive.insert(FSSyncDB::convertToLinuxPath(record->getFullPath()));
    }
    if (pass.remoteStatus != pass.remoteFullStatusSet)
        return;

    Poco::Logger& log = syncLog();
    const std::string serverFolder = FSSyncDB::convertToLinuxPath(folder);
    if (atOrBelow(serverFolder, EXTERNAL_AREA))
        return;
    std::vector<FSSyncRecordPtr> stored;
    if (!db->getFolderRecords(folder, stored)) {
        log.error("The records of " + folder + " could not be read: nothing the whole change set does not name is "
                  "taken for removed on the server");
        return;
    }
    std::set<Poco::UUID> held;
    for (const auto& entry : heldBack.of(folder))
        held.insert(entry.second->getId());
    // The folders the records hold as removed already, by server path: one
    // whose removal was applied while it still held items it listed (kept,
    // as a folder holding more than clutter) goes with them now.
    std::map<std::string, FSSyncRecordPtr> removedFolders;
    std::set<std::string> livePaths;
    for (const FSSyncRecordPtr& record : stored) {
        if (!record)
            continue;
        const std::string path = FSSyncDB::convertToLinuxPath(record->getFullPath());
        if (record->getIsDeleted() != 1)
            livePaths.insert(path);
        else if (record->getType() == FSTypeFolder)
            removedFolders[path] = record;
    }

    std::vector<FSSyncRecordPtr> removals;
    std::set<Poco::UUID> taken;
    auto takenForRemoved = [&](const FSSyncRecord& record, const std::string& path) {
        return path != serverFolder && atOrBelow(path, serverFolder) && record.getFlags() != "SKIP" &&
               seen.named.count(record.getId()) == 0 && seen.namedLive.count(path) == 0 &&
               held.count(record.getId()) == 0 && taken.count(record.getId()) == 0;
    };
    auto take = [&](const FSSyncRecord& record) {
        FSSyncRecordPtr removal(new FSSyncRecord(record));
        removal->setIsDeleted(true);
        taken.insert(removal->getId());
        removals.push_back(removal);
    };
    for (const FSSyncRecordPtr& record : stored) {
        if (!record || record->getIsDeleted() == 1)
            continue;
        const std::string path = FSSyncDB::convertToLinuxPath(record->getFullPath());
        if (!takenForRemoved(*record, path))
            continue;
        take(*record);
        for (std::string above = parentFolderOf(path); above != serverFolder && atOrBelow(above, serverFolder);
             above = parentFolderOf(above)) {
            const auto removed = removedFolders.find(above);
            if (removed != removedFolders.end() && livePaths.count(above) == 0 &&
                takenForRemoved(*removed->second, above))
                take(*removed->second);
        }
    }
    if (removals.empty())
        return;
    if (seen.unsure || seen.namedLive.empty()) {
        log.warning("The whole change set of " + folder +
                    (seen.unsure ? " held records that could not be read" : " named nothing") + ": the " +
                    decimal(static_cast<Poco::Int64>(removals.size())) +
                    " item(s) the sync records list there that it does not name are not taken for removed");
        return;
    }
    for (const FSSyncRecordPtr& removal : removals) {
        seen.named.insert(removal->getId());
        pass.serverChanges.push_back(removal);
        log.debug("FS Removing here what the server's whole change set no longer names: " +
                  removal->getLocalFullPath());
    }
    log.warning("The whole change set of " + folder + " does not name " +
                decimal(static_cast<Poco::Int64>(removals.size())) +
                " item(s) the sync records still list: their removal on the server is applied here, and what "
                "changed here among them is sent again");
}

} // namespace Sync
} // namespace Nuvaro
