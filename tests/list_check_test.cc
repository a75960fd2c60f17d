// Whether a run may go ahead at all: list_check's refusals, each decided for
// the module and told in one sentence, and in whole runs: the wrong file
// given as the list or the rules, and msgpick's own names spelt another way.
#include "run/list_check.h"

#include <sys/stat.h>

#include "station/station_spelling.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "rules/rules.h"
#include "station/station_spelling.h"
#include "test_support.h"

namespace {

// The line's SALE matches the rule SALE * * * used by the runs below, so a run that went ahead on
// it would show in the bytes.
const std::string kDosSaleLine = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n";
const std::string kMarked = "*" + kDosSaleLine.substr(1);
const std::string kUnixSaleLine = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\n";

using Refusals = InTempDir;

// The module: check_list, check_run and the words for each refusal.

struct ListCase {
  const char* list;  // made with kTwoLineList's bytes, unless missing.lst
  ListRefusal refusal;
};

TEST_F(Refusals, ChecksTheListAgainstEachOfTheStationsFiles) {
  ASSERT_EQ(0, make_directory("sub"));
  const ListCase cases[] = {
      {"msgpick.tmp", ListRefusal::kTempFile},
      {"./msgpick.ba0", ListRefusal::kBackupFile},
      {"MSGPICK.TMP", ListRefusal::kTempFile},  // in any case, on every file system
      {"Msgpick.Ba0", ListRefusal::kBackupFile},
      {"msgpick.rej", ListRefusal::kRejectList},
      {"tsthost.cfg", ListRefusal::kHostConfig},
      {"tsthost.in", ListRefusal::kHostInput},
      {"msgpick.lck", ListRefusal::kLockFile},
      // Every station file in other letters: where a file system folds case
      // but gives each spelling its own file number, as here, each is the
      // station's file all the same.
      {"MSGPICK.REJ", ListRefusal::kRejectList},
      {"Tsthost.Cfg", ListRefusal::kHostConfig},
      {"TSTHOST.IN", ListRefusal::kHostInput},
      {"MSGPICK.LCK", ListRefusal::kLockFile},
      {"rules.rul", ListRefusal::kRuleFile},
      {"list.lst", ListRefusal::kNone},
      {"sub/msgpick.tmp", ListRefusal::kNone},  // another directory's
      {"sub/msgpick.rej", ListRefusal::kNone},
      {"missing.lst", ListRefusal::kNone},  // left to the pass
      {"sub", ListRefusal::kNone},          // not a regular file: left to the pass
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.list);
    write_file("rules.rul", kTwoRules);
    if (std::string(c.list) != "missing.lst" && std::string(c.list) != "sub") {
      write_file(c.list, kTwoLineList);
    }
    const ListCheck check = check_list(c.list, "rules.rul");
    EXPECT_EQ(int(c.refusal), int(check.refusal));
    if (std::string(c.list) != "rules.rul" && std::string(c.list) != "sub") {
      std::filesystem::remove(c.list);
    }
  }
}

struct NamesCase {
  const char* name;
  std::vector<const char*> links;  // second names of list.lst
  ListRefusal refusal;
  // Counts list.lst itself and its links other than msgpick.ba0 and msgpick.tmp. With both of
  // those and host.lst the file has four names, of which two count. Rows with another refusal
  // leave it 0, and it is not compared there.
  uint64_t names;  // for kManyNames
};

TEST_F(Refusals, CountsTheListsNamesButMsgpicksOwn) {
  const NamesCase cases[] = {
      {"a second name of the host's", {"host.lst"}, ListRefusal::kManyNames, 2},
      {"two of the host's", {"host.lst", "other.lst"}, ListRefusal::kManyNames, 3},
      {"msgpick's own left over", {"msgpick.ba0", "msgpick.tmp"}, ListRefusal::kNone, 0},
      {"one of the host's beside msgpick's own",
       {"msgpick.ba0", "msgpick.tmp", "host.lst"},
       ListRefusal::kManyNames,
       2},
      {"the reject list", {"msgpick.rej"}, ListRefusal::kRejectList, 0},
      {"the host's input", {"tsthost.in"}, ListRefusal::kHostInput, 0},
      {"the reject list as DOS spelt it", {"MSGPICK.REJ"}, ListRefusal::kRejectList, 0},
      {"the host's input as DOS spelt it", {"TSTHOST.IN"}, ListRefusal::kHostInput, 0},
      {"the rule file", {"rules.rul"}, ListRefusal::kRuleFile, 0},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(".")) made.push_back(entry.path());
    for (const std::filesystem::path& path : made) std::filesystem::remove(path);
    write_file("list.lst", kTwoLineList);
    if (std::find(c.links.begin(), c.links.end(), std::string("rules.rul")) == c.links.end()) {
      write_file("rules.rul", kTwoRules);
    }
    for (const char* link : c.links) ASSERT_EQ(0, make_hard_link("list.lst", link));
    look_for_station_files();  // as check_run does first
    const ListCheck check = check_list("list.lst", "rules.rul");
    EXPECT_EQ(int(c.refusal), int(check.refusal));
    if (c.refusal == ListRefusal::kManyNames) EXPECT_EQ(c.names, check.names);
  }
}

