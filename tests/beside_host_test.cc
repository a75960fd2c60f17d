// Whole runs beside a running host: a list that changes while msgpick works on
// it, a second run in the same station directory (the lock), and a reader
// that opens the list by name at any moment. Each situation
// is made to happen on purpose (strace holds a call of the run while the test
// acts); the verdicts are the files afterwards, never how long anything took.
#include <sys/stat.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "strace_support.h"
#include "test_support.h"

namespace {

const std::string kRules = "SALE * * *\r\n";

// A message the rules mark, and one they leave.
std::string sale(int n) {
  return list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig " + std::to_string(n)) + "\r\n";
}
std::string other(int n) {
  return list_line(' ', "ALL", "QX0BBS", "QD4DD", "net " + std::to_string(n)) + "\r\n";
}

std::string host_list(int messages) {
  std::string list;
  for (int i = 0; i < messages; ++i) list += i % 2 == 0 ? sale(i) : other(i);
  return list;
}

// What a complete run makes of a list of such lines.
std::string marked(const std::string& list) {
  std::string out = list;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    if (out.compare(start + 19, 4, "SALE") == 0) out[start] = '*';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A station of host_list(4) that a run stopped at its lock left as it was,
// with the notice naming msgpick.tmp.
::testing::AssertionResult untouched_but_told() {
  return files_are({{"list.lst", host_list(4)},
                    {"msgpick.ba0", "old backup\r\n"},
                    {"msgpick.tmp", kAbsent},
                    {"tsthost.in", notice("msgpick.tmp")}});
}

// Polls until `done` holds, for at most a minute: a bound on a broken run,
// not a measure of a working one.
template <typename Condition>
bool wait_until(Condition done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#ifndef _WIN32

long long file_size(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

class BesideAHost : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
    write_file("rules.rul", kRules);
    write_file("msgpick.ba0", "old backup\r\n");
  }

  // A run whose flushes of "msgpick.tmp" each wait 1.5 seconds before they
  // start: the copy is written whole by then, and the test acts meanwhile.
  int start_held_run() {
    const Injection held{"fsync", {"fsync:delay_enter=1500000"}, dir_ + "/msgpick.tmp", ""};
    return start_program({"rules.rul", "list.lst"}, ".", under_strace(held));
  }

  // Waits until "msgpick.tmp" holds the whole copy of `list` (each list here
  // is longer than the one before, so the size tells the copies apart).
  void wait_for_copy_of(const std::string& list) {
    const long long size = static_cast<long long>(marked(list).size());
    EXPECT_TRUE(wait_until([&] { return file_size("msgpick.tmp") == size; }))
        << "the run never wrote its copy";
  }
};

TEST_F(BesideAHost, KeepsAMessageAppendedWhileTheCopyIsFlushed) {
  const std::string list = host_list(20);
  write_file("list.lst", list);
  const int run = start_held_run();
  wait_for_copy_of(list);
  const std::string arrived = sale(100) + other(101);
  append_to("list.lst", arrived);
  EXPECT_EQ(0, wait_program(run));
  EXPECT_EQ(marked(list + arrived), read_file("list.lst"));
  EXPECT_EQ(list + arrived, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_FALSE(path_exists("tsthost.in"));
}

TEST_F(BesideAHost, FiltersAListThatWasReplacedOrCutDuringTheRun) {
  const std::string list = host_list(20);
  const std::string replacement = host_list(7);
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replaced by another file" : "truncated");
    write_file("list.lst", list);
    const int run = start_held_run();
    wait_for_copy_of(list);
    if (replace) {
      write_file("fresh.lst", replacement);
      std::filesystem::rename("fresh.lst", "list.lst");
    } else {
      std::filesystem::resize_file("list.lst", replacement.size());
    }
    EXPECT_EQ(0, wait_program(run));
    EXPECT_EQ(marked(replacement), read_file("list.lst"));
    EXPECT_EQ(replacement, read_file("msgpick.ba0"));
    EXPECT_FALSE(path_exists("msgpick.tmp"));
  }
}

TEST_F(BesideAHost, NeverTakesAnotherFileUnderTheCopysNameForTheCopy) {
  // The copy, once made, is opened again to be held until the run ends: a
  // file put under its name in between is not the copy. The run stops,
  // leaving it.
  const std::string list = host_list(20);
  write_file("list.lst", list);
  // The path as the run names it: openat takes no descriptor.
  const Injection held{"openat", {"openat:delay_enter=1500000:when=2"}, "msgpick.tmp", ""};
  const int run = start_program({"rules.rul", "list.lst"}, ".", under_strace(held));
  EXPECT_TRUE(wait_until([] { return path_exists("msgpick.tmp"); })) << "no copy was made";
  std::filesystem::remove("msgpick.tmp");
  write_file("msgpick.tmp", "another file\r\n");
  EXPECT_EQ(255, wait_program(run));
  EXPECT_EQ(list, read_file("list.lst"));
  EXPECT_EQ("old backup\r\n", read_file("msgpick.ba0"));
  EXPECT_EQ("another file\r\n", read_file("msgpick.tmp"));
  EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
}

TEST_F(BesideAHost, RefusesAListGivenASecondNameDuringTheRun) {
  // Its names are counted again through the handle the pass read it by,
  // before the exchange: the other name would keep the list unmarked.
  const std::string list = host_list(20);
  write_file("list.lst", list);
  const int run = start_held_run();
  wait_for_copy_of(list);
  ASSERT_EQ(0, make_hard_link("list.lst", "host.lst"));
  EXPECT_EQ(255, wait_program(run));
  EXPECT_TRUE(files_are({{"list.lst", list},
                         {"host.lst", list},
                         {"msgpick.ba0", "old backup\r\n"},
                         {"msgpick.tmp", kAbsent},
                         {"tsthost.in", notice("list.lst")}}));
}

// Whether, in a trace of write and fsync calls, every write to a file whose
// path ends in `name` is followed by an fsync of it; false with none.
bool writes_reach_the_disk(const std::string& log, const std::string& name) {
  bool written = false;
  bool pending = false;
  for (const TracedCall& call : calls_seen(log)) {
    if (!entry_has(call, {"/" + name + ">"})) continue;
    if (call.name == "write") written = pending = true;
    if (call.name == "fsync") pending = false;
  }
  return written && !pending;
}

TEST_F(BesideAHost, PutsTheLinesItCarriesOnTheDisk) {
  // The host appends to msgpick's copy once it has the list's name; the old
  // list cannot become the backup (a directory has its name), so the run
  // gives up, puts the old list back and carries the host's line to it.
  const std::string list = host_list(20);
  write_file("list.lst", list);
  std::filesystem::remove("msgpick.ba0");
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  const Injection held{
      "renameat2,write,fsync", {"renameat2:delay_exit=1500000:when=1"}, "", dir_ + "/trace.log"};
  const int run = start_program({"rules.rul", "list.lst"}, ".", under_strace(held));
  EXPECT_TRUE(wait_until([&] { return read_file("list.lst") == marked(list); }))
      << "the names were never exchanged";
  append_to("list.lst", sale(100));
  EXPECT_EQ(255, wait_program(run));
  EXPECT_EQ(list + sale(100), read_file("list.lst"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_TRUE(writes_reach_the_disk(dir_ + "/trace.log", "list.lst"))
      << read_file(dir_ + "/trace.log");
}

TEST_F(InTempDir, PutsTheNoticeOnTheDisk) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  write_file("list.lst", host_list(4));
  const Injection traced{"write,fsync", {}, "", dir_ + "/trace.log"};
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}, ".", under_strace(traced)).status);
  EXPECT_EQ(notice("missing.rul"), read_file("tsthost.in"));
  EXPECT_TRUE(writes_reach_the_disk(dir_ + "/trace.log", "tsthost.in"))
      << read_file(dir_ + "/trace.log");
}

