// Login, sessions, request recording and the information endpoints.

#include "TestServerFixture.h"

#include <Poco/DigestEngine.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/SHA1Engine.h>

namespace TestServerTest {
namespace {

using LoginTest = TestServerFixture;

// Each login step is checked against the fixture's user1 account. The form login must return one
// command record with result "1" and exactly one Set-Cookie header scoped to "path=/", so the
// cookie reaches /upload as well as /core. The same client is then tried without the cookie, with
// it, and after the session is dropped.
TEST_F(LoginTest, LoginSetsCookieAndEndpointsRefuseWithoutIt)
{
    Client anonymous(server->baseUrl());
    Response r = anonymous.postForm("/core/loginguest", "userid=user1&password=pass1&remote_client_id=c1");
    ASSERT_EQ(r.status, 200);
    auto cmd = records(r.body, "command");
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0]["result"], "1");
    ASSERT_EQ(r.setCookies.size(), 1u);
    EXPECT_NE(r.setCookies[0].find("path=/"), std::string::npos);
    // An empty cookie here would make every later step run anonymously, so the assertion stops the
    // test at this point.
    std::string cookie = sessionCookie(r);
    ASSERT_FALSE(cookie.empty());

    // Without the cookie: the XML API answers 200 with the refusal record,
    // the transfer endpoints 401 with the same body.
    Response refused = anonymous.get("/core/getsystemstatus?nousage=0");
    EXPECT_EQ(refused.status, 200);
    auto refusal = records(refused.body, "command");
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0]["result"], "0");
    EXPECT_EQ(refusal[0]["message"], "Authentication Failed");
    // The refusal carries only the command record, so a status record showing up here would mean
    // account data was answered without a session.
    EXPECT_TRUE(records(refused.body, "status").empty());
    EXPECT_EQ(anonymous.get("/core/downloadfile?filepath=%2Fuser1&filename=a").status, 401);
    EXPECT_EQ(anonymous.upload("/upload?appname=sync&path=%2Fuser1", "a.txt", "x").status, 401);

    // The same client is reused with only the cookie added, so the cookie is the one difference
    // from the refused requests above.
    anonymous.setCookie(cookie);
    auto status = records(anonymous.get("/core/getsystemstatus?nousage=0").body, "status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["OS"], "NUVARO_CLOUD");
    EXPECT_EQ(status[0]["currentprofile"], "user1");
    EXPECT_TRUE(status[0].count("rmclevel"));

    // A dropped session is refused again.
    server->dropSessions("user1");
    // A single command record is taken as the sign of refusal; its result and message are not
    // checked again.
    EXPECT_EQ(records(anonymous.get("/core/getsystemstatus?nousage=0").body, "command").size(), 1u);
}