struct ShapeCase {
  const char* name;
  std::string rules;
  std::string list;
  ListRefusal refusal;
  // Which of the two files gave the swap away: true when the rule file reads as a list, false when
  // the list reads as rules. With kTwoRules in both files it is false and the refusal still
  // kSwapped.
  bool rules_as_list;
};

// `count` lines that split as rules, as a list's first lines.
std::string short_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "WX * * *\r\n";
  return lines;
}

TEST_F(Refusals, TellsSwappedArgumentsAndARuleFileOfNoRuleBeforeAnythingIsMade) {
  const std::string shifted_without_subject =
      (" " + list_line(' ', "SALE", "QX0BBS", "QB2BB", "")).substr(0, 47) + "\r\n";
  const ShapeCase cases[] = {
      {"an ordinary run", kTwoRules, kTwoLineList, ListRefusal::kNone, false},
      {"a list given as the rules", kTwoLineList, kTwoRules, ListRefusal::kSwapped, true},
      {"a rule file given as the list", kTwoRules, kTwoRules, ListRefusal::kSwapped, false},
      {"a rule file of no rule", "QA12345 * * *\r\n", kTwoLineList, ListRefusal::kNoRule, false},
      {"a rule file of comments only", "# nothing yet\r\n", kTwoLineList, ListRefusal::kNone,
       false},
      // A message with no subject still stands in the list's columns.
      {"a list of messages without a subject", kTwoRules,
       list_line(' ', "SALE", "QX0BBS", "QB2BB", "") + "\r\n", ListRefusal::kNone, false},
      // Rule lines with long runs of blanks have the list's blank columns,
      // but no TO and no FROM there: they are rules.
      {"a rule of 73 blanks", "*" + std::string(73, ' ') + "* * *\r\n", kTwoLineList,
       ListRefusal::kNone, false},
      {"a text far to the right", "SALE" + std::string(40, ' ') + "*   *   For sale\r\n",
       kTwoLineList, ListRefusal::kNone, false},
      {"a FROM far to the right", "*" + std::string(60, ' ') + "QA1AA * anything\r\n", kTwoLineList,
       ListRefusal::kNone, false},
      {"one word, 70 blanks", "SALE" + std::string(70, ' ') + "* * *\r\n", kTwoLineList,
       ListRefusal::kNone, false},
      {"a rule of 47 characters", "*" + std::string(45, ' ') + "*\r\n", kTwoLineList,
       ListRefusal::kNone, false},
      // A line of 47 characters reaches the subject's column: never taken for
      // a rule line, though a message without a subject, one column to the
      // right and its last blank cut, splits as one.
      {"a list of 47-character lines shifted a column", kTwoRules,
       shifted_without_subject + shifted_without_subject, ListRefusal::kNone, false},
      // Each of the first 64 lines is looked at, and only those.
      {"a list whose first 63 lines are short", kTwoRules, short_lines(63) + kTwoLineList,
       ListRefusal::kNone, false},
      {"a list whose first 64 lines are short", kTwoRules, short_lines(64) + kTwoLineList,
       ListRefusal::kSwapped, false},
      // A Windows editor's byte-order mark does not begin the first word.
      {"a rule file saved with a byte-order mark as the list", kTwoRules,
       "\xEF\xBB\xBF" + kTwoRules, ListRefusal::kSwapped, false},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("rules.rul", c.rules);
    write_file("list.lst", c.list);
    LineShapes shapes{};
    const LoadObserver counter = line_shape_counter(&shapes);
    ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.rul", &counter).result);
    const ListCheck check = check_run("rules.rul", shapes, "list.lst");
    EXPECT_EQ(int(c.refusal), int(check.refusal));
    EXPECT_EQ(c.rules_as_list, check.rules_as_list);
  }
  // check_list's refusals come first: the reject list given as the list is
  // that, whatever its lines look like.
  write_file("rules.rul", kTwoRules);
  write_file("msgpick.rej", "SALE QA1AA * *\r\n");
  LineShapes shapes{};
  const LoadObserver counter = line_shape_counter(&shapes);
  ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.rul", &counter).result);
  EXPECT_EQ(int(ListRefusal::kRejectList),
            int(check_run("rules.rul", shapes, "msgpick.rej").refusal));
}

