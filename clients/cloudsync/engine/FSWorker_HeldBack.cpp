// FSWorker: server changes the apply step cannot place. A colleague's edit
// of a file in a folder the user made read-only or unreadable, a folder the
// server made where the user keeps a file of that name, a colleague's
// removal of such a folder (or of a file in it), any change below a folder
// the user has swapped for a link for a while (nothing is written through a
// link): such a change fails at every try until the user changes something.
// Each one holds back only itself:
//
//   - the step places and saves the rest of its delta; the held record's
//     change is taken back from the store, so the database keeps the item's
//     old record (the local file stays "unchanged since the last sync" for
//     the scan and the conflict rules), and no local change at, above or
//     below its path is sent (keepSendableLocalChanges): nothing of the
//     user's goes up over a server version this client never placed;
//   - the folder's status set moves on all the same (the other changes, and
//     the further pages of a large delta, must not wait behind one item), so
//     the held change is remembered in the data folder (HeldBackChanges),
//     written before the status set is saved: a kill or a restart at any
//     moment loses none (before that save the same delta comes again);
//   - at every pass, the held changes of a sync folder join the first delta
//     of the folder (retryHeldBack; the folder is asked for its delta even
//     when the server has nothing new there), are staged (the staged file of
//     the last try is kept and reused) and placed like any record, with the
//     usual conflict rules; a newer change of the same server path (an
//     edit, a deletion) takes the held one's place (its staged file goes
//     unless a newer file is staged there), but only a change of its own
//     item takes the place of a held removal (HeldBackChanges::replacedBy);
//   - a server path can hold a removal and a placement at once: a file the
//     server replaced by a folder of its name, in a folder the user made
//     read-only, fails both ways. Both are kept and tried again together
//     (removals run first), so the old file goes before the folder comes.
//     A held removal stays until it is applied or the server changes its
//     item again, since only it takes the old item's record out, and a
//     placement at its place waits with it (placesOfHeldRemovals): placed
//     first, or the old file taken for it, the new item would go with the
//     old one's removal;
//   - each is reported once per pass when the pass ends (reportHeldBack):
//     one error line, one activity entry. The failure lines of its
//     placement go to the debug level meanwhile (FailureCapture). The saves
//     of a pass clear the error entries, so one entry stays while it lasts;
//   - a held removal keeps the item's live record the same way: the scan
//     finds the local items unchanged, never new ones to send, and a folder
//     above a held removal is held with it (FSWorker_Deletes.cpp);
//   - a hold file that cannot be used is never read as "nothing held"
//     (askAgainForDamagedHeldBack): every sync folder is noted to ask the
//     server again and the file is set aside. Each noted folder first takes
//     its changes since its last pass, as in any pass: they carry what the
//     server removed or moved meanwhile, which the whole change set cannot
//     (it names live items only, so a removed file, or the old place of a
//     moved folder, would stay here for good). Then it takes its whole
//     change set, which brings the held edits again (what the records
//     already hold brings nothing new: recordedServerVersion); what the
//     records list that the whole set does not name is gone on the server
//     (a held removal: FSWorker_WholeChangeSet.cpp) and is removed here as
//     in any change set; then the folder leaves the note
//     (syncFolderAskingAgain). Killed anywhere, the damaged file or the
//     note is still there and the next start does both again; until a
//     folder has done both, no local change goes up. A note that cannot be
//     read is set aside too, and every sync folder asks again.
//
// Why not leave the status set where it was instead: the next delta would
// then bring every change since again, the further pages of a paged delta
// would never come (each round asks from the stored status), and a server
// that changes often would make the redone part grow at every pass.
//
// Worked example: "My Files/locked" is read-only here; a colleague edits
// locked/plan.txt and the user adds notes.txt. The pass places the other
// server changes, holds plan.txt back (neither the file nor a conflict copy
// can be written), saves, sends notes.txt and reports plan.txt once. Two
// passes later the user has made the folder writable: that pass places
// plan.txt (the local copy is unchanged since the last sync) and forgets it.
//
// Worker thread only.

#include "FSWorker.h"

#include "ConsoleNotice.h"
#include "WorkerHelpers.h"

#include <algorithm>
#include <map>
#include <set>
#include <unistd.h>
#include <vector>

