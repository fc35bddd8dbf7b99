// The identity read from an ID token, and its JSON form.
#include "auth/id_token.h"

#include <gtest/gtest.h>

#include "auth/pkce.h"

namespace vellumark::auth {
namespace {

std::string piece(std::string_view json) {
  // The bytes go in unchanged, which lets the NotUtf8 row carry a lone 0xFF through the encoding
  // to the JSON parser.
  return base64url_encode(std::span(reinterpret_cast<const unsigned char*>(json.data()), json.size()));
}

// A token whose payload is `json`, with a header and signature that are no base64url at all.
std::string token(std::string_view json) { return "h+/=!." + piece(json) + ".s+/="; }

// Exactly one of identity and error is set in a row; the check branches on identity alone.
struct ClaimsCase {
  const char* name;
  std::string token;
  const char* identity;  // the identity's JSON, or nullptr
  const char* error;     // else the error
};

TEST(IdToken, Table) {
  // Failures come in three stages, each with its own message. Splitting wants exactly three
  // pieces, though an empty signature counts as one. Decoding refuses characters outside the
  // alphabet and impossible lengths: "abcde" is 4 + 1 characters, and the last holds 6 bits, too
  // few for a byte. In Padded, 21 bytes of JSON fill 28 characters exactly, so the "=" is surplus.
  // An empty payload decodes to nothing and fails only as JSON. In array form the order is tid,
  // oid, email, name, and all four places must be there, null or not.
  const ClaimsCase kCases[] = {
      {"TidAndOidOnly", token(R"({"tid":"t1","oid":"o1"})"), R"({"tid":"t1","oid":"o1","email":null,"name":null})",
       nullptr},
      {"EmailAndName", token(R"({"name":"Zoë \"Z\"","email":"z@example.com","oid":"o","tid":"t"})"),
       R"({"tid":"t","oid":"o","email":"z@example.com","name":"Zoë \"Z\""})", nullptr},
      {"EmailNull", token(R"({"tid":"t","oid":"o","email":null})"), R"({"tid":"t","oid":"o","email":null,"name":null})",
       nullptr},
      {"ExtraClaimsOfAnyType", token(R"({"aud":["x"],"exp":1.5e9,"tid":"t","oid":"o","nested":{"a":[null]}})"),
       R"({"tid":"t","oid":"o","email":null,"name":null})", nullptr},
      {"TrailingWhiteSpace", token("{\"tid\":\"t\",\"oid\":\"o\"} \n"),
       R"({"tid":"t","oid":"o","email":null,"name":null})", nullptr},
      {"ArrayOfFour", token(R"(["t","o","e@x",null])"), R"({"tid":"t","oid":"o","email":"e@x","name":null})", nullptr},
      {"EmptySignature", "h." + piece(R"({"tid":"t","oid":"o"})") + ".",
       R"({"tid":"t","oid":"o","email":null,"name":null})", nullptr},
      {"ControlCharacterEscaped", token(R"({"tid":"t","oid":"o","name":"a\u0001\tb/"})"),
       R"({"tid":"t","oid":"o","email":null,"name":"a\u0001\tb/"})", nullptr},

      {"Empty", "", nullptr, "Invalid ID token format"},
      {"TwoPieces", "a." + piece("{}"), nullptr, "Invalid ID token format"},
      {"FourPieces", token(R"({"tid":"t","oid":"o"})") + ".x", nullptr, "Invalid ID token format"},
      {"Padded", "h." + piece(R"({"tid":"t","oid":"o"})") + "=.s", nullptr, "Failed to decode ID token payload"},
      {"Plus", "h.ab+c.s", nullptr, "Failed to decode ID token payload"},
      {"Slash", "h.ab/c.s", nullptr, "Failed to decode ID token payload"},
      {"LengthFourNPlusOne", "h.abcde.s", nullptr, "Failed to decode ID token payload"},
      {"EmptyPayload", "h..s", nullptr, "Failed to parse ID token claims"},
      {"MissingOid", token(R"({"tid":"t"})"), nullptr, "Failed to parse ID token claims"},
      {"TidNumber", token(R"({"tid":1,"oid":"o"})"), nullptr, "Failed to parse ID token claims"},
      {"TidNull", token(R"({"tid":null,"oid":"o"})"), nullptr, "Failed to parse ID token claims"},
      {"EmailNumber", token(R"({"tid":"t","oid":"o","email":5})"), nullptr, "Failed to parse ID token claims"},
      {"TidTwice", token(R"({"tid":"t","oid":"o","tid":"u"})"), nullptr, "Failed to parse ID token claims"},
      {"TrailingCharacter", token(R"({"tid":"t","oid":"o"}x)"), nullptr, "Failed to parse ID token claims"},
      {"ArrayOfThree", token(R"(["t","o",null])"), nullptr, "Failed to parse ID token claims"},
      {"ArrayOfFive", token(R"(["t","o",null,null,null])"), nullptr, "Failed to parse ID token claims"},
      {"NotUtf8", token("{\"tid\":\"\xFF\",\"oid\":\"o\"}"), nullptr, "Failed to parse ID token claims"},
      {"Null", token("null"), nullptr, "Failed to parse ID token claims"},
  };
  for (const ClaimsCase& row : kCases) {
    // Names the row in failure output. A failed ASSERT ends the whole test, so the rows after it
    // are not tried.
    SCOPED_TRACE(row.name);
    Result<IdTokenClaims> claims = decode_id_token(row.token);
    if (row.identity != nullptr) {
      ASSERT_TRUE(claims.ok()) << claims.error().chain();
      // Going through the JSON writer checks all four fields in one comparison, and the writer's
      // own rules as well: absent email and name become null, control characters are escaped, and
      // the slash and ë stay as they are.
      EXPECT_EQ(write_identity({claims->tid, claims->oid, claims->email, claims->name}), row.identity);
    } else {
      ASSERT_FALSE(claims.ok());
      EXPECT_EQ(claims.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace vellumark::auth
