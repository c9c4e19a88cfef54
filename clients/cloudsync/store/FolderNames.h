#pragma once

// FolderNames: the Unicode-normalised existence test of
// caseSensitiveFileExists (FSUtil.h) for many names of the same folders,
// each folder read and normalised once, however many names are asked about.
//
// A look at the entry answers first, but it proves the name only where the
// folder's file system tells letter case apart: on exFAT and FAT, SMB
// shares, casefolded ext4 folders and many FUSE file systems, a look for
// "report.txt" finds "Report.txt". So the first successful look in a folder
// (or its first reading, with a name of the reading) also looks the name up
// under its other letter case (its ASCII letters swapped): nothing there
// shows that the folder tells case apart, and its looks are trusted from
// then on (always current, no reading). Anything there, or a name without
// ASCII letters to swap, and the folder's reading decides, as it does for
// every name whose look fails: the NFC forms of the folder's entries, read
// at the folder's first such question.
//
// Where the reading decides, a look is only a hint: it may reach a twin,
// and on a FUSE disk it may even reach, for about a second, a name removed
// a moment ago under another letter case (the kernel keeps the twin's
// entry). A look that finds something the reading holds under no form at
// all makes the folder be read again once, and the new reading decides.
//
// Whoever keeps a FolderNames (an apply step, a job's run) reports
// what it adds (added) and removes (removed) itself, so the reading stays
// current with its own changes. An entry read under the exact bytes asked
// about that lstat(2) no longer finds was removed since by another program:
// it is forgotten at that question, as the owner's own removal is (the
// path-based look; a caller's own look only answers for itself). A name
// another program adds or removes meanwhile in another Unicode form (or,
// in a folder that ignores case, in any form) is seen only by a new
// reading (a new FolderNames, forget() or forgetUnproven()); callers that
// act on "missing" must stay safe with that, e.g. by never overwriting
// (write under their own exact bytes, recheck just before the rename).
//
// Example: the folder holds "Cafe\u0301.txt" (NFD). exists(".../Café.txt")
// (NFC) looks for the exact entry, finds none, reads the folder once and
// answers yes; exists(".../cafe\u0301.txt") answers no (letter case
// counts) without reading it again. On a disk that ignores case, with
// "Report.txt" there, exists(".../report.txt") finds an entry, finds one
// under "REPORT.TXT" too, and answers no from the reading; reach() of
// ".../report.txt" is Reach::Twin.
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
    // Looks whether the folder has an entry that answers to `name`
    // (without following a link), as the folder's file system resolves
    // names: errno tells why not.
    using Look = std::function<bool(const std::string& name)>;
    // Appends the folder's entry names; false when it cannot be listed in full.
    using ListFolder = std::function<bool(std::vector<std::string>&)>;

    // True when the parent folder of `path` holds an entry whose NFC form
    // equals the NFC form of the last component of `path` (letter case
    // counts, on every file system). The entry is looked at with lstat(2),
    // the folder read by its path. A name that is no valid UTF-8, and a
    // folder that cannot be read, give false (the folder is then read again
    // at the next question).
    bool exists(const std::string& path);
    // The same, looking and reading through the caller's own ways (a folder
    // reached without links, say); `look` or `list` may be empty for the
    // path-based ones.
    bool exists(const std::string& path, const Look& look, const ListFolder& list);
    // True when a look at the last component of `path` reaches the entry
    // stored under exactly those bytes, not a twin of it: where the folder
    // tells letter case apart, when the look finds anything; elsewhere,
    // when the folder's reading holds those bytes. What removes, replaces
    // or compares the entry a look or an open by that name reaches asks
    // this first. Example: in an exFAT folder holding "Cafe\u0301.txt"
    // (NFD) and "CAF\u00C9.txt", a look at "Caf\u00E9.txt" reaches the
    // latter; exists() is true (the NFD entry) and this is false.
    bool looksReachTheName(const std::string& path, const Look& look, const ListFolder& list);

    // What a look at the last component of `path` reaches in its folder.
    enum class Reach {
        Nothing, // no entry answers to the name (a look that reached only
                 // what the folder's fresh reading shows is gone included)
        Name,    // the entry stored under exactly the name's bytes
        Twin     // another entry that the folder resolves the name to: the
                 // name in other letter case (or in another Unicode form)
    };
    // looksReachTheName() says Name; Twin is what it takes for another file.
    Reach reach(const std::string& path, const Look& look, const ListFolder& list);
    // True when the folder of `path` holds the entry a successful look (or
    // open) by its last component reached under that very name: the folder
    // tells letter case apart, or its reading holds the name's exact bytes,
    // or its NFC form and no entry that differs from it in letter case.
    // What walks down a path asks this of each folder it opens by name: on
    // a disk that ignores letter case, "docs" opens the user's "Docs".
    bool namedAsOpened(const std::string& path, const Look& look, const ListFolder& list);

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
    // Forgets the readings of the folders not known to tell letter case
    // apart, where the reading decides what is there: a step that acts on
    // what is there reads them again, not minutes after the user may have
    // renamed a file in letter case. What was learnt of each folder's case
    // rule stays.
    void forgetUnproven();

    // The folder `folder` is known to tell letter case apart: a look that
    // finds an entry there reaches the name asked.
    bool provenRule(const std::string& folder) const;

    // How many times a folder was read (listed and normalised) so far.
    std::size_t readings() const { return m_readings; }

    // Tests: every look (path-based or the caller's) asks this instead,
    // with the folder's path and the name; as a disk that ignores letter
    // case answers, say. Empty: the real looks. Set it before the threads
    // that ask start, and clear it after they end.
    static std::function<bool(const std::string& folder, const std::string& name)> lookForTesting;

    // `name` with the case of each ASCII letter swapped: the name a folder
    // that ignores case resolves as `name` and one that tells case apart
    // does not ("" when `name` has no ASCII letter).
    static std::string otherCase(const std::string& name);

    // What a folder's letter case rule is, as shown by looks (`look`) at
    // `name`, an entry of the folder, and at otherCase(name), where the
    // folder holds no entry of that other name itself.
    enum class CaseRule {
        Unknown,    // not shown: no ASCII letter to swap, or a look failed
                    // other than with ENOENT, or the name is gone
        TellsApart, // nothing answers to the other case, the name does
        Ignores     // something answers to the other case
    };
    static CaseRule caseRuleShownBy(const std::string& name, const Look& look);
    // What the file system of the folder open as `folderFd` (an O_PATH
    // descriptor will do) says of letter case in it, without a look at any
    // name: Ignores for a folder that carries the casefold flag (chattr +F
    // on ext4, F2FS, tmpfs); TellsApart where the file system has no other
    // way to ignore letter case (ext2/3/4, F2FS, tmpfs; Btrfs: none at all)
    // and the folder does not carry that flag. Unknown on every other file
    // system (FAT, exFAT, NTFS, XFS, which can be made to ignore ASCII
    // case, FUSE and network file systems, overlays), when the flag cannot
    // be read (a folder that cannot be opened for reading), and while
    // lookForTesting is set (a test makes the temporary folder's disk
    // answer as one that ignores case). An emptied folder, or one whose
    // names have no letter, is told by this alone.
    static CaseRule caseRuleOfDisk(int folderFd);

    // Erases from `map` (a std::map or std::set keyed by path) the key
    // `folder` and every key below it ("folder/..."), but not its siblings
    // ("folder-2"): what a removed folder takes along.
    template <typename Map>
    static void eraseFolderAndBelow(Map& map, const std::string& folder) {
        // The paths below it run from "folder/" up to "folder0" ('0'
        // follows '/').
        map.erase(folder);
        map.erase(map.lower_bound(folder + "/"), map.lower_bound(folder + "0"));
    }

    // `path` split at its last slash: "/a/b" -> "/a", "b"; "b" -> ".", "b";
    // "/b" -> "/", "b".
    static void split(const std::string& path, std::string& folder, std::string& name);

