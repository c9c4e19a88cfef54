// The cloudsync program itself, run as a child process against the test
// server: its console lines and exit codes for each start-up case, what it
// stores across starts (account, selective sync, jobs), the files it makes
// private, and its orderly stop on SIGTERM and SIGINT.

#include "ProgramFixture.h"

#include "NuvaroUtil.h"

#include <algorithm>
#include <fstream>
#include <functional>

namespace RunnerTest {
namespace {

// ---- One start: console lines and exit codes ----

struct StartCase {
    const char* name;
    // Runs before the start with the fixture, the test server and the two field maps. Its changes
    // take effect because start() writes syncconconfig.xml from connection and
    // syncclientconfig.xml from client only when it is called.
    std::function<void(ProgramTest&, VaultpineTestServer&, ProgramTest::Fields&, ProgramTest::Fields&)> setup;
    std::vector<std::string> lines;  // each must appear, exactly ("{tmp}": the test's temp folder)
    int exitCode;                    // 0: runs until stopped
    // Defaults to empty, so most cases end after exitCode. A case that lists lines here also
    // asserts that a neighbouring warning stays out of its output.
    std::vector<std::string> absent = {};  // lines that must not appear
};

// Each parameter gets a fresh fixture through ProgramTest::SetUp: its own temp folder, a started
// server holding user1, and the program linked or copied into bin/.
class StartCases : public ProgramTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartCases, PrintTheirLinesAndEndWithTheirExitCode) {
    // Must come before any start. For example, MissingConnectionConfig clears writeConnection here
    // so that start() never writes syncconconfig.xml.
    GetParam().setup(*this, server, connection, client);
    // With exitCode 0, runAndStop requires "Starting Sync...", sends SIGTERM, and expects exit 0
    // and "Stopping Sync...". Otherwise the program must end by itself within kExitMs with the
    // case's code.
    if (GetParam().exitCode == 0)
        runAndStop();
    else
        EXPECT_EQ(runToExit(), GetParam().exitCode) << child().output();
    // The banner is checked on both paths, so even a start that fails at once must print it before
    // its error.
    EXPECT_TRUE(child().hasLine("Cloud Sync Client v15.90.0.35620")) << child().output();
    // The line is taken by value, so replacing the placeholder changes only this copy and not the
    // shared parameter.
    for (std::string line : GetParam().lines) {
        // Only the first "{tmp}" is replaced, and 5 is the length of "{tmp}". For example, "Error:
        // ... Exiting Application {tmp}/afile/data" becomes the same text with m_tmp.path() in
        // front of "/afile/data".
        const std::string::size_type tmp = line.find("{tmp}");
        if (tmp != std::string::npos)
            line.replace(tmp, 5, m_tmp.path());
        EXPECT_TRUE(child().hasLine(line)) << "missing \"" << line << "\" in:\n" << child().output();
    }
    // Each case's absent lines are checked against the whole console output of that one run.
    for (const std::string& line : GetParam().absent)
        EXPECT_FALSE(child().hasLine(line)) << "unexpected \"" << line << "\" in:\n" << child().output();
}

// The prefix has a trailing space because the refusal reason follows directly. Cases append a
// fixed reason; other tests only check that more text follows.
const std::string kServer = "Failed to connect to Vaultpine Server. ";
// Used both as an expected line, where only the host is set, and as an absent line, where the port
// or the whole proxy is given.
const std::string kHostWithoutPort =
    "Warning: syncclientconfig.xml sets httpproxyhost without httpproxyport: no proxy is used (both are needed).";
// Used the same way: expected when a user is set without a password, absent otherwise.
const std::string kUserWithoutPassword = "Warning: syncclientconfig.xml sets httpproxyuser without httpproxypassword: "
                                         "the proxy gets no credentials (both are needed).";

// The lambda at the end turns each case's name into the test's suffix, for example
// Program/StartCases.PrintTheirLinesAndEndWithTheirExitCode/FirstRun. Names therefore have to be
// distinct identifiers.
INSTANTIATE_TEST_SUITE_P(
    Program, StartCases,
    ::testing::Values(
        StartCase{"FirstRun", [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields&, ProgramTest::Fields&) {},
                  {"Sync Setup Complete...", "Starting Sync..."}, 0},
        StartCase{"MissingConnectionConfig",
                  [](ProgramTest& t, VaultpineTestServer&, ProgramTest::Fields&, ProgramTest::Fields&) {
                      // SetUp never creates syncconconfig.xml, so with this flag off the file is
                      // simply absent from bin/.
                      t.writeConnection = false;
                  },
                  {"Error: Failed to read syncconconfig.xml "}, 1},
        StartCase{"DataFolderCannotBeCreated",
                  [](ProgramTest& t, VaultpineTestServer&, ProgramTest::Fields&, ProgramTest::Fields& client) {
                      // "afile" is a regular file, so no directory can be made beneath it. The
                      // expected line then shows the configured path through the "{tmp}"
                      // placeholder.
                      t.m_tmp.write("afile", "x");
                      client["syncclientlocation"] = t.m_tmp / "afile/data";
                  },
                  {"Error: Failed to create data directory.. Exiting Application {tmp}/afile/data"}, 1},
        StartCase{"InvalidServerUrl",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields& connection, ProgramTest::Fields&) {
                      connection["url"] = "files.example.com";
                  },
                  {"Error: Invalid server URL in syncconconfig.xml: files.example.com (the address must begin with "
                   "http:// or https://)"},
                  1},
        StartCase{"MissingPasswordAtTheFirstStart",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields& connection, ProgramTest::Fields&) {
                      // With no password and no stored account, the start must stop before any
                      // login. The absent kServer line checks that no connection failure is
                      // reported.
                      connection.erase("password");
                  },
                  {"Error: No password in syncconconfig.xml for account user1"}, 1,
                  {"Failed to connect to Vaultpine Server. "}},
        StartCase{"InvalidProxyPort",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields&, ProgramTest::Fields& client) {
                      client["httpproxyhost"] = "proxy.lan";
                      // A host with a port that is not a number. Unlike a missing port, this ends
                      // the start with code 1.
                      client["httpproxyport"] = "31x8";
                  },
                  {"Error: Invalid proxy setting in syncclientconfig.xml: Invalid proxy port 31x8"}, 1},
        // Regression: half a proxy setting was ignored without a word (the
        // client went direct). Each is named once; the start goes on.
        StartCase{"ProxyHostWithoutPort",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields&, ProgramTest::Fields& client) {
                      // Only the host is set, so exit code 0 is expected: the warning is printed
                      // and the start goes on without a proxy.
                      client["httpproxyhost"] = "proxy.lan";
                  },
                  {kHostWithoutPort, "Starting Sync..."}, 0, {kUserWithoutPassword}},
        StartCase{"ProxyUserWithoutPassword",
                  [](ProgramTest&, VaultpineTestServer& server, ProgramTest::Fields&, ProgramTest::Fields& client) {
                      client["httpproxyhost"] = "127.0.0.1";  // the test server doubles as the proxy
                      // The port is the test server's own, so requests really pass through it as
                      // the proxy.
                      client["httpproxyport"] = std::to_string(server.port());
                      // A user with no httpproxypassword. Host and port are present, so only the
                      // credentials warning may appear.
                      client["httpproxyuser"] = "proxyuser";
                  },
                  {kUserWithoutPassword, "Starting Sync..."}, 0, {kHostWithoutPort}},
        StartCase{"CompleteProxy",
                  [](ProgramTest&, VaultpineTestServer& server, ProgramTest::Fields&, ProgramTest::Fields& client) {
                      client["httpproxyhost"] = "127.0.0.1";
                      client["httpproxyport"] = std::to_string(server.port());
                      client["httpproxyuser"] = "proxyuser";
                      // All four fields are set, so neither half-setting warning may appear.
                      client["httpproxypassword"] = "secret";
                  },
                  {"Starting Sync..."}, 0, {kHostWithoutPort, kUserWithoutPassword}},
        StartCase{"ServerStatusUnavailable",
                  [](ProgramTest&, VaultpineTestServer& server, ProgramTest::Fields&, ProgramTest::Fields&) {
                      // Only the status endpoint answers 500. The login before it still succeeds,
                      // so the failure is reported as a status error.
                      server.addFault(TestFault::withStatus("/core/getsystemstatus", 500));
                  },
                  {"Error: Failed to get server status "}, 1},
        StartCase{"NotACloudServer",
                  [](ProgramTest&, VaultpineTestServer& server, ProgramTest::Fields&, ProgramTest::Fields&) {
                      // The server reports an OS value the program does not accept as a cloud
                      // server, so the start ends with the kServer prefix and the server-kind
                      // reason.
                      server.setStatusValue("OS", "NUVARO_LINUX");
                  },
                  {kServer + "Not a valid Cloud Server."}, 1},
        StartCase{"EmailLoginWithoutCurrentProfile",
                  [](ProgramTest&, VaultpineTestServer& server, ProgramTest::Fields& connection,
                     ProgramTest::Fields&) {
                      // An email address as the account. With currentprofile removed from the
                      // server status, the start ends with the email-login error line.
                      connection["account"] = "User.One@Example.com";
                      server.removeStatusValue("currentprofile");
                  },
                  {"Error: Invalid Username Specified, Login with your email address failed! "}, 1},
        StartCase{"NoSyncPlugin",
                  [](ProgramTest&, VaultpineTestServer& server, ProgramTest::Fields&, ProgramTest::Fields&) {
                      // The plugin list lacks the sync app, so the start ends with the kServer
                      // prefix and the install hint.
                      server.setPlugins({"explorer", "bramblelink"});
                  },
                  {kServer + "Verify that the sync app is installed on the server"}, 1},
        StartCase{"SelectiveSync",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields& connection, ProgramTest::Fields&) {
                      // Each path is wrapped in pipes, so "|A||B|" yields two paths. The space
                      // inside "My Projects" is part of the second path.
                      connection["limitfolders"] = "|/user1/Docs||/user1/My Projects|";
                  },
                  {"Using Selective Sync: /user1/Docs", "Using Selective Sync: /user1/My Projects"}, 0},
        StartCase{"MissingJobEntry",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields& connection, ProgramTest::Fields&) {
                      connection["offline_folder_count"] = "2";
                      // An entry has six pipe-separated fields:
                      // local|remote|type|schedule|recurse|remoteDelete. The count promises two,
                      // but only offline_folder_1 exists.
                      connection["offline_folder_1"] = "/tmp/a|/user1/a|0|1h|1|0";
                  },
                  {"ERROR: Missing Offline Folder Entry : offline_folder_2"}, 1},
        StartCase{"JobEntryWithFiveFields",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields& connection, ProgramTest::Fields&) {
                      connection["offline_folder_count"] = "1";
                      // The same entry without its last field, remoteDelete, so the field count is
                      // wrong.
                      connection["offline_folder_1"] = "/tmp/a|/user1/a|0|1h|1";
                  },
                  {"ERROR: BAD Number of Params with Offline Folder Entry"}, 1},
        StartCase{"JobEntryWithAWordForItsType",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields& connection, ProgramTest::Fields&) {
                      connection["offline_folder_count"] = "1";
                      // The third field, the job type, is a word where the other cases give a
                      // number.
                      connection["offline_folder_1"] = "/tmp/a|/user1/a|backup|1h|1|0";
                  },
                  {"ERROR: BAD Job Type with Offline Folder Entry : offline_folder_1"}, 1},
        StartCase{"JobCountThatIsNoNumber",
                  [](ProgramTest&, VaultpineTestServer&, ProgramTest::Fields& connection, ProgramTest::Fields&) {
                      // A count that is not a number is reported with its text as written.
                      connection["offline_folder_count"] = "2x";
                  },
                  {"ERROR: BAD offline_folder_count : 2x"}, 1}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- Details of single starts ----

