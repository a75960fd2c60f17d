#include "run/replace_list.h"

#include <cstdio>

#include "text/text_ops.h"

namespace {

// How often a swap-back that failed is tried again before the old list is
// renamed back over the stale copy, and how many rounds settling may take
// while the host goes on renaming files over the list.
constexpr int kSwapTries = 3;
constexpr int kSettleRounds = 4;

const char* const kStepNames[] = {
    "check list",          "check copy",          "exchange",
    "check exchanged",     "rename over backup",  "sync directories",
    "swap back",           "restore list",        "carry growth",
    "remove own file",     "remove backup",       "link backup",
    "check backup",        "rename over list",    "rename list to backup",
    "rename copy to list", "rename back to list",
};
static_assert(sizeof kStepNames / sizeof kStepNames[0] == size_t(ReplaceStep::kCount),
              "every step has a name");

char g_carry_buffer[kTextBufferSize];
char g_failure_reason[256];  // the system's words for the last call that failed

// Keeps why a call failed, before later calls can change it; answers `ok`.
bool noted(bool ok) {
  if (!ok) std::snprintf(g_failure_reason, sizeof g_failure_reason, "%s", last_failure_reason());
  return ok;
}

// One replacement: the names, the files as msgpick knows them, and the hooks.
struct Replacement {
  const char* list_path;
  ListAsRead* list;
  CopyAsWritten* copy;
  const ReplaceHooks* hooks;
};

StepVerdict verdict(const Replacement& r, ReplaceStep step) {
  if (r.hooks == nullptr || r.hooks->before == nullptr) return StepVerdict::kGo;
  return r.hooks->before(r.hooks->context, step);
}

// Runs the step's `before` hook: false when it makes the step fail.
bool begin(const Replacement& r, ReplaceStep step) {
  if (verdict(r, step) == StepVerdict::kGo) return true;
  std::snprintf(g_failure_reason, sizeof g_failure_reason, "%s", "Step refused");
  return false;
}

void end(const Replacement& r, ReplaceStep step) {
  if (r.hooks != nullptr && r.hooks->after != nullptr) r.hooks->after(r.hooks->context, step);
}

// Which of the files a name holds now.
enum class Holder { kNothing, kOld, kCopy, kOther };

struct NameNow {
  Holder holder;
  FileIdentity identity;
};

NameNow look_at(const Replacement& r, const char* path) {
  NameNow now{Holder::kNothing, {}};
  if (!identify_path(path, &now.identity)) return now;
  if (same_file(now.identity, r.copy->seen.identity)) {
    now.holder = Holder::kCopy;
  } else if (same_file(now.identity, r.list->seen.identity)) {
    now.holder = Holder::kOld;
  } else {
    now.holder = Holder::kOther;
  }
  return now;
}

// The file as msgpick last read or wrote it, for a name that holds one of its own.
const FileSeen& seen_of(const Replacement& r, Holder holder) {
  return holder == Holder::kCopy ? r.copy->seen : r.list->seen;
}

bool unchanged(const NameNow& now, const FileSeen& seen) {
  return same_file_unchanged(now.identity, seen.identity);
}

// True when the list's name names the list as the pass read it, unchanged,
// and so does the handle the pass read it by.
bool list_unchanged(const Replacement& r) {
  FileIdentity now{};
  return identify_path(r.list_path, &now) && same_file_unchanged(now, r.list->seen.identity) &&
         identify_file(r.list->handle, &now) && same_file_unchanged(now, r.list->seen.identity);
}

void sync_directories(const Replacement& r) {
  if (!begin(r, ReplaceStep::kSyncDirectories)) return;
  sync_directory_of(kTempName);  // the working directory, which holds the backup
  sync_directory_of(r.list_path);
  end(r, ReplaceStep::kSyncDirectories);
}

// Removes `path` if it still holds `holder`, one of msgpick's own files.
void remove_own_file(const Replacement& r, const char* path, Holder holder) {
  if (!begin(r, ReplaceStep::kRemoveOwnFile)) return;
  if (look_at(r, path).holder == holder) delete_file(path);
  end(r, ReplaceStep::kRemoveOwnFile);
}

// A stale copy never stays behind.
ReplaceResult abandon_copy(const Replacement& r) {
  remove_own_file(r, kTempName, Holder::kCopy);
  sync_directories(r);
  return ReplaceResult::kChanged;
}

// Opens the file `path` names, if it is still the one `seen` describes, and
// reads the bytes msgpick saw in it: true, with the file open and read that
// far, when they are still those bytes (by their sum).
bool open_past_seen_bytes(const char* path, const FileSeen& seen, FileHandle* file,
                          FileIdentity* now) {
  *file = open_regular_for_reading(path, now, /*follow_final_link=*/false);
  if (file->fd == kNoFile) return false;
  if (!same_file(*now, seen.identity) || now->size < seen.identity.size) return false;
  ByteSum sum;
  start_sum(&sum);
  uint64_t prefix = seen.identity.size;
  size_t got = 0;
  while (prefix > 0) {
    const size_t want = prefix < sizeof g_carry_buffer ? size_t(prefix) : sizeof g_carry_buffer;
    if (read_bytes(*file, g_carry_buffer, want, &got) != ReadResult::kData) break;
    add_to_sum(&sum, g_carry_buffer, got);
    prefix -= got;
  }
  return prefix == 0 && sum_value(sum) == seen.sum;
}

// True when the host only appended to the file `now` describes, one of
// msgpick's own (`seen` as msgpick read or wrote it): it grew, and begins
// with the bytes msgpick saw. A rewrite that happens to grow is no append.
bool only_appended(const char* path, const NameNow& now, const FileSeen& seen) {
  if (unchanged(now, seen) || now.identity.size <= seen.identity.size) return false;
  FileHandle file{kNoFile};
  FileIdentity opened{};
  const bool appended = open_past_seen_bytes(path, seen, &file, &opened);
  close_file(file);
  return appended;
}

// What the host appended to the file `from` names (one of msgpick's own,
// `seen` as msgpick read or wrote it) goes to the end of the file `to`
// names, which must be `keeper`. Only bytes past the size msgpick saw, and
// only when the bytes before them are still the ones it saw.
void carry_growth(const Replacement& r, const char* from, const FileSeen& seen, const char* to,
                  const FileIdentity& keeper) {
  if (!begin(r, ReplaceStep::kCarryGrowth)) return;
  FileHandle in{kNoFile};
  FileIdentity source{};
  if (!open_past_seen_bytes(from, seen, &in, &source) || source.size == seen.identity.size) {
    close_file(in);
    return;
  }
  const FileHandle out = open_for_appending(to);
  FileIdentity target{};
  size_t got = 0;
  if (out.fd != kNoFile && identify_file(out, &target) && same_file(target, keeper)) {
    while (read_bytes(in, g_carry_buffer, sizeof g_carry_buffer, &got) == ReadResult::kData) {
      if (!write_bytes(out, g_carry_buffer, got)) break;
    }
    sync_file(out);
  }
  close_file(out);
  close_file(in);
  end(r, ReplaceStep::kCarryGrowth);
}

// Exchanges the two names back, trying again a few times; then renames the
// old list back over a stale copy. False when neither could be done.
bool swap_back(const Replacement& r, const NameNow& at_list, const NameNow& at_temp) {
  for (int attempt = 0; attempt < kSwapTries; ++attempt) {
    const bool allowed = begin(r, ReplaceStep::kSwapBack);
    if (allowed && at_list.holder == Holder::kNothing) {
      if (noted(rename_no_replace(kTempName, r.list_path))) {
        end(r, ReplaceStep::kSwapBack);
        return true;
      }
    } else if (allowed &&
               noted(exchange_names(kTempName, r.list_path) == ExchangeResult::kExchanged)) {
      end(r, ReplaceStep::kSwapBack);
      return true;
    }
  }
  // Only an unchanged stale copy may be replaced by the old list: nothing the
  // host wrote is in it.
  if (at_list.holder != Holder::kCopy || !unchanged(at_list, r.copy->seen) ||
      at_temp.holder != Holder::kOld) {
    return false;
  }
  if (!begin(r, ReplaceStep::kRestoreList)) return false;
  if (!noted(rename_replacing(kTempName, r.list_path))) return false;
  end(r, ReplaceStep::kRestoreList);
  return true;
}

enum class Settled { kDone, kCopyKept, kStranded };

// Whether the file under "msgpick.tmp" is the one to keep the list's name.
// The host's own file always is. A copy the host wrote to while it held the
// list's name keeps it, and so does one that the host rewrote after it went
// back. A run that gives up keeps the list as read wherever the host only
// appended to the copy, and carries those lines over.
bool temp_keeps_name(const Replacement& r, const NameNow& at_list, const NameNow& at_temp,
                     bool giving_up) {
  if (at_temp.holder == Holder::kNothing || at_list.holder == Holder::kOther) return false;
  if (at_temp.holder == Holder::kOther) return true;
  switch (at_list.holder) {
    case Holder::kCopy:
      return at_temp.holder == Holder::kOld &&
             (unchanged(at_list, r.copy->seen) ||
              (giving_up && only_appended(r.list_path, at_list, r.copy->seen)));
    case Holder::kOld:
      return at_temp.holder == Holder::kCopy && !unchanged(at_temp, r.copy->seen) &&
             !only_appended(kTempName, at_temp, r.copy->seen);
    default:
      return true;  // nothing has the list's name
  }
}

// After the names were exchanged and the run cannot go on with them: puts
// the file the host wrote last under the list's name, carries over what the
// host appended to the other one, and removes msgpick's own files from
// "msgpick.tmp". A run that gives up keeps an unchanged copy there (kCopyKept).
Settled settle(const Replacement& r, bool giving_up) {
  for (int round = 0; round < kSettleRounds; ++round) {
    const NameNow at_list = look_at(r, r.list_path);
    const NameNow at_temp = look_at(r, kTempName);
    if (temp_keeps_name(r, at_list, at_temp, giving_up)) {
      if (!swap_back(r, at_list, at_temp)) return Settled::kStranded;
      continue;  // look again: the host may have acted meanwhile
    }
    if (at_temp.holder == Holder::kOld || at_temp.holder == Holder::kCopy) {
      if (at_temp.holder == Holder::kCopy && giving_up && unchanged(at_temp, r.copy->seen)) {
        return Settled::kCopyKept;
      }
      carry_growth(r, kTempName, seen_of(r, at_temp.holder), r.list_path, at_list.identity);
      remove_own_file(r, kTempName, at_temp.holder);
    }
    return Settled::kDone;
  }
  return Settled::kDone;  // the host keeps renaming: what it left stands
}

ReplaceResult settled(const Replacement& r, bool giving_up) {
  const Settled outcome = settle(r, giving_up);
  sync_directories(r);
  if (outcome == Settled::kStranded) return ReplaceResult::kStranded;
  return giving_up ? ReplaceResult::kFailed : ReplaceResult::kChanged;
}

// Without the exchange of two names.

// Runs the `before` hook of a step whose call is a rename to a free name,
// and answers its verdict (kRefused: the system renames only by replacing).
StepVerdict enter(const Replacement& r, ReplaceStep step) {
  const StepVerdict answer = verdict(r, step);
  if (answer == StepVerdict::kFail) {
    std::snprintf(g_failure_reason, sizeof g_failure_reason, "%s", "Step refused");
  }
  return answer;
}

bool g_look_before_renaming;  // the file system refused a rename that cannot replace
const char* g_stranded_name = kTempName;

// Renames `from` to `to`, which must be free, with the step's verdict.
// Where the file system refuses every rename that cannot replace, it looks
// that `to` is free first, one call before the rename.
bool rename_to_free(StepVerdict answer, const char* from, const char* to) {
  if (answer == StepVerdict::kFail) return false;
  if (answer == StepVerdict::kRefused) g_look_before_renaming = true;
  if (!g_look_before_renaming) {
    const FreeNameRename renamed = rename_to_free_name(from, to);
    if (renamed != FreeNameRename::kRefused) return noted(renamed == FreeNameRename::kRenamed);
    g_look_before_renaming = true;
  }
  return noted(rename_after_looking(from, to));
}

// Appends every byte of the file `from` names, if it is `host`, to the file
// `to` names, if it is `keeper`; then `from` goes, if it is still `host`.
// False when they could not all be carried.
bool join_host_file(const Replacement& r, const char* from, const FileIdentity& host,
                    const char* to, const FileIdentity& keeper) {
  if (!begin(r, ReplaceStep::kCarryGrowth)) return false;
  FileIdentity source{};
  FileIdentity target{};
  const FileHandle in = open_regular_for_reading(from, &source, /*follow_final_link=*/false);
  const FileHandle out = open_for_appending(to, /*create=*/false);
  bool whole = in.fd != kNoFile && same_file(source, host) && out.fd != kNoFile &&
               identify_file(out, &target) && same_file(target, keeper);
  size_t got = 0;
  ReadResult read = ReadResult::kEnd;
  while (whole && (read = read_bytes(in, g_carry_buffer, sizeof g_carry_buffer, &got)) ==
                      ReadResult::kData) {
    whole = noted(write_bytes(out, g_carry_buffer, got));
  }
  whole = whole && read == ReadResult::kEnd && noted(sync_file(out));
  close_file(out);
  close_file(in);
  FileIdentity now{};
  if (whole && identify_path(from, &now) && same_file(now, host)) delete_file(from);
  end(r, ReplaceStep::kCarryGrowth);
  return whole;
}

enum class PutBack { kBack, kJoined, kStranded };

// The list's name was given up: the file under "msgpick.ba0" (the list as
// read, or whatever the host renamed over the list before it moved) goes
// back under it. Where the host made a file under the list's name
// meanwhile, that file is moved to "msgpick.tmp" (the stale copy removed
// first), its bytes are appended to the file going back, and it goes: the
// list's name then holds both.
PutBack put_back(const Replacement& r) {
  bool joined = false;
  for (int round = 0; round < kSettleRounds; ++round) {
    const NameNow back = look_at(r, kBackupName);
    if (back.holder == Holder::kNothing) break;
    if (rename_to_free(enter(r, ReplaceStep::kRenameBackToList), kBackupName, r.list_path)) {
      end(r, ReplaceStep::kRenameBackToList);
      return joined ? PutBack::kJoined : PutBack::kBack;
    }
    if (look_at(r, r.list_path).holder == Holder::kNothing) continue;  // a failing disk: again
    let_go_before_replacing(&r.copy->handle);  // else its name stays taken (Windows)
    remove_own_file(r, kTempName, Holder::kCopy);
    if (look_at(r, kTempName).holder != Holder::kNothing ||
        !rename_to_free(StepVerdict::kGo, r.list_path, kTempName)) {
      break;
    }
    // Whatever was under the list's name is the host's: the copy never had
    // it, and a file made since may have the removed copy's number.
    const NameNow aside = look_at(r, kTempName);
    if (aside.holder == Holder::kNothing || same_file(aside.identity, back.identity) ||
        !join_host_file(r, kTempName, aside.identity, kBackupName, back.identity)) {
      break;
    }
    joined = true;
  }
  g_stranded_name = kBackupName;
  return PutBack::kStranded;
}

// The two renames of a card without hard links: the list has no name
// between them.
ReplaceResult replace_by_renames(const Replacement& r) {
  if (!rename_to_free(enter(r, ReplaceStep::kRenameListToBackup), r.list_path, kBackupName)) {
    sync_directories(r);
    return ReplaceResult::kFailed;  // nothing moved
  }
  end(r, ReplaceStep::kRenameListToBackup);
  // The file moved must be the list as read, unchanged: the host may have
  // written it, or renamed another file over it, just before.
  const bool intact =
      begin(r, ReplaceStep::kCheckBackup) && unchanged(look_at(r, kBackupName), r.list->seen);
  if (intact) end(r, ReplaceStep::kCheckBackup);
  bool copy_there = false;
  if (intact) {
    const StepVerdict answer = enter(r, ReplaceStep::kRenameCopyToList);
    copy_there = look_at(r, kTempName).holder == Holder::kCopy;
    if (copy_there && rename_to_free(answer, kTempName, r.list_path)) {
      end(r, ReplaceStep::kRenameCopyToList);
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
  if (!intact || !copy_there || back == PutBack::kJoined) return abandon_copy(r);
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
      !begin(r, ReplaceStep::kRenameBackToList) ||
      !noted(rename_replacing(kBackupName, r.list_path))) {
    return ReplaceResult::kReplaced;  // the host wrote to both: the copy keeps the name
  }
  end(r, ReplaceStep::kRenameBackToList);
  return ReplaceResult::kChanged;
}

// Where two names cannot be exchanged: the old backup goes first, the list
// takes the backup's name as a second name, and the copy takes the list's.
ReplaceResult replace_without_exchange(const Replacement& r) {
  // A list on another file system than the copy's can take neither name:
  // the old backup stays.
  if (r.list->seen.identity.device != r.copy->seen.identity.device) {
    std::snprintf(g_failure_reason, sizeof g_failure_reason, "%s", cross_device_reason());
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  // An old backup that cannot be removed (a directory of that name) is never
  // replaced: the run stops with the removal's reason.
  const bool removing = begin(r, ReplaceStep::kRemoveBackup);
  if (look_at(r, kBackupName).holder != Holder::kNothing &&
      !(removing && noted(delete_file(kBackupName))) &&
      look_at(r, kBackupName).holder != Holder::kNothing) {
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  if (removing) end(r, ReplaceStep::kRemoveBackup);
  LinkResult linked = LinkResult::kFailed;
  switch (verdict(r, ReplaceStep::kLinkBackup)) {
    case StepVerdict::kGo:
      linked = link_no_replace(r.list_path, kBackupName);
      noted(linked != LinkResult::kFailed);
      break;
    case StepVerdict::kFail:
      break;
    case StepVerdict::kRefused:
      linked = LinkResult::kRefused;
      break;
  }
  if (linked == LinkResult::kRefused) return replace_by_renames(r);
  if (linked == LinkResult::kFailed) {
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  end(r, ReplaceStep::kLinkBackup);
  // The list may have changed, or another file taken its name or the copy's,
  // meanwhile. The list's name is looked at last, just before the rename: a
  // file the host renames over the list after that is replaced by the copy.
  if (!begin(r, ReplaceStep::kCheckBackup) || !unchanged(look_at(r, kBackupName), r.list->seen) ||
      look_at(r, kTempName).holder != Holder::kCopy || !list_unchanged(r)) {
    remove_own_file(r, kBackupName, Holder::kOld);  // never a second name of the live list
    return abandon_copy(r);
  }
  let_go_before_replacing(&r.list->handle);
  let_go_before_replacing(&r.copy->handle);
  end(r, ReplaceStep::kCheckBackup);
  if (!begin(r, ReplaceStep::kRenameOverList) || !noted(rename_replacing(kTempName, r.list_path))) {
    remove_own_file(r, kBackupName, Holder::kOld);
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  end(r, ReplaceStep::kRenameOverList);
  const ReplaceResult result = carry_to_new_list(r);
  sync_directories(r);
  return result;
}

}  // namespace

const char* replace_failure_reason() { return g_failure_reason; }

const char* replace_stranded_name() { return g_stranded_name; }

const char* replace_step_name(ReplaceStep step) {
  const size_t index = size_t(step);
  return index < size_t(ReplaceStep::kCount) ? kStepNames[index] : "?";
}

ReplaceResult replace_list(const char* list_path, ListAsRead* list, CopyAsWritten* written,
                           const ReplaceHooks* hooks) {
  const FileSeen& copy = written->seen;
  const Replacement r{list_path, list, written, hooks};
  g_failure_reason[0] = '\0';
  g_look_before_renaming = false;
  g_stranded_name = kTempName;
  // The copy is on disk: is it still a copy of what the list holds, and is
  // "msgpick.tmp" still the copy?
  if (!begin(r, ReplaceStep::kCheckList) || !list_unchanged(r)) return abandon_copy(r);
  end(r, ReplaceStep::kCheckList);
  if (!begin(r, ReplaceStep::kCheckCopy) || !unchanged(look_at(r, kTempName), copy)) {
    return abandon_copy(r);
  }
  end(r, ReplaceStep::kCheckCopy);

  ExchangeResult exchanged = ExchangeResult::kFailed;
  switch (verdict(r, ReplaceStep::kExchange)) {
    case StepVerdict::kGo:
      exchanged = exchange_names(kTempName, list_path);
      noted(exchanged != ExchangeResult::kFailed);
      break;
    case StepVerdict::kFail:
      break;
    case StepVerdict::kRefused:
      exchanged = ExchangeResult::kUnsupported;
      break;
  }
  if (exchanged == ExchangeResult::kUnsupported) return replace_without_exchange(r);
  if (exchanged == ExchangeResult::kFailed) {
    sync_directories(r);
    return ReplaceResult::kFailed;  // nothing moved; the backup as it was
  }
  end(r, ReplaceStep::kExchange);

  // The list's name must now hold the copy as written, and "msgpick.tmp" the
  // list as read: else the host wrote in that instant.
  if (!begin(r, ReplaceStep::kCheckExchanged) || !unchanged(look_at(r, list_path), copy) ||
      !unchanged(look_at(r, kTempName), list->seen)) {
    return settled(r, /*giving_up=*/false);
  }
  end(r, ReplaceStep::kCheckExchanged);

  // The old list replaces the old backup in one step: until now the backup
  // is as it was.
  if (!begin(r, ReplaceStep::kRenameOverBackup) ||
      !noted(rename_replacing(kTempName, kBackupName))) {
    return settled(r, /*giving_up=*/true);
  }
  end(r, ReplaceStep::kRenameOverBackup);
  // Where "msgpick.ba0" was already a second name of the list, the rename
  // left both names: the backup keeps the file, "msgpick.tmp" goes.
  remove_own_file(r, kTempName, Holder::kOld);
  sync_directories(r);
  return ReplaceResult::kReplaced;
}
