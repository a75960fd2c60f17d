#include "explain/explain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "filter/list_filter.h"
#include "msgpick_settings.h"
#include "platform/platform.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "run/list_check.h"   // the refusals, decided as a run of msgpick decides them
#include "run/run_control.h"  // the sysop's callsign, found as a notice finds it
#include "text/text_ops.h"

namespace {

constexpr const char* kUsage =
    "usage: msgpick-explain [-a] [--tsv | --fields] RULES LIST\n"
    "\n"
    "Shows what msgpick would mark in LIST with the rules of RULES and the\n"
    "reject list msgpick.rej of this directory, and why. Changes no file.\n"
    "\n"
    "  -a             show every line of the list, not only those a rule selects\n"
    "      --tsv      show the lines as tab-separated fields, for scripts; no summary\n"
    "      --fields   show under each line the columns msgpick took its fields from\n"
    "  -h, --help     show this help\n"
    "      --version  show the version of msgpick-explain and msgpick\n";

constexpr size_t kRefusalsKept = 64;  // shown one by one; the rest only counted
constexpr size_t kWarningsKept = 64;
constexpr size_t kRejectRowsKept = 256;  // reject lines given a row of their own
constexpr size_t kNoteMax = 512;
// What stands before the list line in a report line: "%7zu  %-20s  %-10s  %-11s  ".
constexpr size_t kReportIndent = 7 + 2 + 20 + 2 + 10 + 2 + 11 + 2;
// The subject's columns: from column 47 to the last of a piece of kLineMax
// characters (columns count from 0).
constexpr size_t kSubjectFirst = kTextColumn;
constexpr size_t kSubjectWidth = kLineMax - kSubjectFirst;

struct Refusal {
  size_t line_number;
  char why[kNoteMax];  // what is wrong with the line, for a sysop
};

// One line of the reject list, and the marks it took back.
struct RejectRow {
  size_t line_number;
  char written[kLineMax];  // as read, its line end left off
  size_t written_len;
  size_t excepted;
};

// What one rule did over the whole list.
struct RuleTally {
  char written[kLineMax];  // the rule line as read, its line end left off
  size_t written_len;
  size_t selected;  // eligible lines it matched
  size_t excepted;  // of those, the lines the reject list excepted
  size_t alone;     // of those, the lines no other rule matched
};

// A rule's word without "*", by the key of the fields it equals (Field::key).
struct PlainWord {
  uint64_t key;
  size_t rule_index;
  size_t word;  // 0 to 2: first, second, third
};

// What the report has gathered so far.
struct Report {
  bool every_line;
  bool fields;         // each reported line's fields under a ruler
  bool tab_separated;  // the lines for scripts: each piece as it is, never marked as cut
  bool rules_nul;      // a NUL byte seen in the rule file
  // The printer of one decided line: the text report's, or the TSV one's.
  void (*print_decision)(const Report& report, const char* decision, const char* piece, size_t len,
                         char first_before);
  size_t shifted;         // eligible lines whose separating columns are not blank
  size_t blank_at_to;     // eligible lines with a blank where the TO field begins
  size_t marks_first;     // lines with "R" or "*" in column 0
  size_t marks_moved;     // lines with a blank in column 0 and "R" or "*" in column 1
  LineShapes rule_lines;  // the rule file's lines, as msgpick counts them
  size_t line_number;
  // The line being decided: the rules (table indexes) that selected it, and
  // whether (and by which line) the reject list excepted it.
  size_t matched[kRuleMax];
  size_t matched_count;
  bool excepted;
  size_t reject_line;
  // Totals.
  size_t lines;
  size_t exempt;
  size_t eligible;
  size_t marked;
  size_t excepted_lines;
  size_t already_marked;
  bool lone_carriage_return;  // the list holds a CR that no LF follows
  Refusal refusals[kRefusalsKept];
  size_t refusal_count;
  // For each rule's three words (first, second, third), the columns whose
  // fields a word that is a plain word (no "*") equalled: kSeenTo and so on.
  unsigned char seen[kRuleMax][3];
  PlainWord plain_words[kRuleMax * 3];  // by key: a field's key finds the words it equals
  size_t plain_word_count;
  char warnings[kWarningsKept][kNoteMax];
  size_t warning_count;
  RuleTally rules[kRuleMax];  // by table index
  const char* rule_path;
  RejectRow reject_rows[kRejectRowsKept];
  size_t reject_row_count;
  size_t reject_rows_left_out;
};

// The columns a rule's word was seen in, as bits.
constexpr unsigned char kSeenTo = 1;
constexpr unsigned char kSeenAt = 2;
constexpr unsigned char kSeenFrom = 4;

Report g_report;
TextReader g_list_reader;
TextReader g_reject_reader;
TextWriter g_discard;  // attached to no file: what the pass writes goes nowhere

// Bytes as they would show on a terminal, into `out`: control bytes and the
// backslash escaped, so that no byte of a line can end it or split a field.
void escape_into(const char* bytes, size_t len, char* out, size_t size) {
  size_t used = 0;
  for (size_t i = 0; i < len && used + 5 < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out[used++] = '\\';
      out[used++] = '\\';
    } else if (c < 32 || c == 127) {
      used += size_t(std::snprintf(out + used, size - used, "\\x%02X", c));
    } else {
      out[used++] = static_cast<char>(c);
    }
  }
  out[used] = '\0';
}

