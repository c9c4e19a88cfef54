// Starting and stopping the workers (which ones run for which settings, twice
// in a row, from several threads at once, for good at exit), the server
// status and the server-side options it stores, and the accessors.

#include "RunnerFixture.h"

#include "ConsoleLines.h"
#include "EventRecorder.h"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace RunnerTest {
namespace {

using Nuvaro::Sync::FOOfflineJobData;

// Counts the captured log entries whose text equals the given text exactly, so an entry with any
// extra words is not counted; the tests below use it to count how often each worker thread started
// or exited.
int countLines(CloudSyncTest::LogCapture& log, const std::string& text) {
    int count = 0;
    for (const auto& entry : log.channel().entries())
        count += entry.text == text ? 1 : 0;
    return count;
}

// ---- Which workers run ----

TEST_F(RunnerTest, WithoutAStoredAccountTheSyncWorkerExistsButDoesNotRun) {
    // No account is stored, so startup creates a sync worker that stays idle, still creates the
    // remote-management worker, and sends no login request.
    TestRunner& runner = makeRunner(noPolling());
    runner.startup();
    ASSERT_TRUE(runner.currentWorker());
    EXPECT_FALSE(runner.isRunning());
    EXPECT_TRUE(runner.rmcWorker != nullptr);
    EXPECT_TRUE(server.requests("/core/loginguest").empty());
    // The requests of the user reach the idle worker without harm.
    runner.checkForFSChanges();
    runner.fileChanged();
}

TEST_F(RunnerTest, WithAStoredAccountTheSyncWorkerRunsUntilShutdown) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    runner.startup();
    EXPECT_TRUE(runner.isRunning());
    EXPECT_TRUE(runner.isOfflineManagerRunning());
    EXPECT_NE(runner.getSyncStatus(), "Idle");
    // shutdown(true) stops the sync worker, the offline manager and the remote-management worker
    // together, and the status returns to "Idle".
    runner.shutdown(true);
    EXPECT_FALSE(runner.currentWorker());
    EXPECT_FALSE(runner.isRunning());
    EXPECT_FALSE(runner.isOfflineManagerRunning());
    EXPECT_EQ(runner.rmcWorker, nullptr);
    EXPECT_EQ(runner.getSyncStatus(), "Idle");
    // Shutdown is repeatable: on a runner that is already stopped it still returns true.
    EXPECT_TRUE(runner.shutdown(true));
}

TEST_F(RunnerTest, StartupTwiceLeavesOneOfEachWorkerAndReplacesTheRemoteOne) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    // The log is captured only after storeAccount, so the counts below start at that point.
    CloudSyncTest::LogCapture& log = freshLog();
    runner.startup();
    runner.startup();
    // Two lines for each worker show that each startup stops the instance running before it and
    // starts a new one, so one of each is left at the end.
    EXPECT_EQ(countLines(log, "Startup FSRMCWorker Thread"), 2);
    EXPECT_EQ(countLines(log, "FSRMCWorker Thread exited"), 2);  // the one of storeAccount and the first here
    EXPECT_EQ(countLines(log, "Shutdown FSWorker Thread"), 2);
    EXPECT_EQ(countLines(log, "Startup FOOfflineFilesManager Thread"), 2);
    EXPECT_EQ(countLines(log, "FOOfflineFilesManager Thread exited"), 2);
    EXPECT_TRUE(runner.isRunning());
    EXPECT_TRUE(runner.isOfflineManagerRunning());
    EXPECT_TRUE(runner.rmcWorker != nullptr);
}

TEST_F(RunnerTest, ShutdownFalseKeepsTheRemoteManagementWorker) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    // With false, shutdown stops the sync worker and the offline manager but leaves the
    // remote-management worker running.
    EXPECT_TRUE(runner.shutdown(false));
    EXPECT_FALSE(runner.currentWorker());
    EXPECT_FALSE(runner.isOfflineManagerRunning());
    EXPECT_TRUE(runner.rmcWorker != nullptr);
}

// One row of the settings table: disableSync and disableMyFiles are the stored "0"/"1" config
// values, syncWorker is whether a sync worker is expected, and an empty logLine skips the log
// check.
struct WorkerChoice {
    const char* name;
    std::string disableSync;
    std::string disableMyFiles;
    std::string jobSchedule;  // "" no job
    bool syncWorker;
    std::string logLine;
};

class WorkerChoices : public RunnerTest, public ::testing::WithParamInterface<WorkerChoice> {};

