/*
 * Builds request bodies paired with their content type: form fields are percent-encoded here,
 * while JSON text is passed through unchecked.
 */
#include "http/http.h"

namespace vellumark::http {
namespace {

void append_form_encoded(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15: "é" in UTF-8 becomes
    // %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

}  // namespace

Body form_body(std::span<const FormField> fields) {
  Body body{"application/x-www-form-urlencoded", {}};
  for (const FormField& field : fields) {
    // Each field writes at least "=", so the body is empty only before the first: (a, 1), (b, x y)
    // gives a=1&b=x+y.
    if (!body.bytes.empty()) body.bytes += '&';
    append_form_encoded(body.bytes, field.name);
    body.bytes += '=';
    append_form_encoded(body.bytes, field.value);
  }
  return body;
}

Body json_body(std::string text) { return Body{"application/json", std::move(text)}; }

}  // namespace vellumark::http
