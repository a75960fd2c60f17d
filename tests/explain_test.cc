// msgpick-explain: its report of decisions, rule and reject line numbers and
// totals, its errors, that it changes no file, and that it agrees with what
// msgpick itself marks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rules/rules.h"
#include "test_support.h"

namespace {

// Runs msgpick-explain; its report comes back with "\n" line ends, whatever
// the console's own are.
RunOutcome explain(const std::vector<std::string>& args, const std::string& dir = ".") {
  // RunOptions is changed in its program alone, so a bare run_program() elsewhere in these tests
  // runs msgpick itself. The two calls can then be made with the same arguments in the same
  // directory, which is how the tests compare the report with what msgpick does.
  RunOptions options;
  options.program = EXPLAIN_BINARY;
  RunOutcome outcome = run_program(args, dir, options);
#ifdef _WIN32
  // The search starts again from the front after each erasure, and each pass takes one CR away, so
  // the loop ends. A CR CR LF shrinks in two passes to a plain line feed, while a CR with no line
  // feed after it stays and would show up in a comparison.
  for (std::string* text : {&outcome.output, &outcome.errors}) {
    for (size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
  }
#endif
  return outcome;
}

// Gives the names alone, without going into subdirectories, so two equal listings prove that no
// file was made or removed but say nothing of what the files hold. Tests that care about contents
// compare these with read_file() as well.
std::vector<std::string> directory_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // The order in which a directory is iterated is unspecified. Without the sort, two listings of
  // an unchanged directory could compare unequal.
  std::sort(names.begin(), names.end());
  return names;
}

// The report without its line that names the working directory, which every
// summary has (the test of it is apart).
std::string without_directory_line(const std::string& report) {
  // The name starts with a line feed so that it is found only at the start of a line. In
  // "...\n\nworking directory:    /d\nrules loaded:" the match begins at the second line feed, and
  // what remains is "...\n\nrules loaded:", with the blank line before the summary kept.
  const std::string name = "\nworking directory:    ";
  const size_t at = report.find(name);
  // A report that lacks the line gets a text added that no expectation holds. The comparison then
  // fails and shows why, instead of passing as if the line had been there and been cut.
  if (at == std::string::npos) return report + "(no working directory line)";
  // The search for the line's end begins one past the match, since the match itself starts with a
  // line feed and would otherwise be found again at once.
  const size_t end = report.find('\n', at + 1);
  return report.substr(0, at + 1) + report.substr(end + 1);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The bar stands at offset 56 of this line, and the list line's column 0 two places after it. The
// expectations for --fields indent the ruler, the carets and the field line by the same 56 blanks,
// so a change of width here has to be made there too.
const std::string kHeader = "   line  decision              rule        reject       | list line\n";

using Explain = InTempDir;

// Six list lines cover each decision, including two ways to be left alone: the "R" in the first
// column and a line that no rule selects. Line numbers count from 1 and include comments, so the
// first rule is rule 2 and the one exception is reject 2.
TEST_F(Explain, ReportsEachDecisionWithItsRuleAndRejectLines) {
  write_file("rules.rul",
             "# line 1 is a comment\r\n"
             "SALE * * *\r\n"
             "* * QX9BBS *\r\n"
             "WX * * storm\r\n");
  write_file("msgpick.rej", "# keep club sales\r\nSALE QA1AA * *\r\n");
  // The fourth line selects by two rules and holds a tab, the fifth has its first character
  // replaced by "R", which keeps its columns, and the sixth holds a backslash. The tab and the
  // backslash are there for the report's escapes.
  const std::string list = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n" +
                           list_line(' ', "SALE", "QX0BBS", "QA1AA", "Club coax") + "\r\n" +
                           list_line('*', "ALL", "QX9BBS", "QC3CC", "Net") + "\r\n" +
                           list_line(' ', "WX", "QX9BBS", "QC3CC", "Storm\tnow") + "\r\n" + "R" +
                           list_line(' ', "SALE", "QX0BBS", "QB2BB", "Re").substr(1) + "\r\n" +
                           list_line(' ', "KEPS", "QX0BBS", "QB2BB", "a\\b") + "\r\n";
  write_file("list.lst", list);
  // Taken after the station is written and before the first run, so that the later comparison
  // catches a file left by either run of msgpick-explain.
  const std::vector<std::string> before = directory_listing(".");

  // The first character of a list line is written out in the literal and cut from list_line() with
  // substr(1), so that the " ", "*" or "R" can be read in the expected text. A tab is expected as
  // \x09 and a backslash doubled, which keeps an escape distinct from the same characters typed in
  // a subject.
  const std::string lines[] = {
      "      1  marked                rule 2      reject -     |  " +
          list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig").substr(1) + "\n",
      "      2  matched but excepted  rule 2      reject 2     |  " +
          list_line(' ', "SALE", "QX0BBS", "QA1AA", "Club coax").substr(1) + "\n",
      "      3  already marked        rule 3      reject -     | *" +
          list_line(' ', "ALL", "QX9BBS", "QC3CC", "Net").substr(1) + "\n",
      "      4  marked                rule 3,4    reject -     |  " +
          list_line(' ', "WX", "QX9BBS", "QC3CC", "Storm\\x09now").substr(1) + "\n",
      "      5  left as it is         rule -      reject -     | R" +
          list_line(' ', "SALE", "QX0BBS", "QB2BB", "Re").substr(1) + "\n",
      "      6  left as it is         rule -      reject -     |  " +
          list_line(' ', "KEPS", "QX0BBS", "QB2BB", "a\\\\b").substr(1) + "\n",
  };
  const std::string summary =
      "\n"
      "rules loaded:         3\n"
      "reject list:          msgpick.rej\n"
      "host configuration:   none (no tsthost.cfg in the working directory)\n"
      "notices go to:        SYSOP\n"
      "lines read:           6\n"
      "exempt (R or short):  1\n"
      "eligible:             5\n"
      "marked:               2\n"
      "matched but excepted: 1\n"
      "already marked:       1\n"
      "rule lines refused:   0\n"
      "\n"
      "rule at  selected  excepted  alone  | rule\n"
      "      2         2         1      1  | SALE * * *\n"
      "      3         2         0      0  | * * QX9BBS *\n"
      "      4         1         0      0  | WX * * storm\n"
      "\n"
      "reject at  excepted  | reject line\n"
      "        2         1  | SALE QA1AA * *\n";

  const RunOutcome touched = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, touched.status);
  EXPECT_EQ(kHeader + lines[0] + lines[1] + lines[2] + lines[3] + summary,
            without_directory_line(touched.output));
  EXPECT_EQ("", touched.errors);

  // With -a the two untouched lines follow in list order, and the summary is expected to be the
  // very same text as before. The option changes what is shown, not what is counted.
  const RunOutcome every = explain({"-a", "rules.rul", "list.lst"});
  EXPECT_EQ(0, every.status);
  EXPECT_EQ(kHeader + lines[0] + lines[1] + lines[2] + lines[3] + lines[4] + lines[5] + summary,
            without_directory_line(every.output));

  EXPECT_EQ(before, directory_listing("."));  // no copy, no backup, no notice
  EXPECT_EQ(list, read_file("list.lst"));
}

// A station with one rule of each kind the table tells apart.
struct RuleKindsStation {
  std::vector<std::string> list_lines;  // as the list holds them, line ends left off
};

RuleKindsStation write_rule_kinds_station() {
  write_file("rules.rul",
             "# one rule of each kind\r\n"
             "SALE * * *\r\n"      // alone on one line, excepted on another
             "* * QX9BBS *\r\n"    // most of the list
             "WX * * storm\r\n"    // only where another rule is too
             "QRM * * a\tb\r\n");  // nothing
  write_file("msgpick.rej", "SALE QA1AA * *\r\n");
  RuleKindsStation station;
  // Entry i is list line i + 1. In order, the lines are selected by rule 2; by 2 and 3, and
  // excepted; by 3 and 4; by 3; by 3, but marked already; by none; and the last is exempt for its
  // "R". The expectations that use this station rest on that order.
  station.list_lines = {
      list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig"),
      list_line(' ', "SALE", "QX9BBS", "QA1AA", "Club coax"),
      list_line(' ', "WX", "QX9BBS", "QC3CC", "Storm warning"),
      list_line(' ', "ALL", "QX9BBS", "QC3CC", "Net"),
      list_line('*', "ALL", "QX9BBS", "QD4DD", "Old net"),
      list_line(' ', "KEPS", "QX0BBS", "QB2BB", "Keps"),
      "R" + list_line(' ', "SALE", "QX9BBS", "QB2BB", "Re").substr(1),
  };
  std::string list;
  for (const std::string& line : station.list_lines) list += line + "\r\n";
  write_file("list.lst", list);
  return station;
}

TEST_F(Explain, TellsWhatEachRuleSelectedAndWarnsOfOneThatSelectsMostLines) {
  const RuleKindsStation station = write_rule_kinds_station();
  const std::vector<std::string>& l = station.list_lines;
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ(kHeader + "      1  marked                rule 2      reject -     | " + l[0] + "\n" +
                "      2  matched but excepted  rule 2,3    reject 1     | " + l[1] + "\n" +
                "      3  marked                rule 3,4    reject -     | " + l[2] + "\n" +
                "      4  marked                rule 3      reject -     | " + l[3] + "\n" +
                "      5  already marked        rule 3      reject -     | " + l[4] + "\n" +
                "\n"
                "rules loaded:         4\n"
                "reject list:          msgpick.rej\n"
                "host configuration:   none (no tsthost.cfg in the working directory)\n"
                "notices go to:        SYSOP\n"
                "lines read:           7\n"
                "exempt (R or short):  1\n"
                "eligible:             6\n"
                "marked:               3\n"
                "matched but excepted: 1\n"
                "already marked:       1\n"
                "rule lines refused:   0\n"
                "warning: rule at line 3 selects 4 of 6 eligible lines\n"
                "\n"
                "rule at  selected  excepted  alone  | rule\n"
                "      2         2         1      1  | SALE * * *\n"
                "      3         4         1      1  | * * QX9BBS *\n"
                "      4         1         0      0  | WX * * storm\n"
                "      5  selects nothing            | QRM * * a\\x09b\n"
                "\n"
                "reject at  excepted  | reject line\n"
                "        1         1  | SALE QA1AA * *\n",
            without_directory_line(outcome.output));
}

TEST_F(Explain, WarnsOnlyOfARuleThatSelectsMoreThanHalfTheEligibleLines) {
  struct Case {
    int sales, others;
    bool warned;
  };
  // The bound is strict: 2 of 4 is half and gives no warning, while 3 of 5 and 1 of 1 are more
  // than half. The row 0, 0 is an empty list, which has to end with status 0 and no warning about
  // 0 of 0 lines.
  const Case cases[] = {{2, 2, false}, {3, 2, true}, {1, 0, true}, {0, 0, false}};
  write_file("rules.rul", "SALE * * *\r\n");
  for (const Case& c : cases) {
    std::string list;
    // The line end is passed as part of the subject, so each call gives a complete list line.
    for (int i = 0; i < c.sales; ++i) list += list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig\r\n");
    for (int i = 0; i < c.others; ++i) list += list_line(' ', "ALL", "QX0BBS", "QB2BB", "net\r\n");
    write_file("list.lst", list);
    const std::string warning = "warning: rule at line 1 selects " + std::to_string(c.sales) +
                                " of " + std::to_string(c.sales + c.others) + " eligible lines\n";
    const RunOutcome outcome = explain({"rules.rul", "list.lst"});
    EXPECT_EQ(0, outcome.status);
    // Compared as two truth values, so the rows without a warning are checked as strictly as those
    // with one. The text looked for holds both counts, and a warning with a wrong count fails the
    // rows that expect it.
    EXPECT_EQ(c.warned, outcome.output.find(warning) != std::string::npos)
        << c.sales << " of " << c.sales + c.others << "\n"
        << outcome.output;
  }
}

// The fields are compared as the whole output, so padding, a summary or a table after the lines
// would fail the test. Where the report shows "-" for no rule or no exception, the field is
// expected to be empty, and several rules share one field, as in "2,3".
TEST_F(Explain, GivesTheLinesAsTabSeparatedFieldsForScripts) {
  const RuleKindsStation station = write_rule_kinds_station();
  const std::vector<std::string>& l = station.list_lines;
  const std::string header = "line\tdecision\trules\treject\tlist line\n";
  const std::string selected = "1\tmarked\t2\t\t" + l[0] + "\n" +
                               "2\tmatched but excepted\t2,3\t1\t" + l[1] + "\n" +
                               "3\tmarked\t3,4\t\t" + l[2] + "\n" + "4\tmarked\t3\t\t" + l[3] +
                               "\n" + "5\talready marked\t3\t\t" + l[4] + "\n";
  const std::string others =
      "6\tleft as it is\t\t\t" + l[5] + "\n" + "7\tleft as it is\t\t\t" + l[6] + "\n";
  const RunOutcome lines = explain({"--tsv", "rules.rul", "list.lst"});
  EXPECT_EQ(0, lines.status);
  EXPECT_EQ(header + selected, lines.output);
  const RunOutcome every = explain({"-a", "--tsv", "rules.rul", "list.lst"});
  EXPECT_EQ(0, every.status);
  // The unselected lines of this station are its last two, so the output with -a is simply the
  // first output with them added at the end. A station with such a line in the middle would need
  // them interleaved.
  EXPECT_EQ(header + selected + others, every.output);
  // A rule file of no rule: the refusal on standard error, and nothing for
  // a script to read as lines, neither the header nor the refused lines.
  write_file("none.rul", "QA12345 * * *\r\n");
  // The only line of none.rul begins with a word of 7 bytes, one over the 6 that a word holds, so
  // no rule is left. The list itself is good, which shows that the refusal comes from the rule
  // file alone.
  const RunOutcome refused = explain({"--tsv", "none.rul", "list.lst"});
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ("", refused.output);
  EXPECT_EQ(
      "msgpick-explain: none.rul holds no rule: each of its 1 lines is refused; msgpick would "
      "leave every file as it is\n",
      refused.errors);
}

// The excepted line stands first, and the line right after it is one that no rule selects. If the
// reject line found for the first were carried over, the second would show "reject 1" instead of
// "reject -".
TEST_F(Explain, ForgetsTheExceptionAfterItsLineAndMarksAnOverlongLineAsCut) {
  write_file("rules.rul", "SALE * * *\r\n");
  write_file("msgpick.rej", "SALE QA1AA * *\r\n");
  const std::string excepted = list_line(' ', "SALE", "QX0BBS", "QA1AA", "Club coax");
  const std::string after = list_line(' ', "KEPS", "QX0BBS", "QB2BB", "Net");
  // The subject begins at column 47, so 40 characters of it make a line of 87. The report is
  // expected to show the first 80 and then "...", which tells a reader that the list line went on.
  const std::string overlong = list_line(' ', "SALE", "QX0BBS", "QB2BB", std::string(40, 'x'));
  write_file("list.lst", excepted + "\r\n" + after + "\r\n" + overlong + "\r\n");
  const RunOutcome every = explain({"-a", "rules.rul", "list.lst"});
  EXPECT_EQ(0, every.status);
  // Cutting at the blank line before the summary also cuts the line feed of the last list line, so
  // one is put back. Only the header and the list lines are compared here.
  EXPECT_EQ(kHeader + "      1  matched but excepted  rule 1      reject 1     | " + excepted +
                "\n      2  left as it is         rule -      reject -     | " + after +
                "\n      3  marked                rule 1      reject -     | " +
                overlong.substr(0, 80) + "...\n",
            every.output.substr(0, every.output.find("\n\nworking directory")) + "\n");
  // For scripts, the piece as it is.
  EXPECT_EQ("line\tdecision\trules\treject\tlist line\n1\tmatched but excepted\t1\t1\t" + excepted +
                "\n3\tmarked\t1\t\t" + overlong.substr(0, 80) + "\n",
            explain({"--tsv", "rules.rul", "list.lst"}).output);
}

TEST_F(Explain, ListsTheRuleLinesRefusedOnLoading) {
  // Each of the first three lines breaks one limit: a word of 7 bytes where 6 fit, a line of 85
  // characters where 79 fit, and a text of 41 bytes where 40 fit. The third line as a whole is
  // only 47 long, so it is refused for its text and not for its length.
  std::string rules =
      "ABCDEFG * * *\n" + std::string(85, 'x') + "\n* * * " + std::string(41, 't') + "\n";
  for (int i = 0; i < 151; ++i) rules += "QA" + std::to_string(i) + " * * *\n";
  write_file("rules.rul", rules);
  write_file("list.lst", "");
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  // The text looked for stops just before the directory's name, which differs from run to run. An
  // empty list is no error: the run ends with status 0 and the rule lines are still checked.
  EXPECT_NE(std::string::npos,
            outcome.output.find("rules loaded:         150\n"
                                "reject list:          none (no msgpick.rej in "))
      << outcome.output;
  EXPECT_NE(std::string::npos,
            outcome.output.find(
                "rule lines refused:   4\n"
                "  line 1: the first word, \"ABCDEFG\", is 7 bytes; a word holds at most 6\n"
                "  line 2: longer than 79 characters before its line end\n"
                "  line 3: the text, \"" +
                std::string(41, 't') +
                "\", is 41 bytes; the text holds at most 40\n"
                "  line 154: beyond the 150 rules the table holds\n"))
      << outcome.output;
}

// A file that cannot be opened or read ends the run with status 1, as a wrong command line does.
// Status 2 is kept for what msgpick would refuse, and status 3 for a night held back by --strict,
// so a script can tell these apart.
TEST_F(Explain, NamesTheFileItCannotUseAndWritesNothing) {
  write_file("rules.rul", "* * * *\n");
  write_file("list.lst", "0123456789abcdef\n");
  ASSERT_EQ(0, make_directory("adir"));
  struct Case {
    std::vector<std::string> args;
    std::string name;    // the file named in the message
    std::string reason;  // the system's words, as POSIX systems give them
  };
  // Each bad name is tried in both places, and the other file in the row is a good one, so the
  // message has to name the right one of the two. An empty name is shown as a pair of quotes,
  // since nothing at all would leave the message without a name.
  const Case cases[] = {
      {{"missing.rul", "list.lst"}, "missing.rul", "No such file or directory"},
      {{"rules.rul", "missing.lst"}, "missing.lst", "No such file or directory"},
      {{"adir", "list.lst"}, "adir", "Is a directory"},
      {{"rules.rul", "adir"}, "adir", "Is a directory"},
      {{"", "list.lst"}, "\"\"", "No such file or directory"},
      {{"rules.rul", ""}, "\"\"", "No such file or directory"},
      {{"rules.rul", "-"}, "-", "No such file or directory"},  // a path, not an option
  };
  const std::vector<std::string> before = directory_listing(".");
  for (const Case& c : cases) {
    const RunOutcome outcome = explain(c.args);
    EXPECT_EQ(1, outcome.status);
    const std::string prefix = "msgpick-explain: " + c.name + ": ";
#ifdef _WIN32  // the reason in the system's own words, which differ between versions
    // The size check asks for more than the prefix and a two-character line end, so a message that
    // gave no reason at all would fail.
    EXPECT_EQ(0u, outcome.errors.find(prefix)) << outcome.errors;
    EXPECT_GT(outcome.errors.size(), prefix.size() + 2) << outcome.errors;
#else
    EXPECT_EQ(prefix + c.reason + "\n", outcome.errors);
#endif
    EXPECT_EQ("", outcome.output);
  }
  // One file name is too few: the usage goes to standard error with status 1. Only the start of
  // the text is compared, so the help under the usage line can change without touching this test.
  const RunOutcome wrong = explain({"rules.rul"});
  EXPECT_EQ(1, wrong.status);
  EXPECT_EQ(
      0u,
      wrong.errors.find(
          "usage: msgpick-explain [-a] [--tsv | --fields | --summary] [--strict] RULES LIST\n"));
  // --tsv and --fields exclude each other. The message names both before the usage, and nothing
  // goes to standard output, so a script that reads it gets no half-made report.
  const RunOutcome both = explain({"--tsv", "--fields", "rules.rul", "list.lst"});
  EXPECT_EQ(1, both.status);
  EXPECT_EQ(0u, both.errors.find("msgpick-explain: --tsv and --fields do not go together\nusage: "))
      << both.errors;
  EXPECT_EQ("", both.output);
  // A request for help is answered even though the command line has one file name too few, and it
  // goes to standard output with status 0. The same usage after a mistake goes to standard error
  // with status 1.
  for (const char* asked : {"-h", "--help"}) {
    const RunOutcome help = explain({asked, "rules.rul"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(
        0u,
        help.output.find(
            "usage: msgpick-explain [-a] [--tsv | --fields | --summary] [--strict] RULES LIST\n"));
    EXPECT_EQ("", help.errors);
  }
  const RunOutcome version = explain({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("msgpick-explain (msgpick) ") + PACKAGE_VERSION + "\n", version.output);
  EXPECT_EQ("", version.errors);
  EXPECT_EQ(before, directory_listing("."));  // never a notice in tsthost.in
}

// A reject list that cannot be read where the pass first needs it (a loop of
// symbolic links in its place): the reason is the pass's, as msgpick says it.
TEST_F(Explain, NamesARejectListThatCannotBeReadWithTheSystemsWords) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  write_file("rules.rul", "SALE * * *\n");
  // The line is one that the rule selects, so whether it is excepted matters and the reject list
  // has to be read. A list with no selected line might not bring the run to that point.
  write_file("list.lst", list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n");
  // The link names itself. Its directory entry exists, so it does not count as a missing reject
  // list, which would be a normal run, but it leads to no file that could be read.
  ASSERT_EQ(0, make_symlink("msgpick.rej", "msgpick.rej"));
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(1, outcome.status);
  EXPECT_EQ("msgpick-explain: msgpick.rej: Is a symbolic link\n", outcome.errors);
}

// A station of random lines, rules and reject lines over a small vocabulary,
// so that rules, prefixes, wildcards and exceptions meet often.
struct GeneratedStation {
  // Each member holds the whole text of one file. An empty reject means that the station has no
  // msgpick.rej, and the tests then write none. The order of the three matters, as the tables
  // below and example_station() fill them by position.
  std::string rules, reject, list;
};

// The seed fixes the sequence of draws, so a failing station comes back on the next run of the
// same program. The draws are taken with "%" from the generator directly, because the standard's
// distributions may give other values with another library.
GeneratedStation generate_station(unsigned seed) {
  std::mt19937 random(seed);
  // The generator is captured by reference, so each pick moves the one sequence on. A copy inside
  // the lambda would draw the same words again without moving the outer sequence, and the choices
  // would no longer be independent.
  auto pick = [&random](const std::vector<std::string>& words) {
    return words[random() % words.size()];
  };
  // The words are chosen to collide. SALE and SALES tell a whole match from a prefix, QA12 shares
  // its start with QA1AA, the small letters test the comparison of case, and the empty entries
  // give lines with a blank @BBS column or no subject.
  const std::vector<std::string> to = {"ALL", "SALE", "WX", "KEPS", "QA1AA", "qb2bb", "SALES"};
  const std::vector<std::string> at = {"QX0BBS", "QX9BBS", "", "qx9bbs"};
  const std::vector<std::string> from = {"QA1AA", "QB2BB", "QC3CC", "QA12"};
  const std::vector<std::string> text = {"Rig for sale", "storm warning", "TEST", "Net", ""};
  // The blank is listed twice, so a line starts with one in two draws of six. Lines that can still
  // be marked then stay more frequent than those with a "*" or an "R".
  const std::vector<std::string> firsts = {" ", " ", "*", "R", "N", "Y"};
  const std::vector<std::string> patterns_a = {"*", "SALE", "sa*", "WX", "Q*", "ALL", "KEPS"};
  const std::vector<std::string> patterns_c = {"*", "QA1AA", "QB*", "qc3cc", "*"};
  const std::vector<std::string> patterns_b = {"*", "QX9BBS", "QX*", "*"};
  const std::vector<std::string> patterns_t = {"*", "sale", "STORM", "test", "*"};
  GeneratedStation station;
  // One to six rules, so there is never a rule file of no rule, which both programs would refuse.
  // A comment before about one rule in five moves the rules' line numbers away from their position
  // in the table, so a mix-up of the two would show.
  for (int i = 0, n = 1 + int(random() % 6); i < n; ++i) {
    if (random() % 5 == 0) station.rules += "# a comment\r\n";
    station.rules += pick(patterns_a) + " " + pick(patterns_c) + " " + pick(patterns_b) + " " +
                     pick(patterns_t) + "\r\n";
  }
  // From none to two reject lines. With none, the text stays empty and the station runs without a
  // reject list, so both situations come up among the seeds.
  for (int i = 0, n = int(random() % 3); i < n; ++i) {
    station.reject += pick(patterns_a) + " " + pick(patterns_c) + " * " + pick(patterns_t) + "\r\n";
  }
  // About one line in twenty is too short to hold the columns. Such lines have to be counted as
  // exempt, and they keep the line numbers of the others honest.
  for (int i = 0; i < 200; ++i) {
    if (random() % 20 == 0) {
      station.list += "short\r\n";
      continue;
    }
    station.list += list_line(pick(firsts)[0], pick(to), pick(at), pick(from), pick(text)) + "\r\n";
  }
  return station;
}

GeneratedStation example_station() {
  return {read_file(std::string(EXAMPLES_DIR) + "/msgpick.rul"),
          read_file(std::string(EXAMPLES_DIR) + "/msgpick.rej"),
          read_file(std::string(EXAMPLES_DIR) + "/messages.lst")};
}

// The list line numbers msgpick-explain reports as marked, in the report or as fields.
std::set<size_t> reported_marked(const std::string& report) {
  // An entry counts only if it starts with a number followed by the word "marked". The header and
  // the summary, with its line "marked: 2", do not begin with a number. "already marked" and
  // "matched but excepted" begin with other words, and a row of the rules table has a count or
  // "selects" there. The extraction skips blanks and tabs alike, so the fields of --tsv are read
  // the same way.
  std::set<size_t> marked;
  std::istringstream lines(report);
  for (std::string entry; std::getline(lines, entry);) {
    std::istringstream fields(entry);
    size_t number;
    std::string decision;
    if (fields >> number >> decision && decision == "marked") marked.insert(number);
  }
  return marked;
}

// The line numbers whose first character msgpick turned into "*".
std::set<size_t> changed_to_mark(const std::string& before, const std::string& after) {
  // The two texts are read line by line in step, so the number is right only while both have the
  // same lines in the same order, as they do where msgpick changes first characters alone.
  std::set<size_t> marked;
  std::istringstream old_lines(before);
  std::istringstream new_lines(after);
  std::string old_line;
  std::string new_line;
  for (size_t number = 1; std::getline(old_lines, old_line); ++number) {
    if (!std::getline(new_lines, new_line)) break;
    // A line that began with "*" before the run is not counted, which matches the report's split
    // between "marked" and "already marked". If the new line is empty, its index 0 reads as the
    // terminating NUL of the string and so counts as unmarked.
    if (!old_line.empty() && old_line[0] != '*' && new_line[0] == '*') marked.insert(number);
  }
  return marked;
}

// The report and the marks come from two separate programs that read the same files. The sets of
// line numbers have to be equal, so both a line reported but not marked and a line marked but not
// reported fail.
TEST_F(Explain, ReportsAsMarkedExactlyTheLinesMsgpickMarks) {
  std::vector<GeneratedStation> stations = {example_station()};
  // The example station is number 0, so here the number in a trace is also the seed of the
  // generated station: "station 7" is generate_station(7).
  for (unsigned seed = 1; seed <= 40; ++seed) stations.push_back(generate_station(seed));
  size_t total_marked = 0;
  for (size_t i = 0; i < stations.size(); ++i) {
    SCOPED_TRACE("station " + std::to_string(i));
    const std::string dir = "station" + std::to_string(i);
    // Each station gets a directory of its own. The backup, a notice or a reject list from one
    // would otherwise be found by the next, and a station without a reject list would use the
    // previous one's.
    ASSERT_EQ(0, make_directory(dir.c_str()));
    write_file(dir + "/rules.rul", stations[i].rules);
    if (!stations[i].reject.empty()) write_file(dir + "/msgpick.rej", stations[i].reject);
    write_file(dir + "/list.lst", stations[i].list);
    // The report has to be made before msgpick runs, since msgpick changes list.lst. Afterwards
    // the lines it marked would be reported as already marked and the comparison would fail.
    const RunOutcome report = explain({"rules.rul", "list.lst"}, dir);
    ASSERT_EQ(0, report.status);
    EXPECT_EQ(std::string::npos, report.output.find("may be shifted")) << "a false alarm";
    ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}, dir).status);
    const std::set<size_t> marked = reported_marked(report.output);
    EXPECT_EQ(changed_to_mark(stations[i].list, read_file(dir + "/list.lst")), marked);
    // The fields for scripts tell the same, of the list as it was.
    write_file(dir + "/before.lst", stations[i].list);
    EXPECT_EQ(marked, reported_marked(explain({"--tsv", "rules.rul", "before.lst"}, dir).output));
    total_marked += marked.size();
  }
  // Guards against a test that passes for lack of matter: two empty sets are equal too, so the
  // stations together have to yield more than 100 marks.
  EXPECT_GT(total_marked, 100u);  // the stations do exercise marking
}

// A station as a sysop keeps one: 220 lines of bulletins and personal mail
// with short subjects, each of which would also split as a rule.
GeneratedStation short_subject_station() {
  // The fixed seed keeps the same mix of lines from run to run. What matters is less the content
  // than the shape: short subjects keep the text after the third word of each line within what a
  // rule's text may hold, so length alone cannot tell this list from a rule file.
  std::mt19937 random(220);
  auto pick = [&random](const std::vector<std::string>& words) {
    return words[random() % words.size()];
  };
  // ALL stands twice here and WW twice in the next list, so bulletins to everyone come up more
  // often than any single other address.
  const std::vector<std::string> to = {"ALL",   "ALL", "WX",     "SALE",   "KEPS",
                                       "AMSAT", "DX",  "QA1SYS", "QB4XYZ", "QC7KLM"};
  const std::vector<std::string> at = {"WW", "EU", "GBR", "QX0BBS", "", "WW"};
  const std::vector<std::string> from = {"QA1AA",  "QB2BB", "QC3CC", "QD4DD",  "QE5EE",  "QF6FF",
                                         "QG7GGG", "QH8HH", "QJ9JJ", "QK0KKK", "QL1LLL", "QM2MM"};
  const std::vector<std::string> subjects = {"73",  "test", "Keps for ISS", "CQ",  "Net 2000",
                                             "QSL", "wx",   "Rig for sale", "Hi!", "DX news"};
  GeneratedStation station;
  station.rules =
      "# station rules: TO FROM @BBS subject\r\n"
      "SALE * * *\r\nWX * * *\r\nKEPS * * *\r\nAMSAT * * *\r\nDX * * *\r\nALL * * test\r\n"
      "ALL * * 73\r\n* QC3CC * *\r\n* * EU *\r\nALL QD4DD * *\r\n* * * net\r\n";
  station.reject = "# the club's own\r\nSALE QA1AA * *\r\n* * * keps for iss\r\n";
  for (int i = 0; i < 220; ++i) {
    // The second draw is made only if the first did not give an "R". About one line in ten is
    // exempt, 9 in 100 are marked already, and the remaining 81 in 100 start with a blank.
    const char first = random() % 10 == 0 ? 'R' : random() % 10 == 0 ? '*' : ' ';
    char line[128];
    // The widths build the list's columns: 1 + 5 + 1 + 2 + 7 + 3 = 19 characters before the TO,
    // which fills 19 to 24. The @BBS follows at 26, the FROM at 33, the date at 40 and the subject
    // at 47. The longest subject has 12 characters, so a line with its end comes to 61 of the 128
    // bytes.
    std::snprintf(line, sizeof line, "%c%5d %-2s%7d   %-6s %-6s %-6s %06d %s\r\n", first, 1200 + i,
                  random() % 3 == 0 ? "PN" : "BN", int(100 + random() % 4000), pick(to).c_str(),
                  pick(at).c_str(), pick(from).c_str(), 241226, pick(subjects).c_str());
    station.list += line;
  }
  return station;
}

// A small station whose messages have no subject, its list with LF line
// ends: every line ends before the subject's column, and splits as a rule.
GeneratedStation no_subject_station() {
  GeneratedStation station;
  station.rules = "# station rules\nSALE * * *\nWX * * *\n";
  // Each line is 46 characters long and stops with the date, one short of column 47 where a
  // subject would begin. The reject text is left empty, so this station also runs without a reject
  // list.
  station.list =
      "   101 BN   1204   SALE   QX0BBS QA1AA  241226\n"
      "R  102 PN    310   QA1SYS        QD4DD  241226\n"
      "   103 BN    512   WX     QX9BBS QC3CC  241226\n";
  return station;
}

// In `dir`: the station's swapped order refused by both programs before
// anything is made, with the same words; its right order run by both.
void expect_refused_swapped_and_run_right(const std::string& dir, const GeneratedStation& station) {
  // A failed ASSERT returns from this function alone, which therefore has to return void, and the
  // caller goes on with its next station. The directory must not exist yet, so callers pass a new
  // name for each station.
  ASSERT_EQ(0, make_directory(dir.c_str()));
  write_file(dir + "/rules.rul", station.rules);
  if (!station.reject.empty()) write_file(dir + "/msgpick.rej", station.reject);
  write_file(dir + "/list.lst", station.list);
  // An old backup stands ready to show two things: the refused run leaves it alone, and the good
  // run later replaces it with the list as it was. It has to be written before the listing is
  // taken, as it is part of the state to be kept.
  write_file(dir + "/msgpick.ba0", "old backup\r\n");
  const std::vector<std::string> before = directory_listing(dir);

  // The swapped order comes first, while all files are still untouched. The good run at the end
  // changes the list and the backup, after which the comparisons with the station's own text would
  // no longer hold.
  const RunOutcome swapped_report = explain({"list.lst", "rules.rul"}, dir);
  EXPECT_EQ(2, swapped_report.status);
  EXPECT_EQ(
      "msgpick-explain: the arguments look swapped: list.lst reads as a message list; msgpick "
      "would leave every file as it is; swap the arguments\n",
      swapped_report.errors);
  // msgpick gives 255 for the refusal where msgpick-explain gives 2. The words are nearly the
  // same, but msgpick's speak of the file it left as it was, which with swapped arguments is the
  // rule file.
  RunOutcome swapped = run_program({"list.lst", "rules.rul"}, dir);
  EXPECT_EQ(255, swapped.status);
  swapped.errors.erase(std::remove(swapped.errors.begin(), swapped.errors.end(), '\r'),
                       swapped.errors.end());  // a Windows console's line end
  const std::string refused =
      "the arguments look swapped: list.lst reads as a message list; rules.rul is left as it "
      "was; swap the arguments";
  EXPECT_EQ("msgpick: " + refused + "\n", swapped.errors);
  EXPECT_EQ(refusal_notice("rules.rul", refused), read_file(dir + "/tsthost.in"));
  // The notice is the one file the refusal may add. Its text is checked above, and it is removed
  // here so that the listing has to equal the earlier one exactly: no copy, no backup under
  // another name, nothing else.
  std::filesystem::remove(dir + "/tsthost.in");
  EXPECT_EQ(before, directory_listing(dir));
  EXPECT_EQ(station.rules, read_file(dir + "/rules.rul"));
  EXPECT_EQ(station.list, read_file(dir + "/list.lst"));
  EXPECT_EQ("old backup\r\n", read_file(dir + "/msgpick.ba0"));

  // The right order on the same files. msgpick-explain runs first for the same reason as
  // elsewhere: it has to see the list before msgpick marks it. Both have to be silent on standard
  // error.
  const RunOutcome report = explain({"rules.rul", "list.lst"}, dir);
  EXPECT_EQ(0, report.status) << report.errors;
  EXPECT_EQ("", report.errors);
  const RunOutcome run = run_program({"rules.rul", "list.lst"}, dir);
  EXPECT_EQ(0, run.status) << run.errors;
  EXPECT_EQ("", run.errors);
  // The backup now holds the list from before the marks, in place of the old text written above.
  EXPECT_EQ(station.list, read_file(dir + "/msgpick.ba0"));
}

// Both orders of every station: the right one always runs, the swapped one
// is always refused before anything is made.
TEST_F(Explain, RefusesTheArgumentsSwappedOnEveryStationAndNeverTheRightOrder) {
  // The order of this vector matters: the check on lines that split as rules reads entry 1, the
  // short-subject station. The generated stations start at entry 3, so the number in a trace is
  // the seed plus 2.
  std::vector<GeneratedStation> stations = {example_station()};
  stations.push_back(short_subject_station());
  stations.push_back(no_subject_station());
  for (unsigned seed = 1; seed <= 40; ++seed) stations.push_back(generate_station(seed));
  // Many lines of the short-subject list split as rules, so that it is no
  // rule file of no rule: only its columns tell it from one.
  std::istringstream lines(stations[1].list);
  int as_rules = 0;
  for (std::string line; std::getline(lines, line);) {
    RuleItems items;
    // getline() takes off the line feed and leaves the CR in, so each line goes to the splitter
    // with the CR counted in its length.
    as_rules += split_rule_line(line.data(), line.size(), &items) ? 1 : 0;
  }
  // Proves that the station is the hard case it is meant to be. If its lines stopped splitting as
  // rules, the swapped order could be refused as a rule file of no rule, and the test of the
  // columns would show nothing.
  ASSERT_GT(as_rules, 50);
  for (size_t i = 0; i < stations.size(); ++i) {
    SCOPED_TRACE("station " + std::to_string(i));
    expect_refused_swapped_and_run_right("both" + std::to_string(i), stations[i]);
  }
}

// A list tells itself from a rule file by its columns, whether or not its
// lines reach the subject; a rule file's line that stands in all but one of
// them stays a rule. In both orders, by both programs.
TEST_F(Explain, TellsTheListFromTheRuleFileByTheListsColumns) {
  // The rule file and the list that most rows share. The rows with a hard list pair it with these
  // rules, and the rows with a hard rule file pair that with this list, so each row has one
  // difficult file.
  const std::string rules = "# TO FROM @BBS subject\r\nSALE * * *\r\nWX * * *\r\n";
  const std::string list = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n" +
                           list_line(' ', "WX", "WW", "QC3CC", "73") + "\r\n" +
                           list_line('R', "QA1SYS", "", "QD4DD", "test") + "\r\n";
  struct Case {
    const char* name;
    GeneratedStation station;
  };
  // Seen at the list's offsets, each rule line fails one mark. In "SALE   *      *      test run
  // of net" the text starts at 21, so 19 is blank. In the ISS line the FROM's 33 is blank. The
  // bracket stands at 18, "in" at 25 and the hyphen at 32, where a list has blanks. The last line
  // has 33 characters and ends with the blank at 32, so no FROM follows.
  const Case cases[] = {
      {"no subjects, the lines ending after the date", no_subject_station()},
      {"no subjects, the lines ending at the FROM",
       {rules, "",
        "   101 BN   1204   SALE   QX0BBS QA1AA\r\n"
        "*  102 BN    880   WX     QX9BBS QG7GGG\r\n"
        "R  103 PN    310   QA1SYS        QD4DD\r\n"}},
      {"no subjects, local messages only",
       {rules, "",
        "   109 PN    128   QA1SYS        QB2BB  241226\n"
        "R  110 PN     96   QB4XYZ        QC3CC  241226\n"}},
      {"no subjects and short ones",
       {rules, "SALE QA1AA * *\r\n",
        "   101 BN   1204   ALL    WW     QA1AA  241226 73\r\n"
        "   102 BN    880   SALE   QX0BBS QA1AA  241226\r\n"
        "   103 BN    512   WX     EU     QC3CC  241226 wx\r\n"}},
      // Rule files aligned in columns of their own, each line short of one
      // of the list's marks: a blank before the TO, @BBS and FROM, and the
      // TO and the FROM in their first columns.
      {"rules whose text stands where a list's TO is blank",
       {"SALE   *      *      test run of net\r\n", "", list}},
      {"rules whose text stands where a list's FROM is blank",
       {"ALL    *      *    orbits of the  ISS\r\n", "", list}},
      {"rules with no blank before the TO's column",
       {"SALE   *      *   (orbits of the ISS\r\n", "", list}},
      {"rules with no blank before the @BBS's column",
       {"KEPS   *      *    amsat in the  week\r\n", "", list}},
      {"rules with no blank before the FROM's column",
       {"WX     QX9BBS *    storms on the-coast\r\n", "", list}},
      {"rules that end in a blank just before the FROM's column",
       {"# rigs\r\nALL    *      *    rig 2m for 70 \r\n", "", list}},
  };
  // The directory is named by the row's number, since the names hold blanks and commas. "columns"
  // keeps these directories apart in name from the "both" ones.
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_refused_swapped_and_run_right("columns" + std::to_string(i), cases[i].station);
  }
}

