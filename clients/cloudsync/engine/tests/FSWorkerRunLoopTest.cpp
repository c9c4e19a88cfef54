// The run loop and the pass driver: when a pass runs and what curInterval
// is after it, the rounds of a folder, the re-login, when the upload half
// runs, the server that keeps saying no, the housekeeping of the loop, and
// the loop on its own thread. Most tests drive the loop's cycles and passes
// on the test's thread (a worker without its thread), with the timestamps
// set back instead of waiting.

#include "SyncDevice.h"

#include "CaseName.h"
#include "DirChangeNotification.h"
#include "EventRecorder.h"
#include "FSActivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace EngineTest {
namespace {

using CloudSyncTest::EventRecorder;
using Nuvaro::Sync::FSActivity;
using Nuvaro::Sync::FSWorker;

// Run-loop seconds of a real second: tests set timestamps back by whole
// seconds and never wait for one.
FSWorker::Intervals realSeconds() {
    // Keeps the fast intervals but makes one run-loop second 1000 ms, so clocks set back with
    // secondsAgo match the loop's arithmetic.
    FSWorker::Intervals intervals = SyncDevice::fastIntervals();
    intervals.secondMs = 1000;
    return intervals;
}

// Clock resolution is ticks per second (1,000,000 µs), so secondsAgo(121) is a clock 121,000,000
// µs in the past; nothing waits.
Poco::Clock secondsAgo(long seconds) {
    return Poco::Clock() - static_cast<Poco::Clock::ClockDiff>(seconds) * Poco::Clock::resolution();
}

class RunLoopTest : public OneDeviceTest {
public:
    // The interval a ready worker reports with no changes pending, as the second test checks; the
    // back-off cases are multiples of it.
    static constexpr int kFrequency = 120;

protected:
    PassWorker& ready() { return OneDeviceTest::ready(realSeconds()); }
};

// ---- When a pass runs ----

TEST_F(RunLoopTest, PassRunsOnceMoreThanItsIntervalHasPassed) {
    PassWorker& worker = ready();
    worker.flags.localChangesPending = false;
    const int before = worker.passesStarted.load();

    // 115 s ago is under the 120-second interval: the cycle succeeds without starting a pass.
    worker.lastSync = secondsAgo(kFrequency - 5);
    EXPECT_TRUE(worker.runCycle(nullptr));
    EXPECT_EQ(worker.passesStarted.load(), before);

    // 121 s ago is past the interval, so exactly one pass starts and lastSync is stamped anew,
    // under 60 s old afterwards.
    worker.lastSync = secondsAgo(kFrequency + 1);
    EXPECT_TRUE(worker.runCycle(nullptr));
    EXPECT_EQ(worker.passesStarted.load(), before + 1);
    EXPECT_LT(worker.lastSync.elapsed(), 60 * Poco::Clock::resolution());
}

TEST_F(RunLoopTest, PendingLocalChangesShortenTheIntervalToOneSecond) {
    PassWorker& worker = ready();
    worker.flags.localChangesPending = false;
    EXPECT_EQ(worker.passInterval(), kFrequency);
    // A reported file-system change marks local changes pending, which cuts the interval from 120
    // s to 1 s; lastSync 2 s back then starts a pass.
    worker.checkForFSChanges();
    EXPECT_EQ(worker.passInterval(), 1);
    worker.lastSync = secondsAgo(2);
    const int before = worker.passesStarted.load();
    worker.runCycle(nullptr);
    EXPECT_EQ(worker.passesStarted.load(), before + 1);
}

TEST_F(RunLoopTest, NoPassAndNoNewScanWhileAScanRuns) {
    PassWorker& worker = ready();
    worker.lastSync = secondsAgo(kFrequency + 1);
    worker.flags.localChangesPending = false;
    // A 60-second scan start delay keeps the scan running for as long as the test needs it.
    worker.setIntervalsForTesting([] {
        FSWorker::Intervals slow = realSeconds();
        slow.scanStartDelayMs = 60000;
        return slow;
    }());
    worker.restartFolderCheckActivity();
    ASSERT_TRUE(worker.folderCheck && worker.folderCheck->activity().isRunning());
    const int before = worker.passesStarted.load();
    // While the scan runs, the cycle starts no pass, although lastSync is 121 s old.
    worker.runCycle(nullptr);
    EXPECT_EQ(worker.passesStarted.load(), before);
    worker.folderCheck->activity().stop();
    worker.folderCheck->activity().wait();
    // With the scan stopped, the next cycle drops the finished scan and then runs the overdue
    // pass.
    worker.runCycle(nullptr);
    EXPECT_FALSE(worker.folderCheck);
    EXPECT_EQ(worker.passesStarted.load(), before + 1);
}

// ---- curInterval after a pass ----

struct IntervalCase {
    std::string what;
    // Sets the server (and the device) up before the pass.
    std::function<void(VaultpineTestServer&, SyncDevice&)> setUp;
    int curIntervalFactor;     // curInterval after the pass, in syncFrequency
    bool localChangesPending;  // left pending by the pass
    int passInterval;          // the next pass's interval with changes pending, in seconds
};

class PassIntervals : public RunLoopTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(PassIntervals, FollowTheOutcome) {
    const IntervalCase& c = GetParam();
    PassWorker& worker = ready();
    // A scanned local change gives the upload half something to send, so "localChangesPending"
    // shows whether the pass sent it.
    device->write("local.txt", "mine");
    device->scan();
    c.setUp(server, *device);
    worker.runSyncPass();
    EXPECT_EQ(worker.curInterval.load(), c.curIntervalFactor * kFrequency);
    EXPECT_EQ(worker.flags.localChangesPending.load(), c.localChangesPending);
    // Pending is forced on so passInterval shows whether the back-off overrides the 1-second
    // retry.
    worker.flags.localChangesPending = true;
    EXPECT_EQ(worker.passInterval(), c.passInterval);
}

// Short alias for the expected intervals in the cases below.
const int kF = RunLoopTest::kFrequency;

// Worked numbers with kF = 120: a refused login gives 20 × 120 = 2400 s even with changes pending;
// server errors, refusals and a version mismatch give 480 s; a failed delta keeps 120 s; only a
// clean pass leaves 1 s.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PassIntervals,
    ::testing::Values(
        IntervalCase{"changes sent", [](VaultpineTestServer&, SyncDevice&) {}, 1, false, 1},
        IntervalCase{"login refused",
                     [](VaultpineTestServer& s, SyncDevice&) { s.setAccountBlocked(SyncDevice::kUser, true); }, 20,
                     true, 20 * kF},
        IntervalCase{"login fails with a server error",
                     [](VaultpineTestServer& s, SyncDevice&) {
                         // Dropping the sessions forces a login during the pass, and the login
                         // endpoint then answers 500.
                         s.dropSessions(SyncDevice::kUser);
                         s.addFault(TestFault::withStatus("/core/loginguest", 500));
                     },
                     4, true, 4 * kF},
        IntervalCase{"sync not allowed",
                     [](VaultpineTestServer& s, SyncDevice&) { s.setAllowSync(SyncDevice::kUser, false); }, 4, true,
                     4 * kF},
        IntervalCase{"empty folder list",
                     [](VaultpineTestServer& s, SyncDevice&) {
                         // Sync is allowed, but the list holds no folders.
                         s.addFault(TestFault::withBody("/app/sync/getsyncfolderlist",
                                                        "<syncfolders><meta><allowsync>1</allowsync></meta>"
                                                        "</syncfolders>"));
                     },
                     4, true, 4 * kF},
        // The re-login after the failed step succeeds: no back-off, but no
        // 1-second retry of a failing server either.
        IntervalCase{"delta fails",
                     [](VaultpineTestServer& s, SyncDevice&) {
                         // A server file gives the pass a delta to fetch, so the fault on
                         // getsyncdelta is actually reached.
                         s.putFile(SyncDevice::kUser, "/user1/theirs.txt", "t");
                         s.addFault(TestFault::withStatus("/app/sync/getsyncdelta", 503));
                     },
                     1, true, kF},
        IntervalCase{"delta cut short",
                     [](VaultpineTestServer& s, SyncDevice&) {
                         s.putFile(SyncDevice::kUser, "/user1/theirs.txt", "t");
                         // The delta reply is cut off after 40 bytes, so it cannot be read in
                         // full.
                         s.addFault(TestFault::truncatedBody("/app/sync/getsyncdelta", 40));
                     },
                     1, true, kF},
        IntervalCase{"protocol version mismatch",
                     [](VaultpineTestServer& s, SyncDevice&) {
                         s.putFile(SyncDevice::kUser, "/user1/theirs.txt", "t");
                         Nuvaro::Sync::TestServer::SyncOptions options;
                         // The server reports protocol version "3", the mismatch this case names.
                         options.protocolVersion = "3";
                         s.setSyncOptions(options);
                     },
                     4, true, 4 * kF},
        IntervalCase{"upload fails",
                     [](VaultpineTestServer& s, SyncDevice&) {
                         // HTTP 200 whose body reports a failure: curInterval stays at 120 s, the
                         // changes are not left pending, and the next interval is 120 s rather
                         // than 1 s.
                         s.addFault(TestFault::withBody("/upload", "Failed: quota exceeded", 200));
                     },
                     1, false, kF}),
    NameByWhat());

