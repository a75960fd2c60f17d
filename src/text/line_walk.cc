/*
 * Reads a file block by block and turns its bytes into lines, each handed to a visitor with a key
 * hashed from its text. Two answers are built on that walk: a digest of a file's first lines, and
 * whether more than half of one file's first lines of some length stand in another. A visitor's
 * false goes back through end_line and take_byte and ends the walk as stopped, which walk_file
 * counts as success. The walks share one static block, so a visitor must not start another walk.
 */
#include "text/line_walk.h"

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
  // The piece ends in a line feed only where there is room: a line of kLineMax characters or more
  // fills it and gets none.
  if (ended && w->line.piece_len < kLineMax) w->line.piece[w->line.piece_len++] = '\n';
  w->line.key = line_key(w->key);
  ++w->line.number;
  return w->visitor->line(w->visitor->context, w->line);
}

// Takes one byte at `at`: false to stop.
bool take_byte(Walk* w, uint64_t at, char c) {
  // What follows the Ctrl-Z makes no line, but the walk still reads on to `size`, so that the sum
  // covers those bytes too.
  if (w->text_over) return true;
  if (!w->inside) begin_line(w, at, c);
  if (c == kCtrlZ) {
    w->text_over = true;
    return end_line(w, /*ended=*/false);
  }
  if (c == '\r') return true;
  if (c == '\n') return end_line(w, /*ended=*/true);
  // The line's first character stays out of the key: of "ab" only "b" goes in, so lines that
  // differ in that character alone have the same key. The length and the piece do count it.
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

WalkOutcome walk_lines(FileHandle file, uint64_t size, const LineVisitor& visitor, ByteSum* sum) {
  Walk w{};
  w.visitor = &visitor;
  uint64_t at = 0;
  while (at < size) {
    const uint64_t left = size - at;
    const size_t want = left < sizeof g_walk_block ? size_t(left) : sizeof g_walk_block;
    size_t got = 0;
    const ReadResult read = read_bytes(file, g_walk_block, want, &got);
    if (read == ReadResult::kError) return WalkOutcome{WalkResult::kFailed, failure_reason_now()};
    // The file gave fewer bytes than `size`: a line begun but not ended is not told of.
    if (read == ReadResult::kEnd) return WalkOutcome{WalkResult::kShort, {}};
    if (sum != nullptr) add_to_sum(sum, g_walk_block, got);
    for (size_t i = 0; i < got; ++i) {
      if (!take_byte(&w, at + i, g_walk_block[i])) return WalkOutcome{WalkResult::kStopped, {}};
    }
    at += got;
  }
  if (w.inside && !end_line(&w, /*ended=*/false)) return WalkOutcome{WalkResult::kStopped, {}};
  return WalkOutcome{WalkResult::kDone, {}};
}

namespace {

struct Digesting {
  LinesDigest* digest;
  uint64_t most;
};

bool take_into_digest(void* context, const WalkedLine& line) {
  Digesting* d = static_cast<Digesting*>(context);
  // Asked before adding: with `most` at 2, the third line stops the walk and the digest holds two.
  if (d->digest->lines == d->most) return false;
  add_to_digest(d->digest, line);
  return true;
}

constexpr size_t kSharedLinesLooked = 64;

struct SharedLines {
  uint64_t keys[kSharedLinesLooked];
  bool found[kSharedLinesLooked];
  size_t count;
  size_t found_count;
  uint64_t min_length;
};

bool take_first_keys(void* context, const WalkedLine& line) {
  SharedLines* shared = static_cast<SharedLines*>(context);
  if (line.length < shared->min_length) return true;
  // The answer turns false at the 64th key and ends the walk, so the index never passes the array.
  shared->keys[shared->count++] = line.key;
  return shared->count < kSharedLinesLooked;
}

bool look_for_keys(void* context, const WalkedLine& line) {
  SharedLines* shared = static_cast<SharedLines*>(context);
  if (line.length < shared->min_length) return true;
  for (size_t i = 0; i < shared->count; ++i) {
    // The loop goes on after a match: a key kept twice has two places, and one line marks both. A
    // place already marked is not counted again.
    if (shared->keys[i] == line.key && !shared->found[i]) {
      shared->found[i] = true;
      ++shared->found_count;
    }
  }
  return shared->found_count < shared->count;
}

// Walks the file `path` names, whole.
bool walk_file(const char* path, const LineVisitor& visitor) {
  FileIdentity identity{};
  const FileHandle file = open_regular_for_reading(path, &identity, /*follow_final_link=*/false);
  if (file.fd == kNoFile) return false;
  const WalkResult walked = walk_lines(file, identity.size, visitor).result;
  close_file(file);
  return walked == WalkResult::kDone || walked == WalkResult::kStopped;
}

}  // namespace

LinesDigest digest_lines(const char* path, uint64_t most) {
  LinesDigest digest{false, 0, 0xcbf29ce484222325ULL};
  Digesting digesting{&digest, most};
  digest.read = walk_file(path, LineVisitor{take_into_digest, &digesting});
  return digest;
}

bool shares_lines(const char* path, const char* other, uint64_t min_length) {
  static SharedLines shared;
  shared = SharedLines{};
  shared.min_length = min_length;
  if (!walk_file(path, LineVisitor{take_first_keys, &shared}) || shared.count == 0) return false;
  // More than half is asked for: of 64 keys 33 are enough, 32 are not.
  return walk_file(other, LineVisitor{look_for_keys, &shared}) &&
         2 * shared.found_count > shared.count;
}