// Every list and rule file that msgpick refuses: msgpick-explain refuses it
// too, with its own exit status, and reports nothing as marked; msgpick
// changes nothing.
TEST_F(Explain, RefusesWhatMsgpickRefuses) {
  // A plain rule file and a one-line list that the two programs would accept. Each row then adds,
  // replaces or swaps one thing, so the refusal can come only from that.
  const std::string rules = "SALE * * *\r\n";
  // As a rule line, its text is longer than 40 characters.
  const std::string list =
      list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m handheld for sale, offers") + "\r\n";
  // make runs inside the row's own directory, after rules.rul and list.lst have been written
  // there. It can therefore use bare names, and it can link to the list or put another file beside
  // it.
  struct Refused {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> make;
    const char* says;  // what msgpick-explain's line on standard error says
    int explain_status;
  };
  // The rows fall into two kinds. Files that are the wrong ones for the job, told by their name,
  // by their lines or by a second name, give status 2. The directory cannot be read as a list at
  // all, so it gives status 1, like a missing file.
  const Refused cases[] = {
      {"the arguments swapped",
       {"list.lst", "rules.rul"},
       [] {},
       "the arguments look swapped: list.lst reads as a message list; msgpick would leave every "
       "file as it is; swap the arguments",
       2},
      {"the rule file as the list",
       {"rules.rul", "rules.rul"},
       [] {},
       "rules.rul is the rule file rules.rul",
       2},
      {"the reject list as the list",
       {"rules.rul", "msgpick.rej"},
       [&] { write_file("msgpick.rej", list); },
       "msgpick.rej is the reject list msgpick.rej",
       2},
      {"the host's configuration as the list",
       {"rules.rul", "tsthost.cfg"},
       [&] { write_file("tsthost.cfg", list); },
       "tsthost.cfg is the host's tsthost.cfg",
       2},
      {"the host's input as the list",
       {"rules.rul", "tsthost.in"},
       [&] { write_file("tsthost.in", list); },
       "tsthost.in is the host's tsthost.in",
       2},
      {"msgpick.tmp as the list",
       {"rules.rul", "msgpick.tmp"},
       [&] { write_file("msgpick.tmp", list); },
       "msgpick.tmp is msgpick's own msgpick.tmp",
       2},
      {"msgpick.ba0 as the list",
       {"rules.rul", "msgpick.ba0"},
       [&] { write_file("msgpick.ba0", list); },
       "msgpick.ba0 is msgpick's own msgpick.ba0",
       2},
      {"a second rule file as the list",
       {"rules.rul", "more.rul"},
       [&] { write_file("more.rul", "WX * * *\r\n# storms\r\nSALE QA1AA * *\r\n"); },
       "the arguments look swapped: more.rul reads as a rule file; msgpick would leave every file "
       "as it is; swap the arguments",
       2},
      {"a rule file of no rule",
       {"none.rul", "list.lst"},
       [] { write_file("none.rul", "QA12345 * * *\r\n"); },
       "none.rul holds no rule: each of its 1 lines is refused; msgpick would leave every file as "
       "it is\n",
       2},
      {"a list with a second name",
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "host.lst")); },
       "list.lst has 2 names",
       2},
      {"a directory as the list",
       {"rules.rul", "dir.lst"},
       [] { ASSERT_EQ(0, make_directory("dir.lst")); },
       "dir.lst: Is a directory",
       1},
  };
  int row = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "refused" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(dir));
    // The bare names in make need the row's directory as the current one. It is set back before
    // the programs run, because dir is relative to the starting directory and would otherwise be
    // looked for inside itself.
    const std::string here = std::filesystem::current_path().string();
    std::filesystem::current_path(dir);
    write_file("rules.rul", rules);
    write_file("list.lst", list);
    c.make();
    std::filesystem::current_path(here);
    // The second argument is the file msgpick would write to, whatever it is. In the swapped row
    // that is rules.rul, so it is the rule file's text that has to survive.
    const std::string path = dir + "/" + c.args[1];
    const bool is_file = std::filesystem::is_regular_file(path);
    const std::string target = is_file ? read_file(path) : "";
    const RunOutcome report = explain(c.args, dir);
    EXPECT_EQ(c.explain_status, report.status);
    EXPECT_NE(std::string::npos, report.errors.find(c.says)) << report.errors;
    EXPECT_TRUE(reported_marked(report.output).empty());
    const RunOutcome run = run_program(c.args, dir);
    // Both ways msgpick can answer are accepted: status 255, or status 0 if a tsthost.in stands in
    // the directory. What counts for this test is in the checks after it, that the target file
    // kept its text.
    EXPECT_TRUE(run.status == 255 || (run.status == 0 && path_exists(dir + "/tsthost.in")))
        << run.status;
    // The host's input still takes the notice, after what it held.
    if (is_file) EXPECT_EQ(0u, read_file(path).find(target));
    // The target has to be byte for byte what it was, save for the host's input, to which the
    // notice may be added. For that one the check above asks only that the old text still stands
    // at the start.
    if (is_file && c.args[1] != "tsthost.in") EXPECT_EQ(target, read_file(path));
    // A copy left behind fails the row, except in the row where msgpick.tmp is itself the file
    // named as the list and so was there from the start.
    EXPECT_FALSE(path_exists(dir + "/msgpick.tmp") && c.args[1] != "msgpick.tmp");
  }
}

