// The replacement of the list, step by step: in-process, with the host acting
// by name at every step of it, and with each step's call made to fail or be
// missing. The verdicts are the names and what they hold afterwards.
#include "run/replace_list.h"

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run/interrupted_run.h"
#include "run/run_control.h"
#include "test_support.h"
#include "text/byte_sum.h"

namespace {

const std::string kSale = "SALE * * *\r\n";

// Whether the system exchanges two names in one step: Windows has no such call.
#ifdef _WIN32
constexpr bool kExchanges = false;
#else
constexpr bool kExchanges = true;
#endif

std::string sale(int n) {
  return list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig " + std::to_string(n)) + "\r\n";
}
std::string other(int n) {
  return list_line(' ', "ALL", "QX0BBS", "QD4DD", "net " + std::to_string(n)) + "\r\n";
}
std::string host_list(int from, int count) {
  std::string list;
  for (int i = from; i < from + count; ++i) list += i % 2 == 0 ? sale(i) : other(i);
  return list;
}

// The lines of a list, each without its first character (where the marks
// go), in sorted order: two lists hold the same messages once each exactly
// when these agree.
std::vector<std::string> messages(const std::string& list) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\n', start);
    end = end == std::string::npos ? list.size() : end + 1;
    lines.push_back(list.substr(start + 1, end - start - 1));
    start = end;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What `run_msgpick` and `replace_list` are told of each step, acted on by
// the test: a step made to fail or to be missing, and what the host does
// before and after a step.
struct Script {
  std::set<ReplaceStep> failing;
  std::map<ReplaceStep, int> failing_times;  // fails only so many times
  std::set<ReplaceStep> missing;
  std::function<void(ReplaceStep)> before;
  std::function<void(ReplaceStep)> after;
  std::vector<ReplaceStep> taken;
};

StepVerdict script_before(void* context, ReplaceStep step) {
  Script* script = static_cast<Script*>(context);
  // These are runs of the copy and the replacement: never marked in place.
  if (step == ReplaceStep::kMarkInPlace) return StepVerdict::kRefused;
  script->taken.push_back(step);
  if (script->before) script->before(step);
  if (script->failing.count(step) != 0) return StepVerdict::kFail;
  const auto times = script->failing_times.find(step);
  if (times != script->failing_times.end() && times->second > 0) {
    --times->second;
    return StepVerdict::kFail;
  }
  if (script->missing.count(step) != 0) return StepVerdict::kRefused;
  return StepVerdict::kGo;
}

void script_after(void* context, ReplaceStep step) {
  Script* script = static_cast<Script*>(context);
  if (script->after) script->after(step);
}

ReplaceHooks hooks_of(Script* script) { return ReplaceHooks{script_before, script_after, script}; }

// A file as msgpick would have seen it: its identity and the sum of its bytes.
FileSeen seen_now(const std::string& path) {
  FileSeen seen{};
  EXPECT_TRUE(identify_path(path.c_str(), &seen.identity)) << path;
  const std::string bytes = read_file(path);
  ByteSum sum;
  start_sum(&sum);
  add_to_sum(&sum, bytes.data(), bytes.size());
  seen.sum = sum_value(sum);
  return seen;
}

// Rewrites a file in place with `bytes`, its modification time a second
// later than before, so that the rewrite shows even within one step of the
// clock.
void rewrite_later(const std::string& path, const std::string& bytes) {
  const auto before = std::filesystem::last_write_time(path);
  write_file(path, bytes);
  std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
}

// The host puts a new list in place of `path`, as hosts do: written apart,
// then renamed over it. False where the system replaces no file that is
// open (Windows, while msgpick holds the list): the host could not.
bool rename_over(const std::string& path, const std::string& bytes) {
  write_file("fresh.lst", bytes);
  std::error_code failed;
  std::filesystem::rename("fresh.lst", path, failed);
  std::filesystem::remove("fresh.lst");
  return !failed;
}

// Another file takes `path`, made whole beside it and renamed over it: it
// never gets the number of the file it replaces.
void put_in_place(const std::string& path, const std::string& bytes) {
  write_file("another.tmp", bytes);
  std::filesystem::rename("another.tmp", path);
}

const std::string kOld = host_list(0, 6);
const std::string kPrevious = "old backup\r\n";
const std::string kMissing = "(missing)";

std::string contents(const std::string& path) {
  return path_exists(path) ? read_file(path) : kMissing;
}

class ReplaceList : public InTempDir {
 protected:
  // A station at the moment the copy is complete: the list as read, open;
  // the copy in msgpick.tmp; the backup of the run before.
  ReplaceOutcome replace(Script* script, bool backup_undeletable, const std::string& copy,
                         const std::string& list_path = "list.lst") {
    write_file(list_path, kOld);
    write_file("msgpick.tmp", copy);
    if (backup_undeletable) {
      EXPECT_EQ(0, make_directory("msgpick.ba0"));
      write_file("msgpick.ba0/keep", "x");
    } else {
      write_file("msgpick.ba0", kPrevious);
    }
    HeldFile list{open_regular_for_reading(list_path.c_str()), seen_now(list_path), FileTime{}};
    HeldFile written{open_regular_for_reading("msgpick.tmp"), seen_now("msgpick.tmp"), FileTime{}};
    EXPECT_NE(kNoFile, list.handle.fd);
    EXPECT_NE(kNoFile, written.handle.fd);
    const ReplaceHooks hooks = hooks_of(script);
    const ReplaceOutcome outcome = replace_list(list_path.c_str(), &list, &written, &hooks);
    close_file(list.handle);
    close_file(written.handle);
    return outcome;
  }
};

const char* result_name(ReplaceResult result) {
  switch (result) {
    case ReplaceResult::kReplaced:
      return "replaced";
    case ReplaceResult::kFailed:
      return "failed";
    case ReplaceResult::kChanged:
      return "changed";
    case ReplaceResult::kStranded:
      return "stranded";
    case ReplaceResult::kBackupFailed:
      return "backup failed";
    case ReplaceResult::kManyNames:
      return "many names";
  }
  return "?";
}

// The texts of the table's rows: the copy the pass wrote, two lines the host
// appends, and the lists it writes in place of the list, shorter and longer.
const std::string kCopy = "*" + kOld.substr(1);
const std::string kLineA = other(100);
const std::string kLineB = other(101);
const std::string kShorter = host_list(0, 3);
const std::string kRewritten = host_list(20, 9);

// A host that acts when the run comes to `when`.
std::function<void(ReplaceStep)> at(ReplaceStep when, const std::function<void()>& act) {
  return [when, act](ReplaceStep step) {
    if (step == when) act();
  };
}

// A host that renames a shorter list over the list the first time the run
// comes to `when`.
std::function<void(ReplaceStep)> rename_over_once(ReplaceStep when) {
  return [when, renamed = false](ReplaceStep step) mutable {
    if (step != when || renamed) return;
    renamed = true;
    write_file("fresh.lst", kShorter);
    std::filesystem::rename("fresh.lst", "list.lst");
  };
}

// Where a row applies. Where the system cannot exchange two names (Windows),
// only the rows that never reach the exchange, or refuse it, apply. There,
// too, the name of a removed file stays taken while msgpick holds it open, so
// no other file can be put under the copy's name, nor can a host rename a file
// over the list while msgpick holds it.
enum Where {
  kAnywhere,
  kExchangeOnly,  // only where the system exchanges two names
};

// One row of the replacement's table, built by its named setters: the steps
// made to fail or to be missing, what the host does, and what the run
// answers and each name holds afterwards.
struct Row {
  explicit Row(const char* row_name) : name(row_name) {}
  Row& only_with_exchange() {
    where = kExchangeOnly;
    return *this;
  }
  Row& failing(std::set<ReplaceStep> steps) {
    failing_steps = std::move(steps);
    return *this;
  }
  // `step` fails only so many times.
  Row& failing_times(ReplaceStep step, int times) {
    failing_counts[step] = times;
    return *this;
  }
  Row& missing(std::set<ReplaceStep> steps) {
    missing_steps = std::move(steps);
    return *this;
  }
  // A directory holds the backup's name; its content is checked apart.
  Row& backup_undeletable() {
    undeletable = true;
    return *this;
  }
  // Acts before a step.
  Row& host(std::function<void(ReplaceStep)> act) {
    host_before = std::move(act);
    return *this;
  }
  // Acts once a step is done.
  Row& host_after(std::function<void(ReplaceStep)> act) {
    host_once_done = std::move(act);
    return *this;
  }
  Row& gives(ReplaceResult answer) {
    result = answer;
    return *this;
  }
  Row& list(std::string bytes) {
    list_after = std::move(bytes);
    return *this;
  }
  Row& temp(std::string bytes) {
    temp_after = std::move(bytes);
    return *this;
  }
  Row& backup(std::string bytes) {
    backup_after = std::move(bytes);
    return *this;
  }

