/*
 * Walks the arguments once, left to right, setting the caller's flags and collecting paths. Help,
 * version or an unknown option ends the walk at once, so later arguments go unread. The paths are
 * stored only when exactly two were given, but flags already met stay set even on failure.
 */
#include "run/command_line.h"

#include <cstdio>
#include <cstring>

#include "msgpick_settings.h"

namespace {

bool is(const char* arg, const char* name) {
  // `other_name` may be null, which strcmp must not be given.
  return name != nullptr && std::strcmp(arg, name) == 0;
}

// The flag `arg` names, or null.
const CommandFlag* flag_named(const CommandLine& line, const char* arg) {
  for (size_t i = 0; i < line.flag_count; ++i) {
    if (is(arg, line.flags[i].name) || is(arg, line.flags[i].other_name)) return &line.flags[i];
  }
  return nullptr;
}

}  // namespace

CommandLineParsed parse_command_line(int argc, char** argv, CommandLine* line) {
  const char* paths[2] = {nullptr, nullptr};
  size_t path_count = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An empty argument fails the '-' test, so arg[1] is not read past its end.
    const bool option = !options_done && arg[0] == '-' && arg[1] != '\0';
    if (option && is(arg, "--")) {
      options_done = true;
    } else if (option && (is(arg, "-h") || is(arg, "--help"))) {
      std::fputs(line->usage, stdout);
      return CommandLineParsed::kDone;
    } else if (option && is(arg, "--version")) {
      std::printf("%s (msgpick) %s\n", line->program, kPackageVersion);
      return CommandLineParsed::kDone;
    } else if (option) {
      const CommandFlag* flag = flag_named(*line, arg);
      if (flag == nullptr) {
        std::fprintf(stderr, "%s: unknown option %s\n%s", line->program, arg, line->usage);
        return CommandLineParsed::kFailed;
      }
      *flag->set = true;
    } else if (path_count < 2) {
      paths[path_count++] = arg;
    } else {
      // With "a b c d", both c and d land here; the count stays 3 and the usage is shown.
      path_count = 3;
    }
  }
  if (path_count != 2) {
    std::fputs(line->usage, stderr);
    return CommandLineParsed::kFailed;
  }
  line->rule_path = paths[0];
  line->list_path = paths[1];
  return CommandLineParsed::kRun;
}
