#include "rules/rules.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "rules/prefilter.h"
#include "station/station_lines.h"
#include "text/text.h"

namespace {

// The rule file, read as rules.h gives it.
constexpr StationFileFormat kRuleFileFormat{/*byte_order_mark=*/true, /*comments=*/true,
                                            /*look_past_overlong=*/false};

struct RuleTable {
  Rule rules[kRuleMax];
  size_t count;
};

// What a field's first or second byte can be: a byte, or none when the field
// is shorter.
constexpr size_t kByteKinds = 257;
constexpr size_t kNoByte = 256;

// For each short field (the TO, the @BBS, the FROM) and each kind of its first and of its
// second byte, the rules whose pattern for that field can pass such a field;
// and for each byte of a text's pair summary (see pair_mask) and each value
// of that byte, the rules whose text pattern has no pair the value lacks. A
// rule can match an entry only when it is in all fourteen sets the entry's
// fields and text name. And for each field, the rules whose pattern there
// is "*".
//
// The fields' sets are built with the table (the prefilter's answers for a
// field come from them); the pair summary's only when rules_to_try first
// needs them: a pass with the prefilter on takes its candidates from the
// prefilter for nearly every line, and may never need them at all.
constexpr size_t kPairBytes = 8;
struct RuleIndex {
  RuleSet by_first[3][kByteKinds];
  RuleSet by_second[3][kByteKinds];
  RuleSet by_pairs[kPairBytes][256];
  RuleSet passes_all[3];
  bool pairs_built;  // by_pairs is the table's
};

RuleTable g_table;
RuleIndex g_index;
TextReader g_rule_reader;
size_t g_refused;  // lines of the last rule file that were neither comments nor rules
bool g_utf16;      // the last rule file read as UTF-16, and so gave no rule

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
    pattern->want = field_key(pattern->bytes, pattern->prefix_len) & pattern->mask;
    pattern->min_len = pattern->prefix_len;
  } else {
    pattern->mask = ~uint64_t{0};
    pattern->want = field_key(pattern->bytes, pattern->len);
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

inline void add_rule(RuleSet* set, size_t rule_index) {
  set->words[rule_index / 64] |= uint64_t{1} << (rule_index % 64);
}

// What a pattern can pass at `place` (0: the first byte, 1: the second): one
// byte kind, or kAnyKind for any byte there, or none.
constexpr size_t kAnyKind = kByteKinds;
size_t pattern_kind(const ShortPattern& pattern, size_t place) {
  // The bytes the pattern names: its whole field, or its prefix.
  const size_t named = pattern.is_prefix ? pattern.prefix_len : pattern.len;
  if (pattern.passes_all || (pattern.is_prefix && named <= place)) return kAnyKind;
  if (named <= place) return kNoByte;  // a whole field this short
  return size_t((pattern.want >> (8 * place)) & 0xFF);
}

// The pattern of a rule for a field (kFieldTo, kFieldAtBbs, kFieldFrom).
inline const ShortPattern& pattern_for(const Rule& rule, size_t field) {
  return field == kFieldTo      ? rule.to_pattern
         : field == kFieldAtBbs ? rule.at_bbs_pattern
                                : rule.from_pattern;
}

// The sets of one field's byte at `place`: every set starts as the rules
// that pass any byte there, and each other rule joins the set of its kind.
// A set is written whole, once, where adding the rules that pass any byte
// to every set one by one touched 257 sets for each of them.
void index_field(size_t field, size_t place, RuleSet (&sets)[kByteKinds]) {
  RuleSet any{};
  for (size_t i = 0; i < g_table.count; ++i) {
    if (pattern_kind(pattern_for(g_table.rules[i], field), place) == kAnyKind) add_rule(&any, i);
  }
  std::fill(std::begin(sets), std::end(sets), any);
  for (size_t i = 0; i < g_table.count; ++i) {
    const size_t kind = pattern_kind(pattern_for(g_table.rules[i], field), place);
    if (kind != kAnyKind) add_rule(&sets[kind], i);
  }
}

// The sets of byte `b` of the pair summary: a rule is in the set of every
// value that holds all the bits its text needs in that byte (none for a text
// pattern that passes every text). Each rule joins the set of exactly what it
// needs; then, bit by bit, each value that holds the bit takes in the set of
// the same value without it, so that a value's set gathers the rules of every
// value it holds.
void index_pairs(size_t b, RuleSet (&sets)[256]) {
  std::fill(std::begin(sets), std::end(sets), RuleSet{});
  if (g_table.count == 0) return;  // nothing to gather
  for (size_t i = 0; i < g_table.count; ++i) {
    const TextPattern& text = g_table.rules[i].text_pattern;
    const uint64_t needed = text.passes_all ? 0 : text.pairs;
    add_rule(&sets[unsigned(needed >> (8 * b)) & 0xFFu], i);
  }
  for (unsigned bit = 1; bit < 256; bit <<= 1) {
    // The values that hold `bit`: runs of `bit` values, `bit` apart.
    for (unsigned run = bit; run < 256; run += 2 * bit) {
      RuleSet* to = sets + run;
      const RuleSet* from = sets + (run - bit);  // the same values without `bit`
      for (unsigned k = 0; k < bit; ++k) {
        for (size_t w = 0; w < kRuleSetWords; ++w) to[k].words[w] |= from[k].words[w];
      }
    }
  }
}

// The fields' sets, for the table as it stands; the pair summary's wait
// until they are needed (build_pair_sets).
void build_index() {
  for (size_t field = 0; field < 3; ++field) {
    index_field(field, 0, g_index.by_first[field]);
    index_field(field, 1, g_index.by_second[field]);
    g_index.passes_all[field] = RuleSet{};
    for (size_t i = 0; i < g_table.count; ++i) {
      if (pattern_for(g_table.rules[i], field).passes_all) add_rule(&g_index.passes_all[field], i);
    }
  }
  g_index.pairs_built = false;
}

void build_pair_sets() {
  for (size_t b = 0; b < kPairBytes; ++b) index_pairs(b, g_index.by_pairs[b]);
  g_index.pairs_built = true;
}

// The index and the prefilter, for the table as it stands once loaded.
void index_table() {
  build_index();
  build_prefilter();
}

inline size_t byte_kind(const Field& field, size_t place) {
  return field.len > place ? size_t((field.key >> (8 * place)) & 0xFF) : kNoByte;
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
  build_short_pattern(line, items.first, &rule->to_pattern);
  build_short_pattern(line, items.third, &rule->at_bbs_pattern);
  build_short_pattern(line, items.second, &rule->from_pattern);
  build_text_pattern(line, items.text, &rule->text_pattern);
}

namespace {

// Makes a rule of a line of the rule file, or refuses it; `context` is the
// load's observer (its functions null where nobody is told).
bool load_rule_line(void* context, const StationLine& line) {
  const LoadObserver* observer = static_cast<const LoadObserver*>(context);
  RuleItems items;
  if (line.overlong) {
    ++g_refused;
    report_refusal(observer, line.number, RefusalReason::kLineTooLong, line.piece, line.len);
  } else if (!split_rule_line(line.piece, line.len, &items)) {
    ++g_refused;
    report_refusal(observer, line.number, RefusalReason::kItemTooLong, line.piece, line.len);
  } else if (g_table.count == kRuleMax) {
    ++g_refused;
    report_refusal(observer, line.number, RefusalReason::kTableFull, line.piece, line.len);
  } else {
    Rule* rule = &g_table.rules[g_table.count];
    build_rule(line.piece, items, rule);
    rule->line_number = line.number;
    if (observer != nullptr && observer->loaded != nullptr) {
      observer->loaded(observer->context, g_table.count, line.piece, line.len);
    }
    ++g_table.count;
  }
  return true;
}

}  // namespace

LoadOutcome load_rules(const char* rule_path, const LoadObserver* observer) {
  // Nothing reads the index or the prefilter while the table fills: both
  // are built once, for the table as it ends.
  g_table.count = 0;
  g_refused = 0;
  g_utf16 = false;
  TextReader* reader = &g_rule_reader;
  // A regular file or a pipe (`msgpick <(make-rules) LIST`); a device such as
  // /dev/zero, or a pipe nobody will ever write, must never hold the run.
  attach_text_reader(reader, open_stream_for_reading(rule_path));
  if (reader->file.fd == kNoFile) {
    const FailureReason reason = failure_reason_now();
    index_table();
    return LoadOutcome{LoadResult::kCannotOpen, reason};
  }
  LoadObserver told = observer != nullptr ? *observer : LoadObserver{nullptr, nullptr, nullptr};
  StationFileText text{};
  const bool read = read_station_lines(reader, kRuleFileFormat, {load_rule_line, &told}, &text);
  close_text_reader(reader);
  if (!read) g_table.count = 0;  // a rule set read only in part would select the wrong lines
  // UTF-16 holds no rule a sysop wrote: its lines as rules would be words of
  // NULs, which select nothing, or "*" and a NUL, which selects everything.
  g_utf16 = read && reads_as_utf16(text);
  if (g_utf16) g_table.count = 0;
  index_table();
  return read ? LoadOutcome{LoadResult::kLoaded, {}}
              : LoadOutcome{LoadResult::kCannotOpen, reader->reason};
}

size_t rule_count() { return g_table.count; }

size_t rules_refused() { return g_refused; }

bool rules_read_as_utf16() { return g_utf16; }

const Rule& rule_at(size_t index) { return g_table.rules[index]; }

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
  return short_test(rule.to_pattern, entry.to) && short_test(rule.at_bbs_pattern, entry.at_bbs) &&
         short_test(rule.from_pattern, entry.from) &&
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

namespace {

// Takes out of `candidates` every rule that `set` lacks. A loop of a fixed,
// small count, which every build writes out whole.
inline void keep_only(RuleSet* candidates, const RuleSet& set) {
  for (size_t w = 0; w < kRuleSetWords; ++w) candidates->words[w] &= set.words[w];
}

// Takes out the rules that the sets of one field's first and second byte
// lack (kFieldTo, kFieldAtBbs, kFieldFrom).
inline void keep_field(RuleSet* candidates, size_t field, const Field& value) {
  keep_only(candidates, g_index.by_first[field][byte_kind(value, 0)]);
  keep_only(candidates, g_index.by_second[field][byte_kind(value, 1)]);
}

}  // namespace

void rules_to_try(const ListEntry& entry, RuleSet* candidates) {
  // Every rule, less those that one of the fourteen sets the entry names
  // lacks: two for each field, one for each byte of the text's pair summary.
  // Set by set, the candidates stay in registers, and each set is a line of
  // its own, so that a build that does not unroll loops (-O2) has none.
  if (!g_index.pairs_built) build_pair_sets();
  RuleSet kept;
  std::fill(std::begin(kept.words), std::end(kept.words), ~uint64_t{0});
  keep_field(&kept, kFieldTo, entry.to);
  keep_field(&kept, kFieldAtBbs, entry.at_bbs);
  keep_field(&kept, kFieldFrom, entry.from);
  const uint64_t pairs = entry.text_pairs;
  static_assert(kPairBytes == 8, "one line for each byte of the pair summary");
  keep_only(&kept, g_index.by_pairs[0][pairs & 0xFF]);
  keep_only(&kept, g_index.by_pairs[1][(pairs >> 8) & 0xFF]);
  keep_only(&kept, g_index.by_pairs[2][(pairs >> 16) & 0xFF]);
  keep_only(&kept, g_index.by_pairs[3][(pairs >> 24) & 0xFF]);
  keep_only(&kept, g_index.by_pairs[4][(pairs >> 32) & 0xFF]);
  keep_only(&kept, g_index.by_pairs[5][(pairs >> 40) & 0xFF]);
  keep_only(&kept, g_index.by_pairs[6][(pairs >> 48) & 0xFF]);
  keep_only(&kept, g_index.by_pairs[7][pairs >> 56]);
  *candidates = kept;
}

void rules_passing_field(size_t field, const Field& value, RuleSet* passing) {
  RuleSet kept;
  std::fill(std::begin(kept.words), std::end(kept.words), ~uint64_t{0});
  keep_field(&kept, field, value);
  // Of those, the rules whose pattern there is not "*" are tested.
  for (size_t w = 0; w < kRuleSetWords; ++w) {
    uint64_t named = kept.words[w] & ~g_index.passes_all[field].words[w];
    while (named != 0) {
      const size_t i = w * 64 + lowest_set_bit(named);
      named &= named - 1;
      if (!short_test(pattern_for(g_table.rules[i], field), value)) {
        kept.words[w] &= ~(uint64_t{1} << (i % 64));
      }
    }
  }
  *passing = kept;
}

size_t next_matching_rule(const ListEntry& entry, RuleSet* candidates) {
  for (size_t w = 0; w < kRuleSetWords; ++w) {
    uint64_t& word = candidates->words[w];
    while (word != 0) {
      const size_t i = w * 64 + lowest_set_bit(word);
      word &= word - 1;
      if (rule_test(g_table.rules[i], entry)) return i;
    }
  }
  return g_table.count;
}