private:
    struct Listing {
        std::unordered_set<std::string> names;             // as stored
        std::unordered_map<std::string, int> normalised;    // NFC form -> entries having it
        // Case-folded NFC form -> entries having it; made at the first
        // question that needs it (a folder that ignores letter case).
        std::unordered_map<std::string, int> folded;
        bool foldedMade = false;
    };
    // What a reading holds of one name.
    struct Held {
        bool exact = false;    // the name's bytes
        bool sameNfc = false;  // an entry of the name's NFC form
        bool caseTwin = false; // an entry that differs from it in letter case
    };

    // True when a successful look in `folder` proves the name asked
    // (learnt at the folder's first successful look, from `name`).
    bool looksProveNames(const std::string& folder, const std::string& name, const Look& look);
    // The look of exists() and looksReachTheName(): the caller's, the
    // test's or lstat(2) by path.
    static Look lookIn(const std::string& path, const std::string& folder, const std::string& name, const Look& look);
    // The reading of `folder` (made now through `list` or by its path when
    // there is none yet), or null when it cannot be read. A new reading
    // learns the folder's case rule from one of its names when it is not
    // known yet (with `look`, when given).
    const Listing* readingOf(const std::string& folder, const ListFolder& list, const Look& look = Look());
    // What `reading` holds of `name`.
    static Held heldIn(Listing& reading, const std::string& name);
    // Adds (or takes out) `name` in the reading's NFC and folded counts.
    static void count(Listing& reading, const std::string& name, int by);

    // Ordered, so that a folder's readings and those below it are one range.
    std::map<std::string, Listing> m_folders;
    // By folder: whether its looks tell letter case apart (true), or its
    // reading decides (false), as learnt.
    std::map<std::string, bool> m_caseRules;
    std::size_t m_readings = 0;
};

} // namespace Sync
} // namespace Nuvaro
