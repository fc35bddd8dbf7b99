// The code exchange and the token refresh against a fake token endpoint, with the real keyring and
// a real note store: what is sent, and what each answer leaves in the keyring, the store and the
// session.

#include "auth/id_token.h"
#include "log/testing.h"
#include "sign_in_fixture.h"
#include "support/proxied_https.h"
#include "support/raw_client.h"

namespace vellumark::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TokenClient : public SignInTest {};

// Both bodies are form-encoded, so a blank becomes "+" here and not %20 as in the authorization
// address, and a real "+" becomes %2B. The refresh form carries neither a redirect address nor a
// verifier.
TEST_F(TokenClient, BothGrantsSendTheirFormsExactly) {
  auto auth = manager();
  endpoint_.answer(fakes::TokenEndpoint::tokens("a1", "r1", claims("user")));
  ASSERT_TRUE(auth->exchange_code("the code/+", "the-verifier", db()).ok());
  // The first tokens last 3600 seconds, so none remain now and the next call must refresh, sending
  // the "r1" it was given at sign-in.
  now_ += 3600;
  endpoint_.answer(fakes::TokenEndpoint::tokens("a2", "r2", nullptr));
  ASSERT_TRUE(auth->get_access_token(db(), key("user")).ok());

  const auto seen = endpoint_.seen();
  // An assertion rather than an expectation, because the two elements are indexed below.
  ASSERT_EQ(seen.size(), 2u);
  const std::string scope = "scope=openid+profile+email+offline_access+api%3A%2F%2Fnotes%2FNotes.ReadWrite";
  EXPECT_EQ(seen[0].body,
            "client_id=client-id&grant_type=authorization_code&code=the+code%2F%2B"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fauth%2Fcallback&code_verifier=the-verifier&" +
                scope);
  EXPECT_EQ(seen[1].body, "client_id=client-id&grant_type=refresh_token&refresh_token=r1&" + scope);
  for (const auto& request : seen) EXPECT_EQ(request.content_type, "application/x-www-form-urlencoded");
}

TEST_F(TokenClient, FullAnswerSignsIn) {
  auto auth = manager();
  endpoint_.answer(fakes::TokenEndpoint::tokens("access", "refresh", claims("user", {{"email", "z@example.com"}})));
  Result<UserIdentity> identity = auth->exchange_code("code", "verifier", db());
  ASSERT_TRUE(identity.ok()) << identity.error().chain();
  const std::string user = key("user");
  // The identity is read from the claims of the ID token; the answer has no name claim, so that
  // field stays empty.
  EXPECT_EQ(*identity, (UserIdentity{tid(), oid("user"), "z@example.com", std::nullopt}));

  // A sign-in must leave its mark in three places that have to agree: the tokens in the keyring,
  // the identity key in the store, and the session in memory.
  const std::optional<AuthTokens> tokens = stored(user);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->access_token, "access");
  EXPECT_EQ(tokens->refresh_token, "refresh");
  EXPECT_EQ(decode_id_token(tokens->id_token)->oid, oid("user"));
  EXPECT_EQ(tokens->expires_at, kNow + 3600);
  EXPECT_EQ(identity_key(), user);
  const AuthStatus status = auth->snapshot_auth_state();
  EXPECT_TRUE(status.is_authenticated);
  EXPECT_EQ(status.identity, *identity);
  // last_token_refresh carries the expiry of the tokens, here 1'700'000'000 + 3600, and not the
  // moment they were fetched.
  EXPECT_EQ(status.last_token_refresh, kNow + 3600);
}

struct AnswerCase {
  const char* name;
  fakes::TokenEndpoint::Answer answer;
  const char* error;  // nullptr: signed in
  int64_t expires_at = 0;
};

