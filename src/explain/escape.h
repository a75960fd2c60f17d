// Bytes as they would show on a terminal: a control byte (below 32, and 127)
// as "\xHH" in capitals, the backslash as "\\", every other byte as it is, so
// that no byte of a line can end it or split a field. The one escaping of
// msgpick-explain, for its report lines and for the words its notes quote.
#ifndef MSGPICK_EXPLAIN_ESCAPE_H_
#define MSGPICK_EXPLAIN_ESCAPE_H_

#include <cstddef>

constexpr size_t kEscapedMax = 4;  // the most characters one byte becomes

// The room in which escape_into holds any `len` bytes whole.
constexpr size_t escaped_room(size_t len) { return len * kEscapedMax + 2; }

// `bytes` escaped into `out`, NUL-ended. Stops at the first byte that might
// not fit with a byte to spare: `out` of escaped_room(len) holds any `len`
// bytes whole.
void escape_into(const char* bytes, size_t len, char* out, size_t size);

// `bytes` escaped onto standard output, however many.
void print_escaped(const char* bytes, size_t len);

#endif  // MSGPICK_EXPLAIN_ESCAPE_H_
