#include "rules/rules.h"

#include <cstring>

namespace {

struct RuleTable {
  Rule rules[kRuleMax];
  size_t count;
};

// What a field's first or second byte can be: a byte, or none when the field
// is shorter.
constexpr size_t kByteKinds = 257;
constexpr size_t kNoByte = 256;

// For each short field (a, b, c) and each kind of its first and of its
// second byte, the rules whose pattern for that field can pass such a field;
// and for each byte of a text's pair summary (see pair_mask) and each value
// of that byte, the rules whose text pattern has no pair the value lacks. A
// rule can match an entry only when it is in all fourteen sets the entry's
// fields and text name.
constexpr size_t kPairBytes = 8;
struct RuleIndex {
  RuleSet by_first[3][kByteKinds];
  RuleSet by_second[3][kByteKinds];
  RuleSet by_pairs[kPairBytes][256];
};

RuleTable g_table;
RuleIndex g_index;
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

namespace {

inline void add_rule(RuleSet* set, size_t rule_index) {
  set->words[rule_index / 64] |= uint64_t{1} << (rule_index % 64);
}

// Puts the rule into the sets of every byte kind its pattern can pass at
// `place` (0: the first byte, 1: the second).
void index_pattern(const ShortPattern& pattern, size_t place, size_t rule_index,
                   RuleSet (&sets)[kByteKinds]) {
  // The bytes the pattern names: its whole field, or its prefix.
  const size_t named = pattern.is_prefix ? pattern.prefix_len : pattern.len;
  if (pattern.passes_all || (pattern.is_prefix && named <= place)) {
    for (RuleSet& set : sets) add_rule(&set, rule_index);  // any byte there, or none
  } else if (named <= place) {
    add_rule(&sets[kNoByte], rule_index);  // a whole field this short
  } else {
    add_rule(&sets[(pattern.want >> (8 * place)) & 0xFF], rule_index);
  }
}

void build_index() {
  std::memset(&g_index, 0, sizeof g_index);
  for (size_t i = 0; i < g_table.count; ++i) {
    const Rule& rule = g_table.rules[i];
    const ShortPattern* patterns[3] = {&rule.pattern_a, &rule.pattern_b, &rule.pattern_c};
    for (size_t field = 0; field < 3; ++field) {
      index_pattern(*patterns[field], 0, i, g_index.by_first[field]);
      index_pattern(*patterns[field], 1, i, g_index.by_second[field]);
    }
    // A text pattern that passes every text needs no pair; any other is in
    // the set of every value that holds all of its pairs in that byte.
    const uint64_t needed = rule.text_pattern.passes_all ? 0 : rule.text_pattern.pairs;
    for (size_t b = 0; b < kPairBytes; ++b) {
      const unsigned part = unsigned(needed >> (8 * b)) & 0xFFu;
      for (unsigned value = part; value < 256; value = (value + 1) | part) {
        add_rule(&g_index.by_pairs[b][value], i);
      }
    }
  }
}

inline size_t byte_kind(const Field& field, size_t place) {
  return field.len > place ? size_t((field.key >> (8 * place)) & 0xFF) : kNoByte;
}

inline size_t lowest_bit(uint64_t word) {
#if defined(__GNUC__)
  return size_t(__builtin_ctzll(word));
#else
  size_t bit = 0;
  while ((word & 1) == 0) {
    word >>= 1;
    ++bit;
  }
  return bit;
#endif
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
  build_index();  // empty, until the table is complete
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
  if (read_failed) g_table.count = 0;  // a rule set read only in part would select the wrong lines
  build_index();
  return read_failed ? LoadResult::kCannotOpen : LoadResult::kLoaded;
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

void rules_to_try(const ListEntry& entry, RuleSet* candidates) {
  const Field* fields[3] = {&entry.field_a, &entry.field_b, &entry.field_c};
  const RuleSet* sets[6];
  for (size_t field = 0; field < 3; ++field) {
    sets[2 * field] = &g_index.by_first[field][byte_kind(*fields[field], 0)];
    sets[2 * field + 1] = &g_index.by_second[field][byte_kind(*fields[field], 1)];
  }
  const RuleSet* pair_sets[kPairBytes];
  for (size_t b = 0; b < kPairBytes; ++b) {
    pair_sets[b] = &g_index.by_pairs[b][(entry.text_pairs >> (8 * b)) & 0xFF];
  }
  for (size_t w = 0; w < kRuleSetWords; ++w) {
    uint64_t word = sets[0]->words[w] & sets[1]->words[w] & sets[2]->words[w] &
                    sets[3]->words[w] & sets[4]->words[w] & sets[5]->words[w];
    for (const RuleSet* set : pair_sets) word &= set->words[w];
    candidates->words[w] = word;
  }
}

size_t next_matching_rule(const ListEntry& entry, RuleSet* candidates) {
  for (size_t w = 0; w < kRuleSetWords; ++w) {
    uint64_t& word = candidates->words[w];
    while (word != 0) {
      const size_t i = w * 64 + lowest_bit(word);
      word &= word - 1;
      if (rule_test(g_table.rules[i], entry)) return i;
    }
  }
  return g_table.count;
}