// Returns the hex SHA-1 digest of the bytes of text, e.g. sha1("p&w") hashes the decoded password
// rather than the form-encoded "p%26w".
std::string sha1(const std::string& text)
{
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Builds accounts that each carry one extra login condition, then runs a table of form posts and
// checks each result code and whether a session cookie comes back.
TEST_F(LoginTest, EachLoginFlowAnswersItsResult)
{
    // Only userId and password are set here; every other TestAccount field keeps its default until
    // a case sets it.
    auto account = [](const std::string& user, const std::string& password) {
        TestAccount a;
        a.userId = user;
        a.password = password;
        return a;
    };
    TestAccount twoFactor = account("tf", "pw");
    twoFactor.twoFactorCode = "123456";
    TestAccount device = account("dev", "pw");
    device.deviceCode = "good-code";
    TestAccount expired = account("old", "pw");
    expired.deviceCode = "old-code";
    expired.deviceCodeExpired = true;
    // The '&' in the password checks form decoding: the table sends "p%26w", and an unencoded '&'
    // would split it into a separate field "w".
    TestAccount question = account("q", "p&w");
    question.securityQuestion = "Pet?";
    question.securityAnswer = "Rex";
    TestAccount admin = account("adm", "pw");
    admin.adminApprovalRequired = true;
    TestAccount mail = account("mailuser", "pw");
    mail.profile = "mailprofile";
    // The table logs in with the lowercase "mail.user%40example.com" and expects "1", so the
    // stored mixed-case address must match without regard to case.
    mail.email = "Mail.User@Example.com";
    for (const auto& a : {twoFactor, device, expired, question, admin, mail}) server->addAccount(a);

    // Each row gives the endpoint, the raw form body, the expected command result, and whether a
    // session cookie must be set.
    struct Case {
        std::string path, body, result;
        bool cookie;
    } cases[] = {
        {"/core/loginguest", "userid=user1&password=wrong", "0", false},
        {"/core/loginguest", "userid=nobody&password=pass1", "0", false},
        {"/core/loginguest", "userid=USER1&password=pass1", "1", true},
        {"/core/loginguest", "userid=mail.user%40example.com&password=pw", "1", true},
        {"/core/loginguest", "userid=dev&dsc=good-code", "1", true},
        {"/core/loginguest", "userid=dev&dsc=bad-code", "0", false},
        {"/core/loginguest", "userid=old&dsc=old-code", "10", false},
        {"/core/loginguest", "userid=q&password=p%26w", "2", false},
        {"/core/loginguest", "userid=tf&password=pw", "3", false},
        {"/core/requestdeviceaccess", "userid=dev", "1", false},
        {"/core/requestdeviceaccess", "userid=adm", "2", false},
        {"/core/authenticateprofile", "secretqn=Pet%3F&secretans=Rex&password=" + sha1("p&w"), "1", true},
        {"/core/authenticateprofile", "secretqn=Pet%3F&secretans=Max&password=" + sha1("p&w"), "0", false},
    };
    // SCOPED_TRACE tags every failure with the row's path and body, because the rows share one
    // loop.
    Client c(server->baseUrl());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path + " " + tc.body);
        Response r = c.postForm(tc.path, tc.body);
        auto cmd = records(r.body, "command");
        ASSERT_EQ(cmd.size(), 1u);
        EXPECT_EQ(cmd[0]["result"], tc.result);
        // The booleans are compared directly, so a cookie must appear on exactly the rows marked
        // true, e.g. none on tf's "3" reply.
        EXPECT_EQ(!sessionCookie(r).empty(), tc.cookie);
    }

    // Two-factor: the "3" reply's message is the token; the code login needs it once.
    std::string token = records(c.postForm("/core/loginguest", "userid=tf&password=pw").body, "command")[0]["message"];
    ASSERT_FALSE(token.empty());
    // A wrong code fails but does not use up the token, since the right code below succeeds with
    // it.
    EXPECT_EQ(records(c.postForm("/core/2falogin", "userid=tf&code=000000&token=" + token).body, "command")[0]["result"],
              "0");
    Response ok = c.postForm("/core/2falogin", "userid=tf&code=123456&token=" + token);
    EXPECT_EQ(records(ok.body, "command")[0]["result"], "1");
    EXPECT_FALSE(sessionCookie(ok).empty());
    // Repeating the successful code with the same token gets "0", so each token allows one
    // successful code login.
    EXPECT_EQ(records(c.postForm("/core/2falogin", "userid=tf&code=123456&token=" + token).body, "command")[0]["result"],
              "0");

    // The e-mail login's status names the account's profile.
    Client m(server->baseUrl());
    // A separate client is used so its cookie belongs to the e-mail account and not to any row
    // above.
    ASSERT_TRUE(m.login("mail.user@example.com", "pw"));
    EXPECT_EQ(records(m.get("/core/getsystemstatus?nousage=0").body, "status")[0]["currentprofile"], "mailprofile");
}

