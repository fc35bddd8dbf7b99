// The HTTP client against an in-process server on 127.0.0.1: what goes on the wire, what comes
// back, and how a request ends when its peer stalls, breaks off, or the caller stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "http/http.h"
#include "support/case_name.h"
#include "support/local_server.h"
#include "support/proxied_https.h"
#include "support/proxy_environment.h"
#include "support/raw_client.h"

namespace vellumark::http {
namespace {

using namespace std::chrono_literals;
using testing_support::LocalServer;

Request make(Method method, std::string url) {
  Request request;
  request.method = method;
  request.url = std::move(url);
  return request;
}

// What the server saw of the last request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
};

// A gate a handler waits at until the test opens it (or the fixture ends).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    reached_cv_.notify_all();
    open_cv_.wait(lock, [this] { return open_; });
  }
  void await_reached() {
    std::unique_lock lock(mutex_);
    reached_cv_.wait(lock, [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_cv_;
  std::condition_variable open_cv_;
  bool reached_ = false;
  bool open_ = false;
};

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(global_init().ok());
    auto record = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      seen_ = {request.method, request.target, request.body, request.headers};
      response.set_content(R"({"ok":true})", "application/json");
    };
    server_.server().Get("/echo", record);
    server_.server().Post("/echo", record);
    server_.server().Patch("/echo", record);
    server_.server().Delete("/echo", record);
    server_.server().Get(R"(/path/.*)", record);
    server_.server().Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "/echo");
    });
    server_.server().Get("/latin1", [](const httplib::Request&, httplib::Response& response) {
      response.status = 400;
      response.set_content("caf\xE9 \x80", "text/plain; charset=ISO-8859-1");
    });
    server_.server().Get("/sized", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::string(std::stoul(request.get_param_value("n")), 'x'), "text/plain");
    });
    // The head and a first piece of the body, then nothing until the gate opens.
    server_.server().Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("partial", 7);
          return true;
        }
        gate_.wait();
        sink.done();
        return true;
      });
    });
    server_.start();
  }

  void TearDown() override { gate_.open(); }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  LocalServer server_;
  Gate gate_;
  std::mutex mutex_;
  Seen seen_;  // GUARDED_BY(mutex_)
};

TEST_F(HttpClient, FormPostGoesOutWithItsType) {
  const FormField fields[] = {{"grant_type", "authorization_code"}, {"scope", "openid profile"}};
  Request request = make(Method::kPost, server_.url("/echo"));
  request.body = form_body(fields);
  Result<Response> response = send(request);
  ASSERT_TRUE(response.ok()) << response.error().chain();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("content-TYPE"), "application/json");
  EXPECT_EQ(response->text(), R"({"ok":true})");

  const Seen request_seen = seen();
  EXPECT_EQ(request_seen.method, "POST");
  EXPECT_EQ(request_seen.body, "grant_type=authorization_code&scope=openid+profile");
  EXPECT_EQ(request_seen.headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

struct MethodCase {
  const char* name;
  Method method;
  std::string body;  // empty: none
  const char* expected_method;
};

TEST_F(HttpClient, MethodsAndContentTypeOnlyWithABody) {
  const MethodCase kCases[] = {
      {"Get", Method::kGet, "", "GET"},
      {"PatchJson", Method::kPatch, R"({"version":1,"deletedAt":null})", "PATCH"},
      {"Delete", Method::kDelete, "", "DELETE"},
      {"PostJson", Method::kPost, R"({"id":"a"})", "POST"},
      // Large enough that libcurl would otherwise wait for "100 Continue" before sending it.
      {"PostLargeJsonWithoutExpect", Method::kPost, "[\"" + std::string(2 * 1024 * 1024, 'p') + "\"]", "POST"},
  };
  for (const MethodCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Request request = make(row.method, server_.url("/echo"));
    request.headers.push_back({"Authorization", "Bearer abc"});
    if (!row.body.empty()) request.body = json_body(row.body);
    Result<Response> response = send(request);
    ASSERT_TRUE(response.ok()) << response.error().chain();
    const Seen request_seen = seen();
    EXPECT_EQ(request_seen.method, row.expected_method);
    EXPECT_EQ(request_seen.headers.find("Authorization")->second, "Bearer abc");
    EXPECT_EQ(request_seen.headers.count("Expect"), 0u);
    EXPECT_EQ(request_seen.body, row.body);
    if (!row.body.empty()) {
      EXPECT_EQ(request_seen.headers.find("Content-Type")->second, "application/json");
    } else {
      EXPECT_EQ(request_seen.headers.count("Content-Type"), 0u);
    }
  }
}

TEST_F(HttpClient, RedirectIsAnAnswerNotFollowed) {
  Result<Response> response = send(make(Method::kGet, server_.url("/redirect")));
  ASSERT_TRUE(response.ok()) << response.error().chain();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), "/echo");
  EXPECT_EQ(seen().method, "") << "the redirect's target was never asked for";
}

