// Faults of the machine: system calls made to fail one at a time, a full disk
// (a file size limit), runs killed part-way, and output whose reader has
// gone. After each, the station must hold its list whole: unchanged, or
// complete and new with the old one in "msgpick.ba0".
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mount.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "strace_support.h"
#include "test_support.h"
#include "text/text_stream.h"

namespace {

// A station whose list is larger than one read or write buffer, so that a
// fault can fall between two reads or two writes of it.
struct StationFiles {
  std::string rules = "SALE * * *\r\nWX * QX9BBS *\r\n";
  std::string reject = "SALE QA1AA * *\r\n";
  std::string config = "ax my QA1SYS\r\n";
  std::string backup = "old backup\r\n";
  std::string list;        // as the host wrote it
  std::string new_list;    // what a complete run puts in its place
  std::string unexcepted;  // the same, had the reject list not been read
};

StationFiles make_station(int filler_lines) {
  StationFiles files;
  const std::string marked[] = {list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n",
                                list_line(' ', "WX", "QX9BBS", "QC3CC", "Storm") + "\r\n"};
  const std::string excepted = list_line(' ', "SALE", "QX0BBS", "QA1AA", "Club coax") + "\r\n";
  const std::string filler = list_line(' ', "ALL", "QX0BBS", "QD4DD", "Net tonight") + "\r\n";
  files.list = marked[0] + excepted;
  files.new_list = "*" + marked[0].substr(1) + excepted;
  files.unexcepted = "*" + marked[0].substr(1) + "*" + excepted.substr(1);
  for (int i = 0; i < filler_lines; ++i) {
    files.list += filler;
    files.new_list += filler;
    files.unexcepted += filler;
  }
  files.list += marked[1];
  files.new_list += "*" + marked[1].substr(1);
  files.unexcepted += "*" + marked[1].substr(1);
  return files;
}

void write_station(const std::string& dir, const StationFiles& files) {
  std::filesystem::create_directories(dir);
  write_file(dir + "/rules.rul", files.rules);
  write_file(dir + "/msgpick.rej", files.reject);
  write_file(dir + "/tsthost.cfg", files.config);
  write_file(dir + "/msgpick.ba0", files.backup);
  write_file(dir + "/list.lst", files.list);
}

// Checks that a run which may have met a fault left the station sound. The
// list always has its own name, and holds the old list or the complete new
// one. With the new one, the old one is "msgpick.ba0"; only a kill between
// the exchange and the rename over the backup leaves it as "msgpick.tmp",
// the old backup still in place. With the old one, "msgpick.ba0" is the old
// backup exactly (`backup_may_go`: or gone, where the file system cannot
// exchange two names); only a kill may leave it as a second name of the
// list. A run that stopped before the replacement told the sysop, in exactly
// one notice naming `told_about`. `killed` runs may leave a partial
// "msgpick.tmp" and send no notice.
void expect_station_sound(const std::string& dir, const StationFiles& files, int status,
                          bool killed, const std::string& told_about, bool backup_may_go = false) {
  const std::string list = read_file(dir + "/list.lst");
  const std::string backup = read_file(dir + "/msgpick.ba0");
  const bool has_backup = path_exists(dir + "/msgpick.ba0");
  const bool has_temp = path_exists(dir + "/msgpick.tmp");
  const std::string temp = read_file(dir + "/msgpick.tmp");
  const std::string host_input = read_file(dir + "/tsthost.in");
  if (!killed) EXPECT_TRUE(status == 0 || status == 255) << status;
  ASSERT_TRUE(path_exists(dir + "/list.lst")) << "the list's name named nothing";

  if (list == files.new_list) {
    if (killed && backup == files.backup) {
      EXPECT_EQ(files.list, temp) << "killed after the exchange: the old list is msgpick.tmp";
    } else {
      EXPECT_EQ(files.list, backup);
      if (has_temp) EXPECT_EQ(files.list, temp) << "a stale copy left beside the new list";
    }
    if (!killed) EXPECT_EQ(0, status);
    EXPECT_EQ("", host_input);
    return;
  }
  ASSERT_TRUE(files.list == list) << "the list is neither the old one nor the complete new one";
  if (killed) {
    EXPECT_TRUE(backup == files.backup || backup == files.list || !has_backup);
    return;
  }
  if (backup_may_go) {
    EXPECT_TRUE(backup == files.backup || !has_backup)
        << "a run that did not replace the list left a second name of it as the backup";
  } else {
    EXPECT_TRUE(has_backup && backup == files.backup) << "the backup changed, yet the list did not";
  }
  if (has_temp) {
    // Stopped at the replacement: the copy was complete, and the exit says so.
    EXPECT_EQ(files.new_list, temp);
    EXPECT_EQ(255, status);
    EXPECT_EQ("", host_input);
    return;
  }
  // Stopped before the replacement: the sysop is told what could not be used.
  EXPECT_FALSE(told_about.empty()) << "stopped with status " << status << ", unexpectedly";
  EXPECT_EQ(notice(told_about, "QA1SYS"), host_input) << "status " << status;
  EXPECT_EQ(backup, files.backup) << "the backup went although the list was not replaced";
}

// True when `list` is `old` with some of the marks `marked` has: each byte
// as one or the other holds it.
bool only_some_marks(const std::string& old, const std::string& marked, const std::string& list) {
  if (list.size() != old.size() || marked.size() != old.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != old[i] && list[i] != marked[i]) return false;
  }
  return true;
}

