// The lint: the likely slips in the rule file, the reject list and the
// host's configuration, and the rule lines msgpick refuses, said in words
// into the report's warnings and refusals. Warnings are kept in the order
// they are found; past kWarningsKept, only counted.
#ifndef MSGPICK_EXPLAIN_LINT_H_
#define MSGPICK_EXPLAIN_LINT_H_

#include <cstddef>

#include "explain/report.h"
#include "rules/rules.h"

// A rule line that msgpick refuses, kept with why; its slips are warned of
// too, except past a full table.
void lint_refused_rule(Report* report, size_t line_number, RefusalReason reason, const char* line,
                       size_t len);

// The likely slips in a rule line that loads.
void lint_rule_line(Report* report, size_t line_number, const char* line, size_t len);

// A reject line that msgpick passes over, as its reading refused it, and its
// slips.
void lint_refused_reject_line(Report* report, size_t line_number, RefusalReason reason,
                              const char* line, size_t len);

// The likely slips in a reject line that msgpick compares with entries.
void lint_reject_line(Report* report, size_t line_number, const char* line, size_t len);

// A line of the host's configuration that looks meant to give the sysop's
// callsign and does not.
void lint_config_line(Report* report, size_t line_number, const char* line, size_t len);

// A warning that says the night would most likely mark what was not meant,
// in place of the harmless kind lint's own checks give: kept and printed as
// the others are, and counted for --strict. `format` takes `what` once,
// after "FILE line N: ".
void add_strict_warning(Report* report, const char* format, const char* file, size_t line_number,
                        const char* what);

// The summary's own warnings, decided after the pass, where the printer
// and --strict both ask for them.
// Most eligible lines without a blank where the fields are apart.
inline bool list_looks_shifted(const Report& report) {
  return report.eligible >= 3 && 2 * report.shifted > report.eligible;
}
// Most eligible lines with a blank where the TO field begins.
inline bool to_field_looks_shifted(const Report& report) {
  return !list_looks_shifted(report) && report.eligible >= 3 &&
         2 * report.blank_at_to > report.eligible;
}
// More "R" and "*" one column in than in the first.
inline bool marks_look_moved(const Report& report) {
  return report.marks_moved > report.marks_first;
}
// The rule at `rule_index` selects every eligible line, of a list that has
// enough of them to tell (a station of one or two messages may mean it).
inline bool selects_every_line(const Report& report, size_t rule_index) {
  return report.eligible >= 3 && report.rules[rule_index].selected == report.eligible;
}
// The night would mark more than the schedule's limit lets msgpick.
inline bool above_mark_limit(const Report& report) {
  return above_limit(report.limit, report.marked, report.eligible);
}
// The list's line ends that msgpick would write as CR LF, taking the copy.
inline bool has_bare_line_ends(const Report& report) { return report.bare_line_ends > 0; }
// Less room in the station directory than the copy of the list takes.
inline bool too_little_room(const Report& report) {
  return report.room_known && report.room < report.list_size + report.bare_line_ends;
}

// The kinds of warning that --strict fails on, as a list in words ("a
// shifted list, a rule that selects every eligible line"), into `out`; the
// answer is how many warnings there are of them (0: --strict passes).
size_t strict_warnings_in_words(const Report& report, char* out, size_t size);
// Once a rule file or the reject list is read whole: that it reads as
// UTF-16, which msgpick refuses, or else the first line that holds a NUL
// byte (`nul_line`, 0 for none); warnings --strict fails on.
void lint_file_text(Report* report, const char* file, bool utf16, size_t nul_line);

// The station's files with a copy under an editor's ".txt" beside them, as
// the run's look found them: a warning --strict fails on where the file
// itself is missing.
void lint_editor_copies(Report* report);

// After the pass: each rule's plain word that the list never holds in the
// column it is compared with, but does in another.
void warn_of_words_out_of_place(Report* report);

#endif  // MSGPICK_EXPLAIN_LINT_H_
