// The printers: the report on standard output, as a table for people (with
// the list's fields under each line for --fields) or as tab-separated lines
// for scripts (--tsv), and the summary and tables after the pass. Every line
// or word taken from a file is shown escaped (explain/escape.h).
#ifndef MSGPICK_EXPLAIN_PRINTERS_H_
#define MSGPICK_EXPLAIN_PRINTERS_H_

#include <cstddef>

#include "explain/report.h"
#include "station/sysop_callsign.h"

// The station's host configuration and the callsign a notice would go to.
struct Addressee {
  bool config_found;
  char callsign[kCallsignMax + 1];
};

// The heading of the lines: the table's (with the column ruler for
// --fields), or the tab-separated one.
void print_heading(const Report& report);

// The line being decided (the report's matches), with its decision in words.
// `first_before` is the piece's first character as the list held it.
void print_decision(const Report& report, const char* decision, const char* piece, size_t len,
                    char first_before);

// The count of refused rule lines, each kept one with why.
void print_refused_lines(const Report& report);
void print_warnings(const Report& report);

// After the lines: where msgpick would work and with what, the totals, the
// refusals and warnings, and the signs of a shifted list or a greedy rule.
void print_summary(const Report& report, bool reject_list_found, const Addressee& addressee);

// One row per rule, in file order: what it selected, what the reject list
// excepted of that, and what no other rule would have selected.
void print_rule_table(const Report& report);

// One row per reject line, in file order, when there is a reject list: the
// marks it took back (a mark counts for the first reject line that matched
// it, as msgpick reads them).
void print_reject_table(const Report& report, bool reject_list_found);

#endif  // MSGPICK_EXPLAIN_PRINTERS_H_
