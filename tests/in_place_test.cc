// What stands in place of each file of a run: pipes, devices and directories
// where files belong, links where the list or the host's files belong, and
// files that cannot be opened. Each decides whether the run goes on, and what
// it may touch. (Names of the list that spell msgpick's own files another way
// are refusals: list_check_test.cc.)
#include <sys/stat.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "strace_support.h"
#include "test_support.h"

namespace {

const std::string kSaleLine = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n";
const std::string kMarked = "*" + kSaleLine.substr(1);

using HostileStation = InTempDir;

#ifndef _WIN32
class HostileStationTraced : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    if (!strace_works()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  }

  // A run of `program` that makes the first call of `syscall` naming `name`
  // fail with `error` ("unlink|unlinkat": whichever of them the run makes).
  // Which call that is, a traced run in a copy of the station says (strace's
  // -P matches no relative name).
  RunOptions failing_first(const std::string& syscalls, const std::string& name,
                           const std::string& error, const std::string& program = "") {
    std::istringstream names(syscalls);
    for (std::string syscall; std::getline(names, syscall, '|');) {
      const int found = first_call_naming(syscall, name, program);
      if (found == 0) continue;
      RunOptions failing = under_strace(
          {syscall, {syscall + ":error=" + error + ":when=" + std::to_string(found)}, "", ""});
      failing.program = program;
      return failing;
    }
    ADD_FAILURE() << "no " << syscalls << " of " << name;
    return RunOptions();
  }

  int first_call_naming(const std::string& syscall, const std::string& name,
                        const std::string& program) {
    const std::string copy = "../traced-" + std::to_string(::getpid());
    std::filesystem::remove_all(copy);
    std::filesystem::copy(".", copy, std::filesystem::copy_options::recursive);
    RunOptions traced = under_strace({syscall, {}, "", dir_ + "/trace.log"});
    traced.program = program;
    run_program({"rules.rul", "list.lst"}, copy, traced);
    std::filesystem::remove_all(copy);
    const std::vector<TracedCall> calls = calls_named(calls_seen(dir_ + "/trace.log"), syscall);
    std::filesystem::remove("trace.log");
    for (const TracedCall& call : calls) {
      if (entry_has(call, {"\"" + name + "\""})) return call.number;
    }
    return 0;
  }
};
#else
using HostileStationTraced = InTempDir;
#endif

constexpr const char* kStrace = "strace fails Linux system calls, and only those";

TEST_F(HostileStationTraced, NeverTouchesItsOwnFilesWhenTheDirectoriesCannotBeLookedUp) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  // Each look-up of a directory that decides whether the list is one of
  // msgpick's own files, made to fail in turn: the run stops, and the file
  // stays as it was.
  ASSERT_EQ(0, make_symlink(".", "here"));
  write_file("rules.rul", "SALE * * *\n");
  for (const char* own : {"msgpick.ba0", "msgpick.tmp"}) {
    const std::string list = std::string("here/") + own;
    SCOPED_TRACE(list);
    std::filesystem::remove("msgpick.ba0");
    std::filesystem::remove("msgpick.tmp");
    write_file(own, kSaleLine);
    const Injection traced{"openat", {}, "", dir_ + "/trace.log"};
    ASSERT_EQ(255, run_program({"rules.rul", list}, ".", under_strace(traced)).status);
    std::vector<int> lookups;
    for (const TracedCall& call : calls_seen(traced.log)) {
      if (entry_has(call, {"O_PATH"})) lookups.push_back(call.number);
    }
    ASSERT_FALSE(lookups.empty());
    for (const int call : lookups) {
      SCOPED_TRACE("look-up " + std::to_string(call));
      std::filesystem::remove("tsthost.in");
      const RunOptions failing =
          under_strace({"openat", {"openat:error=EACCES:when=" + std::to_string(call)}, "", ""});
      EXPECT_EQ(255, run_program({"rules.rul", list}, ".", failing).status);
      EXPECT_EQ(kSaleLine, read_file(own));
      EXPECT_EQ(own == std::string("msgpick.tmp"), path_exists("msgpick.tmp"));
      EXPECT_EQ(own == std::string("msgpick.ba0"), path_exists("msgpick.ba0"));
      EXPECT_TRUE(path_exists("tsthost.in"));
    }
  }
