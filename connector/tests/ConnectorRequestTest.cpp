// The request procedure against the test server: request heads, cookies, the
// server URL, the proxy setting, the login gate, the last error and failures
// of the exchange.

#include "ConnectorFixture.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/URIStreamOpener.h>

#include <chrono>
#include <functional>
#include <sstream>

using namespace ConnectorTesting;
using namespace ConnectorTesting::Paths;

namespace {

// Builds the Proxy-Authorization value the proxy tests expect: user and password joined by a
// colon, Base64-encoded and prefixed with "Basic ". The close() call flushes the encoder's last
// partial group and padding into the stream, so reading out.str() before it would give a short
// value.
std::string basicAuth(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << user << ":" << password;
    encoder.close();
    return "Basic " + out.str();
}

} // namespace

// Adds nothing to the fixture; it only groups the tests on the heads the connector puts on its
// requests.
class RequestHeadTest : public ConnectorFixture {};

// Device-Info is "<agent>(<node>)" encoded; POST requests add an encoded line feed.
TEST_F(RequestHeadTest, UserAgentAndDeviceInfoOfGetAndPost) {
    struct Case {
        std::string agent;
        bool post;
    };
    for (const Case& c : {Case{"Cloud Sync", false}, Case{"Cloud Sync", true}, Case{"Cloud Connector", false},
                          Case{"Quick Edit", true}}) {
        SCOPED_TRACE(c.agent + (c.post ? " POST" : " GET"));
        // Clearing first means lastRequest sees only this iteration's traffic, since loggedIn
        // itself sends a login request.
        server.clearRequests();
        auto conn = loggedIn({}, c.agent);
        RecordList out;
        const std::string path = c.post ? ACCESS : PLUGINS;
        if (c.post) {
            ASSERT_TRUE(conn->getAccessDetailsForPath("/user1", out));
        } else {
            ASSERT_TRUE(conn->getInstalledPluginList(out));
        }
        const RecordedRequest request = lastRequest(path);
        EXPECT_EQ(request.method, c.post ? "POST" : "GET");
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.header("User-Agent"), c.agent);
        // For example, agent "Quick Edit" with POST on node n must send the encoding of "Quick
        // Edit(n)" followed by a line feed, while a GET carries no trailing line feed.
        EXPECT_EQ(request.header("Device-Info"),
                  percentEncoded(c.agent + "(" + nodeName() + ")" + (c.post ? "\n" : "")));
    }
}

TEST_F(RequestHeadTest, DeviceInfoOfTheDocumentedExample) {
    // Independent of the host: the encoding of the example agent and node.
    EXPECT_EQ(percentEncoded("Cloud Sync(box1)"), "Cloud%20Sync%28box1%29");
    // prepareHTTPRequest fills a caller's empty request with the same Device-Info head that real
    // requests carry; the default agent of loggedIn() must be "Cloud Sync" for this to match.
    auto conn = loggedIn();
    Poco::Net::HTTPRequest request;
    ASSERT_TRUE(conn->prepareHTTPRequest(request));
    EXPECT_EQ(request.get("Device-Info"), percentEncoded("Cloud Sync(" + nodeName() + ")"));
}

TEST_F(RequestHeadTest, NoCookieBeforeLoginAndTheLoginCookiesAfterIt) {
    auto conn = connector();
    RecordList out;
    // The result is not checked: only the head matters here, and the status request with false is
    // sent without any login.
    conn->getServerStatus(out, false);
    EXPECT_FALSE(lastRequest(STATUS).hasHeader("Cookie"));

    ASSERT_TRUE(conn->Authenticate(true));
    // The login request itself goes out without a Cookie head, even though the server already
    // exists for it.
    EXPECT_FALSE(lastRequest(LOGIN).hasHeader("Cookie"));
    ASSERT_TRUE(conn->getServerStatus(out, true));
    const std::string firstCookie = lastRequest(STATUS).header("Cookie");
    // rfind with position 0 is a prefix test: the cookie must start with the session cookie's
    // name.
    EXPECT_EQ(firstCookie.rfind("vpsession=", 0), 0u) << firstCookie;

    // A second login replaces the cookies wholesale.
    ASSERT_TRUE(conn->Authenticate(true));
    ASSERT_TRUE(conn->getServerStatus(out, true));
    EXPECT_NE(lastRequest(STATUS).header("Cookie"), firstCookie);
    // Two sessions on the server show that each Authenticate opened a new one rather than reusing
    // the first.
    EXPECT_EQ(server.sessionCount(kUser), 2);
}

