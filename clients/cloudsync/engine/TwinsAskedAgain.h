#pragma once

// TwinsAskedAgain: the case twins the apply step asked the server to send
// again (FSWorker::askAgainForCaseTwinsOf), each by its server path with
// the server version its stored record held when it was asked, so that a
// twin is asked for once per server version. Each request makes a new
// server version, which every computer of the account downloads; a step
// whose save failed applies the same removal again at the next pass, and
// without this memory it would ask again there, and at every pass after.
//
// Worked example: the server removes docs/report.txt; the step asks for
// docs/Report.txt (stored version 7) and its save fails. The next pass
// applies the same removal: Report.txt's record still holds version 7,
// askedAt() is true, nothing is sent. Once the new version the request made
// (version 9) is saved, a later removal of the twin may ask again.
//
// Kept in this process only: after a restart a twin is asked for once more.
// At most MAX_TWINS paths; one more beyond that forgets the one noted
// first. A look-up and a note cost a search of an ordered map, never a
// walk over what it holds.
//
// Worker thread only.

#include <Poco/Types.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace Nuvaro {
namespace Sync {

class FSSyncRecord;

class TwinsAskedAgain {
public:
    static const std::size_t MAX_TWINS = 10000;

    // The server version a stored record holds: its versions, its peer, its
    // size and its modification second.
    static std::string versionOf(const FSSyncRecord& record);

    // True when `path` was asked for in `version` already.
    bool askedAt(const std::string& path, const std::string& version) const;
    // Notes that `path` was asked for in `version` (in place of what was
    // noted of it before).
    void note(const std::string& path, const std::string& version);
    std::size_t size() const { return m_byPath.size(); }

private:
    // Path -> (version, the order it was noted in); order -> path.
    std::map<std::string, std::pair<std::string, Poco::UInt64>> m_byPath;
    std::map<Poco::UInt64, std::string> m_byOrder;
    Poco::UInt64 m_next = 0;
};

} // namespace Sync
} // namespace Nuvaro
