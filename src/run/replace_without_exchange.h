// The replacement where the file system cannot exchange two names
// (replace_list.h): the old backup removed, the list given the backup's
// name, by a link or a rename, and the copy the list's; and the putting
// back of the list where its name was given up. Only the replacement's own
// files include this header.
#ifndef MSGPICK_RUN_REPLACE_WITHOUT_EXCHANGE_H_
#define MSGPICK_RUN_REPLACE_WITHOUT_EXCHANGE_H_

#include "run/replace_list.h"
#include "run/replace_steps.h"

// The replacement from kRemoveBackup on, as the table gives it.
ReplaceResult replace_without_exchange(const Replacement& r);

enum class PutBack { kBack, kJoined, kRewritten, kStranded };

// The list's name was given up: the file under "msgpick.ba0" (the list as
// read, or whatever the host renamed over the list before it moved) goes
// back under it. Where the host made a file under the list's name
// meanwhile, that file is moved to "msgpick.tmp" (the stale copy removed
// first), its bytes are appended to the file going back, and it goes: the
// list's name then holds both (kJoined). A file the host made there that is
// mostly the list's own lines is its rewrite of the list, not new lines: it
// keeps the name (kRewritten), with the lines it deleted deleted, and the
// list as read stays "msgpick.ba0". kStranded, with the answer's
// `stranded_name` filled in, where the file could not go back.
PutBack put_back(const Replacement& r);

#endif  // MSGPICK_RUN_REPLACE_WITHOUT_EXCHANGE_H_