struct SentenceCase {
  ListCheck check;
  std::string sentence;  // for the rule file r.rul and the list l.lst
  std::string advice;
  // msgpick.tmp and msgpick.ba0 are named in their plain spelling instead of as the list was
  // given; every other refusal here names the list argument.
  std::string notice_names;
};

ListCheck refusal_of(ListRefusal refusal, uint64_t names = 0, const char* reason = "",
                     bool rules_as_list = false) {
  return ListCheck{refusal, names, reason_in_words(reason), rules_as_list, false};
}

TEST_F(Refusals, SaysEachRefusalInOneSentenceForBothPrograms) {
  write_file("none.rul", "QA12345 * * *\r\nQB12345 * * *\r\n");
  ASSERT_EQ(LoadResult::kLoaded, load_rules("none.rul").result);  // two lines refused
  const SentenceCase cases[] = {
      {refusal_of(ListRefusal::kTempFile), "l.lst is msgpick's own msgpick.tmp", "", "msgpick.tmp"},
      {refusal_of(ListRefusal::kBackupFile), "l.lst is msgpick's own msgpick.ba0", "",
       "msgpick.ba0"},
      {refusal_of(ListRefusal::kRuleFile), "l.lst is the rule file r.rul", "", "l.lst"},
      {refusal_of(ListRefusal::kRejectList), "l.lst is the reject list msgpick.rej", "", "l.lst"},
      {refusal_of(ListRefusal::kHostConfig), "l.lst is the host's tsthost.cfg", "", "l.lst"},
      {refusal_of(ListRefusal::kHostInput), "l.lst is the host's tsthost.in", "", "l.lst"},
      {refusal_of(ListRefusal::kLockFile), "l.lst is msgpick's own msgpick.lck", "", "l.lst"},
      {refusal_of(ListRefusal::kManyNames, 3), "l.lst has 3 names", "", "l.lst"},
      {refusal_of(ListRefusal::kUnknown, 0, "Permission denied"),
       "l.lst may be msgpick's own file, which cannot be told: Permission denied", "", "l.lst"},
      {refusal_of(ListRefusal::kCannotOpen, 0, "Permission denied"),
       "cannot open l.lst: Permission denied", "", "l.lst"},
      {refusal_of(ListRefusal::kSwapped, 0, "", true),
       "the arguments look swapped: r.rul reads as a message list", "swap the arguments", "l.lst"},
      {refusal_of(ListRefusal::kSwapped), "the arguments look swapped: l.lst reads as a rule file",
       "swap the arguments", "l.lst"},
      {refusal_of(ListRefusal::kNoRule), "r.rul holds no rule: each of its 2 lines is refused", "",
       "l.lst"},
      {refusal_of(ListRefusal::kForeignOwner),
       "l.lst belongs to another user, to whom this user cannot give the new list",
       "run as the list's owner or root", "l.lst"},
      {refusal_of(ListRefusal::kOtherFileSystem),
       "l.lst lies on another file system than the working directory (or another mount of it), "
       "where the new list and the backup are made",
       "run in the list's directory", "l.lst"},
  };
  for (const SentenceCase& c : cases) {
    SCOPED_TRACE(c.sentence);
    char out[512];
    describe_refusal(c.check, "r.rul", "l.lst", out, sizeof out);
    EXPECT_EQ(c.sentence, out);
    EXPECT_EQ(c.advice, refusal_advice(c.check));
    EXPECT_EQ(c.notice_names, refusal_notice_name(c.check, "l.lst"));
  }
}

