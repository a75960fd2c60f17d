#include "rules/prefilter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/word_at_a_time.h"

namespace {

// ---- The signatures of the text rules ----

constexpr unsigned kCaseBit = 0x20;

inline uint16_t folded_pair(char first, char second) {
  const unsigned low = static_cast<unsigned char>(first) & ~kCaseBit;
  const unsigned high = static_cast<unsigned char>(second) & ~kCaseBit;
  return static_cast<uint16_t>(low | (high << 8));
}

// The signatures, and each in the forms the looks compare: in all four
// 16-bit lanes of a word, and in all eight of 16 bytes.
struct Signatures {
  size_t count;
  uint16_t pairs[kSignatureMax];
  uint64_t in_words[kSignatureMax];
  alignas(16) uint16_t in_lanes[kSignatureMax][8];
};

Signatures g_signatures;

// Each text rule's folded pairs, as (pair << 8) | rule index, while the
// signatures are chosen.
static_assert(kRuleMax <= 256, "a rule index in eight bits");
uint32_t g_rule_pairs[kRuleMax * (kTextMax - 1)];

// How often a folded byte comes in a subject, 0 the most often: the blank,
// then the letters as English text uses them, then every other byte.
unsigned commonness(unsigned folded) {
  constexpr char kLetters[] = "ETAOINSRHLDCUMWFGYPBVKJXQZ";
  if (folded == (' ' & ~kCaseBit)) return 0;
  const void* at = std::memchr(kLetters, int(folded), sizeof kLetters - 1);
  return at != nullptr ? 1 + unsigned(static_cast<const char*>(at) - kLetters) : 27;
}

unsigned pair_commonness(uint32_t pair) { return commonness(pair & 0xFF) + commonness(pair >> 8); }

void add_signature(uint16_t pair) {
  const size_t i = g_signatures.count++;
  g_signatures.pairs[i] = pair;
  g_signatures.in_words[i] = pair * 0x0001000100010001ull;
  std::fill(std::begin(g_signatures.in_lanes[i]), std::end(g_signatures.in_lanes[i]), pair);
}

// Chooses the signatures from the first `len` items of g_rule_pairs, sorted
// and each once, which hold the pairs of `text_rules` rules: in each round
// the pair the most rules not yet served hold, of equals the rarer, then the
// lower. False when they need more than kSignatureMax.
bool choose_signatures(size_t len, size_t text_rules) {
  bool served[kRuleMax] = {};
  size_t left = text_rules;
  while (left > 0) {
    if (g_signatures.count == kSignatureMax) return false;
    size_t best_at = 0;
    size_t best_rules = 0;
    for (size_t at = 0; at < len;) {  // one run of items a pair
      const uint32_t pair = g_rule_pairs[at] >> 8;
      size_t end = at;
      size_t rules = 0;
      for (; end < len && g_rule_pairs[end] >> 8 == pair; ++end) {
        if (!served[g_rule_pairs[end] & 0xFF]) ++rules;
      }
      const bool better = rules > best_rules ||
                          (rules == best_rules && rules > 0 &&
                           pair_commonness(pair) > pair_commonness(g_rule_pairs[best_at] >> 8));
      if (better) {
        best_at = at;
        best_rules = rules;
      }
      at = end;
    }
    const uint32_t best = g_rule_pairs[best_at] >> 8;
    for (size_t at = best_at; at < len && g_rule_pairs[at] >> 8 == best; ++at) {
      served[g_rule_pairs[at] & 0xFF] = true;
    }
    left -= best_rules;
    add_signature(static_cast<uint16_t>(best));
  }
  return true;
}

inline bool is_text_rule(const Rule& rule) {
  return rule.to_pattern.passes_all && rule.at_bbs_pattern.passes_all &&
         rule.from_pattern.passes_all;
}

// ---- The look at the subject ----

// The window looked at: the kSubjectLookedAt bytes that end where the
// subject ends, whose places 0 to 31 begin its pairs. Places before the
// subject get bit 5 set, which no folded signature byte has: a pair that
// begins there never equals one. For a subject of `len` bytes, place p is
// before it when len - 1 + p < 32, so the bytes to set bit 5 in, for the
// window's place `at`, are those of kBeforeSubject from len - 1 + at.
constexpr size_t kPairPlaces = kSubjectLookedAt - 1;
struct BeforeSubject {
  char bytes[80];  // the marks, then zeros: 16 bytes are read from up to 32 + 17
};
constexpr BeforeSubject make_before_subject() {
  BeforeSubject before{};
  for (size_t i = 0; i < kPairPlaces; ++i) before.bytes[i] = char(kCaseBit);
  return before;
}
constexpr BeforeSubject kBeforeSubject = make_before_subject();

// The eight window bytes from `at`, folded, with the marks of the places
// before the subject.
inline uint64_t folded_word(const char* window, const char* before, size_t at) {
  return (load_text_word(window + at) & ~(kCaseBit * kEachByte)) | load_text_word(before + at);
}

// The top bit of each 16-bit lane of `x` that is 0, exactly: the low fifteen
// bits of a lane, plus 0x7FFF, carry into its top bit only when one is set,
// and never past it.
inline uint64_t zero_lanes(uint64_t x) {
  constexpr uint64_t kLow15 = 0x7FFF7FFF7FFF7FFFull;
  return ~(((x & kLow15) + kLow15) | x) & ~kLow15;
}

// The words' way: the pairs that begin at the window's even places are the
// lanes of the words from places 0, 8, 16 and 24, those at its odd places the
// lanes of the words from 1, 9, 17 and 25. Each word written out, for a build
// that does not unroll loops.
bool holds_by_words(const char* window, const char* before) {
  const uint64_t even0 = folded_word(window, before, 0);
  const uint64_t even1 = folded_word(window, before, 8);
  const uint64_t even2 = folded_word(window, before, 16);
  const uint64_t even3 = folded_word(window, before, 24);
  const uint64_t odd0 = folded_word(window, before, 1);
  const uint64_t odd1 = folded_word(window, before, 9);
  const uint64_t odd2 = folded_word(window, before, 17);
  const uint64_t odd3 = folded_word(window, before, 25);
  uint64_t found = 0;
  for (size_t i = 0; i < g_signatures.count; ++i) {
    const uint64_t pair = g_signatures.in_words[i];
    found |= zero_lanes(even0 ^ pair) | zero_lanes(even1 ^ pair) | zero_lanes(even2 ^ pair) |
             zero_lanes(even3 ^ pair) | zero_lanes(odd0 ^ pair) | zero_lanes(odd1 ^ pair) |
             zero_lanes(odd2 ^ pair) | zero_lanes(odd3 ^ pair);
  }
  return found != 0;
}

#if defined(__SSE2__)
// The sixteen window bytes from `at`, folded, with the marks.
inline __m128i folded_lanes(const char* window, const char* before, size_t at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + at));
  const __m128i marks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + at));
  return _mm_or_si128(_mm_and_si128(bytes, _mm_set1_epi8(char(~kCaseBit))), marks);
}

