// The limit of an unattended night: where the environment sets
// MSGPICK_MARK_LIMIT (the shipped schedules set 50), a run that would mark
// more than that percentage of the list's eligible lines is refused before
// the list or its backup is changed, with the rules that selected most. A
// command typed by hand has no such setting, and no limit.
#ifndef MSGPICK_RUN_MARK_LIMIT_H_
#define MSGPICK_RUN_MARK_LIMIT_H_

#include <cstddef>
#include <cstdint>

#include "run/tell_sysop.h"
#include "text/text.h"

constexpr const char* kMarkLimitSetting = "MSGPICK_MARK_LIMIT";
constexpr unsigned kMarkLimitMax = 100;

enum class LimitSetting {
  kNone,     // not set, or set empty: no limit
  kSet,      // a whole percentage from 1 to 100
  kInvalid,  // anything else: msgpick refuses to run with it
};

struct MarkLimit {
  LimitSetting setting;
  unsigned percent;  // for kSet
  char written[32];  // for kInvalid: the setting as written, cut if longer
};

// The limit as the environment sets it.
MarkLimit read_mark_limit();

// True when `marked` of `eligible` lines is more than the limit lets a run
// mark (never where no limit is set).
inline bool above_limit(const MarkLimit& limit, uint64_t marked, uint64_t eligible) {
  return limit.setting == LimitSetting::kSet && marked * 100 > uint64_t{limit.percent} * eligible;
}

// What is wrong with a setting that is not a limit, for the run's line and
// msgpick-explain's: "MSGPICK_MARK_LIMIT is "abc", not a whole percentage
// from 1 to 100".
Message invalid_limit_words(const MarkLimit& limit);

// The rules that selected the most lines of a list, most first (file order
// among equals), as the pass's rule test counts them: each rule's eligible
// lines that it matched, whether the reject list excepted them or not.
constexpr size_t kRulesNamedMost = 3;
struct RuleSelection {
  size_t rule_index;
  uint64_t selected;
};
struct MostSelecting {
  RuleSelection rules[kRulesNamedMost];
  size_t count;  // those that selected any line, at most kRulesNamedMost
};

// Counts each loaded rule's selections over `list`, read on from where it
// stands; false when the reject list could not be read.
bool find_rules_selecting_most(TextReader* list, MostSelecting* most);

// The line of a run refused for its limit: how many it would mark, the
// limit, the rules that selected most, and what the sysop can do.
Message above_limit_line(const MarkLimit& limit, uint64_t marked, uint64_t eligible,
                         const MostSelecting& most, const char* rule_path, const char* list_path);

#endif  // MSGPICK_RUN_MARK_LIMIT_H_