// The recorder must keep the request exactly as it arrived: method, raw target, split path and
// query, version, headers, body and status.
TEST_F(LoginTest, RecordsTheExactRequest)
{
    // Clearing first makes indices 0 and 1 refer to exactly the two requests sent below.
    server->clearRequests();
    Client raw(server->baseUrl());
    raw.setCookie(client->cookie());
    // An absolute-form target puts the full URL in the request line, which is what the recorder
    // must keep as target.
    std::string absolute = server->baseUrl() + "/core/fileinfo?file=%2Fuser1";
    raw.send("GET", absolute, "", {{"Device-Info", "Cloud%20Sync%28box%29"}, {"User-Agent", "Cloud Sync"}},
             "HTTP/1.0");
    raw.postForm("/app/explorer/createfolder", "path=%2Fuser1&name=a%2Bb%20c");

    auto all = server->requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_EQ(all[0].target, absolute);
    EXPECT_EQ(all[0].path, "/core/fileinfo");
    EXPECT_EQ(all[0].query, "file=%2Fuser1");
    EXPECT_EQ(all[0].version, "HTTP/1.0");
    // The header is looked up in lowercase, so lookup ignores case, and the value stays
    // percent-encoded as sent.
    EXPECT_EQ(all[0].header("device-info"), "Cloud%20Sync%28box%29");
    EXPECT_EQ(all[0].header("Cookie"), client->cookie());
    EXPECT_EQ(all[0].status, 200);
    EXPECT_LT(all[0].sequence, all[1].sequence);

    EXPECT_EQ(all[1].version, "HTTP/1.1");
    EXPECT_EQ(all[1].body, "path=%2Fuser1&name=a%2Bb%20c");
    // 28 is the byte length of the raw body: "path=%2Fuser1" is 13, "&" is 1, "name=" is 5 and
    // "a%2Bb%20c" is 9.
    EXPECT_EQ(all[1].bodySize, 28);
    // Decoding turns %2B into '+' and %20 into a space, giving "a+b c"; treating '+' as a space
    // would give "a b c" instead.
    EXPECT_EQ(all[1].formField("name"), "a+b c");
    EXPECT_EQ(all[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(server->item("user1", "/user1/a+b c").has_value());
}

// As a proxy: absolute-form requests are served as if they had come
// directly, until the proxy refuses the credentials; then they, and every
// CONNECT, get the proxy's status and page, and origin-form requests are
// still served. A CONNECT it does not refuse gets 501 (no tunnels).
TEST_F(LoginTest, PlaysAProxyThatRefusesTheCredentials)
{
    Client raw(server->baseUrl());
    const std::string absolute = server->baseUrl() + "/core/loginguest";
    const std::string login = "userid=user1&password=pass1";
    // With no refusal set, the absolute-form login is served like a direct request.
    EXPECT_EQ(records(raw.send("POST", absolute, login, {}, "HTTP/1.1",
                               "application/x-www-form-urlencoded").body, "command")[0]["result"], "1");
    EXPECT_EQ(raw.send("CONNECT", "files.example.com:443", "", {}).status, 501);

    struct Case {
        int status;
        bool challenge;
    };
    // A 407 must carry a Proxy-Authenticate challenge; a 401 must not.
    for (const Case& c : {Case{407, true}, Case{401, false}}) {
        SCOPED_TRACE(c.status);
        server->setProxyRefusal(c.status);
        // Clearing on each round makes the three recorded requests belong to this round only.
        server->clearRequests();
        for (const std::string& method : {std::string("POST"), std::string("CONNECT")}) {
            SCOPED_TRACE(method);
            Response r = method == "POST" ? raw.send("POST", absolute, login, {}, "HTTP/1.1",
                                                     "application/x-www-form-urlencoded")
                                          : raw.send("CONNECT", "files.example.com:443", "", {});
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("content-type"), "text/html");
            // rfind starting at position 0 checks that the body begins with the doctype.
            EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u) << r.body;
            EXPECT_EQ(r.header("proxy-authenticate"), c.challenge ? "Basic realm=\"Test proxy\"" : "");
            EXPECT_TRUE(r.setCookies.empty());
        }
        // During refusal an origin-form login is still served, which gives the third recorded
        // request with status 200.
        EXPECT_EQ(records(raw.postForm("/core/loginguest", login).body, "command")[0]["result"], "1");
        auto all = server->requests();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0].status, c.status);
        EXPECT_EQ(all[0].path, "/core/loginguest");
        EXPECT_EQ(all[0].body, login);
        EXPECT_EQ(all[1].method, "CONNECT");
        EXPECT_EQ(all[1].target, "files.example.com:443");
        EXPECT_EQ(all[1].status, c.status);
        EXPECT_EQ(all[2].status, 200);
    }
    // Setting 0 turns the refusal off, so absolute-form requests are served again.
    server->setProxyRefusal(0);
    EXPECT_EQ(records(raw.send("POST", absolute, login, {}, "HTTP/1.1",
                               "application/x-www-form-urlencoded").body, "command")[0]["result"], "1");
}

