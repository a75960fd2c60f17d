// The pass over the host's message list: every line is copied from a reader
// to a writer, and an eligible line whose entry a rule selects has its first
// character turned into "*", unless the reject list excepts it. The pass
// knows no file by name: the run opens the list and makes the copy
// (run/make_copy.h).
//
// A list line's columns and its entry are entry/list_entry.h's. A line that
// begins with "R", or that is shorter than 12 characters counting its line
// end, is exempt. Only the first character of a line can change; every other
// byte reaches the copy as it was read.
#ifndef MSGPICK_FILTER_LIST_FILTER_H_
#define MSGPICK_FILTER_LIST_FILTER_H_

#include <cstddef>
#include <cstdint>

#include "entry/list_entry.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "text/text.h"

constexpr char kMark = '*';
constexpr char kExemptMark = 'R';
constexpr size_t kEligibleMin = 12;  // characters, the line end included

// True when the first piece of a list line is tested against the rules.
inline bool is_eligible(const char* line, size_t len) {
  return len >= kEligibleMin && line[0] != kExemptMark;
}

// Takes the entry of an eligible line as take_entry (entry/list_entry.h)
// does, unless the prefilter (rules/prefilter.h) rules the line out: false
// then, with the entry not taken, and no rule selects the line. Lines whose
// fields' columns the line does not reach, and every line while the
// prefilter is off, are taken as by take_entry. For a line taken,
// `candidates` holds the rules the pass tests on it in file order: every
// rule that matches the entry is among them (the prefilter's, or those
// rules_to_try leaves).
bool take_entry_unless_ruled_out(const char* line, size_t len, ListEntry* entry,
                                 RuleSet* candidates);

enum class LineDecision {
  kLeft,          // the pass leaves the line as it is
  kMarked,        // the pass marks it: a rule selects it, the reject list excepts it not,
                  // and its first character is not "*" already
  kRejectFailed,  // the reject list could not be read
};

// What the pass decides for one line, given its first piece as the reader
// gives it (its characters with every CR dropped, and its line feed where
// it fits: see read_text_line), exactly as filter_lines decides it there.
// For kRejectFailed, `reason`, if given, holds the system's words.
LineDecision decide_line(const char* piece, size_t len, FailureReason* reason = nullptr);

// Told what the pass decides, if given to it: every rule that matched a line,
// with whether the reject list excepted the line then (and by which of its
// lines), and every line once it is written.
struct FilterObserver {
  void (*rule_matched)(void* context, size_t rule_index, bool excepted, size_t reject_line);
  void (*line_done)(void* context, const char* piece, size_t len, bool eligible, char first_before);
  void* context;
};

enum class FilterResult { kDone, kRejectFailed };

struct FilterOutcome {
  FilterResult result;
  FailureReason reason;  // for kRejectFailed: the system's words for the call that failed
};

// What a pass decided, counted where a caller asks for it: the eligible
// lines, and of those the lines it marked (a rule selected them, the reject
// list excepted them not, and they did not begin with "*" already).
struct PassCount {
  uint64_t eligible;
  uint64_t marked;
};

// Copies every line from `in` to `out`, marking as it goes. A line longer than
// one piece is decided by its first piece; the rest of it is copied unchanged.
// The lines end at the first Ctrl-Z; it and everything after it are copied
// exactly as they stand, never tested or marked. kRejectFailed when the
// reject list could not be read; the pass stops there. `count`, if given, is
// set to what the pass decided.
FilterOutcome filter_lines(TextReader* in, TextWriter* out,
                           const FilterObserver* observer = nullptr, PassCount* count = nullptr);

// Counts in `selected` (rule_count() counts, set to 0 first), for each
// loaded rule, the eligible lines of `in` that it selects, read on from
// where it stands to the first Ctrl-Z and decided as filter_lines decides
// them: a line the reject list excepts counts too. Nothing is written.
// False when the reject list could not be read.
bool count_selections(TextReader* in, uint64_t* selected);

// The lines a pass marked, for a pass that leaves every line as it reads
// it (filter_in_place): bit n of `bits` is set when the pass marked the
// list's n-th line, counting from 0. Lines are counted from one line feed
// to the next; a line longer than one piece is one line.
struct MarkLog {
  uint64_t* bits;
  size_t words;      // of `bits`: the log tells of 64 * words lines at most
  uint64_t lines;    // the lines decided so far (all of them, where no rule is loaded: none)
  uint64_t marked;   // of those, the lines marked
  size_t words_set;  // the words of `bits` that may hold a bit: the rest are 0
  // While they fit, the places of the marked lines too, in order: each
  // line's offset in the list times 256, plus its first character as read.
  uint64_t* places;
  size_t places_max;
  // The offset of the list's last line where the list ends in it without a
  // line end (at its end or at a Ctrl-Z), else kNoOpenLine.
  uint64_t open_at;
};

constexpr uint64_t kNoOpenLine = ~uint64_t{0};

// True when the log holds the mark of line `n`.
inline bool is_marked(const MarkLog& log, uint64_t n) {
  return n < log.lines && ((log.bits[n / 64] >> (n % 64)) & 1) != 0;
}

enum class InPlaceResult {
  kDone,
  kRejectFailed,  // the reject list could not be read
  kNeedsMending,  // a line end that is not CR LF, or a lone CR: the list must be copied
  kTooManyLines,  // more lines than the log can tell of
};

struct InPlaceOutcome {
  InPlaceResult result;
  FailureReason reason;  // for kRejectFailed: the system's words for the call that failed
};

// The pass for a list that can be marked where it stands: the same lines
// decided as filter_lines decides them, but every byte goes to `out` as the
// file holds it, and each line that filter_lines would mark is noted in
// `log` instead. It stops at the first piece that the reader could not give
// as the file holds it (kNeedsMending) and where the log is full
// (kTooManyLines); `out` then holds a part of the list. `count`, if given,
// is set to what the pass decided (up to where it stopped).
InPlaceOutcome filter_in_place(TextReader* in, TextWriter* out, MarkLog* log,
                               PassCount* count = nullptr);

#endif  // MSGPICK_FILTER_LIST_FILTER_H_