// One small station that holds each likely slip and each refused line once.
TEST_F(Explain, NamesEachRefusalAndEachLikelySlip) {
  write_file("rules.rul",
             "# slips\r\n"
             "SALE * * *\r\n"
             "QA12345 * * *\r\n"
             "WX QB2BB\r\n"
             "\r\n"
             "ALL * * net # weekly\r\n"
             "* * * abcdefghijklmnopqrstuvwxyz012345678\r\n"
             "* * * " +
                 std::string(41, 't') + "\r\n");
  // The first line is a good exception. The second has a "*" after other letters, which a reject
  // list compares as a character, the third lacks everything after its first word, and the fourth
  // has a word of 9 bytes. The first three are used and appear in the table; the fourth is only
  // warned of.
  write_file("msgpick.rej", "SALE QA1AA * *\r\nQA* * * *\r\nSALE\r\nWX ABCDEFGHI * *\r\n");
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig");
  const std::string club = list_line(' ', "SALE", "QX0BBS", "QA1AA", "Club coax");
  write_file("list.lst", sale + "\r\n" + club + "\r\n" +
                             list_line(' ', "ALL", "QX0BBS", "QD4DD", "Net tonight") + "\r\n");
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  const std::string expected =
      kHeader + "      1  marked                rule 2      reject -     | " + sale + "\n" +
      "      2  matched but excepted  rule 2      reject 1     | " + club + "\n" +
      "\n"
      "rules loaded:         5\n"
      "reject list:          msgpick.rej\n"
      "host configuration:   none (no tsthost.cfg in the working directory)\n"
      "notices go to:        SYSOP\n"
      "lines read:           3\n"
      "exempt (R or short):  0\n"
      "eligible:             3\n"
      "marked:               1\n"
      "matched but excepted: 1\n"
      "already marked:       0\n"
      "rule lines refused:   2\n"
      "  line 3: the first word, \"QA12345\", is 7 bytes; a word holds at most 6\n"
      "  line 8: the text, \"ttttttttttttttttttttttttttttttttttttttttt\", is 41 bytes; the text "
      "holds at most 40\n"
      "warning: rules.rul line 4: only two words: the pattern for the @BBS column is empty, and "
      "passes only a line whose column there is empty\n"
      "warning: rules.rul line 5: a blank line is a rule of four empty patterns: it marks every "
      "line whose TO, FROM and @BBS columns are empty\n"
      "warning: rules.rul line 6: the text \"net # weekly\" holds a \"#\": msgpick takes it as "
      "part of the text, not as a comment\n"
      "warning: rules.rul line 7: the text is 35 bytes; the subject holds at most 33 (columns 47 "
      "to 79), so the rule can never match\n"
      "warning: msgpick.rej line 2: the \"*\" in \"QA*\" is literal in the reject list: it excepts "
      "only a field that holds those very characters (only a first \"*\" passes anything)\n"
      "warning: msgpick.rej line 3: only one item: a missing word compares as an empty column, "
      "which must be empty in the list line too, and a missing text is found in every subject\n"
      "warning: msgpick.rej line 4: refused, never used: the second word, \"ABCDEFGHI\", is 9 "
      "bytes; a word holds at most 6\n"
      "warning: rule at line 2 selects 2 of 3 eligible lines\n"
      "\n"
      "rule at  selected  excepted  alone  | rule\n"
      "      2         2         1      1  | SALE * * *\n"
      "      4  selects nothing            | WX QB2BB\n"
      "      5  selects nothing            | \n"
      "      6  selects nothing            | ALL * * net # weekly\n"
      "      7  selects nothing            | * * * abcdefghijklmnopqrstuvwxyz012345678\n"
      "\n"
      "reject at  excepted  | reject line\n"
      "        1         1  | SALE QA1AA * *\n"
      "        2   nothing  | QA* * * *\n"
      "        3   nothing  | SALE\n";
  EXPECT_EQ(expected, without_directory_line(outcome.output));
}