// After a failed pass, pending changes alone give the full interval, not 1 s; a user-reported
// change brings 1 s back, but a back-off in curInterval still wins.
TEST_F(RunLoopTest, UserRequestEndsTheWaitOfAFailedPassButNotABackOff) {
    PassWorker& worker = ready();
    worker.flags.lastPassFailed = true;
    worker.flags.localChangesPending = true;
    EXPECT_EQ(worker.passInterval(), kFrequency);
    worker.checkForFSChanges();
    EXPECT_EQ(worker.passInterval(), 1);
    // A back-off set by a later failure holds even with changes pending.
    worker.curInterval = 20 * kFrequency;
    EXPECT_EQ(worker.passInterval(), 20 * kFrequency);
}

// ---- A server that keeps saying no ----

struct RefusalCase {
    // A way for the server to keep refusing every pass.
    std::string what;
    std::function<void(VaultpineTestServer&)> refuse;
};

class Refusals : public RunLoopTest, public ::testing::WithParamInterface<RefusalCase> {};

// Three refused passes give one error activity, not three, and a 480-second back-off;
// lastPassFailed stays set until a pass completes.
TEST_P(Refusals, AreReportedOnceNotAtEveryPass) {
    PassWorker& worker = ready();
    GetParam().refuse(server);
    for (int pass = 0; pass < 3; ++pass)
        worker.runSyncPass();
    EXPECT_EQ(activities(FSActivity::TypeError).size(), 1u);
    EXPECT_EQ(worker.curInterval.load(), 4 * kFrequency);
    EXPECT_TRUE(worker.flags.lastPassFailed.load());

    // Back: the next passes (a login may come first) complete.
    server.clearFaults();
    // Two passes, because the first may only log in again, and a pass that logs in counts as
    // failed, as the no-login test shows.
    server.setAllowSync(SyncDevice::kUser, true);
    worker.runSyncPass();
    worker.runSyncPass();
    EXPECT_FALSE(worker.flags.lastPassFailed.load());
    EXPECT_EQ(worker.curInterval.load(), kFrequency);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Refusals,
    ::testing::Values(
        RefusalCase{"sync not allowed", [](VaultpineTestServer& s) { s.setAllowSync(SyncDevice::kUser, false); }},
        RefusalCase{"empty folder list",
                    [](VaultpineTestServer& s) {
                        s.addFault(TestFault::withBody(
                            "/app/sync/getsyncfolderlist",
                            "<syncfolders><meta><allowsync>1</allowsync></meta></syncfolders>"));
                    }},
        RefusalCase{"failed logins",
                    [](VaultpineTestServer& s) {
                        s.dropSessions(SyncDevice::kUser);
                        s.addFault(TestFault::withStatus("/core/loginguest", 500));
                    }}),
    NameByWhat());

