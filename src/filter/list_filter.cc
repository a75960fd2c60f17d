#include "filter/list_filter.h"

#include <cstring>

#include "rules/prefilter.h"
#include "text/text.h"

namespace {

// The prefilter looks at a subject of one piece whole.
static_assert(kLineMax - kTextColumn <= kSubjectLookedAt,
              "a piece's subject longer than looked at");

// take_entry_unless_ruled_out, where the pass calls it for each line.
inline bool rule_out_or_take_entry(const char* line, size_t len, ListEntry* entry,
                                   RuleSet* candidates) {
  const size_t content_len = ends_line(line, len) ? len - 1 : len;
  if (!prefilter_is_on() || content_len < kFromColumn + kWordMax) {
    take_entry(line, len, entry);
    rules_to_try(*entry, candidates);
    return true;
  }
  // The subject's last kSubjectLookedAt bytes are the line's, the fields' columns before it.
  const size_t text_len = content_len > kTextColumn ? content_len - kTextColumn : 0;
  if (!prefilter_passes(line + kToColumn, line + kAtBbsColumn, line + kFromColumn,
                        line + kTextColumn, text_len)) {
    return false;
  }
  take_passed_line(line + kToColumn, line + kAtBbsColumn, line + kFromColumn, line + kTextColumn,
                   text_len, entry, candidates);
  set_entry_text(entry, line + kTextColumn, text_len);
  return true;
}

// Runs the candidates (every rule that can match), in file order, against
// the entry of an eligible line: each rule that matches marks the line, and
// an exception found right after it gives the line back the first character
// it had before that rule. False, with the line in an unknown state, when
// the reject list could not be read: then `reason`, if given, holds the
// system's words.
bool mark_line(char* line, const ListEntry& entry, RuleSet* candidates,
               const FilterObserver* observer = nullptr, FailureReason* reason = nullptr);

void copy_rest_of_line(TextReader* in, TextWriter* out, char (&piece)[kLineMax]) {
  size_t len;
  do {
    len = read_text_line(in, piece);
    write_text_piece(out, piece, len);
  } while (is_overlong_piece(piece, len));
}

// Where a pass ends before the list does.
enum class Stop { kNone, kRejectFailed, kNeedsMending, kTooManyLines };

// Counts the line about to be decided in `log`, if one is given: false when
// the log is full.
inline bool count_line(MarkLog* log) {
  if (log == nullptr) return true;
  const uint64_t n = log->lines;
  if (n % 64 == 0 && n / 64 >= log->words) return false;
  log->lines = n + 1;
  return true;
}

// Where a log is given, a line the rules marked, which goes out at `at`, is
// noted there and given its first character back, so that it goes out as it
// was read.
inline void note_mark(MarkLog* log, char* line, char first_before, uint64_t at) {
  if (log == nullptr || line[0] == first_before) return;
  const uint64_t n = log->lines - 1;
  log->bits[n / 64] |= uint64_t{1} << (n % 64);
  if (n / 64 >= log->words_set) log->words_set = size_t(n / 64) + 1;
  if (log->marked < log->places_max) {
    log->places[log->marked] = at << 8 | static_cast<unsigned char>(first_before);
  }
  ++log->marked;
  line[0] = first_before;
}

// Where a count is asked for, an eligible line decided: marked where the
// rules changed its first character.
inline void count_decision(PassCount* count, const char* line, char first_before) {
  if (count == nullptr) return;
  ++count->eligible;
  if (line[0] != first_before) ++count->marked;
}

// Where the writer stands in its file: every byte it was handed so far.
inline uint64_t written_so_far(const TextWriter& out) { return text_writer_offset(out); }

// Decides the plain lines at the reader's place, each by its first piece as
// read (its characters and a line feed, or the first kLineMax characters of
// a longer line), marking them where they stand (or noting them in `log`),
// and writes them.
Stop decide_plain_lines(TextReader* in, TextWriter* out, MarkLog* log, PassCount* count,
                        FailureReason* reason) {
  char* run = nullptr;
  size_t run_len = 0;
  ListEntry entry;
  RuleSet candidates;
  char* line = nullptr;
  while (const size_t len = take_plain_line(in, &line)) {
    if (run_len == 0) run = line;
    run_len += len;
    if (!count_line(log)) return Stop::kTooManyLines;
    const size_t content_len = len - 2;
    const bool one_piece = content_len < kLineMax;
    if (!is_eligible(line, one_piece ? content_len + 1 : kLineMax)) continue;
    const char first_before = line[0];
    if (rule_out_or_take_entry(line, one_piece ? content_len : kLineMax, &entry, &candidates)) {
      if (!mark_line(line, entry, &candidates, nullptr, reason)) return Stop::kRejectFailed;
      count_decision(count, line, first_before);
      note_mark(log, line, first_before, written_so_far(*out) + uint64_t(line - run));
    } else if (count != nullptr) {
      ++count->eligible;
    }
  }
  write_bytes_as_is(out, run, run_len);
  return Stop::kNone;
}

// Decides and copies the plain lines at the reader's place where they stand
// in its buffer (see take_plain_line), block after block: the same marks and
// the same bytes as line by line, without copying each line out and back.
Stop filter_plain_lines(TextReader* in, TextWriter* out, MarkLog* log, PassCount* count,
                        FailureReason* reason) {
  do {
    if (rule_count() == 0) {  // nothing to decide: lines of any length, at once
      char* run = nullptr;
      const size_t len = take_plain_lines(in, &run);
      write_bytes_as_is(out, run, len);
    } else if (const Stop stop = decide_plain_lines(in, out, log, count, reason);
               stop != Stop::kNone) {
      return stop;
    }
    // The buffer's lines used up: the next block, behind the start of the
    // line the buffer ends in.
  } while (read_more_text(in));
  return Stop::kNone;
}

// The pass of filter_lines and filter_in_place. With `in_place`, it stops
// at the first piece the reader did not give as the file holds it; with a
// `log`, each line is counted there and its mark noted, not made; with a
// `count`, each eligible line's decision is counted there. Where the reject
// list could not be read, `reason` holds the system's words.
Stop filter(TextReader* in, TextWriter* out, const FilterObserver* observer, bool in_place,
            MarkLog* log, PassCount* count, FailureReason* reason) {
  char line[kLineMax];
  ListEntry entry;
  RuleSet candidates;
  if (count != nullptr) *count = PassCount{0, 0};
  if (rule_count() == 0) log = nullptr;  // nothing can be marked: no line to count
  // Without rules the plain lines and what follows a Ctrl-Z reach the copy
  // exactly as read; with a log, so do the plain lines, each mark noted
  // and its byte given back before the line is written (note_mark): while
  // nothing else does, one sum serves both.
  if (observer == nullptr && (rule_count() == 0 || log != nullptr)) start_copying_reader(out, in);
  for (;;) {
    // Plain lines where they stand; the observer is told of each piece as
    // read, so a pass it watches reads them all.
    if (observer == nullptr) {
      if (const Stop stop = filter_plain_lines(in, out, log, count, reason); stop != Stop::kNone) {
        return stop;
      }
    }
    stop_copying_reader(out, in);  // a piece is written as read_text_line gives it
    const size_t len = read_text_line(in, line);
    if (len == 0) break;
    if (in_place && !pieces_as_in_file(*in)) return Stop::kNeedsMending;
    if (!count_line(log)) return Stop::kTooManyLines;
    const char first_before = line[0];
    const bool eligible = is_eligible(line, len);
    const uint64_t line_at = written_so_far(*out);
    // Without rules, nothing to take the entry for.
    if (eligible && rule_count() > 0 && rule_out_or_take_entry(line, len, &entry, &candidates)) {
      if (!mark_line(line, entry, &candidates, observer, reason)) return Stop::kRejectFailed;
      count_decision(count, line, first_before);
      note_mark(log, line, first_before, line_at);
    } else if (eligible && count != nullptr) {
      ++count->eligible;
    }
    write_text_piece(out, line, len);
    if (observer != nullptr && observer->line_done != nullptr) {
      observer->line_done(observer->context, line, len, eligible, first_before);
    }
    if (is_overlong_piece(line, len)) copy_rest_of_line(in, out, line);
    if (log != nullptr && !in->line_begins) log->open_at = line_at;  // the text ended in it
  }
  copy_rest_as_is(in, out);  // what the host wrote after a Ctrl-Z is never dropped
  stop_copying_reader(out, in);
  if (in_place && !pieces_as_in_file(*in)) return Stop::kNeedsMending;
  return Stop::kNone;
}

}  // namespace

