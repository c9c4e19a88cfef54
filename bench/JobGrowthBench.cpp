// Timed program: what one more item costs a job as the job's folder grows.
// Run by hand; not a test.
//
//   job_growth_bench [--only backup|network|removal|download] [--rounds R] [sizes, default 2000 20000]
//   (built with everything else; then build/bench/job_growth_bench)
//
// For each size N, one after the other, each case on a fresh test server (in
// this process, on loopback), a fresh offline.db and a fresh temp folder, N
// small files in ONE folder:
//   backup    a backup job's first run: the local folder holds the N files,
//             the run uploads them all;
//   network   a network-folder job's first run, the server holding the same
//             files as the local folder (same content, same modification
//             second): nothing is transferred, the run only decides and
//             records every file;
//   removal   a network-folder job whose folder holds the N files and 1,000
//             subfolders of one small file each: a first run records
//             everything, then the server removes the 1,000 subfolders and
//             the next run, the one timed, removes them here and forgets
//             their rows; the run after it, with nothing changed, is the
//             reference (the same folder, listed and decided alike);
//   download  a network-folder job's first run, the server holding the N
//             files and the job folder empty: the run brings every file
//             down and records it.
// Printed per case and size: the seconds of the timed run and the time per
// file (backup, network), or per removed folder (removal: the removing run
// less the reference run, over 1,000), or the CPU time (user and system) of
// this process during the run and per file (download; the test server that
// answers the run is in this process too), then for each case the ratio of the
// time per item at the largest size to the one at the smallest: 1.0 means an
// item costs the same in a folder ten times larger. --only runs one case;
// --rounds R (default 1) runs each case and size R times, each on a world of
// its own, and prints the median of the rounds (the rounds of one size run
// one after the other), which evens out a busy spell of the machine.
// The program checks what each run did (uploads, rows, removals, no
// transfer where none is due); otherwise it says which and ends with 1.
//
// The temp folders are made in Poco's temp folder (TMPDIR). On a disk the
// syncs of offline.db (one a written row) weigh most; TMPDIR=/dev/shm
// leaves them out.

#include "JobBench.h"
#include "TempFolder.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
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
using Nuvaro::Sync::TestServer::VaultpineTestServer;

namespace {

const std::string kRemote = "/user1/job";
constexpr int kRemovedFolders = 1000;
// Every file's modification second, on both sides.
const Poco::Timestamp kWritten = Poco::Timestamp::fromEpochTime(1709287200);

std::string fileName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    return name;
}

std::string folderName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04d", i);
    return name;
}

std::string contentOf(const std::string& rel) { return "content of " + rel; }

void putServer(VaultpineTestServer& server, const std::string& rel) {
    if (!server.putFile(kUser, kRemote + "/" + rel, contentOf(rel), kWritten))
        throw BenchFailure("could not put " + rel + " on the server");
}

// One case's world: the temp folder, the server, offline.db with one job
// of kRemote and the local folder "job".
struct World {
    CloudSyncTest::TempFolder tmp;
    std::unique_ptr<VaultpineTestServer> server;
    Nuvaro::RecordList settings;
    boost::shared_ptr<FOOfflineDB> db{new FOOfflineDB()};
    std::string local = tmp / "job";

