// A text's pairs of neighbouring bytes summarised in 64 bits: the quick "no"
// before a substring search.
#ifndef MSGPICK_TEXT_PAIR_SUMMARY_H_
#define MSGPICK_TEXT_PAIR_SUMMARY_H_

#include <cstddef>
#include <cstdint>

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

#endif  // MSGPICK_TEXT_PAIR_SUMMARY_H_
