// FSWorker: construction, startup (settings, login, monitor and thread),
// shutdown, the status text, error reports, the application's requests and
// the small helpers every pass step shares.

#include "FSWorker.h"

#include "DirChangeNotification.h"
#include "FSUtil.h"
#include "ForceDirChangeNotification.h"
#include "LoginFailure.h"
#include "SyncLog.h"
#include "UIEvent.h"
#include "WorkerHelpers.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>

namespace Nuvaro {
namespace Sync {

namespace {

Poco::Logger& rootLog() {
    // Fetched once and kept, so later calls skip the logger registry's lookup.
    static Poco::Logger& logger = Poco::Logger::get("");
    return logger;
}

// A decimal number read from its leading digits (an optional sign first):
// "12abc" is 12, "" or "abc" is 0; values beyond an int are clamped.
int leadingNumber(const std::string& text) {
    // strtol stops at the first non-digit and gives 0 when it reads none; the long is then clamped
    // to int, so "99999999999" gives INT_MAX where long has 64 bits.
    long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, value)));
}

} // namespace

// ---- Small shared pieces ----

std::string getValidFriendlyName(const std::string& name) {
    std::string valid;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        // The ASCII test comes first, so the locale's isalnum never judges a byte of a multi-byte
        // character: "Zoë" gives "Zo".
        if (byte < 128 && std::isalnum(byte))
            valid += c;
    }
    return valid;
}

// ---- Construction ----

FSWorker::FSWorker(const std::string& syncPath, const std::string& dataPath, boost::shared_ptr<FSSyncDB>& db,
                   bool myFilesDisabled)
    : thread("Sync"),
      started(Poco::Event::EVENT_AUTORESET),
      stopEvent(Poco::Event::EVENT_AUTORESET),
      syncPath(getLongPrefix(syncPath)),
      dataPath(getLongPrefix(dataPath)),
      staging(this->dataPath),
      syncArea(this->syncPath),
      monitorPath(syncPath),
      db(db),
      myFilesDisabled(myFilesDisabled),
      heldBack(this->dataPath + "/.heldback") {
    // Binds simulImpl to this object so startJob can run it on the pool.
    simulMethod.reset(new SimulMethod(this, &FSWorker::simulImpl));
    // Every walk down to a place in the sync folder checks each folder it
    // opens by name (a disk that ignores letter case opens "Docs" for
    // "docs").
    syncArea.namedFolder = [this](int parentFd, const std::string& folder) {
        return folderIsNamedAt(parentFd, folder);
    };
    // this->syncPath is the normalised member: the parameter of the same name shadows it here, and
    // monitorPath took the parameter as given.
    rootLog().trace("Using Normalized Sync Path: " + this->syncPath);
    rootLog().trace("Using Normalized Data Path: " + this->dataPath);
}

FSWorker::~FSWorker() {
    // stopAll may throw and a destructor must not, so anything it throws is dropped.
    try {
        stopAll();
    } catch (...) {
    }
}

// ---- Startup ----

bool FSWorker::startup(Nuvaro::RecordList& settings, bool noStreamFactories, const std::string& networkFolderName,
                       const std::string& teamFolderName, const std::string& teamFolderAccount) {
    // Order matters: the login uses the settings just copied, and the thread starts only after a
    // login that was not refused.
    applySettings(settings, noStreamFactories, networkFolderName, teamFolderName, teamFolderAccount);
    if (!logIn())
        return false;
    return startThreadAndMonitor();
}

bool FSWorker::configureAndLogInForTesting(Nuvaro::RecordList& settings, bool noStreamFactories,
                                           const std::string& networkFolderName, const std::string& teamFolderName,
                                           const std::string& teamFolderAccount) {
    applySettings(settings, noStreamFactories, networkFolderName, teamFolderName, teamFolderAccount);
    return logIn();
}

