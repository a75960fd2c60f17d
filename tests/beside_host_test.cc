// Whole runs beside a running host: a list that changes while msgpick works on
// it, a second run in the same station directory (the lock), and a reader
// that opens the list by name at any moment. Each situation
// is made to happen on purpose (strace holds a call of the run while the test
// acts); the verdicts are the files afterwards, never how long anything took.
#include <sys/stat.h>

#ifdef _WIN32
// aclapi.h and sddl.h need windows.h first.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
std::string marked(const std::string& list) { return marked_for_sale(list); }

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
  // `program`: msgpick, or msgpick as it runs on a list it copies.
  int start_held_run(const std::string& program = MSGPICK_BINARY) {
    const Injection held{"fsync", {"fsync:delay_enter=1500000"}, dir_ + "/msgpick.tmp", ""};
    RunOptions options = under_strace(held);
    options.program = program;
    return start_program({"rules.rul", "list.lst"}, ".", options);
  }

  // Waits until "msgpick.tmp" holds the whole copy of `list` (each list here
  // is longer than the one before, so the size tells the copies apart).
  void wait_for_copy_of(const std::string& list) {
    const long long size = static_cast<long long>(marked(list).size());
    EXPECT_TRUE(wait_until([&] { return file_size("msgpick.tmp") == size; }))
        << "the run never wrote its copy";
  }
};
#else
using BesideAHost = InTempDir;
#endif

constexpr const char* kStrace = "strace holds and fails Linux system calls, and only those";

TEST_F(BesideAHost, KeepsAMessageAppendedWhileTheCopyIsFlushed) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  // Marked in place, the lines that arrived are left to the next run; a
  // copy starts over on the list with them.
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "marked in place" : "copied");
    const std::string list = host_list(in_place ? 20 : 30);
    write_file("list.lst", list);
    const int run = start_held_run(in_place ? MSGPICK_BINARY : COPYING_BINARY);
    wait_for_copy_of(list);
    const std::string arrived = sale(100) + other(101);
    append_to("list.lst", arrived);
    EXPECT_EQ(0, wait_program(run));
    EXPECT_EQ(in_place ? marked(list) + arrived : marked(list + arrived), read_file("list.lst"));
    EXPECT_EQ(in_place ? list : list + arrived, read_file("msgpick.ba0"));
    EXPECT_FALSE(path_exists("msgpick.tmp"));
    EXPECT_FALSE(path_exists("tsthost.in"));
  }
#endif
}

TEST_F(BesideAHost, FiltersAListThatWasReplacedOrCutDuringTheRun) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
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
#endif
}

TEST_F(BesideAHost, NeverTakesAnotherFileUnderTheCopysNameForTheCopy) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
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
#endif
}

TEST_F(BesideAHost, RefusesAListGivenASecondNameDuringTheRun) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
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
#endif
}

#ifndef _WIN32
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
#endif

TEST_F(BesideAHost, PutsTheLinesItCarriesOnTheDisk) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  // The host appends to msgpick's copy once it has the list's name; the old
  // list cannot become the backup (a directory has its name), so the run
  // gives up, puts the old list back and carries the host's line to it.
  const std::string list = host_list(20);
  write_file("list.lst", list);
  std::filesystem::remove("msgpick.ba0");
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  const Injection held{
      "renameat2,write,fsync", {"renameat2:delay_exit=1500000:when=1"}, "", dir_ + "/trace.log"};
  RunOptions copying = under_strace(held);
  copying.program = COPYING_BINARY;
  const int run = start_program({"rules.rul", "list.lst"}, ".", copying);
  EXPECT_TRUE(wait_until([&] { return read_file("list.lst") == marked(list); }))
      << "the names were never exchanged";
  append_to("list.lst", sale(100));
  EXPECT_EQ(255, wait_program(run));
  EXPECT_EQ(list + sale(100), read_file("list.lst"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_TRUE(writes_reach_the_disk(dir_ + "/trace.log", "list.lst"))
      << read_file(dir_ + "/trace.log");
#endif
}

TEST_F(InTempDir, PutsTheNoticeOnTheDisk) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  write_file("list.lst", host_list(4));
  const Injection traced{"write,fsync", {}, "", dir_ + "/trace.log"};
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}, ".", under_strace(traced)).status);
  EXPECT_EQ(notice("missing.rul"), read_file("tsthost.in"));
  EXPECT_TRUE(writes_reach_the_disk(dir_ + "/trace.log", "tsthost.in"))
      << read_file(dir_ + "/trace.log");
#endif
}

