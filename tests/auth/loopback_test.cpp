// The wait for the browser's redirect, fed raw TCP requests: each is checked for the bytes it gets
// back and for what the wait makes of it.
#include "auth/loopback.h"

#include <gtest/gtest.h>

#include <future>

#include "support/raw_client.h"

namespace vellumark::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSuccessBody = "<h2>Vellumark is connected.</h2><p>You can close this window.</p>";
constexpr std::string_view kFailureBody =
    "<h2>Vellumark could not sign in.</h2><p>Return to the app and try again.</p>";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string page(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

using Client = testing_support::RawClient;

// A wait running on its own thread for a session on a port the system picked.
class Wait {
 public:
  explicit Wait(CallbackLimits limits = {}) {
    Result<LoopbackListener> listener = LoopbackListener::bind(0);
    EXPECT_TRUE(listener.ok());
    port_ = listener->port();
    PkceSession session{"the-verifier", "http://127.0.0.1:" + std::to_string(port_) + "/auth/callback", "the-state",
                        std::move(listener).value()};
    outcome_ =
        std::async(std::launch::async, [session = std::move(session), stop = stop_.get_token(), limits]() mutable {
          return await_oauth_callback(std::move(session), stop, limits);
        });
  }
  ~Wait() {
    stop_.request_stop();
    if (outcome_.valid()) outcome_.wait();
  }

  uint16_t port() const { return port_; }
  void stop() { stop_.request_stop(); }
  Result<AuthorizationCode> outcome() { return outcome_.get(); }

 private:
  uint16_t port_ = 0;
  std::stop_source stop_;
  std::future<Result<AuthorizationCode>> outcome_;
};

std::string request(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

struct CallbackCase {
  const char* name;
  std::string target;
  std::string_view body;
  const char* code;   // nullptr: the wait fails
  const char* error;  // with this
};

TEST(Loopback, TheCallbackDecides) {
  const CallbackCase kCases[] = {
      {"Code", "/auth/callback?code=abc&state=the-state", kSuccessBody, "abc", nullptr},
      {"StateFirst", "/auth/callback?state=the-state&session_state=x&code=abc", kSuccessBody, "abc", nullptr},
      {"EncodedCode", "/auth/callback?code=a%2Fb+c&state=the-state", kSuccessBody, "a/b c", nullptr},
      {"EmptyCode", "/auth/callback?code=&state=the-state", kSuccessBody, "", nullptr},
      {"BareCode", "/auth/callback?code&state=the-state", kSuccessBody, "", nullptr},
      {"RepeatedCode", "/auth/callback?code=first&code=second&state=the-state", kSuccessBody, "first", nullptr},
      {"Refused", "/auth/callback?error=access_denied&error_description=The+user+declined&state=the-state",
       kFailureBody, nullptr, "Microsoft sign-in failed: access_denied"},
      {"ErrorAndCode", "/auth/callback?code=abc&error=server_error&state=the-state", kFailureBody, nullptr,
       "Microsoft sign-in failed: server_error"},
      {"CapitalName", "/auth/callback?CODE=abc&state=the-state", kFailureBody, nullptr,
       "Authorization code missing from callback"},
  };
  for (const CallbackCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Wait wait;
    Client browser(wait.port());
    browser.send_text(request(row.target));
    EXPECT_EQ(browser.answer(), page(row.body));
    Result<AuthorizationCode> outcome = wait.outcome();
    if (row.code != nullptr) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(outcome->code, row.code);
      EXPECT_EQ(outcome->code_verifier, "the-verifier");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), row.error);
    }
  }
}

struct StrayCase {
  const char* name;
  std::string bytes;
};

TEST(Loopback, StrayRequestsGet400AndTheWaitGoesOn) {
  Wait wait;
  const std::string port = std::to_string(wait.port());
  const StrayCase kCases[] = {
      {"WrongPath", request("/elsewhere?code=x&state=the-state")},
      {"PathPrefix", request("/auth/callback/x?code=x&state=the-state")},
      {"WrongState", request("/auth/callback?code=x&state=another")},
      {"MissingState", request("/auth/callback?code=x")},
      {"OnlySecondStateMatches", request("/auth/callback?code=x&state=bad&state=the-state")},
      {"Post", "POST /auth/callback?code=x&state=the-state HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"AbsoluteForm", request("http://127.0.0.1:" + port + "/auth/callback?code=x&state=the-state")},
      {"MethodOnly", "GET\r\n\r\n"},
      {"EmptyLine", "\r\n"},
  };
  for (const StrayCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Client stray(wait.port());
    stray.send_text(row.bytes);
    stray.finish_sending();
    EXPECT_EQ(stray.answer(), kBadRequest);
  }
  Client browser(wait.port());
  browser.send_text(request("/auth/callback?code=abc&state=the-state"));
  EXPECT_EQ(browser.answer(), page(kSuccessBody));
  ASSERT_TRUE(wait.outcome().ok());
}

TEST(Loopback, RequestLineInPiecesOrEndedByABareLineFeed) {
  {
    Wait wait;
    Client browser(wait.port());
    browser.send_text("GET /auth/call");
    browser.send_text("back?code=abc&state=the-state HTTP/1.1\r\n\r\n");
    EXPECT_EQ(browser.answer(), page(kSuccessBody));
    EXPECT_EQ(wait.outcome()->code, "abc");
  }
  {
    Wait wait;
    Client browser(wait.port());
    browser.send_text("GET /auth/callback?code=abc&state=the-state HTTP/1.1\n\n");
    EXPECT_EQ(browser.answer(), page(kSuccessBody));
    EXPECT_EQ(wait.outcome()->code, "abc");
  }
}

TEST(Loopback, SilentConnectionsHoldUpNobody) {
  Wait wait(CallbackLimits{200ms, 8192});
  Client idle(wait.port());
  Client silent(wait.port());
  EXPECT_EQ(silent.answer(), "") << "closed unanswered once its time is up";

  // An idle connection that is still within its time does not hold up another either.
  Client browser(wait.port());
  browser.send_text(request("/auth/callback?code=abc&state=the-state"));
  EXPECT_EQ(browser.answer(), page(kSuccessBody));
  EXPECT_EQ(wait.outcome()->code, "abc");
}

TEST(Loopback, RequestLineBeyondItsLimitIsStray) {
  Wait wait(CallbackLimits{10s, 64});
  Client stray(wait.port());
  stray.send_text(request("/auth/callback?code=abc&state=the-state&padding=" + std::string(100, 'p')));
  EXPECT_EQ(stray.answer(), kBadRequest);
  wait.stop();
  EXPECT_EQ(wait.outcome().error().message(), kSignInCancelled);
}

TEST(Loopback, CancelledWaitFreesThePort) {
  Wait wait;
  const uint16_t port = wait.port();
  Result<LoopbackListener> second = LoopbackListener::bind(port);
  ASSERT_FALSE(second.ok()) << "the port is held while the wait runs";
  EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");

  wait.stop();
  EXPECT_EQ(wait.outcome().error().message(), kSignInCancelled);
  EXPECT_TRUE(LoopbackListener::bind(port).ok());
}

}  // namespace
}  // namespace vellumark::auth
