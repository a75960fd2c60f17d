// Settling (replace_list.h): after the names were exchanged, when the host
// wrote while msgpick held them, the file the host wrote last gets the
// list's name, what the host appended to the other one is carried over, and
// msgpick's own files go from "msgpick.tmp". Only the replacement's own
// files include this header.
#ifndef MSGPICK_RUN_REPLACE_SETTLE_H_
#define MSGPICK_RUN_REPLACE_SETTLE_H_

#include "run/replace_list.h"
#include "run/replace_steps.h"

// What a run means to do once the names are settled after the exchange: go
// on with a new pass, or give up on the list and leave it as it was.
enum class Intent { kGoOn, kGiveUp };

enum class Settled {
  kDone,
  kCopyKept,       // giving up: the list as read has its name, the copy is "msgpick.tmp"
  kCopyHoldsName,  // the copy keeps the list's name with what the host wrote to
                   // it; the list as read is "msgpick.tmp"
  kStranded,
};

// Puts the file the host wrote last under the list's name, carries over
// what the host appended to the other one, and removes msgpick's own files
// from "msgpick.tmp". A run that gives up keeps an unchanged copy there
// (kCopyKept); the list as read stays there, to become the backup, where the
// copy keeps the list's name (kCopyHoldsName).
Settled settle_names(const Replacement& r, Intent intent);

// The replacement's answer once the names are settled as `outcome`, with
// the directories put on the disk.
ReplaceResult result_of_settling(const Replacement& r, Settled outcome, Intent intent);

#endif  // MSGPICK_RUN_REPLACE_SETTLE_H_
