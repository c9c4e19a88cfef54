#pragma once

// ConflictCopies: what the sync worker remembers of the conflict copies it
// made, so that a newer conflict of the same file removes an older copy only
// while that copy is exactly as it was placed. A user may work in a copy
// (merge both versions into it, say); copies are never uploaded, so a copy
// removed after that would take the user's work with it, everywhere.
//
// Worked example: the web and this computer save docs/f.txt; the copy
// "f(Conflict_Web_2024-05-01-10-00-00).txt" is placed and noted (size 120,
// modified 09:59:58.000000000, changed 10:00:00.123456789, inode 4711). The
// user appends to it: size 180, modified and changed 10:00:03.5. The web
// stores a third version; its copy is placed beside the first, and the
// first is no longer what the note says: it stays. Had the user not touched
// it, it would have been removed as before.
//
// What a copy was placed as: its file (device and inode), size, and its
// modification and change times to the nanosecond, read just after it was
// placed. Any write changes the change time (and a save that replaces the
// file, its inode), also within the same second, so a copy the user
// changed never reads as placed; a copy whose change time moved for
// another reason (a permission changed, a new link to it) stays too: when
// in doubt a copy stays, and only clutter results.
//
// Kept in one file of the data folder, replaced as a whole (temporary file,
// flushed, renamed; 0600) and removed when it names nothing. One line per
// copy, TAB-separated: size, modification time, change time (nanoseconds
// since 1970-01-01 00:00:00 UTC), device, inode, and the copy's path below
// the sync folder (percent-encoded); every line ends in a line break.
// A copy the note does not name is never removed: the note is missing, a
// kill came between placing the copy and noting it, or the copy is the
// user's own file of that form. A note that cannot be used (it cannot be
// opened or read, is no regular file, or holds a line that does not read)
// names nothing until it is written again; it is then written with the
// lines that did read. Each write forgets the copies that are no longer
// there as placed (removed, changed, replaced), so the note names at most
// the copies that lie untouched in the sync folder.
//
// During the apply step (a Scope: its deletes, then its placements) the
// note is read once, at its first use, and written once, when the scope
// ends, if a copy was noted; a kill before that leaves the step's copies
// unnoted (they then stay). Until then the step asks what was read and
// noted: a note that could not be used names nothing for the whole step.
// Outside a scope each call reads the note, and remember() writes it at
// once.
//
// Worker thread only.

#include <Poco/Types.h>

#include <map>
#include <string>
#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

class ConflictCopies {
public:
    // What one copy was placed as (see above).
    struct Placed {
        Poco::Int64 size = 0;
        Poco::Int64 modifiedNanos = 0;
        Poco::Int64 changedNanos = 0;
        Poco::UInt64 device = 0;
        Poco::UInt64 inode = 0;
        static Placed of(const struct stat& info);
        bool operator==(const Placed& other) const;
    };

    // What the note says of an older copy.
    enum class Verdict {
        AsPlaced,    // noted, and still exactly as placed: it may go
        Changed,     // noted, but no longer as placed: it stays
        NotNoted,    // not named by the note: it stays
        NoteUnusable // the note cannot be used (logged when read): it stays
    };

    // file: the note's path (dataPath + "/.conflictcopies"); syncPath: the
    // folder the noted paths lie below.
    ConflictCopies(std::string file, std::string syncPath);
    const std::string& file() const { return m_file; }

    // The copy at `relative` (below the sync folder), which lstat showed as
    // `info` just now.
    Verdict verdict(const std::string& relative, const struct stat& info);
    // Notes the copy just placed at `relative`, which lstat showed as
    // `info` (a regular file). Outside a scope the note is written at once;
    // a failed write is logged, and the copy then stays unnoted.
    void remember(const std::string& relative, const struct stat& info);
    // The apply step's deletes and placements: one read, one write (see
    // above).
    class Scope {
    public:
        explicit Scope(ConflictCopies& copies);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ConflictCopies& m_copies;
    };

private:
    // Reads the note unless it is read already.
    void load();
    // Outside a scope: writes the note when a copy was noted since it was
    // read, and forgets what was read. Inside one, nothing: the scope's end
    // settles, so the step's copies cost one write (and one look at each
    // copy noted), however many it makes.
    void settle();
    // Forgets the copies no longer there as placed, then writes the note
    // (or removes it when it names nothing). False (logged) on a failure.
    bool write();
    // The copy of one line; false for a line that does not read.
    static bool parseLine(const std::string& line, std::map<std::string, Placed>& copies);

    const std::string m_file;
    const std::string m_syncPath;
    bool m_inScope = false;
    bool m_loaded = false;
    bool m_dirty = false;
    std::map<std::string, Placed> m_copies;
    std::string m_damage;
};

} // namespace Sync
} // namespace Nuvaro