namespace Nuvaro {
namespace Sync {

namespace {

// The changes of a step by server path, to find those that take the place
// of a held change.
class ChangesByPath {
public:
    explicit ChangesByPath(const FSWorker::RecordVector& changes) {
        for (const auto& change : changes)
            if (const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get()))
                m_changes.emplace(FSSyncDB::convertToLinuxPath(record->getFullPath()), record);
    }
    // One of them takes the place of `held` (HeldBackChanges::replacedBy).
    bool replace(const FSSyncRecord& held) const {
        return any(held, [&](const FSSyncRecord& newer) { return HeldBackChanges::replacedBy(held, newer); });
    }
    // One of them is a file the download step stages where `held` was
    // staged (it reuses or replaces that staged file).
    bool stageFileAt(const FSSyncRecord& held) const {
        return any(held, [](const FSSyncRecord& newer) {
            return newer.getIsDeleted() != 1 && newer.getType() != FSTypeFolder;
        });
    }

private:
    template <typename Test>
    bool any(const FSSyncRecord& held, Test test) const {
        const auto at = m_changes.equal_range(FSSyncDB::convertToLinuxPath(held.getFullPath()));
        return std::any_of(at.first, at.second,
                           [&](const std::pair<const std::string, const FSSyncRecord*>& newer) {
                               return test(*newer.second);
                           });
    }

