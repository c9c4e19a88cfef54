// Timed program: a network-folder job's run that deletes many files on the
// server (remote delete on), with the job folder on a FUSE file system
// (bindfs: no id of its own, known by its mount), beside the same run on a
// plain folder of the temp folder. Run by hand, as root; not a test.
//
//   job_deletion_bench [files, default 5000] [rounds, default 3]
//   (built with everything else: cmake --build build --target job_deletion_bench,
//   then build/bench/job_deletion_bench)
//
// Each round, for each case, on a fresh test server (in this process, on
// loopback), a fresh offline.db and a fresh temp folder: the server folder
// holds the files (100 per folder) and one file more at its top; a first run
// of the job brings everything down; the files are then removed locally
// (their folders and the top file stay, so the job is not emptied); the
// second run, the one timed (from start to the end of the run), lists the
// server folder and deletes the removed files on the server, one request
// each, every deletion checked against the job folder's mounts just before
// it is sent. The program checks that the run counted every deletion and
// that the server lost every one of those files and kept the top file;
// otherwise it says which and ends with 1.
//
// Rounds alternate between the cases (FUSE first), so that a slow spell of
// the machine weighs on both; printed are the median seconds of the deleting
// run of each case, the microseconds per deletion, the ratio FUSE/plain and
// the difference per deletion, and the median of the first runs (downloads,
// not part of the ratio).
//
// Needs root (or the right to mount) and bindfs; when the FUSE folder cannot
// be mounted the program says so and times the plain folder alone. Every
// mount it makes is undone before it ends, also after a failed step or on
// SIGINT/SIGTERM (which leave the temp folder of the round, named on
// stderr); the temp folders are removed once nothing is mounted in them.
//
// The temp folders are made in Poco's temp folder (TMPDIR). On a disk, the
// syncs of offline.db take a large share of each deletion and of the spread
// between rounds; TMPDIR=/dev/shm takes them out, leaving the requests and
// the checks. JOB_DELETION_BENCH_LOG=FILE writes the jobs' log (information
// level, with times) to FILE; it slows the figures down.

#include "JobBench.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Timestamp.h>
#include <Poco/UUIDGenerator.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

using BenchSizes::BenchFailure;
using BenchSizes::median;
using JobBench::kUser;
using JobBench::runJob;
using Nuvaro::Sync::FOOfflineDB;
using Nuvaro::Sync::FOOfflineJobData;
using Nuvaro::Sync::OfflineJobActivity;

