// An operator's likely mistakes, and what every failure tells the scheduler:
// a station file saved by a Windows editor, a run under the wrong user or in
// the wrong directory, and the one line on standard error that names what
// went wrong. (The wrong file given as the list or the rules is refused:
// list_check_test.cc.)
#include <sys/stat.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "strace_support.h"
#include "test_support.h"

namespace {

const std::string kMarkedList = "*" + kTwoLineList.substr(1);

using Mistakes = InTempDir;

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
  // The host's configuration too: the notice goes to its callsign.
  write_file("tsthost.cfg", mark + "ax my QA1SYS\r\n");
  write_file("list.lst", sale);
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_EQ(notice("missing.rul", "QA1SYS"), read_file("tsthost.in"));
  std::filesystem::remove("tsthost.in");
  std::filesystem::remove("tsthost.cfg");
  // Only at the very start: a mark before a later line is part of its word.
  write_file("rules.rul", "# rules\r\n" + mark + "SALE * * *\r\n");
  write_file("list.lst", sale);
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  EXPECT_EQ(sale, read_file("list.lst"));
}

// A station whose files are written by `files` (each path with its bytes),
// run with `args`: the status, standard error, and every file afterwards.
struct StationRun {
  const char* name;
  std::vector<ExpectedFile> files;  // beyond rules.rul, list.lst and msgpick.ba0
  std::vector<std::string> args;
  int status;
  std::string errors;
  std::vector<ExpectedFile> after;  // beyond the files as written and those below
};

// The rules mark the list's first line, and "SALE QB2BB * *" excepts it.
const std::string kExceptsTheSale = "SALE QB2BB * *\r\n";

void check_station_runs(const std::string& dir, const std::vector<StationRun>& runs) {
  int row = 0;
  for (const StationRun& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string station = dir + "/station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kTwoRules);
    write_file("list.lst", kTwoLineList);
    write_file("msgpick.ba0", kOldBackup);
    for (const ExpectedFile& file : run.files) write_file(file.path, file.bytes);
    const RunOutcome outcome = run_program(run.args);
    EXPECT_EQ(run.status, outcome.status);
    EXPECT_EQ(run.errors, error_lines(outcome.errors));
    std::vector<ExpectedFile> expected = {{"rules.rul", kTwoRules},
                                          {"list.lst", kTwoLineList},
                                          {"msgpick.ba0", kOldBackup},
                                          {"msgpick.tmp", kAbsent},
                                          {"tsthost.in", kAbsent}};
    for (const ExpectedFile& file : run.files) expected.push_back(file);
    for (const ExpectedFile& file : run.after) {
      bool replaced = false;
      for (ExpectedFile& other : expected) {
        if (other.path == file.path) {
          other.bytes = file.bytes;
          replaced = true;
        }
      }
      if (!replaced) expected.push_back(file);
    }
    EXPECT_TRUE(files_are(expected));
    std::filesystem::current_path(dir);
  }
}