TEST_F(RequestHeadTest, EveryCookieOfTheLoginGoesInOneCookieHeaderInOrder) {
    // The fault answers the login with a success body and two Set-Cookie heads; only each
    // name=value pair may be resent, with the path, HttpOnly and Secure attributes dropped.
    TestFault login = TestFault::withBody(LOGIN, commandBody("1", ""));
    login.headers = {{"Set-Cookie", "vpsession=abc; path=/; HttpOnly"}, {"Set-Cookie", "lang=en; Secure"}};
    server.addFault(login);
    auto conn = loggedIn();
    RecordList out;
    conn->getServerStatus(out, true);
    const RecordedRequest request = lastRequest(STATUS);
    EXPECT_EQ(request.header("Cookie"), "vpsession=abc; lang=en");
    // Counting the heads named Cookie proves the two cookies are joined with "; " into one head
    // rather than sent as two.
    int cookieHeaders = 0;
    for (const auto& header : request.headers) cookieHeaders += header.first == "Cookie" ? 1 : 0;
    EXPECT_EQ(cookieHeaders, 1);
}

TEST_F(RequestHeadTest, PrepareHttpRequestNeedsALoginAndKeepsMethodUriAndVersion) {
    auto conn = connector();
    // The caller chooses POST, a custom URI and HTTP/1.0 so the test can show these survive
    // preparation.
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/app/sync/x", Poco::Net::HTTPMessage::HTTP_1_0);
    // Before a login, preparation fails and adds no heads at all, not even the agent.
    EXPECT_FALSE(conn->prepareHTTPRequest(request));
    EXPECT_FALSE(request.has("User-Agent"));

    ASSERT_TRUE(conn->Authenticate(true));
    ASSERT_TRUE(conn->prepareHTTPRequest(request));
    EXPECT_EQ(request.getMethod(), "POST");
    EXPECT_EQ(request.getURI(), "/app/sync/x");
    EXPECT_EQ(request.getVersion(), "HTTP/1.0");
    EXPECT_EQ(request.get("User-Agent"), "Cloud Sync");
    EXPECT_TRUE(request.has("Cookie"));
}

// The configured URL carries a path and a query. Requests still target the bare endpoint path,
// while getServerURI returns the configured string unchanged.
TEST_F(RequestHeadTest, OnlySchemeHostAndPortOfTheConfiguredUrlAreUsed) {
    auto conn = loggedIn({{"url", server.baseUrl() + "/some/path?x=1"}});
    RecordList out;
    ASSERT_TRUE(conn->getInstalledPluginList(out));
    EXPECT_EQ(lastRequest(PLUGINS).target, PLUGINS);
    EXPECT_EQ(conn->getServerURI(), server.baseUrl() + "/some/path?x=1");
}

class ProxyTest : public ConnectorFixture {};