// The same for a run that marks the list where it stands (or copies it,
// where it cannot). The list keeps its name and holds the old list with some
// of the new one's marks (a kill) or all of them; nothing else, never a byte
// lost. "msgpick.ba0" is the old backup or the list as it was, never a list
// with a mark. A run that met a failing call either marked the whole list or
// left it as it was, took back any mark it wrote, and told the sysop once.
void expect_marked_soundly(const std::string& dir, const StationFiles& files, int status,
                           bool killed) {
  const std::string list = read_file(dir + "/list.lst");
  const std::string backup = read_file(dir + "/msgpick.ba0");
  const bool has_temp = path_exists(dir + "/msgpick.tmp");
  const std::string temp = read_file(dir + "/msgpick.tmp");
  const std::string host_input = read_file(dir + "/tsthost.in");
  ASSERT_TRUE(path_exists(dir + "/list.lst")) << "the list's name named nothing";
  ASSERT_TRUE(only_some_marks(files.list, files.new_list, list))
      << "the list holds more than the old list and this run's marks";
  EXPECT_TRUE(backup == files.backup || backup == files.list) << "the backup holds a mark";
  if (killed) return;
  EXPECT_TRUE(status == 0 || status == 255) << status;
  if (list == files.new_list) {
    EXPECT_EQ(0, status);
    EXPECT_TRUE(files.list == backup) << "the backup is not the list as it was";
    if (has_temp) EXPECT_TRUE(files.list == temp) << "a stale file left beside the new list";
    EXPECT_EQ("", host_input);
    return;
  }
  EXPECT_TRUE(files.list == list) << "a run that did not mark the whole list left marks in it";
  if (has_temp && temp == files.new_list) {
    EXPECT_EQ(255, status) << "the copy, stopped at the replacement";
    return;
  }
  const size_t notices = std::count(host_input.begin(), host_input.end(), '#');
  EXPECT_EQ(1u, notices) << "status " << status << ", told:\n" << host_input;
}

// The file a notice names when the station's call `entry` fails and the run
// stops before the replacement: the file the call was on, or the list when it
// was on a directory (telling whether the list is msgpick.tmp or msgpick.ba0
// needs both). "" when no failure of it may stop the run that way.
std::string told_about_after(const std::string& entry) {
  for (const char* name : {"msgpick.rej", "msgpick.tmp", "rules.rul", "list.lst"}) {
    if (entry.find(name) != std::string::npos) return name;
  }
  if (entry.find("msgpick.ba0") != std::string::npos) return "";
  // The lock file, or the working directory looked at to give it the
  // station's owner and bits: without the lock the run stops before it makes
  // "msgpick.tmp". Opened only to be looked up, the directory tells whether
  // the list is one of msgpick's own files.
  if (entry.find("msgpick.lck") != std::string::npos) return "msgpick.tmp";
  if (entry.find("\".\"") != std::string::npos && entry.find("O_PATH") == std::string::npos) {
    return "msgpick.tmp";
  }
  return "list.lst";
}

// The calls of `syscall` in the strace log at `log_path` that touch the
// station: its directory or one of its files.
std::vector<TracedCall> station_calls(const std::string& log_path, const std::string& syscall,
                                      const std::string& dir) {
  std::vector<TracedCall> found;
  for (TracedCall call : calls_named(calls_seen(log_path), syscall)) {
    // strace -y shows the working directory on every AT_FDCWD: that says nothing.
    const std::string cwd_tag = "AT_FDCWD<" + dir + ">";
    for (size_t at; (at = call.entry.find(cwd_tag)) != std::string::npos;)
      call.entry.erase(at, cwd_tag.size());
    // A sync of a map is always of the list's.
    bool ours = entry_has(call, {dir}) || entry_has(call, {"\".\""}) || call.name == "msync";
    for (const char* name : {"list.lst", "rules.rul", "msgpick.", "tsthost."}) {
      ours = ours || entry_has(call, {std::string("\"") + name});
    }
    if (ours) found.push_back(call);
  }
  return found;
}

class FaultInjection : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    SKIP_ON_WINDOWS("strace makes Linux system calls fail, and only those");
    if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  }
};

struct InjectedCall {
  const char* syscall;  // more names, after "|", where an architecture has only one of them
  const char* error;
};

// Every file call of a run, made to fail in turn.
const InjectedCall kInjectedCalls[] = {
    {"openat", "EACCES"},
    {"newfstatat|fstat|statx", "EIO"},  // statx: a 32-bit system with 64-bit times
    {"read", "EIO"},
    {"write", "ENOSPC"},
    {"fsync", "EIO"},
    {"close", "EIO"},
    {"unlink|unlinkat", "EBUSY"},
    {"link|linkat", "EPERM"},
    {"renameat2", "EXDEV"},
    {"rename|renameat", "EIO"},
    {"fchown", "EPERM"},
    {"fchmod", "EPERM"},
    {"mmap", "ENODEV"},
    {"msync", "EIO"},
    {"utimensat", "EPERM"},
};

