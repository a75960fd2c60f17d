// Text compared as msgpick compares it: ASCII-only case folding, white space,
// the words of a line, and a byte-exact search.
//
// Every text is bytes with a length. A NUL byte is an ordinary character, and
// no function here asks the C library's locale: bytes 128 to 255 are never
// white space and never change case.
#ifndef MSGPICK_TEXT_ASCII_H_
#define MSGPICK_TEXT_ASCII_H_

#include <cstddef>

// The blank, tab, line feed, vertical tab, form feed and carriage return.
inline bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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
