// The lines of a list as msgpick's pass counts them, each with the place it
// stands at in the file: read straight from the file's bytes, so that a
// line is known by its offset as well as by what it holds. Lines end at a
// line feed; every CR is dropped from what a line holds, as the pass's
// reader drops it; the text ends at the first Ctrl-Z (what follows is never
// marked). A last piece of nothing but CRs is no line, as for the reader.
#ifndef MSGPICK_TEXT_LINE_WALK_H_
#define MSGPICK_TEXT_LINE_WALK_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "text/byte_sum.h"
#include "text/text_stream.h"

struct WalkedLine {
  uint64_t at;      // the offset of the line's first byte in the file
  uint64_t number;  // counting from 1
  uint64_t key;     // of its characters after the first (see line_key)
  uint64_t length;  // its characters, CRs dropped, its line end not counted
  char file_first;  // the file's own byte at `at` (a CR stays a CR here)
  bool ended;       // it ends in a line feed (else the text ends in it)
  // Its first piece as the pass's reader gives it: at most kLineMax
  // characters, its line feed included where it fits.
  char piece[kLineMax];
  size_t piece_len;
};

// Told of each line, in order. False stops the walk.
struct LineVisitor {
  bool (*line)(void* context, const WalkedLine& line);
  void* context;
};

enum class WalkResult {
  kDone,     // every line of the first `size` bytes told
  kShort,    // the file ended before `size` bytes: it was cut shorter meanwhile
  kFailed,   // a read failed
  kStopped,  // the visitor stopped it
};

struct WalkOutcome {
  WalkResult result;
  FailureReason reason;  // for kFailed: the system's words for the read that failed
};

// Reads `file` from where it stands, `size` bytes, telling `visitor` of each
// line. `sum`, if given, takes in every byte read, as the file holds them.
// A line that the size cuts before its line feed is told as the last one,
// not ended.
WalkOutcome walk_lines(FileHandle file, uint64_t size, const LineVisitor& visitor,
                       ByteSum* sum = nullptr);

// The key of the characters of a line after its first (CRs dropped), from
// which two lines that differ only in their first character (a mark) are
// found the same: a 64-bit hash of those bytes and their count.
struct LineKey {
  uint64_t hash;
  uint64_t count;
};
inline void start_key(LineKey* key) { *key = LineKey{0xcbf29ce484222325ULL, 0}; }
inline void add_to_key(LineKey* key, unsigned char c) {
  key->hash = (key->hash ^ c) * 0x100000001b3ULL;
  ++key->count;
}
uint64_t line_key(const LineKey& key);

// The lines of a file told by their keys, in order: two files of the same
// digest hold the same lines but for their first characters (the marks) and
// their CRs (the line ends a copy mends).
struct LinesDigest {
  bool read;       // the file could be opened (a regular file, no final link) and read
  uint64_t lines;  // as many as were taken in
  uint64_t hash;   // of their keys, in order
};

// Takes one more line into a digest.
inline void add_to_digest(LinesDigest* digest, const WalkedLine& line) {
  digest->hash = (digest->hash ^ line.key) * 0x100000001b3ULL + (line.ended ? 1 : 0);
  ++digest->lines;
}

// The digest of the first `most` lines of the file `path` names.
LinesDigest digest_lines(const char* path, uint64_t most = ~uint64_t{0});

// True when most of the first lines of the file `path` names (more than
// half of up to 64 of those of at least `min_length` characters) are also
// lines of the file `other` names, first characters aside: a file that is
// another file's lines written again, rather than lines of its own (among
// which a line the other holds too, a heading say, may stand).
bool shares_lines(const char* path, const char* other, uint64_t min_length);

#endif  // MSGPICK_TEXT_LINE_WALK_H_