TEST_F(BesideAHost, GivesUpOnAListThatChangesThroughThreePasses) {
  std::string list = host_list(10);
  write_file("list.lst", list);
  const int run = start_held_run();
  for (int pass = 0; pass < 3; ++pass) {
    wait_for_copy_of(list);
    const std::string arrived = other(200 + pass);
    append_to("list.lst", arrived);
    list += arrived;
  }
  EXPECT_EQ(255, wait_program(run));
  EXPECT_EQ(list, read_file("list.lst"));
  EXPECT_EQ("old backup\r\n", read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
}

TEST_F(InTempDir, StopsWhenAnotherRunHoldsTheStationForTooLong) {
  // msgpick's lock is exclusive: a shared one held elsewhere stops it too.
  for (const int held_as : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(held_as == LOCK_EX ? "an exclusive lock held" : "a shared lock held");
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(4));
    write_file("msgpick.ba0", "old backup\r\n");
    std::filesystem::remove("tsthost.in");
    const int held = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_LE(0, held);
    ASSERT_EQ(0, flock(held, held_as));
    RunOptions short_wait;
    short_wait.program = SHORT_LOCK_BINARY;
    EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", short_wait).status);
    EXPECT_TRUE(untouched_but_told());
    RunOptions explain;  // changes nothing, so takes no lock
    explain.program = EXPLAIN_BINARY;
    EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", explain).status);
    // Once the lock is let go, the same run goes through.
    close(held);
    EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", short_wait).status);
    EXPECT_EQ(marked(host_list(4)), read_file("list.lst"));
  }
}