TEST_F(Mistakes, ReadsTheStationFilesAsDosSpeltThem) {
  SKIP_ON_WINDOWS("names ignore case: every spelling is the file's own name");
  // A station copied from DOS keeps its upper-case names, which DOS took for
  // msgpick's: where the own name is missing, the one other spelling is the
  // file. Two are refused, as nobody can tell which one is meant.
  const std::string ambiguous =
      "msgpick.rej is missing, and MSGPICK.REJ and Msgpick.rej stand in the working directory, "
      "its name in another case: which one is meant cannot be told; list.lst is left as it "
      "was; rename the one meant to msgpick.rej";
  const std::string ambiguous_config =
      "tsthost.cfg is missing, and TSTHOST.CFG and Tsthost.Cfg stand in the working directory, "
      "its name in another case: which one is meant cannot be told; list.lst is left as it "
      "was; rename the one meant to tsthost.cfg";
  const std::vector<StationRun> runs = {
      {"the reject list in capitals",
       {{"MSGPICK.REJ", kExceptsTheSale}},
       {"rules.rul", "list.lst"},
       0,
       "",
       {{"msgpick.ba0", kTwoLineList}}},
      {"the reject list in mixed case",
       {{"Msgpick.Rej", kExceptsTheSale}},
       {"rules.rul", "list.lst"},
       0,
       "",
       {{"msgpick.ba0", kTwoLineList}}},
      {"its own name is the one read",
       {{"msgpick.rej", "# nothing\r\n"}, {"MSGPICK.REJ", kExceptsTheSale}},
       {"rules.rul", "list.lst"},
       0,
       "",
       {{"list.lst", kMarkedList}, {"msgpick.ba0", kTwoLineList}}},
      {"two reject lists in other cases",
       {{"MSGPICK.REJ", kExceptsTheSale}, {"Msgpick.rej", "# nothing\r\n"}},
       {"rules.rul", "list.lst"},
       255,
       "msgpick: " + ambiguous + "\n",
       {{"tsthost.in", refusal_notice("msgpick.rej", ambiguous)}}},
      {"the host's files in capitals take the notice",
       {{"TSTHOST.CFG", "ax my QA1SYS\r\n"}, {"TSTHOST.IN", "earlier\r\n"}},
       {"missing.rul", "list.lst"},
       0,
       std::string("msgpick: cannot open missing.rul: ") + kMissingReason + "\n",
       {{"TSTHOST.IN", "earlier\r\n" + notice("missing.rul", "QA1SYS")}}},
      {"two host inputs in other cases: the notice is not sent",
       {{"TSTHOST.IN", "earlier\r\n"}, {"Tsthost.in", "other\r\n"}},
       {"missing.rul", "list.lst"},
       0,
       std::string("msgpick: cannot open missing.rul: ") + kMissingReason +
           "\nmsgpick: cannot append the notice to tsthost.in: it is missing, and TSTHOST.IN and "
           "Tsthost.in stand in the working directory: which one the host reads cannot be told\n",
       {}},
      {"two host configurations in other cases",
       {{"TSTHOST.CFG", "ax my QA1SYS\r\n"}, {"Tsthost.Cfg", "ax my QB2SYS\r\n"}},
       {"rules.rul", "list.lst"},
       255,
       "msgpick: " + ambiguous_config + "\n",
       {{"tsthost.in", refusal_notice("tsthost.cfg", ambiguous_config)}}},
  };
  check_station_runs(dir_, runs);
}

TEST_F(Mistakes, WarnsOfAStationFileSavedWithAnEditorsExtension) {
  // Notepad adds ".txt" to a name it does not know: the file msgpick reads
  // is then missing, or older than the one the sysop changed.
  const std::string missing =
      "msgpick: warning: msgpick.rej is missing, and msgpick.rej.txt stands in the working "
      "directory: msgpick reads only msgpick.rej, so rename it (an editor added \".txt\" to its "
      "name)\n";
  const std::string newer =
      "msgpick: warning: msgpick.rej.txt was changed after msgpick.rej, which msgpick reads: if "
      "the changes went to the name an editor gave them, move them to msgpick.rej\n";
  const std::string config =
      "msgpick: warning: tsthost.cfg is missing, and tsthost.cfg.txt stands in the working "
      "directory: msgpick reads only tsthost.cfg, so rename it (an editor added \".txt\" to its "
      "name)\n";
  const std::vector<StationRun> runs = {
      {"the reject list missing",
       {{"msgpick.rej.txt", kExceptsTheSale}},
       {"rules.rul", "list.lst"},
       0,
       missing,
       {{"list.lst", kMarkedList}, {"msgpick.ba0", kTwoLineList}}},
      {"its copy changed after it",
       {{"msgpick.rej", "# nothing\r\n"}, {"msgpick.rej.txt", kExceptsTheSale}},
       {"rules.rul", "list.lst"},
       0,
       newer,
       {{"list.lst", kMarkedList}, {"msgpick.ba0", kTwoLineList}}},
      {"its copy older than it: nothing to say",
       {{"msgpick.rej.txt", kExceptsTheSale}, {"msgpick.rej", "# nothing\r\n"}},
       {"rules.rul", "list.lst"},
       0,
       "",
       {{"list.lst", kMarkedList}, {"msgpick.ba0", kTwoLineList}}},
      {"the host's configuration missing",
       {{"tsthost.cfg.txt", "ax my QA1SYS\r\n"}},
       {"rules.rul", "list.lst"},
       0,
       config,
       {{"list.lst", kMarkedList}, {"msgpick.ba0", kTwoLineList}}},
  };
  // The files of a row are written in its order, ten seconds apart: the
  // last is the newest.
  int row = 0;
  for (const StationRun& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string station = dir_ + "/station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kTwoRules);
    write_file("list.lst", kTwoLineList);
    write_file("msgpick.ba0", kOldBackup);
    const auto now = std::filesystem::file_time_type::clock::now();
    for (size_t i = 0; i < run.files.size(); ++i) {
      write_file(run.files[i].path, run.files[i].bytes);
      std::filesystem::last_write_time(run.files[i].path,
                                       now - std::chrono::seconds(10 * (run.files.size() - i)));
    }
    const RunOutcome outcome = run_program(run.args);
    EXPECT_EQ(run.status, outcome.status);
    EXPECT_EQ(run.errors, error_lines(outcome.errors));
    std::vector<ExpectedFile> expected = {{"msgpick.tmp", kAbsent}, {"tsthost.in", kAbsent}};
    for (const ExpectedFile& file : run.files) expected.push_back(file);
    for (const ExpectedFile& file : run.after) expected.push_back(file);
    EXPECT_TRUE(files_are(expected));
    std::filesystem::current_path(dir_);
  }
}