// The longest words the system gives (a Windows message runs to 511
// characters) reach the refusal's sentence whole.
TEST_F(Refusals, KeepsTheSystemsLongestWordsWhole) {
  const std::string words(511, 'w');
  const ListCheck check = refusal_of(ListRefusal::kCannotOpen, 0, words.c_str());
  // The words before the reason take 19 characters, so the sentence is 530 long and needs 531
  // bytes with its end; the 512 of the test above would cut it.
  char out[1024];
  describe_refusal(check, "r.rul", "l.lst", out, sizeof out);
  EXPECT_EQ("cannot open l.lst: " + words, out);
}

// Whole runs.

// The one line on standard error: exactly `expected`, but for the system's
// words where they are left out of it (a line that ends in ": ").
void expect_error_line(const std::string& expected, const std::string& errors) {
  const std::string lines = error_lines(errors);
  // With the system's words left out, the test asks for three things that together mean one line:
  // it starts with the expected words, holds a single line end and ends in it. The size check
  // keeps size() - 2 from wrapping around on a short string.
  if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
    EXPECT_EQ(0u, lines.find(expected)) << lines;
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), '\n')) << lines;
    // back() on an empty string is undefined, so an empty output yields a blank, which fails the
    // check.
    EXPECT_EQ('\n', lines.empty() ? ' ' : lines.back());
  } else {
    // The whole text is compared, so an expected string may hold a line end of its own, as the row
    // with tsthost.in as a symbolic link does for its second message.
    EXPECT_EQ(expected + "\n", lines);
  }
}

// Where a case applies: on Windows, symbolic links need a privilege the tests
// do not have.
enum Where {
  kAnywhere,
  kWithSymbolicLinks,  // only where the tests may make symbolic links
  kWithCaseInNames,    // only where a name in capitals is another file (not Windows)
};

struct Mistake {
  const char* name;
  Where where;
  // The rule file, then the list. Both have to be given, as the test reads args[1] to learn what
  // the list held before the run.
  std::vector<std::string> args;
  // An ASSERT in here leaves only the lambda: the failure is recorded, and the run still goes
  // ahead.
  std::function<void()> make;  // beyond rules.rul, list.lst and msgpick.ba0
  // 255 where the list is refused; 0 where the rule file holds no rule or a file cannot be opened.
  int status;
  std::string told_about;  // the file the notice names
  std::string error;       // the line on standard error, after "msgpick: "
  // The files that end otherwise than as they were made (the notice in
  // tsthost.in, and no msgpick.tmp).
  std::vector<ExpectedFile> otherwise = {};
  bool refused = true;  // the notice says msgpick refused, and why; else that it cannot open
};

