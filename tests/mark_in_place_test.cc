// Marks written where the list stands: which lists are marked so (and that
// each comes out byte for byte as a copy would), what an undisturbed run
// writes into the list, the host acting between every two steps and between
// a mark's look and its store, a mark that cannot be written, and a real
// host program appending by name while runs come and go.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "run/run_control.h"
#include "strace_support.h"
#include "test_support.h"
#include "text/text_stream.h"

namespace {

const std::string kRules = "SALE * * *\r\n";
const std::string kOldBackup = "old backup\r\n";

// Whether a line of `text` begins with "*".
bool has_a_mark(const std::string& text) { return without_marks(text) != text; }

// The file number a path names now (0 for none).
uint64_t file_number(const std::string& path) {
  FileIdentity identity{};
  return identify_path(path.c_str(), &identity) ? identity.file : 0;
}

using MarkInPlace = InTempDir;

TEST_F(MarkInPlace, MarksInPlaceJustTheListsACopyWouldKeepByteForByte) {
  struct Case {
    const char* name;
    std::string list;
    bool in_place;
    bool read_only = false;
  };
  const std::string lines = station_messages(6);
  std::string quiet;  // lines not for sale, past the reader's first blocks
  for (int n = 1; quiet.size() < 3 * kTextBufferSize; n += 2) quiet += station_message(n);
  const Case cases[] = {
      {"CR LF lines", lines, true},
      {"a night's marks past the reader's first blocks", quiet + lines, true},
      {"a last line without its line end", lines + list_line(' ', "SALE", "QX0BBS", "QB2BB", "x"),
       true},
      {"a Ctrl-Z, and lines after it", lines + "\x1a" + station_messages(2, "\n") + "\r", true},
      {"nothing the rules mark", station_message(1) + station_message(3), true},
      {"an empty list", "", true},
      {"lines longer than a piece", lines + std::string(100, 'x') + "\r\n" + station_message(8),
       true},
      // The places of a night's marks are kept; past that, the backup is
      // read again for its line ends.
      {"more marks than their places are kept of",
       station_messages(3000) + std::string(70000, 'y') + "\r\n" + station_messages(3) +
           list_line(' ', "SALE", "QX0BBS", "QB2BB", "z"),
       true},
      {"LF-only line ends", station_messages(6, "\n"), false},
      {"one LF-only line among CR LF ones", lines + station_message(7, "\n") + station_message(8),
       false},
      {"a lone CR", lines + "   101\rBN" + station_message(9), false},
      {"a line that ends CR CR LF", lines + station_message(10, "\r\r\n"), false},
      {"a last line ending in a CR", lines + list_line(' ', "SALE", "QX0BBS", "QB2BB", "y") + "\r",
       false},
#ifndef _WIN32
      {"a list its owner keeps read-only", lines, false, true},
      {"a read-only list with nothing to mark", station_message(1) + station_message(3), true,
       true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      RunOutcome run;
      std::string list;
      std::string backup;
      bool kept_file;
    } outcomes[2];
    for (const bool copying : {false, true}) {
      const std::string station = copying ? "copied" : "in-place";
      std::filesystem::remove_all(station);
      ASSERT_EQ(0, make_directory(station));
      write_file(station + "/rules.rul", kRules);
      write_file(station + "/list.lst", c.list);
      write_file(station + "/msgpick.ba0", kOldBackup);
      if (c.read_only) {
        std::filesystem::permissions(station + "/list.lst", std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
      }
      const uint64_t before = file_number(station + "/list.lst");
      RunOptions options;
      options.program = copying ? COPYING_BINARY : MSGPICK_BINARY;
      Outcome& outcome = outcomes[copying ? 1 : 0];
      outcome.run = run_program({"rules.rul", "list.lst"}, station, options);
      outcome.list = read_file(station + "/list.lst");
      outcome.backup = read_file(station + "/msgpick.ba0");
      outcome.kept_file = file_number(station + "/list.lst") == before;
      EXPECT_FALSE(path_exists(station + "/msgpick.tmp"));
    }
    EXPECT_EQ(0, outcomes[0].run.status);
    EXPECT_EQ(outcomes[1].run.status, outcomes[0].run.status);
    EXPECT_EQ(outcomes[1].run.errors, outcomes[0].run.errors);
    EXPECT_EQ(outcomes[1].list, outcomes[0].list);
    EXPECT_EQ(c.list, outcomes[0].backup);
    EXPECT_EQ(outcomes[1].backup, outcomes[0].backup);
    EXPECT_EQ(c.in_place, outcomes[0].kept_file) << "the list's own file kept";
  }
}

#ifndef _WIN32
TEST_F(MarkInPlace, WritesNothingIntoTheListButItsMarks) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const std::string list = station_messages(40);
  write_file("rules.rul", kRules);
  write_file("list.lst", list);
  write_file("msgpick.ba0", kOldBackup);
  struct stat before {};
  ASSERT_EQ(0, stat("list.lst", &before));
  const Injection traced{
      "write,pwrite64,writev,pwritev,truncate,ftruncate,fallocate,rename,renameat,renameat2,link,"
      "linkat,unlink,unlinkat,mmap,openat,fsync,msync",
      {},
      "",
      dir_ + "/trace.log"};
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", under_strace(traced)).status);
  const std::string the_list = real_path("list.lst");
  int maps = 0;
  int opened_for_writing = 0;
  // The backup on disk, and its name, before the marks; the marks on disk
  // before the run ends.
  std::vector<std::string> order;
  for (const TracedCall& call : calls_seen(traced.log)) {
    if (call.name == "fsync" && entry_has(call, {"<" + real_path(".") + "/msgpick.tmp>"})) {
      order.push_back("backup synced");
    } else if (entry_has(call, {"\"msgpick.tmp\"", "\"msgpick.ba0\"", "rename"})) {
      order.push_back("backup named");
    } else if (call.name == "fsync" && entry_has(call, {"<" + real_path(".") + ">"})) {
      if (!order.empty() && order.back() == "backup named") order.push_back("name synced");
    } else if (call.name == "msync") {
      order.push_back("marks stored");
    } else if (call.name == "fsync" && entry_has(call, {"<" + the_list + ">"})) {
      order.push_back("marks synced");
    }
  }
  EXPECT_EQ((std::vector<std::string>{"backup synced", "backup named", "name synced",
                                      "marks stored", "marks synced"}),
            order);
  for (const TracedCall& call : calls_seen(traced.log)) {
    SCOPED_TRACE(call.entry);
    const bool on_list = entry_has(call, {"<" + the_list + ">"});
    const bool names_list = entry_has(call, {"\"list.lst\""});
    if (call.name == "fsync" || call.name == "msync") continue;
    if (call.name == "mmap" && on_list) {
      EXPECT_TRUE(entry_has(call, {"MAP_SHARED", "PROT_WRITE"}));
      ++maps;
    } else if (call.name == "openat") {
      if (names_list && entry_has(call, {"O_RDWR"})) ++opened_for_writing;
      EXPECT_FALSE(names_list && entry_has(call, {"O_TRUNC"}));
    } else {
      EXPECT_FALSE(on_list || names_list) << "a call that writes, moves or cuts the list";
    }
  }
  EXPECT_EQ(1, maps);
  EXPECT_EQ(1, opened_for_writing);
  struct stat after {};
  ASSERT_EQ(0, stat("list.lst", &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_nlink, after.st_nlink);
  // The list as it was, but for a "*" at the start of each line for sale.
  EXPECT_EQ(marked_for_sale(list), read_file("list.lst"));
  EXPECT_EQ(list, read_file("msgpick.ba0"));
  struct stat backup {};
  ASSERT_EQ(0, stat("msgpick.ba0", &backup));
  EXPECT_EQ(before.st_mtim.tv_sec, backup.st_mtim.tv_sec) << "the backup has the list's times";
  EXPECT_EQ(before.st_mtim.tv_nsec, backup.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mode, backup.st_mode);
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_FALSE(path_exists("tsthost.in"));
}

TEST_F(MarkInPlace, CopiesAListItsFileSystemCannotMap) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  // Every map of the list refused, as a file system without shared maps
  // refuses it: the list is copied, once, and the run ends as a copy ends.
  const std::string list = station_messages(6);
  write_file("rules.rul", kRules);
  write_file("list.lst", list);
  write_file("msgpick.ba0", kOldBackup);
  const uint64_t before = file_number("list.lst");
  const Injection unmappable{"mmap", {"mmap:error=ENODEV"}, dir_ + "/list.lst", ""};
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", under_strace(unmappable)).status);
  EXPECT_TRUE(files_are({{"list.lst", marked_for_sale(list)},
                         {"msgpick.ba0", list},
                         {"msgpick.tmp", kAbsent},
                         {"tsthost.in", kAbsent}}));
  EXPECT_NE(before, file_number("list.lst")) << "copied, not marked where it stands";
}
#endif

// What the host does in the test below, once, where the run stands.
struct HostAction {
  const char* name;
  // Acts on "list.lst", which holds `now`; answers what it holds after (as
  // the host wrote it), or `now` where the act failed (Windows keeps a
  // mapped file from being cut or replaced).
  std::function<std::string(const std::string& now)> act;
};

std::string rewrite_in_place(const std::string& now, const std::string& bytes) {
  std::fstream file("list.lst", std::ios::in | std::ios::out | std::ios::binary);
  file.write(bytes.data(), std::streamsize(bytes.size()));
  file.close();
  return file ? bytes + (bytes.size() < now.size() ? now.substr(bytes.size()) : "") : now;
}

const HostAction kHostActions[] = {
    {"an append",
     [](const std::string& now) {
       append_to("list.lst", station_message(100));
       return now + station_message(100);
     }},
    // The first line one byte shorter and the last one longer: every line
    // between stands one byte earlier.
    {"a rewrite of the same size with its lines moved",
     [](const std::string& now) {
       std::string moved = now.substr(1);
       moved.insert(moved.size() - 2, "!");
       return rewrite_in_place(now, moved);
     }},
    {"a shorter rewrite",
     [](const std::string& now) {
       std::ofstream out("list.lst", std::ios::binary | std::ios::trunc);
       out << station_messages(3);
       out.close();
       return out ? station_messages(3) : now;
     }},
    {"a new list renamed over it",
     [](const std::string& now) {
       write_file("fresh.lst", station_messages(5) + station_message(101));
       std::error_code failed;
       std::filesystem::rename("fresh.lst", "list.lst", failed);
       return failed ? now : station_messages(5) + station_message(101);
     }},
    {"a cut in the middle of a line",
     [](const std::string& now) {
       std::error_code failed;
       std::filesystem::resize_file("list.lst", now.size() / 2 + 7, failed);
       return failed ? now : now.substr(0, now.size() / 2 + 7);
     }},
    // The first two messages' TO swapped: every line begins and ends where
    // it did, with the same first byte.
    {"a message's TO changed in its place",
     [](const std::string& now) {
       std::string changed = now;
       const size_t second = changed.find('\n') + 1;
       changed.replace(19, 4, "ALL ");
       changed.replace(second + 19, 4, "SALE");
       return rewrite_in_place(now, changed);
     }},
};

// Whether the host's act, before `step`, comes before the marks are
// decided for good: the run then marks the list as the host left it. Lines
// it appends are the next run's, and a TO changed in a line's middle once
// the last look has been made keeps the mark decided before (the run's one
// look at each mark is at its first byte and the line end before it).
bool marks_the_host_list(const HostAction& action, ReplaceStep step) {
  const std::string name = action.name;
  if (name == kHostActions[2].name || name == kHostActions[1].name) {
    return step <= ReplaceStep::kStoreMark;
  }
  if (name == kHostActions[3].name) return step <= ReplaceStep::kSyncMarks;
  if (name == kHostActions[5].name) return step <= ReplaceStep::kCheckBeforeMarks;
  return name == kHostActions[4].name;  // a cut: of lines marked, or of the list decided again
}

struct HostAtStep {
  ReplaceStep step;
  const HostAction* action;
  bool done;
  std::string host_wrote;  // the list as the host left it
};

StepVerdict host_acts(void* context, ReplaceStep step) {
  HostAtStep* host = static_cast<HostAtStep*>(context);
  if (step == host->step && !host->done) {
    host->done = true;
    host->host_wrote = host->action->act(read_file("list.lst"));
  }
  return StepVerdict::kGo;
}

TEST_F(MarkInPlace, KeepsWhatTheHostWritesAtEveryStep) {
  const ReplaceStep steps[] = {ReplaceStep::kOpenList,         ReplaceStep::kCheckDecided,
                               ReplaceStep::kRenameToBackup,   ReplaceStep::kLinkSign,
                               ReplaceStep::kCheckBeforeMarks, ReplaceStep::kStoreMark,
                               ReplaceStep::kSyncMarks,        ReplaceStep::kRemoveSign};
  const std::string list = station_messages(300);  // pages more than one: a cut leaves some
  int cells = 0;
  for (const ReplaceStep step : steps) {
    for (const HostAction& action : kHostActions) {
      SCOPED_TRACE(std::string(action.name) + " before " + replace_step_name(step));
      write_file("rules.rul", kRules);
      write_file("list.lst", list);
      write_file("msgpick.ba0", kOldBackup);
      HostAtStep host{step, &action, false, ""};
      const ReplaceHooks hooks{host_acts, nullptr, &host};
      EXPECT_EQ(0, run_in_process(&hooks));
      ASSERT_TRUE(host.done) << "the run never reached the step";
      const std::string now = read_file("list.lst");
      const std::string backup = read_file("msgpick.ba0");
      EXPECT_EQ(std::string::npos, now.find('\0')) << "a hole in the list";
      // Every byte the host wrote is there, and every "*" begins a line;
      // only a mark stored in the instant after the host moved the lines
      // under it stands in a line.
      const std::string seen = without_marks(now);
      const std::string wrote =
          without_marks(host.host_wrote);  // it may have kept marks of the run
      ASSERT_EQ(wrote.size(), seen.size());
      size_t stray = 0;
      for (size_t i = 0; i < seen.size(); ++i) stray += seen[i] != wrote[i];
      const bool moved_under_a_store =
          step == ReplaceStep::kStoreMark && action.name == kHostActions[1].name;
      EXPECT_LE(stray, moved_under_a_store ? 1u : 0u) << now;
      // What the run marks: the list as it read it, and the host's lines
      // appended meanwhile left to the next run; or, where the host changed
      // the list before the marks were settled, the list as the host left it.
      if (action.name == kHostActions[0].name) {
        EXPECT_TRUE(marked_for_sale(list) + station_message(100) == now) << now;
      } else if (marks_the_host_list(action, step)) {
        const std::string expected = marked_for_sale(seen);
        size_t wrong = 0;
        for (size_t i = 0; i < now.size(); ++i) wrong += now[i] != expected[i];
        EXPECT_LE(wrong, moved_under_a_store ? 1u : 0u) << "marked as the host did not leave it";
      }
      EXPECT_FALSE(has_a_mark(backup)) << "the backup holds a mark:\n" << backup;
      EXPECT_EQ(std::string::npos, backup.find('\0'));
      EXPECT_TRUE(backup == kOldBackup || backup == list || wrote == backup)
          << "the backup is none of the lists the run saw:\n"
          << backup;
      EXPECT_FALSE(path_exists("msgpick.tmp"));
      ++cells;
    }
  }
  std::printf("%d cells: a host act before each step of the marking\n", cells);
}

TEST_F(MarkInPlace, LeavesALastLineTheHostIsStillWriting) {
  // The host had written part of its last line when the pass read the list;
  // it ends the line while the run checks, or while it marks: that line is
  // the next run's.
  for (const ReplaceStep step : {ReplaceStep::kCheckDecided, ReplaceStep::kStoreMark}) {
    SCOPED_TRACE(replace_step_name(step));
    const std::string begun = list_line(' ', "SALE", "QX0BBS", "QB2BB", "half");
    const std::string list = station_messages(4) + begun;
    write_file("rules.rul", kRules);
    write_file("list.lst", list);
    HostAtStep host{step, nullptr, false, ""};
    const HostAction ends_line{"the rest of the line", [](const std::string& now) {
                                 append_to("list.lst", " written\r\n");
                                 return now + " written\r\n";
                               }};
    host.action = &ends_line;
    const ReplaceHooks hooks{host_acts, nullptr, &host};
    EXPECT_EQ(0, run_in_process(&hooks));
    EXPECT_EQ(marked_for_sale(station_messages(4)) + begun + " written\r\n", read_file("list.lst"));
    EXPECT_EQ(list, read_file("msgpick.ba0"));
    // Ended, it is marked by the next run.
    EXPECT_EQ(0, run_in_process(nullptr));
    EXPECT_EQ(marked_for_sale(list + " written\r\n"), read_file("list.lst"));
  }
}

TEST_F(MarkInPlace, GivesUpAStoreWhereTheHostCutTheListShorter) {
  // The host cuts the list to 100 bytes between the first mark's look and
  // its store; the next mark lies pages past the new end, where a look
  // faults: it is given up, the list never grows, and a new pass decides
  // what is left. (On Windows the map keeps the host from cutting it.)
  std::string list = station_message(0);
  for (int n = 1; n < 400; n += 2) list += station_message(n);
  list += station_message(400);
  write_file("rules.rul", kRules);
  write_file("list.lst", list);
  HostAtStep host{ReplaceStep::kStoreMark, nullptr, false, ""};
  const HostAction cut{"a cut to 100 bytes", [](const std::string& now) {
                         std::error_code failed;
                         std::filesystem::resize_file("list.lst", 100, failed);
                         return failed ? now : now.substr(0, 100);
                       }};
  host.action = &cut;
  const ReplaceHooks hooks{host_acts, nullptr, &host};
  EXPECT_EQ(0, run_in_process(&hooks));
  EXPECT_TRUE(host.done);
  EXPECT_EQ(marked_for_sale(host.host_wrote), read_file("list.lst"));
  EXPECT_FALSE(has_a_mark(read_file("msgpick.ba0")));
}

StepVerdict second_name_made(void* context, ReplaceStep step) {
  bool* made = static_cast<bool*>(context);
  if (step == ReplaceStep::kCheckDecided && !*made)
    *made = make_hard_link("list.lst", "host.lst") == 0;
  return StepVerdict::kGo;
}

TEST_F(MarkInPlace, RefusesAListThatGetsASecondNameDuringTheRun) {
  SKIP_ON_WINDOWS("a second name is made by the tests where links may be made");
#ifndef _WIN32
  const std::string list = station_messages(6);
  write_file("rules.rul", kRules);
  write_file("list.lst", list);
  write_file("msgpick.ba0", kOldBackup);
  bool made = false;
  const ReplaceHooks hooks{second_name_made, nullptr, &made};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(255, run_in_process(&hooks));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made);
  EXPECT_NE(std::string::npos, errors.find("list.lst has 2 names")) << errors;
  EXPECT_TRUE(
      files_are({{"list.lst", list}, {"msgpick.ba0", kOldBackup}, {"msgpick.tmp", kAbsent}}));
#endif
}

