// Text as msgpick sees it: DOS text files read in bounded pieces, written with
// CR LF line ends, and compared with ASCII-only case folding.
//
// Every text is bytes with a length. A NUL byte is an ordinary character, and
// no function here asks the C library's locale: bytes 128 to 255 are never
// white space and never change case.
#ifndef MSGPICK_TEXT_TEXT_OPS_H_
#define MSGPICK_TEXT_TEXT_OPS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

// A piece of a line holds at most this many characters, its line end included,
// so a line that fits in one piece has at most kLineMax - 1 before its end.
constexpr size_t kLineMax = 80;
constexpr char kCtrlZ = 26;  // the first one ends a text file

// The blank, tab, line feed, vertical tab, form feed and carriage return.
inline bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Folds a to z to A to Z; every other byte is returned unchanged.
inline char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// True when both texts have the same length and the same bytes, ignoring case.
bool equal_nocase(const char* a, size_t a_len, const char* b, size_t b_len);

// True when the first `n` characters are equal ignoring case. A text that ends
// before `n` ends the comparison: equal only if the other ends at the same point.
bool equal_prefix_nocase(const char* a, size_t a_len, const char* b, size_t b_len, size_t n);

void upper_case_in_place(char* bytes, size_t len);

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

constexpr uint64_t kEachByte = 0x0101010101010101ull;

// to_upper_ascii on each of the eight bytes of a text word at once.
inline uint64_t upper_case_word(uint64_t word) {
  const uint64_t low7 = word & (0x7F * kEachByte);
  const uint64_t from_a = low7 + (0x80 - 'a') * kEachByte;      // top bit: at least 'a'
  const uint64_t past_z = low7 + (0x80 - 'z' - 1) * kEachByte;  // top bit: beyond 'z'
  const uint64_t lower = from_a & ~past_z & ~word & (0x80 * kEachByte);
  return word - (lower >> 2);  // 0x20 off each small letter
}

// Byte-exact substring search. An empty needle is found in every text.
bool contains_bytes(const char* text, size_t text_len, const char* needle, size_t needle_len);

// A 64-bit summary of the pairs of neighbouring bytes a text holds. A text
// that holds another holds all of its pairs, so when
// (pair_mask(needle) & ~pair_mask(text)) != 0 the needle is not in the text.
inline uint64_t pair_mask(const char* bytes, size_t len) {
  uint64_t mask = 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned pair = unsigned(static_cast<unsigned char>(bytes[i - 1])) * 37u +
                          unsigned(static_cast<unsigned char>(bytes[i]));
    mask |= uint64_t{1} << (pair & 63u);
  }
  return mask;
}

// One word of a line: a run of characters that are not white space.
struct Word {
  size_t start;
  size_t len;  // 0 when the line holds no further word
};

// The first word at or after `pos`, white space before it skipped.
Word next_word(const char* bytes, size_t len, size_t pos);

// The position of the first character at or after `pos` that is not white space
// (`len` if there is none).
size_t skip_white_space(const char* bytes, size_t len, size_t pos);

// True when a piece holds the end of its line.
inline bool ends_line(const char* piece, size_t len) { return len > 0 && piece[len - 1] == '\n'; }

// True when a piece is the start of a line of more than kLineMax - 1 characters
// before its line end: the rest of that line follows in later pieces (or the
// file ends right after it).
inline bool is_overlong_piece(const char* piece, size_t len) {
  return len == kLineMax && piece[len - 1] != '\n';
}

constexpr size_t kTextBufferSize = size_t{256} * 1024;

// A running checksum of a stream of bytes, the same however the stream is cut
// into pieces: it tells whether a file still begins with the bytes a run read
// or wrote, where its size alone cannot (a rewrite that happens to grow).
struct ByteSum {
  uint64_t lanes[8];  // each summing every eighth word of a block of 64 bytes
  uint64_t total;     // bytes summed
  unsigned char pending[64];
  size_t pending_len;
};

void start_sum(ByteSum* sum);
void add_to_sum(ByteSum* sum, const char* bytes, size_t len);
uint64_t sum_value(const ByteSum& sum);

// Reads a DOS text file in pieces. Every CR byte is dropped wherever it stands,
// and the first Ctrl-Z ends the file, also in the middle of a line.
struct TextReader {
  FileHandle file;
  bool ended;       // the end of the file or a Ctrl-Z has been reached
  bool failed;      // a read failed: what came before it is all that was read
  bool size_known;  // the file's size was known when it was opened
  bool at_ctrl_z;   // the text ended at a Ctrl-Z, which is buffer[end]
  uint64_t unread;  // when the size is known: how much of it is still to be read
  size_t pos;
  size_t end;
  size_t block_end;  // the bytes read into the buffer, a Ctrl-Z and what follows it included
  size_t lines_end;  // just after the buffer's last line feed before `end` (0 if none)
  size_t plain_end;  // from `pos` to here, plain lines (see take_plain_line); found when needed
  bool line_begins;  // `pos` is where a line begins: no piece of its line has been read
  // Of every byte read from the file, as the file holds them, up to
  // buffer[summed]: the bytes after it are taken in when they are about to
  // go, when they are handed out to be changed in place, or at the end (see
  // text_reader_sum).
  ByteSum sum;
  size_t summed;
  char buffer[kTextBufferSize];
};

