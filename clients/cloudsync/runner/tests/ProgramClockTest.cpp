// The cloudsync program while its wall clock is set back or forward, as the
// system does when it corrects the time (NTP after a resume, a hardware clock
// kept in local time corrected after boot, a restored virtual machine, a user
// fixing the clock): a new local file and a new server file still cross
// within the usual interval, and a job whose stored last run lies ahead of the
// clock runs at the job manager's next check.
//
// The shift is WallClockShift.c, preloaded into the program alone: its
// monotonic clock, the disk's file times, this test and the test server keep
// the real time. Where the library cannot be preloaded, the shifted cases are
// skipped with the reason.

#include "ProgramFixture.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <unistd.h>

namespace RunnerTest {
namespace {

// The pass interval of these runs (syncfrequency), and the bound for one
// crossing: a scan's start pause, a pass, a transfer, with room for a
// sanitized build.
const char* const kSyncFrequency = "5";
const long kCrossMs = 40000;
// The job manager checks the schedules after 13 empty waits of 5 s.
const long kJobCheckMs = 150000;

const long long kTwoHours = 2 * 3600;
const long long kOneDay = 24 * 3600;

class ProgramClockTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        client["syncfrequency"] = kSyncFrequency;
        shiftFile = m_tmp / "wallclock-shift";
        setShift(0);
    }

    // Sets the program's wall clock `seconds` off the real one (it reads the
    // file again within 50 ms).
    void setShift(long long seconds) {
        const std::string next = shiftFile + ".new";
        {
            std::ofstream out(next, std::ios::trunc);
            out << seconds << "\n";
        }
        ASSERT_EQ(::rename(next.c_str(), shiftFile.c_str()), 0);
    }

    // Preloads the shift into the program; false, with the reason, when the
    // library is missing or a preloaded program does not see its shift.
    bool preloadShift(std::string& why) {
        const std::string library = WALLCLOCK_SHIFT_LIBRARY;
        if (::access(library.c_str(), R_OK) != 0) {
            why = "the wall-clock shift library was not built: " + library;
            return false;
        }
        const char* const date = ::access("/usr/bin/date", X_OK) == 0 ? "/usr/bin/date" : "/bin/date";
        if (::access(date, X_OK) != 0) {
            why = "no date program to check the preloaded shift with";
            return false;
        }
        environment["LD_PRELOAD"] = library;
        environment["WALLCLOCK_SHIFT_FILE"] = shiftFile;
        // A program built with AddressSanitizer wants its runtime loaded
        // first; the shift, built without it, may come before.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                      "verify_asan_link_order=0";
        setShift(kOneDay);
        ChildProcess probe(date, environment, m_tmp / "date-output.txt", {"+%s"});
        const int exitCode = probe.waitForExit(10000);
        const long long shown = std::atoll(probe.output().c_str());
        const long long real = static_cast<long long>(std::time(nullptr));
        setShift(0);
        if (exitCode != 0 || shown < real + kOneDay - 60 || shown > real + kOneDay + 60) {
            why = "a program preloaded with " + library + " does not see its shifted clock (date printed \"" +
                  probe.output() + "\", exit code " + std::to_string(exitCode) + ")";
            environment.erase("LD_PRELOAD");
            return false;
        }
        return true;
    }

    // A new local file and a new server file, both named after `round`;
    // true once each has crossed (the server holds the local one, the sync
    // folder the server's), within kCrossMs.
    bool filesCross(const std::string& round) {
        const std::string localName = "local-" + round + ".txt";
        const std::string serverName = "server-" + round + ".txt";
        m_tmp.write("sync/My Files/" + localName, "made here " + round);
        EXPECT_TRUE(server.putFile("user1", "/user1/" + serverName, "made on the server " + round));
        const bool crossed = CloudSyncTest::waitUntil(
            [&] {
                const auto uploaded = server.fileContent("user1", "/user1/" + localName);
                return uploaded && *uploaded == "made here " + round &&
                       fileBytes(syncRoot() + "/My Files/" + serverName) == "made on the server " + round;
            },
            kCrossMs);
        EXPECT_TRUE(server.fileContent("user1", "/user1/" + localName)) << round << ": the local file did not go up";
        EXPECT_EQ(fileBytes(syncRoot() + "/My Files/" + serverName), "made on the server " + round)
            << round << ": the server file did not come down";
        return crossed;
    }

