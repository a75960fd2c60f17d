#include "text/text_stream.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The CR at buffer[at] is dropped: it ends a run of lone CRs when the byte
// after it is neither a line feed nor another CR. One that ends the
// buffer's text is judged by the first byte of the next block.
inline void judge_dropped_cr(TextReader* reader, size_t at) {
  if (at + 1 == reader->end) {
    reader->cr_at_end = true;
    return;
  }
  const char next = reader->buffer[at + 1];
  if (next != '\n' && next != '\r') ++reader->lone_crs;
}

// Appends the `n` bytes of the buffer from `from`, which hold no line feed,
// to the piece, leaving out every CR among them; `line_feed_after` when a
// line feed follows them.
void append_dropping_cr(TextReader* reader, char* line, size_t* len, const char* from, size_t n,
                        bool line_feed_after) {
  while (n > 0) {
    const void* cr = std::memchr(from, '\r', n);
    const size_t part = cr != nullptr ? size_t(static_cast<const char*>(cr) - from) : n;
    std::memcpy(line + *len, from, part);
    *len += part;
    if (cr == nullptr) return;
    // Most CRs end a line, right before its line feed.
    if (part + 1 < n) {
      if (from[part + 1] != '\r') ++reader->lone_crs;  // never a line feed here
    } else if (!line_feed_after) {
      judge_dropped_cr(reader, size_t(static_cast<const char*>(cr) - reader->buffer));
    }
    from += part + 1;
    n -= part + 1;
  }
}

// Judges each CR among the `n` bytes of the buffer from `at`, which are
// passed over.
void judge_passed_over(TextReader* reader, size_t at, size_t n) {
  const char* from = reader->buffer + at;
  const char* const stop = from + n;
  while (const void* cr = std::memchr(from, '\r', size_t(stop - from))) {
    judge_dropped_cr(reader, size_t(static_cast<const char*>(cr) - reader->buffer));
    from = static_cast<const char*>(cr) + 1;
  }
}

// Takes the buffer's bytes from `summed` to `to` into the reader's sum.
void sum_through(TextReader* reader, size_t to) {
  if (to <= reader->summed) return;
  add_to_sum(&reader->sum, reader->buffer + reader->summed, to - reader->summed);
  reader->summed = to;
}

// Reads the next block into the buffer after the `kept` bytes at its start,
// which stay unread. Each block is cut at once at the first Ctrl-Z, which
// ends the file; CRs are left out as the pieces are copied. False, with the
// kept bytes all there is, at the end of the file or after a failed read.
bool read_block(TextReader* reader, size_t kept) {
  if (reader->ended) return false;  // what a Ctrl-Z left behind it stays where it is
  reader->pos = 0;
  reader->end = kept;
  reader->block_end = kept;
  reader->plain_end = 0;
  reader->lines_end = 0;
  if (reader->size_known && reader->unread == 0) {
    reader->ended = true;  // all the file held when it was opened: no read needed to see the end
    return false;
  }
  char* const into = reader->buffer + kept;
  size_t got = 0;
  const size_t room = sizeof reader->buffer - kept;
  const size_t want = room < reader->block_max ? room : reader->block_max;
  const ReadResult result = read_bytes(reader->file, into, want, &got);
  if (result != ReadResult::kData) {
    reader->failed = result == ReadResult::kError;
    if (reader->failed) reader->reason = failure_reason_now();
    reader->ended = true;
    return false;
  }
  reader->unread = got < reader->unread ? reader->unread - got : 0;
  ++reader->blocks_read;
  reader->block_end = kept + got;
  const void* ctrl_z = std::memchr(into, kCtrlZ, got);
  if (ctrl_z != nullptr) {
    got = size_t(static_cast<const char*>(ctrl_z) - into);
    reader->ended = true;  // nothing after it is read as text
    reader->at_ctrl_z = true;
  }
  reader->end = kept + got;
  if (reader->cr_at_end) {  // the last block's text ended in a CR: this one's first byte follows it
    reader->cr_at_end = false;
    const bool followed = reader->pos < reader->end && (reader->buffer[reader->pos] == '\n' ||
                                                        reader->buffer[reader->pos] == '\r');
    if (!followed) ++reader->lone_crs;  // by something else, or the text ends at once
  }
  size_t last = reader->end;
  while (last > 0 && reader->buffer[last - 1] != '\n') --last;
  reader->lines_end = last;
  return true;
}