bool take_entry_unless_ruled_out(const char* line, size_t len, ListEntry* entry,
                                 RuleSet* candidates) {
  return rule_out_or_take_entry(line, len, entry, candidates);
}

namespace {

bool mark_line(char* line, const ListEntry& entry, RuleSet* candidates,
               const FilterObserver* observer, FailureReason* reason) {
  const size_t count = rule_count();
  for (size_t i = next_matching_rule(entry, candidates); i < count;
       i = next_matching_rule(entry, candidates)) {
    const char saved_first = line[0];
    line[0] = kMark;
    size_t reject_line = 0;
    const RejectResult reject = check_reject_list(entry, &reject_line, reason);
    if (reject == RejectResult::kReadFailed) return false;
    const bool excepted = reject == RejectResult::kFound;
    if (excepted) line[0] = saved_first;
    if (observer != nullptr && observer->rule_matched != nullptr) {
      observer->rule_matched(observer->context, i, excepted, reject_line);
    }
  }
  return true;
}

}  // namespace

LineDecision decide_line(const char* piece, size_t len, FailureReason* reason) {
  if (len == 0 || !is_eligible(piece, len) || rule_count() == 0) return LineDecision::kLeft;
  char line[kLineMax];
  const size_t kept = len < kLineMax ? len : kLineMax;
  std::memcpy(line, piece, kept);
  ListEntry entry;
  take_entry(line, kept, &entry);
  RuleSet candidates;
  rules_to_try(entry, &candidates);
  if (!mark_line(line, entry, &candidates, nullptr, reason)) return LineDecision::kRejectFailed;
  return line[0] == kMark && piece[0] != kMark ? LineDecision::kMarked : LineDecision::kLeft;
}