TEST_P(WorkerChoices, FollowTheStoredSettings) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    runner.getSyncDatabase()->setConfigValue("config", "disablesync", GetParam().disableSync);
    runner.getSyncDatabase()->setConfigValue("config", "disablemyfiles", GetParam().disableMyFiles);
    if (!GetParam().jobSchedule.empty()) {
        // The job is stored with the case's schedule, so the case decides whether a realtime
        // network folder exists.
        FOOfflineJobData job("/EXTERNAL/share", m_tmp / "share", 0, true, GetParam().jobSchedule, "", false, false);
        runner.getOfflineDatabase()->FOAddJobRecord(&job);
    }
    CloudSyncTest::LogCapture& log = freshLog();
    runner.startup();
    EXPECT_EQ(bool(runner.currentWorker()), GetParam().syncWorker);
    EXPECT_EQ(runner.isRunning(), GetParam().syncWorker);
    // The offline manager runs whenever disablesync is not "1", whatever disablemyfiles says.
    EXPECT_EQ(runner.isOfflineManagerRunning(), GetParam().disableSync != "1");
    EXPECT_TRUE(runner.rmcWorker != nullptr);
    if (!GetParam().logLine.empty()) {
        EXPECT_TRUE(log.contains(GetParam().logLine)) << log.dump();
    }
    if (!GetParam().syncWorker) {
        EXPECT_EQ(runner.getSyncStatus(), "Idle");
    }
}

// Example: with disablemyfiles "1", a "realtime" job still gets a sync worker, but a "1h" job does
// not. Each instance is named after the case's name.
INSTANTIATE_TEST_SUITE_P(
    Runner, WorkerChoices,
    ::testing::Values(
        WorkerChoice{"Default", "0", "0", "", true, ""},
        WorkerChoice{"SyncDisabled", "1", "0", "realtime", false,
                     "Sync has been disabled on client, Not Starting My Files Sync"},
        WorkerChoice{"SyncDisabledNoJobs", "1", "0", "", false,
                     "Sync has been disabled on client, Not Starting Offline Jobs"},
        WorkerChoice{"MyFilesDisabledWithARealtimeJob", "0", "1", "realtime", true,
                     "My Files Disabled on Server, Disabling Syncing of My Files"},
        WorkerChoice{"MyFilesDisabledWithoutARealtimeJob", "0", "1", "1h", false,
                     "Sync has been disabled on client, No My Files or No Realtime Network Folders"}),
    [](const ::testing::TestParamInfo<WorkerChoice>& info) { return std::string(info.param.name); });

// ---- Several threads at once ----

TEST_F(RunnerTest, StartupAndShutdownFromSeveralThreadsAtOnceEndWithoutDeadlock) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    // All three threads wait on this flag and start together, so their calls overlap as much as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&runner, &go, i] {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < 3; ++round) {
                // Thread 0 calls startup, thread 1 calls shutdown(true) and thread 2 calls
                // shutdown(false), three rounds each.
                if (i == 0)
                    runner.startup();
                else
                    runner.shutdown(i == 1);
            }
        });
    }
    go = true;
    for (std::thread& caller : callers)
        caller.join();
    // The joins returning shows there was no deadlock; this startup shows that the runner is not
    // left in a state where it can no longer start.
    runner.startup();
    EXPECT_TRUE(runner.isRunning());
    EXPECT_TRUE(runner.rmcWorker != nullptr);
}

TEST_F(RunnerTest, AfterShutdownForExitNothingStartsAgain) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    // shutdownForExit is final: neither a later startup nor new settings bring back any worker or
    // the offline manager.
    runner.shutdownForExit();
    EXPECT_FALSE(runner.currentWorker());
    EXPECT_EQ(runner.rmcWorker, nullptr);
    runner.startup();
    Nuvaro::RecordList settings = accountSettings(runner);
    runner.setSettings(settings);
    EXPECT_FALSE(runner.currentWorker());
    EXPECT_FALSE(runner.isOfflineManagerRunning());
    EXPECT_EQ(runner.rmcWorker, nullptr);
}

// A folder-list request that the server holds for 3 s is in flight when the
// runner shuts down.
TEST_F(RunnerTest, ShutdownDuringAPassEndsThePassAndLeavesNoThread) {
    // The server holds each folder-list reply for 3000 ms.
    server.addFault(TestFault::withDelay("/app/sync/getsyncfolderlist", 3000));
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    // Waits until the request has reached the server, so a pass is in flight when shutdown is
    // called.
    ASSERT_TRUE(server.waitForRequests("/app/sync/getsyncfolderlist", 1, 10000));
    Poco::Timestamp began;
    runner.shutdown(true);
    // elapsed() counts microseconds, so this bound is 2 s: shutdown returns before the 3 s reply
    // arrives.
    EXPECT_LT(began.elapsed(), 2000 * 1000);
    EXPECT_FALSE(runner.isRunning());
    // A second shutdown after the interrupted pass must also return.
    runner.shutdown(true);
}

