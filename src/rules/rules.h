// Selection rules: the rule file, the rule table that holds it, and the test of
// one rule against the entry of one list line.
//
// The rule file is read by the station loop (station_lines.h): a UTF-8
// byte-order mark at its start passed over, a line with "#" first a comment,
// a line longer than one piece refused whole (load_rules, below, gives the
// rest).
//
// A rule line holds, in this order: a pattern for the entry's TO (`to`, see
// entry/list_entry.h), one for its FROM (`from`), one for its @BBS
// (`at_bbs`), and the rest of the line as the text pattern. "*" as the first
// character of a pattern passes every field or text; in a short pattern, "*"
// further on makes the part before it a prefix ("AB*" passes AB, abc, Ab9).
#ifndef MSGPICK_RULES_RULES_H_
#define MSGPICK_RULES_RULES_H_

#include <cstddef>
#include <cstdint>

#include "entry/list_entry.h"
#include "platform/platform.h"
#include "text/text.h"

constexpr size_t kTextMax = 40;  // a text pattern (a short one is kWordMax, list_entry.h)
constexpr size_t kRuleMax = 150;
constexpr char kWildcard = '*';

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