bool has_high_bytes(const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 128) return true;
  }
  return false;
}

// Why a rule or reject line is refused, in words: which item, as written,
// how long it is in bytes and the width it must fit.
void describe_line_refusal(RefusalReason reason, const char* line, size_t len, char* out,
                           size_t size) {
  if (reason == RefusalReason::kLineTooLong) {
    std::snprintf(out, size, "longer than %zu characters before its line end", kLineMax - 1);
    return;
  }
  if (reason == RefusalReason::kTableFull) {
    std::snprintf(out, size, "beyond the %zu rules the table holds", kRuleMax);
    return;
  }
  RuleItems items;
  split_rule_line(line, len, &items);
  const Word* item = &items.text;
  const char* which = "text";
  size_t width = kTextMax;
  const Word* words[] = {&items.first, &items.second, &items.third};
  const char* names[] = {"first word", "second word", "third word"};
  for (size_t i = 0; i < 3; ++i) {
    if (words[i]->len > kWordMax) {
      item = words[i];
      which = names[i];
      width = kWordMax;
      break;
    }
  }
  char written[kLineMax * 4 + 1];
  escape_into(line + item->start, item->len, written, sizeof written);
  std::snprintf(out, size, "the %s, \"%s\", is %zu bytes; %s holds at most %zu%s", which, written,
                item->len, width == kWordMax ? "a word" : "the text", width,
                has_high_bytes(line + item->start, item->len)
                    ? " (a letter beyond a to z takes two bytes or more in UTF-8)"
                    : "");
}

void add_warning(Report* report, const char* format, const char* file, size_t line_number,
                 const char* what) {
  if (report->warning_count < kWarningsKept) {
    char* out = report->warnings[report->warning_count];
    const int n = std::snprintf(out, kNoteMax, "%s line %zu: ", file, line_number);
    // A note too long for its place is cut there, on purpose.
    if (n > 0 && size_t(n) < kNoteMax &&
        std::snprintf(out + n, kNoteMax - size_t(n), format, what) < 0) {
      out[n] = '\0';
    }
  }
  ++report->warning_count;
}

// The slips that a rule line and a reject line share, whether it loads or
// is refused: a "#" that is not in the first column, an "@" before the
// @BBS word, and bytes of a file saved as UTF-16 (`*nul_seen`: already said).
void check_line_slips(Report* report, const char* file, const char* line_kind, size_t line_number,
                      const char* line, size_t len, bool* nul_seen) {
  if (!*nul_seen && std::memchr(line, '\0', len) != nullptr) {
    *nul_seen = true;
    add_warning(report,
                "it holds NUL bytes: the file is saved as UTF-16 (Unicode), which msgpick does "
                "not read; save it as UTF-8 or ANSI (in Notepad: Save as, Encoding)%s",
                file, line_number, "");
  }
  RuleItems items;
  split_rule_line(line, len, &items);
  if (items.first.start > 0 && items.first.len > 0 && line[items.first.start] == kCommentMark) {
    add_warning(report,
                "the \"#\" is not in the first column, so the line is no comment: msgpick reads "
                "it as %s",
                file, line_number, line_kind);
  }
  if (items.third.len > 1 && line[items.third.start] == '@') {
    char written[kLineMax * 4 + 1];
    escape_into(line + items.third.start, items.third.len, written, sizeof written);
    add_warning(report,
                "the third word, \"%s\", begins with \"@\", which the @BBS column never holds: "
                "leave the \"@\" out",
                file, line_number, written);
  }
}