// Reads the next block when the buffer is used up (see fill).
bool refill(TextReader* reader) {
  while (reader->pos == reader->end) {
    if (reader->ended) return false;
    sum_through(reader, reader->block_end);  // the buffer is read over
    reader->summed = 0;
    if (!read_block(reader, 0)) return false;
  }
  return true;
}

// Makes sure the buffer holds unread bytes. False at the end or after a failure.
inline bool fill(TextReader* reader) { return reader->pos < reader->end || refill(reader); }

}  // namespace

void attach_text_reader(TextReader* reader, FileHandle file) {
  reader->file = file;
  reader->ended = file.fd == kNoFile;
  reader->failed = false;
  reader->size_known = false;
  reader->at_ctrl_z = false;
  reader->unread = 0;
  reader->pos = 0;
  reader->end = 0;
  reader->block_end = 0;
  reader->lines_end = 0;
  reader->plain_end = 0;
  reader->line_begins = true;
  reader->lone_crs = 0;
  reader->cr_at_end = false;
  reader->mended = false;
  reader->blocks_read = 0;
  reader->block_max = sizeof reader->buffer;
  start_sum(&reader->sum);
  reader->summed = 0;
}

void attach_text_reader_of_size(TextReader* reader, FileHandle file, uint64_t size) {
  attach_text_reader(reader, file);
  reader->size_known = true;
  reader->unread = size;
}

void read_in_small_blocks(TextReader* reader, size_t size) {
  const size_t block = size > kLineMax ? size : kLineMax;
  if (block < reader->block_max) reader->block_max = block;
}

bool open_text_reader(TextReader* reader, const char* path) {
  attach_text_reader(reader, open_for_reading(path));
  return reader->file.fd != kNoFile;
}

void skip_byte_order_mark(TextReader* reader) {
  if (!fill(reader) || reader->pos != 0 || reader->end < 3) return;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(reader->buffer);
  if (at[0] == 0xEF && at[1] == 0xBB && at[2] == 0xBF) reader->pos = 3;
}

size_t read_text_line(TextReader* reader, char (&line)[kLineMax]) {
  size_t len = 0;
  if (!fill(reader)) {
    reader->line_begins = true;
    return 0;
  }
  const uint64_t block = reader->blocks_read;
  size_t consumed = 0;  // bytes of the file the piece took, its CRs included
  while (len < kLineMax && fill(reader)) {
    // Up to and with the line end, or as far as the buffer or the piece reaches.
    const char* from = reader->buffer + reader->pos;
    const size_t available = reader->end - reader->pos;
    const size_t room = kLineMax - len;
    const size_t span = available < room ? available : room;
    // CRs do not count toward the piece: when some are dropped, the loop
    // goes on to fill the room they leave.
    const void* line_end = std::memchr(from, '\n', span);
    const size_t take =
        line_end != nullptr ? size_t(static_cast<const char*>(line_end) - from) : span;
    append_dropping_cr(reader, line, &len, from, take, line_end != nullptr);
    reader->pos += take;
    consumed += take;
    if (line_end != nullptr) {
      ++reader->pos;
      ++consumed;
      line[len++] = '\n';
      break;
    }
  }
  reader->line_begins = len == 0 || line[len - 1] == '\n';
  // The file's own bytes, where the piece lies in one block: as many as the
  // piece and, before its line feed, exactly one CR.
  const bool in_one_block = reader->blocks_read == block;
  const bool as_in_file =
      in_one_block && (reader->line_begins && len > 0
                           ? consumed == len + 1 && reader->buffer[reader->pos - 2] == '\r'
                           : consumed == len);
  if (!as_in_file) reader->mended = true;
  return len;
}

