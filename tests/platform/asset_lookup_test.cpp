/*
 * Checks how page addresses turn into files: lookup_asset() decodes the path, tries it and its
 * fallbacks against an AssetProvider, and returns status, key, content type and body. TestAssets
 * plays the provider with files in memory, some marked as undecodable. The table holds requests
 * that some file answers; the failure tests hold those that none does, with the events logged on
 * the way. The last tests take utf8_lossy() and percent_decode() on their own.
 */
#include "platform/asset_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/app.h"
#include "log/testing.h"
#include "support/case_name.h"

namespace platform {
namespace {

// The platform's events as the program logs them.
namespace log = vellumark::log;

// The length is given because the text holds NUL bytes; without it the string would end after the
// 8 signature bytes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kShell = "<!doctype html><title>shell</title>";

// Files by key; keys in `corrupt_` stand for files whose stored stream does not decode.
class TestAssets : public AssetProvider {
 public:
  explicit TestAssets(std::map<std::string, std::string> files, std::set<std::string> corrupt = {})
      : files_(std::move(files)), corrupt_(std::move(corrupt)) {}
  // A corrupt file and an absent one both come back as nullopt, so a caller cannot tell them apart
  // and falls back in either case. The corrupt set is asked first and wins over files_, where
  // /broken.js is listed as well.
  std::optional<std::string> get(std::string_view key) const override {
    if (corrupt_.contains(std::string(key))) return std::nullopt;
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> corrupt_;
};

const TestAssets& page_files() {
  // Built on first use and shared by the rows; being static, it stays valid behind the returned
  // reference.
  static const TestAssets assets(
      {
          {"/index.html", kShell},
          {"/assets/index-a1b2c3d4.css", "body{}"},
          {"/assets/index-a1b2c3d4.js", "export {}"},
          {"/logo.png", kPng},
          {"/favicon.svg", "<svg/>"},
          {"/unused.svg", kPng},  // an SVG is never sniffed, whatever its bytes
          {"/docs.html", "<p>docs</p>"},
          {"/guide/index.html", "<p>guide</p>"},
          {"/data.json", "{}"},
          {"/broken.js", "export {}"},
      },
      {"/broken.js"});
  return assets;
}

struct LookupCase {
  const char* name;
  const char* uri;
  const char* key;
  const char* content_type;
};

// A path is tried as given, then with .html, then as a folder with index.html, and at last as the
// shell: /docs finds /docs.html, while /settings/sync ends at /index.html, still with status 200.
// %2Ecs%73 decodes to .css before the lookup. Empty and single-dot components are dropped and
// backslashes count as slashes, but .. is not resolved, so /assets/../logo.png does not reach
// /logo.png. The .json file shows that an extension without a type of its own is served as
// text/html.
const LookupCase kLookups[] = {
    {"NoteWindowPage", "vellumark://localhost/?noteId=3f2a-9c", "/index.html", "text/html"},
    {"Root", "vellumark://localhost/", "/index.html", "text/html"},
    {"EmptyPath", "vellumark://localhost", "/index.html", "text/html"},
    {"ShellByName", "vellumark://localhost/index.html", "/index.html", "text/html"},
    {"StyleSheet", "vellumark://localhost/assets/index-a1b2c3d4.css", "/assets/index-a1b2c3d4.css", "text/css"},
    {"PercentEncodedStyleSheet", "vellumark://localhost/assets/index-a1b2c3d4%2Ecs%73", "/assets/index-a1b2c3d4.css",
     "text/css"},
    {"TrailingSlashStyleSheet", "vellumark://localhost/assets/index-a1b2c3d4.css/", "/assets/index-a1b2c3d4.css",
     "text/css"},
    {"BackslashAndDotComponents", "vellumark://localhost/.//assets\\index-a1b2c3d4.css", "/assets/index-a1b2c3d4.css",
     "text/css"},
    {"QueryAndFragmentIgnored", "vellumark://localhost/assets/index-a1b2c3d4.css?v=2#top", "/assets/index-a1b2c3d4.css",
     "text/css"},
    {"ScriptModule", "vellumark://localhost/assets/index-a1b2c3d4.js", "/assets/index-a1b2c3d4.js", "text/javascript"},
    {"PngBySignature", "vellumark://localhost/logo.png", "/logo.png", "image/png"},
    {"SvgNeverSniffed", "vellumark://localhost/unused.svg", "/unused.svg", "image/svg+xml"},
    {"SvgIcon", "vellumark://localhost/favicon.svg", "/favicon.svg", "image/svg+xml"},
    {"OtherExtensionIsHtml", "vellumark://localhost/data.json", "/data.json", "text/html"},
    {"FallbackToDotHtml", "vellumark://localhost/docs", "/docs.html", "text/html"},
    {"FallbackToFolderIndex", "vellumark://localhost/guide/", "/guide/index.html", "text/html"},
    {"UnknownPathGetsShell", "vellumark://localhost/settings/sync", "/index.html", "text/html"},
    {"DotDotKeptSoNotFound", "vellumark://localhost/assets/../logo.png", "/index.html", "text/html"},
    {"CorruptFileFallsBackToShell", "vellumark://localhost/broken.js", "/index.html", "text/html"},
    {"InvalidUtf8PathGetsShell", "vellumark://localhost/%FF%FE", "/index.html", "text/html"},
};

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, ServesFile) {
  const LookupCase& c = GetParam();
  AssetResponse response = lookup_asset(page_files(), c.uri);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.key, c.key);
  EXPECT_EQ(response.content_type, c.content_type);
  // The dereference relies on c.key being a readable file in page_files(); a row must not name a
  // missing or corrupt one.
  EXPECT_EQ(response.body, *page_files().get(c.key));
}

INSTANTIATE_TEST_SUITE_P(Uris, AssetLookup, testing::ValuesIn(kLookups), vellumark::testing_support::CaseName());

TEST(AssetLookupFailure, NothingAnswersIs500WithPathAndLogsEachFallback) {
  // Without /index.html even the last fallback fails, which is what turns the request into a 500.
  TestAssets assets({{"/logo.png", kPng}}, {});
  // This and the capture must precede the lookup, or its events would not be collected.
  vellumark::app::install_platform_log();
  log::ScopedCapture capture;

  AssetResponse response = lookup_asset(assets, "vellumark://localhost/assets/x%20y.css?z");

  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "asset not found: assets/x y.css");
  EXPECT_TRUE(response.key.empty());
  // Paths are logged decoded and without the query, so x%20y.css?z appears as x y.css. There is
  // one debug line per fallback, naming what is tried next, and a single error once the last has
  // failed.
  EXPECT_EQ(capture.messages(log::Level::debug, log::target::kPlatform),
            (std::vector<std::string>{
                "Asset `assets/x y.css` not found; fallback to assets/x y.css.html",
                "Asset `assets/x y.css` not found; fallback to assets/x y.css/index.html",
                "Asset `assets/x y.css` not found; fallback to index.html",
            }));
  EXPECT_EQ(capture.messages(log::Level::error, log::target::kPlatform),
            std::vector<std::string>{"asset not found: assets/x y.css"});
}