namespace {

const std::string kRemote = "/user1/net";
constexpr int kFilesPerFolder = 100;
// The file that stays: a run that would delete every item the job recorded
// is refused.
const std::string kKept = "kept.txt";

// The mount point and the temp folder in use, for the signal handler (empty:
// none).
char g_mountPoint[4096];
char g_tempFolder[4096];

// SIGINT, SIGTERM: detaches the mount (system calls only, safe in a
// handler), names the temp folder left behind and ends the program with the
// signal.
void onSignal(int signal) {
    if (g_mountPoint[0] != '\0')
        ::umount2(g_mountPoint, MNT_DETACH);
    if (g_tempFolder[0] != '\0') {
        const char said[] = "\ninterrupted; left in place: ";
        ssize_t ignored = ::write(STDERR_FILENO, said, sizeof said - 1);
        ignored = ::write(STDERR_FILENO, g_tempFolder, std::strlen(g_tempFolder));
        ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// A fresh folder "<temp>jobdeletionbench-<uuid>", removed with what it holds
// when the object goes, unless a mount in it could not be undone (then it is
// left, and named on stderr).
class TempFolder {
public:
    TempFolder()
        : m_path(Poco::Path::temp() + "jobdeletionbench-" +
                 Poco::UUIDGenerator::defaultGenerator().createRandom().toString()) {
        Poco::File(m_path).createDirectories();
        if (m_path.size() < sizeof(g_tempFolder))
            std::strcpy(g_tempFolder, m_path.c_str());
    }
    ~TempFolder() {
        g_tempFolder[0] = '\0';
        if (m_keep) {
            std::fprintf(stderr, "left in place (a mount in it could not be undone): %s\n", m_path.c_str());
            return;
        }
        try {
            Poco::File(m_path).remove(true);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not remove %s: %s\n", m_path.c_str(), e.what());
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    void keep() { m_keep = true; }

private:
    std::string m_path;
    bool m_keep = false;
};

// The folder `source` shown at `point` through bindfs (FUSE), unmounted when
// the object goes (lazily when the mount is busy). mounted() is false when
// bindfs could not mount it.
class FuseMount {
public:
    FuseMount(const std::string& source, const std::string& point, TempFolder& holder)
        : m_point(point), m_holder(holder) {
        Poco::File(source).createDirectories();
        Poco::File(point).createDirectories();
        const std::string command = "bindfs '" + source + "' '" + point + "' >/dev/null 2>&1";
        m_mounted = std::system(command.c_str()) == 0;
        if (m_mounted && point.size() < sizeof(g_mountPoint))
            std::strcpy(g_mountPoint, point.c_str());
    }
    ~FuseMount() {
        if (!m_mounted)
            return;
        bool undone = false;
        for (int attempt = 0; attempt < 50 && !undone; ++attempt) {
            undone = ::umount2(m_point.c_str(), 0) == 0;
            if (!undone)
                ::usleep(100000);
        }
        if (!undone)
            undone = ::umount2(m_point.c_str(), MNT_DETACH) == 0;
        if (!undone) {
            std::fprintf(stderr, "could not unmount %s: %s\n", m_point.c_str(), std::strerror(errno));
            m_holder.keep();
        }
        g_mountPoint[0] = '\0';
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    bool mounted() const { return m_mounted; }

private:
    std::string m_point;
    TempFolder& m_holder;
    bool m_mounted = false;
};

// The path of file i below the job folder: "dNN/fNNN.txt".
std::string fileName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%03d.txt", i / kFilesPerFolder, i % kFilesPerFolder);
    return name;
}

// What one round of one case measured.
struct Timing {
    double firstRun = 0;     // the run that brings everything down
    double deletingRun = 0;  // the run that deletes the files on the server
};

// One round of one case: a job on a server folder of `files` files plus the
// kept one, its local folder on bindfs (onFuse) or a plain folder; see the
// header comment. Throws BenchFailure when a step fails.
Timing runCase(bool onFuse, int files) {
    TempFolder tmp;
    const std::string local = tmp / "net";
    std::unique_ptr<FuseMount> mount;
    if (onFuse) {
        mount.reset(new FuseMount(tmp / "net-source", local, tmp));
        if (!mount->mounted())
            throw BenchFailure("bindfs could not mount " + local);
    }

    // The file contents are removed with the temp folder.
    const std::unique_ptr<Nuvaro::Sync::TestServer::VaultpineTestServer> started =
        JobBench::startServer(tmp / "server");
    Nuvaro::Sync::TestServer::VaultpineTestServer& server = *started;
    const Poco::Timestamp written = Poco::Timestamp::fromEpochTime(1709287200);
    if (!server.makeFolder(kUser, kRemote) || !server.putFile(kUser, kRemote + "/" + kKept, "kept", written))
        throw BenchFailure("the server folder could not be made");
    for (int i = 0; i < files; ++i) {
        if (!server.putFile(kUser, kRemote + "/" + fileName(i), "file " + std::to_string(i), written))
            throw BenchFailure("could not put " + fileName(i) + " on the server");
    }
    const Nuvaro::RecordList settings = JobBench::jobSettings(server);

    boost::shared_ptr<FOOfflineDB> db(new FOOfflineDB());
    if (!db->openDB(tmp / "offline.db", ""))
        throw BenchFailure("offline.db could not be opened in " + (tmp / ""));
    // The database is closed however the round ends.
    std::shared_ptr<void> closeDb(nullptr, [&db](void*) { db->closeDB(); });
    FOOfflineJobData job(kRemote, local, FOOfflineJobData::TYPE_NETWORK_FOLDER, true, "1h", "", true, false);
    if (!db->FOAddJobRecord(&job))
        throw BenchFailure("the job could not be stored");

    Timing timing;
    const OfflineJobActivity::Counts first = runJob(settings, db, local, timing.firstRun);
    if (first.downloaded != files + 1)
        throw BenchFailure("the first run brought down " + std::to_string(first.downloaded) + " files, not " +
                           std::to_string(files + 1));

    for (int i = 0; i < files; ++i) {
        if (std::remove((local + "/" + fileName(i)).c_str()) != 0)
            throw BenchFailure("could not remove " + local + "/" + fileName(i));
    }

    const OfflineJobActivity::Counts second = runJob(settings, db, local, timing.deletingRun);
    if (second.deleted != files)
        throw BenchFailure("the deleting run deleted " + std::to_string(second.deleted) + " items, not " +
                           std::to_string(files) + " (downloaded " + std::to_string(second.downloaded) + ")");
    int stillThere = 0;
    for (int i = 0; i < files; ++i) {
        if (server.item(kUser, kRemote + "/" + fileName(i)))
            ++stillThere;
    }
    if (stillThere != 0)
        throw BenchFailure(std::to_string(stillThere) + " of the deleted files are still on the server");
    if (!server.item(kUser, kRemote + "/" + kKept))
        throw BenchFailure("the kept file is gone from the server");
    server.stop();
    return timing;
}

// Whether bindfs can mount a folder here.
bool fuseUsable() {
    TempFolder tmp;
    FuseMount probe(tmp / "probe-source", tmp / "probe", tmp);
    return probe.mounted();
}

// The timings of one case over the rounds.
struct Series {
    std::vector<double> firstRuns;
    std::vector<double> deletingRuns;
};

void printSeries(const char* what, const Series& series, int files) {
    const double deleting = median(series.deletingRuns);
    std::printf("%-8s deleting run %8.3f s  %8.1f us per deletion   (first run %7.2f s)\n", what, deleting,
                deleting / files * 1e6, median(series.firstRuns));
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (files < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: job_deletion_bench [files, default 5000] [rounds, default 3]\n");
        return 2;
    }
    Poco::Logger::root().setLevel("error");
    Poco::Logger::setLevel("", Poco::Message::PRIO_ERROR);
    if (const char* logFile = std::getenv("JOB_DELETION_BENCH_LOG")) {
        Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(
            new Poco::PatternFormatter("%H:%M:%S.%i %s %I %t"), new Poco::FileChannel(logFile)));
        Poco::Logger::setChannel("", channel);
        Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    }
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);

    try {
        const bool withFuse = fuseUsable();
        std::printf("Network-folder job deleting %d files on the server (test server in this process, loopback), "
                    "median of %d rounds\n",
                    files, rounds);
        if (!withFuse)
            std::printf("bindfs could not mount a folder here (needs root and FUSE): the FUSE case is left out\n");

        Series fuse, plain;
        for (int round = 1; round <= rounds; ++round) {
            for (bool onFuse : {true, false}) {
                if (onFuse && !withFuse)
                    continue;
                const Timing timing = runCase(onFuse, files);
                Series& series = onFuse ? fuse : plain;
                series.firstRuns.push_back(timing.firstRun);
                series.deletingRuns.push_back(timing.deletingRun);
                std::printf("round %d %-6s first run %7.2f s, deleting run %7.3f s: %d deleted, gone from the server\n",
                            round, onFuse ? "fuse" : "plain", timing.firstRun, timing.deletingRun, files);
                std::fflush(stdout);
            }
        }
        if (withFuse)
            printSeries("fuse", fuse, files);
        printSeries("plain", plain, files);
        if (withFuse) {
            const double a = median(fuse.deletingRuns), b = median(plain.deletingRuns);
            std::printf("ratio fuse/plain (deleting run) %.2f, fuse - plain %.1f us per deletion\n", a / b,
                        (a - b) / files * 1e6);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAILED: %s\n", e.what());
        return 1;
    }
    return 0;
}
