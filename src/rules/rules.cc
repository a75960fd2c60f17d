#include "rules/rules.h"

#include <cstring>

namespace {

struct RuleTable {
  Rule rules[kRuleMax];
  size_t count;
};

RuleTable g_table;
TextReader g_rule_reader;
size_t g_refused;  // lines of the last rule file that were neither comments nor rules

// Packs up to kWordMax bytes, upper-cased, and their count into one number;
// the same for every byte order.
uint64_t folded_key(const char* bytes, size_t len) {
  uint64_t key = uint64_t{len} << 56;
  for (size_t i = 0; i < len; ++i) {
    key |= uint64_t{static_cast<unsigned char>(to_upper_ascii(bytes[i]))} << (8 * i);
  }
  return key;
}

void build_short_pattern(const char* line, Word word, ShortPattern* pattern) {
  std::memcpy(pattern->bytes, line + word.start, word.len);
  pattern->len = word.len;
  pattern->passes_all = word.len > 0 && pattern->bytes[0] == kWildcard;
  const void* later_wildcard =
      word.len > 1 ? std::memchr(pattern->bytes + 1, kWildcard, word.len - 1) : nullptr;
  pattern->is_prefix = later_wildcard != nullptr;
  pattern->prefix_len =
      pattern->is_prefix ? size_t(static_cast<const char*>(later_wildcard) - pattern->bytes) : 0;
  if (pattern->passes_all) {
    pattern->mask = 0;
    pattern->want = 0;
    pattern->min_len = 0;
  } else if (pattern->is_prefix) {
    // A field equal to the whole pattern begins with its prefix too.
    pattern->mask = (uint64_t{1} << (8 * pattern->prefix_len)) - 1;
    pattern->want = folded_key(pattern->bytes, pattern->prefix_len) & pattern->mask;
    pattern->min_len = pattern->prefix_len;
  } else {
    pattern->mask = ~uint64_t{0};
    pattern->want = folded_key(pattern->bytes, pattern->len);
    pattern->min_len = 0;
  }
}

void build_text_pattern(const char* line, Word text, TextPattern* pattern) {
  std::memcpy(pattern->bytes, line + text.start, text.len);
  pattern->len = text.len;
  pattern->passes_all = text.len > 0 && pattern->bytes[0] == kWildcard;
  upper_case_in_place(pattern->bytes, pattern->len);
  pattern->pairs = pair_mask(pattern->bytes, pattern->len);
}

void report_refusal(const LoadObserver* observer, size_t line_number, RefusalReason reason,
                    const char* line, size_t len) {
  if (observer != nullptr && observer->refused != nullptr) {
    observer->refused(observer->context, line_number, reason, line, len);
  }
}

}  // namespace

bool split_rule_line(const char* line, size_t len, RuleItems* items) {
  items->first = next_word(line, len, 0);
  items->second = next_word(line, len, items->first.start + items->first.len);
  items->third = next_word(line, len, items->second.start + items->second.len);
  items->text = Word{len, 0};
  if (items->third.len > 0) {
    const size_t text_end = ends_line(line, len) ? len - 1 : len;
    const size_t text_start = skip_white_space(line, len, items->third.start + items->third.len);
    if (text_start < text_end) items->text = Word{text_start, text_end - text_start};
  }
  return items->first.len <= kWordMax && items->second.len <= kWordMax &&
         items->third.len <= kWordMax && items->text.len <= kTextMax;
}

void build_rule(const char* line, const RuleItems& items, Rule* rule) {
  build_short_pattern(line, items.first, &rule->pattern_a);
  build_short_pattern(line, items.second, &rule->pattern_c);
  build_short_pattern(line, items.third, &rule->pattern_b);
  build_text_pattern(line, items.text, &rule->text_pattern);
}

