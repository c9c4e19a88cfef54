#pragma once

// What the benchmarks of the jobs share: the test server in this process
// with the account the jobs log in with, the settings map a runner hands a
// job, and one run of a job timed to its end, as the job manager runs it (on
// the default thread pool).

#include "FOOfflineDB.h"
#include "FOOfflineJobData.h"
#include "OfflineJobActivity.h"
#include "VaultpineTestServer.h"

#include "BenchSizes.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace JobBench {

using Nuvaro::Sync::FOOfflineDB;
using Nuvaro::Sync::FOOfflineJobData;
using Nuvaro::Sync::OfflineJobActivity;
using Nuvaro::Sync::TestServer::VaultpineTestServer;

const std::string kUser = "user1";
const std::string kPassword = "pass1";

// A started test server (loopback, any free port) keeping its file contents
// in `dataDir`, with the account kUser.
inline std::unique_ptr<VaultpineTestServer> startServer(const std::string& dataDir) {
    Nuvaro::Sync::TestServer::ServerOptions options;
    options.dataDir = dataDir;
    std::unique_ptr<VaultpineTestServer> server(new VaultpineTestServer(options));
    server->start();
    Nuvaro::Sync::TestServer::TestAccount account;
    account.userId = kUser;
    account.password = kPassword;
    server->addAccount(account);
    return server;
}

// The settings map of a job logging in to `server` as kUser.
inline Nuvaro::RecordList jobSettings(const VaultpineTestServer& server) {
    return Nuvaro::RecordList{Nuvaro::Record(new std::map<std::string, std::string>{
        {"url", server.baseUrl()},
        {"profile", kUser},
        {"password", kPassword},
        {"friendlyname", "Bench PC"},
        {"hostname", "bench-1"},
        {"RMC_CLIENT_ID", "client-1"},
        {"RMC_CLIENT_DISP_NAME", "Bench PC"},
        {"maxthreads", "2"}})};
}

// One run of the job stored for `local`, to its end; its counts, and its
// seconds in `seconds`.
inline OfflineJobActivity::Counts runJob(const Nuvaro::RecordList& settings, const boost::shared_ptr<FOOfflineDB>& db,
                                         const std::string& local, double& seconds) {
    const boost::shared_ptr<FOOfflineJobData> job = db->getFOJobRecord(local);
    if (!job)
        throw BenchSizes::BenchFailure("no job stored for " + local);
    OfflineJobActivity activity(settings, *job, db, false);
    const auto start = std::chrono::steady_clock::now();
    activity.activity().start();
    activity.activity().wait();
    seconds = BenchSizes::secondsSince(start);
    if (!activity.isDone())
        throw BenchSizes::BenchFailure("the run of " + local + " did not end");
    return activity.counts();
}

} // namespace JobBench