TEST_F(BesideAHost, GivesUpOnAListThatChangesThroughThreePasses) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  // A copy starts over on a list the host appended to (marked in place, the
  // lines are left to the next run).
  std::string list = host_list(10);
  write_file("list.lst", list);
  const int run = start_held_run(COPYING_BINARY);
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
#endif
}

TEST_F(InTempDir, StopsWhenAnotherRunHoldsTheStationForTooLong) {
  SKIP_ON_WINDOWS(
      "flock: the lock there is LockFileEx, held in StopsWhileAnotherRunHoldsTheStation");
#ifndef _WIN32
  // msgpick's lock is exclusive: a shared one held elsewhere stops it too.
  for (const int held_as : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(held_as == LOCK_EX ? "an exclusive lock held" : "a shared lock held");
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(4));
    write_file("msgpick.ba0", "old backup\r\n");
    std::filesystem::remove("tsthost.in");
    const int held = open("msgpick.lck", O_RDWR | O_CREAT, 0600);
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
#endif
}

TEST_F(InTempDir, GoesOnUnlockedOnlyWhereTheFileSystemHasNoLocks) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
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
    RunOptions copying = under_strace(faulted);
    copying.program = COPYING_BINARY;
    EXPECT_EQ(c.status, run_program({"rules.rul", "list.lst"}, ".", copying).status);
    if (c.status == 0) {
      EXPECT_EQ(marked(host_list(4)), read_file("list.lst"));
      EXPECT_FALSE(path_exists("tsthost.in"));
    } else {
      EXPECT_TRUE(untouched_but_told());
    }
  }
#endif
}

TEST_F(InTempDir, StopsWhenTheStationCannotBeOpenedToLock) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  // As for a lock file that another user made (root opens any file, so
  // strace refuses every open of it instead), whether or not it is there.
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there ? "a lock file there" : "no lock file");
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(4));
    write_file("msgpick.ba0", "old backup\r\n");
    std::filesystem::remove("tsthost.in");
    std::filesystem::remove("msgpick.lck");
    if (there) write_file("msgpick.lck", "");
    const RunOptions refused = under_strace({"openat", {"openat:error=EACCES"}, "msgpick.lck", ""});
    EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", refused).status);
    EXPECT_TRUE(untouched_but_told());
  }
#endif
}

TEST_F(InTempDir, WithoutExchangeOnlyAFileSystemWithoutLinksTakesTheTwoRenames) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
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
    RunOptions copying = under_strace(faulted);
    copying.program = COPYING_BINARY;
    EXPECT_EQ(c.status, run_program({"rules.rul", "list.lst"}, ".", copying).status);
    if (c.status == 0) {
      EXPECT_EQ(marked(host_list(6)), read_file("list.lst"));
      EXPECT_EQ(host_list(6), read_file("msgpick.ba0"));
      EXPECT_FALSE(path_exists("msgpick.tmp"));
    } else {
      EXPECT_EQ(host_list(6), read_file("list.lst"));
      EXPECT_EQ(marked(host_list(6)), read_file("msgpick.tmp"));
    }
  }
#endif
}

TEST_F(BesideAHost, ReplacesByTwoRenamesWhereTheCardHasNoLinks) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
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
#endif
}

TEST_F(InTempDir, NoUserWhoCannotWriteTheStationHoldsItsLock) {
  SKIP_ON_WINDOWS(
      "no other user under wine: the lock file's rights are read back in "
      "MakesALockFileOnlyItsMakerAndTheSystemOpen");
#ifndef _WIN32
  // A user outside the station's group, on a 0755 directory: it may read the
  // station, and lock the directory itself, but not open msgpick.lck.
  if (!is_root()) GTEST_SKIP() << "a process of another user is made by setuid(), as root";
  ASSERT_EQ(0, chmod(".", 0755));
  write_file("rules.rul", kRules);
  write_file("msgpick.ba0", "old backup\r\n");
  RunOptions short_wait;
  short_wait.program = SHORT_LOCK_BINARY;
  for (const bool made_before : {false, true}) {
    SCOPED_TRACE(made_before ? "the lock file made by an earlier run" : "no lock file yet");
    std::filesystem::remove("msgpick.lck");
    if (made_before) {
      write_file("list.lst", host_list(4));
      ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", short_wait).status);
    }
    write_file("list.lst", host_list(4));
    int ready[2];
    int release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    const pid_t other = fork();
    ASSERT_LE(0, other);
    if (other == 0) {
      constexpr uid_t kNobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
      // Every lock it can take: the directory's, and the lock file's in any mode.
      const int dir = open(".", O_RDONLY | O_DIRECTORY);
      char held[2] = {dir >= 0 && flock(dir, LOCK_EX | LOCK_NB) == 0 ? 'd' : '-', '-'};
      for (const int mode : {O_RDONLY, O_RDWR, O_WRONLY}) {
        const int fd = open("msgpick.lck", mode | O_CREAT | O_NONBLOCK, 0666);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held[1] = 'f';
      }
      char done;
      if (write(ready[1], held, 2) != 2 || read(release[0], &done, 1) != 1) _exit(4);
      _exit(0);
    }
    char held[2] = {'?', '?'};
    ASSERT_EQ(2, read(ready[0], held, 2));
    EXPECT_EQ('d', held[0]) << "the other user could not even lock the directory";
    EXPECT_EQ('-', held[1]) << "the other user holds msgpick.lck";
    EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", short_wait).status);
    EXPECT_EQ(marked(host_list(4)), read_file("list.lst"));
    ASSERT_EQ(1, write(release[1], "x", 1));
    int status = -1;
    ASSERT_EQ(other, waitpid(other, &status, 0));
    EXPECT_EQ(0, status);
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  }
#endif
}

