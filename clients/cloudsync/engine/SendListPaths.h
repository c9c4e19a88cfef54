#pragma once

#include "DataSyncRecord.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace Nuvaro {
namespace Sync {

// The paths of the send list (the scan's local changes) as the server steps
// ask them: whether a change lies at a path (a download's or a removal's
// target is the user's edit), and whether one lies directly in a folder (a
// folder the server removed still holds a change).
//
// Outside a Scope each question walks the list. Inside one (a server half,
// the apply step) the first question takes the paths of the whole list
// into two sorted sets, and every later question is answered from them: a
// step that asks for each of its items costs one walk of the list, not one
// per item. The list does not change while a scope is open (it is narrowed,
// sent and filled between the server halves); the sets go when the
// outermost scope ends, so the next one takes the list as it is then.
// Scopes may nest.
//
// Worker thread only.
class SendListPaths {
public:
    typedef std::vector<Nuvaro::DataSync::DataSyncRecordPtr> RecordVector;

    // `list` outlives this object; only its FSSyncRecords count.
    explicit SendListPaths(const RecordVector& list) : m_list(list) {}

    // A change of the list has this local full path.
    bool holds(const std::string& localFullPath) { return has(localFullPath, false); }
    // A change of the list has this local parent.
    bool holdsChildOf(const std::string& localParent) { return has(localParent, true); }

    class Scope {
    public:
        explicit Scope(SendListPaths& paths);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        SendListPaths& m_paths;
    };

    // For tests: the entries of the list looked at so far.
    std::size_t entriesRead() const { return m_entriesRead; }

private:
    bool has(const std::string& path, bool byParent);

    const RecordVector& m_list;
    int m_openScopes = 0;
    // Inside a scope, once taken: the local full paths and the local
    // parents of the list's changes.
    bool m_taken = false;
    std::set<std::string> m_paths;
    std::set<std::string> m_parents;
    std::size_t m_entriesRead = 0;
};

} // namespace Sync
} // namespace Nuvaro
