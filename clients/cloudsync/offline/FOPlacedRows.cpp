#include "FOPlacedRows.h"

#include <iterator>
#include <utility>

namespace Nuvaro {
namespace Sync {

constexpr std::size_t FOPlacedRows::kMostHeld;
constexpr std::chrono::milliseconds FOPlacedRows::kLongestHeld;

bool FOPlacedRows::hold(const std::vector<std::string>& folders, Record record) {
    std::lock_guard<std::mutex> lock(m_heldLock);
    const auto now = std::chrono::steady_clock::now();
    if (m_records.empty())
        m_oldest = now;
    m_folders.insert(folders.begin(), folders.end());
    m_records.push_back(std::move(record));
    return now >= m_retryAfter && (m_records.size() >= kMostHeld || now - m_oldest >= kLongestHeld);
}

void FOPlacedRows::holdFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_heldLock);
    m_folders.insert(folder);
}

bool FOPlacedRows::commit(const SyncFolder& sync, const InOneTransaction& inOneTransaction, std::string& error) {
    std::lock_guard<std::mutex> committing(m_commitLock);
    std::set<std::string> folders;
    std::vector<Record> records;
    {
        std::lock_guard<std::mutex> lock(m_heldLock);
        folders.swap(m_folders);
        records.swap(m_records);
    }
    for (const std::string& folder : folders) {
        if (!sync(folder, error)) {
            keep(folders, records);
            return false;
        }
    }
    if (records.empty())
        return true;
    const bool written = inOneTransaction([&records] {
        for (const Record& record : records)
            if (!record())
                return false;
        return true;
    });
    if (!written) {
        error = "the job database could not write the rows";
        // Synced already; synced again with the batch that writes them.
        keep(folders, records);
        return false;
    }
    return true;
}

void FOPlacedRows::keep(std::set<std::string>& folders, std::vector<Record>& records) {
    std::lock_guard<std::mutex> lock(m_heldLock);
    m_folders.insert(folders.begin(), folders.end());
    records.insert(records.end(), std::make_move_iterator(m_records.begin()), std::make_move_iterator(m_records.end()));
    m_records.swap(records);
    const auto now = std::chrono::steady_clock::now();
    m_oldest = now;
    m_retryAfter = now + kLongestHeld;
}

} // namespace Sync
} // namespace Nuvaro