TEST_F(InTempDir, GoesOnUnlockedOnlyWhereTheFileSystemHasNoLocks) {
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  struct LockCase {
    const char* error;
    int status;
  };
  const LockCase cases[] = {
      {"ENOLCK", 0}, {"EOPNOTSUPP", 0}, {"ENOSYS", 0}, {"EINVAL", 0}, {"EIO", 255}, {"EBADF", 255},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.error);
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(4));
    write_file("msgpick.ba0", "old backup\r\n");
    std::filesystem::remove("tsthost.in");
    const Injection faulted{"flock", {std::string("flock:error=") + c.error}, "", ""};
    EXPECT_EQ(c.status, run_program({"rules.rul", "list.lst"}, ".", under_strace(faulted)).status);
    if (c.status == 0) {
      EXPECT_EQ(marked(host_list(4)), read_file("list.lst"));
      EXPECT_FALSE(path_exists("tsthost.in"));
    } else {
      EXPECT_TRUE(untouched_but_told());
    }
  }
}

TEST_F(InTempDir, StopsWhenTheStationCannotBeOpenedToLock) {
  // As in a directory that may be written and searched, but not read (0730):
  // root reads any directory, so strace refuses the open instead.
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  write_file("rules.rul", kRules);
  write_file("list.lst", host_list(4));
  write_file("msgpick.ba0", "old backup\r\n");
  const Injection traced{"openat", {}, "", dir_ + "/trace.log"};
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", under_strace(traced)).status);
  int lock_open = 0;
  for (const TracedCall& call : calls_seen(traced.log)) {
    if (entry_has(call, {"\".\""}) && !entry_has(call, {"O_PATH"})) {
      lock_open = call.number;
      break;
    }
  }
  ASSERT_GT(lock_open, 0) << read_file(traced.log);
  write_file("list.lst", host_list(4));
  write_file("msgpick.ba0", "old backup\r\n");
  const RunOptions refused =
      under_strace({"openat", {"openat:error=EACCES:when=" + std::to_string(lock_open)}, "", ""});
  EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", refused).status);
  EXPECT_TRUE(untouched_but_told());
}