    // The records stay alive in the step's change list.
    std::multimap<std::string, const FSSyncRecord*> m_changes;
};

} // namespace

// ---- The failure of one placement ----

FSWorker::FailureCapture::FailureCapture(FSWorker& worker) : m_worker(worker) {
    m_worker.capturedFailure = FailureReport();
    m_worker.captureFailure = true;
}

FSWorker::FailureCapture::~FailureCapture() {
    m_worker.captureFailure = false;
}

void FSWorker::placementError(const std::string& line) const {
    if (!captureFailure.load()) {
        syncLog().error(line);
        return;
    }
    syncLog().debug(line);
    if (!capturedFailure.captured) {
        capturedFailure.captured = true;
        capturedFailure.message = line;
    }
}

// ---- Trying again ----

void FSWorker::addFoldersWithHeldBackChanges() {
    askAgainForDamagedHeldBack();
    const std::vector<std::string> held = heldBack.folders();
    const std::vector<std::string> askingAgain = heldBack.foldersAskingAgain();
    if (held.empty() && askingAgain.empty())
        return;
    // Unknown when the database cannot say: nothing is forgotten then.
    std::vector<std::string> synced;
    const bool known = db->getSyncFolders(synced);
    auto noLongerSynced = [&](const std::string& folder) {
        return known && std::find(synced.begin(), synced.end(), folder) == synced.end();
    };
    for (const std::string& folder : held) {
        if (noLongerSynced(folder)) {
            syncLog().information("Forgetting the server changes held back in " + folder +
                                  ", which is no longer synced");
            heldBack.replace(folder, HeldBackChanges::Records());
            continue;
        }
        if (pass.retriedFolders.count(folder) == 0)
            pass.addSyncFolder(folder);
    }
    for (const std::string& folder : askingAgain) {
        if (noLongerSynced(folder)) {
            syncLog().information("No longer asking the server again for " + folder + ", which is no longer synced");
            heldBack.askedAgain(folder);
            continue;
        }
        pass.addSyncFolder(folder);
    }
}

void FSWorker::askAgainForDamagedHeldBack() {
    const std::string damage = heldBack.damage();
    const std::string noteDamage = heldBack.askAgainDamage();
    if (damage.empty() && noteDamage.empty())
        return;
    // The note goes first: killed before the file is set aside, the next
    // start finds it damaged again and does the same; the other way round,
    // it would find neither the file nor a reason to ask again. The stored
    // status sets stay: each folder's changes since its last pass are
    // asked for first.
    std::vector<std::string> synced;
    std::string noteAside, error;
    if (!db->getSyncFolders(synced) || !heldBack.askAgain(synced, noteAside, error)) {
        // Every local change waits meanwhile (HeldBackChanges::meets): the
        // user learns of it once while it lasts.
        const std::string text =
            "The server changes held back cannot be read from " +
            (damage.empty() ? heldBack.askAgainFile() + " (" + noteDamage + ")"
                            : heldBack.file() + " (" + damage + ")") +
            ", and the sync folders that ask the server for them again could not be noted" +
            (error.empty() ? std::string() : " (" + error + ")") + "; the next pass tries again";
        syncLog().error(text);
        if (heldBackTold.first(heldBack.askAgainFile(), text))
            consoleNotice(text);
        return;
    }
    heldBackTold.forget(heldBack.askAgainFile());
    if (!noteDamage.empty()) {
        const std::string text =
            "The sync folders that ask the server again for the server changes held back could not be read from " +
            heldBack.askAgainFile() + " (" + noteDamage + "). " +
            (noteAside.empty() ? std::string() : "It was set aside as " + noteAside + ". ") +
            "Every sync folder asks the server for its whole change set again, so that they are found again.";
        syncLog().error(text);
        consoleNotice(text);
    }
    if (damage.empty())
        return;
    std::string aside;
    const bool setAside = heldBack.setDamagedFileAside(aside, error);
    const std::string text =
        "The server changes held back could not be read from " + heldBack.file() + " (" + damage + "). " +
        (aside.empty() ? "It could not be set aside (" + error + "). "
                       : "It was set aside as " + aside + (setAside ? ". " : " (" + error + "). ")) +
        "Every sync folder asks the server for its whole change set again, so that they are found again.";
    syncLog().error(text);
    consoleNotice(text);
}

FSWorker::FolderRounds FSWorker::syncFolderAskingAgain(std::string& folder, bool skipdetect, FolderRounds before) {
    // Without a stored status the first step asks for everything already.
    std::string stored;
    const bool neverSaved = db->getStatusSet(folder, stored) && stored.empty();
    FolderRounds after = syncFolderInRounds(folder, skipdetect, before);
    if (!after.caughtUp)
        return after;
    if (!neverSaved) {
        syncLog().information("Asking the server for the whole change set of " + folder +
                              " again, to find the server changes held back");
        // What it does not name is gone (FSWorker_WholeChangeSet.cpp).
        WholeChangeSetScope gathered(*this, folder);
        after = syncFolderInRounds(folder, skipdetect, after, true);
        if (!after.caughtUp)
            return after;
    }
    heldBack.askedAgain(folder);
    return after;
}

void FSWorker::retryHeldBack(const std::string& folder) {
    if (!pass.retriedFolders.insert(folder).second)
        return;
    const HeldBackChanges::Records held = heldBack.of(folder);
    if (held.empty())
        return;
    const ChangesByPath newer(pass.serverChanges);
    for (const auto& entry : held) {
        if (newer.replace(*entry.second)) {
            syncLog().debug("FS A newer server change replaces the one held back: " +
                            entry.second->getLocalFullPath());
            // Its staged file would stand where a folder that replaced the
            // file stages the folder's files.
            if (entry.second->getIsDeleted() != 1 && entry.second->getType() != FSTypeFolder &&
                !newer.stageFileAt(*entry.second))
                dropStaged(*entry.second);
            continue;
        }
        syncLog().debug("FS Trying again the server change held back: " + entry.second->getLocalFullPath());
        pass.serverChanges.push_back(entry.second);
        pass.retriedChanges.insert(entry.first);
    }
}

FSSyncRecordPtr FSWorker::lastSyncedVersionOf(const FSSyncRecord& record) {
    FSSyncRecordPtr stored = db->getFSSyncRecord(record.getFullPath());
    if (!stored || stored->getIsDeleted() != 1)
        return stored;
    // Taken out: the item was removed here or on the server, or the scan
    // met a link in its folder's place (the records below a link are no
    // local removals, so the scan takes them out and sends nothing). A
    // change held back meanwhile (a link stood on its way) meets the folder
    // again once it is back, and the row still holds the version last
    // synced here: the file left exactly so is unchanged since.
    if (pass.retriedChanges.count(HeldBackChanges::keyOf(record)) != 0)
        return stored;
    return FSSyncRecordPtr();
}

// ---- Holding back ----

void FSWorker::holdBack(std::size_t index, Nuvaro::DataSync::DataSyncStore& store, const FailureReport& failure,
                        HeldBackChanges::Records& held) {
    FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(pass.serverChanges[index]);
    if (!record)
        return;
    store.forgetChange(record->getId());
    const std::string key = HeldBackChanges::keyOf(*record);
    held[key] = record;
    pass.heldThisPass[key] = PassState::Held{failure, record->getLocalFullPath(), record->getFriendlyName()};
    syncLog().debug("FS Server change held back, tried again at the next pass: " + record->getLocalFullPath());
}

std::set<std::string> FSWorker::placesOfHeldRemovals(const std::string& folder,
                                                     const HeldBackChanges::Records& held) {
    std::set<std::string> places;
    for (const auto& entry : held)
        if (entry.second->getIsDeleted() == 1)
            places.insert(entry.second->getLocalFullPath());
    const HeldBackChanges::Records before = heldBack.of(folder);
    if (before.empty())
        return places;
    const ChangesByPath carried(pass.serverChanges);
    for (const auto& entry : before)
        if (entry.second->getIsDeleted() == 1 && !carried.replace(*entry.second))
            places.insert(entry.second->getLocalFullPath());
    return places;
}

bool FSWorker::waitsForHeldRemoval(std::size_t index, const std::set<std::string>& removalsHeld) const {
    const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(pass.serverChanges[index].get());
    if (!record || record->getIsDeleted() == 1 || record->getFlags() == "SKIP" ||
        removalsHeld.count(record->getLocalFullPath()) == 0)
        return false;
    placementError("FS Waiting for the removal held back at " + record->getLocalFullPath());
    return true;
}

bool FSWorker::rememberHeldBack(const std::string& folder, const HeldBackChanges::Records& held) {
    if (held.empty())
        return true;
    HeldBackChanges::Records all = heldBack.of(folder);
    for (const auto& entry : held)
        all[entry.first] = entry.second;
    if (heldBack.replace(folder, all))
        return true;
    reportError("EndSync: Failed noting the server changes held back in " + folder +
                    ", the changes are asked for again",
                folder, "", FSActivity::TypeError);
    return false;
}

void FSWorker::settleHeldBack(const std::string& folder, const HeldBackChanges::Records& held) {
    const HeldBackChanges::Records before = heldBack.of(folder);
    HeldBackChanges::Records left = held;
    if (!before.empty()) {
        const ChangesByPath carried(pass.serverChanges);
        for (const auto& entry : before) {
            if (!carried.replace(*entry.second))
                left.insert(entry);
            else if (held.count(entry.first) == 0)
                syncLog().debug("FS Server change no longer held back: " + entry.second->getLocalFullPath());
        }
    }
    // Reported when the pass ends only while held: not once placed in this
    // step after it was held earlier in the pass, nor once a newer change
    // took its place.
    auto noLongerHeld = [&](const std::string& key) {
        if (left.count(key) == 0)
            pass.heldThisPass.erase(key);
    };
    if (!pass.heldThisPass.empty()) {
        for (const auto& change : pass.serverChanges)
            if (const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get()))
                noLongerHeld(HeldBackChanges::keyOf(*record));
        for (const auto& entry : before)
            noLongerHeld(entry.first);
    }
    // A failure leaves the changes remembered before: tried again, they are
    // found placed.
    heldBack.replace(folder, left);
}