TEST_F(Mistakes, StopsAtARejectListSavedAsUtf16AndRefusesSuchARuleFile) {
  // A reject list of UTF-16 holds exceptions nobody can read: the run stops
  // as for one that cannot be read, before anything is written. A rule file
  // of UTF-16 holds no rule.
  const std::string stopped =
      "cannot read msgpick.rej: it is saved as UTF-16, so its exceptions are unknown; save it as "
      "plain text; list.lst is left as it was";
  const std::vector<StationRun> runs = {
      {"a reject list, little end first, with its mark",
       {{"msgpick.rej", as_utf16(kExceptsTheSale, false, true)}},
       {"rules.rul", "list.lst"},
       255,
       "msgpick: " + stopped + "\n",
       {{"tsthost.in", notice("msgpick.rej")}}},
      {"a reject list, big end first, with its mark",
       {{"msgpick.rej", as_utf16(kExceptsTheSale, true, true)}},
       {"rules.rul", "list.lst"},
       255,
       "msgpick: " + stopped + "\n",
       {{"tsthost.in", notice("msgpick.rej")}}},
      {"a reject list with no mark: a NUL in every line",
       {{"msgpick.rej", as_utf16("# keep\r\n" + kExceptsTheSale, false, false)}},
       {"rules.rul", "list.lst"},
       255,
       "msgpick: " + stopped + "\n",
       {{"tsthost.in", notice("msgpick.rej")}}},
      // As for one that cannot be read: a run that marks nothing needs none.
      {"a reject list of UTF-16 on a night that marks nothing",
       {{"msgpick.rej", as_utf16(kExceptsTheSale)}, {"none.rul", "QZZZ * * *\r\n"}},
       {"none.rul", "list.lst"},
       0,
       "",
       {{"msgpick.ba0", kTwoLineList}}},
      {"a rule file",
       {{"utf16.rul", as_utf16(kTwoRules)}},
       {"utf16.rul", "list.lst"},
       0,
       "msgpick: utf16.rul holds no rule: it is saved as UTF-16; save it as plain text\n",
       {{"tsthost.in",
         refusal_notice("utf16.rul",
                        "utf16.rul holds no rule: it is saved as UTF-16; save it as plain text")}}},
      {"a rule file with no mark",
       {{"utf16.rul", as_utf16(kTwoRules, true, false)}},
       {"utf16.rul", "list.lst"},
       0,
       "msgpick: utf16.rul holds no rule: it is saved as UTF-16; save it as plain text\n",
       {{"tsthost.in",
         refusal_notice("utf16.rul",
                        "utf16.rul holds no rule: it is saved as UTF-16; save it as plain text")}}},
  };
  check_station_runs(dir_, runs);
}