// Each failure leaves the keyring, the stored identity key and the session as they were.
TEST_F(TokenClient, ExchangeAnswers) {
  const json user = claims("user");
  const std::string token = fakes::id_token(user);
  // Supplies the two tokens that most rows share, so a row spells out just the members it is
  // about.
  auto body = [&](const std::string& members) { return R"({"access_token":"a","refresh_token":"r",)" + members + "}"; };
  // expires_in is added to the clock, so 60 gives kNow + 60, and the array form, read by position,
  // gives kNow - 5. The largest int64_t would overflow in that sum and is refused like a malformed
  // answer. A refusal quotes the body as UTF-8: the Latin-1 byte E9 arrives as "é". A 302 is not
  // followed, and its empty body leaves nothing after the colon.
  const AnswerCase kCases[] = {
      {"ExtraMembers",
       {200, body(R"("id_token":")" + token + R"(","expires_in":60,"scope":"x","ext_expires_in":9)")},
       nullptr,
       kNow + 60},
      {"ExpiresInZero", {200, body(R"("id_token":")" + token + R"(","expires_in":0)")}, nullptr, kNow},
      {"ArrayForm", {200, R"(["a","r",")" + token + R"(",-5])"}, nullptr, kNow - 5},
      {"IdTokenMissing", {200, body(R"("expires_in":60)")}, "ID token not returned in initial auth"},
      {"IdTokenNull", {200, body(R"("id_token":null,"expires_in":60)")}, "ID token not returned in initial auth"},
      {"IdTokenOfTwoPieces", {200, body(R"("id_token":"a.b","expires_in":60)")}, "Invalid ID token format"},
      {"RefreshTokenMissing",
       {200, R"({"access_token":"a","id_token":")" + token + R"(","expires_in":60})"},
       "Failed to parse token response"},
      {"ExpiresInAsText",
       {200, body(R"("id_token":")" + token + R"(","expires_in":"3600")")},
       "Failed to parse token response"},
      {"ExpiresInWithFraction",
       {200, body(R"("id_token":")" + token + R"(","expires_in":1.5)")},
       "Failed to parse token response"},
      {"ExpiresInPastTheRange",
       {200, body(R"("id_token":")" + token + R"(","expires_in":9223372036854775807)")},
       "Failed to parse token response"},
      {"EmptySuccess", {204, ""}, "Failed to parse token response"},
      {"RefusedWithJson",
       {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})"},
       R"(Token request failed: {"error":"invalid_grant","error_description":"AADSTS70008: expired"})"},
      {"RefusedInLatin1", {400, "caf\xE9", "text/plain; charset=iso-8859-1"}, "Token request failed: café"},
      {"RedirectIsARefusal", {302, ""}, "Token request failed: "},
  };
  // The same tenant and object id as in the claims above, so this is the key a successful row
  // stores under.
  const std::string user_key = key("user");
  for (const AnswerCase& row : kCases) {
    SCOPED_TRACE(row.name);
    // A new manager for each row, or the session of an earlier success would still be signed in
    // when a failing row checks that nobody is.
    auto auth = manager();
    endpoint_.answer(row.answer);
    Result<UserIdentity> identity = auth->exchange_code("code", "verifier", db());
    if (row.error == nullptr) {
      ASSERT_TRUE(identity.ok()) << identity.error().chain();
      EXPECT_EQ(stored(user_key)->expires_at, row.expires_at);
      EXPECT_EQ(identity_key(), user_key);
      // Successful rows clean up after themselves, since the failing rows after them expect both
      // the keyring and the store to be empty.
      ASSERT_TRUE(secret_service_backend()->remove(kKeyringService, user_key).ok());
      ASSERT_TRUE(db::delete_metadata(db(), kIdentityKeyName).ok());
    } else {
      ASSERT_FALSE(identity.ok());
      EXPECT_EQ(identity.error().message(), row.error);
      EXPECT_EQ(stored(user_key), std::nullopt);
      EXPECT_EQ(identity_key(), std::nullopt);
      EXPECT_FALSE(auth->snapshot_auth_state().is_authenticated);
    }
  }
}

