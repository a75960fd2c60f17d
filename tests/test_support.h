// Helpers for tests that work with files: a fresh working directory for each
// test, whole files as byte strings, fixed-column list lines, and runs of the
// built program.
#ifndef MSGPICK_TESTS_TEST_SUPPORT_H_
#define MSGPICK_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct ReplaceHooks;

// Makes and enters a fresh directory before each test; leaves and removes it after.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;  // absolute

 private:
  std::string previous_dir_;
};

// A new directory under the system's temporary directory ("" if none could be made).
std::string make_temp_directory(const std::string& prefix, const std::string& base = "");
// make_directory and write_file end with a call to the system through the
// platform's functions, as a run's next step makes one: the code under test
// sees the change from there on (a look it made before is not reused).
int make_directory(const std::string& path);     // 0 when made
std::string real_path(const std::string& path);  // with every link resolved; as given if missing

std::string read_file(const std::string& path);  // "" when missing

// One setting of this process's environment (and so of the programs it
// starts), or none where `value` is null.
void set_environment(const char* name, const char* value);
void write_file(const std::string& path, const std::string& bytes);
void append_to(const std::string& path, const std::string& bytes);  // as the host appends
bool path_exists(const std::string& path);  // without following a final link

// Every "\n" made into CR LF: how msgpick writes a text.
std::string dos(const std::string& text);

// Text as Notepad saves it as "Unicode": UTF-16, each character its byte and
// a NUL, little end first (or big end first), with its byte-order mark or
// without it.
std::string as_utf16(const std::string& text, bool big_end = false, bool mark = true);

// The private message msgpick appends to tsthost.in for `callsign` when it
// cannot open `path`.
std::string notice(const std::string& path, const std::string& callsign = "SYSOP");

// The private message for files msgpick refused: `path`, then `reason`, the
// line it wrote on standard error (without "msgpick: ").
std::string refusal_notice(const std::string& path, const std::string& reason,
                           const std::string& callsign = "SYSOP");

// What a file of a station should hold: its bytes, or kAbsent for no such file.
extern const char* const kAbsent;

struct ExpectedFile {
  std::string path;
  std::string bytes;  // or kAbsent
};

// Whether each file holds what it should; the failure names every file that
// differs, and how. Use it as EXPECT_TRUE(files_are({...})).
::testing::AssertionResult files_are(const std::vector<ExpectedFile>& files);

// The byte sum of `bytes`, taken in one piece.
uint64_t sum_of(const std::string& bytes);

// A list line in the host's fixed columns: the first character, then the
// three fields at columns 19, 26 and 33, and the text from column 47.
std::string list_line(char first, const std::string& to, const std::string& at_bbs,
                      const std::string& from, const std::string& text);

// What a run of the rule "SALE * * *" makes of a list: each line whose TO
// is SALE marked.
std::string marked_for_sale(const std::string& list);

// The n-th message of a station: every other one (the even ones) is for
// sale, which the rule "SALE * * *" marks. `end` is its line end.
std::string station_message(int n, const std::string& end = "\r\n");
// Messages 0 to count - 1.
std::string station_messages(int count, const std::string& end = "\r\n");

// How often each of the lines the host program (append_host.c) appended,
// numbered 0 to `appended` - 1, stands in `list`.
std::vector<int> host_lines_seen(const std::string& list, unsigned long appended);

// The list with each "*" that begins a line made the blank every station
// message begins with: what the host wrote, whatever msgpick marked.
std::string without_marks(std::string list);

// A small station for whole runs of an operator's mistakes and of the
// refusals: two rules, a list of two lines in the fixed columns (each text
// longer than 40 characters, so that it never reads as a rule line), the
// first of which the rules mark, and the backup of an earlier run.
inline const std::string kTwoRules = "SALE * * *\r\nWX * * *\r\n";
inline const std::string kTwoLineList =
    list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m handheld for sale, offers") + "\r\n" +
    list_line(' ', "ALL", "QX0BBS", "QD4DD", "Club net tonight on the repeater") + "\r\n";
inline const std::string kOldBackup = "old backup\r\n";

// Standard error as lines, each without a CR that Windows' console ends add.
std::string error_lines(const std::string& errors);

// The system's words for a missing file. Windows' own words differ between
// its versions (and wine), so there they are "" and only the text before
// them is compared.
extern const char* const kMissingReason;

struct RunOutcome {
  int status;          // the exit status, or -1 if the program did not exit by itself
  std::string output;  // what it wrote to standard output
  std::string errors;  // what it wrote to standard error
};

struct RunOptions {
  // RLIMIT_FSIZE in bytes, with SIGXFSZ at its default as a scheduler leaves it; -1: none.
  long long file_size_max = -1;
  // Standard output is a pipe whose reader has gone, as when a log reader quits.
  bool output_reader_gone = false;
  // A command that runs the program, such as {"strace", "-o", "log"}; its
  // exit status is taken as the program's. Empty: the program runs itself.
  std::vector<std::string> wrapper;
  // The program to run; empty: the built msgpick.
  std::string program;
};

// `msgpick rules.rul list.lst` in this process, in the working directory,
// its replacement's steps told to `hooks` (if given): the exit status.
int run_in_process(const ReplaceHooks* hooks);

// Runs the built msgpick (or `options.program`) with `args` in `dir`.
RunOutcome run_program(const std::vector<std::string>& args, const std::string& dir = ".",
                       const RunOptions& options = RunOptions());

// Starts the built msgpick (or `options.program`) with `args` in `dir`, its
// output discarded, and answers its process id (or -1).
int start_program(const std::vector<std::string>& args, const std::string& dir = ".",
                  const RunOptions& options = RunOptions());
// Waits for a started program: its exit status, or -1 if it did not exit by itself.
int wait_program(int pid);

// True when strace can trace a program here (it is installed and ptrace is allowed).
bool strace_works();

void kill_program(int pid);  // at once, giving it no chance to clean up
bool is_root();              // the tests may give files away
int change_owner(const std::string& path, unsigned uid, unsigned gid);   // 0 when done
int make_symlink(const std::string& target, const std::string& name);    // 0 when made
int make_hard_link(const std::string& target, const std::string& name);  // 0 when made

// Skips a test, with its reason, on the systems where it cannot mean
// anything: the test's first statement. A body that cannot even be built
// there follows it under #ifndef _WIN32 (or #ifdef _WIN32), so that every
// build has the same tests, each one it skips shown with its reason.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "on Windows: " << reason
#define SKIP_ON_POSIX(reason) static_cast<void>(0)
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#define SKIP_ON_POSIX(reason) GTEST_SKIP() << "on POSIX systems: " << reason
#endif

#endif  // MSGPICK_TESTS_TEST_SUPPORT_H_