// The test server doubles as the proxy: a request through a proxy names the
// whole URL as its target, so the configured server host need not resolve.
TEST_F(ProxyTest, RequestsGoThroughTheProxyWithCredentialsOnlyWhenBothAreSet) {
    // Credentials count as set only when both user and password are non-empty; the expected result
    // is true in just the last case.
    struct Case {
        std::string user;
        std::string password;
        bool credentials;
    };
    const std::string port = std::to_string(server.port());
    for (const Case& c : {Case{"", "", false}, Case{"proxyuser", "", false}, Case{"", "secret", false},
                          Case{"proxyuser", "secret", true}}) {
        SCOPED_TRACE("user '" + c.user + "' password '" + c.password + "'");
        server.clearRequests();
        auto conn = loggedIn({{"url", "http://vaultpine.invalid:8080/ignored"},
                              {"httpproxyhost", "127.0.0.1"},
                              {"httpproxyport", port},
                              {"httpproxyuser", c.user},
                              {"httpproxypassword", c.password}});
        RecordList out;
        ASSERT_TRUE(conn->getInstalledPluginList(out));
        // Every request, the login included, must name the absolute URL under /core/ and carry
        // Proxy-Authorization exactly when credentials are set.
        for (const RecordedRequest& request : server.requests()) {
            EXPECT_EQ(request.target.rfind("http://vaultpine.invalid:8080/core/", 0), 0u) << request.target;
            EXPECT_EQ(request.hasHeader("Proxy-Authorization"), c.credentials);
            if (c.credentials) {
                EXPECT_EQ(request.header("Proxy-Authorization"), basicAuth("proxyuser", "secret"));
            }
        }
        // Two requests are expected: the login and the plugin list.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST_F(ProxyTest, AProxyNeedsBothHostAndPort) {
    // An empty host or an empty port turns the proxy off, so the login target is the bare path
    // rather than an absolute URL.
    for (const Settings& proxy : {Settings{{"httpproxyhost", ""}, {"httpproxyport", "3128"}},
                                  Settings{{"httpproxyhost", "127.0.0.2"}, {"httpproxyport", ""}}}) {
        server.clearRequests();
        auto conn = loggedIn(proxy);
        EXPECT_EQ(lastRequest(LOGIN).target, LOGIN);
    }
}

TEST_F(ProxyTest, ProxyPortThatIsNotANumberFrom1To65535IsRejected) {
    // The ports cover non-digits, the out-of-range values 0, 65536 and 70000, a sign, trailing
    // text, a leading space and a number too large for an int. Each must fail Authenticate before
    // anything is sent, be logged, and appear verbatim in the last error.
    for (const char* port : {"abc", "0", "65536", "70000", "-1", "80x", " 80", "99999999999"}) {
        SCOPED_TRACE(std::string("port '") + port + "'");
        server.clearRequests();
        CloudSyncTest::LogCapture log;
        auto conn = connector({{"httpproxyhost", "127.0.0.1"}, {"httpproxyport", port}});
        EXPECT_FALSE(conn->Authenticate(true));
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(log.contains("Invalid proxy port")) << log.dump();
        EXPECT_NE(conn->getLastError().find(port), std::string::npos);
    }
}

// Regression: a proxy refusing the credentials answers a plain-HTTP login
// itself, with its HTML page, which was parsed as the server's reply and
// reported as "Invalid response, check Server."; over HTTPS its refusal of
// the tunnel was a bare HTTP exception. Both are now the proxy's refusal,
// with its answer; the server itself is never reached. The test server
// plays the refusing proxy; the server's host need not resolve.
TEST_F(ProxyTest, AProxyRefusingTheCredentialsIsToldAsSuchOverHttpAndHttps) {
    // status is what the refusing proxy answers and answer is the expected tail of the error:
    // "refused" when credentials were sent, "asks for" when not. Over http the text holds the
    // status code and reason; over https only the reason.
    struct Case {
        const char* scheme;
        int status;
        bool credentials;
        std::string answer;
    };
    const std::string port = std::to_string(server.port());
    // The error text names the proxy by host and port, so this prefix is shared by every case.
    const std::string proxy = "The proxy 127.0.0.1:" + port;
    for (const Case& c : {Case{"http", 407, true, "refused the credentials (407 Proxy Authentication Required)"},
                          Case{"http", 407, false, "asks for credentials (407 Proxy Authentication Required)"},
                          Case{"http", 401, true, "refused the credentials (401 Unauthorized)"},
                          Case{"https", 407, true, "refused the credentials (Proxy Authentication Required)"},
                          Case{"https", 401, false, "asks for credentials (Unauthorized)"}}) {
        SCOPED_TRACE(std::string(c.scheme) + " " + std::to_string(c.status) + (c.credentials ? " with" : " without") +
                     " credentials");
        // Makes the test server answer proxied requests with this status instead of forwarding
        // them.
        server.setProxyRefusal(c.status);
        server.clearRequests();
        CloudSyncTest::LogCapture log;
        auto conn = connector({{"url", std::string(c.scheme) + "://vaultpine.invalid:8443"},
                               {"httpproxyhost", "127.0.0.1"},
                               {"httpproxyport", port},
                               {"httpproxyuser", c.credentials ? "proxyuser" : ""},
                               {"httpproxypassword", c.credentials ? "wrong" : ""}});
        EXPECT_FALSE(conn->Authenticate(true));
        // The refusal is reported as the proxy's, and isBadLogin stays false because the server
        // never judged the login.
        EXPECT_TRUE(conn->isProxyRefused());
        EXPECT_FALSE(conn->isBadLogin());
        EXPECT_EQ(conn->getLastError(), proxy + " " + c.answer);
        EXPECT_TRUE(log.contains("doGuestLogin : " + proxy + " " + c.answer)) << log.dump();
        // Exactly one request reaches the proxy. Over https it is the tunnel request, whose target
        // is host:port; over http it is the guest login under its absolute URL.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, std::string(c.scheme) == "https"
                                                   ? std::string("vaultpine.invalid:8443")
                                                   : std::string("http://vaultpine.invalid:8443/core/loginguest"));
    }
    // Once the proxy lets the login through, it is the server's again.
    server.setProxyRefusal(0);
    // With the refusal off and no proxy credentials, the same setup must log in and clear the
    // proxy-refused state.
    auto conn = connector({{"url", "http://vaultpine.invalid:8443"},
                           {"httpproxyhost", "127.0.0.1"},
                           {"httpproxyport", port}});
    EXPECT_TRUE(conn->Authenticate(true)) << conn->getLastError();
    EXPECT_FALSE(conn->isProxyRefused());
}