// ---- Rounds ----

TEST_F(RunLoopTest, RoundsGoOnUntilTheFolderHasEveryChange) {
    PassWorker& worker = ready();
    for (int i = 0; i < 5; ++i)
        server.putFile(SyncDevice::kUser, "/user1/r" + std::to_string(i) + ".txt", std::to_string(i));
    Nuvaro::Sync::TestServer::SyncOptions paged;
    paged.pageSize = 2;
    server.setSyncOptions(paged);
    server.clearRequests();
    worker.runSyncPass();
    EXPECT_EQ(requestCount("/app/sync/getsyncdelta"), 3u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(device->read("r" + std::to_string(i) + ".txt"), std::to_string(i));
    EXPECT_EQ(worker.pass.remoteStatus, worker.pass.remoteFullStatusSet);
    EXPECT_FALSE(worker.flags.lastPassFailed.load());
}

// The rounds of a folder in one pass (each a download step and an apply
// step) read the folder once between them, however many pages the server
// sends its changes in.
TEST_F(RunLoopTest, RoundsOfAFolderReadItOnce) {
    // Seven files with page size 2 make pages of 2, 2, 2 and 1, so four rounds, and still only one
    // reading of folder d.
    PassWorker& worker = ready();
    device->write("d/mine.txt", "a local file");
    for (int i = 0; i < 7; ++i)
        server.putFile(SyncDevice::kUser, "/user1/d/r" + std::to_string(i) + ".txt", std::to_string(i));
    Nuvaro::Sync::TestServer::SyncOptions paged;
    paged.pageSize = 2;
    server.setSyncOptions(paged);
    server.clearRequests();
    const std::size_t before = worker.folderReadingsForTesting();

    worker.runSyncPass();

    EXPECT_EQ(requestCount("/app/sync/getsyncdelta"), 4u);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(device->read("d/r" + std::to_string(i) + ".txt"), std::to_string(i));
    EXPECT_EQ(worker.folderReadingsForTesting() - before, 1u);
}

// What the name checks of a pass's steps answer about one folder, asked in
// the middle of the apply step: its reading was taken by the download step
// before the step removed and placed anything, and the step follows what it
// did itself; the exact bytes are looked at every time. A name another
// program adds in another form meanwhile is seen by the next pass, which
// reads the folder anew.
TEST_F(RunLoopTest, TheNameChecksOfAStepAnswerFromOneReadingKeptCurrent) {
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    const std::string kelvin = "\xE2\x84\xAA";
    std::vector<std::pair<std::string, bool>> answers;
    // A name asked about mid-step and whether the checks should find it.
    struct Case {
        const char* what;
        std::string asked;
        bool found;
    };
    const std::vector<Case> cases = {
        {"the exact name", "Report.txt", true},
        {"NFD on disk asked as NFC", "nfd-" + composed + ".txt", true},
        {"NFC on disk asked as NFD", "nfc-" + decomposed + ".txt", true},
        {"the Kelvin sign on disk asked as K", "K.txt", true},
        {"placed by the step as NFD, asked as NFC", "z-placed-" + composed + ".txt", true},
        {"removed by the step as NFD, asked as NFC", "gone-" + composed + ".txt", false},
        {"added by another program during the step, the exact bytes", "arrived.txt", true},
        {"differs only in letter case", "report.txt", false},
    };
    // Filled in by the next pass, which reads folder d anew.
    bool lateSeenByTheNextPass = false;
    // Runs before each placement: on a-asking.txt it plays another program writing two files, then
    // records every case's answer; on a-asking-again.txt, in the next pass, it asks about the late
    // file.
    device->beforePlacement = [&](const std::string& localPath) {
        if (localPath == device->path("d/a-asking-again.txt"))
            lateSeenByTheNextPass = device->worker().nameExists(device->path("d/late-" + composed + ".txt"));
        if (localPath != device->path("d/a-asking.txt"))
            return;
        // Written after the step took its reading: the exact bytes of arrived.txt are still found,
        // while the late name in the other Unicode form waits for the next pass.
        device->write("d/arrived.txt", "another program's");
        device->write("d/late-" + decomposed + ".txt", "another program's");
        for (const Case& c : cases)
            answers.emplace_back(c.what, device->worker().nameExists(device->path("d/" + c.asked)));
    };
    PassWorker& worker = ready();
    // A first pass brings gone-… down, so the second pass has a synced file to remove.
    server.putFile(SyncDevice::kUser, "/user1/d/gone-" + decomposed + ".txt", "synced, then deleted");
    worker.runSyncPass();
    ASSERT_TRUE(device->exists("d/gone-" + decomposed + ".txt"));
    // Local files written before the second pass, so the download step's reading holds them.
    device->write("d/Report.txt", "1");
    device->write("d/nfd-" + decomposed + ".txt", "2");
    device->write("d/nfc-" + composed + ".txt", "3");
    device->write("d/" + kelvin + ".txt", "4");
    server.removeItem(SyncDevice::kUser, "/user1/d/gone-" + decomposed + ".txt");
    // Placed deepest first: the greater name before the one that asks.
    server.putFile(SyncDevice::kUser, "/user1/d/z-placed-" + decomposed + ".txt", "placed");
    server.putFile(SyncDevice::kUser, "/user1/d/a-asking.txt", "asks");
    const std::size_t before = worker.folderReadingsForTesting();

    worker.runSyncPass();

    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answers[i].second, cases[i].found) << answers[i].first;
    EXPECT_FALSE(device->exists("d/gone-" + decomposed + ".txt"));
    EXPECT_EQ(device->read("d/a-asking.txt"), "asks");
    // All these answers came from a single reading of folder d during the pass.
    EXPECT_EQ(worker.folderReadingsForTesting() - before, 1u);

    // A new server file makes the next pass place something in d, which fires the hook's second
    // branch.
    server.putFile(SyncDevice::kUser, "/user1/d/a-asking-again.txt", "asks again");
    worker.runSyncPass();
    EXPECT_TRUE(lateSeenByTheNextPass);
}

