/*
 * Prints the report to standard output: a heading, a row for each decision handed in, the summary,
 * and tables of the rules and reject lines. All of it is read from a const Report, so nothing is
 * counted here. The heading, the rows and the ruler rely on the same column widths, and must be
 * changed together. The summary prints the warnings lint kept, then decides others from the
 * totals, largely with the tests in lint.h that --strict also uses, so it belongs after the pass
 * over the list.
 */
#include "explain/printers.h"

#include <algorithm>
#include <cstdio>

#include "explain/escape.h"
#include "explain/lint.h"
#include "filter/list_filter.h"
#include "platform/platform.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "station/station.h"
#include "station/station_spelling.h"
#include "text/text.h"

namespace {

// What stands before the list line in a report line: "%7zu  %-20s  %-10s  %-11s  ".
constexpr size_t kReportIndent = 7 + 2 + 20 + 2 + 10 + 2 + 11 + 2;

// The piece as the list holds it (with the first character it had before the
// pass), escaped, the line end left off.
void print_piece(const char* piece, size_t len, char first_before, bool mark_cut) {
  // The first character is printed from first_before because the pass may have changed it in the
  // piece. A piece that is only a line end prints nothing, and the test for that also keeps shown
  // - 1 from wrapping round below zero.
  const size_t shown = ends_line(piece, len) ? len - 1 : len;
  if (shown > 0) {
    print_escaped(&first_before, 1);
    print_escaped(piece + 1, shown - 1);
  }
  // Decided by its start; for scripts the piece stays as it is.
  if (mark_cut && is_overlong_piece(piece, len)) std::fputs("...", stdout);
}

// The columns of a list line, counted from 0, as a ruler over the pieces.
void print_ruler() {
  // The blank after "|" is the gap the rows have too, so column 0 is the second character after
  // the bar and the digit 1 stands over column 10.
  std::printf("%*s|           1         2         3         4         5         6         7\n",
              int(kReportIndent), "");
  std::printf("%*s| %s\n", int(kReportIndent), "",
              "01234567890123456789012345678901234567890123456789012345678901234567890123456789");
}

// The fields msgpick took from a line, each under its columns.
void print_fields(const char* piece, size_t len) {
  ListEntry entry;
  // The fields are taken afresh from the piece, by the same take_entry whose columns the labels
  // below give.
  take_entry(piece, len, &entry);
  char field[escaped_room(kWordMax)];
  char text[escaped_room(kTextMax)];
  std::printf("%*s| ", int(kReportIndent), "");
  // Sets a caret under columns 19, 26 and 33; the puts after the loop adds the one at kTextColumn
  // and ends the line.
  for (size_t column = 0; column < kTextColumn; ++column) {
    std::putchar(column == kToColumn || column == kAtBbsColumn || column == kFromColumn ? '^'
                                                                                        : ' ');
  }
  std::puts("^");
  escape_into(entry.to.bytes, entry.to.len, field, sizeof field);
  std::printf("%*s|   TO (19-24) \"%s\"", int(kReportIndent), "", field);
  escape_into(entry.from.bytes, entry.from.len, field, sizeof field);
  std::printf("  FROM (33-38) \"%s\"", field);
  escape_into(entry.at_bbs.bytes, entry.at_bbs.len, field, sizeof field);
  std::printf("  @BBS (26-31) \"%s\"", field);
  escape_into(entry.text, entry.text_len, text, sizeof text);
  std::printf("  subject (47-) \"%s\"\n", text);
}

// The rule lines that selected the line, as "3,7", or `none`.
const char* matched_rules(const Report& report, const char* none) {
  // The buffer is static, so an answer holds only until the next call. Eight characters a rule
  // leave room for a comma and a line number of seven digits.
  static char rules[kRuleMax * 8];
  size_t used = 0;
  // `none` is written first and stays if no rule matched. Otherwise the first number overwrites
  // it, as used is still 0.
  std::snprintf(rules, sizeof rules, "%s", none);
  for (size_t i = 0; i < report.matched_count; ++i) {
    // report.matched holds places in the rule table; what is printed is the line each rule has in
    // the rule file.
    const int n = std::snprintf(rules + used, sizeof rules - used, i == 0 ? "%zu" : ",%zu",
                                rule_at(report.matched[i]).line_number);
    if (n > 0) used += size_t(n);
  }
  return rules;
}

// The report for people: aligned columns, "-" for none, and the fields
// under a ruler when asked.
void print_decision_text(const Report& report, const char* decision, const char* piece, size_t len,
                         char first_before) {
  // A 64-bit number has at most 20 digits, so 24 characters hold it with its end.
  char reject[24];
  std::snprintf(reject, sizeof reject, "%s", "-");
  if (report.excepted) std::snprintf(reject, sizeof reject, "%zu", report.reject_line);
  // "rule " and 5 characters make the 10 of the heading's column, "reject " and 4 make the 11, and
  // the bar falls at kReportIndent, 56. A longer list of rules is not cut: "3,7,12" has six
  // characters and pushes the bar one to the right.
  std::printf("%7zu  %-20s  rule %-5s  reject %-4s  | ", report.line_number, decision,
              matched_rules(report, "-"), reject);
  print_piece(piece, len, first_before, /*mark_cut=*/true);
  std::putchar('\n');
  if (report.fields) print_fields(piece, len);
}

// The fields for scripts: tab-separated, empty for none.
void print_decision_tsv(const Report& report, const char* decision, const char* piece, size_t len,
                        char first_before) {
  char reject[24] = "";
  if (report.excepted) std::snprintf(reject, sizeof reject, "%zu", report.reject_line);
  // The same items as in the text form, in the order of the heading's tab-separated names. An
  // empty reject still gets its tab, so the list line is the fifth field in every row.
  // report.fields has no effect here.
  std::printf("%zu\t%s\t%s\t%s\t", report.line_number, decision, matched_rules(report, ""), reject);
  print_piece(piece, len, first_before, /*mark_cut=*/false);
  std::putchar('\n');
}

// What the run would meet beyond the files' lines: the schedule's limit,
// the station directory it cannot write or has too little room in, and a
// list it would rewrite whole.
void print_predictions(const Report& report, const char* here) {
  // These are separate questions, so one run can get several of the warnings. Only the directory
  // and the room exclude each other: where no file can be made, the room for a copy does not
  // matter.
  if (above_mark_limit(report)) {
    std::printf(
        "warning: %zu of the %zu eligible lines would be marked, more than the %u%% that %s "
        "allows: msgpick would refuse the run and leave the list as it was\n",
        report.marked, report.eligible, report.limit.percent, kMarkLimitSetting);
  }
  if (report.directory_access == DirectoryAccess::kNot) {
    std::printf(
        "warning: msgpick run as this user cannot make files in %s (%s): it makes %s, %s and "
        "%s there, so the run would fail and leave the list as it was\n",
        here, report.access_reason.words, kLockName, kTempName, kBackupName);
  } else if (too_little_room(report)) {
    // Each bare line feed grows by one byte when it is written as CR LF: a list of 1000 bytes with
    // 20 of them needs 1020.
    const uint64_t copy_size = report.list_size + report.bare_line_ends;
    std::printf(
        "warning: %s has %llu bytes free, and msgpick's copy of the list (%s) takes %llu: the "
        "run would fail and leave the list as it was\n",
        here, static_cast<unsigned long long>(report.room), kTempName,
        static_cast<unsigned long long>(copy_size));
  }
  if (has_bare_line_ends(report)) {
    std::printf(
        "warning: %llu of the list's %llu line ends are a line feed alone: msgpick writes each "
        "as CR LF, so it rewrites the whole list through a copy (%s) instead of marking it "
        "where it stands\n",
        static_cast<unsigned long long>(report.bare_line_ends),
        static_cast<unsigned long long>(report.line_ends), kTempName);
  }
}

// After the name a station file was found under: how it stands for the
// file's own name, where it is spelt another way.
const char* spelt_as_dos(StationFile file) {
  // Static like the buffer in matched_rules, so it may be used only once in a single printf.
  static char said[kSpeltNameMax + 64];
  // Any other state of the name adds nothing, so callers can append the answer without a test of
  // their own.
  if (station_spelling(file).spelling != Spelling::kOtherCase) return "";
  std::snprintf(said, sizeof said, " (for %s, in the case DOS left it)", own_name(file));
  return said;
}

}  // namespace

