// msgpick-undo: the marks of the run that made msgpick.ba0 taken back, after
// a run in place and on the copy path; the lines the host removed, changed,
// marked or appended since left as they are; a second undo; a backup of
// another list refused; a dry run that changes nothing; the refusals and
// notices msgpick gives; a real host program appending while runs and
// undos come and go; and the undo's reading of a backup, which decides each
// line as the pass does.
#include "undo/undo.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "filter/list_filter.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "run/tell_sysop.h"
#include "test_support.h"
#include "text/text.h"
#include "text/line_walk.h"

namespace {

const std::string kRules = "SALE * * *\r\n";

// The n-th message of a station: every other one is for sale, which the
// rule marks. `end` is its line end.
std::string message(int n, const std::string& end = "\r\n") {
  const bool for_sale = n % 2 == 0;
  return list_line(' ', for_sale ? "SALE" : "ALL", "QX0BBS", for_sale ? "QB2BB" : "QD4DD",
                   (for_sale ? "rig " : "net ") + std::to_string(n)) +
         end;
}

std::string messages(int count, const std::string& end = "\r\n") {
  std::string list;
  for (int n = 0; n < count; ++n) list += message(n, end);
  return list;
}

// The list with each "*" that begins a line made the blank every message
// here begins with.
std::string unmarked(std::string list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '*' && (i == 0 || list[i - 1] == '\n')) list[i] = ' ';
  }
  return list;
}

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
      {"in place", messages(9), "", messages(9)},
      {"copied", messages(9), COPYING_BINARY, messages(9)},
      {"line feeds alone", messages(9, "\n"), "", messages(9)},
      {"mixed, long, lone CR, Ctrl-Z tail",
       message(0, "\n") + long_sale + message(1) + message(2, "\r\r\n") + " \rstray\r\n" +
           message(4) + "\x1a" + message(6),
       "",
       message(0) + long_sale + message(1) + message(2) + " stray\r\n" + message(4) + "\x1a" +
           message(6)},
      {"no line end at the end", messages(4) + message(4, ""), "", messages(4) + message(4, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("rules.rul", kRules);
    write_file("list.lst", c.list);
    std::remove("msgpick.ba0");
    ASSERT_EQ(0, msgpick(c.program).status);
    ASSERT_NE(unmarked(read_file("list.lst")), read_file("list.lst"));  // something was marked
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
  write_file("list.lst", messages(10));
  ASSERT_EQ(0, msgpick().status);
  const std::string marked = read_file("list.lst");
  ASSERT_EQ("*" + message(0).substr(1), marked.substr(0, message(0).size()));
  const auto line = [&](int n) { return marked.substr(n * message(0).size(), message(0).size()); };
  const std::string changed_4 = "*" + message(4).substr(1, message(4).size() - 4) + "ZZ\r\n";
  const std::string host_marked_5 = "*" + message(5).substr(1);
  const std::string now = line(0) + line(1) + changed_4 + host_marked_5 + line(6) + line(7) +
                          line(8) + line(9) + message(10) + message(11);
  write_file("list.lst", now);
  const RunOutcome first = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(0, first.status) << first.errors;
  EXPECT_EQ(took_back(3) +
                "msgpick-undo: left 2: the host changed or removed the line since\n"
                "msgpick-undo: left 1 marked line that the rules do not select (a mark the host "
                "made, or a rule changed since the run)\n",
            error_lines(first.output));
  const std::string after = message(0) + message(1) + changed_4 + host_marked_5 + message(6) +
                            message(7) + message(8) + message(9) + message(10) + message(11);
  EXPECT_TRUE(files_are({{"list.lst", after}, {"msgpick.ba0", messages(10)}}));
  const RunOutcome second = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(0, second.status);
  EXPECT_EQ(took_back(0) +
                "msgpick-undo: left 2: the host changed or removed the line since\n"
                "msgpick-undo: left 1 marked line that the rules do not select (a mark the host "
                "made, or a rule changed since the run)\n"
                "msgpick-undo: 3 lines the run marked hold no mark now\n",
            error_lines(second.output));
  EXPECT_TRUE(files_are({{"list.lst", after}, {"msgpick.ba0", messages(10)}}));
}

// A backup the list does not hold half the lines of is another list's:
// refused, with a notice, and nothing changed.
TEST_F(Undo, RefusesTheBackupOfAnotherList) {
  write_file("rules.rul", kRules);
  write_file("list.lst", "*" + messages(10).substr(1));
  std::string other;
  for (int n = 0; n < 10; ++n) other += list_line(' ', "SALE", "QX0BBS", "QB2BB", "other") + "\n";
  write_file("msgpick.ba0", dos(other));
  const RunOutcome refused = undo({"rules.rul", "list.lst"});
  const std::string line =
      "msgpick.ba0 is not a backup of list.lst: only 0 of its 10 lines are found there; both "
      "are left as they were";
  EXPECT_EQ(255, refused.status);
  EXPECT_EQ("msgpick-undo: " + line + "\n", error_lines(refused.errors));
  EXPECT_TRUE(files_are({{"list.lst", "*" + messages(10).substr(1)},
                         {"msgpick.ba0", dos(other)},
                         {"tsthost.in", refusal_notice("msgpick.ba0", line)}}));
}

// A dry run names the lines it would take back and changes no byte of any
// file: no lock file, no notice.
TEST_F(Undo, ADryRunChangesNothing) {
  write_file("rules.rul", kRules);
  write_file("list.lst", messages(4));
  ASSERT_EQ(0, msgpick().status);
  std::remove("msgpick.lck");
  const std::string marked = read_file("list.lst");
  const RunOutcome dry = undo({"--dry-run", "rules.rul", "list.lst"});
  EXPECT_EQ(0, dry.status) << dry.errors;
  const std::string shown = [] {
    std::string text = message(0);
    return text.substr(0, text.size() - 2);
  }();
  EXPECT_EQ(
      "msgpick-undo: the lines of msgpick.ba0 whose marks would be taken back:\n"
      "         1  " +
          shown +
          "\n"
          "         3  " +
          message(2).substr(0, message(2).size() - 2) + "\n" +
          "msgpick-undo: would take back 2 marks of the last run in list.lst\n",
      error_lines(dry.output));
  EXPECT_TRUE(files_are({{"list.lst", marked},
                         {"msgpick.ba0", messages(4)},
                         {"msgpick.lck", kAbsent},
                         {"tsthost.in", kAbsent}}));
  // Nor where it fails.
  std::remove("msgpick.ba0");
  EXPECT_EQ(255, undo({"--dry-run", "rules.rul", "list.lst"}).status);
  EXPECT_TRUE(files_are({{"list.lst", marked}, {"tsthost.in", kAbsent}}));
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
      write_file("list.lst", messages(4));
      write_file("msgpick.ba0", messages(4));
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
      EXPECT_TRUE(files_are({{"list.lst", messages(4)}, {"msgpick.ba0", messages(4)}}));
    }
  }
}

