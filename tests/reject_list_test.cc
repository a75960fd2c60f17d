#include "rules/reject_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "station/station.h"
#include "station/station_spelling.h"
#include "test_support.h"

namespace {

ListEntry entry(const std::string& to, const std::string& at_bbs, const std::string& from,
                const std::string& text) {
  ListEntry e{};
  set_field(&e.to, to.data(), to.size());
  set_field(&e.at_bbs, at_bbs.data(), at_bbs.size());
  set_field(&e.from, from.data(), from.size());
  set_entry_text(&e, text.data(), text.size());
  return e;
}

// What a pass does between two blocks of the list: it reads the next one,
// a call to the system (the list here is a file of its own).
void read_a_block() {
  write_file("messages.lst", "a block\r\n");
  const FileHandle list = open_for_reading("messages.lst");
  char block[16];
  size_t got = 0;
  EXPECT_EQ(ReadResult::kData, read_bytes(list, block, sizeof block, &got));
  close_file(list);
}

// Overwrites the start of a file with `bytes`, its size and write time kept.
void rewrite_in_place(const char* path, const std::string& bytes) {
  const auto written = std::filesystem::last_write_time(path);
  std::FILE* in_place = std::fopen(path, "r+b");
  ASSERT_NE(nullptr, in_place);
  std::fwrite(bytes.data(), 1, bytes.size(), in_place);
  std::fclose(in_place);
  std::filesystem::last_write_time(path, written);
}

// The TO SALE, the @BBS QX0BBS, the FROM QA1AA.
const ListEntry kSale = entry("SALE", "QX0BBS", "QA1AA", "CLUB SALE: COAX");
const ListEntry kEmpty = entry("", "", "", "");

struct RejectCase {
  std::string line;
  const ListEntry* entry;
  bool excepts;
};

TEST(RejectLineMatches, ComparesWholeFieldsWithOnlyALeadingWildcard) {
  const RejectCase cases[] = {
      {"* * * *\n", &kSale, true},
      {"* * * *\n", &kEmpty, true},  // also a line whose text is empty
      {"* * * coax\n", &kSale, true},
      {"* * * CoAx\n", &kSale, true},
      {"* * * dance\n", &kSale, false},
      {"sale qa1aa qx0bbs *\n", &kSale, true},  // second item: the FROM, third: the @BBS
      {"SALE QX0BBS QA1AA *\n", &kSale, false},
      {"SALE QA1AA QX9BBS *\n", &kSale, false},  // the third item is compared too
      {"SALE QA1AA QX0BBS club sale\n", &kSale, true},
      {"SAL* * * *\n", &kSale, false},  // no prefix form in the reject list
      {"SAL * * *\n", &kSale, false},
      {"SALE * *\n", &kSale, true},  // no text item: found in every text
      {"SALE\n", &kSale, false},     // missing short items are empty, not wildcards
      {"\n", &kEmpty, true},
      {"\n", &kSale, false},
      {"#* * * *\n", &kSale, false},
      {"SALES12 * * *\n", &kSale, false},  // too long: skipped, never cut to SALES1
      {"* * * " + std::string(41, 'c') + "\n", &kSale, false},
  };
  for (const RejectCase& c : cases) {
    EXPECT_EQ(c.excepts, reject_line_matches(c.line.data(), c.line.size(), *c.entry)) << c.line;
  }
  const ListEntry literal = entry("SAL*", "", "", "");
  EXPECT_TRUE(reject_line_matches("SAL* * * *", 10, literal));
}

TEST_F(InTempDir, CheckRejectListTellsWhichLineExcepted) {
  write_file(kRejectName, "# keep the club's sales\r\nWX * * *\r\nSALE QA1AA * *\r\n* * * *\r\n");
  size_t line_number = 0;
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(3u, line_number);
}

TEST_F(InTempDir, CheckRejectListExceptsNothingWithoutAReadableList) {
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kEmpty));
  ASSERT_EQ(0, make_directory(kRejectName));  // not a regular file: none
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kEmpty));
}

