#include "run/replace_without_exchange.h"

#include "station/station.h"
#include "text/text.h"

namespace {

Taken link_list_as_backup(const Replacement& r);
ReplaceResult replace_by_renames(const Replacement& r);
ReplaceResult carry_to_new_list(const Replacement& r);
bool rename_to_free(const Replacement& r, StepVerdict answer, const char* from, const char* to);

}  // namespace

// The old backup goes first, the list takes the backup's name as a second
// name, and the copy takes the list's.
ReplaceResult replace_without_exchange(const Replacement& r) {
  // A list on another file system than the copy's can take neither name:
  // the old backup stays.
  if (r.list->seen.identity.device != r.copy->seen.identity.device) {
    r.state->outcome.reason = reason_in_words(cross_device_reason());
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  // An old backup that cannot be removed (a directory of that name) is never
  // replaced: the run stops with the removal's reason.
  const bool removing = step_may_start(r, ReplaceStep::kRemoveBackup);
  if (look_at(r, kBackupName).holder != Holder::kNothing &&
      !(removing && noted(r, delete_file(kBackupName))) &&
      look_at(r, kBackupName).holder != Holder::kNothing) {
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  if (removing) step_done(r, ReplaceStep::kRemoveBackup);
  const Taken linked = take_step(r, ReplaceStep::kLinkBackup, link_list_as_backup);
  if (linked == Taken::kMissing) return replace_by_renames(r);
  if (linked == Taken::kFailed) {
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  step_done(r, ReplaceStep::kLinkBackup);
  // The list may have changed, or another file taken its name or the copy's,
  // meanwhile. The list's name is looked at last, just before the rename: a
  // file the host renames over the list after that is replaced by the copy.
  if (!step_may_start(r, ReplaceStep::kCheckBackup) ||
      !unchanged(look_at(r, kBackupName), r.list->seen) ||
      look_at(r, kTempName).holder != Holder::kCopy || !list_unchanged(r)) {
    remove_own_file(r, kBackupName, Holder::kOld);  // never a second name of the live list
    return abandon_copy(r);
  }
  let_go_before_replacing(&r.list->handle);
  let_go_before_replacing(&r.copy->handle);
  step_done(r, ReplaceStep::kCheckBackup);
  if (!step_may_start(r, ReplaceStep::kRenameOverList) ||
      !noted(r, rename_replacing(kTempName, r.list_path))) {
    remove_own_file(r, kBackupName, Holder::kOld);
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  step_done(r, ReplaceStep::kRenameOverList);
  const ReplaceResult result = carry_to_new_list(r);
  sync_directories(r);
  return result;
}

PutBack put_back(const Replacement& r) {
  bool joined = false;
  for (int round = 0; round < kSettleRounds; ++round) {
    const NameNow back = look_at(r, kBackupName);
    if (back.holder == Holder::kNothing) break;
    if (rename_to_free(r, start_step(r, ReplaceStep::kRenameBackToList), kBackupName,
                       r.list_path)) {
      step_done(r, ReplaceStep::kRenameBackToList);
      return joined ? PutBack::kJoined : PutBack::kBack;
    }
    if (look_at(r, r.list_path).holder == Holder::kNothing) continue;  // a failing disk: again
    if (shares_lines(r.list_path, kBackupName, kEligibleMin)) return PutBack::kRewritten;
    let_go_before_replacing(&r.copy->handle);  // else its name stays taken (Windows)
    // The host's file takes the stale copy's name in one step: a run killed
    // here leaves it there, which the next run joins (interrupted_run.h),
    // never a station with neither.
    const NameNow temp = look_at(r, kTempName);
    bool moved = false;
    if (temp.holder == Holder::kNothing) {
      moved = rename_to_free(r, StepVerdict::kGo, r.list_path, kTempName);
    } else if (temp.holder == Holder::kCopy && step_may_start(r, ReplaceStep::kRemoveOwnFile)) {
      moved = noted(r, rename_replacing(r.list_path, kTempName));
      step_done(r, ReplaceStep::kRemoveOwnFile);
    }
    if (!moved) break;
    // Whatever was under the list's name is the host's: the copy never had
    // it, and a file made since may have the removed copy's number.
    const NameNow aside = look_at(r, kTempName);
    if (aside.holder == Holder::kNothing || same_file(aside.identity, back.identity) ||
        !join_host_file(r, kTempName, aside.identity, kBackupName, back.identity)) {
      break;
    }
    joined = true;
  }
  r.state->outcome.stranded_name = kBackupName;
  return PutBack::kStranded;
}

namespace {

// The list's second name, "msgpick.ba0" (kLinkBackup).
Taken link_list_as_backup(const Replacement& r) {
  switch (link_no_replace(r.list_path, kBackupName)) {
    case LinkResult::kLinked:
      return Taken::kDone;
    case LinkResult::kRefused:
      return Taken::kMissing;
    case LinkResult::kFailed:
      break;
  }
  return Taken::kFailed;
}

// The two renames of a card without hard links: the list has no name
// between them.
ReplaceResult replace_by_renames(const Replacement& r) {
  if (!rename_to_free(r, start_step(r, ReplaceStep::kRenameListToBackup), r.list_path,
                      kBackupName)) {
    sync_directories(r);
    return ReplaceResult::kFailed;  // nothing moved
  }
  step_done(r, ReplaceStep::kRenameListToBackup);
  // The file moved must be the list as read, unchanged: the host may have
  // written it, or renamed another file over it, just before.
  const bool intact = step_may_start(r, ReplaceStep::kCheckBackup) &&
                      unchanged(look_at(r, kBackupName), r.list->seen);
  if (intact) step_done(r, ReplaceStep::kCheckBackup);
  bool copy_there = false;
  if (intact) {
    const StepVerdict answer = start_step(r, ReplaceStep::kRenameCopyToList);
    copy_there = look_at(r, kTempName).holder == Holder::kCopy;
    if (copy_there && rename_to_free(r, answer, kTempName, r.list_path)) {
      step_done(r, ReplaceStep::kRenameCopyToList);
      sync_directories(r);
      return ReplaceResult::kReplaced;
    }
  }
  const PutBack back = put_back(r);
  if (back == PutBack::kStranded) {
    sync_directories(r);
    return ReplaceResult::kStranded;
  }
  // The host wrote meanwhile, or another file is under the copy's name.
  if (!intact || !copy_there || back != PutBack::kBack) return abandon_copy(r);
  sync_directories(r);
  return ReplaceResult::kFailed;
}

// After the copy's rename over the list, the list as read is "msgpick.ba0".
// What the host appended to it by name after the last look is carried to
// the end of the file that now has the list's name; a list it rewrote in
// place goes back over a copy nobody wrote to, and the pass starts over.
ReplaceResult carry_to_new_list(const Replacement& r) {
  const NameNow backup = look_at(r, kBackupName);
  if (backup.holder != Holder::kOld || unchanged(backup, r.list->seen)) {
    return ReplaceResult::kReplaced;
  }
  const NameNow at_list = look_at(r, r.list_path);
  if (only_appended(kBackupName, backup, r.list->seen)) {
    if (at_list.holder != Holder::kNothing) {
      carry_growth(r, kBackupName, r.list->seen, r.list_path, at_list.identity);
    }
    return ReplaceResult::kReplaced;
  }
  if (at_list.holder != Holder::kCopy || !unchanged(at_list, r.copy->seen) ||
      !step_may_start(r, ReplaceStep::kRenameBackToList) ||
      !noted(r, rename_replacing(kBackupName, r.list_path))) {
    return ReplaceResult::kReplaced;  // the host wrote to both: the copy keeps the name
  }
  step_done(r, ReplaceStep::kRenameBackToList);
  return ReplaceResult::kChanged;
}

// Renames `from` to `to`, which must be free, with the step's verdict
// (kRefused: the system renames only by replacing). Where the file system
// refuses every rename that cannot replace, it looks that `to` is free
// first, one call before the rename.
bool rename_to_free(const Replacement& r, StepVerdict answer, const char* from, const char* to) {
  bool& look_first = r.state->look_before_renaming;
  if (answer == StepVerdict::kFail) return false;
  if (answer == StepVerdict::kRefused) look_first = true;
  if (!look_first) {
    const FreeNameRename renamed = rename_to_free_name(from, to);
    if (renamed != FreeNameRename::kRefused) return noted(r, renamed == FreeNameRename::kRenamed);
    look_first = true;
  }
  return noted(r, rename_after_looking(from, to));
}

}  // namespace
