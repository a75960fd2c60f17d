// The replacement of the list, step by step: in-process, with the host acting
// by name at every step of it, and with each step's call made to fail or be
// missing. The verdicts are the names and what they hold afterwards.
#include "run/replace_list.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run/run_control.h"
#include "test_support.h"
#include "text/text_ops.h"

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

const std::string kOld = host_list(0, 6);
const std::string kPrevious = "old backup\r\n";
const std::string kMissing = "(missing)";

std::string contents(const std::string& path) {
  return path_exists(path) ? read_file(path) : kMissing;
}

struct ModuleCase {
  const char* name;
  std::set<ReplaceStep> failing;
  std::map<ReplaceStep, int> failing_times;
  std::set<ReplaceStep> missing;
  bool backup_undeletable;
  std::function<void(ReplaceStep)> host;  // acts before a step
  ReplaceResult result;
  std::string list;  // what each name holds afterwards
  std::string temp;
  std::string backup;  // "" for the undeletable one, whose content is checked apart
};

class ReplaceList : public InTempDir {
 protected:
  // A station at the moment the copy is complete: the list as read, open;
  // the copy in msgpick.tmp; the backup of the run before.
  ReplaceResult replace(Script* script, bool backup_undeletable, const std::string& copy,
                        const std::string& list_path = "list.lst") {
    write_file(list_path, kOld);
    write_file("msgpick.tmp", copy);
    if (backup_undeletable) {
      EXPECT_EQ(0, make_directory("msgpick.ba0"));
      write_file("msgpick.ba0/keep", "x");
    } else {
      write_file("msgpick.ba0", kPrevious);
    }
    ListAsRead list{open_regular_for_reading(list_path.c_str()), seen_now(list_path)};
    CopyAsWritten written{open_regular_for_reading("msgpick.tmp"), seen_now("msgpick.tmp")};
    EXPECT_NE(kNoFile, list.handle.fd);
    EXPECT_NE(kNoFile, written.handle.fd);
    const ReplaceHooks hooks = hooks_of(script);
    const ReplaceResult result = replace_list(list_path.c_str(), &list, &written, &hooks);
    close_file(list.handle);
    close_file(written.handle);
    return result;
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
  }
  return "?";
}

