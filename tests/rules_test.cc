#include "rules/rules.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "text/ascii.h"
#include "text/pair_summary.h"
#include "text/text_stream.h"

namespace {

Field field(const std::string& value) {
  Field f{};
  set_field(&f, value.data(), value.size());
  return f;
}

ListEntry entry(const std::string& to, const std::string& at_bbs, const std::string& from,
                const std::string& text) {
  ListEntry e{};
  e.to = field(to);
  e.at_bbs = field(at_bbs);
  e.from = field(from);
  set_entry_text(&e, text.data(), text.size());
  return e;
}

// The rule a rule-file line makes; the line must not be refused.
Rule rule_from(const std::string& line) {
  RuleItems items;
  EXPECT_TRUE(split_rule_line(line.data(), line.size(), &items)) << line;
  Rule rule{};
  build_rule(line.data(), items, &rule);
  return rule;
}

struct ShortCase {
  std::string pattern;
  std::string field;
  bool passes;
};

TEST(ShortPattern, PassesByWildcardEqualityOrPrefix) {
  const ShortCase cases[] = {
      {"*", "", true},
      {"*", "ANY", true},
      {"*X", "Y", true},
      {"SALE", "sale", true},
      {"SALE", "SALES", false},
      {"SALE", "SAL", false},
      {"AB*", "AB", true},
      {"AB*", "abc", true},
      {"AB*", "Ab9", true},
      {"AB*", "A", false},
      {"AB*", "XAB", false},
      {"AB*CD", "AB", true},
      {"AB*CD", "abc", true},
      {"AB*CD", "XAB", false},
      {"A**", "A", true},
      {"", "", true},
      {"", "A", false},
      {"\xe4*", "\xc4X", false},
      {std::string("Q\0*", 3), "Q", false},  // a NUL in the prefix is a character
  };
  for (const ShortCase& c : cases) {
    const Rule rule = rule_from(c.pattern.empty() ? "\n" : c.pattern + " * *");
    EXPECT_EQ(c.passes, short_pattern_matches(rule.to_pattern, field(c.field)))
        << c.pattern << " | " << c.field;
  }
}

struct TextCase {
  std::string line;  // a whole rule line; its text pattern is tested
  std::string text;  // an entry's text, upper-cased as the filter gives it
  bool passes;
};

TEST(TextPattern, IsASubstringTestAfterUpperCasing) {
  const TextCase cases[] = {
      {"* * * net", "THE NETWORK", true},
      {"* * * NeT", "THE NETWORK", true},
      {"* * * net", "NE T", false},
      {"* * * a*b", "XA*BX", true},  // "*" further on is an ordinary character
      {"* * * a*b", "AXB", false},
      {"* * * *anything", "", true},
      {"* * *", "", true},  // no text pattern passes every text
      {"* * *   \t", "ANY", true},
      {"* * * net ", "NETWORK", false},  // trailing blanks belong to the pattern
      {"* * * net ", "NET WORK", true},
      {"* * * two words\n", "SAY TWO WORDS", true},
  };
  for (const TextCase& c : cases) {
    const Rule rule = rule_from(c.line);
    EXPECT_EQ(c.passes, text_pattern_matches(rule.text_pattern, c.text.data(), c.text.size()))
        << c.line << " | " << c.text;
  }
}

// The entry's text a word at a time against the plain byte-by-byte way, for
// every length and every byte value at every place.
TEST(SetEntryText, UpperCasesAndSummarisesEveryLengthAsTheBytesDo) {
  std::string bytes;
  for (int i = 0; bytes.size() < kLineMax - 1; i += 37) bytes += char(i % 256);
  for (size_t shift = 0; shift < 256; shift += 5) {
    std::string shifted = bytes;
    for (char& c : shifted) c = char((static_cast<unsigned char>(c) + shift) % 256);
    for (size_t len = 0; len < kLineMax; ++len) {
      ListEntry e{};
      set_entry_text(&e, shifted.data(), len);
      std::string upper = shifted.substr(0, len);
      for (char& c : upper) c = to_upper_ascii(c);
      ASSERT_EQ(upper, std::string(e.text, e.text_len)) << len << " " << shift;
      ASSERT_EQ(pair_mask(upper.data(), len), e.text_pairs) << len << " " << shift;
    }
  }
}

// A field's first word a word at a time against next_word, for every
// pattern of blanks and letters in six columns and every shorter reach.
TEST(SetFieldToFirstWord, TakesTheFirstWordAsNextWordDoes) {
  const char kinds[] = {' ', 'a', 'Z', '\t', '\r', '\xe9', '\0', '\v'};
  for (unsigned pattern = 0; pattern < 8 * 8 * 8 * 8 * 8 * 8; pattern += 7) {
    char columns[kWordMax];
    for (size_t i = 0, p = pattern; i < kWordMax; ++i, p /= 8) columns[i] = kinds[p % 8];
    for (size_t reach = 0; reach <= kWordMax; ++reach) {
      Field taken{};
      set_field_to_first_word(&taken, columns, reach);
      const Word word = next_word(columns, reach, 0);
      Field want{};
      set_field(&want, columns + word.start, word.len);
      ASSERT_EQ(want.len, taken.len) << pattern << " " << reach;
      ASSERT_EQ(want.key, taken.key) << pattern << " " << reach;
      ASSERT_EQ(std::string(want.bytes, want.len), std::string(taken.bytes, taken.len));
    }
  }
}

// Takes a field from six whole columns and compares it with the first word
// that next_word finds there, set the plain way.
void expect_first_word_of(const std::string& columns) {
  Field taken{};
  set_field_to_first_word(&taken, columns.data(), kWordMax);
  const Word word = next_word(columns.data(), kWordMax, 0);
  Field want{};
  set_field(&want, columns.data() + word.start, word.len);
  ASSERT_EQ(want.len, taken.len) << testing::PrintToString(columns);
  ASSERT_EQ(want.key, taken.key) << testing::PrintToString(columns);
  ASSERT_EQ(std::string(want.bytes, want.len), std::string(taken.bytes, taken.len))
      << testing::PrintToString(columns);
}

// A list's fields repeat, and the same six columns must give the same field
// every time they come again, after any others: the columns taken here are
// many more than a run keeps, and six NULs come first, before anything else
// was taken.
TEST(SetFieldToFirstWord, TheSameColumnsGiveTheSameFieldEachTimeTheyComeAgain) {
  const char kinds[] = {'\0', ' ', 'a', 'Z', '\t', '\xe9', '9', 'q'};
  std::vector<std::string> all;
  for (unsigned pattern = 0; pattern < 8 * 8 * 8 * 8 * 8 * 8; pattern += 61) {
    std::string columns(kWordMax, ' ');
    for (size_t i = 0, p = pattern; i < kWordMax; ++i, p /= 8) columns[i] = kinds[p % 8];
    all.push_back(columns);
  }
  ASSERT_EQ(std::string(kWordMax, '\0'), all.front());
  std::vector<std::string> order = all;
  order.insert(order.end(), all.rbegin(), all.rend());
  order.insert(order.end(), all.begin(), all.end());
  for (const std::string& columns : order) ASSERT_NO_FATAL_FAILURE(expect_first_word_of(columns));
}

// Columns that differ in one byte, or in one bit of it, must each give their
// own field, wherever they are kept: every value of each column among the
// others of a few fields, each followed by its one-bit neighbours and by
// itself again.
TEST(SetFieldToFirstWord, ColumnsThatDifferInOneByteOrBitGiveTheirOwnFields) {
  const char* const fields[] = {"QA1BBS", "QX0BBS", "G4ABC ", "ALL   ",
                                "KA9XYZ", "VE3BBS", "DL0ABC", "SP5XY "};
  for (const char* field : fields) {
    for (size_t column = 0; column < kWordMax; ++column) {
      for (unsigned value = 0; value < 256; ++value) {
        std::string columns = field;
        columns[column] = char(value);
        std::vector<std::string> order = {columns};
        for (unsigned bit = 0; bit < 8; ++bit) {
          std::string neighbour = columns;
          neighbour[column] = char(value ^ (1u << bit));
          order.push_back(neighbour);
          order.push_back(columns);
        }
        for (const std::string& each : order) ASSERT_NO_FATAL_FAILURE(expect_first_word_of(each));
      }
    }
  }
}

TEST(RuleMatches, ComparesTheSecondWordWithTheFromAndTheThirdWithTheAtBbs) {
  const ListEntry e = entry("ALL", "QX0BBS", "QA1AA", "CLUB NET");
  EXPECT_TRUE(rule_matches(rule_from("ALL QA1AA QX0BBS club"), e));
  EXPECT_FALSE(rule_matches(rule_from("ALL QX0BBS QA1AA club"), e));
  EXPECT_FALSE(rule_matches(rule_from("ALL QA1AA QX0BBS dance"), e));
  EXPECT_FALSE(rule_matches(rule_from("SALE QA1AA QX0BBS club"), e));
}

TEST(RuleMatches, ABlankLinePassesOnlyEntriesWithThreeEmptyFields) {
  const Rule blank = rule_from("\n");
  EXPECT_TRUE(rule_matches(blank, entry("", "", "", "ANY TEXT")));
  EXPECT_FALSE(rule_matches(blank, entry("", "", "X", "")));
}

struct SplitCase {
  std::string line;
  bool accepted;
  std::vector<std::string> items;  // first, second, third, text
};

TEST(SplitRuleLine, ReadsThreeWordsAndTheRestOfTheLine) {
  const SplitCase cases[] = {
      {"SALE * * *\n", true, {"SALE", "*", "*", "*"}},
      {"  #X a b c d  \n", true, {"#X", "a", "b", "c d  "}},
      {"a\vb\fc\td\n", true, {"a", "b", "c", "d"}},
      {"a b c   \n", true, {"a", "b", "c", ""}},
      {"a b\n", true, {"a", "b", "", ""}},
      {"\n", true, {"", "", "", ""}},
      {"   \t\n", true, {"", "", "", ""}},
      {"a b c last line without end", true, {"a", "b", "c", "last line without end"}},
      {"ABCDEF ABCDEF ABCDEF " + std::string(40, 't') + "\n",
       true,
       {"ABCDEF", "ABCDEF", "ABCDEF", std::string(40, 't')}},
      {"AB12345 * * *\n", false, {}},  // never cut to AB1234
      {"* AB12345 * *\n", false, {}},
      {"* * AB12345 *\n", false, {}},
      {"* * * " + std::string(41, 't') + "\n", false, {}},
  };
  for (const SplitCase& c : cases) {
    RuleItems items;
    ASSERT_EQ(c.accepted, split_rule_line(c.line.data(), c.line.size(), &items)) << c.line;
    if (!c.accepted) continue;
    const Word words[] = {items.first, items.second, items.third, items.text};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(c.items[i], c.line.substr(words[i].start, words[i].len)) << c.line << " item " << i;
    }
  }
}