TEST_F(InTempDir, GivesTheLockFileToThoseWhoMayWriteTheStationAlone) {
  SKIP_ON_WINDOWS("no mode bits: the lock file has its own list of rights");
#ifndef _WIN32
  struct LockFileCase {
    const char* what;
    mode_t station;  // the directory's bits
    int before;      // the lock file's bits before the run; -1: none there
    bool second_name;
    int status;
    mode_t after;
    bool other_group = false;  // the lock file's group is not the station's (made so as root)
  };
  const LockFileCase cases[] = {
      {"a station only its owner writes", 0755, -1, false, 0, 0600},
      {"a station its group writes too", 0775, -1, false, 0, 0660},
      {"a station its group may only read", 0750, -1, false, 0, 0600},
      {"a station anyone writes", 0777, -1, false, 0, 0666},
      // Writing a directory adds no file to it without the right to search it.
      {"a station its group and others may write but not search", 0766, -1, false, 0, 0600},
      {"a lock file others could open", 0755, 0644, false, 0, 0600},
      {"a lock file of a station its group no longer writes", 0755, 0660, false, 0, 0600},
      {"a lock file of another group than the station's", 0775, 0660, false, 0, 0600, true},
      {"the same with a second name, which might be any file", 0755, 0664, true, 255, 0664},
      {"a lock file with a second name, no wider than the station's writers", 0755, 0600, true, 0,
       0600},
  };
  constexpr unsigned kStationOwner = 41002;
  constexpr unsigned kStationGroup = 41003;
  constexpr unsigned kOtherGroup = 41004;
  int row = 0;
  for (const LockFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_group && !is_root()) {
      std::printf("left out, for a lock file of another group needs root: %s\n", c.what);
      continue;
    }
    const std::string station = dir_ + "/station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(4));
    write_file("msgpick.ba0", "old backup\r\n");
    if (c.before >= 0) {
      write_file("msgpick.lck", "");
      ASSERT_EQ(0, chmod("msgpick.lck", static_cast<mode_t>(c.before)));
      if (c.second_name) ASSERT_EQ(0, make_hard_link("msgpick.lck", "elsewhere"));
      if (c.other_group) ASSERT_EQ(0, change_owner("msgpick.lck", kStationOwner, kOtherGroup));
    }
    // As root, a station that belongs to its host's user and group.
    const bool given = is_root() && change_owner(".", kStationOwner, kStationGroup) == 0;
    ASSERT_EQ(0, chmod(".", c.station));
    EXPECT_EQ(c.status, run_program({"rules.rul", "list.lst"}).status);
    if (c.status == 0) {
      EXPECT_EQ(marked(host_list(4)), read_file("list.lst"));
    } else {
      EXPECT_TRUE(untouched_but_told());
    }
    struct stat lock;
    ASSERT_EQ(0, lstat("msgpick.lck", &lock));
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(c.after, lock.st_mode & 07777);
    if (given && c.before < 0) {
      EXPECT_EQ(kStationOwner, lock.st_uid);
      EXPECT_EQ(kStationGroup, lock.st_gid);
    }
    std::filesystem::current_path(dir_);
  }
#endif
}