TEST_F(ReplaceList, LeavesEachNameAsItsTableSays) {
  const std::string copy = "*" + kOld.substr(1);
  const std::string line_a = other(100);
  const std::string line_b = other(101);
  const std::string shorter = host_list(0, 3);
  const std::string rewritten = host_list(20, 9);
  using S = ReplaceStep;
  const std::set<S> no_exchange = {S::kExchange};
  const std::set<S> no_links = {S::kExchange, S::kLinkBackup};
  const std::set<S> look_first = {S::kExchange, S::kLinkBackup, S::kRenameListToBackup,
                                  S::kRenameCopyToList, S::kRenameBackToList};
  const auto at = [](S when, std::function<void()> act) {
    return [when, act](S step) {
      if (step == when) act();
    };
  };
  const ModuleCase cases[] = {
      {"undisturbed", {}, {}, {}, false, nullptr, ReplaceResult::kReplaced, copy, kMissing, kOld},
      {"no exchange",
       {},
       {},
       no_exchange,
       false,
       nullptr,
       ReplaceResult::kReplaced,
       copy,
       kMissing,
       kOld},
      {"no exchange, no links",
       {},
       {},
       no_links,
       false,
       nullptr,
       ReplaceResult::kReplaced,
       copy,
       kMissing,
       kOld},
      {"a backup that cannot be deleted",
       {},
       {},
       {},
       true,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       ""},
      {"the same, no exchange",
       {},
       {},
       no_exchange,
       true,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       ""},
      {"the same, no links",
       {},
       {},
       no_links,
       true,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       ""},
      {"the exchange refused",
       {S::kExchange},
       {},
       {},
       false,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       kPrevious},
      {"the final rename refused",
       {S::kRenameOverBackup},
       {},
       {},
       false,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       kPrevious},
      {"the swap-back refused: the list renamed back",
       {S::kRenameOverBackup, S::kSwapBack},
       {},
       {},
       false,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       kMissing,
       kPrevious},
      {"the swap-back and the rename back refused",
       {S::kRenameOverBackup, S::kSwapBack, S::kRestoreList},
       {},
       {},
       false,
       nullptr,
       ReplaceResult::kStranded,
       copy,
       kOld,
       kPrevious},
      {"another file under msgpick.tmp",
       {},
       {},
       {},
       false,
       at(S::kCheckCopy,
          [] {
            std::filesystem::remove("msgpick.tmp");
            write_file("msgpick.tmp", "another run's\r\n");
          }),
       ReplaceResult::kChanged,
       kOld,
       "another run's\r\n",
       kPrevious},
      {"an append just before the exchange",
       {},
       {},
       {},
       false,
       at(S::kExchange, [&] { append_to("list.lst", line_a); }),
       ReplaceResult::kChanged,
       kOld + line_a,
       kMissing,
       kPrevious},
      {"an append to the copy, then the final rename refused",
       {S::kRenameOverBackup},
       {},
       {},
       false,
       at(S::kRenameOverBackup, [&] { append_to("list.lst", line_b); }),
       ReplaceResult::kFailed,
       kOld + line_b,
       kMissing,
       kPrevious},
      {"the copy rewritten in place, after an append to the list",
       {},
       {},
       {},
       false,
       [&](S step) {
         if (step == S::kExchange) append_to("list.lst", line_a);
         if (step == S::kCheckExchanged) write_file("list.lst", shorter);
       },
       ReplaceResult::kChanged,
       shorter + line_a,
       kMissing,
       kPrevious},
      {"a copy rewritten longer keeps the name when the run gives up",
       {S::kRenameOverBackup},
       {},
       {},
       false,
       at(S::kRenameOverBackup, [&] { write_file("list.lst", rewritten); }),
       ReplaceResult::kFailed,
       rewritten,
       kMissing,
       kPrevious},
      {"only an append is carried over, never the tail of a rewrite",
       {},
       {},
       {},
       false,
       [&](S step) {
         if (step == S::kExchange) write_file("list.lst", rewritten);
         if (step == S::kCheckExchanged) append_to("list.lst", line_b);
       },
       ReplaceResult::kChanged,
       copy + line_b,
       kMissing,
       kPrevious},
      {"the swap-back refused, after the copy gained a line",
       {S::kRenameOverBackup, S::kSwapBack},
       {},
       {},
       false,
       at(S::kRenameOverBackup, [&] { append_to("list.lst", line_b); }),
       ReplaceResult::kStranded,
       copy + line_b,
       kOld,
       kPrevious},
      {"the swap-back refused once",
       {S::kRenameOverBackup},
       {{S::kSwapBack, 1}},
       {},
       false,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       kPrevious},
      {"another file under msgpick.tmp before a removal",
       {},
       {},
       {},
       false,
       [&](S step) {
         if (step == S::kExchange) append_to("list.lst", line_a);
         if (step == S::kRemoveOwnFile) {
           std::filesystem::remove("msgpick.tmp");
           write_file("msgpick.tmp", "another run's\r\n");
         }
       },
       ReplaceResult::kChanged,
       kOld + line_a,
       "another run's\r\n",
       kPrevious},
      {"no links: the list changed under the backup's name",
       {},
       {},
       no_links,
       false,
       at(S::kCheckBackup, [&] { append_to("msgpick.ba0", line_a); }),
       ReplaceResult::kChanged,
       kOld + line_a,
       kMissing,
       kMissing},
      {"no exchange: the list changed after it was linked",
       {},
       {},
       no_exchange,
       false,
       at(S::kCheckBackup, [&] { append_to("list.lst", line_a); }),
       ReplaceResult::kChanged,
       kOld + line_a,
       kMissing,
       kMissing},
      {"no exchange: another file renamed over the list after the link",
       {},
       {},
       no_exchange,
       false,
       at(S::kCheckBackup, [&] { rename_over("list.lst", rewritten); }),
       ReplaceResult::kChanged,
       rewritten,
       kMissing,
       kMissing},
      {"no exchange: an append after the last look carried to the new list",
       {},
       {},
       no_exchange,
       false,
       at(S::kRenameOverList, [&] { append_to("list.lst", line_a); }),
       ReplaceResult::kReplaced,
       copy + line_a,
       kMissing,
       kOld + line_a},
      {"no exchange: a rewrite after the last look put back over the copy",
       {},
       {},
       no_exchange,
       false,
       at(S::kRenameOverList, [&] { write_file("list.lst", shorter); }),
       ReplaceResult::kChanged,
       shorter,
       kMissing,
       kMissing},
      {"no exchange: a new list renamed over after the last look is replaced (the gap)",
       {},
       {},
       no_exchange,
       false,
       at(S::kRenameOverList, [&] { rename_over("list.lst", rewritten); }),
       ReplaceResult::kReplaced,
       copy,
       kMissing,
       kOld},
      {"no exchange: the removal of the backup refused",
       {S::kRemoveBackup},
       {},
       no_exchange,
       false,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       kPrevious},
      {"no links: the removal of the backup refused",
       {S::kRemoveBackup},
       {},
       no_links,
       false,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       kPrevious},
      {"no links: a new list renamed over the list before it moved is put back",
       {},
       {},
       no_links,
       false,
       at(S::kRenameListToBackup, [&] { rename_over("list.lst", rewritten); }),
       ReplaceResult::kChanged,
       rewritten,
       kMissing,
       kMissing},
      {"no links: a host line while the list has no name joined after it",
       {},
       {},
       no_links,
       false,
       at(S::kRenameCopyToList, [&] { append_to("list.lst", line_a); }),
       ReplaceResult::kChanged,
       kOld + line_a,
       kMissing,
       kMissing},
      {"no links, renames that look first: the same",
       {},
       {},
       look_first,
       false,
       at(S::kRenameCopyToList, [&] { append_to("list.lst", line_a); }),
       ReplaceResult::kChanged,
       kOld + line_a,
       kMissing,
       kMissing},
      {"no links: another file under msgpick.tmp never becomes the list",
       {},
       {},
       no_links,
       false,
       at(S::kRenameCopyToList,
          [] {
            std::filesystem::remove("msgpick.tmp");
            write_file("msgpick.tmp", "another run's\r\n");
          }),
       ReplaceResult::kChanged,
       kOld,
       "another run's\r\n",
       kMissing},
      {"no links: the copy's rename refused, the list put back",
       {S::kRenameCopyToList},
       {},
       no_links,
       false,
       nullptr,
       ReplaceResult::kFailed,
       kOld,
       copy,
       kMissing},
      {"no links: the rename back refused too, the list left as msgpick.ba0",
       {S::kRenameCopyToList, S::kRenameBackToList},
       {},
       no_links,
       false,
       nullptr,
       ReplaceResult::kStranded,
       kMissing,
       copy,
       kOld},
  };
  // Where the system cannot exchange two names (Windows), only the cases that
  // never reach the exchange, or refuse it, apply. There, too, the name of a
  // removed file stays taken while msgpick holds it open, so no other file
  // can be put under the copy's name.
  const std::set<std::string> exchange_only = {
      "another file under msgpick.tmp",
      "the final rename refused",
      "the swap-back refused: the list renamed back",
      "the swap-back and the rename back refused",
      "an append just before the exchange",
      "an append to the copy, then the final rename refused",
      "the copy rewritten in place, after an append to the list",
      "a copy rewritten longer keeps the name when the run gives up",
      "only an append is carried over, never the tail of a rewrite",
      "the swap-back refused, after the copy gained a line",
      "the swap-back refused once",
      "another file under msgpick.tmp before a removal",
      "no links: another file under msgpick.tmp never becomes the list",
      // Nor can a host rename a file over the list while msgpick holds it.
      "no exchange: another file renamed over the list after the link",
      "no links: a new list renamed over the list before it moved is put back",
  };
  int skipped = 0;
  for (const ModuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!kExchanges && exchange_only.count(c.name) != 0) {
      ++skipped;
      continue;
    }
    Script script;
    script.failing = c.failing;
    script.failing_times = c.failing_times;
    script.missing = c.missing;
    script.before = c.host;
    const ReplaceResult result = replace(&script, c.backup_undeletable, copy);
    EXPECT_STREQ(result_name(c.result), result_name(result));
    if (result == ReplaceResult::kStranded) {
      EXPECT_STREQ(c.list == kMissing ? "msgpick.ba0" : "msgpick.tmp", replace_stranded_name());
    }
    EXPECT_EQ(c.list, contents("list.lst"));
    EXPECT_EQ(c.temp, contents("msgpick.tmp"));
    if (c.backup_undeletable) {
      EXPECT_EQ("x", read_file("msgpick.ba0/keep"));
    } else {
      EXPECT_EQ(c.backup, contents("msgpick.ba0"));
    }
    std::filesystem::remove_all("msgpick.ba0");
    std::filesystem::remove_all("msgpick.tmp");
  }
  if (skipped > 0) {
    std::printf("%d cases of the exchange left out: the system cannot exchange names\n", skipped);
  }
}

