// FSWorker: server folders the records still list but the server no longer
// has. A folder's removal mostly comes in a change set: the apply step then
// removes the unchanged items below it, keeps what changed here, and the
// next scan finds that new and sends it again, its folders made again. When
// that change set never came (the stored status went past it: a hold file
// that could not be read, or any other drift), nothing would tell the
// client, and the server would refuse every upload into the folder at every
// pass, for good.
//
// So an upload, or a new folder, that the server refuses notes its server
// folder (noteRefusedServerFolder, on a pool thread). After the upload half
// the worker asks the server which folder of that path is gone, from the
// listing of the nearest folder of the path that exists (goneFolderOnPath).
// The refusal's words are never taken for it: a full storage or a refused
// permission say nothing of the folder, and a failed request proves nothing
// either. The removal of the gone folder and of every item the records hold
// below it then joins the sync folder's next accepted delta
// (addRemovalsOfGoneServerFolders), as the server would have sent it: the
// apply step's rules for a server removal decide, so nothing changed or made
// here is removed, and a removal that cannot be done here is held back and
// tried again like any other.
//
// Worked example: the records hold "/user1/docs" with a.txt and edit.txt; the
// server removed "docs" long ago, and the user edits edit.txt.
//   pass 1  the upload of edit.txt into "/user1/docs" is refused. The listing
//           of "/user1" has no "docs": it is gone. The second server half
//           adds the removals of docs, docs/a.txt and docs/edit.txt to the
//           delta of "/user1": a.txt goes, edit.txt (in the send list) and
//           docs (holding it) stay, and their records are saved as removed.
//   scan    docs and docs/edit.txt have no live record: they are new.
//   pass 2  "docs" is made on the server, edit.txt goes up.
//
// Worker thread only, but for noteRefusedServerFolder.

#include "FSWorker.h"

#include "NameRules.h"
#include "NuvaroUtil.h"
#include "RequestText.h"
#include "WorkerHelpers.h"

#include <Poco/UTF8String.h>

#include <algorithm>

