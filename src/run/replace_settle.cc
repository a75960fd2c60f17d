#include "run/replace_settle.h"

#include "station/station.h"

namespace {

// How often a swap-back that failed is tried again before the old list is
// renamed back over the stale copy.
constexpr int kSwapTries = 3;

// The file as msgpick last read or wrote it, for a name that holds one of its own.
const FileSeen& seen_of(const Replacement& r, Holder holder) {
  return holder == Holder::kCopy ? r.copy->seen : r.list->seen;
}

// True when `path` still holds the file settling saw there (`seen`).
bool still_holds(const Replacement& r, const char* path, const NameNow& seen) {
  const NameNow now = look_at(r, path);
  return now.holder == seen.holder && same_file(now.identity, seen.identity);
}

enum class SwapBack { kDone, kLookAgain, kFailed };

// Exchanges the two names back, trying again a few times; then renames the
// old list back over a stale copy. Neither a file the host made under an
// empty list's name nor another file put under "msgpick.tmp" since settling
// looked is ever moved over the list (kLookAgain: settling looks again).
// kFailed when neither could be done.
SwapBack swap_back(const Replacement& r, const NameNow& at_list, const NameNow& at_temp) {
  for (int attempt = 0; attempt < kSwapTries; ++attempt) {
    if (!step_may_start(r, ReplaceStep::kSwapBack)) continue;
    if (at_list.holder == Holder::kNothing) {
      // Into an empty name: never over a file the host made there meanwhile.
      if (noted(r, rename_no_replace(kTempName, r.list_path))) {
        step_done(r, ReplaceStep::kSwapBack);
        return SwapBack::kDone;
      }
      FileIdentity there{};
      if (identify_path(r.list_path, &there)) return SwapBack::kLookAgain;
    } else if (noted(r, exchange_names(kTempName, r.list_path) == ExchangeResult::kExchanged)) {
      step_done(r, ReplaceStep::kSwapBack);
      return SwapBack::kDone;
    }
  }
  // Only an unchanged stale copy may be replaced by the old list: nothing the
  // host wrote is in it.
  if (at_list.holder != Holder::kCopy || !copy_as_written(r, at_list) ||
      at_temp.holder != Holder::kOld) {
    return SwapBack::kFailed;
  }
  if (!step_may_start(r, ReplaceStep::kRestoreList)) return SwapBack::kFailed;
  if (!still_holds(r, kTempName, at_temp)) return SwapBack::kLookAgain;
  if (!noted(r, rename_replacing(kTempName, r.list_path))) return SwapBack::kFailed;
  step_done(r, ReplaceStep::kRestoreList);
  return SwapBack::kDone;
}

// Whether the file under "msgpick.tmp" is the one to keep the list's name.
// The host's own file always is. A copy the host wrote to while it held the
// list's name keeps it, and so does one that the host rewrote after it went
// back. A run that gives up keeps the list as read wherever the host only
// appended to the copy, and carries those lines over.
bool temp_keeps_name(const Replacement& r, const NameNow& at_list, const NameNow& at_temp,
                     Intent intent) {
  if (at_temp.holder == Holder::kNothing || at_list.holder == Holder::kOther) return false;
  if (at_temp.holder == Holder::kOther) return true;
  switch (at_list.holder) {
    case Holder::kCopy:
      return at_temp.holder == Holder::kOld &&
             (copy_as_written(r, at_list) ||
              (intent == Intent::kGiveUp && only_appended(r.list_path, at_list, r.copy->seen)));
    case Holder::kOld:
      return at_temp.holder == Holder::kCopy && !copy_as_written(r, at_temp) &&
             !only_appended(kTempName, at_temp, r.copy->seen);
    default:
      return true;  // nothing has the list's name
  }
}

}  // namespace

Settled settle_names(const Replacement& r, Intent intent) {
  for (int round = 0; round < kSettleRounds; ++round) {
    const NameNow at_list = look_at(r, r.list_path);
    const NameNow at_temp = look_at(r, kTempName);
    if (temp_keeps_name(r, at_list, at_temp, intent)) {
      if (swap_back(r, at_list, at_temp) == SwapBack::kFailed) return Settled::kStranded;
      continue;  // look again: the host may have acted meanwhile
    }
    if (at_temp.holder == Holder::kOld || at_temp.holder == Holder::kCopy) {
      if (at_temp.holder == Holder::kCopy && intent == Intent::kGiveUp &&
          copy_as_written(r, at_temp)) {
        return Settled::kCopyKept;
      }
      const bool copy_holds_name =
          at_list.holder == Holder::kCopy && at_temp.holder == Holder::kOld;
      // A run that goes on carries what the host appended to the list as
      // read once it is the backup, so that a failure then settles it once.
      if (copy_holds_name && intent == Intent::kGoOn) return Settled::kCopyHoldsName;
      if (!carry_growth(r, kTempName, seen_of(r, at_temp.holder), r.list_path, at_list.identity)) {
        continue;  // the list's name changed hands meanwhile
      }
      if (copy_holds_name) return Settled::kCopyHoldsName;
      remove_own_file(r, kTempName, at_temp.holder);
    }
    return Settled::kDone;
  }
  return Settled::kDone;  // the host keeps renaming: what it left stands
}

ReplaceResult result_of_settling(const Replacement& r, Settled outcome, Intent intent) {
  sync_directories(r);
  switch (outcome) {
    case Settled::kStranded:
      return ReplaceResult::kStranded;
    case Settled::kCopyHoldsName:
      return ReplaceResult::kBackupFailed;
    case Settled::kDone:
    case Settled::kCopyKept:
      break;
  }
  return intent == Intent::kGiveUp ? ReplaceResult::kFailed : ReplaceResult::kChanged;
}