// The likely slips in a rule line that still loads.
void check_rule_line(Report* report, size_t line_number, const char* line, size_t len) {
  RuleItems items;
  split_rule_line(line, len, &items);
  const char* file = report->rule_path;
  check_line_slips(report, file, "a rule", line_number, line, len, &report->rules_nul);
  if (items.first.len == 0) {
    add_warning(report,
                "a blank line is a rule of four empty patterns%s: it marks every line whose "
                "TO, FROM and @BBS columns are empty",
                file, line_number, "");
    return;
  }
  if (items.third.len == 0) {
    const bool one = items.second.len == 0;
    add_warning(report,
                one ? "only one word: the patterns for the %s columns are empty, and pass only "
                      "a line whose columns there are empty"
                    : "only two words: the pattern for the %s column is empty, and passes only "
                      "a line whose column there is empty",
                file, line_number, one ? "FROM and @BBS" : "@BBS");
  }
  const char* text = line + items.text.start;
  bool comment = items.text.len > 0 && text[0] == '#';
  for (size_t i = 1; i < items.text.len && !comment; ++i) {
    comment = text[i] == '#' && is_white_space(text[i - 1]);
  }
  const bool blank_last =
      items.text.len > 0 && text[0] != kWildcard && is_white_space(text[items.text.len - 1]);
  const char* const text_slips[] = {
      comment ? "the text \"%s\" holds a \"#\": msgpick takes it as part of the text, not as a "
                "comment"
              : nullptr,
      blank_last ? "the text \"%s\" ends in a blank, which is part of it: the rule matches only "
                   "a subject that holds the blank too"
                 : nullptr,
  };
  for (const char* slip : text_slips) {
    if (slip == nullptr) continue;
    char written[kLineMax * 4 + 1];
    escape_into(text, items.text.len, written, sizeof written);
    add_warning(report, slip, file, line_number, written);
  }
  if (items.text.len > kSubjectWidth && text[0] != kWildcard) {
    char size[96];
    std::snprintf(size, sizeof size,
                  "%zu bytes; the subject holds at most %zu (columns %zu to %zu)", items.text.len,
                  kSubjectWidth, kSubjectFirst, kLineMax - 1);
    add_warning(report, "the text is %s, so the rule can never match", file, line_number, size);
  }
}

void note_refusal(void* context, size_t line_number, RefusalReason reason, const char* line,
                  size_t len) {
  Report* report = static_cast<Report*>(context);
  if (report->refusal_count < kRefusalsKept) {
    Refusal* refusal = &report->refusals[report->refusal_count];
    refusal->line_number = line_number;
    describe_line_refusal(reason, line, len, refusal->why, sizeof refusal->why);
  }
  ++report->refusal_count;
  count_line_shape(line, len, &report->rule_lines);
  if (reason != RefusalReason::kTableFull) {
    check_line_slips(report, report->rule_path, "a rule", line_number, line, len,
                     &report->rules_nul);
  }
}

void note_rule(void* context, size_t rule_index, const char* line, size_t len) {
  Report* report = static_cast<Report*>(context);
  RuleTally* tally = &report->rules[rule_index];
  const size_t kept = ends_line(line, len) ? len - 1 : len;
  std::memcpy(tally->written, line, kept);
  tally->written_len = kept;
  count_line_shape(line, len, &report->rule_lines);
  check_rule_line(report, rule_at(rule_index).line_number, line, len);
}

// True when the list holds a CR byte that no line feed follows, before its
// first Ctrl-Z: msgpick drops it, and the line it ended runs into the next.
bool has_lone_carriage_return(const char* list_path) {
  const FileHandle list = open_regular_for_reading(list_path, nullptr, /*follow_final_link=*/false);
  static char block[kTextBufferSize];
  bool after_cr = false;
  bool lone = false;
  size_t got = 0;
  while (!lone && read_bytes(list, block, sizeof block, &got) == ReadResult::kData) {
    for (size_t i = 0; i < got && !lone; ++i) {
      if (block[i] == kCtrlZ) {
        got = 0;
        break;
      }
      lone = after_cr && block[i] != '\n' && block[i] != '\r';
      after_cr = block[i] == '\r';
    }
    if (got == 0) break;
  }
  close_file(list);
  return lone || after_cr;  // the text ends right after a CR
}