TEST_F(ProgramTest, ConnectionConfigReadableByOthersIsReportedAndTheProgramGoesOn) {
    // Written before the start and made group-readable (0640). The program should warn about this
    // but keep running.
    writeFields(bin("syncconconfig.xml"), connection);
    ::chmod(bin("syncconconfig.xml").c_str(), 0640);
    // Stops start() from rewriting the file, so the mode set above is the one the program finds.
    writeConnection = false;
    runAndStop();
    EXPECT_TRUE(child().hasLine("Warning: syncconconfig.xml holds the account password and other users can read it. "
                                "Make it private: chmod 600 " +
                                bin("syncconconfig.xml")))
        << child().output();
}

TEST_F(ProgramTest, MissingClientConfigIsCreatedAndTheDefaultFoldersAreUsedPrivately) {
    // The program must create syncclientconfig.xml itself. The comparison of getFieldNames checks
    // the field order too.
    writeClient = false;
    runAndStop();
    Nuvaro::Data::VariantRow written;
    ASSERT_TRUE(written.read(bin("syncclientconfig.xml")));
    EXPECT_EQ(written.getFieldNames(), (std::vector<std::string>{"syncclientlocation", "syncfolderlocation"}));
    EXPECT_EQ(written.getField("syncclientlocation").getString(), "DEFAULT");
    EXPECT_EQ(written.getField("syncfolderlocation").getString(), "DEFAULT");

    // "DEFAULT" places the data folder under HOME, which start() sets to home(). modeOf masks
    // st_mode with 07777, so an extra bit such as setgid fails the 0700 check, and a missing path
    // gives -1.
    const std::string data = home() + "/VaultpineSyncData/client";
    EXPECT_EQ(modeOf(home() + "/VaultpineSyncData"), 0700);
    EXPECT_EQ(modeOf(data), 0700);
    EXPECT_EQ(modeOf(data + "/syncclient.db"), 0600);
    EXPECT_EQ(modeOf(data + "/offline.db"), 0600);
    EXPECT_EQ(modeOf(data + "/syncclient.log"), 0600);
    // The default sync folder lies directly in home and must also be private.
    EXPECT_EQ(modeOf(home() + "/Vaultpine"), 0700);
}