TEST_F(HttpClient, ErrorBodyDecodedByItsCharset) {
  Result<Response> response = send(make(Method::kGet, server_.url("/latin1")));
  ASSERT_TRUE(response.ok()) << response.error().chain();
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->text(), "café €");
}

TEST_F(HttpClient, PathAsGivenOnlyWhenAsked) {
  Request request = make(Method::kGet, server_.url("/path/a/../b%2Fc"));
  ASSERT_TRUE(send(request).ok());
  EXPECT_EQ(seen().target, "/path/b%2Fc");
  request.path_as_is = true;
  ASSERT_TRUE(send(request).ok());
  EXPECT_EQ(seen().target, "/path/a/../b%2Fc");
}

TEST_F(HttpClient, BodyUpToItsLimitAndNotBeyond) {
  Request request = make(Method::kGet, server_.url("/sized?n=1000"));
  request.max_body_bytes = 1000;
  Result<Response> whole = send(request);
  ASSERT_TRUE(whole.ok()) << whole.error().chain();
  EXPECT_EQ(whole->body_error, std::nullopt);
  EXPECT_EQ(whole->body.size(), 1000u);

  request.url = server_.url("/sized?n=1001");
  Result<Response> cut = send(request);
  ASSERT_TRUE(cut.ok()) << cut.error().chain();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body_error, "body longer than 1000 bytes");
  EXPECT_EQ(cut->text(), std::nullopt);
}

TEST_F(HttpClient, TimeOutMidBodyKeepsTheStatus) {
  Request request = make(Method::kGet, server_.url("/stall"));
  request.total_timeout = 300ms;
  Result<Response> response = send(request);
  ASSERT_TRUE(response.ok()) << response.error().chain();
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body_error, std::nullopt);
  EXPECT_EQ(response->text(), std::nullopt);
}

TEST_F(HttpClient, StopTokenEndsAStalledBodyAtOnce) {
  std::stop_source stop;
  Request request = make(Method::kGet, server_.url("/stall"));
  // Only a safety net: the stop must end the call long before this.
  request.total_timeout = 120s;
  std::thread stopper([&] {
    gate_.await_reached();
    stop.request_stop();
  });
  Result<Response> response = send(request, stop.get_token());
  stopper.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "request cancelled");
}

TEST_F(HttpClient, StopRaisedBeforeSendingSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  Result<Response> response = send(make(Method::kGet, server_.url("/echo")), stop.get_token());
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "request cancelled");
  EXPECT_EQ(seen().method, "");
}

struct SendFailure {
  const char* name;
  std::string url;
  std::vector<Header> headers;
  const char* message = nullptr;  // where the text is ours, not libcurl's
};

