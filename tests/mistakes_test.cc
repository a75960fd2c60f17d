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

// Where a case applies: on Windows, symbolic links need a privilege the tests
// do not have.
enum Where {
  kAnywhere,
  kWithSymbolicLinks,  // only where the tests may make symbolic links
};

struct Mistake {
  const char* name;
  Where where;
  std::vector<std::string> args;
  std::function<void()> make;  // beyond rules.rul, list.lst and msgpick.ba0
  int status;
  std::string told_about;  // the file the notice names
  std::string error;       // the line on standard error, after "msgpick: "
  // The files that end otherwise than as they were made (the notice in
  // tsthost.in, and no msgpick.tmp).
  std::vector<ExpectedFile> otherwise = {};
  bool refused = true;  // the notice says msgpick refused, and why; else that it cannot open
};

using Mistakes = InTempDir;

TEST_F(Mistakes, NeverRunsOnTheWrongFiles) {
  const std::string host_input_notice =
      refusal_notice("list.lst", "list.lst is the host's tsthost.in; it is left as it was");
  const Mistake cases[] = {
      {"the arguments swapped",
       kAnywhere,
       {"list.lst", "rules.rul"},
       [] {},
       255,
       "rules.rul",
       "the arguments look swapped: list.lst reads as a message list; rules.rul is left as it "
       "was; swap the arguments"},
      {"a rule file of no rule",
       kAnywhere,
       {"none.rul", "list.lst"},
       [] { write_file("none.rul", "QA12345 * * *\r\n"); },
       0,
       "none.rul",
       "none.rul holds no rule: each of its 1 lines is refused"},
      {"the rule file as the list",
       kAnywhere,
       {"rules.rul", "rules.rul"},
       [] {},
       255,
       "rules.rul",
       "rules.rul is the rule file rules.rul; it is left as it was"},
      {"the rule file as the list, through a link",
       kWithSymbolicLinks,
       {"link.rul", "rules.rul"},
       [] { ASSERT_EQ(0, make_symlink("rules.rul", "link.rul")); },
       255,
       "rules.rul",
       "rules.rul is the rule file link.rul; it is left as it was"},
      {"the reject list as the list",
       kAnywhere,
       {"rules.rul", "msgpick.rej"},
       [] { write_file("msgpick.rej", kList); },
       255,
       "msgpick.rej",
       "msgpick.rej is the reject list msgpick.rej; it is left as it was"},
      {"the host's configuration as the list",
       kAnywhere,
       {"rules.rul", "./tsthost.cfg"},
       [] { write_file("tsthost.cfg", kList); },
       255,
       "./tsthost.cfg",
       "./tsthost.cfg is the host's tsthost.cfg; it is left as it was"},
      {"msgpick's lock file as the list",
       kAnywhere,
       {"rules.rul", "msgpick.lck"},
       [] { write_file("msgpick.lck", kList); },
       255,
       "msgpick.lck",
       "msgpick.lck is msgpick's own msgpick.lck; it is left as it was"},
      {"a list the host knows by a second name",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "host.lst")); },
       255,
       "list.lst",
       "list.lst has 2 names; it is left as it was"},
      {"a reject list that is a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "msgpick.rej")); },
       255,
       "list.lst",
       "list.lst is the reject list msgpick.rej; it is left as it was"},
      {"the reject list a link to the list",
       kWithSymbolicLinks,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_symlink("list.lst", "msgpick.rej")); },
       255,
       "list.lst",
       "list.lst is the reject list msgpick.rej; it is left as it was"},
      {"the host's configuration a link to the list",
       kWithSymbolicLinks,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_symlink("list.lst", "tsthost.cfg")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.cfg; it is left as it was"},
      {"the host's configuration a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "tsthost.cfg")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.cfg; it is left as it was"},
      {"msgpick's lock file a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "msgpick.lck")); },
       255,
       "list.lst",
       "list.lst is msgpick's own msgpick.lck; it is left as it was"},
      // The notice is never appended through a link: it is not sent.
      {"the host's input a link to the list",
       kWithSymbolicLinks,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_symlink("list.lst", "tsthost.in")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.in; it is left as it was\n"
       "msgpick: cannot append the notice to tsthost.in: Is a symbolic link",
       {{"tsthost.in", kList}}},
      // The host's input takes the notice, as it always does: the list is
      // that file, and is not marked.
      {"the host's input a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "tsthost.in")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.in; it is left as it was",
       {{"list.lst", kList + host_input_notice}, {"tsthost.in", kList + host_input_notice}}},
      {"a list the host knows by a second name, besides msgpick's own left over",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] {
         std::filesystem::remove("msgpick.ba0");
         for (const char* name : {"msgpick.ba0", "msgpick.tmp", "host.lst"}) {
           ASSERT_EQ(0, make_hard_link("list.lst", name));
         }
       },
       255,
       "list.lst",
       "list.lst has 2 names; it is left as it was",
       {{"msgpick.ba0", kList}, {"msgpick.tmp", kList}}},
      {"a second rule file as the list",
       kAnywhere,
       {"rules.rul", "more.rul"},
       [] { write_file("more.rul", kRules); },
       255,
       "more.rul",
       "the arguments look swapped: more.rul reads as a rule file; more.rul is left as it was; "
       "swap the arguments"},
      {"an empty name as the rule file",
       kAnywhere,
       {"", "list.lst"},
       [] {},
       0,
       "",
       std::string("cannot open \"\": ") + kMissingReason,
       {},
       false},
      {"an empty name as the list",
       kAnywhere,
       {"rules.rul", ""},
       [] {},
       0,
       "",
       std::string("cannot open \"\": ") + kMissingReason,
       {},
       false},
      {"a missing rule file",
       kAnywhere,
       {"missing.rul", "list.lst"},
       [] {},
       0,
       "missing.rul",
       std::string("cannot open missing.rul: ") + kMissingReason,
       {},
       false},
      {"a missing list",
       kAnywhere,
       {"rules.rul", "missing.lst"},
       [] {},
       0,
       "missing.lst",
       std::string("cannot open missing.lst: ") + kMissingReason,
       {},
       false},
  };
  int row = 0;
  for (const Mistake& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.where == kWithSymbolicLinks) continue;