TEST_F(ProgramTest, UnreadableClientConfigIsNeverReplaced) {
    // The XML breaks off inside a tag, so the parser fails after a readable first element.
    const std::string broken = "<config><syncclientlocation>/my/data</syncclientlocation><oops";
    m_tmp.write("bin/syncclientconfig.xml", broken);
    // Keeps start() from overwriting the broken file the test just wrote.
    writeClient = false;
    EXPECT_EQ(runToExit(), 1);
    const std::vector<std::string> lines = child().lines();
    ASSERT_FALSE(lines.empty());
    // The last line must begin with the error prefix (find returns 0). The next check requires the
    // parser's message after it, which starts with the file name and ": ".
    EXPECT_EQ(lines.back().find("Error: Failed to read syncclientconfig.xml "), 0u) << child().output();
    EXPECT_NE(lines.back().find("syncclientconfig.xml: "), std::string::npos) << child().output();
    // The exit must leave the file byte for byte as written, not replaced with a default one.
    EXPECT_EQ(fileBytes(bin("syncclientconfig.xml")), broken);
}

TEST_F(ProgramTest, RefusedLoginPrintsTheServersReason) {
    connection["password"] = "wrong";
    EXPECT_EQ(runToExit(), 1);
    const std::vector<std::string> lines = child().lines();
    ASSERT_FALSE(lines.empty());
    // The refusal must be the last line, start with kServer, and be longer than the prefix, so the
    // server's reason follows it.
    EXPECT_EQ(lines.back().find(kServer), 0u) << child().output();
    EXPECT_GT(lines.back().size(), kServer.size()) << child().output();
}

TEST_F(ProgramTest, EmailLoginIsSentLowerCasedAndTheServersProfileStored) {
    // Mixed letter case in both the local part and the domain.
    connection["account"] = "User.One@Example.COM";
    runAndStop();
    ASSERT_FALSE(server.requests("/core/loginguest").empty());
    // The first login request's userid form field must be wholly lower case.
    EXPECT_EQ(server.requests("/core/loginguest")[0].formField("userid"), "user.one@example.com");
    // The stored profile is the server's user id, not the email address used to log in.
    EXPECT_EQ(configValue("config", "profile"), "user1");
}