    // How many lines of the program's log hold `text`.
    std::size_t linesHolding(const std::string& text) {
        const std::string log = fileBytes(dataRoot() + "/syncclient.log");
        std::size_t count = 0;
        for (std::string::size_type at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    void stop(ChildProcess& child) {
        child.signal(SIGTERM);
        EXPECT_EQ(child.waitForExit(kExitMs), 0) << child.output();
    }

    std::string shiftFile;
};

// ---- Sync while the wall clock jumps ----

struct JumpCase {
    const char* name;
    long long atStart;  // the program's shift when it starts
    long long later;    // and after a first round has crossed
};

void PrintTo(const JumpCase& jump, std::ostream* out) {
    *out << jump.name;
}

class WallClockJumps : public ProgramClockTest, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(WallClockJumps, NeitherStopNorDelaySync) {
    std::string why;
    if (!preloadShift(why))
        GTEST_SKIP() << why;
    const JumpCase& jump = GetParam();
    setShift(jump.atStart);
    ChildProcess& child = start();
    ASSERT_TRUE(child.waitForLine("Starting Sync...", kStartMs)) << child.output();
    ASSERT_TRUE(filesCross("before")) << child.output();

    setShift(jump.later);
    EXPECT_TRUE(filesCross("after")) << child.output();
    // And again, once the first interval after the jump has passed.
    EXPECT_TRUE(filesCross("later")) << child.output();
    stop(child);
}

INSTANTIATE_TEST_SUITE_P(Program, WallClockJumps,
                         ::testing::Values(JumpCase{"BackTwoHours", 0, -kTwoHours},
                                           JumpCase{"ADayAheadThenSetRight", kOneDay, 0}),
                         [](const ::testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

// ---- A job's last run ahead of the clock ----

// The state a job is left in when its run ended while the clock ran a day
// ahead, and the clock was set right afterwards: its stored last run is
// tomorrow. The job runs at the manager's next check (not tomorrow), and
// stores the time that run ended.
TEST_F(ProgramClockTest, AJobWhoseLastRunLiesAheadRunsAtItsNextCheck) {
    const std::string folder = m_tmp / "jobs/net";
    Poco::File(folder).createDirectories();
    ASSERT_TRUE(server.putFile("user1", "/user1/net/first.txt", "first"));
    connection["offline_folder_count"] = "1";
    connection["offline_folder_1"] = folder + "|/user1/net|0|1h|1|0";
    // The start stores the job; the stop may come before its first run, or
    // stop that run part way.
    runAndStop();

    const Poco::Timestamp tomorrow = Poco::Timestamp() + Poco::Timespan(1, 0, 0, 0, 0);
    const std::string ahead = Poco::DateTimeFormatter::format(tomorrow, Poco::DateTimeFormat::SORTABLE_FORMAT);
    {
        Nuvaro::Sync::FOOfflineDB db;
        ASSERT_TRUE(db.openDB(dataRoot() + "/offline.db", ""));
        boost::shared_ptr<FOOfflineJobData> job = db.getFOJobRecord(folder);
        ASSERT_TRUE(job);
        job->lastRun = ahead;
        ASSERT_TRUE(db.FOUpdateJobRecord(job.get()));
        db.closeDB();
    }
    ASSERT_TRUE(server.putFile("user1", "/user1/net/second.txt", "second"));

    const std::string runEnded = "Ending OfflineJobActivity";
    const std::size_t runsEndedBefore = linesHolding(runEnded);
    ChildProcess& child = start();
    ASSERT_TRUE(child.waitForLine("Starting Sync...", kStartMs)) << child.output();
    // The run brings both files, on parallel transfers: either may come
    // last.
    EXPECT_TRUE(CloudSyncTest::waitUntil(
        [&] { return fileBytes(folder + "/first.txt") == "first" && fileBytes(folder + "/second.txt") == "second"; },
        kJobCheckMs))
        << "the job did not run";
    EXPECT_EQ(fileBytes(folder + "/first.txt"), "first");
    EXPECT_EQ(fileBytes(folder + "/second.txt"), "second");
    // The run stored when it ended (its line comes once the time is
    // stored): now, not tomorrow.
    EXPECT_TRUE(CloudSyncTest::waitUntil([&] { return linesHolding(runEnded) > runsEndedBefore; }, kCrossMs))
        << "the job's run did not end";
    stop(child);
    ASSERT_EQ(jobs().size(), 1u);
    const std::string stored = jobs()[0].substr(jobs()[0].rfind('|') + 1);
    EXPECT_LT(stored, ahead);
    EXPECT_FALSE(stored.empty());
}

} // namespace
} // namespace RunnerTest
