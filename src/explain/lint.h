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

// After the pass: each rule's plain word that the list never holds in the
// column it is compared with, but does in another.
void warn_of_words_out_of_place(Report* report);

#endif  // MSGPICK_EXPLAIN_LINT_H_