TEST_F(Refusals, NeverRunsOnTheWrongFiles) {
  const std::string host_input_notice =
      refusal_notice("list.lst", "list.lst is the host's tsthost.in; it is left as it was");
  const Mistake cases[] = {
      {"the arguments swapped",
       kAnywhere,
       {"list.lst", "rules.rul"},
       [] {},
       255,
       "rules.rul",
       "the arguments look swapped: list.lst reads as a message list; rules.rul is left as it "
       "was; swap the arguments"},
      {"a rule file of no rule",
       kAnywhere,
       {"none.rul", "list.lst"},
       [] { write_file("none.rul", "QA12345 * * *\r\n"); },
       0,
       "none.rul",
       "none.rul holds no rule: each of its 1 lines is refused"},
      {"the rule file as the list",
       kAnywhere,
       {"rules.rul", "rules.rul"},
       [] {},
       255,
       "rules.rul",
       "rules.rul is the rule file rules.rul; it is left as it was"},
      {"the rule file as the list, through a link",
       kWithSymbolicLinks,
       {"link.rul", "rules.rul"},
       [] { ASSERT_EQ(0, make_symlink("rules.rul", "link.rul")); },
       255,
       "rules.rul",
       "rules.rul is the rule file link.rul; it is left as it was"},
      {"the reject list as the list",
       kAnywhere,
       {"rules.rul", "msgpick.rej"},
       [] { write_file("msgpick.rej", kTwoLineList); },
       255,
       "msgpick.rej",
       "msgpick.rej is the reject list msgpick.rej; it is left as it was"},
      {"the host's configuration as the list",
       kAnywhere,
       {"rules.rul", "./tsthost.cfg"},
       [] { write_file("tsthost.cfg", kTwoLineList); },
       255,
       "./tsthost.cfg",
       "./tsthost.cfg is the host's tsthost.cfg; it is left as it was"},
      {"msgpick's lock file as the list",
       kAnywhere,
       {"rules.rul", "msgpick.lck"},
       [] { write_file("msgpick.lck", kTwoLineList); },
       255,
       "msgpick.lck",
       "msgpick.lck is msgpick's own msgpick.lck; it is left as it was"},
      {"a list the host knows by a second name",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "host.lst")); },
       255,
       "list.lst",
       "list.lst has 2 names; it is left as it was"},
      {"a reject list that is a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "msgpick.rej")); },
       255,
       "list.lst",
       "list.lst is the reject list msgpick.rej; it is left as it was"},
      {"the reject list a link to the list",
       kWithSymbolicLinks,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_symlink("list.lst", "msgpick.rej")); },
       255,
       "list.lst",
       "list.lst is the reject list msgpick.rej; it is left as it was"},
      {"the host's configuration a link to the list",
       kWithSymbolicLinks,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_symlink("list.lst", "tsthost.cfg")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.cfg; it is left as it was"},
      {"the host's configuration a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "tsthost.cfg")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.cfg; it is left as it was"},
      {"msgpick's lock file a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "msgpick.lck")); },
       255,
       "list.lst",
       "list.lst is reached through msgpick.lck, msgpick's own lock file; it is left as it was; "
       "remove msgpick.lck, which msgpick makes afresh as a file of its own"},
      {"msgpick's lock file a link to the list",
       kWithSymbolicLinks,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_symlink("list.lst", "msgpick.lck")); },
       255,
       "list.lst",
       "list.lst is reached through msgpick.lck, msgpick's own lock file; it is left as it was; "
       "remove msgpick.lck, which msgpick makes afresh as a file of its own"},
      {"msgpick's lock file in capitals as the list",
       kWithCaseInNames,
       {"rules.rul", "MSGPICK.LCK"},
       [] { write_file("MSGPICK.LCK", kTwoLineList); },
       255,
       "MSGPICK.LCK",
       "MSGPICK.LCK is msgpick's own msgpick.lck; it is left as it was"},
      // Where tsthost.in is missing, TSTHOST.IN is the host's input, as DOS
      // spelt it: it takes the notice, as the host's input always does.
      {"the host's input in capitals as the list",
       kWithCaseInNames,
       {"rules.rul", "TSTHOST.IN"},
       [] { write_file("TSTHOST.IN", kTwoLineList); },
       255,
       "TSTHOST.IN",
       "TSTHOST.IN is the host's tsthost.in; it is left as it was",
       {{"tsthost.in", kAbsent},
        {"TSTHOST.IN",
         kTwoLineList + refusal_notice("TSTHOST.IN",
                                       "TSTHOST.IN is the host's tsthost.in; it is left as it "
                                       "was")}}},
      // The notice is never appended through a link: it is not sent.
      {"the host's input a link to the list",
       kWithSymbolicLinks,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_symlink("list.lst", "tsthost.in")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.in; it is left as it was\n"
       "msgpick: cannot append the notice to tsthost.in: Is a symbolic link",
       {{"tsthost.in", kTwoLineList}}},
      // The host's input takes the notice, as it always does: the list is
      // that file, and is not marked.
      {"the host's input a second name of the list",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] { ASSERT_EQ(0, make_hard_link("list.lst", "tsthost.in")); },
       255,
       "list.lst",
       "list.lst is the host's tsthost.in; it is left as it was",
       {{"list.lst", kTwoLineList + host_input_notice},
        {"tsthost.in", kTwoLineList + host_input_notice}}},
      {"a list the host knows by a second name, besides msgpick's own left over",
       kAnywhere,
       {"rules.rul", "list.lst"},
       [] {
         std::filesystem::remove("msgpick.ba0");
         for (const char* name : {"msgpick.ba0", "msgpick.tmp", "host.lst"}) {
           ASSERT_EQ(0, make_hard_link("list.lst", name));
         }
       },
       255,
       "list.lst",
       "list.lst has 2 names; it is left as it was",
       {{"msgpick.ba0", kTwoLineList}, {"msgpick.tmp", kTwoLineList}}},
      {"a second rule file as the list",
       kAnywhere,
       {"rules.rul", "more.rul"},
       [] { write_file("more.rul", kTwoRules); },
       255,
       "more.rul",
       "the arguments look swapped: more.rul reads as a rule file; more.rul is left as it was; "
       "swap the arguments"},
      {"an empty name as the rule file",
       kAnywhere,
       {"", "list.lst"},
       [] {},
       0,
       "",
       std::string("cannot open \"\": ") + kMissingReason,
       {},
       false},
      {"an empty name as the list",
       kAnywhere,
       {"rules.rul", ""},
       [] {},
       0,
       "",
       std::string("cannot open \"\": ") + kMissingReason,
       {},
       false},
      {"a missing rule file",
       kAnywhere,
       {"missing.rul", "list.lst"},
       [] {},
       0,
       "missing.rul",
       std::string("cannot open missing.rul: ") + kMissingReason,
       {},
       false},
      {"a missing list",
       kAnywhere,
       {"rules.rul", "missing.lst"},
       [] {},
       0,
       "missing.lst",
       std::string("cannot open missing.lst: ") + kMissingReason,
       {},
       false},
      // A loop of links is a link in the list's place, as one to a file is.
      {"a loop of symbolic links as the list",
       kWithSymbolicLinks,
       {"rules.rul", "loop.lst"},
       [] { ASSERT_EQ(0, make_symlink("loop.lst", "loop.lst")); },
       0,
       "loop.lst",
       "cannot open loop.lst: Is a symbolic link",
       {},
       false},
  };
  int row = 0;
  for (const Mistake& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.where == kWithSymbolicLinks || c.where == kWithCaseInNames) continue;