TEST_F(ProgramTest, FirstRunStoresTheAccountWithoutAClearPasswordAnywhere) {
    runAndStop();
    EXPECT_EQ(configValue("config", "url"), server.baseUrl());
    EXPECT_EQ(configValue("config", "profile"), "user1");
    // The OS value stored from the server status at the first run.
    EXPECT_EQ(configValue("config", "os"), "NUVARO_CLOUD");
    EXPECT_EQ(configValue("config", "networkfoldername"), "Network Folders");
    EXPECT_NE(configValue("config", "ENC"), "");
    // "<absent>" is the default configValue passes to getConfigValue, so this checks that no
    // "password" key is stored at all. Only the ciphered ENC value holds the password.
    EXPECT_EQ(configValue("config", "password"), "<absent>");
    for (const char* file : {"syncclient.db", "offline.db", "syncclient.log"}) {
        const std::string bytes = fileBytes(dataRoot() + "/" + file);
        EXPECT_FALSE(bytes.empty()) << file;
        // Each file's raw bytes are searched, so the clear password must not appear even inside a
        // database page or a log line.
        EXPECT_EQ(bytes.find(kPassword), std::string::npos) << file;
    }
}

TEST_F(ProgramTest, SelectiveSyncIsStoredAndEmptiedWhenTheListGoes) {
    connection["limitfolders"] = "|/user1/Docs||/user1/My Projects|";
    runAndStop();
    EXPECT_EQ(configValue("APP", "LIMITSYNC"), "1");
    EXPECT_EQ(limitPaths(), (std::vector<std::string>{"/user1/Docs", "/user1/My Projects"}));
    // The second start runs without limitfolders. The stored list must then be emptied and the
    // flag set to "0".
    connection.erase("limitfolders");
    runAndStop();
    EXPECT_EQ(configValue("APP", "LIMITSYNC"), "0");
    EXPECT_TRUE(limitPaths().empty());
}

// ---- Across starts ----

TEST_F(ProgramTest, WithAStoredAccountNoFirstRunLoginHappens) {
    runAndStop();
    // Clearing here means the requests checked below come only from the second start.
    server.clearRequests();
    runAndStop();
    EXPECT_FALSE(child().hasLine("Sync Setup Complete...")) << child().output();
    // No plugin-list request is made, because the setup steps of the first run are skipped.
    EXPECT_TRUE(server.requests("/core/getpluginlaunchlist").empty());
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/core/loginguest");
    // The second request is the status request, right after the login. With a stored account
    // nothing else comes first.
    EXPECT_EQ(requests[1].path, "/core/getsystemstatus");
}

// ---- A proxy that refuses the credentials ----

// Regression: a proxy refusing the proxy credentials made the first start
// say "Invalid response, check Server." over plain HTTP (its page parsed as
// the server's reply) and show a bare HTTP exception over HTTPS. Now the
// start ends as for a refused login, with the proxy's refusal; with a
// stored account the start goes on and the refusal is told once, as a
// refused login is. The test server plays the proxy (refusing every
// request sent through it); the server's host need not resolve.
TEST_F(ProgramTest, ProxyRefusingTheCredentialsIsToldAtStartAsARefusedLogin) {
    // The test server doubles as the proxy, so the refusal names its loopback address and port.
    const std::string proxy = "The proxy 127.0.0.1:" + std::to_string(server.port());
    const std::string check = "httpproxyuser and httpproxypassword in syncclientconfig.xml";
    // Called again after client is reset further down, to put the proxy fields back with the wrong
    // password.
    auto throughProxy = [&] {
        client["httpproxyhost"] = "127.0.0.1";
        client["httpproxyport"] = std::to_string(server.port());
        client["httpproxyuser"] = "proxyuser";
        client["httpproxypassword"] = "wrong";
    };
    struct Case {
        const char* scheme;
        std::string answer;
    };
    // Both schemes go through the refusing proxy. Over plain HTTP the quoted answer includes the
    // status code; over HTTPS only the reason phrase is expected.
    for (const Case& c : {Case{"http", "407 Proxy Authentication Required"},
                          Case{"https", "Proxy Authentication Required"}}) {
        SCOPED_TRACE(c.scheme);
        // From here every request sent through the test server as a proxy is answered with 407.
        server.setProxyRefusal(407);
        connection["url"] = std::string(c.scheme) + "://vaultpine.invalid:8443";
        throughProxy();
        EXPECT_EQ(runToExit(), 1) << child().output();
        const std::vector<std::string> lines = child().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), kServer + proxy + " refused the credentials (" + c.answer + "). Check " + check + ".")
            << child().output();
        // A failed first start must store no account, so the next loop pass and the stored-account
        // part start from scratch.
        EXPECT_EQ(configValue("config", "url"), "<absent>");
    }

    // A stored account behind the refusing proxy.
    server.setProxyRefusal(0);
    connection["url"] = server.baseUrl();
    // Dropping the proxy fields makes the storing start go direct.
    client = {{"syncclientlocation", dataRoot()}, {"syncfolderlocation", syncRoot()}};
    runAndStop();
    server.setProxyRefusal(407);
    throughProxy();
    // Clearing the request log means the login count waited for below covers only this start.
    server.clearRequests();
    // Started by hand rather than with runAndStop, because the refusal line has to be awaited
    // while the program is running.
    ChildProcess& child = start();
    ASSERT_TRUE(child.waitForLine("Starting Sync...", kStartMs)) << child.output();
    // With a stored account the line starts with "Error: " and says sync waits, unlike the
    // first-start line, which starts with kServer.
    const std::string refused = "Error: " + proxy +
                                " refused the credentials (407 Proxy Authentication Required). Sync waits until a "
                                "login succeeds; check " + check + " and restart.";
    EXPECT_TRUE(child.waitForLine(refused, kStartMs)) << child.output();
    // The status refresh at start, the sync worker and the remote-management
    // worker each tried; the console has the one line.
    EXPECT_TRUE(CloudSyncTest::waitUntil([&] { return server.requests("/core/loginguest").size() >= 3; }, kStartMs));
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitForExit(kExitMs), 0) << child.output();
    const std::vector<std::string> lines = child.lines();
    // Exactly one occurrence, even though several components tried to log in.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1) << child.output();
}

