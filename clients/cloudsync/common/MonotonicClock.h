#pragma once

// The clock of every wait, interval, deadline, cooldown and expiry of the
// client: Poco::Clock, a monotonic clock (microseconds from an arbitrary
// start) that never moves when the system's wall clock is set, back or
// forward (NTP after a resume, a hardware clock in local time corrected
// after boot, a restored virtual machine, a user fixing the time). The wall
// clock (Poco::Timestamp, Poco::DateTime) is only for what is stored or
// shown: file times, records, log stamps, names of conflict copies.
//
// Components whose timing tests drive take a MonotonicNow; an empty one is
// the real clock.

#include <Poco/Clock.h>

#include <functional>

namespace Nuvaro {
namespace Sync {

typedef std::function<Poco::Clock()> MonotonicNow;

// Now on `clock`, or on the real monotonic clock when it is empty.
inline Poco::Clock monotonicNow(const MonotonicNow& clock) {
    return clock ? clock() : Poco::Clock();
}

// Microseconds from `since` to now on `clock` (negative never: a start
// taken from another clock of the same kind cannot lie ahead).
inline Poco::Clock::ClockDiff monotonicSince(const Poco::Clock& since, const MonotonicNow& clock = MonotonicNow()) {
    const Poco::Clock::ClockDiff passed = monotonicNow(clock) - since;
    return passed < 0 ? 0 : passed;
}

} // namespace Sync
} // namespace Nuvaro