#endif
    const std::string station = "station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kTwoRules);
    write_file("list.lst", kTwoLineList);
    write_file("msgpick.ba0", kOldBackup);
    c.make();
    const std::string target = path_exists(c.args[1]) ? read_file(c.args[1]) : kAbsent;
    const RunOutcome outcome = run_program(c.args);
    EXPECT_EQ(c.status, outcome.status);
    expect_error_line("msgpick: " + c.error, outcome.errors);
    EXPECT_EQ("", outcome.output);
    // Exact bytes: the notice is all a sysop reading the station's mail has.
    const std::string told =
        c.refused ? refusal_notice(c.told_about, c.error) : notice(c.told_about);
    std::vector<ExpectedFile> files = {{"tsthost.in", told},        {"rules.rul", kTwoRules},
                                       {"list.lst", kTwoLineList},  {c.args[1], target},
                                       {"msgpick.ba0", kOldBackup}, {"msgpick.tmp", kAbsent}};
    for (const ExpectedFile& other : c.otherwise) {
      for (ExpectedFile& file : files) {
        if (file.path == other.path) file.bytes = other.bytes;
      }
    }
    EXPECT_TRUE(files_are(files));
    std::filesystem::current_path(dir_);
  }
}

TEST_F(Refusals, RefusesMsgpicksOwnFilesWhateverTheCaseOfTheirNames) {
  // Where the file system ignores case, MSGPICK.TMP is the file that making
  // the copy removes first; it is refused on every file system alike.
  struct OwnName {
    const char* list;
    const char* own;
  };
  const OwnName cases[] = {{"MSGPICK.TMP", "msgpick.tmp"},
                           {"Msgpick.Ba0", "msgpick.ba0"},
                           {"./msgpick.TMP", "msgpick.tmp"}};
  int row = 0;
  for (const OwnName& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string station = "station" + std::to_string(row++);
    ASSERT_EQ(0, make_directory(station));
    std::filesystem::current_path(station);
    write_file("rules.rul", kTwoRules);
    write_file(c.list, kTwoLineList);
    const RunOutcome outcome = run_program({"rules.rul", c.list});
    EXPECT_EQ(255, outcome.status);
    const std::string refused =
        std::string(c.list) + " is msgpick's own " + c.own + "; it is left as it was";
    expect_error_line("msgpick: " + refused, outcome.errors);
    EXPECT_EQ(refusal_notice(c.own, refused), read_file("tsthost.in"));
    EXPECT_EQ(kTwoLineList, read_file(c.list));
    // Nothing made beside the notice: no copy, no backup, no lock.
    const auto entries = std::distance(std::filesystem::directory_iterator("."),
                                       std::filesystem::directory_iterator());
    // rules.rul, the list and tsthost.in. The iterator leaves out . and .., so no allowance is
    // made for them.
    EXPECT_EQ(3, entries);
    std::filesystem::current_path(dir_);
  }
}

