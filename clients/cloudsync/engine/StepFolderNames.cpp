/*
 * Answers existence questions about folder entries through FolderNames, handing it a look and a
 * listing that work through the entry's open folder (a FolderPlace) when that folder was reached.
 * Alongside the readings it keeps two caches: m_checked, the result of each folder's own name
 * check, and m_copies, a per-folder index of entries by their NFC name without a copy stamp.
 * added() and removed() keep both caches in step with the steps' own changes. beginActingStep()
 * drops what an acting step must not trust: unproven readings, every name check, and any copy
 * index whose reading went with them.
 */
#include "StepFolderNames.h"

#include "FSUtil.h"
#include "NameRules.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

namespace {

// The looks and the reading through the entry's place, when it is reached.
FolderNames::Look lookThrough(const FolderPlace* at) {
    // With no place, or one whose folder was not reached, the look is an empty function, so
    // FolderNames has no descriptor to go through. The lambda keeps only the pointer, so the place
    // must live as long as the call it is passed to.
    if (!at || !at->reached())
        return FolderNames::Look();
    return [at](const std::string& name) {
        struct stat info;
        // AT_SYMLINK_NOFOLLOW lets a link under that name count as an entry without following it.
        return ::fstatat(at->folder(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    };
}
FolderNames::ListFolder listThrough(const FolderPlace* at) {
    if (!at || !at->reached())
        return FolderNames::ListFolder();
    return [at](std::vector<std::string>& names) { return at->list(names); };
}

} // namespace

bool StepFolderNames::exists(const std::string& path, const FolderPlace* at) {
    return m_names.exists(path, lookThrough(at), listThrough(at));
}

bool StepFolderNames::looksReachTheName(const std::string& path, const FolderPlace* at) {
    return m_names.looksReachTheName(path, lookThrough(at), listThrough(at));
}

FolderNames::Reach StepFolderNames::reach(const std::string& path, const FolderPlace* at) {
    return m_names.reach(path, lookThrough(at), listThrough(at));
}

// Here the look and the listing go through the parent descriptor the caller just opened the folder
// from, not through a place.
bool StepFolderNames::namedAsOpened(const std::string& path, int parentFd) {
    const FolderNames::Look look = [parentFd](const std::string& name) {
        struct stat info;
        return ::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const FolderNames::ListFolder list = [parentFd](std::vector<std::string>& names) {
        return folderNames(parentFd, names);
    };
    return m_names.namedAsOpened(path, look, list);
}

void StepFolderNames::beginActingStep() {
    m_names.forgetUnproven();
    m_checked.clear();
    // An index is built from its folder's reading, so one whose reading was just forgotten goes
    // with it. Indexes that stay remain current through added() and removed().
    for (auto copies = m_copies.begin(); copies != m_copies.end();) {
        if (m_names.namesOf(copies->first))
            ++copies;
        else
            copies = m_copies.erase(copies);
    }
}

void StepFolderNames::added(const std::string& path) {
    m_names.added(path);
    // The new entry may be a folder whose check, or whose descendants' checks, were noted. Those
    // results no longer hold.
    FolderNames::eraseFolderAndBelow(m_checked, path);
    std::string folder, name;
    FolderNames::split(path, folder, name);
    const auto copies = m_copies.find(folder);
    // Only an index already built is updated. A folder without one gets it at its next
    // conflictCopiesOf from the reading that m_names.added just updated.
    if (copies != m_copies.end())
        index(copies->second, name, true);
}

void StepFolderNames::removed(const std::string& path) {
    m_names.removed(path);
    FolderNames::eraseFolderAndBelow(m_checked, path);
    // The indexes of the folder itself and of the folders below it.
    FolderNames::eraseFolderAndBelow(m_copies, path);
    // The removed entry's own parent index loses the name, just as added() adds it.
    std::string folder, name;
    FolderNames::split(path, folder, name);
    const auto copies = m_copies.find(folder);
    if (copies != m_copies.end())
        index(copies->second, name, false);
}

std::optional<bool> StepFolderNames::folderCheckOf(const std::string& folder) const {
    const auto found = m_checked.find(folder);
    return found == m_checked.end() ? std::optional<bool>() : std::optional<bool>(found->second);
}

void StepFolderNames::noteFolderCheck(const std::string& folder, bool named) {
    m_checked[folder] = named;
}

bool StepFolderNames::conflictCopiesOf(const std::string& folder, const std::string& nfcFileName,
                                       const std::string& device, std::vector<std::string>& names) {
    auto copies = m_copies.find(folder);
    if (copies == m_copies.end()) {
        const std::unordered_set<std::string>* read = m_names.namesOf(folder);
        if (!read)
            return false;
        // The first question about a folder indexes every name of its current reading under each
        // of its stamp-free forms.
        copies = m_copies.emplace(folder, CopyIndex()).first;
        for (const std::string& name : *read)
            index(copies->second, name, true);
    }
    names.clear();
    // The key is the file's copy name with an empty stamp. Each entry was indexed under every form
    // withoutCopyStamps gives, so copies with any stamp meet in this one set.
    const auto found = copies->second.find(NameRules::conflictCopyName(nfcFileName, device, ""));
    if (found != copies->second.end())
        names.assign(found->second.begin(), found->second.end());
    return true;
}

void StepFolderNames::index(CopyIndex& copies, const std::string& name, bool add) {
    for (const std::string& form : NameRules::withoutCopyStamps(NameRules::nfc(name))) {
        if (add) {
            copies[form].insert(name);
            continue;
        }
        const auto found = copies.find(form);
        // A set is dropped once its last name goes, so no empty keys stay behind. A name that was
        // never indexed changes nothing.
        if (found != copies.end() && found->second.erase(name) != 0 && found->second.empty())
            copies.erase(found);
    }
}

} // namespace Sync
} // namespace Nuvaro