void skip_rest_of_line(TextReader* reader) {
  reader->line_begins = true;  // after the line end, or at the end of the text
  while (fill(reader)) {
    const char* from = reader->buffer + reader->pos;
    const size_t available = reader->end - reader->pos;
    const void* line_end = std::memchr(from, '\n', available);
    if (line_end != nullptr) {
      const size_t skipped = size_t(static_cast<const char*>(line_end) - from);
      judge_passed_over(reader, reader->pos, skipped);
      reader->pos += skipped + 1;
      return;
    }
    judge_passed_over(reader, reader->pos, available);
    reader->pos = reader->end;
  }
}

namespace {

constexpr size_t kPairedBlock = 64;

#if defined(__SSE2__)
// Sixteen bytes from `at` against the sixteen before them by one: 0xFF in
// each lane where a line feed does not follow a CR or a CR is not followed
// by a line feed.
inline __m128i unpaired_lanes(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
  return _mm_xor_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                       _mm_cmpeq_epi8(before, _mm_set1_epi8('\r')));
}
#endif

// True when every byte of the block of kPairedBlock from `at` (at least the
// second byte of the text) pairs up with the byte before it: a line feed
// after a CR, anything else after anything but a CR.
inline bool block_paired(const char* at) {
#if defined(__SSE2__)
  // Four compares of sixteen bytes, each written out for a build that does
  // not unroll loops (the packages' -O2 keeps a loop of this one's length).
  const __m128i unpaired =
      _mm_or_si128(_mm_or_si128(unpaired_lanes(at), unpaired_lanes(at + 16)),
                   _mm_or_si128(unpaired_lanes(at + 32), unpaired_lanes(at + 48)));
  return _mm_movemask_epi8(unpaired) == 0;
#else
  // A plain loop of fixed length, which the compiler turns into vector
  // compares where the machine has them.
  unsigned char unpaired = 0;
  for (size_t j = 0; j < kPairedBlock; ++j) {
    unpaired |= static_cast<unsigned char>((at[j] == '\n') ^ (at[j - 1] == '\r'));
  }
  return unpaired == 0;
#endif
}

}  // namespace

size_t first_unpaired(const char* bytes, size_t len) {
  if (len == 0) return 0;
  if (bytes[0] == '\n') return 0;
  // Each byte against the one before it, a block at a time; the exact place
  // is looked for only in a block that holds one.
  size_t i = 1;
  while (i + kPairedBlock <= len && block_paired(bytes + i)) i += kPairedBlock;
  for (; i < len; ++i) {
    if ((bytes[i] == '\n') != (bytes[i - 1] == '\r')) return bytes[i] == '\n' ? i : i - 1;
  }
  return bytes[len - 1] == '\r' ? len - 1 : len;
}

namespace {

// Finds how far from the reader's place the plain lines reach: to the end of
// the buffer's last whole line, or to the start of the first line that is
// not plain.
void find_plain_end(TextReader* reader) {
  const size_t from = reader->pos;
  if (reader->lines_end <= from) {
    reader->plain_end = from;
    return;
  }
  const char* at = reader->buffer + from;
  const size_t off = first_unpaired(at, reader->lines_end - from);
  if (from + off == reader->lines_end) {
    reader->plain_end = reader->lines_end;
    return;
  }
  // The line that holds the first unpaired byte begins after the line feed
  // before it.
  size_t line_start = off;
  while (line_start > 0 && at[line_start - 1] != '\n') --line_start;
  reader->plain_end = from + line_start;
}

// Makes sure plain_end is known from the reader's place on; false when no
// plain line can be taken there.
inline bool plain_ahead(TextReader* reader) {
  if (!reader->line_begins) return false;
  if (reader->plain_end <= reader->pos) find_plain_end(reader);
  return reader->plain_end > reader->pos;
}

}  // namespace

