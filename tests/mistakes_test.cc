// An operator's likely mistakes, and what every failure tells the scheduler:
// the wrong file given as the list or the rules, a station file saved by a
// Windows editor, a run under the wrong user, and the one line on standard
// error that names what went wrong.
#include <sys/stat.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "strace_support.h"
#include "test_support.h"

namespace {

const std::string kRules = "SALE * * *\r\nWX * * *\r\n";
// Fixed columns: as a rule line, each one's text is longer than 40 characters.
const std::string kList =
    list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m handheld for sale, offers") + "\r\n" +
    list_line(' ', "ALL", "QX0BBS", "QD4DD", "Club net tonight on the repeater") + "\r\n";
const std::string kMarkedList = "*" + kList.substr(1);
const std::string kBackup = "old backup\r\n";

// Standard error as lines, each without a CR that Windows' console ends add.
std::string error_lines(const std::string& errors) {
  std::string lines;
  for (const char c : errors) {
    if (c != '\r') lines += c;
  }
  return lines;
}

// The system's words for a missing file. Windows' own words differ between
// its versions (and wine), so there only the text before them is compared.
#ifdef _WIN32
const char* const kMissingReason = "";
#else
const char* const kMissingReason = "No such file or directory";
#endif

// The one line on standard error: exactly `expected`, but for the system's
// words where they are left out of it (a line that ends in ": ").
void expect_error_line(const std::string& expected, const std::string& errors) {
  const std::string lines = error_lines(errors);
  if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
    EXPECT_EQ(0u, lines.find(expected)) << lines;
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), '\n')) << lines;
    EXPECT_EQ('\n', lines.empty() ? ' ' : lines.back());
  } else {
    EXPECT_EQ(expected + "\n", lines);
  }
}

struct Mistake {
  const char* name;
  std::vector<std::string> args;
  std::function<void()> make;  // beyond rules.rul, list.lst and msgpick.ba0
  int status;
  std::string told_about;  // the file the notice names
  std::string error;       // the line on standard error, after "msgpick: "
};

using Mistakes = InTempDir;

TEST_F(Mistakes, NeverRunsOnTheWrongFiles) {
  const Mistake cases[] = {
      {"the arguments swapped",
       {"list.lst", "rules.rul"},
       [] {},
       0,
       "list.lst",
       "list.lst holds no rule: each of its 2 lines is refused"},
      {"the rule file as the list",
       {"rules.rul", "rules.rul"},
       [] {},
       255,
       "rules.rul",
       "rules.rul is the rule file rules.rul; it is left as it was"},
      {"the rule file as the list, through a link",
       {"link.rul", "rules.rul"},
       [] { ASSERT_EQ(0, make_symlink("rules.rul", "link.rul")); },
       255,
       "rules.rul",
       "rules.rul is the rule file link.rul; it is left as it was"},
      {"the reject list as the list",
       {"rules.rul", "msgpick.rej"},
       [] { write_file("msgpick.rej", kList); },
       255,
       "msgpick.rej",
       "msgpick.rej is the reject list msgpick.rej; it is left as it was"},
      {"the host's configuration as the list",
       {"rules.rul", "./tsthost.cfg"},
       [] { write_file("tsthost.cfg", kList); },
       255,
       "./tsthost.cfg",
       "./tsthost.cfg is the host's tsthost.cfg; it is left as it was"},
      {"msgpick's lock file as the list",
       {"rules.rul", "msgpick.lck"},
       [] { write_file("msgpick.lck", kList); },
       255,
       "msgpick.lck",
       "msgpick.lck is msgpick's own msgpick.lck; it is left as it was"},
      {"a list the host knows by a second name",
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "host.lst")); },
       255,
       "list.lst",
       "list.lst has 2 names; it is left as it was"},
      {"a reject list that is a second name of the list",
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "msgpick.rej")); },
       255,
       "list.lst",
       "list.lst is the reject list msgpick.rej; it is left as it was"},
      {"a missing rule file",
       {"missing.rul", "list.lst"},
       [] {},
       0,
       "missing.rul",
       std::string("cannot open missing.rul: ") + kMissingReason},
      {"a missing list",
       {"rules.rul", "missing.lst"},
       [] {},
       0,
       "missing.lst",
       std::string("cannot open missing.lst: ") + kMissingReason},
  };
  int row = 0;
  for (const Mistake& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (std::string(c.name).find("link") != std::string::npos) continue;  // no privilege
#endif
    const std::string station = "station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kRules);
    write_file("list.lst", kList);
    write_file("msgpick.ba0", kBackup);
    c.make();
    const std::string target = read_file(c.args[1]);
    const RunOutcome outcome = run_program(c.args);
    EXPECT_EQ(c.status, outcome.status);
    expect_error_line("msgpick: " + c.error, outcome.errors);
    EXPECT_EQ("", outcome.output);
    EXPECT_EQ(notice(c.told_about), read_file("tsthost.in"));
    EXPECT_EQ(kRules, read_file("rules.rul"));
    EXPECT_EQ(kList, read_file("list.lst"));
    EXPECT_EQ(target, read_file(c.args[1]));
    EXPECT_EQ(kBackup, read_file("msgpick.ba0"));
    EXPECT_FALSE(path_exists("msgpick.tmp"));
    std::filesystem::current_path(dir_);
  }
}