namespace Nuvaro {
namespace Sync {

namespace {

std::string lastNameOf(const std::string& path) {
    std::string name, folder;
    Nuvaro::Util::splitFolder(path, name, folder);
    return name;
}

// Names as the server may hold them: one Unicode form, any letter case.
// Only a name no entry has in any of these spellings counts as gone.
std::string nameKey(const std::string& name) {
    return Poco::UTF8::toLower(NameRules::nfc(name));
}

// The names of a folder's listing, as nameKey gives them.
std::set<std::string> namesListed(const Nuvaro::RecordList& entries) {
    std::set<std::string> names;
    for (const Nuvaro::Record& entry : entries) {
        std::string listed = RequestText::recordValue(entry, "name");
        if (listed.empty())
            listed = lastNameOf(RequestText::recordValue(entry, "path"));
        names.insert(nameKey(listed));
    }
    return names;
}

} // namespace

void FSWorker::noteRefusedServerFolder(const std::string& serverFolder) {
    std::lock_guard<std::mutex> lock(refusedServerFolders.mutex);
    refusedServerFolders.folders.insert(FSSyncDB::convertToLinuxPath(serverFolder));
}

void FSWorker::findGoneServerFolders() {
    std::set<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(refusedServerFolders.mutex);
        refused.swap(refusedServerFolders.folders);
    }
    if (refused.empty() || !flags.loggedIn.load() || !connector || !connector->isAuthenticated())
        return;
    std::vector<std::string> synced;
    if (!db->getSyncFolders(synced))
        return;
    for (std::string& folder : synced)
        folder = FSSyncDB::convertToLinuxPath(folder);
    // Many folders refused in one parent (a full storage) ask of it once.
    ServerListings listed;
    for (const std::string& folder : refused) {
        if (stop.load())
            return;
        // The sync folder that holds it (the innermost, should one lie in
        // another).
        const std::string syncFolder = folderHolding(folder, synced);
        if (syncFolder.empty())
            continue;
        const auto known = goneServerFolders.find(syncFolder);
        if (known != goneServerFolders.end() &&
            std::any_of(known->second.begin(), known->second.end(),
                        [&](const std::string& gone) { return atOrBelow(folder, gone); }))
            continue;
        const std::string found = goneFolderOnPath(syncFolder, folder, listed);
        if (found.empty() || !goneServerFolders[syncFolder].insert(found).second)
            continue;
        syncLog().warning("The server no longer has the folder " + found +
                          ", which the sync records still list (an upload or a new folder in it was refused): its "
                          "removal is applied here as the server's, and what changed here below it is sent again");
    }
}

std::string FSWorker::goneFolderOnPath(const std::string& syncFolder, const std::string& serverFolder,
                                       ServerListings& listed) {
    boost::shared_ptr<NuvaroConnector> server = connector;
    if (!server)
        return "";
    for (std::string folder = serverFolder; folder != syncFolder && atOrBelow(folder, syncFolder) && !stop.load();
         folder = parentFolderOf(folder)) {
        const std::string parent = parentFolderOf(folder);
        auto names = listed.find(parent);
        if (names == listed.end()) {
            Nuvaro::RecordList entries, meta;
            std::string error;
            if (!server->getFileList(parent, entries, meta, error, 1, false)) {
                syncLog().debug("Looking for a gone server folder: " + parent + " was not listed: " + error);
                continue;
            }
            names = listed.emplace(parent, namesListed(entries)).first;
        }
        return names->second.count(nameKey(lastNameOf(folder))) != 0 ? std::string() : folder;
    }
    return "";
}

void FSWorker::addFoldersWithGoneServerFolders() {
    if (goneServerFolders.empty())
        return;
    std::vector<std::string> synced;
    if (!db->getSyncFolders(synced))
        return;
    for (auto it = goneServerFolders.begin(); it != goneServerFolders.end();) {
        const std::string& folder = it->first;
        if (std::find(synced.begin(), synced.end(), folder) == synced.end()) {
            syncLog().information("Forgetting the gone server folders of " + folder + ", which is no longer synced");
            it = goneServerFolders.erase(it);
            continue;
        }
        pass.addSyncFolder(folder);
        ++it;
    }
}

void FSWorker::addRemovalsOfGoneServerFolders(const std::string& folder) {
    const auto found = goneServerFolders.find(folder);
    if (found == goneServerFolders.end())
        return;
    // What the delta itself says of the items wins: their identities, and
    // the folders it has live (a gone folder made again meanwhile).
    std::set<Poco::UUID> carried;
    std::set<std::string> liveFolders;
    for (const auto& change : pass.serverChanges) {
        carried.insert(change->getId());
        const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get());
        if (record && record->getType() == FSTypeFolder && record->getIsDeleted() != 1)
            liveFolders.insert(FSSyncDB::convertToLinuxPath(record->getFullPath()));
    }
    std::set<std::string>& gone = found->second;
    for (auto it = gone.begin(); it != gone.end();) {
        const std::string& goneFolder = *it;
        const FSSyncRecordPtr stored = db->getFSSyncRecord(goneFolder);
        if (liveFolders.count(goneFolder) != 0 || !stored || stored->getIsDeleted() == 1 ||
            stored->getType() != FSTypeFolder) {
            // The server has it again, or the records no longer list it.
            it = gone.erase(it);
            continue;
        }
        std::vector<FSSyncRecordPtr> below;
        if (!db->getFSAllChildren(stored->getLocalFullPath(), below)) {
            // Not a part of it: all or nothing. Its next refusal finds it
            // again.
            syncLog().error("The records below " + stored->getLocalFullPath() +
                            " could not be read; the folder the server no longer has is left for now");
            it = gone.erase(it);
            continue;
        }
        for (const FSSyncRecordPtr& record : below) {
            if (!record || record->getIsDeleted() == 1 || carried.count(record->getId()) != 0 ||
                !atOrBelow(FSSyncDB::convertToLinuxPath(record->getFullPath()), goneFolder))
                continue;
            FSSyncRecordPtr removal(new FSSyncRecord(*record));
            removal->setIsDeleted(true);
            carried.insert(removal->getId());
            pass.serverChanges.push_back(removal);
        }
        syncLog().debug("FS Removing here the folder the server no longer has: " + stored->getLocalFullPath());
        ++it;
    }
    if (gone.empty())
        goneServerFolders.erase(found);
}

} // namespace Sync
} // namespace Nuvaro