TEST(AssetLookupFailure, CorruptShellWithNothingElseIs500) {
  // The shell is listed but unreadable. The empty path is reported as index.html, the file it
  // stands for.
  TestAssets assets({{"/index.html", kShell}}, {"/index.html"});
  AssetResponse response = lookup_asset(assets, "vellumark://localhost/");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "asset not found: index.html");
}

TEST(AssetLookupText, HtmlIsServedAsTextButOtherFilesByteForByte) {
  // C3 A9 is a valid two-byte character and stays; FF cannot occur in UTF-8 and becomes U+FFFD,
  // the bytes EF BF BD.
  const std::string broken_html = "<p>caf\xC3\xA9 \xFF</p>";
  // Not valid UTF-8 either, yet it must come back unchanged, since replacing bytes would ruin an
  // image.
  const std::string binary = kPng + "\xFF\xFE";
  TestAssets assets({{"/index.html", broken_html}, {"/logo.png", binary}});
  EXPECT_EQ(lookup_asset(assets, "vellumark://localhost/").body, "<p>caf\xC3\xA9 \xEF\xBF\xBD</p>");
  EXPECT_EQ(lookup_asset(assets, "vellumark://localhost/logo.png").body, binary);
}

struct Utf8Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Has to stand before kUtf8Cases, whose rows use it: within one source file such objects are
// initialised in order of definition.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// A truncated sequence counts as one error, so E2 82 before z gives one mark. Where a byte cannot
// continue the sequence, the bytes are replaced singly: F4 90 80 80 gives four, because 90 after
// F4 would lie past U+10FFFF.
const Utf8Case kUtf8Cases[] = {
    {"Ascii", "abc", "abc"},
    {"ValidMultiByte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x9D", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x9D"},
    {"LoneContinuation", "a\x80z", "a" + kR + "z"},
    {"TruncatedBeforeAscii", "\xE2\x82z", kR + "z"},
    {"TruncatedAtEnd", "z\xF0\x9F\x93", "z" + kR},
    {"OverlongLead", "\xC0\xAF", kR + kR},
    {"SurrogateIsThreeSubparts", "\xED\xA0\x80", kR + kR + kR},
    {"AboveUnicode", "\xF4\x90\x80\x80", kR + kR + kR + kR},
};

class Utf8Lossy : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) { EXPECT_EQ(utf8_lossy(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Sequences, Utf8Lossy, testing::ValuesIn(kUtf8Cases), vellumark::testing_support::CaseName());

TEST(PercentDecode, KeepsMalformedEscapes) {
  // An escape needs two hex digits, and %2f shows that lower case will do. A lone %, %zz and %4
  // lack them and are kept as text.
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace platform