// The names a call may have: "unlink|unlinkat" gives both.
std::vector<std::string> names_of(const std::string& syscall) {
  std::vector<std::string> names;
  std::istringstream parts(syscall);
  for (std::string name; std::getline(parts, name, '|');) names.push_back(name);
  return names;
}

// A run whose `syscall` calls fail with `error`: the `when`-th ("2"; empty:
// every one), of those on `path` only if it is given.
Injection failing(const std::string& syscall, const std::string& error, const std::string& when,
                  const std::string& path = "") {
  return {syscall, {syscall + ":error=" + error + (when.empty() ? "" : ":when=" + when)}, path, ""};
}

// A run whose calls named in `calls` go to `log`, with their paths.
Injection logging(const std::string& calls, const std::string& log) { return {calls, {}, "", log}; }

// The same on a file system that cannot exchange two names, nor rename
// without replacing: renameat2 is refused as the kernel refuses an unknown flag.
Injection without_exchange(Injection injection) {
  injection.calls += ",renameat2";
  injection.injects.push_back("renameat2:error=EINVAL");
  return injection;
}

Injection on(bool exchange, const Injection& injection) {
  return exchange ? injection : without_exchange(injection);
}

RunOptions injecting(const std::string& syscall, const std::string& error, const std::string& when,
                     const std::string& path = "") {
  return under_strace(failing(syscall, error, when, path));
}

// The same options for msgpick as it runs on a list it copies: the tests of
// the copy and the replacement, on a list of CR LF lines.
RunOptions copying(RunOptions options) {
  options.program = COPYING_BINARY;
  return options;
}

// Each call made to fail in turn, on a file system that exchanges names and
// on one that cannot (where the old backup must go before the list's name
// moves, and so may be gone after a failure).
void fail_every_call(const std::string& dir, bool exchange, bool in_place = false) {
  const StationFiles files = make_station(1200);
  int injected = 0;
  const std::string program = in_place ? MSGPICK_BINARY : COPYING_BINARY;
  for (const InjectedCall& call : kInjectedCalls) {
    SCOPED_TRACE(call.syscall);
    if (!exchange && std::string(call.syscall) == "renameat2") continue;  // refused throughout
    size_t calls_found = 0;
    for (const std::string& syscall : names_of(call.syscall)) {
      std::filesystem::remove_all("traced");
      write_station("traced", files);
      RunOptions traced = under_strace(on(exchange, logging(syscall, dir + "/trace.log")));
      traced.program = program;
      ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, "traced", traced).status);
      const std::vector<TracedCall> calls =
          station_calls(dir + "/trace.log", syscall, real_path("traced"));
      calls_found += calls.size();
      for (const TracedCall& call_made : calls) {
        const std::string n = std::to_string(call_made.number);
        SCOPED_TRACE(syscall + " call " + n + ": " + call_made.entry);
        const std::string station = "faulted-" + syscall + "-" + n;
        write_station(station, files);
        RunOptions faulted = under_strace(on(exchange, failing(syscall, call.error, n)));
        faulted.program = program;
        const int status = run_program({"rules.rul", "list.lst"}, station, faulted).status;
        if (in_place) {
          expect_marked_soundly(station, files, status, /*killed=*/false);
        } else {
          expect_station_sound(station, files, status, /*killed=*/false,
                               told_about_after(call_made.entry), /*backup_may_go=*/!exchange);
        }
        std::filesystem::remove_all(station);
        ++injected;
      }
    }
    // Where names are exchanged, the copy makes no hard link; only a
    // marking in place maps the list or sets a file's times, and it makes
    // no exchange.
    const std::string name = call.syscall;
    const bool marking_only = name == "mmap" || name == "msync" || name == "utimensat";
    if (in_place && name == "renameat2") continue;
    const bool expected = in_place || (!marking_only && !(exchange && name == "link|linkat"));
    if (expected) EXPECT_GT(calls_found, 0u) << "the run made no such call on the station's files";
    if (!expected) EXPECT_EQ(0u, calls_found) << "a call the copy never makes";
  }
  std::printf("injected %d faults, one run each\n", injected);
}

// The place of the first call at or after `from` whose entry holds every one
// of `parts`; calls.size() when there is none.
size_t find_step(const std::vector<TracedCall>& calls, size_t from,
                 const std::vector<std::string>& parts) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (entry_has(calls[i], parts)) return i;
  }
  return calls.size();
}

TEST_F(FaultInjection, EveryFailingFileCallLeavesTheListWhole) { fail_every_call(dir_, true); }

TEST_F(FaultInjection, EveryFailingFileCallLeavesTheListWholeWithoutExchange) {
  fail_every_call(dir_, false);
}

TEST_F(FaultInjection, EveryFailingFileCallOfAMarkingInPlaceLeavesTheListWhole) {
  fail_every_call(dir_, true, /*in_place=*/true);
}

