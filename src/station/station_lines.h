// The lines of a station file that the sysop writes: the rule file, the
// reject list and the host's configuration, each read by the one loop here.
// Every file is read in pieces (text_stream.h) and counted in lines from 1;
// only the first piece of a line longer than one piece is told of, and the
// rest of that line is passed over, never read as a line of its own. What
// differs between the files is a setting of the loop; each file's format,
// its setting included, is given once, in the header of the code that reads
// it: the rule file in rules.h, the reject list in reject_list.h, the host's
// configuration in sysop_callsign.h.
#ifndef MSGPICK_STATION_STATION_LINES_H_
#define MSGPICK_STATION_STATION_LINES_H_

#include <cstddef>

#include "text/text.h"

// Where a format has comments, a line that begins with this is one.
constexpr char kCommentMark = '#';

// How one kind of station file is read.
struct StationFileFormat {
  // A UTF-8 byte-order mark at the very start (a Windows editor's) is passed
  // over; without it, the first line is told as it stands.
  bool byte_order_mark;
  // A line with kCommentMark first, overlong or not, is a comment and never
  // told of.
  bool comments;
  // For a line longer than its piece, the character that follows the piece
  // is told too (whether a word that reaches the piece's end goes on).
  bool look_past_overlong;
};

// A line as the loop tells of it.
struct StationLine {
  size_t number;      // in the file, counting from 1, comments included
  const char* piece;  // its first piece, as read_text_line gives it (a full line ends in '\n')
  size_t len;
  bool overlong;  // the piece is the start of a longer line, whose rest is passed over
  // With look_past_overlong, on an overlong line: the character after the
  // piece (CRs passed over), or -1 where the text ends there. -1 otherwise.
  int next_character;
};

// Told of each line that is no comment, in file order. The answer is false
// to stop reading there: the lines after it are never read.
struct StationLineVisitor {
  bool (*line)(void* context, const StationLine& line);
  void* context;
};

// What the loop saw of a file as a whole, comments included: whether it can
// be text that a sysop typed at all.
struct StationFileText {
  size_t lines;           // every line read, comments included
  size_t lines_with_nul;  // of those, the lines whose first piece holds a NUL byte
  bool utf16_mark;        // it begins with a UTF-16 byte-order mark (FF FE or FE FF)
};

// True when the file reads as UTF-16 (Notepad's "Unicode"): it begins with
// UTF-16's byte-order mark, or every line holds a NUL byte, as every line
// of UTF-16 does (each character of plain text is its byte and a NUL).
// msgpick reads no such file: each of its words would be a word of NULs
// between the letters, which no list line holds.
inline bool reads_as_utf16(const StationFileText& text) {
  return text.utf16_mark || (text.lines > 0 && text.lines_with_nul == text.lines);
}

// Reads the lines of a reader just attached to a station file (see
// text_stream.h), telling the visitor of each, until the text ends or the
// visitor stops it. The reader stays open, where the reading stopped. True
// unless a read failed (the reader's `failed`): then the lines told of are
// those before the failure. `text`, if given, is set to what the lines read
// so far were: before each line is told of, and at the end.
bool read_station_lines(TextReader* reader, const StationFileFormat& format,
                        const StationLineVisitor& visitor, StationFileText* text = nullptr);

#endif  // MSGPICK_STATION_STATION_LINES_H_