// Reads the reject list for its own table and its likely slips, as msgpick
// reads it: comment lines skipped, overlong and too-long lines refused.
void read_reject_lines(Report* report) {
  TextReader* reader = &g_reject_reader;
  attach_text_reader(reader, open_regular_for_reading(kRejectName));
  if (reader->file.fd == kNoFile) return;
  skip_byte_order_mark(reader);
  char line[kLineMax];
  size_t number = 0;
  char why[kNoteMax];
  char written[kLineMax * 4 + 1];
  bool nul_seen = false;
  while (const size_t len = read_text_line(reader, line)) {
    ++number;
    const bool overlong = is_overlong_piece(line, len);
    if (overlong) skip_rest_of_line(reader);
    if (line[0] == kCommentMark) continue;
    check_line_slips(report, kRejectName, "a reject line", number, line, len, &nul_seen);
    RuleItems items;
    const bool fits = !overlong && split_rule_line(line, len, &items);
    if (!fits) {
      describe_line_refusal(overlong ? RefusalReason::kLineTooLong : RefusalReason::kItemTooLong,
                            line, len, why, sizeof why);
      add_warning(report, "refused, never used: %s", kRejectName, number, why);
      continue;
    }
    if (report->reject_row_count < kRejectRowsKept) {
      RejectRow* row = &report->reject_rows[report->reject_row_count++];
      row->line_number = number;
      row->written_len = ends_line(line, len) ? len - 1 : len;
      std::memcpy(row->written, line, row->written_len);
      row->excepted = 0;
    } else {
      ++report->reject_rows_left_out;
    }
    const Word* words[] = {&items.first, &items.second, &items.third};
    for (const Word* word : words) {
      const char* star = word->len > 1 ? static_cast<const char*>(std::memchr(
                                             line + word->start + 1, kWildcard, word->len - 1))
                                       : nullptr;
      if (star == nullptr) continue;
      escape_into(line + word->start, word->len, written, sizeof written);
      add_warning(report,
                  "the \"*\" in \"%s\" is literal in the reject list: it excepts only a field "
                  "that holds those very characters (only a first \"*\" passes anything)",
                  kRejectName, number, written);
    }
    if (items.third.len == 0 && items.first.len > 0) {
      add_warning(report,
                  "%s: a missing word compares as an empty column, which must be empty in the "
                  "list line too, and a missing text is found in every subject",
                  kRejectName, number, items.second.len == 0 ? "only one item" : "only two items");
    }
  }
  close_text_reader(reader);
}

void note_match(void* context, size_t rule_index, bool excepted, size_t reject_line) {
  Report* report = static_cast<Report*>(context);
  report->matched[report->matched_count++] = rule_index;
  report->excepted = excepted;
  report->reject_line = reject_line;
  ++report->rules[rule_index].selected;
  if (excepted) ++report->rules[rule_index].excepted;
}

// Bytes as they would show on a terminal: control bytes and the backslash
// escaped, so that no byte of a line can end it or split a field.
void print_escaped(const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      std::fputs("\\\\", stdout);
    } else if (c < 32 || c == 127) {
      std::printf("\\x%02X", c);
    } else {
      std::putchar(c);
    }
  }
}

// The piece as the list holds it (with the first character it had before the
// pass), escaped, the line end left off.
void print_piece(const char* piece, size_t len, char first_before, bool mark_cut) {
  const size_t shown = ends_line(piece, len) ? len - 1 : len;
  if (shown > 0) {
    print_escaped(&first_before, 1);
    print_escaped(piece + 1, shown - 1);
  }
  // Decided by its start; for scripts the piece stays as it is.
  if (mark_cut && is_overlong_piece(piece, len)) std::fputs("...", stdout);
}

// The columns of a list line, counted from 0, as a ruler over the pieces.
void print_ruler() {
  std::printf("%*s|           1         2         3         4         5         6         7\n",
              int(kReportIndent), "");
  std::printf("%*s| %s\n", int(kReportIndent), "",
              "01234567890123456789012345678901234567890123456789012345678901234567890123456789");
}

// The fields msgpick took from a line, each under its columns.
void print_fields(const char* piece, size_t len) {
  ListEntry entry;
  take_entry(piece, len, &entry);
  char field[kWordMax * 4 + 1];
  char text[kTextMax * 4 + 1];
  std::printf("%*s| ", int(kReportIndent), "");
  for (size_t column = 0; column < kTextColumn; ++column) {
    std::putchar(
        column == kFieldAColumn || column == kFieldBColumn || column == kFieldCColumn ? '^' : ' ');
  }
  std::puts("^");
  escape_into(entry.field_a.bytes, entry.field_a.len, field, sizeof field);
  std::printf("%*s|   TO (19-24) \"%s\"", int(kReportIndent), "", field);
  escape_into(entry.field_c.bytes, entry.field_c.len, field, sizeof field);
  std::printf("  FROM (33-38) \"%s\"", field);
  escape_into(entry.field_b.bytes, entry.field_b.len, field, sizeof field);
  std::printf("  @BBS (26-31) \"%s\"", field);
  escape_into(entry.text, entry.text_len, text, sizeof text);
  std::printf("  subject (47-) \"%s\"\n", text);
}

// The rule lines that selected the line, as "3,7", or `none`.
const char* matched_rules(const Report& report, const char* none) {
  static char rules[kRuleMax * 8];
  size_t used = 0;
  std::snprintf(rules, sizeof rules, "%s", none);
  for (size_t i = 0; i < report.matched_count; ++i) {
    const int n = std::snprintf(rules + used, sizeof rules - used, i == 0 ? "%zu" : ",%zu",
                                rule_at(report.matched[i]).line_number);
    if (n > 0) used += size_t(n);
  }
  return rules;
}