TEST_F(InTempDir, CheckRejectListKnowsNoExceptionOfAListSavedAsUtf16) {
  // Of UTF-16, "*" and a NUL would pass every field: its exceptions are unknown.
  write_file(kRejectName, as_utf16("* * * *\r\n"));
  EXPECT_EQ(RejectResult::kReadFailed, check_reject_list(kSale));
  EXPECT_EQ(RejectListState::kNotText, read_reject_list().state);
  EXPECT_EQ(RejectResult::kReadFailed, check_reject_list(kSale));
  // Longer than the lines kept, with a NUL in each but the last: no UTF-16,
  // though a marking's reading found its exception long before that line.
  std::string many;
  for (int i = 0; i < 300; ++i) many += std::string("* * * *\0\r\n", 10);
  write_file(kRejectName, many + "# no NUL here\r\n");
  size_t line_number = 0;
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(1u, line_number);
}

TEST_F(InTempDir, CheckRejectListFollowsAListSpeltAsDosSpeltItToItsOwnName) {
  SKIP_ON_WINDOWS("names ignore case: MSGPICK.REJ is msgpick.rej");
  write_file("MSGPICK.REJ", "SALE QA1AA * *\r\n");
  look_for_station_files();
  EXPECT_STREQ("MSGPICK.REJ", reject_list_name());
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale));
  // Renamed during the run: the list under its own name excepts as before.
  std::filesystem::rename("MSGPICK.REJ", kRejectName);
  write_file("other.txt", "");
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale));
  EXPECT_STREQ(kRejectName, reject_list_name());
}

TEST_F(InTempDir, CheckRejectListCarriesNothingFromOneLineToTheNext) {
  // Line 1 excepts nothing (its first item is another); had line 2 kept its
  // other items, it would except the entry.
  write_file(kRejectName, "QZ9 * * coax\nSALE\n");
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kSale));
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kSale));
}

TEST_F(InTempDir, CheckRejectListPassesOverLongLinesWhole) {
  // The bare line end of an 80-character line is no blank line excepting empty fields.
  write_file(kRejectName, std::string(80, 'x') + "\r\n" + std::string(100, 'y') + "\n");
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kEmpty));
  write_file(kRejectName, "* * * " + std::string(80, 'x') + "\r\n* * * *\r\n");
  size_t line_number = 0;
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(2u, line_number);
}

// The reject list read under a clock the test sets, which also counts the
// readings: each one asks the clock once, when it begins.
class RejectListClock : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    now_ = 0;
    readings_ = 0;
    set_file_clock(&RejectListClock::clock);
  }
  void TearDown() override {
    set_file_clock(nullptr);
    InTempDir::TearDown();
  }
  static int64_t clock() {
    ++readings_;
    return now_;
  }
  // The reject list's times as the cache sees them.
  static FileIdentity times() {
    FileIdentity identity{};
    EXPECT_TRUE(identify_path(kRejectName, &identity));
    return identity;
  }
  // The clock three ticks of a one-second clock after the list's last change.
  static void stand_after_the_list() {
    const FileIdentity list = times();
    now_ = std::max(list.modified_seconds, list.changed_seconds) + 3;
  }
  static int64_t now_;
  static int readings_;
};
int64_t RejectListClock::now_;
int RejectListClock::readings_;

TEST_F(RejectListClock, CheckRejectListSeesEveryChangeOfTheListItKeeps) {
  // A list older than a clock's tick is kept after its first reading; every
  // change of it after that is seen all the same from the process's next
  // call to the system on (a pass's next block): in place with its size and
  // time put back (its change time moves), a new file under its name, and
  // its removal.
  write_file(kRejectName, "SALE QA1AA * *\r\n");
  stand_after_the_list();
  size_t line_number = 0;
  ASSERT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(1, readings_) << "not kept";
  rewrite_in_place(kRejectName, "SALE QB2BB");  // the same size
  read_a_block();
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kSale));
  write_file("other.rej", "WX * * *\r\nSALE * * *\r\n");
  std::filesystem::rename("other.rej", kRejectName);
  read_a_block();
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(2u, line_number);
  std::filesystem::remove(kRejectName);
  read_a_block();
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kSale));
  write_file(kRejectName, "SALE * * *\r\n");  // and back again
  read_a_block();
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale));
}