// Regression: rounds had no end when a round brought no new status.
TEST_F(RunLoopTest, RoundThatBringsNoNewStatusEndsTheFolderForThisPass) {
    // The faulty delta reports remotestatus server:1 against a full status set of server:99 with
    // no records; the rounds stop after two requests, although the full set is never reached.
    PassWorker& worker = ready();
    server.putFile(SyncDevice::kUser, "/user1/x.txt", "x");
    server.addFault(TestFault::withBody(
        "/app/sync/getsyncdelta",
        "<syncdelta><meta><status>SERVEROK</status><localstatus></localstatus><remotestatus>server:1</remotestatus>"
        "<remotefullstatusset>server:99</remotefullstatusset><remotepeer>server</remotepeer>"
        "<numrecords>0</numrecords><syncprotocolversion>2</syncprotocolversion></meta></syncdelta>"));
    server.clearRequests();
    // A pending local change shows that the unfinished folder holds the upload back: no upload
    // request, and the change stays queued.
    device->write("local.txt", "l");
    device->scan();
    worker.runSyncPass();
    EXPECT_EQ(requestCount("/app/sync/getsyncdelta"), 2u);
    // The folder is not done: nothing is sent, the changes wait.
    EXPECT_TRUE(worker.flags.lastPassFailed.load());
    EXPECT_EQ(requestCount("/upload"), 0u);
    EXPECT_EQ(worker.localChanges.size(), 1u);
}

