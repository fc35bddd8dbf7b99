// The four sign-in commands over a real store, the real keyring and a fake token endpoint, with
// raw requests playing the browser.
#include "commands/auth.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "auth/sign_in_fixture.h"
#include "base/percent_encoding.h"
#include "commands/sync.h"
#include "log/testing.h"
#include "support/case_name.h"
#include "support/raw_client.h"

namespace vellumark::commands {
namespace {

using auth::AuthTokens;
using nlohmann::json;
using testing_support::get_raw;
using testing_support::OtherIpv6Listener;
using Over = testing_support::RawClient::Loopback;

constexpr std::string_view kSuccessPage = "<h2>Vellumark is connected.</h2>";
constexpr std::string_view kFailurePage = "<h2>Vellumark could not sign in.</h2>";

// A port free on both loopbacks.
uint16_t free_port() {
  auto listener = auth::LoopbackListener::bind(0, auth::LoopbackAddresses::kIpv4AndIpv6);
  EXPECT_TRUE(listener.ok());
  return listener->port();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What the page receives from a start.
struct Started {
  std::string url;
  std::string state;
};

class SignInCommands : public auth::SignInTest {
 protected:
  void SetUp() override {
    auth::SignInTest::SetUp();
    port_ = free_port();
  }

  // The settings with the redirect on this test's port, or `redirect` with "{p}" as that port.
  SignInSources sources(const std::string& redirect = "http://localhost:{p}/auth/callback") {
    auth::AuthConfig with = config();
    with.redirect_uri = replace_all(redirect, "{p}", std::to_string(port_));
    return {[with] { return Result<auth::AuthConfig>(with); }, auth::system_random()};
  }

  Result<Started> start(const SignInSources& from) {
    auto answer = start_auth_flow(slot_, from);
    if (!answer.ok()) return std::move(answer).error();
    const json value = json::parse(*answer);
    EXPECT_EQ(value.size(), 1u);
    const std::string url = value.at("authorization_url");
    std::smatch state;
    EXPECT_TRUE(std::regex_search(url, state, std::regex("&state=([A-Za-z0-9_-]{43})$"))) << url;
    return Started{url, state[1]};
  }
  Started start() {
    Result<Started> started = start(sources());
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? *started : Started{};
  }

  std::future<Result<std::string>> complete(auth::AuthManager& auth) {
    return std::async(std::launch::async, [this, &auth] { return complete_auth_flow(slot_, db(), auth); });
  }

  // The browser coming back with `query` after the callback path.
  std::string browse(const std::string& query, Over over = Over::kIpv4) {
    return get_raw(port_, "/auth/callback?" + query, over);
  }
  // Whether nothing listens at the port on either loopback.
  bool port_free() const { return auth::LoopbackListener::bind(port_, auth::LoopbackAddresses::kIpv4AndIpv6).ok(); }

  // A whole sign-in as `name`; the page's answer.
  Result<std::string> sign_in(auth::AuthManager& auth, const std::string& name, json extra = json::object()) {
    endpoint_.answer(fakes::TokenEndpoint::tokens("access-" + name, "refresh-" + name, claims(name, extra)));
    const Started started = start();
    auto done = complete(auth);
    EXPECT_NE(browse("code=c&state=" + started.state).find(kSuccessPage), std::string::npos);
    return done.get();
  }

  std::string identity_json(const std::string& name, const char* email = nullptr) {
    return auth::write_identity(
        {tid(), oid(name), email ? std::optional<std::string>(email) : std::nullopt, std::nullopt});
  }

  // Another handle on the test's notes.db, as a second program opens it.
  db::Database open_again() {
    auto opened = db::open_database(db().path());
    EXPECT_TRUE(opened.ok()) << opened.error().chain();
    return std::move(opened).value();
  }

  auth::PkceSlot slot_;
  uint16_t port_ = 0;
};

struct RedirectCase {
  const char* name;
  std::string redirect;
  const char* error;                  // nullptr: started
  std::string session_redirect = {};  // what the listener resolves against
};

TEST_F(SignInCommands, StartChecksTheRedirect) {
  const RedirectCase kCases[] = {
      {"UpperCaseHost", "http://LOCALHOST:{p}/auth/callback", nullptr, "/auth/callback"},
      {"ShortIpv4", "http://127.1:{p}/cb", nullptr, "/cb"},
      {"NoPath", "http://localhost:{p}", nullptr, "/"},
      {"Ipv6Loopback", "http://[::1]:{p}/cb", "OAuth redirect must use localhost or 127.0.0.1"},
      {"TrailingDot", "http://localhost.:{p}/cb", "OAuth redirect must use localhost or 127.0.0.1"},
      {"OtherHost", "http://example.com:{p}/cb", "OAuth redirect must use localhost or 127.0.0.1"},
      {"NoHost", "myapp:cb", "OAuth redirect must use localhost or 127.0.0.1"},
      {"Https", "https://localhost:{p}/cb", "OAuth redirect URI must use http"},
      {"OtherSchemeWithPort", "myapp://localhost:{p}/cb", "OAuth redirect URI must use http"},
      {"PortZero", "http://localhost:0/cb", "OAuth redirect URI must not use port 0"},
      {"NotAUrl", "localhost/cb", "Invalid redirect URI: relative URL without a base"},
      {"PortTooLarge", "http://localhost:65536/cb", "Invalid redirect URI: invalid port number"},
  };
  for (const RedirectCase& row : kCases) {
    SCOPED_TRACE(row.name);
    const SignInSources from = sources(row.redirect);
    Result<Started> started = start(from);
    if (row.error != nullptr) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message(), row.error);
      EXPECT_TRUE(port_free()) << "nothing was bound";
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error().message();
    // The URL carries the redirect exactly as configured.
    EXPECT_NE(started->url.find("&redirect_uri=" + percent_encode(from.load_config()->redirect_uri) + "&"),
              std::string::npos);
    EXPECT_FALSE(auth::LoopbackListener::bind(port_).ok()) << "the listener holds the port";
    // The browser's request is resolved against the parsed form.
    auto done = std::async(std::launch::async, [this] { return complete_auth_flow(slot_, db(), *manager()); });
    const std::string answer = get_raw(port_, row.session_redirect + "?error=access_denied&state=" + started->state);
    EXPECT_NE(answer.find(kFailurePage), std::string::npos) << answer;
    EXPECT_EQ(done.get().error().message(), "Microsoft sign-in failed: access_denied");
  }
}

// The default redirect names localhost, which a browser may try on [::1] first: the start listens
// there too, so that nobody else can, and a callback over either loopback completes the sign-in.
TEST_F(SignInCommands, LocalhostRedirectListensOnBothLoopbacks) {
  auto auth = manager();
  for (const Over over : {Over::kIpv6, Over::kIpv4}) {
    SCOPED_TRACE(over == Over::kIpv6 ? "[::1]" : "127.0.0.1");
    endpoint_.answer(fakes::TokenEndpoint::tokens("a", "r", claims("user")));
    const Started started = start();
    EXPECT_FALSE(auth::LoopbackListener::bind(port_).ok()) << "127.0.0.1 is held";
    EXPECT_FALSE(OtherIpv6Listener(port_).holds()) << "[::1] is held";
    std::stop_source ending;  // so that a callback that never arrives fails the test instead of hanging it
    auto done =
        std::async(std::launch::async, [&] { return complete_auth_flow(slot_, db(), *auth, ending.get_token()); });
    const std::string page = browse("code=c&state=" + started.state, over);
    if (page.find(kSuccessPage) == std::string::npos) {
      ADD_FAILURE() << "the browser got: " << page;
      ending.request_stop();
    }
    Result<std::string> answer = done.get();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_TRUE(port_free());
  }
}

// Another local user listening on [::1] at the port would get the browser's callback to
// localhost: the start fails as for a port taken on 127.0.0.1, and binds nothing. A redirect to
// 127.0.0.1 does not need [::1].
TEST_F(SignInCommands, PortTakenOnIpv6RefusesALocalhostStart) {
  {
    const OtherIpv6Listener other(port_);
    ASSERT_TRUE(other.holds());
    Result<Started> refused = start(sources());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Cannot listen for OAuth callback on port " + std::to_string(port_) +
                                             ": Address already in use (os error 98)");
    EXPECT_TRUE(auth::LoopbackListener::bind(port_).ok()) << "127.0.0.1 was let go";

    Result<Started> started = start(sources("http://127.0.0.1:{p}/auth/callback"));
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  EXPECT_TRUE(OtherIpv6Listener(port_).holds()) << "a start for 127.0.0.1 leaves [::1] alone";
  EXPECT_FALSE(auth::LoopbackListener::bind(port_).ok()) << "and holds 127.0.0.1";
}

TEST_F(SignInCommands, StartRefusesSettingsItCannotUse) {
  SignInSources broken{[] { return Result<auth::AuthConfig>(Error("VITE_ENTRA_CLIENT_ID is not configured")); },
                       auth::system_random()};
  EXPECT_EQ(start(broken).error().message(), "VITE_ENTRA_CLIENT_ID is not configured");

  for (const char* authority : {"http://login.example.com/common", "ftp://127.0.0.1/x", "login.example.com"}) {
    SCOPED_TRACE(authority);
    SignInSources from = sources();
    auth::AuthConfig with = *from.load_config();
    with.authority = authority;
    from.load_config = [with] { return Result<auth::AuthConfig>(with); };
    EXPECT_EQ(start(from).error().message(), "OAuth authority must use https");
  }
  SignInSources no_randomness = sources();
  no_randomness.random = [](std::span<unsigned char>) { return false; };
  EXPECT_EQ(start(no_randomness).error().message(), "Failed to generate a secure random value");
  EXPECT_TRUE(port_free()) << "nothing was bound";
}

TEST_F(SignInCommands, NewStartReplacesAPendingAttempt) {
  const Started first = start();
  const Started second = start();
  EXPECT_NE(first.state, second.state);
  auto auth = manager();
  auto done = complete(*auth);
  EXPECT_EQ(browse("code=c&state=" + first.state).find("HTTP/1.1 400 Bad Request"), 0u)
      << "the first attempt's state no longer counts";
  EXPECT_NE(browse("error=access_denied&state=" + second.state).find(kFailurePage), std::string::npos);
  EXPECT_EQ(done.get().error().message(), "Microsoft sign-in failed: access_denied");
}

TEST_F(SignInCommands, NewStartCancelsAWaitingCompletion) {
  start();
  auto auth = manager();
  auto abandoned = complete(*auth);
  // Only a running wait answers a stray request: the completion is waiting now.
  EXPECT_EQ(browse("state=wrong").find("HTTP/1.1 400 Bad Request"), 0u);
  const Started second = start();
  EXPECT_EQ(abandoned.get().error().message(), "Sign-in cancelled: a new sign-in was started");

  endpoint_.answer(fakes::TokenEndpoint::tokens("a", "r", claims("user")));
  auto done = complete(*auth);
  EXPECT_NE(browse("code=c&state=" + second.state).find(kSuccessPage), std::string::npos);
  ASSERT_TRUE(done.get().ok());
  key("user");

  // A start after a finished attempt binds again; a completion without a start has nothing to take.
  EXPECT_EQ(complete_auth_flow(slot_, db(), *auth).error().message(), "No active authentication flow");
  start();
}

TEST_F(SignInCommands, ProgramEndEndsTheWait) {
  start();
  auto auth = manager();
  std::stop_source ending;
  auto waiting =
      std::async(std::launch::async, [&] { return complete_auth_flow(slot_, db(), *auth, ending.get_token()); });
  EXPECT_EQ(browse("state=wrong").find("HTTP/1.1 400 Bad Request"), 0u) << "the wait is running";
  ending.request_stop();
  EXPECT_FALSE(waiting.get().ok());
  EXPECT_TRUE(port_free()) << "the listener is closed";
}

TEST_F(SignInCommands, StartsAtTheSameTimeBothSucceed) {
  auto one = std::async(std::launch::async, [this] { return start_auth_flow(slot_, sources()); });
  auto two = std::async(std::launch::async, [this] { return start_auth_flow(slot_, sources()); });
  EXPECT_TRUE(one.get().ok());
  EXPECT_TRUE(two.get().ok());
  EXPECT_FALSE(auth::LoopbackListener::bind(port_).ok()) << "the later one's listener holds the port";
}

TEST_F(SignInCommands, CompleteSignsIn) {
  auto auth = manager();
  Result<std::string> answer = sign_in(*auth, "user", {{"email", "z@example.com"}});
  const std::string user = key("user");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, R"({"identity":)" + identity_json("user", "z@example.com") + "}");
  EXPECT_EQ(stored(user)->access_token, "access-user");
  EXPECT_EQ(identity_key(), user);
  EXPECT_EQ(*get_auth_state(db(), *auth), R"({"is_authenticated":true,"identity":)" +
                                              identity_json("user", "z@example.com") + R"(,"last_token_refresh":)" +
                                              std::to_string(kNow + 3600) + "}");
  EXPECT_EQ(endpoint_.seen().size(), 1u);
}

TEST_F(SignInCommands, CompleteFailuresChangeNothing) {
  struct Row {
    const char* name;
    std::string query;  // the browser's, with the state appended
    fakes::TokenEndpoint::Answer answer;
    const char* error;
    size_t requests;  // to the token endpoint
  };
  const Row kRows[] = {
      {"Refused", "error=access_denied&error_description=declined", {}, "Microsoft sign-in failed: access_denied", 0},
      {"NoCode", "session_state=x", {}, "Authorization code missing from callback", 0},
      {"TokenEndpointRefuses",
       "code=c",
       {400, R"({"error":"invalid_grant"})"},
       R"(Token request failed: {"error":"invalid_grant"})",
       1},
      {"NoIdToken",
       "code=c",
       {200, R"({"access_token":"a","refresh_token":"r","expires_in":1})"},
       "ID token not returned in initial auth",
       1},
  };
  const std::string user = key("user");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const size_t before = endpoint_.seen().size();
    endpoint_.answer(row.answer);
    auto auth = manager();
    const Started started = start();
    auto done = complete(*auth);
    browse(row.query + "&state=" + started.state);
    EXPECT_EQ(done.get().error().message(), row.error);
    EXPECT_EQ(endpoint_.seen().size() - before, row.requests);
    EXPECT_EQ(stored(user), std::nullopt);
    EXPECT_EQ(identity_key(), std::nullopt);
    EXPECT_FALSE(auth->snapshot_auth_state().is_authenticated);
    EXPECT_EQ(complete_auth_flow(slot_, db(), *auth).error().message(), "No active authentication flow")
        << "a used attempt cannot be completed again";
  }
}

