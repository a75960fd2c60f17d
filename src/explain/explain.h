// msgpick-explain: a dry run of msgpick that says, line by line, what msgpick
// would mark and why, and changes nothing. It reads the rule file, the
// reject list, the list and the host's configuration with msgpick's own code
// and writes no file.
#ifndef MSGPICK_EXPLAIN_EXPLAIN_H_
#define MSGPICK_EXPLAIN_EXPLAIN_H_

constexpr int kExplainDone = 0;
constexpr int kExplainFailed = 1;
// msgpick would refuse the list or the rule file, and so mark nothing.
constexpr int kExplainRefused = 2;
// With --strict: a warning says the night would most likely mark what was
// not meant (the report is whole all the same).
constexpr int kExplainStrict = 3;

// `msgpick-explain [-a] [--tsv | --fields | --summary] [--strict] RULES LIST`, or `-h` (`--help`)
// for a short usage and `--version`. The report goes to standard output,
// errors and refusals to standard error.
int run_explain(int argc, char** argv);

#endif  // MSGPICK_EXPLAIN_EXPLAIN_H_