TEST_F(FaultInjection, AFailedCallPartWayThroughTheCopyStopsTheRun) {
  struct PartWay {
    const char* guards;
    int filler_lines;
    std::string tail;  // after the list's lines
    const char* syscall;
    const char* when;
    const char* path;  // in the station
    const char* told_about;
  };
  const PartWay cases[] = {
      // The reads are of the rule file (two), then the list, longer than the
      // read buffer, whose second read fails.
      {"a failed read part-way through the list", int(kTextBufferSize / 60), "", "read", "2",
       "list.lst", "list.lst"},
      // What follows a Ctrl-Z is copied as it stands: a read of it that fails
      // must not leave a list cut there.
      {"a failed read after a Ctrl-Z", 10, "\x1a" + std::string(kTextBufferSize + 1024, 't'),
       "read", "2", "list.lst", "list.lst"},
      // The same, where the read that fails is of the tail itself: the first
      // read is the look at the list's first lines, the second the block that
      // holds the Ctrl-Z, the third what follows that block.
      {"a failed read of what follows the block with the Ctrl-Z", 10,
       "\x1a" + std::string(kTextBufferSize + 1024, 't'), "read", "3", "list.lst", "list.lst"},
      // A close can report a write that failed late (a full disk over NFS):
      // such a copy never takes the list's place.
      {"a failed close of the copy", 10, "", "close", "1", "msgpick.tmp", "msgpick.tmp"},
  };
  for (const PartWay& c : cases) {
    SCOPED_TRACE(c.guards);
    StationFiles files = make_station(c.filler_lines);
    files.list += c.tail;
    write_station(".", files);
    std::filesystem::remove("tsthost.in");
    const RunOptions faulted = injecting(c.syscall, "EIO", c.when, dir_ + "/" + c.path);
    EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", faulted).status);
    EXPECT_TRUE(files_are({{"list.lst", files.list},
                           {"msgpick.ba0", files.backup},
                           {"msgpick.tmp", kAbsent},
                           {"tsthost.in", notice(c.told_about, "QA1SYS")}}));
  }
}

TEST_F(FaultInjection, ReadsARejectListThatStandsStillOnceForAllItsMarkings) {
  // Every line of this list is marked and looked up in the reject list: a
  // list older than a clock's tick is opened once, then only looked at, once
  // for the markings of each block (this list is one block). The looks the
  // run makes outside its pass are those of a run that marks nothing. The
  // runs are msgpick with its file clock a minute ahead, by which the list
  // is older than two ticks of any clock.
  StationFiles files = make_station(200);
  write_station(".", files);
  size_t opens[2] = {0, 0};
  size_t looks[2] = {0, 0};
  const char* rules[2] = {"QZZZ * * *\r\n", "* * * *\r\n"};
  for (int marking = 0; marking < 2; ++marking) {  // the same list: nothing marked first
    write_file("rules.rul", rules[marking]);
    const Injection traced{"openat,newfstatat,stat,statx", {}, "", dir_ + "/trace.log"};
    RunOptions clock_ahead = under_strace(traced);
    clock_ahead.program = CLOCK_AHEAD_BINARY;
    ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", clock_ahead).status);
    for (const TracedCall& call : calls_seen(traced.log)) {
      if (!entry_has(call, {"\"msgpick.rej\""})) continue;  // by its name
      if (call.name == "openat") ++opens[marking];
      if (call.name != "openat") ++looks[marking];
    }
  }
  EXPECT_EQ(0u, opens[0]) << "the reject list was read with nothing marked";
  EXPECT_EQ(1u, opens[1]) << "the reject list was read more than once";
  // The first marking's look (before the reading), and one for the markings
  // after it.
  EXPECT_EQ(looks[0] + 2, looks[1]) << "not one look at the reject list for one block's markings";
}

TEST_F(FaultInjection, AReadErrorAfterTheExceptingLineExceptsAndKeepsNothing) {
  // The reject list's first line excepts the first line marked; a read of
  // it that fails further on does not undo that, and what was read is never
  // kept: its last line, read at the next marking, excepts the second. Run
  // with a clock by which the list is old, as any list kept would be.
  const std::string excepted = list_line(' ', "SALE", "QX0BBS", "QA1AA", "Club coax") + "\r\n";
  const std::string wx = list_line(' ', "WX", "QX9BBS", "QC3CC", "Storm") + "\r\n";
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n";
  write_file("rules.rul", "SALE * * *\r\nWX * QX9BBS *\r\n");
  write_file("msgpick.rej", "SALE QA1AA * *\r\n#" + std::string(kTextBufferSize, '-') +
                                "\r\nWX * * *\r\n");  // two reads
  write_file("list.lst", excepted + wx + sale);
  RunOptions faulted = injecting("read", "EIO", "2", dir_ + "/msgpick.rej");
  faulted.program = CLOCK_AHEAD_BINARY;
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", faulted);
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("", outcome.errors);
  EXPECT_TRUE(files_are({{"list.lst", excepted + wx + "*" + sale.substr(1)},
                         {"msgpick.ba0", excepted + wx + sale},
                         {"msgpick.tmp", kAbsent},
                         {"tsthost.in", kAbsent}}));
}

TEST_F(FaultInjection, AFailedReadPartWayThroughTheRuleFileLeavesNoRules) {
  // A full table in the first read, then more than one read's worth of comments.
  std::string rules;
  for (int i = 0; i < 150; ++i) rules += "SALE * * rig " + std::to_string(i) + "\r\n";
  while (rules.size() < 100000) rules += "# " + std::string(76, '-') + "\r\n";
  write_file("rules.rul", rules);
  RunOptions probe;
  probe.program = RULES_PROBE_BINARY;
  EXPECT_EQ("loaded 150\n", run_program({"rules.rul"}, ".", probe).output);
  RunOptions faulted = injecting("read", "EIO", "2", dir_ + "/rules.rul");
  faulted.program = RULES_PROBE_BINARY;
  EXPECT_EQ("cannot open 0\n", run_program({"rules.rul"}, ".", faulted).output);
}

