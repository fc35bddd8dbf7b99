/*
 * Checks that a bundle returns stored files byte for byte and reports the hashes that apply to a
 * page. The fixture bundle is compared with the same files read from disk and with a hash computed
 * here, so both expected answers come from outside the bundle. The page embedded in this build
 * gets looser checks, since its contents can change. The remaining tests build small tables in
 * place, around Brotli streams that are whole, damaged or empty.
 */
#include "config/asset_bundle.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fixture_assets.h"
#include "support/case_name.h"

namespace vellumark::config {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureDist = VELLUMARK_FIXTURE_DIST;

// The size is taken first so that one read fills the buffer. Binary mode keeps line endings as
// stored, which a byte comparison needs. A missing file makes file_size throw, and that fails the
// test.
std::string read_file(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Every file under the fixture page, by its path at the page's origin.
std::vector<std::pair<std::string, fs::path>> fixture_files() {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(kFixtureDist)) {
    if (entry.is_regular_file()) {
      // generic_string writes forward slashes on each platform, so a file at assets/a.css under
      // the folder becomes the key "/assets/a.css".
      files.emplace_back("/" + entry.path().lexically_relative(kFixtureDist).generic_string(), entry.path());
    }
  }
  return files;
}

// Gives the form a content security policy uses, single quotes included, so the result compares
// directly with CspHash::source.
std::string script_hash_of(const std::string& script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  // A 32-byte digest takes 4 * ((32 + 2) / 3) = 44 base64 characters. The extra byte holds the
  // terminating zero that EVP_EncodeBlock writes, and the string built below relies on it to find
  // its end.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data())) + "'";
}

TEST(FixtureBundle, EveryFileDecodesToItsOriginalBytes) {
  const AssetBundle bundle = fixture_assets();
  const auto files = fixture_files();
  // The count also guards the loop, which would pass without checking anything if the folder were
  // empty.
  ASSERT_EQ(files.size(), 6u);  // the shell, a style sheet, a script, two images and the logo
  for (const auto& [key, path] : files) {
    const std::optional<std::string> decoded = bundle.get(key);
    ASSERT_TRUE(decoded.has_value()) << key;
    EXPECT_EQ(*decoded, read_file(path)) << key;
  }
}

TEST(FixtureBundle, PathsNotStoredAreAbsent) {
  const AssetBundle bundle = fixture_assets();
  // Near misses of stored paths: other letter case, a missing or doubled slash, a slash at the
  // end, a shortened name, a bare folder. Lookup is by exact path, so "/" is not turned into
  // "/index.html" here.
  for (const char* key : {"/missing.html", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "", "/",
                          "/assets", "/assets/", "/assets/index-Fx7Qm2Ka.CSS", "//index.html"}) {
    EXPECT_FALSE(bundle.get(key).has_value()) << '"' << key << '"';
  }
}

TEST(FixtureBundle, ScriptHashIsSha256OfTheDecodedScript) {
  const AssetBundle bundle = fixture_assets();
  const std::optional<std::string> script = bundle.get("/assets/index-Bq4Lt9Ze.js");
  ASSERT_TRUE(script.has_value());

  // The script's hash is reported for "/" as well, although get finds no file under that path.
  for (const char* page : {"/index.html", "/", "/unknown"}) {
    const std::vector<CspHash> hashes = bundle.hashes(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, CspHash::Kind::script);
    EXPECT_EQ(hashes[0].source, script_hash_of(*script));
    // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
    EXPECT_EQ(hashes[0].source.size(), 53u);
  }
}

// Whatever page this build carries, it has the page shell and one hash per script.
TEST(EmbeddedBundle, ServesThePageShellAndItsScriptHash) {
  const AssetBundle bundle = embedded_assets();
  const std::optional<std::string> shell = bundle.get("/index.html");
  ASSERT_TRUE(shell.has_value());
  EXPECT_NE(shell->find("<div id=\"root\">"), std::string::npos);

  const std::vector<CspHash> hashes = bundle.hashes("/index.html");
  ASSERT_FALSE(hashes.empty());
  for (const CspHash& hash : hashes) {
    EXPECT_EQ(hash.kind, CspHash::Kind::script);
    EXPECT_EQ(hash.source.size(), 53u);
    // 32 bytes are ten groups of three with two left over, so the base64 text ends in exactly one
    // "=" before the quote.
    EXPECT_TRUE(hash.source.starts_with("'sha256-") && hash.source.ends_with("='")) << hash.source;
  }
}

// Streams made here, each served as the only file of a one-slot bundle.

std::vector<uint8_t> compress(const std::string& text) {
  // The buffer starts at the encoder's upper bound. The size variable goes in as capacity and
  // comes back as the bytes written, and the resize then cuts the unused tail, which would
  // otherwise count as bytes after the end of the stream.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  size_t size = out.size();
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::string kText = "body { color: #262626; }\n";
const std::string kMegabyte(1 << 20, 'x');  // stored in a few bytes: the buffer must grow many times

// For the expected result, nullopt means the file must be absent, while an empty string means it
// is present with no bytes.
struct StreamCase {
  const char* name;
  std::vector<uint8_t> stream;
  std::optional<std::string> decoded;
};

// Needs a stream of at least two bytes, because the subtraction is unsigned and would wrap below
// that.
std::vector<uint8_t> truncated(std::vector<uint8_t> stream) {
  stream.resize(stream.size() - 2);
  return stream;
}

// The stream stays complete, so decoding reaches its proper end with two input bytes left over.
// That too must make the file absent.
std::vector<uint8_t> with_trailing_bytes(std::vector<uint8_t> stream) {
  stream.push_back(0x00);
  stream.push_back(0x2a);
  return stream;
}

// Flipping all eight bits guarantees that the byte changes, whatever it was. The stream must not
// be empty.
std::vector<uint8_t> with_flipped_byte(std::vector<uint8_t> stream) {
  stream[stream.size() / 2] ^= 0xff;
  return stream;
}

// An empty file still has a valid stream, unlike "NoBytes", which has none at all. In
// "MegabyteEndsEarly" output may already exist when the input runs out, and it must be dropped,
// not returned as a shorter file.
std::vector<StreamCase> stream_cases() {
  return {
      {"Text", compress(kText), kText},
      {"GrowsFarPastStoredLength", compress(kMegabyte), kMegabyte},
      {"EmptyFile", compress(""), std::string()},
      {"NoBytes", {}, std::nullopt},
      {"EndsEarly", truncated(compress(kText)), std::nullopt},
      {"MegabyteEndsEarly", truncated(compress(kMegabyte)), std::nullopt},
      {"NotBrotli", {'<', 'h', 't', 'm', 'l', '>', 0xff, 0xff, 0xff, 0xff}, std::nullopt},
      {"CorruptedMiddle", with_flipped_byte(compress(std::string(4096, 'a') + kText + kText)), std::nullopt},
      {"BytesAfterTheEnd", with_trailing_bytes(compress(kText)), std::nullopt},
  };
}

// GoogleTest finds this through the type's namespace when it prints a parameter, and failures then
// show the case name in place of raw object bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name << ", " << c.stream.size() << " stored bytes"; }

class StoredStream : public testing::TestWithParam<StreamCase> {};

TEST_P(StoredStream, DecodesOrIsAbsent) {
  const StreamCase& c = GetParam();
  constexpr uint16_t kSlots[] = {1};
  const AssetBundle::FileTable::Entry entries[] = {{"/file.css", c.stream}};
  const AssetBundle bundle(AssetBundle::FileTable{0, kSlots, entries}, {}, {});

  const std::optional<std::string> decoded = bundle.get("/file.css");
  // This has to be an ASSERT: the comparison below reads the expected value, which exists only if
  // both sides agree on presence.
  ASSERT_EQ(decoded.has_value(), c.decoded.has_value());
  if (decoded) {
    // Comparing inside EXPECT_TRUE keeps a megabyte of text out of the failure message.
    EXPECT_TRUE(*decoded == *c.decoded) << "decoded " << decoded->size() << " bytes";
  }
  // Every key lands in the one slot; only the stored path's bytes find the file.
  EXPECT_FALSE(bundle.get("/file.cs").has_value());
  // Each call decodes afresh: a second call answers the same.
  EXPECT_EQ(bundle.get("/file.css"), decoded);
}

INSTANTIATE_TEST_SUITE_P(Streams, StoredStream, testing::ValuesIn(stream_cases()), testing_support::CaseName());

TEST(StaticTable, EmptyTableHoldsNothing) {
  const AssetBundle bundle(AssetBundle::FileTable{}, {}, AssetBundle::PageHashTable{});
  EXPECT_FALSE(bundle.get("/index.html").has_value());
  EXPECT_TRUE(bundle.hashes("/index.html").empty());
}

// "/index.html" gets the hash for all pages and then its own, 1 + 1 = 2 in that order.
// "/other.html" has no entry of its own and gets the first one alone.
TEST(StaticTable, PageHashesFollowTheAllPagesList) {
  static constexpr CspHash kAll[] = {{CspHash::Kind::script, "'sha256-all'"}};
  static constexpr CspHash kOwn[] = {{CspHash::Kind::style, "'sha256-own'"}};
  static constexpr uint16_t kSlots[] = {1};
  static constexpr AssetBundle::PageHashTable::Entry kPages[] = {{"/index.html", kOwn}};
  const AssetBundle bundle(AssetBundle::FileTable{}, kAll, AssetBundle::PageHashTable{0, kSlots, kPages});

  const std::vector<CspHash> hashes = bundle.hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].source, "'sha256-all'");
  EXPECT_EQ(hashes[1].source, "'sha256-own'");
  EXPECT_EQ(hashes[1].kind, CspHash::Kind::style);
  EXPECT_EQ(bundle.hashes("/other.html").size(), 1u);
}

}  // namespace
}  // namespace vellumark::config