TEST_F(Mistakes, SaysWhenTheNoticeCannotBeSent) {
  ASSERT_EQ(0, make_directory("tsthost.in"));
  write_file("list.lst", kTwoLineList);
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
  write_file("list.lst", kTwoLineList);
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
  write_file("rules.rul", kTwoRules);
  write_file("list.lst", kTwoLineList);
  write_file("msgpick.ba0", kOldBackup);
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
  EXPECT_EQ(kTwoLineList, read_file("list.lst"));
  struct stat status;
  ASSERT_EQ(0, stat("list.lst", &status));
  EXPECT_EQ(kHostUser, status.st_uid);
  EXPECT_EQ(kOldBackup, read_file("msgpick.ba0"));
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
  write_file("list.lst", kTwoLineList);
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

TEST_F(AnotherUser, ForetellsAStationDirectoryTheRunCannotWrite) {
  SKIP_ON_WINDOWS("the station user's rights are an access list, not an owner's");
#ifndef _WIN32
  // The station's files are the station user's; the directory is the
  // host's, which the station user may read but not write.
  ASSERT_EQ(0, make_directory("station"));
  write_file("station/rules.rul", kTwoRules);
  write_file("station/list.lst", kTwoLineList);
  for (const char* name : {"station/rules.rul", "station/list.lst"}) {
    ASSERT_EQ(0, change_owner(name, kStationUser, kStationUser));
  }
  ASSERT_EQ(0, change_owner("station", kHostUser, kHostUser));
  ASSERT_EQ(0, chmod("station", 0755));
  const std::string station = dir_ + "/station";
  RunOptions explain = as(kStationUser);
  explain.program = EXPLAIN_BINARY;
  const std::string warning =
      "warning: msgpick run as this user cannot make files in " + station +
      " (Permission denied): it makes msgpick.lck, msgpick.tmp and msgpick.ba0 there, so the "
      "run would fail and leave the list as it was\n";
  const RunOutcome predicted =
      run_program({"--summary", "rules.rul", "list.lst"}, station, explain);
  EXPECT_EQ(0, predicted.status);
  EXPECT_NE(std::string::npos, predicted.output.find("rule lines refused:   0\n" + warning))
      << predicted.output;
  // Not one that --strict holds back: msgpick itself fails, and says so.
  EXPECT_EQ(0, run_program({"--strict", "rules.rul", "list.lst"}, station, explain).status);
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, station, as(kStationUser));
  EXPECT_EQ(255, outcome.status);
  // The lock file's making failed for want of the right, as its line says.
  EXPECT_EQ(0u, outcome.errors.find("msgpick: cannot lock the station directory by msgpick.lck: "
                                    "Permission denied; list.lst is left as it was\n"))
      << outcome.errors;
  EXPECT_EQ(kTwoLineList, read_file("station/list.lst"));
  EXPECT_EQ(std::vector<std::string>({"list.lst", "rules.rul"}), [] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("station")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }());
  // Where the station user may write it, no warning; and root may, whatever
  // the directory's mode.
  ASSERT_EQ(0, change_owner("station", kStationUser, kStationUser));
  EXPECT_EQ(std::string::npos,
            run_program({"rules.rul", "list.lst"}, station, explain).output.find(warning));
  ASSERT_EQ(0, chmod("station", 0555));
  RunOptions as_root;
  as_root.program = EXPLAIN_BINARY;
  EXPECT_EQ(
      std::string::npos,
      run_program({"rules.rul", "list.lst"}, station, as_root).output.find("cannot make files"));
  ASSERT_EQ(0, chmod("station", 0755));
#endif
}

