#pragma once

// LandedUploads: the files this computer uploaded and whose echo the apply
// step took for its own, each with the version that went up and the moment
// the server accepted it (wall clock, the clock of the records' times), kept
// for the passes after the upload.
//
// An upload has no "only if unchanged". Another computer whose last look at
// the server came before our upload landed may send its own save of the file
// after ours, and our change set right after the upload may come before that
// other upload lands: it shows our own version, the echo. At our next change
// set the server's version is the other computer's and our file is unchanged
// since its record, so the plain rules would replace it, and our edit would
// be gone everywhere. The apply step asks here first: a server version of the
// path whose modification second is not later than the second our upload
// landed was saved before that computer could have seen ours, so it was not
// made from it, and both versions are kept (our file stays, the server's goes
// beside it as a conflict copy; FSWorker::savedBeforeOwnUploadLanded).
//
//     10:00:00.2  A and B save docs/f20.txt (4100 and 4200 bytes, 10:00:00)
//     10:00:01.1  B looks at the server: nothing new; B's upload starts
//     10:00:01.3  A's upload lands (noted at its echo: landed 10:00:01)
//     10:00:01.4  A's change set: A's own version, the echo
//     10:00:01.5  B's upload lands over A's
//     10:02:01    A's change set: B's version of 10:00:00, not later than
//                 10:00:01: A keeps its file, B's version goes beside it
//     B saves again at 10:05:00, after A's version came down to B: that
//     version is later than 10:00:01 and replaces A's file, no copy.
//
// The same second counts as before: a save in the very second our upload
// landed gets a conflict copy, never an overwrite. A version the web stores
// carries the time it was stored, later than our landing.
//
// An entry goes once a change set brings another server version of its
// path, a removal or a move away, and the records of that step are saved
// (forget); a later upload of the path replaces it (note). Bound: at most
// maxEntries entries (10,000 by default, a few MB), the oldest noted going
// first, and none older than maxAge on the monotonic clock (24 hours by
// default): an upload that crosses ours started before ours landed, and one
// upload lasting a day is not waited for. Each note, lookup and forget costs
// the same however many entries there are (a hash map, and a list in the
// order noted whose front the expired entries leave).
//
// In memory only: after a restart nothing is known, and a crossing upload
// that has not come in by then is taken as any later server version.
//
// Worker thread only.

#include "MonotonicClock.h"
#include "nuvarocbfs_LocalFileVersion.h"

#include <Poco/Clock.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace Nuvaro {
namespace Sync {

class LandedUploads {
public:
    static constexpr std::size_t kMaxEntries = 10000;
    static constexpr Poco::Clock::ClockDiff kMaxAgeMicros = Poco::Clock::ClockDiff(24) * 3600 * 1000000;

    // One upload of a path.
    struct Upload {
        // The version of the local file the server stored.
        LocalFileVersion sent;
        // When the server accepted it (wall clock).
        Poco::Timestamp landed;
        // Tells this noting of the path from any later one (forget).
        Poco::UInt64 serial = 0;
    };

    // `clock`: the monotonic clock of the ages (the real one when empty).
    explicit LandedUploads(MonotonicNow clock = MonotonicNow(), std::size_t maxEntries = kMaxEntries,
                           Poco::Clock::ClockDiff maxAgeMicros = kMaxAgeMicros);

    // The upload of `path` (a server path) that landed at `landed`; replaces
    // what was noted of the path. When the bound is full, the oldest entry
    // goes.
    void note(const std::string& path, const LocalFileVersion& sent, const Poco::Timestamp& landed);
    // What is noted of `path` and not expired; nothing otherwise.
    std::optional<Upload> of(const std::string& path);
    // Forgets the upload of `path` when it still is the one noted as
    // `serial`; a later noting of the path stays.
    void forget(const std::string& path, Poco::UInt64 serial);
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        Upload upload;
        Poco::Clock noted;
        std::list<std::string>::iterator order;
    };
    void erase(std::unordered_map<std::string, Entry>::iterator entry);
    void dropExpired();

    MonotonicNow m_clock;
    std::size_t m_maxEntries;
    Poco::Clock::ClockDiff m_maxAge;
    std::unordered_map<std::string, Entry> m_entries;
    // The paths in the order they were noted, the oldest first.
    std::list<std::string> m_order;
    Poco::UInt64 m_nextSerial = 1;
};

} // namespace Sync
} // namespace Nuvaro
