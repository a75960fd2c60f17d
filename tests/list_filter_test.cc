#include "filter/list_filter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "rules/rules.h"
#include "station/station.h"
#include "test_support.h"
#include "text/byte_sum.h"
#include "text/text_stream.h"

namespace {

// Built from the length, not from a terminator, because a field may hold zero bytes, as one row
// below does.
std::string value(const Field& f) { return std::string(f.bytes, f.len); }

struct EntryCase {
  std::string line;  // the first piece of a line, as the reader gives it
  std::string to, at_bbs, from, text;
};

TEST(TakeEntry, ReadsFixedColumnsAsFarAsTheLineReaches) {
  const std::string full = list_line(' ', "ALL", "QX0BBS", "QA1AA", "Club net");
  const EntryCase cases[] = {
      {full + "\n", "ALL", "QX0BBS", "QA1AA", "CLUB NET"},
      {full, "ALL", "QX0BBS", "QA1AA", "CLUB NET"},  // a last line without its end
      {list_line(' ', " AB", "AB CD", "\tX", "  net  ") + "\n", "AB", "AB", "X", "  NET  "},
      {list_line(' ', "ALL", "QX0BBS", "QA1AA", "") + "\n", "ALL", "QX0BBS", "QA1AA", ""},
      {full.substr(0, 35) + "\n", "ALL", "QX0BBS", "QA", ""},  // ends inside the FROM
      {full.substr(0, 33) + "\n", "ALL", "QX0BBS", "", ""},
      {full.substr(0, 20) + "\n", "A", "", "", ""},
      {"0123456789a\n", "", "", "", ""},
      {list_line(' ', std::string("A\0B", 3), "\xe4\xff", "c", std::string("a\0b", 3)) + "\n",
       std::string("A\0B", 3), "\xe4\xff", "c", std::string("A\0B", 3)},
      {std::string(47, ' ') + std::string(33, 'x'), "", "", "", std::string(33, 'X')},
  };
  for (const EntryCase& c : cases) {
    ListEntry entry;
    take_entry(c.line.data(), c.line.size(), &entry);
    EXPECT_EQ(c.to, value(entry.to)) << c.line;
    EXPECT_EQ(c.at_bbs, value(entry.at_bbs)) << c.line;
    EXPECT_EQ(c.from, value(entry.from)) << c.line;
    EXPECT_EQ(c.text, std::string(entry.text, entry.text_len)) << c.line;
  }
  // A last line that ends just inside or just past the third field's six
  // columns, with more bytes in memory after it: only its own are taken.
  const std::string six = list_line(' ', "ALL", "QX0BBS", "QB2BBX", "Club net");
  for (const size_t len : {kFromColumn + 5, kFromColumn + 6, kFromColumn + 7}) {
    ListEntry entry;
    take_entry(six.data(), len, &entry);
    EXPECT_EQ("QX0BBS", value(entry.at_bbs)) << len;
    EXPECT_EQ(six.substr(kFromColumn, std::min<size_t>(len - kFromColumn, 6)), value(entry.from))
        << len;
    EXPECT_EQ(0u, entry.text_len) << len;
  }
}

TEST(TakeEntry, LeavesNothingOfAnEarlierLine) {
  ListEntry entry;
  const std::string full = list_line(' ', "ALL", "QX0BBS", "QA1AA", "Club net") + "\n";
  take_entry(full.data(), full.size(), &entry);
  const std::string short_line = full.substr(0, 30) + "\n";
  take_entry(short_line.data(), short_line.size(), &entry);
  EXPECT_EQ("QX0B", value(entry.at_bbs));
  EXPECT_EQ("", value(entry.from));
  EXPECT_EQ(0u, entry.text_len);
}

struct EligibleCase {
  std::string line;
  bool eligible;
};

// The length includes the line end: 11 characters and \n make 12 and pass, 11 without one do not.
// Only a capital R in the first column exempts a line.
TEST(IsEligible, ExemptsRLinesAndLinesShorterThanTwelveCharacters) {
  const EligibleCase cases[] = {
      {"01234567890\n", true},  // 11 characters and the line end
      {"0123456789\n", false},  // 10 characters and the line end
      {"012345678901", true},   // a last line of 12 without an end
      {"01234567890", false},  {"R1234567890\n", false},
      {"r1234567890\n", true}, {"*1234567890\n", true},
  };
  for (const EligibleCase& c : cases) {
    EXPECT_EQ(c.eligible, is_eligible(c.line.data(), c.line.size())) << c.line;
  }
}

// What the observer of a pass is told, in order.
struct Told {
  std::vector<size_t> rules_matched;
  std::vector<std::string> lines;  // each piece as written
  std::vector<bool> eligible;
  // One character for each piece, taken before any mark is put there; entry i of lines, eligible
  // and this string tell of the same piece.
  std::string firsts_before;
};

void tell_match(void* context, size_t rule_index, bool, size_t) {
  static_cast<Told*>(context)->rules_matched.push_back(rule_index);
}

void tell_line(void* context, const char* piece, size_t len, bool eligible, char first_before) {
  Told* told = static_cast<Told*>(context);
  told->lines.emplace_back(piece, len);
  told->eligible.push_back(eligible);
  told->firsts_before += first_before;
}

using FilterLines = InTempDir;

// The pass goes from a reader into a writer, whatever files they are on: it
// names none of its own.
TEST_F(FilterLines, MarksFromAReaderIntoAWriterAndTellsTheObserver) {
  write_file("rules.rul", "WX * * *\nSALE * * *\n");
  ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.rul").result);
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\n";
  const std::string exempt = list_line('R', "SALE", "QX0BBS", "QB2BB", "read") + "\n";
  const std::string other = list_line(' ', "ALL", "QX0BBS", "QD4DD", "net") + "\n";
  write_file("in.txt", sale + exempt + "short\n" + other);
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    static TextReader reader;
    static TextWriter writer;
    attach_text_reader(&reader, open_regular_for_reading("in.txt"));
    attach_text_writer(&writer, create_for_writing("out.txt"));
    Told told;
    const FilterObserver observer{tell_match, tell_line, &told};
    EXPECT_EQ(FilterResult::kDone,
              filter_lines(&reader, &writer, watched ? &observer : nullptr).result);
    EXPECT_FALSE(reader.failed);
    close_text_reader(&reader);
    ASSERT_TRUE(finish_text_writer(&writer, /*sync=*/false));
    EXPECT_EQ(dos("*" + sale.substr(1) + exempt + "short\n" + other), read_file("out.txt"));
    if (!watched) continue;
    EXPECT_EQ(std::vector<size_t>{1}, told.rules_matched);
    EXPECT_EQ((std::vector<std::string>{"*" + sale.substr(1), exempt, "short\n", other}),
              told.lines);
    EXPECT_EQ((std::vector<bool>{true, false, false, true}), told.eligible);
    EXPECT_EQ(std::string(" Rs "), told.firsts_before);
  }
}