void FSWorker::applySettings(Nuvaro::RecordList& given, bool noStreamFactories,
                             const std::string& networkFolderName, const std::string& teamFolderName,
                             const std::string& teamFolderAccount) {
    putSyncStatus("Starting Up...");
    // A private copy, so the caller's list may change or go afterwards; settings[0] is read below
    // and by setting().
    settings = Nuvaro::copySettingsList(given);
    const std::map<std::string, std::string>& values = *settings[0];
    // has tells an absent key from an empty value: an absent syncfrequency keeps 120, while one
    // present but empty gives leadingNumber("") = 0.
    auto has = [&values](const std::string& key) { return values.find(key) != values.end(); };

    checkModTime = setting("checkmodtime") == "1";
    hostname = setting("hostname");
    friendlyName = setting("friendlyname");
    this->networkFolderName = networkFolderName;
    this->teamFolderName = teamFolderName;
    this->teamFolderAccount = teamFolderAccount;
    skipDeleteApproval = setting("skipdeleteapproval") == "1";
    maxThreads = leadingNumber(setting("maxthreads"));
    // Unlike syncfrequency, an empty value here keeps the default -1 (36000 s).
    if (!setting("totalsecswithoutscan").empty())
        totalSecsWithoutScan = leadingNumber(setting("totalsecswithoutscan"));
    if (has("syncfrequency"))
        syncFrequency = leadingNumber(setting("syncfrequency"));
    if (has("deleteapprovalpct"))
        deleteApprovalPct = leadingNumber(setting("deleteapprovalpct"));
    // Only "1" sets it; any other value leaves the current one.
    if (setting("ignorefilechangenotifications") == "1")
        ignoreFileChanges = true;
    removeUnshared = has("removeunshared") && setting("removeunshared") == "1";
    curInterval = syncFrequency.load();

    Poco::Logger& root = rootLog();
    root.debug("=== SETTINGS ===");
    root.debug("Host Name: " + hostname);
    root.debug("Friendly Name: " + friendlyName);
    root.debug("Restrictions: " + setting("uploadrestrictions"));
    root.debug("Disable Dot Dot: " + setting("disabledotdot"));
    root.debug("Team Folder Name: " + this->teamFolderName);
    root.debug("Team Folder Account Name: " + this->teamFolderAccount);
    root.debug("=== SETTINGS ===");

    // Startup forgets any earlier accepted reply, so the upload half and the scan restart wait for
    // a new one.
    flags.serverOk = false;
    flags.firstDeltaPending = true;
    this->noStreamFactories = noStreamFactories;
}

bool FSWorker::logIn() {
    // The connector gets a settings list of its own.
    boost::shared_ptr<NuvaroConnector> login(
        new NuvaroConnector(Nuvaro::copySettingsList(settings), !noStreamFactories, "Cloud Sync"));
    // Shutdown cuts its requests short, as it does the transfer jobs'.
    login->setCancelHook(&requestCanceller);
    {
        // Published under lifecycleMutex because stopAll resets connector under the same lock.
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        connector = login;
    }
    // The login runs on its own reference: a shutdown meanwhile drops only
    // the worker's.
    if (login->Authenticate(true)) {
        flags.loggedIn = true;
        rootLog().trace("Authenticated OK");
        loginNotice->loggedIn();
        return true;
    }
    flags.loggedIn = false;
    const LoginFailure classified = classifyLoginFailure(*login);
    loginNotice->loginFailed(*login, classified);
    const LoginFailure::Kind failure = classified.kind;
    // A refused login and a timed-out device session end startup with false, each with UI event 4
    // and then 7 or 8.
    if (failure == LoginFailure::Kind::Refused) {
        rootLog().error("Authenticated Failed or bad 2FA code or bad Device Auth Code");
        postEvent(4, "Login Failed, relogin", 0);
        postEvent(7, "", 0);
        return false;
    }
    if (failure == LoginFailure::Kind::SessionTimedOut) {
        rootLog().error("Device Auth Code Session Timeout");
        postEvent(4, "Device Session Timedout, relogin", 0);
        postEvent(8, "", 0);
        return false;
    }
    // Most likely the network: the passes log in again once it is back.
    rootLog().error("Authenticated Failed" + login->getLastError());
    // Any other failure still returns true so the thread starts; flags.loggedIn false makes the
    // passes log in again.
    return true;
}

// The monitor starts before the thread, so that the loop never sees the
// monitor field change under it; a change meanwhile waits in the queue.
bool FSWorker::startThreadAndMonitor() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    // stopAll sets stop before taking this lock, so a shutdown that came first is seen here and
    // nothing starts.
    if (stop.load())
        return false;
    rootLog().trace("Starting up FS Monitor");
    // The monitor posts into queue, which the thread reads.
    monitor.reset(new FSMonitor(monitorPath, &queue, intervals.monitor));
    monitor->startup();
    try {
        thread.start(*this);
    } catch (const std::exception& e) {
        rootLog().error(std::string("startup Exception caught : ") + e.what());
        // A thread that did not start leaves no monitor behind.
        monitor->shutdown();
        monitor.reset();
        return false;
    }
    // Only a started thread is joined by stopAll.
    threadJoinable = true;
    // Waits, still holding the lock, until run sets started; a shutdown meanwhile waits on the
    // lock until then.
    started.wait();
    return true;
}

