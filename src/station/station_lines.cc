/*
 * Drives one reader through a station file line by line: it counts each line, notes signs that the
 * file is no plain text, and hands what is no comment to the visitor.
 */
#include "station/station_lines.h"

#include <cstring>

#include "text/text.h"

bool read_station_lines(TextReader* reader, const StationFileFormat& format,
                        const StationLineVisitor& visitor, StationFileText* text) {
  if (format.byte_order_mark) skip_byte_order_mark(reader);
  char piece[kLineMax];
  StationLine line{0, piece, 0, false, -1};
  StationFileText seen{0, 0, false};
  while ((line.len = read_text_line(reader, piece)) != 0) {
    ++line.number;
    if (line.number == 1 && line.len >= 2) {
      // Unsigned, since a plain char may be signed and would then never equal 0xFF or 0xFE.
      const unsigned char first = static_cast<unsigned char>(piece[0]);
      const unsigned char second = static_cast<unsigned char>(piece[1]);
      seen.utf16_mark = (first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF);
    }
    ++seen.lines;
    if (std::memchr(piece, '\0', line.len) != nullptr) ++seen.lines_with_nul;
    if (text != nullptr) *text = seen;  // as far as the lines told of
    line.overlong = is_overlong_piece(piece, line.len);
    line.next_character = -1;
    if (line.overlong) {
      if (format.look_past_overlong) line.next_character = peek_next_character(reader);
      // The rest of an overlong line is never read as a line of its own.
      skip_rest_of_line(reader);
    }
    // Tested only now, with the rest of an overlong line already passed over, or the tail of a
    // long comment would be told of as a line.
    if (format.comments && piece[0] == kCommentMark) continue;
    if (!visitor.line(visitor.context, line)) break;
  }
  if (text != nullptr) *text = seen;
  return !reader->failed;
}