// A reject list that cannot be read (a loop of symbolic links in its place)
// stops every form of the pass at the first line a rule selects, and each
// answers with the system's words for it.
TEST_F(FilterLines, AnswersWithTheWordsForARejectListThatCannotBeRead) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  write_file("rules.rul", "SALE * * *\n");
  ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.rul").result);
  ASSERT_EQ(0, make_symlink(kRejectName, kRejectName));
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n";
  write_file("in.txt", sale);
  const char* const words = "Is a symbolic link";
  static TextReader reader;
  static TextWriter writer;
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "copied");
    attach_text_reader(&reader, open_regular_for_reading("in.txt"));
    attach_text_writer(&writer, FileHandle{kNoFile});
    if (in_place) {
      uint64_t bits[1] = {};
      uint64_t places[1] = {};
      MarkLog log{bits, 1, 0, 0, 0, places, 1, kNoOpenLine};
      const InPlaceOutcome pass = filter_in_place(&reader, &writer, &log);
      EXPECT_EQ(InPlaceResult::kRejectFailed, pass.result);
      EXPECT_STREQ(words, pass.reason.words);
    } else {
      const FilterOutcome pass = filter_lines(&reader, &writer);
      EXPECT_EQ(FilterResult::kRejectFailed, pass.result);
      EXPECT_STREQ(words, pass.reason.words);
    }
    close_text_reader(&reader);
    finish_text_writer(&writer, /*sync=*/false);
  }
  FailureReason reason{};
  EXPECT_EQ(LineDecision::kRejectFailed, decide_line(sale.data(), sale.size() - 1, &reason));
  EXPECT_STREQ(words, reason.words);
}

TEST(ByteSum, IsTheSameHoweverTheBytesAreCut) {
  std::string bytes;
  for (int i = 0; i < 700; ++i) bytes += char((i * 131 + 7) & 0xFF);
  const uint64_t whole = sum_of(bytes);
  for (size_t piece = 1; piece <= 130; ++piece) {
    ByteSum sum;
    start_sum(&sum);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      add_to_sum(&sum, bytes.data() + at, n);
      if (piece % 3 == 0) add_to_sum(&sum, bytes.data(), 0);  // nothing, between
    }
    EXPECT_EQ(whole, sum_value(sum)) << "pieces of " << piece;
  }
  // And it tells the bytes apart: one changed byte, or two swapped.
  std::string changed = bytes;
  changed[345] = char(changed[345] ^ 1);
  std::string swapped = bytes;
  // The two bytes are 51 and 75, so the swap does change the string.
  std::swap(swapped[100], swapped[108]);
  for (const std::string& other : {changed, swapped, bytes.substr(1)}) {
    EXPECT_NE(whole, sum_of(other));
  }
}

}  // namespace
