// The helpers of the two configuration files: how a file is found missing or
// unreadable, the selective-sync list, the permission check, and the checks
// of the server URL and the proxy port, and the warnings of half a proxy
// setting.

#include "ConsoleConfig.h"

#include "TempFolder.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Nuvaro::Sync::ConfigFileState;

// A path that does not exist is the only Missing case; a malformed file, a directory and a
// dangling symbolic link are all Unreadable, and the error names the file.
TEST(ConsoleConfig, AFileIsReadMissingOrUnreadableButNeverTakenForMissing) {
    CloudSyncTest::TempFolder tmp;
    Nuvaro::Data::VariantRow row;
    std::string error;
    EXPECT_EQ(Nuvaro::Sync::readConfigFile(tmp / "absent.xml", row, error), ConfigFileState::Missing);

    tmp.write("good.xml", "<config><loglevel>debug</loglevel></config>");
    EXPECT_EQ(Nuvaro::Sync::readConfigFile(tmp / "good.xml", row, error), ConfigFileState::Read);
    EXPECT_EQ(Nuvaro::Sync::configText(row, "loglevel"), "debug");
    // An absent field reads as "", and reading it does not create it.
    EXPECT_EQ(Nuvaro::Sync::configText(row, "absent"), "");
    EXPECT_FALSE(row.hasField("absent"));

    tmp.write("broken.xml", "<config><loglevel>");
    Poco::File(tmp / "folder.xml").createDirectories();
    ASSERT_EQ(::symlink((tmp / "nowhere.xml").c_str(), (tmp / "dangling.xml").c_str()), 0);
    for (const char* name : {"broken.xml", "folder.xml", "dangling.xml"}) {
        error.clear();
        EXPECT_EQ(Nuvaro::Sync::readConfigFile(tmp / name, row, error), ConfigFileState::Unreadable) << name;
        EXPECT_NE(error.find(name), std::string::npos) << error;
    }
}

TEST(ConsoleConfig, LimitFoldersDropEmptyPiecesAndKeepTheRest) {
    using V = std::vector<std::string>;
    // Leading, trailing and doubled separators yield no pieces, while spaces inside a path are
    // kept.
    EXPECT_EQ(Nuvaro::Sync::splitLimitFolders("|/u/Docs||/u/My Projects|"), (V{"/u/Docs", "/u/My Projects"}));
    // Pieces are not trimmed, so surrounding spaces stay part of the folder.
    EXPECT_EQ(Nuvaro::Sync::splitLimitFolders(" /a | /b"), (V{" /a ", " /b"}));
    EXPECT_EQ(Nuvaro::Sync::splitLimitFolders(""), V{});
    EXPECT_EQ(Nuvaro::Sync::splitLimitFolders("|||"), V{});
}

TEST(ConsoleConfig, ReadableByOthersLooksAtGroupAndOthers) {
    CloudSyncTest::TempFolder tmp;
    const std::string file = tmp.write("syncconconfig.xml", "<config/>");
    struct Case {
        mode_t mode;
        bool readable;
    };
    // Only the group or other read bit counts: 0620 grants group write alone and is not readable,
    // and 0400 is the owner's alone.
    for (const Case& c : std::vector<Case>{{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0620, false}}) {
        ::chmod(file.c_str(), c.mode);
        EXPECT_EQ(Nuvaro::Sync::readableByOthers(file), c.readable) << std::oct << c.mode;
    }
    // A file that cannot be examined is reported as not readable by others.
    EXPECT_FALSE(Nuvaro::Sync::readableByOthers(tmp / "absent.xml"));
}

TEST(ConsoleConfig, ServerUrlNeedsHttpOrHttpsAndAHost) {
    // The scheme is matched without regard to case, and a trailing slash is accepted.
    for (const char* good : {"http://127.0.0.1:8080", "https://files.example.com", "HTTPS://files.example.com/"})
        EXPECT_EQ(Nuvaro::Sync::serverUrlProblem(good), "") << good;
    // Rejected inputs: no scheme, a scheme other than http or https, an empty host, a port above
    // 65535, and an unclosed IPv6 bracket.
    for (const char* bad : {"", "files.example.com", "ftp://files.example.com", "http://", "http://host:99999",
                            "http://[::1"})
        EXPECT_NE(Nuvaro::Sync::serverUrlProblem(bad), "") << bad;
}

TEST(ConsoleConfig, ProxyPortMustBeANumberWhenAProxyIsSet) {
    // The port is checked only when a host is set, so "abc" alone passes; a host with an empty
    // port is left to `proxyWarnings`.
    EXPECT_EQ(Nuvaro::Sync::proxyProblem("", ""), "");
    EXPECT_EQ(Nuvaro::Sync::proxyProblem("proxy", ""), "");
    EXPECT_EQ(Nuvaro::Sync::proxyProblem("", "abc"), "");
    EXPECT_EQ(Nuvaro::Sync::proxyProblem("proxy", "3128"), "");
    // A port must be plain digits from 1 to 65535; zero, 65536, an inner space and a sign all
    // fail.
    for (const char* bad : {"abc", "0", "65536", "31 28", "-1"})
        EXPECT_NE(Nuvaro::Sync::proxyProblem("proxy", bad), "") << bad;
}

// Each half of a pair that is set without the other is named; an empty
// value counts as not set.
TEST(ConsoleConfig, HalfAProxySettingIsNamedInOneWarning) {
    // The expected lines are built from fixed pieces, so each must match the warning text exactly.
    const std::string noProxy = ": no proxy is used (both are needed).";
    const std::string noCredentials = ": the proxy gets no credentials (both are needed).";
    const std::string sets = "Warning: syncclientconfig.xml sets ";
    struct Case {
        std::map<std::string, std::string> fields;
        std::vector<std::string> warnings;
    };
    // The last case shows that the host and port pair and the user and password pair are checked
    // independently, with the host warning listed first.
    const Case cases[] = {
        {{}, {}},
        {{{"httpproxyhost", "proxy.lan"}, {"httpproxyport", "3128"}, {"httpproxyuser", "u"}, {"httpproxypassword", "p"}},
         {}},
        {{{"httpproxyhost", "proxy.lan"}}, {sets + "httpproxyhost without httpproxyport" + noProxy}},
        {{{"httpproxyhost", "proxy.lan"}, {"httpproxyport", ""}}, {sets + "httpproxyhost without httpproxyport" + noProxy}},
        {{{"httpproxyport", "3128"}}, {sets + "httpproxyport without httpproxyhost" + noProxy}},
        {{{"httpproxyhost", "proxy.lan"}, {"httpproxyport", "3128"}, {"httpproxyuser", "u"}},
         {sets + "httpproxyuser without httpproxypassword" + noCredentials}},
        {{{"httpproxyhost", "proxy.lan"}, {"httpproxyport", "3128"}, {"httpproxypassword", "p"}},
         {sets + "httpproxypassword without httpproxyuser" + noCredentials}},
        {{{"httpproxyhost", "proxy.lan"}, {"httpproxyuser", "u"}},
         {sets + "httpproxyhost without httpproxyport" + noProxy,
          sets + "httpproxyuser without httpproxypassword" + noCredentials}},
    };
    for (const Case& c : cases) {
        Nuvaro::Data::VariantRow row;
        std::string described;
        for (const auto& field : c.fields) {
            row[field.first] = field.second;
            // `described` names the fields of a failing case in the test's message.
            described += field.first + "=" + field.second + " ";
        }
        EXPECT_EQ(Nuvaro::Sync::proxyWarnings(row), c.warnings) << described;
    }
}

} // namespace
