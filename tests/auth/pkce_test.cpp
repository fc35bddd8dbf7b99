// The proof key, the state and the authorization address of a sign-in.
#include "auth/pkce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vellumark::auth {
namespace {

// Counts up from 0 across calls: the verifier gets bytes 0..31, the state 32..63.
RandomSource counting_random() {
  // The counter is held by value in the closure, so each counting_random() call hands out a source
  // that starts again at 0. After 255 the cast wraps the byte back to 0.
  return [next = 0](std::span<unsigned char> bytes) mutable {
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(next++);
    return true;
  };
}

// Base64url without padding: bytes 0, 1, 2 give "AAEC", and 32 bytes make ten groups of four
// characters plus three for the last two bytes, 43 in all.
constexpr const char* kVerifier = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kState = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
// SHA-256 over the 43 characters of kVerifier, not over the 32 bytes behind them, again in
// base64url. It must be worked out anew whenever kVerifier changes.
constexpr const char* kChallenge = "6oZqdX5MOLq_qBJ8vppAnT4fk6AP8UiP9zX8-Rev_9A";

TEST(Pkce, Rfc7636AppendixB) {
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
  // Encoding and hashing are checked one after the other, so a failure shows which of the two
  // steps went wrong.
  const std::string verifier = base64url_encode(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreFreshBase64url) {
  // The set drops duplicates, so 16 entries at the end mean that no two tokens were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    Result<std::string> verifier = random_token(system_random());
    ASSERT_TRUE(verifier.ok());
    EXPECT_EQ(verifier->size(), 43u);
    // std::isalnum is undefined for negative values other than EOF, hence the cast of each char
    // before the call.
    EXPECT_TRUE(std::all_of(verifier->begin(), verifier->end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << *verifier;
    seen.insert(*verifier);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(Pkce, FailingRandomSourceFailsTheStart) {
  const AuthConfig config{"client",
                          "https://login.example.com/common",
                          "http://localhost:8765/auth/callback",
                          {"openid", "profile", "email", "offline_access", "api://x/Notes.ReadWrite"}};
  // A source that returns false must fail the whole request, so no address with a weak or empty
  // verifier comes back.
  Result<AuthorizationRequest> request =
      build_authorization_url(config, [](std::span<unsigned char>) { return false; });
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message(), "Failed to generate a secure random value");
}

struct UrlCase {
  const char* name;
  AuthConfig config;
  std::string url;
};

const std::array<std::string, 5> kDefaultScopes = {"openid", "profile", "email", "offline_access",
                                                   "api://0bda73ed-b79f-496b-9652-86aa7e8c50bf/Notes.ReadWrite"};
// The scopes are joined by a blank and then escaped: the blank becomes %20, ":" %3A and "/" %2F,
// while "." and "-" stay.
const std::string kDefaultScope =
    "&scope=openid%20profile%20email%20offline_access%20api%3A%2F%2F0bda73ed-b79f-496b-9652-86aa7e8c50bf%2FNotes."
    "ReadWrite";
const std::string kTail = std::string("&code_challenge=") + kChallenge + "&code_challenge_method=S256&state=" + kState;

// Whole addresses are compared, so the order of the parameters counts as well as their escaping.
// The authority is pasted in unchanged, which is why one ending in "/" yields "//oauth2". Empty
// scopes still get their separators: three of them between two names leave four %20 in a row.
// Non-ASCII text is escaped byte by byte, so the two UTF-8 bytes of "é" become %C3%A9.
TEST(Pkce, AuthorizationUrlsExactly) {
  const UrlCase kCases[] = {
      {"Defaults",
       {"33fae140-9e0f-42cd-a520-0f199ea4ae23", "https://login.microsoftonline.com/common",
        "http://localhost:8765/auth/callback", kDefaultScopes},
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=33fae140-9e0f-42cd-a520-0f199ea4ae23"
       "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fauth%2Fcallback&response_mode=query" +
           kDefaultScope + kTail},
      {"AuthorityEndingInSlashKeptAsIs",
       {"c", "https://Login.example.com/Tenant/?x=1/", "http://localhost:8765/auth/callback", kDefaultScopes},
       "https://Login.example.com/Tenant/?x=1//oauth2/v2.0/authorize?client_id=c&response_type=code"
       "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fauth%2Fcallback&response_mode=query" +
           kDefaultScope + kTail},
      {"RedirectWithoutPath",
       {"c", "https://a", "http://localhost:8765", kDefaultScopes},
       "https://a/oauth2/v2.0/authorize?client_id=c&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A8765"
       "&response_mode=query" +
           kDefaultScope + kTail},
      {"RedirectWithLeadingBlank",
       {"c", "https://a", " http://localhost:8765/cb", kDefaultScopes},
       "https://a/oauth2/v2.0/authorize?client_id=c&response_type=code"
       "&redirect_uri=%20http%3A%2F%2Flocalhost%3A8765%2Fcb&response_mode=query" +
           kDefaultScope + kTail},
      {"NonAsciiClientIdAndScope",
       {"cl\xC3\xA9nt", "https://a", "http://localhost:8765/cb", {"openid", "", "", "", "n\xC3\xBC~"}},
       "https://a/oauth2/v2.0/authorize?client_id=cl%C3%A9nt&response_type=code"
       "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcb&response_mode=query&scope=openid%20%20%20%20n%C3%BC~" +
           kTail},
  };
  for (const UrlCase& row : kCases) {
    SCOPED_TRACE(row.name);
    // Each row needs a new source: a shared one would start the second row's verifier at byte 64,
    // and kVerifier would no longer match.
    Result<AuthorizationRequest> request = build_authorization_url(row.config, counting_random());
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->url, row.url);
    EXPECT_EQ(request->code_verifier, kVerifier);
    EXPECT_EQ(request->state, kState);
  }
}

struct DecodeCase {
  const char* name;
  const char* text;
  const char* bytes;  // nullptr: refused
};

// "YQ" carries 12 bits, the 8 of "a" and four spare zeros; "YR" has the same first 8 but spare
// bits 0001, so it is refused. Five characters leave one over, whose 6 bits cannot fill a byte.
TEST(Base64url, DecodesStrictly) {
  const DecodeCase kCases[] = {
      {"Empty", "", ""},
      {"OneByte", "YQ", "a"},
      {"TwoBytes", "YWI", "ab"},
      {"ThreeBytes", "YWJj", "abc"},
      {"UrlSymbols", "-_8", "\xFB\xFF"},
      {"Padding", "YQ==", nullptr},
      {"Plus", "+_8", nullptr},
      {"Slash", "-/8", nullptr},
      {"LengthFourNPlusOne", "YWJjZ", nullptr},
      {"TrailingBitsSet", "YR", nullptr},
      {"Blank", "YW Jj", nullptr},
  };
  for (const DecodeCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Result<std::vector<unsigned char>> bytes = base64url_decode(row.text);
    if (row.bytes == nullptr) {
      EXPECT_FALSE(bytes.ok());
    } else {
      ASSERT_TRUE(bytes.ok());
      // The expected side is read as a C string, so a row cannot expect a zero byte.
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), row.bytes);
    }
  }
}

}  // namespace
}  // namespace vellumark::auth