// With https_proxy set, the proxy's "200 Connection established" is not the endpoint's answer: a
// refusal through the tunnel reads as the endpoint's.
TEST_F(TokenClient, RefusalThroughAnHttpsProxyIsTheEndpoints) {
  testing_support::ProxiedHttps https(endpoint_.port());
  AuthConfig through_proxy = config();
  // The authority points at the https address in place of the fake endpoint's own; the rest of the
  // configuration stays the same.
  through_proxy.authority = https.url("/tenant");
  auto auth = manager(through_proxy);
  const AnswerCase kCases[] = {
      {"Unauthorized", {401, R"({"error":"invalid_client"})"}, R"(Token request failed: {"error":"invalid_client"})"},
      {"BadRequest", {400, R"({"error":"invalid_grant"})"}, R"(Token request failed: {"error":"invalid_grant"})"},
  };
  for (const AnswerCase& row : kCases) {
    SCOPED_TRACE(row.name);
    endpoint_.answer(row.answer);
    // A refusal returns before the keyring or the store is touched, so the child reaches neither.
    Result<std::string> got = https.run([&] {
      Result<UserIdentity> identity = auth->exchange_code("code", "verifier", db());
      // The outcome is turned into text, so a refused exchange is still an ok result that holds
      // its message. got.ok() therefore speaks for the run itself, and *got for the exchange.
      return identity.ok() ? std::string("signed in") : identity.error().message();
    });
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, row.error);
  }
  EXPECT_EQ(endpoint_.seen().size(), std::size(kCases)) << "each request reached the endpoint";
  EXPECT_EQ(https.proxy_requests().size(), std::size(kCases)) << "through the proxy";
}

// A null cause stands for a failure below our own checks, whose wording is not fixed; the test
// then asks only that some cause is attached.
struct SendCase {
  const char* name;
  std::string authority;
  const char* cause;  // where the cause is ours
};

TEST_F(TokenClient, RequestsThatCannotBeSent) {
  // Set before any manager is made, because manager() passes these settings on. The fixture's
  // limits of 10 and 30 seconds would make the row without an answer slow.
  endpoint_settings_ = {200ms, 200ms};
  testing_support::IdlePort closed(false);
  testing_support::IdlePort silent(true);
  const SendCase kCases[] = {
      {"ClosedPort", closed.url("/tenant"), nullptr},
      {"NoAnswer", silent.url("/tenant"), nullptr},
      {"NotAUrl", "login.example.com/tenant", "OAuth authority must use https"},
      {"PlainHttpToAnotherHost", "http://10.0.0.1/tenant", "OAuth authority must use https"},
      {"OtherScheme", "ftp://127.0.0.1/tenant", "OAuth authority must use https"},
  };
  const std::string user_key = key("user");
  for (const SendCase& row : kCases) {
    SCOPED_TRACE(row.name);
    AuthConfig with = config();
    with.authority = row.authority;
    auto auth = manager(with);
    Result<UserIdentity> identity = auth->exchange_code("code", "verifier", db());
    ASSERT_FALSE(identity.ok());
    // The outer message is the same for a refused authority and a failed connection; the cause
    // beneath it tells them apart.
    EXPECT_EQ(identity.error().message(), "Failed to send token request");
    ASSERT_NE(identity.error().cause(), nullptr);
    if (row.cause != nullptr) {
      EXPECT_EQ(identity.error().cause()->message(), row.cause);
    }

    // The refresh of a signed-in user, with its own message.
    store(user_key, {"a", "r", "i", kNow});
    ASSERT_TRUE(db::set_metadata(db(), kIdentityKeyName, user_key).ok());
    ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
    Result<std::string> token = auth->get_access_token(db(), user_key);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), "Failed to send refresh token request");
    // A refresh that could not be sent must leave the old tokens in place, so that it can be tried
    // again later.
    EXPECT_EQ(stored(user_key), (AuthTokens{"a", "r", "i", kNow}));
  }
  // The rows name other addresses, so a request seen here would mean that the configured authority
  // was ignored.
  EXPECT_TRUE(endpoint_.seen().empty());
}

