#pragma once

// The names of the folders the steps of one folder's rounds look into
// (FolderNames, FolderNames.h), read once per folder and kept current by
// the steps as they remove and place files: the Unicode-normalised
// existence test of caseSensitiveFileExists (FSUtil.h) without listing a
// folder again for every item asked about. The download step, the deletes
// and the placements of every round (every page of a change set) share one
// reading. An entry is looked at and its folder read through its place
// (FolderPlace, reached without links) when one is given. Also the folders
// whose own name the steps have checked already, and the conflict copies
// of a file found in a folder's reading (older ones go when a new copy is
// made) without looking at every name again for each copy.
//
// Only the steps' own changes are followed: they report each name they add
// (added) or remove or move away (removed); a folder's name check goes with
// a change of the folder. The apply step starts from fresh readings where
// they decide (beginActingStep). A name another program adds
// meanwhile with the exact bytes asked about is found (the exact entry is
// looked at first); in another Unicode form it is not seen until the next
// rounds. The placements never overwrite by such a name, since they write
// under their own exact bytes and recheck the target just before the rename.
//
// Worker thread only; lives for the rounds of one folder in a pass, or for
// one step called on its own (FSWorker::FolderNamesScope).

#include "FolderNames.h"
#include "FolderPlace.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Nuvaro {
namespace Sync {

class StepFolderNames {
public:
    // True when the parent folder of `path` holds an entry whose NFC form
    // equals the NFC form of the last component of `path` (letter case
    // counts). The exact entry is looked at first (found: true at once);
    // else the first question about a folder reads it: through `at`,
    // the entry's place (its folder reached without a link), when given and
    // reached, else by its path; a folder that cannot be read gives false
    // and is asked again next time.
    bool exists(const std::string& path, const FolderPlace* at = nullptr);
    // True when a look at `path` (through `at` as above) reaches the entry
    // stored under exactly its bytes, not a twin that a folder ignoring
    // letter case resolves it to (FolderNames::looksReachTheName): looks
    // only where the folder tells case apart, else its reading, the same
    // one as exists() asks.
    bool looksReachTheName(const std::string& path, const FolderPlace* at = nullptr);
    // What a look at `path` (through `at` as above) reaches: nothing, the
    // entry of exactly that name, or a twin (FolderNames::reach).
    FolderNames::Reach reach(const std::string& path, const FolderPlace* at = nullptr);
    // The folder `folder` is known to tell letter case apart
    // (FolderNames::provenRule).
    bool looksProveNamesIn(const std::string& folder) const { return m_names.provenRule(folder); }
    // The folder `path`, just opened by its name in the open folder
    // `parentFd`, is stored under that name (FolderNames::namedAsOpened),
    // read through `parentFd`.
    bool namedAsOpened(const std::string& path, int parentFd);
    // The steps made an entry at `path` (a file placed, a copy made, a
    // folder created). Nothing when the folder was not read yet.
    void added(const std::string& path);
    // The steps removed (or moved away) the entry at `path`: a folder takes
    // what was read in it and below it along.
    void removed(const std::string& path);
    // A step that acts on what is there begins (the apply step): the
    // readings of the folders not known to tell letter case apart, and
    // every folder's name check, are made again at their next question,
    // so that what such a step removes or replaces is decided from what is
    // there now, not from what a step before it (and the downloads between
    // them) saw.
    void beginActingStep();
    // The result of the name check of the folder `folder` noted in these
    // rounds (noteFolderCheck), or none when it was not checked yet.
    std::optional<bool> folderCheckOf(const std::string& folder) const;
    void noteFolderCheck(const std::string& folder, bool named);
    // Sets `names` to the entries of the folder `folder` (as stored) that
    // may be conflict copies of the file whose NFC name is `nfcFileName`
    // made by `device`: every one whose NFC name is of that file's and
    // device's copy form but for the stamp (NameRules::withoutCopyStamps),
    // in byte order; the caller checks each (NameRules::isConflictCopyOf).
    // From the folder's reading kept current, indexed at the folder's first
    // such question. False, `names` untouched, when the folder was not read.
    bool conflictCopiesOf(const std::string& folder, const std::string& nfcFileName, const std::string& device,
                          std::vector<std::string>& names);
    // How many times a folder was read so far.
    std::size_t readings() const { return m_names.readings(); }

private:
    // A folder's entries by their NFC names' forms without a stamp.
    using CopyIndex = std::unordered_map<std::string, std::set<std::string>>;
    // Adds (or takes out) the entry `name` under its forms.
    static void index(CopyIndex& copies, const std::string& name, bool add);

    FolderNames m_names;
    std::map<std::string, bool> m_checked;
    // By folder, ordered so that a folder and those below it are ranges.
    std::map<std::string, CopyIndex> m_copies;
};

} // namespace Sync
} // namespace Nuvaro
