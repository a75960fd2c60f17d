#include "run/mark_in_place.h"

#include <cstring>

#include "station/station.h"
#include "text/text.h"

namespace {

uint64_t g_mark_bits[kMarkLogLines / 64];
uint64_t g_mark_places[kMarkPlacesMax];
MarkLog g_mark_log{g_mark_bits,   kMarkLogLines / 64, 0,          0, 0,
                   g_mark_places, kMarkPlacesMax,     kNoOpenLine};
char g_walk_buffer[size_t{16} * 1024];  // the backup, read again for its line ends
static_assert(sizeof g_walk_buffer % kLineFeedBlock == 0, "whole blocks of line feeds");

// One marking: the names, the files as msgpick knows them, the hooks, and
// what it answers, which its steps fill in.
struct Marking {
  const char* list_path;
  HeldFile* list;
  HeldFile* backup;  // the list's bytes as the pass read them
  const MarkLog& log;
  const ReplaceHooks* hooks;
  MarkOutcome* outcome;
  FileHandle writable;   // the list, open for marking
  MappedFile* map;       // its decided bytes
  FileIdentity checked;  // the list as the last look found it
  FileTime checked_at;   // the file clock just before that look
  FileIdentity kept;     // the file "msgpick.ba0" holds once the backup is in place
};

bool noted(const Marking& m, bool ok) {
  if (!ok) m.outcome->reason = failure_reason_now();
  return ok;
}

// Runs the step's `before` hook: false when it does not let the step go.
bool step_may_start(const Marking& m, ReplaceStep step) {
  return start_step(m.hooks, step, &m.outcome->reason) == StepVerdict::kGo;
}

// The decided bytes: as many as the pass read, and their sum.
const FileSeen& decided(const Marking& m) { return m.backup->seen; }

// Removes "msgpick.tmp" where it still holds `file`.
void remove_temp_if(const FileIdentity& file) {
  FileIdentity now{};
  if (identify_path(kTempName, &now) && same_file(now, file)) delete_file(kTempName);
}

enum class ListNow { kAsRead, kChanged, kManyNames };

// Whether the list's name still names the file the pass read, with no name
// of the host's besides, at least the decided size, and the decided bytes
// as the pass read them: by its times where they cannot hide a write since
// it was `since` at `seen_at`, else read again through the handle the pass
// read it by.
ListNow look_at_list(Marking* m, const FileIdentity& since, FileTime seen_at) {
  m->checked_at = file_clock_now();
  FileIdentity by_handle{};
  FileIdentity by_name{};
  if (!identify_file(m->list->handle, &by_handle)) return ListNow::kChanged;
  uint64_t names = by_handle.names;
  // A "msgpick.ba0" left as a second name of the list by an interrupted
  // copy is msgpick's own; the backup's rename takes that name away.
  FileIdentity backup_now{};
  if (names > 1 && identify_path(kBackupName, &backup_now) && same_file(backup_now, by_handle)) {
    --names;
  }
  m->outcome->list_names = names;
  if (names > 1) return ListNow::kManyNames;
  if (!identify_path(m->list_path, &by_name) || !same_file(by_name, by_handle) ||
      by_handle.size < decided(*m).identity.size) {
    return ListNow::kChanged;
  }
  const bool as_seen = same_file_untouched(by_handle, since) &&
                       by_handle.size == decided(*m).identity.size &&
                       !times_may_hide_a_write(since, seen_at);
  if (!as_seen && !reads_again_as_seen(m->list->handle, decided(*m))) return ListNow::kChanged;
  m->checked = by_handle;
  return ListNow::kAsRead;
}

// The list opened for writing, where there are marks to write. False where
// it cannot be written so.
bool open_for_marks(Marking* m) {
  if (m->log.marked == 0) return true;
  if (!step_may_start(*m, ReplaceStep::kOpenList)) return false;
  // A list its owner keeps read-only is never written where it stands.
  if (is_read_only(m->list->seen.identity)) return false;
  m->writable = open_for_marking(m->list_path, m->list->seen.identity);
  if (m->writable.fd == kNoFile) return noted(*m, false);
  step_finished(m->hooks, ReplaceStep::kOpenList);
  return true;
}

void let_go_of_list(Marking* m) {
  unmap_file(m->map);
  close_file(m->writable);
  m->writable = FileHandle{kNoFile};
}

enum class Walk { kDone, kChanged, kFailed };

// What a walk does at each marked line it reaches.
enum class Action { kStore, kTakeBack };

// One marked line, starting at `at`, whose first byte was `first` when the
// pass read it: its mark stored where the list still holds that byte after
// the line end before it, or taken back where it still holds the mark.
Walk act_on_line(const Marking& m, Action action, uint64_t at, char first) {
  char now[2];
  const uint64_t from = at > 0 ? at - 1 : at;
  const size_t len = at > 0 ? 2 : 1;
  if (read_mapped(m.map, from, now, len) != MapAccess::kDone) return Walk::kChanged;
  const char expected = action == Action::kStore ? first : kMark;
  if ((at > 0 && now[0] != '\n') || now[len - 1] != expected) {
    return action == Action::kStore ? Walk::kChanged : Walk::kDone;  // nothing of ours there
  }
  if (action == Action::kStore && !step_may_start(m, ReplaceStep::kStoreMark)) return Walk::kFailed;
  const char value = action == Action::kStore ? kMark : first;
  if (store_mapped(m.map, at, value) != MapAccess::kDone) return Walk::kChanged;
  if (action == Action::kStore) step_finished(m.hooks, ReplaceStep::kStoreMark);
  return Walk::kDone;
}

// True when the mark at `at` may be stored: anywhere but on a last line
// without its line end where the list has grown since the pass read it
// (the host may be writing that line), looked at once more just before.
bool may_mark_at(const Marking& m, uint64_t at) {
  if (at != m.log.open_at) return true;
  FileIdentity now{};
  return m.checked.size == decided(m).identity.size && identify_file(m.writable, &now) &&
         now.size == decided(m).identity.size;
}

// Acts on the marked line at `at`, counting it in `*done`; false, with the
// answer in `*walked`, where the walk must stop.
bool act(const Marking& m, Action action, uint64_t at, char first, uint64_t* done, Walk* walked) {
  if (action == Action::kStore && !may_mark_at(m, at)) return true;
  *walked = act_on_line(m, action, at, first);
  if (*walked != Walk::kDone) return false;
  ++*done;
  return true;
}

// Where the look for marked lines stands in the walk buffer's `got` bytes.
struct LineSearch {
  size_t got;
  size_t at;       // the block of the buffer whose line feeds `feeds` holds
  uint64_t feeds;  // those not passed yet
  uint64_t line;   // the number of the line that begins after the last one passed
};

constexpr size_t kNoStartHere = ~size_t{0};         // none left in the buffer
constexpr size_t kNoLineMarked = kNoStartHere - 1;  // none left in the log

// The place of the next line that begins after a line feed of the buffer
// and that the log marks, the search moved past it: kNoStartHere where
// there is none in the buffer (a line that begins after its last byte is
// the next buffer's first), kNoLineMarked past the lines the log tells of.
// Apart, with its state in locals: the search makes no call, and a line
// takes a few instructions.
[[gnu::noinline]] size_t next_marked_start(LineSearch* search, const MarkLog& log) {
  const uint64_t* const bits = log.bits;
  const uint64_t lines = log.lines;
  const size_t got = search->got;
  size_t at = search->at;
  uint64_t feeds = search->feeds;
  uint64_t line = search->line;
  size_t start = kNoStartHere;
  for (;;) {
    if (feeds == 0) {
      at += kLineFeedBlock;
      if (at >= got) break;
      feeds = line_feed_bits(g_walk_buffer + at);
      continue;
    }
    const uint64_t feed = feeds & (0 - feeds);
    feeds ^= feed;
    if (++line >= lines) {
      start = kNoLineMarked;
      break;
    }
    if (((bits[line / 64] >> (line % 64)) & 1) != 0) {
      start = at + lowest_set_bit(feed) + 1;
      if (start == got) start = kNoStartHere;  // the next buffer's first
      break;
    }
  }
  search->at = at;
  search->feeds = feeds;
  search->line = line;
  return start;
}

// Finds each line the log marks and acts on it, as far as `limit` marked
// lines: at the places the log kept where it kept them all, else where
// the backup, read again from its start, shows the lines begin (after each
// line feed, found 64 bytes at a time). `*done` counts the marked lines
// acted on.
Walk walk_marks(const Marking& m, FileHandle backup, Action action, uint64_t limit,
                uint64_t* done) {
  *done = 0;
  Walk walked = Walk::kDone;
  if (m.log.marked <= m.log.places_max) {
    for (uint64_t i = 0; i < m.log.marked && *done < limit; ++i) {
      const uint64_t place = m.log.places[i];
      if (!act(m, action, place >> 8, char(place & 0xFF), done, &walked)) return walked;
    }
    return Walk::kDone;
  }
  if (!noted(m, rewind_file(backup))) return Walk::kFailed;
  uint64_t line = 0;             // the line that begins at the buffer's first line start
  uint64_t left = m.log.marked;  // the marked lines not reached yet, one mark each
  uint64_t block_at = 0;         // the offset of the buffer's first byte
  bool inside = false;           // the buffer begins inside a line
  size_t got = 0;
  while (left > 0 && *done < limit) {
    const ReadResult read = read_bytes(backup, g_walk_buffer, sizeof g_walk_buffer, &got);
    if (!noted(m, read != ReadResult::kError)) return Walk::kFailed;
    if (read == ReadResult::kEnd) break;
    // Its last block filled up with NULs, so that no line feed of an earlier
    // read is seen past its bytes.
    const size_t blocks_end = (got + kLineFeedBlock - 1) / kLineFeedBlock * kLineFeedBlock;
    std::memset(g_walk_buffer + got, 0, blocks_end - got);
    if (!inside && is_marked(m.log, line)) {
      --left;
      if (!act(m, action, block_at, g_walk_buffer[0], done, &walked)) return walked;
      if (left == 0 || *done >= limit) return Walk::kDone;
    }
    LineSearch search{got, 0, line_feed_bits(g_walk_buffer), line};
    for (size_t start = next_marked_start(&search, m.log); start != kNoStartHere;
         start = next_marked_start(&search, m.log)) {
      if (start == kNoLineMarked) return Walk::kDone;
      --left;
      if (!act(m, action, block_at + start, g_walk_buffer[start], done, &walked)) return walked;
      if (left == 0 || *done >= limit) return Walk::kDone;
    }
    line = search.line;
    inside = g_walk_buffer[got - 1] != '\n';
    block_at += got;
  }
  return Walk::kDone;
}

// The backup, open for reading from its start: the handle the pass wrote
// it by, or, where that was let go to rename it, "msgpick.ba0" opened again
// if it is still that file.
FileHandle open_backup(const Marking& m) {
  if (m.backup->handle.fd != kNoFile) return m.backup->handle;
  FileIdentity opened{};
  m.backup->handle = open_regular_for_reading(kBackupName, &opened, /*follow_final_link=*/false);
  if (m.backup->handle.fd != kNoFile && !same_file(opened, decided(m).identity)) {
    close_file(m.backup->handle);
    m.backup->handle = FileHandle{kNoFile};
  }
  return m.backup->handle;
}

// Takes back the first `stored` marks where the list still holds them, and
// puts that on stable storage: false where some may be left.
bool take_back(const Marking& m, FileHandle backup, uint64_t stored) {
  uint64_t done = 0;
  return walk_marks(m, backup, Action::kTakeBack, stored, &done) == Walk::kDone &&
         sync_mapped(m.map);
}

// The marks themselves, once the backup is in place and the SIGN made.
MarkResult write_marks(Marking* m) {
  const FileIdentity checked = m->checked;
  if (!step_may_start(*m, ReplaceStep::kCheckBeforeMarks) ||
      look_at_list(m, checked, m->checked_at) != ListNow::kAsRead) {
    return MarkResult::kChanged;
  }
  step_finished(m->hooks, ReplaceStep::kCheckBeforeMarks);
  // Mapped only now: on Windows no program can cut a mapped file shorter.
  // A file system that cannot map files for writing has the list copied
  // instead, its backup the same list as read.
  if (!map_for_marking(m->writable, decided(*m).identity.size, m->map)) {
    return MarkResult::kCopyInstead;
  }
  const FileHandle backup = open_backup(*m);
  if (backup.fd == kNoFile) return MarkResult::kChanged;  // the backup is not ours any more
  uint64_t stored = 0;
  const Walk walked = walk_marks(*m, backup, Action::kStore, m->log.marked, &stored);
  if (walked == Walk::kChanged) return MarkResult::kChanged;
  bool synced = walked == Walk::kDone && step_may_start(*m, ReplaceStep::kSyncMarks);
  synced = synced && noted(*m, sync_mapped(m->map));
  if (!synced) {
    m->outcome->marks_left = !take_back(*m, backup, stored);
    return MarkResult::kMarkFailed;
  }
  step_finished(m->hooks, ReplaceStep::kSyncMarks);
  // A list the host renamed over the list meanwhile has none of the marks.
  FileIdentity now{};
  if (!identify_path(m->list_path, &now) || !same_file(now, m->checked))
    return MarkResult::kChanged;
  return MarkResult::kMarked;
}

// The backup takes its name: BA0 is replaced in one step, or, where the
// SIGN was found, kept, and TMP goes.
bool back_up(Marking* m, bool keep_backup) {
  const FileIdentity backup = decided(*m).identity;
  m->kept = backup;
  if (keep_backup) {
    remove_temp_if(backup);
    return identify_path(kBackupName, &m->kept);
  }
  let_go_before_replacing(&m->backup->handle);
  if (!step_may_start(*m, ReplaceStep::kRenameToBackup) ||
      !noted(*m, rename_replacing(kTempName, kBackupName))) {
    remove_temp_if(backup);
    sync_directory_of(kTempName);
    return false;
  }
  sync_directory_of(kBackupName);
  step_finished(m->hooks, ReplaceStep::kRenameToBackup);
  return true;
}

MarkResult mark(Marking* m, bool keep_backup) {
  if (!open_for_marks(m)) {
    let_go_of_list(m);
    remove_temp_if(decided(*m).identity);
    // Another file under the list's name by now is the host's new list.
    FileIdentity now{};
    const bool moved =
        !identify_path(m->list_path, &now) || !same_file(now, m->list->seen.identity);
    return moved ? MarkResult::kChanged : MarkResult::kCopyInstead;
  }
  const ListNow now = step_may_start(*m, ReplaceStep::kCheckDecided)
                          ? look_at_list(m, m->list->seen.identity, m->list->opened_at)
                          : ListNow::kChanged;
  if (now != ListNow::kAsRead) {
    let_go_of_list(m);
    remove_temp_if(decided(*m).identity);
    return now == ListNow::kManyNames ? MarkResult::kManyNames : MarkResult::kChanged;
  }
  step_finished(m->hooks, ReplaceStep::kCheckDecided);
  if (!back_up(m, keep_backup)) {
    let_go_of_list(m);
    return MarkResult::kBackupFailed;
  }
  if (m->log.marked == 0) return MarkResult::kMarked;
  // The SIGN, so that a run stopped from here on leaves the backup to the next.
  if (step_may_start(*m, ReplaceStep::kLinkSign) &&
      link_no_replace(kBackupName, kTempName) == LinkResult::kLinked) {
    step_finished(m->hooks, ReplaceStep::kLinkSign);
  }
  const MarkResult result = write_marks(m);
  let_go_of_list(m);
  if (result == MarkResult::kChanged) return result;  // the next pass finds the SIGN
  // Copied instead (no map), the list's backup is the list as the copy
  // reads it: the SIGN goes with the rest.
  if (step_may_start(*m, ReplaceStep::kRemoveSign)) {
    remove_temp_if(m->kept);
    step_finished(m->hooks, ReplaceStep::kRemoveSign);
  }
  sync_directory_of(kTempName);
  return result;
}

}  // namespace

MarkLog* mark_log() { return &g_mark_log; }

bool marking_was_stopped() {
  FileIdentity temp{};
  FileIdentity backup{};
  return identify_path(kTempName, &temp) && identify_path(kBackupName, &backup) &&
         same_file(temp, backup);
}

MarkOutcome mark_in_place(const char* list_path, HeldFile* list, HeldFile* backup,
                          const MarkLog& log, bool keep_backup, const ReplaceHooks* hooks) {
  MarkOutcome outcome{MarkResult::kMarked, {}, 1, false};
  MappedFile map{};
  Marking m{list_path, list, backup, log, hooks, &outcome, FileHandle{kNoFile}, &map, {}, {}, {}};
  outcome.result = mark(&m, keep_backup);
  return outcome;
}