// SSE2's way, the same lanes sixteen bytes at a time: the pairs at even
// places are the lanes from places 0 and 16, those at odd places from 1 and
// 17; four compares a signature. (x86 is little-endian: a lane holds its
// first byte low, as a signature does.)
inline bool holds_by_sse2(const char* window, const char* before) {
  const __m128i even0 = folded_lanes(window, before, 0);
  const __m128i odd0 = folded_lanes(window, before, 1);
  const __m128i even1 = folded_lanes(window, before, 16);
  const __m128i odd1 = folded_lanes(window, before, 17);
  __m128i found = _mm_setzero_si128();
  for (size_t i = 0; i < g_signatures.count; ++i) {
    const __m128i pair = _mm_load_si128(reinterpret_cast<const __m128i*>(g_signatures.in_lanes[i]));
    const __m128i first = _mm_or_si128(_mm_cmpeq_epi16(even0, pair), _mm_cmpeq_epi16(odd0, pair));
    const __m128i second = _mm_or_si128(_mm_cmpeq_epi16(even1, pair), _mm_cmpeq_epi16(odd1, pair));
    found = _mm_or_si128(found, _mm_or_si128(first, second));
  }
  return _mm_movemask_epi8(found) != 0;
}
#endif

// ---- The kept answers of the fields ----