#endif
}

// The copy looks once more, once the list is open, whether it is
// msgpick.tmp: where that look fails, the run stops before msgpick.tmp is
// made, saying so, and refuses nothing. A list named msgpick.tmp in another
// directory is looked at so.
TEST_F(HostileStationTraced, StopsWhenTheCopyCannotTellWhetherTheListIsItsOwn) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  ASSERT_EQ(0, make_directory("sub"));
  write_file("rules.rul", "SALE * * *\n");
  write_file("sub/msgpick.tmp", kSaleLine);
  write_file("msgpick.ba0", "old backup");
  write_file("tsthost.cfg", "ax my QA1SYS\r\n");  // a station directory: no warning
  const Injection traced{"openat", {}, "", dir_ + "/trace.log"};
  ASSERT_EQ(0, run_program({"rules.rul", "sub/msgpick.tmp"}, ".", under_strace(traced)).status);
  // The copy's look: the first look-up of a directory once the station's
  // lock is taken.
  int lookup = 0;
  bool locked = false;
  for (const TracedCall& call : calls_seen(traced.log)) {
    if (entry_has(call, {"msgpick.lck"})) locked = true;
    if (locked && entry_has(call, {"O_PATH"})) {
      lookup = call.number;
      break;
    }
  }
  ASSERT_GT(lookup, 0);
  write_file("sub/msgpick.tmp", kSaleLine);
  write_file("msgpick.ba0", "old backup");
  const RunOutcome outcome = run_program(
      {"rules.rul", "sub/msgpick.tmp"}, ".",
      under_strace({"openat", {"openat:error=EACCES:when=" + std::to_string(lookup)}, "", ""}));
  EXPECT_EQ(255, outcome.status);
  EXPECT_EQ(
      "msgpick: cannot tell whether sub/msgpick.tmp is msgpick.tmp: Permission denied; it is left "
      "as it was\n",
      outcome.errors);
  EXPECT_TRUE(files_are({{"sub/msgpick.tmp", kSaleLine},
                         {"msgpick.ba0", "old backup"},
                         {"msgpick.tmp", kAbsent},
                         {"tsthost.in", notice("sub/msgpick.tmp", "QA1SYS")}}));
#endif
}

TEST_F(HostileStationTraced, EachFileOfTheRunThatCannotBeOpened) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  // Root opens any file, so strace refuses the first open of each in turn.
  struct Unreadable {
    const char* name;
    bool notice_run;  // the file is opened only for a notice (no rule file then)
    int status;
    std::string list;        // afterwards
    std::string host_input;  // afterwards, or kAbsent
  };
  const Unreadable cases[] = {
      {"list.lst", false, 0, kSaleLine, notice("list.lst", "QA1SYS")},
      {"rules.rul", false, 0, kSaleLine, notice("rules.rul", "QA1SYS")},
      {"msgpick.rej", false, 255, kSaleLine, notice("msgpick.rej", "QA1SYS")},
      {"tsthost.cfg", true, 0, kSaleLine, notice("rules.rul", "SYSOP")},
      {"tsthost.in", true, 0, kSaleLine, kAbsent},
  };
  for (const Unreadable& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"rules.rul", "tsthost.in", "msgpick.tmp", "msgpick.ba0"}) {
      std::filesystem::remove(name);
    }
    if (!c.notice_run) write_file("rules.rul", "SALE * * *\r\n");
    write_file("list.lst", kSaleLine);
    write_file("msgpick.rej", "SALE QZ9ZZ * *\r\n");
    write_file("tsthost.cfg", "ax my QA1SYS\r\n");
    const RunOptions refused = failing_first("openat", c.name, "EACCES");
    EXPECT_EQ(c.status, run_program({"rules.rul", "list.lst"}, ".", refused).status);
    EXPECT_TRUE(
        files_are({{"list.lst", c.list}, {"msgpick.tmp", kAbsent}, {"tsthost.in", c.host_input}}));
  }
  // The first open of the list is the look at its lines before anything is
  // made: msgpick-explain foretells what msgpick then says.
  std::filesystem::remove("tsthost.in");
  write_file("rules.rul", "SALE * * *\r\n");
  const RunOutcome run =
      run_program({"rules.rul", "list.lst"}, ".", failing_first("openat", "list.lst", "EACCES"));
  EXPECT_EQ("msgpick: cannot open list.lst: Permission denied\n", run.errors);
  const RunOutcome report =
      run_program({"rules.rul", "list.lst"}, ".",
                  failing_first("openat", "list.lst", "EACCES", EXPLAIN_BINARY));
  EXPECT_EQ(1, report.status);
  EXPECT_EQ("msgpick-explain: list.lst: Permission denied\n", report.errors);