// Six files with page size 1 mean six rounds, each delta delayed 100 ms; stop is set once two
// requests are seen, so at most the one in flight follows.
TEST_F(RunLoopTest, StopEndsTheRoundsAtOnce) {
    PassWorker& worker = ready();
    for (int i = 0; i < 6; ++i)
        server.putFile(SyncDevice::kUser, "/user1/s" + std::to_string(i) + ".txt", "s");
    Nuvaro::Sync::TestServer::SyncOptions paged;
    paged.pageSize = 1;
    server.setSyncOptions(paged);
    server.addFault(TestFault::withDelay("/app/sync/getsyncdelta", 100));
    server.clearRequests();
    std::thread pass([&] { worker.runSyncPass(); });
    EXPECT_TRUE(server.waitForRequests("/app/sync/getsyncdelta", 2, 5000));
    worker.stop = true;
    pass.join();
    EXPECT_LE(requestCount("/app/sync/getsyncdelta"), 3u);
}

// ---- Login ----

TEST_F(RunLoopTest, PassLogsInAgainWhenTheServerForgotTheSession) {
    // The server forgets the session: the pass logs in exactly once, keeps the 120-second interval
    // and advances lastServerCheck.
    PassWorker& worker = ready();
    server.dropSessions(SyncDevice::kUser);
    server.clearRequests();
    const Poco::Clock before = worker.lastServerCheck;
    worker.runSyncPass();
    EXPECT_TRUE(worker.flags.loggedIn.load());
    EXPECT_EQ(requestCount("/core/loginguest"), 1u);
    EXPECT_EQ(worker.curInterval.load(), kFrequency);
    EXPECT_GT(worker.lastServerCheck, before);
    // The next pass works with the new session.
    server.putFile(SyncDevice::kUser, "/user1/after.txt", "a");
    worker.runSyncPass();
    EXPECT_EQ(device->read("after.txt"), "a");
}

// A worker not logged in only logs in during the pass: no folder list is fetched, and the pass
// counts as failed.
TEST_F(RunLoopTest, PassWithoutALoginDoesNoServerWorkButLogsIn) {
    PassWorker& worker = ready();
    worker.flags.loggedIn = false;
    server.clearRequests();
    worker.runSyncPass();
    EXPECT_EQ(requestCount("/app/sync/getsyncfolderlist"), 0u);
    EXPECT_EQ(requestCount("/core/loginguest"), 1u);
    EXPECT_TRUE(worker.flags.loggedIn.load());
    EXPECT_TRUE(worker.flags.lastPassFailed.load());
}

// A refused login ends the server half at once: it returns false, lastServerCheck keeps its value,
// and exactly these two events are sent.
TEST_F(RunLoopTest, RefusedLoginStopsTheHalfAtOnce) {
    PassWorker& worker = ready();
    server.setAccountBlocked(SyncDevice::kUser, true);
    EventRecorder events({10, 11, 13, 16});
    const Poco::Clock before = worker.lastServerCheck;
    EXPECT_FALSE(worker.doSyncFromServer());
    EXPECT_EQ(worker.lastServerCheck, before);
    EXPECT_EQ(events.events(), (std::vector<EventRecorder::Event>{EventRecorder::Event(4, "Login Failed, relogin", 0),
                                                                  EventRecorder::Event(7, "", 0)}));
}

// A device logged in with a device-authorisation code whose session then
// times out on the server (the user must renew the login in a browser): the
// pass backs off for 20 x syncFrequency, with changes pending too, and tells
// the user; the upload half's re-login leaves curInterval to the server half.
class DeviceSessionTimeOut : public RunLoopTest {
protected:
    // The account gets a device code and the device's settings select it for login, so the worker
    // signs in with the code and not the password.
    PassWorker& readyWithADeviceCode() {
        m_account.userId = SyncDevice::kUser;
        m_account.password = SyncDevice::kPassword;
        m_account.deviceCode = "code-1";
        server.addAccount(m_account);
        device->settings["loginmode"] = "1";
        device->settings["devauthcode"] = "code-1";
        return ready();
    }
    // Adding the account again with its code marked expired replaces it; dropping the sessions
    // makes the next request log in with the expired code.
    void timeOutTheSession() {
        m_account.deviceCodeExpired = true;
        server.addAccount(m_account);
        server.dropSessions(SyncDevice::kUser);
    }
    // The two events both tests expect when the device session has timed out.
    const std::vector<EventRecorder::Event> m_told{EventRecorder::Event(4, "Device Session Timedout, relogin", 0),
                                                   EventRecorder::Event(8, "", 0)};

private:
    TestAccount m_account;
};