// Walks across the limit one second at a time: the tokens expire at kNow + 300, so 300 seconds
// remain at first and 299 after the clock moves on.
TEST_F(TokenClient, RefreshWhenFewerThan300SecondsRemain) {
  const std::string user_key = key("user");
  store(user_key, {"old-access", "old-refresh", "old-id", kNow + 300});
  ASSERT_TRUE(db::set_metadata(db(), kIdentityKeyName, user_key).ok());
  auto auth = manager();
  ASSERT_TRUE(auth->ensure_session_restored(db()).ok());

  // The capture must outlive all the calls below: exactly one info line is expected, so the calls
  // that return a token still good must not log one.
  log::ScopedCapture capture;
  EXPECT_EQ(*auth->get_access_token(db(), user_key), "old-access") << "300 seconds left: still good";
  EXPECT_TRUE(endpoint_.seen().empty());

  now_ += 1;
  endpoint_.answer(fakes::TokenEndpoint::tokens("new-access", "new-refresh", nullptr, 3600));
  EXPECT_EQ(*auth->get_access_token(db(), user_key), "new-access") << "299 seconds left: refreshed";
  EXPECT_EQ(endpoint_.seen().size(), 1u);
  // The new expiry counts from the clock at the refresh, which has moved by one second, hence the
  // extra 1.
  const AuthTokens refreshed{"new-access", "new-refresh", "old-id", kNow + 1 + 3600};
  EXPECT_EQ(stored(user_key), refreshed) << "a refresh without an ID token keeps the previous one";
  EXPECT_EQ(auth->snapshot_auth_state().last_token_refresh, kNow + 1 + 3600);
  EXPECT_EQ(capture.messages(log::Level::info, log::target::kAuth),
            std::vector<std::string>{"Access token expired or expiring soon, refreshing"});
  // Now 3600 seconds remain, so the new token comes back without a second request.
  EXPECT_EQ(*auth->get_access_token(db(), user_key), "new-access");
  EXPECT_EQ(endpoint_.seen().size(), 1u);
}

// A refresh is looser than a sign-in about the ID token, which may be null or missing, but as
// strict about the refresh token and the expiry. "x.y.z" is stored although it holds no readable
// claims, so a refresh does not depend on decoding it.
TEST_F(TokenClient, RefreshAnswers) {
  const std::string user_key = key("user");
  // Expired one second ago, so each row's call has to send a refresh.
  const AuthTokens old{"old-access", "old-refresh", "old-id", kNow - 1};
  struct Row {
    const char* name;
    fakes::TokenEndpoint::Answer answer;
    std::optional<AuthTokens> after;  // nullopt: the refresh fails and the old tokens stay
    const char* error = nullptr;
  };
  const Row kRows[] = {
      {"IdTokenNullKeepsTheOld",
       {200, R"({"access_token":"a","refresh_token":"r","id_token":null,"expires_in":10})"},
       AuthTokens{"a", "r", "old-id", kNow + 10}},
      {"NewIdTokenReplacesIt",
       {200, R"({"access_token":"a","refresh_token":"r","id_token":"x.y.z","expires_in":10})"},
       AuthTokens{"a", "r", "x.y.z", kNow + 10}},
      {"WithoutRefreshToken",
       {200, R"({"access_token":"a","expires_in":10})"},
       std::nullopt,
       "Failed to parse token response"},
      {"Refused",
       {400, R"({"error":"invalid_grant"})"},
       std::nullopt,
       R"(Token refresh failed: {"error":"invalid_grant"})"},
      {"ExpiryPastTheRange",
       {200, R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})"},
       std::nullopt,
       "Failed to parse token response"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Written again for each row, because a successful row replaces these tokens in the keyring.
    store(user_key, old);
    ASSERT_TRUE(db::set_metadata(db(), kIdentityKeyName, user_key).ok());
    auto auth = manager();
    ASSERT_TRUE(auth->ensure_session_restored(db()).ok());
    endpoint_.answer(row.answer);
    Result<std::string> token = auth->get_access_token(db(), user_key);
    if (row.after) {
      ASSERT_TRUE(token.ok()) << token.error().chain();
      EXPECT_EQ(*token, row.after->access_token);
      EXPECT_EQ(stored(user_key), *row.after);
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().message(), row.error);
      EXPECT_EQ(stored(user_key), old);
      EXPECT_EQ(auth->snapshot_auth_state().last_token_refresh, old.expires_at) << "the session keeps its tokens";
    }
  }
}

// Asking for a token does not restore a session by itself; ensure_session_restored has to come
// first. An expiry of 0 is long past, so a manager that did read the keyring would send a refresh
// and show up in the endpoint's list. The empty capture also shows that the session is checked
// before the refresh is logged.
TEST_F(TokenClient, NobodySignedInSendsNothing) {
  const std::string stored_key = key("stored");
  store(stored_key, {"a", "r", "i", 0});  // in the keyring, but not in memory
  auto auth = manager();
  log::ScopedCapture capture;
  Result<std::string> token = auth->get_access_token(db(), stored_key);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "No active authentication");
  EXPECT_EQ(auth->refresh_access_token(db(), stored_key).error().message(), "No active authentication");
  EXPECT_TRUE(endpoint_.seen().empty());
  EXPECT_TRUE(capture.events().empty());
}