// ---- A new password, another account or server in the configuration ----

// Regression: after the server's password changed, the new one written into
// syncconconfig.xml was never used (the stored one was, for ever). Now the
// start logs in with it and stores it, and the client syncs on with its
// records: nothing sent again, no conflict copy.
TEST_F(ProgramTest, NewPasswordInTheConfigurationIsUsedAndTheSyncStateKept) {
    // The file is seeded on the server before the first start, so the first pass downloads it and
    // creates its sync record.
    server.putFile("user1", "/user1/Welcome.txt", "hello");
    ChildProcess& first = start();
    ASSERT_TRUE(first.waitForLine("Starting Sync...", kStartMs)) << first.output();
    // The pass places the file, then saves its record: a stop in between
    // leaves the file without it.
    ASSERT_TRUE(CloudSyncTest::waitUntil(
        [&] {
            // Both the file content and the record in syncclient.db must be present before the
            // stop. A stop between placing the file and saving the record would leave no record to
            // compare.
            return fileBytes(syncRoot() + "/My Files/Welcome.txt") == "hello" &&
                   !recordId("/user1/Welcome.txt").empty();
        },
        kStartMs));
    first.signal(SIGTERM);
    ASSERT_EQ(first.waitForExit(kExitMs), 0) << first.output();
    // The record's identity is kept. The same id after the second start shows the record was
    // reused, not made again.
    const std::string welcome = recordId("/user1/Welcome.txt");
    ASSERT_NE(welcome, "");

    // Re-adds user1 with the new password and ends its sessions, so the stored password can no
    // longer log in.
    changePassword("Pw-new-2b81d0");
    connection["password"] = "Pw-new-2b81d0";
    // A second file, so the second start has something to download that proves it logged in and
    // synced.
    server.putFile("user1", "/user1/Later.txt", "after the change");
    // Clearing here means the upload check covers only the second start.
    server.clearRequests();
    ChildProcess& second = start();
    ASSERT_TRUE(second.waitForLine("Starting Sync...", kStartMs)) << second.output();
    EXPECT_TRUE(CloudSyncTest::waitUntil(
        [&] { return fileBytes(syncRoot() + "/My Files/Later.txt") == "after the change"; }, kStartMs));
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitForExit(kExitMs), 0) << second.output();

    EXPECT_TRUE(second.hasLine("New Password Stored...")) << second.output();
    EXPECT_FALSE(second.hasLine("Sync Setup Complete...")) << second.output();
    // ENC is deciphered with the stored SALT, so the new password must have replaced the old one
    // in the database.
    EXPECT_EQ(storedPassword(), "Pw-new-2b81d0");
    // The stored hash must match SHA-1 of the new password computed with the same utility.
    EXPECT_EQ(configValue("config", "sha1password"), Nuvaro::Util::getSHA1Hash("Pw-new-2b81d0"));
    EXPECT_EQ(recordId("/user1/Welcome.txt"), welcome);
    // No upload request: Welcome.txt was not sent back to the server.
    EXPECT_TRUE(server.requests("/upload").empty());
    std::vector<std::string> names;
    Poco::File(syncRoot() + "/My Files").list(names);
    std::sort(names.begin(), names.end());
    // After sorting, exactly these two names, so no conflict copy was added beside Welcome.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"Later.txt", "Welcome.txt"}));
}

// A wrong new password ends the start as the first run's login does: the
// server's reason on the console, exit code 1, the stored password kept.
TEST_F(ProgramTest, WrongNewPasswordInTheConfigurationEndsTheStartWithTheServersReason) {
    runAndStop();
    connection["password"] = "not-the-password";
    EXPECT_EQ(runToExit(), 1) << child().output();
    const std::vector<std::string> lines = child().lines();
    ASSERT_FALSE(lines.empty());
    // The whole last line is compared: kServer followed by the test server's refusal text.
    EXPECT_EQ(lines.back(), kServer + "Invalid username or password") << child().output();
    // The failed start must leave the stored password, the original kPassword, in place.
    EXPECT_EQ(storedPassword(), kPassword);
}

// A password removed from the configuration after the set-up (the file then
// holds no secret) keeps the stored one: no login before the status.
TEST_F(ProgramTest, PasswordRemovedFromTheConfigurationKeepsTheStoredOne) {
    runAndStop();
    // The second start has no password in its configuration.
    connection.erase("password");
    server.clearRequests();
    runAndStop();
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/core/loginguest");
    // The login uses the password deciphered from the database, because the configuration has
    // none.
    EXPECT_EQ(requests[0].formField("password"), kPassword);
    EXPECT_EQ(requests[1].path, "/core/getsystemstatus");
    EXPECT_EQ(storedPassword(), kPassword);
}