// The timed-out code ends the pass without an upload, leaves the worker logged out and backs off
// 20 × 120 = 2400 s, which the pending change does not shorten.
TEST_F(DeviceSessionTimeOut, BacksOffThePassAndTellsTheUser) {
    PassWorker& worker = readyWithADeviceCode();
    ASSERT_TRUE(worker.flags.loggedIn.load());
    device->write("mine.txt", "mine");
    device->scan();
    timeOutTheSession();
    server.clearRequests();
    EventRecorder events({10, 11, 13, 16});
    CloudSyncTest::LogCapture log;

    worker.runSyncPass();

    EXPECT_GE(requestCount("/core/loginguest"), 1u);
    EXPECT_EQ(requestCount("/upload"), 0u);
    EXPECT_FALSE(worker.flags.loggedIn.load());
    EXPECT_EQ(worker.curInterval.load(), 20 * kFrequency);
    EXPECT_TRUE(worker.flags.localChangesPending.load());
    EXPECT_EQ(worker.passInterval(), 20 * kFrequency);
    EXPECT_EQ(events.events(), m_told);
    EXPECT_TRUE(log.contains("Device Auth Code Session Timeout")) << log.dump();
}

// Here the upload half logs in again itself: it sends nothing, reports the timeout, and leaves
// curInterval at 120 s for the server half to set.
TEST_F(DeviceSessionTimeOut, UploadHalfSendsNothingAndLeavesTheInterval) {
    PassWorker& worker = readyWithADeviceCode();
    device->write("mine.txt", "mine");
    device->scan();
    ASSERT_EQ(worker.localChanges.size(), 1u);
    timeOutTheSession();
    worker.flags.loggedIn = false;
    server.clearRequests();
    EventRecorder events({10, 11, 13, 16});

    EXPECT_FALSE(worker.doSyncToServer());

    EXPECT_EQ(requestCount("/upload"), 0u);
    EXPECT_EQ(requestCount("/core/loginguest"), 1u);
    EXPECT_EQ(worker.curInterval.load(), kFrequency);
    EXPECT_EQ(events.events(), m_told);
}

// The re-login of the upload half: a refusal leaves curInterval to the
// server half (which already backed it off), another failure backs off.
struct UploadLoginCase {
    // A failing login in the upload half and what it must leave behind.
    std::string what;
    std::function<void(VaultpineTestServer&)> fail;
    int curIntervalFactor;
    std::vector<EventRecorder::Event> events;
};

class UploadHalfLogins : public RunLoopTest, public ::testing::WithParamInterface<UploadLoginCase> {};

// loggedIn is cleared so that doSyncToServer must log in before it can upload.
TEST_P(UploadHalfLogins, FailedReLoginSendsNothing) {
    const UploadLoginCase& c = GetParam();
    PassWorker& worker = ready();
    device->write("mine.txt", "mine");
    device->scan();
    ASSERT_EQ(worker.localChanges.size(), 1u);
    worker.flags.loggedIn = false;
    c.fail(server);
    server.clearRequests();
    EventRecorder events({10, 11, 13, 16});
    EXPECT_FALSE(worker.doSyncToServer());
    EXPECT_EQ(requestCount("/upload"), 0u);
    EXPECT_EQ(requestCount("/core/loginguest"), 1u);
    EXPECT_EQ(worker.curInterval.load(), c.curIntervalFactor * kFrequency);
    EXPECT_EQ(events.events(), c.events);
}

// A refused login leaves curInterval at 120 s with two events; a server error backs off to 480 s
// with a single invalid-response event.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UploadHalfLogins,
    ::testing::Values(
        UploadLoginCase{"login refused",
                        [](VaultpineTestServer& s) { s.setAccountBlocked(SyncDevice::kUser, true); }, 1,
                        {EventRecorder::Event(4, "Login Failed, relogin", 0), EventRecorder::Event(7, "", 0)}},
        UploadLoginCase{"login fails with a server error",
                        [](VaultpineTestServer& s) {
                            s.dropSessions(SyncDevice::kUser);
                            s.addFault(TestFault::withStatus("/core/loginguest", 500));
                        },
                        4,
                        {EventRecorder::Event(4, "Failed to Login! Invalid response, check Server.", 0)}}),
    NameByWhat());

// ---- When the upload half runs ----

TEST_F(RunLoopTest, LocalChangesAreSentWhenTheServerHadNothingNew) {
    // With nothing new on the server, the upload goes in the same pass; the server half's echo of
    // it is only recorded, with no download and nothing left in uploadedThisPass.
    PassWorker& worker = ready();
    device->write("docs/new.txt", "new");
    device->scan();
    server.clearRequests();
    worker.runSyncPass();
    EXPECT_EQ(server.fileContent(SyncDevice::kUser, "/user1/docs/new.txt"), std::string("new"));
    EXPECT_TRUE(worker.localChanges.empty());
    EXPECT_FALSE(worker.flags.localChangesPending.load());
    // The second half took the echo: recorded, nothing downloaded back.
    EXPECT_EQ(worker.uploadedThisPass.size(), 0u);
    EXPECT_EQ(requestCount("/core/downloadfile"), 0u);
    EXPECT_TRUE(device->db()->getFSSyncRecord("/user1/docs/new.txt") != nullptr);
    // A new scan finds nothing more to send.
    device->scan();
    EXPECT_TRUE(worker.localChanges.empty());
}

