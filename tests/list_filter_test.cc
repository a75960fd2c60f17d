#include "filter/list_filter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "station/station.h"
#include "test_support.h"

namespace {

std::string value(const Field& f) { return std::string(f.bytes, f.len); }

struct EntryCase {
  std::string line;  // the first piece of a line, as the reader gives it
  std::string a, b, c, text;
};

TEST(TakeEntry, ReadsFixedColumnsAsFarAsTheLineReaches) {
  const std::string full = list_line(' ', "ALL", "QX0BBS", "QA1AA", "Club net");
  const EntryCase cases[] = {
      {full + "\n", "ALL", "QX0BBS", "QA1AA", "CLUB NET"},
      {full, "ALL", "QX0BBS", "QA1AA", "CLUB NET"},  // a last line without its end
      {list_line(' ', " AB", "AB CD", "\tX", "  net  ") + "\n", "AB", "AB", "X", "  NET  "},
      {list_line(' ', "ALL", "QX0BBS", "QA1AA", "") + "\n", "ALL", "QX0BBS", "QA1AA", ""},
      {full.substr(0, 35) + "\n", "ALL", "QX0BBS", "QA", ""},  // ends inside field_c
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
    EXPECT_EQ(c.a, value(entry.field_a)) << c.line;
    EXPECT_EQ(c.b, value(entry.field_b)) << c.line;
    EXPECT_EQ(c.c, value(entry.field_c)) << c.line;
    EXPECT_EQ(c.text, std::string(entry.text, entry.text_len)) << c.line;
  }
  // A last line that ends just inside or just past the third field's six
  // columns, with more bytes in memory after it: only its own are taken.
  const std::string six = list_line(' ', "ALL", "QX0BBS", "QB2BBX", "Club net");
  for (const size_t len : {kFieldCColumn + 5, kFieldCColumn + 6, kFieldCColumn + 7}) {
    ListEntry entry;
    take_entry(six.data(), len, &entry);
    EXPECT_EQ("QX0BBS", value(entry.field_b)) << len;
    EXPECT_EQ(six.substr(kFieldCColumn, std::min<size_t>(len - kFieldCColumn, 6)),
              value(entry.field_c))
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
  EXPECT_EQ("QX0B", value(entry.field_b));
  EXPECT_EQ("", value(entry.field_c));
  EXPECT_EQ(0u, entry.text_len);
}

struct EligibleCase {
  std::string line;
  bool eligible;
};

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

class FilterListTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    write_file("rules.txt", "SALE * * *\n");
    ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.txt"));
  }
  const std::string list_ = dos(list_line(' ', "SALE", "", "", "rig") + "\n");
};

TEST_F(FilterListTest, WritesTheMarkedCopyToTheTemporaryFile) {
  write_file("list.lst", list_);
  ASSERT_EQ(FilterResult::kDone, filter_list("list.lst"));
  EXPECT_EQ("*" + list_.substr(1), read_file(kTempName));
  EXPECT_EQ(list_, read_file("list.lst"));
}

TEST_F(FilterListTest, RefusesAListThatIsMissingOrNotARegularFileBeforeCreatingAnything) {
  EXPECT_EQ(FilterResult::kCannotOpen, filter_list("missing.lst"));
  ASSERT_EQ(0, make_directory("dir.lst"));
  EXPECT_EQ(FilterResult::kCannotOpen, filter_list("dir.lst"));
#ifndef _WIN32
  ASSERT_EQ(0, mkfifo("pipe.lst", 0644));
  EXPECT_EQ(FilterResult::kCannotOpen, filter_list("pipe.lst"));  // and does not wait on it
  EXPECT_EQ(FilterResult::kCannotOpen, filter_list("/dev/null"));
#endif
  EXPECT_FALSE(path_exists(kTempName));
}

TEST_F(FilterListTest, NeverEmptiesAListThatIsTheTemporaryFileItself) {
  ASSERT_EQ(0, make_directory("sub"));
  std::vector<std::string> names = {kTempName, "./msgpick.tmp", dir_ + "/msgpick.tmp",
                                    "sub/../msgpick.tmp"};
  for (const std::string& name : names) {
    write_file(kTempName, list_);
    EXPECT_EQ(FilterResult::kTempFailed, filter_list(name.c_str())) << name;
    EXPECT_EQ(list_, read_file(kTempName)) << name;
  }
#ifndef _WIN32  // symbolic links need a privilege there
  // A link to it is a list named through a final link: never opened at all.
  ASSERT_EQ(0, make_symlink(kTempName, "link.lst"));
  EXPECT_EQ(FilterResult::kCannotOpen, filter_list("link.lst"));
  EXPECT_EQ(list_, read_file(kTempName));
#endif
  // Its name in another case is that file where the file system ignores
  // case, and refused as it is on every file system: nothing is made.
  std::filesystem::remove(kTempName);
  for (const std::string name : {"MSGPICK.TMP", "Msgpick.Tmp", "sub/../msgpick.TMP"}) {
    write_file(name, list_);
    EXPECT_EQ(FilterResult::kTempFailed, filter_list(name.c_str())) << name;
    EXPECT_EQ(list_, read_file(name)) << name;
    std::filesystem::remove(name);
    EXPECT_FALSE(path_exists(kTempName)) << name;
  }
}