TEST(HttpSend, FailsWithoutAResponseHead) {
  ASSERT_TRUE(global_init().ok());
  testing_support::IdlePort bound_only(false);
  testing_support::IdlePort never_answers(true);
  const SendFailure kCases[] = {
      {"ClosedPort", bound_only.url(), {}},
      {"NoAnswer", never_answers.url(), {}},
      {"NotAUrl", "not a url", {}},
      {"FileScheme", "file:///etc/passwd", {}},
      {"HeaderWithLineBreak", never_answers.url(), {{"X-Token", "a\r\nX-Injected: 1"}}, "invalid header X-Token"},
  };
  for (const SendFailure& row : kCases) {
    SCOPED_TRACE(row.name);
    Request request = make(Method::kGet, row.url);
    request.headers = row.headers;
    request.total_timeout = 200ms;
    Result<Response> response = send(request);
    ASSERT_FALSE(response.ok());
    if (row.message != nullptr) {
      EXPECT_EQ(response.error().message(), row.message);
    }
  }
}

// --- Through an HTTPS proxy ---

struct ProxyCase {
  const char* name;
  testing_support::ProxyMode proxy;
  const char* path;
  const char* expected;  // "{status} {Content-Type} {body}", or "send failure"
};

// What a send came to, on its first line; libcurl's reason for a failure on the next.
std::string outcome(const Result<Response>& response) {
  if (!response.ok()) return "send failure\n" + response.error().chain();
  std::string text = std::to_string(response->status) + " " +
                     std::string(response->header("Content-Type").value_or("-")) + " " + response->body;
  if (response->header("Proxy-Agent")) text += " [with the proxy's header]";
  if (response->body_error) text += " [body cut off: " + *response->body_error + "]";
  return text;
}

// The proxy's answer to CONNECT is not the server's: the status and head are those of the answer
// that came through the tunnel, and a tunnel that never carried one is a failed send.
TEST(HttpSendThroughProxy, ReadsTheServersAnswerOrFails) {
  ASSERT_TRUE(global_init().ok());
  LocalServer server;
  server.server().Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_content("answer " + request.matches[1].str(), "text/plain");
  });
  server.start();
  testing_support::ProxiedHttps https(server.port());
  using enum testing_support::ProxyMode;
  const ProxyCase kCases[] = {
      {"Ok", tunnel, "/status/200", "200 text/plain answer 200"},
      {"Unauthorized", tunnel, "/status/401", "401 text/plain answer 401"},
      {"NotFound", tunnel, "/status/404", "404 text/plain answer 404"},
      {"Conflict", tunnel, "/status/409", "409 text/plain answer 409"},
      {"ProxyClosesWithoutAnswering", close_at_once, "/status/200", "send failure"},
      {"ProxyRefusesTheTunnel", refuse, "/status/200", "send failure"},
      {"ProxyClosesBeforeTls", close_after_established, "/status/200", "send failure"},
  };
  for (const ProxyCase& row : kCases) {
    SCOPED_TRACE(row.name);
    https.set_proxy(row.proxy);
    Request request = make(Method::kGet, https.url(row.path));
    request.total_timeout = 30s;  // only so that a hang fails the row
    Result<std::string> got = https.run([&] { return outcome(send(request)); });
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(got->substr(0, got->find('\n')), row.expected) << *got;
  }
  const std::string connect = "CONNECT proxied.test:" + std::to_string(https.port()) + " HTTP/1.1";
  EXPECT_EQ(https.proxy_requests(), std::vector<std::string>(std::size(kCases), connect))
      << "every request went through the proxy";
}

// --- Never through a proxy to this machine ---

struct LoopbackCase {
  const char* name;
  const char* host;            // as written in the URL
  const char* server_address;  // where the server listens
  VELLUMARK_PRINT_AS_NAME(LoopbackCase)
};

class ToThisMachine : public testing::TestWithParam<LoopbackCase> {};

