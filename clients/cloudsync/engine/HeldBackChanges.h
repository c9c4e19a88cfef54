#pragma once

#include "FSSyncRecord.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Nuvaro {
namespace Sync {

// The server changes the apply step could not place: a file in a folder the
// user made read-only or unreadable, a folder where a file of the user's
// stands. Each holds back only itself: the rest of its delta is placed and
// the sync folder's status set moves past it, so no later delta brings it
// again and it is remembered here instead. The worker adds a held change to
// the first delta of its sync folder at every pass until it is placed, or a
// newer change takes its place (replacedBy).
//
// One server path can hold two changes: when the server replaced a file by
// a folder of its name (or removed a file and made another), one delta
// brings the old item's removal and the new item, and both can fail here.
// They are kept side by side (keyOf) and tried again together; the apply
// step runs removals before placements, so the old file goes before the
// folder comes.
//
// Kept in one file of the data folder, replaced as a whole (temporary file,
// flushed, renamed) and removed when nothing is held. The apply step writes
// it before it saves the status set that moves past a held change, so that
// a kill at any moment loses none: killed before that save, the same delta
// comes again; after it, the file has the change.
//
// The file: one line per held change, TAB-separated: the sync folder, the
// server path, the record in its stored form (base64), then its sync folder
// path, local parent and local full path (texts percent-encoded); every
// line ends in a line break. It is written 0600 and read line by line.
//
// A file that cannot be used (it cannot be opened, is no regular file, or
// holds a line that does not read: cut short, garbage, an entry whose path
// leaves the sync folder) is never taken for "nothing held": damage() says
// why, and until the worker has noted that every sync folder asks the
// server again (askAgain) and called setDamagedFileAside, meets() holds back
// every local change and replace() writes nothing, so the damaged file
// stays for the next start to find. The changes of the lines that read are
// kept all the same.
//
// Asking again: each noted sync folder first takes its changes since its
// last pass, as in any pass (they carry what the server removed or moved
// meanwhile, which a whole change set cannot: it names live items only),
// and then its whole change set, which names every item, the held ones
// too. The note lies beside the file (its name followed by ".askagain": one
// line per sync folder, percent-encoded, written like the file); it is
// written before the damaged file is set aside and loses each folder once
// both steps are applied (askedAgain), so a kill at any moment leaves the
// damaged file, or the note, for the next start: it asks again what is not
// done. A note that cannot be read is never taken for "nothing to ask":
// askAgainDamage() says why, and meets() holds back every local change
// until the worker has noted every sync folder again; the damaged note is
// then set aside beside itself as the damaged file is, the new note taking
// its place in the same step.
//
// Worker thread only.
class HeldBackChanges {
public:
    // By keyOf.
    typedef std::map<std::string, FSSyncRecordPtr> Records;

    // The key of a held change: its server path ("/" separators), whether
    // it is a removal, and its item's identity. Made from the record alone,
    // so the file does not hold it.
    static std::string keyOf(const FSSyncRecord& record);
    // A newer server change takes the place of the held one: for a held
    // placement, any change of its server path (an edit, a deletion); for a
    // held removal, only a change of the same item (same identity and
    // server path). A held removal alone takes the old item's record out
    // here, so it stays beside a new item at its path (a folder that
    // replaced the file, and that folder's own removal later on).
    static bool replacedBy(const FSSyncRecord& held, const FSSyncRecord& newer);

    explicit HeldBackChanges(const std::string& file) : m_file(file), m_askAgainFile(file + ".askagain") {}
    const std::string& file() const { return m_file; }
    // The note of the sync folders that ask the server again.
    const std::string& askAgainFile() const { return m_askAgainFile; }

    // The sync folders with held changes.
    std::vector<std::string> folders();
    // Copies of the changes held for a sync folder.
    Records of(const std::string& folder);
    // A held change lies at localFullPath, inside it or above it (whole
    // path components: "a/b" meets "a", "a/b" and "a/b/c", not "a/bc").
    // Always true while the file is damaged and not set aside, and while
    // the note of the folders that ask again cannot be read.
    bool meets(const std::string& localFullPath);
    // Replaces the changes held for a sync folder and writes the file; false
    // (logged) when it could not be written, or the file is damaged and not
    // set aside, and nothing changes then.
    bool replace(const std::string& folder, const Records& records);

    // Why the file cannot be used, as a phrase ("it cannot be opened:
    // Permission denied"); "" when it can, or when there is none.
    std::string damage();
    // Once every sync folder is noted to ask the server again: moves the
    // damaged file beside itself (`aside`: the file's name followed by
    // ".damaged-" and the time) and writes the changes that did read in its
    // place (a regular file is linked aside first and then replaced, so a
    // kill at any moment leaves it whole under one of the names). The file
    // counts as usable afterwards, also when this fails (false, with
    // `error`; the damaged file then stays where it is).
    bool setDamagedFileAside(std::string& aside, std::string& error);

    // Notes that each of `folders` asks the server again (beside those
    // noted). A note that could not be read (a folder in its place
    // included) is set aside: `aside` is where it went (its name followed
    // by ".damaged-" and the time; "" when there was none to set aside), and
    // the new note takes its place in the same step where the file system
    // can exchange two names (else a regular file is linked aside and then
    // replaced, anything else renamed aside and the note written after it).
    // False with `error` when the note could not be written: nothing
    // changes then (but for a damaged note already renamed aside, which
    // stays there; the next call writes the note).
    bool askAgain(const std::vector<std::string>& folders, std::string& aside, std::string& error);
    // The sync folders noted, and whether one is.
    std::vector<std::string> foldersAskingAgain();
    bool asksAgain(const std::string& folder);
    // The folder has applied its changes since its last pass and then its
    // whole change set: it leaves the note (the note is removed with the
    // last one). A failed write is logged; the folder then asks again after
    // the next start. While the note cannot be read it is left as it is.
    void askedAgain(const std::string& folder);
    // Why the note cannot be used, as damage(); "" when it can, or when
    // there is none.
    std::string askAgainDamage();

private:
    // Reads the file and the note the first time they are needed (see
    // damage() and askAgainDamage()).
    void load();
    // Takes m_heldPaths from m_held (after each change of it).
    void indexPaths();
    // Writes the note of m_askingAgain (removes it when empty).
    bool writeAskAgainNote(std::string& error) const;
    // The same in place of a note that cannot be read, which is set aside
    // (see askAgain).
    bool replaceDamagedNote(std::string& aside, std::string& error) const;
    std::string askAgainNoteText() const;
    // Adds the held change of one line (without its line break); false for
    // a line that does not read.
    static bool parseLine(const std::string& line, std::map<std::string, Records>& held);
    static std::string text(const std::map<std::string, Records>& held);
    // A name beside `file` that nothing has yet: its name followed by
    // ".damaged-" and the time.
    static std::string freeAsideName(const std::string& file);

    const std::string m_file;
    bool m_loaded = false;
    std::map<std::string, Records> m_held;
    // The local full paths of m_held's changes (but empty ones), for meets:
    // a question costs a lookup per folder of its path, not a walk of
    // every held change.
    std::set<std::string> m_heldPaths;
    std::string m_damage;
    // The note of the sync folders that ask again.
    const std::string m_askAgainFile;
    std::set<std::string> m_askingAgain;
    std::string m_askAgainDamage;
};

} // namespace Sync
} // namespace Nuvaro
