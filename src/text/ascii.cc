/*
 * Compares, folds, searches and splits byte ranges given by pointer and length, keeping no state
 * between calls. A caller walks a line's words by passing start + len of one Word as the next
 * `pos`.
 */
#include "text/ascii.h"

#include <cstring>

bool equal_nocase(const char* a, size_t a_len, const char* b, size_t b_len) {
  if (a_len != b_len) return false;
  for (size_t i = 0; i < a_len; ++i) {
    if (to_upper_ascii(a[i]) != to_upper_ascii(b[i])) return false;
  }
  return true;
}

bool equal_prefix_nocase(const char* a, size_t a_len, const char* b, size_t b_len, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const bool a_ended = i == a_len;
    const bool b_ended = i == b_len;
    // With n = 5, "ab" and "AB" both end at i = 2 and are equal; "ab" and "abc" are not.
    if (a_ended || b_ended) return a_ended && b_ended;
    if (to_upper_ascii(a[i]) != to_upper_ascii(b[i])) return false;
  }
  return true;
}

void upper_case_in_place(char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) bytes[i] = to_upper_ascii(bytes[i]);
}

bool contains_bytes(const char* text, size_t text_len, const char* needle, size_t needle_len) {
  if (needle_len == 0) return true;
  if (needle_len > text_len) return false;
  // Texts are short (a line at most): a plain scan that tests the first and
  // last byte of the needle before the rest beats a general search.
  const char first = needle[0];
  const char last = needle[needle_len - 1];
  // The length check above keeps this from wrapping below zero: 5 bytes and a needle of 3 give
  // starts 0 to 2.
  const size_t starts = text_len - needle_len + 1;
  for (size_t at = 0; at < starts; ++at) {
    if (text[at] == first && text[at + needle_len - 1] == last &&
        std::memcmp(text + at, needle, needle_len) == 0) {
      return true;
    }
  }
  return false;
}

size_t skip_white_space(const char* bytes, size_t len, size_t pos) {
  while (pos < len && is_white_space(bytes[pos])) ++pos;
  return pos;
}

Word next_word(const char* bytes, size_t len, size_t pos) {
  const size_t start = skip_white_space(bytes, len, pos);
  size_t end = start;
  while (end < len && !is_white_space(bytes[end])) ++end;
  // With only white space left, both positions are `len`, giving length 0.
  return Word{start, end - start};
}