// The list named through `dir`, a spelling of the working directory, as
// msgpick.ba0 and then as msgpick.tmp: each is msgpick's own file, so the run
// stops with 255, tells the sysop which, and deletes neither.
void expect_own_files_refused(const std::string& dir, const RunOptions& options = RunOptions()) {
  SCOPED_TRACE(dir);
  // A test may call this twice in one directory. The msgpick.tmp left by the earlier call would
  // fail the check that no copy was made, and a second notice would be appended to the one already
  // in tsthost.in.
  std::filesystem::remove("msgpick.tmp");
  std::filesystem::remove("tsthost.in");
  write_file("rules.rul", "SALE * * *\n");
  write_file("msgpick.ba0", kDosSaleLine);
  EXPECT_EQ(255, run_program({"rules.rul", dir + "/msgpick.ba0"}, ".", options).status);
  EXPECT_EQ(kDosSaleLine, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ(refusal_notice("msgpick.ba0", dir + "/msgpick.ba0 is msgpick's own msgpick.ba0; it is "
                                                "left as it was"),
            read_file("tsthost.in"));
  // The second half starts without a backup, so that finding none at the end shows the run made
  // none. tsthost.in goes too, as its whole content is compared with a single notice.
  std::filesystem::remove("msgpick.ba0");
  std::filesystem::remove("tsthost.in");
  write_file("msgpick.tmp", kDosSaleLine);
  EXPECT_EQ(255, run_program({"rules.rul", dir + "/msgpick.tmp"}, ".", options).status);
  EXPECT_EQ(kDosSaleLine, read_file("msgpick.tmp"));
  EXPECT_EQ(refusal_notice("msgpick.tmp", dir + "/msgpick.tmp is msgpick's own msgpick.tmp; it is "
                                                "left as it was"),
            read_file("tsthost.in"));
  EXPECT_FALSE(path_exists("msgpick.ba0"));
}

TEST_F(Refusals, DecidesWhetherTheListIsItsOwnFileByTheDirectoryNotTheSpelling) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  // Neither here/msgpick.ba0 nor sub/../msgpick.ba0 looks like a name in the working directory,
  // yet both lead there: one through the link, one through the step back up.
  ASSERT_EQ(0, make_symlink(".", "here"));
  ASSERT_EQ(0, make_directory("sub"));
  expect_own_files_refused("here");
  expect_own_files_refused("sub/..");
}

TEST_F(Refusals, KnowsItsOwnFilesInAWorkingDirectoryDeeperThanAnyPath) {
  SKIP_ON_WINDOWS("no path limit to go below: Win32 paths reach 32767 characters");
#ifndef _WIN32
  // Each step is a relative one: no path names the bottom directory whole.
  const std::string step(200, 'd');
  int depth = 0;
  // A step adds 201 characters with its slash. The loop still goes on at 40 * 201 = 8040, which is
  // not over 8192, and stops at 41 * 201 = 8241. It also stops where a directory cannot be made or
  // entered; the check after it then fails with the depth reached.
  while (depth * (step.size() + 1) <= 2 * 4096 && mkdir(step.c_str(), 0700) == 0 &&
         chdir(step.c_str()) == 0) {
    ++depth;
  }
  ASSERT_GT(depth * (step.size() + 1), 2 * 4096u) << "could not go " << depth << " deep";
  expect_own_files_refused(".");
  // Cleaning goes upwards in the same short steps, as no whole path could name the bottom: each
  // directory is emptied from inside, left, and removed from its parent. It ends where the test
  // began.
  for (; depth > 0; --depth) {
    for (const auto& entry : std::filesystem::directory_iterator("."))
      std::filesystem::remove_all(entry.path().filename());
    ASSERT_EQ(0, chdir(".."));
    ASSERT_EQ(0, rmdir(step.c_str()));
  }
#endif
}