// The report for people: aligned columns, "-" for none, and the fields
// under a ruler when asked.
void print_decision_text(const Report& report, const char* decision, const char* piece, size_t len,
                         char first_before) {
  char reject[24];
  std::snprintf(reject, sizeof reject, "%s", "-");
  if (report.excepted) std::snprintf(reject, sizeof reject, "%zu", report.reject_line);
  std::printf("%7zu  %-20s  rule %-5s  reject %-4s  | ", report.line_number, decision,
              matched_rules(report, "-"), reject);
  print_piece(piece, len, first_before, /*mark_cut=*/true);
  std::putchar('\n');
  if (report.fields) print_fields(piece, len);
}

// The fields for scripts: tab-separated, empty for none.
void print_decision_tsv(const Report& report, const char* decision, const char* piece, size_t len,
                        char first_before) {
  char reject[24] = "";
  if (report.excepted) std::snprintf(reject, sizeof reject, "%zu", report.reject_line);
  std::printf("%zu\t%s\t%s\t%s\t", report.line_number, decision, matched_rules(report, ""), reject);
  print_piece(piece, len, first_before, /*mark_cut=*/false);
  std::putchar('\n');
}

// Which columns' fields each plain word of each rule equals, for the
// warning of a word in another field's place.
void index_plain_words(Report* report) {
  report->plain_word_count = 0;
  for (size_t i = 0; i < rule_count(); ++i) {
    const Rule& rule = rule_at(i);
    const ShortPattern* words[] = {&rule.pattern_a, &rule.pattern_c, &rule.pattern_b};
    for (size_t w = 0; w < 3; ++w) {
      if (words[w]->len == 0 || words[w]->passes_all || words[w]->is_prefix) continue;
      // A plain word passes exactly the fields whose key is its `want`.
      report->plain_words[report->plain_word_count++] = PlainWord{words[w]->want, i, w};
    }
  }
  std::sort(report->plain_words, report->plain_words + report->plain_word_count,
            [](const PlainWord& a, const PlainWord& b) { return a.key < b.key; });
}