void print_heading(const Report& report) {
  if (report.tab_separated) {
    std::fputs("line\tdecision\trules\treject\tlist line\n", stdout);
  } else {
    std::printf("%7s  %-20s  %-10s  %-11s  | %s\n", "line", "decision", "rule", "reject",
                "list line");
    // The ruler belongs to the aligned form only; scripts get one heading line whatever
    // report.fields says.
    if (report.fields) print_ruler();
  }
}

// `first_before` is the first character of the piece as it was before the pass; both forms show
// that one, not what the piece holds now.
void print_decision(const Report& report, const char* decision, const char* piece, size_t len,
                    char first_before) {
  if (report.tab_separated) {
    print_decision_tsv(report, decision, piece, len, first_before);
  } else {
    print_decision_text(report, decision, piece, len, first_before);
  }
}

void print_refused_lines(const Report& report) {
  // The count goes on after the table is full, so the loop must stop at the smaller of the two. If
  // 20 were kept of 23, the last line would say "and 3 more".
  const size_t kept = std::min(report.refusal_count, kRefusalsKept);
  std::printf("rule lines refused:   %zu\n", report.refusal_count);
  for (size_t i = 0; i < kept; ++i) {
    std::printf("  line %zu: %s\n", report.refusals[i].line_number, report.refusals[i].why);
  }
  if (report.refusal_count > kept) std::printf("  and %zu more\n", report.refusal_count - kept);
}

