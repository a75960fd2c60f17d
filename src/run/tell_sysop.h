// How a run tells the sysop what went wrong: its line on standard error, and
// the notice, a private message through the host's input file "tsthost.in",
// addressed to the callsign of "tsthost.cfg". msgpick and msgpick-undo tell
// the same way, and end with the same statuses.
#ifndef MSGPICK_RUN_TELL_SYSOP_H_
#define MSGPICK_RUN_TELL_SYSOP_H_

#include <cstddef>
#include <cstdio>

#include "run/list_check.h"

constexpr int kExitDone = 0;
constexpr int kExitFailed = 255;
// The status of a run that sent a notice and changed nothing, in place of 0,
// where the environment sets kNoticeFailsSetting to "1" (the shipped
// schedules do), so that the scheduler shows the night as failed.
constexpr int kExitNoticeSent = 1;
constexpr const char* kNoticeFailsSetting = "MSGPICK_NOTICE_FAILS";

// Appends to "tsthost.in" a private message for the sysop naming `path`, the
// file that msgpick could not use. Control characters of the path are written
// as "?", so a path can never add lines to the host's input. The block goes in
// with one write, so that nothing another program appends can come between
// its lines, and it is whole or absent: a write that fails part-way is cut
// back where nothing follows it. When "tsthost.in" cannot be opened (a
// symbolic link in its place, a pipe nobody reads) the notice is lost; the
// answer is then false, and a line on standard error says so.
bool send_failure_notice(const char* path);

// The same notice for files msgpick refused: its explanation line says so,
// and `reason` (the line on standard error) follows the path.
bool send_refusal_notice(const char* path, const char* reason);

// The name each line on standard error begins with ("msgpick" unless a
// program sets its own, once, before it says anything).
void set_program_name(const char* name);

// Writes one line to standard error: the program's name, ": " and `text`,
// each control character made "?", with the journal's error priority first
// where standard error is the systemd journal.
void tell_standard_error(const char* text);

// The same, for a warning: with the journal's warning priority.
void warn_standard_error(const char* text);

// One line for standard error (and a notice), as a run says it.
constexpr size_t kMessageMax = 8192;
struct Message {
  char text[kMessageMax];
};

// The line for a failure, "PATH: WHAT" or "WHAT PATH: REASON; TAIL" and the like.
template <typename... Parts>
Message say(const char* format, Parts... parts) {
  Message message{};
  std::snprintf(message.text, sizeof message.text, format, parts...);
  return message;
}

// A path as a line shows it: an empty one as "".
inline const char* shown_path(const char* path) { return *path == '\0' ? "\"\"" : path; }

// The status of a run that ends with a notice. Where the schedule asks for it
// (MSGPICK_NOTICE_FAILS=1 in the environment), a run that changed nothing
// never ends with 0, so that the scheduler shows the night as failed; a
// command typed by hand keeps its status.
int notice_status(int status);

// True where the schedule asks for it (kNoticeFailsSetting is "1").
bool run_by_schedule();

// One failure of a run: its line on standard error, then the notice that
// names `notice_path`. Answers `status` as notice_status gives it.
int fail_and_tell(int status, const char* notice_path, const Message& line);

// One refusal: its line on standard error, then the notice that names
// `notice_path` and gives that line as the reason.
int refuse_and_tell(int status, const char* notice_path, const Message& line);

// list_check's sentence for a refusal, as it stands.
Message refusal_sentence(const ListCheck& check, const char* rule_path, const char* list_path);

// The line for a refusal: list_check's sentence, then which file is left as
// it was and what the sysop can do about it.
Message refusal_line(const ListCheck& check, const char* rule_path, const char* list_path);

// The status a run refused by check_run ends with, before notice_status: a
// list that cannot be opened and a rule file of no rule kExitDone, every
// other refusal kExitFailed.
int refusal_status(const ListCheck& check);

// A run refused by check_run, as msgpick answers it: a list that cannot be
// opened as one that is missing (kExitDone and a failure notice), a rule file
// of no rule with its sentence (kExitDone), every other refusal with its line
// and advice (kExitFailed).
int refuse_run(const ListCheck& check, const char* rule_path, const char* list_path);

#endif  // MSGPICK_RUN_TELL_SYSOP_H_
