/*
 * Outside a scope each question walks the list. Inside one, the first question fills both sets in
 * one walk, and later questions are set lookups. Only the outermost scope's end clears the sets,
 * so the next scope reads the list afresh.
 */
#include "SendListPaths.h"

#include "FSSyncRecord.h"

namespace Nuvaro {
namespace Sync {

SendListPaths::Scope::Scope(SendListPaths& paths) : m_paths(paths) {
    ++m_paths.m_openScopes;
}

SendListPaths::Scope::~Scope() {
    if (--m_paths.m_openScopes > 0)
        return;
    m_paths.m_taken = false;
    m_paths.m_paths.clear();
    m_paths.m_parents.clear();
}

bool SendListPaths::has(const std::string& path, bool byParent) {
    if (m_openScopes == 0) {
        for (const auto& change : m_list) {
            ++m_entriesRead;
            // Entries that are not FSSyncRecords never match, but they still count in
            // m_entriesRead.
            const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get());
            if (record && (byParent ? record->getLocalParent() : record->getLocalFullPath()) == path)
                return true;
        }
        return false;
    }
    if (!m_taken) {
        for (const auto& change : m_list) {
            ++m_entriesRead;
            if (const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(change.get())) {
                m_paths.insert(record->getLocalFullPath());
                m_parents.insert(record->getLocalParent());
            }
        }
        m_taken = true;
    }
    return (byParent ? m_parents : m_paths).count(path) != 0;
}

} // namespace Sync
} // namespace Nuvaro