#endif
}

TEST_F(HostileStationTraced, StopsWhenAStaleCopyThatIsASecondNameOfTheListStays) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kSaleLine);
  ASSERT_EQ(0, make_hard_link("list.lst", "msgpick.tmp"));
  const RunOptions stays = failing_first("unlink|unlinkat", "msgpick.tmp", "EPERM");
  EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", stays).status);
  EXPECT_EQ(kSaleLine, read_file("list.lst"));
  EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
#endif
}

TEST_F(HostileStationTraced, ARejectListThatIsThereButCannotBeOpenedStopsTheRun) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kSaleLine);
  write_file("msgpick.rej", "SALE * * *\n");
  write_file("msgpick.ba0", "old backup");
  const RunOptions denied = failing_first("openat", "msgpick.rej", "EACCES");
  EXPECT_EQ(255, run_program({"rules.rul", "list.lst"}, ".", denied).status);
  EXPECT_EQ(kSaleLine, read_file("list.lst"));
  EXPECT_EQ("old backup", read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ(notice("msgpick.rej"), read_file("tsthost.in"));

  // msgpick-explain names it and why, in place of "not found"; and so it does
  // for one that fails part-way.
  RunOptions explain = failing_first("openat", "msgpick.rej", "EACCES", EXPLAIN_BINARY);
  RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", explain);
  EXPECT_EQ(1, outcome.status);
  EXPECT_EQ("msgpick-explain: msgpick.rej: Permission denied\n", outcome.errors);
  explain.wrapper = under_strace({"read", {"read:error=EIO"}, dir_ + "/msgpick.rej", ""}).wrapper;
  outcome = run_program({"rules.rul", "list.lst"}, ".", explain);
  EXPECT_EQ(1, outcome.status);
  EXPECT_EQ("msgpick-explain: msgpick.rej: Input/output error\n", outcome.errors);
#endif
}

TEST_F(HostileStationTraced, SyncsBothDirectoriesAfterReplacingAListElsewhere) {
  SKIP_ON_WINDOWS(kStrace);
#ifndef _WIN32
  ASSERT_EQ(0, make_directory("host"));
  write_file("rules.rul", "SALE * * *\n");
  write_file("host/list.lst", kSaleLine);
  const Injection traced{"fsync,renameat2", {}, "", dir_ + "/trace.log"};
  RunOptions copying = under_strace(traced);
  copying.program = COPYING_BINARY;
  ASSERT_EQ(0, run_program({"rules.rul", "host/list.lst"}, ".", copying).status);
  const std::string here = real_path(".");
  bool placed = false;
  bool here_synced = false;
  bool host_synced = false;
  for (const TracedCall& call : calls_seen(traced.log)) {
    placed = placed || call.name == "renameat2";
    if (!placed || call.name != "fsync") continue;
    here_synced = here_synced || entry_has(call, {"<" + here + ">"});
    host_synced = host_synced || entry_has(call, {"<" + here + "/host>"});
  }
  EXPECT_TRUE(placed);
  EXPECT_TRUE(here_synced) << "the working directory, which holds the backup";
  EXPECT_TRUE(host_synced) << "the list's own directory";
#endif
}

