// The prefilter: a look at a list line before its entry is taken, which rules
// out most of the lines no rule can select, so that the pass writes them as
// they were read without taking their entry. Built from the rule table at
// every load (load_rules calls build_prefilter).
//
// It sees the rule table as two kinds of rule:
//   - text rules, whose three words all begin with "*": only the subject
//     decides them. Each one's text holds at least one of the signatures, at
//     most kSignatureMax pairs of neighbouring bytes chosen at the load: each
//     in turn the pair that the most text rules not yet served hold, of
//     equals the one of the rarer bytes (the blank and the letters as English
//     text uses them come first), of those the lower.
//   - field rules, every other: each names at least one field with a pattern
//     that is not "*". The answer for a field, the rules whose pattern there
//     passes it (rules_passing_field), is kept by the field's six columns in a
//     small table for each field, and worked out again when a slot holds other
//     columns.
//
// Which lines it passes: prefilter_passes answers true for a line when a field
// rule passes all three of its fields, or when the subject holds a signature:
// a pair of its neighbouring bytes that equals one, each byte with bit 5 (the
// case bit of the letters) cleared. Otherwise false. For a line it passes,
// the rules that can select it are those field rules, and the text rules
// where the subject holds a signature: the rules a pass then tests in file
// order, in place of those the rule index leaves (rules_to_try).
//
// Why no line it rules out can be selected: a rule selects a line only when
// all four of its patterns pass the line's entry. A field rule that fails one
// of its fields cannot, and the kept answers tell exactly which fail. A text
// rule's text is found in the upper-cased subject only where each pair of its
// bytes is there, its signature's pair among them; and upper-cased bytes with
// bit 5 cleared are the bytes themselves with bit 5 cleared, so the folded
// subject holds the signature too. Bit 5 folds a few bytes other than the
// letters together (the blank and NUL, a digit and a control character):
// the look passes more lines for it, never fewer. So a line ruled out matches
// no rule, and the pass would leave it exactly as it was read.
//
// When it is off (prefilter_is_on() false, and every line passes):
//   - the table is empty (the pass takes no entry then anyway);
//   - a text rule's text passes every subject: "*" first, or no text at all;
//   - a text rule's text is shorter than 2 bytes: it holds no pair to look for;
//   - the text rules need more than kSignatureMax signatures, as they are
//     chosen above.
//
// The kept answers hold indices of the table: a load empties them, where a
// pass has used them since the last load (a run that loads its rules once
// never touches their pages before its first line, and touches only the
// slots its lines' fields come to).
#ifndef MSGPICK_RULES_PREFILTER_H_
#define MSGPICK_RULES_PREFILTER_H_

#include <cstddef>
#include <cstdint>

#include "rules/rules.h"

constexpr size_t kSignatureMax = 8;
// The longest subject looked at: a list line's subject within one piece
// (columns 47 to 79). A longer one always passes.
constexpr size_t kSubjectLookedAt = 33;

// Builds the prefilter from the rule table as it stands, and empties the kept
// answers where they were used.
void build_prefilter();

bool prefilter_is_on();

// False when the prefilter rules out the line whose fields' six whole columns
// begin at `to_at`, `at_bbs_at` and `from_at`, and whose subject is the
// `text_len` bytes at `text` (see above): no rule selects it. True otherwise;
// with the prefilter off, every line passes. The kSubjectLookedAt bytes that
// end where the subject ends must be readable (they are the line's own
// columns before it); a subject longer than that passes.
bool prefilter_passes(const char* to_at, const char* at_bbs_at, const char* from_at,
                      const char* text, size_t text_len);

// For a line that prefilter_passes passes, given the same: sets the entry's
// three fields as set_field_to_first_word sets them from those columns (its
// text is the caller's to set), and `candidates` to the rules that can
// select the line (see above), so that each rule that matches the entry is
// among them. With the prefilter off, every rule is a candidate.
void take_passed_line(const char* to_at, const char* at_bbs_at, const char* from_at,
                      const char* text, size_t text_len, ListEntry* entry, RuleSet* candidates);

// ---- Test seams ----
// For the tests and the fuzz targets, which check the look at the subject
// against the plain byte-by-byte way (prefilter_passes makes the first of the
// two looks below itself).

size_t signature_count();
// A signature: its first byte in the low eight bits, its second in the high,
// each with bit 5 cleared.
uint16_t signature_at(size_t index);

// True when the subject holds a signature, as prefilter_passes looks for one
// (SSE2 compares where the machine has them, else the words' way); a subject
// longer than kSubjectLookedAt always does.
bool subject_holds_signature(const char* text, size_t text_len);
// The same, eight bytes at a time in 64-bit words, on every machine.
bool subject_holds_signature_by_words(const char* text, size_t text_len);

#endif  // MSGPICK_RULES_PREFILTER_H_
