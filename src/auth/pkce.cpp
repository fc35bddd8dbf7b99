/*
 * Makes the secrets of a sign-in attempt and the address that opens it. build_authorization_url
 * draws the verifier and the state through random_token, which takes bytes from the given
 * RandomSource and writes them as base64url text. The address carries the state itself but only
 * the hash of the verifier. Both secrets go back to the caller beside the address, since neither
 * is kept here. The encoder and the strict decoder share one alphabet, and no function holds state
 * between calls.
 */
#include "auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <climits>

#include "base/percent_encoding.h"

namespace vellumark::auth {
namespace {

// A symbol's position is its 6-bit value, and symbol_value is the same mapping backwards, so a
// change to one needs the other changed too.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// RFC 7636 asks for a verifier of at least 43 characters, exactly what 32 bytes encode to, so a
// smaller count would make it too short.
constexpr size_t kRandomBytes = 32;

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

RandomSource system_random() {
  return [](std::span<unsigned char> bytes) {
    // RAND_bytes takes an int length, so a larger span is refused before the cast could cut its
    // size. Only a return of 1 means success.
    return bytes.size() <= INT_MAX && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
  };
}

std::string base64url_encode(std::span<const unsigned char> bytes) {
  std::string text;
  // This is 4n/3 rounded up, the exact length without padding: 1 byte gives 2 symbols, 2 give 3
  // and 32 give 43.
  text.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and two give three, with the missing low bits as zeros.
  // The single byte 0xFF becomes 63 and 48, written "_w".
  if (rest > 0) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    if (rest == 2) text += kAlphabet[(group >> 6) & 63];
  }
  return text;
}

Result<std::vector<unsigned char>> base64url_decode(std::string_view text) {
  // A lone leftover symbol would carry six bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("invalid length");
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = symbol_value(c);
    if (value < 0) return Error("invalid symbol");
    // Old bits may run off the top of the unsigned buffer, because only the lowest `bits` of them
    // are still unread, at most 12 here.
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  // After whole bytes are taken, 0, 2 or 4 bits remain and must be zero, as the encoder leaves
  // them. "_w" gives 0xFF, while "_x" leaves a 1 and is refused, so no two texts decode to the
  // same bytes.
  if ((buffer & ((1u << bits) - 1)) != 0) return Error("invalid last symbol");
  return bytes;
}

Result<std::string> random_token(const RandomSource& random) {
  std::array<unsigned char, kRandomBytes> bytes{};
  // An empty std::function would throw when called, so it is reported like a source that failed.
  if (!random || !random(bytes)) return Error("Failed to generate a secure random value");
  return base64url_encode(bytes);
}

std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The hash covers the verifier's characters as sent, not the 32 bytes they encode.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(digest);
}

Result<AuthorizationRequest> build_authorization_url(const AuthConfig& config, const RandomSource& random) {
  auto verifier = random_token(random);
  if (!verifier.ok()) return std::move(verifier).error();
  auto state = random_token(random);
  if (!state.ok()) return std::move(state).error();

  // Scopes are joined with spaces first and encoded as one value afterwards, so the separators are
  // escaped along with the rest.
  std::string scopes;
  for (size_t i = 0; i < config.scopes.size(); ++i) {
    if (i > 0) scopes += ' ';
    scopes += config.scopes[i];
  }
  std::string url = config.authority + "/oauth2/v2.0/authorize?client_id=" + percent_encode(config.client_id) +
                    "&response_type=code&redirect_uri=" + percent_encode(config.redirect_uri) +
                    "&response_mode=query&scope=" + percent_encode(scopes) +
                    "&code_challenge=" + percent_encode(code_challenge(*verifier)) +
                    "&code_challenge_method=S256&state=" + percent_encode(*state);
  return AuthorizationRequest{std::move(url), std::move(verifier).value(), std::move(state).value()};
}

}  // namespace vellumark::auth