class LoadRulesTest : public InTempDir {
 protected:
  static void note_refusal(void* context, size_t line_number, RefusalReason reason, const char*,
                           size_t) {
    static_cast<LoadRulesTest*>(context)->refusals_.emplace_back(line_number, reason);
  }
  LoadResult load(const std::string& bytes) {
    write_file("rules.txt", bytes);
    const LoadObserver observer{&LoadRulesTest::note_refusal, nullptr, this};
    return load_rules("rules.txt", &observer).result;
  }
  std::vector<std::pair<size_t, RefusalReason>> refusals_;
};

TEST_F(LoadRulesTest, SkipsCommentsAndMakesEveryOtherLineARule) {
  ASSERT_EQ(LoadResult::kLoaded, load("# comment\r\nSALE * * *\r\n\r\n #not * * *\r\n#\r\nWX"));
  ASSERT_EQ(4u, rule_count());
  EXPECT_EQ(2u, rule_at(0).line_number);
  EXPECT_EQ(0u, rule_at(1).to_pattern.len);  // the blank line
  EXPECT_EQ("#not", std::string(rule_at(2).to_pattern.bytes, rule_at(2).to_pattern.len));
  EXPECT_EQ(6u, rule_at(3).line_number);
  EXPECT_TRUE(refusals_.empty());
}