// A former member of the station's group made msgpick.lck (theirs, 0660)
// while the station was 0775, and holds it; the station is 0755 now, so they
// can no longer write it, nor run msgpick there. The runs of the station's
// owner and of root take the lock file back and go ahead.
TEST_F(InTempDir, TakesBackTheLockFileOfAFormerWriter) {
  SKIP_ON_WINDOWS("mode bits and owners of POSIX systems");
#ifndef _WIN32
  if (!is_root()) GTEST_SKIP() << "files of two other users are made, as root";
  constexpr unsigned kOwner = 41002;
  constexpr unsigned kFormerWriter = 41004;
  constexpr unsigned kGroup = 41003;
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));  // the other users reach the station through it
  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root's run" : "the owner's run");
    const std::string station = dir_ + (as_root ? "/by-root" : "/by-owner");
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(4));
    write_file("msgpick.ba0", "old backup\r\n");
    write_file("msgpick.lck", "");
    for (const char* name : {".", "rules.rul", "list.lst", "msgpick.ba0"}) {
      ASSERT_EQ(0, change_owner(name, kOwner, kGroup));
    }
    ASSERT_EQ(0, change_owner("msgpick.lck", kFormerWriter, kGroup));
    ASSERT_EQ(0, chmod("msgpick.lck", 0660));
    ASSERT_EQ(0, chmod(".", 0755));
    struct stat old;
    ASSERT_EQ(0, stat("msgpick.lck", &old));
    const int held = open("msgpick.lck", O_RDWR);  // the former writer's `flock msgpick.lck sleep`
    ASSERT_LE(0, held);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    RunOptions run;
    run.program = SHORT_LOCK_BINARY;
    if (!as_root) {
      run.wrapper = {"setpriv", "--reuid=" + std::to_string(kOwner),
                     "--regid=" + std::to_string(kGroup), "--clear-groups"};
    }
    const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", run);
    close(held);
    EXPECT_EQ(0, outcome.status) << outcome.errors;
    EXPECT_EQ(marked(host_list(4)), read_file("list.lst"));
    // A lock file of the station's own, made afresh.
    struct stat lock;
    ASSERT_EQ(0, lstat("msgpick.lck", &lock));
    EXPECT_NE(old.st_ino, lock.st_ino);
    EXPECT_EQ(kOwner, lock.st_uid);
    EXPECT_EQ(0600u, lock.st_mode & 07777);
    std::filesystem::current_path(dir_);
  }
#endif
}

TEST_F(InTempDir, StopsWhereTheLockFileIsNoPlainFileOfItsOwn) {
  SKIP_ON_WINDOWS("symbolic links, pipes and mode bits of POSIX systems");
#ifndef _WIN32
  // Something else in msgpick.lck's place is never followed, waited on or
  // made private: the run stops before it makes anything, and says why.
  struct BlockedLock {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  const BlockedLock cases[] = {
      {"a directory", [] { ASSERT_EQ(0, make_directory("msgpick.lck")); }, "Is a directory"},
      {"a symbolic link to a file elsewhere",
       [] { ASSERT_EQ(0, symlink("../elsewhere", "msgpick.lck")); }, "Is a symbolic link"},
      {"a symbolic link to nothing yet", [] { ASSERT_EQ(0, symlink("../nowhere", "msgpick.lck")); },
       "Is a symbolic link"},
      {"a pipe nobody reads", [] { ASSERT_EQ(0, mkfifo("msgpick.lck", 0600)); },
       "Not a regular file"},
      {"a second name of a file others may open",
       [] { ASSERT_EQ(0, make_hard_link("../elsewhere", "msgpick.lck")); },
       "It may be opened by users who cannot write the station directory"},
  };
  int row = 0;
  for (const BlockedLock& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("elsewhere", "not the lock\n");
    ASSERT_EQ(0, chmod("elsewhere", 0644));
    std::filesystem::remove("nowhere");
    const std::string station = dir_ + "/station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    ASSERT_EQ(0, chmod(station.c_str(), 0755));
    std::filesystem::current_path(station);
    write_file("rules.rul", kRules);
    write_file("list.lst", host_list(4));
    write_file("msgpick.ba0", "old backup\r\n");
    c.make();
    const RunOutcome outcome = run_program({"rules.rul", "list.lst"});
    EXPECT_EQ(255, outcome.status);
    EXPECT_EQ(std::string("msgpick: cannot lock the station directory by msgpick.lck: ") +
                  c.reason + "; list.lst is left as it was\n",
              outcome.errors);
    EXPECT_TRUE(untouched_but_told());
    std::filesystem::current_path(dir_);
    EXPECT_EQ("not the lock\n", read_file("elsewhere"));
    struct stat target;
    ASSERT_EQ(0, stat("elsewhere", &target));
    EXPECT_EQ(0644u, target.st_mode & 07777);
    EXPECT_FALSE(path_exists("nowhere"));
  }
#endif
}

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
    // The later run's backup is the earlier one's new list. The lists are
    // compared by files_are, which names the first byte that differs: a
    // failure printed whole, with its differences worked out, would take
    // gigabytes for lists this long.
    EXPECT_TRUE(files_are({{station + "/list.lst", marked(list)},
                           {station + "/msgpick.ba0", marked(list)},
                           {station + "/msgpick.tmp", kAbsent},
                           {station + "/tsthost.in", kAbsent}}));
    std::filesystem::remove_all(station);
  }
}

