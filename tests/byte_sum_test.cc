#include "text/byte_sum.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "text/text_stream.h"

namespace {

// Bytes of every value, in no order a cut could line up with.
std::string mixed_bytes(size_t len) {
  std::string bytes(len, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  return bytes;
}

uint64_t sum_of(const std::string& bytes, const std::vector<size_t>& pieces) {
  ByteSum sum;
  start_sum(&sum);
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t len = std::min(pieces[i % pieces.size()], bytes.size() - at);
    add_to_sum(&sum, bytes.data() + at, len);
    at += len;
  }
  return sum_value(sum);
}

uint64_t sum_of(const std::string& bytes) { return sum_of(bytes, {bytes.size() + 1}); }

TEST(ByteSum, IsTheSameHoweverTheStreamIsCut) {
  const std::string bytes = mixed_bytes(2 * kTextBufferSize + 1000);
  const uint64_t whole = sum_of(bytes);
  const std::vector<std::vector<size_t>> cuts = {{1},
                                                 {7},
                                                 {63},
                                                 {64},
                                                 {65},
                                                 {0, 5, 64, 1, 130},
                                                 {4096},
                                                 {kTextBufferSize - 1},
                                                 {kTextBufferSize},
                                                 {kTextBufferSize + 1},
                                                 {3, 200, 61, 64 * 9}};
  for (const std::vector<size_t>& pieces : cuts) {
    EXPECT_EQ(whole, sum_of(bytes, pieces)) << pieces[0];
  }
  for (size_t first = 0; first <= 130; ++first) {  // two pieces, cut at every place of two blocks
    EXPECT_EQ(whole, sum_of(bytes, {first, bytes.size()})) << first;
  }
  // Any other stream sums otherwise: a byte changed at its start, in a full
  // block, or among the last ones that fill none; a byte more; two words swapped.
  for (const size_t at : {size_t{0}, size_t{1000}, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_NE(whole, sum_of(changed)) << at;
  }
  EXPECT_NE(whole, sum_of(bytes + '\0'));
  std::string swapped = bytes;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(whole, sum_of(swapped));
}

// A stream of whole blocks, cut so that a piece ends exactly where a block
// is full (the bytes held back then make one) or leaves a whole block after
// the last full one: the same sum as in one piece.
TEST(ByteSum, IsTheSameWhereACutLeavesExactlyOneBlockPending) {
  const std::string bytes = mixed_bytes(64 * 4);
  const uint64_t whole = sum_of(bytes);
  const std::vector<std::vector<size_t>> cuts = {{1, 63}, {32, 32}, {64}, {65, 63}, {128}, {192}};
  for (const std::vector<size_t>& pieces : cuts) {
    EXPECT_EQ(whole, sum_of(bytes, pieces)) << pieces[0];
  }
}

// Every word of a block goes into the sum: a byte changed at any place of
// the first two blocks, or of the bytes after the last full one, changes it.
TEST(ByteSum, AChangeOfAnyByteOfABlockChangesTheSum) {
  const std::string bytes = mixed_bytes(64 * 3 + 20);
  const uint64_t whole = sum_of(bytes);
  std::vector<size_t> places;
  for (size_t at = 0; at < 128; ++at) places.push_back(at);
  for (size_t at = 64 * 3; at < bytes.size(); ++at) places.push_back(at);
  for (const size_t at : places) {
    for (const int flip : {0x01, 0x80}) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      EXPECT_NE(whole, sum_of(changed)) << at << " " << flip;
    }
  }
}

TEST_F(InTempDir, TheReaderAndTheWriterSumEveryByteOfTheFile) {
  // Lines over two read buffers, then a Ctrl-Z and more than a buffer after
  // it; read in pieces and where the lines stand, and written back in
  // pieces, in runs straight through, and as text.
  std::string lines;
  while (lines.size() < 2 * kTextBufferSize + 100) lines += "0123456789 a line\r\n";
  const std::string file = lines + "\x1a" + mixed_bytes(kTextBufferSize + 10);
  write_file("in.txt", file);
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  TextWriter writer;
  attach_text_writer(&writer, create_for_writing("out.txt"));
  char line[kLineMax];
  while (const size_t len = read_text_line(&reader, line)) write_text_piece(&writer, line, len);
  const std::string run = mixed_bytes(kTextBufferSize / 4 + 3);
  write_bytes_as_is(&writer, run.data(), run.size());
  write_text(&writer, "two\nlines\n", 10);
  copy_rest_as_is(&reader, &writer);
  EXPECT_FALSE(reader.failed);
  EXPECT_EQ(sum_of(file), sum_value(reader.sum));
  close_text_reader(&reader);
  ASSERT_TRUE(finish_text_writer(&writer, false));
  const std::string written = read_file("out.txt");
  EXPECT_EQ(lines + run + "two\r\nlines\r\n" + file.substr(lines.size()), written);
  EXPECT_EQ(sum_of(written), sum_value(writer.sum));
  // The plain lines where they stand, each block read behind the line it ends in.
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  attach_text_writer(&writer, create_for_writing("plain.txt"));
  char* plain = nullptr;
  while (read_more_text(&reader)) {
    const size_t len = take_plain_lines(&reader, &plain);
    write_bytes_as_is(&writer, plain, len);
  }
  EXPECT_EQ(0u, read_text_line(&reader, line));
  copy_rest_as_is(&reader, &writer);
  EXPECT_EQ(sum_of(file), sum_value(reader.sum));
  close_text_reader(&reader);
  ASSERT_TRUE(finish_text_writer(&writer, false));
  EXPECT_EQ(file, read_file("plain.txt"));
  EXPECT_EQ(sum_of(file), sum_value(writer.sum));
}

}  // namespace