#ifndef _WIN32
TEST_F(ReplaceList, NeverMakesAListReplacedByALinkToItselfARegularFile) {
  Script script;
  script.before = [](ReplaceStep step) {
    if (step != ReplaceStep::kExchange) return;
    std::filesystem::remove("list.lst");
    std::filesystem::create_symlink("list.lst", "list.lst");
  };
  const std::string copy = "*" + kOld.substr(1);
  EXPECT_EQ(ReplaceResult::kChanged, replace(&script, false, copy));
  EXPECT_TRUE(std::filesystem::is_symlink("list.lst"));
  EXPECT_EQ("list.lst", std::filesystem::read_symlink("list.lst").string());
  EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}
#else
SKIPPED_ON_WINDOWS(ReplaceList, NeverMakesAListReplacedByALinkToItselfARegularFile,
                   "symbolic links need a privilege the tests do not have")
#endif

// What the host does by name while the run is held at one step.
enum class HostAct { kAppend, kAppendBeforeAndAfter, kRenameNewList, kRewriteShorter };

const char* act_name(HostAct act) {
  switch (act) {
    case HostAct::kAppend:
      return "append a line";
    case HostAct::kAppendBeforeAndAfter:
      return "append a line before the step and one after it";
    case HostAct::kRenameNewList:
      return "rename a new list over the list";
    case HostAct::kRewriteShorter:
      return "rewrite the list in place, shorter";
  }
  return "?";
}

