#include "run/interrupted_run.h"

#include "filter/list_filter.h"
#include "station/station.h"
#include "text/text.h"

namespace {

// The marks of a file's lines, counted, and its lines' digest.
struct Marked {
  LinesDigest digest;
  uint64_t marks;
  uint64_t most;
};

bool count_marks(void* context, const WalkedLine& line) {
  Marked* m = static_cast<Marked*>(context);
  if (m->digest.lines == m->most) return false;
  add_to_digest(&m->digest, line);
  if (line.piece_len > 0 && line.piece[0] == kMark) ++m->marks;
  return true;
}

// The digest of the first `most` lines of `path`, and how many of them are marked.
Marked marks_of(const char* path, uint64_t most) {
  Marked m{LinesDigest{false, 0, 0xcbf29ce484222325ULL}, 0, most};
  FileIdentity identity{};
  const FileHandle file = open_regular_for_reading(path, &identity, /*follow_final_link=*/false);
  if (file.fd == kNoFile) return m;
  const WalkResult walked = walk_lines(file, identity.size, LineVisitor{count_marks, &m});
  close_file(file);
  m.digest.read = walked == WalkResult::kDone || walked == WalkResult::kStopped;
  return m;
}

bool same_lines(const LinesDigest& a, const LinesDigest& b) {
  return a.read && b.read && a.lines == b.lines && a.hash == b.hash;
}

// A regular file under `name`, as it is now.
bool regular_file(const char* name, FileIdentity* identity) {
  return identify_path(name, identity) && identity->regular;
}

}  // namespace

InterruptedOutcome settle_interrupted_run(const char* list_path, const ReplaceHooks* hooks) {
  InterruptedOutcome outcome{Interrupted::kNone, {}};
  FileIdentity temp{};
  FileIdentity backup{};
  FileIdentity list{};
  if (!regular_file(kTempName, &temp)) return outcome;
  const bool backup_there = regular_file(kBackupName, &backup);
  if (backup_there && same_file(temp, backup)) return outcome;  // the sign of a marking
  const bool list_there = identify_path(list_path, &list);
  if (list_there && (same_file(list, temp) || (backup_there && same_file(list, backup)))) {
    return outcome;  // msgpick's own names of the list: check_list's
  }
  // Between the two renames: the copy of the backup, and no list, or only
  // the host's lines under its name.
  if (backup_there && same_lines(digest_lines(kTempName), digest_lines(kBackupName)) &&
      (!list_there || !shares_lines(list_path, kBackupName, kEligibleMin))) {
    const ReplaceOutcome put = put_back_list(list_path, backup, temp, hooks);
    outcome.reason = put.reason;
    outcome.result =
        put.result == ReplaceResult::kStranded ? Interrupted::kStranded : Interrupted::kPutBack;
    return outcome;
  }
  // Between the exchange and the backup's rename: the list's first lines
  // are the copy of "msgpick.tmp", with more marks.
  if (!list_there) return outcome;
  const Marked old_list = marks_of(kTempName, ~uint64_t{0});
  const Marked copy = marks_of(list_path, old_list.digest.lines);
  if (old_list.digest.lines == 0 || !same_lines(old_list.digest, copy.digest) ||
      copy.marks <= old_list.marks) {
    return outcome;
  }
  FileIdentity now{};
  if (regular_file(kTempName, &now) && same_file(now, temp) &&
      rename_replacing(kTempName, kBackupName)) {
    sync_directory_of(kBackupName);
    outcome.result = Interrupted::kBackupKept;
  }
  return outcome;
}