TEST_F(FaultInjection, AFailedExchangeOrRenameOverTheBackupPutsTheListBack) {
  // The exchange gives the copy the list's name; the rename after it gives
  // the old list the backup's. Either failing leaves all as it was, the
  // complete copy as msgpick.tmp and the old backup untouched. Which call
  // each is, a traced run says: a C library may make a rename with any of
  // three calls.
  const std::string renames = "rename,renameat,renameat2";
  write_station("traced", make_station(10));
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, "traced",
                           copying(under_strace(logging(renames, dir_ + "/trace.log"))))
                   .status);
  const std::vector<TracedCall> calls = calls_seen(dir_ + "/trace.log");
  const size_t exchange = find_step(calls, 0, {"RENAME_EXCHANGE", "\"list.lst\""});
  const size_t backup = find_step(calls, 0, {"\"msgpick.tmp\"", "\"msgpick.ba0\""});
  ASSERT_LT(exchange, calls.size());
  ASSERT_LT(backup, calls.size());
  for (const TracedCall& call : {calls[exchange], calls[backup]}) {
    SCOPED_TRACE(call.entry);
    const StationFiles files = make_station(10);
    write_station(".", files);
    const RunOptions faulted = copying(injecting(call.name, "EIO", std::to_string(call.number)));
    EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", faulted).status);
    EXPECT_EQ(files.list, read_file("list.lst"));
    EXPECT_EQ(files.new_list, read_file("msgpick.tmp"));
    EXPECT_EQ(files.backup, read_file("msgpick.ba0"));
    EXPECT_FALSE(path_exists("tsthost.in"));
  }
}

TEST_F(FaultInjection, RenamesByLinkWhereTheFileSystemRefusesTheNoReplaceFlag) {
  const StationFiles files = make_station(10);
  write_station(".", files);
  const RunOptions refused = copying(injecting("renameat2", "EINVAL", ""));
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", refused).status);
  EXPECT_EQ(files.new_list, read_file("list.lst"));
  EXPECT_EQ(files.list, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));

  // Even then, a backup name that stays taken is never replaced.
  const StationFiles again = make_station(10);
  write_station(".", again);
  std::filesystem::remove("msgpick.ba0");
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  write_file("msgpick.ba0/keep", "x");
  EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", refused).status);
  EXPECT_EQ(again.list, read_file("list.lst"));
  EXPECT_EQ(again.new_list, read_file("msgpick.tmp"));
  EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
}

TEST_F(FaultInjection, ReplacesWhereTheFileSystemRefusesEveryRenameThatCannotReplace) {
  // No exchange, no no-replace flag and no hard links (some file systems
  // reached through FUSE): each rename looks that its name is free first.
  const Injection refused =
      without_exchange({"?link,?linkat", {"?link,?linkat:error=EPERM"}, "", ""});
  const StationFiles files = make_station(10);
  write_station(".", files);
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", under_strace(refused)).status);
  EXPECT_EQ(files.new_list, read_file("list.lst"));
  EXPECT_EQ(files.list, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_FALSE(path_exists("tsthost.in"));
}

TEST_F(FaultInjection, ARenameByLinkIsUndoneWhenItsSourceCannotBeRemoved) {
  // No hard link for the backup and no no-replace flag: each rename is a link
  // and the removal of its source. When the copy's old name cannot be removed,
  // its new link goes again, and the list is put back.
  Injection no_links_nor_flag = without_exchange(
      {"?link,?linkat,?unlink,?unlinkat", {"?link,?linkat:error=EPERM:when=1"}, "", ""});
  const StationFiles files = make_station(10);
  write_station("traced", files);
  Injection traced = no_links_nor_flag;
  traced.log = dir_ + "/trace.log";
  ASSERT_EQ(0,
            run_program({"rules.rul", "list.lst"}, "traced", copying(under_strace(traced))).status);
  ASSERT_EQ(files.new_list, read_file("traced/list.lst"));
  // The last removal of the copy's name is the second rename's.
  int removal = 0;
  int removals = 0;
  for (const TracedCall& call : calls_seen(traced.log)) {
    if (call.name != "unlink" && call.name != "unlinkat") continue;
    ++removals;
    if (entry_has(call, {"\"msgpick.tmp\""})) removal = removals;
  }
  ASSERT_GT(removal, 0) << read_file(traced.log);

  write_station(".", files);
  Injection faulted = no_links_nor_flag;
  faulted.injects.push_back("?unlink,?unlinkat:error=EBUSY:when=" + std::to_string(removal));
  EXPECT_EQ(255,
            run_program({"rules.rul", "list.lst"}, ".", copying(under_strace(faulted))).status);
  EXPECT_EQ(files.list, read_file("list.lst"));
  EXPECT_EQ(files.new_list, read_file("msgpick.tmp"));
  EXPECT_FALSE(path_exists("msgpick.ba0"));
}

TEST_F(FaultInjection, PutsTheCopyOnDiskBeforeTheExchangeAndReplacesTheBackupLast) {
  const StationFiles files = make_station(10);
  write_station(".", files);
  const Injection traced = logging(
      "fsync,unlink,unlinkat,rename,renameat,renameat2,link,linkat,openat", dir_ + "/trace.log");
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, ".", copying(under_strace(traced))).status);
  const std::vector<TracedCall> log = calls_seen(traced.log);

  const std::string here = real_path(".");
  const size_t synced = find_step(log, 0, {"fsync(", here + "/msgpick.tmp>"});
  const size_t placed = find_step(
      log, 0, {"renameat2(", "\"msgpick.tmp\"", "\"list.lst\"", "RENAME_EXCHANGE", "= 0"});
  const size_t backed_up =
      find_step(log, placed, {"rename", "\"msgpick.tmp\"", "\"msgpick.ba0\"", "= 0"});
  const size_t dir_synced = find_step(log, backed_up, {"fsync(", here + ">"});
  ASSERT_LT(synced, log.size()) << "the copy was never synced";
  ASSERT_LT(placed, log.size());
  EXPECT_LT(synced, placed);
  EXPECT_LT(backed_up, log.size()) << "the old list never became the backup";
  EXPECT_LT(dir_synced, log.size()) << "the directory was not synced after the renames";
  EXPECT_EQ(log.size(), find_step(log, 0, {"\"msgpick.ba0\"", "unlink"}))
      << "the old backup was removed rather than replaced in one step";
  EXPECT_EQ(log.size(), find_step(log, 0, {"link", "\"msgpick.ba0\""}));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