// Regression: another account or server put into syncconconfig.xml was
// ignored without a word. The data folder's own account goes on (switching
// in place would send its files to the other one), one line says so, and
// nothing is sent for the other account or to the other server.
TEST_F(ProgramTest, AnotherAccountOrServerInTheConfigurationIsNamedAndNotUsed) {
    // A second account on the same server. It has no email, since only its id and password are
    // used.
    TestAccount other;
    other.userId = "user2";
    other.password = "Pw-user2-91c4";
    server.addAccount(other);
    // A separate server that no start is set up against. Any request reaching it means the
    // configured URL was followed.
    VaultpineTestServer otherServer;
    otherServer.start();
    runAndStop();

    struct Case {
        const char* what;
        Fields changes;
    };
    const Case cases[] = {
        {"another account", {{"account", "user2"}, {"password", "Pw-user2-91c4"}}},
        {"another account in other letter case and a new password", {{"account", "USER2"}, {"password", "x"}}},
        {"another server", {{"url", otherServer.baseUrl()}}},
    };
    // A snapshot taken after the first run. Each case starts from it, so the changes of one case
    // do not carry into the next.
    const Fields configured = connection;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connection = configured;
        for (const auto& change : c.changes)
            connection[change.first] = change.second;
        server.clearRequests();
        runAndStop();
        // The warning quotes the configured account and URL as written, for example "USER2", next
        // to the stored user1 and the server's URL.
        EXPECT_TRUE(child().hasLine("Warning: The data folder " + dataRoot() + " belongs to account user1 on " +
                                    server.baseUrl() + "; the account " + connection["account"] + " on " +
                                    connection["url"] +
                                    " in syncconconfig.xml is not used. Another account needs its own data folder "
                                    "and sync folder (syncclientlocation and syncfolderlocation in "
                                    "syncclientconfig.xml)."))
            << child().output();
        EXPECT_EQ(configValue("config", "profile"), "user1");
        EXPECT_EQ(configValue("config", "url"), server.baseUrl());
        EXPECT_EQ(storedPassword(), kPassword);
        ASSERT_FALSE(server.requests("/core/loginguest").empty());
        // Every login in this start must use user1, not only the first one.
        for (const auto& login : server.requests("/core/loginguest"))
            EXPECT_EQ(login.formField("userid"), "user1");
        // otherServer's request list is never cleared, so this covers all cases up to the current
        // one.
        EXPECT_TRUE(otherServer.requests().empty());
    }
}

TEST_F(ProgramTest, JobEntriesAreAddedUpdatedAndDeleted) {
    // The local folders lie inside the temp folder and do not need to exist beforehand.
    const std::string a = m_tmp / "jobs/a";
    const std::string b = m_tmp / "jobs/b";
    connection["offline_folder_count"] = "2";
    connection["offline_folder_1"] = a + "|/user1/a|0|1h|1|0";
    connection["offline_folder_2"] = b + "|/user1/b|1|24h|0|1";
    runAndStop();
    EXPECT_TRUE(child().hasLine("Adding New Offline Folder: " + a + " <--> /user1/a")) << child().output();
    EXPECT_TRUE(child().hasLine("Adding New Offline Folder: " + b + " <--> /user1/b")) << child().output();
    // The trailing "|" is the empty lastRun of jobs that have not run yet. The order of the stored
    // jobs is compared too.
    EXPECT_EQ(jobs(), (std::vector<std::string>{a + "|/user1/a|0|1h|1|0|", b + "|/user1/b|1|24h|0|1|"}));

    runAndStop();
    // A start with unchanged entries must print no add, update or delete line; the whole output is
    // searched.
    EXPECT_EQ(child().output().find("Offline Folder: "), std::string::npos) << child().output();

    // Only the schedule changes (1h to 2h), so the job is updated in place.
    connection["offline_folder_1"] = a + "|/user1/a|0|2h|1|0";
    // The remote path changes, so the job is expected to be deleted and added again rather than
    // updated.
    connection["offline_folder_2"] = b + "|/user1/b2|1|24h|0|1";
    runAndStop();
    EXPECT_TRUE(child().hasLine("Updating Offline Folder: " + a + " <--> /user1/a")) << child().output();
    EXPECT_TRUE(child().hasLine("Deleting Offline Folder: " + b + " <--> /user1/b")) << child().output();
    EXPECT_TRUE(child().hasLine("Adding New Offline Folder: " + b + " <--> /user1/b2")) << child().output();
    EXPECT_EQ(jobs(), (std::vector<std::string>{a + "|/user1/a|0|2h|1|0|", b + "|/user1/b2|1|24h|0|1|"}));

    // A count of "0" with entries still present must remove every stored job.
    connection["offline_folder_count"] = "0";
    runAndStop();
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ProgramTest, RealtimeJobAddedAtStartIsHandedToTheSyncEngineAtOnce) {
    connection["offline_folder_count"] = "1";
    // "/" binds tighter than "+", so the local path is m_tmp / "share" with the rest of the entry
    // appended. The schedule is "realtime".
    connection["offline_folder_1"] = m_tmp / "share" + "|/EXTERNAL/share|0|realtime|1|0";
    runAndStop();
    // After one run the remote path must be listed as an external path in syncclient.db.
    EXPECT_EQ(externalPaths(), std::vector<std::string>{"/EXTERNAL/share"});
}

// ---- Start-up failures of the runner ----

