#pragma once

// A monotonic clock that the test moves by hand, for the components that take
// their clock as a function (MonotonicNow): it stands still until advance(),
// and counts its reads, so that a test sees a component wait on it (reading
// it again and again) without sleeping for the component's real time.

#include <Poco/Clock.h>
#include <Poco/Thread.h>

#include <atomic>
#include <functional>

namespace CloudSyncTest {

class ManualClock {
public:
    // The function to hand to the component; valid while this object lives.
    std::function<Poco::Clock()> now() {
        return [this] {
            ++m_reads;
            return Poco::Clock(m_now.load());
        };
    }
    void advanceMs(long long milliseconds) { m_now += static_cast<Poco::Clock::ClockDiff>(milliseconds) * 1000; }
    int reads() const { return m_reads.load(); }
    // Waits until the clock has been read `more` times after the call, at
    // most `timeoutMs` of real time; whether it was.
    bool waitForReads(int more, long timeoutMs) {
        const int target = m_reads.load() + more;
        for (long waited = 0; m_reads.load() < target; waited += 5) {
            if (waited >= timeoutMs)
                return false;
            Poco::Thread::sleep(5);
        }
        return true;
    }

private:
    std::atomic<Poco::Clock::ClockVal> m_now{Poco::Clock().raw()};
    std::atomic<int> m_reads{0};
};

} // namespace CloudSyncTest
