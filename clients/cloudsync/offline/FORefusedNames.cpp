/*
 * Remembers, for each (job, server path), the last version whose local name a disk refused, behind
 * one mutex so any thread may call it. A run asks refusedBefore before queuing a download, calls
 * remember after a refusal, forget after a download succeeds, and keepOnly with the latest
 * listing. Keys sort by job first, so one job's entries form one range starting at (job, "").
 */
#include "FORefusedNames.h"

#include "FOMountLayout.h"

#include <iterator>

namespace Nuvaro {
namespace Sync {

bool FORefusedNames::Version::sameAs(const Version& other) const {
    // An empty disk on either side never matches, so that name is tried again.
    return size == other.size && second == other.second && local == other.local && !disk.empty() &&
           !other.disk.empty() && FOCompareMount(disk, other.disk) == FOMountMatch::Same;
}

bool FORefusedNames::refusedBefore(const std::string& job, const std::string& path, const Version& now) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_refused.find({job, path});
    return found != m_refused.end() && found->second.sameAs(now);
}

bool FORefusedNames::remember(const std::string& job, const std::string& path, const Version& now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_refused.find({job, path});
    if (found != m_refused.end()) {
        found->second = now;
        return false;
    }
    // At MAX_NAMES a new file is not stored but still returns true, so it is told again at each
    // run.
    if (m_refused.size() < MAX_NAMES)
        m_refused.emplace(std::make_pair(job, path), now);
    return true;
}

void FORefusedNames::forget(const std::string& job, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refused.erase({job, path});
}

std::set<std::string> FORefusedNames::pathsOf(const std::string& job) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<std::string> paths;
    // The job's files are those from (job, "") on, as long as the job is
    // theirs.
    for (auto it = m_refused.lower_bound({job, std::string()}); it != m_refused.end() && it->first.first == job; ++it)
        paths.insert(it->first.second);
    return paths;
}

void FORefusedNames::keepOnly(const std::string& job, const std::set<std::string>& listed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_refused.lower_bound({job, std::string()}); it != m_refused.end() && it->first.first == job;)
        it = listed.count(it->first.second) != 0 ? std::next(it) : m_refused.erase(it);
}

} // namespace Sync
} // namespace Nuvaro