TEST_F(SignInCommands, UnreachableTokenEndpoint) {
  SignInSources from = sources();
  auth::AuthConfig with = config();
  with.authority = "http://127.0.0.1:" + std::to_string(free_port()) + "/tenant";
  auto auth = manager(with);
  endpoint_settings_ = {};
  Result<Started> started = start(from);
  ASSERT_TRUE(started.ok());
  auto done = complete(*auth);
  browse("code=c&state=" + started->state);
  EXPECT_EQ(done.get().error().message(), "Failed to send token request");
}

// A sign-in as another user takes over from the earlier one, whose tokens nothing names any more:
// they go, whether that user was signed in in memory or only on record, as after a restart. The
// same user signing in again keeps the new tokens.
TEST_F(SignInCommands, SignInAsAnotherUserReplacesTheSession) {
  {
    SCOPED_TRACE("SignedInThisRun");
    auto auth = manager();
    ASSERT_TRUE(sign_in(*auth, "first").ok());
    ASSERT_TRUE(sign_in(*auth, "second").ok());
    EXPECT_EQ(auth->snapshot_auth_state().identity->oid, oid("second"));
    EXPECT_EQ(identity_key(), key("second"));
    EXPECT_EQ(stored(key("first")), std::nullopt);
    EXPECT_EQ(stored(key("second"))->access_token, "access-second");
  }
  {
    SCOPED_TRACE("OnRecordAfterARestart");
    store(key("third"), {"a", "r", "i", 1});
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, key("third")).ok());
    auto auth = manager();
    ASSERT_TRUE(sign_in(*auth, "fourth").ok());
    EXPECT_EQ(identity_key(), key("fourth"));
    EXPECT_EQ(stored(key("third")), std::nullopt);
  }
  {
    SCOPED_TRACE("SameUserAgain");
    auto auth = manager();
    ASSERT_TRUE(sign_in(*auth, "fourth").ok()) << "on record only";
    ASSERT_TRUE(sign_in(*auth, "fourth").ok()) << "in memory too";
    EXPECT_EQ(stored(key("fourth"))->access_token, "access-fourth");
  }
}

