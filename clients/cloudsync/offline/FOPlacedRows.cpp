#include "FOPlacedRows.h"

#include <utility>

namespace Nuvaro {
namespace Sync {

constexpr std::size_t FOPlacedRows::kMostHeld;
constexpr std::chrono::milliseconds FOPlacedRows::kLongestHeld;

bool FOPlacedRows::hold(const std::vector<std::string>& folders, Record record) {
    std::lock_guard<std::mutex> lock(m_heldLock);
    if (m_records.empty())
        m_oldest = std::chrono::steady_clock::now();
    m_folders.insert(folders.begin(), folders.end());
    m_records.push_back(std::move(record));
    return m_records.size() >= kMostHeld || std::chrono::steady_clock::now() - m_oldest >= kLongestHeld;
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
    for (const std::string& folder : folders)
        if (!sync(folder, error))
            return false;
    if (!records.empty())
        inOneTransaction([&records] {
            for (const Record& record : records)
                record();
        });
    return true;
}

} // namespace Sync
} // namespace Nuvaro
