// Text compared as msgpick compares it: ASCII-only case folding, white space,
// the words of a line, and a byte-exact search.
//
// Every text is bytes with a length. A NUL byte is an ordinary character, and
// no function here asks the C library's locale: bytes 128 to 255 are never
// white space and never change case.
#ifndef MSGPICK_TEXT_ASCII_H_
#define MSGPICK_TEXT_ASCII_H_

#include <cstddef>
#include <cstdint>

#include "text/word_at_a_time.h"

// The blank, tab, line feed, vertical tab, form feed and carriage return.
inline bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// is_white_space on each of the eight bytes of a text word (see
// load_text_word) at once: bit i of the answer is set when byte i is white
// space. With no branch on the bytes: a blank, or tab to CR (9 to 13), found
// as the top bit of each lane.
inline unsigned white_space_bits(uint64_t word) {
  const uint64_t top = 0x80 * kEachByte;
  const uint64_t blanks = word ^ (' ' * kEachByte);
  const uint64_t is_blank = ~(((blanks & ~top) + ~top) | blanks) & top;
  const uint64_t low7 = word & ~top;
  const uint64_t in_tab_to_cr =
      (low7 + (0x80 - '\t') * kEachByte) & ~(low7 + (0x80 - '\r' - 1) * kEachByte) & ~word & top;
  // One bit per lane: the flags, moved down to bits 8i, times
  // 0x0102040810204080 (bits 7, 14, ..., 56): flag i times bit 7 * (8 - i)
  // lands on bit 56 + i, and every other product on a bit of its own outside
  // the top byte, so no carry reaches it; the top byte then holds the eight
  // flags in byte order.
  return unsigned((((is_blank | in_tab_to_cr) >> 7) * 0x0102040810204080ull) >> 56);
}

// Folds a to z to A to Z; every other byte is returned unchanged.
inline char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// True when both texts have the same length and the same bytes, ignoring case.
bool equal_nocase(const char* a, size_t a_len, const char* b, size_t b_len);

// True when the first `n` characters are equal ignoring case. A text that ends
// before `n` ends the comparison: equal only if the other ends at the same point.
bool equal_prefix_nocase(const char* a, size_t a_len, const char* b, size_t b_len, size_t n);

void upper_case_in_place(char* bytes, size_t len);

// Byte-exact substring search. An empty needle is found in every text.
bool contains_bytes(const char* text, size_t text_len, const char* needle, size_t needle_len);

// One word of a line: a run of characters that are not white space.
struct Word {
  size_t start;
  size_t len;  // 0 when the line holds no further word
};

// The first word at or after `pos`, white space before it skipped.
Word next_word(const char* bytes, size_t len, size_t pos);

// The position of the first character at or after `pos` that is not white space
// (`len` if there is none).
size_t skip_white_space(const char* bytes, size_t len, size_t pos);

#endif  // MSGPICK_TEXT_ASCII_H_