// Lines at the edge of a slip, each told for what it is: a "#" inside a
// word, a text of exactly the subject's 33 columns, a lone "@" as the third
// word and a blank reject line are no slips; a rule of one word is, and so
// is a refused line, whose fault is the item over its width (a word of six
// bytes is not) with the note on UTF-8 for any byte from 0x80 on.
TEST_F(Explain, TellsEachLineAtTheEdgeOfASlipForWhatItIs) {
  write_file("rules.rul",
             "SALE * * *\r\n"
             "ALL * * NET#1\r\n"
             "* * * abcdefghijklmnopqrstuvwxyz0123456\r\n"
             "* * @ *\r\n"
             "WX\r\n"
             "QA1AAA * * " +
                 std::string(41, 't') +
                 "\r\n"
                 "QA1\x80\x80\x80\x80 * * *\r\n");
  // The second line is blank. In the rule file a blank line draws a warning, but here it is
  // expected to pass without one and to have its own row with an empty text.
  write_file("msgpick.rej", "SALE QA1AA * *\r\n\r\n");
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig");
  const std::string net = list_line(' ', "ALL", "QX0BBS", "QD4DD", "Net tonight");
  write_file("list.lst", sale + "\r\n" + net + "\r\n" + net + "\r\n");
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("", outcome.errors);
  EXPECT_EQ(kHeader + "      1  marked                rule 1      reject -     | " + sale + "\n" +
                "\n"
                "rules loaded:         5\n"
                "reject list:          msgpick.rej\n"
                "host configuration:   none (no tsthost.cfg in the working directory)\n"
                "notices go to:        SYSOP\n"
                "lines read:           3\n"
                "exempt (R or short):  0\n"
                "eligible:             3\n"
                "marked:               1\n"
                "matched but excepted: 0\n"
                "already marked:       0\n"
                "rule lines refused:   2\n"
                "  line 6: the text, \"" +
                std::string(41, 't') +
                "\", is 41 bytes; the text holds at most 40\n"
                "  line 7: the first word, \"QA1\x80\x80\x80\x80\", is 7 bytes; a word holds at "
                "most 6 (a letter beyond a to z takes two bytes or more in UTF-8)\n"
                "warning: rules.rul line 5: only one word: the patterns for the FROM and @BBS "
                "columns are empty, and pass only a line whose columns there are empty\n"
                "\n"
                "rule at  selected  excepted  alone  | rule\n"
                "      1         1         0      1  | SALE * * *\n"
                "      2  selects nothing            | ALL * * NET#1\n"
                "      3  selects nothing            | * * * abcdefghijklmnopqrstuvwxyz0123456\n"
                "      4  selects nothing            | * * @ *\n"
                "      5  selects nothing            | WX\n"
                "\n"
                "reject at  excepted  | reject line\n"
                "        1   nothing  | SALE QA1AA * *\n"
                "        2   nothing  | \n",
            without_directory_line(outcome.output));
}