TEST_F(LoadRulesTest, RefusesOverlongLinesWholeAndNeverReadsTheirRest) {
  const std::string eighty = "* * * " + std::string(74, 'x');  // 80 characters before the end
  const std::string long_comment = "#" + std::string(100, 'c');
  ASSERT_EQ(LoadResult::kLoaded, load(eighty + "\r\n" + long_comment + "\r\n" +
                                      std::string(79, 'y') + "\r\nWX * * *\r\n"));
  ASSERT_EQ(1u, rule_count());  // no empty rule from the bare line end of line 1
  EXPECT_EQ(4u, rule_at(0).line_number);
  const std::vector<std::pair<size_t, RefusalReason>> want = {{1, RefusalReason::kLineTooLong},
                                                              {3, RefusalReason::kItemTooLong}};
  EXPECT_EQ(want, refusals_);
}

TEST_F(LoadRulesTest, IgnoresRulesBeyondTheTableButNotRefusedLinesBeforeIt) {
  std::string bytes = "TOOLONGWORD * * *\n";
  for (size_t i = 0; i < kRuleMax + 2; ++i) bytes += "R" + std::to_string(i) + " * * *\n";
  ASSERT_EQ(LoadResult::kLoaded, load(bytes));
  ASSERT_EQ(kRuleMax, rule_count());
  EXPECT_EQ("R149", std::string(rule_at(kRuleMax - 1).to_pattern.bytes, 4));
  const std::vector<std::pair<size_t, RefusalReason>> want = {
      {1, RefusalReason::kItemTooLong},
      {kRuleMax + 2, RefusalReason::kTableFull},
      {kRuleMax + 3, RefusalReason::kTableFull}};
  EXPECT_EQ(want, refusals_);
}

