#include "rules/prefilter.h"

#include <random>
#include <string>
#include <vector>

#include "filter/list_filter.h"
#include "rules/rules.h"
#include "test_support.h"
#include "text/text_stream.h"

namespace {

// Rule files the prefilter is on for, loaded one after the other in one
// process with the same lines, so that each load's kept answers must be its
// own: a TO of SALE fails the first file's field rules and passes the
// second's, and a route of QX9BBS the other way round.
const char* const kRuleFiles[] = {
    // field rules of every kind, and no text rule: only the kept answers decide
    "WX * QX9BBS *\r\n\r\nA* * * *\r\n* QC* * *\r\nWX\r\n\xe4* * * *\r\n* * QX0BBS\r\n"
    "ALL QA1AA QX0BBS never\r\nY1* * QY* *\r\n",
    // the bench's kinds: selecting rules among rules that select nothing
    "SALE * * *\r\nWANT* QC* * *\r\nZZ0001 * * *\r\n* QE5EE QX2* dx cluster\r\n"
    "* * * no such subject 3\r\n* * * No such subject 8\r\n* * * net\r\n"
    "ALL QA1AA QX0BBS never 4\r\n",
    // texts of odd bytes: a tab, bytes above 127, a blank first and last, the
    // bytes that fold with a letter's case bit ('@' and '`', '[' and '{')
    "* * * a\tb\r\n* * * \xe4\xf6\r\n* * * t n\r\n* * * net \r\n* * * 1@\r\n* * * [x\r\n"
    "* * * {y\r\nSAL* * * *\r\n",
    // eight texts with no pair in common: eight signatures, the most there are
    "* * * ab\r\n* * * cd\r\n* * * ef\r\n* * * gh\r\n* * * ij\r\n* * * kl\r\n* * * mn\r\n"
    "* * * op\r\nWX * * *\r\n",
};

// The rule files, and the second again behind 140 field rules and text
// rules that select nothing: its rules in the third word of a rule set.
std::vector<std::string> rule_files() {
  std::vector<std::string> files(std::begin(kRuleFiles), std::end(kRuleFiles));
  std::string far;
  for (int i = 0; i < 140; ++i) {
    far += (i % 2 == 0 ? "ZZ" + std::to_string(1000 + i) + " * * *"
                       : "* * * none " + std::to_string(i)) +
           "\r\n";
  }
  files.push_back(far + kRuleFiles[1]);
  return files;
}

// A few list lines: a rule of some file selects each but the last.
const std::string kSale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig, boxed");
const std::string kNet = list_line(' ', "ALL", "QX0BBS", "QD4DD", "Club net tonight");
const std::string kStorm = list_line(' ', "wx", "qx9bbs", "QG7GG", "Storm warning");
const std::string kQuiet = list_line(' ', "ALL", "QX1BBS", "QE5EE", "Quiet line");

// Lists as the host may leave them, each line decided as the pass decides it.
std::vector<std::string> odd_lists() {
  std::vector<std::string> lists = {
      "",                                                              // empty
      "\r\n\r\n\n",                                                    // empty lines
      kSale + "\r\n" + kNet + "\r" + kQuiet + "\r\nC\rlub net\r\n",    // lone CRs
      kSale + "\r\r\n" + kNet + "\r\r\n" + kQuiet + "\r\r\n",          // CR CR LF
      kSale + "\n" + kNet + "\n" + kStorm + "\n",                      // LF only
      kSale + "\r\n" + kNet + "\n" + kQuiet + "\r\n" + kStorm + "\n",  // mixed
      kSale + "\r\n" + kNet + "\r\n\x1a" + kStorm + "\r\n",            // Ctrl-Z with a tail
      kSale + "\r\n" + kNet,                                           // no final line end
      kNet + std::string(60, 'x') + " net\r\n" + kQuiet + std::string(200, 'y') + "\r\n",
      list_line(' ', std::string("SA\0E", 4), "QX0BBS", "Q\0", std::string("n\0et", 4)) + "\r\n" +
          list_line(' ', "ALL", "", "", std::string("T\0N ne\0", 7)) + "\r\n",
      list_line(' ', "\xe4", "\xc4", "QB2BB", "\xe4\xf6 \xc4\xd6") + "\r\n" +
          list_line(' ', "ALL", "QX0BBS", "", "1` 1@ {Y [X") + "\r\n",
      list_line(' ', "\tWX", "QX9BBS", "\t", "net\twork a\tb") + "\r\n" +
          list_line(' ', "WX", "\tQX9BB", "QA1AA", "\t") + "\r\n",
      "R" + kSale.substr(1) + "\r\n" + "short\r\n" + "01234567890\r\n" + kSale.substr(0, 20) +
          "\r\n" + kSale.substr(0, 30) + "\r\n" + kNet.substr(0, 38) + "\r\n" + kNet.substr(0, 39) +
          "\r\n" + kNet.substr(0, 40) + "\r\n",
  };
  // Subjects that end at every column from 46 to 82, a text every rule file
  // looks for at each place in them, the line's first piece ending at 80.
  std::string columns;
  for (size_t end = 46; end <= 82; ++end) {
    for (const char* text : {"net", "AB", "no such subject 3", "\xe4\xf6", "t n"}) {
      const std::string head = list_line(' ', "ALL", "QX1BBS", "QE5EE", "");
      for (size_t at = 40; at + 1 < end; ++at) {
        std::string line = head + std::string(end, 'q');
        line.replace(at, std::string(text).size(), text);
        columns += line.substr(0, end) + "\r\n";
      }
    }
  }
  lists.push_back(columns);
  return lists;
}

// A station made at random from the values the rules name, in their cases,
// near misses and odd bytes, with a few odd line ends: longer than one block
// of the reader, so that plain lines are taken across a block's end too.
std::string generated_list(unsigned seed) {
  const std::vector<std::string> tos = {"SALE",  "sale", "SALES",  "SAL",     "WANTED", "WX",
                                        "wx",    "ALL",  "ZZ0001", "Y1",      "Y12",    "",
                                        "QA1AA", " AB",  "\tWX",   "\xe4\xf6"};
  const std::vector<std::string> routes = {"QX0BBS", "QX9BBS", "qx9bbs", "QX2", "QX25",
                                           "QY1",    "",       "QX1BBS", "Q"};
  const std::vector<std::string> froms = {"QB2BB", "QC3CC", "qc9",   "QE5EE",
                                          "QA1AA", "",      "QD4DD", "QZ001"};
  const std::vector<std::string> subjects = {"Club net tonight",
                                             "NET",
                                             "network",
                                             "ne t",
                                             "Storm warning",
                                             "dx cluster spot",
                                             "DX CLUSTER",
                                             "no such subject 3",
                                             "No Such Subject 33",
                                             "never 4",
                                             "NEVER",
                                             "\xe4\xf6 umlaut",
                                             "Tab\there a\tb",
                                             "t n",
                                             "1@ [x",
                                             std::string("n\0et", 4),
                                             "",
                                             "x",
                                             "ABCDEFGHIJKLMNOP",
                                             "op cd"};
  std::mt19937 random(seed);
  std::string list;
  while (list.size() < 2 * kTextBufferSize / 3 * 2) {
    const char first = " *R  "[random() % 5];
    std::string line =
        list_line(first, tos[random() % tos.size()], routes[random() % routes.size()],
                  froms[random() % froms.size()], subjects[random() % subjects.size()]);
    const unsigned shape = random() % 20;
    if (shape == 0) line = line.substr(0, random() % line.size());
    if (shape == 1) line += std::string(random() % 60, 'z') + " net";
    list += line + (shape == 2 ? "\n" : shape == 3 ? "\r\r\n" : "\r\n");
  }
  return list;
}

std::vector<std::string> all_lists() {
  std::vector<std::string> lists = odd_lists();
  lists.push_back(generated_list(41));
  return lists;
}

// The first piece of every line, as the pass's reader gives them.
std::vector<std::string> first_pieces(const std::string& list) {
  write_file("pieces.lst", list);
  static TextReader reader;
  EXPECT_TRUE(open_text_reader(&reader, "pieces.lst"));
  std::vector<std::string> pieces;
  char piece[kLineMax];
  bool begins = true;
  while (const size_t len = read_text_line(&reader, piece)) {
    if (begins) pieces.emplace_back(piece, len);
    begins = ends_line(piece, len);
  }
  close_text_reader(&reader);
  return pieces;
}

std::string field_of(const Field& f) {
  return std::string(f.bytes, f.len) + "/" + std::to_string(f.key);
}

// Everything of an entry that a rule or the reject list reads.
std::string entry_of(const ListEntry& e) {
  return field_of(e.to) + "|" + field_of(e.at_bbs) + "|" + field_of(e.from) + "|" +
         std::string(e.text, e.text_len) + "/" + std::to_string(e.text_pairs);
}

// The rules that match the entry, and whether each is among the candidates.
std::string matching_and_candidates(const ListEntry& e, const RuleSet& candidates) {
  std::string seen;
  for (size_t i = 0; i < rule_count(); ++i) {
    if (!rule_matches(rule_at(i), e)) continue;
    const bool candidate = ((candidates.words[i / 64] >> (i % 64)) & 1) != 0;
    seen += std::to_string(i) + (candidate ? " " : " (not a candidate) ");
  }
  return seen;
}

class Prefilter : public InTempDir {
 protected:
  void load(const std::string& rules) {
    write_file("rules.rul", rules);
    ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.rul").result);
  }
};

// Every line a rule selects passes, by the full test of every rule over the
// entry take_entry makes of it; and a line that passes gets that same entry,
// with every rule that matches it among its candidates.
TEST_F(Prefilter, RulesOutOnlyLinesThatNoRuleSelects) {
  const std::vector<std::string> lists = all_lists();
  for (const std::string& rules : rule_files()) {
    ASSERT_NO_FATAL_FAILURE(load(rules));
    ASSERT_TRUE(prefilter_is_on()) << rules;
    size_t ruled_out = 0;
    size_t selected = 0;
    for (const std::string& list : lists) {
      for (const std::string& piece : first_pieces(list)) {
        ListEntry full{};
        take_entry(piece.data(), piece.size(), &full);
        size_t matching = 0;
        for (size_t i = 0; i < rule_count(); ++i) matching += rule_matches(rule_at(i), full);
        selected += matching > 0;
        ListEntry looked{};
        RuleSet candidates{};
        if (!take_entry_unless_ruled_out(piece.data(), piece.size(), &looked, &candidates)) {
          ++ruled_out;
          ASSERT_EQ(0u, matching) << testing::PrintToString(piece) << "\n" << rules;
          continue;
        }
        ASSERT_EQ(entry_of(full), entry_of(looked)) << testing::PrintToString(piece);
        RuleSet all{};
        for (size_t i = 0; i < rule_count(); ++i) all.words[i / 64] |= uint64_t{1} << (i % 64);
        ASSERT_EQ(matching_and_candidates(full, all), matching_and_candidates(full, candidates))
            << testing::PrintToString(piece) << "\n"
            << rules;
      }
    }
    EXPECT_GT(ruled_out, 1000u) << rules;  // it looks at all, and rules out most
    EXPECT_GT(selected, 100u) << rules;
  }
}

struct OffCase {
  std::string rules;
  bool on;
  const char* why;
};

// Each of its conditions to stay off, alone in a table it would be on for,
// and every line then passes; and the tables just inside them.
TEST_F(Prefilter, StaysOffWhereItsConditionsSayAndThenPassesEveryLine) {
  const std::string fields = "SALE * * *\r\nWX * QX9BBS *\r\n";
  const char* const texts[] = {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr"};
  std::string eight;  // texts with no pair in common
  for (size_t i = 0; i < 8; ++i) eight += std::string("* * * ") + texts[i] + "\r\n";
  const std::string nine = eight + "* * * " + texts[8] + "\r\n";
  const OffCase cases[] = {
      {"", false, "an empty table"},
      {"# comments only\r\n", false, "an empty table"},
      {fields + "* * * *\r\n", false, "a text rule that passes every subject"},
      {fields + "*x *y *z *any\r\n", false, "the same, every word a wildcard"},
      {fields + "* * *\r\n", false, "a text rule with no text"},
      {fields + "* * * x\r\n", false, "a text of one byte"},
      {fields + nine, false, "nine signatures"},
      {fields + "* * * net\r\n" + nine, false, "nine signatures, one rule already served"},
      {fields + eight, true, "eight signatures"},
      {fields + eight + "* * * ab cd ef\r\n", true, "eight, a rule served by one of them"},
      {fields + "* * * xy\r\n", true, "a text of two bytes"},
      {fields, true, "field rules only"},
      {fields + "* * * a*\r\n", true, "a \"*\" further on in a text, a byte as any other"},
  };
  const std::vector<std::string> lists = all_lists();
  for (const OffCase& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_NO_FATAL_FAILURE(load(c.rules));
    ASSERT_EQ(c.on, prefilter_is_on()) << c.rules;
    if (c.on) continue;
    for (const std::string& list : lists) {
      for (const std::string& piece : first_pieces(list)) {
        ListEntry looked{};
        RuleSet candidates{};
        ASSERT_TRUE(take_entry_unless_ruled_out(piece.data(), piece.size(), &looked, &candidates));
        ListEntry full{};
        take_entry(piece.data(), piece.size(), &full);
        ASSERT_EQ(entry_of(full), entry_of(looked));
        RuleSet all{};
        for (size_t i = 0; i < rule_count(); ++i) all.words[i / 64] |= uint64_t{1} << (i % 64);
        ASSERT_EQ(matching_and_candidates(full, all), matching_and_candidates(full, candidates));
      }
    }
  }
  EXPECT_EQ(LoadResult::kCannotOpen, load_rules("missing.rul").result);
  EXPECT_FALSE(prefilter_is_on()) << "a failed load";
}

// The pass with the prefilter and without it marks the same lines and
// writes the same bytes, on the plain lines and the pieces alike: the rule
// added to turn it off, a text of one byte no list holds, selects nothing.
TEST_F(Prefilter, ThePassWritesTheSameWithAndWithoutIt) {
  write_file("msgpick.rej", "SALE QX0BBS * *\r\n* * * tonight\r\n");
  const std::vector<std::string> lists = all_lists();
  for (const std::string& rules : rule_files()) {
    for (const std::string& list : lists) {
      ASSERT_EQ(std::string::npos, list.find('\x7f'));
      std::string written[2];
      for (const bool off : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(load(rules + (off ? "* * * \x7f\r\n" : "")));
        ASSERT_EQ(!off, prefilter_is_on());
        write_file("in.lst", list);
        static TextReader reader;
        static TextWriter writer;
        attach_text_reader(&reader, open_regular_for_reading("in.lst"));
        attach_text_writer(&writer, create_for_writing("out.lst"));
        ASSERT_EQ(FilterResult::kDone, filter_lines(&reader, &writer).result);
        close_text_reader(&reader);
        ASSERT_TRUE(finish_text_writer(&writer, /*sync=*/false));
        written[off] = read_file("out.lst");
      }
      if (written[0] == written[1]) continue;
      size_t at = 0;
      while (written[0][at] == written[1][at]) ++at;
      const size_t line = written[1].rfind('\n', at) + 1;  // npos + 1: the first line
      FAIL() << rules << "\nfirst differs in: "
             << testing::PrintToString(written[1].substr(line, written[1].find('\n', at) - line));
    }
  }
}

// The look for a signature, SSE2's and the words', against the bytes one by
// one: for every subject length, each signature at every place, among bytes
// of every value, with signature bytes in the line's columns before it (which
// are never looked at) and in both cases.
TEST_F(Prefilter, BothLooksForASignatureFindWhatTheBytesHold) {
  ASSERT_NO_FATAL_FAILURE(
      load("* * * ab\r\n* * * n \r\n* * * \xe4\xf6\r\n* * * 1@\r\n"
           "* * * \x01\x02\r\n* * * zz\r\n* * * \xff\xfe\r\n* * * [q\r\n"));
  ASSERT_EQ(kSignatureMax, signature_count());
  std::string sigs;  // the signatures' bytes, as a line's columns before the subject
  for (size_t i = 0; i < signature_count(); ++i) {
    sigs += char(signature_at(i) & 0xFF);
    sigs += char(signature_at(i) >> 8);
  }
  const auto holds = [&](const std::string& text) {
    for (size_t i = 1; i < text.size(); ++i) {
      const unsigned pair = (static_cast<unsigned char>(text[i - 1]) & ~0x20u) |
                            (static_cast<unsigned char>(text[i]) & ~0x20u) << 8;
      for (size_t s = 0; s < signature_count(); ++s) {
        if (signature_at(s) == pair) return true;
      }
    }
    return false;
  };
  size_t found = 0;
  for (size_t len = 0; len <= kSubjectLookedAt; ++len) {
    for (unsigned filler = 0; filler < 256; ++filler) {
      for (size_t s = 0; s <= signature_count(); ++s) {  // the last: none placed
        for (size_t at = 0; at + 1 < len || (at == 0 && s == signature_count()); ++at) {
          std::string line = sigs + sigs + sigs + std::string(len, char(filler));
          const size_t text = line.size() - len;
          if (s < signature_count()) {
            line[text + at] = char((signature_at(s) & 0xFF) | (filler & 0x20));
            line[text + at + 1] = char((signature_at(s) >> 8) | (filler & 0x20));
          }
          const std::string subject = line.substr(text);
          const bool want = holds(subject);
          found += want;
          ASSERT_EQ(want, subject_holds_signature(line.data() + text, len))
              << len << " " << filler << " " << s << " " << at;
          ASSERT_EQ(want, subject_holds_signature_by_words(line.data() + text, len))
              << len << " " << filler << " " << s << " " << at;
          if (s == signature_count()) break;
        }
      }
    }
  }
  EXPECT_GT(found, 100000u);
  const std::string longer(kSubjectLookedAt + 1, 'x');
  EXPECT_TRUE(subject_holds_signature(longer.data(), longer.size()));
  EXPECT_TRUE(subject_holds_signature_by_words(longer.data(), longer.size()));
}

}  // namespace