// A proxy would read the request, bearer token and all (in the clear over plain http), and reach
// its own loopback, not ours: under each variable that names a proxy for the request's scheme, the
// request reaches the server directly and the proxy sees nothing. Plain http goes under http_proxy,
// all_proxy and HTTP_PROXY, https under https_proxy (from a child that trusts the test's CA). libcurl
// never reads upper-case HTTP_PROXY (a CGI server sets it from a request's Proxy header), so that
// leg passes with or without the rule: it guards only against a libcurl that would read it.
// The host is this machine for the rule on secrets too: plain http to it is allowed.
TEST_P(ToThisMachine, RequestNeverGoesThroughAProxy) {
  ASSERT_TRUE(global_init().ok());
  const LoopbackCase& row = GetParam();
  std::atomic<int> reached = 0;
  LocalServer server(row.server_address);
  server.server().Get("/direct", [&reached](const httplib::Request&, httplib::Response& response) {
    ++reached;
    response.set_content("direct", "text/plain");
  });
  server.start();
  if (server.port() < 0) GTEST_SKIP() << "this machine has no " << row.server_address << " to listen on";
  testing_support::ProxiedHttps https(server.port(), row.server_address);
  const std::string plain_url = "http://" + std::string(row.host) + ":" + std::to_string(server.port()) + "/direct";
  EXPECT_TRUE(check_private_destination(plain_url).ok()) << check_private_destination(plain_url).error().chain();
  // What the proxy has read since the last call.
  auto proxied = [&https, seen = size_t{0}]() mutable {
    std::vector<std::string> all = https.proxy_requests();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  };

  constexpr const char* kPlainProxyVariables[] = {"http_proxy", "all_proxy", "HTTP_PROXY"};
  for (const char* variable : kPlainProxyVariables) {
    SCOPED_TRACE(variable);
    const testing_support::ProxyEnvironment environment(variable, https.proxy_url());
    Request request = make(Method::kGet, plain_url);
    request.headers.push_back({"Authorization", "Bearer secret"});
    request.total_timeout = 30s;  // only so that a hang fails the row
    EXPECT_EQ(outcome(send(request)), "200 text/plain direct");
    EXPECT_EQ(proxied(), std::vector<std::string>{}) << "what the proxy read";
  }
  {
    SCOPED_TRACE("https_proxy");
    Request request = make(Method::kGet, https.loopback_url(row.host, "/direct"));
    request.headers.push_back({"Authorization", "Bearer secret"});
    request.total_timeout = 30s;
    Result<std::string> got = https.run([&] { return outcome(send(request)); });
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, "200 text/plain direct");
    EXPECT_EQ(proxied(), std::vector<std::string>{}) << "what the proxy read";
  }
  EXPECT_EQ(reached, static_cast<int>(std::size(kPlainProxyVariables)) + 1);
}

// What libcurl connects to the loopback without asking the system's resolver: "localhost" and
// every name under it in any case, every form of 127.0.0.0/8, the unspecified addresses (as a
// development server prints its address), and IPv4-mapped IPv6.
const LoopbackCase kLoopbacks[] = {
    {"Ipv4", "127.0.0.1", "127.0.0.1"},
    {"Ipv4ElsewhereInItsBlock", "127.0.0.2", "127.0.0.2"},
    {"Localhost", "localhost", "127.0.0.1"},
    {"LocalhostInCapitals", "LOCALHOST", "127.0.0.1"},
    {"NameUnderLocalhost", "app.localhost", "127.0.0.1"},
    {"NameUnderLocalhostInCapitals", "App.LOCALHOST", "127.0.0.1"},
    {"Ipv4Unspecified", "0.0.0.0", "127.0.0.1"},
    {"Ipv4UnspecifiedShort", "0", "127.0.0.1"},
    {"Ipv6", "[::1]", "::1"},
    {"Ipv6Unspecified", "[::]", "::1"},
    {"Ipv4MappedIpv6", "[::ffff:127.0.0.1]", "127.0.0.1"},
};
INSTANTIATE_TEST_SUITE_P(Hosts, ToThisMachine, testing::ValuesIn(kLoopbacks), testing_support::CaseName());

// Near those, but not this machine, or not for certain: the system's resolver answers names with a
// final dot, and only the exact unspecified address means the loopback.
TEST(HttpDestination, PlainHttpElsewhereIsRefusedWithItsHost) {
  const char* kHosts[] = {
      "localhost.", "app.localhost.",    "localhost.example.com", "xlocalhost",       "0.0.0.1",
      "[::2]",      "[::ffff:10.0.0.1]", "[::127.0.0.1]",         "[::ffff:0.0.0.1]",
  };
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    const Status allowed = check_private_destination("http://" + std::string(host) + ":3000/api");
    ASSERT_FALSE(allowed.ok());
    EXPECT_EQ(allowed.error().chain(), "plain http goes to " + std::string(host) + ", not to this machine");
  }
}

