#include "run/explain.h"

#include <cstdio>
#include <cstring>

#include "filter/list_filter.h"
#include "msgpick_settings.h"
#include "platform/platform.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "run/list_check.h"
#include "text/text_ops.h"

namespace {

constexpr const char* kUsage =
    "usage: msgpick-explain [-a] [--tsv] RULES LIST\n"
    "\n"
    "Shows what msgpick would mark in LIST with the rules of RULES and the\n"
    "reject list msgpick.rej of this directory, and why. Changes no file.\n"
    "\n"
    "  -a             show every line of the list, not only those a rule selects\n"
    "      --tsv      show the lines as tab-separated fields, for scripts; no summary\n"
    "  -h, --help     show this help\n"
    "      --version  show the version of msgpick-explain and msgpick\n";

constexpr size_t kRefusalsKept = 64;  // shown one by one; the rest only counted

struct Refusal {
  size_t line_number;
  RefusalReason reason;
};

// What one rule did over the whole list.
struct RuleTally {
  char written[kLineMax];  // the rule line as read, its line end left off
  size_t written_len;
  size_t selected;  // eligible lines it matched
  size_t excepted;  // of those, the lines the reject list excepted
  size_t alone;     // of those, the lines no other rule matched
};

// What the report has gathered so far.
struct Report {
  bool every_line;
  bool tab_separated;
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
  Refusal refusals[kRefusalsKept];
  size_t refusal_count;
  RuleTally rules[kRuleMax];  // by table index
};

Report g_report;
TextReader g_list_reader;
TextWriter g_discard;  // attached to no file: what the pass writes goes nowhere

const char* refusal_text(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kLineTooLong:
      return "line longer than 79 characters";
    case RefusalReason::kItemTooLong:
      return "word longer than 6 or text longer than 40 characters";
    case RefusalReason::kTableFull:
      return "more than 150 rules";
  }
  return "refused";
}

void note_refusal(void* context, size_t line_number, RefusalReason reason) {
  Report* report = static_cast<Report*>(context);
  if (report->refusal_count < kRefusalsKept) {
    report->refusals[report->refusal_count] = Refusal{line_number, reason};
  }
  ++report->refusal_count;
}

void note_rule(void* context, size_t rule_index, const char* line, size_t len) {
  RuleTally* tally = &static_cast<Report*>(context)->rules[rule_index];
  const size_t kept = ends_line(line, len) ? len - 1 : len;
  std::memcpy(tally->written, line, kept);
  tally->written_len = kept;
}

void note_match(void* context, size_t rule_index, bool excepted, size_t reject_line) {
  Report* report = static_cast<Report*>(context);
  report->matched[report->matched_count++] = rule_index;
  report->excepted = excepted;
  report->reject_line = reject_line;
  ++report->rules[rule_index].selected;
  if (excepted) ++report->rules[rule_index].excepted;
}

// Bytes as they would show on a terminal: control bytes and the backslash
// escaped, so that no byte of a line can end it or split a field.
void print_escaped(const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      std::fputs("\\\\", stdout);
    } else if (c < 32 || c == 127) {
      std::printf("\\x%02X", c);
    } else {
      std::putchar(c);
    }
  }
}

// The piece as the list holds it (with the first character it had before the
// pass), escaped, the line end left off.
void print_piece(const char* piece, size_t len, char first_before) {
  const size_t shown = ends_line(piece, len) ? len - 1 : len;
  if (shown > 0) {
    print_escaped(&first_before, 1);
    print_escaped(piece + 1, shown - 1);
  }
  if (is_overlong_piece(piece, len)) std::fputs("...", stdout);  // decided by its start
}

