/*
 * Turns a page address into a response by cutting out its path, decoding it, and trying a series
 * of candidate keys against the asset provider until one has bytes. The text passes through
 * path_of, percent_decode and utf8_lossy in that order, and each candidate then goes through
 * fetch, which normalises it with key_for before asking the provider. The key that finally
 * matched, not the requested path, decides the media type and whether the body is cleaned as text.
 * No state is kept between calls.
 */
#include "platform/asset_lookup.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "platform/log.h"

namespace platform {
namespace {

// Returns -1 for a non-digit, so callers must check the sign before combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a UTF-8 sequence may continue with after its lead byte: [low, high] for the second
// byte (the rest are always 0x80-0xBF), and the sequence's length; length 0 for an invalid lead.
struct LeadByte {
  unsigned char low;
  unsigned char high;
  size_t length;
};

LeadByte lead_byte(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {0x80, 0xBF, 2};
  // The narrower second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). E0 and ED need no place in the general three-byte range: ED lies inside
  // E1-EF, so its test must come first or ED A0 80 would pass.
  if (b == 0xE0) return {0xA0, 0xBF, 3};
  if (b == 0xED) return {0x80, 0x9F, 3};
  if (b >= 0xE1 && b <= 0xEF) return {0x80, 0xBF, 3};
  if (b == 0xF0) return {0x90, 0xBF, 4};
  if (b >= 0xF1 && b <= 0xF3) return {0x80, 0xBF, 4};
  if (b == 0xF4) return {0x80, 0x8F, 4};
  return {0, 0, 0};
}

// The path of step "remove the origin": what follows "scheme://authority", up to "?" or "#".
std::string_view path_of(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  size_t path_start = uri.find('/', scheme_end + 3);
  return path_start == std::string_view::npos ? std::string_view() : uri.substr(path_start);
}

std::string key_for(std::string_view path) {
  std::string key;
  size_t start = 0;
  // The bound is inclusive so that an empty path or a trailing separator still ends normally: the
  // last component sets start to size + 1. For example, "a//./b\c" becomes "/a/b/c", and a path
  // with no usable component becomes "/".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

struct Found {
  std::string key;
  std::string bytes;
};

std::optional<Found> fetch(const AssetProvider& assets, std::string_view path) {
  std::string key = key_for(path);
  std::optional<std::string> bytes = assets.get(key);
  if (!bytes) return std::nullopt;
  return Found{std::move(key), std::move(*bytes)};
}

std::optional<std::string_view> sniff(std::string_view bytes) {
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  // Signatures containing NUL need an explicit length, since a view built from a plain literal
  // would stop at the first NUL.
  static constexpr std::array<Signature, 9> kSignatures = {{
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
      {"%PDF-", "application/pdf"},
  }};
  for (const Signature& s : kSignatures) {
    if (bytes.starts_with(s.magic)) return s.type;
  }
  // WebP cannot be a plain prefix in the table: bytes 4 to 7, between "RIFF" and "WEBP", vary from
  // file to file.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" in either of the last two positions is copied
    // as it is. "%2F" gives 2 * 16 + 15 = 47, a "/", which key_for later treats as a separator.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    LeadByte lead = lead_byte(b);
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t valid = 1;  // bytes of the sequence that are well-formed so far
    while (valid < lead.length && i + valid < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i + valid]);
      // Only the second byte has a range that depends on the lead byte.
      unsigned char low = valid == 1 ? lead.low : 0x80;
      unsigned char high = valid == 1 ? lead.high : 0xBF;
      if (c < low || c > high) break;
      ++valid;
    }
    if (valid == lead.length) {
      out += bytes.substr(i, valid);
    } else {
      out += kReplacement;
    }
    // Skips only the well-formed part, at least one byte, so the byte that broke the sequence is
    // examined afresh. E2 82 41 gives one U+FFFD and then "A"; ED A0 80 gives three.
    i += valid;
  }
  return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  if (!key.ends_with(".svg")) {
    if (std::optional<std::string_view> sniffed = sniff(bytes)) return std::string(*sniffed);
  }
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole key is the name. Dots
  // in folders do not count: "/v1.2/readme" has no extension.
  std::string_view name = key.substr(key.rfind('/') + 1);
  size_t dot = name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (extension == "css") return "text/css";
  if (extension == "html") return "text/html";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "js") return "text/javascript";
  return "text/html";
}

AssetResponse lookup_asset(const AssetProvider& assets, std::string_view uri) {
  std::string_view raw = path_of(uri);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  // Decoding follows the removal of query and fragment, so an escaped "?" stays part of the path.
  // UTF-8 is repaired last because escapes can produce arbitrary bytes.
  std::string path = utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }

  // For "notes" the keys tried are "/notes", "/notes.html", "/notes/index.html" and "/index.html";
  // the first hit ends the search.
  std::optional<Found> found = fetch(assets, path);
  if (!found) {
    log::debug("Asset `{}` not found; fallback to {}.html", path, path);
    found = fetch(assets, path + ".html");
  }
  if (!found) {
    log::debug("Asset `{}` not found; fallback to {}/index.html", path, path);
    found = fetch(assets, path + "/index.html");
  }
  if (!found) {
    log::debug("Asset `{}` not found; fallback to index.html", path);
    found = fetch(assets, "index.html");
  }
  if (!found) {
    std::string text = fmt::format("asset not found: {}", path);
    log::error("{}", text);
    return AssetResponse{500, {}, "text/plain", std::move(text)};
  }

  AssetResponse response;
  // The type is worked out before the bytes and key are moved out of found.
  response.content_type = content_type_for(found->key, found->bytes);
  response.body = found->key.ends_with(".html") ? utf8_lossy(found->bytes) : std::move(found->bytes);
  response.key = std::move(found->key);
  return response;
}

}  // namespace platform