// While another run holds the station's lock, it waits, then stops before
// it reads the backup, as msgpick does, and goes through once it is let go.
TEST_F(Undo, WaitsForTheStationsLockAsMsgpickDoes) {
  write_file("rules.rul", kRules);
  write_file("list.lst", messages(4));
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
  char program[] = "msgpick-undo";
  char rules[] = "rules.rul";
  char list[] = "list.lst";
  char* argv[] = {program, rules, list, nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(255, run_undo(3, argv, /*lock_wait_ms=*/300));
  set_program_name("msgpick");  // as the other tests of this process expect
  const std::string said = error_lines(::testing::internal::GetCapturedStderr());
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
  EXPECT_EQ(messages(4), read_file("list.lst"));
}

// No backup: nothing to take back, said so, with a notice.
TEST_F(Undo, FailsWithoutABackup) {
  write_file("rules.rul", kRules);
  write_file("list.lst", messages(4));
  const RunOutcome run = undo({"rules.rul", "list.lst"});
  EXPECT_EQ(255, run.status);
  const std::string said = std::string("msgpick-undo: cannot open msgpick.ba0: ") + kMissingReason;
  EXPECT_EQ(said, error_lines(run.errors).substr(0, said.size()));
  EXPECT_TRUE(files_are({{"list.lst", messages(4)}, {"tsthost.in", notice("msgpick.ba0")}}));
}

// Every line of a list walked as the pass reads it: the same lines, the
// same first pieces, and each decided as the pass decides it, over lists
// of every odd kind.
TEST_F(Undo, ReadsABackupLineByLineAsThePassDoes) {
  write_file("rules.rul", "SALE * * *\r\n* * * stray\r\n");
  ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.rul"));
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
    ASSERT_TRUE(filter_lines(reader, writer));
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
    ASSERT_EQ(WalkResult::kDone, walk_lines(file, list.size(), visitor));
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
  write_file("list.lst", messages(1400));
  std::atomic<bool> host_done{false};
  RunOutcome host{};
  std::thread host_thread([&] {
    RunOptions options;
    options.program = APPEND_HOST_BINARY;
    host = run_program({"list.lst", "20"}, ".", options);
    host_done = true;
  });
  int undos = 0;
  int failed = 0;
  int left_marked = 0;
  while (!host_done) {
    if (msgpick().status != 0) ++failed;
    const RunOutcome undone = undo({"rules.rul", "list.lst"});
    ++undos;
    if (undone.status != 0) ++failed;
    const std::string now = read_file("list.lst");
    if (unmarked(now) != now) ++left_marked;
  }
  host_thread.join();
  const unsigned long appended = std::stoul(host.output);
  const std::string now = read_file("list.lst");
  std::vector<int> seen(appended, 0);
  const std::string tag = " host ";
  for (size_t at = now.find(tag); at != std::string::npos; at = now.find(tag, at + 1)) {
    const unsigned long n = std::strtoul(now.c_str() + at + tag.size(), nullptr, 10);
    if (n < appended) ++seen[n];
  }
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
  EXPECT_EQ(messages(1400), now.substr(0, messages(1400).size()));
#endif
}

}  // namespace