void note_words_seen(Report* report, const char* piece, size_t len) {
  ListEntry entry;
  take_entry(piece, len, &entry);
  const Field* fields[] = {&entry.field_a, &entry.field_b, &entry.field_c};
  const unsigned char bits[] = {kSeenTo, kSeenAt, kSeenFrom};
  const PlainWord* const begin = report->plain_words;
  const PlainWord* const end = begin + report->plain_word_count;
  for (size_t f = 0; f < 3; ++f) {
    if (fields[f]->len == 0) continue;
    const PlainWord* at =
        std::lower_bound(begin, end, fields[f]->key,
                         [](const PlainWord& word, uint64_t key) { return word.key < key; });
    for (; at != end && at->key == fields[f]->key; ++at) {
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
  if (eligible && content > kFieldAColumn && piece[kFieldAColumn] == ' ') ++report->blank_at_to;
  if (first_before == kExemptMark || first_before == kMark) ++report->marks_first;
  if (content > 1 && first_before == ' ' && (piece[1] == kExemptMark || piece[1] == kMark)) {
    ++report->marks_moved;
  }
}

void note_line(void* context, const char* piece, size_t len, bool eligible, char first_before) {
  Report* report = static_cast<Report*>(context);
  ++report->line_number;
  ++report->lines;
  note_shift_signs(report, piece, len, eligible, first_before);
  if (eligible) note_words_seen(report, piece, len);
  const char* decision = "left as it is";
  if (!eligible) {
    ++report->exempt;
  } else {
    ++report->eligible;
    // The list's columns: blanks between the fields (25, 32) and before
    // the first (18). A line that reaches the text without them is shifted.
    const size_t content = ends_line(piece, len) ? len - 1 : len;
    if (content > kTextColumn &&
        (piece[kFieldAColumn - 1] != ' ' || piece[kFieldBColumn - 1] != ' ' ||
         piece[kFieldCColumn - 1] != ' ')) {
      ++report->shifted;
    }
    if (report->matched_count > 0) {
      if (report->excepted) {
        decision = "matched but excepted";
        ++report->excepted_lines;
        for (size_t i = 0; i < report->reject_row_count; ++i) {
          if (report->reject_rows[i].line_number == report->reject_line) {
            ++report->reject_rows[i].excepted;
          }
        }
      } else if (first_before == kMark) {
        decision = "already marked";
        ++report->already_marked;
      } else {
        decision = "marked";
        ++report->marked;
        // Removing the only rule that marks a line leaves that line unmarked.
        if (report->matched_count == 1) ++report->rules[report->matched[0]].alone;
      }
    }
  }
  if (report->matched_count > 0 || report->every_line) {
    report->print_decision(*report, decision, piece, len, first_before);
  }
  report->matched_count = 0;
  report->excepted = false;
  report->reject_line = 0;
}

// A rule's plain word that the list never holds in the column it is
// compared with, but does in another: the words written in the columns'
// order (TO, @BBS, FROM) rather than the rule's (TO, FROM, @BBS).
void warn_of_words_out_of_place(Report* report) {
  static const char* const kWhich[] = {"first", "second", "third"};
  static const char* const kColumns[] = {"TO column (19-24)", "FROM column (33-38)",
                                         "@BBS column (26-31)"};
  static const unsigned char kOwn[] = {kSeenTo, kSeenFrom, kSeenAt};
  char written[kLineMax * 4 + 1];
  char what[kNoteMax];
  for (size_t i = 0; i < rule_count(); ++i) {
    const RuleTally& tally = report->rules[i];
    RuleItems items;
    split_rule_line(tally.written, tally.written_len, &items);
    const Word* words[] = {&items.first, &items.second, &items.third};
    for (size_t w = 0; w < 3; ++w) {
      const unsigned char seen = report->seen[i][w];
      if (seen == 0 || (seen & kOwn[w]) != 0) continue;
      const size_t other = (seen & kOwn[0]) != 0 ? 0 : (seen & kOwn[1]) != 0 ? 1 : 2;
      escape_into(tally.written + words[w]->start, words[w]->len, written, sizeof written);
      std::snprintf(what, sizeof what,
                    "the %s word, \"%s\", is compared with the %s, but the list holds it only "
                    "in the %s: a rule's words go TO, FROM, @BBS",
                    kWhich[w], written, kColumns[w], kColumns[other]);
      add_warning(report, "%s", report->rule_path, rule_at(i).line_number, what);
    }
  }
}

void note_config_line(void* context, size_t line_number, const char* line, size_t len) {
  Report* report = static_cast<Report*>(context);
  char written[kLineMax * 4 + 1];
  escape_into(line, ends_line(line, len) ? len - 1 : len, written, sizeof written);
  char what[kNoteMax];
  if (equal_prefix_nocase(line, len, "ax my", 5, 5)) {
    std::snprintf(what, sizeof what,
                  "\"%s\" gives no callsign: its third word is missing or longer than %zu "
                  "characters",
                  written, kCallsignMax);
  } else {
    std::snprintf(what, sizeof what,
                  "\"%s\" looks like the ax my line, but is not taken: msgpick reads only a "
                  "line that begins with \"ax my\", one blank between, none before",
                  written);
  }
  add_warning(report, "%s", kConfigName, line_number, what);
}

void print_refused_lines(const Report& report) {
  const size_t kept = report.refusal_count < kRefusalsKept ? report.refusal_count : kRefusalsKept;
  std::printf("rule lines refused:   %zu\n", report.refusal_count);
  // cppcheck-suppress knownConditionTrueFalse ; the totals are filled in through the observers
  for (size_t i = 0; i < kept; ++i) {
    std::printf("  line %zu: %s\n", report.refusals[i].line_number, report.refusals[i].why);
  }
  // cppcheck-suppress knownConditionTrueFalse ; the totals are filled in through the observers
  if (report.refusal_count > kept) std::printf("  and %zu more\n", report.refusal_count - kept);
}

void print_warnings(const Report& report) {
  const size_t kept = report.warning_count < kWarningsKept ? report.warning_count : kWarningsKept;
  // cppcheck-suppress knownConditionTrueFalse ; the warnings are filled in through the observers
  for (size_t i = 0; i < kept; ++i) std::printf("warning: %s\n", report.warnings[i]);
  // cppcheck-suppress knownConditionTrueFalse ; the warnings are filled in through the observers
  if (report.warning_count > kept) {
    std::printf("warning: and %zu more\n", report.warning_count - kept);
  }
}

// The station's host configuration and the callsign a notice would go to.
struct Addressee {
  bool config_found;
  char callsign[kCallsignMax + 1];
};

void print_summary(const Report& report, bool reject_list_found, const Addressee& addressee) {
  static char here[4096];
  if (!current_directory(here, sizeof here)) std::snprintf(here, sizeof here, "%s", ".");
  std::printf("\nworking directory:    %s\n", here);
  std::printf("rules loaded:         %zu\n", rule_count());
  if (reject_list_found) {
    std::printf("reject list:          %s\n", kRejectName);
  } else {
    std::printf("reject list:          none (no %s in %s: nothing is excepted)\n", kRejectName,
                here);
  }
  if (addressee.config_found) {
    std::printf("host configuration:   %s\n", kConfigName);
  } else {
    std::printf("host configuration:   none (no %s in the working directory)\n", kConfigName);
  }
  std::printf("notices go to:        %s\n", addressee.callsign);
  std::printf("lines read:           %zu\n", report.lines);
  std::printf("exempt (R or short):  %zu\n", report.exempt);
  std::printf("eligible:             %zu\n", report.eligible);
  std::printf("marked:               %zu\n", report.marked);
  std::printf("matched but excepted: %zu\n", report.excepted_lines);
  std::printf("already marked:       %zu\n", report.already_marked);
  print_refused_lines(report);
  print_warnings(report);
  if (report.eligible >= 3 && 2 * report.shifted > report.eligible) {
    std::printf(
        "warning: %zu of %zu eligible lines have no blank at column %zu, %zu or %zu, where the "
        "fields are apart: the list may be shifted (columns count from 0); --fields shows "
        "how each line was read\n",
        report.shifted, report.eligible, kFieldAColumn - 1, kFieldBColumn - 1, kFieldCColumn - 1);
  } else if (report.eligible >= 3 && 2 * report.blank_at_to > report.eligible) {
    std::printf(
        "warning: %zu of %zu eligible lines have a blank at column %zu, where the TO field "
        "begins: the list may be shifted (columns count from 0); --fields shows how each line "
        "was read\n",
        report.blank_at_to, report.eligible, kFieldAColumn);
  }
  if (report.marks_moved > report.marks_first) {
    std::printf(
        "warning: %zu lines have their \"R\" or \"*\" in column 1, where msgpick reads them "
        "only in column 0: the list may be shifted, and those lines are not exempt or marked\n",
        report.marks_moved);
  }
  if (report.lone_carriage_return) {
    std::printf(
        "warning: the list holds a CR that no line feed follows: msgpick drops every CR, so "
        "lines that end in a CR alone are one line for it\n");
  }
  // A rule that takes most of the list is more often a slip (a stray "* * *",
  // a prefix too short) than what its author meant.
  for (size_t i = 0; i < rule_count(); ++i) {
    const RuleTally& tally = report.rules[i];
    if (2 * tally.selected > report.eligible) {
      std::printf("warning: rule at line %zu selects %zu of %zu eligible lines\n",
                  rule_at(i).line_number, tally.selected, report.eligible);
    }
  }
}

// One row per rule, in file order: what it selected, what the reject list
// excepted of that, and what no other rule would have selected.
void print_rule_table(const Report& report) {
  std::printf("\n%7s  %8s  %8s  %5s  | %s\n", "rule at", "selected", "excepted", "alone", "rule");
  for (size_t i = 0; i < rule_count(); ++i) {
    const RuleTally& tally = report.rules[i];
    if (tally.selected == 0) {
      std::printf("%7zu  %-25s  | ", rule_at(i).line_number, "selects nothing");
    } else {
      std::printf("%7zu  %8zu  %8zu  %5zu  | ", rule_at(i).line_number, tally.selected,
                  tally.excepted, tally.alone);
    }
    // Blanks at the end are part of the rule's text: shown, not left invisible.
    size_t shown = tally.written_len;
    while (shown > 0 && tally.written[shown - 1] == ' ') --shown;
    print_escaped(tally.written, shown);
    for (size_t at = shown; at < tally.written_len; ++at) std::fputs("\\x20", stdout);
    std::putchar('\n');
  }
}

// One row per reject line, in file order: the marks it took back (a mark
// counts for the first reject line that matched it, as msgpick reads them).
void print_reject_table(const Report& report, bool reject_list_found) {
  if (!reject_list_found) return;
  std::printf("\n%9s  %8s  | %s\n", "reject at", "excepted", "reject line");
  for (size_t i = 0; i < report.reject_row_count; ++i) {
    const RejectRow& row = report.reject_rows[i];
    if (row.excepted == 0) {
      std::printf("%9zu  %8s  | ", row.line_number, "nothing");
    } else {
      std::printf("%9zu  %8zu  | ", row.line_number, row.excepted);
    }
    print_escaped(row.written, row.written_len);
    std::putchar('\n');
  }
  if (report.reject_rows_left_out > 0) {
    std::printf("  and %zu more reject lines\n", report.reject_rows_left_out);
  }
}

int fail(const char* name, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "msgpick-explain: %s: %s\n", *name == '\0' ? "\"\"" : name, reason);
  return kExplainFailed;
}

// What msgpick would refuse to work on: said on standard error, with what
// to do about it; nothing is reported as marked.
int refuse(const char* what, const char* advice) {
  std::fflush(stdout);
  std::fprintf(stderr, "msgpick-explain: %s; msgpick would leave every file as it is%s%s\n", what,
               *advice != '\0' ? "; " : "", advice);
  return kExplainRefused;
}

// What the command line asks for.
struct ExplainOptions {
  const char* rule_path;
  const char* list_path;
  bool every_line;
  bool tab_separated;
  bool fields;
};

enum class Parsed { kRun, kDone, kFailed };

// Reads the command line; -h and --version are answered here.
Parsed parse_arguments(int argc, char** argv, ExplainOptions* options) {
  const char* paths[2] = {nullptr, nullptr};
  size_t path_count = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && std::strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (!options_done && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)) {
      std::fputs(kUsage, stdout);
      return Parsed::kDone;
    } else if (!options_done && std::strcmp(arg, "--version") == 0) {
      std::printf("msgpick-explain (msgpick) %s\n", kPackageVersion);
      return Parsed::kDone;
    } else if (!options_done && std::strcmp(arg, "-a") == 0) {
      options->every_line = true;
    } else if (!options_done && std::strcmp(arg, "--tsv") == 0) {
      options->tab_separated = true;
    } else if (!options_done && std::strcmp(arg, "--fields") == 0) {
      options->fields = true;
    } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "msgpick-explain: unknown option %s\n%s", arg, kUsage);
      return Parsed::kFailed;
    } else if (path_count < 2) {
      paths[path_count++] = arg;
    } else {
      path_count = 3;
    }
  }
  if (path_count != 2) {
    std::fputs(kUsage, stderr);
    return Parsed::kFailed;
  }
  if (options->tab_separated && options->fields) {
    std::fprintf(stderr, "msgpick-explain: --tsv and --fields do not go together\n%s", kUsage);
    return Parsed::kFailed;
  }
  options->rule_path = paths[0];
  options->list_path = paths[1];
  return Parsed::kRun;
}

