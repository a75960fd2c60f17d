// What msgpick-explain gathers about one run, as plain data: the tally of the
// pass, the rule lines refused and the warnings. One Report is made by the
// entry and passed to every room that fills or prints it.
#ifndef MSGPICK_EXPLAIN_REPORT_H_
#define MSGPICK_EXPLAIN_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "rules/rules.h"
#include "run/list_check.h"
#include "run/mark_limit.h"
#include "text/text.h"

constexpr size_t kRefusalsKept = 64;  // shown one by one; the rest only counted
constexpr size_t kWarningsKept = 64;
constexpr size_t kRejectRowsKept = 256;  // reject lines given a row of their own
constexpr size_t kNoteMax = 512;

// The columns a rule's word was seen in, as bits.
constexpr unsigned char kSeenTo = 1;
constexpr unsigned char kSeenAt = 2;
constexpr unsigned char kSeenFrom = 4;

struct Refusal {
  size_t line_number;
  char why[kNoteMax];  // what is wrong with the line, for a sysop
};

// One line of the reject list, and the marks it took back.
struct RejectRow {
  size_t line_number;
  char written[kLineMax];  // as read, its line end left off
  size_t written_len;
  size_t excepted;
};

// What one rule did over the whole list.
struct RuleTally {
  char written[kLineMax];  // the rule line as read, its line end left off
  size_t written_len;
  size_t selected;  // eligible lines it matched
  size_t excepted;  // of those, the lines the reject list excepted
  size_t alone;     // of those, the lines no other rule matched
};

// A rule's word without "*", by the key of the fields it equals (Field::key).
struct PlainWord {
  uint64_t key;
  size_t rule_index;
  size_t word;  // 0 to 2: first, second, third
};

struct Report {
  bool every_line;
  bool summary_only;      // no heading and no lines: the summary and the rule table
  bool fields;            // each reported line's fields under a ruler
  bool tab_separated;     // the lines for scripts: each piece as it is, never marked as cut
  size_t shifted;         // eligible lines whose separating columns are not blank
  size_t blank_at_to;     // eligible lines with a blank where the TO field begins
  size_t marks_first;     // lines with "R" or "*" in column 0
  size_t marks_moved;     // lines with a blank in column 0 and "R" or "*" in column 1
  LineShapes rule_lines;  // the rule file's lines, as msgpick counts them
  // The first line of the rule file, and of the reject list, that holds a
  // NUL byte, or 0.
  size_t rules_nul_line;
  size_t rejects_nul_line;
  size_t line_number;
  // The line being decided: the rules (table indexes) that selected it, and
  // whether (and by which line) the reject list excepted it.
  size_t matched[kRuleMax];
  size_t matched_count;
  bool excepted;
  size_t reject_line;
  // Totals.
  size_t lines;
  size_t exempt;
  size_t eligible;
  size_t marked;
  size_t excepted_lines;
  size_t already_marked;
  size_t lone_carriage_returns;  // CRs of the list that no line feed follows, as its reader saw
  Refusal refusals[kRefusalsKept];
  size_t refusal_count;
  // For each rule's three words (first, second, third), the columns whose
  // fields a word that is a plain word (no "*") equalled: kSeenTo and so on.
  unsigned char seen[kRuleMax][3];
  PlainWord plain_words[kRuleMax * 3];  // by key: a field's key finds the words it equals
  size_t plain_word_count;
  char warnings[kWarningsKept][kNoteMax];
  size_t warning_count;
  // Of the warnings, those that say the night would most likely mark what
  // was not meant (msgpick-explain --strict fails on them), by kind.
  size_t strict_warnings;
  bool strict_unreadable;   // a rule file or reject list that cannot be read as text
  bool strict_editor_copy;  // a station file missing, and its copy with an editor's ".txt" there
  // What the run would meet in the station directory, beyond the files.
  MarkLimit limit;                   // the schedule's, as msgpick reads it
  DirectoryAccess directory_access;  // whether msgpick may make its files there
  FailureReason access_reason;       // the system's words where it may not
  bool room_known;
  uint64_t room;              // the bytes free there for this user
  uint64_t list_size;         // the list's, as opened
  uint64_t line_ends;         // the list's line feeds, up to its first Ctrl-Z
  uint64_t bare_line_ends;    // of those, the ones no CR comes right before
  RuleTally rules[kRuleMax];  // by table index
  const char* rule_path;
  RejectRow reject_rows[kRejectRowsKept];
  size_t reject_row_count;
  size_t reject_rows_left_out;
};

#endif  // MSGPICK_EXPLAIN_REPORT_H_