// Whether the backup a run made after a killed one is sound: the list the
// run found (`before`); after a marking in place, the list before any mark
// wherever the killed run had not marked it whole (it left its sign, and
// the next run keeps its backup).
::testing::AssertionResult next_backup_sound(const StationFiles& files, bool in_place,
                                             const std::string& before, const std::string& backup) {
  if (backup == before && (!in_place || before == files.list || before == files.new_list)) {
    return ::testing::AssertionSuccess();
  }
  if (in_place && backup == files.list) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the next run's backup is "
         << (backup == before ? "the list it found, with marks of the killed run"
                              : "neither the list it found nor the list before the marks");
}

// A run killed at each call of the copy's flush and of the replacement (or,
// `in_place`, of the backup and the marks), the moments a random kill almost
// never meets: the list must keep its name and be whole, and the next run
// must work from whatever was left. After a marking in place, the next
// run's backup is still the list as it was before any mark: a run stopped
// while marking leaves its sign, and the next one keeps its backup.
void kill_at_every_step(const std::string& dir, bool in_place) {
  const StationFiles files = make_station(10);
  const std::string program = in_place ? MSGPICK_BINARY : COPYING_BINARY;
  int kills = 0;
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "names exchanged" : "no exchange");
    for (const char* syscalls : {"fsync", "unlink|unlinkat", "link|linkat", "renameat2",
                                 "rename|renameat", "msync", "utimensat"}) {
      for (const std::string& syscall : names_of(syscalls)) {
        if (!exchange && syscall == "renameat2") continue;  // refused throughout
        std::filesystem::remove_all("traced");
        write_station("traced", files);
        RunOptions traced = under_strace(on(exchange, logging(syscall, dir + "/trace.log")));
        traced.program = program;
        ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, "traced", traced).status);
        for (const TracedCall& call :
             station_calls(dir + "/trace.log", syscall, real_path("traced"))) {
          const std::string n = std::to_string(call.number);
          SCOPED_TRACE(syscall + " call " + n + ": " + call.entry);
          const std::string station = "killed-" + syscall + "-" + n;
          write_station(station, files);
          RunOptions killing =
              under_strace(on(exchange, {syscall, {syscall + ":signal=KILL:when=" + n}, "", ""}));
          killing.program = program;
          const int status = run_program({"rules.rul", "list.lst"}, station, killing).status;
          if (in_place) {
            expect_marked_soundly(station, files, status, /*killed=*/true);
          } else {
            expect_station_sound(station, files, status, /*killed=*/true, "");
          }
          const std::string before = read_file(station + "/list.lst");
          RunOptions next;
          next.program = program;
          EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}, station, next).status);
          EXPECT_EQ(files.new_list, read_file(station + "/list.lst"));
          EXPECT_TRUE(
              next_backup_sound(files, in_place, before, read_file(station + "/msgpick.ba0")));
          EXPECT_FALSE(path_exists(station + "/msgpick.tmp"));
          std::filesystem::remove_all(station);
          ++kills;
        }
      }
    }
  }
  EXPECT_GT(kills, 10);
  std::printf("killed %d runs, one at each step\n", kills);
}

TEST_F(FaultInjection, AKillAtEveryStepOfTheReplacementLeavesTheListWhole) {
  kill_at_every_step(dir_, /*in_place=*/false);
}

TEST_F(FaultInjection, AKillAtEveryStepOfAMarkingInPlaceLeavesTheListWhole) {
  kill_at_every_step(dir_, /*in_place=*/true);
}