// Over https too, with https_proxy set: this machine is reached directly, while the same server
// under a name of the wider network is reached through the proxy.
TEST(HttpSendThroughProxy, HttpsToThisMachineGoesDirect) {
  ASSERT_TRUE(global_init().ok());
  LocalServer server;
  server.server().Get("/where", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("answered", "text/plain");
  });
  server.start();
  testing_support::ProxiedHttps https(server.port());
  const std::string kUrls[] = {https.loopback_url("127.0.0.1", "/where"), https.loopback_url("localhost", "/where"),
                               https.url("/where")};
  for (const std::string& url : kUrls) {
    SCOPED_TRACE(url);
    Request request = make(Method::kGet, url);
    request.total_timeout = 30s;
    Result<std::string> got = https.run([&] { return outcome(send(request)); });
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, "200 text/plain answered");
  }
  const std::string connect = "CONNECT proxied.test:" + std::to_string(https.port()) + " HTTP/1.1";
  EXPECT_EQ(https.proxy_requests(), std::vector<std::string>{connect}) << "only the last went through the proxy";
}

struct FormCase {
  const char* name;
  std::vector<FormField> fields;
  const char* bytes;
};

TEST(HttpBody, FormSerialisedAsTheUrlStandardSays) {
  const FormCase kCases[] = {
      {"Empty", {}, ""},
      {"KeptBytes", {{"a", "AZaz09*-._"}}, "a=AZaz09*-._"},
      {"SpaceIsPlus", {{"scope", "openid profile"}}, "scope=openid+profile"},
      {"Reserved", {{"r", "api://x/Notes.Read ~+&="}}, "r=api%3A%2F%2Fx%2FNotes.Read+%7E%2B%26%3D"},
      {"NonAscii", {{"n\xC3\xA9", "\xC3\xA9"}}, "n%C3%A9=%C3%A9"},
      {"EmptyValueAndOrder", {{"b", ""}, {"a", "1"}}, "b=&a=1"},
  };
  for (const FormCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Body body = form_body(row.fields);
    EXPECT_EQ(body.bytes, row.bytes);
    EXPECT_EQ(body.content_type, "application/x-www-form-urlencoded");
  }
}

struct TextCase {
  const char* name;
  std::string bytes;
  const char* content_type;
  const char* text;
};

TEST(HttpText, DecodedByCharsetOrByteOrderMark) {
  const TextCase kCases[] = {
      {"NoCharsetIsUtf8", "caf\xC3\xA9", "text/plain", "café"},
      {"NoContentType", "caf\xC3\xA9", "", "café"},
      {"Latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
      {"Latin1IsWindows1252", "\x80\x93", "text/plain;charset=latin1", "€“"},
      {"QuotedLabel", std::string("\x00\x41", 2), R"(text/plain; Charset="UTF-16BE")", "A"},
      {"UnknownCharsetIsUtf8", "caf\xC3\xA9", "text/plain; charset=klingon", "café"},
      {"BomDecidesOverCharset",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "text/plain; charset=iso-8859-1", "café"},
      {"Utf16LeBom", std::string("\xFF\xFE\x41\x00\x3D\xD8\x00\xDE", 8), "text/plain", "A😀"},
      {"Utf16BeBom", std::string("\xFE\xFF\x00\x41", 4), "text/plain", "A"},
      {"LoneSurrogateAndOddByte", std::string("\x00\xD8\x41\x00\x42", 5), "text/plain; charset=utf-16le",
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD"},
      {"TruncatedSequenceIsOneReplacement", "a\xE2\x82", "text/plain", "a\xEF\xBF\xBD"},
      {"EachBadByteReplaced", "\xF0\x80z", "text/plain", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"Surrogate", "\xED\xA0\x80", "text/plain", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const TextCase& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_text(row.bytes, row.content_type), row.text);
  }
}

}  // namespace
}  // namespace vellumark::http