// The identity key cannot be written: the page is told so, and the program stays as it was.
TEST_F(SignInCommands, IdentityKeyThatCannotBeWritten) {
  auto auth = manager();
  ASSERT_TRUE(sign_in(*auth, "first").ok());
  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON sync_metadata BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON sync_metadata BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  Result<std::string> other = sign_in(*auth, "second");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "Failed to set metadata");
  EXPECT_EQ(auth->snapshot_auth_state().identity->oid, oid("first")) << "the earlier session stays";
  EXPECT_EQ(identity_key(), key("first"));
  EXPECT_EQ(stored(key("second")), std::nullopt) << "no entry is left that nothing names";
  EXPECT_EQ(stored(key("first"))->access_token, "access-first");

  // The same user again: the entry belongs to the current user and stays.
  Result<std::string> again = sign_in(*auth, "first");
  EXPECT_EQ(again.error().message(), "Failed to set metadata");
  EXPECT_TRUE(stored(key("first")).has_value());
}

// --- signed-in state and sign-out ----------------------------------------------------------------

// A credential store that counts the calls it passes to the real one and can refuse deletions.
class CountingBackend : public auth::CredentialBackend {
 public:
  Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    ++calls;
    return real_->set(service, account, secret);
  }
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    ++calls;
    return real_->get(service, account);
  }
  Result<bool> remove(std::string_view service, std::string_view account, auth::UnlockPrompt prompt) override {
    ++calls;
    if (refuse_removal) return Error("the keyring is locked");
    return real_->remove(service, account, prompt);
  }
  int calls = 0;
  bool refuse_removal = false;

 private:
  std::shared_ptr<auth::CredentialBackend> real_ = auth::secret_service_backend();
};

