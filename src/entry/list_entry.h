// The entry of a list line: what one line of the host's message list offers
// the rules, taken from its fixed columns.
//
// A list line's columns, counted from 0: the TO in 19 to 24, the @BBS in 26
// to 31, the FROM in 33 to 38 (elsewhere called field a, field b and field c),
// and the text, the subject, from 47 to the line end. Each short field is the
// first word of its six columns; the text is kept upper-cased, with its pair
// summary (text/pair_summary.h).
#ifndef MSGPICK_ENTRY_LIST_ENTRY_H_
#define MSGPICK_ENTRY_LIST_ENTRY_H_

#include <cstddef>
#include <cstdint>

#include "text/text.h"

constexpr size_t kWordMax = 6;  // a short field, or a pattern for one

// The columns of a list line, counted from 0: each field is at most 6 wide.
constexpr size_t kToColumn = 19;
constexpr size_t kAtBbsColumn = 26;
constexpr size_t kFromColumn = 33;
constexpr size_t kTextColumn = 47;

// A short field of a list line: the first word of its six columns.
struct Field {
  char bytes[8];  // kWordMax of them; the room of a whole word, so it is stored in one step
  size_t len;
  uint64_t key;  // the bytes upper-cased, with the length: equal keys, equal fields
};

// Up to kWordMax bytes, upper-cased, and their count packed into one number,
// the same for every byte order: the key a field of those bytes has.
uint64_t field_key(const char* bytes, size_t len);

// Sets a field to `len` (at most kWordMax) bytes.
void set_field(Field* field, const char* bytes, size_t len);

// Sets a field to the first word of `len` (at most kWordMax) bytes: white
// space before it passed over, none if they are all white space.
void set_field_to_first_word(Field* field, const char* bytes, size_t len);

// The same field, worked out from the bytes each time, none kept: for a
// caller that keeps the fields it takes in a place of its own (the
// prefilter, rules/prefilter.h).
void work_out_first_word(Field* field, const char* bytes, size_t len);

// What one list line offers to the rules: its three short fields and its
// text. `text` is upper-cased.
struct ListEntry {
  Field to;                 // columns 19 to 24: the TO
  Field at_bbs;             // columns 26 to 31: the @BBS
  Field from;               // columns 33 to 38: the FROM
  char text[kLineMax + 8];  // column 47 to the line end; room for a word past it
  size_t text_len;
  uint64_t text_pairs;  // pair_mask of the text: most text patterns fail on it at once
};

// Sets the entry's text to `len` (below kLineMax) bytes, upper-cased.
void set_entry_text(ListEntry* entry, const char* bytes, size_t len);

// Takes the entry of a line (its first piece, line end included if it has
// one). A value whose columns the line does not reach is empty.
void take_entry(const char* line, size_t len, ListEntry* entry);

#endif  // MSGPICK_ENTRY_LIST_ENTRY_H_