TEST_F(LoginTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
    // A raw Poco session is used so the test, not Client, controls reuse of the connection.
    Poco::Net::HTTPClientSession session("127.0.0.1", server->port());
    session.setKeepAlive(true);
    // The five-second timeout makes a stalled response fail the test instead of blocking it.
    session.setTimeout(Poco::Timespan(5, 0));
    for (int i = 0; i < 3; ++i) {
        Poco::Net::HTTPRequest request("GET", "/core/getpluginlaunchlist", "HTTP/1.1");
        request.setKeepAlive(true);
        request.set("Cookie", client->cookie());
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        // The whole body is read before the next request, since the three requests share one
        // connection.
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        EXPECT_TRUE(response.getKeepAlive());
        // Before setPlugins is called, the fixture's plugin list gives three records.
        EXPECT_EQ(records(body, "plugin").size(), 3u);
        EXPECT_TRUE(session.connected()) << "the server closed a keep-alive connection";
    }
    // Filtering by path confirms the server recorded all three requests, not just the first.
    EXPECT_EQ(server->requests("/core/getpluginlaunchlist").size(), 3u);
}

TEST_F(LoginTest, InformationEndpointsAnswerTheirRecords)
{
    server->putFile("user1", "/user1/docs/a.txt", "hello");
    // The read and write flags given here come back below as "1" and "0".
    server->setAccess("user1", "/user1/docs", true, false);
    FavoriteList list;
    list.id = "7";
    list.name = "Work";
    list.entries = {{{"name", "a.txt"}, {"path", "/user1/docs/a.txt"}}};
    server->addFavoriteList("user1", list);
    server->setPlugins({"explorer", "sync"});

    auto plugins = records(client->get("/core/getpluginlaunchlist").body, "plugin");
    ASSERT_EQ(plugins.size(), 2u);
    // Plugins come back in the order given, so index 1 is "sync".
    EXPECT_EQ(plugins[1]["name"], "sync");

    auto info = records(client->get("/core/getauthenticationinfo").body, "info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["profile"], "user1");

    auto entry = records(client->get("/core/fileinfo?file=%2Fuser1%2Fdocs%2Fa.txt").body, "entry");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0]["path"], "/user1/docs/a.txt");
    // dirpath keeps its trailing slash, unlike path.
    EXPECT_EQ(entry[0]["dirpath"], "/user1/docs/");
    EXPECT_EQ(entry[0]["type"], "file");
    // fullsize 5 is the byte length of "hello".
    EXPECT_EQ(entry[0]["fullsize"], "5");
    // A missing file gives no entry record.
    EXPECT_TRUE(records(client->get("/core/fileinfo?file=%2Fuser1%2Fnone").body, "entry").empty());

    auto perm = records(client->postForm("/core/getaccessdetailsforpath", "fullpath=%2Fuser1%2Fdocs%2Fa.txt").body,
                        "permission");
    ASSERT_EQ(perm.size(), 1u);
    EXPECT_EQ(perm[0]["read"], "1");
    EXPECT_EQ(perm[0]["write"], "0");

    auto lists = records(client->get("/core/getallfavoritelists?type=1").body, "favoritelist");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["id"], "7");
    auto favs = records(client->get("/core/getfavoritesinlist?id=7&fc=1").body, "entry");
    ASSERT_EQ(favs.size(), 1u);
    EXPECT_EQ(favs[0]["path"], "/user1/docs/a.txt");

    // Bare "/" (no cookie needed): a 302 to the web page by default, or a LAN address.
    Client bare(server->baseUrl());
    Response root = bare.get("/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("Location"), "/ui/core/index.html");
    server->setRootRedirect("http://192.0.2.7:8080/ui/core/index.html");
    EXPECT_EQ(bare.get("/").header("Location"), "http://192.0.2.7:8080/ui/core/index.html");
    // An empty redirect turns the 302 into a plain 200.
    server->setRootRedirect("");
    EXPECT_EQ(bare.get("/").status, 200);
}

TEST_F(LoginTest, PathsOutsideTheAccountAreRefused)
{
    addUser("user2", "pw");
    server->putFile("user2", "/user2/secret.txt", "s");
    // The paths cover another account, a ".." escape, a relative path and a "." segment; each must
    // get one command record with result "0" and no entry.
    for (std::string path : {"/user2/secret.txt", "/user1/../user2/secret.txt", "relative", "/user1/./x"}) {
        SCOPED_TRACE(path);
        Response r = client->get("/core/fileinfo?file=" + enc(path));
        EXPECT_TRUE(records(r.body, "entry").empty());
        ASSERT_EQ(records(r.body, "command").size(), 1u);
        EXPECT_EQ(records(r.body, "command")[0]["result"], "0");
    }
}

} // namespace
} // namespace TestServerTest
