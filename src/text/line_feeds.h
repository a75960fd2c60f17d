// The line feeds of a block of bytes as the bits of one word: a file's line
// starts found 64 bytes at a time, where a search for each line's end would
// be a call a line.
#ifndef MSGPICK_TEXT_LINE_FEEDS_H_
#define MSGPICK_TEXT_LINE_FEEDS_H_

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/word_at_a_time.h"

constexpr size_t kLineFeedBlock = 64;

// The line feeds among eight bytes loaded by load_text_word: bit i set where
// byte i is one. A lane is zero after the XOR exactly where it held a line
// feed (its low seven bits plus 0x7F carry into its top bit only when one is
// set, and never past it); the top bits, moved down to bits 8i, times
// 0x0102040810204080 land in the top byte in byte order (each product on a
// bit of its own, so no carry reaches it).
inline unsigned line_feed_bits_of_word(uint64_t word) {
  const uint64_t low7 = 0x7F * kEachByte;
  const uint64_t x = word ^ ('\n' * kEachByte);
  const uint64_t zero = ~(((x & low7) + low7) | x) & ~low7;
  return unsigned(((zero >> 7) * 0x0102040810204080ull) >> 56);
}

// The same for the kLineFeedBlock bytes from `block`, eight at a time, on
// every machine: bit i set where block[i] is a line feed. Each word written
// out, for a build that does not unroll loops.
inline uint64_t line_feed_bits_by_words(const char* block) {
  return uint64_t{line_feed_bits_of_word(load_text_word(block))} |
         uint64_t{line_feed_bits_of_word(load_text_word(block + 8))} << 8 |
         uint64_t{line_feed_bits_of_word(load_text_word(block + 16))} << 16 |
         uint64_t{line_feed_bits_of_word(load_text_word(block + 24))} << 24 |
         uint64_t{line_feed_bits_of_word(load_text_word(block + 32))} << 32 |
         uint64_t{line_feed_bits_of_word(load_text_word(block + 40))} << 40 |
         uint64_t{line_feed_bits_of_word(load_text_word(block + 48))} << 48 |
         uint64_t{line_feed_bits_of_word(load_text_word(block + 56))} << 56;
}

#if defined(__SSE2__)
// Sixteen bytes' line feeds, one bit each in byte order.
inline uint64_t line_feed_bits_of_16(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
}
#endif

// The line feeds of the kLineFeedBlock bytes from `block`: bit i set where
// block[i] is one. SSE2 compares where the machine has them, else the words'
// way.
inline uint64_t line_feed_bits(const char* block) {
#if defined(__SSE2__)
  return line_feed_bits_of_16(block) | line_feed_bits_of_16(block + 16) << 16 |
         line_feed_bits_of_16(block + 32) << 32 | line_feed_bits_of_16(block + 48) << 48;
#else
  return line_feed_bits_by_words(block);
#endif
}

#endif  // MSGPICK_TEXT_LINE_FEEDS_H_