void FSWorker::reportHeldBack() {
    for (const auto& entry : pass.heldThisPass) {
        const PassState::Held& held = entry.second;
        const FailureReport& failure = held.failure;
        // The first failure's words, with the change's own path (a folder
        // that cannot be made fails every file in it alike).
        reportError(failure.captured ? failure.message : "Failed placing the server's change",
                    held.localFullPath, held.friendlyName, FSActivity::TypeError);
    }
    // A link where a folder of the sync folder was (the user moved the
    // folder away and left a link) holds every server change below it back
    // until the folder is back: the user learns of it once while it stands.
    for (const auto& link : pass.linksMet) {
        const std::string line = "Not placed: the server's changes below " + syncArea.pathOf(link.first) +
                                 " wait, because it is a link, and the client never writes through a link. Put the "
                                 "folder back in its place (or remove the link) and they arrive with the next pass.";
        if (!linksTold.first(link.first, line))
            continue;
        syncLog().warning(line);
        consoleNotice(line);
    }
    // A pass that tried the held changes again and met no link there, or
    // nothing held any more: the links told of are gone.
    if (!pass.heldThisPass.empty() || heldBack.folders().empty())
        linksTold.keepOnly(pass.linksMet);
    pass.heldThisPass.clear();
}

} // namespace Sync
} // namespace Nuvaro