    explicit World(int syncType)
        : server(JobBench::startServer(tmp / "server")), settings(JobBench::jobSettings(*server)) {
        if (!db->openDB(tmp / "offline.db", ""))
            throw BenchFailure("offline.db could not be opened in " + (tmp / ""));
        FOOfflineJobData job(kRemote, local, syncType, true, syncType == FOOfflineJobData::TYPE_BACKUP ? "24h" : "1h",
                             "", false, false);
        if (!db->FOAddJobRecord(&job))
            throw BenchFailure("the job could not be stored");
        Poco::File(local).createDirectories();
    }
    ~World() {
        db->closeDB();
        server->stop();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    OfflineJobActivity::Counts run(double& seconds) { return runJob(settings, db, local, seconds); }
    // The local file `rel` of the job, with its content and kWritten.
    void writeLocal(const std::string& rel) { tmp.write("job/" + rel, contentOf(rel), kWritten.epochTime()); }
    // The files and folders the job records.
    void recorded(int& files, int& folders) {
        Poco::Int64 bytes = 0;
        if (!db->getFOJobRecordStats(local, files, folders, bytes))
            throw BenchFailure("the job's rows could not be counted");
    }
    std::size_t uploadRequests() const { return server->requests("/upload").size(); }
};

void expect(bool holds, const std::string& what) {
    if (!holds)
        throw BenchFailure(what);
}

// Case "backup": seconds of the first run of a backup of `files` files.
double backupFirstRun(int files) {
    World world(FOOfflineJobData::TYPE_BACKUP);
    for (int i = 0; i < files; ++i)
        world.writeLocal(fileName(i));
    double seconds = 0;
    const OfflineJobActivity::Counts counts = world.run(seconds);
    expect(counts.uploaded == files, "the backup uploaded " + std::to_string(counts.uploaded) + " files, not " +
                                         std::to_string(files));
    expect(world.uploadRequests() == static_cast<std::size_t>(files), "the backup sent " +
                                                                          std::to_string(world.uploadRequests()) +
                                                                          " uploads");
    expect(world.server->children(kUser, kRemote).size() == static_cast<std::size_t>(files),
           "the server does not hold every file");
    return seconds;
}

// Case "network": seconds of the first run of a network folder whose files
// are the server's already.
double networkFirstRun(int files) {
    World world(FOOfflineJobData::TYPE_NETWORK_FOLDER);
    for (int i = 0; i < files; ++i) {
        world.writeLocal(fileName(i));
        putServer(*world.server, fileName(i));
    }
    world.server->clearRequests();
    double seconds = 0;
    const OfflineJobActivity::Counts counts = world.run(seconds);
    int recordedFiles = 0, recordedFolders = 0;
    world.recorded(recordedFiles, recordedFolders);
    expect(recordedFiles == files, "the run recorded " + std::to_string(recordedFiles) + " files");
    expect(counts.downloaded == 0 && counts.conflicts == 0 && counts.deleted == 0 && world.uploadRequests() == 0,
           "the run transferred files it should only have recorded");
    return seconds;
}

// Case "download": CPU seconds of the first run of a network folder whose
// server folder holds the files and whose local folder is empty.
double networkFirstDownload(int files) {
    World world(FOOfflineJobData::TYPE_NETWORK_FOLDER);
    for (int i = 0; i < files; ++i)
        putServer(*world.server, fileName(i));
    world.server->clearRequests();
    double seconds = 0;
    const double cpuBefore = BenchSizes::processCpuSeconds();
    const OfflineJobActivity::Counts counts = world.run(seconds);
    const double cpu = BenchSizes::processCpuSeconds() - cpuBefore;
    expect(counts.downloaded == files, "the run downloaded " + std::to_string(counts.downloaded) + " files, not " +
                                           std::to_string(files));
    int recordedFiles = 0, recordedFolders = 0;
    world.recorded(recordedFiles, recordedFolders);
    expect(recordedFiles == files, "the run recorded " + std::to_string(recordedFiles) + " files");
    expect(counts.conflicts == 0 && counts.deleted == 0 && world.uploadRequests() == 0,
           "the run did more than bring the files down");
    for (int i = 0; i < files; i += std::max(1, files / 100))
        expect(Poco::File(world.local + "/" + fileName(i)).exists(), fileName(i) + " did not come down");
    return cpu;
}

// Case "removal": seconds of the run that removes the folders the server
// removed, and of the run after it (nothing changed).
struct Removal {
    double removing = 0;
    double unchanged = 0;
};
Removal removalRuns(int files) {
    World world(FOOfflineJobData::TYPE_NETWORK_FOLDER);
    for (int i = 0; i < files; ++i) {
        world.writeLocal(fileName(i));
        putServer(*world.server, fileName(i));
    }
    for (int i = 0; i < kRemovedFolders; ++i) {
        world.writeLocal(folderName(i) + "/x.txt");
        putServer(*world.server, folderName(i) + "/x.txt");
    }
    double first = 0;
    world.run(first);
    int recordedFiles = 0, recordedFolders = 0;
    world.recorded(recordedFiles, recordedFolders);
    expect(recordedFiles == files + kRemovedFolders && recordedFolders == kRemovedFolders,
           "the first run recorded " + std::to_string(recordedFiles) + " files and " +
               std::to_string(recordedFolders) + " folders");

    Removal timing;
    for (int i = 0; i < kRemovedFolders; ++i)
        expect(world.server->removeItem(kUser, kRemote + "/" + folderName(i)), "the server kept " + folderName(i));
    const OfflineJobActivity::Counts removing = world.run(timing.removing);
    expect(removing.deleted == kRemovedFolders,
           "the run removed " + std::to_string(removing.deleted) + " folders, not " + std::to_string(kRemovedFolders));
    world.recorded(recordedFiles, recordedFolders);
    expect(recordedFiles == files && recordedFolders == 0, "the run kept rows of the removed folders");
    for (int i = 0; i < kRemovedFolders; ++i)
        expect(!Poco::File(world.local + "/" + folderName(i)).exists(), folderName(i) + " is still here");

    const OfflineJobActivity::Counts unchanged = world.run(timing.unchanged);
    expect(unchanged.downloaded + unchanged.uploaded + unchanged.deleted + unchanged.conflicts == 0,
           "the run with nothing changed transferred or removed something");
    return timing;
}

// The time per item of one case at each size, in microseconds.
typedef std::map<int, double> PerItem;

// A first run of `files` files (backupFirstRun, networkFirstRun,
// networkFirstDownload), `rounds` times: the median seconds (of `measured`:
// time, or CPU) per file go to perItem[files] and are printed.
void perFileCase(const char* what, double (*firstRun)(int), int files, int rounds, PerItem& perItem,
                 const char* measured = "") {
    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round)
        seconds.push_back(firstRun(files));
    perItem[files] = median(seconds) / files * 1e6;
    std::printf("%-8s N=%-6d first run %-10s %8.2f s  %8.1f us per file\n", what, files, measured, median(seconds),
                perItem[files]);
    std::fflush(stdout);
}

