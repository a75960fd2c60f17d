// What a run of msgpick says where a stage ends it, or warns: for each
// stage's outcome one function, which writes its words in the station's terms
// and tells them as tell_sysop.h does (the line on standard error, and the
// notice where the run sends one), and answers the run's exit status.
#ifndef MSGPICK_RUN_OUTCOME_WORDS_H_
#define MSGPICK_RUN_OUTCOME_WORDS_H_

#include "platform/platform.h"
#include "run/interrupted_run.h"
#include "run/make_copy.h"
#include "run/mark_in_place.h"
#include "run/replace_list.h"

// The rule file could not be opened; `reason` is the system's words.
int tell_rules_not_opened(const char* rule_path, const char* reason);

// A run in a directory with none of the station's files (`here`), on a list
// in another directory: refused where `refused` (kExitFailed), else a warning
// (kExitDone).
int tell_far_station(const char* here, const char* list_path, bool refused);

// The station directory's lock was not taken: kHeld (by lock_holder(), where
// it is known) or kFailed (`reason` is the system's words).
int tell_lock_not_taken(LockResult result, const char* list_path, const char* reason);

// What the settling of a killed run did: a warning where it put the list back
// or kept the list as that run read it (kExitDone), the failure where it
// could not put the list back (kStranded); nothing for kNone.
int tell_settled_run(const InterruptedOutcome& settled, const char* list_path);

// A pass that could not make its copy: any answer but kDone, kNeedsCopy and
// kAboveLimit (which the pass tells, with its limit).
int tell_copy_not_made(const CopyOutcome& made, const char* rule_path, const char* list_path);

// Marks that could not be written in place: kManyNames, kBackupFailed and
// kMarkFailed.
int tell_marks_not_written(const MarkOutcome& marked, const char* rule_path, const char* list_path);

// A new list that could not take the list's place: kFailed (a line on
// standard error only), kManyNames, kBackupFailed and kStranded.
int tell_list_not_replaced(const ReplaceOutcome& replaced, const char* rule_path,
                           const char* list_path);

// The list changed under each of the run's passes (kPassesMax).
int tell_list_kept_changing(const char* list_path);

#endif  // MSGPICK_RUN_OUTCOME_WORDS_H_