int run_in_process(const ReplaceHooks* hooks) {
  char program[] = "msgpick";
  char rules[] = "rules.rul";
  char list[] = "list.lst";
  char* argv[] = {program, rules, list, nullptr};
  return run_msgpick(3, argv, kLockWaitMs, hooks);
}

// Every step of an undisturbed replacement, held while the host acts by name:
// whatever the host wrote is in the list once, nothing it removed comes back,
// no copy is left, and a run that gives up leaves the backup as it was.
TEST_F(ReplaceList, KeepsWhatTheHostWritesAtEveryStep) {
  if (!kExchanges) {
    GTEST_SKIP() << "the system cannot exchange two names: the replacement by a link and a "
                    "rename has the gaps its table names";
  }
  const std::string list = host_list(0, 10);
  const std::string fresh = host_list(50, 4);
  const std::string shorter = host_list(0, 5);
  const std::string line_a = sale(100);
  const std::string line_b = other(101);
  int cells = 0;
  for (const ReplaceStep step : kExchangeSteps) {
    for (const HostAct act : {HostAct::kAppend, HostAct::kAppendBeforeAndAfter,
                              HostAct::kRenameNewList, HostAct::kRewriteShorter}) {
      SCOPED_TRACE(std::string(act_name(act)) + " at \"" + replace_step_name(step) + "\"");
      std::filesystem::remove("tsthost.in");
      write_file("rules.rul", kSale);
      write_file("list.lst", list);
      write_file("msgpick.ba0", kPrevious);
      std::string host_wrote;
      switch (act) {
        case HostAct::kAppend:
          host_wrote = list + line_a;
          break;
        case HostAct::kAppendBeforeAndAfter:
          host_wrote = list + line_a + line_b;
          break;
        case HostAct::kRenameNewList:
          host_wrote = fresh;
          break;
        case HostAct::kRewriteShorter:
          host_wrote = shorter;
          break;
      }
      Script script;
      bool acted = false;
      script.before = [&](ReplaceStep now) {
        if (now != step || acted) return;
        acted = true;
        switch (act) {
          case HostAct::kAppend:
          case HostAct::kAppendBeforeAndAfter:
            append_to("list.lst", line_a);
            break;
          case HostAct::kRenameNewList:
            write_file("fresh.lst", fresh);
            std::filesystem::rename("fresh.lst", "list.lst");
            break;
          case HostAct::kRewriteShorter:
            write_file("list.lst", shorter);
            break;
        }
      };
      bool acted_after = false;
      script.after = [&](ReplaceStep now) {
        if (now != step || act != HostAct::kAppendBeforeAndAfter || acted_after) return;
        acted_after = true;
        append_to("list.lst", line_b);
      };
      const ReplaceHooks hooks = hooks_of(&script);
      const int status = run_in_process(&hooks);
      EXPECT_TRUE(acted) << "the step was never taken";
      EXPECT_TRUE(status == 0 || status == 255) << status;
      EXPECT_EQ(messages(host_wrote), messages(read_file("list.lst")));
      EXPECT_FALSE(path_exists("msgpick.tmp"));
      if (status == 255) {
        EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
        EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
      } else {
        EXPECT_FALSE(path_exists("tsthost.in"));
      }
      // The next undisturbed run keeps the host's lines.
      EXPECT_EQ(0, run_in_process(nullptr));
      EXPECT_EQ(messages(host_wrote), messages(read_file("list.lst")));
      EXPECT_FALSE(path_exists("msgpick.tmp"));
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

// What the host does by name at one step, on the ways without the exchange.
enum class FallbackAct {
  kAppend,
  kAppendBeforeAndAfter,
  kRenameNewList,
  kRewriteSameSize,
  kRewriteShorter
};

const char* fallback_act_name(FallbackAct act) {
  switch (act) {
    case FallbackAct::kAppend:
      return "append a line";
    case FallbackAct::kAppendBeforeAndAfter:
      return "append a line before the step and one after it";
    case FallbackAct::kRenameNewList:
      return "rename a new list over the list";
    case FallbackAct::kRewriteSameSize:
      return "rewrite the list in place, the same size";
    case FallbackAct::kRewriteShorter:
      return "rewrite the list in place, shorter";
  }
  return "?";
}

// The list with each line's first character (where the marks go) a blank.
std::string unmarked(std::string list) {
  for (size_t start = 0; start < list.size(); start = list.find('\n', start) + 1) {
    list[start] = ' ';
    if (list.find('\n', start) == std::string::npos) break;
  }
  return list;
}

// Every step of each way without the exchange, crossed with every host act
// by name: whatever the host wrote is in the list once (only where it wrote
// while the list had no name do the list as read and the host's file stand
// joined), no copy is left, and msgpick.ba0 never holds a mark of this run:
// after exit 0 it is the list as the pass that succeeded read it, and the
// list is that, marked, with the host's later lines after it. The one cell
// that loses the host's file is the gap the module's table names.
TEST_F(ReplaceList, KeepsWhatTheHostWritesAtEveryStepWithoutTheExchange) {
  const std::string list = host_list(0, 10);
  const std::string fresh = host_list(50, 4);
  const std::string shorter = host_list(0, 5);
  std::string same_size = list;
  same_size[same_size.find("rig 0") + 4] = 'X';
  const std::string line_a = sale(100);
  const std::string line_b = other(101);
  using S = ReplaceStep;
  int cells = 0;
  int gaps = 0;
  for (const Fallback& way : kFallbacks) {
    // The steps of an undisturbed run this way.
    write_file("rules.rul", kSale);
    write_file("list.lst", list);
    write_file("msgpick.ba0", kPrevious);
    Script undisturbed;
    undisturbed.missing = way.missing;
    const ReplaceHooks plain = hooks_of(&undisturbed);
    ASSERT_EQ(0, run_in_process(&plain)) << way.name;
    std::vector<S> steps;
    for (const S step : undisturbed.taken) {
      if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
    }
    for (const S step : steps) {
      for (const FallbackAct act :
           {FallbackAct::kAppend, FallbackAct::kAppendBeforeAndAfter, FallbackAct::kRenameNewList,
            FallbackAct::kRewriteSameSize, FallbackAct::kRewriteShorter}) {
        SCOPED_TRACE(std::string(way.name) + ": " + fallback_act_name(act) + " at \"" +
                     replace_step_name(step) + "\"");
        std::filesystem::remove("tsthost.in");
        write_file("list.lst", list);
        write_file("msgpick.ba0", kPrevious);
        // Between the two renames the list has no name: what the host writes
        // there is a file of its own, joined after the list as read.
        const bool nameless = step == S::kCheckBackup || step == S::kRenameCopyToList;
        const bool gap = step == S::kRenameOverList && act == FallbackAct::kRenameNewList;
        const std::string before = nameless && way.missing.count(S::kLinkBackup) != 0 ? list : "";
        std::string host_wrote;
        switch (act) {
          case FallbackAct::kAppend:
            host_wrote = list + line_a;
            break;
          case FallbackAct::kAppendBeforeAndAfter:
            host_wrote = list + line_a + line_b;
            break;
          case FallbackAct::kRenameNewList:
            host_wrote = before + fresh;
            break;
          case FallbackAct::kRewriteSameSize:
            host_wrote = before + same_size;
            break;
          case FallbackAct::kRewriteShorter:
            host_wrote = before + shorter;
            break;
        }
        if (gap) host_wrote = list;  // the host's new list replaced by the copy
        Script script;
        script.missing = way.missing;
        bool acted = false;
        script.before = [&](S now) {
          if (now != step || acted) return;
          acted = true;
          switch (act) {
            case FallbackAct::kAppend:
            case FallbackAct::kAppendBeforeAndAfter:
              append_to("list.lst", line_a);
              break;
            case FallbackAct::kRenameNewList:
              if (!rename_over("list.lst", fresh)) host_wrote = list;
              break;
            case FallbackAct::kRewriteSameSize:
              write_file("list.lst", same_size);
              break;
            case FallbackAct::kRewriteShorter:
              write_file("list.lst", shorter);
              break;
          }
        };
        bool acted_after = false;
        script.after = [&](S now) {
          if (now != step || act != FallbackAct::kAppendBeforeAndAfter || acted_after) return;
          acted_after = true;
          append_to("list.lst", line_b);
        };
        const ReplaceHooks hooks = hooks_of(&script);
        const int status = run_in_process(&hooks);
        EXPECT_TRUE(acted) << "the step was never taken";
        EXPECT_TRUE(status == 0 || status == 255) << status;
        if (act == FallbackAct::kAppendBeforeAndAfter && !acted_after) {
          host_wrote = list + line_a;  // a step that was refused is never over
        }
        const std::string now = read_file("list.lst");
        EXPECT_EQ(messages(host_wrote), messages(now));
        EXPECT_FALSE(path_exists("msgpick.tmp"));
        const std::string backup = contents("msgpick.ba0");
        if (status == 255) {
          EXPECT_EQ(notice("list.lst"), read_file("tsthost.in"));
          EXPECT_TRUE(backup == kPrevious || backup == kMissing) << backup;
        } else {
          EXPECT_FALSE(path_exists("tsthost.in"));
          // A version of the list the host made, as some pass read it.
          const std::set<std::string> versions = {
              list,    list + line_a, list + line_a + line_b, fresh,          same_size,
              shorter, list + fresh,  list + same_size,       list + shorter, list + line_a};
          EXPECT_EQ(1u, versions.count(backup)) << backup;
          if (act == FallbackAct::kAppend || act == FallbackAct::kAppendBeforeAndAfter) {
            EXPECT_NE(unmarked(now), now) << "the list was not marked";
          }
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
// left it, stands joined after the list as read, and msgpick.ba0 is that
// joined list as the next pass read it, without a mark.
TEST_F(ReplaceList, KeepsWhatTheHostWritesWhileTheListIsPutBack) {
  const std::string list = host_list(0, 10);
  const std::string fresh = host_list(50, 4);
  const std::string shorter = host_list(0, 5);
  std::string same_size = list;
  same_size[same_size.find("rig 0") + 4] = 'X';
  const std::string line_a = sale(100);
  const std::string line_b = other(101);
  const std::string line_c = sale(102);  // the line that makes the put-back join
  write_file("rules.rul", kSale);
  using S = ReplaceStep;
  int cells = 0;
  for (const Fallback& way : kFallbacks) {
    if (way.missing.count(S::kLinkBackup) == 0) continue;
    for (const S step : {S::kRemoveOwnFile, S::kRenameBackToList, S::kCarryGrowth}) {
      for (const FallbackAct act :
           {FallbackAct::kAppend, FallbackAct::kAppendBeforeAndAfter, FallbackAct::kRenameNewList,
            FallbackAct::kRewriteSameSize, FallbackAct::kRewriteShorter}) {
        SCOPED_TRACE(std::string(way.name) + ": " + fallback_act_name(act) + " at \"" +
                     replace_step_name(step) + "\"");
        std::filesystem::remove("tsthost.in");
        write_file("list.lst", list);
        write_file("msgpick.ba0", kPrevious);
        Script script;
        script.missing = way.missing;
        bool joining = false;
        bool acted = false;
        bool renamed = true;
        script.before = [&](S now) {
          if (now == S::kRenameCopyToList && !joining) {
            joining = true;
            append_to("list.lst", line_c);
            return;
          }
          if (now != step || !joining || acted) return;
          acted = true;
          switch (act) {
            case FallbackAct::kAppend:
            case FallbackAct::kAppendBeforeAndAfter:
              append_to("list.lst", line_a);
              break;
            case FallbackAct::kRenameNewList:
              renamed = rename_over("list.lst", fresh);
              break;
            case FallbackAct::kRewriteSameSize:
              write_file("list.lst", same_size);
              break;
            case FallbackAct::kRewriteShorter:
              write_file("list.lst", shorter);
              break;
          }
        };
        bool acted_after = false;
        script.after = [&](S now) {
          if (now != step || !acted || act != FallbackAct::kAppendBeforeAndAfter || acted_after) {
            return;
          }
          acted_after = true;
          append_to("list.lst", line_b);
        };
        const ReplaceHooks hooks = hooks_of(&script);
        const int status = run_in_process(&hooks);
        EXPECT_TRUE(acted) << "the step was never taken";
        // What the host's file under the list's name holds: the line that
        // made the join, unless the act replaced it (before the file was
        // moved aside); at the join itself, the act makes a file of its own.
        const std::string host_file = step == S::kCarryGrowth || act == FallbackAct::kAppend ||
                                              act == FallbackAct::kAppendBeforeAndAfter
                                          ? line_c
                                          : "";
        std::string acted_bytes;
        switch (act) {
          case FallbackAct::kAppend:
          case FallbackAct::kAppendBeforeAndAfter:
            acted_bytes = line_a + (acted_after ? line_b : "");
            break;
          case FallbackAct::kRenameNewList:
            acted_bytes = renamed ? fresh : "";
            break;
          case FallbackAct::kRewriteSameSize:
            acted_bytes = same_size;
            break;
          case FallbackAct::kRewriteShorter:
            acted_bytes = shorter;
            break;
        }
        const std::string host_wrote =
            list + (renamed || step == S::kCarryGrowth ? host_file : line_c) + acted_bytes;
        EXPECT_EQ(0, status);
        EXPECT_EQ(messages(host_wrote), messages(read_file("list.lst")));
        EXPECT_FALSE(path_exists("msgpick.tmp"));
        EXPECT_FALSE(path_exists("tsthost.in"));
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
  const std::string cannot_remove = last_failure_reason();
  std::filesystem::remove("msgpick.ba0");
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (!elsewhere.empty()) {
      Script script;
      script.missing = way.missing;
      const std::string list = elsewhere + "/list.lst";
      EXPECT_EQ(ReplaceResult::kFailed, replace(&script, false, copy, list));
      EXPECT_STREQ(cross_device_reason(), replace_failure_reason());
      EXPECT_EQ(kOld, read_file(list));
      EXPECT_EQ(copy, read_file("msgpick.tmp"));
      EXPECT_EQ(kPrevious, read_file("msgpick.ba0"));
    }
    std::filesystem::remove("msgpick.ba0");
    Script script;
    script.missing = way.missing;
    EXPECT_EQ(ReplaceResult::kFailed, replace(&script, true, copy));
    EXPECT_EQ(cannot_remove, replace_failure_reason());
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
  const std::string cannot_remove = last_failure_reason();
  const RunOutcome outcome = run_program({"rules.rul", "list.lst"});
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

}  // namespace
