// Each form of text/ that takes eight bytes at a time against its plain twin,
// byte by byte: white_space_bits against is_white_space, pair_bits against
// pair_mask, upper_case_word against to_upper_ascii, and lowest_set_bit
// against a walk over the bits. A table of words that stand at the edges
// of each test (the bytes around a blank, tab to CR, the letters, the top
// bit), then words drawn from those edges and from every byte.
#include "text/word_at_a_time.h"

#include <cstdint>
#include <string>

#include "test_support.h"
#include "text/ascii.h"
#include "text/pair_summary.h"

namespace {

// The words of the table, as eight bytes each.
const char* const kWords[] = {
    "        ",
    "\t\n\v\f\r   ",
    "\x08\x0e\x1f\x21\x7f\x80\xff\x00",
    "\x89\x8a\x8d\xa0\x88\x8e\x9f\xa1",
    "AB  CD\tE",
    "      QA",
    "QA1AA   ",
    "abcxyz{`",
    "@AZ[`az{",
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    "\xff\xff\xff\xff\xff\xff\xff\xff",
    " \x01 \x02\r\x0c\x0b\x0a",
};

uint64_t word_of(const char* bytes) { return load_text_word(bytes); }

// The bytes at the edges of the tests, from which words are drawn.
const unsigned char kEdges[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0D, 0x0E, 0x1F, 0x20, 0x21,
                                0x40, 0x41, 0x5A, 0x5B, 0x60, 0x61, 0x7A, 0x7B, 0x7F, 0x80,
                                0x88, 0x89, 0x8D, 0x8E, 0xA0, 0xA1, 0xC1, 0xE1, 0xFA, 0xFF};

// The words drawn: splitmix64 from a fixed start, the same words every run.
uint64_t drawn(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Eight bytes: from the edges, or any byte, or a mixture, as `round` says.
void draw_bytes(uint64_t* state, int round, char (&bytes)[8]) {
  for (char& byte : bytes) {
    const uint64_t bits = drawn(state);
    const bool edge = round % 3 == 0 || (round % 3 == 2 && (bits & 0x100) != 0);
    byte = static_cast<char>(edge ? kEdges[(bits >> 16) % sizeof kEdges] : bits & 0xFF);
  }
}

constexpr int kDrawn = 200000;

void expect_white_space_bits(const char (&bytes)[8]) {
  unsigned want = 0;
  for (unsigned i = 0; i < 8; ++i) want |= (is_white_space(bytes[i]) ? 1u : 0u) << i;
  ASSERT_EQ(want, white_space_bits(word_of(bytes)))
      << testing::PrintToString(std::string(bytes, 8));
}

TEST(WhiteSpaceBits, AgreesWithIsWhiteSpaceOnEachByte) {
  for (const char* word : kWords) {
    char bytes[8];
    std::copy(word, word + 8, bytes);
    ASSERT_NO_FATAL_FAILURE(expect_white_space_bits(bytes));
  }
  for (unsigned place = 0; place < 8; ++place) {  // every byte value at every place
    for (unsigned value = 0; value < 256; ++value) {
      char bytes[8] = {'A', ' ', '\t', 'z', '\r', 'Q', '\x89', ' '};
      bytes[place] = static_cast<char>(value);
      ASSERT_NO_FATAL_FAILURE(expect_white_space_bits(bytes));
    }
  }
  uint64_t state = 40;
  for (int round = 0; round < kDrawn; ++round) {
    char bytes[8];
    draw_bytes(&state, round, bytes);
    ASSERT_NO_FATAL_FAILURE(expect_white_space_bits(bytes));
  }
}

// pair_bits of a word, given the word after it, against pair_mask of the
// bytes: the pairs that begin in the word's first `pairs` bytes.
void expect_pair_bits(const char (&bytes)[16]) {
  const uint64_t word = load_text_word(bytes);
  const uint64_t following = load_text_word(bytes + 8);
  for (size_t pairs = 1; pairs <= 8; ++pairs) {
    ASSERT_EQ(pair_mask(bytes, pairs + 1), pair_bits(word, following, pairs))
        << testing::PrintToString(std::string(bytes, 16)) << " " << pairs;
  }
}

TEST(PairBits, AgreesWithPairMask) {
  for (const char* first : kWords) {
    for (const char* second : kWords) {
      char bytes[16];
      std::copy(first, first + 8, bytes);
      std::copy(second, second + 8, bytes + 8);
      ASSERT_NO_FATAL_FAILURE(expect_pair_bits(bytes));
    }
  }
  uint64_t state = 41;
  for (int round = 0; round < kDrawn; ++round) {
    char bytes[16];
    char low[8];
    char high[8];
    draw_bytes(&state, round, low);
    draw_bytes(&state, round, high);
    std::copy(low, low + 8, bytes);
    std::copy(high, high + 8, bytes + 8);
    ASSERT_NO_FATAL_FAILURE(expect_pair_bits(bytes));
  }
}

void expect_upper_case_word(const char (&bytes)[8]) {
  char want[8];
  for (size_t i = 0; i < 8; ++i) want[i] = to_upper_ascii(bytes[i]);
  ASSERT_EQ(load_text_word(want), upper_case_word(word_of(bytes)))
      << testing::PrintToString(std::string(bytes, 8));
}

TEST(UpperCaseWord, AgreesWithToUpperAsciiOnEachByte) {
  for (const char* word : kWords) {
    char bytes[8];
    std::copy(word, word + 8, bytes);
    ASSERT_NO_FATAL_FAILURE(expect_upper_case_word(bytes));
  }
  for (unsigned place = 0; place < 8; ++place) {
    for (unsigned value = 0; value < 256; ++value) {
      char bytes[8] = {'a', 'Z', '{', '`', 'z', '@', '\xe1', 'q'};
      bytes[place] = static_cast<char>(value);
      ASSERT_NO_FATAL_FAILURE(expect_upper_case_word(bytes));
    }
  }
  uint64_t state = 42;
  for (int round = 0; round < kDrawn; ++round) {
    char bytes[8];
    draw_bytes(&state, round, bytes);
    ASSERT_NO_FATAL_FAILURE(expect_upper_case_word(bytes));
  }
}

// The plain way: the bits walked from the lowest.
size_t lowest_bit_walked(uint64_t word) {
  size_t place = 0;
  while (((word >> place) & 1u) == 0) ++place;
  return place;
}

TEST(LowestSetBit, AgreesWithAWalkOverTheBits) {
  const uint64_t table[] = {1,
                            2,
                            3,
                            0x8000000000000000ull,
                            0xFFFFFFFFFFFFFFFFull,
                            0xFFFFFFFFFFFFFFFEull,
                            0x0000000100000000ull,
                            0x00000000FFFF0000ull,
                            kDeBruijn,
                            0xA000000000000000ull};
  for (const uint64_t word : table)
    ASSERT_EQ(lowest_bit_walked(word), lowest_set_bit(word)) << word;
  for (unsigned bit = 0; bit < 64; ++bit) {  // each bit alone, and with every bit above it
    const uint64_t alone = uint64_t{1} << bit;
    ASSERT_EQ(bit, lowest_set_bit(alone));
    ASSERT_EQ(bit, lowest_set_bit(~(alone - 1)));
  }
  uint64_t state = 43;
  for (int round = 0; round < kDrawn; ++round) {
    // Words with fewer bits set as the rounds go, so that every place is lowest often.
    uint64_t word = drawn(&state);
    for (int thin = round % 6; thin > 0; --thin) word &= drawn(&state);
    if (word == 0) continue;
    ASSERT_EQ(lowest_bit_walked(word), lowest_set_bit(word)) << word;
  }
}

}  // namespace
