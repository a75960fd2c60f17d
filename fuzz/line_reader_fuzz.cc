// The line reader against its contract: the pieces it hands out, joined,
// are the file with every CR dropped and everything from the first Ctrl-Z
// cut; no piece holds more than 80 characters; a line feed ends a piece and
// appears nowhere else in it; and passing over the rest of a line resumes
// exactly after that line's end. Where a line begins, the plain lines taken
// where they stand (take_plain_line) are exactly those a plain byte-by-byte
// look at the buffer finds, and join back into the same text; where the
// buffer holds no whole line, the reader reads on behind the start of the
// line it ends in.
//
// The first input byte says after which pieces to pass over the rest of the
// line; the second, when odd, puts a run of filler lines before the rest so
// that pieces straddle the reader's buffer boundary, with bit 1 takes plain
// lines where a line begins, with bit 2 takes all of them at once, and with
// bit 3 looks at the character after a piece before passing over the rest.
// Read to its end, the reader has counted the text's lone CRs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station_model.h"
#include "text/text.h"

namespace {

TextReader g_reader;

std::string filler(size_t size) {
  std::string lines;
  while (lines.size() < size) lines += "filler line of the station list\r\n";
  lines.resize(size);
  return lines;
}

// The plain line at the reader's place, the plain way: whole in the buffer,
// CR LF at its end and no other CR or line feed. Its length, or 0.
size_t plain_the_plain_way(const TextReader& reader, size_t from) {
  for (size_t i = from; i < reader.end; ++i) {
    if (reader.buffer[i] == '\n') return 0;
    if (reader.buffer[i] != '\r') continue;
    if (i + 1 == reader.end || reader.buffer[i + 1] != '\n') return 0;
    return i + 2 - from;
  }
  return 0;
}

// Every plain line from the reader's place on, the plain way.
size_t all_plain_the_plain_way(const TextReader& reader) {
  size_t at = reader.pos;
  while (const size_t len = plain_the_plain_way(reader, at)) at += len;
  return at - reader.pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t skip_mask = data[0];
  const bool take_plain = (data[1] & 2) != 0;
  const bool all_at_once = (data[1] & 4) != 0;
  const bool look_past = (data[1] & 8) != 0;
  std::string raw;
  if (data[1] & 1) raw = filler(kTextBufferSize - data[2]);
  raw.append(reinterpret_cast<const char*>(data + 3), size - 3);

  enter_scratch_directory();
  write_whole_file("list.lst", raw);
  if (!open_text_reader(&g_reader, "list.lst")) std::abort();

  const std::string expected = model::dos_text(raw);
  size_t pos = 0;
  char piece[kLineMax];
  bool line_begins = true;
  for (size_t count = 0;; ++count) {
    if (take_plain) {
      char* line = nullptr;
      if (!line_begins && take_plain_line(&g_reader, &line) != 0) std::abort();
      if (!line_begins && take_plain_lines(&g_reader, &line) != 0) std::abort();
      while (line_begins) {
        const size_t want = all_at_once ? all_plain_the_plain_way(g_reader)
                                        : plain_the_plain_way(g_reader, g_reader.pos);
        const size_t taken =
            all_at_once ? take_plain_lines(&g_reader, &line) : take_plain_line(&g_reader, &line);
        if (taken != want) std::abort();
        if (taken == 0) {
          // Only where the buffer holds no whole line does the reader read on.
          const bool whole_line_left = plain_the_plain_way(g_reader, g_reader.pos) != 0 ||
                                       std::memchr(g_reader.buffer + g_reader.pos, '\n',
                                                   g_reader.end - g_reader.pos) != nullptr;
          if (read_more_text(&g_reader)) {
            if (whole_line_left) std::abort();
            continue;
          }
          break;
        }
        // As pieces: the lines without their CRs.
        std::string as_text;
        for (size_t i = 0; i < taken; ++i) {
          if (line[i] != '\r') as_text += line[i];
        }
        if (expected.compare(pos, as_text.size(), as_text) != 0) std::abort();
        pos += as_text.size();
      }
    }
    const size_t len = read_text_line(&g_reader, piece);
    if (len == 0) break;
    if (len > kLineMax) std::abort();
    if (expected.compare(pos, len, piece, len) != 0) std::abort();
    const size_t line_end = expected.find('\n', pos);
    const size_t line_rest =
        line_end == std::string::npos ? expected.size() - pos : line_end + 1 - pos;
    // As long as the line allows, and up to its end: never less.
    if (len != (line_rest < kLineMax ? line_rest : kLineMax)) std::abort();
    pos += len;
    line_begins = ends_line(piece, len);
    if (!line_begins && (skip_mask >> (count % 8)) & 1) {
      // The character after the piece, CRs passed over, as the host's
      // configuration is read.
      const int after = pos < expected.size() ? static_cast<unsigned char>(expected[pos]) : -1;
      if (look_past && peek_next_character(&g_reader) != after) std::abort();
      skip_rest_of_line(&g_reader);
      pos = line_end == std::string::npos ? expected.size() : line_end + 1;
      line_begins = true;
    }
  }
  if (pos != expected.size() || g_reader.failed) std::abort();
  if (lone_carriage_returns(g_reader) != model::lone_carriage_returns(raw)) std::abort();
  close_text_reader(&g_reader);
  return 0;
}