// One small station that holds each slip of a sysop's first nights once.
TEST_F(Explain, NamesEachSlipOfASysopsFirstNights) {
  write_file("rules.rul",
             "# first nights\r\n"
             "TEST * * test \r\n"           // a blank after the text
             "  # an indented comment\r\n"  // no comment, and refused
             "ALL * @WW *\r\n"              // an "@" in the third word
             "ALL * @QX0BBS *\r\n"          // the same, refused for it
             "ALL QX0BBS QA1AA *\r\n"       // the words in the columns' order
             "SALE * * *\r\n");
  // A word of UTF-8 too long for its bytes, one item alone, and a NUL byte
  // (a file saved as UTF-16 is refused whole: ExplainsAFileSavedAsUtf16).
  write_file("msgpick.rej",
             "K\xC3\x84UFER QA1AA * *\r\nSALE\r\n" + std::string("WX Q\0A1AA * *\r\n", 15));
  // Two blanks stand between "ax" and "my". The line is not taken, so notices go to SYSOP although
  // the file names a callsign, and the warning has to explain that.
  write_file("tsthost.cfg", "# host\r\nax  my QA1SYS\r\n");
  const std::string sale = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig");
  write_file("list.lst", sale + "\r\n" + list_line(' ', "ALL", "QX0BBS", "QA1AA", "Club net") +
                             "\r\n" + list_line(' ', "TEST", "QX0BBS", "QC3CC", "test") + "\r\n");
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  EXPECT_EQ("", outcome.errors);
  // Six letters, but seven bytes: the second letter takes two in UTF-8. The limit is counted in
  // bytes, so the word is refused although it looks as if it would fit.
  const std::string first_word = "K\xC3\x84UFER";
  EXPECT_EQ(
      kHeader + "      1  marked                rule 7      reject -     | " + sale + "\n" +
          "\n"
          "rules loaded:         4\n"
          "reject list:          msgpick.rej\n"
          "host configuration:   tsthost.cfg\n"
          "notices go to:        SYSOP\n"
          "lines read:           3\n"
          "exempt (R or short):  0\n"
          "eligible:             3\n"
          "marked:               1\n"
          "matched but excepted: 0\n"
          "already marked:       0\n"
          "rule lines refused:   2\n"
          "  line 3: the third word, \"indented\", is 8 bytes; a word holds at most 6\n"
          "  line 5: the third word, \"@QX0BBS\", is 7 bytes; a word holds at most 6\n"
          "warning: rules.rul line 2: the text \"test \" ends in a blank, which is part of it: the "
          "rule matches only a subject that holds the blank too\n"
          "warning: rules.rul line 3: the \"#\" is not in the first column, so the line is no "
          "comment: msgpick reads it as a rule\n"
          "warning: rules.rul line 4: the third word, \"@WW\", begins with \"@\", which the @BBS "
          "column never holds: leave the \"@\" out\n"
          "warning: rules.rul line 5: the third word, \"@QX0BBS\", begins with \"@\", which the "
          "@BBS column never holds: leave the \"@\" out\n"
          "warning: msgpick.rej line 1: refused, never used: the first word, \"" +
          first_word +
          "\", is 7 bytes; a word holds at most 6 (a letter beyond a to z takes two bytes or "
          "more in UTF-8)\n"
          "warning: msgpick.rej line 2: only one item: a missing word compares as an empty "
          "column, which must be empty in the list line too, and a missing text is found in "
          "every subject\n"
          "warning: msgpick.rej line 3: it holds a NUL byte, which no text typed holds: msgpick "
          "reads it as an ordinary character\n"
          "warning: rules.rul line 6: the second word, \"QX0BBS\", is compared with the FROM "
          "column (33-38), but the list holds it only in the @BBS column (26-31): a rule's words "
          "go TO, FROM, @BBS\n"
          "warning: rules.rul line 6: the third word, \"QA1AA\", is compared with the @BBS column "
          "(26-31), but the list holds it only in the FROM column (33-38): a rule's words go TO, "
          "FROM, @BBS\n"
          "warning: tsthost.cfg line 2: \"ax  my QA1SYS\" looks like the ax my line, but is not "
          "taken: msgpick reads only a line that begins with \"ax my\", one blank between, none "
          "before\n"
          "\n"
          "rule at  selected  excepted  alone  | rule\n"
          "      2  selects nothing            | TEST * * test\\x20\n"
          "      4  selects nothing            | ALL * @WW *\n"
          "      6  selects nothing            | ALL QX0BBS QA1AA *\n"
          "      7         1         0      1  | SALE * * *\n"
          "\n"
          "reject at  excepted  | reject line\n"
          "        2   nothing  | SALE\n"
          "        3   nothing  | WX Q\\x00A1AA * *\n",
      without_directory_line(outcome.output));
}

TEST_F(Explain, SaysHowToSaveAFileSavedAsUtf16) {
  // A rule file of UTF-16 holds no rule, as msgpick refuses it; a reject list
  // of it, whose exceptions are unknown, stops the run as one that cannot be
  // read does. Each warning is one that spoils the night.
  struct Case {
    const char* name;
    bool rules;  // the rule file is saved so; else the reject list
    bool big_end;
    bool mark;
  };
  // The rows cover both byte orders and both files, with the byte order mark and without. With no
  // mark in front, the NUL bytes in every line are what gives the encoding away.
  const Case cases[] = {
      {"a rule file, little end first, with its mark", true, false, true},
      {"a rule file, big end first, with its mark", true, true, true},
      {"a rule file with no mark: a NUL in every line", true, false, false},
      {"a reject list, little end first, with its mark", false, false, true},
      {"a reject list, big end first, with its mark", false, true, true},
      {"a reject list with no mark: a NUL in every line", false, true, false},
  };
  write_file("list.lst", list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig") + "\r\n");
  const std::string text = "SALE * * *\r\n# comment\r\nKEPS * * *\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reject list left by an earlier row would stay in place for the next. rules.rul needs no
    // such removal, because each row writes it anew.
    std::filesystem::remove("msgpick.rej");
    write_file("rules.rul", c.rules ? as_utf16(text, c.big_end, c.mark) : text);
    if (!c.rules) write_file("msgpick.rej", as_utf16(text, c.big_end, c.mark));
    const RunOutcome outcome = explain({"rules.rul", "list.lst"});
    const std::string file = c.rules ? "rules.rul" : "msgpick.rej";
    // The warning is the whole of standard output: no header, no list lines and no summary. A
    // report made from such a file would say nothing true about the night.
    EXPECT_EQ("warning: " + file +
                  ": saved as UTF-16; save it as plain text (in Notepad: Save as, Encoding UTF-8 "
                  "or ANSI)\n",
              outcome.output);
    // The same mistake gives two statuses. A rule file saved so holds no rule, which is a refusal
    // and gives 2. A reject list saved so leaves its exceptions unknown, and the run fails as it
    // does for one that cannot be read, with 1.
    if (c.rules) {
      EXPECT_EQ(2, outcome.status);
      EXPECT_EQ(
          "msgpick-explain: rules.rul holds no rule: it is saved as UTF-16; save it as plain "
          "text; msgpick would leave every file as it is\n",
          outcome.errors);
    } else {
      EXPECT_EQ(1, outcome.status);
      EXPECT_EQ(
          "msgpick-explain: msgpick.rej: it is saved as UTF-16, so its exceptions are unknown; "
          "save it as plain text\n",
          outcome.errors);
    }
  }
}