LoadResult load_rules(const char* rule_path, const LoadObserver* observer) {
  g_table.count = 0;
  g_refused = 0;
  TextReader* reader = &g_rule_reader;
  // A regular file or a pipe (`msgpick <(make-rules) LIST`); a device such as
  // /dev/zero, or a pipe nobody will ever write, must never hold the run.
  attach_text_reader(reader, open_stream_for_reading(rule_path));
  if (reader->file.fd == kNoFile) return LoadResult::kCannotOpen;
  skip_byte_order_mark(reader);
  char line[kLineMax];
  size_t line_number = 0;
  while (const size_t len = read_text_line(reader, line)) {
    ++line_number;
    // The rest of an overlong line is never read as a line of its own.
    const bool overlong = is_overlong_piece(line, len);
    if (overlong) skip_rest_of_line(reader);
    if (line[0] == kCommentMark) continue;
    RuleItems items;
    if (overlong) {
      ++g_refused;
      report_refusal(observer, line_number, RefusalReason::kLineTooLong, line, len);
    } else if (!split_rule_line(line, len, &items)) {
      ++g_refused;
      report_refusal(observer, line_number, RefusalReason::kItemTooLong, line, len);
    } else if (g_table.count == kRuleMax) {
      ++g_refused;
      report_refusal(observer, line_number, RefusalReason::kTableFull, line, len);
    } else {
      Rule* rule = &g_table.rules[g_table.count];
      build_rule(line, items, rule);
      rule->line_number = line_number;
      if (observer != nullptr && observer->loaded != nullptr) {
        observer->loaded(observer->context, g_table.count, line, len);
      }
      ++g_table.count;
    }
  }
  const bool read_failed = reader->failed;
  close_text_reader(reader);
  if (read_failed) {
    g_table.count = 0;  // a rule set read only in part would select the wrong lines
    return LoadResult::kCannotOpen;
  }
  return LoadResult::kLoaded;
}

size_t rule_count() { return g_table.count; }

size_t rules_refused() { return g_refused; }

const Rule& rule_at(size_t index) { return g_table.rules[index]; }

void set_field(Field* field, const char* bytes, size_t len) {
  std::memcpy(field->bytes, bytes, len);
  field->len = len;
  field->key = folded_key(bytes, len);
}

void set_entry_text(ListEntry* entry, const char* bytes, size_t len) {
  std::memcpy(entry->text, bytes, len);
  entry->text_len = len;
  upper_case_in_place(entry->text, len);
  entry->text_pairs = pair_mask(entry->text, len);
}

namespace {

inline bool short_test(const ShortPattern& pattern, const Field& field) {
  return (field.key & pattern.mask) == pattern.want && field.len >= pattern.min_len;
}

// `text_pairs` is pair_mask(text, text_len), made once per line.
inline bool text_test(const TextPattern& pattern, const char* text, size_t text_len,
                      uint64_t text_pairs) {
  if (pattern.passes_all) return true;
  if ((pattern.pairs & ~text_pairs) != 0) return false;  // a pair is missing
  return contains_bytes(text, text_len, pattern.bytes, pattern.len);
}

inline bool rule_test(const Rule& rule, const ListEntry& entry) {
  return short_test(rule.pattern_a, entry.field_a) && short_test(rule.pattern_b, entry.field_b) &&
         short_test(rule.pattern_c, entry.field_c) &&
         text_test(rule.text_pattern, entry.text, entry.text_len, entry.text_pairs);
}

}  // namespace

bool short_pattern_matches(const ShortPattern& pattern, const Field& field) {
  return short_test(pattern, field);
}

bool text_pattern_matches(const TextPattern& pattern, const char* text, size_t text_len) {
  return text_test(pattern, text, text_len, pair_mask(text, text_len));
}

bool rule_matches(const Rule& rule, const ListEntry& entry) { return rule_test(rule, entry); }

size_t next_matching_rule(const ListEntry& entry, size_t from) {
  for (size_t i = from; i < g_table.count; ++i) {
    if (rule_test(g_table.rules[i], entry)) return i;
  }
  return g_table.count;
}
