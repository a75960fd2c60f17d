#include "text/line_feeds.h"

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The line feeds of a block, byte by byte.
uint64_t line_feeds_the_plain_way(const std::string& block) {
  uint64_t feeds = 0;
  for (size_t i = 0; i < kLineFeedBlock; ++i) {
    if (block[i] == '\n') feeds |= uint64_t{1} << i;
  }
  return feeds;
}

// Blocks of the bytes nearest a line feed in value and in bits (CR, tab,
// VT, 0x8A with the top bit, 0x2A with the case bit, NUL, 0xFF), a line
// feed alone at every place and at none, and every place but one.
TEST(LineFeeds, FindsEveryLineFeedOfABlockBothWays) {
  const char kNear[] = {'\n', '\r', '\t', '\x0b', '\x8a', '\x2a', '\0', '\xff', 'a', ' '};
  std::vector<std::string> blocks = {std::string(kLineFeedBlock, 'x'),
                                     std::string(kLineFeedBlock, '\n')};
  for (size_t at = 0; at < kLineFeedBlock; ++at) {
    std::string one(kLineFeedBlock, 'x');
    one[at] = '\n';
    blocks.push_back(one);
    std::string all_but_one(kLineFeedBlock, '\n');
    all_but_one[at] = '\x8a';
    blocks.push_back(all_but_one);
  }
  std::mt19937 random(64);
  for (int i = 0; i < 2000; ++i) {
    std::string block(kLineFeedBlock, ' ');
    for (char& c : block) c = kNear[random() % sizeof kNear];
    blocks.push_back(block);
  }
  for (const std::string& block : blocks) {
    // From every alignment: the walk's blocks need not be aligned in memory.
    for (size_t offset = 0; offset < 8; ++offset) {
      const std::string placed = std::string(offset, '\n') + block;
      const char* at = placed.data() + offset;
      ASSERT_EQ(line_feeds_the_plain_way(block), line_feed_bits(at))
          << testing::PrintToString(block);
      ASSERT_EQ(line_feeds_the_plain_way(block), line_feed_bits_by_words(at))
          << testing::PrintToString(block);
    }
  }
}

}  // namespace
