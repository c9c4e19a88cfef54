#pragma once

#include <map>
#include <iterator>
#include <mutex>
#include <string>

namespace Nuvaro {
namespace Sync {

// What the sync worker or a job told the user at the console, by subject (a
// file, a job), so that each condition of a subject is told once while it
// lasts: the same line is not told again until the subject was settled
// (forget) or the line changed. Its own lock: any thread (the upload
// callbacks tell from pool threads).
class ToldOnce {
public:
    // True when `line` was not told for `subject` yet; it is remembered now,
    // and the caller tells it.
    bool first(const std::string& subject, const std::string& line);
    // The subject is settled: a later line about it is told again.
    void forget(const std::string& subject);
    // Only the subjects of `current` stay remembered (those of the others
    // are settled).
    template <typename Value>
    void keepOnly(const std::map<std::string, Value>& current) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_told.begin(); it != m_told.end();)
            it = current.count(it->first) != 0 ? std::next(it) : m_told.erase(it);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_told;
};

} // namespace Sync
} // namespace Nuvaro