constexpr const char* kSignedOut = R"({"is_authenticated":false,"identity":null,"last_token_refresh":null})";

TEST_F(SignInCommands, SignOutTable) {
  const std::string user = key("user");
  const AuthTokens tokens{"a", "r", "i", 77};
  auto stored_session = [&] {
    store(user, tokens);
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, user).ok());
  };
  const std::string signed_in = R"({"is_authenticated":true,"identity":{"tid":")" + tid() + R"(","oid":")" +
                                oid("user") + R"(","email":null,"name":null},"last_token_refresh":77})";

  {
    SCOPED_TRACE("NobodySignedIn");
    auto backend = std::make_shared<CountingBackend>();
    auto auth = manager(config(), backend);
    EXPECT_EQ(*get_auth_state(db(), *auth), kSignedOut);
    EXPECT_EQ(*sign_out(db(), *auth), "null");
    EXPECT_EQ(backend->calls, 0) << "the keyring is not asked";
  }
  {
    SCOPED_TRACE("SignedInThenTwice");
    stored_session();
    auto auth = manager();
    EXPECT_EQ(*get_auth_state(db(), *auth), signed_in);
    EXPECT_EQ(*sign_out(db(), *auth), "null");
    EXPECT_EQ(stored(user), std::nullopt);
    EXPECT_EQ(identity_key(), std::nullopt);
    EXPECT_EQ(*get_auth_state(db(), *auth), kSignedOut);
    EXPECT_EQ(*sign_out(db(), *auth), "null");
  }
  {
    SCOPED_TRACE("RightAfterARestart");
    stored_session();
    auto auth = manager();
    EXPECT_EQ(*sign_out(db(), *auth), "null");
    EXPECT_EQ(stored(user), std::nullopt);
    EXPECT_EQ(identity_key(), std::nullopt);
  }
  {
    SCOPED_TRACE("EntryGoneBeforeTheRestore");
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, user).ok());
    auto auth = manager();
    EXPECT_EQ(get_auth_state(db(), *auth).error().message(), "Failed to retrieve tokens from keyring");
    EXPECT_EQ(*sign_out(db(), *auth), "null");
    EXPECT_EQ(identity_key(), std::nullopt);
    EXPECT_EQ(*get_auth_state(db(), *auth), kSignedOut);
  }
  {
    SCOPED_TRACE("EntryGoneWhileSignedIn");
    stored_session();
    auto auth = manager();
    EXPECT_EQ(*get_auth_state(db(), *auth), signed_in);
    ASSERT_TRUE(auth::secret_service_backend()->remove(auth::kKeyringService, user).ok());
    EXPECT_EQ(*sign_out(db(), *auth), "null");
    EXPECT_EQ(identity_key(), std::nullopt);
    EXPECT_EQ(*get_auth_state(db(), *auth), kSignedOut);
  }
  {
    SCOPED_TRACE("DeletionFails");
    stored_session();
    auto backend = std::make_shared<CountingBackend>();
    backend->refuse_removal = true;
    auto auth = manager(config(), backend);
    EXPECT_EQ(sign_out(db(), *auth).error().message(), "Failed to delete tokens from keyring");
    EXPECT_EQ(*get_auth_state(db(), *auth), signed_in) << "still signed in";
    EXPECT_EQ(stored(user), tokens);
    EXPECT_EQ(identity_key(), user);
  }
}