TEST_F(Mistakes, ForetellsTooLittleRoomForTheCopyOfTheList) {
  SKIP_ON_WINDOWS("the test makes a small file system of its own (tmpfs)");
#ifndef _WIN32
  if (!is_root()) GTEST_SKIP() << "mounting a small file system needs root";
  if (std::system("unshare -m true > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare cannot make a mount namespace here";
  }
  // A list of 40 KiB in a file system of 64 KiB: the copy does not fit.
  std::string list;
  while (list.size() < 40 * 1024) list += kTwoLineList;
  list.resize(40 * 1024 - 2);
  list += "\r\n";
  write_file("rules.rul", kTwoRules);
  write_file("list.lst", list);
  ASSERT_EQ(0, make_directory("small"));
  const std::string small = dir_ + "/small";
  RunOptions options;
  options.wrapper = {"unshare",
                     "-m",
                     "sh",
                     "-c",
                     "mount -t tmpfs -o size=64k tmpfs \"$0\" && cp rules.rul list.lst \"$0\" && "
                     "cd \"$0\" && exec \"$@\"",
                     small};
  options.program = EXPLAIN_BINARY;
  const RunOutcome predicted = run_program({"--summary", "rules.rul", "list.lst"}, ".", options);
  EXPECT_EQ(0, predicted.status) << predicted.errors;
  const std::string start = "warning: " + small + " has ";
  const std::string end =
      " bytes free, and msgpick's copy of the list (msgpick.tmp) takes 40960: the run would "
      "fail and leave the list as it was\n";
  const size_t at = predicted.output.find(start);
  ASSERT_NE(std::string::npos, at) << predicted.output;
  const size_t free_at = at + start.size();
  const size_t end_at = predicted.output.find(end, free_at);
  ASSERT_NE(std::string::npos, end_at) << predicted.output;
  EXPECT_LT(std::stoull(predicted.output.substr(free_at, end_at - free_at)), 40960u);
  // And msgpick fails there, leaving the list as it was.
  options.program = MSGPICK_BINARY;
  options.wrapper.back() = small;
  options.wrapper[4] += " && cmp list.lst \"$0/../list.lst\"";
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", options);
  EXPECT_EQ(255, outcome.status);
  EXPECT_NE(std::string::npos, outcome.errors.find("msgpick: cannot make msgpick.tmp: "))
      << outcome.errors;
  // With room enough, no warning.
  options.program = EXPLAIN_BINARY;
  options.wrapper[4] =
      "mount -t tmpfs -o size=256k tmpfs \"$0\" && cp rules.rul list.lst \"$0\" && "
      "cd \"$0\" && exec \"$@\"";
  const RunOutcome roomy = run_program({"rules.rul", "list.lst"}, ".", options);
  EXPECT_EQ(0, roomy.status);
  EXPECT_EQ(std::string::npos, roomy.output.find("bytes free")) << roomy.output;
#endif
}

TEST_F(Mistakes, WarnsOfARunOutsideTheStationDirectory) {
  // The station's files in station/, the run typed in elsewhere/: the reject
  // list there is not used, and the backup is made in elsewhere/.
  ASSERT_EQ(0, make_directory("station"));
  ASSERT_EQ(0, make_directory("elsewhere"));
  const std::string station = dir_ + "/station/";
  const auto make_station = [&station] {
    write_file(station + "rules.rul", kTwoRules);
    write_file(station + "list.lst", kTwoLineList);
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
  EXPECT_EQ(kTwoLineList, read_file("msgpick.ba0"));
  // Any one of the station's files here (spelt as DOS left it too), or the
  // list here: no warning.
  for (const char* station_file :
       {"msgpick.rej", "tsthost.cfg", "tsthost.in", "MSGPICK.REJ", "TSTHOST.IN"}) {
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

  static void set_setting(const char* value) { set_environment("MSGPICK_NOTICE_FAILS", value); }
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
      {"a rule file saved as UTF-16", "1", {"utf16.rul", "list.lst"}, 1},
      {"a complete run", "1", {"rules.rul", "list.lst"}, 0},
      // In the wrong directory: refused, not only warned of.
      {"a run outside the station directory", "1", {"station/rules.rul", "station/list.lst"}, 255},
      {"typed by hand", nullptr, {"missing.rul", "list.lst"}, 0},
      {"another value", "0", {"missing.rul", "list.lst"}, 0},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(night.name);
    write_file("rules.rul", kTwoRules);
    write_file("none.rul", "QA12345 * * *\r\n");
    write_file("utf16.rul", as_utf16(kTwoRules));
    write_file("list.lst", kTwoLineList);
    ASSERT_TRUE(make_directory("station") == 0 || path_exists("station"));
    write_file("station/rules.rul", kTwoRules);
    write_file("station/list.lst", kTwoLineList);
    std::filesystem::remove("tsthost.in");
    set_setting(night.setting);
    EXPECT_EQ(night.status, run_program(night.args).status);
    EXPECT_EQ(kTwoLineList, read_file("station/list.lst"));
    // The notice goes to the sysop all the same.
    EXPECT_EQ(night.status != 0 || night.setting == nullptr || *night.setting == '0',
              path_exists("tsthost.in"));
  }
}

// The schedules' limit, MSGPICK_MARK_LIMIT, for one test.
class Limited : public InTempDir {
 protected:
  void TearDown() override {
    set_environment("MSGPICK_MARK_LIMIT", nullptr);
    InTempDir::TearDown();
  }
};

// A station of four eligible lines: the two rules of kTwoRules mark two of
// them, and a stray "* * * *" after them all four.
const std::string kFourLines[] = {
    list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m handheld for sale, offers"),
    list_line(' ', "ALL", "QX0BBS", "QD4DD", "Club net tonight on the repeater"),
    list_line(' ', "WX", "QX9BBS", "QC3CC", "Storm warning for the coast tonight"),
    list_line(' ', "KEPS", "QX9BBS", "QF6FF", "Orbital elements for the coming week"),
};
const std::string kStrayRule = kTwoRules + "* * * *\r\n";

std::string four_line_list(const std::string& end, const std::string& marks) {
  std::string list;
  for (size_t i = 0; i < 4; ++i) list += marks[i] + kFourLines[i].substr(1) + end;
  return list;
}

TEST_F(Limited, RefusesANightAboveItsLimitBeforeTheListOrItsBackupIsChanged) {
  struct Night {
    const char* name;
    const char* limit;  // nullptr: not set, as for a command typed by hand
    std::string rules;
    bool copied;        // msgpick as it runs on a list it must copy
    const char* end;    // the list's line ends
    const char* marks;  // what the run leaves, or nullptr: refused, with this line
    std::string refused;
  };
  const std::string two_of_four =
      "list.lst: 2 of its 4 eligible lines would be marked, more than the 49% that "
      "MSGPICK_MARK_LIMIT allows; it is left as it was; the rules that selected most: rules.rul "
      "line 1 (1 line) and line 2 (1 line); msgpick-explain shows each line a rule selects";
  const std::string stray =
      "list.lst: 4 of its 4 eligible lines would be marked, more than the 50% that "
      "MSGPICK_MARK_LIMIT allows; it is left as it was; the rules that selected most: rules.rul "
      "line 3 (4 lines), line 1 (1 line) and line 2 (1 line); msgpick-explain shows each line a "
      "rule selects";
  const std::string invalid =
      "is left as it was; set it to a percentage of the eligible lines, such as 50, or leave it "
      "unset for no limit";
  const Night nights[] = {
      {"at the limit", "50", kTwoRules, false, "\r\n", "* * ", ""},
      {"above the limit", "49", kTwoRules, false, "\r\n", nullptr, two_of_four},
      {"a stray rule", "50", kStrayRule, false, "\r\n", nullptr, stray},
      {"a stray rule, the list copied", "50", kStrayRule, true, "\r\n", nullptr, stray},
      {"a stray rule, the list mended", "50", kStrayRule, false, "\n", nullptr, stray},
      {"a stray rule, typed by hand", nullptr, kStrayRule, false, "\r\n", "****", ""},
      {"a stray rule, the limit set empty", "", kStrayRule, false, "\r\n", "****", ""},
      {"a stray rule, no limit at 100", "100", kStrayRule, false, "\r\n", "****", ""},
      {"no number", "abc", kTwoRules, false, "\r\n", nullptr,
       "MSGPICK_MARK_LIMIT is \"abc\", not a whole percentage from 1 to 100; list.lst " + invalid},
      {"no limit at 0", "0", kTwoRules, false, "\r\n", nullptr,
       "MSGPICK_MARK_LIMIT is \"0\", not a whole percentage from 1 to 100; list.lst " + invalid},
      {"beyond 100", "101", kTwoRules, false, "\r\n", nullptr,
       "MSGPICK_MARK_LIMIT is \"101\", not a whole percentage from 1 to 100; list.lst " + invalid},
      {"a percent sign", "50%", kTwoRules, false, "\r\n", nullptr,
       "MSGPICK_MARK_LIMIT is \"50%\", not a whole percentage from 1 to 100; list.lst " + invalid},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(night.name);
    const std::string list = four_line_list(night.end, "    ");
    write_file("rules.rul", night.rules);
    write_file("list.lst", list);
    write_file("msgpick.ba0", kOldBackup);
    std::filesystem::remove("tsthost.in");
    set_environment("MSGPICK_MARK_LIMIT", night.limit);
    RunOptions options;
    if (night.copied) options.program = COPYING_BINARY;
    const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", options);
    if (night.marks != nullptr) {
      EXPECT_EQ(0, outcome.status);
      EXPECT_EQ("", outcome.errors);
      EXPECT_TRUE(files_are({{"list.lst", four_line_list("\r\n", night.marks)},
                             {"msgpick.ba0", list},
                             {"tsthost.in", kAbsent}}));
      continue;
    }
    EXPECT_EQ(255, outcome.status);
    EXPECT_EQ("msgpick: " + night.refused + "\n", error_lines(outcome.errors));
    EXPECT_TRUE(files_are({{"list.lst", list},
                           {"msgpick.ba0", kOldBackup},
                           {"msgpick.tmp", kAbsent},
                           {"tsthost.in", refusal_notice("list.lst", night.refused)}}));
  }
}

TEST_F(Limited, KeepsTheSignOfARunStoppedWhileMarkingThroughANightItRefuses) {
  // A run stopped while marking left its first mark, its backup and its
  // sign: msgpick.tmp as a second name of msgpick.ba0. A night that stops
  // before it changes anything, for its limit or for a reject list it
  // cannot read, gives the sign back.
  struct Night {
    const char* why;
    const char* limit;        // MSGPICK_MARK_LIMIT, or none
    const char* reject_list;  // msgpick.rej, or none
  };
  const Night nights[] = {
      {"above the limit", "50", nullptr},
      {"a reject list saved as UTF-16", nullptr, "\xFF\xFEQ\0A\0\r\0\n\0"},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(night.why);
    const std::string list = four_line_list("\r\n", "    ");
    write_file("rules.rul", kStrayRule);
    write_file("list.lst", four_line_list("\r\n", "*   "));
    write_file("msgpick.ba0", list);
    std::filesystem::remove("msgpick.tmp");
    if (make_hard_link("msgpick.ba0", "msgpick.tmp") != 0) GTEST_SKIP() << "no hard links here";
    if (night.reject_list != nullptr) {
      write_file("msgpick.rej", std::string(night.reject_list, 10));
    }
    set_environment("MSGPICK_MARK_LIMIT", night.limit);
    EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}).status);
    EXPECT_TRUE(files_are({{"list.lst", four_line_list("\r\n", "*   ")},
                           {"msgpick.ba0", list},
                           {"msgpick.tmp", list}}));
    // The next night keeps that backup, the list as the stopped run read it.
    set_environment("MSGPICK_MARK_LIMIT", nullptr);
    std::filesystem::remove("msgpick.rej");
    write_file("rules.rul", kTwoRules);
    EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
    EXPECT_TRUE(files_are({{"list.lst", four_line_list("\r\n", "* * ")},
                           {"msgpick.ba0", list},
                           {"msgpick.tmp", kAbsent}}));
  }
}

TEST_F(Mistakes, ARunThatEndsWithTwoHundredFiftyFiveSaysWhy) {
  // Every way a run ends with 255 leaves a line: a backup that cannot be
  // replaced, for one, whether the list is marked in place or copied.
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "marked in place" : "copied");
    write_file("rules.rul", kTwoRules);
    write_file("list.lst", kTwoLineList);
    std::filesystem::remove_all("msgpick.ba0");
    ASSERT_EQ(0, make_directory("msgpick.ba0"));
    write_file("msgpick.ba0/keep", "x");
    RunOptions options;
    options.program = in_place ? MSGPICK_BINARY : COPYING_BINARY;
    const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", options);
    EXPECT_EQ(255, outcome.status);
    const std::string said = in_place
                                 ? "msgpick: cannot make msgpick.ba0 the list as it was: "
                                 : "msgpick: cannot put the new list in the place of list.lst: ";
    EXPECT_EQ(0u, outcome.errors.find(said)) << outcome.errors;
    EXPECT_NE(std::string::npos,
              error_lines(outcome.errors)
                  .find(in_place ? "; list.lst is left as it was\n" : "; it is left as it was\n"));
    EXPECT_EQ(kTwoLineList, read_file("list.lst"));
  }
}

}  // namespace
