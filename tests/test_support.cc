/*
 * Gives each test a directory of its own, builds the station files and messages that tests feed in
 * or expect, and checks what a run left behind. Texts are byte strings and files are read and
 * written in binary, so a comparison sees each CR and LF as it stands on disk. SetUp makes the new
 * directory the current one of the whole process, so relative paths given to the other helpers,
 * and the fixed names in run_in_process, land there until TearDown. marked_for_sale finds its
 * field by position in the columns that list_line lays out.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/platform.h"
#include "run/run_control.h"
#include "text/byte_sum.h"

namespace {

// What the test does to a file goes past the platform's calls, as another
// process's change would. The code under test sees such a change from its
// next call to the system on (a marking, say, uses the look made since the
// last one): one is made here, after each change, as the next step of a
// run would make one.
void after_a_change() {
  FileIdentity ignored{};
  identify_path(".", &ignored);
}

}  // namespace

std::string make_temp_directory(const std::string& prefix, const std::string& base) {
  // Static, so it is seeded once and later calls in the same process draw on through one sequence
  // instead of starting again.
  static std::mt19937_64 random(std::random_device{}());
  std::error_code error;
  const std::filesystem::path parent =
      base.empty() ? std::filesystem::temp_directory_path(error) : std::filesystem::path(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        parent / (prefix + "-" + std::to_string(random() % 1000000000));
    // create_directory answers false for a name already taken, so a directory left by another run
    // is never shared: the loop draws a new number, up to 100 times.
    if (std::filesystem::create_directory(dir, error)) return dir.string();
  }
  return "";
}

int make_directory(const std::string& path) {
  std::error_code error;
  const bool made = std::filesystem::create_directory(path, error);
  after_a_change();
  // A directory that already exists gives -1 too, since nothing was made.
  return made ? 0 : -1;
}

int make_hard_link(const std::string& target, const std::string& name) {
  std::error_code error;
  std::filesystem::create_hard_link(target, name, error);
  return error ? -1 : 0;
}

std::string real_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

void InTempDir::SetUp() {
  // Saved before anything can fail: when the assertion below ends SetUp early, TearDown still runs
  // and needs a directory to go back to.
  previous_dir_ = std::filesystem::current_path().string();
  dir_ = make_temp_directory("msgpick-test");
  ASSERT_FALSE(dir_.empty());
  std::filesystem::current_path(dir_);
  after_a_change();  // nothing looked at before is carried into the test
}

void InTempDir::TearDown() {
  // Leaves first, because Windows does not remove a directory that is some process's current one.
  std::filesystem::current_path(previous_dir_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable on Windows, so null and "" come to the same there; on
  // POSIX "" leaves it set but empty.
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  {
    // The inner block closes the stream, and so flushes it, before the look that follows.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
  }
  after_a_change();
}

bool path_exists(const std::string& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // existing.
  return std::filesystem::symlink_status(path, error).type() !=
             std::filesystem::file_type::not_found &&
         !error;
}

std::string as_utf16(const std::string& text, bool big_end, bool mark) {
  std::string bytes = mark ? (big_end ? "\xFE\xFF" : "\xFF\xFE") : "";
  // The NUL is built by count because a "\0" literal would convert to an empty string. "A" becomes
  // 41 00 little end first, 00 41 big end first.
  for (const char c : text) bytes += big_end ? std::string(1, '\0') + c : c + std::string(1, '\0');
  return bytes;
}

std::string dos(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string list_line(char first, const std::string& to, const std::string& at_bbs,
                      const std::string& from, const std::string& text) {
  auto column = [](std::string value) {
    // resize pads a short field and cuts a long one, which keeps the later columns in place: 1 +
    // 18 characters put `to` at 19, then 6 and a blank put `at_bbs` at 26 and `from` at 33.
    value.resize(6, ' ');
    return value;
  };
  return std::string(1, first) + "  101 BN    880   " + column(to) + " " + column(at_bbs) + " " +
         column(from) + " 221297 " + text;
}

std::string notice(const std::string& path, const std::string& callsign) {
  return dos("#\nSP " + callsign +
             " < SYSTEM\nMSGPICK Error !!\n\n"
             "MSGPICK has not run because it is unable to open :-\n\n" +
             path + "\n\n/EX\n");
}

std::string refusal_notice(const std::string& path, const std::string& reason,
                           const std::string& callsign) {
  return dos("#\nSP " + callsign +
             " < SYSTEM\nMSGPICK Error !!\n\n"
             "MSGPICK has not run because it refused :-\n\n" +
             path + "\n" + reason + "\n\n/EX\n");
}

const char* const kAbsent = "(absent)";

::testing::AssertionResult files_are(const std::vector<ExpectedFile>& files) {
  std::string differences;
  for (const ExpectedFile& file : files) {
    const bool exists = path_exists(file.path);
    // read_file gives "" for a missing file as for an empty one, so kAbsent stands in to tell the
    // two apart.
    const std::string held = exists ? read_file(file.path) : kAbsent;
    if (held == file.bytes) continue;
    differences += "\n  " + file.path + ": ";
    if (file.bytes == kAbsent) {
      differences += "should be absent, holds " + std::to_string(held.size()) + " bytes";
    } else if (!exists) {
      differences += "is absent";
    } else {
      // The first byte that differs, with a little of what stands there.
      size_t at = 0;
      while (at < held.size() && at < file.bytes.size() && held[at] == file.bytes[at]) ++at;
      // Where one text is the start of the other, `at` is the shorter length, and substr there
      // gives "" rather than throwing. "abc" against "abd" differs from byte 2.
      differences += "differs from byte " + std::to_string(at) + " (holds " +
                     std::to_string(held.size()) + " bytes, should hold " +
                     std::to_string(file.bytes.size()) + "): \"" + held.substr(at, 40) +
                     "\" in place of \"" + file.bytes.substr(at, 40) + "\"";
    }
  }
  if (differences.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the station differs:" << differences;
}

uint64_t sum_of(const std::string& bytes) {
  ByteSum sum;
  start_sum(&sum);
  add_to_sum(&sum, bytes.data(), bytes.size());
  return sum_value(sum);
}

void append_to(const std::string& path, const std::string& bytes) {
  // Append mode puts the bytes at the file's end and creates the file if it is missing.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(nullptr, file) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

std::string error_lines(const std::string& errors) {
  std::string lines;
  for (const char c : errors) {
    if (c != '\r') lines += c;
  }
  return lines;
}

#ifdef _WIN32
const char* const kMissingReason = "";
#else
const char* const kMissingReason = "No such file or directory";
#endif

std::string marked_for_sale(const std::string& list) {
  std::string out = list;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    // TO fills columns 19 to 22 here, so 23 characters must remain before they are compared. The
    // mark replaces one character, so `end`, found earlier, stays right.
    if (start + 23 <= out.size() && out.compare(start + 19, 4, "SALE") == 0) out[start] = '*';
    // A last line without a line end has been tested by now, so the loop can stop.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string station_message(int n, const std::string& end) {
  // Message 0 is for SALE with the text "rig 0", message 1 is for ALL with "net 1".
  const bool for_sale = n % 2 == 0;
  return list_line(' ', for_sale ? "SALE" : "ALL", "QX0BBS", for_sale ? "QB2BB" : "QD4DD",
                   (for_sale ? "rig " : "net ") + std::to_string(n)) +
         end;
}

std::string station_messages(int count, const std::string& end) {
  std::string list;
  for (int n = 0; n < count; ++n) list += station_message(n, end);
  return list;
}

std::vector<int> host_lines_seen(const std::string& list, unsigned long appended) {
  std::vector<int> seen(appended, 0);
  const std::string tag = " host ";
  for (size_t at = list.find(tag); at != std::string::npos; at = list.find(tag, at + 1)) {
    const unsigned long n = std::strtoul(list.c_str() + at + tag.size(), nullptr, 10);
    // " host 12" adds one to seen[12]. A count of 0 then means a lost line and 2 a doubled one;
    // numbers past the end are passed over.
    if (n < appended) ++seen[n];
  }
  return seen;
}

std::string without_marks(std::string list) {
  for (size_t i = 0; i < list.size(); ++i) {
    // Only a "*" at the start of the list or right after a line feed is blanked; one inside a
    // line's text stays.
    if (list[i] == '*' && (i == 0 || list[i - 1] == '\n')) list[i] = ' ';
  }
  return list;
}

int run_in_process(const ReplaceHooks* hooks) {
  // Writable arrays, as argv holds plain char pointers; the closing null is not in the count of 3.
  char program[] = "msgpick";
  char rules[] = "rules.rul";
  char list[] = "list.lst";
  char* argv[] = {program, rules, list, nullptr};
  return run_msgpick(3, argv, kLockWaitMs, hooks);
}
