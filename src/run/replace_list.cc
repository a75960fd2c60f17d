#include "run/replace_list.h"

#include "run/replace_settle.h"
#include "run/replace_steps.h"
#include "run/replace_without_exchange.h"
#include "station/station.h"

namespace {

Taken exchange_copy_and_list(const Replacement& r);
ReplaceResult back_up_old_list(const Replacement& r, bool settled_first);

// The replacement, as the table in replace_list.h gives it.
ReplaceResult replace(const Replacement& r) {
  const char* list_path = r.list_path;
  const FileSeen& copy = r.copy->seen;
  // The copy is on disk: is it still a copy of what the list holds, and is
  // "msgpick.tmp" still the copy?
  const ListNow list_now =
      step_may_start(r, ReplaceStep::kCheckList) ? check_list_as_read(r) : ListNow::kChanged;
  if (list_now == ListNow::kManyNames) {
    abandon_copy(r);
    return ReplaceResult::kManyNames;
  }
  if (list_now != ListNow::kAsRead) return abandon_copy(r);
  step_done(r, ReplaceStep::kCheckList);
  if (!step_may_start(r, ReplaceStep::kCheckCopy) || !unchanged(look_at(r, kTempName), copy)) {
    return abandon_copy(r);
  }
  step_done(r, ReplaceStep::kCheckCopy);

  const Taken exchanged = take_step(r, ReplaceStep::kExchange, exchange_copy_and_list);
  if (exchanged == Taken::kMissing) return replace_without_exchange(r);
  if (exchanged == Taken::kFailed) {
    sync_directories(r);
    return ReplaceResult::kFailed;  // nothing moved; the backup as it was
  }
  step_done(r, ReplaceStep::kExchange);

  // The list's name must now hold the copy as written, and "msgpick.tmp" the
  // list as read: else the host wrote in that instant. No write by name can
  // reach the list as read any more, so its bytes, where its times may hide
  // a write, are read once more, and its names counted: a name the host gave
  // it just before the exchange puts it back, and the next pass refuses it.
  // Once the copy keeps the list's name with what the host wrote to it, the
  // run is done as soon as the list as it was before the copy took the name
  // is the backup.
  if (!step_may_start(r, ReplaceStep::kCheckExchanged) || !unchanged(look_at(r, list_path), copy) ||
      !unchanged(look_at(r, kTempName), r.list->seen) || !no_second_name(r) || !bytes_as_read(r)) {
    const Settled outcome = settle_names(r, Intent::kGoOn);
    if (outcome != Settled::kCopyHoldsName) return result_of_settling(r, outcome, Intent::kGoOn);
    return back_up_old_list(r, /*settled_first=*/true);
  }
  step_done(r, ReplaceStep::kCheckExchanged);
  return back_up_old_list(r, /*settled_first=*/false);
}

// The copy takes the list's name and the list the copy's, in one step
// (kExchange).
Taken exchange_copy_and_list(const Replacement& r) {
  switch (exchange_names(kTempName, r.list_path)) {
    case ExchangeResult::kExchanged:
      return Taken::kDone;
    case ExchangeResult::kUnsupported:
      return Taken::kMissing;
    case ExchangeResult::kFailed:
      break;
  }
  return Taken::kFailed;
}

// The list as read, under "msgpick.tmp" since the exchange, replaces the old
// backup in one step: until now the backup is as it was. The copy keeps the
// list's name whatever the host wrote to it since; where it was settled
// there (`settled_first`), what the host appended to the list as read before
// the exchange is then carried to the file that holds the list's name.
ReplaceResult back_up_old_list(const Replacement& r, bool settled_first) {
  if (!step_may_start(r, ReplaceStep::kRenameOverBackup) ||
      !noted(r, rename_replacing(kTempName, kBackupName))) {
    return result_of_settling(r, settle_names(r, Intent::kGiveUp), Intent::kGiveUp);
  }
  step_done(r, ReplaceStep::kRenameOverBackup);
  for (int round = 0; settled_first && round < kSettleRounds; ++round) {
    const NameNow at_list = look_at(r, r.list_path);
    if (at_list.holder == Holder::kNothing ||
        carry_growth(r, kBackupName, r.list->seen, r.list_path, at_list.identity)) {
      break;
    }
  }
  // Where "msgpick.ba0" was already a second name of the list, the rename
  // left both names: the backup keeps the file, "msgpick.tmp" goes.
  remove_own_file(r, kTempName, Holder::kOld);
  sync_directories(r);
  return ReplaceResult::kReplaced;
}

}  // namespace

ReplaceOutcome replace_list(const char* list_path, HeldFile* list, HeldFile* copy,
                            const ReplaceHooks* hooks) {
  ReplaceState state{{ReplaceResult::kFailed, {}, kTempName, 1}, false};
  state.outcome.result = replace(Replacement{list_path, list, copy, hooks, &state});
  return state.outcome;
}

ReplaceOutcome put_back_list(const char* list_path, const FileIdentity& backup,
                             const FileIdentity& copy, const ReplaceHooks* hooks) {
  HeldFile old_list{FileHandle{kNoFile}, FileSeen{backup, 0}, FileTime{}};
  HeldFile held_copy{FileHandle{kNoFile}, FileSeen{copy, 0}, FileTime{}};
  ReplaceState state{{ReplaceResult::kFailed, {}, kBackupName, 1}, false};
  const Replacement r{list_path, &old_list, &held_copy, hooks, &state};
  switch (put_back(r)) {
    case PutBack::kBack:
    case PutBack::kJoined:
      remove_own_file(r, kTempName, Holder::kCopy);
      state.outcome.result = ReplaceResult::kReplaced;
      break;
    case PutBack::kRewritten:
      remove_own_file(r, kTempName, Holder::kCopy);
      state.outcome.result = ReplaceResult::kChanged;
      break;
    case PutBack::kStranded:
      state.outcome.result = ReplaceResult::kStranded;
      break;
  }
  sync_directories(r);
  return state.outcome;
}