TEST_F(Refusals, KnowsItsOwnFilesThroughABindMountOfTheStation) {
  SKIP_ON_WINDOWS("no bind mounts");
  // The run gets a mount namespace of its own, where "other" shows the station.
  // Neither a chroot nor a container without user namespaces allows one.
  ASSERT_EQ(0, make_directory("other"));
  const char* bind = "mount --bind . other";
  // A trial of the same mount, in a namespace that ends with the command, so nothing stays
  // mounted. A status other than 0 covers a system without unshare as well as one that forbids it.
  if (std::system(("unshare -rm sh -c '" + std::string(bind) + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no mount namespace with a bind mount can be made here";
  }
  RunOptions bound;
  // The last sh becomes $0, so that "$@" is the command put after the wrapper, the program with
  // its arguments. exec puts the program in the shell's place, and its status reaches the test
  // unchanged; && keeps it from running if the mount fails.
  bound.wrapper = {"unshare", "-rm", "sh", "-c", std::string(bind) + " && exec \"$@\"", "sh"};
  expect_own_files_refused("other", bound);
}

// A list in a directory mounted a second time (a bind mount): the devices
// agree, but no rename can cross from one mount to the other. Refused before
// the pass, as a list on another file system is, and predicted so.
TEST_F(Refusals, RefusesAListReachedThroughABindMountOfAnotherDirectory) {
  SKIP_ON_WINDOWS("no bind mounts");
  ASSERT_EQ(0, make_directory("far"));
  ASSERT_EQ(0, make_directory("mounted"));
  const char* bind = "mount --bind far mounted";
  if (std::system(("unshare -rm sh -c '" + std::string(bind) + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no mount namespace with a bind mount can be made here";
  }
#if !defined(_WIN32) && defined(STATX_MNT_ID)
  struct statx here {};
  if (statx(AT_FDCWD, ".", 0, STATX_MNT_ID, &here) != 0 || (here.stx_mask & STATX_MNT_ID) == 0 ||
      here.stx_mnt_id == 0) {
    GTEST_SKIP() << "the system tells no mount ids here (an emulator, or a kernel before 5.8)";
  }
#endif
  write_file("rules.rul", "SALE * * *\n");
  write_file("far/list.lst", kDosSaleLine);
  write_file("msgpick.ba0", "old backup\r\n");
  RunOptions bound;
  bound.wrapper = {"unshare", "-rm", "sh", "-c", std::string(bind) + " && exec \"$@\"", "sh"};
  const std::string far =
      "mounted/list.lst lies on another file system than the working directory (or another "
      "mount of it), where the new list and the backup are made";
  const RunOutcome run = run_program({"rules.rul", "mounted/list.lst"}, ".", bound);
  EXPECT_EQ(255, run.status);
  EXPECT_EQ("msgpick: " + far + "; it is left as it was; run in the list's directory\n",
            error_lines(run.errors));
  EXPECT_TRUE(
      files_are({{"far/list.lst", kDosSaleLine},
                 {"msgpick.ba0", "old backup\r\n"},
                 {"msgpick.tmp", kAbsent},
                 {"tsthost.in", refusal_notice("mounted/list.lst",
                                               far + "; it is left as it was; run in the list's "
                                                     "directory")}}));
  bound.program = EXPLAIN_BINARY;
  const RunOutcome predicted = run_program({"rules.rul", "mounted/list.lst"}, ".", bound);
  EXPECT_EQ(2, predicted.status);
  EXPECT_EQ("msgpick-explain: " + far +
                "; msgpick would leave every file as it is; run in the list's directory\n",
            error_lines(predicted.errors));
}

TEST_F(Refusals, TakesItsOwnNamesInAnotherDirectoryAsOrdinaryLists) {
  // The same file system, another directory: its device matches, its file
  // number does not.
  ASSERT_EQ(0, make_directory("sub"));
  write_file("rules.rul", "SALE * * *\n");
  for (const char* name : {"sub/msgpick.tmp", "sub/msgpick.ba0"}) {
    SCOPED_TRACE(name);
    write_file(name, kDosSaleLine);
    EXPECT_EQ(0, run_program({"rules.rul", name}).status);
    // The list is marked where it lies, in sub, while the backup with its old bytes appears in the
    // working directory: msgpick's own files belong to where it runs.
    EXPECT_EQ(kMarked, read_file(name));
    EXPECT_EQ(kDosSaleLine, read_file("msgpick.ba0"));
    EXPECT_FALSE(path_exists("msgpick.tmp"));
    EXPECT_FALSE(path_exists("tsthost.in"));
    std::filesystem::remove(name);
  }
}

TEST_F(Refusals, NeverDeletesAListThatIsTheBackupItself) {
  write_file("rules.rul", "SALE * * *\n");
  // Here the backup's name holds the list's only copy, so making a backup would destroy it; the
  // refusal has to come before that step.
  write_file("msgpick.ba0", kUnixSaleLine);
  EXPECT_EQ(255, run_program({"rules.rul", "./msgpick.ba0"}).status);
  EXPECT_EQ(kUnixSaleLine, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
  EXPECT_EQ(refusal_notice("msgpick.ba0",
                           "./msgpick.ba0 is msgpick's own msgpick.ba0; it is left as it was"),
            read_file("tsthost.in"));
}

}  // namespace
