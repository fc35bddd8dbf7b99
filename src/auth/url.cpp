/*
 * Parses text into a Url of normalised parts and joins such parts back into text. parse_url cleans
 * the input, takes the scheme, cuts off fragment and query, and then splits the rest into
 * credentials, host, port and path. Text parts are percent-encoded as they are stored, each with
 * its own set, so serialize() only has to join them. parse_host picks the form of the host: a
 * bracketed one goes to parse_ipv6, a special scheme's name that ends in a number to parse_ipv4.
 * The first failure ends the parse with an Error, and no partly filled Url is returned.
 */
#include "auth/url.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/percent_encoding.h"
#include "base/utf8.h"

namespace vellumark::auth {
namespace {

// A scheme being in this table is what makes it special, which changes the slashes, host rules,
// query encoding and default path. `port` is empty for a scheme without a default one.
struct SpecialScheme {
  std::string_view name;
  std::optional<uint16_t> port;
};
constexpr std::array<SpecialScheme, 6> kSpecial = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The match is exact, so the scheme must be in lower case already, as parse_url stores it. The
// pointer refers to the constant table and stays valid.
const SpecialScheme* special(std::string_view scheme) {
  for (const SpecialScheme& entry : kSpecial) {
    if (entry.name == scheme) return &entry;
  }
  return nullptr;
}

// These helpers compare ASCII ranges directly, so the locale has no influence and a negative char
// is harmless, unlike with the <cctype> functions.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-encode sets of the standard, by the bytes they add to the C0 control set.
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char byte, EncodeSet set) {
  // Control bytes, DEL and every byte of a non-ASCII UTF-8 character are encoded whatever the set.
  if (byte < 0x20 || byte > 0x7E) return true;
  auto any = [byte](std::string_view bytes) { return bytes.find(static_cast<char>(byte)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return any(" \"<>`");
    case EncodeSet::kQuery:
      return any(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::kPath:
      return any(" \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// The percent sign is in none of the sets, so escapes already present survive: "%20" stays "%20"
// and does not become "%2520".
std::string encode(std::string_view text, EncodeSet set) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// --- hosts ----------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
  const Error invalid("invalid IPv6 address");
  std::array<uint16_t, 8> pieces{};
  size_t index = 0;
  // Holds the index of the piece just after "::", from which everything read later is moved to the
  // end. Empty means that no "::" was seen.
  std::optional<size_t> compress;
  size_t i = 0;
  if (i < input.size() && input[i] == ':') {
    if (input.size() < 2 || input[1] != ':') return invalid;
    i += 2;
    // The "::" itself uses up one piece, left at zero, hence the increment before the index is
    // kept.
    compress = ++index;
  }
  while (i < input.size()) {
    if (index == 8) return invalid;
    if (input[i] == ':') {
      // A second "::" would make the number of omitted pieces ambiguous.
      if (compress) return invalid;
      ++i;
      compress = ++index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && i < input.size() && hex_value(input[i]) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (i < input.size() && input[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || index > 6) return invalid;
      // The digits just read as hex belong to the first decimal part, so the position goes back to
      // read them again as decimal.
      i -= length;
      int seen = 0;
      while (i < input.size()) {
        std::optional<uint32_t> part;
        if (seen > 0) {
          if (input[i] != '.' || seen >= 4) return invalid;
          ++i;
        }
        if (i >= input.size() || !is_digit(input[i])) return invalid;
        while (i < input.size() && is_digit(input[i])) {
          const uint32_t digit = static_cast<uint32_t>(input[i] - '0');
          // `part` equals 0 only after a lone zero digit, so "0" passes while "00" and "01" are
          // refused.
          if (part == 0u) return invalid;  // a leading zero
          part = part.value_or(0) * 10 + digit;
          if (*part > 255) return invalid;
          ++i;
        }
        pieces[index] = static_cast<uint16_t>(pieces[index] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return invalid;
      break;
    }
    if (i < input.size()) {
      if (input[i] != ':') return invalid;
      ++i;
      // A single colon at the very end has no piece after it. For a "::" the second colon is still
      // there and is handled by the next round.
      if (i >= input.size()) return invalid;
    }
    pieces[index++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // The pieces read after "::" are swapped to the end, last one first, and zeros come back in
    // their place. For "1::2" the pieces are 1, 0, 2 with compress at 2, so one swap moves the 2
    // from piece 2 to piece 7.
    size_t swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return invalid;
  }

  // Written back with the longest run of two or more zero pieces compressed.
  size_t best_start = 8;
  // Starting at 1 means a single zero piece is never compressed, and the strict comparison below
  // keeps the first of equally long runs. With no such run best_start stays 8, which no piece
  // matches.
  size_t best_length = 1;
  for (size_t start = 0; start < 8;) {
    size_t end = start;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - start > best_length) {
      best_start = start;
      best_length = end - start;
    }
    start = end == start ? start + 1 : end;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t piece = 0; piece < 8; ++piece) {
    if (ignore0 && pieces[piece] == 0) continue;
    ignore0 = false;
    if (piece == best_start) {
      // After an earlier piece its own colon is already written, so one more completes the "::".
      // At the start both are needed.
      out += piece == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    // A 16-bit piece has at most four hex digits, so the buffer always suffices. The digits are
    // lower case without leading zeros.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, pieces[piece], 16);
    out.append(buffer, end);
    if (piece != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 address: decimal, 0x hex or 0-led octal; nullopt when it is no number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, but "0x" alone counts as 0 further down. Otherwise "0x7f" gives
  // 127, "017" gives 15, and "08" gives nothing because 8 is no octal digit.
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    // Stopping here keeps the multiplication within 64 bits. The value returned exceeds the widest
    // limit in parse_ipv4, 2^32, so the address is still refused.
    if (value > (uint64_t{1} << 40)) return uint64_t{1} << 40;  // far beyond any address
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() directly. "a." gives
// "a" and an empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the domain's last label (a trailing empty one aside) makes it an IPv4 address.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  const Error invalid("invalid IPv4 address");
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is allowed; an empty part anywhere else fails in the loop below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    if (part.empty()) return invalid;
    std::optional<uint64_t> number = ipv4_number(part);
    if (!number) return invalid;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid;
  }
  // The last number fills all the bytes that the earlier ones leave: 8 bits after three others, 32
  // when it stands alone. The limit of four parts above keeps this count positive.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (uint64_t{1} << last_bits)) return invalid;
  uint64_t address = numbers.back();
  // Each earlier number goes to its own byte from the top. For "127.1" the last number gives 1 and
  // 127 is shifted by 24, making 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool is_forbidden_host_byte(char c) {
  static constexpr char kForbidden[] = " #/:<>?@[\\]^|\0\t\n\r";
  // The view is given its length because the list contains a NUL, at which a plain C string would
  // end. The subtraction leaves out only the terminator.
  return std::string_view(kForbidden, sizeof kForbidden - 1).find(c) != std::string_view::npos;
}

Result<std::string> parse_host(std::string_view input, bool is_special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Other schemes keep the host as written, without decoding, lower-casing or IPv4 detection; only
  // the bytes that the C0 set covers are escaped.
  if (!is_special) {
    for (const char c : input) {
      if (is_forbidden_host_byte(c)) return Error("invalid domain character");
    }
    return encode(input, EncodeSet::kC0);
  }
  if (input.empty()) return Error("empty host");
  // Decoding comes before all the checks below, so an escaped separator such as "%2F" is seen as
  // "/" and refused.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return Error("invalid international domain name");
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) {
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    if (converted == nullptr) return Error("invalid international domain name");
    // The result is copied before g_free, as GLib returns an allocated string that the caller has
    // to release.
    domain = converted;
    g_free(converted);
  }
  std::transform(domain.begin(), domain.end(), domain.begin(), lower);
  if (domain.empty()) return Error("empty host");
  for (const char c : domain) {
    // A percent sign left after the decoding is refused, so a host escaped twice does not get
    // through as a name.
    if (is_forbidden_host_byte(c) || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error("invalid domain character");
    }
  }
  // This comes last, so digits that were escaped or converted from international forms are
  // recognised as an address too.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- the parser -----------------------------------------------------------------------------------

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

// Escaped dots count as dots, in either letter case, so "%2E." climbs a level just as ".." does.
bool is_double_dot(std::string_view segment) {
  std::string lowered(segment);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Splits the hierarchical path into segments and resolves "." and "..".
std::string parse_path(std::string_view input, bool is_special) {
  // `input` comes without its leading separator. The loop also runs once at the very end of the
  // text, so empty input gives one empty segment and the path "/", and "a/" keeps its final slash.
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = start;
    while (end < input.size() && input[end] != '/' && !(is_special && input[end] == '\\')) ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (is_double_dot(segment)) {
      // Going up from the root has no effect, so the path cannot climb above it.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one, which keeps the trailing slash: "a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, EncodeSet::kPath));
    }
    start = end + 1;
  }
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path;
}

std::string_view trim_controls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<uint16_t> Url::port_or_default() const {
  // An explicit port wins. Without one, a scheme outside the table, and file within it, give
  // nullopt.
  if (port) return port;
  if (const SpecialScheme* entry = special(scheme)) return entry->port;
  return std::nullopt;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  std::string cleaned;
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host, before
  // anything is split.
  for (const char c : trim_controls(raw)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // A view into `cleaned`, which therefore has to live to the end of the function. The parts
  // stored in `url` are copies.
  std::string_view input = cleaned;

  Url url;
  // Scheme.
  size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return Error("relative URL without a base");
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return Error("relative URL without a base");
  url.scheme = std::string(input.substr(0, colon));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), lower);
  input.remove_prefix(colon + 1);
  const SpecialScheme* scheme = special(url.scheme);
  const bool is_special = scheme != nullptr;
  auto is_slash = [is_special](char c) { return c == '/' || (is_special && c == '\\'); };

  // Fragment and query come off the end first.
  if (const size_t hash = input.find('#'); hash != std::string_view::npos) {
    // The fragment is cut before the query is looked for, so a "?" after the "#" belongs to the
    // fragment.
    url.fragment = encode(input.substr(hash + 1), EncodeSet::kFragment);
    input = input.substr(0, hash);
  }
  if (const size_t question = input.find('?'); question != std::string_view::npos) {
    url.query = encode(input.substr(question + 1), is_special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    input = input.substr(0, question);
  }

  // Special schemes other than file have an authority whatever slashes follow, so
  // "https:example.com" has a host. File needs two slashes, of either kind, and a scheme outside
  // the table needs exactly "//" at the start.
  const bool has_authority =
      is_special ? url.scheme != "file" || (input.size() >= 2 && is_slash(input[0]) && is_slash(input[1]))
                 : input.starts_with("//");
  if (!has_authority) {
    if (is_special) {
      // Of the special schemes only file gets here: "file:/etc/x" yields an empty host and the
      // path "/etc/x".
      url.path = parse_path(input.starts_with('/') || input.starts_with('\\') ? input.substr(1) : input, true);
      if (url.scheme == "file") url.host = "";
    } else if (input.starts_with('/')) {
      url.path = parse_path(input.substr(1), false);
    } else {
      url.path = encode(input, EncodeSet::kC0);  // an opaque path
    }
    return url;
  }

  // Authority: special schemes skip any run of slashes before it.
  while (!input.empty() && is_slash(input[0])) input.remove_prefix(1);
  size_t authority_end = 0;
  while (authority_end < input.size() && !is_slash(input[authority_end])) ++authority_end;
  std::string_view authority = input.substr(0, authority_end);
  const std::string_view rest = input.substr(authority_end);

  // The last "@" ends the credentials; earlier ones belong to them and are escaped, so "a@b@host"
  // has the username "a%40b".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const size_t separator = credentials.find(':');
    // Without a colon `separator` is npos, and substr then takes the whole text as the username.
    url.username = encode(credentials.substr(0, separator), EncodeSet::kUserinfo);
    if (separator != std::string_view::npos) {
      url.password = encode(credentials.substr(separator + 1), EncodeSet::kUserinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Error("empty host");
  }

  // The port follows the last colon outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address, as in "[::1]:80". The scan stops at the
    // first one outside, so "h:1:2" has the port text "1:2", which the digit check below refuses.
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (url.scheme == "file" && host_text.empty() && !port_text) {
    url.host = "";
  } else {
    // An empty host passes only for a scheme outside the table, and only without a port or
    // username.
    if (host_text.empty() && (is_special || port_text || !url.username.empty())) return Error("empty host");
    auto host = parse_host(host_text, is_special);
    if (!host.ok()) return std::move(host).error();
    url.host = std::move(host).value();
    if (url.scheme == "file" && url.host == "localhost") url.host = "";
  }
  // A colon with nothing after it, as in "host:", counts as no port.
  if (port_text && !port_text->empty()) {
    if (url.scheme == "file") return Error("invalid port number");
    uint32_t port = 0;
    for (const char c : *port_text) {
      if (!is_digit(c)) return Error("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so the number cannot overflow however many digits follow.
      // Leading zeros are accepted.
      if (port > 65535) return Error("invalid port number");
    }
    if (!scheme || scheme->port != port) url.port = static_cast<uint16_t>(port);
  }

  // When not empty, `rest` begins with the separator that ended the authority, and parse_path
  // wants it removed. A missing path becomes "/" for special schemes and stays empty for others.
  url.path = rest.empty() ? std::string(is_special ? "/" : "") : parse_path(rest.substr(1), is_special);
  return url;
}

}  // namespace vellumark::auth
