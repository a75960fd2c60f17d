// msgpick-explain's command line: its options, its two paths, and the usage
// and version it answers by itself.
#ifndef MSGPICK_EXPLAIN_COMMAND_LINE_H_
#define MSGPICK_EXPLAIN_COMMAND_LINE_H_

// What the command line asks for.
struct ExplainOptions {
  const char* rule_path;
  const char* list_path;
  bool every_line;
  bool tab_separated;
  bool fields;
  bool summary;  // the summary and the rule table only, for a schedule's log
  bool strict;   // exit status 3 where a warning says the night would mark what was not meant
};

enum class Parsed {
  kRun,     // `options` holds what to explain
  kDone,    // -h, --help or --version: answered on standard output
  kFailed,  // a wrong command line: said on standard error, with the usage
};

// Reads `argv` into `options` (which starts zeroed). "--" ends the options;
// a lone "-" is a path.
Parsed parse_arguments(int argc, char** argv, ExplainOptions* options);

#endif  // MSGPICK_EXPLAIN_COMMAND_LINE_H_