// The earlier user's tokens cannot be deleted: the sign-in stands all the same, and the log says
// whose tokens were left behind and why, with no token in it.
TEST_F(SignInCommands, EarlierTokensThatCannotBeDeletedDoNotUndoASignIn) {
  auto backend = std::make_shared<CountingBackend>();
  auto auth = manager(config(), backend);
  ASSERT_TRUE(sign_in(*auth, "first").ok());
  backend->refuse_removal = true;
  log::ScopedCapture capture;
  Result<std::string> second = sign_in(*auth, "second");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(auth->snapshot_auth_state().identity->oid, oid("second"));
  EXPECT_EQ(identity_key(), key("second"));
  EXPECT_EQ(stored(key("first"))->access_token, "access-first");
  EXPECT_EQ(capture.messages(log::Level::warn, log::target::kAuth),
            std::vector<std::string>{"Could not remove the tokens of account " + key("first") +
                                     " (signed in before): Failed to delete tokens from keyring: the keyring is "
                                     "locked"});
  for (const log::CapturedEvent& event : capture.events()) {
    EXPECT_EQ(event.message.find("access-"), std::string::npos) << event.message;
    EXPECT_EQ(event.message.find("refresh-"), std::string::npos) << event.message;
  }
}

// A refresh whose answer arrives after the user signed out neither stores nor installs it.
TEST_F(SignInCommands, RefreshOverlappingASignOut) {
  const std::string user = key("user");
  store(user, {"old", "old-refresh", "i", kNow});
  ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, user).ok());
  auto auth = manager();
  ASSERT_TRUE(auth->ensure_session_restored(db()).ok());

  endpoint_.answer(fakes::TokenEndpoint::tokens("new", "new-refresh", nullptr));
  endpoint_.hold();
  auto refresh = std::async(std::launch::async, [&] { return auth->get_access_token(db(), user); });
  endpoint_.await_requests(1);
  EXPECT_EQ(*sign_out(db(), *auth), "null");
  endpoint_.release();

  Result<std::string> token = refresh.get();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "No active authentication");
  EXPECT_EQ(stored(user), std::nullopt);
  EXPECT_EQ(*get_auth_state(db(), *auth), kSignedOut);
}

// Two programs on one notes.db and one keyring: the second signs out (and maybe in as another user)
// before or while the first refreshes the session it took up earlier. The first never stores
// tokens for an account the store no longer names. The control: nobody else signs out.
struct OtherInstance {
  const char* name;
  enum When { kNever, kBefore, kDuring } when;
  bool signs_in_as_another_user;
  VELLUMARK_PRINT_AS_NAME(OtherInstance)
};

class RefreshBesideAnotherInstance : public SignInCommands, public ::testing::WithParamInterface<OtherInstance> {};

TEST_P(RefreshBesideAnotherInstance, StoresTokensOnlyForTheAccountTheStoreNames) {
  const OtherInstance& row = GetParam();
  const std::string user = key("user");
  const std::string other_user = key("other");
  store(user, {"old", "old-refresh", "i", kNow});
  ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, user).ok());
  auto auth = manager();
  ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
  auto opened = db::open_database(db().path());
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  const db::Database& other = *opened;
  auto other_auth = manager();
  const auto other_instance_switches = [&] {
    EXPECT_EQ(*sign_out(other, *other_auth), "null");
    if (row.signs_in_as_another_user) {
      store(other_user, {"other-access", "other-refresh", "i", kNow + 3600});
      ASSERT_TRUE(db::set_metadata(other, auth::kIdentityKeyName, other_user).ok());
    }
  };

  endpoint_.answer(fakes::TokenEndpoint::tokens("new", "new-refresh", nullptr));
  if (row.when == OtherInstance::kBefore) other_instance_switches();
  if (row.when == OtherInstance::kDuring) endpoint_.hold();
  auto refresh = std::async(std::launch::async, [&] { return auth->get_access_token(db(), user); });
  if (row.when == OtherInstance::kDuring) {
    endpoint_.await_requests(1);
    other_instance_switches();
    endpoint_.release();
  }
  Result<std::string> token = refresh.get();
  // Signed out before the refresh began, the store names nobody: no refresh token is sent for a
  // session the store no longer holds.
  EXPECT_EQ(endpoint_.seen().size(), row.when == OtherInstance::kBefore ? 0u : 1u);

  if (row.when == OtherInstance::kNever) {
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, "new");
    EXPECT_EQ(stored(user)->refresh_token, "new-refresh");
    return;
  }
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "No active authentication");
  EXPECT_EQ(stored(user), std::nullopt) << "no key names the user any more";
  // The first program now holds what the store names.
  const std::string state = *get_auth_state(db(), *auth);
  if (row.signs_in_as_another_user) {
    EXPECT_EQ(stored(other_user)->access_token, "other-access");
    EXPECT_NE(state.find(oid("other")), std::string::npos) << state;
  } else {
    EXPECT_EQ(state, kSignedOut);
  }
}