TEST_F(FilterListTest, RemovesAStaleTemporaryFileThatIsASecondNameOfTheList) {
  // A second name of a file that is open stays taken until the file is
  // closed, and msgpick never leaves one there (its rename is a move).
  SKIP_ON_WINDOWS("the second name of an open file cannot be reused");
  write_file("list.lst", list_);
  ASSERT_EQ(0, make_hard_link("list.lst", kTempName));  // left by an interrupted replacement
  ASSERT_EQ(FilterResult::kDone, filter_list("list.lst"));
  EXPECT_EQ(list_, read_file("list.lst"));
  EXPECT_EQ("*" + list_.substr(1), read_file(kTempName));
}

TEST_F(FilterListTest, NeverWritesThroughALinkPlantedAsTheTemporaryFile) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  write_file("list.lst", list_);
  write_file("precious", "keep me");
  ASSERT_EQ(0, make_symlink("precious", kTempName));
  ASSERT_EQ(FilterResult::kDone, filter_list("list.lst"));
  EXPECT_EQ("keep me", read_file("precious"));
  EXPECT_EQ("*" + list_.substr(1), read_file(kTempName));
}

TEST_F(FilterListTest, AnswersTempFailedWhenTheTemporaryFileCannotBeMade) {
  write_file("list.lst", list_);
  ASSERT_EQ(0, make_directory(kTempName));
  ASSERT_EQ(0, make_directory("msgpick.tmp/inside"));
  EXPECT_EQ(FilterResult::kTempFailed, filter_list("list.lst"));
  EXPECT_TRUE(path_exists("msgpick.tmp/inside"));  // not this run's to remove
  EXPECT_EQ(list_, read_file("list.lst"));
}

TEST_F(FilterListTest, GivesTheCopyTheListsModeAndOwner) {
  SKIP_ON_WINDOWS("files have no owner and mode bits");
  write_file("list.lst", list_);
  ASSERT_EQ(0, chmod("list.lst", 0640));
  const bool root = is_root();
  if (root) ASSERT_EQ(0, change_owner("list.lst", 1234, 5678));
  ASSERT_EQ(FilterResult::kDone, filter_list("list.lst"));
  struct stat status;
  ASSERT_EQ(0, stat(kTempName, &status));
  EXPECT_EQ(0640u, status.st_mode & 07777);
  if (root) {
    EXPECT_EQ(1234u, status.st_uid);
    EXPECT_EQ(5678u, status.st_gid);
  }
}

uint64_t sum_of(const std::string& bytes) {
  ByteSum sum;
  start_sum(&sum);
  add_to_sum(&sum, bytes.data(), bytes.size());
  return sum_value(sum);
}

TEST_F(FilterListTest, SumsTheListAsReadAndTheCopyAsWritten) {
  // What the pass hands on for the list and the copy is the sum of each
  // file's bytes, however the pass took them (plain lines where they stand,
  // pieces, the kept start of a line across blocks, what follows a Ctrl-Z),
  // with rules and without, whether anything changed or not.
  std::string plain;
  for (int i = 0; plain.size() < 3 * kTextBufferSize; ++i) {
    plain += dos(list_line(' ', i % 3 == 0 ? "SALE" : "ALL", "QX0BBS", "QA1AA",
                           std::string(size_t(i % 90), 'x')) +
                 "\n");
  }
  std::string lf_only;  // read in pieces, block after block
  for (const char c : plain) {
    if (c != '\r') lf_only += c;
  }
  const size_t edge = kTextBufferSize - 7;  // a line across the first block's end
  const std::string lists[] = {
      plain,
      lf_only,
      plain.substr(0, 100000) + std::string(200000, 'y') + "\r\n" +
          plain,  // longer than half a block
      "lone line feed\n" + plain,
      plain.substr(0, edge) + "\n" + plain.substr(edge),
      plain + "lone\rCR\r\n",
      plain + "no line end",
      plain.substr(0, 1000) + "\x1a" + "after the Ctrl-Z\r\n" + plain.substr(1000),
      plain + "\x1a",
      "",
  };
  for (const char* rules : {"# nothing to mark\n", "SALE * * *\n"}) {
    write_file("rules.txt", rules);
    ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.txt"));
    for (const std::string& list : lists) {
      SCOPED_TRACE(std::string(rules) + " list of " + std::to_string(list.size()));
      write_file("list.lst", list);
      PassRecord record{};
      ASSERT_EQ(FilterResult::kDone, filter_list("list.lst", &record));
      close_file(record.list);
      close_file(record.copy);
      EXPECT_EQ(sum_of(list), record.list_read.sum);
      EXPECT_EQ(sum_of(read_file(kTempName)), record.copy_written.sum);
    }
  }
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
  std::swap(swapped[100], swapped[108]);
  for (const std::string& other : {changed, swapped, bytes.substr(1)}) {
    EXPECT_NE(whole, sum_of(other));
  }
}

}  // namespace
