/*
 * Turns the arguments into ExplainOptions: a table ties each flag to the bool it sets, the shared
 * parse_command_line does the reading, and the checks here turn away flags that contradict each
 * other. The paths are filled in last, so `options` is complete only when kRun is returned.
 */
#include "explain/command_line.h"

#include <cstdio>

#include "run/command_line.h"

namespace {

// Written by hand, not built from the flags table in parse_arguments: a flag added there needs its
// line here too.
constexpr const char* kUsage =
    "usage: msgpick-explain [-a] [--tsv | --fields | --summary] [--strict] RULES LIST\n"
    "\n"
    "Shows what msgpick would mark in LIST with the rules of RULES and the\n"
    "reject list msgpick.rej of this directory, and why. Changes no file.\n"
    "\n"
    "  -a             show every line of the list, not only those a rule selects\n"
    "      --tsv      show the lines as tab-separated fields, for scripts; no summary\n"
    "      --fields   show under each line the columns msgpick took its fields from\n"
    "      --summary  show the summary and the rules' table only, not the lines\n"
    "      --strict   end with exit status 3 where a warning says msgpick would\n"
    "                 mark what was most likely not meant\n"
    "  -h, --help     show this help\n"
    "      --version  show the version of msgpick-explain and msgpick\n";

}  // namespace

Parsed parse_arguments(int argc, char** argv, ExplainOptions* options) {
  // Each row points straight into `options`, so a flag may already be set there when a later check
  // fails.
  const CommandFlag flags[] = {
      {"-a", nullptr, &options->every_line},   {"--tsv", nullptr, &options->tab_separated},
      {"--fields", nullptr, &options->fields}, {"--summary", nullptr, &options->summary},
      {"--strict", nullptr, &options->strict},
  };
  CommandLine line{"msgpick-explain", kUsage, flags, sizeof flags / sizeof flags[0],
                   nullptr,           nullptr};
  switch (parse_command_line(argc, argv, &line)) {
    case CommandLineParsed::kRun:
      break;
    case CommandLineParsed::kDone:
      return Parsed::kDone;
    case CommandLineParsed::kFailed:
      return Parsed::kFailed;
  }
  if (options->tab_separated && options->fields) {
    std::fprintf(stderr, "msgpick-explain: --tsv and --fields do not go together\n%s", kUsage);
    return Parsed::kFailed;
  }
  // --strict is in neither check, so it goes with any of the others. "--summary --tsv --fields"
  // stops at the check above and gets one message, not two.
  if (options->summary && (options->every_line || options->tab_separated || options->fields)) {
    std::fprintf(stderr,
                 "msgpick-explain: --summary shows no lines: -a, --tsv and --fields do "
                 "not go with it\n%s",
                 kUsage);
    return Parsed::kFailed;
  }
  options->rule_path = line.rule_path;
  options->list_path = line.list_path;
  return Parsed::kRun;
}
