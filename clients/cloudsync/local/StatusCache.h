#pragma once

// StatusCache: the overlay-status cache of the loopback endpoint, local path
// -> status text. Each entry lives until its own expiry (the value is an
// Entry made with the lifetime, 10000 ms, counted on the monotonic clock, so
// a wall clock set back never keeps a status beyond it), and the cache holds
// at most `capacity` entries: adding one more drops the entry added longest
// ago, whether or not it was read since. So a flood of requests for distinct
// paths costs at most capacity entries of at most the path limit each.
//     capacity 3: add a, b, c; get a; add d -> b, c, d (a was the oldest)
// Each get and each add is atomic on its own (the cache's own mutex); expired
// entries are dropped at the next operation.

#include <Poco/AbstractCache.h>
#include <Poco/AbstractStrategy.h>
#include <Poco/Clock.h>
#include <Poco/LRUStrategy.h>
#include <Poco/StrategyCollection.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace Nuvaro {
namespace Sync {

// The LRU strategy without its move to the front on a hit: entries leave in
// the order they were added.
template <class TKey, class TValue>
class OldestOutStrategy : public Poco::LRUStrategy<TKey, TValue> {
public:
    explicit OldestOutStrategy(std::size_t capacity) : Poco::LRUStrategy<TKey, TValue>(capacity) {}
    void onGet(const void*, const TKey&) override {}
};

// A cached status text and the moment, on the monotonic clock, it expires.
class StatusCacheEntry {
public:
    StatusCacheEntry(const std::string& value, long lifetimeMs)
        : m_value(value), m_expiresAt(Poco::Clock() + static_cast<Poco::Clock::ClockDiff>(lifetimeMs) * 1000) {}
    const std::string& value() const { return m_value; }
    const Poco::Clock& expiresAt() const { return m_expiresAt; }

private:
    std::string m_value;
    Poco::Clock m_expiresAt;
};

// Poco's per-entry expiry (UniqueExpireStrategy) on the monotonic clock
// instead of the wall clock: an entry is invalid from its expiresAt() on.
template <class TKey, class TValue>
class MonotonicExpireStrategy : public Poco::AbstractStrategy<TKey, TValue> {
public:
    void onAdd(const void*, const Poco::KeyValueArgs<TKey, TValue>& args) override {
        // Inserted even when expired already, so that the strategies of the
        // collection stay consistent; the next get removes it.
        IndexIterator at = m_byExpiry.insert(std::make_pair(args.value().expiresAt(), args.key()));
        auto added = m_keys.insert(std::make_pair(args.key(), at));
        if (!added.second) {
            m_byExpiry.erase(added.first->second);
            added.first->second = at;
        }
    }
    void onRemove(const void*, const TKey& key) override {
        auto found = m_keys.find(key);
        if (found == m_keys.end())
            return;
        m_byExpiry.erase(found->second);
        m_keys.erase(found);
    }
    void onGet(const void*, const TKey&) override {}
    void onClear(const void*, const Poco::EventArgs&) override {
        m_keys.clear();
        m_byExpiry.clear();
    }
    void onIsValid(const void*, Poco::ValidArgs<TKey>& args) override {
        auto found = m_keys.find(args.key());
        if (found == m_keys.end() || found->second->first <= Poco::Clock())
            args.invalidate();
    }
    void onReplace(const void*, std::set<TKey>& elemsToRemove) override {
        const Poco::Clock now;
        for (auto at = m_byExpiry.begin(); at != m_byExpiry.end() && at->first < now; ++at)
            elemsToRemove.insert(at->second);
    }

private:
    typedef std::multimap<Poco::Clock, TKey> ByExpiry;
    typedef typename ByExpiry::iterator IndexIterator;
    std::map<TKey, IndexIterator> m_keys;
    ByExpiry m_byExpiry;
};

class StatusCache : public Poco::AbstractCache<std::string, StatusCacheEntry,
                                               Poco::StrategyCollection<std::string, StatusCacheEntry>> {
public:
    typedef StatusCacheEntry Entry;

    explicit StatusCache(std::size_t capacity)
        : Poco::AbstractCache<std::string, Entry, Poco::StrategyCollection<std::string, Entry>>(
              Poco::StrategyCollection<std::string, Entry>()) {
        _strategy.pushBack(new OldestOutStrategy<std::string, Entry>(capacity));
        _strategy.pushBack(new MonotonicExpireStrategy<std::string, Entry>());
    }
    StatusCache(const StatusCache&) = delete;
    StatusCache& operator=(const StatusCache&) = delete;
};

} // namespace Sync
} // namespace Nuvaro
