#pragma once

#include <Poco/Clock.h>

#include <functional>
#include <mutex>

namespace Nuvaro {
namespace Sync {

// The user's last delete approval: the count and its time change together,
// under their own lock (the application's threads record, the worker thread
// reads and uses it up). The time is on the monotonic clock: an approval
// lasts its ten minutes whatever the wall clock does meanwhile.
class DeleteApproval {
public:
    // approvedCount = count, approvedAt = now.
    void record(int count);
    // Calls `use` with the count and time under the lock; when it returns
    // true the approval is used up (approvedCount back to 0).
    bool consumeIf(const std::function<bool(int approvedCount, const Poco::Clock& approvedAt)>& use);

private:
    std::mutex m_mutex;
    int m_approvedCount = 0;
    Poco::Clock m_approvedAt;
};

} // namespace Sync
} // namespace Nuvaro
