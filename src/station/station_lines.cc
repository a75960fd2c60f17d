/*
 * Walks a station file's lines, numbered from 1, handing the visitor each one's first piece until
 * it answers false.
 */
#include "station/station_lines.h"

#include "text/text.h"

bool read_station_lines(TextReader* reader, const StationFileFormat& format,
                        const StationLineVisitor& visitor) {
  if (format.byte_order_mark) skip_byte_order_mark(reader);
  char piece[kLineMax];
  StationLine line{0, piece, 0, false, -1};
  while ((line.len = read_text_line(reader, piece)) != 0) {
    ++line.number;
    line.overlong = is_overlong_piece(piece, line.len);
    line.next_character = -1;
    if (line.overlong) {
      // Peeked here because the skip below moves the reader past it.
      if (format.look_past_overlong) line.next_character = peek_next_character(reader);
      // The rest of an overlong line is never read as a line of its own.
      skip_rest_of_line(reader);
    }
    // Already counted, so later line numbers still match the file.
    if (format.comments && piece[0] == kCommentMark) continue;
    if (!visitor.line(visitor.context, line)) break;
  }
  // A visitor's early stop still answers true.
  return !reader->failed;
}