void printRatio(const char* what, const PerItem& perItem) {
    if (perItem.size() < 2)
        return;
    const auto smallest = perItem.begin();
    const auto largest = std::prev(perItem.end());
    std::printf("%-8s per item at %d / at %d: %.2f\n", what, largest->first, smallest->first,
                largest->second / smallest->second);
}

} // namespace

int main(int argc, char** argv) {
    std::string only;
    int rounds = 1;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (argument == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            sizes.push_back(std::atoi(argument.c_str()));
    }
    if (sizes.empty())
        sizes = {2000, 20000};
    const bool badCase = !only.empty() && only != "backup" && only != "network" && only != "removal" &&
                        only != "download";
    if (badCase || rounds < 1 || std::any_of(sizes.begin(), sizes.end(), [](int size) { return size < 1; })) {
        std::fprintf(stderr, "usage: job_growth_bench [--only backup|network|removal|download] [--rounds R] "
                             "[files in the folder ...], default 2000 20000\n");
        return 2;
    }
    auto runs = [&only](const char* what) { return only.empty() || only == what; };
    Poco::Logger::root().setLevel("error");
    Poco::Logger::setLevel("", Poco::Message::PRIO_ERROR);
    std::printf("Jobs with N files in one folder (test server in this process, loopback; temp folder %s; "
                "median of %d round%s)\n",
                Poco::Path::temp().c_str(), rounds, rounds == 1 ? "" : "s");

    try {
        PerItem backup, network, removal, download;
        for (int files : sizes) {
            if (runs("backup"))
                perFileCase("backup", backupFirstRun, files, rounds, backup);
            if (runs("network"))
                perFileCase("network", networkFirstRun, files, rounds, network);
            if (runs("removal")) {
                std::vector<double> removing, unchanged, difference;
                for (int round = 0; round < rounds; ++round) {
                    const Removal timing = removalRuns(files);
                    removing.push_back(timing.removing);
                    unchanged.push_back(timing.unchanged);
                    difference.push_back(timing.removing - timing.unchanged);
                }
                removal[files] = median(difference) / kRemovedFolders * 1e6;
                std::printf("removal  N=%-6d removing run         %8.2f s  (the next run: %.2f s)  %8.1f us per "
                            "removed folder\n",
                            files, median(removing), median(unchanged), removal[files]);
                std::fflush(stdout);
            }
            if (runs("download"))
                perFileCase("download", networkFirstDownload, files, rounds, download, "(CPU)");
        }
        printRatio("backup", backup);
        printRatio("network", network);
        printRatio("removal", removal);
        printRatio("download", download);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAILED: %s\n", e.what());
        return 1;
    }
    return 0;
}