TEST_F(HostileStation, NeverWaitsOnAPipeOrADevice) {
  SKIP_ON_WINDOWS("no FIFOs nor devices to make");
#ifndef _WIN32
  write_file("list.lst", kSaleLine);
  ASSERT_EQ(0, mkfifo("rules.fifo", 0600));
  // A rule pipe that nobody writes reads as empty: no rules, the list copied.
  EXPECT_EQ(0, run_program({"rules.fifo", "list.lst"}).status);
  EXPECT_EQ(kSaleLine, read_file("list.lst"));
  EXPECT_EQ(kSaleLine, read_file("msgpick.ba0"));
  RunOptions explain;
  explain.program = EXPLAIN_BINARY;
  EXPECT_EQ(0, run_program({"rules.fifo", "list.lst"}, ".", explain).status);
  // A device is no rule file.
  EXPECT_EQ(0, run_program({"/dev/zero", "list.lst"}).status);
  EXPECT_EQ(notice("/dev/zero"), read_file("tsthost.in"));
  EXPECT_EQ(1, run_program({"/dev/zero", "list.lst"}, ".", explain).status);

  // The host's configuration is read only from a regular file.
  ASSERT_EQ(0, mkfifo("tsthost.cfg", 0600));
  std::filesystem::remove("tsthost.in");
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_EQ(notice("missing.rul"), read_file("tsthost.in"));
  std::filesystem::remove("tsthost.cfg");
  ASSERT_EQ(0, make_symlink("/dev/zero", "tsthost.cfg"));
  std::filesystem::remove("tsthost.in");
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_EQ(notice("missing.rul"), read_file("tsthost.in"));

  // A host input pipe that nobody reads: the notice is lost, the run ends.
  std::filesystem::remove("tsthost.in");
  ASSERT_EQ(0, mkfifo("tsthost.in", 0600));
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
#endif
}

TEST_F(HostileStation, ReadsRulesFromAPipeWithAWriter) {
  SKIP_ON_WINDOWS("no bash process substitution");
  write_file("list.lst", kSaleLine);
  // As `msgpick <(make-rules) LIST` gives them; the program is the last word but two.
  RunOptions piped;
  piped.wrapper = {"bash", "-c",
                   "args=(\"$@\"); n=${#args[@]}; "
                   "exec \"${args[@]:0:n-2}\" <(printf 'SALE * * *\\n') \"${args[n-1]}\"",
                   "bash"};
  EXPECT_EQ(0, run_program({"rules", "list.lst"}, ".", piped).status);
  EXPECT_EQ(kMarked, read_file("list.lst"));
}

TEST_F(HostileStation, ReadsRulesFromAPipeWhoseWriterWritesLate) {
  SKIP_ON_WINDOWS("no FIFOs to make");
#ifndef _WIN32
  // The writer has the pipe open before msgpick opens it, and writes only
  // later: msgpick waits for the rules, and never takes the pipe as empty.
  write_file("list.lst", kSaleLine);
  ASSERT_EQ(0, mkfifo("rules.fifo", 0600));
  // A FIFO opened for both never waits; not inherited, or msgpick would hold a writer.
  const int writer = open("rules.fifo", O_RDWR | O_CLOEXEC);
  ASSERT_LE(0, writer);
  const int run = start_program({"rules.fifo", "list.lst"});
  ASSERT_GT(run, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string rules = "SALE * * *\n";
  ASSERT_EQ(ssize_t(rules.size()), write(writer, rules.data(), rules.size()));
  close(writer);
  EXPECT_EQ(0, wait_program(run));
  EXPECT_EQ(kMarked, read_file("list.lst"));
#endif
}

TEST_F(HostileStation, NeverAppendsThroughALinkInPlaceOfTheHostInput) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  write_file("elsewhere", "keep\r\n");
  ASSERT_EQ(0, make_symlink(dir_ + "/elsewhere", "tsthost.in"));
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_EQ("keep\r\n", read_file("elsewhere"));
  std::filesystem::remove("tsthost.in");
  ASSERT_EQ(0, make_symlink(dir_ + "/made-elsewhere", "tsthost.in"));
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_FALSE(path_exists("made-elsewhere"));
}

}  // namespace

// Msgpick's own files and the file system in the way, for a list as a Unix
// editor writes it.
namespace {

const std::string kUnixSaleLine = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\n";

using Station = InTempDir;

TEST_F(Station, LeavesTheListAsItWasWhenTheBackupCannotBeRemoved) {
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kUnixSaleLine);
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  write_file("msgpick.ba0/keep", "x");
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"});
  EXPECT_EQ(255, outcome.status);
  EXPECT_EQ(kUnixSaleLine, read_file("list.lst"));
  EXPECT_EQ(dos("*" + kUnixSaleLine.substr(1)), read_file("msgpick.tmp"));
  EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
  EXPECT_FALSE(path_exists("tsthost.in"));
}

