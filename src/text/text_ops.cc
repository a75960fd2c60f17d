#include "text/text_ops.h"

#include <cstring>

bool equal_nocase(const char* a, size_t a_len, const char* b, size_t b_len) {
  if (a_len != b_len) return false;
  for (size_t i = 0; i < a_len; ++i) {
    if (to_upper_ascii(a[i]) != to_upper_ascii(b[i])) return false;
  }
  return true;
}

bool equal_prefix_nocase(const char* a, size_t a_len, const char* b, size_t b_len, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const bool a_ended = i == a_len;
    const bool b_ended = i == b_len;
    if (a_ended || b_ended) return a_ended && b_ended;
    if (to_upper_ascii(a[i]) != to_upper_ascii(b[i])) return false;
  }
  return true;
}

void upper_case_in_place(char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) bytes[i] = to_upper_ascii(bytes[i]);
}

bool contains_bytes(const char* text, size_t text_len, const char* needle, size_t needle_len) {
  if (needle_len == 0) return true;
  if (needle_len > text_len) return false;
  // Texts are short (a line at most): a plain scan that tests the first and
  // last byte of the needle before the rest beats a general search.
  const char first = needle[0];
  const char last = needle[needle_len - 1];
  const size_t starts = text_len - needle_len + 1;
  for (size_t at = 0; at < starts; ++at) {
    if (text[at] == first && text[at + needle_len - 1] == last &&
        std::memcmp(text + at, needle, needle_len) == 0) {
      return true;
    }
  }
  return false;
}

size_t skip_white_space(const char* bytes, size_t len, size_t pos) {
  while (pos < len && is_white_space(bytes[pos])) ++pos;
  return pos;
}

Word next_word(const char* bytes, size_t len, size_t pos) {
  const size_t start = skip_white_space(bytes, len, pos);
  size_t end = start;
  while (end < len && !is_white_space(bytes[end])) ++end;
  return Word{start, end - start};
}

namespace {

// Makes sure the buffer holds unread bytes. False at the end or after a failure.
bool fill(TextReader* reader) {
  if (reader->pos < reader->end) return true;
  if (reader->ended) return false;
  if (reader->size_known && reader->unread == 0) {
    reader->ended = true;  // all the file held when it was opened: no read needed to see the end
    return false;
  }
  size_t got = 0;
  switch (read_bytes(reader->file, reader->buffer, sizeof reader->buffer, &got)) {
    case ReadResult::kData:
      reader->pos = 0;
      reader->end = got;
      reader->unread = got < reader->unread ? reader->unread - got : 0;
      return true;
    case ReadResult::kError:
      reader->failed = true;
      break;
    case ReadResult::kEnd:
      break;
  }
  reader->ended = true;
  return false;
}

void stop_at_ctrl_z(TextReader* reader) {
  reader->ended = true;
  reader->pos = reader->end;
}

}  // namespace

void attach_text_reader(TextReader* reader, FileHandle file) {
  reader->file = file;
  reader->ended = file.fd == kNoFile;
  reader->failed = false;
  reader->size_known = false;
  reader->unread = 0;
  reader->pos = 0;
  reader->end = 0;
}

void attach_text_reader_of_size(TextReader* reader, FileHandle file, size_t size) {
  attach_text_reader(reader, file);
  reader->size_known = true;
  reader->unread = size;
}

bool open_text_reader(TextReader* reader, const char* path) {
  attach_text_reader(reader, open_for_reading(path));
  return reader->file.fd != kNoFile;
}

namespace {

// True for the bytes the reader must look at: a line end, a CR to drop, and
// the Ctrl-Z that ends the file.
inline bool is_special(char c) { return c == '\n' || c == '\r' || c == kCtrlZ; }

}  // namespace

size_t read_text_line(TextReader* reader, char (&line)[kLineMax]) {
  size_t len = 0;
  while (len < kLineMax && fill(reader)) {
    // Copy the run of ordinary bytes in one go, then deal with what stopped it.
    const char* from = reader->buffer + reader->pos;
    const size_t available = reader->end - reader->pos;
    const size_t room = kLineMax - len;
    const size_t span = available < room ? available : room;
    size_t run = 0;
    while (run < span && !is_special(from[run])) ++run;
    std::memcpy(line + len, from, run);
    len += run;
    reader->pos += run;
    if (run == span) continue;
    const char c = from[run];
    ++reader->pos;
    if (c == '\r') continue;
    if (c == kCtrlZ) {
      stop_at_ctrl_z(reader);
      break;
    }
    line[len++] = '\n';
    break;
  }
  return len;
}

void skip_rest_of_line(TextReader* reader) {
  while (fill(reader)) {
    const char c = reader->buffer[reader->pos++];
    if (c == kCtrlZ) {
      stop_at_ctrl_z(reader);
      return;
    }
    if (c == '\n') return;
  }
}

void close_text_reader(TextReader* reader) {
  close_file(reader->file);  // nothing was written: a failed close loses nothing
  reader->file.fd = kNoFile;
  reader->ended = true;
}

namespace {

void flush(TextWriter* writer) {
  if (writer->used == 0) return;
  if (!writer->failed && !write_bytes(writer->file, writer->buffer, writer->used)) {
    writer->failed = true;
  }
  writer->used = 0;
}

void put_bytes(TextWriter* writer, const char* bytes, size_t len) {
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
}

void write_text(TextWriter* writer, const char* bytes, size_t len) {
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

bool finish_text_writer(TextWriter* writer, bool sync) {
  flush(writer);
  bool ok = !writer->failed;
  if (ok && sync) ok = sync_file(writer->file);
  if (!close_file(writer->file)) ok = false;
  writer->file.fd = kNoFile;
  writer->failed = true;  // finished: no further writes
  return ok;
}
