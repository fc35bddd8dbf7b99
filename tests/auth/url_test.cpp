// URLs parsed and written back as browsers do, for the redirect URIs a sign-in may be given.
#include "auth/url.h"

#include <gtest/gtest.h>

namespace vellumark::auth {
namespace {

struct ParseCase {
  const char* name;
  const char* input;
  const char* written;  // nullptr: refused
  const char* host_or_error;
  int port;  // port_or_default(), -1 for none
};

TEST(Url, ParsesAndWritesBack) {
  const ParseCase kCases[] = {
      {"Default", "http://localhost:8765/auth/callback", "http://localhost:8765/auth/callback", "localhost", 8765},
      {"UpperCaseSchemeAndHost", "HTTP://LocalHost:8765/Cb", "http://localhost:8765/Cb", "localhost", 8765},
      {"NoPathGetsSlash", "http://localhost:8765", "http://localhost:8765/", "localhost", 8765},
      {"DefaultPortLeftOut", "http://localhost:80/cb", "http://localhost/cb", "localhost", 80},
      {"HttpsDefault", "https://localhost/cb", "https://localhost/cb", "localhost", 443},
      {"ShortIpv4", "http://127.1:9/cb", "http://127.0.0.1:9/cb", "127.0.0.1", 9},
      {"HexAndOctalIpv4", "http://0x7f.0.0.01/", "http://127.0.0.1/", "127.0.0.1", 80},
      {"Ipv6Loopback", "http://[0:0::1]:8765/", "http://[::1]:8765/", "[::1]", 8765},
      {"Ipv6WithIpv4", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", 80},
      {"TrailingDotKept", "http://localhost.:8765/", "http://localhost.:8765/", "localhost.", 8765},
      {"DotSegmentsAndBackslash", "http://h/a/./b/..\\c/%2e%2E/d?q=1 2#f g", "http://h/a/d?q=1%202#f%20g", "h", 80},
      {"PathEncoded", "http://h/a b/é", "http://h/a%20b/%C3%A9", "h", 80},
      {"Credentials", "http://u:p@h:1/", "http://u:p@h:1/", "h", 1},
      {"BlanksAroundAndTabsInside", " \thttp://h/a\tb\n ", "http://h/ab", "h", 80},
      {"EmptyPort", "http://h:/", "http://h/", "h", 80},
      {"PercentDecodedHost", "http://%6C%6Fcalhost/", "http://localhost/", "localhost", 80},
      {"NonSpecialWithPort", "myapp://localhost:1234/cb", "myapp://localhost:1234/cb", "localhost", 1234},
      {"NonSpecialWithoutPort", "myapp://localhost/cb", "myapp://localhost/cb", "localhost", -1},
      {"OpaquePath", "mailto:a@b", "mailto:a@b", nullptr, -1},
      {"SlashesBeforeHostSkipped", "http:///cb", "http://cb/", "cb", 80},

      {"SchemeStartsWithDigit", "1http://localhost/cb", nullptr, "relative URL without a base", 0},
      {"Relative", "/auth/callback", nullptr, "relative URL without a base", 0},
      {"Empty", "", nullptr, "relative URL without a base", 0},
      {"EmptyHost", "http://:8765/cb", nullptr, "empty host", 0},
      {"EmptyHostAfterCredentials", "http://u@/cb", nullptr, "empty host", 0},
      {"PortNotANumber", "http://localhost:87a/", nullptr, "invalid port number", 0},
      {"PortTooLarge", "http://localhost:65536/", nullptr, "invalid port number", 0},
      {"Ipv4PartTooLarge", "http://127.0.0.256/", nullptr, "invalid IPv4 address", 0},
      {"Ipv4TooManyParts", "http://1.2.3.4.5/", nullptr, "invalid IPv4 address", 0},
      {"Ipv6Unclosed", "http://[::1/", nullptr, "invalid IPv6 address", 0},
      {"Ipv6Garbage", "http://[::g]/", nullptr, "invalid IPv6 address", 0},
      {"DomainCharacter", "http://a<b/", nullptr, "invalid domain character", 0},
      {"DomainPercent", "http://a%25b/", nullptr, "invalid domain character", 0},
      {"InternationalDomainNotUtf8", "http://%FF/", nullptr, "invalid international domain name", 0},
  };
  for (const ParseCase& row : kCases) {
    SCOPED_TRACE(row.name);
    Result<Url> url = parse_url(row.input);
    if (row.written == nullptr) {
      ASSERT_FALSE(url.ok()) << url->serialize();
      EXPECT_EQ(url.error().message(), row.host_or_error);
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->serialize(), row.written);
    if (row.host_or_error == nullptr) {
      EXPECT_EQ(url->host, std::nullopt);
    } else {
      EXPECT_EQ(url->host, row.host_or_error);
    }
    if (row.port < 0) {
      EXPECT_EQ(url->port_or_default(), std::nullopt);
    } else {
      EXPECT_EQ(url->port_or_default(), row.port);
    }
  }
}

}  // namespace
}  // namespace vellumark::auth
