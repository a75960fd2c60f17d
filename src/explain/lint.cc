/*
 * Turns likely slips in the rule file, the reject list and the host's configuration into sentences
 * kept in a Report. Checks of a rule or reject line split it with split_rule_line, and every
 * warning ends up in add_note, which alone stores the words and keeps the counts. A NUL byte takes
 * two steps: the line checks note its first line in the report, and lint_file_text tells of it
 * once the file is read. warn_of_words_out_of_place and strict_warnings_in_words work from the
 * tallies of the pass over the list, so they must run after it.
 */
#include "explain/lint.h"

#include <cstdio>
#include <cstring>

#include "explain/escape.h"
#include "filter/list_filter.h"
#include "rules/reject_list.h"
#include "run/list_check.h"  // the words both programs use
#include "station/station.h"
#include "station/station_lines.h"
#include "station/station_spelling.h"
#include "station/sysop_callsign.h"  // a callsign's length
#include "text/text.h"

namespace {

// The subject's columns: from column 47 to the last of a piece of kLineMax
// characters (columns count from 0).
constexpr size_t kSubjectFirst = kTextColumn;
// The last column is kLineMax - 1, so the width is the plain difference: a piece of 80 characters
// would leave 33, columns 47 to 79.
constexpr size_t kSubjectWidth = kLineMax - kSubjectFirst;

bool has_high_bytes(const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // The cast matters where char is signed: there the byte 0xC3 reads as -61 and would pass for
    // less than 128.
    if (static_cast<unsigned char>(bytes[i]) >= 128) return true;
  }
  return false;
}

// Why a rule or reject line is refused, in words: which item, as written,
// how long it is in bytes and the width it must fit.
void describe_line_refusal(RefusalReason reason, const char* line, size_t len, char* out,
                           size_t size) {
  // These two reasons concern the whole line or the table, not one item, so they are answered
  // before the line is split.
  if (reason == RefusalReason::kLineTooLong) {
    std::snprintf(out, size, "longer than %zu characters before its line end", kLineMax - 1);
    return;
  }
  if (reason == RefusalReason::kTableFull) {
    std::snprintf(out, size, "beyond the %zu rules the table holds", kRuleMax);
    return;
  }
  // What is left is an item too wide for its place. The text is blamed by elimination: it stays
  // the answer only if all three words fit. Of several words too long, the first is named.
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
  // The refused item can be nearly as long as the line, so the room is reckoned from kLineMax and
  // not from the width it should have kept to.
  char written[escaped_room(kLineMax)];
  escape_into(line + item->start, item->len, written, sizeof written);
  // Lengths are in bytes, not letters: a word of six letters with one "é" is 7 bytes in UTF-8. The
  // hint in brackets is added only where such a byte is present, since the count would otherwise
  // puzzle whoever counts letters.
  std::snprintf(out, size, "the %s, \"%s\", is %zu bytes; %s holds at most %zu%s", which, written,
                item->len, width == kWordMax ? "a word" : "the text", width,
                has_high_bytes(line + item->start, item->len)
                    ? " (a letter beyond a to z takes two bytes or more in UTF-8)"
                    : "");
}

// A warning of `file`, at a line of it (or of the whole file, for line 0),
// or of the station (no file).
void add_note(Report* report, bool strict, const char* format, const char* file, size_t line_number,
              const char* what) {
  // Counted before the test for room, so --strict still fails on a warning whose words are no
  // longer kept.
  if (strict) ++report->strict_warnings;
  if (report->warning_count < kWarningsKept) {
    char* out = report->warnings[report->warning_count];
    int n = 0;
    if (file != nullptr) {
      // snprintf answers the length it wanted, which can be more than kNoteMax; n must be tested
      // against the room before it serves as an offset into the note.
      n = line_number == 0 ? std::snprintf(out, kNoteMax, "%s: ", file)
                           : std::snprintf(out, kNoteMax, "%s line %zu: ", file, line_number);
    }
    // A note too long for its place is cut there, on purpose.
    if (n >= 0 && size_t(n) < kNoteMax &&
        std::snprintf(out + n, kNoteMax - size_t(n), format, what) < 0) {
      // If the second part fails to format, the note is ended after its "FILE line N: " and holds
      // nothing half written.
      out[n] = '\0';
    }
  }
  // Goes on past kWarningsKept: print_warnings takes the number of warnings it cannot show from
  // this count.
  ++report->warning_count;
}

