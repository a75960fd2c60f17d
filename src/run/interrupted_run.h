// What a run killed during the replacement leaves, settled by the next run
// before its pass, so that it never costs a line:
//
// - Killed between the two renames of the path without links (FAT, exFAT,
//   FUSE, Windows): no list under its name, or a file the host made there
//   since (its ">>" of a new message), with the list as that run read it in
//   "msgpick.ba0" and its copy in "msgpick.tmp" (the same lines, marks
//   aside). The list is put back: "msgpick.ba0" under its name, joined with
//   what the host wrote there since; a file of the host's that is mostly the
//   list's own lines is its rewrite of the list and keeps the name. Both
//   leave the pass to go on; the copy is removed. Where the list cannot be
//   put back, the run stops and says where the list is.
// - Killed between the exchange and the backup's rename (the exchange
//   path): the list's name holds that run's copy, and "msgpick.tmp" the list
//   as it read it (the same lines, with fewer marks). It becomes
//   "msgpick.ba0", as the run would have made it, rather than being removed
//   with the stale files.
//
// Anything else is left to the run as it stands: a stale copy is removed by
// making the copy afresh, and the sign of a marking stopped part-way is
// mark_in_place's.
#ifndef MSGPICK_RUN_INTERRUPTED_RUN_H_
#define MSGPICK_RUN_INTERRUPTED_RUN_H_

#include "platform/platform.h"
#include "run/replace_list.h"

enum class Interrupted {
  kNone,        // nothing of a killed run's replacement: the pass goes on
  kPutBack,     // the list was put back (or the host's rewrite kept): the pass goes on
  kBackupKept,  // the list as the killed run read it became "msgpick.ba0": the pass goes on
  kStranded,    // the list could not be put back: it is "msgpick.ba0"; stop, and say so
};

struct InterruptedOutcome {
  Interrupted result;
  FailureReason reason;  // for kStranded: the system's words for the call that failed
};

// Looks for what a killed run left, and settles it, as above. Call it under
// the station's lock, before the pass.
InterruptedOutcome settle_interrupted_run(const char* list_path,
                                          const ReplaceHooks* hooks = nullptr);

#endif  // MSGPICK_RUN_INTERRUPTED_RUN_H_
