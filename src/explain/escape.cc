/*
 * Escapes bytes one at a time through escape_byte, for a bounded buffer or for standard output.
 */
#include "explain/escape.h"

#include <cstdio>

namespace {

// One byte's escape into `out`; returns its length.
size_t escape_byte(char byte, char (&out)[kEscapedMax]) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  const unsigned char c = static_cast<unsigned char>(byte);
  if (c == '\\') {
    out[0] = '\\';
    out[1] = '\\';
    return 2;
  }
  if (c < 32 || c == 127) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHexDigits[c >> 4];
    out[3] = kHexDigits[c & 15];
    return 4;
  }
  out[0] = byte;
  return 1;
}

}  // namespace

void escape_into(const char* bytes, size_t len, char* out, size_t size) {
  size_t used = 0;
  // Asks for the longest escape and the NUL before it takes a byte, so no escape is cut in half:
  // with `size` 10, a byte is taken at `used` 4 but not at 5.
  for (size_t i = 0; i < len && used + kEscapedMax + 1 < size; ++i) {
    char escaped[kEscapedMax];
    const size_t n = escape_byte(bytes[i], escaped);
    for (size_t k = 0; k < n; ++k) out[used++] = escaped[k];
  }
  out[used] = '\0';
}

void print_escaped(const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    char escaped[kEscapedMax];
    const size_t n = escape_byte(bytes[i], escaped);
    std::fwrite(escaped, 1, n, stdout);
  }
}
