// msgpick-undo: the marks of the run that made msgpick.ba0 taken back, after
// a run in place and on the copy path; the lines the host removed, changed,
// marked or appended since left as they are; a second undo; a backup of
// another list refused; a dry run that changes nothing; the refusals and
// notices msgpick gives; a real host program appending while runs and
// undos come and go; and the undo's reading of a backup, which decides each
// line as the pass does.
#include "undo/undo.h"

#include "undo/backup_match.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/list_filter.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "run/tell_sysop.h"
#include "test_support.h"
#include "text/line_walk.h"
#include "text/text.h"

namespace {

const std::string kRules = "SALE * * *\r\n";

RunOutcome undo(const std::vector<std::string>& args) {
  RunOptions options;
  options.program = UNDO_BINARY;
  return run_program(args, ".", options);
}

RunOutcome msgpick(const std::string& program = "") {
  RunOptions options;
  options.program = program;
  return run_program({"rules.rul", "list.lst"}, ".", options);
}

std::string took_back(int marks) {
  return "msgpick-undo: took back " + std::to_string(marks) + (marks == 1 ? " mark" : " marks") +
         " of the last run in list.lst\n";
}

using Undo = InTempDir;

// Each list back as the run found it, line ends as the run left them: a
// list marked in place byte for byte, a copied one with its line ends
// mended, its lone CRs dropped, its long lines and the tail after a
// Ctrl-Z as they were.
TEST_F(Undo, TakesBackEveryMarkOfARunInPlaceOrOnTheCopyPath) {
  const std::string long_sale =
      list_line(' ', "SALE", "QX0BBS", "QB2BB", std::string(120, 'x')) + "\r\n";
  struct Case {
    const char* name;
    std::string list;
    std::string program;  // of the run: msgpick, or msgpick as it runs on the copy path
    std::string after;    // the list after the undo
  };
  const std::vector<Case> cases = {
      {"in place", station_messages(9), "", station_messages(9)},
      {"copied", station_messages(9), COPYING_BINARY, station_messages(9)},
      {"line feeds alone", station_messages(9, "\n"), "", station_messages(9)},
      {"mixed, long, lone CR, Ctrl-Z tail",
       station_message(0, "\n") + long_sale + station_message(1) + station_message(2, "\r\r\n") +
           " \rstray\r\n" + station_message(4) + "\x1a" + station_message(6),
       "",
       station_message(0) + long_sale + station_message(1) + station_message(2) + " stray\r\n" +
           station_message(4) + "\x1a" + station_message(6)},
      {"no line end at the end", station_messages(4) + station_message(4, ""), "",
       station_messages(4) + station_message(4, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("rules.rul", kRules);
    write_file("list.lst", c.list);
    std::remove("msgpick.ba0");
    ASSERT_EQ(0, msgpick(c.program).status);
    ASSERT_NE(without_marks(read_file("list.lst")), read_file("list.lst"));  // something was marked
    const RunOutcome undone = undo({"rules.rul", "list.lst"});
    EXPECT_EQ(0, undone.status) << undone.errors;
    EXPECT_EQ("", undone.errors);
    EXPECT_TRUE(files_are({{"list.lst", c.after}, {"msgpick.ba0", c.list}}));
  }
}

// The host removed a marked line and another, changed the subject of a
// marked one, marked a line itself and appended two: only the run's marks
// on lines still as they were are taken back, and the summary says what
// was left and why. A second undo changes nothing.
TEST_F(Undo, LeavesWhatTheHostChangedSinceAndASecondUndoChangesNothing) {
  write_file("rules.rul", kRules);
  write_file("list.lst", station_messages(10));
  ASSERT_EQ(0, msgpick().status);
  const std::string marked = read_file("list.lst");
  ASSERT_EQ("*" + station_message(0).substr(1), marked.substr(0, station_message(0).size()));
  const auto line = [&](int n) {
    return marked.substr(n * station_message(0).size(), station_message(0).size());
  };
  const std::string changed_4 =
      "*" + station_message(4).substr(1, station_message(4).size() - 4) + "ZZ\r\n";
  const std::string host_marked_5 = "*" + station_message(5).substr(1);
  const std::string now = line(0) + line(1) + changed_4 + host_marked_5 + line(6) + line(7) +
                          line(8) + line(9) + station_message(10) + station_message(11);
  write_file("list.lst", now);
  const RunOutcome first = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(0, first.status) << first.errors;
  EXPECT_EQ(took_back(3) +
                "msgpick-undo: left 2: the host changed or removed the line since\n"
                "msgpick-undo: left 1 marked line that the rules do not select (a mark the host "
                "made, or a rule changed since the run)\n",
            error_lines(first.output));
  const std::string after = station_message(0) + station_message(1) + changed_4 + host_marked_5 +
                            station_message(6) + station_message(7) + station_message(8) +
                            station_message(9) + station_message(10) + station_message(11);
  EXPECT_TRUE(files_are({{"list.lst", after}, {"msgpick.ba0", station_messages(10)}}));
  const RunOutcome second = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(0, second.status);
  EXPECT_EQ(took_back(0) +
                "msgpick-undo: left 2: the host changed or removed the line since\n"
                "msgpick-undo: left 1 marked line that the rules do not select (a mark the host "
                "made, or a rule changed since the run)\n"
                "msgpick-undo: 3 lines the run marked hold no mark now\n",
            error_lines(second.output));
  EXPECT_TRUE(files_are({{"list.lst", after}, {"msgpick.ba0", station_messages(10)}}));
}

// A line with a mark, as the run makes it.
std::string starred(const std::string& line) { return "*" + line.substr(1); }

// What the undo makes of a backup and a list as the host left them, in odd
// cases: which marks it takes back, what it says, and what it leaves.
TEST_F(Undo, TakesBackOnlyTheRunsMarksInOddCases) {
  const std::string left_changed =
      "msgpick-undo: left 1: the host changed or removed the line since\n";
  const std::string no_mark_now = "msgpick-undo: 1 line the run marked holds no mark now\n";
  const std::string m0 = station_message(0);
  const std::string m1 = station_message(1);
  const std::string m2 = station_message(2);
  const std::string short_line = "ABCDEFGHIJK\r\n";  // 11 characters: just long enough to decide
  const std::string no_subject = list_line(' ', "SALE", "", "", "").substr(0, 23);
  struct Case {
    const char* name;
    std::string rules;
    std::string backup;
    std::string list;
    std::string after;  // the list after the undo
    std::string said;   // on standard output
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"a line just long enough to be decided", "* * * *\r\n", short_line + m1,
       starred(short_line) + starred(m1), short_line + m1, took_back(2)},
      {"a line that began with a CR, copied", kRules, "\r" + m0 + m1, starred(m0) + m1, m0 + m1,
       took_back(1)},
      {"lines the host moved: the first matched passes the other over", kRules, m0 + m2,
       starred(m2) + starred(m0), m2 + starred(m0), took_back(1) + left_changed},
      {"the same line twice", kRules, m0 + m0, starred(m0) + starred(m0), m0 + m0, took_back(2)},
      {"a CR before the mark, the host's", kRules, m0, "\r" + starred(m0), "\r" + starred(m0),
       took_back(0) + no_mark_now},
      {"a line marked before the run", kRules, starred(m0) + m1, starred(m0) + m1, starred(m0) + m1,
       took_back(0)},
      {"the text ends at a Ctrl-Z; the host wrote after it", kRules,
       m1 + m0.substr(0, m0.size() - 2) + "\x1a",
       m1 + starred(m0).substr(0, m0.size() - 2) + "\x1anew line\r\n",
       m1 + m0.substr(0, m0.size() - 2) + "\x1anew line\r\n", took_back(1)},
      {"a last line the host has ended since", kRules, m1 + m2.substr(0, m2.size() - 2),
       m1 + starred(m2), m1 + starred(m2), took_back(0) + left_changed},
      {"a last line without its line end, short of the fields", kRules, m1 + no_subject,
       m1 + starred(no_subject), m1 + no_subject, took_back(1)},
      {"exactly half of the backup's lines found", kRules, m0 + m2, starred(m0), m0,
       took_back(1) + left_changed},
      {"a second undo of one mark", kRules, m0 + m1, m0 + m1, m0 + m1, took_back(0) + no_mark_now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("rules.rul", c.rules);
    write_file("msgpick.ba0", c.backup);
    write_file("list.lst", c.list);
    const RunOutcome run = undo({"rules.rul", "list.lst"});
    EXPECT_EQ(c.status, run.status) << run.errors;
    EXPECT_EQ(c.said, error_lines(run.output));
    EXPECT_TRUE(files_are({{"list.lst", c.after}, {"msgpick.ba0", c.backup}}));
  }
  // Lines of two keys that share a bucket of the backup's table: each found by its own key.
  write_file("rules.rul", kRules);
  int other = 1;
  LineKey a;
  start_key(&a);
  for (size_t k = 1; k < m0.size() - 2; ++k) add_to_key(&a, static_cast<unsigned char>(m0[k]));
  for (;; other += 2) {
    const std::string line = station_message(other);
    LineKey b;
    start_key(&b);
    for (size_t k = 1; k < line.size() - 2; ++k)
      add_to_key(&b, static_cast<unsigned char>(line[k]));
    if ((line_key(a) & 1023) == (line_key(b) & 1023)) break;
  }
  write_file("msgpick.ba0", m0);
  write_file("list.lst", station_message(other) + starred(m0));
  EXPECT_EQ(took_back(1), error_lines(undo({"rules.rul", "list.lst"}).output));
  EXPECT_EQ(station_message(other) + m0, read_file("list.lst"));
}

// msgpick-undo in this process, its steps told to `hooks`: the exit status
// and what it wrote on standard output.
RunOutcome undo_in_process(const ReplaceHooks* hooks) {
  char program[] = "msgpick-undo";
  char rules[] = "rules.rul";
  char list[] = "list.lst";
  char* argv[] = {program, rules, list, nullptr};
  ::testing::internal::CaptureStdout();
  const int status = run_undo(3, argv, kLockWaitMs, hooks);
  std::fflush(stdout);
  set_program_name("msgpick");  // as the other tests of this process expect
  return RunOutcome{status, ::testing::internal::GetCapturedStdout(), ""};
}

// The host acting once, at the n-th time the undo comes to a step.
struct HostAct {
  ReplaceStep step;
  int nth;
  std::function<void()> act;
  int seen;
};

StepVerdict act_at_step(void* context, ReplaceStep step) {
  HostAct* host = static_cast<HostAct*>(context);
  if (step == host->step && ++host->seen == host->nth) host->act();
  return StepVerdict::kGo;
}

// The host changing the list while marks are taken back: each look sees
// the list as the host left it, a list cut shorter or renamed over is read
// again, and the summary counts each mark once.
TEST_F(Undo, KeepsWhatTheHostChangesWhileItTakesBack) {
  std::string filler;
  for (int n = 1; n < 300; n += 2) filler += station_message(n);  // the second mark pages away
  const std::string long_list =
      station_message(0) + filler + station_message(2) + station_message(3);
  const std::string m0 = station_message(0);
  const std::string m1 = station_message(1);
  const std::string m2 = station_message(2);
  const std::string open_end = m2.substr(0, m2.size() - 2);
  using S = ReplaceStep;
  struct Case {
    const char* name;
    std::string list;
    S step;
    int nth;
    std::function<void()> act;
    std::string said;
    std::string after;
  };
  const std::string left = "msgpick-undo: left 1: the host changed or removed the line since\n";
  const std::vector<Case> cases = {
      {"cut shorter before the second look: read again", long_list, S::kLookBeforeTakingBack, 1,
       [&] { std::filesystem::resize_file("list.lst", m0.size() + 40 * m1.size()); },
       took_back(1) + left, m0 + filler.substr(0, 40 * m1.size())},
      {"the line end before a mark overwritten", m0 + m1 + m2 + station_message(3),
       S::kLookBeforeTakingBack, 2,
       [&] {
         // In its place, as a host writes a byte through its own handle.
         std::fstream list("list.lst", std::ios::in | std::ios::out | std::ios::binary);
         list.seekp(std::streamoff(m0.size() + m1.size() - 1));
         list.put('X');
       },
       took_back(1) + left,
       m0 + m1.substr(0, m1.size() - 1) + "X" + starred(m2) + station_message(3)},
      {"a last line the host goes on writing", m0 + m1 + open_end, S::kLookBeforeTakingBack, 2,
       [] { append_to("list.lst", " more\r\n"); }, took_back(1) + left,
       m0 + m1 + starred(open_end) + " more\r\n"},
      {"a new list renamed over it after a mark was taken back", m0 + m1 + m2,
       S::kLookBeforeTakingBack, 2,
       [&] {
         write_file("new.lst", starred(m0) + m1 + starred(m2));
         std::filesystem::rename("new.lst", "list.lst");
       },
       took_back(2), m0 + m1 + m2},
      {"the backup cut shorter under a look", m0 + m1 + m2, S::kLookBeforeTakingBack, 2,
       [&] { std::filesystem::resize_file("msgpick.ba0", m0.size()); }, "", m0 + m1 + starred(m2)},
      {"a new list renamed over it", m0 + m1 + m2, S::kCheckMatched, 1,
       [&] {
         write_file("new.lst", starred(m0) + m1 + starred(m2));
         std::filesystem::rename("new.lst", "list.lst");
       },
       took_back(2), m0 + m1 + m2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // There a file mapped or open for the undo cannot be cut shorter, nor
    // have another renamed over it.
    const std::string name = c.name;
    if (name.find("cut shorter") != std::string::npos ||
        name.find("renamed over") != std::string::npos) {
      continue;
    }
#endif
    write_file("rules.rul", kRules);
    write_file("list.lst", c.list);
    std::remove("msgpick.ba0");
    ASSERT_EQ(0, run_in_process(nullptr));  // in this process, which holds the station's lock
    HostAct host{c.step, c.nth, c.act, 0};
    const ReplaceHooks hooks{act_at_step, nullptr, &host};
    ::testing::internal::CaptureStderr();
    const RunOutcome run = undo_in_process(&hooks);
    const std::string errors = error_lines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.said.empty() ? 255 : 0, run.status) << errors;
    EXPECT_EQ(c.said, error_lines(run.output));
    EXPECT_EQ(c.after, read_file("list.lst"));
    if (c.said.empty()) {
      EXPECT_EQ(
          "msgpick-undo: cannot read msgpick.ba0 again: it was cut shorter while it was read; 1 "
          "mark of the last run is taken back in list.lst, and the rest left\n",
          errors);
    }
  }
#ifndef _WIN32  // there no file can be renamed over a list the undo holds open
  // A list that keeps changing under every pass: three passes, then the
  // line says so, and what is left.
  write_file("list.lst", m0 + m1 + m2);
  std::remove("msgpick.ba0");
  ASSERT_EQ(0, run_in_process(nullptr));
  const std::string marked = read_file("list.lst");
  const ReplaceHooks restless{[](void*, ReplaceStep step) {
                                if (step == ReplaceStep::kCheckMatched) {
                                  write_file("new.lst", read_file("list.lst"));
                                  std::filesystem::rename("new.lst", "list.lst");
                                }
                                return StepVerdict::kGo;
                              },
                              nullptr, nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(255, undo_in_process(&restless).status);
  EXPECT_EQ("msgpick-undo: list.lst changed during three passes; list.lst is left as it was\n",
            error_lines(::testing::internal::GetCapturedStderr()));
  EXPECT_EQ(marked, read_file("list.lst"));
#endif
}

// Under half of the backup's lines found: refused, as another list's.
TEST_F(Undo, RefusesABackupOfWhichUnderHalfIsFound) {
  write_file("rules.rul", kRules);
  write_file("msgpick.ba0", station_message(0) + station_message(2) + station_message(4));
  write_file("list.lst", starred(station_message(0)));
  EXPECT_EQ(255, undo({"rules.rul", "list.lst"}).status);
  EXPECT_EQ(starred(station_message(0)), read_file("list.lst"));
}

// A backup the list does not hold half the lines of is another list's:
// refused, with a notice, and nothing changed.
TEST_F(Undo, RefusesTheBackupOfAnotherList) {
  write_file("rules.rul", kRules);
  write_file("list.lst", "*" + station_messages(10).substr(1));
  std::string other;
  for (int n = 0; n < 10; ++n) other += list_line(' ', "SALE", "QX0BBS", "QB2BB", "other") + "\n";
  write_file("msgpick.ba0", dos(other));
  const RunOutcome refused = undo({"rules.rul", "list.lst"});
  const std::string line =
      "msgpick.ba0 is not a backup of list.lst: only 0 of its 10 lines are found there; both "
      "are left as they were";
  EXPECT_EQ(255, refused.status);
  EXPECT_EQ("msgpick-undo: " + line + "\n", error_lines(refused.errors));
  EXPECT_TRUE(files_are({{"list.lst", "*" + station_messages(10).substr(1)},
                         {"msgpick.ba0", dos(other)},
                         {"tsthost.in", refusal_notice("msgpick.ba0", line)}}));
}

// A dry run names the lines it would take back and changes no byte of any
// file: no lock file, no notice.
TEST_F(Undo, ADryRunChangesNothing) {
  write_file("rules.rul", kRules);
  write_file("list.lst", station_messages(4));
  ASSERT_EQ(0, msgpick().status);
  std::remove("msgpick.lck");
  const std::string marked = read_file("list.lst");
  const RunOutcome dry = undo({"--dry-run", "rules.rul", "list.lst"});
  EXPECT_EQ(0, dry.status) << dry.errors;
  const std::string shown = [] {
    std::string text = station_message(0);
    return text.substr(0, text.size() - 2);
  }();
  EXPECT_EQ(
      "msgpick-undo: the lines of msgpick.ba0 whose marks would be taken back:\n"
      "         1  " +
          shown +
          "\n"
          "         3  " +
          station_message(2).substr(0, station_message(2).size() - 2) + "\n" +
          "msgpick-undo: would take back 2 marks of the last run in list.lst\n",
      error_lines(dry.output));
  EXPECT_TRUE(files_are({{"list.lst", marked},
                         {"msgpick.ba0", station_messages(4)},
                         {"msgpick.lck", kAbsent},
                         {"tsthost.in", kAbsent}}));
  // Nor where it fails.
  std::remove("msgpick.ba0");
  EXPECT_EQ(255, undo({"--dry-run", "rules.rul", "list.lst"}).status);
  EXPECT_TRUE(files_are({{"list.lst", marked}, {"tsthost.in", kAbsent}}));
}

// A dry run refuses and fails as a run does, with the same words and
// statuses, but sends no notice; with nothing to take back it lists no line.
TEST_F(Undo, ADryRunSaysWhatARunWouldWithoutANotice) {
  struct Case {
    const char* name;
    std::string rules;  // "" for none
    std::string backup;
    std::string list;
    int status;
    std::string errors;
    std::string output;
  };
  const std::string m0 = station_message(0);
  std::string other;
  for (int n = 0; n < 4; ++n) other += list_line(' ', "SALE", "QX0BBS", "QB2BB", "other") + "\r\n";
  const std::vector<Case> cases = {
      {"nothing to take back", kRules, station_message(1) + station_message(3),
       station_message(1) + station_message(3), 0, "",
       "msgpick-undo: would take back 0 marks of the last run in list.lst\n"},
      {"another list's backup", kRules, other, starred(m0), 255,
       "msgpick-undo: msgpick.ba0 is not a backup of list.lst: only 0 of its 4 lines are found "
       "there; both are left as they were\n",
       ""},
      {"no rule file", "", m0, starred(m0), 0,
       std::string("msgpick-undo: cannot open rules.rul: ") + kMissingReason + "\n", ""},
      {"a rule file of no rule", "ABCDEFGHIJ * * *\r\n", m0, starred(m0), 0,
       "msgpick-undo: rules.rul holds no rule: each of its 1 lines is refused\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("rules.rul");
    if (!c.rules.empty()) write_file("rules.rul", c.rules);
    write_file("msgpick.ba0", c.backup);
    write_file("list.lst", c.list);
    const RunOutcome dry = undo({"--dry-run", "rules.rul", "list.lst"});
    EXPECT_EQ(c.status, dry.status);
    if (*kMissingReason != '\0' || c.rules.size() > 0) {
      EXPECT_EQ(c.errors, error_lines(dry.errors));
    }
    EXPECT_EQ(c.output, error_lines(dry.output));
    EXPECT_TRUE(
        files_are({{"list.lst", c.list}, {"tsthost.in", kAbsent}, {"msgpick.lck", kAbsent}}));
  }
}

// A list its owner keeps read-only is never written, as a run never marks
// it where it stands: with a mark to take back, the undo fails and says so.
TEST_F(Undo, NeverWritesAListKeptReadOnly) {
  write_file("rules.rul", kRules);
  write_file("msgpick.ba0", station_message(0) + station_message(1));
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "a mark to take back" : "nothing to take back");
    const std::string list =
        (marked ? starred(station_message(0)) : station_message(0)) + station_message(1);
    std::filesystem::remove("list.lst");
    std::filesystem::remove("tsthost.in");
    write_file("list.lst", list);
    std::filesystem::permissions("list.lst", std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
    const RunOutcome run = undo({"rules.rul", "list.lst"});
    std::filesystem::permissions("list.lst", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(list, read_file("list.lst"));
    if (!marked) {
      EXPECT_EQ(0, run.status);
      continue;
    }
    EXPECT_EQ(255, run.status);
    EXPECT_EQ(
        "msgpick-undo: cannot write the first characters back to list.lst: it is read-only; "
        "list.lst is left as it was\n",
        error_lines(run.errors));
    EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
  }
}

// A reject list that cannot be read (a loop of symbolic links in its place)
// has unknown exceptions: the undo stops, as a run does, before it decides.
TEST_F(Undo, StopsWhereTheRejectListCannotBeRead) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  write_file("rules.rul", kRules);
  write_file("list.lst", station_messages(4));
  ASSERT_EQ(0, msgpick().status);
  const std::string marked = read_file("list.lst");
  ASSERT_EQ(0, make_symlink("msgpick.rej", "msgpick.rej"));
  const RunOutcome run = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(255, run.status);
  EXPECT_EQ(
      "msgpick-undo: cannot read msgpick.rej: Is a symbolic link; list.lst is left as it was\n",
      error_lines(run.errors));
  EXPECT_TRUE(files_are({{"list.lst", marked}, {"tsthost.in", notice("msgpick.rej")}}));
}

// The backup's lines that take part, up to the table's room: one more is
// refused, with its reason, before anything is written.
TEST_F(Undo, MatchesABackupUpToItsRoomAndRefusesALongerOne) {
  write_file("rules.rul", kRules);
  std::string backup;
  for (uint32_t n = 0; n < kMatchLinesMax; ++n) backup += "ABCDEFGHIJK\n";
  write_file("msgpick.ba0", backup);
  write_file("list.lst", backup);
  EXPECT_EQ(0, undo({"rules.rul", "list.lst"}).status);
  append_to("msgpick.ba0", "ABCDEFGHIJK\n");
  const RunOutcome run = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(255, run.status);
  EXPECT_EQ(
      "msgpick-undo: msgpick.ba0 has more than 1048576 lines to match; list.lst is left as it "
      "was\n",
      error_lines(run.errors));
}

// The same files refused, the same lock, the same notices and statuses as
// msgpick's, each line on standard error under the program's own name.
TEST_F(Undo, RefusesAndTellsAsMsgpickDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"the arguments swapped", {"list.lst", "rules.rul"}},
      {"a station file as the list", {"rules.rul", "tsthost.in"}},
      {"no list", {"rules.rul", "missing.lst"}},
      {"no rule file", {"missing.rul", "list.lst"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool by_undo : {false, true}) {
      write_file("rules.rul", kRules);
      write_file("list.lst", station_messages(4));
      write_file("msgpick.ba0", station_messages(4));
      write_file("tsthost.in", "");
      RunOptions options;
      if (by_undo) options.program = UNDO_BINARY;
      const RunOutcome run = run_program(c.args, ".", options);
      static RunOutcome by_msgpick;
      static std::string notice_of_msgpick;
      std::string errors = error_lines(run.errors);
      const std::string name = by_undo ? "msgpick-undo: " : "msgpick: ";
      ASSERT_EQ(name, errors.substr(0, name.size()));
      errors = errors.substr(name.size());
      if (!by_undo) {
        by_msgpick = RunOutcome{run.status, "", errors};
        notice_of_msgpick = read_file("tsthost.in");
        continue;
      }
      EXPECT_EQ(by_msgpick.status, run.status);
      EXPECT_EQ(by_msgpick.errors, errors);
      EXPECT_EQ(notice_of_msgpick, read_file("tsthost.in"));
      EXPECT_NE("", notice_of_msgpick);
      EXPECT_TRUE(
          files_are({{"list.lst", station_messages(4)}, {"msgpick.ba0", station_messages(4)}}));
    }
  }
}

// While another run holds the station's lock, it waits, then stops before
// it reads the backup, as msgpick does, and goes through once it is let go.
TEST_F(Undo, WaitsForTheStationsLockAsMsgpickDoes) {
  write_file("rules.rul", kRules);
  write_file("list.lst", station_messages(4));
  ASSERT_EQ(0, msgpick().status);
  const std::string marked = read_file("list.lst");
  RunOptions holder;
  holder.program = LOCK_HOLDER_BINARY;
  const int held = start_program({}, ".", holder);
  ASSERT_GT(held, 0);
  for (int i = 0; i < 2000 && !path_exists("held"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(path_exists("held")) << "the lock was never taken";
  RunOptions short_wait;
  short_wait.program = UNDO_SHORT_LOCK_BINARY;
  const RunOutcome waited = run_program({"rules.rul", "list.lst"}, ".", short_wait);
  EXPECT_EQ(255, waited.status);
  const std::string said = error_lines(waited.errors);
#ifdef _WIN32
  EXPECT_EQ("msgpick-undo: another run holds the station directory; list.lst is left as it was\n",
            said);
#else
  // Told where the system tells it: the lock's holder, by its process (and
  // its name, which an emulator gives as its own) and its user.
  const std::string head =
      "msgpick-undo: another run holds the station directory: msgpick.lck "
      "is locked by process " +
      std::to_string(held) + " (";
  const std::string tail =
      std::string(") of user ") + getpwuid(getuid())->pw_name + "; list.lst is left as it was\n";
  EXPECT_EQ(head, said.substr(0, head.size()));
  ASSERT_GT(said.size(), tail.size());
  EXPECT_EQ(tail, said.substr(said.size() - tail.size()));
#endif
  EXPECT_TRUE(files_are({{"list.lst", marked}, {"tsthost.in", notice("msgpick.tmp")}}));
  write_file("release", "");
  EXPECT_EQ(0, wait_program(held));
  EXPECT_EQ(0, undo({"rules.rul", "list.lst"}).status);
  EXPECT_EQ(station_messages(4), read_file("list.lst"));
}

// Its command line: --help and --version answered, anything else wrong
// refused with the usage, as msgpick-explain's.
TEST_F(Undo, AnswersItsCommandLine) {
  const RunOutcome version = undo({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("msgpick-undo (msgpick) ") + PACKAGE_VERSION + "\n",
            error_lines(version.output));
  const RunOutcome help = undo({"-h"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.output.find("usage: msgpick-undo [--dry-run] RULES LIST"));
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"-x", "rules.rul", "list.lst"},
        std::vector<std::string>{"rules.rul"},
        std::vector<std::string>{"rules.rul", "list.lst", "more.lst"}}) {
    const RunOutcome run = undo(wrong);
    EXPECT_EQ(255, run.status);
    EXPECT_NE(std::string::npos, run.errors.find("usage: msgpick-undo")) << run.errors;
  }
  EXPECT_EQ(0u, undo({"-x", "a", "b"}).errors.find("msgpick-undo: unknown option -x"));
  // After "--", a name that begins with "-" is a path.
  write_file("rules.rul", kRules);
  const RunOutcome dashed = undo({"--", "rules.rul", "-list"});
  EXPECT_EQ(std::string::npos, dashed.errors.find("unknown option")) << dashed.errors;
  EXPECT_EQ(std::string::npos, dashed.errors.find("usage")) << dashed.errors;
}

// No backup: nothing to take back, said so, with a notice.
TEST_F(Undo, FailsWithoutABackup) {
  write_file("rules.rul", kRules);
  write_file("list.lst", station_messages(4));
  const RunOutcome run = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(255, run.status);
  const std::string said = std::string("msgpick-undo: cannot open msgpick.ba0: ") + kMissingReason;
  EXPECT_EQ(said, error_lines(run.errors).substr(0, said.size()));
  EXPECT_TRUE(
      files_are({{"list.lst", station_messages(4)}, {"tsthost.in", notice("msgpick.ba0")}}));
}

// Every line of a list walked as the pass reads it: the same lines, the
// same first pieces, and each decided as the pass decides it, over lists
// of every odd kind.
TEST_F(Undo, ReadsABackupLineByLineAsThePassDoes) {
  write_file("rules.rul", "SALE * * *\r\n* * * stray\r\n");
  ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.rul").result);
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig");
  std::vector<std::string> lists = {
      "",
      "\r",
      "\r\r\n",
      sale + "\n" + sale + "\r\n",
      sale + "\r" + sale + "\r\r\n" + sale,
      std::string(79, 'a') + "\n" + std::string(80, 'b') + "\n" + std::string(81, 'c') + "\n",
      list_line(' ', "SALE", "A", "B", std::string(100, 'x')) + "\r\n" + sale + "\x1a" + sale,
      "*" + sale.substr(1) + "\r\n" + "R" + sale.substr(1) + "\r\n" + sale.substr(0, 11) + "\r\n",
      sale + "\x1a",
      "\x1a" + sale,
      list_line(' ', "ALL", "A", "B", "a stray one") + "\n" + sale + "\r",
  };
  // And random ones, from these bytes.
  const std::string alphabet = "\r\n\x1a *SALEstray R";
  std::srand(20270103u);
  for (int n = 0; n < 200; ++n) {
    std::string list;
    const int len = std::rand() % 400;
    for (int i = 0; i < len; ++i) {
      list += std::rand() % 8 == 0 ? sale : std::string(1, alphabet[std::rand() % alphabet.size()]);
    }
    lists.push_back(list);
  }
  for (const std::string& list : lists) {
    SCOPED_TRACE(::testing::PrintToString(list));
    write_file("list.lst", list);
    // The pass's copy: each line it reads, CR LF ended, its mark made.
    TextReader* reader = new TextReader;
    TextWriter* writer = new TextWriter;
    ASSERT_TRUE(open_text_reader(reader, "list.lst"));
    attach_text_writer(writer, create_for_writing("copy"));
    ASSERT_EQ(FilterResult::kDone, filter_lines(reader, writer).result);
    close_text_reader(reader);
    ASSERT_TRUE(finish_text_writer(writer, false));
    delete reader;
    delete writer;
    std::string copy = read_file("copy");
    copy = copy.substr(0, copy.find('\x1a'));
    // The copy's lines, each with whether it ends in CR LF.
    std::vector<std::pair<std::string, bool>> lines;
    for (size_t at = 0; at < copy.size();) {
      const size_t end = copy.find("\r\n", at);
      if (end == std::string::npos) {
        lines.emplace_back(copy.substr(at), false);
        break;
      }
      lines.emplace_back(copy.substr(at, end - at), true);
      at = end + 2;
    }
    std::vector<WalkedLine> walked;
    const LineVisitor visitor{[](void* context, const WalkedLine& line) {
                                static_cast<std::vector<WalkedLine>*>(context)->push_back(line);
                                return true;
                              },
                              &walked};
    const FileHandle file = open_for_reading("list.lst");
    ASSERT_EQ(WalkResult::kDone, walk_lines(file, list.size(), visitor).result);
    close_file(file);
    ASSERT_EQ(lines.size(), walked.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& text = lines[i].first;
      const WalkedLine& line = walked[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(i + 1, line.number);
      EXPECT_EQ(lines[i].second, line.ended);
      EXPECT_EQ(text.size(), line.length);
      const std::string piece =
          text.size() < kLineMax && line.ended
              ? text + "\n"
              : text.substr(0, text.size() < kLineMax ? text.size() : kLineMax);
      // The pass marked it exactly where the line is decided marked; the
      // rest of the piece is the copy's.
      const bool marked = decide_line(line.piece, line.piece_len) == LineDecision::kMarked;
      ASSERT_LT(0u, line.piece_len);
      EXPECT_EQ(piece.substr(1), std::string(line.piece + 1, line.piece_len - 1));
      EXPECT_EQ(piece[0], marked ? '*' : line.piece[0]);
      LineKey key;
      start_key(&key);
      for (size_t k = 1; k < text.size(); ++k)
        add_to_key(&key, static_cast<unsigned char>(text[k]));
      EXPECT_EQ(line_key(key), line.key);
    }
  }
}

#ifndef _WIN32
// Under an emulator the host and the runs keep no time that means anything.
#ifdef MSGPICK_EMULATOR
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif
#endif

// A host program appending by name, the way a C program does, while runs
// and undos take turns: after each undo the list holds no mark, and at the
// end each line the host appended is there once.
TEST_F(Undo, KeepsEveryLineAHostProgramAppendsWhileItTakesBack) {
  SKIP_ON_WINDOWS("the host beside the runs is a POSIX program");
#ifndef _WIN32
  if (kEmulated) GTEST_SKIP() << "under an emulator the host and the runs keep no real time";
  write_file("rules.rul", kRules);
  write_file("list.lst", station_messages(1400));
  std::atomic<bool> host_done{false};
  RunOutcome host{};
  std::thread host_thread([&] {
    RunOptions options;
    options.program = APPEND_HOST_BINARY;
    host = run_program({"list.lst", "20"}, ".", options);
    host_done = true;
  });
  // The host started before any run: a run started while the host is being
  // started could hand it the ends of the run's own pipes, and be waited
  // for as long as the host runs.
  while (read_file("list.lst").size() == station_messages(1400).size() && !host_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int undos = 0;
  int failed = 0;
  int left_marked = 0;
  while (!host_done) {
    if (msgpick().status != 0) ++failed;
    const RunOutcome undone = undo({"rules.rul", "list.lst"});
    ++undos;
    if (undone.status != 0) ++failed;
    const std::string now = read_file("list.lst");
    if (without_marks(now) != now) ++left_marked;
  }
  host_thread.join();
  const unsigned long appended = std::stoul(host.output);
  const std::string now = read_file("list.lst");
  const std::vector<int> seen = host_lines_seen(now, appended);
  int not_once = 0;
  for (const int count : seen) not_once += count != 1;
  std::printf(
      "%lu lines appended beside %d runs and undos: %d not there once, %d undos left a "
      "mark, %d failed\n",
      appended, undos, not_once, left_marked, failed);
  EXPECT_GT(appended, 0u);
  EXPECT_GT(undos, 10);
  EXPECT_EQ(0, not_once);
  EXPECT_EQ(0, left_marked);
  EXPECT_EQ(0, failed);
  EXPECT_EQ(station_messages(1400), now.substr(0, station_messages(1400).size()));
#endif
}

}  // namespace