// The runner logs why it cannot start; the console shows it too, as one
// line, and the exit code says it failed.
TEST_F(ProgramTest, RunnerThatCannotStartPrintsItsReason) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // The reason is both a prefix of the console line after "Error: " and a substring of the
        // log.
        std::string reason; // the console line without "Error: " (its beginning) and the log line's
    };
    const std::vector<Case> cases = {
        {"the database is a folder", [this] { Poco::File(dataRoot() + "/syncclient.db").createDirectories(); },
         "Failed opening DB: " + dataRoot() + "/syncclient.db "},
        {"the sync folder lies below a file",
         [this] {
             m_tmp.write("afile", "x");
             // The sync folder would have to be created beneath a regular file. This setting stays
             // in client for any later case.
             client["syncfolderlocation"] = m_tmp / "afile/sync";
         },
         "Unable to setup sync folder: " + m_tmp / "afile/sync"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(runToExit(), 1) << child().output();
        const std::vector<std::string> lines = child().lines();
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 only matches at the start, so this is a starts-with check.
        EXPECT_EQ(lines.back().rfind("Error: " + c.reason, 0), 0u) << child().output();
        // The log is read from the data folder, so the reason must be written there before the
        // program exits.
        EXPECT_NE(fileBytes(dataRoot() + "/syncclient.log").find(c.reason), std::string::npos);
        EXPECT_FALSE(child().hasLine("Starting Sync...")) << child().output();
        // The data folder, database, log and all, is removed so the next case starts without them.
        Poco::File(dataRoot()).remove(true);
    }
}

// ---- One process per data folder ----

// The lock file names its holder by its process id.
std::string heldLine(const std::string& lockFile, const std::string& dataFolder) {
    std::string holder = fileBytes(lockFile);
    // The lock file's first line is the holder's process id. Without a newline, find returns npos
    // and the whole file is used.
    holder = holder.substr(0, holder.find('\n'));
    return "Error: Another Cloud Sync Client (process " + holder + ") is already running on the data directory: " +
           dataFolder;
}

TEST_F(ProgramTest, SecondProcessOnTheSameDataFolderIsRefusedAndTheFirstGoesOn) {
    server.putFile("user1", "/user1/Welcome.txt", "hello");
    ChildProcess& first = start();
    ASSERT_TRUE(first.waitForLine("Starting Sync...", kStartMs)) << first.output();
    // The lock file the running first process holds must be private.
    EXPECT_EQ(modeOf(dataRoot() + "/syncclient.lock"), 0600);

    // Built directly rather than with start(), so the first process's m_child stays alive. It
    // reads the same bin/ configuration and HOME.
    ChildProcess second(bin("cloudsync"), {{"HOME", home()}}, m_tmp / "output-second.txt");
    ASSERT_TRUE(second.started());
    // The second process must exit with code 1 within ten seconds while the first is still
    // running.
    EXPECT_EQ(second.waitForExit(10000), 1) << second.output();
    const std::vector<std::string> lines = second.lines();
    ASSERT_FALSE(lines.empty());
    // The expected pid is read from the lock file itself, so it names the first process without
    // tracking its id.
    EXPECT_EQ(lines.back(), heldLine(dataRoot() + "/syncclient.lock", dataRoot())) << second.output();
    // It stopped before the runner, which starts the log and opens the databases.
    const std::string log = fileBytes(dataRoot() + "/syncclient.log");
    const std::string startup = "CLOUD SYNC CLIENT LOG STARTUP";
    // Equal first and last positions allow at most one startup marker: only the first process's
    // runner started the log.
    EXPECT_EQ(log.find(startup), log.rfind(startup));

    // The first goes on: its first pass, a few seconds after its start,
    // brings the server's file.
    EXPECT_TRUE(CloudSyncTest::waitUntil([&] { return fileBytes(syncRoot() + "/My Files/Welcome.txt") == "hello"; },
                                         kStartMs));
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(kExitMs), 0) << first.output();
}

