// Eight bytes of text handled as one 64-bit number: loaded and stored the
// same way round on every machine, and upper-cased all at once; and the
// lowest bit set in a word. A list line's entry (entry/list_entry.h) takes
// its fields and text this way.
#ifndef MSGPICK_TEXT_WORD_AT_A_TIME_H_
#define MSGPICK_TEXT_WORD_AT_A_TIME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

// Eight bytes as one number, the first byte lowest, on every machine: byte i
// of the text is bits 8i to 8i + 7. One load, turned round where the machine
// puts the first byte highest; the byte-by-byte way where the compiler does
// not say which way round it is.
inline uint64_t load_text_word(const char* bytes) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && defined(__ORDER_BIG_ENDIAN__)
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
#else
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) {
    word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return word;
#endif
}

// The first six of them (the columns of a field), the top two bytes zero.
inline uint64_t load_six_columns(const char* bytes) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && defined(__ORDER_BIG_ENDIAN__)
  uint32_t low;
  uint16_t high;
  std::memcpy(&low, bytes, sizeof low);
  std::memcpy(&high, bytes + 4, sizeof high);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  low = __builtin_bswap32(low);
  high = __builtin_bswap16(high);
#endif
  return uint64_t{low} | (uint64_t{high} << 32);
#else
  uint64_t word = 0;
  for (size_t i = 0; i < 6; ++i) {
    word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return word;
#endif
}

// Stores a word loaded by load_text_word back as the eight bytes it was.
inline void store_text_word(char* bytes, uint64_t word) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && defined(__ORDER_BIG_ENDIAN__)
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  std::memcpy(bytes, &word, sizeof word);
#else
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
#endif
}

// 1 in each byte: a byte value times this is that value in all eight.
constexpr uint64_t kEachByte = 0x0101010101010101ull;

// to_upper_ascii on each of the eight bytes of a text word at once.
inline uint64_t upper_case_word(uint64_t word) {
  const uint64_t low7 = word & (0x7F * kEachByte);
  const uint64_t from_a = low7 + (0x80 - 'a') * kEachByte;      // top bit: at least 'a'
  const uint64_t past_z = low7 + (0x80 - 'z' - 1) * kEachByte;  // top bit: beyond 'z'
  const uint64_t lower = from_a & ~past_z & ~word & (0x80 * kEachByte);
  return word - (lower >> 2);  // 0x20 off each small letter
}

// The place of the lowest bit set in a word that is not 0, by a de Bruijn
// sequence: plain arithmetic on every machine, with no helper of the
// compiler's library. It stands for a count of the trailing zero bits
// (__builtin_ctzll, one instruction on most machines, a library call on
// some) or a loop over the bits. word & (0 - word) keeps the lowest bit
// alone; multiplying kDeBruijn by it shifts the constant left by that
// bit's place, and every shift leaves a different number in the top six
// bits, which kBitPlaces turns back into the place.
constexpr uint64_t kDeBruijn = 0x03F79D71B4CB0A89ull;
struct BitPlaces {
  unsigned char places[64];
};
constexpr BitPlaces make_bit_places() {
  BitPlaces table{};
  for (unsigned bit = 0; bit < 64; ++bit) {
    table.places[(kDeBruijn << bit) >> 58] = static_cast<unsigned char>(bit);
  }
  return table;
}
inline constexpr BitPlaces kBitPlaces = make_bit_places();

inline size_t lowest_set_bit(uint64_t word) {
  return kBitPlaces.places[((word & (0 - word)) * kDeBruijn) >> 58];
}

#endif  // MSGPICK_TEXT_WORD_AT_A_TIME_H_
