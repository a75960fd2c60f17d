// DOS text files as msgpick reads and writes them: read in pieces of at most
// kLineMax characters with every CR dropped and the first Ctrl-Z ending the
// text, the plain lines taken where they stand in the reader's buffer, and
// written with CR LF line ends; each side keeping the sum of the file's bytes.
#ifndef MSGPICK_TEXT_TEXT_STREAM_H_
#define MSGPICK_TEXT_TEXT_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "text/byte_sum.h"

// A piece of a line holds at most this many characters, its line end included,
// so a line that fits in one piece has at most kLineMax - 1 before its end.
constexpr size_t kLineMax = 80;
constexpr char kCtrlZ = 26;  // the first one ends a text file

// True when a piece holds the end of its line.
inline bool ends_line(const char* piece, size_t len) { return len > 0 && piece[len - 1] == '\n'; }

// True when a piece is the start of a line of more than kLineMax - 1 characters
// before its line end: the rest of that line follows in later pieces (or the
// file ends right after it).
inline bool is_overlong_piece(const char* piece, size_t len) {
  return len == kLineMax && piece[len - 1] != '\n';
}

constexpr size_t kTextBufferSize = size_t{128} * 1024;

// Reads a DOS text file in pieces. Every CR byte is dropped wherever it stands,
// and the first Ctrl-Z ends the file, also in the middle of a line.
struct TextReader {
  FileHandle file;
  bool ended;       // the end of the file or a Ctrl-Z has been reached
  bool failed;      // a read failed: what came before it is all that was read
  bool size_known;  // the file's size was known when it was opened
  bool at_ctrl_z;   // the text ended at a Ctrl-Z, which is buffer[end]
  uint64_t unread;  // when the size is known: how much of it is still to be read
  // The places in the buffer, in this order while plain lines lie ahead:
  //   pos < plain_end <= lines_end <= end <= block_end <= kTextBufferSize.
  // Otherwise plain_end is at or before pos (not known: found again when a
  // plain line is asked for), and pos may pass lines_end into the buffer's
  // last, unended line; pos <= end always.
  size_t pos;        // the next byte to hand out
  size_t end;        // the end of the text in the buffer: a Ctrl-Z, if one ended it, is here
  size_t block_end;  // the bytes read into the buffer, a Ctrl-Z and what follows it included
  size_t lines_end;  // just after the buffer's last line feed before `end` (0 if none)
  size_t plain_end;  // from `pos` to here, plain lines (see take_plain_line); found when needed
  bool line_begins;  // `pos` is where a line begins: no piece of its line has been read
  // The runs of CRs dropped that no line feed follows (see
  // lone_carriage_returns), not counting one that ends the buffer's text,
  // which waits for the next block (`cr_at_end`).
  size_t lone_crs;
  bool cr_at_end;
  // Set once a piece has been read that is not the file's own bytes with
  // its line end written as CR LF: a CR dropped that was not the one right
  // before its line feed, or a line feed without one. A piece read across
  // two blocks counts so too (it is not told apart). Plain lines and what
  // follows a Ctrl-Z are always the file's own bytes.
  bool mended;
  uint64_t blocks_read;  // of the file, into the buffer
  size_t block_max;      // the most one read asks for (see read_in_small_blocks)
  // Of every byte read from the file, as the file holds them, up to
  // buffer[summed]: the bytes after it are taken in when they are about to
  // go, when they are handed out to be changed in place, or at the end (see
  // text_reader_sum).
  ByteSum sum;
  size_t summed;
  FailureReason reason;  // where `failed`: the system's words for the read that failed
  char buffer[kTextBufferSize];
};

// Starts reading an open handle; the reader owns it from here on.
void attach_text_reader(TextReader* reader, FileHandle file);

// The same, for a file known to hold `size` bytes: once it has read that
// many, the reader takes the file as ended, without a further read to find
// the end (what a file gains after it was opened may be left unread).
void attach_text_reader_of_size(TextReader* reader, FileHandle file, uint64_t size);

// Makes each read of the file ask for at most `size` bytes (kLineMax at
// least), where it asks for as much as the buffer holds: for a reader that
// looks at a file's first lines only, which then reads and touches no more
// of the file and of its buffer than those lines need. The pieces read are
// the same; the reader's sum, which takes in every byte read so far, is the
// same once the text is read to its end. Call it before the first piece.
void read_in_small_blocks(TextReader* reader, size_t size);