void print_decision(const Report& report, const char* decision, const char* piece, size_t len,
                    char first_before) {
  // Every rule line that selected the line, as "3,7"; none: "-", or nothing
  // between tabs.
  static char rules[kRuleMax * 8];
  size_t used = 0;
  const char* none = report.tab_separated ? "" : "-";
  std::snprintf(rules, sizeof rules, "%s", none);
  for (size_t i = 0; i < report.matched_count; ++i) {
    const int n = std::snprintf(rules + used, sizeof rules - used, i == 0 ? "%zu" : ",%zu",
                                rule_at(report.matched[i]).line_number);
    if (n > 0) used += size_t(n);
  }
  char reject[24];
  std::snprintf(reject, sizeof reject, "%s", none);
  if (report.excepted) std::snprintf(reject, sizeof reject, "%zu", report.reject_line);
  if (report.tab_separated) {
    std::printf("%zu\t%s\t%s\t%s\t", report.line_number, decision, rules, reject);
  } else {
    std::printf("%7zu  %-20s  rule %-5s  reject %-4s  | ", report.line_number, decision, rules,
                reject);
  }
  print_piece(piece, len, first_before);
  std::putchar('\n');
}

void note_line(void* context, const char* piece, size_t len, bool eligible, char first_before) {
  Report* report = static_cast<Report*>(context);
  ++report->line_number;
  ++report->lines;
  const char* decision = "left as it is";
  if (!eligible) {
    ++report->exempt;
  } else {
    ++report->eligible;
    if (report->matched_count == 1) ++report->rules[report->matched[0]].alone;
    if (report->matched_count > 0) {
      if (report->excepted) {
        decision = "matched but excepted";
        ++report->excepted_lines;
      } else if (first_before == kMark) {
        decision = "already marked";
        ++report->already_marked;
      } else {
        decision = "marked";
        ++report->marked;
      }
    }
  }
  if (report->matched_count > 0 || report->every_line) {
    print_decision(*report, decision, piece, len, first_before);
  }
  report->matched_count = 0;
  report->excepted = false;
  report->reject_line = 0;
}

void print_refused_lines(const Report& report) {
  const size_t kept = report.refusal_count < kRefusalsKept ? report.refusal_count : kRefusalsKept;
  std::printf("rule lines refused:   %zu\n", report.refusal_count);
  // cppcheck-suppress knownConditionTrueFalse ; the totals are filled in through the observers
  for (size_t i = 0; i < kept; ++i) {
    std::printf("  line %zu: %s\n", report.refusals[i].line_number,
                refusal_text(report.refusals[i].reason));
  }
  if (report.refusal_count > kept) std::printf("  and %zu more\n", report.refusal_count - kept);
}

void print_summary(const Report& report, bool reject_list_found) {
  std::printf("\nrules loaded:         %zu\n", rule_count());
  std::printf(
      "reject list:          %s\n",
      reject_list_found ? kRejectName : "none (msgpick.rej not found: nothing is excepted)");
  std::printf("lines read:           %zu\n", report.lines);
  std::printf("exempt (R or short):  %zu\n", report.exempt);
  std::printf("eligible:             %zu\n", report.eligible);
  std::printf("marked:               %zu\n", report.marked);
  std::printf("matched but excepted: %zu\n", report.excepted_lines);
  std::printf("already marked:       %zu\n", report.already_marked);
  print_refused_lines(report);
  // A rule that takes most of the list is more often a slip (a stray "* * *",
  // a prefix too short) than what its author meant.
  for (size_t i = 0; i < rule_count(); ++i) {
    const RuleTally& tally = report.rules[i];
    if (2 * tally.selected > report.eligible) {
      std::printf("warning: rule at line %zu selects %zu of %zu eligible lines\n",
                  rule_at(i).line_number, tally.selected, report.eligible);
    }
  }
}

// One row per rule, in file order: what it selected, what the reject list
// excepted of that, and what no other rule would have selected.
void print_rule_table(const Report& report) {
  std::printf("\n%7s  %8s  %8s  %5s  | %s\n", "rule at", "selected", "excepted", "alone", "rule");
  for (size_t i = 0; i < rule_count(); ++i) {
    const RuleTally& tally = report.rules[i];
    if (tally.selected == 0) {
      std::printf("%7zu  %-25s  | ", rule_at(i).line_number, "selects nothing");
    } else {
      std::printf("%7zu  %8zu  %8zu  %5zu  | ", rule_at(i).line_number, tally.selected,
                  tally.excepted, tally.alone);
    }
    print_escaped(tally.written, tally.written_len);
    std::putchar('\n');
  }
}