TEST_F(InTempDir, WithoutExchangeOnlyAFileSystemWithoutLinksTakesTheTwoRenames) {
  // The backup's link refused for want of links, or room for one, leads to
  // the two renames; any other failure of it stops the run whole.
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  struct LinkCase {
    const char* error;
    int status;
  };
  const LinkCase cases[] = {{"EMLINK", 0}, {"EPERM", 0}, {"EIO", 255}, {"EACCES", 255}};
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.error);
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(6));
    write_file("msgpick.ba0", "old backup\r\n");
    std::filesystem::remove("msgpick.tmp");
    const Injection faulted{
        "link,linkat,renameat2",
        {"renameat2:error=EINVAL", std::string("link,linkat:error=") + c.error + ":when=1"},
        "",
        ""};
    EXPECT_EQ(c.status, run_program({"rules.rul", "list.lst"}, ".", under_strace(faulted)).status);
    if (c.status == 0) {
      EXPECT_EQ(marked(host_list(6)), read_file("list.lst"));
      EXPECT_EQ(host_list(6), read_file("msgpick.ba0"));
      EXPECT_FALSE(path_exists("msgpick.tmp"));
    } else {
      EXPECT_EQ(host_list(6), read_file("list.lst"));
      EXPECT_EQ(marked(host_list(6)), read_file("msgpick.tmp"));
    }
  }
}

TEST_F(BesideAHost, ReplacesByTwoRenamesWhereTheCardHasNoLinks) {
  // strace refuses every hard link, and the exchange of two names (the first
  // renameat2 of a run), as a FAT card does; a real FAT mount needs
  // privileges a test run does not have.
  write_file("list.lst", host_list(6));
  const RunOptions no_links =
      under_strace({"link,linkat,renameat2",
                    {"renameat2:error=EINVAL:when=1", "link,linkat:error=EPERM"},
                    "",
                    ""});
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", no_links).status);
  EXPECT_EQ(marked(host_list(6)), read_file("list.lst"));
  EXPECT_EQ(host_list(6), read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  // And the backup name still taken: nothing replaced, nothing lost.
  std::filesystem::remove("msgpick.ba0");
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  write_file("msgpick.ba0/keep", "x");
  EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", no_links).status);
  EXPECT_EQ(marked(host_list(6)), read_file("list.lst"));
  EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
}

#else

using BesideAHost = InTempDir;
constexpr const char* kStrace = "strace holds and fails Linux system calls, and only those";
SKIPPED_ON_WINDOWS(BesideAHost, KeepsAMessageAppendedWhileTheCopyIsFlushed, kStrace)
SKIPPED_ON_WINDOWS(BesideAHost, FiltersAListThatWasReplacedOrCutDuringTheRun, kStrace)
SKIPPED_ON_WINDOWS(BesideAHost, NeverTakesAnotherFileUnderTheCopysNameForTheCopy, kStrace)
SKIPPED_ON_WINDOWS(BesideAHost, RefusesAListGivenASecondNameDuringTheRun, kStrace)
SKIPPED_ON_WINDOWS(BesideAHost, PutsTheLinesItCarriesOnTheDisk, kStrace)
SKIPPED_ON_WINDOWS(InTempDir, PutsTheNoticeOnTheDisk, kStrace)
SKIPPED_ON_WINDOWS(BesideAHost, GivesUpOnAListThatChangesThroughThreePasses, kStrace)
SKIPPED_ON_WINDOWS(InTempDir, StopsWhenAnotherRunHoldsTheStationForTooLong,
                   "flock: the lock there is a mutex, held in StopsWhileAnotherRunHoldsTheStation")
SKIPPED_ON_WINDOWS(InTempDir, GoesOnUnlockedOnlyWhereTheFileSystemHasNoLocks, kStrace)
SKIPPED_ON_WINDOWS(InTempDir, StopsWhenTheStationCannotBeOpenedToLock, kStrace)
SKIPPED_ON_WINDOWS(InTempDir, WithoutExchangeOnlyAFileSystemWithoutLinksTakesTheTwoRenames, kStrace)
SKIPPED_ON_WINDOWS(BesideAHost, ReplacesByTwoRenamesWhereTheCardHasNoLinks, kStrace)

#endif  // !_WIN32

TEST_F(InTempDir, TwoRunsStartedTogetherTakeTurns) {
  const std::string list = host_list(40000);  // about 3 MB: the runs overlap
  write_file("rules.rul", kRules);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string station = "station-" + std::to_string(trial);
    ASSERT_EQ(0, make_directory(station));
    write_file(station + "/rules.rul", kRules);
    write_file(station + "/list.lst", list);
    const int first = start_program({"rules.rul", "list.lst"}, station);
    const int second = start_program({"rules.rul", "list.lst"}, station);
    EXPECT_EQ(0, wait_program(first));
    EXPECT_EQ(0, wait_program(second));
    EXPECT_EQ(marked(list), read_file(station + "/list.lst"));
    // The later run's backup is the earlier one's new list.
    EXPECT_EQ(marked(list), read_file(station + "/msgpick.ba0"));
    EXPECT_FALSE(path_exists(station + "/msgpick.tmp"));
    EXPECT_FALSE(path_exists(station + "/tsthost.in"));
    std::filesystem::remove_all(station);
  }
}