TEST_F(LoadRulesTest, AnswersCannotOpenForAMissingOrUnreadableFileWithTheTableEmpty) {
  ASSERT_EQ(LoadResult::kLoaded, load("SALE * * *\n"));
  ASSERT_EQ(1u, rule_count());
  EXPECT_EQ(LoadResult::kCannotOpen, load_rules("missing.rul").result);
  EXPECT_EQ(0u, rule_count());
  ASSERT_EQ(0, make_directory("dir.rul"));
  EXPECT_EQ(LoadResult::kCannotOpen, load_rules("dir.rul").result);
  EXPECT_EQ(0u, rule_count());
  // With the system's words for the open that failed, as it gives them.
  for (const char* path : {"missing.rul", "dir.rul"}) {
    SCOPED_TRACE(path);
    const LoadOutcome outcome = load_rules(path);
    EXPECT_EQ(kNoFile, open_stream_for_reading(path).fd);
    EXPECT_STREQ(failure_reason_now().words, outcome.reason.words);
    EXPECT_STRNE("", outcome.reason.words);
  }
}

TEST_F(LoadRulesTest, AnEmptyFileOrOneOfCommentsLoadsNoRule) {
  EXPECT_EQ(LoadResult::kLoaded, load(""));
  EXPECT_EQ(0u, rule_count());
  EXPECT_EQ(LoadResult::kLoaded, load("# only\r\n# comments\r\n"));
  EXPECT_EQ(0u, rule_count());
}

// The rules that match an entry, in file order, as the index finds them.
std::vector<size_t> indexed_matches(const ListEntry& e) {
  std::vector<size_t> found;
  RuleSet candidates;
  rules_to_try(e, &candidates);
  for (size_t i = next_matching_rule(e, &candidates); i < rule_count();
       i = next_matching_rule(e, &candidates)) {
    found.push_back(i);
  }
  return found;
}

// An entry whose fields are taken from their columns, as the pass takes them.
ListEntry entry_as_read(const std::string& to, const std::string& at_bbs, const std::string& from,
                        const std::string& text) {
  ListEntry e{};
  set_field_to_first_word(&e.to, to.data(), to.size());
  set_field_to_first_word(&e.at_bbs, at_bbs.data(), at_bbs.size());
  set_field_to_first_word(&e.from, from.data(), from.size());
  set_entry_text(&e, text.data(), text.size());
  return e;
}

// For every entry of these field values and texts, the index finds what a
// walk over the whole table finds.
void expect_index_as_walk(const std::vector<std::string>& values,
                          const std::vector<std::string>& texts) {
  for (const std::string& a : values) {
    for (const std::string& b : values) {
      for (const std::string& c : values) {
        for (const std::string& t : texts) {
          const ListEntry e = entry_as_read(a, b, c, t);
          std::vector<size_t> walked;
          for (size_t i = 0; i < rule_count(); ++i) {
            if (rule_matches(rule_at(i), e)) walked.push_back(i);
          }
          ASSERT_EQ(walked, indexed_matches(e)) << a << "|" << b << "|" << c << "|" << t;
        }
      }
    }
  }
}