TEST_F(Mistakes, RefusesMsgpicksOwnFilesWhateverTheCaseOfTheirNames) {
  // Where the file system ignores case, MSGPICK.TMP is the file that making
  // the copy removes first; it is refused on every file system alike.
  struct OwnName {
    const char* list;
    const char* own;
  };
  const OwnName cases[] = {{"MSGPICK.TMP", "msgpick.tmp"},
                           {"Msgpick.Ba0", "msgpick.ba0"},
                           {"./msgpick.TMP", "msgpick.tmp"}};
  int row = 0;
  for (const OwnName& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string station = "station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kRules);
    write_file(c.list, kList);
    const RunOutcome outcome = run_program({"rules.rul", c.list});
    EXPECT_EQ(255, outcome.status);
    expect_error_line(
        std::string("msgpick: ") + c.list + " is msgpick's own " + c.own + "; it is left as it was",
        outcome.errors);
    EXPECT_EQ(notice(c.own), read_file("tsthost.in"));
    EXPECT_EQ(kList, read_file(c.list));
    // Nothing made beside the notice: no copy, no backup, no lock.
    const auto entries = std::distance(std::filesystem::directory_iterator("."),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(3, entries);
    std::filesystem::current_path(dir_);
  }
}

TEST_F(Mistakes, ReadsAStationFileSavedWithAByteOrderMark) {
  // Rule 1 and reject line 1 keep their first words: without the mark
  // skipped, neither would ever match.
  const std::string mark = "\xEF\xBB\xBF";
  write_file("rules.rul", mark + "SALE * * *\r\n");
  write_file("msgpick.rej", mark + "SALE QA1AA * *\r\n");
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig") + "\r\n";
  const std::string excepted = list_line(' ', "SALE", "QX0BBS", "QA1AA", "coax") + "\r\n";
  write_file("list.lst", sale + excepted);
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  EXPECT_EQ("*" + sale.substr(1) + excepted, read_file("list.lst"));
  // Only at the very start: a mark before a later line is part of its word.
  write_file("rules.rul", "# rules\r\n" + mark + "SALE * * *\r\n");
  write_file("list.lst", sale);
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  EXPECT_EQ(sale, read_file("list.lst"));
}

TEST_F(Mistakes, SaysWhenTheNoticeCannotBeSent) {
  ASSERT_EQ(0, make_directory("tsthost.in"));
  write_file("list.lst", kList);
  const RunOutcome outcome = run_program({"missing.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  const std::string lines = error_lines(outcome.errors);
  EXPECT_EQ(0u, lines.find("msgpick: cannot open missing.rul: ")) << lines;
  EXPECT_NE(std::string::npos, lines.find("\nmsgpick: cannot append the notice to tsthost.in: "))
      << lines;
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), '\n')) << lines;
}

#ifndef _WIN32

TEST_F(Mistakes, WritesToTheJournalWithItsErrorPriority) {
  // systemd names its stream in JOURNAL_STREAM; here the stream is the pipe
  // the test reads, named the same way.
  write_file("list.lst", kList);
  RunOptions journal;
  journal.wrapper = {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"",
                     "sh"};
  const RunOutcome outcome = run_program({"missing.rul", "list.lst"}, ".", journal);
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ(std::string("<3>msgpick: cannot open missing.rul: ") + kMissingReason + "\n",
            outcome.errors);
  // A stream named that is no longer standard error gets plain lines.
  std::filesystem::remove("tsthost.in");
  RunOptions elsewhere;
  elsewhere.wrapper = {"env", "JOURNAL_STREAM=1:1"};
  EXPECT_EQ(std::string("msgpick: cannot open missing.rul: ") + kMissingReason + "\n",
            run_program({"missing.rul", "list.lst"}, ".", elsewhere).errors);
}