#ifdef _WIN32
constexpr int kReaderRuns = 50;  // each run starts slowly there
#else
constexpr int kReaderRuns = 200;
#endif

TEST_F(InTempDir, AReaderNeverFindsTheListMissingOrIncomplete) {
  SKIP_ON_WINDOWS(
      "a reader there holds the list without sharing it for deletion, so most runs fail whole, "
      "and under wine an open of the list meanwhile can fail");
  const std::string list = host_list(200);
  const std::string done = marked(list);
  write_file("rules.rul", kRules);
  write_file("list.lst", list);
  std::atomic<bool> stop{false};
  std::atomic<int> opens{0};
  std::atomic<int> missing{0};
  std::atomic<int> incomplete{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in("list.lst", std::ios::binary);
      if (!in) {
        ++missing;
        continue;
      }
      const std::string seen((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (seen != list && seen != done) ++incomplete;
      ++opens;
    }
  });
  int failed_runs = 0;
  for (int run = 0; run < kReaderRuns; ++run) {
    if (run_program({"rules.rul", "list.lst"}).status != 0) ++failed_runs;
  }
  stop = true;
  reader.join();
#ifdef _WIN32
  // There a reader that holds the list open without sharing it for deletion
  // makes a replacement fail whole (exit status 255, the list as it was).
  std::printf("%d of %d runs met the reader holding the list\n", failed_runs, kReaderRuns);
#else
  EXPECT_EQ(0, failed_runs);
#endif
  EXPECT_EQ(0, missing) << "of " << opens << " opens";
  EXPECT_EQ(0, incomplete) << "of " << opens << " opens";
  EXPECT_GT(opens, 0);
  std::printf("%d opens of the list during %d runs, none missing or incomplete\n", opens.load(),
              kReaderRuns);
}

TEST_F(InTempDir, StopsWhileAnotherRunHoldsTheStation) {
  // Another run in progress holds the station's lock (flock here, a mutex on
  // Windows); this one waits a moment, then stops before touching anything.
  write_file("rules.rul", kRules);
  write_file("list.lst", host_list(4));
  write_file("msgpick.ba0", "old backup\r\n");
  RunOptions holder;
  holder.program = LOCK_HOLDER_BINARY;
  const int held = start_program({}, ".", holder);
  ASSERT_GT(held, 0);
  ASSERT_TRUE(wait_until([] { return path_exists("held"); })) << "the lock was never taken";
  RunOptions short_wait;
  short_wait.program = SHORT_LOCK_BINARY;
  EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", short_wait).status);
  EXPECT_TRUE(untouched_but_told());
  write_file("release", "");
  EXPECT_EQ(0, wait_program(held));
  std::filesystem::remove("tsthost.in");
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", short_wait).status);
  EXPECT_EQ(marked(host_list(4)), read_file("list.lst"));
}

}  // namespace