int fail(const char* name, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "msgpick-explain: %s: %s\n", name, reason);
  return kExplainFailed;
}

// What msgpick would refuse to work on: said on standard error, with the
// refused rule lines on standard output; nothing is reported as marked.
int refuse(const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "msgpick-explain: %s; msgpick would leave every file as it is\n", what);
  return kExplainRefused;
}

}  // namespace

int run_explain(int argc, char** argv) {
  const char* paths[2] = {nullptr, nullptr};
  size_t path_count = 0;
  bool every_line = false;
  bool tab_separated = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && std::strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (!options_done && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)) {
      std::fputs(kUsage, stdout);
      return kExplainDone;
    } else if (!options_done && std::strcmp(arg, "--version") == 0) {
      std::printf("msgpick-explain (msgpick) %s\n", kPackageVersion);
      return kExplainDone;
    } else if (!options_done && std::strcmp(arg, "-a") == 0) {
      every_line = true;
    } else if (!options_done && std::strcmp(arg, "--tsv") == 0) {
      tab_separated = true;
    } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "msgpick-explain: unknown option %s\n%s", arg, kUsage);
      return kExplainFailed;
    } else if (path_count < 2) {
      paths[path_count++] = arg;
    } else {
      path_count = 3;
    }
  }
  if (path_count != 2) {
    std::fputs(kUsage, stderr);
    return kExplainFailed;
  }
  const char* rule_path = paths[0];
  const char* list_path = paths[1];

  Report* report = &g_report;
  report->every_line = every_line;
  report->tab_separated = tab_separated;
  const LoadObserver load_observer{note_refusal, note_rule, report};
  if (load_rules(rule_path, &load_observer) == LoadResult::kCannotOpen) {
    return fail(rule_path, last_failure_reason());
  }
  // msgpick's own refusals, decided as msgpick decides them.
  static char what[1024];
  if (rule_count() == 0 && rules_refused() > 0) {
    if (!tab_separated) print_refused_lines(*report);
    std::snprintf(what, sizeof what, "%s holds no rule: each of its %zu lines is refused",
                  rule_path, rules_refused());
    return refuse(what);
  }
  const ListCheck check = check_list(list_path, rule_path);
  if (check.refusal != ListRefusal::kNone) {
    char refusal[512];
    describe_refusal(check, rule_path, refusal, sizeof refusal);
    std::snprintf(what, sizeof what, "%s %s", list_path, refusal);
    return refuse(what);
  }
  const FileHandle list = open_regular_for_reading(list_path, nullptr, /*follow_final_link=*/false);
  if (list.fd == kNoFile) return fail(list_path, last_failure_reason());
  const RejectListState reject_state = reject_list_state();
  if (reject_state == RejectListState::kUnreadable) {
    const char* reason = last_failure_reason();
    close_file(list);
    return fail(kRejectName, reason);
  }
  const bool reject_list_found = reject_state == RejectListState::kPresent;

  attach_text_reader(&g_list_reader, list);
  attach_text_writer(&g_discard, FileHandle{kNoFile});
  const FilterObserver filter_observer{note_match, note_line, report};
  if (tab_separated) {
    std::fputs("line\tdecision\trules\treject\tlist line\n", stdout);
  } else {
    std::printf("%7s  %-20s  %-10s  %-11s  | %s\n", "line", "decision", "rule", "reject",
                "list line");
  }
  const bool rejects_read = filter_lines(&g_list_reader, &g_discard, &filter_observer);
  const bool list_read = !g_list_reader.failed;
  const char* reason = last_failure_reason();
  close_text_reader(&g_list_reader);
  finish_text_writer(&g_discard, /*sync=*/false);
  if (!rejects_read) return fail(kRejectName, reason);
  if (!list_read) return fail(list_path, reason);
  if (!tab_separated) {
    print_summary(*report, reject_list_found);
    print_rule_table(*report);
  }
  std::fflush(stdout);
  return std::ferror(stdout) != 0 ? kExplainFailed : kExplainDone;
}