#endif
    const std::string station = "station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kRules);
    write_file("list.lst", kList);
    write_file("msgpick.ba0", kBackup);
    c.make();
    const std::string target = path_exists(c.args[1]) ? read_file(c.args[1]) : kAbsent;
    const RunOutcome outcome = run_program(c.args);
    EXPECT_EQ(c.status, outcome.status);
    expect_error_line("msgpick: " + c.error, outcome.errors);
    EXPECT_EQ("", outcome.output);
    // Exact bytes: the notice is all a sysop reading the station's mail has.
    const std::string told =
        c.refused ? refusal_notice(c.told_about, c.error) : notice(c.told_about);
    std::vector<ExpectedFile> files = {{"tsthost.in", told},     {"rules.rul", kRules},
                                       {"list.lst", kList},      {c.args[1], target},
                                       {"msgpick.ba0", kBackup}, {"msgpick.tmp", kAbsent}};
    for (const ExpectedFile& other : c.otherwise) {
      for (ExpectedFile& file : files) {
        if (file.path == other.path) file.bytes = other.bytes;
      }
    }
    EXPECT_TRUE(files_are(files));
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
    const std::string refused =
        std::string(c.list) + " is msgpick's own " + c.own + "; it is left as it was";
    expect_error_line("msgpick: " + refused, outcome.errors);
    EXPECT_EQ(refusal_notice(c.own, refused), read_file("tsthost.in"));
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

