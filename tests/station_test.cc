// What a run writes for an undisturbed station: whole runs in fresh station
// directories, checking the exact bytes of every file afterwards, and the
// notice to the sysop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "run/run_control.h"
#include "test_support.h"
#include "text/text_stream.h"

namespace {

const char kBanner[] =
    "\n"
    "MSGPICK V1.00 22nd Jul 97\n"
    "For TSTHOST PMS Systems V1.43 and later.\n"
    "See supplied documentation for instructions.\n"
    "Further info from - SYSOP@BBS.EXAMPLE.NET\n"
    "[Web Page - https://msgpick.example.org/]\n"
    "[Internet - msgpick@example.com]\n"
    "\n";

std::string line(char first, const std::string& to, const std::string& at_bbs,
                 const std::string& from, const std::string& text) {
  return list_line(first, to, at_bbs, from, text) + "\n";
}

using Station = InTempDir;

TEST_F(Station, PrintsTheBannerAndTouchesNothingUnlessGivenTwoArguments) {
  const std::vector<std::string> wrong_counts[] = {{}, {"rules"}, {"rules", "list", "extra"}};
  for (const std::vector<std::string>& args : wrong_counts) {
    const RunOutcome outcome = run_program(args);
    EXPECT_EQ(0, outcome.status);
#ifdef _WIN32
    EXPECT_EQ(dos(kBanner), outcome.output);  // the console's own line ends
#else
    EXPECT_EQ(kBanner, outcome.output);
#endif
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

struct WholeRun {
  const char* name;
  std::string rules;
  std::string reject;  // "" for no msgpick.rej
  std::string list;    // as the host wrote it
  std::string want;    // the new list, as text
  std::string tail;    // then these bytes as they are: what followed a Ctrl-Z
};

// More than two read buffers of bytes after a Ctrl-Z: CRs, line ends, NULs,
// further Ctrl-Zs and bytes above 127 among them.
std::string long_tail() {
  std::string tail = "\x1a";
  for (int i = 0; tail.size() < 2 * kTextBufferSize + 8 * 1024; ++i) {
    tail += "SALE rest " + std::to_string(i) + std::string("\r\r\n\0\x1a\xe9\n", 7);
  }
  return tail;
}

// An LF-only list of lines of 12 characters (13 written, CR LF): the one
// that begins 12 bytes before the write buffer's end ends exactly there, its
// CR and line feed the last two bytes of the buffer; the lines after it go
// over the buffer's end.
std::string lf_lines_over_the_write_buffer(char first) {
  std::string lines;
  for (size_t at = 0; at < kTextBufferSize + 26 * 13; at += 13)
    lines += first + std::string("123456789a\n");
  return lines;
}

const std::string kSaleLine = line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig");
const std::string kWxLine = line(' ', "WX", "QX9BBS", "QC3CC", "Storm warning");
const std::string kClubSale = line(' ', "SALE", "QX0BBS", "QA1AA", "Club sale: coax");

const WholeRun kWholeRuns[] = {
    {"marks what a rule selects", "SALE * * *\n", "", kSaleLine + kWxLine,
     "*" + kSaleLine.substr(1) + kWxLine},
    {"second word is the from column, third the @BBS column", "WX QC3CC QX9BBS storm\n", "",
     kWxLine + kSaleLine, "*" + kWxLine.substr(1) + kSaleLine},
    {"reversed columns select nothing", "WX QX9BBS QC3CC *\n", "", kWxLine, kWxLine},
    {"R lines are exempt, r lines are not", "* * * *\n", "",
     "R" + kSaleLine.substr(1) + "r" + kSaleLine.substr(1),
     "R" + kSaleLine.substr(1) + "*" + kSaleLine.substr(1)},
    {"only lines of twelve characters or more are tested", "\n", "",
     "0123456789\n01234567890\n0123456789012345678\n",
     "0123456789\n*1234567890\n*123456789012345678\n"},
    {"lines of 10, 11 and 12 characters with CR LF, decided where they stand", "* * * *\n", "",
     "0123456789\r\n01234567890\r\n012345678901\r\n", "0123456789\n*1234567890\n*12345678901\n"},
    {"lines of 10, 11 and 12 characters with a bare line feed, read in pieces", "* * * *\n", "",
     "0123456789\n01234567890\n012345678901\n", "0123456789\n*1234567890\n*12345678901\n"},
    {"an LF-only list longer than the write buffer", "* * * *\n", "",
     lf_lines_over_the_write_buffer('0'), lf_lines_over_the_write_buffer('*')},
    {"a last line without a line end", "* * * *\n", "", "0123456789ab", "*123456789ab"},
    {"a marked line stays marked", "WX * * *\n", "", "*" + kSaleLine.substr(1),
     "*" + kSaleLine.substr(1)},
    {"an exception gives back the first character", "SALE * * *\nSALE QA1AA * *\n",
     "SALE QA1AA * *\n", kClubSale + kSaleLine, kClubSale + "*" + kSaleLine.substr(1)},
    {"an exception changes nothing for unmatched lines", "WX * * *\n", "* * * *\n",
     "*" + kSaleLine.substr(1) + kWxLine, "*" + kSaleLine.substr(1) + kWxLine},
    {"a reject line of four wildcards excepts every line", "* * * *\n", "* * * *\n",
     kSaleLine + "*" + kWxLine.substr(1) + "0123456789ab\n",
     kSaleLine + "*" + kWxLine.substr(1) + "0123456789ab\n"},
    {"a reject text excepts lines holding it in any case", "* * * *\n", "* * * COAX\n",
     kClubSale + kSaleLine, kClubSale + "*" + kSaleLine.substr(1)},
    {"a prefix rule is not excepted by the same text in the reject list", "SA* * * *\n",
     "SA* * * *\n", kSaleLine, "*" + kSaleLine.substr(1)},
    {"line ends become CR LF and carriage returns vanish", "SALE * * *\n", "",
     "ab\r\rcdefghijklmn\n" + kSaleLine, "abcdefghijklmn\n*" + kSaleLine.substr(1)},
    {"a Ctrl-Z ends the lines mid-line and what follows is kept as it stands", "* * * *\n", "",
     "0123456789abcd\n01234567890123\x1a"
     "rest of 0123456789\r\rmore\nSALE\x1a\n",
     "*123456789abcd\n*1234567890123",
     "\x1a"
     "rest of 0123456789\r\rmore\nSALE\x1a\n"},
    {"a list ending in a Ctrl-Z keeps it", "* * * *\n", "", "0123456789abcd\n\x1a",
     "*123456789abcd\n", "\x1a"},
    {"more than a read buffer after a Ctrl-Z is kept as it stands", "* * * *\n", "",
     "0123456789abcd\n" + long_tail(), "*123456789abcd\n", long_tail()},
    {"a Ctrl-Z in a subject keeps every line after it", "* * * *\n", "",
     "0123456789abcd\nWea\x1ather 0123456789\n0123456789abcd\n", "*123456789abcd\nWea",
     "\x1ather 0123456789\n0123456789abcd\n"},
    {"a long line is decided by its start and copied whole", "* * * *\n", "",
     std::string(79, 'a') + std::string(60, 'b') + "\n" + std::string(80, 'c') + "\n",
     "*" + std::string(78, 'a') + std::string(60, 'b') + "\n*" + std::string(79, 'c') + "\n"},
    {"a NUL byte is an ordinary byte", "* * * *\n", "",
     std::string("0123\0"
                 "56789abc\n",
                 14),
     std::string("*123\0"
                 "56789abc\n",
                 14)},
    {"an empty list stays empty", "* * * *\n", "", "", ""},
    {"a field is the first six columns, even of a longer word", "SALEMA * * *\n", "",
     kSaleLine.substr(0, 19) + "SALEMAN" + kSaleLine.substr(26),
     "*" + kSaleLine.substr(1, 18) + "SALEMAN" + kSaleLine.substr(26)},
    {"a one-character prefix is a prefix", "S* * * *\n", "", kSaleLine + kWxLine,
     "*" + kSaleLine.substr(1) + kWxLine},
    {"a rule file of comments copies the list unchanged", "# nothing\n", "", kSaleLine, kSaleLine},
    {"an overlong rule line never becomes an empty rule", std::string(80, 'x') + "\nNOPE * * *\n",
     "", "0123456789abcdefgh\n", "0123456789abcdefgh\n"},
};

TEST_F(Station, WholeRunsGiveExactlyTheExpectedList) {
  int row = 0;
  for (const WholeRun& run : kWholeRuns) {
    SCOPED_TRACE(run.name);
    const std::string station = "station" + std::to_string(row++) + "/";
    ASSERT_EQ(0, make_directory(station.c_str()));
    write_file(station + "rules.rul", run.rules);
    if (!run.reject.empty()) write_file(station + "msgpick.rej", run.reject);
    write_file(station + "list.lst", run.list);
    const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, station);
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.output);
    EXPECT_EQ(dos(run.want) + run.tail, read_file(station + "list.lst"));
    EXPECT_EQ(run.list, read_file(station + "msgpick.ba0"));
    EXPECT_FALSE(path_exists(station + "msgpick.tmp"));
    EXPECT_FALSE(path_exists(station + "tsthost.in"));
  }
}

TEST_F(Station, KeepsOneBackupGenerationOverTwoRuns) {
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kSaleLine);
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  const std::string after_first = read_file("list.lst");
  write_file("rules.rul", "WX * * *\n");
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  EXPECT_EQ(after_first, read_file("msgpick.ba0"));
  EXPECT_EQ(after_first, read_file("list.lst"));
}