// ---- Server status ----

TEST_F(RunnerTest, ServerStatusIsCachedAndTheServerSideOptionsStored) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    runner.getSyncDatabase()->setConfigValue("config", "networkfoldername", "Stored Network");
    runner.getSyncDatabase()->setConfigValue("config", "teamfolderaccount", "stored-team");
    runner.getSyncDatabase()->setConfigValue("config", "uploadrestrictions", "exe");
    // On the server some options are set, teamfolderaccount is empty, and networkfoldername and
    // uploadrestrictions are absent; the checks below show that an empty or absent server value
    // leaves the stored one unchanged.
    server.setStatusValue("disablemyfiles", "1");
    server.setStatusValue("disabledotdot", "1");
    server.setStatusValue("teamfoldername", "Our Teams");
    server.setStatusValue("teamfolderaccount", "");
    server.removeStatusValue("networkfoldername");
    server.removeStatusValue("uploadrestrictions");

    CloudSyncTest::EventRecorder events({4, 7, 10, 11, 12, 13});
    EXPECT_TRUE(runner.updateServerStatus(true));
    // Among the events this recorder captures, the status update raises only event 16.
    EXPECT_EQ(events.events(), std::vector<CloudSyncTest::EventRecorder::Event>{CloudSyncTest::EventRecorder::Event(16, "", 0)});
    Nuvaro::RecordList status = runner.getServerStatus();
    ASSERT_EQ(status.size(), 1u);
    // The cached status is a single record whose OS field is "NUVARO_CLOUD".
    EXPECT_EQ((*status[0])["OS"], "NUVARO_CLOUD");
    EXPECT_EQ(stored("disablemyfiles"), "1");
    EXPECT_EQ(stored("disabledotdot"), "1");
    EXPECT_EQ(stored("teamfoldername"), "Our Teams");
    EXPECT_EQ(runner.getTeamFolderName(), "Our Teams");
    EXPECT_EQ(stored("teamfolderaccount"), "stored-team");
    EXPECT_EQ(stored("networkfoldername"), "Stored Network");
    EXPECT_EQ(stored("uploadrestrictions"), "exe");
}

TEST_F(RunnerTest, ServerStatusWithoutPersistStoresNothing) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    server.setStatusValue("disabledotdot", "1");
    // Without persist, the status is still fetched and cached, but no server value is written to
    // the sync database.
    EXPECT_TRUE(runner.updateServerStatus(false));
    EXPECT_EQ(stored("disabledotdot"), "<absent>");
    EXPECT_EQ(runner.getServerStatus().size(), 1u);
}

TEST_F(RunnerTest, ServerStatusReportsARefusedLoginAndKeepsTheCacheOtherwise) {
    TestRunner& runner = makeRunner(noPolling());
    storeAccount(runner);
    ASSERT_TRUE(runner.updateServerStatus(false));
    CloudSyncTest::LogCapture& log = freshLog();
    server.setAccountBlocked(kUser, true);
    // A blocked account is a refused login: the update returns false and logs "Bad Login".
    EXPECT_FALSE(runner.updateServerStatus(true));
    EXPECT_TRUE(log.contains("Bad Login")) << log.dump();
    server.setAccountBlocked(kUser, false);

    server.addFault(TestFault::withStatus("/core/getsystemstatus", 500));
    // A server error or a stopped server is not a refused login: the update returns true and keeps
    // the one cached record.
    EXPECT_TRUE(runner.updateServerStatus(true));
    EXPECT_EQ(runner.getServerStatus().size(), 1u);
    server.stop();
    EXPECT_TRUE(runner.updateServerStatus(true));
    EXPECT_EQ(runner.getServerStatus().size(), 1u);
}