// ---- Shutdown ----

bool FSWorker::shutdown() {
    syncLog().debug("Shutdown FSWorker Thread");
    putSyncStatus("Shutting down...");
    stopAll();
    syncLog().debug("FSWorker Thread exited");
    // UI event 13 once everything has stopped.
    postEvent(13, "", 0);
    return true;
}

void FSWorker::stopAll() {
    // The signals come before the lock: a thread blocked on the queue, on stopEvent or in a
    // request returns, so the join under the lock can end.
    stop = true;
    queue.wakeUpAll();
    stopEvent.set();
    requestCanceller.cancel();

    std::lock_guard<std::mutex> lock(lifecycleMutex);
    // Checked under the lock, so a second call (the destructor after shutdown) finds
    // threadJoinable false and joins nothing.
    if (threadJoinable) {
        thread.join();
        threadJoinable = false;
    }
    // monitor is reset, so a second call passes over this too.
    if (monitor) {
        monitor->shutdown();
        monitor.reset();
    }
    // After the join, so no pass is left to start a refresh, scan or transfer job while these are
    // torn down.
    stopRefreshLockActivity();
    discardFolderCheck();
    waitForAllTransferJobs();
    // The connector goes last, once everything that might use it has stopped.
    connector.reset();
}

void FSWorker::discardFolderCheck() {
    if (!folderCheck)
        return;
    // stop only asks; wait blocks until the scan's pool thread is done, so reset never deletes a
    // running activity.
    folderCheck->activity().stop();
    folderCheck->activity().wait();
    folderCheck.reset();
}

// ---- State for the application ----

bool FSWorker::isRunning() const {
    return thread.isRunning();
}

bool FSWorker::isIdle() {
    return queue.hasIdleThreads();
}

std::string FSWorker::readStatusText(const std::string& text, const std::string& whenBusy) {
    try {
        // Never waits: while another holds the lock the reader gets whenBusy.
        if (!statusMutex.tryLock())
            return whenBusy;
        // Copied under the lock, so the caller never sees a text half-written.
        std::string copy = text;
        statusMutex.unlock();
        return copy;
    } catch (...) {
        return whenBusy;
    }
}

bool FSWorker::writeStatusText(std::string& text, const std::string& value) {
    try {
        // Waits at most intervals.statusLockWaitMs; on time-out the value is dropped and false
        // returned.
        if (statusMutex.tryLock(intervals.statusLockWaitMs)) {
            text = value;
            statusMutex.unlock();
            return true;
        }
    } catch (...) {
    }
    return false;
}

std::string FSWorker::getSyncStatus() {
    return readStatusText(status, "Idle");
}

void FSWorker::putSyncStatus(const std::string& text) {
    if (text != "Idle")
        syncLog().debug("-- SYNC STATUS: " + text);
    if (!writeStatusText(status, text))
        syncLog().debug(std::string("putSyncStatus") + "Put Sync Lock Failed");
}

std::string FSWorker::getWatchNotice() {
    return readStatusText(watchNotice, std::string());
}

void FSWorker::reportWatchLimit(int scanSeconds) {
    // 0 while no monitor runs, so a stopped monitor clears the notice.
    const std::size_t unwatched = monitor && monitor->isRunning() ? monitor->unwatchedCount() : 0;
    // An unchanged count changes nothing, so the log line and event are not repeated at each
    // cycle.
    if (unwatched == reportedUnwatched)
        return;
    // Logged and posted only when folders become unwatched after none were: a count going from 3
    // to 5 updates the notice text only.
    const bool newlyLimited = reportedUnwatched == 0;
    reportedUnwatched = unwatched;
    std::string notice;
    if (unwatched > 0) {
        notice = decimal(static_cast<Poco::Int64>(unwatched)) +
                 " folder(s) not watched for changes: the system's limit of watches is reached. Changes in them "
                 "are found by a scan every " +
                 decimal(scanSeconds) +
                 " seconds. Raising the system setting fs.inotify.max_user_watches lets every folder be watched.";
        if (newlyLimited) {
            rootLog().warning(notice);
            postEvent(4, notice, static_cast<int>(unwatched));
        }
    }
    // A count of 0 leaves notice "", which clears what getWatchNotice shows.
    writeStatusText(watchNotice, notice);
}