// A harmless warning: a slip the sysop would want to know of.
void add_warning(Report* report, const char* format, const char* file, size_t line_number,
                 const char* what) {
  add_note(report, /*strict=*/false, format, file, line_number, what);
}

// The slips that a rule line and a reject line share, whether it loads or
// is refused: a "#" that is not in the first column, an "@" before the
// @BBS word; and the first line with a NUL byte is noted (`*nul_line`), to
// be told once the whole file is read (lint_file_text).
void check_line_slips(Report* report, const char* file, const char* line_kind, size_t line_number,
                      const char* line, size_t len, size_t* nul_line) {
  // Only the first such line is kept, 0 standing for none so far. The search goes by length
  // because a string function would stop at the very byte looked for.
  if (*nul_line == 0 && std::memchr(line, '\0', len) != nullptr) *nul_line = line_number;
  RuleItems items;
  split_rule_line(line, len, &items);
  // A "#" in column 0 is not warned of. In " # old" the first word starts at column 1, so the line
  // is read as a rule or reject line with "#" as its first word.
  if (items.first.start > 0 && items.first.len > 0 && line[items.first.start] == kCommentMark) {
    add_warning(report,
                "the \"#\" is not in the first column, so the line is no comment: msgpick reads "
                "it as %s",
                file, line_number, line_kind);
  }
  // A lone "@" is passed over; the advice to leave the "@" out needs something left behind it.
  if (items.third.len > 1 && line[items.third.start] == '@') {
    char written[escaped_room(kLineMax)];
    escape_into(line + items.third.start, items.third.len, written, sizeof written);
    add_warning(report,
                "the third word, \"%s\", begins with \"@\", which the @BBS column never holds: "
                "leave the \"@\" out",
                file, line_number, written);
  }
}

}  // namespace

void add_strict_warning(Report* report, const char* format, const char* file, size_t line_number,
                        const char* what) {
  add_note(report, /*strict=*/true, format, file, line_number, what);
}

// Adds the warnings counted while the files were read to those the summary decides from the
// totals. With 2 counted before, one rule that selects every eligible line and marks that look
// moved, the answer is 4.
size_t strict_warnings_in_words(const Report& report, char* out, size_t size) {
  size_t count = report.strict_warnings;
  size_t every = 0;
  for (size_t i = 0; i < rule_count(); ++i) {
    if (selects_every_line(report, i)) ++every;
  }
  const bool shifted =
      list_looks_shifted(report) || to_field_looks_shifted(report) || marks_look_moved(report);
  // The two shift tests exclude each other, so together they add at most 1, while moved marks add
  // their own 1. All three share the words "a shifted list", so the count can be higher than the
  // number of kinds named.
  count += every + (list_looks_shifted(report) || to_field_looks_shifted(report) ? 1 : 0) +
           (marks_look_moved(report) ? 1 : 0) + (above_mark_limit(report) ? 1 : 0);
  const char* const kinds[] = {
      above_mark_limit(report) ? "more marks than MSGPICK_MARK_LIMIT allows" : nullptr,
      every > 0 ? "a rule that selects every eligible line" : nullptr,
      report.strict_unreadable ? "a rule file or reject list that cannot be read as text" : nullptr,
      report.strict_editor_copy ? "a station file missing beside its copy with an editor's \".txt\""
                                : nullptr,
      shifted ? "a shifted list" : nullptr,
  };
  size_t used = 0;
  if (size > 0) out[0] = '\0';
  for (const char* kind : kinds) {
    if (kind == nullptr) continue;
    const int n = std::snprintf(out + used, size - used, "%s%s", used == 0 ? "" : ", ", kind);
    // The kind that does not fit is left cut by snprintf and the rest are dropped; the count
    // answered is not affected.
    if (n < 0 || size_t(n) >= size - used) break;
    used += size_t(n);
  }
  // A strict warning names a kind only if its flag in the report is set as well. One added through
  // add_strict_warning alone is counted but has no words, so a general phrase stands in and the
  // list is not empty.
  if (used == 0 && count > 0) std::snprintf(out, size, "%s", "a likely slip");
  return count;
}

