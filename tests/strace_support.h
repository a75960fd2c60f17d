// Runs of the built programs under strace: system calls made to fail, held
// for a moment, or to kill the run, and the calls a run made, read back from
// strace's log. Linux only: strace traces Linux system calls.
#ifndef MSGPICK_TESTS_STRACE_SUPPORT_H_
#define MSGPICK_TESTS_STRACE_SUPPORT_H_

#include <string>
#include <vector>

#include "test_support.h"

// What strace does to a run.
struct Injection {
  // The calls traced, as strace names them ("read", "unlink,unlinkat"). Only
  // traced calls can be injected into.
  std::string calls;
  // What happens to them, each as strace's inject= takes it:
  // "read:error=EIO:when=2", "fsync:delay_enter=1500000", "rename:signal=KILL:when=1".
  std::vector<std::string> injects;
  std::string path;  // -P: only calls on this path (as the run names it); "" for all
  std::string log;   // where the calls go, with their paths (-y); "" for nowhere
};

// The options that run a program under `injection`.
RunOptions under_strace(const Injection& injection);

// One call of a traced run, as strace logged it.
struct TracedCall {
  std::string name;   // "openat"
  int number;         // from 1, among the calls of that name in the run
  std::string entry;  // its line in the log
};

// The calls logged in `log_path` (a file written through Injection::log),
// in the order the run made them.
std::vector<TracedCall> calls_seen(const std::string& log_path);

// The same, of one name only.
std::vector<TracedCall> calls_named(const std::vector<TracedCall>& calls, const std::string& name);

// True when an entry holds every one of `parts`.
bool entry_has(const TracedCall& call, const std::vector<std::string>& parts);

#endif  // MSGPICK_TESTS_STRACE_SUPPORT_H_
