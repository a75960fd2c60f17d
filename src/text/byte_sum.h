// A running checksum of a stream of bytes. The reader and the writer keep one
// of every byte they read or write; the replacement compares them, to tell
// whether a file still begins with the bytes this run read or wrote.
#ifndef MSGPICK_TEXT_BYTE_SUM_H_
#define MSGPICK_TEXT_BYTE_SUM_H_

#include <cstddef>
#include <cstdint>

// The sum is the same however the stream is cut into pieces: it tells whether
// a file still begins with the bytes a run read or wrote, where its size alone
// cannot (a rewrite that happens to grow). Sums are compared only within one
// run on one machine, never kept.
struct ByteSum {
  uint64_t lanes[8];  // each summing every eighth word of a block of 64 bytes
  uint64_t total;     // bytes summed
  unsigned char pending[64];
  size_t pending_len;
};

void start_sum(ByteSum* sum);
void add_to_sum(ByteSum* sum, const char* bytes, size_t len);
uint64_t sum_value(const ByteSum& sum);

#endif  // MSGPICK_TEXT_BYTE_SUM_H_