  const char* name;
  Where where = kAnywhere;
  std::set<ReplaceStep> failing_steps;
  std::map<ReplaceStep, int> failing_counts;
  std::set<ReplaceStep> missing_steps;
  bool undeletable = false;
  std::function<void(ReplaceStep)> host_before;
  std::function<void(ReplaceStep)> host_once_done;
  ReplaceResult result = ReplaceResult::kReplaced;
  std::string list_after;  // what each name holds afterwards
  std::string temp_after;
  std::string backup_after;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The row's name as a test's, for --gtest_filter: its words joined by
// underscores.
std::string test_name_of(const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    if (*c == '\'') continue;
    if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

std::vector<Row> table_rows() {
  using S = ReplaceStep;
  const std::set<S> no_exchange = {S::kExchange};
  const std::set<S> no_links = {S::kExchange, S::kLinkBackup};
  const std::set<S> look_first = {S::kExchange, S::kLinkBackup, S::kRenameListToBackup,
                                  S::kRenameCopyToList, S::kRenameBackToList};
  return {
      Row("undisturbed").gives(ReplaceResult::kReplaced).list(kCopy).temp(kMissing).backup(kOld),
      Row("no exchange")
          .missing(no_exchange)
          .gives(ReplaceResult::kReplaced)
          .list(kCopy)
          .temp(kMissing)
          .backup(kOld),
      Row("no exchange, no links")
          .missing(no_links)
          .gives(ReplaceResult::kReplaced)
          .list(kCopy)
          .temp(kMissing)
          .backup(kOld),
      Row("a backup that cannot be deleted")
          .backup_undeletable()
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy),
      Row("the same, no exchange")
          .missing(no_exchange)
          .backup_undeletable()
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy),
      Row("the same, no links")
          .missing(no_links)
          .backup_undeletable()
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy),
      Row("the exchange refused")
          .failing({S::kExchange})
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy)
          .backup(kPrevious),
      Row("the final rename refused")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy)
          .backup(kPrevious),
      Row("the swap-back refused: the list renamed back")
          .only_with_exchange()
          .failing({S::kRenameOverBackup, S::kSwapBack})
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kMissing)
          .backup(kPrevious),
      Row("the swap-back and the rename back refused")
          .only_with_exchange()
          .failing({S::kRenameOverBackup, S::kSwapBack, S::kRestoreList})
          .gives(ReplaceResult::kStranded)
          .list(kCopy)
          .temp(kOld)
          .backup(kPrevious),
      Row("another file under msgpick.tmp")
          .only_with_exchange()
          .host(at(S::kCheckCopy,
                   [] {
                     std::filesystem::remove("msgpick.tmp");
                     write_file("msgpick.tmp", "another run's\r\n");
                   }))
          .gives(ReplaceResult::kChanged)
          .list(kOld)
          .temp("another run's\r\n")
          .backup(kPrevious),
      Row("an append just before the exchange")
          .only_with_exchange()
          .host(at(S::kExchange, [] { append_to("list.lst", kLineA); }))
          .gives(ReplaceResult::kChanged)
          .list(kOld + kLineA)
          .temp(kMissing)
          .backup(kPrevious),
      Row("an append to the copy, then the final rename refused")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .host(at(S::kRenameOverBackup, [] { append_to("list.lst", kLineB); }))
          .gives(ReplaceResult::kFailed)
          .list(kOld + kLineB)
          .temp(kMissing)
          .backup(kPrevious),
      // The copy the host wrote to keeps the list's name: the run is done,
      // and the backup is the list as it was when the copy took the name.
      Row("the copy rewritten in place, after an append to the list")
          .only_with_exchange()
          .host([](S step) {
            if (step == S::kExchange) append_to("list.lst", kLineA);
            if (step == S::kCheckExchanged) write_file("list.lst", kShorter);
          })
          .gives(ReplaceResult::kReplaced)
          .list(kShorter + kLineA)
          .temp(kMissing)
          .backup(kOld + kLineA),
      // Where that backup cannot be made, the list as it was stays as
      // msgpick.tmp, never removed.
      Row("a copy rewritten longer keeps the name when the run gives up")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .host(at(S::kRenameOverBackup, [] { write_file("list.lst", kRewritten); }))
          .gives(ReplaceResult::kBackupFailed)
          .list(kRewritten)
          .temp(kOld)
          .backup(kPrevious),
      Row("only an append is carried over, never the tail of a rewrite")
          .only_with_exchange()
          .host([](S step) {
            if (step == S::kExchange) write_file("list.lst", kRewritten);
            if (step == S::kCheckExchanged) append_to("list.lst", kLineB);
          })
          .gives(ReplaceResult::kReplaced)
          .list(kCopy + kLineB)
          .temp(kMissing)
          .backup(kRewritten),
      Row("the swap-back refused, after the copy gained a line")
          .only_with_exchange()
          .failing({S::kRenameOverBackup, S::kSwapBack})
          .host(at(S::kRenameOverBackup, [] { append_to("list.lst", kLineB); }))
          .gives(ReplaceResult::kStranded)
          .list(kCopy + kLineB)
          .temp(kOld)
          .backup(kPrevious),
      Row("the swap-back refused once")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .failing_times(S::kSwapBack, 1)
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy)
          .backup(kPrevious),
      Row("another file under msgpick.tmp before a removal")
          .only_with_exchange()
          .host([](S step) {
            if (step == S::kExchange) append_to("list.lst", kLineA);
            if (step == S::kRemoveOwnFile) {
              std::filesystem::remove("msgpick.tmp");
              write_file("msgpick.tmp", "another run's\r\n");
            }
          })
          .gives(ReplaceResult::kChanged)
          .list(kOld + kLineA)
          .temp("another run's\r\n")
          .backup(kPrevious),
      Row("a second name made between the check and the exchange")
          .only_with_exchange()
          .host(at(S::kCheckList, [] { ASSERT_EQ(0, make_hard_link("list.lst", "host.lst")); }))
          .gives(ReplaceResult::kManyNames)
          .list(kOld)
          .temp(kMissing)
          .backup(kPrevious),
      // Made in the instant before the exchange: the names go back, the copy
      // goes, and the next pass refuses the list.
      Row("a second name made in the instant before the exchange")
          .only_with_exchange()
          .host(at(S::kExchange, [] { ASSERT_EQ(0, make_hard_link("list.lst", "host.lst")); }))
          .gives(ReplaceResult::kChanged)
          .list(kOld)
          .temp(kMissing)
          .backup(kPrevious),
      Row("a rewrite of the copy of the same size, with the same bytes, is no append")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .host(at(S::kRenameOverBackup, [] { rewrite_later("list.lst", kCopy); }))
          .gives(ReplaceResult::kBackupFailed)
          .list(kCopy)
          .temp(kOld)
          .backup(kPrevious),
      Row("a rewrite of the copy of the same size, with other bytes, is no append")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .host(at(S::kRenameOverBackup, [] { rewrite_later("list.lst", "#" + kCopy.substr(1)); }))
          .gives(ReplaceResult::kBackupFailed)
          .list("#" + kCopy.substr(1))
          .temp(kOld)
          .backup(kPrevious),
      Row("another file under msgpick.tmp that begins as the copy is never carried")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .host([](S step) {
            if (step == S::kRenameOverBackup) append_to("list.lst", kLineB);
            if (step == S::kCarryGrowth) {
              std::filesystem::remove("msgpick.tmp");
              write_file("msgpick.tmp", kCopy + kLineB + kLineA);
            }
          })
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy + kLineB + kLineA)
          .backup(kPrevious),
      // The carry goes to the file that holds the list's name by then.
      Row("a list renamed over the list before the carry gets the lines once")
          .only_with_exchange()
          .host([rename = rename_over_once(S::kCarryGrowth)](S step) mutable {
            if (step == S::kExchange) append_to("list.lst", kLineA);
            if (step == S::kCheckExchanged) append_to("list.lst", kLineB);
            rename(step);
          })
          .gives(ReplaceResult::kReplaced)
          .list(kShorter + kLineA)
          .temp(kMissing)
          .backup(kOld + kLineA),
      Row("the same while settling a run that gives up")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .host([rename = rename_over_once(S::kCarryGrowth)](S step) mutable {
            if (step == S::kRenameOverBackup) append_to("list.lst", kLineB);
            rename(step);
          })
          .gives(ReplaceResult::kFailed)
          .list(kShorter + kLineB)
          .temp(kMissing)
          .backup(kPrevious),
      // Appended before the exchange and after it, then given up on: each
      // line once, in the list as it was.
      Row("lines appended around the exchange, then the backup refused")
          .only_with_exchange()
          .failing({S::kRenameOverBackup})
          .host([](S step) {
            if (step == S::kExchange) append_to("list.lst", kLineA);
            if (step == S::kCheckExchanged) append_to("list.lst", kLineB);
          })
          .gives(ReplaceResult::kFailed)
          .list(kOld + kLineA + kLineB)
          .temp(kMissing)
          .backup(kPrevious),
      Row("the swap-back into an empty name never replaces the host's new file")
          .only_with_exchange()
          .host([](S step) {
            if (step == S::kCheckExchanged) std::filesystem::remove("list.lst");
            if (step == S::kSwapBack && !path_exists("list.lst")) write_file("list.lst", kShorter);
          })
          .gives(ReplaceResult::kChanged)
          .list(kShorter)
          .temp(kMissing)
          .backup(kPrevious),
      Row("after failed swap-backs, another file under msgpick.tmp is never renamed back")
          .only_with_exchange()
          .failing({S::kRenameOverBackup, S::kSwapBack})
          .host(at(S::kRestoreList,
                   [] {
                     std::filesystem::remove("msgpick.tmp");
                     write_file("msgpick.tmp", "another run's\r\n");
                   }))
          .gives(ReplaceResult::kStranded)
          .list(kCopy)
          .temp("another run's\r\n")
          .backup(kPrevious),
      Row("no links: the list changed under the backup's name")
          .missing(no_links)
          .host(at(S::kCheckBackup, [] { append_to("msgpick.ba0", kLineA); }))
          .gives(ReplaceResult::kChanged)
          .list(kOld + kLineA)
          .temp(kMissing)
          .backup(kMissing),
      Row("no exchange: the list changed after it was linked")
          .missing(no_exchange)
          .host(at(S::kCheckBackup, [] { append_to("list.lst", kLineA); }))
          .gives(ReplaceResult::kChanged)
          .list(kOld + kLineA)
          .temp(kMissing)
          .backup(kMissing),
      Row("no exchange: another file renamed over the list after the link")
          .only_with_exchange()
          .missing(no_exchange)
          .host(at(S::kCheckBackup, [] { rename_over("list.lst", kRewritten); }))
          .gives(ReplaceResult::kChanged)
          .list(kRewritten)
          .temp(kMissing)
          .backup(kMissing),
      Row("no exchange: an append after the last look carried to the new list")
          .missing(no_exchange)
          .host(at(S::kRenameOverList, [] { append_to("list.lst", kLineA); }))
          .gives(ReplaceResult::kReplaced)
          .list(kCopy + kLineA)
          .temp(kMissing)
          .backup(kOld + kLineA),
      Row("no exchange: a rewrite after the last look put back over the copy")
          .missing(no_exchange)
          .host(at(S::kRenameOverList, [] { write_file("list.lst", kShorter); }))
          .gives(ReplaceResult::kChanged)
          .list(kShorter)
          .temp(kMissing)
          .backup(kMissing),
      // Made in the instant before the carry, a new list is the host's own
      // whole list: the line appended to the old one stays in the backup.
      Row("no exchange: a new list renamed over the list before the carry gets no line")
          .only_with_exchange()
          .missing(no_exchange)
          .host([](S step) {
            if (step == S::kRenameOverList) append_to("list.lst", kLineA);
            if (step == S::kCarryGrowth) rename_over("list.lst", kRewritten);
          })
          .gives(ReplaceResult::kReplaced)
          .list(kRewritten)
          .temp(kMissing)
          .backup(kOld + kLineA),
      // The host wrote to both: the copy keeps the name with its line, and
      // the rewrite is the backup.
      Row("no exchange: a rewrite after the last look is never put back over a copy the host wrote")
          .missing(no_exchange)
          .host(at(S::kRenameOverList, [] { write_file("list.lst", kShorter); }))
          .host_after(at(S::kRenameOverList, [] { append_to("list.lst", kLineB); }))
          .gives(ReplaceResult::kReplaced)
          .list(kCopy + kLineB)
          .temp(kMissing)
          .backup(kShorter),
      Row("no exchange: a new list renamed over after the last look is replaced (the gap)")
          .missing(no_exchange)
          .host(at(S::kRenameOverList, [] { rename_over("list.lst", kRewritten); }))
          .gives(ReplaceResult::kReplaced)
          .list(kCopy)
          .temp(kMissing)
          .backup(kOld),
      Row("no exchange: the removal of the backup refused")
          .failing({S::kRemoveBackup})
          .missing(no_exchange)
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy)
          .backup(kPrevious),
      Row("no links: the removal of the backup refused")
          .failing({S::kRemoveBackup})
          .missing(no_links)
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy)
          .backup(kPrevious),
      Row("no links: a new list renamed over the list before it moved is put back")
          .only_with_exchange()
          .missing(no_links)
          .host(at(S::kRenameListToBackup, [] { rename_over("list.lst", kRewritten); }))
          .gives(ReplaceResult::kChanged)
          .list(kRewritten)
          .temp(kMissing)
          .backup(kMissing),
      Row("no links: a host line while the list has no name joined after it")
          .missing(no_links)
          .host(at(S::kRenameCopyToList, [] { append_to("list.lst", kLineA); }))
          .gives(ReplaceResult::kChanged)
          .list(kOld + kLineA)
          .temp(kMissing)
          .backup(kMissing),
      Row("no links, renames that look first: the same")
          .missing(look_first)
          .host(at(S::kRenameCopyToList, [] { append_to("list.lst", kLineA); }))
          .gives(ReplaceResult::kChanged)
          .list(kOld + kLineA)
          .temp(kMissing)
          .backup(kMissing),
      Row("no links: a backup made before the list's rename to it is never replaced")
          .missing(no_links)
          .host(at(S::kRenameListToBackup, [] { write_file("msgpick.ba0", "another run's\r\n"); }))
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy)
          .backup("another run's\r\n"),
      // The join of the host's file, made while the list had no name, to the
      // list as read: another file put under msgpick.tmp is never appended,
      // nor one put under msgpick.ba0 appended to; the run stops, naming
      // msgpick.ba0, where it left the list as read.
      Row("no links: another file under msgpick.tmp at the join is never joined")
          .only_with_exchange()
          .missing(no_links)
          .host([](S step) {
            if (step == S::kRenameCopyToList) append_to("list.lst", kLineA);
            if (step == S::kCarryGrowth) put_in_place("msgpick.tmp", "another run's\r\n");
          })
          .gives(ReplaceResult::kStranded)
          .list(kMissing)
          .temp("another run's\r\n")
          .backup(kOld),
      Row("no links: another file under msgpick.ba0 at the join is never joined to")
          .only_with_exchange()
          .missing(no_links)
          .host([](S step) {
            if (step == S::kRenameCopyToList) append_to("list.lst", kLineA);
            if (step == S::kCarryGrowth) put_in_place("msgpick.ba0", "another run's\r\n");
          })
          .gives(ReplaceResult::kStranded)
          .list(kMissing)
          .temp(kLineA)
          .backup("another run's\r\n"),
      Row("no links: another file under msgpick.tmp never becomes the list")
          .only_with_exchange()
          .missing(no_links)
          .host(at(S::kRenameCopyToList,
                   [] {
                     std::filesystem::remove("msgpick.tmp");
                     write_file("msgpick.tmp", "another run's\r\n");
                   }))
          .gives(ReplaceResult::kChanged)
          .list(kOld)
          .temp("another run's\r\n")
          .backup(kMissing),
      Row("no links: the copy's rename refused, the list put back")
          .failing({S::kRenameCopyToList})
          .missing(no_links)
          .gives(ReplaceResult::kFailed)
          .list(kOld)
          .temp(kCopy)
          .backup(kMissing),
      Row("no links: the rename back refused too, the list left as msgpick.ba0")
          .failing({S::kRenameCopyToList, S::kRenameBackToList})
          .missing(no_links)
          .gives(ReplaceResult::kStranded)
          .list(kMissing)
          .temp(kCopy)
          .backup(kOld),
  };
}