size_t take_plain_line(TextReader* reader, char** line) {
  if (!plain_ahead(reader)) return 0;
  char* at = reader->buffer + reader->pos;
  // Plain lines end in CR LF: the first line feed ends this one.
  const void* found = std::memchr(at, '\n', reader->plain_end - reader->pos);
  const size_t len = size_t(static_cast<const char*>(found) - at) + 1;
  // Summed as read before the caller may change it.
  if (reader->summed < reader->plain_end) sum_through(reader, reader->plain_end);
  reader->pos += len;
  *line = at;
  return len;
}

bool read_more_text(TextReader* reader) {
  if (reader->pos < reader->lines_end) return false;  // a whole line is still there
  const size_t kept = reader->end - reader->pos;
  if (reader->ended || kept > sizeof reader->buffer / 2) return false;
  sum_through(reader, reader->pos);  // what goes; the kept start is summed later
  reader->summed -= reader->pos;
  std::memmove(reader->buffer, reader->buffer + reader->pos, kept);
  return read_block(reader, kept) || kept > 0;
}

size_t take_plain_lines(TextReader* reader, char** lines) {
  *lines = reader->buffer + reader->pos;
  if (!plain_ahead(reader)) return 0;
  const size_t len = reader->plain_end - reader->pos;
  reader->pos = reader->plain_end;
  return len;
}

int peek_next_character(TextReader* reader) {
  while (fill(reader)) {
    const char c = reader->buffer[reader->pos];
    if (c != '\r') return static_cast<unsigned char>(c);
    reader->mended = true;  // a piece that follows it is told apart no more
    judge_dropped_cr(reader, reader->pos);
    ++reader->pos;  // dropped in any case
  }
  return -1;
}

size_t lone_carriage_returns(const TextReader& reader) {
  return reader.lone_crs + (reader.cr_at_end ? 1 : 0);  // a CR last of all ends the text
}

uint64_t text_reader_sum(TextReader* reader) {
  sum_through(reader, reader->block_end);
  return sum_value(reader->sum);
}

void close_text_reader(TextReader* reader) {
  close_file(reader->file);  // nothing was written: a failed close loses nothing
  reader->file.fd = kNoFile;
  reader->ended = true;
}

namespace {

// Hands bytes to the file itself, past the buffer.
void write_through(TextWriter* writer, const char* bytes, size_t len) {
  if (!writer->failed && !write_bytes(writer->file, bytes, len)) writer->failed = true;
}

void flush(TextWriter* writer) {
  if (writer->used == 0) return;
  write_through(writer, writer->buffer, writer->used);
  writer->used = 0;
}

void put_bytes(TextWriter* writer, const char* bytes, size_t len) {
  if (len == 0) return;  // nothing, perhaps from nowhere
  if (writer->copies_reader) {
    writer->copied += len;
  } else {
    add_to_sum(&writer->sum, bytes, len);
  }
  // A long run (plain lines, as they stood in a reader's buffer) goes to the
  // file as it stands, not through the buffer: what is buffered goes first.
  if (len >= sizeof writer->buffer / 4) {
    flush(writer);
    write_through(writer, bytes, len);
    return;
  }
  while (len > 0) {
    if (writer->used == sizeof writer->buffer) flush(writer);
    const size_t room = sizeof writer->buffer - writer->used;
    const size_t part = len < room ? len : room;
    std::memcpy(writer->buffer + writer->used, bytes, part);
    writer->used += part;
    bytes += part;
    len -= part;
  }
}

}  // namespace

void attach_text_writer(TextWriter* writer, FileHandle file) {
  writer->file = file;
  writer->failed = file.fd == kNoFile;
  writer->used = 0;
  writer->copies_reader = false;
  start_sum(&writer->sum);
  writer->copied = 0;
}