StepVerdict count_passes(void* context, ReplaceStep step) {
  if (step == ReplaceStep::kCheckDecided) ++*static_cast<int*>(context);
  return StepVerdict::kGo;
}

// Runs msgpick on `list` with the sale rules and checks that one pass
// marked every sale where it stands, its backup the list as it was.
void expect_marked_in_one_pass(const std::string& list) {
  write_file("rules.rul", kRules);
  write_file("list.lst", list);
  int passes = 0;
  const ReplaceHooks hooks{count_passes, nullptr, &passes};
  EXPECT_EQ(0, run_in_process(&hooks));
  EXPECT_EQ(1, passes);
  EXPECT_TRUE(marked_for_sale(list) == read_file("list.lst"));
  EXPECT_TRUE(list == read_file("msgpick.ba0"));
}

TEST_F(MarkInPlace, FindsEveryMarkedLineInOnePassHoweverManyThereAre) {
  // Past the places it keeps, the run finds the lines in the backup: lines
  // that run across its reads, and one longer than a read, are found at
  // their starts (a store anywhere else would be refused, and the run
  // would start over).
  const std::string list =
      station_messages(3000) + std::string(40000, 'y') + "\r\n" + station_messages(5);
  expect_marked_in_one_pass(list);
  // The next run in this process, on a list whose sales stand on the other
  // lines, keeps nothing of the last run's marks.
  std::string next;
  for (int n = 1; n <= 3000; ++n) next += station_message(n);
  write_file("list.lst", next);
  EXPECT_EQ(0, run_in_process(nullptr));
  EXPECT_TRUE(marked_for_sale(next) == read_file("list.lst"));
}

