#include "explain/explain.h"

#include <cstdio>

#include "explain/command_line.h"
#include "explain/lint.h"
#include "explain/printers.h"
#include "explain/report.h"
#include "explain/tally.h"
#include "filter/list_filter.h"
#include "platform/platform.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "run/list_check.h"  // the refusals, decided as a run of msgpick decides them
#include "run/tell_sysop.h"  // the notice of a night held back, as msgpick sends one
#include "station/station.h"
#include "station/sysop_callsign.h"  // the sysop's callsign, found as a notice finds it
#include "text/text.h"

// The entry reads the station's files with msgpick's own code and hands
// each line to the tally and the lint, then the report to the printers.

namespace {

// The rule file's lines, as msgpick loads them.
void note_refusal(void* context, size_t line_number, RefusalReason reason, const char* line,
                  size_t len) {
  Report* report = static_cast<Report*>(context);
  lint_refused_rule(report, line_number, reason, line, len);
  count_line_shape(line, len, &report->rule_lines);
}

void note_rule(void* context, size_t rule_index, const char* line, size_t len) {
  Report* report = static_cast<Report*>(context);
  tally_rule(report, rule_index, line, len);
  count_line_shape(line, len, &report->rule_lines);
  lint_rule_line(report, rule_at(rule_index).line_number, line, len);
}

// The list's lines, as msgpick's pass decides them.
void note_match(void* context, size_t rule_index, bool excepted, size_t reject_line) {
  tally_match(static_cast<Report*>(context), rule_index, excepted, reject_line);
}

void note_line(void* context, const char* piece, size_t len, bool eligible, char first_before) {
  Report* report = static_cast<Report*>(context);
  const char* decision = tally_line(report, piece, len, eligible, first_before);
  if (is_line_shown(*report) && !report->summary_only) {
    print_decision(*report, decision, piece, len, first_before);
    // What has been printed may have reached the terminal: the next line's
    // look at the reject list is a look of its own.
    count_call_made_elsewhere();
  }
  clear_line(report);
}

void note_config_line(void* context, size_t line_number, const char* line, size_t len) {
  lint_config_line(static_cast<Report*>(context), line_number, line, len);
}

// The reject list's lines, as the reading that the pass compares takes them.
void note_refused_reject_line(void* context, size_t line_number, RefusalReason reason,
                              const char* line, size_t len) {
  lint_refused_reject_line(static_cast<Report*>(context), line_number, reason, line, len);
}

void note_reject_line(void* context, size_t line_number, const char* line, size_t len) {
  Report* report = static_cast<Report*>(context);
  lint_reject_line(report, line_number, line, len);
  tally_reject_row(report, line_number, line, len);
}

int fail(const char* name, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "msgpick-explain: %s: %s\n", *name == '\0' ? "\"\"" : name, reason);
  return kExplainFailed;
}

// What msgpick would refuse to work on: said on standard error, with what
// to do about it; nothing is reported as marked.
int refuse(const char* what, const char* advice) {
  std::fflush(stdout);
  std::fprintf(stderr, "msgpick-explain: %s; msgpick would leave every file as it is%s%s\n", what,
               *advice != '\0' ? "; " : "", advice);
  return kExplainRefused;
}

// The list's line feeds up to its first Ctrl-Z, and those that no CR comes
// right before, read from where `list` stands to its end.
bool count_line_ends(FileHandle list, Report* report) {
  static char block[64 * 1024];
  char before = '\0';
  size_t got = 0;
  for (;;) {
    const ReadResult read = read_bytes(list, block, sizeof block, &got);
    if (read == ReadResult::kEnd) return true;
    if (read == ReadResult::kError) return false;
    for (size_t i = 0; i < got; ++i) {
      const char c = block[i];
      if (c == '\x1a') return true;  // the text ends at a Ctrl-Z
      if (c == '\n') {
        ++report->line_ends;
        if (before != '\r') ++report->bare_line_ends;
      }
      before = c;
    }
  }
}

// What the station directory holds for the run: whether msgpick may make
// its files there, and the room for its copy of the list. Nothing is made.
void look_at_station_directory(Report* report) {
  report->directory_access = working_directory_access();
  if (report->directory_access == DirectoryAccess::kNot) {
    report->access_reason = failure_reason_now();
  }
  report->room_known = working_directory_room(&report->room);
}

// The line on standard error of a --strict run that fails, after the report.
// --strict's end: where a warning says the night would mark what was most
// likely not meant, a line on standard error says which, and the night is
// held back (exit status 3). Where a schedule runs it (MSGPICK_NOTICE_FAILS=1),
// msgpick then does not run, so the sysop gets the notice it would have sent.
int fail_strictly(const Report& report, const char* list_path) {
  char kinds[512];
  const size_t count = strict_warnings_in_words(report, kinds, sizeof kinds);
  if (count == 0) return kExplainDone;
  std::fflush(stdout);
  const Message held =
      say("--strict: %zu warning%s that msgpick would mark what was most likely not meant: %s",
          count, count == 1 ? " says" : "s say", kinds);
  std::fprintf(stderr, "msgpick-explain: %s\n", held.text);
  if (run_by_schedule()) {
    set_program_name("msgpick-explain");
    send_refusal_notice(list_path, held.text);
  }
  return kExplainStrict;
}

