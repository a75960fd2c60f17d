// Selection rules: the rule file, the rule table that holds it, and the test of
// one rule against the entry of one list line.
//
// The rule file is read by the station loop (station_lines.h): a UTF-8
// byte-order mark at its start passed over, a line with "#" first a comment,
// a line longer than one piece refused whole (load_rules, below, gives the
// rest).
//
// A rule line holds, in this order: a pattern for the TO (`to`), one for the
// FROM (`from`), one for the @BBS (`at_bbs`), and the rest of the line as the
// text pattern. "*" as the
// first character of a pattern passes every field or text; in a short pattern,
// "*" further on makes the part before it a prefix ("AB*" passes AB, abc, Ab9).
#ifndef MSGPICK_RULES_RULES_H_
#define MSGPICK_RULES_RULES_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "text/text.h"

constexpr size_t kWordMax = 6;   // a short pattern or field
constexpr size_t kTextMax = 40;  // a text pattern
constexpr size_t kRuleMax = 150;
constexpr char kWildcard = '*';

// A short field of a list line: the first word of its six columns.
struct Field {
  char bytes[8];  // kWordMax of them; the room of a whole word, so it is stored in one step
  size_t len;
  uint64_t key;  // the bytes upper-cased, with the length: equal keys, equal fields
};

// Sets a field to `len` (at most kWordMax) bytes.
void set_field(Field* field, const char* bytes, size_t len);

// Sets a field to the first word of `len` (at most kWordMax) bytes: white
// space before it passed over, none if they are all white space.
void set_field_to_first_word(Field* field, const char* bytes, size_t len);

// The same field, worked out from the bytes each time, none kept: for a
// caller that keeps the fields it takes in a place of its own (the
// prefilter, prefilter.h).
void work_out_first_word(Field* field, const char* bytes, size_t len);

// What one list line offers to the rules: its three short fields, named by
// what they hold (elsewhere called field a, field b and field c, in that order),
// and its text. `text` is upper-cased.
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

struct ShortPattern {
  char bytes[kWordMax];
  size_t len;
  bool passes_all;    // begins with "*"
  bool is_prefix;     // holds "*" further on
  size_t prefix_len;  // the characters before that "*"
  // Made when the rule is loaded, so that a field passes exactly when
  // (key & mask) == want and it holds at least min_len characters (see
  // Field::key): "*" passes all, a prefix pattern compares its prefix, and
  // any other pattern the whole field.
  uint64_t mask;
  uint64_t want;
  size_t min_len;
};

struct TextPattern {
  char bytes[kTextMax];  // upper-cased when loaded
  size_t len;
  bool passes_all;  // begins with "*"
  uint64_t pairs;   // pair_mask of the bytes
};

struct Rule {
  ShortPattern to_pattern;      // the rule line's first word
  ShortPattern at_bbs_pattern;  // its third
  ShortPattern from_pattern;    // its second
  TextPattern text_pattern;
  size_t line_number;  // in the rule file, counting from 1
};

// The four items of a rule or reject line, as places in the line. An item the
// line does not supply is empty.
struct RuleItems {
  Word first;
  Word second;
  Word third;
  Word text;  // to the line end, inner and trailing blanks included
};

// Splits a line (one piece, its line end included if it has one) into its
// items: three words, then the rest after the white space that follows the
// third. False when a word is longer than kWordMax or the text than kTextMax:
// such a line is refused whole, never cut to fit.
bool split_rule_line(const char* line, size_t len, RuleItems* items);

// Why a line of the rule file did not become a rule.
enum class RefusalReason { kLineTooLong, kItemTooLong, kTableFull };

// Told of every rule-file line that was refused (with its first piece as
// read), and of every one that became a rule (its index in the table, and
// the line as read, its line end included), if given to load_rules. Either
// may be null.
struct LoadObserver {
  void (*refused)(void* context, size_t line_number, RefusalReason reason, const char* line,
                  size_t len);
  void (*loaded)(void* context, size_t rule_index, const char* line, size_t len);
  void* context;
};

