// msgpick-undo: takes back the marks of the run that made "msgpick.ba0",
// while the host runs, losing nothing the host wrote since.
//
// `msgpick-undo [--dry-run] RULES LIST`, in the station directory, with
// msgpick's own arguments. It is refused, locks the station and tells the
// sysop as msgpick does (run_may_start, tell_sysop.h). Then it matches the
// backup's lines with the list's (backup_match.h) and writes back, for each
// mark of the run the list still holds (kTakeBack), the line's first
// character from the backup, one byte a line, where the list stands: the
// list keeps its file, and what the host writes to it meanwhile stays in
// it. "msgpick.ba0" is never changed, so a second undo takes back nothing.
//
// Each byte is written only after a look at the list just before: the
// line's characters after its first are still the backup's, its first is
// still "*", and the line end before it is still there. A line the host
// changed meanwhile is left, and counted so. A list that changed in any
// other way between the reading and the writing (cut shorter, rewritten,
// renamed) is read again, up to kPassesMax times.
//
// With --dry-run nothing is locked, written or sent: it lists the lines it
// would take back, and says what it would leave. The exit statuses are
// msgpick's: 0 when it is done (or only a notice was sent for a file that
// cannot be opened), 255 when it failed or refused, with its line on
// standard error and a notice; a wrong command line is 255 with the usage.
#ifndef MSGPICK_UNDO_UNDO_H_
#define MSGPICK_UNDO_UNDO_H_

#include "run/run_control.h"

// `hooks`, if given, are told of kCheckMatched and of each
// kLookBeforeTakingBack (replace_list.h), and may hold the undo there.
int run_undo(int argc, char** argv, unsigned lock_wait_ms = kLockWaitMs,
             const ReplaceHooks* hooks = nullptr);

#endif  // MSGPICK_UNDO_UNDO_H_