// Runs as a station user who is not root, where the tests run as root.
class AnotherUser : public InTempDir {
 protected:
  static constexpr unsigned kStationUser = 41001;
  static constexpr unsigned kHostUser = 41002;

  void SetUp() override {
    InTempDir::SetUp();
    if (!is_root()) GTEST_SKIP() << "making files of other users needs root";
    if (std::system("setpriv --version > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "setpriv is not installed";
    }
    // The station user may reach and write the station directory.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  }

  RunOptions as(unsigned uid) {
    RunOptions options;
    options.wrapper = {"setpriv", "--reuid=" + std::to_string(uid),
                       "--regid=" + std::to_string(uid), "--clear-groups"};
    return options;
  }
};

TEST_F(AnotherUser, LeavesAListWhoseOwnerTheNewListCannotHave) {
  write_file("rules.rul", kRules);
  write_file("list.lst", kList);
  write_file("msgpick.ba0", kBackup);
  ASSERT_EQ(0, change_owner("list.lst", kHostUser, kHostUser));
  ASSERT_EQ(0, chmod("list.lst", 0666));
  ASSERT_EQ(0, change_owner("msgpick.ba0", kStationUser, kStationUser));
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", as(kStationUser));
  EXPECT_EQ(255, outcome.status);
  EXPECT_EQ(
      "msgpick: cannot give the new list the owner of list.lst: Operation not permitted; it is "
      "left as it was\n",
      outcome.errors);
  EXPECT_EQ(kList, read_file("list.lst"));
  struct stat status;
  ASSERT_EQ(0, stat("list.lst", &status));
  EXPECT_EQ(kHostUser, status.st_uid);
  EXPECT_EQ(kBackup, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
  // The list's own user runs it as usual.
  std::filesystem::remove("tsthost.in");
  ASSERT_EQ(0, change_owner("msgpick.ba0", kHostUser, kHostUser));
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", as(kHostUser)).status);
  EXPECT_EQ(kMarkedList, read_file("list.lst"));
}

TEST_F(AnotherUser, GivesAHostInputItMakesAsRootToTheStationsOwner) {
  ASSERT_EQ(0, change_owner(".", kHostUser, kHostUser));
  write_file("list.lst", kList);
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  struct stat status;
  ASSERT_EQ(0, stat("tsthost.in", &status));
  EXPECT_EQ(kHostUser, status.st_uid);
  EXPECT_EQ(kHostUser, status.st_gid);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0666u & ~mask, status.st_mode & 07777u);
  // One that is there keeps its owner.
  ASSERT_EQ(0, change_owner("tsthost.in", kStationUser, kStationUser));
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  ASSERT_EQ(0, stat("tsthost.in", &status));
  EXPECT_EQ(kStationUser, status.st_uid);
  EXPECT_EQ(notice("missing.rul") + notice("missing.rul"), read_file("tsthost.in"));
}

#else

SKIPPED_ON_WINDOWS(Mistakes, WritesToTheJournalWithItsErrorPriority, "no systemd journal")
using AnotherUser = InTempDir;
SKIPPED_ON_WINDOWS(AnotherUser, LeavesAListWhoseOwnerTheNewListCannotHave,
                   "a new file takes its directory's access rights: there is no owner to keep")
SKIPPED_ON_WINDOWS(AnotherUser, GivesAHostInputItMakesAsRootToTheStationsOwner,
                   "a new file takes its directory's access rights: there is no owner to give")

#endif  // !_WIN32

TEST_F(Mistakes, ARunThatEndsWithTwoHundredFiftyFiveSaysWhy) {
  // Every way a run ends with 255 leaves a line: a backup that cannot be
  // replaced, for one.
  write_file("rules.rul", kRules);
  write_file("list.lst", kList);
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  write_file("msgpick.ba0/keep", "x");
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"});
  EXPECT_EQ(255, outcome.status);
  EXPECT_EQ(0u, outcome.errors.find("msgpick: cannot put the new list in the place of list.lst: "))
      << outcome.errors;
  EXPECT_NE(std::string::npos, error_lines(outcome.errors).find("; it is left as it was\n"));
  EXPECT_EQ(kList, read_file("list.lst"));
}

}  // namespace