// A caller asks for the token of the user it began its work as: another user's session, or one
// that appeared after it began with nobody signed in, gives it nothing; the same user's newer
// session does.
TEST_F(TokenClient, TokensOnlyForTheUserTheCallerBeganAs) {
  auto auth = manager();
  const std::string first = key("first");
  const std::string second = key("second");
  endpoint_.answer(fakes::TokenEndpoint::tokens("first-1", "r", claims("first")));
  ASSERT_TRUE(auth->exchange_code("code", "verifier", db()).ok());
  now_ += 3600;  // every token below would be refreshed, were it given
  // Counted after the first sign-in, so the later checks measure just what is sent from here on.
  const size_t exchanges = endpoint_.seen().size();

  // The session belongs to "first" in both rounds. A caller that began with nobody signed in is
  // refused just like one that began as "second".
  for (const std::optional<std::string>& began_as : {std::optional<std::string>(), std::optional(second)}) {
    SCOPED_TRACE(began_as.value_or("nobody"));
    EXPECT_EQ(auth->get_access_token(db(), began_as).error().message(), "No active authentication");
    EXPECT_EQ(auth->refresh_access_token(db(), began_as).error().message(), "No active authentication");
  }
  EXPECT_EQ(endpoint_.seen().size(), exchanges) << "no refresh was sent for them";

  // The second sign-in replaces the first in memory, so the first user's key no longer matches
  // although its tokens were stored earlier.
  endpoint_.answer(fakes::TokenEndpoint::tokens("second-1", "r", claims("second")));
  ASSERT_TRUE(auth->exchange_code("code", "verifier", db()).ok());
  EXPECT_EQ(auth->get_access_token(db(), first).error().message(), "No active authentication");
  // These tokens have 3600 seconds left by the moved clock, so the call below returns them without
  // a refresh and the count grows by the two sign-ins alone.
  endpoint_.answer(fakes::TokenEndpoint::tokens("first-2", "r", claims("first")));
  ASSERT_TRUE(auth->exchange_code("code", "verifier", db()).ok());
  EXPECT_EQ(*auth->get_access_token(db(), first), "first-2") << "signed in again as the same user";
  EXPECT_EQ(endpoint_.seen().size(), exchanges + 2) << "nothing but the two sign-ins";
}

// Each planted value starts with "secret-", the code, the verifier and the error body included, so
// one search finds them all. "eyJ" is how base64url text begins for a JSON object whose first key
// starts with a letter, as in the header of an ID token.
TEST_F(TokenClient, NoTokenTextInAnyLogLine) {
  log::ScopedCapture capture;
  auto auth = manager();
  // A lifetime of 10 seconds is under the 300-second limit, so the next call refreshes without the
  // clock being moved.
  endpoint_.answer(fakes::TokenEndpoint::tokens("secret-access-1", "secret-refresh-1", claims("user"), 10));
  ASSERT_TRUE(auth->exchange_code("secret-code", "secret-verifier", db()).ok());
  const std::string user_key = key("user");
  endpoint_.answer(fakes::TokenEndpoint::tokens("secret-access-2", "secret-refresh-2", claims("user"), 10));
  ASSERT_TRUE(auth->get_access_token(db(), user_key).ok());
  // The body of a refusal goes into the error returned to the caller, which makes this the case
  // where it could slip into a log line as well.
  endpoint_.answer({400, R"({"error":"secret-error-body"})"});
  now_ += 100;
  ASSERT_FALSE(auth->get_access_token(db(), user_key).ok());
  // Without any events the loop would check nothing and the test would pass for no reason.
  ASSERT_FALSE(capture.events().empty());
  for (const log::CapturedEvent& event : capture.events()) {
    EXPECT_EQ(event.message.find("secret-"), std::string::npos) << event.message;
    EXPECT_EQ(event.message.find("eyJ"), std::string::npos) << event.message;
  }
}

}  // namespace
}  // namespace vellumark::auth
