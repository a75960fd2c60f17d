// A text's pairs of neighbouring bytes summarised in 64 bits: the quick "no"
// before a substring search.
#ifndef MSGPICK_TEXT_PAIR_SUMMARY_H_
#define MSGPICK_TEXT_PAIR_SUMMARY_H_

#include <cstddef>
#include <cstdint>

#include "text/word_at_a_time.h"

// A 64-bit summary of the pairs of neighbouring bytes a text holds. A text
// that holds another holds all of its pairs, so when
// (pair_mask(needle) & ~pair_mask(text)) != 0 the needle is not in the text.
inline uint64_t pair_mask(const char* bytes, size_t len) {
  uint64_t mask = 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned pair = unsigned(static_cast<unsigned char>(bytes[i - 1])) * 37u +
                          unsigned(static_cast<unsigned char>(bytes[i]));
    mask |= uint64_t{1} << (pair & 63u);
  }
  return mask;
}

// The pair_mask bits of the pairs that begin in one word of text (see
// load_text_word), eight at once: (a * 37 + b) mod 64 for each byte a and
// the byte b after it, `following` holding the bytes after the word's. a * 37
// is a * 32 + a * 4 + a; mod 64 only the low one, four and six bits of a
// count, so no lane can carry into the next. `pairs` (1 to 8) is how many of
// the word's bytes have a byte after them; the lanes past them take the first
// lane's place, which is set anyway. The pair_mask of a text is these bits
// ORed over its words (set_entry_text, entry/list_entry.cc).
inline uint64_t pair_bits(uint64_t word, uint64_t following, size_t pairs) {
  const uint64_t after = (word >> 8) | (following << 56);
  const uint64_t low6 = 0x3F * kEachByte;
  uint64_t places = (((word & kEachByte) << 5) + ((word & (0x0F * kEachByte)) << 2) +
                     (word & low6) + (after & low6)) &
                    low6;
  if (pairs < 8) {
    const uint64_t kept = (uint64_t{1} << (8 * pairs)) - 1;
    places = (places & kept) | ((places & 0x3F) * kEachByte & ~kept);
  }
  // One bit for each lane's place, the lanes written out: a build that does
  // not unroll loops (-O2, as the packages are built) would otherwise keep a
  // loop of eight shifts by a variable amount.
  return (uint64_t{1} << (places & 63)) | (uint64_t{1} << ((places >> 8) & 63)) |
         (uint64_t{1} << ((places >> 16) & 63)) | (uint64_t{1} << ((places >> 24) & 63)) |
         (uint64_t{1} << ((places >> 32) & 63)) | (uint64_t{1} << ((places >> 40) & 63)) |
         (uint64_t{1} << ((places >> 48) & 63)) | (uint64_t{1} << (places >> 56));
}

#endif  // MSGPICK_TEXT_PAIR_SUMMARY_H_