// The index may leave out only rules that cannot match: every pattern of
// every kind, for each field in turn and for the text, against fields and
// texts that meet them in their first, their second or a later byte.
TEST_F(LoadRulesTest, TheIndexFindsEveryMatchingRuleInFileOrder) {
  const std::vector<std::string> shorts = {"*", "*B", "A*", "a*",  "AB*", "AB*C", "ABC*",
                                           "A", "AB", "ab", "ABC", "B",   "B*",   "\x01"};
  const std::vector<std::string> texts = {"*",  "XY",    "xyz", "Y",   "NO SUCH TEXT",
                                          "*Q", "QUICK", "FOX", "O B", "THE QUICK BROWN"};
  std::string bytes = "\n*\nA\nA B\n";  // a blank rule, and rules with missing items
  for (const std::string& p : shorts) {
    bytes += p + " * * *\n* " + p + " * *\n* * " + p + " *\n" + p + " " + p + " " + p + "\n";
  }
  for (const std::string& t : texts) bytes += "* * * " + t + "\nAB* * * " + t + "\n";
  ASSERT_EQ(LoadResult::kLoaded, load(bytes + bytes));  // the table full: every word of the index
  ASSERT_EQ(kRuleMax, rule_count());
  const std::vector<std::string> values = {"", "A", "a", "AB", "Ab", "ABC", "ABCD", "B", "\x01"};
  const std::vector<std::string> entry_texts = {
      "", "XY", "AXYZB", "Y", "Q", "THE QUICK BROWN FOX", "FOX QUICK", "QUIC K", "BOX", "ZYX"};
  expect_index_as_walk(values, entry_texts);
}

// The same for patterns and fields whose first or second byte is above 127,
// for prefixes of every length, and for texts whose pair summary has a byte
// with all bits set, fields taken from their columns as a list line gives them.
TEST_F(LoadRulesTest, TheIndexFindsRulesOfHighBytesEveryPrefixAndFullPairBytes) {
  // "\200B" is 0x80 then B; "\344BCDE*" is 0xE4 then BCDE*.
  const std::vector<std::string> shorts = {"\xe4",  "\xe4\xf6", "A\xe4",     "\xe4*",  "A\xe4*",
                                           "\xff",  "\200B",    "A*",        "AB*",    "ABC*",
                                           "ABCD*", "ABCDE*",   "\344BCDE*", "AB\xe4*"};
  // An ordinary subject of 33 characters: the seventh byte of its pair summary is full.
  const std::string full_byte = "SWAP TONIGHT WANTED ANY VALVE RIG";
  ASSERT_EQ(0xFFu, (pair_mask(full_byte.data(), full_byte.size()) >> 48) & 0xFF);
  // A text whose seventh byte holds every bit but the lowest, found in a
  // subject where that byte is full: the value 255 gathers the rules of 254.
  const std::string all_but_one = "FORWARD LOG VALVE SWAP";
  const std::string holds_it = "FRIDAY " + all_but_one;
  ASSERT_EQ(0xFEu, (pair_mask(all_but_one.data(), all_but_one.size()) >> 48) & 0xFF);
  ASSERT_EQ(0xFFu, (pair_mask(holds_it.data(), holds_it.size()) >> 48) & 0xFF);
  std::string bytes = "\n";
  for (const std::string& p : shorts) bytes += p + " * * *\n* " + p + " * *\n* * " + p + " *\n";
  for (const std::string& t : {"*", "valve", "VALVE RIG", "swap tonight wanted any valve rig",
                               "XYZ", "\xe4\xf6", "forward log valve swap"}) {
    bytes += std::string("* * * ") + t + "\n";
  }
  ASSERT_EQ(LoadResult::kLoaded, load(bytes));
  const std::vector<std::string> values = {
      "",  "\xe4", "\xe4\xf6", "\xe4\xf6X", "A\xe4", "A\xe4Z", "\xff",      "\200B", "\xc4",
      "A", "AB",   "ABC",      "ABCD",      "ABCDE", "ABCDEF", "\344BCDEF", "AB\xe4"};
  expect_index_as_walk(values, {"", full_byte, "VALVE", "\xe4\xf6 RIG", "\xff\xfe", holds_it});
}

TEST_F(LoadRulesTest, TheIndexHoldsOnlyTheRulesOfTheLastFileLoaded) {
  ASSERT_EQ(LoadResult::kLoaded, load("SALE * * *\n* * * *\n"));
  ASSERT_EQ(LoadResult::kLoaded, load("WX * * *\n"));
  EXPECT_EQ(std::vector<size_t>{0}, indexed_matches(entry("WX", "", "", "")));
  EXPECT_TRUE(indexed_matches(entry("SALE", "", "", "")).empty());
  EXPECT_EQ(LoadResult::kCannotOpen, load_rules("missing.rul").result);
  EXPECT_TRUE(indexed_matches(entry("WX", "", "", "")).empty());
}

}  // namespace