TEST_F(RejectListClock, CheckRejectListLooksOnceABlockAndSeesAChangeAtTheNext) {
  // The markings of one block, with no call to the system between them,
  // share one look at a kept list; a change made while they are decided
  // is seen at the first marking of the next block.
  write_file(kRejectName, "SALE QA1AA * *\r\n");
  stand_after_the_list();
  ASSERT_EQ(RejectResult::kFound, check_reject_list(kSale));  // read
  ASSERT_EQ(RejectResult::kFound, check_reject_list(kSale));  // a look: kept
  const uint64_t calls = system_calls_made();
  rewrite_in_place(kRejectName, "SALE QB2BB");
  for (int marking = 0; marking < 100; ++marking) {
    EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale)) << "as the block's look found it";
  }
  EXPECT_EQ(calls, system_calls_made()) << "a look at the reject list within one block";
  EXPECT_EQ(1, readings_);
  read_a_block();
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kSale));
  EXPECT_EQ(2, readings_);
  // A call the process makes past the platform's functions (a line of
  // msgpick-explain's report written by the C library) ends the block too.
  stand_after_the_list();
  ASSERT_EQ(RejectResult::kNotFound, check_reject_list(kSale));  // read, or kept
  ASSERT_EQ(RejectResult::kNotFound, check_reject_list(kSale));  // kept
  rewrite_in_place(kRejectName, "SALE QA1AA");
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kSale)) << "as the block's look found it";
  count_call_made_elsewhere();
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale));
}

TEST_F(RejectListClock, CheckRejectListReadsAYoungListAtEveryMarking) {
  // Within two seconds of its reading a change may hide in the clock's tick:
  // such a list is read again at every marking, even with no other call to
  // the system between them.
  write_file(kRejectName, "SALE QA1AA * *\r\n");
  now_ = times().changed_seconds;  // read in the tick it was written in
  ASSERT_EQ(RejectResult::kFound, check_reject_list(kSale));
  rewrite_in_place(kRejectName, "SALE QB2BB");
  EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kSale));
  rewrite_in_place(kRejectName, "SALE QA1AA");
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale));
  EXPECT_EQ(3, readings_);
}

TEST_F(RejectListClock, CheckRejectListFindsTheFirstExceptingLineOfAKeptList) {
  // A kept list is searched by its lines' short items: each marking must
  // still find the first line that excepts the entry, as reading it would,
  // whichever item a line names, "*" or a field, in any case, with lines
  // that except nothing among them, past the 64th line.
  const std::string items[] = {"*", "SALE", "sale", "WX", "QA1AA", "QX0BBS", "QB2BB"};
  const std::string texts[] = {"*", "coax", "dance", ""};
  std::string list = "# kept\r\n";
  std::vector<std::string> lines;
  for (int i = 0; lines.size() < 200; ++i) {
    std::string line = items[(i * 5 + 1) % 7] + " " + items[(i * 3) % 7] + " " +
                       items[(i / 7) % 7] + " " + texts[(i / 3) % 4];
    if (i % 11 == 4) line = "SALES12 * * *";           // too long: excepts nothing
    if (i < 60 && line.rfind("* ", 0) == 0) continue;  // the first lines name a TO
    lines.push_back(line);
    list += line + "\r\n";
  }
  write_file(kRejectName, list);
  // Another kept list searched first, in a directory of its own: what is
  // kept of it must not stand for this one.
  ASSERT_EQ(0, make_directory("other"));
  write_file("other/msgpick.rej", "WX * * *\r\n* QA1AA * *\r\n");
  std::filesystem::current_path("other");
  stand_after_the_list();  // the later of the two
  size_t other_line = 0;
  ASSERT_EQ(RejectResult::kFound, check_reject_list(kSale, &other_line));  // read
  ASSERT_EQ(RejectResult::kFound, check_reject_list(kSale, &other_line));  // kept
  EXPECT_EQ(2u, other_line);
  std::filesystem::current_path("..");
  read_a_block();
  const std::string fields[] = {"SALE", "WX", "QA1AA", "QX0BBS", "QB2BB", ""};
  for (int round = 0; round < 2; ++round) {  // read, then kept
    for (const std::string& a : fields) {
      for (const std::string& b : fields) {
        for (const std::string& c : fields) {
          const ListEntry e = entry(a, b, c, "CLUB SALE: COAX");
          size_t expected = 0;
          for (size_t i = 0; i < lines.size() && expected == 0; ++i) {
            if (reject_line_matches(lines[i].data(), lines[i].size(), e)) expected = i + 2;
          }
          size_t found = 0;
          const RejectResult result = check_reject_list(e, &found);
          ASSERT_EQ(expected != 0 ? RejectResult::kFound : RejectResult::kNotFound, result)
              << a << " " << c << " " << b << " round " << round;
          if (expected != 0) EXPECT_EQ(expected, found) << a << " " << c << " " << b;
        }
      }
    }
  }
  EXPECT_EQ(2, readings_) << "each list read once";
}