namespace {

void count_selection(void* context, size_t rule_index, bool /*excepted*/, size_t /*reject_line*/) {
  ++static_cast<uint64_t*>(context)[rule_index];
}

}  // namespace

bool count_selections(TextReader* in, uint64_t* selected) {
  for (size_t i = 0; i < rule_count(); ++i) selected[i] = 0;
  // The pass itself, told of each match, its copy going nowhere.
  static TextWriter discard;
  attach_text_writer(&discard, FileHandle{kNoFile});
  const FilterObserver observer{count_selection, nullptr, selected};
  const FilterOutcome pass = filter_lines(in, &discard, &observer);
  finish_text_writer(&discard, /*sync=*/false);
  return pass.result == FilterResult::kDone;
}

FilterOutcome filter_lines(TextReader* in, TextWriter* out, const FilterObserver* observer,
                           PassCount* count) {
  FailureReason reason;
  if (filter(in, out, observer, /*in_place=*/false, nullptr, count, &reason) ==
      Stop::kRejectFailed) {
    return FilterOutcome{FilterResult::kRejectFailed, reason};
  }
  return FilterOutcome{FilterResult::kDone, {}};
}

InPlaceOutcome filter_in_place(TextReader* in, TextWriter* out, MarkLog* log, PassCount* count) {
  // Only the words a pass set are cleared: a log that stays empty is never
  // touched, however many lines it counts.
  std::memset(log->bits, 0, log->words_set * sizeof log->bits[0]);
  log->words_set = 0;
  log->lines = 0;
  log->marked = 0;
  log->open_at = kNoOpenLine;
  FailureReason reason;
  switch (filter(in, out, nullptr, /*in_place=*/true, log, count, &reason)) {
    case Stop::kNone:
      return InPlaceOutcome{InPlaceResult::kDone, {}};
    case Stop::kRejectFailed:
      return InPlaceOutcome{InPlaceResult::kRejectFailed, reason};
    case Stop::kNeedsMending:
      return InPlaceOutcome{InPlaceResult::kNeedsMending, {}};
    case Stop::kTooManyLines:
      break;
  }
  return InPlaceOutcome{InPlaceResult::kTooManyLines, {}};
}