// Where a station file's own name is missing, the one name that differs
// from it only in case is the file, as the DOS program read it: the summary
// names the file read. Two such names are refused; a copy with an editor's
// ".txt" added is warned of.
TEST_F(Explain, NamesTheStationFileItReadWhereDosSpeltIt) {
  SKIP_ON_WINDOWS("names ignore case: every spelling is the file's own name");
  write_file("rules.rul", "SALE * * *\r\n");
  write_file("list.lst", list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig") + "\r\n" +
                             list_line(' ', "SALE", "QX0BBS", "QA1AA", "coax") + "\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> files;  // each holds what its kind holds
    std::string summary;             // from the reject list's line to the host's input
    std::string warning;             // "" for none
  };
  // The text names the temporary directory of this test, so it is put together at run time from
  // dir_, which the fixture provides.
  const std::string none =
      "reject list:          none (no msgpick.rej in " + dir_ + ": nothing is excepted)\n";
  // In the first row each file stands only in capitals, is used, and is named as read. In the
  // second the exact name exists, and the other spelling beside it is passed over without a word.
  // In the third no spelling matches, since ".txt" makes it another name whatever its case, so
  // both files count as missing.
  const Case cases[] = {
      {"each in capitals",
       {"MSGPICK.REJ", "TSTHOST.CFG", "TSTHOST.IN"},
       "reject list:          MSGPICK.REJ (for msgpick.rej, in the case DOS left it)\n"
       "host configuration:   TSTHOST.CFG (for tsthost.cfg, in the case DOS left it)\n"
       "notices go to:        QA1SYS\n"
       "notices go in:        TSTHOST.IN (for tsthost.in, in the case DOS left it)\n",
       ""},
      {"its own name beside another spelling",
       {"msgpick.rej", "Msgpick.Rej", "tsthost.cfg"},
       "reject list:          msgpick.rej\n"
       "host configuration:   tsthost.cfg\n"
       "notices go to:        QA1SYS\n",
       ""},
      {"an editor's extension, and the file missing",
       {"msgpick.rej.txt", "TSTHOST.CFG.TXT"},
       none + "host configuration:   none (no tsthost.cfg in the working directory)\n"
              "notices go to:        SYSOP\n",
       "warning: msgpick.rej is missing, and msgpick.rej.txt stands in the working directory: "
       "msgpick reads only msgpick.rej, so rename it (an editor added \".txt\" to its name)\n"
       "warning: tsthost.cfg is missing, and TSTHOST.CFG.TXT stands in the working directory: "
       "msgpick reads only tsthost.cfg, so rename it (an editor added \".txt\" to its name)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears all but the rule file and the list before each row, so that no spelling from the row
    // before can stand beside the new ones.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (name != "rules.rul" && name != "list.lst") std::filesystem::remove(entry.path());
    }
    for (const std::string& name : c.files) {
      // The first letter tells the kind: "m" for a reject list, otherwise one of the host's files,
      // which both get the callsign line. The cast is needed because tolower() is defined only for
      // values of unsigned char and EOF.
      const char kind = char(std::tolower(static_cast<unsigned char>(name[0])));
      write_file(name, kind == 'm' ? "SALE QA1AA * *\r\n" : "ax my QA1SYS\r\n");
    }
    const RunOutcome outcome = explain({"rules.rul", "list.lst"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.errors);
    // The expected lines are joined to the line before them and the start of the one after. Any
    // extra line in that part, such as a "notices go in" where none is due, breaks the match.
    EXPECT_NE(std::string::npos,
              outcome.output.find("\nrules loaded:         1\n" + c.summary + "lines read:"))
        << outcome.output;
    const size_t warned = outcome.output.find("warning: msgpick.rej is missing");
    const size_t warned_cfg = outcome.output.find("warning: tsthost.cfg is missing");
    if (c.warning.empty()) {
      EXPECT_EQ(std::string::npos, warned) << outcome.output;
    } else {
      EXPECT_NE(std::string::npos, outcome.output.find(c.warning)) << outcome.output;
    }
    // Checks the second file both ways with one comparison: the warning about tsthost.cfg has to
    // be there exactly when the row expects warnings, and absent otherwise.
    EXPECT_EQ(c.warning.empty(), warned_cfg == std::string::npos);
  }
  // Two other spellings and no own name: msgpick refuses the run.
  write_file("MSGPICK.REJ", "SALE QA1AA * *\r\n");
  // The last row left no msgpick.rej, so neither of these two spellings has a better claim than
  // the other. Guessing could leave out exceptions the sysop relies on, so the run is expected to
  // end with status 2 and an empty report.
  write_file("Msgpick.Rej", "SALE QB2BB * *\r\n");
  const RunOutcome refused = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ("", refused.output);
  EXPECT_EQ(
      "msgpick-explain: msgpick.rej is missing, and MSGPICK.REJ and Msgpick.Rej stand in the "
      "working directory, its name in another case: which one is meant cannot be told; msgpick "
      "would leave every file as it is; rename the one meant to msgpick.rej\n",
      refused.errors);
}

TEST_F(Explain, HoldsBackUnderStrictANightWithoutTheFileAnEditorsCopyHolds) {
  // Without msgpick.rej the night marks what its copy under an editor's
  // ".txt" excepts; a copy changed after the file msgpick reads is only
  // warned of.
  write_file("rules.rul", kTwoRules);
  write_file("list.lst", kTwoLineList);
  write_file("msgpick.rej.txt", "SALE QB2BB * *\r\n");
  // The file that msgpick reads is missing, and its copy with ".txt" holds an exception that would
  // go unused. Under --strict that is expected to give status 3, with the reason on standard
  // error.
  const RunOutcome held = explain({"--strict", "--summary", "rules.rul", "list.lst"});
  EXPECT_EQ(3, held.status);
  EXPECT_EQ(
      "msgpick-explain: --strict: 1 warning says that msgpick would mark what was most likely "
      "not meant: a station file missing beside its copy with an editor's \".txt\"\n",
      held.errors);
  write_file("msgpick.rej", "SALE QB2BB * *\r\n");
  // Both times are set by hand, 20 and 10 seconds back. Files written one right after the other
  // could get equal times where the file system's clock is coarse, and then neither would count as
  // the later one.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time("msgpick.rej", now - std::chrono::seconds(20));
  std::filesystem::last_write_time("msgpick.rej.txt", now - std::chrono::seconds(10));
  // The same copy is now the newer of two files. That may be a slip, but msgpick does have
  // exceptions to read, so --strict lets the night pass with status 0 and the warning stays in the
  // summary.
  const RunOutcome warned = explain({"--strict", "--summary", "rules.rul", "list.lst"});
  EXPECT_EQ(0, warned.status);
  EXPECT_EQ("", warned.errors);
  EXPECT_NE(std::string::npos,
            warned.output.find("warning: msgpick.rej.txt was changed after msgpick.rej, which "
                               "msgpick reads: if the changes went to the name an editor gave "
                               "them, move them to msgpick.rej\n"))
      << warned.output;
}

// The callsign a notice would go to, as msgpick finds it, and the "ax my"
// line that gives none.
TEST_F(Explain, NamesTheCallsignANoticeWouldGoTo) {
  write_file("rules.rul", "SALE * * *\r\n");
  write_file("list.lst", list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig") + "\r\n");
  struct Case {
    const char* config;  // nullptr: none
    const char* lines;   // what the summary says of it
    const char* warning;
  };
  // The third row has an indented line that is not taken, followed by one in capitals that is, so
  // the search goes on past a bad line and ignores case. In the last row QA1SYSOP has 8 characters
  // where a callsign may have 7, and the notices fall back to SYSOP.
  const Case cases[] = {
      {nullptr,
       "host configuration:   none (no tsthost.cfg in the working directory)\n"
       "notices go to:        SYSOP\n",
       ""},
      {"ax my QA1SYS\r\n", "host configuration:   tsthost.cfg\nnotices go to:        QA1SYS\n", ""},
      {"  ax my QA1SYS\r\nAX MY QB2BB\r\n",
       "host configuration:   tsthost.cfg\nnotices go to:        QB2BB\n",
       "warning: tsthost.cfg line 1: \"  ax my QA1SYS\" looks like the ax my line, but is not "
       "taken"},
      {"ax my QA1SYSOP\r\n", "host configuration:   tsthost.cfg\nnotices go to:        SYSOP\n",
       "warning: tsthost.cfg line 1: \"ax my QA1SYSOP\" gives no callsign: its third word is "
       "missing or longer than 7 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config == nullptr ? "none" : c.config);
    // The file is removed first because a row with no configuration needs it gone, and the row
    // before may have written one.
    std::filesystem::remove("tsthost.cfg");
    if (c.config != nullptr) write_file("tsthost.cfg", c.config);
    const std::string report = explain({"rules.rul", "list.lst"}).output;
    EXPECT_NE(std::string::npos, report.find(std::string("reject list:          none (no "
                                                         "msgpick.rej in ") +
                                             dir_ + ": nothing is excepted)\n" + c.lines))
        << report;
    // The presence of any warning about the file has to agree with the row, so a good line that
    // draws a warning fails as well. The exact words are compared only where the row gives some.
    EXPECT_EQ(*c.warning != '\0', report.find("warning: tsthost.cfg") != std::string::npos)
        << report;
    if (*c.warning != '\0') EXPECT_NE(std::string::npos, report.find(c.warning)) << report;
  }
}

TEST_F(Explain, NamesTheWorkingDirectoryItLookedIn) {
  write_file("rules.rul", "SALE * * *\r\n");
  write_file("list.lst", list_line(' ', "SALE", "QX0BBS", "QB2BB", "rig") + "\r\n");
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  // The program was started in the test's own current directory, so the path it prints has to be
  // this one. The directory is expected in two places: on its own line, and in the note on the
  // missing reject list.
  const std::string here = std::filesystem::current_path().string();
  EXPECT_NE(std::string::npos, outcome.output.find("\nworking directory:    " + here + "\n"))
      << outcome.output;
  EXPECT_NE(std::string::npos,
            outcome.output.find("reject list:          none (no msgpick.rej in " + here +
                                ": nothing is excepted)\n"))
      << outcome.output;
}

// msgpick-explain(1)'s example is a run on the example station: every line of
// it is a line of the report, but for the working directory and the list
// lines it cuts short with "...".
TEST_F(Explain, ShowsInItsManualPageARealRunOnTheExampleStation) {
  // The four files are copied into the temporary directory under the names the manual page uses,
  // so the run can be compared with the printed example and leaves the examples themselves alone.
  const std::string examples = EXAMPLES_DIR;
  for (const char* name : {"msgpick.rul", "msgpick.rej", "messages.lst", "tsthost.cfg"}) {
    write_file(name, read_file(examples + "/" + name));
  }
  const RunOutcome report = explain({"msgpick.rul", "messages.lst"});
  ASSERT_EQ(0, report.status);
  // A set is enough, as the question for each printed line is whether the report has it. The order
  // of the lines is not compared.
  std::set<std::string> lines;
  std::istringstream output(report.output);
  for (std::string line; std::getline(output, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.insert(line);
  }
  std::istringstream page(read_file(examples + "/../man/msgpick-explain.1"));
  std::string line;
  // Skips to the command that opens the example. The page is roff source, so the hyphen in it is
  // written with a backslash. If the command is not found, this loop uses up the page, nothing is
  // compared below, and the final count fails the test.
  while (std::getline(page, line) && line != "$ msgpick\\-explain msgpick.rul messages.lst") {
  }
  int compared = 0;
  while (std::getline(page, line) && line != ".fi") {
    // Takes the backslash off each escaped hyphen, leaving the line as a reader of the page sees
    // it. Each pass removes one, so the search comes to an end.
    for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
    if (line.compare(0, 18, "working directory:") == 0) continue;
    // For a line cut short in the page, only the part before " ..." is compared, as the start of
    // some line of the report. A line without the dots has to be in the report whole.
    const size_t cut = line.find(" ...");
    bool found = lines.count(line) > 0;
    for (const std::string& real : lines) {
      found = found || (cut != std::string::npos && real.compare(0, cut, line, 0, cut) == 0);
    }
    EXPECT_TRUE(found) << "not in the report: " << line;
    ++compared;
  }
  // More than 20 lines have to have been compared. A renamed command or an empty example would
  // otherwise pass with nothing checked.
  EXPECT_GT(compared, 20);
}

// "alone" is what removing the rule changes: on the example station, a run
// without each rule marks exactly that many lines fewer.
TEST_F(Explain, CountsAsAloneWhatRemovingTheRuleWouldChange) {
  // The texts are kept in memory because the files are rewritten again and again below: each rule
  // is left out in turn, and each run of msgpick marks the list.
  const std::string examples = EXAMPLES_DIR;
  const std::string rules = read_file(examples + "/msgpick.rul");
  const std::string list = read_file(examples + "/messages.lst");
  write_file("msgpick.rej", read_file(examples + "/msgpick.rej"));
  write_file("msgpick.rul", rules);
  write_file("messages.lst", list);
  // The report is made on the unmarked list, before the run with all rules that gives the full set
  // of marks to subtract from.
  const RunOutcome report = explain({"msgpick.rul", "messages.lst"});
  ASSERT_EQ(0, report.status);
  ASSERT_EQ(0, run_program({"msgpick.rul", "messages.lst"}).status);
  const std::set<size_t> all = changed_to_mark(list, read_file("messages.lst"));
  // The text looked for has two blanks after "rule at", as the table's header does, so a warning
  // that begins "rule at line" cannot be taken for the table. The rows then run up to the blank
  // line or the end of the report.
  std::istringstream table(report.output.substr(report.output.find("rule at  selected")));
  std::string row;
  std::getline(table, row);  // the header
  int rules_checked = 0;
  while (std::getline(table, row) && !row.empty()) {
    std::istringstream fields(row);
    // A row gives the rule's line and then three counts, or the words "selects nothing". In the
    // second form "selects" is read where the first count would be, and alone stays 0: leaving out
    // such a rule must change nothing.
    size_t rule_line = 0;
    std::string selected;
    fields >> rule_line >> selected;
    size_t alone = 0;
    if (selected != "selects") {
      size_t excepted = 0;
      fields >> excepted >> alone;
    }
    // The same rule file with that rule's line made a comment.
    std::istringstream in(rules);
    std::string without;
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      // A "#" in front makes the line a comment and leaves the other rules on their own lines. A
      // removed line would move them all. getline() left the CR in place, so adding a line feed
      // restores the file's CR LF ends.
      without += (++number == rule_line ? "#" : "") + line + "\n";
    }
    write_file("without.rul", without);
    // The run before left its marks in messages.lst. Without a fresh copy those lines would count
    // as marked already, and this rule would seem to change more than it does.
    write_file("messages.lst", list);
    ASSERT_EQ(0, run_program({"without.rul", "messages.lst"}).status);
    const std::set<size_t> left = changed_to_mark(list, read_file("messages.lst"));
    // Leaving a rule out can only take marks away, so the difference of the two sizes is the
    // number of lines that this rule alone had marked.
    EXPECT_EQ(alone, all.size() - left.size()) << "rule at line " << rule_line;
    ++rules_checked;
  }
  EXPECT_GT(rules_checked, 2);
}

TEST_F(Explain, ShowsHowALineWasCutAndWarnsOfAShiftedList) {
  write_file("rules.rul", "SALE * * *\r\n* QB2BB * *\r\n");
  const std::string line = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig");
  // One blank more at the start: every column one to the right.
  const std::string shifted = " " + line;
  // One step to the right puts the last letter of QX0BBS on column 32, where a list in its columns
  // has a blank. Columns 18 and 25 still hold blanks, as SALE is short, so this one letter is what
  // gives the shift away on all three lines.
  write_file("list.lst", shifted + "\r\n" + shifted + "\r\n" + shifted + "\r\n");
  // Both rules still select the shifted lines, because the blanks around SALE and QB2BB are not
  // counted in the comparison. The marks therefore look right, and only the fields show the
  // damage: the @BBS has become "QX0BB" and the subject has a blank in front.
  const RunOutcome outcome = explain({"--fields", "rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  const std::string indent(56, ' ');
  // The match has to be at position 0, so the ruler is expected straight after the header and
  // before the first line. The carets stand under columns 19, 26, 33 and 47, where the four fields
  // begin.
  EXPECT_EQ(
      0u,
      outcome.output.find(
          kHeader + indent +
          "|           1         2         3         4         5         6         7\n" + indent +
          "| 01234567890123456789012345678901234567890123456789012345678901234567890123456789\n" +
          "      1  marked                rule 1,2    reject -     | " + shifted + "\n" + indent +
          "|                    ^      ^      ^             ^\n" + indent +
          "|   TO (19-24) \"SALE\"  FROM (33-38) \"QB2BB\"  @BBS (26-31) \"QX0BB\"  "
          "subject (47-) \" 2M RIG\"\n"))
      << outcome.output;
  EXPECT_NE(std::string::npos,
            outcome.output.find("warning: 3 of 3 eligible lines have no blank at column 18, 25 or "
                                "32, where the fields are apart: the list may be shifted"))
      << outcome.output;
  // The same lines in their columns: no such warning.
  write_file("list.lst", line + "\r\n" + line + "\r\n" + line + "\r\n");
  EXPECT_EQ(std::string::npos, explain({"rules.rul", "list.lst"}).output.find("may be shifted"));
  // Short TOs and distributions leave blanks where the fields are apart even
  // when shifted; the blank where TO begins, and R and * one column in, tell.
  std::string short_fields;
  // The blank in front moves the "R" and the "*" to column 1, where they count for nothing, so all
  // 4 lines are eligible and none is already marked. ALL, WX and WW are short enough that 25 and
  // 32 stay blank after the shift, and the first kind of warning has nothing to go by.
  for (const char first : {' ', 'R', '*', ' '}) {
    short_fields +=
        " " + list_line(first, first == ' ' ? "ALL" : "WX", "WW", "QB2BB", "73") + "\r\n";
  }
  write_file("list.lst", short_fields);
  const std::string report = explain({"rules.rul", "list.lst"}).output;
  EXPECT_NE(std::string::npos,
            report.find("already marked:       0\n"
                        "rule lines refused:   0\n"
                        "warning: 4 of 4 eligible lines have a blank at column 19, where the TO "
                        "field begins: the list may be shifted (columns count from 0); --fields "
                        "shows how each line was read\n"
                        "warning: 2 lines have their \"R\" or \"*\" in column 1, where msgpick "
                        "reads them only in column 0: the list may be shifted, and those lines "
                        "are not exempt or marked\n"))
      << report;
}

// Under the ruler, each field as msgpick took it, escaped and whole: a field
// of six control bytes shows all six, the longest subject all its bytes.
TEST_F(Explain, ShowsEachFieldWholeAndEscapedUnderTheRuler) {
  // The rule matches none of the lines below, so the runs need -a to show them, and each decision
  // is simply "left as it is".
  write_file("rules.rul", "NONE * * *\r\n");
  struct Case {
    const char* name;
    std::string line;    // as the list holds it, its line end left off
    std::string shown;   // the list line in the report
    std::string fields;  // what the line under the carets says
  };
  const std::string start = "   101 BN    880   ";  // the columns before the TO
  const std::string ones = "\\x01\\x01\\x01\\x01\\x01\\x01";
  // The longest subject is 33 bytes, and each byte is shown in four characters, so the field takes
  // 132. A field cut to the width of the list line would fail here.
  const std::string twos = [] {
    std::string all;
    for (int i = 0; i < 33; ++i) all += "\\x02";
    return all;
  }();
  // The fields are named in the order of a rule's words, TO, FROM, @BBS, although the @BBS stands
  // before the FROM in the list. The subject is expected in capitals, with its escapes unchanged,
  // as in DEL\x1BZ. In the last row 47 + 33 gives a line of 80 characters, which is already shown
  // with "..." after it.
  const Case cases[] = {
      {"six control bytes at TO",
       list_line(' ', std::string(6, '\x01'), "QX0BBS", "QB2BB", "2m rig"),
       start + ones + " QX0BBS QB2BB  221297 2m rig",
       "TO (19-24) \"" + ones +
           "\"  FROM (33-38) \"QB2BB\"  @BBS (26-31) \"QX0BBS\"  subject (47-) \"2M RIG\""},
      {"six control bytes at each field",
       list_line(' ', std::string(6, '\x01'), std::string(6, '\x01'), std::string(6, '\x01'),
                 "2m rig"),
       start + ones + " " + ones + " " + ones + " 221297 2m rig",
       "TO (19-24) \"" + ones + "\"  FROM (33-38) \"" + ones + "\"  @BBS (26-31) \"" + ones +
           "\"  subject (47-) \"2M RIG\""},
      {"escapes whose hex digits hold a letter",
       list_line(' ', "QA\x1B", "\x1F", "QB\x7F", "del\x1Bz"),
       start + "QA\\x1B    \\x1F      QB\\x7F    221297 del\\x1Bz",
       "TO (19-24) \"QA\\x1B\"  FROM (33-38) \"QB\\x7F\"  @BBS (26-31) \"\\x1F\"  subject "
       "(47-) \"DEL\\x1BZ\""},
      {"six backslashes at FROM", list_line(' ', "ALL", "QX0BBS", "\\\\\\\\\\\\", "net"),
       start + "ALL    QX0BBS \\\\\\\\\\\\\\\\\\\\\\\\ 221297 net",
       "TO (19-24) \"ALL\"  FROM (33-38) \"\\\\\\\\\\\\\\\\\\\\\\\\\"  @BBS (26-31) \"QX0BBS\"  "
       "subject (47-) \"NET\""},
      {"the longest subject, of control bytes",
       list_line(' ', "ALL", "QX0BBS", "QB2BB", std::string(33, '\x02')),
       start + "ALL    QX0BBS QB2BB  221297 " + twos + "...",
       "TO (19-24) \"ALL\"  FROM (33-38) \"QB2BB\"  @BBS (26-31) \"QX0BBS\"  subject (47-) \"" +
           twos + "\""},
  };
  const std::string indent(56, ' ');
  const std::string ruler =
      indent + "|           1         2         3         4         5         6         7\n" +
      indent +
      "| 01234567890123456789012345678901234567890123456789012345678901234567890123456789\n";
  // One caret line serves all rows. It marks columns of the line as the list holds it, and does
  // not move when escapes make the line above it wider.
  const std::string carets = indent + "|                    ^      ^      ^             ^\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("list.lst", c.line + "\r\n");
    const RunOutcome outcome = explain({"-a", "--fields", "rules.rul", "list.lst"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.errors);
    EXPECT_EQ(kHeader + ruler + "      1  left as it is         rule -      reject -     | " +
                  c.shown + "\n" + carets + indent + "|   " + c.fields + "\n",
              outcome.output.substr(0, outcome.output.find("\n\nworking directory")) + "\n");
  }
}

// The first 64 warnings one by one, in the order found; the rest, of any
// file, only counted on one line after them.
TEST_F(Explain, ShowsTheFirst64WarningsAndCountsTheRest) {
  struct Case {
    int rules;           // rule lines of two words, one warning each
    const char* config;  // nullptr: none; else one line msgpick does not take
    const char* past;    // the line after the 64th
  };
  // Just below, at and above the bound: 63 and 64 warnings are all shown, 65 leave one over, and
  // 130 leave 66. The last row fills the 64 with rule lines and adds one from tsthost.cfg, which
  // shows that the bound is on all files together. 130 rules also stay below the 150 that the
  // table holds.
  const Case cases[] = {
      {63, nullptr, ""},
      {64, nullptr, ""},
      {65, nullptr, "warning: and 1 more\n"},
      {130, nullptr, "warning: and 66 more\n"},
      {64, "  ax my QA1SYS\r\n", "warning: and 1 more\n"},
  };
  // No rule here selects this line, so there is no warning about a rule that selects too much and
  // the number of warnings equals the number of rule lines, plus one for the configuration.
  write_file("list.lst", list_line(' ', "ALL", "QX0BBS", "QC3CC", "net") + "\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rules) +
                 (c.config != nullptr ? " and a host configuration" : ""));
    std::filesystem::remove("tsthost.cfg");
    if (c.config != nullptr) write_file("tsthost.cfg", c.config);
    std::string rules;
    std::string warnings;
    std::string table;
    for (int i = 1; i <= c.rules; ++i) {
      rules += "WX QB2BB\r\n";
      const std::string number = std::to_string(i);
      if (i <= 64) {
        warnings += "warning: rules.rul line " + number +
                    ": only two words: the pattern for the @BBS column is empty, and passes only "
                    "a line whose column there is empty\n";
      }
      // Pads the number to the seven places of its column, so the rows line up from 1 to 130. The
      // table has a row for every rule, although the warnings stop at 64.
      table += std::string(7 - number.size(), ' ') + number +
               "  selects nothing            | WX QB2BB\n";
    }
    write_file("rules.rul", rules);
    const RunOutcome outcome = explain({"rules.rul", "list.lst"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.errors);
    // The line with the count stands right after the last warning shown and before the table. In
    // the first two rows it is the empty text, so any such line there would fail the comparison.
    EXPECT_EQ(kHeader + "\nrules loaded:         " + std::to_string(c.rules) +
                  "\nreject list:          none (no msgpick.rej in " + dir_ +
                  ": nothing is excepted)\n" +
                  (c.config != nullptr
                       ? "host configuration:   tsthost.cfg\n"
                       : "host configuration:   none (no tsthost.cfg in the working directory)\n") +
                  "notices go to:        SYSOP\n"
                  "lines read:           1\n"
                  "exempt (R or short):  0\n"
                  "eligible:             1\n"
                  "marked:               0\n"
                  "matched but excepted: 0\n"
                  "already marked:       0\n"
                  "rule lines refused:   0\n" +
                  warnings + c.past + "\nrule at  selected  excepted  alone  | rule\n" + table,
              without_directory_line(outcome.output));
  }
}

// A blank where the TO field begins is a sign of a shifted list only on the
// eligible lines: the exempt ones count neither way.
TEST_F(Explain, CountsABlankWhereTheToFieldBeginsOnlyOnEligibleLines) {
  write_file("rules.rul", "SALE * * *\r\n");
  // The pieces from which the rows are built. This line is right in all its columns and serves as
  // the good one among the shifted or odd ones.
  const std::string in_columns = list_line(' ', "ALL", "QX0BBS", "QC3CC", "net");
  const std::string blank_at_to = list_line(' ', " WX", "WW", "QB2BB", "73");
  // The "R" replaces the first character, so the columns stay where they were and the line is
  // exempt. This is the counterpart to the next line, where an "R" is put in front and moves
  // everything.
  const std::string exempt_blank_at_to = "R" + blank_at_to.substr(1);
  // "R" before a whole line: each column one to the right, no blank at 18,
  // 25 or 32 where the fields are apart, and a blank at 19.
  const std::string exempt_shifted = "R" + list_line(' ', "QA1SYS", "QX0BBS", "QB2BBB", "test");
  // The same, eligible; and without a subject, its last blank cut.
  const std::string shifted = " " + list_line(' ', "QA1SYS", "QX0BBS", "QB2BBB", "test");
  // Keeps columns 0 to 46, one short of the subject's column 47. Such a line is still shifted, but
  // it is too short to be counted among those with no blank between the fields.
  const std::string shifted_short = shifted.substr(0, 47);
  // A "*" one column in, the line otherwise in its columns.
  const std::string mark_moved = " *" + in_columns.substr(2);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t exempt;
    const char* warning;  // "": none
  };
  // The eligible lines in each row are its lines less the exempt ones. Two of three is more than
  // half and warns, two shifted lines of four is half and does not. In the last row two marks
  // stand in column 1 against one in column 0. The lines with the moved marks are eligible, since
  // their column 0 is blank.
  const Case cases[] = {
      {"exempt lines with a blank at 19",
       {in_columns, exempt_blank_at_to, in_columns, exempt_blank_at_to, in_columns,
        exempt_blank_at_to},
       3,
       ""},
      {"exempt lines shifted a column",
       {exempt_shifted, exempt_shifted, exempt_shifted, in_columns, in_columns, in_columns},
       3,
       ""},
      {"two of three eligible lines with a blank at 19, beside exempt ones",
       {blank_at_to, exempt_blank_at_to, blank_at_to, exempt_blank_at_to, in_columns,
        exempt_blank_at_to},
       3,
       "warning: 2 of 3 eligible lines have a blank at column 19, where the TO field begins: the "
       "list may be shifted (columns count from 0); --fields shows how each line was read\n"},
      // The warnings' bounds: more than half the eligible lines, and only a
      // line that reaches the subject's column shows the blanks between
      // the fields missing.
      {"half the eligible lines shifted a column",
       {shifted, shifted, in_columns, in_columns},
       0,
       ""},
      {"lines of 47 characters shifted a column, which end before the subject",
       {shifted_short, shifted_short, shifted_short},
       0,
       "warning: 3 of 3 eligible lines have a blank at column 19, where the TO field begins: the "
       "list may be shifted (columns count from 0); --fields shows how each line was read\n"},
      {"more marks one column in than in their own column",
       {mark_moved, mark_moved, exempt_blank_at_to, in_columns},
       1,
       "warning: 2 lines have their \"R\" or \"*\" in column 1, where msgpick reads them only in "
       "column 0: the list may be shifted, and those lines are not exempt or marked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list;
    for (const std::string& line : c.lines) list += line + "\r\n";
    write_file("list.lst", list);
    const RunOutcome outcome = explain({"rules.rul", "list.lst"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("", outcome.errors);
    // The whole report is compared, so a row with an empty warning proves that no warning of any
    // kind was given, not merely none about a shift.
    EXPECT_EQ(kHeader +
                  "\n"
                  "rules loaded:         1\n"
                  "reject list:          none (no msgpick.rej in " +
                  dir_ +
                  ": nothing is excepted)\n"
                  "host configuration:   none (no tsthost.cfg in the working directory)\n"
                  "notices go to:        SYSOP\n"
                  "lines read:           " +
                  std::to_string(c.lines.size()) +
                  "\nexempt (R or short):  " + std::to_string(c.exempt) +
                  "\neligible:             " + std::to_string(c.lines.size() - c.exempt) +
                  "\n"
                  "marked:               0\n"
                  "matched but excepted: 0\n"
                  "already marked:       0\n"
                  "rule lines refused:   0\n" +
                  c.warning +
                  "\n"
                  "rule at  selected  excepted  alone  | rule\n"
                  "      1  selects nothing            | SALE * * *\n",
              without_directory_line(outcome.output));
  }
}

TEST_F(Explain, TablesAndLintsEveryLineOfARejectListLongerThanMsgpickKeeps) {
  // The pass's reading of a list too long to keep stops at the first
  // exception; the reading the report is made from goes on to its end.
  write_file("rules.rul", "SALE * * *\r\n");
  std::string reject = "SALE QA1AA * *\r\n";
  for (int i = 2; i <= 300; ++i) reject += "QZ" + std::to_string(i) + " * * *\r\n";
  write_file("msgpick.rej", reject + "TOOLONGWORD * * *\r\n");
  write_file("list.lst", list_line(' ', "SALE", "QX0BBS", "QA1AA", "Club coax") + "\r\n");
  const RunOutcome outcome = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(0, outcome.status);
  const std::string report = outcome.output;
  EXPECT_NE(std::string::npos,
            report.find("warning: msgpick.rej line 301: refused, never used: the first word, "
                        "\"TOOLONGWORD\", is 11 bytes; a word holds at most 6\n"));
  EXPECT_NE(std::string::npos, report.find("reject at  excepted  | reject line\n"
                                           "        1         1  | SALE QA1AA * *\n"
                                           "        2   nothing  | QZ2 * * *\n"));
  EXPECT_NE(std::string::npos, report.find("      256   nothing  | QZ256 * * *\n"
                                           "  and 44 more reject lines\n"));
}

struct LoneCrCase {
  // what names the row in a trace, list is the complete text of the file with its line ends, and
  // warned says whether the warning is due. Each list has its ends written out, since they are
  // what is tested.
  const char* what;
  std::string list;
  bool warned;
};

TEST_F(Explain, WarnsOfACarriageReturnThatNoLineFeedFollows) {
  write_file("rules.rul", "SALE * * *\r\n");
  const std::string line = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig");
  const std::string warning = "warning: the list holds a CR that no line feed follows";
  // Lines that fill the list's first read to one byte before its end.
  std::string block;
  while (block.size() + 2 * line.size() + 2 < kTextBufferSize) block += line + "\r\n";
  // Each turn of the loop above leaves more room than a line takes, so this length cannot go below
  // zero. The filler ends one byte short of the buffer, and the CR that a row puts after it is
  // then the buffer's last byte, with what follows it in the next read.
  block += std::string(kTextBufferSize - 1 - block.size(), 'x');
  // A CR counts as part of a line end when a line feed follows, and so does the first of two in CR
  // CR LF. After the Ctrl-Z nothing is looked at, while a CR right before it is warned of. The
  // last two rows differ only in the first byte of the second read, so the state has to be carried
  // from one read to the next.
  const LoneCrCase cases[] = {
      {"an old Mac's line ends", line + "\r" + line + "\r", true},
      {"line ends CR LF and CR CR LF", line + "\r\n" + line + "\r\r\n", false},
      {"a CR in the rest of an overlong line", line + std::string(40, 'r') + "\rr\r\n", true},
      {"a CR before the Ctrl-Z", line + "\r\n" + line + "\r\x1a", true},
      {"a CR only after the Ctrl-Z", line + "\r\n\x1a" + line + "\r", false},
      {"a CR before a line feed across the first read's end", block + "\r\n" + line + "\r\n",
       false},
      {"a CR before a letter across the first read's end", block + "\rx\r\n", true},
  };
  for (const LoneCrCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("list.lst", c.list);
    const RunOutcome outcome = explain({"rules.rul", "list.lst"});
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(c.warned, outcome.output.find(warning) != std::string::npos);
  }
}

// msgpick-explain with the schedules' limit, MSGPICK_MARK_LIMIT, as a test sets it.
class ExplainLimited : public InTempDir {
 protected:
  // The variable belongs to the test process and would be inherited by the programs that later
  // tests start. Clearing it here works even when an ASSERT leaves the test early.
  void TearDown() override {
    set_environment("MSGPICK_MARK_LIMIT", nullptr);
    InTempDir::TearDown();
  }
};

// The lines of a report that begin with one of `starts`, in order.
std::string lines_beginning(const std::string& report, const std::vector<std::string>& starts) {
  // The lines come out in the order of the report, whatever the order of starts. The comparison
  // also works for a line shorter than a start, which then does not match.
  std::istringstream lines(report);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& start : starts) {
      if (line.compare(0, start.size(), start) == 0) {
        kept += line + "\n";
        // Without this a line that begins with two of the starts would be kept twice.
        break;
      }
    }
  }
  return kept;
}

// Four eligible lines, of which the rules SALE and WX select one each.
std::string four_lines(const std::string& end, const std::string& before = "") {
  // end is added after each line and before is put in front of each, so one function gives CR LF
  // lists, LF lists and shifted ones. The @BBS is six letters in all four, so a shift of one
  // column puts a letter on column 32 in each.
  return before + list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m handheld for sale, offers") + end +
         before + list_line(' ', "ALL", "QX0BBS", "QD4DD", "Club net tonight on the repeater") +
         end + before + list_line(' ', "WX", "QX9BBS", "QC3CC", "Storm warning for the coast") +
         end + before + list_line(' ', "KEPS", "QX9BBS", "QF6FF", "Orbital elements this week") +
         end;
}

TEST_F(ExplainLimited, HoldsBackUnderStrictOnlyANightThatMarksWhatWasNotMeant) {
  // On the four lines these two rules mark two, which is 50%. The limits of 49 and 50 below stand
  // directly on either side of that bound.
  const std::string rules = "SALE * * *\r\nWX * * *\r\n";
  const std::string strict =
      "msgpick-explain: --strict: 1 warning says that msgpick would mark "
      "what was most likely not meant: ";
  struct Night {
    const char* name;
    const char* limit;  // nullptr: not set
    std::string rules;
    std::string reject;  // "": no reject list
    std::string list;
    std::string told;         // the summary's mark limit and warning lines
    int strict_status;        // of --strict (without it: 0)
    std::string strict_line;  // on standard error
  };
  // Only some warnings hold a night back: a rule that selects every eligible line, more marks than
  // the limit, a reject list with a NUL, a shifted list. At exactly 50% the limit is kept. The
  // same stray rule on two lines gives the warning but status 0, so a very short list is not held
  // back for it. A limit set to nothing counts as none.
  const Night nights[] = {
      {"a stray rule", nullptr, rules + "* * * *\r\n", "", four_lines("\r\n"),
       "warning: rule at line 3 selects 4 of 4 eligible lines\n", 3,
       strict + "a rule that selects every eligible line\n"},
      {"above the limit", "49", rules, "", four_lines("\r\n"),
       "mark limit:           49% of the eligible lines (MSGPICK_MARK_LIMIT)\n"
       "warning: 2 of the 4 eligible lines would be marked, more than the 49% that "
       "MSGPICK_MARK_LIMIT allows: msgpick would refuse the run and leave the list as it was\n",
       3, strict + "more marks than MSGPICK_MARK_LIMIT allows\n"},
      {"at the limit", "50", rules, "", four_lines("\r\n"),
       "mark limit:           50% of the eligible lines (MSGPICK_MARK_LIMIT)\n", 0, ""},
      {"a stray rule on a list of two lines", nullptr, rules + "* * * *\r\n", "",
       list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m handheld for sale, offers") + "\r\n" +
           list_line(' ', "ALL", "QX0BBS", "QD4DD", "Club net tonight on the repeater") + "\r\n",
       "warning: rule at line 3 selects 2 of 2 eligible lines\n", 0, ""},
      {"a stray rule, the limit set empty", "", rules + "* * * *\r\n", "", four_lines("\r\n"),
       "warning: rule at line 3 selects 4 of 4 eligible lines\n", 3,
       strict + "a rule that selects every eligible line\n"},
      {"a rule that selects more than half, not all", nullptr, rules + "* * QX0BBS *\r\n", "",
       four_lines("\r\n") + list_line(' ', "ALL", "QX0BBS", "QD4DD", "Meeting on Friday") + "\r\n",
       "warning: rule at line 3 selects 3 of 5 eligible lines\n", 0, ""},
      {"a rule that selects nothing", nullptr, rules + "QZ9ZZ * * *\r\n", "", four_lines("\r\n"),
       "", 0, ""},
      {"a harmless slip", nullptr, rules + "ALL * * net \r\n", "", four_lines("\r\n"),
       "warning: rules.rul line 3: the text \"net \" ends in a blank, which is part of it: the "
       "rule matches only a subject that holds the blank too\n",
       0, ""},
      {"a NUL byte in the reject list", nullptr, rules,
       "SALE QA1AA * *\r\nWX" + std::string(1, '\0') + " * * *\r\n", four_lines("\r\n"),
       "warning: msgpick.rej line 2: it holds a NUL byte, which no text typed holds: msgpick "
       "reads it as an ordinary character\n",
       3, strict + "a rule file or reject list that cannot be read as text\n"},
      {"a shifted list", nullptr, rules, "", four_lines("\r\n", " "),
       "warning: 4 of 4 eligible lines have no blank at column 18, 25 or 32, where the fields are "
       "apart: the list may be shifted (columns count from 0); --fields shows how each line was "
       "read\n",
       3, strict + "a shifted list\n"},
      {"a list of LF line ends", nullptr, rules, "", four_lines("\n") + four_lines("\r\n"),
       "warning: 4 of the list's 8 line ends are a line feed alone: msgpick writes each as CR LF, "
       "so it rewrites the whole list through a copy (msgpick.tmp) instead of marking it where "
       "it stands\n",
       0, ""},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(night.name);
    write_file("rules.rul", night.rules);
    // The reject list of one row must not serve the next, so it is removed before a row that may
    // have none.
    std::filesystem::remove("msgpick.rej");
    if (!night.reject.empty()) write_file("msgpick.rej", night.reject);
    write_file("list.lst", night.list);
    set_environment("MSGPICK_MARK_LIMIT", night.limit);
    const std::vector<std::string> told = {"mark limit:", "warning:"};
    // Without --strict every row ends with status 0 and nothing on standard error, whatever the
    // warnings. This shows that the option alone turns a warning into a status.
    const RunOutcome report = explain({"rules.rul", "list.lst"});
    EXPECT_EQ(0, report.status);
    EXPECT_EQ(night.told, lines_beginning(report.output, told));
    EXPECT_EQ("", report.errors);
    // The same warnings have to appear with --summary, so a night held back can be understood from
    // the schedule's log. The number of marks and the lines told do not depend on --strict.
    const RunOutcome held = explain({"--strict", "--summary", "rules.rul", "list.lst"});
    EXPECT_EQ(night.strict_status, held.status);
    EXPECT_EQ(night.told, lines_beginning(held.output, told));
    EXPECT_EQ(night.strict_line, held.errors);
    EXPECT_FALSE(path_exists("tsthost.in"));
    // Where a schedule runs it, a night held back, which msgpick then does
    // not run, sends the sysop the notice msgpick would have sent.
    set_environment("MSGPICK_NOTICE_FAILS", "1");
    // The run is repeated with MSGPICK_NOTICE_FAILS set. The status must not change, and the only
    // difference expected is the notice in tsthost.in, which the check just before showed to be
    // missing without the variable.
    EXPECT_EQ(night.strict_status,
              explain({"--strict", "--summary", "rules.rul", "list.lst"}).status);
    set_environment("MSGPICK_NOTICE_FAILS", nullptr);
    const std::string prefix = "msgpick-explain: ";
    // The notice carries the message from standard error without the program's name in front and
    // the line feed at the end, hence the 1 taken from the length. The substr() is evaluated only
    // for status 3. The other rows have an empty strict_line, for which that start position would
    // be out of range.
    EXPECT_EQ(night.strict_status == 3
                  ? refusal_notice("list.lst",
                                   night.strict_line.substr(
                                       prefix.size(), night.strict_line.size() - prefix.size() - 1))
                  : kAbsent,
              path_exists("tsthost.in") ? read_file("tsthost.in") : kAbsent);
    // The next row begins by checking that plain runs write no notice, so this one has to be gone.
    std::filesystem::remove("tsthost.in");
  }
  // A limit that is none: refused, as msgpick refuses it.
  write_file("rules.rul", rules);
  // A word in place of a number is refused with status 2 before any report is made. Taking it for
  // no limit would drop the guard that the schedule relies on.
  set_environment("MSGPICK_MARK_LIMIT", "half");
  const RunOutcome refused = explain({"rules.rul", "list.lst"});
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ("", refused.output);
  EXPECT_EQ(
      "msgpick-explain: MSGPICK_MARK_LIMIT is \"half\", not a whole percentage from 1 to "
      "100; msgpick would leave every file as it is; set it to a percentage of the eligible "
      "lines, such as 50, or leave it unset for no limit\n",
      refused.errors);
}

TEST_F(Explain, GivesForTheSchedulesLogTheSummaryAndTheRulesTableAlone) {
  write_rule_kinds_station();
  const RunOutcome whole = explain({"rules.rul", "list.lst"});
  ASSERT_EQ(0, whole.status);
  // The first search finds the line feed of the blank line before the summary, and the second that
  // of the blank line before the reject table. What lies between is the summary and the rules
  // table.
  const size_t summary_at = whole.output.find("\nworking directory:");
  const size_t rejects_at = whole.output.find("\nreject at");
  ASSERT_NE(std::string::npos, summary_at);
  ASSERT_NE(std::string::npos, rejects_at);
  const RunOutcome summary = explain({"--summary", "rules.rul", "list.lst"});
  EXPECT_EQ(0, summary.status);
  // The start is moved one on to drop the blank line in front, and the length ends just before the
  // second match. The last row of the rules table keeps its line end, and no blank line follows
  // it.
  EXPECT_EQ(whole.output.substr(summary_at + 1, rejects_at - summary_at - 1), summary.output);
  EXPECT_EQ("", summary.errors);
  // The three options that concern list lines have nothing to act on in a summary. Each is refused
  // with status 1 and the usage, so a schedule with such a mistake fails instead of logging less
  // than was asked for.
  for (const char* lines : {"-a", "--tsv", "--fields"}) {
    SCOPED_TRACE(lines);
    const RunOutcome both = explain({"--summary", lines, "rules.rul", "list.lst"});
    EXPECT_EQ(1, both.status);
    EXPECT_EQ(0u, both.errors.find("msgpick-explain: --summary shows no lines: -a, --tsv and "
                                   "--fields do not go with it\nusage: "))
        << both.errors;
    EXPECT_EQ("", both.output);
  }
}

// Where msgpick-explain warns of the limit, msgpick refuses the night, and
// only there: both count the same lines.
TEST_F(ExplainLimited, WarnsOfTheLimitExactlyWhereMsgpickRefusesTheNight) {
  // At 30% the generated stations fall on both sides, which the two checks at the end confirm. A
  // very high or low limit would test only one of the two outcomes.
  set_environment("MSGPICK_MARK_LIMIT", "30");
  size_t refused = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("station " + std::to_string(seed));
    const GeneratedStation station = generate_station(seed);
    const std::string dir = "station" + std::to_string(seed);
    ASSERT_EQ(0, make_directory(dir.c_str()));
    write_file(dir + "/rules.rul", station.rules);
    if (!station.reject.empty()) write_file(dir + "/msgpick.rej", station.reject);
    write_file(dir + "/list.lst", station.list);
    // The report comes before msgpick's run, as that run marks the list wherever the limit is
    // kept. Being over the limit is only a warning here, so the status is 0 for all stations.
    const RunOutcome report = explain({"--summary", "rules.rul", "list.lst"}, dir);
    ASSERT_EQ(0, report.status);
    const bool warned =
        report.output.find("allows: msgpick would refuse the run") != std::string::npos;
    const int status = run_program({"rules.rul", "list.lst"}, dir).status;
    // The warning foretells msgpick's status: 255 where it was given, 0 where it was not. A
    // difference of one line in what the two programs count would show at a station close to the
    // limit.
    EXPECT_EQ(warned ? 255 : 0, status);
    if (warned) EXPECT_EQ(station.list, read_file(dir + "/list.lst"));
    refused += warned ? 1 : 0;
  }
  // At least 5 of the 40 nights have to be refused and fewer than 35. Otherwise one of the two
  // branches would hardly have been tried.
  EXPECT_GE(refused, 5u);  // both kinds of night are met
  EXPECT_LT(refused, 35u);
}

}  // namespace