// A field's answer, kept by its six columns, with a top bit that no columns
// from a line lack, so that an empty slot is never taken for six NULs.
struct alignas(64) KeptAnswer {  // a slot of 64 bytes, each in one cache line
  uint64_t columns;
  Field field;                  // as set_field_to_first_word makes it
  RuleSet field_rules_passing;  // of the field rules, those rules_passing_field answers
};
constexpr size_t kKeptSlotBits = 6;
constexpr uint64_t kKeptMark = uint64_t{1} << 63;
KeptAnswer g_kept[3][size_t{1} << kKeptSlotBits];  // 64 slots a field, 4 KiB
bool g_kept_used;                                  // a slot has been filled since the last load

RuleSet g_field_rules;
RuleSet g_text_rules;
RuleSet g_all_rules;  // every rule of the table
bool g_on;

// Works out the answer for a field's columns, into its slot.
void keep_answer(size_t field, const char* columns_at, uint64_t columns, KeptAnswer* slot) {
  work_out_first_word(&slot->field, columns_at, kWordMax);
  RuleSet passing;
  rules_passing_field(field, slot->field, &passing);
  for (size_t w = 0; w < kRuleSetWords; ++w) {
    slot->field_rules_passing.words[w] = passing.words[w] & g_field_rules.words[w];
  }
  slot->columns = columns;
  g_kept_used = true;
}

// A field's six columns as its slot keeps them, and the slot they come to.
inline uint64_t kept_columns(const char* columns_at) {
  return load_six_columns(columns_at) | kKeptMark;
}

inline KeptAnswer& kept_slot(size_t field, uint64_t columns) {
  return g_kept[field][(columns * 0x9E3779B97F4A7C15ull) >> (64 - kKeptSlotBits)];
}

// The kept answer for a field's columns, worked out first where its slot
// holds other columns.
inline const KeptAnswer& kept_answer(size_t field, const char* columns_at) {
  const uint64_t columns = kept_columns(columns_at);
  KeptAnswer& slot = kept_slot(field, columns);
  if (slot.columns != columns) keep_answer(field, columns_at, columns, &slot);
  return slot;
}

// True when the subject holds a signature (see subject_holds_signature).
inline bool holds_signature(const char* text, size_t text_len) {
  if (text_len > kSubjectLookedAt) return true;
  if (text_len < 2 || g_signatures.count == 0) return false;
  const char* window = text + text_len - kSubjectLookedAt;
  const char* before = kBeforeSubject.bytes + text_len - 1;
#if defined(__SSE2__)
  return holds_by_sse2(window, before);
#else
  return holds_by_words(window, before);
#endif
}

// The field rules that pass all three fields, word `w` of the set.
inline uint64_t alive_word(const KeptAnswer& to, const KeptAnswer& at_bbs, const KeptAnswer& from,
                           size_t w) {
  return to.field_rules_passing.words[w] & at_bbs.field_rules_passing.words[w] &
         from.field_rules_passing.words[w];
}

// The prefilter's answer from the fields' kept answers.
inline bool answer(const KeptAnswer& to, const KeptAnswer& at_bbs, const KeptAnswer& from,
                   const char* text, size_t text_len) {
  // Each word a line of its own, for a build that does not unroll loops.
  static_assert(kRuleSetWords == 3, "one line for each word of a rule set");
  const uint64_t alive = alive_word(to, at_bbs, from, 0) | alive_word(to, at_bbs, from, 1) |
                         alive_word(to, at_bbs, from, 2);
  return !g_on || alive != 0 || holds_signature(text, text_len);
}

// prefilter_passes where a slot holds other columns than the line's: their
// answers worked out first. Apart, so that the look at a line whose answers
// are all kept makes no call but this one, in its place.
[[gnu::noinline]] bool passes_after_keeping(const char* to_at, const char* at_bbs_at,
                                            const char* from_at, const char* text,
                                            size_t text_len) {
  const KeptAnswer& to = kept_answer(kFieldTo, to_at);
  const KeptAnswer& at_bbs = kept_answer(kFieldAtBbs, at_bbs_at);
  const KeptAnswer& from = kept_answer(kFieldFrom, from_at);
  return answer(to, at_bbs, from, text, text_len);
}

