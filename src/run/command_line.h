// The command lines of msgpick's companion programs, msgpick-explain and
// msgpick-undo: options that take no value, "--" to end them (a lone "-"
// is a path), -h or --help and --version answered by themselves, and the
// two paths, RULES then LIST, as msgpick takes them.
#ifndef MSGPICK_RUN_COMMAND_LINE_H_
#define MSGPICK_RUN_COMMAND_LINE_H_

#include <cstddef>

// An option that takes no value: `name` (and `other_name`, if not null)
// sets `*set`.
struct CommandFlag {
  const char* name;
  const char* other_name;
  bool* set;
};

struct CommandLine {
  const char* program;  // "msgpick-explain": the version line and each complaint begin with it
  const char* usage;    // shown for -h and --help, and after a complaint
  const CommandFlag* flags;
  size_t flag_count;
  // Given by a parse that answers kRun:
  const char* rule_path;
  const char* list_path;
};

enum class CommandLineParsed {
  kRun,     // the flags are set and the two paths given
  kDone,    // -h, --help or --version: answered on standard output
  kFailed,  // a wrong command line: said on standard error, with the usage
};

CommandLineParsed parse_command_line(int argc, char** argv, CommandLine* line);

#endif  // MSGPICK_RUN_COMMAND_LINE_H_