// Regression: a lock file that is a hard link to a file outside the data
// folder, or another user's file, was truncated and made 0600 by a client
// run as root. It is refused with one clear line, exit 1, the file as it was.
TEST_F(ProgramTest, LockFileThatIsAHardLinkOrAnotherUsersIsRefusedAndLeftAsItWas) {
    // Running chown on a file owned by another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes a file of another user";
    struct Case {
        const char* what;
        std::function<std::string()> arrange; // the file to be left as it was
        std::string reason;
    };
    const std::string lockFile = dataRoot() + "/syncclient.lock";
    const std::vector<Case> cases = {
        {"a hard link to a file outside the data folder",
         [&] {
             // write returns the path of the file it created. That file lies outside the data
             // folder.
             const std::string outside = m_tmp.write("outside/notes.txt", "keep");
             // The lock file becomes a second name for that file, so its link count is 2.
             EXPECT_EQ(::link(outside.c_str(), lockFile.c_str()), 0);
             return outside;
         },
         "it has 2 hard links (one may name a file outside the data folder); remove it and start again"},
        {"another user's file",
         [&] {
             m_tmp.write("data/syncclient.lock", "keep");
             // The lock file's owner becomes a uid other than the test's own, and the reason line
             // names that uid.
             EXPECT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
             return lockFile;
         },
         "it belongs to another user (uid 65534); remove it and start again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Poco::File(dataRoot()).createDirectories();
        const std::string kept = c.arrange();
        // Mode 0644 differs from the 0600 the lock would get, so a mode change would show below.
        // For the hard link, kept is the outside file, which shares the inode with the lock file.
        ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
        struct stat before {};
        ASSERT_EQ(::stat(kept.c_str(), &before), 0);

        EXPECT_EQ(runToExit(), 1) << child().output();
        const std::vector<std::string> lines = child().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Error: Failed to lock the data directory: " + lockFile + ": " + c.reason)
            << child().output();
        EXPECT_EQ(fileBytes(kept), "keep");
        struct stat after {};
        ASSERT_EQ(::stat(kept.c_str(), &after), 0);
        // Mode, owner and size must be unchanged. A truncation would show as a smaller size.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        // No database is created, so the start stopped before the runner opened it.
        EXPECT_FALSE(Poco::File(dataRoot() + "/syncclient.db").exists());
        // The data folder is removed so the next case arranges its lock file in an empty folder.
        Poco::File(dataRoot()).remove(true);
    }
}

TEST_F(ProgramTest, AKilledProcessLeavesNoLockBehind) {
    ChildProcess& killed = start();
    ASSERT_TRUE(killed.waitForLine("Starting Sync...", kStartMs)) << killed.output();
    // Ended without the stop signal, so the process runs no shutdown steps.
    killed.kill();
    runAndStop();
    // The next start must not be refused as a second process, whatever the killed one left in the
    // data folder.
    EXPECT_EQ(child().output().find("already running"), std::string::npos) << child().output();
}

// ---- Stopping ----

TEST_F(ProgramTest, StopsInOrderOnSigtermAndOnSigint) {
    for (int signal : {SIGTERM, SIGINT}) {
        runAndStop(signal);
        const std::string log = fileBytes(dataRoot() + "/syncclient.log");
        // The log grows across both runs. rfind finds the last shutdown, so the checks below apply
        // to the run just stopped.
        const std::string::size_type stopped = log.rfind("Shutdown FSWorker Thread");
        ASSERT_NE(stopped, std::string::npos) << signal;
        // Both worker threads must log their exit after that shutdown line.
        EXPECT_NE(log.find("FSWorker Thread exited", stopped), std::string::npos) << signal;
        EXPECT_NE(log.find("FSRMCWorker Thread exited", stopped), std::string::npos) << signal;
    }
}

TEST_F(ProgramTest, StopSignalDuringTheFirstLoginEndsTheStartCleanly) {
    // The status reply is held for 1.5 seconds, so the stop arrives while the first start waits
    // for it.
    server.addFault(TestFault::withDelay("/core/getsystemstatus", 1500));
    ChildProcess& child = start();
    // Signalling only once the status request has reached the server makes sure the signal falls
    // inside the held login phase.
    ASSERT_TRUE(server.waitForRequests("/core/getsystemstatus", 1, kStartMs));
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitForExit(kExitMs), 0) << child.output();
    EXPECT_TRUE(child.hasLine("Stopping Sync...")) << child.output();
    EXPECT_FALSE(child.hasLine("Starting Sync...")) << child.output();
}

// A server that holds a download's reply head for a minute: the stop ends
// the download at once, as a stop (no failure logged, no file in the sync
// folder, nothing left staged), and the next start downloads it.
TEST_F(ProgramTest, StopSignalEndsADownloadTheServerHoldsWithinSeconds) {
    server.putFile("user1", "/user1/held.txt", "held by the server");
    // The download reply is held for a minute. The returned id lets the fault be removed later.
    const int held = server.addFault(TestFault::withDelay("/core/downloadfile", 60000));
    ChildProcess& child = start();
    ASSERT_TRUE(child.waitForLine("Starting Sync...", kStartMs)) << child.output();
    // Waiting until a download request is in flight means the signal interrupts a running
    // download, not the time before one.
    ASSERT_TRUE(CloudSyncTest::waitUntil([&] { return server.requestsInFlight("/core/downloadfile") > 0; }, kStartMs));
    const Poco::Timestamp signalled;
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitForExit(kExitMs), 0) << child.output();
    // elapsed() counts microseconds, so 10 * 1000 * 1000 is ten seconds, well below the 60-second
    // hold.
    EXPECT_LT(signalled.elapsed(), 10 * 1000 * 1000) << "the stop waited for the server";

    EXPECT_FALSE(Poco::File(syncRoot() + "/My Files/held.txt").exists());
    const std::string log = fileBytes(dataRoot() + "/syncclient.log");
    // None of these failure markers may appear, because the stop must not be logged as a failed
    // download.
    for (const char* failure : {"Download FAILED", "Failed Download", "downloadFile : ["})
        EXPECT_EQ(log.find(failure), std::string::npos) << failure;

    server.removeFault(held);
    // Without the fault the next start has to download the file in full.
    ChildProcess& again = start();
    EXPECT_TRUE(CloudSyncTest::waitUntil(
        [&] { return fileBytes(syncRoot() + "/My Files/held.txt") == "held by the server"; }, kStartMs));
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitForExit(kExitMs), 0) << again.output();
}

TEST_F(ProgramTest, SyncsASeededAccountIntoItsSyncFolder) {
    server.putFile("user1", "/user1/Welcome.txt", "hello");
    server.putFile("user1", "/user1/Projects/plan.md", "# plan");
    ChildProcess& child = start();
    ASSERT_TRUE(child.waitForLine("Starting Sync...", kStartMs)) << child.output();
    Poco::Timestamp began;
    // Both files, one of them in a subfolder, must arrive with their exact contents.
    auto synced = [this] {
        return fileBytes(syncRoot() + "/My Files/Welcome.txt") == "hello" &&
               fileBytes(syncRoot() + "/My Files/Projects/plan.md") == "# plan";
    };
    // Polls every 50 ms for up to 30 seconds (elapsed is in microseconds). The check after the
    // loop then reports the final state.
    while (!synced() && began.elapsed() < 30 * 1000 * 1000)
        Poco::Thread::sleep(50);
    EXPECT_TRUE(synced());
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitForExit(kExitMs), 0) << child.output();
}

} // namespace
} // namespace RunnerTest