void FSWorker::checkForFSChanges() {
    flags.localChangesPending = true;
    // Cleared so that pending changes shorten the next wait to 1 s even after a failed pass.
    flags.lastPassFailed = false;
    curInterval = syncFrequency.load();
    queue.enqueueNotification(new DirChangeNotification());
}

void FSWorker::changesApproved(int count) {
    // Recorded before the scan request, so the pass it brings finds the approval.
    approval.record(count);
    checkForFSChanges();
}

void FSWorker::fileChanged() {
    queue.enqueueNotification(new ForceDirChangeNotification());
}

int FSWorker::doBeginTransaction() {
    syncLog().trace("doBeginTransaction");
    return 0;
}

int FSWorker::doEndTransaction() {
    syncLog().trace("doEndTransaction");
    return 0;
}

void FSWorker::reportError(const std::string& message, const std::string& path, const std::string& friendlyName,
                           FSActivity::Type type) {
    // While an apply step captures failures, the report is kept instead of posted, and only the
    // record's first one.
    if (captureFailure.load()) {
        // A placement of the apply step: the record is held back and
        // reported once, with this first report of its failure.
        syncLog().debug("ERROR: " + message + " Path: " + path);
        if (!capturedFailure.reported)
            capturedFailure = FailureReport{true, true, message};
        return;
    }
    syncLog().error("ERROR: " + message + " Path: " + path);
    postEvent(4, message, 0);
    logActivity(type, message, path, friendlyName);
    postEvent(16, "", 0);
}

void FSWorker::logActivity(FSActivity::Type type, const std::string& message, const std::string& path,
                           const std::string& friendlyName) {
    boost::shared_ptr<FSActivity> entry(new FSActivity(FSActivity::LevelNormal, type, message, path, friendlyName));
    stepActivities.add(entry, db.get());
}

void FSWorker::reportRefusal(const std::string& message) {
    // The same refusal again gets only the error line: no event and no activity entry.
    if (message == reportedRefusal) {
        syncLog().error("ERROR: " + message + " (reported before)");
        return;
    }
    reportedRefusal = message;
    reportError(message, "", "", FSActivity::TypeError);
}

void FSWorker::clearRefusal() {
    reportedRefusal.clear();
}

// ---- Helpers the pass steps share ----

std::string FSWorker::setting(const std::string& key) const {
    // Before startup settings is empty, and every key then gives "".
    if (settings.empty() || !settings[0])
        return std::string();
    auto found = settings[0]->find(key);
    return found == settings[0]->end() ? std::string() : found->second;
}

Nuvaro::RecordList FSWorker::changeCheckSettings() const {
    // A fresh map on each call, since the callers write to what they get while the scan's thread
    // reads settings.
    Nuvaro::Record checks(new std::map<std::string, std::string>{{"checkmodtime", setting("checkmodtime")},
                                                                  {"checkcrc", setting("checkcrc")}});
    return Nuvaro::RecordList{checks};
}

bool FSWorker::changeMonitorComplete() const {
    // False also while no monitor exists or it has stopped.
    return monitor && monitor->isRunning() && monitor->watchesComplete();
}

int FSWorker::periodicScanSeconds() const {
    // Ignoring file changes turns forced rescans off whatever the other settings say.
    if (ignoreFileChanges)
        return 0;
    // -1 stands for 36000; 0 and any other negative value become 0, off.
    int limit = totalSecsWithoutScan == -1 ? 36000 : std::max(totalSecsWithoutScan, 0);
    if (!changeMonitorComplete()) {
        int fallback = std::max(syncFrequency.load(), 1);
        // Without full watching the limit is capped by syncFrequency: -1 with syncFrequency 120
        // gives min(36000, 120) = 120, and 0 (off) becomes 120 itself; a syncFrequency of 0 counts
        // as 1.
        limit = limit == 0 ? fallback : std::min(limit, fallback);
    }
    return limit;
}

} // namespace Sync
} // namespace Nuvaro