enum class LoadResult { kLoaded, kCannotOpen };

struct LoadOutcome {
  LoadResult result;
  FailureReason reason;  // for kCannotOpen: the system's words for the call that failed
};

// Fills the rule table from the rule file, replacing what it held. Comment
// lines ("#" first) are skipped; every other line becomes a rule, a blank one
// included (it passes only entries whose three fields are empty). Lines beyond
// the kRuleMax-th rule are ignored. The rule file is a regular file or a
// pipe; a pipe with no writer reads as empty. kCannotOpen, with the table
// empty, when the file cannot be opened, is of another kind (a device, a
// directory) or reading it fails.
LoadOutcome load_rules(const char* rule_path, const LoadObserver* observer = nullptr);

size_t rule_count();
// How many lines of the last rule file loaded were neither comments nor rules.
size_t rules_refused();
// True when the last rule file loaded reads as UTF-16 (reads_as_utf16 in
// station_lines.h): then none of its lines is a rule, and the table is empty.
bool rules_read_as_utf16();
const Rule& rule_at(size_t index);  // index below rule_count(), in file order

// Makes a rule from a line's items.
void build_rule(const char* line, const RuleItems& items, Rule* rule);

bool short_pattern_matches(const ShortPattern& pattern, const Field& field);
bool text_pattern_matches(const TextPattern& pattern, const char* text, size_t text_len);

// True when all four patterns of the rule pass the entry.
bool rule_matches(const Rule& rule, const ListEntry& entry);

// The place of the lowest bit set in a word that is not 0, by a de Bruijn
// sequence: plain arithmetic on every machine, with no helper of the
// compiler's library. It stands for a count of the trailing zero bits
// (__builtin_ctzll, one instruction on most machines, a library call on
// some) or a loop over the bits. word & (0 - word) keeps the lowest bit
// alone; multiplying kDeBruijn by it shifts the constant left by that
// bit's place, and every shift leaves a different number in the top six
// bits, which kBitPlaces turns back into the place.
constexpr uint64_t kDeBruijn = 0x03F79D71B4CB0A89ull;
struct BitPlaces {
  unsigned char places[64];
};
constexpr BitPlaces make_bit_places() {
  BitPlaces table{};
  for (unsigned bit = 0; bit < 64; ++bit) {
    table.places[(kDeBruijn << bit) >> 58] = static_cast<unsigned char>(bit);
  }
  return table;
}
inline constexpr BitPlaces kBitPlaces = make_bit_places();

inline size_t lowest_set_bit(uint64_t word) {
  return kBitPlaces.places[((word & (0 - word)) * kDeBruijn) >> 58];
}

// A set of rules of the table, by index.
constexpr size_t kRuleSetWords = (kRuleMax + 63) / 64;
struct RuleSet {
  uint64_t words[kRuleSetWords];
};

// The rules of the table that can pass the entry, as an index built when the
// rules are loaded tells from the first two bytes of each field and from each
// byte of the text's pair summary (see pair_mask; those sets are built at the
// first call after a load): every rule that matches the entry is among them.
void rules_to_try(const ListEntry& entry, RuleSet* candidates);

// The short fields of an entry, as the rule index names them.
constexpr size_t kFieldTo = 0;     // the TO, compared with a rule's first word
constexpr size_t kFieldAtBbs = 1;  // the @BBS, with its third
constexpr size_t kFieldFrom = 2;   // the FROM, with its second

// The rules of the table whose pattern for `field` passes `value`, exactly:
// those whose pattern there is "*" and those whose pattern short_pattern_matches
// the value. Only the patterns the rule index leaves for the value's first two
// bytes are tested.
void rules_passing_field(size_t field, const Field& value, RuleSet* passing);

// Takes the candidates out of the set in file order, up to and with the first
// one that matches the entry, and answers its index; rule_count() when none
// is left that does. Called until then, it answers every rule that matches,
// in file order, as a walk over the whole table would.
size_t next_matching_rule(const ListEntry& entry, RuleSet* candidates);

#endif  // MSGPICK_RULES_RULES_H_
