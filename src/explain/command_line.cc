/*
 * Turns the arguments into options and two paths, or answers them itself with the help, the
 * version or an error. One pass sets the flags and collects the paths; what depends on the whole
 * command line, the number of paths and the clash of --tsv with --fields, is tested after it.
 */
#include "explain/command_line.h"

#include <cstdio>
#include <cstring>

#include "msgpick_settings.h"

namespace {

constexpr const char* kUsage =
    "usage: msgpick-explain [-a] [--tsv | --fields] RULES LIST\n"
    "\n"
    "Shows what msgpick would mark in LIST with the rules of RULES and the\n"
    "reject list msgpick.rej of this directory, and why. Changes no file.\n"
    "\n"
    "  -a             show every line of the list, not only those a rule selects\n"
    "      --tsv      show the lines as tab-separated fields, for scripts; no summary\n"
    "      --fields   show under each line the columns msgpick took its fields from\n"
    "  -h, --help     show this help\n"
    "      --version  show the version of msgpick-explain and msgpick\n";

}  // namespace

Parsed parse_arguments(int argc, char** argv, ExplainOptions* options) {
  const char* paths[2] = {nullptr, nullptr};
  size_t path_count = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && std::strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (!options_done && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)) {
      // Ends the reading at once: an unknown option before this one has already failed, one after
      // it is not looked at.
      std::fputs(kUsage, stdout);
      return Parsed::kDone;
    } else if (!options_done && std::strcmp(arg, "--version") == 0) {
      std::printf("msgpick-explain (msgpick) %s\n", kPackageVersion);
      return Parsed::kDone;
    } else if (!options_done && std::strcmp(arg, "-a") == 0) {
      options->every_line = true;
    } else if (!options_done && std::strcmp(arg, "--tsv") == 0) {
      options->tab_separated = true;
    } else if (!options_done && std::strcmp(arg, "--fields") == 0) {
      options->fields = true;
    } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "msgpick-explain: unknown option %s\n%s", arg, kUsage);
      return Parsed::kFailed;
    } else if (path_count < 2) {
      paths[path_count++] = arg;
    } else {
      // The count stays at 3 however many paths follow, so `paths` is not written past its end and
      // the test for exactly two fails.
      path_count = 3;
    }
  }
  if (path_count != 2) {
    std::fputs(kUsage, stderr);
    return Parsed::kFailed;
  }
  if (options->tab_separated && options->fields) {
    std::fprintf(stderr, "msgpick-explain: --tsv and --fields do not go together\n%s", kUsage);
    return Parsed::kFailed;
  }
  // These point into argv and are not copies, so they last only as long as it does.
  options->rule_path = paths[0];
  options->list_path = paths[1];
  return Parsed::kRun;
}