TEST_F(Station, ReplacesAListInAnotherDirectoryAndKeepsTheBackupHere) {
  ASSERT_EQ(0, make_directory("host"));
  write_file("rules.rul", "SALE * * *\n");
  write_file("host/list.lst", kSaleLine);
  ASSERT_EQ(0, run_program({"rules.rul", "host/list.lst"}).status);
  EXPECT_EQ(dos("*" + kSaleLine.substr(1)), read_file("host/list.lst"));
  EXPECT_EQ(kSaleLine, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

TEST_F(Station, SendsTheSysopANoticeWhenTheRuleFileCannotBeOpened) {
  write_file("list.lst", kSaleLine);
  write_file("tsthost.cfg", "ax my QA1SYS\r\n");
  const RunOutcome outcome = run_program({"missing.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("", outcome.output);
  EXPECT_EQ(notice("missing.rul", "QA1SYS"), read_file("tsthost.in"));
  EXPECT_EQ(kSaleLine, read_file("list.lst"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_FALSE(path_exists("msgpick.ba0"));
}

TEST_F(Station, SendsTheSysopANoticeWhenTheListCannotBeOpened) {
  write_file("rules.rul", "SALE * * *\n");
  write_file("msgpick.tmp", "left by an earlier run");
  write_file("msgpick.ba0", "backup");
  ASSERT_EQ(0, make_directory("dir.lst"));
  for (const char* list : {"../missing/list.lst", "dir.lst"}) {
    EXPECT_EQ(0, run_program({"rules.rul", list}).status);
  }
  EXPECT_EQ(notice("../missing/list.lst") + notice("dir.lst"), read_file("tsthost.in"));
  EXPECT_EQ("left by an earlier run", read_file("msgpick.tmp"));
  EXPECT_EQ("backup", read_file("msgpick.ba0"));
}

TEST_F(Station, AppendsTheNoticeAfterEverythingTheHostInputHolds) {
  write_file("tsthost.in", "earlier command\r\n\x1a");
  ASSERT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_EQ("earlier command\r\n\x1a" + notice("missing.rul"), read_file("tsthost.in"));
}

TEST_F(Station, WritesControlCharactersOfThePathAsQuestionMarks) {
  // In the notice and on standard error alike: every byte below 32 and 127,
  // none of the others.
  const RunOutcome outcome =
      run_program({"bad\nSP QA1AA < X\r\x1b\x7f\x01\x1f\x1a ~\x80\xff.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  const std::string shown = "bad?SP QA1AA < X?????? ~\x80\xff.rul";
  EXPECT_EQ(notice(shown), read_file("tsthost.in"));
#ifdef _WIN32
  EXPECT_EQ(0u, outcome.errors.find("msgpick: cannot open " + shown + ": ")) << outcome.errors;
#else
  EXPECT_EQ("msgpick: cannot open " + shown + ": No such file or directory\n", outcome.errors);
#endif
}

TEST_F(Station, WritesControlCharactersOfARefusalAsQuestionMarks) {
  // A refusal's reason holds the paths too: in the notice it can no more add
  // a line to the host's input than the path the notice names. Here the rule
  // file reads as a list, so the list (which need not be there) is left.
  write_file("list.rul", kTwoLineList);
  const RunOutcome outcome = run_program({"list.rul", "new\nSP QA1AA < X\r.lst"});
  EXPECT_EQ(255, outcome.status);
  const std::string shown = "new?SP QA1AA < X?.lst";
  const std::string reason = "the arguments look swapped: list.rul reads as a message list; " +
                             shown + " is left as it was; swap the arguments";
  EXPECT_EQ(refusal_notice(shown, reason), read_file("tsthost.in"));
  EXPECT_EQ("msgpick: " + reason + "\n", error_lines(outcome.errors));
}

TEST_F(Station, EndsQuietlyWhenTheHostInputCannotBeOpened) {
  ASSERT_EQ(0, make_directory("tsthost.in"));
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tsthost.in"));
}

struct CallsignCase {
  std::string config;  // "" for no tsthost.cfg
  std::string callsign;
};

TEST_F(Station, AddressesTheNoticeToTheCallsignOfTheFirstAxMyLine) {
  const CallsignCase cases[] = {
      {"", "SYSOP"},
      {"ax my QA1SYS\r\n", "QA1SYS"},
      {"AX MY qa1sys extra words\r\n", "qa1sys"},
      {"hostname x\nax my QA1SYS\nax my QB2SYS\n", "QA1SYS"},  // the first one wins
      {"ax mycall QA1SYS\n", "QA1SYS"},                        // only five characters are compared
      {" ax my QA1SYS\n", "SYSOP"},
      {"ax\tmy QA1SYS\n", "SYSOP"},
      {"ax  my QA1SYS\n", "SYSOP"},
      {" ax my QA1SYS\nax my QB2SYS\n", "QB2SYS"},
      {"ax my\nax my QB2SYS\n", "SYSOP"},  // the first qualifying line decides
      {"ax my QA1SYSOP\n", "SYSOP"},       // eight characters: refused, never cut
      {"ax my QA1SY-7\n", "QA1SY-7"},
      {"ax my QA1SYS", "QA1SYS"},
      {"# " + std::string(100, 'x') + " ax my QB2SYS\nax my QA1SYS\n", "QA1SYS"},
      {"ax my " + std::string(70, ' ') + "QA1SYS\n", "SYSOP"},     // the word is cut by the piece
      {"ax my " + std::string(68, ' ') + "QA1SYS\r\n", "QA1SYS"},  // it ends in column 80
      {"ax my " + std::string(68, ' ') + "QA1SYS", "QA1SYS"},      // and so does the file
      {"ax my " + std::string(68, ' ') + "QA1SYS7\n", "SYSOP"},
      {"ax mz QB2SYS\nax my QA1SYS\n", "QA1SYS"},  // all five characters count
      // A byte-order mark a Windows editor saved is passed over, as in the
      // other station files.
      {"\xEF\xBB\xBF"
       "ax my QA1SYS\r\nax my QB2SYS\r\n",
       "QA1SYS"},
  };
  for (const CallsignCase& c : cases) {
    std::filesystem::remove("tsthost.in");
    std::filesystem::remove("tsthost.cfg");
    if (!c.config.empty()) write_file("tsthost.cfg", c.config);
    ASSERT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
    EXPECT_EQ(notice("missing.rul", c.callsign), read_file("tsthost.in")) << c.config;
  }
}

TEST_F(Station, TakesFileNamesWithBytesAbove127AsTyped) {
  const std::string rules = "r\xe8gles.rul";
  const std::string list = "list\xe9.lst";
  write_file(rules, "SALE * * *\n");
  write_file(list, kSaleLine);
  EXPECT_EQ(0, run_program({rules, list}).status);
  EXPECT_EQ(dos("*" + kSaleLine.substr(1)), read_file(list));
  EXPECT_EQ(kSaleLine, read_file("msgpick.ba0"));
  EXPECT_EQ(0, run_program({"missing\xff.rul", list}).status);
  EXPECT_EQ(notice("missing\xff.rul"), read_file("tsthost.in"));
}

}  // namespace

namespace {

// Writes `bytes` at `offset` of a file, making it at least that long: the
// part skipped is a hole that takes no room where the file system has holes.
bool write_at(const std::string& path, uint64_t offset, const std::string& bytes) {
#ifdef _WIN32
  std::error_code error;
  if (!path_exists(path)) write_file(path, "");
  std::filesystem::resize_file(path, offset, error);
  if (error) return false;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  return static_cast<bool>(out << bytes);
#else
  // With 64-bit offsets whatever the build's own off_t, so that the test can
  // make the file even where the programs were built without them.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_LARGEFILE, 0644);
  if (fd < 0) return false;
  const bool written = pwrite64(fd, bytes.data(), bytes.size(), static_cast<off64_t>(offset)) ==
                       ssize_t(bytes.size());
  return close(fd) == 0 && written;
#endif
}

// `len` bytes of a file from `offset` ("" where it cannot be read).
std::string read_at(const std::string& path, uint64_t offset, size_t len) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(len, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(len));
  return in ? bytes : "";
}

TEST_F(Station, CopiesAListLargerThanTwoGibibytesWholeOrRefusesIt) {
  // A marked line first, then one line of NULs across the 2 GiB mark, and a
  // marked line beyond it: sizes and offsets that need more than 31 bits.
  constexpr uint64_t kTail = (uint64_t{1} << 31) + 4096;
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(".", error);
  if (error || space.available < 4 * kTail) GTEST_SKIP() << "too little room for two copies";
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n";
  const std::string marked = "*" + sale.substr(1);
  write_file("rules.rul", "SALE * * *\r\n");
  if (!write_at("big.lst", 0, sale) || !write_at("big.lst", kTail, "\r\n" + sale)) {
    GTEST_SKIP() << "the file system holds no file over 2 GiB";
  }
  const uint64_t size = kTail + 2 + sale.size();
  const int status = run_program({"rules.rul", "big.lst"}).status;
  ASSERT_EQ(size, std::filesystem::file_size("big.lst"));
  if (read_at("big.lst", 0, sale.size()) == marked) {
    EXPECT_EQ(0, status);
    EXPECT_EQ(std::string(64, '\0'), read_at("big.lst", (uint64_t{1} << 31) - 32, 64));
    EXPECT_EQ("\r\n" + marked, read_at("big.lst", kTail, 2 + sale.size()));
    EXPECT_EQ(size, std::filesystem::file_size("msgpick.ba0"));
    EXPECT_EQ(sale, read_at("msgpick.ba0", 0, sale.size()));
    EXPECT_EQ("\r\n" + sale, read_at("msgpick.ba0", kTail, 2 + sale.size()));
  } else {
    // Refused only as a copy that could not be finished (the disk filled):
    // the list as it was, no copy left behind, and the sysop told. A list
    // that could not even be opened for its size is the fault this catches.
    EXPECT_EQ(255, status);
    EXPECT_EQ(sale, read_at("big.lst", 0, sale.size()));
    EXPECT_EQ("\r\n" + sale, read_at("big.lst", kTail, 2 + sale.size()));
    EXPECT_FALSE(path_exists("msgpick.tmp"));
    EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
  }
  std::filesystem::remove("big.lst", error);
  std::filesystem::remove("msgpick.ba0", error);
}

}  // namespace

namespace {

TEST_F(InTempDir, LeavesOutWholeANoticeThatWouldNotFitItsBlock) {
  // No command line carries such a path; the notice itself must still never
  // be cut to fit.
  write_file("tsthost.in", "earlier\r\n");
  const std::string path(140 * 1024, 'p');
  EXPECT_FALSE(send_failure_notice(path.c_str()));
  EXPECT_EQ("earlier\r\n", read_file("tsthost.in"));
  EXPECT_TRUE(send_failure_notice("list.lst"));
  EXPECT_EQ("earlier\r\n" + notice("list.lst"), read_file("tsthost.in"));
}

}  // namespace
