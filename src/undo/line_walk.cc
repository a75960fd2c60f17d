#include "undo/line_walk.h"

namespace {

char g_walk_block[size_t{64} * 1024];

// The line being read, as far as it has come.
struct Walk {
  const LineVisitor* visitor;
  WalkedLine line;
  LineKey key;
  bool inside;     // a line has begun (its first byte, a CR perhaps, read)
  bool text_over;  // the first Ctrl-Z has been read
};

void begin_line(Walk* w, uint64_t at, char file_first) {
  w->inside = true;
  w->line.at = at;
  w->line.file_first = file_first;
  w->line.length = 0;
  w->line.piece_len = 0;
  w->line.ended = false;
  start_key(&w->key);
}

// Tells of the line read so far, where it is one: false to stop.
bool end_line(Walk* w, bool ended) {
  w->inside = false;
  if (!ended && w->line.length == 0) return true;  // nothing but CRs: no line
  w->line.ended = ended;
  if (ended && w->line.piece_len < kLineMax) w->line.piece[w->line.piece_len++] = '\n';
  w->line.key = line_key(w->key);
  ++w->line.number;
  return w->visitor->line(w->visitor->context, w->line);
}

// Takes one byte at `at`: false to stop.
bool take_byte(Walk* w, uint64_t at, char c) {
  if (w->text_over) return true;
  if (!w->inside) begin_line(w, at, c);
  if (c == kCtrlZ) {
    w->text_over = true;
    return end_line(w, /*ended=*/false);
  }
  if (c == '\r') return true;
  if (c == '\n') return end_line(w, /*ended=*/true);
  if (w->line.length > 0) add_to_key(&w->key, static_cast<unsigned char>(c));
  if (w->line.piece_len < kLineMax) w->line.piece[w->line.piece_len++] = c;
  ++w->line.length;
  return true;
}

}  // namespace

uint64_t line_key(const LineKey& key) {
  // The count mixed in, then the bits spread so that the low ones serve as
  // a table's index.
  uint64_t x = key.hash ^ (key.count * 0x9e3779b97f4a7c15ULL);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

WalkResult walk_lines(FileHandle file, uint64_t size, const LineVisitor& visitor, ByteSum* sum) {
  Walk w{};
  w.visitor = &visitor;
  uint64_t at = 0;
  while (at < size) {
    const uint64_t left = size - at;
    const size_t want = left < sizeof g_walk_block ? size_t(left) : sizeof g_walk_block;
    size_t got = 0;
    const ReadResult read = read_bytes(file, g_walk_block, want, &got);
    if (read == ReadResult::kError) return WalkResult::kFailed;
    if (read == ReadResult::kEnd) return WalkResult::kShort;
    if (sum != nullptr) add_to_sum(sum, g_walk_block, got);
    for (size_t i = 0; i < got; ++i) {
      if (!take_byte(&w, at + i, g_walk_block[i])) return WalkResult::kStopped;
    }
    at += got;
  }
  if (w.inside && !end_line(&w, /*ended=*/false)) return WalkResult::kStopped;
  return WalkResult::kDone;
}
