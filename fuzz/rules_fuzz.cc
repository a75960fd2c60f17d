// Rule loading and the rule test against the plain model: the same rules are
// loaded from the same lines (each told to the observer once, in order; none
// kept from a file that reads as UTF-16), the
// same lines are refused for the same reasons, and every rule selects exactly
// the list lines the model selects. The prefilter rules out no line a rule
// selects, and gives a line it passes the entry take_entry gives it, every
// rule that matches among its candidates; its look for a signature in the
// subject, both ways, finds what the bytes hold.
//
// Input: a rule file, then "\n%%\n", then list lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter/list_filter.h"
#include "rules/prefilter.h"
#include "rules/rules.h"
#include "station_model.h"

namespace {

struct Refusals {
  std::vector<std::pair<size_t, model::Refusal>> seen;
  std::vector<size_t> loaded;  // the table index given with each rule as it was loaded
};

void note_refusal(void* context, size_t line_number, RefusalReason reason, const char*, size_t) {
  const model::Refusal as_model =
      reason == RefusalReason::kLineTooLong   ? model::Refusal::kLineTooLong
      : reason == RefusalReason::kItemTooLong ? model::Refusal::kItemTooLong
                                              : model::Refusal::kTableFull;
  static_cast<Refusals*>(context)->seen.push_back({line_number, as_model});
}

void note_loaded(void* context, size_t rule_index, const char*, size_t) {
  static_cast<Refusals*>(context)->loaded.push_back(rule_index);
}

bool same_field(const Field& a, const Field& b) {
  return a.len == b.len && a.key == b.key &&
         std::string(a.bytes, a.len) == std::string(b.bytes, b.len);
}

bool same_entry(const ListEntry& a, const ListEntry& b) {
  return same_field(a.to, b.to) && same_field(a.at_bbs, b.at_bbs) && same_field(a.from, b.from) &&
         a.text_len == b.text_len &&
         std::string(a.text, a.text_len) == std::string(b.text, b.text_len) &&
         a.text_pairs == b.text_pairs;
}

// Whether a subject holds a signature, byte by byte.
bool holds_signature(const std::string& text) {
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned pair = (static_cast<unsigned char>(text[i - 1]) & ~0x20u) |
                          (static_cast<unsigned char>(text[i]) & ~0x20u) << 8;
    for (size_t s = 0; s < signature_count(); ++s) {
      if (signature_at(s) == pair) return true;
    }
  }
  return false;
}

// The prefilter on one piece, against the walk over the whole table (the
// rules that match, in file order).
void check_prefilter(const std::string& piece, const ListEntry& entry,
                     const std::vector<size_t>& walked) {
  ListEntry looked;
  RuleSet candidates;
  if (!take_entry_unless_ruled_out(piece.data(), piece.size(), &looked, &candidates)) {
    if (!walked.empty()) {
      std::fprintf(stderr, "the prefilter rules out a line a rule selects\n");
      std::abort();
    }
  } else if (!same_entry(entry, looked)) {
    std::abort();
  } else {
    for (const size_t i : walked) {
      if (((candidates.words[i / 64] >> (i % 64)) & 1) == 0) {
        std::fprintf(stderr, "a rule that matches is no candidate\n");
        std::abort();
      }
    }
  }
  // The subject where it stands in the piece: the columns before it are read.
  const size_t content = piece.size() - (!piece.empty() && piece.back() == '\n');
  if (content < 47) return;
  const std::string subject = piece.substr(47, content - 47);
  const bool holds = holds_signature(subject);
  if (subject_holds_signature(piece.data() + 47, subject.size()) != holds ||
      subject_holds_signature_by_words(piece.data() + 47, subject.size()) != holds) {
    std::fprintf(stderr, "the look for a signature disagrees on \"%s\"\n", subject.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_directory();
  const std::vector<std::string> parts = split_station(data, size, 2);
  write_whole_file("rules.rul", parts[0]);

  Refusals refusals;
  const LoadObserver observer{note_refusal, note_loaded, &refusals};
  if (load_rules("rules.rul", &observer).result != LoadResult::kLoaded) std::abort();
  const model::ModelRules expected = model::load(parts[0]);
  if (rule_count() != expected.rules.size() || refusals.seen != expected.refused) std::abort();
  if (rules_read_as_utf16() != model::reads_as_utf16(parts[0])) std::abort();
  // A rule file of UTF-16 is told line by line as it is read, then emptied.
  if (!rules_read_as_utf16() && refusals.loaded.size() != rule_count()) std::abort();
  for (size_t i = 0; i < rule_count(); ++i) {
    if (rule_at(i).line_number != expected.rules[i].line_number) std::abort();
    if (refusals.loaded[i] != i) std::abort();  // each rule told once, in table order
  }

  for (const model::TextLine& line : model::split_lines(model::dos_text(parts[1]))) {
    const std::string piece = model::first_piece(line);
    ListEntry entry;
    take_entry(piece.data(), piece.size(), &entry);
    const model::ModelEntry expected_entry = model::entry_of(piece);
    std::vector<size_t> walked;
    for (size_t i = 0; i < rule_count(); ++i) {
      const bool matches = rule_matches(rule_at(i), entry);
      if (matches) walked.push_back(i);
      if (matches != model::rule_selects(expected.rules[i].items, expected_entry)) {
        std::fprintf(stderr, "rule on line %zu disagrees on \"%s\"\n",
                     expected.rules[i].line_number, line.content.c_str());
        std::abort();
      }
    }
    std::vector<size_t> indexed;
    RuleSet candidates;
    rules_to_try(entry, &candidates);
    for (size_t i = next_matching_rule(entry, &candidates); i < rule_count();
         i = next_matching_rule(entry, &candidates)) {
      indexed.push_back(i);
    }
    if (indexed != walked) {
      std::fprintf(stderr, "the index disagrees with the walk on \"%s\"\n", line.content.c_str());
      std::abort();
    }
    check_prefilter(piece, entry, walked);
  }
  return 0;
}
