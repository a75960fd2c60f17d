// The tally: what msgpick's pass decided, counted into the report line by
// line as the pass tells it (the rules that matched a line, then the line),
// with the signs of a shifted list and of words in another column's place.
#ifndef MSGPICK_EXPLAIN_TALLY_H_
#define MSGPICK_EXPLAIN_TALLY_H_

#include <cstddef>

#include "explain/report.h"

// Keeps the loaded rule at `rule_index` as written, its line end left off.
void tally_rule(Report* report, size_t rule_index, const char* line, size_t len);

// Keeps a reject line that msgpick uses, for the reject list's table; past
// kRejectRowsKept lines, only counts it.
void tally_reject_row(Report* report, size_t line_number, const char* line, size_t len);

// Which columns' fields each plain word of each rule equals, for the warning
// of a word in another field's place: called once the rules are loaded and
// before the pass.
void index_plain_words(Report* report);

// The rule at `rule_index` selected the line being decided; `excepted` when
// the reject list's line `reject_line` excepted it.
void tally_match(Report* report, size_t rule_index, bool excepted, size_t reject_line);

// Counts the line once its matches are told, and returns the decision in
// words: "left as it is", "marked", "already marked" or "matched but
// excepted". The line stays the one being decided until clear_line.
const char* tally_line(Report* report, const char* piece, size_t len, bool eligible,
                       char first_before);

// True when the line being decided goes in the report: a rule selected it,
// or every line is asked for.
bool is_line_shown(const Report& report);

// Done with the line being decided: the next one starts with no match.
void clear_line(Report* report);

#endif  // MSGPICK_EXPLAIN_TALLY_H_
