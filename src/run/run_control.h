// One run of msgpick: the argument check and banner, and the order of the
// stages: the rules loaded (rules.h), the refusals (list_check.h), the
// station directory's lock, the copy that the pass writes (make_copy.h) and
// the replacement of the list with its one backup (replace_list.h). Here
// too: the sysop's callsign from "tsthost.cfg", the notice that tells the
// sysop, through the host's input file, that a run failed or refused its
// files, and the lines on standard error.
#ifndef MSGPICK_RUN_RUN_CONTROL_H_
#define MSGPICK_RUN_RUN_CONTROL_H_

#include <cstddef>

#include "run/replace_list.h"

constexpr const char* kVersion = "1.00";
constexpr const char* kVersionDate = "22nd Jul 97";
constexpr char kDefaultCallsign[] = "SYSOP";
constexpr size_t kCallsignMax = 7;
constexpr int kExitDone = 0;
constexpr int kExitFailed = 255;
// The status of a run that sent a notice and changed nothing, in place of 0,
// where the environment sets kNoticeFailsSetting to "1" (the shipped
// schedules do), so that the scheduler shows the night as failed.
constexpr int kExitNoticeSent = 1;
constexpr const char* kNoticeFailsSetting = "MSGPICK_NOTICE_FAILS";
// How long a run waits for another run in the same station directory to end.
constexpr unsigned kLockWaitMs = 60000;
// How many passes a run makes over a list that keeps changing under it.
constexpr int kPassesMax = 3;

// `msgpick RULES LIST`. With any other number of arguments it prints the
// banner and touches no file. Returns the exit status: 0 after the banner, a
// notice for a file that cannot be opened or a rule file that holds no rule
// (kExitNoticeSent there where the schedule sets kNoticeFailsSetting), or a
// complete replacement; 255 when the new list could not take the list's
// place or the files were refused. Where the working directory holds none of
// the station's files and the list lies in another directory, it warns on
// standard error first. Before it makes
// "msgpick.tmp" it takes the station directory's lock, waiting up to
// `lock_wait_ms` for another run to end. `hooks`, if given, are told of every
// step of the replacement.
int run_msgpick(int argc, char** argv, unsigned lock_wait_ms = kLockWaitMs,
                const ReplaceHooks* hooks = nullptr);

void print_banner();

// Told, if given to find_sysop_callsign, of each line of "tsthost.cfg" up to
// the first "ax my" line that looks like one (its first two words "ax" and
// "my" in any case) and gives no callsign: one that does not begin with
// exactly "ax my", or the "ax my" line itself when its third word is not
// taken. `line` is its first piece, as read.
struct ConfigObserver {
  void (*not_taken)(void* context, size_t line_number, const char* line, size_t len);
  void* context;
};

// The third word of the first line of "tsthost.cfg" that begins with "ax my"
// in any case, or "SYSOP" when there is no such line, that line has no third
// word, or the word is longer than kCallsignMax. True when "tsthost.cfg"
// could be opened.
bool find_sysop_callsign(char (&callsign)[kCallsignMax + 1],
                         const ConfigObserver* observer = nullptr);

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

// Writes one line to standard error: "msgpick: " and `text`, each control
// character made "?", with the journal's error priority first where standard
// error is the systemd journal.
void tell_standard_error(const char* text);

// The same, for a warning: with the journal's warning priority.
void warn_standard_error(const char* text);

#endif  // MSGPICK_RUN_RUN_CONTROL_H_
