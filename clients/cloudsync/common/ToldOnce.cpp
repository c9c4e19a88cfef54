/*
 * Keeps, per subject, the last line told, under one mutex. first returns false only for a repeat
 * of the stored line and otherwise stores the new one; forget erases the subject.
 */
#include "ToldOnce.h"

namespace Nuvaro {
namespace Sync {

bool ToldOnce::first(const std::string& subject, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto told = m_told.find(subject);
    if (told != m_told.end() && told->second == line)
        return false;
    m_told[subject] = line;
    return true;
}

void ToldOnce::forget(const std::string& subject) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_told.erase(subject);
}

} // namespace Sync
} // namespace Nuvaro
