#include "run/interrupted_run.h"

#include <cstring>

#include "filter/list_filter.h"
#include "run/list_check.h"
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
  const WalkResult walked = walk_lines(file, identity.size, LineVisitor{count_marks, &m}).result;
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

// The host's lines, as putting back moved them to "msgpick.tmp", at most
// this long: a longer file there is no such thing.
constexpr size_t kHostLinesMax = size_t{64} * 1024;
char g_host_lines[kHostLinesMax];
char g_backup_tail[kHostLinesMax];

// Reads `len` bytes of `file` from `at` into `out`: true when all are there.
bool read_exactly(FileHandle file, uint64_t at, char* out, size_t len) {
  if (!move_to_offset(file, at)) return false;
  size_t done = 0;
  while (done < len) {
    size_t got = 0;
    if (read_bytes(file, out + done, len - done, &got) != ReadResult::kData) return false;
    done += got;
  }
  return true;
}

// True when the first lines of the file `path` (as many as the list check
// looks at) are mostly messages in the list's columns: a host's lines, not
// some other file left under a station name.
bool holds_messages(const char* path) {
  FileIdentity identity{};
  const FileHandle file = open_regular_for_reading(path, &identity, /*follow_final_link=*/false);
  if (file.fd == kNoFile) return false;
  LineShapes shapes{};
  const LineVisitor count{[](void* context, const WalkedLine& line) {
                            LineShapes* s = static_cast<LineShapes*>(context);
                            count_line_shape(line.piece, line.piece_len, s);
                            return s->lines < 64;
                          },
                          &shapes};
  walk_lines(file, identity.size, count);
  close_file(file);
  return shapes.lines > 0 && 2 * shapes.in_columns > shapes.lines;
}

// True when "msgpick.ba0" ends with the bytes of "msgpick.tmp" (`temp`):
// a join of the host's lines that was done, but for the removal.
bool backup_ends_with_temp(const FileIdentity& temp) {
  FileIdentity from{};
  FileIdentity to{};
  const FileHandle in = open_regular_for_reading(kTempName, &from, /*follow_final_link=*/false);
  const FileHandle back = open_regular_for_reading(kBackupName, &to, /*follow_final_link=*/false);
  const size_t len = size_t(from.size);
  const bool ends = in.fd != kNoFile && back.fd != kNoFile && same_file(from, temp) &&
                    from.size <= kHostLinesMax && to.size >= from.size &&
                    read_exactly(in, 0, g_host_lines, len) &&
                    read_exactly(back, to.size - from.size, g_backup_tail, len) &&
                    std::memcmp(g_host_lines, g_backup_tail, len) == 0;
  close_file(in);
  close_file(back);
  return ends;
}

// Appends to "msgpick.ba0" (if it is still `backup`) what of the host's
// lines in "msgpick.tmp" (if it is still `host`) it does not end with
// already: a join that was cut short goes on where it stopped, and one that
// was done is not made twice. Then "msgpick.tmp" goes. False where it
// cannot be made so.
bool finish_join(const FileIdentity& host, const FileIdentity& backup) {
  FileIdentity from{};
  const FileHandle in = open_regular_for_reading(kTempName, &from, /*follow_final_link=*/false);
  bool joined = in.fd != kNoFile && same_file(from, host) && from.size <= kHostLinesMax &&
                read_exactly(in, 0, g_host_lines, size_t(from.size));
  close_file(in);
  const size_t len = joined ? size_t(from.size) : 0;
  FileIdentity to{};
  const FileHandle out = open_for_appending(kBackupName, /*create=*/false);
  joined = joined && out.fd != kNoFile && identify_file(out, &to) && same_file(to, backup);
  // The longest start of the host's lines that the backup ends with.
  const size_t tail = joined ? size_t(to.size < len ? to.size : len) : 0;
  const FileHandle again = joined ? open_regular_for_reading(kBackupName) : FileHandle{kNoFile};
  joined = joined && read_exactly(again, to.size - tail, g_backup_tail, tail);
  close_file(again);
  size_t done = tail;
  while (joined && done > 0 &&
         std::memcmp(g_backup_tail + (tail - done), g_host_lines, done) != 0) {
    --done;
  }
  joined = joined && write_bytes(out, g_host_lines + done, len - done) && sync_file(out);
  close_file(out);
  FileIdentity now{};
  if (joined && identify_path(kTempName, &now) && same_file(now, host)) delete_file(kTempName);
  return joined;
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
  if (list_there) {
    const Marked old_list = marks_of(kTempName, ~uint64_t{0});
    const Marked copy = marks_of(list_path, old_list.digest.lines);
    FileIdentity now{};
    if (old_list.digest.lines > 0 && same_lines(old_list.digest, copy.digest) &&
        copy.marks > old_list.marks) {
      if (regular_file(kTempName, &now) && same_file(now, temp) &&
          rename_replacing(kTempName, kBackupName)) {
        sync_directory_of(kBackupName);
        outcome.result = Interrupted::kBackupKept;
      }
      return outcome;
    }
  }
  // Putting back killed or failed once the host's file was moved aside: its
  // lines under "msgpick.tmp" (none of them the list's, or joined already),
  // and no list, or only newer lines of the host's under its name.
  if (backup_there && temp.size > 0 && holds_messages(kTempName) &&
      (!list_there || (!shares_lines(list_path, kBackupName, kEligibleMin) &&
                       !shares_lines(list_path, kTempName, kEligibleMin))) &&
      (!shares_lines(kTempName, kBackupName, kEligibleMin) || backup_ends_with_temp(temp))) {
    if (!finish_join(temp, backup)) {
      outcome.result = Interrupted::kStranded;
      outcome.reason = failure_reason_now();
      return outcome;
    }
    FileIdentity joined{};
    identify_path(kBackupName, &joined);
    const ReplaceOutcome put = put_back_list(list_path, joined, FileIdentity{}, hooks);
    outcome.reason = put.reason;
    outcome.result =
        put.result == ReplaceResult::kStranded ? Interrupted::kStranded : Interrupted::kPutBack;
    return outcome;
  }
  return outcome;
}