const OtherInstance kOtherInstances[] = {
    {"NobodyElseSignsOut", OtherInstance::kNever, false},         {"SignsOutBefore", OtherInstance::kBefore, false},
    {"SignsInAsAnotherUserBefore", OtherInstance::kBefore, true}, {"SignsOutDuring", OtherInstance::kDuring, false},
    {"SignsInAsAnotherUserDuring", OtherInstance::kDuring, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, RefreshBesideAnotherInstance, ::testing::ValuesIn(kOtherInstances),
                         testing_support::CaseName());

// Passes every call to the real credential store, and once, right before or after the first call of
// one kind, runs `step` in the caller's thread: another program's step placed exactly there.
class StepAt : public auth::CredentialBackend {
 public:
  enum class Call { kSet, kRemove };
  enum class When { kBefore, kAfter };
  StepAt(Call call, When when, std::function<void()> step) : call_(call), when_(when), step_(std::move(step)) {}

  Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    return around(Call::kSet, [&] { return real_->set(service, account, secret); });
  }
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    return real_->get(service, account);
  }
  Result<bool> remove(std::string_view service, std::string_view account, auth::UnlockPrompt prompt) override {
    return around(Call::kRemove, [&] { return real_->remove(service, account, prompt); });
  }

 private:
  template <class Pass>
  std::invoke_result_t<Pass> around(Call call, Pass pass) {
    const bool here = call == call_ && !taken_.exchange(true);
    if (here && when_ == When::kBefore) step_();
    auto result = pass();
    if (here && when_ == When::kAfter) step_();
    return result;
  }
  const Call call_;
  const When when_;
  const std::function<void()> step_;
  std::atomic<bool> taken_{false};
  std::shared_ptr<auth::CredentialBackend> real_ = auth::secret_service_backend();
};

// Tells, at each removal, whether the store's write lock was held (another connection cannot begin
// an immediate transaction then) and whether the keyring was let ask the user to unlock.
class LockWatchingBackend : public auth::CredentialBackend {
 public:
  explicit LockWatchingBackend(std::filesystem::path store) : store_(std::move(store)) {}
  Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    return real_->set(service, account, secret);
  }
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    return real_->get(service, account);
  }
  Result<bool> remove(std::string_view service, std::string_view account, auth::UnlockPrompt prompt) override {
    removals.push_back({store_locked(), prompt == auth::UnlockPrompt::kAllowed});
    return real_->remove(service, account, prompt);
  }
  struct Removal {
    bool under_lock;
    bool may_prompt;
  };
  std::vector<Removal> removals;

 private:
  bool store_locked() const {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open(store_.c_str(), &connection), SQLITE_OK);
    const bool locked = sqlite3_exec(connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    if (!locked) sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(connection);
    return locked;
  }
  const std::filesystem::path store_;
  std::shared_ptr<auth::CredentialBackend> real_ = auth::secret_service_backend();
};

// A keyring's unlock prompt waits for the user: a removal made while the store's write lock is held
// never lets it ask, or every other program's writes would wait as long. A sign-in over another
// account's session, then a sign-out, each remove tokens under the lock; the sign-out's first
// removal, outside it, may still ask.
TEST_F(SignInCommands, NoRemovalUnderTheStoresLockLetsTheKeyringAsk) {
  const std::string one = key("one");
  store(one, {"access-one", "refresh-one", "i", kNow + 3600});
  ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, one).ok());
  auto backend = std::make_shared<LockWatchingBackend>(db().path());
  auto auth = manager(config(), backend);
  ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
  endpoint_.answer(fakes::TokenEndpoint::tokens("access-two", "refresh-two", claims("two")));
  ASSERT_TRUE(auth->exchange_code("code", "verifier", db()).ok());
  EXPECT_EQ(*sign_out(db(), *auth), "null");

  size_t under_lock = 0;
  for (const LockWatchingBackend::Removal& removal : backend->removals) {
    if (!removal.under_lock) continue;
    ++under_lock;
    EXPECT_FALSE(removal.may_prompt) << "a removal under the store's lock let the keyring ask";
  }
  EXPECT_GE(under_lock, 2u) << "one's tokens at the sign-in, two's again at the sign-out";
  EXPECT_TRUE(std::any_of(backend->removals.begin(), backend->removals.end(),
                          [](const auto& removal) { return !removal.under_lock && removal.may_prompt; }))
      << "the sign-out's own removal, outside the lock, may ask";
  EXPECT_EQ(stored(one), std::nullopt);
  EXPECT_EQ(stored(key("two")), std::nullopt);
}

// Two programs on one notes.db: the second signs out and in as another account while the first still
// holds the earlier session in memory. The first one's sign-out ends its own session and deletes its
// account's tokens, and leaves the second one's sign-in standing. The control: nobody else acts.
TEST_F(SignInCommands, StaleSignOutLeavesAnotherProgramsSignIn) {
  const std::string one = key("one");
  const std::string two = key("two");
  const db::Database other = open_again();
  for (const bool other_signs_in : {false, true}) {
    SCOPED_TRACE(other_signs_in ? "AnotherProgramSignsOutAndInAsTwo" : "NobodyElse");
    store(one, {"access-one", "refresh-one", "i", kNow + 3600});
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, one).ok());
    auto auth = manager();
    ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
    auto other_auth = manager();
    if (other_signs_in) {
      EXPECT_EQ(*sign_out(other, *other_auth), "null");
      endpoint_.answer(fakes::TokenEndpoint::tokens("access-two", "refresh-two", claims("two")));
      ASSERT_TRUE(other_auth->exchange_code("code", "verifier", other).ok());
    }

    EXPECT_EQ(*sign_out(db(), *auth), "null");
    EXPECT_EQ(*get_auth_state(db(), *auth),
              other_signs_in
                  ? R"({"is_authenticated":true,"identity":{"tid":")" + tid() + R"(","oid":")" + oid("two") +
                        R"(","email":null,"name":null},"last_token_refresh":)" + std::to_string(kNow + 3600) + "}"
                  : kSignedOut);
    EXPECT_EQ(stored(one), std::nullopt);
    if (!other_signs_in) {
      EXPECT_EQ(identity_key(), std::nullopt);
      continue;
    }
    EXPECT_EQ(identity_key(), two) << "the key names the other program's account";
    EXPECT_EQ(stored(two)->access_token, "access-two");
    // The other program's next run follows the store first.
    ASSERT_TRUE(other_auth->ensure_session_follows_store(other).ok());
    Result<std::string> token = other_auth->get_access_token(other, two);
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, "access-two");
    EXPECT_EQ(*sign_out(other, *other_auth), "null");
  }
}