// A list of lines for sale (each one marked) with, at each multiple of 4 KiB
// up to the 40th, a line for sale that begins two bytes before it, one
// before, at it, one after or two after, in turn: whatever the size of the
// backup's reads (a multiple of 4 KiB), a read ends just before, at and
// just after a marked line's start, and one ends with the line feed before
// it. Between them, a line that is not for sale fills up to that place.
std::string sales_around_read_ends() {
  std::string list;
  int n = 0;
  const std::string filler = list_line(' ', "ALL", "QX0BBS", "QD4DD", "");
  for (size_t k = 1; k <= 40; ++k) {
    const size_t target = 4096 * k + (k % 5) - 2;
    for (;;) {
      const std::string sale =
          list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig " + std::to_string(n));
      if (list.size() + sale.size() + 2 + filler.size() + 2 + 8 > target) break;
      list += sale + "\r\n";
      ++n;
    }
    list += filler + std::string(target - list.size() - filler.size() - 2, 'f') + "\r\n";
    list += list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig " + std::to_string(n++)) + "\r\n";
  }
  return list + list_line(' ', "SALE", "QX0BBS", "QB2BB", "last");  // and no line end
}

TEST_F(MarkInPlace, FindsTheMarkedLinesAroundTheEndsOfItsReads) {
  const std::string list = sales_around_read_ends();
  ASSERT_GT(std::count(list.begin(), list.end(), '\n'), 2000) << "more marks than places kept";
  expect_marked_in_one_pass(list);
}

