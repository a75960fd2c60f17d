// The line reader against its contract: the pieces it hands out, joined,
// are the file with every CR dropped and everything from the first Ctrl-Z
// cut; no piece holds more than 80 characters; a line feed ends a piece and
// appears nowhere else in it; and passing over the rest of a line resumes
// exactly after that line's end.
//
// The first input byte says after which pieces to pass over the rest of the
// line; the second, when odd, puts a run of filler lines before the rest so
// that pieces straddle the reader's buffer boundary.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "station_model.h"
#include "text/text_ops.h"

namespace {

TextReader g_reader;

std::string filler(size_t size) {
  std::string lines;
  while (lines.size() < size) lines += "filler line of the station list\r\n";
  lines.resize(size);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t skip_mask = data[0];
  std::string raw;
  if (data[1] & 1) raw = filler(kTextBufferSize - data[2]);
  raw.append(reinterpret_cast<const char*>(data + 3), size - 3);

  enter_scratch_directory();
  write_whole_file("list.lst", raw);
  if (!open_text_reader(&g_reader, "list.lst")) std::abort();

  const std::string expected = model::dos_text(raw);
  size_t pos = 0;
  char piece[kLineMax];
  for (size_t count = 0;; ++count) {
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
    if (!ends_line(piece, len) && (skip_mask >> (count % 8)) & 1) {
      skip_rest_of_line(&g_reader);
      pos = line_end == std::string::npos ? expected.size() : line_end + 1;
    }
  }
  if (pos != expected.size() || g_reader.failed) std::abort();
  close_text_reader(&g_reader);
  return 0;
}
