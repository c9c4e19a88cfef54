/*
 * Each member holds m_mutex for its whole body, so pool threads and the worker thread can use the
 * map at once. Lookups return copies.
 */
#include "UploadedPaths.h"

namespace Nuvaro {
namespace Sync {

void UploadedPaths::insert(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace leaves an existing entry alone, so a later versionless insert keeps a file's
    // version.
    m_paths.emplace(path, Sent());
}

void UploadedPaths::insert(const std::string& path, const LocalFileVersion& sent, const Poco::Timestamp& landed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] replaces any earlier version and landing moment.
    m_paths[path] = Sent{sent, landed};
}

bool UploadedPaths::contains(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.count(path) != 0;
}

LocalFileVersion UploadedPaths::versionSent(const std::string& path) const {
    // Goes through sent so the non-recursive mutex is taken only once.
    return sent(path).version;
}

UploadedPaths::Sent UploadedPaths::sent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_paths.find(path);
    // For an absent path, a default Sent is returned, whose landed is the moment of the call.
    return found != m_paths.end() ? found->second : Sent();
}

bool UploadedPaths::erase(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.erase(path) != 0;
}

void UploadedPaths::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths.clear();
}

std::size_t UploadedPaths::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.size();
}

// The keys are returned sorted, so callers can iterate without holding the lock.
std::set<std::string> UploadedPaths::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<std::string> paths;
    for (const auto& path : m_paths)
        paths.insert(path.first);
    return paths;
}

} // namespace Sync
} // namespace Nuvaro
