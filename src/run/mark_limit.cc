/*
 * Reads from the environment the highest share of a list's lines that a run may mark, and words
 * the messages for a setting it cannot use and for a run that goes over it. The reading yields no
 * limit, a percentage, or the rejected text kept for its message. For a refused run, the list is
 * read through again to rank the rules by lines selected, and that ranking goes into the refusal
 * line.
 */
#include "run/mark_limit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/list_filter.h"
#include "rules/rules.h"
#include "text/text.h"

namespace {

uint64_t g_selected[kRuleMax];  // each rule's selections, for a run refused for its limit

}  // namespace

MarkLimit read_mark_limit() {
  MarkLimit limit{LimitSetting::kNone, 0, {}};
  const char* setting = std::getenv(kMarkLimitSetting);
  if (setting == nullptr || *setting == '\0') return limit;
  unsigned percent = 0;
  size_t digits = 0;
  // Stops once the value passes kMarkLimitMax, so a long run of digits cannot wrap round to an
  // accepted number.
  for (const char* at = setting; *at >= '0' && *at <= '9' && percent <= kMarkLimitMax; ++at) {
    percent = percent * 10 + unsigned(*at - '0');
    ++digits;
  }
  // The first character not taken as a digit must be the end: "5%", "+5" and "0" are invalid,
  // while "007" reads as 7.
  if (setting[digits] == '\0' && percent >= 1 && percent <= kMarkLimitMax) {
    limit.setting = LimitSetting::kSet;
    limit.percent = percent;
    return limit;
  }
  limit.setting = LimitSetting::kInvalid;
  std::snprintf(limit.written, sizeof limit.written, "%s", setting);
  return limit;
}

Message invalid_limit_words(const MarkLimit& limit) {
  return say("%s is \"%s\", not a whole percentage from 1 to %u", kMarkLimitSetting, limit.written,
             kMarkLimitMax);
}

// False when the count fails, with `most` left empty.
bool find_rules_selecting_most(TextReader* list, MostSelecting* most) {
  *most = MostSelecting{};
  if (!count_selections(list, g_selected)) return false;
  for (size_t i = 0; i < rule_count(); ++i) {
    if (g_selected[i] == 0) continue;
    // In order, most first; an equal count after those before it in the file.
    size_t at = most->count;
    while (at > 0 && most->rules[at - 1].selected < g_selected[i]) --at;
    if (at == kRulesNamedMost) continue;
    // The slot that is new or, when the table is full, the one whose rule drops out.
    const size_t last = most->count < kRulesNamedMost ? most->count : kRulesNamedMost - 1;
    for (size_t j = last; j > at; --j) most->rules[j] = most->rules[j - 1];
    most->rules[at] = RuleSelection{i, g_selected[i]};
    if (most->count < kRulesNamedMost) ++most->count;
  }
  return true;
}

Message above_limit_line(const MarkLimit& limit, uint64_t marked, uint64_t eligible,
                         const MostSelecting& most, const char* rule_path, const char* list_path) {
  char rules[512] = "";
  size_t used = 0;
  for (size_t i = 0; i < most.count; ++i) {
    const char* before = i == 0 ? "" : i + 1 == most.count ? " and " : ", ";
    const uint64_t selected = most.rules[i].selected;
    const int n = std::snprintf(
        rules + used, sizeof rules - used, "%s%s%sline %zu (%llu %s)", before,
        i == 0 ? rule_path : "", i == 0 ? " " : "", rule_at(most.rules[i].rule_index).line_number,
        static_cast<unsigned long long>(selected), selected == 1 ? "line" : "lines");
    // Stopping here keeps `used` below the buffer's size, so the subtraction above cannot wrap.
    if (n < 0 || size_t(n) >= sizeof rules - used) break;
    used += size_t(n);
  }
  const char* named = most.count == 0   ? ""
                      : most.count == 1 ? "; the rule that selected most: "
                                        : "; the rules that selected most: ";
  return say(
      "%s: %llu of its %llu eligible lines would be marked, more than the %u%% that %s "
      "allows; it is left as it was%s%s; msgpick-explain shows each line a rule selects",
      list_path, static_cast<unsigned long long>(marked), static_cast<unsigned long long>(eligible),
      limit.percent, kMarkLimitSetting, named, rules);
}
