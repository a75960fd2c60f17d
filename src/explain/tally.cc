/*
 * Turns what the filter pass tells about each line into counts in one shared Report. The plain
 * words are indexed once after the rules load; then each list line gets a tally_match per matching
 * rule, one tally_line, and a clear_line. tally_line takes its decision from the matches already
 * stored in the report, so the matches must come first and be cleared before the next line.
 */
#include "explain/tally.h"

#include <algorithm>
#include <cstring>

#include "filter/list_filter.h"
#include "text/text.h"

namespace {

void note_words_seen(Report* report, const char* piece, size_t len) {
  ListEntry entry;
  take_entry(piece, len, &entry);
  const Field* fields[] = {&entry.to, &entry.at_bbs, &entry.from};
  const unsigned char bits[] = {kSeenTo, kSeenAt, kSeenFrom};
  const PlainWord* const begin = report->plain_words;
  const PlainWord* const end = begin + report->plain_word_count;
  for (size_t f = 0; f < 3; ++f) {
    // Empty words are never indexed, so an empty field has nothing to find.
    if (fields[f]->len == 0) continue;
    // Several rules may share a word: the search lands on the first entry with the field's key,
    // and the loop walks the run of equal keys.
    const PlainWord* at =
        std::lower_bound(begin, end, fields[f]->key,
                         [](const PlainWord& word, uint64_t key) { return word.key < key; });
    for (; at != end && at->key == fields[f]->key; ++at) {
      // The word's place and the field's column are kept apart: a word that equalled a TO field on
      // one line and a FROM field on another holds 1 | 4 = 5.
      report->seen[at->rule_index][at->word] |= bits[f];
    }
  }
}

// The signs of a list shifted by a column to the right that the blanks
// between the fields do not show: the TO field's first column blank, and
// the "R" and "*" one column in.
void note_shift_signs(Report* report, const char* piece, size_t len, bool eligible,
                      char first_before) {
  const size_t content = ends_line(piece, len) ? len - 1 : len;
  if (eligible && content > kToColumn && piece[kToColumn] == ' ') ++report->blank_at_to;
  if (first_before == kExemptMark || first_before == kMark) ++report->marks_first;
  // The pass may already have changed column 0, hence `first_before`; column 1 it leaves alone, so
  // the piece itself is read.
  if (content > 1 && first_before == ' ' && (piece[1] == kExemptMark || piece[1] == kMark)) {
    ++report->marks_moved;
  }
}

// An eligible line's decision, counted.
const char* decide_eligible(Report* report, const char* piece, size_t len, char first_before) {
  ++report->eligible;
  // The list's columns: blanks between the fields (25, 32) and before
  // the first (18). A line that reaches the text without them is shifted.
  const size_t content = ends_line(piece, len) ? len - 1 : len;
  if (content > kTextColumn && (piece[kToColumn - 1] != ' ' || piece[kAtBbsColumn - 1] != ' ' ||
                                piece[kFromColumn - 1] != ' ')) {
    ++report->shifted;
  }
  if (report->matched_count == 0) return "left as it is";
  // Tested before the old mark, so an excepted line that already began with "*" counts as
  // excepted.
  if (report->excepted) {
    ++report->excepted_lines;
    // A reject line past kRejectRowsKept has no row, so the rows can add up to less than
    // excepted_lines.
    for (size_t i = 0; i < report->reject_row_count; ++i) {
      if (report->reject_rows[i].line_number == report->reject_line) {
        ++report->reject_rows[i].excepted;
      }
    }
    return "matched but excepted";
  }
  if (first_before == kMark) {
    ++report->already_marked;
    return "already marked";
  }
  ++report->marked;
  // Removing the only rule that marks a line leaves that line unmarked.
  if (report->matched_count == 1) ++report->rules[report->matched[0]].alone;
  return "marked";
}

}  // namespace

void tally_rule(Report* report, size_t rule_index, const char* line, size_t len) {
  RuleTally* tally = &report->rules[rule_index];
  // The copy gets no terminating NUL; written_len alone bounds it, and `len` may not exceed
  // kLineMax.
  const size_t kept = ends_line(line, len) ? len - 1 : len;
  std::memcpy(tally->written, line, kept);
  tally->written_len = kept;
}

void tally_reject_row(Report* report, size_t line_number, const char* line, size_t len) {
  if (report->reject_row_count < kRejectRowsKept) {
    RejectRow* row = &report->reject_rows[report->reject_row_count++];
    row->line_number = line_number;
    row->written_len = ends_line(line, len) ? len - 1 : len;
    std::memcpy(row->written, line, row->written_len);
    row->excepted = 0;
  } else {
    ++report->reject_rows_left_out;
  }
}

void index_plain_words(Report* report) {
  report->plain_word_count = 0;
  for (size_t i = 0; i < rule_count(); ++i) {
    const Rule& rule = rule_at(i);
    const ShortPattern* words[] = {&rule.to_pattern, &rule.from_pattern, &rule.at_bbs_pattern};
    for (size_t w = 0; w < 3; ++w) {
      // Only a word with a single exact key can be looked up.
      if (words[w]->len == 0 || words[w]->passes_all || words[w]->is_prefix) continue;
      // A plain word passes exactly the fields whose key is its `want`.
      report->plain_words[report->plain_word_count++] = PlainWord{words[w]->want, i, w};
    }
  }
  // The binary search in note_words_seen relies on this order.
  std::sort(report->plain_words, report->plain_words + report->plain_word_count,
            [](const PlainWord& a, const PlainWord& b) { return a.key < b.key; });
}

void tally_match(Report* report, size_t rule_index, bool excepted, size_t reject_line) {
  report->matched[report->matched_count++] = rule_index;
  report->excepted = excepted;
  report->reject_line = reject_line;
  // Counted per rule, not per line: a line three rules match adds one to each of the three.
  ++report->rules[rule_index].selected;
  if (excepted) ++report->rules[rule_index].excepted;
}

const char* tally_line(Report* report, const char* piece, size_t len, bool eligible,
                       char first_before) {
  ++report->line_number;
  ++report->lines;
  note_shift_signs(report, piece, len, eligible, first_before);
  if (!eligible) {
    ++report->exempt;
    return "left as it is";
  }
  note_words_seen(report, piece, len);
  return decide_eligible(report, piece, len, first_before);
}

bool is_line_shown(const Report& report) { return report.matched_count > 0 || report.every_line; }

void clear_line(Report* report) {
  report->matched_count = 0;
  report->excepted = false;
  report->reject_line = 0;
}