// A refresh and another program's sign-out of the same account, each placed between two steps of the
// other: once both are done the key and the keyring agree, signed out. The control: the refresh alone.
struct RefreshBesideASignOut {
  const char* name;
  enum Where {
    kAlone,
    kSignOutBeforeTheRefreshStores,   // the refresh found the key, then the other program signed out
    kRefreshBetweenTheSignOutsSteps,  // after the sign-out deleted the tokens, before it removed the key
  } where;
  VELLUMARK_PRINT_AS_NAME(RefreshBesideASignOut)
};

class RefreshBesideASignOutStep : public SignInCommands, public ::testing::WithParamInterface<RefreshBesideASignOut> {};

TEST_P(RefreshBesideASignOutStep, LeavesNoTokensThatNoKeyNames) {
  using Where = RefreshBesideASignOut::Where;
  const Where where = GetParam().where;
  const std::string one = key("one");
  store(one, {"old", "old-refresh", "i", kNow});
  ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, one).ok());
  endpoint_.answer(fakes::TokenEndpoint::tokens("new", "new-refresh", nullptr));
  const db::Database other = open_again();

  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<auth::AuthManager> other_auth;
  std::optional<Result<std::string>> refreshed;
  const auto refresh = [&] { refreshed = auth->get_access_token(db(), one); };
  const auto other_signs_out = [&] { EXPECT_EQ(*sign_out(other, *other_auth), "null"); };
  auth = where == Where::kSignOutBeforeTheRefreshStores
             ? manager(config(), std::make_shared<StepAt>(StepAt::Call::kSet, StepAt::When::kBefore, other_signs_out))
             : manager();
  other_auth = where == Where::kRefreshBetweenTheSignOutsSteps
                   ? manager(config(), std::make_shared<StepAt>(StepAt::Call::kRemove, StepAt::When::kAfter, refresh))
                   : manager();
  ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
  ASSERT_TRUE(other_auth->ensure_session_restored(other).ok());

  if (where == Where::kRefreshBetweenTheSignOutsSteps) {
    other_signs_out();
  } else {
    refresh();
  }
  ASSERT_TRUE(refreshed.has_value()) << "the refresh ran";
  EXPECT_EQ(endpoint_.seen().size(), 1u);
  if (where == Where::kAlone) {
    ASSERT_TRUE(refreshed->ok()) << refreshed->error().message();
    EXPECT_EQ(**refreshed, "new");
    EXPECT_EQ(stored(one)->refresh_token, "new-refresh");
    EXPECT_EQ(identity_key(), one);
    return;
  }
  if (where == Where::kSignOutBeforeTheRefreshStores) {
    EXPECT_EQ(refreshed->ok() ? "answered " + **refreshed : refreshed->error().message(), "No active authentication");
  } else {
    EXPECT_TRUE(refreshed->ok()) << "the key still named the account when the refresh checked";
  }
  EXPECT_EQ(identity_key(), std::nullopt);
  EXPECT_EQ(stored(one), std::nullopt) << "no tokens are left that no key names";
  ASSERT_TRUE(auth->ensure_session_follows_store(db()).ok());
  EXPECT_FALSE(auth->snapshot_auth_state().is_authenticated);
}

const RefreshBesideASignOut kRefreshesBesideASignOut[] = {
    {"RefreshAlone", RefreshBesideASignOut::kAlone},
    {"SignOutBeforeTheRefreshStores", RefreshBesideASignOut::kSignOutBeforeTheRefreshStores},
    {"RefreshBetweenTheSignOutsSteps", RefreshBesideASignOut::kRefreshBetweenTheSignOutsSteps},
};
INSTANTIATE_TEST_SUITE_P(Rows, RefreshBesideASignOutStep, ::testing::ValuesIn(kRefreshesBesideASignOut),
                         testing_support::CaseName());

// One program signs in again as the account another program signs out of, and the sign-out comes
// between the sign-in's store of the tokens and its key: the sign-in, which came last, stands with its
// key and its tokens. The control: nobody signs out meanwhile.
TEST_F(SignInCommands, SignInAgainBesideASignOutOfTheSameAccount) {
  const std::string one = key("one");
  const db::Database other = open_again();
  for (const bool other_signs_out : {false, true}) {
    SCOPED_TRACE(other_signs_out ? "SignOutBetweenTheTokensAndTheKey" : "NobodySignsOut");
    store(one, {"a", "r", "i", 77});
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, one).ok());
    auto auth = manager();
    ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
    auto other_auth = manager(config(), std::make_shared<StepAt>(StepAt::Call::kSet, StepAt::When::kAfter, [&] {
                                if (other_signs_out) {
                                  EXPECT_EQ(*sign_out(db(), *auth), "null");
                                }
                              }));
    endpoint_.answer(fakes::TokenEndpoint::tokens("access-again", "refresh-again", claims("one")));
    ASSERT_TRUE(other_auth->exchange_code("code", "verifier", other).ok());

    EXPECT_EQ(identity_key(), one);
    ASSERT_TRUE(stored(one).has_value()) << "the key names tokens the keyring has";
    EXPECT_EQ(stored(one)->access_token, "access-again");
    EXPECT_EQ(*sign_out(other, *other_auth), "null");
  }
}