// Starts reading an open handle; the reader owns it from here on.
void attach_text_reader(TextReader* reader, FileHandle file);

// The same, for a file known to hold `size` bytes: once it has read that
// many, the reader takes the file as ended, without a further read to find
// the end (what a file gains after it was opened may be left unread).
void attach_text_reader_of_size(TextReader* reader, FileHandle file, uint64_t size);

// Opens `path` and starts reading it. False, with nothing open, if it cannot be opened.
bool open_text_reader(TextReader* reader, const char* path);

// Passes over a UTF-8 byte-order mark (EF BB BF) at the very start of the
// file, as a Windows editor saves one: in a DOS station file those bytes
// never begin a meaningful first word. Call it before the first piece.
void skip_byte_order_mark(TextReader* reader);

// Reads the next piece of at most kLineMax characters; it ends in '\n' exactly
// when it ends a line. Returns its length, 0 at the end of the file or after a
// failed read (then `failed` is set).
size_t read_text_line(TextReader* reader, char (&line)[kLineMax]);

// Passes over the rest of the current line, its line end included.
void skip_rest_of_line(TextReader* reader);

// A plain line: whole in the reader's buffer, ending in CR LF, with no other
// CR (nor a Ctrl-Z: the text ended before one). Read in pieces, it would be
// its bytes with the CR left out; written back with write_text, these same
// bytes. So it can be decided and copied where it stands, unread.
//
// Takes the next line, where a line begins, if it is plain: answers its
// length, CR LF included, and points `*line` at it in the buffer, where the
// caller may change it in place; it stays there until the reader reads
// again. 0, taking nothing, when the next line is not plain, the reader is
// inside a line, or the buffer is used up (it is never read again here).
size_t take_plain_line(TextReader* reader, char** line);

// The same for all the plain lines that follow, at once: they stand one
// after the other from `*lines` on.
size_t take_plain_lines(TextReader* reader, char** lines);

// Reads the next block when the buffer holds no whole line from the reader's
// place on, keeping the start of a line that may be there in front of it, so
// that the lines that follow stand whole in the buffer. False, reading
// nothing, when a whole line is still there, the text has ended, or the start
// is longer than half the buffer (the pieces are read as ever); also when the
// read finds the end of the file or fails and nothing was kept.
bool read_more_text(TextReader* reader);

// The first place in `bytes` where a CR and a line feed do not pair up: a
// line feed not after a CR (the first byte counts as after none), or a CR
// not before a line feed (the last byte counts as before none). `len` when
// every CR comes right before a line feed and every line feed right after one.
size_t first_unpaired(const char* bytes, size_t len);

// The next character the text holds (CRs are passed over), or -1 at its end.
// It is not taken: the next piece begins with it.
int peek_next_character(TextReader* reader);

// The sum of every byte read from the file so far, as the file holds them
// (sum_value of a ByteSum of them).
uint64_t text_reader_sum(TextReader* reader);

// Closes the file. Harmless if it was never opened.
void close_text_reader(TextReader* reader);

// Writes a DOS text file: each '\n' becomes CR LF, every other byte is written
// as it is. Output is buffered; a failure sticks and shows when the writer finishes.
struct TextWriter {
  FileHandle file;
  bool failed;
  size_t used;
  bool copies_reader;  // see start_copying_reader
  ByteSum sum;         // of every byte handed to the file
  char buffer[kTextBufferSize];
};

// Starts writing an open handle; the writer owns it from here on.
void attach_text_writer(TextWriter* writer, FileHandle file);

void write_text(TextWriter* writer, const char* bytes, size_t len);
// Writes bytes exactly as they are: line feeds and CRs untouched.
void write_bytes_as_is(TextWriter* writer, const char* bytes, size_t len);
// The same for a piece as read_text_line gives it, whose only line feed can
// be its last byte: the copy then needs no search.
void write_text_piece(TextWriter* writer, const char* piece, size_t len);

// For a writer that has been handed nothing yet, and will be handed a
// reader's bytes exactly as it read them, in its order, from its start,
// none changed (plain lines taken with take_plain_lines, what follows a
// Ctrl-Z): one sum is then the sum of both, so the writer keeps none of its
// own until stop_copying_reader. Nothing happens when either has begun.
void start_copying_reader(TextWriter* writer, const TextReader* reader);

// Before the writer is handed anything else: gives it the reader's sum of the
// bytes read up to the reader's place, which are the ones it was handed, and
// lets it sum on by itself. Harmless when it is not copying.
void stop_copying_reader(TextWriter* writer, TextReader* reader);

// After a text that ended at a Ctrl-Z has been read to that end: copies the
// Ctrl-Z and every byte after it from the reader's file to the writer exactly
// as the file holds them. A failed read sets the reader's `failed`.
void copy_rest_as_is(TextReader* reader, TextWriter* writer);

// Writes the buffered rest, puts the file on stable storage when `sync` is
// set, and closes it. True only when every write, the sync and the close worked.
// When `written` is given, it is set to the file's identity after its last
// write, before the close.
bool finish_text_writer(TextWriter* writer, bool sync, FileIdentity* written = nullptr);

#endif  // MSGPICK_TEXT_TEXT_OPS_H_