int explain(const ExplainOptions& options, Report* report) {
  const char* rule_path = options.rule_path;
  const char* list_path = options.list_path;
  report->every_line = options.every_line;
  report->fields = options.fields;
  report->tab_separated = options.tab_separated;
  report->summary_only = options.summary;
  report->rule_path = rule_path;
  // A schedule's limit that is no limit: msgpick refuses it before anything.
  report->limit = read_mark_limit();
  if (report->limit.setting == LimitSetting::kInvalid) {
    return refuse(invalid_limit_words(report->limit).text,
                  "set it to a percentage of the eligible lines, such as 50, or leave it unset "
                  "for no limit");
  }
  const LoadObserver load_observer{note_refusal, note_rule, report};
  const LoadOutcome loaded = load_rules(rule_path, &load_observer);
  if (loaded.result == LoadResult::kCannotOpen) return fail(rule_path, loaded.reason.words);
  if (rules_read_as_utf16()) {
    // Its lines' slips are those of bytes no sysop wrote: only the one that
    // matters is told.
    report->warning_count = 0;
    report->strict_warnings = 0;
  }
  lint_file_text(report, rule_path, rules_read_as_utf16(), report->rules_nul_line);
  // msgpick's own refusals, decided as msgpick decides them.
  const ListCheck check = check_run(rule_path, report->rule_lines, list_path);
  if (check.refusal == ListRefusal::kCannotOpen) return fail(list_path, check.reason.words);
  if (check.refusal != ListRefusal::kNone) {
    const bool warned =
        check.refusal == ListRefusal::kNoRule || check.refusal == ListRefusal::kRulesNotText;
    if (warned && !report->tab_separated) {
      if (check.refusal == ListRefusal::kNoRule) print_refused_lines(*report);
      print_warnings(*report);
    }
    static char what[8192];  // room for a long path
    describe_refusal(check, rule_path, list_path, what, sizeof what);
    return refuse(what, refusal_advice(check));
  }
  lint_editor_copies(report);
  FileIdentity list_identity{};
  const FileHandle list =
      open_regular_for_reading(list_path, &list_identity, /*follow_final_link=*/false);
  if (list.fd == kNoFile) return fail(list_path, failure_reason_now().words);
  report->list_size = list_identity.size;
  // Its line ends, straight from its bytes, before the pass reads it again.
  if (!count_line_ends(list, report) || !rewind_file(list)) {
    const FailureReason reason = failure_reason_now();
    close_file(list);
    return fail(list_path, reason.words);
  }
  look_at_station_directory(report);
  // Read once, as the pass reads it: while it stands still, the pass
  // compares the very lines told of here.
  const RejectLineObserver reject_observer{note_refused_reject_line, note_reject_line, report};
  const size_t warnings_before = report->warning_count;
  const size_t strict_before = report->strict_warnings;
  const RejectListOutcome reject_list = read_reject_list(&reject_observer);
  if (reject_list.state == RejectListState::kUnreadable) {
    close_file(list);
    return fail(reject_list_name(), reject_list.reason.words);
  }
  if (reject_list.state == RejectListState::kNotText) {
    // msgpick stops at the first line it marks, as for a list it cannot
    // read: its exceptions are unknown.
    close_file(list);
    // Its lines' slips are of bytes no sysop wrote.
    report->warning_count = warnings_before;
    report->strict_warnings = strict_before;
    lint_file_text(report, reject_list_name(), true, 0);
    if (!report->tab_separated) print_warnings(*report);
    return fail(reject_list_name(), kUtf16RejectReason);
  }
  const bool reject_list_found = reject_list.state == RejectListState::kPresent;
  if (reject_list_found) {
    lint_file_text(report, reject_list_name(), false, report->rejects_nul_line);
  }

  static TextReader list_reader;
  static TextWriter discard;  // attached to no file: what the pass writes goes nowhere
  attach_text_reader(&list_reader, list);
  attach_text_writer(&discard, FileHandle{kNoFile});
  const FilterObserver filter_observer{note_match, note_line, report};
  index_plain_words(report);
  if (!report->summary_only) print_heading(*report);
  const FilterOutcome pass = filter_lines(&list_reader, &discard, &filter_observer);
  report->lone_carriage_returns = lone_carriage_returns(list_reader);
  close_text_reader(&list_reader);
  finish_text_writer(&discard, /*sync=*/false);
  if (pass.result == FilterResult::kRejectFailed)
    return fail(reject_list_name(), pass.reason.words);
  if (list_reader.failed) return fail(list_path, list_reader.reason.words);
  if (!report->tab_separated) {
    warn_of_words_out_of_place(report);
    Addressee addressee{};
    const ConfigObserver config_observer{note_config_line, report};
    addressee.config_found = find_sysop_callsign(addressee.callsign, &config_observer);
    print_summary(*report, reject_list_found, addressee);
    print_rule_table(*report);
    if (!report->summary_only) print_reject_table(*report, reject_list_found);
  }
  std::fflush(stdout);
  if (std::ferror(stdout) != 0) return kExplainFailed;
  return options.strict ? fail_strictly(*report, list_path) : kExplainDone;
}

}  // namespace

int run_explain(int argc, char** argv) {
  ExplainOptions options{};
  switch (parse_arguments(argc, argv, &options)) {
    case Parsed::kRun: {
      static Report report;  // one run's report, too big for the stack
      return explain(options, &report);
    }
    case Parsed::kDone:
      return kExplainDone;
    case Parsed::kFailed:
      break;
  }
  return kExplainFailed;
}