// The store of the `failing`-th mark fails.
struct FailingStore {
  int failing;
  int stores;
};

StepVerdict store_fails(void* context, ReplaceStep step) {
  FailingStore* store = static_cast<FailingStore*>(context);
  if (step != ReplaceStep::kStoreMark) return StepVerdict::kGo;
  return ++store->stores == store->failing ? StepVerdict::kFail : StepVerdict::kGo;
}

TEST_F(MarkInPlace, TakesBackItsMarksWhereOneCannotBeWritten) {
  struct Case {
    const char* name;
    std::string list;
    int failing;
  };
  // Past the places kept, the marks stored are found in the backup again.
  const Case cases[] = {{"a night's marks", station_messages(8), 3},
                        {"more marks than places kept", sales_around_read_ends(), 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("rules.rul", kRules);
    write_file("list.lst", c.list);
    write_file("msgpick.ba0", kOldBackup);
    write_file("tsthost.cfg", "ax my QA1SYS\r\n");
    std::filesystem::remove("tsthost.in");
    FailingStore store{c.failing, 0};
    const ReplaceHooks hooks{store_fails, nullptr, &store};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(255, run_in_process(&hooks));
    EXPECT_EQ(
        "msgpick: cannot write the marks to list.lst: Step refused; the marks written are taken "
        "back, and msgpick.ba0 is the list as it was\n",
        error_lines(::testing::internal::GetCapturedStderr()));
    EXPECT_TRUE(files_are({{"list.lst", c.list},
                           {"msgpick.ba0", c.list},
                           {"msgpick.tmp", kAbsent},
                           {"tsthost.in", notice("list.lst", "QA1SYS")}}));
  }
}

// A host that rewrites the list (a new file renamed over it) at `step` of
// every pass; the run copies the list where `copied`.
struct RestlessHost {
  ReplaceStep step;
  bool copied;
  int rewrites;
};

StepVerdict rewrite_list(void* context, ReplaceStep step) {
  RestlessHost* host = static_cast<RestlessHost*>(context);
  if (step == ReplaceStep::kMarkInPlace && host->copied) return StepVerdict::kRefused;
  if (step == host->step) {
    ++host->rewrites;
    write_file("new.lst", read_file("list.lst") + station_message(100 + host->rewrites));
    std::filesystem::rename("new.lst", "list.lst");
  }
  return StepVerdict::kGo;
}

TEST_F(MarkInPlace, GivesUpOnAListThatChangesUnderEveryPass) {
  SKIP_ON_WINDOWS("no file can be renamed over a list the run holds open");
  // Marked in place or copied, a run makes three passes over a list the
  // host rewrites during each, then leaves it as the host left it.
  for (const RestlessHost start : {RestlessHost{ReplaceStep::kCheckDecided, false, 0},
                                   RestlessHost{ReplaceStep::kCheckList, true, 0}}) {
    SCOPED_TRACE(start.copied ? "copied" : "marked in place");
    write_file("rules.rul", kRules);
    write_file("list.lst", station_messages(6));
    write_file("msgpick.ba0", kOldBackup);
    std::remove("tsthost.in");
    RestlessHost host = start;
    const ReplaceHooks hooks{rewrite_list, nullptr, &host};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(255, run_in_process(&hooks));
    EXPECT_EQ("msgpick: list.lst changed during three passes; it is left as it was\n",
              error_lines(::testing::internal::GetCapturedStderr()));
    EXPECT_EQ(3, host.rewrites);
    EXPECT_EQ(
        station_messages(6) + station_message(101) + station_message(102) + station_message(103),
        read_file("list.lst"));
    EXPECT_EQ(kOldBackup, read_file("msgpick.ba0"));  // the last complete run's
    EXPECT_FALSE(path_exists("msgpick.tmp"));
    EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
  }
}

#ifndef _WIN32
// A host program beside runs that come and go, appending by name the way a
// C program does. Each line it appended is in the list at the end, once;
// marked in place, no run gives up. `line_end` is "lf" for a host that
// writes LF-only lines, whose list is copied each time.
void run_beside_a_host(const std::string& line_end, int seconds) {
  const std::string list = station_messages(1400, line_end == "lf" ? "\n" : "\r\n");
  write_file("rules.rul", kRules);
  write_file("list.lst", list);
  std::atomic<bool> host_done{false};
  RunOutcome host{};
  std::thread host_thread([&] {
    RunOptions options;
    options.program = APPEND_HOST_BINARY;
    host = run_program({"list.lst", std::to_string(seconds), line_end}, ".", options);
    host_done = true;
  });
  // The host started before any run: a run started while the host is being
  // started could hand it the ends of the run's own pipes, and be waited
  // for as long as the host runs.
  while (read_file("list.lst").size() == list.size() && !host_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int runs = 0;
  int gave_up = 0;
  while (!host_done) {
    const int status = run_program({"rules.rul", "list.lst"}).status;
    ++runs;
    if (status != 0) ++gave_up;
  }
  host_thread.join();
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}).status);  // the last lines, decided
  const unsigned long appended = std::stoul(host.output);
  // How often each of the host's lines stands in the list.
  const std::vector<int> seen = host_lines_seen(read_file("list.lst"), appended);
  const unsigned long lost = std::count(seen.begin(), seen.end(), 0);
  const unsigned long twice = appended - lost - std::count(seen.begin(), seen.end(), 1);
  std::printf("%s host: %lu lines appended beside %d runs: %lu lost, %lu twice, %d runs gave up\n",
              line_end.c_str(), appended, runs, lost, twice, gave_up);
  EXPECT_GT(appended, 0u);
  EXPECT_GT(runs, 10);
  EXPECT_EQ(0u, twice);
  if (line_end == "crlf") {
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(0, gave_up);
  }
}
#endif

// Under an emulator the host and the runs keep no time that means anything.
#ifdef MSGPICK_EMULATOR
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif

TEST_F(MarkInPlace, KeepsEveryLineAHostProgramAppendsByName) {
  SKIP_ON_WINDOWS("the host beside the runs is a POSIX program");
#ifndef _WIN32
  if (kEmulated) GTEST_SKIP() << "under an emulator the host and the runs keep no real time";
  run_beside_a_host("crlf", 60);
#endif
}

TEST_F(MarkInPlace, ShowsWhatAHostOfLineFeedsAloneMeetsOnTheCopyPath) {
  SKIP_ON_WINDOWS("the host beside the runs is a POSIX program");
#ifndef _WIN32
  if (kEmulated) GTEST_SKIP() << "under an emulator the host and the runs keep no real time";
  run_beside_a_host("lf", 60);
#endif
}

}  // namespace
