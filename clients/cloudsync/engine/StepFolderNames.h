#pragma once

// The names of the folders one step looks into (FolderNames, FolderNames.h),
// read once per folder and kept current by the step as it places and
// removes files: the Unicode-normalised existence test of
// caseSensitiveFileExists (FSUtil.h) without listing a folder again for
// every file placed in it. An entry is looked at and its folder read through
// its place (FolderPlace, reached without links) when one is given. Also the
// folders whose own name the step has checked already.
//
// Only the step's own changes are followed: it reports each name it adds
// (added) or removes (removed). A name another program adds meanwhile with
// the exact bytes asked about is found (the exact entry is looked at first);
// in another Unicode form it is not seen until the next step. The step's
// placements never overwrite by such a name, since they write under their
// own exact bytes and recheck the target just before the rename.
//
// Worker thread only; lives for one step.

#include "FolderNames.h"
#include "FolderPlace.h"

#include <set>
#include <string>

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
    // The step made an entry at `path` (a file placed, a copy made, a
    // folder created). Nothing when the folder was not read yet.
    void added(const std::string& path);
    // The step removed the entry at `path`.
    void removed(const std::string& path);
    // True the first time a folder path is given in the step, false after.
    bool firstCheckOf(const std::string& folder);
    // How many times a folder was read so far.
    std::size_t readings() const { return m_names.readings(); }

private:
    FolderNames m_names;
    std::set<std::string> m_checked;
};

} // namespace Sync
} // namespace Nuvaro