#ifdef _WIN32
constexpr int kReaderRuns = 50;  // each run starts slowly there
#else
constexpr int kReaderRuns = 200;
#endif

// True when `seen` is `list` with some of the marks `done` has.
bool some_marks_of(const std::string& list, const std::string& done, const std::string& seen) {
  if (seen.size() != list.size()) return false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != list[i] && seen[i] != done[i]) return false;
  }
  return true;
}

TEST_F(InTempDir, AReaderNeverFindsTheListMissingOrIncomplete) {
  SKIP_ON_WINDOWS(
      "a reader there holds the list without sharing it for deletion, so most runs fail whole, "
      "and under wine an open of the list meanwhile can fail");
  // Copied, the list is the old one or the whole new one; marked in place, a
  // reader may meet it between two marks, with some of them.
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "marked in place" : "copied");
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
        const bool whole =
            in_place ? some_marks_of(list, done, seen) : seen == list || seen == done;
        if (!whole) ++incomplete;
        ++opens;
      }
    });
    RunOptions options;
    options.program = in_place ? MSGPICK_BINARY : COPYING_BINARY;
    int failed_runs = 0;
    for (int run = 0; run < kReaderRuns; ++run) {
      if (in_place) {
        // Each run has marks to write: the marks taken back in the list's
        // own file, never cut, so that the reader meets only them too.
        std::fstream unmark("list.lst", std::ios::in | std::ios::out | std::ios::binary);
        unmark.write(list.data(), std::streamsize(list.size()));
      }
      if (run_program({"rules.rul", "list.lst"}, ".", options).status != 0) ++failed_runs;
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
}

TEST_F(InTempDir, MakesALockFileOnlyItsMakerAndTheSystemOpen) {
  SKIP_ON_POSIX("mode bits there, tested in GivesTheLockFileToThoseWhoMayWriteTheStationAlone");
#ifdef _WIN32
  // The rights the lock file is made with, read back: for its maker (its
  // owner), the system and the administrators, and for nobody else, whatever
  // the directory lets others do. (Wine keeps them as the file's mode bits,
  // and so gives the owner by name and no protection flag.)
  write_file("rules.rul", kRules);
  write_file("list.lst", host_list(4));
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoW(L"msgpick.lck", SE_FILE_OBJECT, wanted, nullptr,
                                                 nullptr, nullptr, nullptr, &descriptor));
  wchar_t* text = nullptr;
  ASSERT_NE(0, ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                    wanted, &text, nullptr));
  const std::wstring rights = text;
  LocalFree(text);
  LocalFree(descriptor);
  const std::string shown(rights.begin(), rights.end());
  const size_t dacl = rights.find(L"D:");
  ASSERT_EQ(0u, rights.find(L"O:")) << shown;
  ASSERT_NE(std::wstring::npos, dacl) << shown;
  const std::wstring owner = rights.substr(2, dacl - 2);
  size_t entries = 0;
  for (size_t at = rights.find(L'(', dacl); at != std::wstring::npos;
       at = rights.find(L'(', at + 1)) {
    ++entries;
    const std::wstring entry = rights.substr(at, rights.find(L')', at) - at + 1);
    bool known = entry.find(L";;;" + owner + L")") != std::wstring::npos;
    for (const wchar_t* trustee : {L";;;OW)", L";;;SY)", L";;;BA)"}) {
      known = known || entry.find(trustee) != std::wstring::npos;
    }
    EXPECT_TRUE(known) << shown;
  }
  EXPECT_LT(0u, entries) << shown;
#endif
}

TEST_F(InTempDir, StopsWhileAnotherRunHoldsTheStation) {
  // Another run in progress holds the station's lock on msgpick.lck (flock
  // here, LockFileEx on Windows); this one waits a moment, then stops before
  // touching anything.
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