class ReplaceListTable : public ReplaceList, public testing::WithParamInterface<Row> {};

// Each row on its own, in a station of its own: the run's answer, where it
// says the list as it was stands, and what each name holds afterwards.
TEST_P(ReplaceListTable, LeavesEachNameAsItsTableSays) {
  const Row& row = GetParam();
  if (!kExchanges && row.where == kExchangeOnly) {
    GTEST_SKIP() << "a row of the exchange: the system cannot exchange names";
  }
  Script script;
  script.failing = row.failing_steps;
  script.failing_times = row.failing_counts;
  script.missing = row.missing_steps;
  script.before = row.host_before;
  script.after = row.host_once_done;
  const ReplaceOutcome outcome = replace(&script, row.undeletable, kCopy);
  EXPECT_STREQ(result_name(row.result), result_name(outcome.result));
  if (outcome.result == ReplaceResult::kStranded) {
    EXPECT_STREQ(row.list_after == kMissing ? "msgpick.ba0" : "msgpick.tmp", outcome.stranded_name);
  }
  EXPECT_EQ(row.list_after, contents("list.lst"));
  EXPECT_EQ(row.temp_after, contents("msgpick.tmp"));
  if (row.undeletable) {
    EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
  } else {
    EXPECT_EQ(row.backup_after, contents("msgpick.ba0"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplaceListTable, testing::ValuesIn(table_rows()), test_name_of);

// The directory that holds the list is put aside before the check, and
// another takes its name with a list of its own: the list as read is
// untouched, but the list's name names another file. No name moves, and
// the old backup stays.
TEST_F(ReplaceList, ComparesTheListsNameWithTheListAsReadBeforeAnyNameMoves) {
  SKIP_ON_WINDOWS("a directory that holds an open file cannot be renamed");
  const std::string fresh = host_list(20, 3);
  for (const std::set<ReplaceStep>& missing :
       {std::set<ReplaceStep>{}, std::set<ReplaceStep>{ReplaceStep::kExchange}}) {
    SCOPED_TRACE(missing.empty() ? "exchanged" : "without the exchange");
    std::filesystem::remove_all("aside");
    std::filesystem::remove_all("host");
    ASSERT_EQ(0, make_directory("host"));
    Script script;
    script.missing = missing;
    script.before = [&fresh](ReplaceStep step) {
      if (step != ReplaceStep::kCheckList) return;
      std::filesystem::rename("host", "aside");
      ASSERT_EQ(0, make_directory("host"));
      write_file("host/list.lst", fresh);
    };
    const ReplaceOutcome outcome = replace(&script, false, "*" + kOld.substr(1), "host/list.lst");
    EXPECT_STREQ("changed", result_name(outcome.result));
    EXPECT_EQ(fresh, read_file("host/list.lst"));
    EXPECT_EQ(kOld, read_file("aside/list.lst"));
    EXPECT_EQ(kMissing, contents("msgpick.tmp"));
    EXPECT_EQ(kPrevious, contents("msgpick.ba0"));
  }
}

TEST_F(ReplaceList, NeverMakesAListReplacedByALinkToItselfARegularFile) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  Script script;
  script.before = [](ReplaceStep step) {
    if (step != ReplaceStep::kExchange) return;
    std::filesystem::remove("list.lst");
    std::filesystem::create_symlink("list.lst", "list.lst");
  };
  const std::string copy = "*" + kOld.substr(1);
  EXPECT_EQ(ReplaceResult::kChanged, replace(&script, false, copy).result);
  EXPECT_TRUE(std::filesystem::is_symlink("list.lst"));
  EXPECT_EQ("list.lst", std::filesystem::read_symlink("list.lst").string());
  EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

TEST(TimesMayHideAWrite, WithinOneStepOfTheFileSystemsClock) {
  struct Case {
    const char* name;
    int64_t modified_ns;  // both times' nanoseconds, unless `changed_ns` differs
    int64_t changed_ns;
    int64_t opened_after_ns;   // the opening, after the modification
    int64_t changed_after_ns;  // the change time, after the modification
    bool may_hide;
  };
  constexpr int64_t kMs = 1000000;
  const Case cases[] = {
      {"opened in the same instant", 123456789, 123456789, 0, 0, true},
      {"opened within a step of the coarse clock", 123456789, 123456789, kMs / 2, 0, true},
      {"opened a second later", 123456789, 123456789, 1000 * kMs, 0, false},
      {"times after the opening: a clock behind", 123456789, 123456789, -5000 * kMs, 0, true},
      {"only the change time recent", 123456789, 555456789, 1000 * kMs, 999 * kMs, true},
      {"whole seconds: FAT's two, opened 1.5 s later", 0, 0, 1500 * kMs, 0, true},
      {"whole seconds, opened 2.5 s later", 0, 0, 2500 * kMs, 0, false},
      {"hundredths (exFAT), opened 9 ms later", 120 * kMs, 120 * kMs, 9 * kMs, 0, true},
      {"hundredths, opened 30 ms later", 120 * kMs, 120 * kMs, 30 * kMs, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity seen{};
    seen.modified_seconds = 1766000000;
    seen.modified_nanoseconds = c.modified_ns;
    const int64_t changed = 1766000000 * int64_t{1000000000} + c.modified_ns + c.changed_after_ns;
    seen.changed_seconds = changed / 1000000000;
    seen.changed_nanoseconds = c.changed_ns;
    const int64_t opened = 1766000000 * int64_t{1000000000} + c.modified_ns + c.opened_after_ns;
    const FileTime opened_at{opened / 1000000000, opened % 1000000000};
    EXPECT_EQ(c.may_hide, times_may_hide_a_write(seen, opened_at));
  }
}

// The host rewrites the list, the same size, in the same step of the clock
// as the pass read it, so that its times are as the pass saw them (the test
// gives the replacement the times after the rewrite as those it read). Only
// a list opened within that step is read again, and then the rewrite is
// seen: before any name moves, or, made in the instant before the exchange,
// once no write by name can reach the list as read.
TEST_F(ReplaceList, ReadsAgainOnlyAListWhoseTimesMayHideARewrite) {
  const std::string copy = "*" + kOld.substr(1);
  const std::string rewritten = "#" + kOld.substr(1);
  struct Case {
    const char* name;
    bool within_a_step;
    bool before_the_check;  // else in the instant before the exchange
    ReplaceResult result;
    bool exchanged;
  };
  const Case cases[] = {
      {"rewritten before the check", true, true, ReplaceResult::kChanged, false},
      {"rewritten before the exchange", true, false, ReplaceResult::kChanged, true},
      // Such a rewrite shows in the times; this one was made not to.
      {"opened long after it was written", false, true, ReplaceResult::kReplaced, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!kExchanges && !c.before_the_check) continue;
    write_file("list.lst", kOld);
    write_file("msgpick.tmp", copy);
    write_file("msgpick.ba0", kPrevious);
    HeldFile list{open_regular_for_reading("list.lst"), seen_now("list.lst"), FileTime{}};
    const auto rewrite = [&] {
      write_file("list.lst", rewritten);
      list.seen.identity = seen_now("list.lst").identity;
    };
    if (c.before_the_check) rewrite();
    const int64_t after = c.within_a_step ? 0 : 3;
    list.opened_at = FileTime{list.seen.identity.modified_seconds + after, 0};
    HeldFile written{open_regular_for_reading("msgpick.tmp"), seen_now("msgpick.tmp"), FileTime{}};
    Script script;
    script.before = [&](ReplaceStep step) {
      if (step == ReplaceStep::kExchange && !c.before_the_check) rewrite();
    };
    const ReplaceHooks hooks = hooks_of(&script);
    const ReplaceResult result = replace_list("list.lst", &list, &written, &hooks).result;
    close_file(list.handle);
    close_file(written.handle);
    EXPECT_STREQ(result_name(c.result), result_name(result));
    const bool exchanged = std::find(script.taken.begin(), script.taken.end(),
                                     ReplaceStep::kCheckExchanged) != script.taken.end();
    EXPECT_EQ(c.exchanged && kExchanges, exchanged);
    if (c.result == ReplaceResult::kChanged) {
      EXPECT_EQ(rewritten, read_file("list.lst"));
      EXPECT_FALSE(path_exists("msgpick.tmp"));
      EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
    }
    std::filesystem::remove("msgpick.tmp");
  }
}

// The host rewrites msgpick's copy under the list's name, the same size and
// in the step of the clock the copy was written in (the test puts the
// copy's times after now, so that they may hide a write, and the rewrite
// gives them back), while settling puts the names back after a line the
// host appended before the exchange: the copy's bytes are read again, the
// rewrite keeps the list's name with that line, and the list as it was,
// with it too, is the backup.
TEST_F(ReplaceList, SeesARewriteOfTheCopyInTheStepItWasWrittenIn) {
  SKIP_ON_WINDOWS("the system cannot exchange two names");
  const std::string copy = "*" + kOld.substr(1);
  const std::string rewritten = "#" + kOld.substr(1);
  const std::string line = other(100);
  write_file("list.lst", kOld);
  write_file("msgpick.tmp", copy);
  write_file("msgpick.ba0", kPrevious);
  const auto written_at = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  std::filesystem::last_write_time("msgpick.tmp", written_at);
  HeldFile list{open_regular_for_reading("list.lst"), seen_now("list.lst"), FileTime{}};
  HeldFile written{open_regular_for_reading("msgpick.tmp"), seen_now("msgpick.tmp"), FileTime{}};
  Script script;
  bool rewrote = false;
  script.before = [&](ReplaceStep step) {
    if (step == ReplaceStep::kExchange) append_to("list.lst", line);
    if (step != ReplaceStep::kSwapBack || rewrote) return;
    rewrote = true;
    write_file("list.lst", rewritten);
    std::filesystem::last_write_time("list.lst", written_at);
  };
  const ReplaceHooks hooks = hooks_of(&script);
  EXPECT_STREQ("replaced", result_name(replace_list("list.lst", &list, &written, &hooks).result));
  close_file(list.handle);
  close_file(written.handle);
  EXPECT_TRUE(rewrote);
  EXPECT_EQ(rewritten + line, read_file("list.lst"));
  EXPECT_EQ(kOld + line, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

// A rewrite of the same size that puts the modification time back (cp -p,
// touch -r) moves the change time, which no program can set back.
TEST_F(ReplaceList, SeesARewriteThatPutsTheModificationTimeBack) {
  const std::string copy = "*" + kOld.substr(1);
  write_file("list.lst", kOld);
  write_file("msgpick.tmp", copy);
  write_file("msgpick.ba0", kPrevious);
  const FileSeen read = seen_now("list.lst");
  // Opened long after it was written: its bytes are not read again.
  HeldFile list{open_regular_for_reading("list.lst"), read,
                FileTime{read.identity.modified_seconds + 3, 0}};
  HeldFile written{open_regular_for_reading("msgpick.tmp"), seen_now("msgpick.tmp"), FileTime{}};
  Script script;
  script.before = [](ReplaceStep step) {
    if (step != ReplaceStep::kCheckList) return;
    const auto modified = std::filesystem::last_write_time("list.lst");
    write_file("list.lst", "#" + kOld.substr(1));
    std::filesystem::last_write_time("list.lst", modified);
  };
  const ReplaceHooks hooks = hooks_of(&script);
  EXPECT_STREQ("changed", result_name(replace_list("list.lst", &list, &written, &hooks).result));
  close_file(list.handle);
  close_file(written.handle);
  EXPECT_EQ("#" + kOld.substr(1), read_file("list.lst"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
}

// A backup that an interrupted run left as a second name of the list is
// msgpick's own: counting the names again before the exchange does not
// refuse it.
TEST_F(ReplaceList, CountsTheBackupLeftAsASecondNameAsItsOwn) {
  SKIP_ON_WINDOWS("hard links need a privilege the tests do not have");
  write_file("rules.rul", kSale);
  write_file("list.lst", host_list(0, 4));
  ASSERT_EQ(0, make_hard_link("list.lst", "msgpick.ba0"));
  EXPECT_EQ(0, run_in_process(nullptr));
  EXPECT_EQ(host_list(0, 4), read_file("msgpick.ba0"));
  EXPECT_EQ(messages(host_list(0, 4)), messages(read_file("list.lst")));
  EXPECT_NE(host_list(0, 4), read_file("list.lst"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

// The host rewrites msgpick's copy in place once it has the list's name, and
// the list as it was cannot become the backup (a directory has its name):
// the run says that the list is the new one and where the old one is.
TEST_F(ReplaceList, SaysWhatTheListIsWhenTheCopyKeepsItsNameWithoutABackup) {
  SKIP_ON_WINDOWS("the system cannot exchange two names");
  const std::string list = host_list(0, 6);
  const std::string rewritten = host_list(30, 3);
  write_file("rules.rul", kSale);
  write_file("list.lst", list);
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  write_file("msgpick.ba0/keep", "x");
  Script script;
  script.before = [&](ReplaceStep step) {
    if (step == ReplaceStep::kRenameOverBackup) write_file("list.lst", rewritten);
  };
  const ReplaceHooks hooks = hooks_of(&script);
  testing::internal::CaptureStderr();
  const int status = run_in_process(&hooks);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(255, status);
  EXPECT_EQ(rewritten, read_file("list.lst"));
  EXPECT_EQ(list, read_file("msgpick.tmp"));
  EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
  EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
  EXPECT_NE(std::string::npos,
            errors.find("list.lst is the new list, with what the host wrote to it, and the list "
                        "as it was is msgpick.tmp\n"))
      << errors;
  EXPECT_EQ(std::string::npos, errors.find("left as it was")) << errors;
}

// Made after the pass read the list, or in the instant before the exchange
// (the names then go back, and the next pass refuses it).
// The names exchanged, and then neither exchanged back nor the list as it
// was renamed back over the copy (a failing disk): the run says that the
// list's name holds the new list, and where the list as it was stands.
TEST_F(ReplaceList, SaysWhatTheListIsWhenTheListCannotBePutBack) {
  SKIP_ON_WINDOWS("the system cannot exchange two names");
  const std::string list = host_list(0, 6);
  const std::string line = other(100);
  write_file("rules.rul", kSale);
  write_file("list.lst", list);
  write_file("msgpick.ba0", kPrevious);
  Script script;
  script.failing = {ReplaceStep::kRenameOverBackup, ReplaceStep::kSwapBack,
                    ReplaceStep::kRestoreList};
  script.before = [&](ReplaceStep step) {
    if (step == ReplaceStep::kRenameOverBackup) append_to("list.lst", line);
  };
  const ReplaceHooks hooks = hooks_of(&script);
  testing::internal::CaptureStderr();
  EXPECT_EQ(255, run_in_process(&hooks));
  EXPECT_EQ(
      "msgpick: cannot put list.lst back: Step refused; list.lst is the new list, with any "
      "line the host wrote to it since, and the list as it was is msgpick.tmp\n",
      testing::internal::GetCapturedStderr());
  EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
  const std::string now = read_file("list.lst");
  EXPECT_NE(list + line, now);
  EXPECT_EQ(messages(list + line), messages(now));
  EXPECT_EQ(list, read_file("msgpick.tmp"));
  EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
}

TEST_F(ReplaceList, RefusesASecondNameMadeDuringTheRunAsOneThereAtTheStart) {
  SKIP_ON_WINDOWS("hard links need a privilege the tests do not have");
  struct Made {
    ReplaceStep when;
    std::vector<const char*> names;  // of the list, made when the run comes to `when`
  };
  // The names counted where the replacement finds them, as the check before
  // the pass counts them: with two made, the list has three.
  const Made cases[] = {{ReplaceStep::kCheckList, {"host.lst"}},
                        {ReplaceStep::kExchange, {"host.lst"}},
                        {ReplaceStep::kCheckList, {"host.lst", "other.lst"}}};
  for (const Made& c : cases) {
    SCOPED_TRACE(std::string(replace_step_name(c.when)) +
                 ", names made: " + std::to_string(c.names.size()));
    std::filesystem::remove("tsthost.in");
    for (const char* name : c.names) std::filesystem::remove(name);
    write_file("rules.rul", kSale);
    write_file("list.lst", host_list(0, 4));
    write_file("msgpick.ba0", kPrevious);
    Script script;
    bool linked = false;
    script.before = [&](ReplaceStep step) {
      if (step != c.when || linked) return;
      linked = true;
      for (const char* name : c.names) ASSERT_EQ(0, make_hard_link("list.lst", name));
    };
    const ReplaceHooks hooks = hooks_of(&script);
    testing::internal::CaptureStderr();
    EXPECT_EQ(255, run_in_process(&hooks));
    EXPECT_EQ("msgpick: list.lst has " + std::to_string(c.names.size() + 1) +
                  " names; it is left as it was\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
    EXPECT_EQ(host_list(0, 4), read_file("list.lst"));
    for (const char* name : c.names) EXPECT_EQ(host_list(0, 4), read_file(name));
    EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
    EXPECT_FALSE(path_exists("msgpick.tmp"));
  }
}

// What the host does by name while the run is held at one step.
enum class HostAct {
  kAppend,
  kAppendBeforeAndAfter,
  kRenameNewList,
  kRewriteSameSize,
  kRewriteShorter,
};

constexpr HostAct kHostActs[] = {HostAct::kAppend, HostAct::kAppendBeforeAndAfter,
                                 HostAct::kRenameNewList, HostAct::kRewriteSameSize,
                                 HostAct::kRewriteShorter};

const char* act_name(HostAct act) {
  switch (act) {
    case HostAct::kAppend:
      return "append a line";
    case HostAct::kAppendBeforeAndAfter:
      return "append a line before the step and one after it";
    case HostAct::kRenameNewList:
      return "rename a new list over the list";
    case HostAct::kRewriteSameSize:
      return "rewrite the list in place, the same size";
    case HostAct::kRewriteShorter:
      return "rewrite the list in place, shorter";
  }
  return "?";
}

// A cell of a host table, for its trace: the act and the step it is held at.
std::string act_at(HostAct act, ReplaceStep step) {
  return std::string(act_name(act)) + " at \"" + replace_step_name(step) + "\"";
}

// The list a host table starts from, and what the host's acts write: a line
// appended before the step and one after it, a new list renamed over the
// list, and the list rewritten in place, the same size (the line that holds
// `rewritten`, its last character an X) and shorter.
struct HostWrites {
  std::string list;
  std::string line_a;
  std::string line_b;
  std::string fresh;
  std::string same_size;
  std::string shorter;
};

HostWrites host_writes(const std::string& rewritten) {
  HostWrites writes{host_list(0, 10), sale(100), other(101), host_list(50, 4), "", host_list(0, 5)};
  writes.same_size = writes.list;
  writes.same_size[writes.same_size.find(rewritten) + rewritten.size() - 1] = 'X';
  return writes;
}

// Whether the act puts other bytes in place of the list, rather than
// appending to it.
bool act_replaces(HostAct act) {
  return act != HostAct::kAppend && act != HostAct::kAppendBeforeAndAfter;
}

// Whether the act rewrites the list: its own lines, one changed or some deleted.
bool rewrites(HostAct act) {
  return act == HostAct::kRewriteSameSize || act == HostAct::kRewriteShorter;
}

// What the act writes, all of it: the lines it appends, or the bytes it puts
// in place of the list.
std::string act_bytes(HostAct act, const HostWrites& writes) {
  switch (act) {
    case HostAct::kAppend:
      return writes.line_a;
    case HostAct::kAppendBeforeAndAfter:
      return writes.line_a + writes.line_b;
    case HostAct::kRenameNewList:
      return writes.fresh;
    case HostAct::kRewriteSameSize:
      return writes.same_size;
    case HostAct::kRewriteShorter:
      return writes.shorter;
  }
  return "?";
}

// One cell of a host table as the run goes: the host acts by name the first
// time the run comes to `step`, and appends the second line of
// kAppendBeforeAndAfter once after that.
struct HostAtStep {
  ReplaceStep step;
  HostAct act;
  const HostWrites* writes;
  bool acted;
  bool acted_after;
  bool renamed;  // false where the system replaced no file that is open (Windows)
};

HostAtStep host_at(ReplaceStep step, HostAct act, const HostWrites& writes) {
  return HostAtStep{step, act, &writes, false, false, true};
}

// The act, where `now` is the host's step and it has not acted yet.
void act_before(HostAtStep* host, ReplaceStep now) {
  if (now != host->step || host->acted) return;
  host->acted = true;
  switch (host->act) {
    case HostAct::kAppend:
    case HostAct::kAppendBeforeAndAfter:
      append_to("list.lst", host->writes->line_a);
      break;
    case HostAct::kRenameNewList:
      host->renamed = rename_over("list.lst", host->writes->fresh);
      break;
    case HostAct::kRewriteSameSize:
    case HostAct::kRewriteShorter:
      write_file("list.lst", act_bytes(host->act, *host->writes));
      break;
  }
}

// The second line of kAppendBeforeAndAfter, once the host has acted, and
// only once.
void append_after(HostAtStep* host) {
  if (!host->acted || host->acted_after || host->act != HostAct::kAppendBeforeAndAfter) return;
  host->acted_after = true;
  append_to("list.lst", host->writes->line_b);
}

// The second line goes in once the host's step is done.
void append_after_the_step(Script* script, HostAtStep* host) {
  script->after = [host](ReplaceStep now) {
    if (now == host->step) append_after(host);
  };
}

// Whether the host's first line is in, so that the act may go: the host
// appends `line` by name the first time the run comes to `when`, and acts
// at no step before that.
bool after_first_line(bool* appended, ReplaceStep when, ReplaceStep now, const std::string& line) {
  if (*appended) return true;
  if (now == when) {
    *appended = true;
    append_to("list.lst", line);
  }
  return false;
}

// What the act wrote, as the run let it: no second line where the step was
// never done (one refused is never over), no new list where the host could
// not rename it over the open list.
std::string bytes_written(const HostAtStep& host) {
  if (!host.renamed) return "";
  if (host.act == HostAct::kAppendBeforeAndAfter && !host.acted_after) return host.writes->line_a;
  return act_bytes(host.act, *host.writes);
}

// The station at the start of a cell: the rules, the list, the backup of
// the run before, and no notice or copy of the cell before.
void start_cell(const std::string& list) {
  std::filesystem::remove("tsthost.in");
  std::filesystem::remove("msgpick.tmp");
  write_file("rules.rul", kSale);
  write_file("list.lst", list);
  write_file("msgpick.ba0", kPrevious);
}

int run_with(Script* script) {
  const ReplaceHooks hooks = hooks_of(script);
  return run_in_process(&hooks);
}

// The host acted, and the list holds each message the host wrote once.
void expect_host_kept(const HostAtStep& host, const std::string& host_wrote) {
  EXPECT_TRUE(host.acted) << "the step was never taken";
  EXPECT_EQ(messages(host_wrote), messages(read_file("list.lst")));
}

// A run that is done: exit 0, and neither a copy nor a notice left.
void expect_done(int status) {
  EXPECT_EQ(0, status);
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_FALSE(path_exists("tsthost.in"));
}

// The next undisturbed run keeps the host's lines.
void expect_next_run_keeps(const std::string& host_wrote) {
  EXPECT_EQ(0, run_in_process(nullptr));
  EXPECT_EQ(messages(host_wrote), messages(read_file("list.lst")));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

// Another process looks at the list for a moment (a second run before it
// waits for the lock, a virus scanner, the host listing mail) just as the
// new list takes its name. Windows replaces no file that is open: the
// rename is tried again once the look is over, and the run completes.
TEST_F(ReplaceList, ReplacesAListThatAnotherLooksAtForAMoment) {
  const std::string list = sale(1) + other(2);
  start_cell(list);
  Script script;
  std::thread letting_go;
  bool held = false;
  script.before = [&](ReplaceStep step) {
    if (held || (step != ReplaceStep::kExchange && step != ReplaceStep::kRenameOverList &&
                 step != ReplaceStep::kRenameListToBackup)) {
      return;
    }
    held = true;
#ifdef _WIN32
    // Shared for reading, writing and deletion, as msgpick's own look is.
    const HANDLE look = CreateFileA("list.lst", GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, look);
    letting_go = std::thread([look] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      CloseHandle(look);
    });
#else
    const int look = open("list.lst", O_RDONLY);
    ASSERT_GE(look, 0);
    letting_go = std::thread([look] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      close(look);
    });
#endif
  };
  const int status = run_with(&script);
  if (letting_go.joinable()) letting_go.join();
  EXPECT_TRUE(held) << "the list never took the new list's name";
  expect_done(status);
  EXPECT_EQ("*" + list.substr(1), read_file("list.lst"));
  EXPECT_EQ(list, read_file("msgpick.ba0"));
}

// Which version of the list "msgpick.ba0" holds after the run.
enum class Kept {
  kRead,          // the list as the run began
  kAppended,      // with the host's first line
  kBothAppended,  // with both of its lines
  kHostsNew,      // the new list the host renamed over it
  kRewritten,     // the host's rewrite of it
};

// The steps in which an undisturbed replacement passes, in their order,
// where the file system can exchange two names.
constexpr ReplaceStep kExchangeSteps[] = {
    ReplaceStep::kCheckList,      ReplaceStep::kCheckCopy,        ReplaceStep::kExchange,
    ReplaceStep::kCheckExchanged, ReplaceStep::kRenameOverBackup, ReplaceStep::kSyncDirectories,
};

// For each step of the exchange path (in its order) and each host act (in
// HostAct's order), the backup after the run: the list as the pass that
// succeeded read it, or, once the host wrote to the copy under the list's
// name, the list as it was before the copy took the name. Never the copy.
constexpr Kept kBackupAfter[][5] = {
    // append        before and after     rename            same size         shorter
    {Kept::kAppended, Kept::kBothAppended, Kept::kHostsNew, Kept::kRewritten, Kept::kRewritten},
    {Kept::kAppended, Kept::kBothAppended, Kept::kHostsNew, Kept::kRewritten, Kept::kRewritten},
    {Kept::kAppended, Kept::kAppended, Kept::kHostsNew, Kept::kRewritten, Kept::kRewritten},
    {Kept::kRead, Kept::kRead, Kept::kHostsNew, Kept::kRead, Kept::kRead},
    {Kept::kRead, Kept::kRead, Kept::kRead, Kept::kRead, Kept::kRead},
    {Kept::kRead, Kept::kRead, Kept::kRead, Kept::kRead, Kept::kRead},
};
static_assert(sizeof kBackupAfter / sizeof kBackupAfter[0] ==
                  sizeof kExchangeSteps / sizeof kExchangeSteps[0],
              "a row for each step");
static_assert(sizeof kBackupAfter[0] / sizeof kBackupAfter[0][0] ==
                  sizeof kHostActs / sizeof kHostActs[0],
              "a column for each act");

// Every step of an undisturbed replacement, held while the host acts by name:
// whatever the host wrote is in the list once, nothing it removed comes back,
// no copy is left, the run ends with 0, and the backup is the version of the
// list the table gives, which no mark of the run touched.
TEST_F(ReplaceList, KeepsWhatTheHostWritesAtEveryStep) {
  SKIP_ON_WINDOWS(
      "the system cannot exchange two names: the replacement by a link and a rename has the gaps "
      "its table names");
  const HostWrites writes = host_writes("net 1");
  const std::string& list = writes.list;
  int cells = 0;
  for (size_t row = 0; row < sizeof kExchangeSteps / sizeof kExchangeSteps[0]; ++row) {
    const ReplaceStep step = kExchangeSteps[row];
    for (size_t column = 0; column < sizeof kHostActs / sizeof kHostActs[0]; ++column) {
      const HostAct act = kHostActs[column];
      SCOPED_TRACE(act_at(act, step));
      start_cell(list);
      const std::string host_wrote =
          act_replaces(act) ? act_bytes(act, writes) : list + act_bytes(act, writes);
      const std::map<Kept, std::string> versions = {
          {Kept::kRead, list},
          {Kept::kAppended, list + writes.line_a},
          {Kept::kBothAppended, list + writes.line_a + writes.line_b},
          {Kept::kHostsNew, writes.fresh},
          {Kept::kRewritten,
           act == HostAct::kRewriteSameSize || act == HostAct::kRewriteShorter ? host_wrote : ""}};
      Script script;
      HostAtStep host = host_at(step, act, writes);
      // The second line goes in once the step is done, or, where the step
      // failed, at the next step the run takes.
      script.before = [&host](ReplaceStep now) {
        append_after(&host);
        act_before(&host, now);
      };
      append_after_the_step(&script, &host);
      const int status = run_with(&script);
      expect_host_kept(host, host_wrote);
      expect_done(status);
      EXPECT_EQ(versions.at(kBackupAfter[row][column]), read_file("msgpick.ba0"));
      expect_next_run_keeps(host_wrote);
      ++cells;
    }
  }
  std::printf("%d cells: each step of the replacement held while the host acted\n", cells);
}

// The ways the replacement goes where the system cannot exchange two names:
// with hard links; without links either (two renames); and without links on
// a file system that refuses the no-replace rename, where each rename looks
// that its name is free first.
struct Fallback {
  const char* name;
  std::set<ReplaceStep> missing;
};

const Fallback kFallbacks[] = {
    {"links", {ReplaceStep::kExchange}},
    {"two renames", {ReplaceStep::kExchange, ReplaceStep::kLinkBackup}},
    {"two renames that look first",
     {ReplaceStep::kExchange, ReplaceStep::kLinkBackup, ReplaceStep::kRenameListToBackup,
      ReplaceStep::kRenameCopyToList, ReplaceStep::kRenameBackToList}},
};

// The list with each line's first character (where the marks go) a blank.
std::string unmarked(std::string list) {
  for (size_t start = 0; start < list.size(); start = list.find('\n', start) + 1) {
    list[start] = ' ';
    if (list.find('\n', start) == std::string::npos) break;
  }
  return list;
}

// The ways settling starts on the exchange path: the host wrote in the
// instant around the exchange, and msgpick puts right what it moved.
struct Settling {
  const char* name;
  ReplaceStep disturbed;           // the host appends a line by name before this step
  std::set<ReplaceStep> failing;   // a run that gives up
  std::vector<ReplaceStep> steps;  // settling's steps after it, each crossed with every act
};

// Each step of settling, held while the host acts by name once more: what
// the host wrote is in the list once (a line appended to the file that then
// lost the list's name may be carried to the new one), no copy is left but
// the list as it was where the line on standard error says so, and the
// backup is the version the table of the module gives: after exit 0 the
// list as the pass that succeeded read it, never marked (where the copy
// kept the name, the list as it was before the copy took it); after exit
// 255 the backup of the run before.
TEST_F(ReplaceList, KeepsWhatTheHostWritesWhileSettling) {
  SKIP_ON_WINDOWS("the system cannot exchange two names");
  const HostWrites writes = host_writes("net 1");
  const std::string& list = writes.list;
  const std::string line_c = other(102);  // the line that starts settling
  using S = ReplaceStep;
  const Settling ways[] = {
      {"the pass starts over",
       S::kExchange,
       {},
       {S::kSwapBack, S::kCarryGrowth, S::kRemoveOwnFile, S::kSyncDirectories}},
      {"the copy keeps the name",
       S::kCheckExchanged,
       {},
       {S::kRenameOverBackup, S::kCarryGrowth, S::kRemoveOwnFile, S::kSyncDirectories}},
      {"the run gives up",
       S::kRenameOverBackup,
       {S::kRenameOverBackup},
       {S::kSwapBack, S::kCarryGrowth, S::kRemoveOwnFile, S::kSyncDirectories}},
  };
  int cells = 0;
  int carried = 0;
  for (const Settling& way : ways) {
    for (const S step : way.steps) {
      for (const HostAct act : kHostActs) {
        SCOPED_TRACE(std::string(way.name) + ": " + act_at(act, step));
        start_cell(list);
        Script script;
        script.failing = way.failing;
        HostAtStep host = host_at(step, act, writes);
        bool disturbed = false;
        script.before = [&](S now) {
          append_after(&host);
          if (after_first_line(&disturbed, way.disturbed, now, line_c)) act_before(&host, now);
        };
        append_after_the_step(&script, &host);
        testing::internal::CaptureStderr();
        const int status = run_with(&script);
        const std::string errors = testing::internal::GetCapturedStderr();
        append_after(&host);
        // The list by name as the host made it: its line, then the act.
        const bool replaced =
            act_replaces(act);  // the act put other bytes in place of the file it found
        std::string host_wrote =
            replaced ? act_bytes(act, writes) : list + line_c + act_bytes(act, writes);
        const std::string now = read_file("list.lst");
        // A file the act replaced may not have held the host's first line,
        // which was then carried to the file that keeps the name.
        if (replaced && messages(now) == messages(host_wrote + line_c)) {
          host_wrote += line_c;
          ++carried;
        }
        expect_host_kept(host, host_wrote);
        const std::string backup = contents("msgpick.ba0");
        if (way.failing.empty()) {
          expect_done(status);
          EXPECT_EQ("", errors);
          EXPECT_EQ(unmarked(backup), backup) << "a mark of this run in the backup";
          if (way.disturbed == S::kCheckExchanged) {
            EXPECT_EQ(list, backup);  // out of the host's reach since the exchange
          } else if (backup != list + line_c) {
            // As the next pass read it; else the copy, rewritten under the
            // list's name, kept it, and the backup is the list as it was
            // then, with the host's first line.
            EXPECT_EQ(messages(now), messages(backup));
          }
        } else {
          EXPECT_EQ(255, status);
          EXPECT_EQ(kPrevious, backup);
          if (path_exists("msgpick.tmp")) {
            EXPECT_EQ(list, read_file("msgpick.tmp"));
            EXPECT_NE(std::string::npos, errors.find("the list as it was is msgpick.tmp\n"))
                << errors;
            EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
          } else {
            EXPECT_EQ(
                "msgpick: cannot put the new list in the place of list.lst: Step refused; "
                "it is left as it was\n",
                errors);
          }
        }
        std::filesystem::remove_all("msgpick.ba0");
        std::filesystem::remove("msgpick.tmp");
        expect_next_run_keeps(host_wrote);
        ++cells;
      }
    }
  }
  std::printf("%d cells while settling, %d of them with the first line carried\n", cells, carried);
}

// Every step of each way without the exchange, crossed with every host act
// by name: whatever the host wrote is in the list once (only where it wrote
// while the list had no name do the list as read and the host's file stand
// joined), no copy is left, and msgpick.ba0 never holds a mark of this run:
// after exit 0 it is the list as the pass that succeeded read it, and the
// list is that, marked, with the host's later lines after it. The one cell
// that loses the host's file is the gap the module's table names.
TEST_F(ReplaceList, KeepsWhatTheHostWritesAtEveryStepWithoutTheExchange) {
  const HostWrites writes = host_writes("rig 0");
  const std::string& list = writes.list;
  using S = ReplaceStep;
  int cells = 0;
  int gaps = 0;
  for (const Fallback& way : kFallbacks) {
    // The steps of an undisturbed run this way.
    start_cell(list);
    Script undisturbed;
    undisturbed.missing = way.missing;
    ASSERT_EQ(0, run_with(&undisturbed)) << way.name;
    std::vector<S> steps;
    for (const S step : undisturbed.taken) {
      if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
    }
    for (const S step : steps) {
      for (const HostAct act : kHostActs) {
        SCOPED_TRACE(std::string(way.name) + ": " + act_at(act, step));
        start_cell(list);
        // Between the two renames the list has no name: what the host writes
        // there is a file of its own, joined after the list as read; a
        // rewrite of the list (its own lines, one changed or some deleted)
        // keeps the name as the host left it.
        const bool nameless = step == S::kCheckBackup || step == S::kRenameCopyToList;
        const bool gap = step == S::kRenameOverList && act == HostAct::kRenameNewList;
        const bool joined = nameless && way.missing.count(S::kLinkBackup) != 0 && !rewrites(act);
        const std::string before = joined ? list : "";
        Script script;
        script.missing = way.missing;
        HostAtStep host = host_at(step, act, writes);
        script.before = [&host](S now) { act_before(&host, now); };
        append_after_the_step(&script, &host);
        const int status = run_with(&script);
        EXPECT_TRUE(status == 0 || status == 255) << status;
        const std::string wrote = bytes_written(host);
        std::string host_wrote = act_replaces(act) && host.renamed ? before + wrote : list + wrote;
        if (gap) host_wrote = list;  // the host's new list replaced by the copy
        expect_host_kept(host, host_wrote);
        const std::string now = read_file("list.lst");
        EXPECT_FALSE(path_exists("msgpick.tmp"));
        const std::string backup = contents("msgpick.ba0");
        if (status == 255) {
          EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
          EXPECT_TRUE(backup == kPrevious || backup == kMissing) << backup;
        } else {
          EXPECT_FALSE(path_exists("tsthost.in"));
          // A version of the list the host made, as some pass read it.
          const std::set<std::string> versions = {list,
                                                  list + writes.line_a,
                                                  list + writes.line_a + writes.line_b,
                                                  writes.fresh,
                                                  writes.same_size,
                                                  writes.shorter,
                                                  list + writes.fresh,
                                                  list + writes.same_size,
                                                  list + writes.shorter,
                                                  list + writes.line_a};
          EXPECT_EQ(1u, versions.count(backup)) << backup;
          if (!act_replaces(act)) EXPECT_NE(unmarked(now), now) << "the list was not marked";
        }
        gaps += gap ? 1 : 0;
        ++cells;
      }
    }
  }
  std::printf("%d cells without the exchange, %d of them the gap the table names\n", cells, gaps);
}

// The steps of putting the list back after a host line written while it
// had no name, crossed with every host act: the host's file, as the host
// left it, stands joined after the list as read (or, where the host
// rewrote the list under its name, the rewrite stands alone), and
// msgpick.ba0 is that list as the next pass read it, without a mark.
TEST_F(ReplaceList, KeepsWhatTheHostWritesWhileTheListIsPutBack) {
  const HostWrites writes = host_writes("rig 0");
  const std::string& list = writes.list;
  const std::string line_c = sale(102);  // the line that makes the put-back join
  using S = ReplaceStep;
  int cells = 0;
  for (const Fallback& way : kFallbacks) {
    if (way.missing.count(S::kLinkBackup) == 0) continue;
    for (const S step : {S::kRemoveOwnFile, S::kRenameBackToList, S::kCarryGrowth}) {
      for (const HostAct act : kHostActs) {
        SCOPED_TRACE(std::string(way.name) + ": " + act_at(act, step));
        start_cell(list);
        Script script;
        script.missing = way.missing;
        HostAtStep host = host_at(step, act, writes);
        bool joining = false;
        script.before = [&](S now) {
          if (after_first_line(&joining, S::kRenameCopyToList, now, line_c)) act_before(&host, now);
        };
        append_after_the_step(&script, &host);
        const int status = run_with(&script);
        // What the host's file under the list's name holds: the line that
        // made the join, unless the act replaced it (before the file was
        // moved aside); at the join itself, the act makes a file of its own.
        const std::string host_file = step == S::kCarryGrowth || !act_replaces(act) ? line_c : "";
        std::string host_wrote = list +
                                 (host.renamed || step == S::kCarryGrowth ? host_file : line_c) +
                                 bytes_written(host);
        // A rewrite of the list under its name, once the host's file is no
        // longer moved aside, keeps the name as the host left it.
        if (rewrites(act) && step != S::kRemoveOwnFile) host_wrote = bytes_written(host);
        expect_done(status);
        expect_host_kept(host, host_wrote);
        const std::string backup = contents("msgpick.ba0");
        EXPECT_EQ(unmarked(backup), backup) << "a mark of this run in the backup";
        EXPECT_EQ(messages(host_wrote), messages(backup));
        ++cells;
      }
    }
  }
  std::printf("%d cells while the list is put back\n", cells);
}

// A directory on another file system than the working directory's, made
// afresh; "" where there is none to be had.
std::string directory_elsewhere() {
  FileIdentity here{};
  FileIdentity there{};
  const std::string dir = "/dev/shm/msgpick-elsewhere-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  if (make_directory(dir) != 0) return "";
  if (!identify_path(".", &here) || !identify_path(dir.c_str(), &there) ||
      here.device == there.device) {
    std::filesystem::remove_all(dir);
    return "";
  }
  return dir;
}

// Each way a replacement can fail before anything moves, with the system's
// words for the call that failed: the list on another file system, and an
// old backup that cannot be removed. Neither costs the old backup.
TEST_F(ReplaceList, SaysTheSystemsWordsForTheCallThatFailed) {
  using S = ReplaceStep;
  struct Way {
    const char* name;
    std::set<S> missing;
  };
  std::vector<Way> ways;
  if (kExchanges) ways.push_back({"the exchange", {}});
  for (const Fallback& fallback : kFallbacks) ways.push_back({fallback.name, fallback.missing});
  const std::string copy = "*" + kOld.substr(1);
  const std::string elsewhere = directory_elsewhere();
  // The system's words for the removal of a directory as a file.
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  ASSERT_FALSE(delete_file("msgpick.ba0"));
  const std::string cannot_remove = failure_reason_now().words;
  std::filesystem::remove("msgpick.ba0");
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (!elsewhere.empty()) {
      Script script;
      script.missing = way.missing;
      const std::string list = elsewhere + "/list.lst";
      const ReplaceOutcome outcome = replace(&script, false, copy, list);
      EXPECT_EQ(ReplaceResult::kFailed, outcome.result);
      EXPECT_STREQ(cross_device_reason(), outcome.reason.words);
      EXPECT_EQ(kOld, read_file(list));
      EXPECT_EQ(copy, read_file("msgpick.tmp"));
      EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
    }
    std::filesystem::remove("msgpick.ba0");
    Script script;
    script.missing = way.missing;
    const ReplaceOutcome outcome = replace(&script, true, copy);
    EXPECT_EQ(ReplaceResult::kFailed, outcome.result);
    EXPECT_EQ(cannot_remove, outcome.reason.words);
    EXPECT_EQ(kOld, read_file("list.lst"));
    EXPECT_EQ(copy, read_file("msgpick.tmp"));
    EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
    std::filesystem::remove_all("msgpick.ba0");
  }
  if (elsewhere.empty()) {
    std::printf("no other file system here: the list elsewhere left out\n");
  } else {
    std::filesystem::remove_all(elsewhere);
  }
#ifndef _WIN32
  EXPECT_STREQ("Invalid cross-device link", cross_device_reason());
  EXPECT_EQ("Is a directory", cannot_remove);
#endif
}

// The whole run says it on standard error, in the system's words.
TEST_F(ReplaceList, SaysWhyABackupThatStaysCannotBeReplaced) {
  write_file("rules.rul", kSale);
  write_file("list.lst", kOld);
  ASSERT_EQ(0, make_directory("msgpick.ba0"));
  write_file("msgpick.ba0/keep", "x");
  ASSERT_FALSE(delete_file("msgpick.ba0"));
  const std::string cannot_remove = failure_reason_now().words;
  RunOptions copying;
  copying.program = COPYING_BINARY;
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"}, ".", copying);
  EXPECT_EQ(255, outcome.status);
  std::string errors = outcome.errors;
  errors.erase(std::remove(errors.begin(), errors.end(), '\r'), errors.end());
  const std::string reason = kExchanges ? std::string(std::strerror(EISDIR)) : cannot_remove;
  EXPECT_EQ("msgpick: cannot put the new list in the place of list.lst: " + reason +
                "; it is left as it was\n",
            errors);
  EXPECT_EQ(kOld, read_file("list.lst"));
  EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
}

// A run killed at `step` (the process ends there, as a kill ends it, with
// nothing put back), the ways `missing` refused.
void kill_run_at(ReplaceStep step, const std::set<ReplaceStep>& missing) {
#ifndef _WIN32
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    Script script;
    script.missing = missing;
    script.before = [step](ReplaceStep now) {
      if (now == step) _exit(137);
    };
    run_with(&script);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137) << "not killed at the step";
#else
  static_cast<void>(step);
  static_cast<void>(missing);
#endif
}

// A run killed between the two renames of the path without links leaves
// no list under its name, the list as read in msgpick.ba0 and the copy in
// msgpick.tmp; the host may then make a file under the list's name. The
// next run puts the list back, joined with the host's new lines, or keeps
// the host's rewrite, and goes on: no line is lost, and msgpick.ba0 is the
// list as that run read it.
TEST_F(ReplaceList, AnInterruptedRunNeverCostsTheList) {
  SKIP_ON_WINDOWS("a run is killed part-way here by ending a forked process");
  const std::string list = host_list(0, 10);
  struct HostCase {
    const char* name;
    std::string writes;  // "" for nothing; else the bytes of the host's file
    std::string after;   // the list, unmarked, after the next run
  };
  const std::vector<HostCase> cases = {
      {"the host wrote nothing", "", list},
      {"the host appended a line by name", sale(100), list + sale(100)},
      {"the host wrote its list again, the first message deleted", host_list(1, 9) + sale(100),
       host_list(1, 9) + sale(100)},
  };
  for (const Fallback& way : kFallbacks) {
    if (way.missing.count(ReplaceStep::kLinkBackup) == 0) continue;  // two renames only
    for (const HostCase& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      start_cell(list);
      kill_run_at(ReplaceStep::kRenameCopyToList, way.missing);
      ASSERT_FALSE(path_exists("list.lst"));
      ASSERT_EQ(list, read_file("msgpick.ba0"));
      ASSERT_EQ(marked_for_sale(list), read_file("msgpick.tmp"));
      if (!c.writes.empty()) append_to("list.lst", c.writes);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(0, run_in_process(nullptr));
      // Said, where the list was put back; a rewrite of the host's is the list.
      const std::string said = c.after == c.writes
                                   ? ""
                                   : "msgpick: warning: list.lst was put back from msgpick.ba0, "
                                     "with what the host wrote since, after a run that was "
                                     "stopped before it could put the new list in its place\n";
      EXPECT_EQ(said, error_lines(::testing::internal::GetCapturedStderr()));
      EXPECT_EQ(marked_for_sale(c.after), read_file("list.lst"));
      EXPECT_EQ(c.after, read_file("msgpick.ba0"));
      EXPECT_FALSE(path_exists("msgpick.tmp"));
      EXPECT_FALSE(path_exists("tsthost.in"));
    }
  }
}

// A host's new file that shares one line with the list (a heading, say)
// is new lines all the same: joined after the list, not taken for its
// rewrite.
TEST_F(ReplaceList, JoinsAHostFileThatSharesOnlyAHeadingWithTheList) {
  SKIP_ON_WINDOWS("a run is killed part-way here by ending a forked process");
  const std::string heading = "Msg#  TSLD  Size   To     @BBS   From   Date   Subject\r\n";
  const std::string list = heading + host_list(0, 10);
  start_cell(list);
  kill_run_at(ReplaceStep::kRenameCopyToList, kFallbacks[1].missing);
  ASSERT_FALSE(path_exists("list.lst"));
  append_to("list.lst", heading + sale(100));
  EXPECT_EQ(0, run_in_process(nullptr));
  EXPECT_EQ(list + heading + sale(100), read_file("msgpick.ba0"));
  EXPECT_EQ(marked_for_sale(list + heading + sale(100)), read_file("list.lst"));
}

// Putting back stopped once the host's file was moved to msgpick.tmp (a
// failing disk, or a kill), before, while or after its lines were joined to
// msgpick.ba0: the next run joins what is not joined yet, once, and puts
// the list back with the host's newer lines after it.
TEST_F(ReplaceList, FinishesAJoinThatWasCutShort) {
  const std::string list = host_list(0, 10);
  const std::string host = sale(100) + other(101);
  struct Case {
    const char* name;
    std::string backup;  // msgpick.ba0 as the stop left it
    std::string newer;   // what the host wrote under the list's name since; "" for no file
  };
  const std::vector<Case> cases = {
      {"before the join", list, ""},
      {"before the join, the host writing again", list, sale(102)},
      {"half way through the join", list + host.substr(0, host.size() / 2), sale(102)},
      {"after the join", list + host, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_cell(list);
    std::filesystem::remove("list.lst");
    write_file("msgpick.ba0", c.backup);
    write_file("msgpick.tmp", host);
    if (!c.newer.empty()) write_file("list.lst", c.newer);
    EXPECT_EQ(0, run_in_process(nullptr));
    const std::string all = list + host + c.newer;
    EXPECT_EQ(marked_for_sale(all), read_file("list.lst"));
    EXPECT_EQ(all, read_file("msgpick.ba0"));
    EXPECT_FALSE(path_exists("msgpick.tmp"));
  }
}

// Killed between the exchange and the backup's rename: the list's name
// holds the copy, msgpick.tmp the list as read. The next run makes that
// msgpick.ba0, as the run would have, rather than removing it.
TEST_F(ReplaceList, AnInterruptedExchangeKeepsTheListAsReadAsTheBackup) {
  SKIP_ON_WINDOWS("no exchange of two names there");
  const std::string list = host_list(0, 10);
  start_cell(list);
  kill_run_at(ReplaceStep::kRenameOverBackup, {});
  ASSERT_EQ(marked_for_sale(list), read_file("list.lst"));
  ASSERT_EQ(list, read_file("msgpick.tmp"));
  EXPECT_EQ(Interrupted::kBackupKept, settle_interrupted_run("list.lst").result);
  EXPECT_TRUE(files_are(
      {{"list.lst", marked_for_sale(list)}, {"msgpick.ba0", list}, {"msgpick.tmp", kAbsent}}));
  // A stale copy of a run that failed after the pass is not the list as
  // read: it stays for the run to remove.
  write_file("msgpick.tmp", marked_for_sale(list));
  write_file("list.lst", list);
  EXPECT_EQ(Interrupted::kNone, settle_interrupted_run("list.lst").result);
  EXPECT_EQ(marked_for_sale(list), read_file("msgpick.tmp"));
}

}  // namespace
