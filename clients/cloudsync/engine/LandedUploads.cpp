/*
 * Keeps each noted upload in a hash map by path, beside a list of paths in the order noted. Each
 * entry holds its position in that list, so erase removes it from both in constant time. note and
 * of first drop the expired entries from the list's front, and note then drops the oldest while
 * the bound is full. Each noting gets a new serial, so forget leaves alone a path noted again
 * since.
 */
#include "LandedUploads.h"

#include <iterator>
#include <utility>

namespace Nuvaro {
namespace Sync {

LandedUploads::LandedUploads(MonotonicNow clock, std::size_t maxEntries, Poco::Clock::ClockDiff maxAgeMicros)
    : m_clock(std::move(clock)), m_maxEntries(maxEntries > 0 ? maxEntries : 1), m_maxAge(maxAgeMicros) {}

void LandedUploads::note(const std::string& path, const LocalFileVersion& sent, const Poco::Timestamp& landed) {
    dropExpired();
    const auto found = m_entries.find(path);
    // A path noted again leaves its old place and goes to the list's end, keeping the list in the
    // order noted.
    if (found != m_entries.end())
        erase(found);
    while (m_entries.size() >= m_maxEntries)
        erase(m_entries.find(m_order.front()));
    m_order.push_back(path);
    Entry entry;
    entry.upload.sent = sent;
    entry.upload.landed = landed;
    // Starts at 1 and only grows, so two notings of one path never share a serial.
    entry.upload.serial = m_nextSerial++;
    entry.noted = monotonicNow(m_clock);
    entry.order = std::prev(m_order.end());
    m_entries.emplace(path, entry);
}

std::optional<LandedUploads::Upload> LandedUploads::of(const std::string& path) {
    dropExpired();
    const auto found = m_entries.find(path);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second.upload;
}

void LandedUploads::forget(const std::string& path, Poco::UInt64 serial) {
    const auto found = m_entries.find(path);
    if (found != m_entries.end() && found->second.upload.serial == serial)
        erase(found);
}

void LandedUploads::erase(std::unordered_map<std::string, Entry>::iterator entry) {
    m_order.erase(entry->second.order);
    m_entries.erase(entry);
}

void LandedUploads::dropExpired() {
    // Noted in this order, so the expired ones lead the list.
    while (!m_order.empty()) {
        const auto oldest = m_entries.find(m_order.front());
        // An entry exactly maxAge old still counts; only one older goes.
        if (monotonicSince(oldest->second.noted, m_clock) <= m_maxAge)
            return;
        erase(oldest);
    }
}

} // namespace Sync
} // namespace Nuvaro