struct WindowCase {
  const char* what;
  int64_t modified;  // the list's times, in seconds from the clock at its reading
  int64_t changed;
  bool kept;  // false: every marking reads it again
};

TEST_F(RejectListClock, ReadsAgainAListThatMayHaveChangedInTheTickOfItsReading) {
  // A file system whose clock ticks in two seconds (FAT, whose change time
  // is its creation), a server whose clock is a second behind, and a rewrite
  // that puts the modification time back each leave a change made right
  // after a reading with the times of a file that stood still.
  const WindowCase cases[] = {
      {"FAT: written in the two-second tick of the reading", -1, -60, false},
      {"FAT on a server whose clock is a second behind", -2, -60, false},
      {"a rewrite that puts the modification time back", -60, 0, false},
      {"the same, on a server whose clock is a second behind", -60, -2, false},
      {"older than the longest tick", -3, -3, true},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(kRejectName);
    write_file(kRejectName, "SALE QA1AA * *\r\n");
    // The modification time set, then the clock put where both times are as
    // the case has them (setting the time moves the change time to now).
    FileIdentity list = times();
    while (list.modified_seconds - list.changed_seconds != c.modified - c.changed) {
      const int64_t move = list.changed_seconds + c.modified - c.changed - list.modified_seconds;
      std::filesystem::last_write_time(
          kRejectName, std::filesystem::last_write_time(kRejectName) + std::chrono::seconds(move));
      list = times();
    }
    now_ = list.changed_seconds - c.changed;
    readings_ = 0;
    size_t line_number = 0;
    EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
    EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
    EXPECT_EQ(1u, line_number);
    EXPECT_EQ(c.kept ? 1 : 2, readings_);
  }
}

struct LongListCase {
  size_t lines;  // of the list, each one a rule line; a comment after every tenth
  bool kept;
};

TEST_F(RejectListClock, KeepsAListOfAsManyLinesAsItsTableAndReadsALongerOneEveryTime) {
  // The first line excepts one entry, the last another; the lines between
  // except nothing. Beyond the table the list is read whole every time,
  // also after a reading that stopped at an exception of the first line.
  const ListEntry wx = entry("WX", "", "", "STORM");
  const LongListCase cases[] = {{256, true}, {257, false}, {300, false}};
  for (const LongListCase& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string list = "WX * * *\r\n";
    size_t last = 1;
    for (size_t i = 2; i < c.lines; ++i, ++last) {
      list += "QZ" + std::to_string(i) + " * * *\r\n";
      if (i % 10 == 0) {
        list += "# not a line of the table\r\n";
        ++last;
      }
    }
    list += "SALE QA1AA * *\r\n";
    ++last;
    std::filesystem::remove(kRejectName);
    write_file(kRejectName, list);
    stand_after_the_list();
    readings_ = 0;
    for (int round = 0; round < 2; ++round) {
      size_t line_number = 0;
      EXPECT_EQ(RejectResult::kFound, check_reject_list(wx, &line_number));
      EXPECT_EQ(1u, line_number);
      EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
      EXPECT_EQ(last, line_number);
      EXPECT_EQ(RejectResult::kNotFound, check_reject_list(kEmpty));
    }
    EXPECT_EQ(c.kept ? 1 : 6, readings_);
  }
}

// What a reading of the reject list told its observer of, line by line:
// "used" or the reason it was refused, and the line as told.
struct ToldRejectLine {
  size_t number;
  std::string verdict;
  std::string line;
  bool operator==(const ToldRejectLine& other) const {
    return number == other.number && verdict == other.verdict && line == other.line;
  }
};

void PrintTo(const ToldRejectLine& told, std::ostream* out) {
  *out << "{" << told.number << ", " << told.verdict << ", \"" << told.line << "\"}";
}

void note_refused(void* context, size_t line_number, RefusalReason reason, const char* line,
                  size_t len) {
  const char* verdict = reason == RefusalReason::kLineTooLong   ? "line too long"
                        : reason == RefusalReason::kItemTooLong ? "item too long"
                                                                : "table full";
  static_cast<std::vector<ToldRejectLine>*>(context)->push_back(
      {line_number, verdict, std::string(line, len)});
}

void note_used(void* context, size_t line_number, const char* line, size_t len) {
  static_cast<std::vector<ToldRejectLine>*>(context)->push_back(
      {line_number, "used", std::string(line, len)});
}