void start_copying_reader(TextWriter* writer, const TextReader* reader) {
  const bool writer_fresh = writer->sum.total == 0 && writer->used == 0;
  const bool reader_fresh = reader->sum.total == 0 && reader->summed == 0 && reader->pos == 0;
  if (writer_fresh && reader_fresh) writer->copies_reader = true;
}

void stop_copying_reader(TextWriter* writer, TextReader* reader) {
  if (!writer->copies_reader) return;
  sum_through(reader, reader->pos);
  writer->sum = reader->sum;  // its total is the bytes handed
  writer->copied = 0;
  writer->copies_reader = false;
}

namespace {

// Any text: each line feed found and written as CR LF.
void write_text_lines(TextWriter* writer, const char* bytes, size_t len) {
  while (len > 0) {
    const void* found = std::memchr(bytes, '\n', len);
    if (found == nullptr) {
      put_bytes(writer, bytes, len);
      return;
    }
    const size_t before = size_t(static_cast<const char*>(found) - bytes);
    put_bytes(writer, bytes, before);
    put_bytes(writer, "\r\n", 2);
    bytes += before + 1;
    len -= before + 1;
  }
}

}  // namespace

void write_text_piece(TextWriter* writer, const char* piece, size_t len) {
  if (len == 0) return;
  if (len + 1 > sizeof writer->buffer - writer->used) {
    write_text_lines(writer, piece, len);  // at the end of the buffer: the general way
    return;
  }
  char* to = writer->buffer + writer->used;
  size_t put = len;
  if (piece[len - 1] == '\n') {
    std::memcpy(to, piece, len - 1);
    to[len - 1] = '\r';
    to[len] = '\n';
    ++put;
  } else {
    std::memcpy(to, piece, len);
  }
  if (writer->copies_reader) {
    writer->copied += put;
  } else {
    add_to_sum(&writer->sum, to, put);
  }
  writer->used += put;
}

void write_text(TextWriter* writer, const char* bytes, size_t len) {
  // The common case, a piece of a list line: at most one line feed, at its end.
  if (len > 0 && std::memchr(bytes, '\n', len - 1) == nullptr) {
    write_text_piece(writer, bytes, len);
    return;
  }
  write_text_lines(writer, bytes, len);
}

void write_bytes_as_is(TextWriter* writer, const char* bytes, size_t len) {
  put_bytes(writer, bytes, len);
}

void copy_rest_as_is(TextReader* reader, TextWriter* writer) {
  if (!reader->at_ctrl_z || reader->failed) return;
  put_bytes(writer, reader->buffer + reader->end, reader->block_end - reader->end);
  reader->end = reader->block_end;
  reader->pos = reader->end;
  // The buffer is read over: what follows is summed as it is read.
  sum_through(reader, reader->block_end);
  for (;;) {
    if (reader->size_known && reader->unread == 0) return;
    size_t got = 0;
    const ReadResult result = read_bytes(reader->file, reader->buffer, sizeof reader->buffer, &got);
    if (result != ReadResult::kData) {
      reader->failed = result == ReadResult::kError;
      if (reader->failed) reader->reason = failure_reason_now();
      return;
    }
    add_to_sum(&reader->sum, reader->buffer, got);
    reader->unread = got < reader->unread ? reader->unread - got : 0;
    put_bytes(writer, reader->buffer, got);
  }
}

bool finish_text_writer(TextWriter* writer, bool sync, FileIdentity* written,
                        const FileIdentity* modified_like) {
  flush(writer);
  bool ok = !writer->failed;
  if (ok && modified_like != nullptr) ok = set_modified_time(writer->file, *modified_like);
  if (ok && sync) ok = sync_file(writer->file);
  if (ok && written != nullptr) ok = identify_file(writer->file, written);
  if (!close_file(writer->file)) ok = false;
  writer->file.fd = kNoFile;
  writer->failed = true;  // finished: no further writes
  return ok;
}