TEST_F(InTempDir, EveryKillLeavesTheListWhole) {
  const StationFiles files = make_station(60000);  // about 5 MB: a run lasts a while
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "marked in place" : "copied");
    RunOptions options;
    options.program = in_place ? MSGPICK_BINARY : COPYING_BINARY;
    write_station("timed", files);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, wait_program(start_program({"rules.rul", "list.lst"}, "timed", options)));
    const auto run_time = std::chrono::steady_clock::now() - start;
    const long long span_us =
        std::chrono::duration_cast<std::chrono::microseconds>(run_time).count() + 1;
    std::filesystem::remove_all("timed");

    std::mt19937 random(20261223);
    for (int trial = 0; trial < 30; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const std::string station = "killed-" + std::to_string(trial);
      write_station(station, files);
      const int pid = start_program({"rules.rul", "list.lst"}, station, options);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % span_us));
      kill_program(pid);
      const int status = wait_program(pid);
      if (in_place) {
        expect_marked_soundly(station, files, status, /*killed=*/true);
      } else {
        expect_station_sound(station, files, status, /*killed=*/true, "");
      }
      if (path_exists(station + "/list.lst")) {
        // Whatever the kill left behind, a stale copy included, the next run works.
        const std::string before = read_file(station + "/list.lst");
        int next = run_program({"rules.rul", "list.lst"}, station, options).status;
#ifdef _WIN32
        // A killed process's files may stay open a moment after it is reported
        // gone, and Windows replaces no open file: that run fails whole (255,
        // list unchanged), and the one after it works.
        for (int again = 0; next == 255 && again < 5; ++again) {
          EXPECT_TRUE(before == read_file(station + "/list.lst"));
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          next = run_program({"rules.rul", "list.lst"}, station, options).status;
        }
#endif
        EXPECT_EQ(0, next);
        EXPECT_TRUE(files.new_list == read_file(station + "/list.lst")) << "not marked";
        EXPECT_TRUE(
            next_backup_sound(files, in_place, before, read_file(station + "/msgpick.ba0")));
        EXPECT_FALSE(path_exists(station + "/msgpick.tmp"));
      }
      std::filesystem::remove_all(station);
    }
  }
}

}  // namespace

// Limits of the machine: a file size limit standing for a full disk, and an
// output whose reader has gone.
namespace {

const std::string kLimitSaleLine = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n";

using MachineLimits = InTempDir;

TEST_F(MachineLimits, NeverLetsAnIncompleteCopyTakeTheListsPlace) {
  SKIP_ON_WINDOWS("no file size limit to stand for a full disk");
  struct LimitCase {
    const char* guards;
    int lines;
    long long file_size_max;
  };
  const LimitCase cases[] = {
      {"a limit met between two flushes of the copy", 2000, 50000},
      // with SIGXFSZ at its default: the short write and the one after it fail
      {"a limit inside the one and last flush of the copy", 150, 5000},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.guards);
    std::string list;
    for (int i = 0; i < c.lines; ++i) list += kLimitSaleLine;
    write_file("rules.rul", "SALE * * *\n");
    write_file("list.lst", list);
    write_file("msgpick.ba0", "old backup");
    std::filesystem::remove("tsthost.in");
    RunOptions full_disk;
    full_disk.file_size_max = c.file_size_max;
    EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", full_disk).status);
    EXPECT_TRUE(files_are({{"list.lst", list},
                           {"msgpick.ba0", "old backup"},
                           {"msgpick.tmp", kAbsent},
                           {"tsthost.in", notice("msgpick.tmp")}}));
  }
}

TEST_F(MachineLimits, EndsWithZeroWhenTheBannersReaderHasGone) {
  SKIP_ON_WINDOWS("no SIGPIPE: a write to a closed pipe fails by itself there");
  // A log reader that has gone: the banner's write fails, and that is all.
  RunOptions reader_gone;
  reader_gone.output_reader_gone = true;
  EXPECT_EQ(0, run_program({}, ".", reader_gone).status);
  RunOptions explain_gone = reader_gone;
  explain_gone.program = EXPLAIN_BINARY;
  EXPECT_EQ(0, run_program({"-h"}, ".", explain_gone).status);
}

TEST_F(MachineLimits, ExplainEndsWithOneWhenItsReportsReaderHasGone) {
  SKIP_ON_WINDOWS("no SIGPIPE: a write to a closed pipe fails by itself there");
  // The report is what msgpick-explain is run for: one that cannot be
  // written fails the run, where a banner's or a help's write does not.
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kLimitSaleLine);
  RunOptions explain_gone;
  explain_gone.output_reader_gone = true;
  explain_gone.program = EXPLAIN_BINARY;
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", explain_gone);
  EXPECT_EQ(1, outcome.status);
  EXPECT_EQ("", outcome.errors);
}

TEST_F(MachineLimits, ANoticeIsWholeOrAbsent) {
  SKIP_ON_WINDOWS("no file size limit to stand for a full disk");
  const std::string earlier(6000, 'h');
  write_file("tsthost.in", earlier);
  RunOptions nearly_full;
  nearly_full.file_size_max = 6050;  // the notice's first 50 bytes fit, the rest does not
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}, ".", nearly_full).status);
  EXPECT_EQ(earlier, read_file("tsthost.in"));
}

