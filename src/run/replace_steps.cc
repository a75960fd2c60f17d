#include "run/replace_steps.h"

#include "station/station.h"
#include "text/text.h"

namespace {

const char* const kStepNames[] = {
    "check list",
    "check copy",
    "exchange",
    "check exchanged",
    "rename over backup",
    "sync directories",
    "swap back",
    "restore list",
    "carry growth",
    "remove own file",
    "remove backup",
    "link backup",
    "check backup",
    "rename over list",
    "rename list to backup",
    "rename copy to list",
    "rename back to list",
    "mark in place",
    "open list",
    "check decided",
    "rename to backup",
    "link sign",
    "check before marks",
    "store mark",
    "sync marks",
    "remove sign",
    "check matched",
    "look before taking back",
};
static_assert(sizeof kStepNames / sizeof kStepNames[0] == size_t(ReplaceStep::kCount),
              "every step has a name");

constexpr int64_t kSecond = 1000000000;  // nanoseconds

char g_carry_buffer[kTextBufferSize];

// How far apart two writes may be and still get the same times on the file
// system that gave `seen`: the step of its clock, or the coarser step its
// times show (whole seconds: FAT's clock steps by two).
int64_t clock_step_of(const FileIdentity& seen) {
  // The digits are taken off by tens, each by a multiplication that is the
  // division exactly: a 32-bit ARM has no divide of its own, and its helper
  // (which a compiler may call where it makes code small) would tie the
  // program to the compiler's runtime library.
  const auto tenth = [](uint32_t x) { return uint32_t((uint64_t(x) * 0xCCCCCCCDULL) >> 35); };
  int64_t shown = 1;
  uint32_t modified = uint32_t(seen.modified_nanoseconds);
  uint32_t changed = uint32_t(seen.changed_nanoseconds);
  while (shown < kSecond && tenth(modified) * 10 == modified && tenth(changed) * 10 == changed) {
    modified = tenth(modified);
    changed = tenth(changed);
    shown *= 10;
  }
  if (shown == kSecond) return 2 * kSecond;
  const int64_t clock = file_clock_step_nanoseconds();
  return clock > shown ? clock : shown;
}

// How long before `later` the time `seconds`.`nanoseconds` is, as far as a
// few seconds either way.
int64_t nanoseconds_before(int64_t seconds, int64_t nanoseconds, FileTime later) {
  const int64_t apart = later.seconds - seconds;
  if (apart > 4) return 4 * kSecond;
  if (apart < -4) return -4 * kSecond;
  return apart * kSecond + (later.nanoseconds - nanoseconds);
}

// The names of the file `by_handle` describes, the list as read, but for a
// "msgpick.ba0" left as a second name of it by an interrupted run, which is
// msgpick's own. Once the names are exchanged, "msgpick.tmp" stands for the
// list's own name.
uint64_t names_of_list(const Replacement& r, const FileIdentity& by_handle) {
  uint64_t names = by_handle.names;
  if (names > 1 && look_at(r, kBackupName).holder == Holder::kOld) --names;
  return names;
}

// Opens the file `path` names, if it is still the one `seen` describes, and
// reads the bytes msgpick saw in it: true, with the file open and read that
// far, when they are still those bytes (by their sum).
bool open_past_seen_bytes(const char* path, const FileSeen& seen, FileHandle* file,
                          FileIdentity* now) {
  *file = open_regular_for_reading(path, now, /*follow_final_link=*/false);
  if (file->fd == kNoFile) return false;
  if (!same_file(*now, seen.identity) || now->size < seen.identity.size) return false;
  return reads_seen_bytes(*file, seen);
}

}  // namespace

const char* replace_step_name(ReplaceStep step) {
  const size_t index = size_t(step);
  return index < size_t(ReplaceStep::kCount) ? kStepNames[index] : "?";
}

StepVerdict step_verdict(const ReplaceHooks* hooks, ReplaceStep step) {
  if (hooks == nullptr || hooks->before == nullptr) return StepVerdict::kGo;
  return hooks->before(hooks->context, step);
}

void step_finished(const ReplaceHooks* hooks, ReplaceStep step) {
  if (hooks != nullptr && hooks->after != nullptr) hooks->after(hooks->context, step);
}

StepVerdict start_step(const ReplaceHooks* hooks, ReplaceStep step, FailureReason* reason) {
  const StepVerdict answer = step_verdict(hooks, step);
  if (answer == StepVerdict::kFail) *reason = reason_in_words("Step refused");
  return answer;
}

bool times_may_hide_a_write(const FileIdentity& seen, FileTime opened_at) {
  const int64_t step = clock_step_of(seen);
  return nanoseconds_before(seen.modified_seconds, seen.modified_nanoseconds, opened_at) < step ||
         nanoseconds_before(seen.changed_seconds, seen.changed_nanoseconds, opened_at) < step;
}

// A step's hooks and its answer.

bool noted(const Replacement& r, bool ok) {
  if (!ok) r.state->outcome.reason = failure_reason_now();
  return ok;
}

StepVerdict start_step(const Replacement& r, ReplaceStep step) {
  return start_step(r.hooks, step, &r.state->outcome.reason);
}

void step_done(const Replacement& r, ReplaceStep step) { step_finished(r.hooks, step); }