int explain(const ExplainOptions& options) {
  const char* rule_path = options.rule_path;
  const char* list_path = options.list_path;
  const bool tab_separated = options.tab_separated;

  Report* report = &g_report;
  report->every_line = options.every_line;
  report->print_decision = tab_separated ? print_decision_tsv : print_decision_text;
  report->fields = options.fields;
  report->tab_separated = tab_separated;
  report->rule_path = rule_path;
  const LoadObserver load_observer{note_refusal, note_rule, report};
  if (load_rules(rule_path, &load_observer) == LoadResult::kCannotOpen) {
    return fail(rule_path, last_failure_reason());
  }
  // msgpick's own refusals, decided as msgpick decides them.
  const ListCheck check = check_run(rule_path, report->rule_lines, list_path);
  if (check.refusal == ListRefusal::kCannotOpen) return fail(list_path, check.reason);
  if (check.refusal != ListRefusal::kNone) {
    if (check.refusal == ListRefusal::kNoRule && !tab_separated) {
      print_refused_lines(*report);
      print_warnings(*report);
    }
    static char what[8192];  // room for a long path
    describe_run_refusal(check, rule_path, list_path, what, sizeof what);
    return refuse(what, refusal_advice(check));
  }
  const FileHandle list = open_regular_for_reading(list_path, nullptr, /*follow_final_link=*/false);
  if (list.fd == kNoFile) return fail(list_path, last_failure_reason());
  const RejectListState reject_state = reject_list_state();
  if (reject_state == RejectListState::kUnreadable) {
    const char* reason = last_failure_reason();
    close_file(list);
    return fail(kRejectName, reason);
  }
  const bool reject_list_found = reject_state == RejectListState::kPresent;
  read_reject_lines(report);

  attach_text_reader(&g_list_reader, list);
  attach_text_writer(&g_discard, FileHandle{kNoFile});
  const FilterObserver filter_observer{note_match, note_line, report};
  index_plain_words(report);
  if (tab_separated) {
    std::fputs("line\tdecision\trules\treject\tlist line\n", stdout);
  } else {
    std::printf("%7s  %-20s  %-10s  %-11s  | %s\n", "line", "decision", "rule", "reject",
                "list line");
    if (report->fields) print_ruler();
  }
  const bool rejects_read = filter_lines(&g_list_reader, &g_discard, &filter_observer);
  const bool list_read = !g_list_reader.failed;
  const char* reason = last_failure_reason();
  close_text_reader(&g_list_reader);
  finish_text_writer(&g_discard, /*sync=*/false);
  if (!rejects_read) return fail(kRejectName, reason);
  if (!list_read) return fail(list_path, reason);
  report->lone_carriage_return = has_lone_carriage_return(list_path);
  if (!tab_separated) {
    warn_of_words_out_of_place(report);
    Addressee addressee{};
    const ConfigObserver config_observer{note_config_line, report};
    addressee.config_found = find_sysop_callsign(addressee.callsign, &config_observer);
    print_summary(*report, reject_list_found, addressee);
    print_rule_table(*report);
    print_reject_table(*report, reject_list_found);
  }
  std::fflush(stdout);
  return std::ferror(stdout) != 0 ? kExplainFailed : kExplainDone;
}

}  // namespace

int run_explain(int argc, char** argv) {
  ExplainOptions options{};
  switch (parse_arguments(argc, argv, &options)) {
    case Parsed::kRun:
      return explain(options);
    case Parsed::kDone:
      return kExplainDone;
    case Parsed::kFailed:
      break;
  }
  return kExplainFailed;
}
