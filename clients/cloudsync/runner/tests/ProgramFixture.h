#pragma once

// The cloudsync program run as a child process against the test server: a
// temp folder of its own (bin/ with the program and its two configuration
// files, home/, data/, sync/), the account "user1", the starts and stops,
// and what the stopped program left in its databases.

#include "ChildProcess.h"
#include "WaitUntil.h"

#include "FOOfflineDB.h"
#include "FSSyncDB.h"
#include "SettingsCipher.h"
#include "TempFolder.h"
#include "VariantRow.h"
#include "VaultpineTestServer.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace RunnerTest {

using CloudSyncTest::ChildProcess;
using Nuvaro::Sync::FOOfflineJobData;
using Nuvaro::Sync::TestServer::TestAccount;
using Nuvaro::Sync::TestServer::TestFault;
using Nuvaro::Sync::TestServer::VaultpineTestServer;

constexpr const char* kPassword = "Pw-7f3c9e-secret";
constexpr long kStartMs = 30000;
constexpr long kExitMs = 30000;

inline int modeOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

inline std::string fileBytes(const std::string& path) {
    return CloudSyncTest::TempFolder::read(path);
}

// Public: the table's set-up functions reach the fixture.
class ProgramTest : public ::testing::Test {
public:
    typedef std::map<std::string, std::string> Fields;

    void SetUp() override {
        server.start();
        TestAccount account;
        account.userId = "user1";
        account.password = kPassword;
        account.email = "User.One@Example.com";
        server.addAccount(account);
        Poco::File(bin("")).createDirectories();
        Poco::File(home()).createDirectories();
        // The program reads its configuration beside itself: it gets a place
        // of its own (a hard link where the file system allows one).
        if (::link(CLOUDSYNC_PROGRAM, bin("cloudsync").c_str()) != 0) {
            Poco::File(CLOUDSYNC_PROGRAM).copyTo(bin("cloudsync"));
        }
        connection = {{"url", server.baseUrl()}, {"account", "user1"}, {"password", kPassword}};
        client = {{"syncclientlocation", dataRoot()}, {"syncfolderlocation", syncRoot()}};
    }

    std::string bin(const std::string& name) const { return m_tmp / ("bin/" + name); }
    std::string home() const { return m_tmp / "home"; }
    std::string dataRoot() const { return m_tmp / "data"; }
    std::string syncRoot() const { return m_tmp / "sync"; }

    static void writeFields(const std::string& path, const Fields& fields) {
        Nuvaro::Data::VariantRow row;
        for (const auto& field : fields)
            row[field.first] = field.second;
        ASSERT_TRUE(row.write(path)) << row.getLastError();
    }

    // Writes the two configuration files (unless a test removed them) and
    // starts the program.
    ChildProcess& start() {
        if (writeConnection)
            writeFields(bin("syncconconfig.xml"), connection);
        if (writeClient)
            writeFields(bin("syncclientconfig.xml"), client);
        ++m_runs;
        std::map<std::string, std::string> variables = environment;
        variables["HOME"] = home();
        m_child.reset(new ChildProcess(bin("cloudsync"), variables,
                                       m_tmp / ("output-" + std::to_string(m_runs) + ".txt")));
        EXPECT_TRUE(m_child->started());
        return *m_child;
    }

    // A start that fails: its exit code.
    int runToExit() { return start().waitForExit(kExitMs); }

    // A start that reaches "Starting Sync...", then the stop signal: both
    // must come, and the exit code be 0.
    void runAndStop(int signal = SIGTERM) {
        ChildProcess& child = start();
        ASSERT_TRUE(child.waitForLine("Starting Sync...", kStartMs)) << child.output();
        child.signal(signal);
        EXPECT_EQ(child.waitForExit(kExitMs), 0) << child.output();
        EXPECT_TRUE(child.hasLine("Stopping Sync...")) << child.output();
    }

    ChildProcess& child() { return *m_child; }

    // What the stopped program left in syncclient.db.
    template <typename Read>
    auto fromSyncDB(Read read) {
        Nuvaro::Sync::FSSyncDB db;
        EXPECT_TRUE(db.openDB(dataRoot() + "/syncclient.db", ""));
        auto value = read(db);
        db.closeDB();
        return value;
    }
    std::string configValue(const std::string& section, const std::string& name) {
        return fromSyncDB([&](Nuvaro::Sync::FSSyncDB& db) { return db.getConfigValue(section, name, "<absent>"); });
    }
    // The stored password, deciphered.
    std::string storedPassword() {
        return Nuvaro::Sync::decryptAES(configValue("config", "ENC"), configValue("config", "SALT"));
    }
    // The identity of the sync record of a server path ("" without one).
    std::string recordId(const std::string& serverPath) {
        return fromSyncDB([&](Nuvaro::Sync::FSSyncDB& db) {
            auto record = db.getFSSyncRecord(serverPath);
            return record ? record->getId().toString() : std::string();
        });
    }
    // The server's password of the account changes (its sessions end).
    void changePassword(const std::string& password) {
        TestAccount account;
        account.userId = "user1";
        account.password = password;
        account.email = "User.One@Example.com";
        server.addAccount(account);
        server.dropSessions("user1");
    }
    std::vector<std::string> limitPaths() {
        return fromSyncDB([](Nuvaro::Sync::FSSyncDB& db) {
            std::vector<std::string> paths;
            db.getLimitPaths(paths);
            return paths;
        });
    }
    std::vector<std::string> externalPaths() {
        return fromSyncDB([](Nuvaro::Sync::FSSyncDB& db) {
            std::vector<std::string> paths;
            db.getExternalPaths(paths);
            return paths;
        });
    }

    // Each stored job as "local|remote|type|schedule|recurse|remoteDelete|lastRun".
    std::vector<std::string> jobs() {
        Nuvaro::Sync::FOOfflineDB db;
        EXPECT_TRUE(db.openDB(dataRoot() + "/offline.db", ""));
        std::vector<boost::shared_ptr<FOOfflineJobData>> stored;
        db.getAllFOJobRecord(stored);
        db.closeDB();
        std::vector<std::string> described;
        for (const auto& job : stored)
            described.push_back(job->localLinkPath + "|" + job->remotePath + "|" + std::to_string(job->syncType) + "|" +
                                job->schedule + "|" + (job->recurse ? "1" : "0") + "|" +
                                (job->remoteDelete ? "1" : "0") + "|" + job->lastRun);
        return described;
    }

    CloudSyncTest::TempFolder m_tmp;
    VaultpineTestServer server;
    Fields connection;
    Fields client;
    // Environment variables of the program besides HOME.
    std::map<std::string, std::string> environment;
    bool writeConnection = true;
    bool writeClient = true;
    std::unique_ptr<ChildProcess> m_child;
    int m_runs = 0;
};

} // namespace RunnerTest
