// The parts of the replacement (replace_list.h) that its files share: one
// replacement as its steps pass it along, a step's hook, the looks at the
// three names and the checks of a file against the one msgpick read or
// wrote, and the steps that every way of the replacement takes. Only the
// replacement's own files include this header.
#ifndef MSGPICK_RUN_REPLACE_STEPS_H_
#define MSGPICK_RUN_REPLACE_STEPS_H_

#include <cstdint>

#include "platform/platform.h"
#include "run/make_copy.h"
#include "run/replace_list.h"

// How many rounds settling, and the putting back of the list, may take
// while the host goes on renaming files over the list.
constexpr int kSettleRounds = 4;

// What a replacement learns on its way: its answer, which its steps fill
// in, and how the file system renames to a free name.
struct ReplaceState {
  ReplaceOutcome outcome;
  // The file system refused a rename that cannot replace: from then on each
  // rename to a free name looks that the name is free first.
  bool look_before_renaming;
};

// One replacement: the names, the files as msgpick knows them, the hooks,
// and what it learns on its way.
struct Replacement {
  const char* list_path;
  HeldFile* list;
  HeldFile* copy;
  const ReplaceHooks* hooks;
  ReplaceState* state;
};

// Keeps why a call failed with the replacement's answer, before later calls
// can change it; answers `ok`.
bool noted(const Replacement& r, bool ok);

// Runs the step's `before` hook and answers its verdict (kGo without
// hooks). A step made to fail gets "Step refused" as its reason. kRefused
// is given only to a step whose call the system may lack: the caller then
// goes the way it goes where the system answers so itself.
StepVerdict start_step(const Replacement& r, ReplaceStep step);

// True when the step's hook lets it go ahead.
inline bool step_may_start(const Replacement& r, ReplaceStep step) {
  return start_step(r, step) == StepVerdict::kGo;
}

// Runs the step's `after` hook, once the step is done.
void step_done(const Replacement& r, ReplaceStep step);

// How the call of a step went that the system may lack.
enum class Taken {
  kDone,
  kFailed,
  kMissing,  // the system has no such call here: nothing changed
};

// Takes a step whose call the system may lack: `call` where the step's hook
// lets it go ahead (its failure noted), else the hook's answer in its stead.
Taken take_step(const Replacement& r, ReplaceStep step, Taken (*call)(const Replacement& r));

// Which of the files a name holds now.
enum class Holder { kNothing, kOld, kCopy, kOther };

struct NameNow {
  Holder holder;
  FileIdentity identity;
};

NameNow look_at(const Replacement& r, const char* path);

// True when the name holds the file `seen` describes, with the same size
// and modification time.
bool unchanged(const NameNow& now, const FileSeen& seen);

// True when the list's name names the list as the pass read it, unchanged,
// and so does the handle the pass read it by.
bool list_unchanged(const Replacement& r);

enum class ListNow { kAsRead, kChanged, kManyNames };

// Whether the list is still as the pass read it, by name and through the
// handle the pass read it by (its bytes too, where its times may hide a
// write), and still has no name of the host's besides its own. Fills in the
// answer's count of the list's names.
ListNow check_list_as_read(const Replacement& r);

// True while the list as read has no name of the host's besides its own.
bool no_second_name(const Replacement& r);

// True unless the list's times at its opening may hide a later write; then
// true when its bytes, read again through the handle the pass read it by,
// are still the ones the pass read.
bool bytes_as_read(const Replacement& r);

// True when the copy, found under a name as `now`, is still as the pass
// wrote it: the same size and modification time, and, where those may hide
// a later write (it was written within one step of the clock before now),
// the same bytes, read again through the handle it was made by. Its change
// time cannot tell: the exchange moved it.
bool copy_as_written(const Replacement& r, const NameNow& now);

// True when the host only appended to the file `now` describes under
// `path`, one of msgpick's own (`seen` as msgpick read or wrote it): it
// grew, and begins with the bytes msgpick saw. A rewrite that happens to
// grow is no append.
bool only_appended(const char* path, const NameNow& now, const FileSeen& seen);

// The directories of the backup and of the list, put on the disk
// (kSyncDirectories).
void sync_directories(const Replacement& r);

// Removes `path` if it still holds `holder`, one of msgpick's own files
// (kRemoveOwnFile).
void remove_own_file(const Replacement& r, const char* path, Holder holder);

// The copy removed from "msgpick.tmp", where it still is, for a pass that
// starts over: a stale copy never stays behind. Answers kChanged.
ReplaceResult abandon_copy(const Replacement& r);

// What the host appended to the file `from` names (one of msgpick's own,
// `seen` as msgpick read or wrote it) goes to the end of the file `to`
// names, which must be `keeper` (kCarryGrowth). Only bytes past the size
// msgpick saw, and only when the bytes before them are still the ones it
// saw. False, with nothing written, when `to` names another file than
// `keeper` by then.
bool carry_growth(const Replacement& r, const char* from, const FileSeen& seen, const char* to,
                  const FileIdentity& keeper);

// Appends every byte of the file `from` names, if it is `host`, to the file
// `to` names, if it is `keeper`; then `from` goes, if it is still `host`
// (kCarryGrowth). False when they could not all be carried.
bool join_host_file(const Replacement& r, const char* from, const FileIdentity& host,
                    const char* to, const FileIdentity& keeper);

#endif  // MSGPICK_RUN_REPLACE_STEPS_H_