// Each refused login has its own line and no event; a timed-out device
// session is logged, raises event 8 and keeps the cached status (true).
TEST_F(RunnerTest, ServerStatusNamesWhatRefusedTheLogin) {
    // name labels the trace, account changes the server's copy of the account, settings override
    // fields of the client's first settings record, and line, result and events are what the
    // update must produce.
    struct Case {
        const char* name;
        std::function<void(TestAccount&)> account;
        std::map<std::string, std::string> settings;
        const char* line;
        bool result;
        std::vector<CloudSyncTest::EventRecorder::Event> events;
    };
    const Case cases[] = {
        {"two-factor code asked", [](TestAccount& a) { a.twoFactorCode = "123456"; }, {}, "is2FA Required", false,
         {}},
        {"wrong password", [](TestAccount& a) { a.password = "changed"; }, {}, "Bad Login", false, {}},
        {"device code refused", [](TestAccount& a) { a.deviceCode = "dev-ok"; },
         {{"loginmode", "1"}, {"devauthcode", "dev-wrong"}}, "Invalid Auth Code Required", false, {}},
        {"device session timed out",
         [](TestAccount& a) {
             // The client sends the same code the server has marked expired, so the login fails
             // with a session timeout rather than a wrong code.
             a.deviceCode = "dev-old";
             a.deviceCodeExpired = true;
         },
         {{"loginmode", "1"}, {"devauthcode", "dev-old"}}, "Device Auth Code Session Timeout", true,
         {CloudSyncTest::EventRecorder::Event(8, "", 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the server's account and uses a new runner, so no session or cached
        // status carries over from the case before.
        TestAccount changed = account();
        c.account(changed);
        server.addAccount(changed);
        TestRunner& runner = makeRunner(noPolling());
        Nuvaro::RecordList settings = accountSettings(runner);
        for (const auto& setting : c.settings)
            (*settings[0])[setting.first] = setting.second;
        runner.setSettings(settings);
        CloudSyncTest::LogCapture& log = freshLog();
        CloudSyncTest::EventRecorder events;
        EXPECT_EQ(runner.updateServerStatus(true), c.result);
        EXPECT_TRUE(log.contains(c.line)) << log.dump();
        EXPECT_EQ(events.events(), c.events);
    }
}

// ---- A login refused while the workers run ----

// Regression: a password changed on the server while the client ran was only
// logged, at every retry of every worker; the console said nothing. Now the
// sync worker and the remote-management worker, retrying, give one line
// together, and another only after a login succeeded in between.
TEST_F(RunnerTest, PasswordChangedOnTheServerWhileRunningIsToldOnceUntilALoginSucceeds) {
    CloudSyncTest::ConsoleLines console;
    Nuvaro::Sync::FSAppRunner::Intervals intervals = fastIntervals();
    intervals.worker.secondMs = 5;  // a pass every 0.6 s
    TestRunner& runner = makeRunner(intervals);
    storeAccount(runner);
    ASSERT_TRUE(runner.isRunning());
    CloudSyncTest::LogCapture& log = freshLog();
    const std::string line = "Error: The server refused the login: Invalid username or password. Sync waits until a "
                             "login succeeds; if the password changed, write the new one into syncconconfig.xml and "
                             "restart.";
    // Replaces the account on the server and drops its sessions, so the next request of each
    // worker needs a new login with the stored password.
    auto changePassword = [this](const std::string& password) {
        TestAccount changed = account();
        changed.password = password;
        server.addAccount(changed);
        server.dropSessions(kUser);
    };

    changePassword("Pw-changed");
    // After the first console line, the loop waits for ten more login attempts, then checks that
    // the console still holds exactly one line, so retries add nothing.
    ASSERT_TRUE(waitUntil([&] { return !console.lines().empty(); }, 10000));
    // Both workers go on retrying (the remote-management worker every poll).
    const std::size_t logins = server.requests("/core/loginguest").size();
    EXPECT_TRUE(waitUntil([&] { return server.requests("/core/loginguest").size() >= logins + 10; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return log.contains("Authenticated Failed or bad 2FA code or bad Device Auth Code"); },
                          10000))
        << "the sync worker's own retry";
    EXPECT_EQ(console.lines(), std::vector<std::string>{line});

    // Restoring the password lets a worker log in again; the session count shows a login
    // succeeded, which lets the next refusal be told once more.
    changePassword(kPassword);
    ASSERT_TRUE(waitUntil([&] { return server.sessionCount(kUser) > 0; }, 10000)) << "a login succeeded";
    changePassword("Pw-changed-again");
    // The second change yields a second line, and after ten more attempts there are still only
    // two.
    EXPECT_TRUE(waitUntil([&] { return console.lines().size() == 2; }, 10000));
    const std::size_t again = server.requests("/core/loginguest").size();
    EXPECT_TRUE(waitUntil([&] { return server.requests("/core/loginguest").size() >= again + 10; }, 10000));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{line, line}));
    runner.shutdown(true);
}

// Regression: a proxy that refuses the proxy credentials was reported as
// "Invalid response, check Server." (its page parsed as the server's reply)
// over plain HTTP, as a bare HTTP exception over HTTPS, and only in the log.
// Now the workers, retrying, tell the proxy's refusal once at the console,
// over HTTP (the proxy answers the login itself) as over HTTPS (it refuses
// the tunnel). The test server plays the proxy; the server's host need not
// resolve, as behind a real proxy.
TEST_F(RunnerTest, ProxyRefusingTheCredentialsWhileRunningIsToldOnce) {
    struct Case {
        const char* scheme;
        // Over HTTP the proxy sees the login path itself; over HTTPS it sees only the tunnel
        // target host and port, so attempts are counted there.
        std::string attempts;  // the path the proxy records each login attempt under
        // The text the console puts in parentheses, which differs between the two schemes.
        std::string answer;
    };
    for (const Case& c : {Case{"http", "/core/loginguest", "407 Proxy Authentication Required"},
                          Case{"https", "vaultpine.invalid:8443", "Proxy Authentication Required"}}) {
        SCOPED_TRACE(c.scheme);
        CloudSyncTest::ConsoleLines console;
        // The test server acts as the proxy and refuses with 407; the request log is cleared so
        // each case counts only its own attempts.
        server.setProxyRefusal(407);
        server.clearRequests();
        Nuvaro::Sync::FSAppRunner::Intervals intervals = fastIntervals();
        intervals.worker.secondMs = 5;  // a pass every 0.6 s
        TestRunner& runner = makeRunner(intervals);
        // The proxy options point at the test server's own port, with credentials it refuses.
        runner.options.proxyHost = "127.0.0.1";
        runner.options.proxyPort = std::to_string(server.port());
        runner.options.proxyUser = "proxyuser";
        runner.options.proxyPassword = "wrong";
        Nuvaro::RecordList settings = accountSettings(runner);
        (*settings[0])["url"] = std::string(c.scheme) + "://vaultpine.invalid:8443";
        runner.setSettings(settings);

        ASSERT_TRUE(waitUntil([&] { return !console.lines().empty(); }, 10000));
        // Both workers go on retrying (the remote-management worker every poll).
        const std::size_t attempts = server.requests(c.attempts).size();
        EXPECT_TRUE(waitUntil([&] { return server.requests(c.attempts).size() >= attempts + 10; }, 10000));
        EXPECT_EQ(console.lines(), std::vector<std::string>{
                                       "Error: The proxy 127.0.0.1:" + std::to_string(server.port()) +
                                       " refused the credentials (" + c.answer +
                                       "). Sync waits until a login succeeds; check httpproxyuser and "
                                       "httpproxypassword in syncclientconfig.xml and restart."});
        // Each case stops its runner, so the next case's runner is the only one retrying.
        runner.shutdown(true);
    }
}

// ---- Accessors ----

TEST_F(RunnerTest, AccessorsGiveTheFoldersNamesAndOptions) {
    // The file is written before the runner is made, so the runner reads these options when it is
    // created.
    m_tmp.write("syncclientconfig.xml",
                "<config><advancedoffline>1</advancedoffline><disablenotifications>1</disablenotifications></config>");
    TestRunner& runner = makeRunner(noPolling());
    EXPECT_EQ(runner.getSyncFolder(), syncRoot());
    EXPECT_EQ(runner.getDataDirectory(), dataRoot());
    EXPECT_EQ(runner.getSyncLogFolder(), dataRoot());
    EXPECT_EQ(Nuvaro::Sync::FSAppRunner::getConfigFilePath(), "syncclientconfig.xml");
    // Defaults when nothing is stored: these folder names, an empty team folder account, and no
    // server URL.
    EXPECT_EQ(runner.getNetworkFolderName(), "Network Folders");
    EXPECT_EQ(runner.getTeamFolderName(), "Team Folders");
    EXPECT_EQ(runner.getTeamFolderAccount(), "");
    EXPECT_EQ(runner.getServerURL(), "");
    EXPECT_TRUE(runner.advancedOfflineSync());
    EXPECT_FALSE(runner.showNotifications());
    runner.setBackupPath("/backups");
    EXPECT_EQ(runner.getBackupPath(), "/backups");
    // Once an account is stored, the server URL is the test server's base URL.
    storeAccount(runner);
    EXPECT_EQ(runner.getServerURL(), server.baseUrl());
}

} // namespace
} // namespace RunnerTest
