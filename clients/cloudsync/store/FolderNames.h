#pragma once

// FolderNames: the Unicode-normalised existence test of
// caseSensitiveFileExists (FSUtil.h) for many names of the same folders,
// each folder read and normalised once, however many names are asked about.
//
// A name whose exact bytes are there is found at once by looking at that one
// entry; that answer is always current. Any other name is answered from the
// NFC forms of the folder's entries, read at the folder's first such
// question. Whoever keeps a FolderNames (an apply step, a job's run) reports
// what it adds (added) and removes (removed) itself, so the reading stays
// current with its own changes. An entry read under the exact bytes asked
// about that lstat(2) no longer finds was removed since by another program:
// it is forgotten at that question, as the owner's own removal is (the
// path-based look; a caller's own look only answers for itself). A name
// another program adds or removes meanwhile in another Unicode form is seen
// only by a new reading (a new FolderNames or forget()); callers that act
// on "missing" must stay safe with that, e.g. by never overwriting (write
// under their own exact bytes, recheck just before the rename).
//
// Example: the folder holds "Cafe\u0301.txt" (NFD). exists(".../Café.txt")
// (NFC) looks for the exact entry, finds none, reads the folder once and
// answers yes; exists(".../cafe\u0301.txt") answers no (letter case
// counts) without reading it again.
//
// Not thread-safe: one owner thread.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Nuvaro {
namespace Sync {

class FolderNames {
public:
    // Looks whether the exact entry is there (without following a link).
    using LookExact = std::function<bool()>;
    // Appends the folder's entry names; false when it cannot be listed in full.
    using ListFolder = std::function<bool(std::vector<std::string>&)>;

    // True when the parent folder of `path` holds an entry whose NFC form
    // equals the NFC form of the last component of `path` (letter case
    // counts). The exact entry is looked at with lstat(2), the folder read
    // by its path. A name that is no valid UTF-8, and a folder that cannot
    // be read, give false (the folder is then read again at the next
    // question).
    bool exists(const std::string& path);
    // The same, looking and reading through the caller's own ways (a folder
    // reached without links, say); `look` or `list` may be empty for the
    // path-based ones.
    bool exists(const std::string& path, const LookExact& look, const ListFolder& list);

    // The owner made an entry at `path`, or removed (or moved away) the one
    // there: a folder's own reading and those of the folders below it are
    // forgotten with it. Nothing for a folder not read yet (its first
    // question reads it as it is).
    void added(const std::string& path);
    void removed(const std::string& path);

    // The names of the folder `folder` as last read and kept current, or
    // null when it was not read (see exists()).
    const std::unordered_set<std::string>* namesOf(const std::string& folder) const;

    // Forgets every reading; the next question reads again.
    void forget();
    // Forgets the reading of the folder `folder` alone: its next question
    // reads it again.
    void forget(const std::string& folder);

    // How many times a folder was read (listed and normalised) so far.
    std::size_t readings() const { return m_readings; }

    // `path` split at its last slash: "/a/b" -> "/a", "b"; "b" -> ".", "b";
    // "/b" -> "/", "b".
    static void split(const std::string& path, std::string& folder, std::string& name);

private:
    struct Listing {
        std::unordered_set<std::string> names;             // as stored
        std::unordered_map<std::string, int> normalised;    // NFC form -> entries having it
    };

    // Ordered, so that a folder's readings and those below it are one range.
    std::map<std::string, Listing> m_folders;
    std::size_t m_readings = 0;
};

} // namespace Sync
} // namespace Nuvaro