TEST_F(Mistakes, WritesToTheJournalWithItsErrorPriority) {
  SKIP_ON_WINDOWS("no systemd journal");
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

#ifndef _WIN32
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
#else
using AnotherUser = InTempDir;
#endif

TEST_F(AnotherUser, LeavesAListWhoseOwnerTheNewListCannotHave) {
  SKIP_ON_WINDOWS("a new file takes its directory's access rights: there is no owner to keep");
#ifndef _WIN32
  write_file("rules.rul", kRules);
  write_file("list.lst", kList);
  write_file("msgpick.ba0", kBackup);
  ASSERT_EQ(0, change_owner("list.lst", kHostUser, kHostUser));
  ASSERT_EQ(0, chmod("list.lst", 0666));
  ASSERT_EQ(0, change_owner("msgpick.ba0", kStationUser, kStationUser));
  RunOptions explain = as(kStationUser);
  explain.program = EXPLAIN_BINARY;
  const RunOutcome predicted = run_program({"rules.rul", "list.lst"}, ".", explain);
  EXPECT_EQ(2, predicted.status);
  EXPECT_EQ(
      "msgpick-explain: list.lst belongs to another user, to whom this user cannot give the new "
      "list; msgpick would leave every file as it is; run as the list's owner or root\n",
      predicted.errors);
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", as(kStationUser));
  EXPECT_EQ(255, outcome.status);
  const std::string refused =
      "list.lst belongs to another user, to whom this user cannot give the new list; it is left "
      "as it was; run as the list's owner or root";
  EXPECT_EQ("msgpick: " + refused + "\n", outcome.errors);
  EXPECT_EQ(kList, read_file("list.lst"));
  struct stat status;
  ASSERT_EQ(0, stat("list.lst", &status));
  EXPECT_EQ(kHostUser, status.st_uid);
  EXPECT_EQ(kBackup, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ(refusal_notice("list.lst", refused), read_file("tsthost.in"));
  // The list's own user runs it as usual.
  std::filesystem::remove("tsthost.in");
  ASSERT_EQ(0, change_owner("msgpick.ba0", kHostUser, kHostUser));
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", as(kHostUser)).status);
  EXPECT_EQ(kMarkedList, read_file("list.lst"));
#endif
}

TEST_F(AnotherUser, GivesAHostInputItMakesAsRootToTheStationsOwner) {
  SKIP_ON_WINDOWS("a new file takes its directory's access rights: there is no owner to give");
#ifndef _WIN32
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
#endif
}

TEST_F(Mistakes, WarnsOfARunOutsideTheStationDirectory) {
  // The station's files in station/, the run typed in elsewhere/: the reject
  // list there is not used, and the backup is made in elsewhere/.
  ASSERT_EQ(0, make_directory("station"));
  ASSERT_EQ(0, make_directory("elsewhere"));
  const std::string station = dir_ + "/station/";
  const auto make_station = [&station] {
    write_file(station + "rules.rul", kRules);
    write_file(station + "list.lst", kList);
  };
  make_station();
  std::filesystem::current_path("elsewhere");
  const std::string here = std::filesystem::current_path().string();
  const std::vector<std::string> far = {"../station/rules.rul", "../station/list.lst"};
  const RunOutcome outcome = run_program(far);
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("msgpick: warning: " + here +
                " holds no msgpick.rej, tsthost.cfg or tsthost.in, and ../station/list.lst lies "
                "in another directory; run msgpick in the station directory\n",
            error_lines(outcome.errors));
  EXPECT_EQ(kMarkedList, read_file("../station/list.lst"));
  EXPECT_EQ(kList, read_file("msgpick.ba0"));
  // Any one of the station's files here, or the list here: no warning.
  for (const char* station_file : {"msgpick.rej", "tsthost.cfg", "tsthost.in"}) {
    SCOPED_TRACE(station_file);
    make_station();
    write_file(station_file, "");
    EXPECT_EQ("", run_program(far).errors);
    std::filesystem::remove(station_file);
  }
  std::filesystem::current_path("../station");
  make_station();
  std::filesystem::remove("msgpick.ba0");
  EXPECT_EQ("", run_program({"rules.rul", "./list.lst"}).errors);
  EXPECT_EQ(kMarkedList, read_file("list.lst"));
#ifndef _WIN32
  // In the journal, with its warning priority: not among the errors.
  std::filesystem::current_path("../elsewhere");
  make_station();
  RunOptions journal;
  journal.wrapper = {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"",
                     "sh"};
  EXPECT_EQ(0u, run_program(far, ".", journal).errors.find("<4>msgpick: warning: " + here + " "));
#endif
}

// The setting the shipped schedules give msgpick, in this process's
// environment (and so the program's) for one test.
class Scheduled : public InTempDir {
 protected:
  void TearDown() override {
    set_setting(nullptr);
    InTempDir::TearDown();
  }

  static void set_setting(const char* value) {
#ifdef _WIN32
    _putenv_s("MSGPICK_NOTICE_FAILS", value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv("MSGPICK_NOTICE_FAILS", value, 1);
    } else {
      unsetenv("MSGPICK_NOTICE_FAILS");
    }
#endif
  }
};

TEST_F(Scheduled, ANightThatChangedNothingFailsWhereTheScheduleAsksForIt) {
  struct Night {
    const char* name;
    const char* setting;  // nullptr: not set, as for a command typed by hand
    std::vector<std::string> args;
    int status;
  };
  const Night nights[] = {
      {"a missing rule file", "1", {"missing.rul", "list.lst"}, 1},
      {"a missing list", "1", {"rules.rul", "missing.lst"}, 1},
      {"a rule file that holds no rule", "1", {"none.rul", "list.lst"}, 1},
      {"a refused list keeps its status", "1", {"rules.rul", "rules.rul"}, 255},
      {"a complete run", "1", {"rules.rul", "list.lst"}, 0},
      {"typed by hand", nullptr, {"missing.rul", "list.lst"}, 0},
      {"another value", "0", {"missing.rul", "list.lst"}, 0},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(night.name);
    write_file("rules.rul", kRules);
    write_file("none.rul", "QA12345 * * *\r\n");
    write_file("list.lst", kList);
    std::filesystem::remove("tsthost.in");
    set_setting(night.setting);
    EXPECT_EQ(night.status, run_program(night.args).status);
    // The notice goes to the sysop all the same.
    EXPECT_EQ(night.status != 0 || night.setting == nullptr || *night.setting == '0',
              path_exists("tsthost.in"));
  }
}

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