// Passes over a UTF-8 byte-order mark (EF BB BF) at the very start of the
// file, as a Windows editor saves one: in a DOS station file those bytes
// never begin a meaningful first word. Call it before the first piece.
void skip_byte_order_mark(TextReader* reader);

// Reads the next piece of at most kLineMax characters; it ends in '\n' exactly
// when it ends a line. Returns its length, 0 at the end of the file or after a
// failed read (then `failed` is set).
size_t read_text_line(TextReader* reader, char (&line)[kLineMax]);

// True while every piece read so far, written back with write_text_piece,
// gives the bytes the file holds (see `mended`).
inline bool pieces_as_in_file(const TextReader& reader) { return !reader.mended; }

// Passes over the rest of the current line, its line end included.
void skip_rest_of_line(TextReader* reader);

// A plain line: whole in the reader's buffer, ending in CR LF, with no other
// CR (nor a Ctrl-Z: the text ended before one). Read in pieces, it would be
// its bytes with the CR left out; written back with write_text_piece, these
// same bytes. So it can be decided and copied where it stands, unread.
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

// The next character the text holds (CRs are passed over), or -1 at its end.
// It is not taken: the next piece begins with it.
int peek_next_character(TextReader* reader);

// How many lone CRs the reader has dropped so far: runs of one or more CRs
// that no line feed follows, each counted once (CR CR LF ends a line as CR
// LF does), a run that ends the text included. A plain line holds none, so
// they are counted only on the way the other pieces are read; once the text
// is read to its end, the count is the whole text's.
size_t lone_carriage_returns(const TextReader& reader);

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
  uint64_t copied;     // while it copies a reader: the bytes handed, which `sum` has not taken
  char buffer[kTextBufferSize];
};

// Every byte the writer was handed so far: where it stands in its file.
inline uint64_t text_writer_offset(const TextWriter& writer) {
  return writer.sum.total + writer.copied;
}

// Starts writing an open handle; the writer owns it from here on.
void attach_text_writer(TextWriter* writer, FileHandle file);

// Writes bytes exactly as they are: line feeds and CRs untouched.
void write_bytes_as_is(TextWriter* writer, const char* bytes, size_t len);
// The same for a piece as read_text_line gives it, whose only line feed can
// be its last byte: the copy then needs no search.
void write_text_piece(TextWriter* writer, const char* piece, size_t len);

// For a writer that has been handed nothing yet, and will be handed a
// reader's bytes exactly as it read them, in its order, from its start,
// none changed (plain lines taken with take_plain_lines, what follows a
// Ctrl-Z), or the reader's bytes as they stood, each one changed in place
// given back before it is handed on: one sum is then the sum of both, so the
// writer keeps none of its own until stop_copying_reader (it counts the
// bytes, text_writer_offset). Nothing happens when either has begun.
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
// write, before the close. When `modified_like` is given, the file gets the
// modification time it shows after the last write (a copy that stands for
// that file).
bool finish_text_writer(TextWriter* writer, bool sync, FileIdentity* written = nullptr,
                        const FileIdentity* modified_like = nullptr);

// ---- Test seams ----
// For the tests, the fuzz targets and the benchmarks, which make and check
// texts by these; msgpick and msgpick-explain never call them.

// Opens `path` and starts reading it. False, with nothing open, if it cannot
// be opened. (The programs open each file their own way and attach it.)
bool open_text_reader(TextReader* reader, const char* path);

// Writes any text, however many lines it holds: each '\n' as CR LF.
void write_text(TextWriter* writer, const char* bytes, size_t len);

// The reader's own look for plain lines, declared here for the test that
// checks it against the byte-by-byte way. The first place in `bytes` where a
// CR and a line feed do not pair up: a line feed not after a CR (the first
// byte counts as after none), or a CR not before a line feed (the last byte
// counts as before none). `len` when every CR comes right before a line feed
// and every line feed right after one.
size_t first_unpaired(const char* bytes, size_t len);

#endif  // MSGPICK_TEXT_TEXT_STREAM_H_