#ifdef __linux__
// A small file system of its own for the test's station, filled to its last
// block, and taken away again at the end; not made where the test may not
// mount one (not root, or in a container without the right).
class FullFileSystem {
 public:
  explicit FullFileSystem(const std::string& at) : at_(at) {
    mounted_ = make_directory(at_) == 0 && mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~FullFileSystem() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Takes every free block with a file of its own.
  void fill() const {
    const int fd = open((at_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }

 private:
  std::string at_;
  bool mounted_ = false;
};
#endif

TEST_F(MachineLimits, WritesNoPartOfANoticeThatDoesNotFit) {
  SKIP_ON_WINDOWS("strace sees a Linux system call, and only those");
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  // No write of it at all where the block would not go in whole, so that no
  // part of it is ever there to be cut back; and a block that fits is
  // written whole, however little room is left.
  const std::string block = notice("missing.rul");
  const std::string earlier(6000, 'h');
  struct FitCase {
    const char* what;
    long long file_size_max;
    bool written;
  };
  const FitCase cases[] = {
      {"the file size limit just right", static_cast<long long>(earlier.size() + block.size()),
       true},
      {"the file size limit one byte short",
       static_cast<long long>(earlier.size() + block.size() - 1), false},
  };
  const auto run_once = [&](const RunOptions& limits, const std::string& log) {
    Injection traced{"write,ftruncate", {}, "tsthost.in", log};
    RunOptions options = under_strace(traced);
    options.file_size_max = limits.file_size_max;
    return run_program({"missing.rul", "list.lst"}, ".", options);
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("tsthost.in", earlier);
    RunOptions limits;
    limits.file_size_max = c.file_size_max;
    const std::string log = dir_ + "/trace.log";
    const RunOutcome outcome = run_once(limits, log);
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(c.written ? earlier + block : earlier, read_file("tsthost.in"));
    EXPECT_EQ(c.written ? 1u : 0u, calls_seen(log).size()) << read_file(log);
    if (!c.written) {
      EXPECT_NE(
          std::string::npos,
          outcome.errors.find("msgpick: cannot append the notice to tsthost.in: File too large\n"))
          << outcome.errors;
    }
  }
#ifdef __linux__
  // A full file system: what the file's last block holds beyond its end is
  // room, and nothing else is.
  const std::string station = dir_ + "/small";
  const FullFileSystem full(station);
  if (!full.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
  std::filesystem::current_path(station);
  struct RoomCase {
    const char* what;
    size_t earlier;
    bool written;
  };
  const RoomCase rooms[] = {
      {"room for it in the last block", 100, true},
      {"less room in the last block than it needs", 4096 - block.size() / 2, false},
  };
  for (const RoomCase& c : rooms) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("filler");
    write_file("tsthost.in", std::string(c.earlier, 'h'));
    full.fill();
    const std::string log = dir_ + "/trace.log";
    const RunOutcome outcome = run_once(RunOptions{}, log);
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(std::string(c.earlier, 'h') + (c.written ? block : ""), read_file("tsthost.in"));
    EXPECT_EQ(c.written ? 1u : 0u, calls_seen(log).size()) << read_file(log);
    if (!c.written) {
      EXPECT_NE(std::string::npos,
                outcome.errors.find(
                    "msgpick: cannot append the notice to tsthost.in: No space left on device\n"))
          << outcome.errors;
    }
  }
  std::filesystem::current_path(dir_);
#endif
}

TEST_F(MachineLimits, NeverCutsAHostLineThatFollowsACutNotice) {
  SKIP_ON_WINDOWS("strace holds a Linux system call, and only those");
  if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  // At a file size limit the notice's first write goes in part; the host
  // appends a line while the second write is held; that one then fails.
  const std::string earlier(6000, 'h');
  const std::string host_line = "SP QA1AA < QB2BB\r\n";
  write_file("tsthost.in", earlier);
  // The limit is one the notice's look before writing cannot see (its
  // getrlimit of the file size limit refused, and only that one: a
  // sanitizer's runtime asks for others), as a quota is. The run's line on
  // standard error is its first write, the notice's two are the next.
  const Injection looked{"getrlimit,prlimit64", {}, "", dir_ + "/limits.log"};
  ASSERT_EQ(0, run_program({"missing.rul", "list.lst"}, ".", under_strace(looked)).status);
  write_file("tsthost.in", earlier);
  std::string refused;
  for (const TracedCall& call : calls_seen(looked.log)) {
    if (entry_has(call, {"RLIMIT_FSIZE"})) {
      refused = call.name + ":error=EPERM:when=" + std::to_string(call.number);
    }
  }
  ASSERT_NE("", refused) << read_file(looked.log);
  RunOptions held = under_strace(
      {"write,getrlimit,prlimit64", {refused, "write:delay_enter=1500000:when=3"}, "", ""});
  held.file_size_max = 6050;  // the notice's first 50 bytes fit
  const int run = start_program({"missing.rul", "list.lst"}, ".", held);
  ASSERT_GT(run, 0);
  for (int i = 0; i < 30000 && std::filesystem::file_size("tsthost.in") < 6050; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(6050u, std::filesystem::file_size("tsthost.in")) << "the first write never came";
  std::FILE* host = std::fopen("tsthost.in", "ab");
  ASSERT_NE(nullptr, host);
  std::fwrite(host_line.data(), 1, host_line.size(), host);
  std::fclose(host);
  EXPECT_EQ(0, wait_program(run));
  EXPECT_EQ(earlier + notice("missing.rul").substr(0, 50) + host_line, read_file("tsthost.in"));
}

}  // namespace