TEST_F(Station, RefusesAListOnAnotherFileSystemBeforeThePass) {
  SKIP_ON_WINDOWS("no second file system to be found");
  struct stat here;
  struct stat there;
  ASSERT_EQ(0, stat(".", &here));
  if (stat("/dev/shm", &there) != 0 || there.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string other = make_temp_directory("msgpick-list", "/dev/shm");
  ASSERT_FALSE(other.empty());
  const std::string list = std::string(other) + "/list.lst";
  write_file("rules.rul", "SALE * * *\n");
  write_file(list, kUnixSaleLine);
  write_file("msgpick.ba0", "old backup");
  // Refused before the pass, since the replacement could only fail.
  RunOptions explain;
  explain.program = EXPLAIN_BINARY;
  const std::string far = list +
                          " lies on another file system than the working directory (or another "
                          "mount of it), where the new list and the backup are made";
  const RunOutcome predicted = run_program({"rules.rul", list}, ".", explain);
  EXPECT_EQ(2, predicted.status);
  EXPECT_EQ("msgpick-explain: " + far +
                "; msgpick would leave every file as it is; run in the list's directory\n",
            predicted.errors);
  const RunOutcome outcome = run_program({"rules.rul", list});
  EXPECT_EQ(255, outcome.status);
  EXPECT_EQ("msgpick: " + far + "; it is left as it was; run in the list's directory\n",
            outcome.errors);
  EXPECT_EQ(kUnixSaleLine, read_file(list));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ("old backup", read_file("msgpick.ba0"));
  EXPECT_EQ(refusal_notice(list, far + "; it is left as it was; run in the list's directory"),
            read_file("tsthost.in"));
  std::filesystem::remove_all(other);
}

// A station on an overlay whose layers lie on file systems of their own (a
// read-only root with its changes kept elsewhere, a live system's
// persistence): each file reports its layer's device, every directory the
// overlay's, and names move freely within the overlay. Here the lower layer
// is a tmpfs and the upper one a directory of the test's, where what the run
// wrote outlives the mount.
TEST_F(Station, RunsOnAnOverlayWhoseLayersLieOnOtherFileSystems) {
  SKIP_ON_WINDOWS("no overlay file system");
  if (!is_root()) GTEST_SKIP() << "mounting needs root";
  for (const char* dir : {"seed", "lower", "upper", "work", "merged"}) {
    ASSERT_EQ(0, make_directory(dir));
  }
  write_file("seed/rules.rul", "SALE * * *\n");
  write_file("seed/list.lst", kUnixSaleLine);
  write_file("seed/msgpick.ba0", "old backup");
  // Runs its arguments in the overlay, in a mount namespace of their own.
  write_file("overlay.sh",
             "set -e\n"
             "mount -t tmpfs none lower\n"
             "cp seed/* lower/\n"
             "mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged\n"
             "cd merged\n"
             "exec \"$@\"\n");
  const std::string files_apart =
      "unshare -m sh overlay.sh sh -c '[ \"$(stat -c %d list.lst)\" != \"$(stat -c %d .)\" ]' "
      "> /dev/null 2>&1";
  if (std::system(files_apart.c_str()) != 0) {
    GTEST_SKIP() << "no overlay to be mounted here whose files report their layers' devices";
  }
  RunOptions in_overlay;
  in_overlay.wrapper = {"unshare", "-m", "sh", "overlay.sh"};
  RunOptions explain = in_overlay;
  explain.program = EXPLAIN_BINARY;
  const RunOutcome predicted = run_program({"rules.rul", "list.lst"}, ".", explain);
  EXPECT_EQ(0, predicted.status);
  EXPECT_EQ("", predicted.errors);
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", in_overlay);
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("", outcome.errors);
  EXPECT_TRUE(files_are({{"upper/list.lst", dos("*" + kUnixSaleLine.substr(1))},
                         {"upper/msgpick.ba0", kUnixSaleLine},
                         {"upper/msgpick.tmp", kAbsent},
                         {"upper/tsthost.in", kAbsent}}));
}

}  // namespace