// The server's own refusals pass a proxy unchanged and stay the server's: a
// 401 with its refusal record, and a reply that is no XML at all.
TEST_F(ProxyTest, TheServersOwnAnswersThroughAProxyAreNotTheProxysRefusal) {
    // Each case pairs a server reply with the error text expected from it: a 401 carrying a
    // refusal record gives that record's message, and a 503 whose body is not XML gives the
    // generic invalid-response text.
    struct Case {
        TestFault fault;
        std::string lastError;
    };
    for (const Case& c : {Case{TestFault::withStatus(LOGIN, 401, commandBody("0", "Authentication Failed")),
                               "Authentication Failed"},
                          Case{TestFault::withBody(LOGIN, "<html>maintenance</html", 503),
                               "Invalid response, check Server."}}) {
        SCOPED_TRACE(c.lastError);
        server.clearFaults();
        server.addFault(c.fault);
        auto conn = connector({{"url", "http://vaultpine.invalid:8443"},
                               {"httpproxyhost", "127.0.0.1"},
                               {"httpproxyport", std::to_string(server.port())}});
        EXPECT_FALSE(conn->Authenticate(true));
        // Even a 401 passed through the proxy must not set isProxyRefused, because the reply came
        // from the server itself.
        EXPECT_FALSE(conn->isProxyRefused());
        EXPECT_EQ(conn->getLastError(), c.lastError);
    }
}

class GateTest : public ConnectorFixture {};

TEST_F(GateTest, AnUnauthenticatedConnectorSendsNothingForAuthenticatedRequests) {
    // text is the log line expected from the call, and call wraps one authenticated method of the
    // connector.
    struct Case {
        std::string text;
        std::function<bool(NuvaroConnector&)> call;
    };
    // The lambdas capture out and entry by reference, so all cases share these two objects.
    RecordList out;
    Record entry;
    const std::vector<Case> cases{
        {"getServerStatus : Not authenticated. Cannot get server status",
         [&](NuvaroConnector& c) { return c.getServerStatus(out, true); }},
        {"Not authenticated. Cannot get File info", [&](NuvaroConnector& c) { return c.getFileInfo("/user1", entry); }},
        {"Not authenticated. Cannot get access details for path",
         [&](NuvaroConnector& c) { return c.getAccessDetailsForPath("/user1", out); }},
        {"Not authenticated. Cannot get favorites in list",
         [&](NuvaroConnector& c) { return c.getFavoritesInList("1", out); }},
        {"Not authenticated. Cannot get favorite lists",
         [&](NuvaroConnector& c) { return c.getAllFavoriteLists("1", out); }},
        {"Not authenticated. Cannot get plugin list", [&](NuvaroConnector& c) { return c.getInstalledPluginList(out); }},
    };
    // Each case uses a fresh, never authenticated connector: the call returns false, logs its text
    // and leaves getLastError empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CloudSyncTest::LogCapture log;
        auto conn = connector();
        EXPECT_FALSE(c.call(*conn));
        EXPECT_TRUE(log.contains(c.text)) << log.dump();
        EXPECT_EQ(conn->getLastError(), "");
    }
    // Checked once after the loop: none of the calls reached the server.
    EXPECT_TRUE(server.requests().empty());
}