std::vector<ToldRejectLine> told_by_reading(RejectListState expected_state) {
  std::vector<ToldRejectLine> told;
  const RejectLineObserver observer{note_refused, note_used, &told};
  EXPECT_EQ(expected_state, read_reject_list(&observer).state);
  return told;
}

TEST_F(InTempDir, ReadRejectListTellsEachLineAsTheMarkingsTakeIt) {
  // Comments are counted and never told; a line longer than one piece is
  // told by its first piece and passed over whole, a line with an item too
  // long for its width is told as read; every other line is used, a blank
  // one too (it excepts entries of three empty fields).
  write_file(kRejectName, "\xEF\xBB\xBF# the list\r\nSALE QA1AA * *\r\n" + std::string(85, 'x') +
                              "\r\nTOOLONGWORD * * *\r\n#" + std::string(100, 'c') +
                              "\r\n\r\nWX\r\r\n* * * " + std::string(41, 't') + "\n* * * " +
                              std::string(40, 't'));
  const std::vector<ToldRejectLine> expected = {
      {2, "used", "SALE QA1AA * *\n"},
      {3, "line too long", std::string(80, 'x')},
      {4, "item too long", "TOOLONGWORD * * *\n"},
      {6, "used", "\n"},
      {7, "used", "WX\n"},
      {8, "item too long", "* * * " + std::string(41, 't') + "\n"},
      {9, "used", "* * * " + std::string(40, 't')},
  };
  EXPECT_EQ(expected, told_by_reading(RejectListState::kPresent));
  size_t line_number = 0;
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(2u, line_number);
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kEmpty, &line_number));
  EXPECT_EQ(6u, line_number);
}

TEST_F(InTempDir, ReadRejectListTellsNothingWithoutAList) {
  EXPECT_TRUE(told_by_reading(RejectListState::kMissing).empty());
  ASSERT_EQ(0, make_directory(kRejectName));  // not a regular file: no list
  EXPECT_TRUE(told_by_reading(RejectListState::kMissing).empty());
  std::filesystem::remove(kRejectName);
  write_file(kRejectName, "");
  EXPECT_TRUE(told_by_reading(RejectListState::kPresent).empty());
}

TEST_F(InTempDir, ReadRejectListTellsEveryLineOfAListLongerThanItsTable) {
  // A marking's reading of a list too long to keep stops at its exception;
  // the observer is told of every line all the same.
  std::string list = "SALE QA1AA * *\r\n";
  for (int i = 2; i <= 400; ++i) list += "QZ" + std::to_string(i) + " * * *\r\n";
  list += "TOOLONGWORD\r\n";
  write_file(kRejectName, list);
  const std::vector<ToldRejectLine> told = told_by_reading(RejectListState::kPresent);
  ASSERT_EQ(401u, told.size());
  EXPECT_EQ((ToldRejectLine{1, "used", "SALE QA1AA * *\n"}), told.front());
  EXPECT_EQ((ToldRejectLine{400, "used", "QZ400 * * *\n"}), told[399]);
  EXPECT_EQ((ToldRejectLine{401, "item too long", "TOOLONGWORD\n"}), told.back());
}

TEST_F(RejectListClock, ReadRejectListKeepsTheLinesItTellsForTheMarkingsAfterIt) {
  // A list that stands still is compared, marking after marking, with the
  // very lines its reading told of: they are not read again.
  write_file(kRejectName, "WX * * *\r\nSALE QA1AA * *\r\n");
  stand_after_the_list();
  const std::vector<ToldRejectLine> expected = {{1, "used", "WX * * *\n"},
                                                {2, "used", "SALE QA1AA * *\n"}};
  EXPECT_EQ(expected, told_by_reading(RejectListState::kPresent));
  EXPECT_EQ(1, readings_);
  size_t line_number = 0;
  read_a_block();
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(2u, line_number);
  EXPECT_EQ(1, readings_) << "read again";
  // A young list is read again at the marking, as one a marking read.
  write_file(kRejectName, "SALE QA1AA * *\r\n");
  now_ = times().changed_seconds;
  EXPECT_EQ(RejectListState::kPresent, read_reject_list().state);
  EXPECT_EQ(2, readings_);
  EXPECT_EQ(RejectResult::kFound, check_reject_list(kSale, &line_number));
  EXPECT_EQ(1u, line_number);
  EXPECT_EQ(3, readings_);
}

}  // namespace