Taken take_step(const Replacement& r, ReplaceStep step, Taken (*call)(const Replacement& r)) {
  switch (start_step(r, step)) {
    case StepVerdict::kGo:
      break;
    case StepVerdict::kFail:
      return Taken::kFailed;
    case StepVerdict::kRefused:
      return Taken::kMissing;
  }
  const Taken taken = call(r);
  noted(r, taken != Taken::kFailed);
  return taken;
}

// The looks at the names, and the checks of what they hold.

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

bool unchanged(const NameNow& now, const FileSeen& seen) {
  return same_file_unchanged(now.identity, seen.identity);
}

bool list_unchanged(const Replacement& r) {
  FileIdentity now{};
  return identify_path(r.list_path, &now) && same_file_unchanged(now, r.list->seen.identity) &&
         identify_file(r.list->handle, &now) && same_file_unchanged(now, r.list->seen.identity);
}

ListNow check_list_as_read(const Replacement& r) {
  const FileSeen& seen = r.list->seen;
  FileIdentity by_handle{};
  if (!identify_file(r.list->handle, &by_handle)) return ListNow::kChanged;
  // A name made meanwhile is refused as one there from the start (it
  // changed the list's change time too).
  r.state->outcome.list_names = names_of_list(r, by_handle);
  if (r.state->outcome.list_names > 1) return ListNow::kManyNames;
  FileIdentity by_name{};
  if (!same_file_untouched(by_handle, seen.identity) || !identify_path(r.list_path, &by_name) ||
      !same_file_untouched(by_name, seen.identity)) {
    return ListNow::kChanged;
  }
  return bytes_as_read(r) ? ListNow::kAsRead : ListNow::kChanged;
}

bool no_second_name(const Replacement& r) {
  FileIdentity by_handle{};
  return identify_file(r.list->handle, &by_handle) && names_of_list(r, by_handle) <= 1;
}

bool bytes_as_read(const Replacement& r) {
  const FileSeen& seen = r.list->seen;
  return !times_may_hide_a_write(seen.identity, r.list->opened_at) ||
         reads_again_as_seen(r.list->handle, seen);
}

bool copy_as_written(const Replacement& r, const NameNow& now) {
  const FileSeen& seen = r.copy->seen;
  return unchanged(now, seen) && (!times_may_hide_a_write(seen.identity, file_clock_now()) ||
                                  reads_again_as_seen(r.copy->handle, seen));
}

bool only_appended(const char* path, const NameNow& now, const FileSeen& seen) {
  if (unchanged(now, seen) || now.identity.size <= seen.identity.size) return false;
  FileHandle file{kNoFile};
  FileIdentity opened{};
  const bool appended = open_past_seen_bytes(path, seen, &file, &opened);
  close_file(file);
  return appended;
}

// The steps every way takes.

void sync_directories(const Replacement& r) {
  if (!step_may_start(r, ReplaceStep::kSyncDirectories)) return;
  sync_directory_of(kTempName);  // the working directory, which holds the backup
  sync_directory_of(r.list_path);
  step_done(r, ReplaceStep::kSyncDirectories);
}

void remove_own_file(const Replacement& r, const char* path, Holder holder) {
  if (!step_may_start(r, ReplaceStep::kRemoveOwnFile)) return;
  if (look_at(r, path).holder == holder) delete_file(path);
  step_done(r, ReplaceStep::kRemoveOwnFile);
}

ReplaceResult abandon_copy(const Replacement& r) {
  remove_own_file(r, kTempName, Holder::kCopy);
  sync_directories(r);
  return ReplaceResult::kChanged;
}

bool carry_growth(const Replacement& r, const char* from, const FileSeen& seen, const char* to,
                  const FileIdentity& keeper) {
  if (!step_may_start(r, ReplaceStep::kCarryGrowth)) return true;
  FileHandle in{kNoFile};
  FileIdentity source{};
  if (!open_past_seen_bytes(from, seen, &in, &source) || source.size == seen.identity.size) {
    close_file(in);
    return true;
  }
  const FileHandle out = open_for_appending(to, /*create=*/false);
  FileIdentity target{};
  size_t got = 0;
  const bool kept = out.fd != kNoFile && identify_file(out, &target) && same_file(target, keeper);
  if (kept) {
    while (read_bytes(in, g_carry_buffer, sizeof g_carry_buffer, &got) == ReadResult::kData) {
      if (!write_bytes(out, g_carry_buffer, got)) break;
    }
    sync_file(out);
  }
  close_file(out);
  close_file(in);
  if (kept) step_done(r, ReplaceStep::kCarryGrowth);
  return kept;
}

bool join_host_file(const Replacement& r, const char* from, const FileIdentity& host,
                    const char* to, const FileIdentity& keeper) {
  if (!step_may_start(r, ReplaceStep::kCarryGrowth)) return false;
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
    whole = noted(r, write_bytes(out, g_carry_buffer, got));
  }
  whole = whole && read == ReadResult::kEnd && noted(r, sync_file(out));
  close_file(out);
  close_file(in);
  FileIdentity now{};
  if (whole && identify_path(from, &now) && same_file(now, host)) delete_file(from);
  step_done(r, ReplaceStep::kCarryGrowth);
  return whole;
}
