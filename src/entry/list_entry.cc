#include "entry/list_entry.h"

#include <cstring>

#include "text/text.h"

uint64_t field_key(const char* bytes, size_t len) {
  uint64_t key = uint64_t{len} << 56;
  for (size_t i = 0; i < len; ++i) {
    key |= uint64_t{static_cast<unsigned char>(to_upper_ascii(bytes[i]))} << (8 * i);
  }
  return key;
}

void set_field(Field* field, const char* bytes, size_t len) {
  std::memcpy(field->bytes, bytes, len);
  field->len = len;
  field->key = field_key(bytes, len);
}

namespace {

// Where the first word of a field's six columns lies, for each pattern of
// white space among them (bit i: column i is white space or past the line;
// bit 6 is always set, the columns' end).
struct WordPlace {
  unsigned char start;
  unsigned char len;
};
struct WordPlaces {
  WordPlace places[1u << (kWordMax + 1)];
};
constexpr WordPlaces make_word_places() {
  WordPlaces table{};
  for (unsigned white = 0; white < (1u << (kWordMax + 1)); ++white) {
    const unsigned ended = white | (1u << kWordMax);
    unsigned start = 0;
    while (start < kWordMax && ((ended >> start) & 1u) != 0) ++start;
    unsigned stop = start;
    while (((ended >> stop) & 1u) == 0) ++stop;
    table.places[white] =
        WordPlace{static_cast<unsigned char>(start), static_cast<unsigned char>(stop - start)};
  }
  return table;
}
constexpr WordPlaces kWordPlaces = make_word_places();

}  // namespace

void work_out_first_word(Field* field, const char* bytes, size_t len) {
  // The six columns as one word, blanks past the line, so that every step
  // below is the same whatever the field holds: no branch on its shape.
  uint64_t word = ~uint64_t{0} / 0xFF * ' ';
  if (len == kWordMax) {
    word = (word & ~((uint64_t{1} << (8 * kWordMax)) - 1)) | load_six_columns(bytes);
  } else {
    for (size_t i = 0; i < len; ++i) {
      const uint64_t lane = uint64_t{0xFF} << (8 * i);
      word = (word & ~lane) | (uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i));
    }
  }
  // Bit i for column i: white space (white_space_bits), or past the line.
  const unsigned white = white_space_bits(word) & 0x3Fu;
  const WordPlace place = kWordPlaces.places[white | (1u << kWordMax)];
  const uint64_t first = word >> (8 * place.start);
  const uint64_t kept = (uint64_t{1} << (8 * place.len)) - 1;  // len is at most 6
  store_text_word(field->bytes, first);
  field->len = place.len;
  field->key = (upper_case_word(first) & kept) | (uint64_t{place.len} << 56);
}

namespace {

// Fields already taken from six whole columns, kept by those columns: a
// list's fields repeat line after line (the same TOs, routes and
// callsigns), and a field found here is copied, not worked out again. A
// slot holds the last columns that came to it, with a top bit that no
// columns from a line lack, so that an empty slot is never taken for six
// NULs. Where every field differs, each is worked out as before and kept.
struct TakenField {
  uint64_t columns;
  Field field;
};
constexpr size_t kTakenSlotBits = 9;
constexpr uint64_t kTakenMark = uint64_t{1} << 63;
TakenField g_taken[size_t{1} << kTakenSlotBits];

}  // namespace

void set_field_to_first_word(Field* field, const char* bytes, size_t len) {
  if (len != kWordMax) {
    work_out_first_word(field, bytes, len);
    return;
  }
  const uint64_t columns = load_six_columns(bytes) | kTakenMark;
  // The columns' slot, from the top bits of their product with an odd
  // number, which every column's bits reach.
  TakenField& slot = g_taken[(columns * 0x9E3779B97F4A7C15ull) >> (64 - kTakenSlotBits)];
  if (slot.columns == columns) {
    *field = slot.field;
    return;
  }
  work_out_first_word(field, bytes, len);
  slot = TakenField{columns, *field};
}

namespace {

// The eight text bytes from `at`, zeros past the text's `len`.
inline uint64_t text_word(const char* bytes, size_t at, size_t len) {
  if (at + 8 <= len) return load_text_word(bytes + at);
  if (at >= len) return 0;
  if (len >= 8) {
    // The text's last eight bytes, moved down past those before `at`: no
    // loop over the few that are left, whose number changes line by line.
    return load_text_word(bytes + len - 8) >> (8 * (at + 8 - len));
  }
  uint64_t word = 0;
  for (size_t i = at; i < len; ++i) {
    word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - at));
  }
  return word;
}

}  // namespace

void set_entry_text(ListEntry* entry, const char* bytes, size_t len) {
  // Upper-cased and summarised (see pair_mask) eight bytes at a time, each
  // word kept until the next one is known.
  entry->text_len = len;
  uint64_t pairs = 0;
  uint64_t word = upper_case_word(text_word(bytes, 0, len));
  for (size_t at = 0; at < len; at += 8) {
    const uint64_t following = upper_case_word(text_word(bytes, at + 8, len));
    store_text_word(entry->text + at, word);
    const size_t left = len - 1 - at;  // bytes with a byte after them, from here on
    if (left > 0) pairs |= pair_bits(word, following, left < 8 ? left : 8);
    word = following;
  }
  entry->text_pairs = pairs;
}

namespace {

// The first word of the six columns from `column`, as far as the line reaches.
void take_field(const char* line, size_t content_len, size_t column, Field* field) {
  const size_t reach = column < content_len ? content_len - column : 0;
  set_field_to_first_word(field, line + column, reach < kWordMax ? reach : kWordMax);
}

}  // namespace

void take_entry(const char* line, size_t len, ListEntry* entry) {
  const size_t content_len = ends_line(line, len) ? len - 1 : len;
  if (content_len >= kFromColumn + kWordMax) {  // most lines: every column of the fields
    set_field_to_first_word(&entry->to, line + kToColumn, kWordMax);
    set_field_to_first_word(&entry->at_bbs, line + kAtBbsColumn, kWordMax);
    set_field_to_first_word(&entry->from, line + kFromColumn, kWordMax);
  } else {
    take_field(line, content_len, kToColumn, &entry->to);
    take_field(line, content_len, kAtBbsColumn, &entry->at_bbs);
    take_field(line, content_len, kFromColumn, &entry->from);
  }
  const size_t text_len = content_len > kTextColumn ? content_len - kTextColumn : 0;
  set_entry_text(entry, line + kTextColumn, text_len);
}