void print_warnings(const Report& report) {
  // Strict and harmless warnings stand in one table in the order they were found, and are printed
  // alike.
  const size_t kept = std::min(report.warning_count, kWarningsKept);
  for (size_t i = 0; i < kept; ++i) std::printf("warning: %s\n", report.warnings[i]);
  if (report.warning_count > kept) {
    std::printf("warning: and %zu more\n", report.warning_count - kept);
  }
}

void print_summary(const Report& report, bool reject_list_found, const Addressee& addressee) {
  static char here[4096];
  // A directory that cannot be told does not stop the summary: "." stands for it here and in the
  // warnings of print_predictions.
  if (!current_directory(here, sizeof here)) std::snprintf(here, sizeof here, "%s", ".");
  // The empty line parts the summary from the rows above it; with only the summary asked for,
  // there are none.
  if (!report.summary_only) std::putchar('\n');
  std::printf("working directory:    %s\n", here);
  std::printf("rules loaded:         %zu\n", rule_count());
  if (reject_list_found) {
    std::printf("reject list:          %s%s\n", reject_list_name(),
                spelt_as_dos(StationFile::kRejectList));
  } else {
    std::printf("reject list:          none (no %s in %s: nothing is excepted)\n", kRejectName,
                here);
  }
  if (addressee.config_found) {
    std::printf("host configuration:   %s%s\n", station_file_name(StationFile::kHostConfig),
                spelt_as_dos(StationFile::kHostConfig));
  } else {
    std::printf("host configuration:   none (no %s in the working directory)\n", kConfigName);
  }
  std::printf("notices go to:        %s\n", addressee.callsign);
  // Told only when the name is found in another case, so that the sysop sees which file the
  // notices go in.
  if (station_spelling(StationFile::kHostInput).spelling == Spelling::kOtherCase) {
    std::printf("notices go in:        %s%s\n", station_file_name(StationFile::kHostInput),
                spelt_as_dos(StationFile::kHostInput));
  }
  std::printf("lines read:           %zu\n", report.lines);
  std::printf("exempt (R or short):  %zu\n", report.exempt);
  std::printf("eligible:             %zu\n", report.eligible);
  std::printf("marked:               %zu\n", report.marked);
  std::printf("matched but excepted: %zu\n", report.excepted_lines);
  std::printf("already marked:       %zu\n", report.already_marked);
  if (report.limit.setting == LimitSetting::kSet) {
    std::printf("mark limit:           %u%% of the eligible lines (%s)\n", report.limit.percent,
                kMarkLimitSetting);
  }
  print_refused_lines(report);
  print_warnings(report);
  // Needs at least 3 eligible lines and more than half of them shifted: 3 of 5 is enough (6 > 5),
  // 2 of 4 is not (4 > 4). The columns named are 18, 25 and 32, each just before a field.
  if (list_looks_shifted(report)) {
    std::printf(
        "warning: %zu of %zu eligible lines have no blank at column %zu, %zu or %zu, where the "
        "fields are apart: the list may be shifted (columns count from 0); --fields shows "
        "how each line was read\n",
        report.shifted, report.eligible, kToColumn - 1, kAtBbsColumn - 1, kFromColumn - 1);
  } else if (to_field_looks_shifted(report)) {
    std::printf(
        "warning: %zu of %zu eligible lines have a blank at column %zu, where the TO field "
        "begins: the list may be shifted (columns count from 0); --fields shows how each line "
        "was read\n",
        report.blank_at_to, report.eligible, kToColumn);
  }
  if (marks_look_moved(report)) {
    std::printf(
        "warning: %zu lines have their \"R\" or \"*\" in column 1, where msgpick reads them "
        "only in column 0: the list may be shifted, and those lines are not exempt or marked\n",
        report.marks_moved);
  }
  if (report.lone_carriage_returns > 0) {
    std::printf(
        "warning: the list holds a CR that no line feed follows: msgpick drops every CR, so "
        "lines that end in a CR alone are one line for it\n");
  }
  // A rule that takes most of the list is more often a slip (a stray "* * *",
  // a prefix too short) than what its author meant.
  for (size_t i = 0; i < rule_count(); ++i) {
    const RuleTally& tally = report.rules[i];
    // More than half, with no least number of lines: a rule that selects the only eligible line is
    // warned of here (2 > 1), though selects_every_line asks for 3 before --strict counts it. With
    // no eligible line, 0 > 0 gives no warning.
    if (2 * tally.selected > report.eligible) {
      std::printf("warning: rule at line %zu selects %zu of %zu eligible lines\n",
                  rule_at(i).line_number, tally.selected, report.eligible);
    }
  }
  print_predictions(report, here);
}

