/*
 * Implements the hold-and-commit batch. hold and holdFolder add to the batch under m_heldLock.
 * commit takes the whole batch out under that lock, then syncs its folders and runs its records
 * without the lock, so holds go on into a fresh batch meanwhile. keep merges a failed batch back
 * in front of what came since. m_commitLock makes commits run one at a time, so a batch put back
 * by keep is taken before anything held after it.
 */
#include "FOPlacedRows.h"

#include <iterator>
#include <utility>

namespace Nuvaro {
namespace Sync {

// These are the definitions of the static constexpr members outside the class, which are needed
// before C++17 wherever the members are odr-used.
constexpr std::size_t FOPlacedRows::kMostHeld;
constexpr std::chrono::milliseconds FOPlacedRows::kLongestHeld;

FOPlacedRows::Folder FOPlacedRows::Folder::of(const std::string& entryPath) {
    const std::string::size_type slash = entryPath.rfind('/');
    if (slash == std::string::npos)
        return Folder("/", entryPath);
    // "/a.txt" has its slash at 0 and gives the folder "/" with "a.txt"; a path with no slash
    // gives "/" with the whole text.
    return Folder(slash == 0 ? std::string("/") : entryPath.substr(0, slash), entryPath.substr(slash + 1));
}

void FOPlacedRows::add(Folders& folders, const Folder& folder) {
    std::string& entry = folders[folder.path];
    // An empty name never replaces a known one, so a removal in a folder keeps the name of an
    // entry placed there earlier.
    if (!folder.entry.empty())
        entry = folder.entry;
}

bool FOPlacedRows::hold(const std::vector<Folder>& folders, Record record) {
    std::lock_guard<std::mutex> lock(m_heldLock);
    const auto now = std::chrono::steady_clock::now();
    // m_oldest is set only when the batch is empty, so its age counts from its first record.
    if (m_records.empty())
        m_oldest = now;
    for (const Folder& folder : folders)
        add(m_folders, folder);
    m_records.push_back(std::move(record));
    // After a failure at time t, m_retryAfter is t + 2000 ms, and until then holds return false
    // even when 1000 records are held.
    return now >= m_retryAfter && (m_records.size() >= kMostHeld || now - m_oldest >= kLongestHeld);
}

void FOPlacedRows::holdFolder(const Folder& folder) {
    std::lock_guard<std::mutex> lock(m_heldLock);
    add(m_folders, folder);
}

bool FOPlacedRows::commit(const SyncFolder& sync, const InOneTransaction& inOneTransaction, std::string& error) {
    std::lock_guard<std::mutex> committing(m_commitLock);
    Folders folders;
    std::vector<Record> records;
    {
        std::lock_guard<std::mutex> lock(m_heldLock);
        // The swaps leave the held batch empty, so holds made during the sync start a new batch.
        folders.swap(m_folders);
        records.swap(m_records);
    }
    for (const auto& folder : folders) {
        if (!sync(folder.first, folder.second, error)) {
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

void FOPlacedRows::keep(Folders& folders, std::vector<Record>& records) {
    std::lock_guard<std::mutex> lock(m_heldLock);
    // The names held since are the newer ones.
    for (const auto& folder : m_folders)
        add(folders, Folder(folder.first, folder.second));
    m_folders.swap(folders);
    // The failed batch's records come first and the newer ones follow, which keeps the order in
    // which they were held.
    records.insert(records.end(), std::make_move_iterator(m_records.begin()), std::make_move_iterator(m_records.end()));
    m_records.swap(records);
    const auto now = std::chrono::steady_clock::now();
    // Resetting the age and the retry time here keeps the put-back batch from being due again at
    // once.
    m_oldest = now;
    m_retryAfter = now + kLongestHeld;
}

} // namespace Sync
} // namespace Nuvaro