// Regression: when server changes came in, the whole change list waited
// for a new scan, and a server that changed at every pass held every upload
// back for good. What the server did not touch goes in the same pass; what
// it touched waits for the new scan.
TEST_F(RunLoopTest, ServerChangesHoldBackOnlyTheLocalChangesTheyTouch) {
    // shared.txt is synced as v1 first, so both sides' later edits collide on it, while mine.txt
    // is touched only locally.
    server.putFile(SyncDevice::kUser, "/user1/shared.txt", "v1");
    PassWorker& worker = ready();
    worker.runSyncPass();
    device->write("mine.txt", "mine");
    device->write("shared.txt", "my edit", 100);
    device->scan();
    ASSERT_EQ(worker.localChanges.size(), 2u);
    server.putFile(SyncDevice::kUser, "/user1/theirs.txt", "theirs");
    server.putFile(SyncDevice::kUser, "/user1/shared.txt", "their edit");
    server.clearRequests();

    worker.runSyncPass();

    // One upload: mine.txt goes, shared.txt waits; the pass neither fails nor leaves changes
    // pending, but asks for a rescan.
    EXPECT_EQ(requestCount("/upload"), 1u);
    EXPECT_EQ(server.fileContent(SyncDevice::kUser, "/user1/mine.txt"), std::string("mine"));
    EXPECT_EQ(server.fileContent(SyncDevice::kUser, "/user1/shared.txt"), std::string("their edit"));
    EXPECT_EQ(device->read("theirs.txt"), "theirs");
    EXPECT_EQ(device->read("shared.txt"), "my edit");
    EXPECT_TRUE(worker.flags.rescanRequested.load());
    EXPECT_FALSE(worker.flags.localChangesPending.load());
    EXPECT_FALSE(worker.flags.lastPassFailed.load());
    // The loop's next cycle starts the scan asked for: the edit stays beside
    // the server's version (conflict copy), nothing more goes up.
    worker.runCycle(nullptr);
    ASSERT_TRUE(worker.folderCheck);
    worker.folderCheck->activity().wait();
    worker.lastSync = secondsAgo(2);
    worker.runCycle(nullptr);
    EXPECT_EQ(requestCount("/upload"), 1u);
    EXPECT_EQ(server.fileContent(SyncDevice::kUser, "/user1/shared.txt"), std::string("their edit"));
}

// A 500 on the delta keeps the scanned change queued and pending, with no upload in that pass.
TEST_F(RunLoopTest, FailedServerHalfKeepsTheLocalChanges) {
    PassWorker& worker = ready();
    device->write("mine.txt", "mine");
    device->scan();
    ASSERT_EQ(worker.localChanges.size(), 1u);
    server.putFile(SyncDevice::kUser, "/user1/theirs.txt", "theirs");
    server.addFault(TestFault::withStatus("/app/sync/getsyncdelta", 500));
    worker.runSyncPass();
    EXPECT_EQ(worker.localChanges.size(), 1u);
    EXPECT_TRUE(worker.flags.localChangesPending.load());
    EXPECT_EQ(requestCount("/upload"), 0u);

    server.clearFaults();
    // The next pass brings theirs.txt down and the upload waits; syncOnce then sends mine.txt.
    worker.runSyncPass();  // brings the server's change: the upload waits
    device->syncOnce();
    EXPECT_EQ(server.fileContent(SyncDevice::kUser, "/user1/mine.txt"), std::string("mine"));
}

// Logged in without ready(): before the first accepted server reply the upload half does nothing,
// so the status text and lastSync keep their values.
TEST_F(RunLoopTest, UploadHalfWaitsForTheFirstAcceptedReply) {
    EXPECT_TRUE(device->logIn(realSeconds()));
    PassWorker& worker = device->worker();
    worker.putSyncStatus("Before");
    const Poco::Clock before = worker.lastSync;
    EXPECT_FALSE(worker.doSyncToServer());
    EXPECT_EQ(worker.getSyncStatus(), "Before");
    EXPECT_EQ(worker.lastSync, before);
}

// ---- Housekeeping ----

TEST_F(RunLoopTest, PeriodicScanIsAskedForOnceTheLimitHasPassed) {
    // A scan limit of 600 s; the 1000-second frequency and a fresh lastSync keep passes out of
    // these cycles.
    device->settings["totalsecswithoutscan"] = "600";
    device->settings["syncfrequency"] = "1000";
    PassWorker& worker = ready();
    worker.flags.localChangesPending = true;  // no scan starts in these cycles
    worker.lastSync = Poco::Clock();
    // 590 s since the last scan is under the 600-second limit, so nothing is queued; 601 s queues
    // one request.
    worker.lastScan = secondsAgo(590);
    worker.runCycle(nullptr);
    EXPECT_EQ(worker.queue.size(), 0);
    worker.lastScan = secondsAgo(601);
    worker.runCycle(nullptr);
    EXPECT_EQ(worker.queue.size(), 1);
    worker.runCycle(nullptr);  // not while one waits in the queue
    EXPECT_EQ(worker.queue.size(), 1);
}