// The host's files and the list given through links or as directories.
namespace {

TEST_F(InTempDir, RefusesAListNamedThroughASymbolicLink) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  ASSERT_EQ(0, make_directory("host"));
  write_file("rules.rul", "SALE * * *\r\n");
  write_file("real.lst", kSaleLine);
  write_file("host/real.lst", kSaleLine + kSaleLine);
  ASSERT_EQ(0, make_symlink("real.lst", "beside.lst"));
  ASSERT_EQ(0, make_symlink(dir_ + "/host/real.lst", "elsewhere.lst"));
  for (const char* link : {"beside.lst", "elsewhere.lst"}) {
    EXPECT_EQ(0, run_program({"rules.rul", link}).status) << link;
  }
  EXPECT_TRUE(files_are({{"tsthost.in", notice("beside.lst") + notice("elsewhere.lst")},
                         {"real.lst", kSaleLine},
                         {"host/real.lst", kSaleLine + kSaleLine},
                         {"msgpick.tmp", kAbsent},
                         {"msgpick.ba0", kAbsent}}));
  EXPECT_EQ(dir_ + "/host/real.lst", std::filesystem::read_symlink("elsewhere.lst").string());
  EXPECT_EQ("real.lst", std::filesystem::read_symlink("beside.lst").string());
  // A link among the directories of the path is fine.
  ASSERT_EQ(0, make_symlink("host", "linked-host"));
  EXPECT_EQ(0, run_program({"rules.rul", "linked-host/real.lst"}).status);
  EXPECT_EQ(kMarked + kMarked, read_file("host/real.lst"));
}

TEST_F(InTempDir, DirectoriesInPlaceOfTheConfigOrRejectListCountAsMissing) {
  write_file("rules.rul", "SALE * * *\r\n");
  write_file("list.lst", kSaleLine);
  ASSERT_EQ(0, make_directory("msgpick.rej"));  // it would hold the exception
  write_file("msgpick.rej/keep", "");
  ASSERT_EQ(0, make_directory("tsthost.cfg"));
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  EXPECT_EQ(kMarked, read_file("list.lst"));
  EXPECT_EQ(0, run_program({"missing.rul", "list.lst"}).status);
  EXPECT_EQ(notice("missing.rul"), read_file("tsthost.in"));
}

}  // namespace

