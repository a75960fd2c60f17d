/*
 * Turns an Injection into the strace command line that run_program puts before the program, and
 * reads the log back as numbered calls. The log is complete only once the traced run has ended.
 */
#include "strace_support.h"

#include <sstream>

RunOptions under_strace(const Injection& injection) {
  RunOptions options;
  options.wrapper = {"strace"};
  if (!injection.log.empty()) options.wrapper.push_back("-y");
  // Always given: without -o, strace would write its trace into the standard error the tests
  // collect.
  options.wrapper.insert(options.wrapper.end(),
                         {"-o", injection.log.empty() ? "/dev/null" : injection.log});
  if (!injection.path.empty())
    options.wrapper.insert(options.wrapper.end(), {"-P", injection.path});
  options.wrapper.insert(options.wrapper.end(), {"-e", "trace=" + injection.calls});
  for (const std::string& inject : injection.injects) {
    options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + inject});
  }
  return options;
}

std::vector<TracedCall> calls_seen(const std::string& log_path) {
  std::vector<TracedCall> calls;
  std::vector<std::pair<std::string, int>> counts;
  std::istringstream lines(read_file(log_path));
  for (std::string entry; std::getline(lines, entry);) {
    const size_t paren = entry.find('(');
    // Skips strace's own lines, such as "+++ exited with 0 +++" and "--- SIGTERM ...", which are
    // not calls.
    if (paren == std::string::npos || paren == 0 || entry[0] == '+' || entry[0] == '-') continue;
    const std::string name = entry.substr(0, paren);
    int number = 0;
    for (auto& count : counts) {
      // Stays 0 for a name not met before: openat, read, openat are numbered 1, 1, 2.
      if (count.first == name) number = ++count.second;
    }
    if (number == 0) {
      counts.emplace_back(name, 1);
      number = 1;
    }
    calls.push_back({name, number, entry});
  }
  return calls;
}

std::vector<TracedCall> calls_named(const std::vector<TracedCall>& calls, const std::string& name) {
  std::vector<TracedCall> named;
  for (const TracedCall& call : calls) {
    if (call.name == name) named.push_back(call);
  }
  return named;
}

// The parts may stand anywhere in the entry, in any order; with no parts the answer is true.
bool entry_has(const TracedCall& call, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (call.entry.find(part) == std::string::npos) return false;
  }
  return true;
}
