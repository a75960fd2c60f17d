// One run of msgpick: the argument check and banner, and the order of the
// stages: the rules loaded (rules.h), the refusals (list_check.h), the
// station directory's lock, what a killed run left settled
// (interrupted_run.h), then the passes: the copy that the pass writes
// (make_copy.h), and the marks written where the list stands
// (mark_in_place.h) or the replacement of the list with its one backup
// (replace_list.h). What each stage's outcome says is in outcome_words.h,
// and how the run tells the sysop in tell_sysop.h.
#ifndef MSGPICK_RUN_RUN_CONTROL_H_
#define MSGPICK_RUN_RUN_CONTROL_H_

#include <cstddef>

#include "run/replace_list.h"
#include "run/tell_sysop.h"

constexpr const char* kVersion = "1.00";
constexpr const char* kVersionDate = "22nd Jul 97";
// How long a run waits for another run in the same station directory to end.
constexpr unsigned kLockWaitMs = 60000;
// How many passes a run makes over a list that keeps changing under it.
constexpr int kPassesMax = 3;
// kPassesMax as a run's line says it.
constexpr const char* kCountsInWords[] = {"no", "one", "two", "three", "four", "five"};
constexpr const char* kPassesMaxInWords = kCountsInWords[kPassesMax];

// `msgpick RULES LIST`. With any other number of arguments it prints the
// banner and touches no file. Returns the exit status: 0 after the banner, a
// notice for a file that cannot be opened or a rule file that holds no rule
// (kExitNoticeSent there where the schedule sets kNoticeFailsSetting), or a
// complete replacement; 255 when the new list could not take the list's
// place or the files were refused, or the night would mark more than the
// schedule's MSGPICK_MARK_LIMIT allows (mark_limit.h). Where the working
// directory holds none of the station's files and the list lies in another
// directory, it warns on standard error first. Before it makes
// "msgpick.tmp" it takes the station directory's lock, waiting up to
// `lock_wait_ms` for another run to end. `hooks`, if given, are told of every
// step of the replacement.
int run_msgpick(int argc, char** argv, unsigned lock_wait_ms = kLockWaitMs,
                const ReplaceHooks* hooks = nullptr);

void print_banner();

// The stages before a run changes anything, as msgpick takes them: the rules
// loaded from `rule_path`, the refusals of check_run, the warning of a run
// outside the station directory, and the station directory's lock, waited
// for up to `lock_wait_ms`. True when the run may go on, holding the lock
// until the process ends; else the failure or refusal has been told (its
// line and notice) and `*status` is the run's exit status.
bool run_may_start(const char* rule_path, const char* list_path, unsigned lock_wait_ms,
                   int* status);

#endif  // MSGPICK_RUN_RUN_CONTROL_H_