// One table: each of the run's files, and what may stand in its place.
namespace {

struct StandIn {
  const char* file;      // the run's file
  const char* stand_in;  // what stands in its place
  std::vector<std::string> args;
  std::function<void()> make;  // puts it there, in a station of the usual files
  int status;
  bool marked;                 // the list holds the marked copy; else it is as it was
  std::string host_input;      // what tsthost.in holds afterwards, or kAbsent
  std::function<void()> also;  // what else must hold, or nullptr
};

#ifndef _WIN32
void fifo(const char* name) { ASSERT_EQ(0, mkfifo(name, 0600)); }
#endif
void link_to(const std::string& target, const char* name) {
  std::filesystem::remove(name);
  ASSERT_EQ(0, make_symlink(target, name));
}

TEST_F(HostileStation, EachFileOfTheRunMeetsWhatStandsInItsPlace) {
  SKIP_ON_WINDOWS("pipes, devices and symbolic links stand in nowhere the tests may make them");
#ifndef _WIN32
  const std::string rules = "SALE * * *\r\n";
  const std::string backup = "old backup\r\n";
  const auto told = [](const std::string& path, const std::string& callsign = "QA1SYS") {
    return notice(path, callsign);
  };
  const std::vector<std::string> run = {"rules.rul", "list.lst"};
  const std::vector<std::string> notice_run = {"missing.rul", "list.lst"};
  const auto untouched = [](const char* name, const std::string& bytes) {
    return [name, bytes] { EXPECT_EQ(bytes, read_file(name)) << name; };
  };
  const StandIn cases[] = {
      // The list: anything but a regular file of its own is one it cannot open.
      {"the list", "nothing", {"rules.rul", "missing.lst"}, [] {}, 0, false, told("missing.lst")},
      {"the list",
       "a directory",
       {"rules.rul", "dir.lst"},
       [] { ASSERT_EQ(0, make_directory("dir.lst")); },
       0,
       false,
       told("dir.lst")},
      {"the list",
       "a FIFO",
       {"rules.rul", "fifo.lst"},
       [] { fifo("fifo.lst"); },
       0,
       false,
       told("fifo.lst")},
      {"the list", "a device", {"rules.rul", "/dev/null"}, [] {}, 0, false, told("/dev/null")},
      {"the list",
       "a symbolic link",
       {"rules.rul", "link.lst"},
       [] { link_to("list.lst", "link.lst"); },
       0,
       false,
       told("link.lst")},
      {"the list",
       "msgpick's own file, spelt another way",
       {"rules.rul", "./msgpick.ba0"},
       [] {},
       255,
       false,
       refusal_notice("msgpick.ba0",
                      "./msgpick.ba0 is msgpick's own msgpick.ba0; it is left as it was", "QA1SYS"),
       untouched("msgpick.ba0", backup)},
      // The rule file: a regular file or a pipe, followed through links.
      {"the rule file",
       "nothing",
       {"missing.rul", "list.lst"},
       [] {},
       0,
       false,
       told("missing.rul")},
      {"the rule file",
       "a directory",
       {"dir.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_directory("dir.rul")); },
       0,
       false,
       told("dir.rul")},
      {"the rule file",
       "a FIFO nobody writes: no rules",
       {"fifo.rul", "list.lst"},
       [] { fifo("fifo.rul"); },
       0,
       false,
       kAbsent,
       untouched("msgpick.ba0", kSaleLine)},
      {"the rule file", "a device", {"/dev/null", "list.lst"}, [] {}, 0, false, told("/dev/null")},
      {"the rule file",
       "a symbolic link to rules",
       {"link.rul", "list.lst"},
       [] { link_to("rules.rul", "link.rul"); },
       0,
       true,
       kAbsent},
      // The reject list: only a regular file holds exceptions.
      {"msgpick.rej", "nothing", run, [] { std::filesystem::remove("msgpick.rej"); }, 0, true,
       kAbsent},
      {"msgpick.rej", "a directory", run,
       [] {
         std::filesystem::remove("msgpick.rej");
         ASSERT_EQ(0, make_directory("msgpick.rej"));
       },
       0, true, kAbsent},
      {"msgpick.rej", "a FIFO", run,
       [] {
         std::filesystem::remove("msgpick.rej");
         fifo("msgpick.rej");
       },
       0, true, kAbsent},
      {"msgpick.rej", "a device", run, [] { link_to("/dev/zero", "msgpick.rej"); }, 0, true,
       kAbsent},
      {"msgpick.rej", "a symbolic link to exceptions", run,
       [] {
         write_file("real.rej", "SALE QB2BB * *\r\n");  // excepts the line
         link_to("real.rej", "msgpick.rej");
       },
       0, false, kAbsent},
      // There, but what it excepts cannot be known: the run stops.
      {"msgpick.rej", "a loop of symbolic links", run,
       [] { link_to("msgpick.rej", "msgpick.rej"); }, 255, false, told("msgpick.rej"),
       untouched("msgpick.ba0", backup)},
      // The host's configuration: only a regular file names the sysop.
      {"tsthost.cfg", "nothing", notice_run, [] { std::filesystem::remove("tsthost.cfg"); }, 0,
       false, told("missing.rul", "SYSOP")},
      {"tsthost.cfg", "a directory", notice_run,
       [] {
         std::filesystem::remove("tsthost.cfg");
         ASSERT_EQ(0, make_directory("tsthost.cfg"));
       },
       0, false, told("missing.rul", "SYSOP")},
      {"tsthost.cfg", "a FIFO", notice_run,
       [] {
         std::filesystem::remove("tsthost.cfg");
         fifo("tsthost.cfg");
       },
       0, false, told("missing.rul", "SYSOP")},
      {"tsthost.cfg", "a device", notice_run, [] { link_to("/dev/zero", "tsthost.cfg"); }, 0, false,
       told("missing.rul", "SYSOP")},
      {"tsthost.cfg", "a symbolic link to a configuration", notice_run,
       [] {
         write_file("real.cfg", "ax my QB2SYS\r\n");
         link_to("real.cfg", "tsthost.cfg");
       },
       0, false, told("missing.rul", "QB2SYS")},
      // The host's input: a regular file or a pipe someone reads, never a link.
      {"tsthost.in", "nothing: made", notice_run, [] {}, 0, false, told("missing.rul")},
      {"tsthost.in", "a directory", notice_run, [] { ASSERT_EQ(0, make_directory("tsthost.in")); },
       0, false, kAbsent, [] { EXPECT_TRUE(std::filesystem::is_directory("tsthost.in")); }},
      {"tsthost.in", "a FIFO nobody reads", notice_run, [] { fifo("tsthost.in"); }, 0, false,
       kAbsent, [] { EXPECT_TRUE(std::filesystem::is_fifo("tsthost.in")); }},
      {"tsthost.in", "a symbolic link", notice_run,
       [] {
         write_file("real.in", "host\r\n");
         link_to("real.in", "tsthost.in");
       },
       0, false, kAbsent, untouched("real.in", "host\r\n")},
      // msgpick.tmp: whatever stands there is removed first, never written through.
      {"msgpick.tmp", "a directory", run,
       [] {
         ASSERT_EQ(0, make_directory("msgpick.tmp"));
         write_file("msgpick.tmp/keep", "x");
       },
       255, false, told("msgpick.tmp"), untouched("msgpick.tmp/keep", "x")},
      {"msgpick.tmp", "a FIFO", run, [] { fifo("msgpick.tmp"); }, 0, true, kAbsent},
      {"msgpick.tmp", "a symbolic link", run,
       [] {
         write_file("elsewhere.txt", "keep\r\n");
         link_to("elsewhere.txt", "msgpick.tmp");
       },
       0, true, kAbsent, untouched("elsewhere.txt", "keep\r\n")},
      // msgpick.ba0: replaced in one step at the end, never written through.
      {"msgpick.ba0", "nothing", run, [] { std::filesystem::remove("msgpick.ba0"); }, 0, true,
       kAbsent, untouched("msgpick.ba0", kSaleLine)},
      {"msgpick.ba0", "a directory", run,
       [] {
         std::filesystem::remove("msgpick.ba0");
         ASSERT_EQ(0, make_directory("msgpick.ba0"));
         write_file("msgpick.ba0/keep", "x");
       },
       255, false, told("msgpick.ba0"),
       [] {
         EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
         EXPECT_FALSE(path_exists("msgpick.tmp"));
       }},
      {"msgpick.ba0", "a FIFO", run,
       [] {
         std::filesystem::remove("msgpick.ba0");
         fifo("msgpick.ba0");
       },
       0, true, kAbsent, untouched("msgpick.ba0", kSaleLine)},
      {"msgpick.ba0", "a symbolic link", run,
       [] {
         write_file("elsewhere.txt", "keep\r\n");
         link_to("elsewhere.txt", "msgpick.ba0");
       },
       0, true, kAbsent, untouched("elsewhere.txt", "keep\r\n")},
  };
  int row = 0;
  for (const StandIn& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " in place of which stands " + c.stand_in);
    const std::string station = "stand-in-" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", rules);
    write_file("list.lst", kSaleLine);
    write_file("msgpick.ba0", backup);
    write_file("msgpick.rej", "SALE QZ9ZZ * *\r\n");  // excepts nothing here
    write_file("tsthost.cfg", "ax my QA1SYS\r\n");
    c.make();
    EXPECT_EQ(c.status, run_program(c.args).status);
    EXPECT_EQ(c.marked ? kMarked : kSaleLine, read_file("list.lst"));
    if (c.host_input == kAbsent) {
      EXPECT_FALSE(std::filesystem::is_regular_file("tsthost.in") &&
                   !std::filesystem::is_symlink("tsthost.in"))
          << read_file("tsthost.in");
    } else {
      EXPECT_EQ(c.host_input, read_file("tsthost.in"));
    }
    if (c.also) c.also();
    std::filesystem::current_path(dir_);
  }
#endif
}

}  // namespace
