#include "text/byte_sum.h"

#include <cstring>
#include <iterator>
#include <numeric>

namespace {

constexpr uint64_t kSumPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kSumPrime2 = 0xC2B2AE3D27D4EB4Full;

inline uint64_t sum_round(uint64_t lane, uint64_t word) {
  lane += word * kSumPrime2;
  lane = (lane << 31) | (lane >> 33);
  return lane * kSumPrime1;
}

// The round of the bytes themselves, one multiplication for eight of them:
// each step a bijection of the lane (an add, a rotation, an odd factor), so a
// change of any one word always changes the sum, and the order of the words
// counts.
inline uint64_t byte_round(uint64_t lane, uint64_t word) {
  lane += word;
  lane = (lane << 29) | (lane >> 35);
  return lane * kSumPrime1;
}

// Eight bytes in the machine's own order, one load with no turning round
// (unlike load_text_word): a sum is only ever compared with another made on
// the same machine in the same run, so any fixed order serves.
inline uint64_t load_word(const unsigned char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// One block of 64 bytes, a word into each lane: written out lane by lane,
// so that every build keeps the eight chains in registers side by side (a
// loop over the lanes stays a loop through memory where the compiler does
// not unroll it, as at -O2).
inline void sum_block(uint64_t (&lanes)[8], const unsigned char* block) {
  lanes[0] = byte_round(lanes[0], load_word(block));
  lanes[1] = byte_round(lanes[1], load_word(block + 8));
  lanes[2] = byte_round(lanes[2], load_word(block + 16));
  lanes[3] = byte_round(lanes[3], load_word(block + 24));
  lanes[4] = byte_round(lanes[4], load_word(block + 32));
  lanes[5] = byte_round(lanes[5], load_word(block + 40));
  lanes[6] = byte_round(lanes[6], load_word(block + 48));
  lanes[7] = byte_round(lanes[7], load_word(block + 56));
}

}  // namespace

void start_sum(ByteSum* sum) {
  // Eight lanes, each starting apart: their chains of rounds run side by side.
  for (size_t lane = 0; lane < 8; ++lane) sum->lanes[lane] = kSumPrime2 * (lane + 1);
  sum->total = 0;
  sum->pending_len = 0;
}

void add_to_sum(ByteSum* sum, const char* bytes, size_t len) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes);
  sum->total += len;
  if (sum->pending_len > 0) {
    const size_t room = sizeof sum->pending - sum->pending_len;
    const size_t part = len < room ? len : room;
    std::memcpy(sum->pending + sum->pending_len, at, part);
    sum->pending_len += part;
    at += part;
    len -= part;
    if (sum->pending_len < sizeof sum->pending) return;
    sum_block(sum->lanes, sum->pending);
    sum->pending_len = 0;
  }
  // The lanes in locals for the long stretch: stored through `sum`, which
  // the bytes might alias, they would go to memory at every block.
  uint64_t lanes[8];
  std::memcpy(lanes, sum->lanes, sizeof lanes);
  for (; len >= sizeof sum->pending; at += sizeof sum->pending, len -= sizeof sum->pending) {
    sum_block(lanes, at);
  }
  std::memcpy(sum->lanes, lanes, sizeof lanes);
  std::memcpy(sum->pending, at, len);
  sum->pending_len = len;
}

uint64_t sum_value(const ByteSum& sum) {
  uint64_t value = std::accumulate(std::begin(sum.lanes), std::end(sum.lanes),
                                   sum.total * kSumPrime1, sum_round);
  for (size_t i = 0; i < sum.pending_len; ++i) value = sum_round(value, sum.pending[i]);
  return value;
}