void print_rule_table(const Report& report) {
  std::printf("\n%7s  %8s  %8s  %5s  | %s\n", "rule at", "selected", "excepted", "alone", "rule");
  for (size_t i = 0; i < rule_count(); ++i) {
    // report.rules and the rule table share one index, so the tally at i belongs to rule_at(i).
    const RuleTally& tally = report.rules[i];
    if (tally.selected == 0) {
      // The words take 25 characters, as wide as the three numbers and the gaps between them (8 +
      // 2 + 8 + 2 + 5), so the bar stays in line.
      std::printf("%7zu  %-25s  | ", rule_at(i).line_number, "selects nothing");
    } else {
      std::printf("%7zu  %8zu  %8zu  %5zu  | ", rule_at(i).line_number, tally.selected,
                  tally.excepted, tally.alone);
    }
    // Blanks at the end are part of the rule's text: shown, not left invisible.
    size_t shown = tally.written_len;
    while (shown > 0 && tally.written[shown - 1] == ' ') --shown;
    print_escaped(tally.written, shown);
    for (size_t at = shown; at < tally.written_len; ++at) std::fputs("\\x20", stdout);
    std::putchar('\n');
  }
}

void print_reject_table(const Report& report, bool reject_list_found) {
  // Without a reject list not even the heading is printed; the summary has already said that
  // nothing is excepted.
  if (!reject_list_found) return;
  std::printf("\n%9s  %8s  | %s\n", "reject at", "excepted", "reject line");
  for (size_t i = 0; i < report.reject_row_count; ++i) {
    const RejectRow& row = report.reject_rows[i];
    if (row.excepted == 0) {
      // "nothing" is set to the right in the same 8 characters as a number, so that unused reject
      // lines keep the table's columns.
      std::printf("%9zu  %8s  | ", row.line_number, "nothing");
    } else {
      std::printf("%9zu  %8zu  | ", row.line_number, row.excepted);
    }
    print_escaped(row.written, row.written_len);
    std::putchar('\n');
  }
  // The rows are limited too, but here the ones left out have their own count, so nothing needs to
  // be subtracted.
  if (report.reject_rows_left_out > 0) {
    std::printf("  and %zu more reject lines\n", report.reject_rows_left_out);
  }
}