// Gathers each text rule's pairs into g_rule_pairs, the field rules into
// g_field_rules; false where the prefilter must stay off.
bool gather_rules(size_t* pairs, size_t* text_rules) {
  for (size_t i = 0; i < rule_count(); ++i) {
    const Rule& rule = rule_at(i);
    if (!is_text_rule(rule)) {
      g_field_rules.words[i / 64] |= uint64_t{1} << (i % 64);
      continue;
    }
    g_text_rules.words[i / 64] |= uint64_t{1} << (i % 64);
    const TextPattern& text = rule.text_pattern;
    if (text.passes_all || text.len < 2) return false;  // every subject, or no pair
    ++*text_rules;
    for (size_t j = 1; j < text.len; ++j) {
      const uint32_t pair = folded_pair(text.bytes[j - 1], text.bytes[j]);
      g_rule_pairs[(*pairs)++] = pair << 8 | static_cast<uint32_t>(i);
    }
  }
  return true;
}

}  // namespace

void build_prefilter() {
  if (g_kept_used) {
    std::memset(g_kept, 0, sizeof g_kept);
    g_kept_used = false;
  }
  g_on = false;
  g_signatures.count = 0;
  g_field_rules = RuleSet{};
  g_text_rules = RuleSet{};
  g_all_rules = RuleSet{};
  for (size_t i = 0; i < rule_count(); ++i) g_all_rules.words[i / 64] |= uint64_t{1} << (i % 64);
  size_t pairs = 0;
  size_t text_rules = 0;
  if (rule_count() == 0 || !gather_rules(&pairs, &text_rules)) return;
  std::sort(g_rule_pairs, g_rule_pairs + pairs);
  pairs = size_t(std::unique(g_rule_pairs, g_rule_pairs + pairs) - g_rule_pairs);
  g_on = choose_signatures(pairs, text_rules);
}

bool prefilter_is_on() { return g_on; }

bool prefilter_passes(const char* to_at, const char* at_bbs_at, const char* from_at,
                      const char* text, size_t text_len) {
  const uint64_t to_columns = kept_columns(to_at);
  const uint64_t at_bbs_columns = kept_columns(at_bbs_at);
  const uint64_t from_columns = kept_columns(from_at);
  const KeptAnswer& to = kept_slot(kFieldTo, to_columns);
  const KeptAnswer& at_bbs = kept_slot(kFieldAtBbs, at_bbs_columns);
  const KeptAnswer& from = kept_slot(kFieldFrom, from_columns);
  if (to.columns != to_columns || at_bbs.columns != at_bbs_columns ||
      from.columns != from_columns) {
    return passes_after_keeping(to_at, at_bbs_at, from_at, text, text_len);
  }
  return answer(to, at_bbs, from, text, text_len);
}

void take_passed_line(const char* to_at, const char* at_bbs_at, const char* from_at,
                      const char* text, size_t text_len, ListEntry* entry, RuleSet* candidates) {
  const KeptAnswer& to = kept_answer(kFieldTo, to_at);
  const KeptAnswer& at_bbs = kept_answer(kFieldAtBbs, at_bbs_at);
  const KeptAnswer& from = kept_answer(kFieldFrom, from_at);
  entry->to = to.field;
  entry->at_bbs = at_bbs.field;
  entry->from = from.field;
  if (!g_on) {
    *candidates = g_all_rules;
    return;
  }
  const uint64_t texts = holds_signature(text, text_len) ? ~uint64_t{0} : 0;
  candidates->words[0] = alive_word(to, at_bbs, from, 0) | (g_text_rules.words[0] & texts);
  candidates->words[1] = alive_word(to, at_bbs, from, 1) | (g_text_rules.words[1] & texts);
  candidates->words[2] = alive_word(to, at_bbs, from, 2) | (g_text_rules.words[2] & texts);
}

size_t signature_count() { return g_signatures.count; }

uint16_t signature_at(size_t index) { return g_signatures.pairs[index]; }

bool subject_holds_signature(const char* text, size_t text_len) {
  return holds_signature(text, text_len);
}

bool subject_holds_signature_by_words(const char* text, size_t text_len) {
  if (text_len > kSubjectLookedAt) return true;
  if (text_len < 2 || g_signatures.count == 0) return false;
  return holds_by_words(text + text_len - kSubjectLookedAt, kBeforeSubject.bytes + text_len - 1);
}