class LastErrorTest : public ConnectorFixture {};

TEST_F(LastErrorTest, GetLastErrorReturnsTheTextOnceAndClearsTheClass) {
    // The login reply carries a refusal record whose message becomes the last error.
    server.addFault(TestFault::withBody(LOGIN, commandBody("0", "Invalid password")));
    auto conn = connector();
    ASSERT_FALSE(conn->Authenticate(true));
    EXPECT_EQ(conn->getLastError(), "Invalid password");
    // getLastError hands the text out once; a second read returns empty.
    EXPECT_EQ(conn->getLastError(), "");

    // A refused connection leaves text and exception class.
    auto refused = connector({{"url", "http://127.0.0.1:1"}});
    ASSERT_FALSE(refused->Authenticate(true));
    // The error class holds the exception's class name and is also read once.
    const std::string errorClass = refused->getLastErrorClass();
    EXPECT_NE(errorClass.find("ConnectionRefused"), std::string::npos) << errorClass;
    EXPECT_EQ(refused->getLastErrorClass(), "");
    // Reading the class does not clear the text.
    EXPECT_NE(refused->getLastError(), "");

    ASSERT_FALSE(refused->Authenticate(true));
    EXPECT_NE(refused->getLastError(), "");
    // The read of the text just before it cleared the class from the second failure, so the class
    // is empty here.
    EXPECT_EQ(refused->getLastErrorClass(), "");
}

TEST_F(LastErrorTest, AfterResetSessionLoginFailsWithTheEmptyConfigurationError) {
    auto conn = loggedIn();
    // resetSession drops the authentication and the server URI, so a later Authenticate fails
    // before sending anything.
    conn->resetSession();
    EXPECT_FALSE(conn->isAuthenticated());
    EXPECT_EQ(conn->getServerURI(), "");
    server.clearRequests();
    CloudSyncTest::LogCapture log;
    EXPECT_FALSE(conn->Authenticate(true));
    EXPECT_TRUE(log.contains("No configuration data loaded. Authentication cannot be performed")) << log.dump();
    EXPECT_TRUE(server.requests().empty());
}

class ExchangeFailureTest : public ConnectorFixture {};

// A bad server URL or a session that cannot be built fails the request with an
// error text; nothing is thrown to the caller.
TEST_F(ExchangeFailureTest, BadServerUrlFailsCleanlyWithAnErrorText) {
    // The URLs cover an empty string, an unclosed IPv6 bracket, a scheme without host, free text
    // and https to a closed port. Each must fail with an error text and no exception, and so must
    // the status request that follows.
    for (const char* url : {"", "http://[::1", "http://", "not a url", "https://127.0.0.1:1"}) {
        SCOPED_TRACE(std::string("url '") + url + "'");
        auto conn = connector({{"url", url}});
        bool result = true;
        EXPECT_NO_THROW(result = conn->Authenticate(true));
        EXPECT_FALSE(result);
        EXPECT_NE(conn->getLastError(), "");
        RecordList out;
        EXPECT_NO_THROW(result = conn->getServerStatus(out, false));
        EXPECT_FALSE(result);
    }
}

