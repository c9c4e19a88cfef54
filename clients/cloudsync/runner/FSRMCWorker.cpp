/*
 * Runs the remote-management poll on its own Poco thread. `run` waits on a NotificationQueue that
 * serves only as a timer that can be woken early, and each time-out calls `processTick`.
 * `processTick` checks monotonic stamps, logs in with a private copy of the runner's settings,
 * fetches commands, hands them to the runner and acknowledges what the runner reports as carried
 * out. `startup` and `shutdown` share `lifecycleMutex` and `started`. Shutdown sets the atomic
 * `stop` and wakes the queue before joining, and the `ready` event keeps `startup` blocked until
 * the thread has entered `run`.
 */
#include "FSRMCWorker.h"

#include "FSAppRunner.h"
#include "LoginFailure.h"
#include "NuvaroException.h"
#include "nuvarocbfs_Network.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>

namespace Nuvaro {
namespace Sync {

namespace {

// Looked up once, on the first call; C++11 makes the initialisation of the local static
// thread-safe.
Poco::Logger& syncLog() {
    static Poco::Logger& logger = Poco::Logger::get("Sync");
    return logger;
}

// A value of the settings map, "" when absent.
std::string value(const Nuvaro::Record& map, const std::string& key) {
    // A null Record, which `processTick` passes when the settings list is empty, gives "" so the
    // settings check rejects it instead of dereferencing.
    if (!map)
        return std::string();
    auto found = map->find(key);
    return found == map->end() ? std::string() : found->second;
}

// A list of its own: the connector shares its maps, and the runner builds a
// new list at every call anyway.
Nuvaro::RecordList copyOf(const Nuvaro::RecordList& settings) {
    Nuvaro::RecordList copy;
    for (const Nuvaro::Record& map : settings)
        copy.push_back(Nuvaro::Record(new std::map<std::string, std::string>(map ? *map : std::map<std::string, std::string>())));
    return copy;
}

// How long before construction the last poll and status refresh count as
// made: longer than any real interval.
const Poco::Clock::ClockDiff kLongAgo = Poco::Timespan(20 * 365, 0, 0, 0, 0).totalMicroseconds();

} // namespace

FSRMCWorker::FSRMCWorker(FSAppRunner* runner) : FSRMCWorker(runner, Timing()) {}

FSRMCWorker::FSRMCWorker(FSAppRunner* runner, Timing timing)
    : runner(runner),
      timing(std::move(timing)),
      thread("Sync"),
      ready(Poco::Event::EVENT_AUTORESET),
      lastRmcCheck(monotonicNow(this->timing.clock) - kLongAgo),
      lastStatusUpdate(lastRmcCheck) {}

// `stop` is set and the queue woken before the lock is taken, so a thread still in its loop exits
// and the join cannot hang. The catch keeps the destructor from throwing.
FSRMCWorker::~FSRMCWorker() {
    try {
        stop = true;
        queue.wakeUpAll();
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        if (started)
            thread.join();
    } catch (...) {
    }
}

bool FSRMCWorker::startup() {
    syncLog().trace("Startup FSRMCWorker Thread");
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (started)
        return true;
    thread.start(*this);
    started = true;
    // The lock is still held here, so a concurrent `shutdown` cannot join until the thread has set
    // `ready`. The auto-reset event is consumed by this one wait.
    ready.wait();
    return true;
}

bool FSRMCWorker::shutdown() {
    syncLog().trace("Shutdown FSRMCWorker Thread");
    stop = true;
    queue.wakeUpAll();
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        if (started) {
            thread.join();
            started = false;
        }
    }
    syncLog().trace("FSRMCWorker Thread exited");
    return true;
}

bool FSRMCWorker::isIdle() {
    // True only while the worker sits in `waitDequeueNotification`. It is false during a tick and
    // before startup.
    return queue.hasIdleThreads();
}

void FSRMCWorker::run() {
    ready.set();
    while (!stop.load()) {
        Poco::AutoPtr<Poco::Notification> notification(queue.waitDequeueNotification(timing.tickMs));
        // `wakeUpAll` also returns a null notification, which would look like a time-out, so
        // `stop` is checked again before ticking.
        if (stop.load())
            break;
        // A real notification only wakes the thread; it is released here without a tick.
        if (notification)
            continue;
        try {
            processTick();
        } catch (const Poco::Exception& e) {
            syncLog().error(std::string("run") + " Poco Exception caught : " + e.displayText());
        } catch (const Nuvaro::Exception& e) {
            syncLog().error(std::string("run") + "Exception caught : " + e.message());
        } catch (const std::exception& e) {
            syncLog().error(std::string("run") + "Exception caught : " + e.what());
        } catch (...) {
            syncLog().error(std::string("run") + "Unknown Exception caught : ");
        }
    }
}

void FSRMCWorker::processTick() {
    const Poco::Clock tick = monotonicNow(timing.clock);
    // With the default 301 s, a tick 300.9 s after the last attempt returns here; one at 301.0 s
    // polls.
    if (tick - lastRmcCheck < timing.pollDue.totalMicroseconds())
        return;
    lastRmcCheck = tick;

    Nuvaro::RecordList settings = runner->getSettings();
    // Only the first settings map is examined; a login needs url, profile, and either a password
    // or a device auth code.
    const Nuvaro::Record map = settings.empty() ? Nuvaro::Record() : settings[0];
    if (value(map, "url").empty() || value(map, "profile").empty() ||
        (value(map, "password").empty() && value(map, "devauthcode").empty()))
        return;

    NuvaroConnector connector(copyOf(settings), true, "Cloud Connector");
    if (!connector.Authenticate(true)) {
        // The connector logged why; a refusal is told at the console too
        // (once for all workers, see LoginRefusalNotice).
        runner->loginRefusalNotice().loginFailed(connector, classifyLoginFailure(connector));
        return;
    }
    runner->loginRefusalNotice().loggedIn();
    syncLog().trace(" **** RMC CHECK **** ");

    Nuvaro::RecordList commands;
    if (!connector.getRmcCommands(commands)) {
        syncLog().error("RMC Check Error. Message: " + connector.getLastError());
        return;
    }
    Nuvaro::RecordList carriedOut;
    std::string message;
    // The runner fills `carriedOut`; `commands` itself is never acknowledged.
    runner->processRMC(commands, message, &carriedOut);
    // Only what was carried out is acknowledged: the rest comes again.
    if (!connector.ackRmcCommands(carriedOut)) {
        syncLog().error("RMC Ack Error. Message: " + connector.getLastError());
        return;
    }

    // Reached only after a successful fetch and acknowledgement, so a failed poll never refreshes
    // the status.
    if (tick - lastStatusUpdate >= timing.statusDue.totalMicroseconds()) {
        lastStatusUpdate = tick;
        runner->updateServerStatus(false);
    }
}

} // namespace Sync
} // namespace Nuvaro