void lint_refused_rule(Report* report, size_t line_number, RefusalReason reason, const char* line,
                       size_t len) {
  // Past kRefusalsKept a refusal loses its line number and reason, but still counts.
  if (report->refusal_count < kRefusalsKept) {
    Refusal* refusal = &report->refusals[report->refusal_count];
    refusal->line_number = line_number;
    describe_line_refusal(reason, line, len, refusal->why, sizeof refusal->why);
  }
  ++report->refusal_count;
  // Lines past a full table skip the slip checks, so a NUL byte in one of them does not reach
  // rules_nul_line either.
  if (reason != RefusalReason::kTableFull) {
    check_line_slips(report, report->rule_path, "a rule", line_number, line, len,
                     &report->rules_nul_line);
  }
}

void lint_rule_line(Report* report, size_t line_number, const char* line, size_t len) {
  RuleItems items;
  split_rule_line(line, len, &items);
  const char* file = report->rule_path;
  check_line_slips(report, file, "a rule", line_number, line, len, &report->rules_nul_line);
  if (items.first.len == 0) {
    // The format has to take `what` once, as add_note passes it every time; with nothing to quote,
    // its "%s" is given an empty string.
    add_warning(report,
                "a blank line is a rule of four empty patterns%s: it marks every line whose "
                "TO, FROM and @BBS columns are empty",
                file, line_number, "");
    // Without this return the check for missing words below would warn of the same blank line
    // again.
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
  // A "#" counts as a likely comment at the start of the text or after white space: "SALE #old" is
  // warned of, "ITEM#3" is not. The loop stops at the first one found.
  bool comment = items.text.len > 0 && text[0] == '#';
  for (size_t i = 1; i < items.text.len && !comment; ++i) {
    comment = text[i] == '#' && is_white_space(text[i - 1]);
  }
  // A text that begins with the wildcard is left out, both here and in the width check below. The
  // length is tested first, as an empty text has no first or last character to read.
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
  // Each slip is itself the format that quotes the text, and one text can have both: "SALE # "
  // holds a "#" after a blank and ends in a blank.
  for (const char* slip : text_slips) {
    if (slip == nullptr) continue;
    char written[escaped_room(kLineMax)];
    escape_into(text, items.text.len, written, sizeof written);
    add_warning(report, slip, file, line_number, written);
  }
  // A text even one byte wider than the subject's columns cannot be found in them. The rule still
  // loads, so without this warning it would only show up as one that selects nothing.
  if (items.text.len > kSubjectWidth && text[0] != kWildcard) {
    char size[96];
    std::snprintf(size, sizeof size,
                  "%zu bytes; the subject holds at most %zu (columns %zu to %zu)", items.text.len,
                  kSubjectWidth, kSubjectFirst, kLineMax - 1);
    add_warning(report, "the text is %s, so the rule can never match", file, line_number, size);
  }
}

void lint_refused_reject_line(Report* report, size_t line_number, RefusalReason reason,
                              const char* line, size_t len) {
  check_line_slips(report, reject_list_name(), "a reject line", line_number, line, len,
                   &report->rejects_nul_line);
  char why[kNoteMax];
  describe_line_refusal(reason, line, len, why, sizeof why);
  // Goes among the warnings, not into report->refusals: that table and its count are for the rule
  // file, and are printed as "rule lines refused".
  add_warning(report, "refused, never used: %s", reject_list_name(), line_number, why);
}

void lint_reject_line(Report* report, size_t line_number, const char* line, size_t len) {
  check_line_slips(report, reject_list_name(), "a reject line", line_number, line, len,
                   &report->rejects_nul_line);
  RuleItems items;
  split_rule_line(line, len, &items);
  const Word* words[] = {&items.first, &items.second, &items.third};
  for (const Word* word : words) {
    // The search begins at the second character, since a first "*" is the wildcard. "AB*" is
    // warned of, a lone "*" is not. A word of one character or none is not searched at all.
    const char* star = word->len > 1 ? static_cast<const char*>(std::memchr(
                                           line + word->start + 1, kWildcard, word->len - 1))
                                     : nullptr;
    if (star == nullptr) continue;
    char written[escaped_room(kLineMax)];
    escape_into(line + word->start, word->len, written, sizeof written);
    add_warning(report,
                "the \"*\" in \"%s\" is literal in the reject list: it excepts only a field "
                "that holds those very characters (only a first \"*\" passes anything)",
                reject_list_name(), line_number, written);
  }
  // A blank reject line has no first word and gets no warning here. With a first word present, an
  // empty second tells "only one item" from "only two items".
  if (items.third.len == 0 && items.first.len > 0) {
    add_warning(report,
                "%s: a missing word compares as an empty column, which must be empty in the "
                "list line too, and a missing text is found in every subject",
                reject_list_name(), line_number,
                items.second.len == 0 ? "only one item" : "only two items");
  }
}

void lint_config_line(Report* report, size_t line_number, const char* line, size_t len) {
  char written[escaped_room(kLineMax)];
  // The line end is left off, so that it does not appear inside the quotes of the warning.
  escape_into(line, ends_line(line, len) ? len - 1 : len, written, sizeof written);
  char what[kNoteMax];
  // Tells two slips apart. "ax my" with no third word has the right beginning and lacks the
  // callsign; "ax  my" with two blanks differs within its first five characters and is told how
  // the line must begin.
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
  // The words quote the configuration line, which may hold a "%"; so they are passed as an
  // argument to "%s" and never as the format.
  add_warning(report, "%s", station_file_name(StationFile::kHostConfig), line_number, what);
}

void warn_of_words_out_of_place(Report* report) {
  static const char* const kWhich[] = {"first", "second", "third"};
  static const char* const kColumns[] = {"TO column (19-24)", "FROM column (33-38)",
                                         "@BBS column (26-31)"};
  static const unsigned char kOwn[] = {kSeenTo, kSeenFrom, kSeenAt};
  char written[escaped_room(kLineMax)];
  char what[kNoteMax];
  for (size_t i = 0; i < rule_count(); ++i) {
    const RuleTally& tally = report->rules[i];
    RuleItems items;
    split_rule_line(tally.written, tally.written_len, &items);
    const Word* words[] = {&items.first, &items.second, &items.third};
    for (size_t w = 0; w < 3; ++w) {
      const unsigned char seen = report->seen[i][w];
      // Each bit of `seen` is a column in which the list held the word. No bit means there is
      // nothing to point to, and the word's own bit means that it can match where it stands.
      if (seen == 0 || (seen & kOwn[w]) != 0) continue;
      // Takes the first column in the order TO, FROM, @BBS, so a second word seen in both TO and
      // @BBS is reported for TO alone. The word's own bit is known to be clear here.
      const size_t other = (seen & kOwn[0]) != 0 ? 0 : (seen & kOwn[1]) != 0 ? 1 : 2;
      escape_into(tally.written + words[w]->start, words[w]->len, written, sizeof written);
      std::snprintf(what, sizeof what,
                    "the %s word, \"%s\", is compared with the %s, but the list holds it only "
                    "in the %s: a rule's words go TO, FROM, @BBS",
                    kWhich[w], written, kColumns[w], kColumns[other]);
      // i counts the rules that loaded, not the lines of the file, so the line number is asked of
      // the rule.
      add_warning(report, "%s", report->rule_path, rule_at(i).line_number, what);
    }
  }
}

void lint_file_text(Report* report, const char* file, bool utf16, size_t nul_line) {
  // UTF-16 is asked first because plain letters in it carry a NUL byte each; the second warning
  // would only blame one line for what is wrong with the whole file.
  if (utf16) {
    report->strict_unreadable = true;
    add_strict_warning(report, "%s (in Notepad: Save as, Encoding UTF-8 or ANSI)", file, 0,
                       kUtf16Reason);
  } else if (nul_line != 0) {
    // Not UTF-16, but no text a sysop typed either: its line is most likely
    // not the rule or exception meant.
    report->strict_unreadable = true;
    add_strict_warning(report,
                       "it holds a NUL byte, which no text typed holds: msgpick reads it as an "
                       "ordinary character%s",
                       file, nul_line, "");
  }
}

void lint_editor_copies(Report* report) {
  for (const StationFile file : kStationFiles) {
    char words[kNoteMax];
    bool without_file = false;
    if (!describe_editor_copy(file, words, sizeof words, &without_file)) continue;
    // Where the file itself is missing, the night goes without what the
    // copy most likely holds.
    report->strict_editor_copy = report->strict_editor_copy || without_file;
    // The file is left null, so no "FILE: " is put before the words. The warning counts for
    // --strict only when this very file is missing, whereas the flag above stays set once one file
    // has set it.
    add_note(report, without_file, "%s", nullptr, 0, words);
  }
}