TEST_F(ExchangeFailureTest, TimeoutsAreBoundedByTheInjectableLimit) {
    auto conn = loggedIn();
    // The server holds the plugin reply for 3000 ms, while the limit is 0 seconds plus 300000
    // microseconds, that is 300 ms.
    server.addFault(TestFault::withDelay(PLUGINS, 3000));
    conn->setTimeoutLimit(Poco::Timespan(0, 300 * 1000));
    CloudSyncTest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    RecordList out{makeRecord({{"kept", "1"}})};
    EXPECT_FALSE(conn->getInstalledPluginList(out));
    // The 2500 ms bound lies below the server's delay, so passing it shows the 300 ms limit cut
    // the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(log.contains("getInstalledPluginList : Caught Exception ")) << log.dump();
    // out was filled with one record beforehand and still holds exactly it, so a failed request
    // leaves the caller's list untouched.
    ASSERT_EQ(out.size(), 1u);
}

TEST_F(ExchangeFailureTest, NonXmlAndCutOffRepliesFailWithoutRaising) {
    auto conn = loggedIn();
    for (const TestFault& fault :
         {TestFault::withBody(PLUGINS, "<html>Bad gateway"), TestFault::truncatedBody(PLUGINS, 20),
          TestFault::dropAfter(PLUGINS, 10)}) {
        server.clearFaults();
        server.addFault(fault);
        CloudSyncTest::LogCapture log;
        RecordList out;
        bool result = true;
        EXPECT_NO_THROW(result = conn->getInstalledPluginList(out));
        EXPECT_FALSE(result);
        EXPECT_TRUE(log.contains("getInstalledPluginList : Caught Exception ")) << log.dump();
    }
}

class ExchangeOptionsTest : public ConnectorFixture {
protected:
    // A cancel hook that refuses at one step, and counts the detaches.
    struct Hook : Nuvaro::RequestCancelHook {
        // refuseAttach and refuseSent make attach or sent return false, and detached counts the
        // detach calls.
        bool refuseAttach = false;
        bool refuseSent = false;
        int detached = 0;
        bool attach(Poco::Net::HTTPClientSession*) override { return !refuseAttach; }
        bool sent(Poco::Net::HTTPClientSession*) override { return !refuseSent; }
        void detach(Poco::Net::HTTPClientSession*) override { ++detached; }
    };

    // A GET spec for the plugin list that each exchange test starts from before setting its
    // options.
    static Nuvaro::RequestSpec pluginsSpec() { return Nuvaro::RequestSpec("exchange", "GET", PLUGINS); }
};

// A session set-up of the caller's replaces the connector's proxy: one that
// does nothing sends directly although the connector names a proxy, and one
// that gives the session a proxy is followed by a connector without one (the
// test server plays the proxy).
TEST_F(ExchangeOptionsTest, TheCallersSessionSetUpReplacesTheConnectorsProxy) {
    // The same proxy settings serve either as the connector's settings or as the record given to
    // the caller's session setup.
    const Settings proxy{{"httpproxyhost", "127.0.0.1"}, {"httpproxyport", std::to_string(server.port())}};
    struct Case {
        Settings connectorSettings;
        Record given;
        bool viaProxy;
    };
    // First case: the connector names the proxy but the setup applies an empty record, so the
    // request goes direct. Second case: the connector has no proxy and the setup applies one.
    for (const Case& c : {Case{proxy, Record(), false}, Case{{}, makeRecord(proxy), true}}) {
        SCOPED_TRACE(c.viaProxy);
        auto conn = loggedIn(c.connectorSettings);
        server.clearRequests();
        Nuvaro::RequestSpec spec = pluginsSpec();
        // ASSERT inside the lambda returns only from the lambda, so a failure is reported without
        // stopping the exchange.
        spec.setupSession = [&c](Poco::Net::HTTPClientSession& session) {
            std::string error;
            ASSERT_TRUE(Nuvaro::applyProxySettings(c.given, session, error)) << error;
        };
        Nuvaro::Reply reply;
        conn->exchange(spec, reply);
        EXPECT_TRUE(reply.parsed());
        // Only a proxied request names an absolute URL as its target, so its prefix tells whether
        // the proxy was used.
        EXPECT_EQ(lastRequest(PLUGINS).target.rfind("http://127.0.0.1:", 0) == 0, c.viaProxy)
            << lastRequest(PLUGINS).target;
    }
}

