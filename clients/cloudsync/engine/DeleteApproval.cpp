/*
 * Keeps one approval under m_mutex: record stores a count with the monotonic time now, and
 * consumeIf zeroes the count only when the caller's test accepts it.
 */
#include "DeleteApproval.h"

namespace Nuvaro {
namespace Sync {

void DeleteApproval::record(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_approvedCount = count;
    m_approvedAt.update();
}

bool DeleteApproval::consumeIf(
    const std::function<bool(int approvedCount, const Poco::Clock& approvedAt)>& use) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!use(m_approvedCount, m_approvedAt))
        return false;
    m_approvedCount = 0;
    return true;
}

} // namespace Sync
} // namespace Nuvaro