// Holds the store's connection from another thread until released, as a long write of another
// command would: whatever uses that connection meanwhile waits.
class HeldConnection {
 public:
  explicit HeldConnection(const db::Database& db) {
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    holder_ = std::thread([&db, &holding, this] {
      db.locked([&](db::Connection&) {
        holding.set_value();
        released_.get_future().wait();
      });
    });
    held.wait();
  }
  void release() {
    if (!holder_.joinable()) return;
    released_.set_value();
    holder_.join();
  }
  ~HeldConnection() { release(); }

 private:
  std::promise<void> released_;
  std::thread holder_;
};

// Passes everything to the real credential store; the first read waits until the test lets it go.
class FirstReadWaits : public auth::CredentialBackend {
 public:
  Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    return real_->set(service, account, secret);
  }
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    if (!first_.exchange(false)) return real_->get(service, account);
    reading.set_value();
    go.get_future().wait();
    return real_->get(service, account);
  }
  Result<bool> remove(std::string_view service, std::string_view account, auth::UnlockPrompt prompt) override {
    return real_->remove(service, account, prompt);
  }
  std::promise<void> reading;
  std::promise<void> go;

 private:
  std::atomic<bool> first_{true};
  std::shared_ptr<auth::CredentialBackend> real_ = auth::secret_service_backend();
};

// A sign-out held up in the middle (its key removal waits for the store) is one step for whatever
// overlaps it: a command reads signed in or signed out, never "Failed to retrieve tokens from
// keyring", and a sign-in that completes meanwhile ends signed in with its key and its tokens. The
// overlapping commands use a connection of their own.
TEST_F(SignInCommands, SignOutIsOneStep) {
  const db::Database other = open_again();
  const std::string first = key("first");
  const std::string second = key("second");
  const std::string first_signed_in = R"({"is_authenticated":true,"identity":{"tid":")" + tid() + R"(","oid":")" +
                                      oid("first") + R"(","email":null,"name":null},"last_token_refresh":77})";
  {
    SCOPED_TRACE("CommandsDuringASignOut");
    store(first, {"a", "r", "i", 77});
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, first).ok());
    auto auth = manager();
    ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
    HeldConnection held(db());
    auto signing_out = std::async(std::launch::async, [&] { return sign_out(db(), *auth); });
    // Long enough for the sign-out to reach the removal of the key.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
      Result<std::string> state = get_auth_state(other, *auth);
      EXPECT_TRUE(state.ok() && (*state == first_signed_in || *state == kSignedOut))
          << (state.ok() ? *state : state.error().message());
      Result<std::string> counted = get_sync_state(other, *auth);
      EXPECT_TRUE(counted.ok()) << counted.error().message();
    }
    held.release();
    EXPECT_EQ(*signing_out.get(), "null");
    EXPECT_EQ(*get_auth_state(db(), *auth), kSignedOut);
    EXPECT_EQ(stored(first), std::nullopt);
    EXPECT_EQ(identity_key(), std::nullopt);
  }
  {
    SCOPED_TRACE("SignInCompletingDuringASignOut");
    store(first, {"a", "r", "i", 77});
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, first).ok());
    auto auth = manager();
    ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
    endpoint_.answer(fakes::TokenEndpoint::tokens("second-access", "second-refresh", claims("second")));
    HeldConnection held(db());
    auto signing_out = std::async(std::launch::async, [&] { return sign_out(db(), *auth); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto signing_in = std::async(std::launch::async, [&] { return auth->exchange_code("code", "verifier", other); });
    endpoint_.await_requests(1);
    // Time for the sign-in to commit, if nothing holds it back.
    signing_in.wait_for(std::chrono::milliseconds(500));
    held.release();
    EXPECT_EQ(*signing_out.get(), "null");
    ASSERT_TRUE(signing_in.get().ok());

    EXPECT_EQ(identity_key(), second) << "the sign-in that came last stands, with its key";
    EXPECT_TRUE(stored(second).has_value());
    EXPECT_EQ(stored(first), std::nullopt);
    // As after a restart: the key and the keyring agree.
    auto restarted = manager();
    Result<std::string> state = get_auth_state(db(), *restarted);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_NE(state->find(oid("second")), std::string::npos) << *state;
  }
  {
    SCOPED_TRACE("SignOutBetweenTheKeyAndItsTokens");
    store(first, {"a", "r", "i", 77});
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, first).ok());
    auto backend = std::make_shared<FirstReadWaits>();
    auto auth = manager(config(), backend);
    // Nobody in memory yet: the command reads the key, then waits to read its tokens.
    auto reading = std::async(std::launch::async, [&] { return get_auth_state(db(), *auth); });
    backend->reading.get_future().wait();
    EXPECT_EQ(*sign_out(db(), *auth), "null");
    backend->go.set_value();
    Result<std::string> state = reading.get();
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(*state, kSignedOut);
  }
}

}  // namespace
}  // namespace vellumark::commands