// A hook that refuses before the start sends nothing; one that refuses once
// the request is sent leaves the reply unread; the session is detached
// whenever it was attached.
TEST_F(ExchangeOptionsTest, TheCancelHookStopsTheExchangeWhereItRefuses) {
    struct Case {
        bool refuseAttach;
        bool refuseSent;
        Nuvaro::Reply::Outcome outcome;
        std::size_t requests;
        int detached;
    };
    auto conn = loggedIn();
    // Refusing at attach gives Canceled with no request and no detach; refusing at sent gives
    // Canceled after one request and one detach; no refusal parses the reply, again with one
    // request and one detach.
    for (const Case& c : {Case{true, false, Nuvaro::Reply::Outcome::Canceled, 0, 0},
                          Case{false, true, Nuvaro::Reply::Outcome::Canceled, 1, 1},
                          Case{false, false, Nuvaro::Reply::Outcome::Parsed, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.refuseAttach) + std::to_string(c.refuseSent));
        server.clearRequests();
        Hook hook;
        hook.refuseAttach = c.refuseAttach;
        hook.refuseSent = c.refuseSent;
        Nuvaro::RequestSpec spec = pluginsSpec();
        spec.cancelHook = &hook;
        Nuvaro::Reply reply;
        conn->exchange(spec, reply);
        EXPECT_EQ(reply.outcome, c.outcome);
        // The body is filled only when the reply was read and parsed.
        EXPECT_EQ(reply.body.empty(), c.outcome != Nuvaro::Reply::Outcome::Parsed);
        // The exchange may return before the server has recorded the request, so the test waits
        // for it up to the given limit.
        if (c.requests > 0)
            EXPECT_TRUE(server.waitForRequests(PLUGINS, c.requests, 5000));
        else
            EXPECT_TRUE(server.requests(PLUGINS).empty());
        EXPECT_EQ(hook.detached, c.detached);
    }
}

// The copy keeps the login (cookies, server) when the original logs out, so
// another thread can go on sending with it.
TEST_F(ExchangeOptionsTest, ACopyForRequestsKeepsTheLoginOfTheOriginal) {
    auto conn = loggedIn();
    // The copy must be independent: resetting the original below leaves the copy's cookies and
    // server untouched.
    std::unique_ptr<NuvaroConnector> copy = conn->copyForRequests();
    conn->resetSession();
    EXPECT_FALSE(conn->isAuthenticated());
    ASSERT_TRUE(copy->isAuthenticated());
    Nuvaro::Reply reply;
    copy->exchange(pluginsSpec(), reply);
    EXPECT_TRUE(reply.parsed());
    EXPECT_FALSE(lastRequest(PLUGINS).header("Cookie").empty());
    // The copy keeps the original's agent as well as its cookie.
    EXPECT_EQ(lastRequest(PLUGINS).header("User-Agent"), "Cloud Sync");
}

TEST(StreamFactoryTest, RegistrationIsOncePerProcessAndToleratesAnEarlierOne) {
    // If the connector has not registered its factories yet and nothing supports "http", one is
    // registered here, so the connector must tolerate a registration made before its own.
    if (!NuvaroConnector::streamFactoriesRegistered()) {
        // Someone else registered "http" first.
        if (!Poco::URIStreamOpener::defaultOpener().supportsScheme("http"))
            Poco::Net::HTTPStreamFactory::registerFactory();
    }
    std::unique_ptr<NuvaroConnector> first, second;
    // Two constructions in a row must not throw, so registering twice in one process does no harm.
    EXPECT_NO_THROW(first = std::make_unique<NuvaroConnector>(RecordList{}, true, "Cloud Sync"));
    EXPECT_NO_THROW(second = std::make_unique<NuvaroConnector>(RecordList{}, true, "Cloud Sync"));
    EXPECT_TRUE(NuvaroConnector::streamFactoriesRegistered());
    EXPECT_TRUE(Poco::URIStreamOpener::defaultOpener().supportsScheme("http"));
    // After construction both "http" and "ftp" are supported by the default opener.
    EXPECT_TRUE(Poco::URIStreamOpener::defaultOpener().supportsScheme("ftp"));
}