// A local edit beside an existing conflict copy; a notice goes out only once more than 6000 s have
// passed since the last one.
TEST_F(RunLoopTest, ConflictNoticeAtMostOnceInSixThousandSeconds) {
    server.putFile(SyncDevice::kUser, "/user1/f.txt", "server");
    PassWorker& worker = ready();
    device->write("f.txt", "edited here", 100);
    device->write("f(Conflict_Phone_2024-01-01-10-00-00).txt", "theirs");
    EventRecorder events({10, 11, 12, 13, 16});
    // 5990 s is under the limit, so the scan sends nothing; 6001 s brings one notice counting one
    // conflict file.
    worker.lastConflictNotice = secondsAgo(5990);
    device->scan();
    EXPECT_TRUE(events.events().empty());
    worker.lastConflictNotice = secondsAgo(6001);
    device->scan();
    EXPECT_EQ(events.events(),
              (std::vector<EventRecorder::Event>{EventRecorder::Event(
                  4, "1 conflict files found, please View Errors and Conflicts via more options to resolve conflict.",
                  0)}));
}

// Items placed at the top of the sync root and which of them may be reported.
struct TopLevelCase {
    std::string what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<std::string> reported;  // any one of them
};

class UnsyncedTopLevel : public RunLoopTest, public ::testing::WithParamInterface<TopLevelCase> {};

// Only one stray item is reported per check, whichever it is, and lastUnsyncedCheck is stamped
// anew.
TEST_P(UnsyncedTopLevel, OneItemIsReportedPerCheck) {
    const TopLevelCase& c = GetParam();
    PassWorker& worker = ready();
    for (const std::string& name : c.files)
        std::ofstream(device->syncRoot() + "/" + name) << "x";
    for (const std::string& name : c.folders)
        Poco::File(device->syncRoot() + "/" + name).createDirectories();
    // 10801 s is just past 10800 s, so the cycle runs the top-level check; pending changes and a
    // fresh lastSync keep a pass from starting.
    worker.lastUnsyncedCheck = secondsAgo(10801);
    worker.flags.localChangesPending = true;
    worker.lastSync = Poco::Clock();
    worker.runCycle(nullptr);
    auto skipped = activities(FSActivity::TypeSkippedLocal);
    ASSERT_EQ(skipped.size(), c.reported.empty() ? 0u : 1u);
    if (!c.reported.empty()) {
        // Strips the sync root and its slash to leave the bare top-level name.
        const std::string name = skipped[0]->fullPath.substr(device->syncRoot().size() + 1);
        EXPECT_NE(std::find(c.reported.begin(), c.reported.end(), name), c.reported.end()) << name;
        EXPECT_EQ(skipped[0]->message, "Skipping files at the top level folder");
    }
    EXPECT_LT(worker.lastUnsyncedCheck.elapsed(), 60 * Poco::Clock::resolution());
}

// Hidden files, Icon\r, desktop.ini, Thumbs.db and the three root folders are never reported; of
// two stray items, either may be the one reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsyncedTopLevel,
    ::testing::Values(TopLevelCase{"only known names",
                                   {".hidden", "Icon\r", "desktop.ini", "Thumbs.db"},
                                   {"Shared with Me", "Team Folders", "Network Folders"},
                                   {}},
                      TopLevelCase{"one stray file", {".hidden", "Icon\r", "notes.txt"}, {"Shared with Me"},
                                   {"notes.txt"}},
                      TopLevelCase{"two stray items", {"a.txt"}, {"old stuff"}, {"a.txt", "old stuff"}}),
    NameByWhat());

// ---- The loop on its own thread ----

TEST_F(RunLoopTest, StartedWorkerSyncsBothWaysOnItsOwn) {
    // start runs the loop on its own thread; each direction gets up to 20 s.
    server.putFile(SyncDevice::kUser, "/user1/welcome.txt", "hello");
    ASSERT_TRUE(device->start());
    EXPECT_TRUE(waitUntil([&] { return device->exists("welcome.txt"); }, 20000));
    device->write("reply.txt", "thanks");
    EXPECT_TRUE(waitUntil([&] { return server.fileContent(SyncDevice::kUser, "/user1/reply.txt").has_value(); },
                          20000));
    device->stop();
}

TEST_F(RunLoopTest, ShutdownDuringAPassEndsItPromptly) {
    // A 5-second delay on the folder list holds the pass mid-request; stop must return within 3 s
    // (resolution is 1,000,000 µs per second), so shutdown does not wait out the delay.
    server.addFault(TestFault::withDelay("/app/sync/getsyncfolderlist", 5000));
    ASSERT_TRUE(device->start());
    ASSERT_TRUE(server.waitForRequests("/app/sync/getsyncfolderlist", 1, 10000));
    Poco::Timestamp began;
    device->stop();
    EXPECT_LT(began.elapsed(), 3 * Poco::Timestamp::resolution());
}

} // namespace
} // namespace EngineTest
