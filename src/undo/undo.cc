#include "undo/undo.h"

#include <cstdio>
#include <cstring>

#include "filter/list_filter.h"
#include "platform/platform.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "run/command_line.h"
#include "run/list_check.h"
#include "run/make_copy.h"
#include "run/replace_list.h"
#include "run/tell_sysop.h"
#include "station/station.h"
#include "undo/backup_match.h"

namespace {

constexpr const char* kUsage =
    "usage: msgpick-undo [--dry-run] RULES LIST\n"
    "\n"
    "Takes back the marks of the run of msgpick that made msgpick.ba0: each\n"
    "line of LIST that the run marked gets its first character back, where\n"
    "it stands, while the host runs. Lines the host wrote or changed since\n"
    "are left as they are, and msgpick.ba0 is not changed. Run it in the\n"
    "station directory, with the RULES and LIST the run had.\n"
    "\n"
    "      --dry-run  change nothing: show the lines it would take back\n"
    "  -h, --help     show this help\n"
    "      --version  show the version of msgpick-undo and msgpick\n";

struct UndoOptions {
  const char* rule_path;
  const char* list_path;
  bool dry_run;
};

// What one pass found and did, for the summary.
struct Tally {
  uint64_t take_back;     // marks of the run the list holds
  uint64_t taken;         // of those, taken back
  uint64_t changed;       // the run's marks on lines the host changed or removed since
  uint64_t unmarked;      // the run's marks no longer in the list
  uint64_t not_selected;  // marked lines the rules do not select
};

Tally count_verdicts() {
  Tally tally{};
  for (size_t i = 0; i < backup_line_count(); ++i) {
    switch (verdict_of(backup_line(i))) {
      case Verdict::kTakeBack:
        ++tally.take_back;
        break;
      case Verdict::kTakenBack:
        ++tally.taken;
        break;
      case Verdict::kUnmarked:
        ++tally.unmarked;
        break;
      case Verdict::kChanged:
        ++tally.changed;
        break;
      case Verdict::kNotSelected:
        ++tally.not_selected;
        break;
      case Verdict::kNone:
        break;
    }
  }
  return tally;
}

// The characters of one line after its first, one at a time, CRs dropped:
// from the backup through its handle, or from the list through its map.
struct LineSource {
  FileHandle file;  // the backup, or kNoFile
  MappedFile* map;  // the list, or null
  uint64_t at;      // the next byte to take
  uint64_t end;     // the file's end (the backup's size, the map's)
  char block[256];  // a line's worth: most lines end in the first
  size_t block_len;
  size_t block_pos;
  bool failed;   // a read failed, or the file was cut shorter
  bool shorter;  // it was cut shorter
};

constexpr int kLineEnd = -1;  // a line feed
constexpr int kTextEnd = -2;  // a Ctrl-Z, or the end of the bytes

int next_byte(LineSource* s) {
  if (s->block_pos == s->block_len) {
    if (s->at >= s->end) return kTextEnd;
    const uint64_t left = s->end - s->at;
    const size_t want = left < sizeof s->block ? size_t(left) : sizeof s->block;
    size_t got = 0;
    if (s->map != nullptr) {
      if (read_mapped(s->map, s->at, s->block, want) != MapAccess::kDone) {
        s->failed = true;
        return kTextEnd;
      }
      got = want;
    } else if (const ReadResult read = read_bytes(s->file, s->block, want, &got);
               read != ReadResult::kData) {
      s->failed = true;
      s->shorter = read == ReadResult::kEnd;
      return kTextEnd;
    }
    s->at += got;
    s->block_len = got;
    s->block_pos = 0;
  }
  return static_cast<unsigned char>(s->block[s->block_pos++]);
}

// The next character of the line (CRs dropped), or how it ends.
int next_character(LineSource* s) {
  for (;;) {
    const int c = next_byte(s);
    if (c == '\r') continue;
    if (c == '\n') return kLineEnd;
    if (c == kCtrlZ) return kTextEnd;
    return c;
  }
}

// kGone: the list is shorter than it was read; kNoBackup: the backup could
// not be read there.
enum class Look { kSame, kChanged, kGone, kNoBackup };

bool g_backup_shorter;  // the backup was cut shorter under a look (kNoBackup)

// Whether the list's line at `line.list_at` is still the backup's line
// with a mark: "*" first, after a line end (or at the list's start), and
// every character after the first the backup's. A last line without its
// line end counts only where the list has not grown since it was read.
Look look_at_line(FileHandle backup, uint64_t backup_size, MappedFile* map, FileHandle list,
                  const BackupLine& line) {
  char before[2];
  const uint64_t from = line.list_at > 0 ? line.list_at - 1 : 0;
  const size_t len = line.list_at > 0 ? 2 : 1;
  if (read_mapped(map, from, before, len) != MapAccess::kDone) return Look::kGone;
  if ((line.list_at > 0 && before[0] != '\n') || before[len - 1] != kMark) return Look::kChanged;
  if (!move_to_offset(backup, line.backup_at)) return Look::kNoBackup;
  static LineSource in_backup;
  static LineSource in_list;
  in_backup = LineSource{backup, nullptr, line.backup_at, backup_size, {}, 0, 0, false, false};
  in_list = LineSource{FileHandle{kNoFile}, map, line.list_at, map->size, {}, 0, 0, false, false};
  next_character(&in_backup);  // the first characters differ: the mark
  next_character(&in_list);
  for (;;) {
    const int a = next_character(&in_backup);
    const int b = next_character(&in_list);
    if (in_backup.failed) {
      g_backup_shorter = in_backup.shorter;
      return Look::kNoBackup;
    }
    if (in_list.failed) return Look::kGone;
    if (a != b) return Look::kChanged;
    if (a == kLineEnd) return Look::kSame;
    if (a == kTextEnd) break;
  }
  // Both end without a line end: the list's line may still be written.
  FileIdentity now{};
  return identify_file(list, &now) && now.size == map->size ? Look::kSame : Look::kChanged;
}

// kFailed: the list could not be written; kNoBackup: the backup could not
// be read again.
enum class Written { kDone, kChanged, kFailed, kNoBackup };

struct ListHeld {
  const char* path;
  FileHandle handle;  // open for reading, as it was matched
  FileSeen seen;      // its identity then, and the sum of the bytes matched
  FileTime opened_at;
};

// Whether the list's name still names the file matched, at least as long,
// its matched bytes as they were: by its times where they cannot hide a
// write, else read again.
bool list_as_matched(const ListHeld& list) {
  FileIdentity by_handle{};
  FileIdentity by_name{};
  if (!identify_file(list.handle, &by_handle) || !identify_path(list.path, &by_name) ||
      !same_file(by_name, by_handle) || by_handle.size < list.seen.identity.size) {
    return false;
  }
  const bool as_seen = same_file_untouched(by_handle, list.seen.identity) &&
                       !times_may_hide_a_write(list.seen.identity, list.opened_at);
  return as_seen || reads_again_as_seen(list.handle, list.seen);
}

// Writes back the first character of each line the run marked, as the
// header tells. `*reason` holds the system's words where it fails.
Written take_back_marks(const ListHeld& list, FileHandle backup, uint64_t backup_size,
                        const ReplaceHooks* hooks, uint8_t pass, uint64_t* changed,
                        FailureReason* reason) {
  // A list its owner keeps read-only is never written, as a run never marks it.
  if (is_read_only(list.seen.identity)) {
    *reason = reason_in_words("it is read-only");
    return Written::kFailed;
  }
  const FileHandle writable = open_for_marking(list.path, list.seen.identity);
  if (writable.fd == kNoFile) {
    *reason = failure_reason_now();
    return Written::kFailed;
  }
  MappedFile map{};
  Written written = Written::kDone;
  bool stored = false;
  const bool go = step_verdict(hooks, ReplaceStep::kCheckMatched) == StepVerdict::kGo;
  if (!go || !list_as_matched(list)) {
    written = Written::kChanged;
  } else if (!map_for_marking(writable, list.seen.identity.size, &map)) {
    *reason = failure_reason_now();
    written = Written::kFailed;
  }
  for (size_t i = 0; written == Written::kDone && i < backup_line_count(); ++i) {
    const BackupLine& line = backup_line(i);
    if (verdict_of(line) != Verdict::kTakeBack) continue;
    step_verdict(hooks, ReplaceStep::kLookBeforeTakingBack);
    const Look look = look_at_line(backup, backup_size, &map, writable, line);
    if (look == Look::kChanged) {  // the host's line now: left
      ++*changed;
      continue;
    }
    if (look == Look::kNoBackup) {
      *reason = g_backup_shorter ? reason_in_words("it was cut shorter while it was read")
                                 : failure_reason_now();
      written = Written::kNoBackup;
      break;
    }
    // A list cut shorter since it was read is read again.
    if (look != Look::kSame || store_mapped(&map, line.list_at, line.first) != MapAccess::kDone) {
      written = Written::kChanged;
      break;
    }
    note_taken_back(i, pass);
    stored = true;
  }
  if (stored && !sync_mapped(&map)) {
    *reason = failure_reason_now();
    written = Written::kFailed;
  }
  unmap_file(&map);
  close_file(writable);
  // What reached a file the list's name no longer names (the host renamed
  // another over it meanwhile) was not taken back: the next pass reads the
  // list the name holds now.
  FileIdentity now{};
  if (stored && written != Written::kFailed &&
      (!identify_path(list.path, &now) || !same_file(now, list.seen.identity))) {
    forget_taken_back(pass);
    written = Written::kChanged;
  }
  return written;
}

void print_line(FileHandle backup, const BackupLine& line) {
  char piece[kLineMax];
  size_t got = 0;
  if (!move_to_offset(backup, line.backup_at) ||
      read_bytes(backup, piece, sizeof piece, &got) != ReadResult::kData) {
    got = 0;
  }
  std::printf("  %8llu  ", static_cast<unsigned long long>(line.number));
  for (size_t i = 0; i < got && piece[i] != '\n' && piece[i] != kCtrlZ; ++i) {
    if (piece[i] == '\r') continue;
    const unsigned char c = static_cast<unsigned char>(piece[i]);
    std::putchar(c < 32 || c == 127 ? '?' : c);
  }
  std::putchar('\n');
}

// What a run that stops part-way has taken back, in words for its line.
Message taken_words(uint64_t taken, const char* list_path) {
  if (taken == 0) return say("%s is left as it was", list_path);
  return say("%llu %s of the last run %s taken back in %s, and the rest left",
             static_cast<unsigned long long>(taken), taken == 1 ? "mark" : "marks",
             taken == 1 ? "is" : "are", list_path);
}

// The summary on standard output: what was (or would be) taken back, and
// what was left, and why.
void print_summary(const Tally& tally, const char* list_path, bool dry_run) {
  std::printf("msgpick-undo: %s %llu %s of the last run in %s\n",
              dry_run ? "would take back" : "took back",
              static_cast<unsigned long long>(dry_run ? tally.take_back : tally.taken),
              (dry_run ? tally.take_back : tally.taken) == 1 ? "mark" : "marks", list_path);
  if (tally.changed > 0) {
    std::printf("msgpick-undo: left %llu: the host changed or removed the line since\n",
                static_cast<unsigned long long>(tally.changed));
  }
  if (tally.not_selected > 0) {
    std::printf(
        "msgpick-undo: left %llu marked line%s that the rules do not select (a mark the "
        "host made, or a rule changed since the run)\n",
        static_cast<unsigned long long>(tally.not_selected), tally.not_selected == 1 ? "" : "s");
  }
  if (tally.unmarked > 0) {
    std::printf("msgpick-undo: %llu line%s the run marked %s no mark now\n",
                static_cast<unsigned long long>(tally.unmarked), tally.unmarked == 1 ? "" : "s",
                tally.unmarked == 1 ? "holds" : "hold");
  }
}

// A failure: told as msgpick tells one, or, in a dry run, on standard
// error alone.
int fail_undo(bool dry_run, int status, const char* notice_path, const Message& line) {
  if (dry_run) {
    tell_standard_error(line.text);
    return status;
  }
  return fail_and_tell(status, notice_path, line);
}

int refuse_undo(bool dry_run, int status, const char* notice_path, const Message& line) {
  if (dry_run) {
    tell_standard_error(line.text);
    return status;
  }
  return refuse_and_tell(status, notice_path, line);
}

// A dry run's own start: the rules and the refusals, said on standard
// error, with no lock and no notice.
bool dry_run_may_start(const char* rule_path, const char* list_path, int* status) {
  LineShapes rule_lines{};
  const LoadObserver shape_counter = line_shape_counter(&rule_lines);
  const LoadOutcome loaded = load_rules(rule_path, &shape_counter);
  if (loaded.result == LoadResult::kCannotOpen) {
    tell_standard_error(say("cannot open %s: %s", shown_path(rule_path), loaded.reason.words).text);
    *status = kExitDone;
    return false;
  }
  const ListCheck check = check_run(rule_path, rule_lines, list_path);
  if (check.refusal == ListRefusal::kNone) return true;
  const bool plain = check.refusal == ListRefusal::kCannotOpen ||
                     check.refusal == ListRefusal::kNoRule ||
                     check.refusal == ListRefusal::kRulesNotText;
  tell_standard_error(plain ? refusal_sentence(check, rule_path, list_path).text
                            : refusal_line(check, rule_path, list_path).text);
  *status = refusal_status(check);
  return false;
}

int undo(const UndoOptions& options, unsigned lock_wait_ms, const ReplaceHooks* hooks) {
  const char* rule_path = options.rule_path;
  const char* list_path = options.list_path;
  const bool dry_run = options.dry_run;
  int status = kExitDone;
  if (dry_run ? !dry_run_may_start(rule_path, list_path, &status)
              : !run_may_start(rule_path, list_path, lock_wait_ms, &status)) {
    return status;
  }
  FileIdentity backup_seen{};
  const FileHandle backup =
      open_regular_for_reading(kBackupName, &backup_seen, /*follow_final_link=*/false);
  if (backup.fd == kNoFile) {
    const FailureReason reason = failure_reason_now();
    return fail_undo(
        dry_run, kExitFailed, kBackupName,
        say("cannot open %s: %s; there is no run to take back, and %s is left as it was",
            kBackupName, reason.words, list_path));
  }
  const BackupReadOutcome backup_read = read_backup_lines(backup, backup_seen.size);
  switch (backup_read.result) {
    case BackupRead::kDone:
      break;
    case BackupRead::kTooLong:
      close_file(backup);
      return fail_undo(dry_run, kExitFailed, kBackupName,
                       say("%s has more than %lu lines to match; %s is left as it was", kBackupName,
                           static_cast<unsigned long>(kMatchLinesMax), list_path));
    case BackupRead::kReadFailed:
    case BackupRead::kShort: {
      const FailureReason reason = backup_read.result == BackupRead::kShort
                                       ? reason_in_words("it was cut shorter while it was read")
                                       : backup_read.reason;
      close_file(backup);
      return fail_undo(
          dry_run, kExitFailed, kBackupName,
          say("cannot read %s: %s; %s is left as it was", kBackupName, reason.words, list_path));
    }
    case BackupRead::kRejectFailed:
      close_file(backup);
      return fail_undo(dry_run, kExitFailed, reject_list_name(),
                       say("cannot read %s: %s; %s is left as it was", reject_list_name(),
                           backup_read.reason.words, list_path));
  }
  for (int pass = 0; pass < kPassesMax; ++pass) {
    ListHeld list{list_path, FileHandle{kNoFile}, {}, file_clock_now()};
    list.handle = open_regular_for_reading(list_path, &list.seen.identity,
                                           /*follow_final_link=*/false);
    if (list.handle.fd == kNoFile) {
      const FailureReason reason = failure_reason_now();  // before the close's call
      close_file(backup);
      return fail_undo(dry_run, kExitDone, list_path,
                       say("cannot open %s: %s", shown_path(list_path), reason.words));
    }
    ByteSum sum;
    start_sum(&sum);
    const ListReadOutcome read = match_list_lines(list.handle, list.seen.identity.size, &sum);
    list.seen.sum = sum_value(sum);
    if (read.result == ListRead::kShort) {
      close_file(list.handle);
      continue;  // cut shorter while it was read
    }
    if (read.result == ListRead::kReadFailed) {
      close_file(list.handle);
      close_file(backup);
      return fail_undo(
          dry_run, kExitFailed, list_path,
          say("cannot read %s: %s; it is left as it was", list_path, read.reason.words));
    }
    const size_t lines = backup_line_count();
    // Told apart at the first pass: once marks may have been taken back, a
    // list the host cut shorter since is still this list.
    if (pass == 0 && matched_line_count() * 2 < lines) {
      close_file(list.handle);
      close_file(backup);
      return refuse_undo(
          dry_run, kExitFailed, kBackupName,
          say("%s is not a backup of %s: only %lu of its %lu lines are found there; both are "
              "left as they were",
              kBackupName, list_path, static_cast<unsigned long>(matched_line_count()),
              static_cast<unsigned long>(lines)));
    }
    Tally tally = count_verdicts();
    if (dry_run) {
      close_file(list.handle);
      if (tally.take_back > 0) {
        std::printf("msgpick-undo: the lines of %s whose marks would be taken back:\n",
                    kBackupName);
      }
      for (size_t i = 0; i < lines; ++i) {
        if (verdict_of(backup_line(i)) == Verdict::kTakeBack) print_line(backup, backup_line(i));
      }
      close_file(backup);
      print_summary(tally, list_path, /*dry_run=*/true);
      std::fflush(stdout);
      return std::ferror(stdout) != 0 ? kExitFailed : kExitDone;
    }
    FailureReason reason{};
    uint64_t changed_now = 0;  // lines found changed at their look
    const Written written = tally.take_back == 0
                                ? Written::kDone
                                : take_back_marks(list, backup, backup_seen.size, hooks,
                                                  uint8_t(pass + 1), &changed_now, &reason);
    close_file(list.handle);
    if (written == Written::kChanged) continue;  // read again as the host left it
    close_file(backup);
    tally = count_verdicts();
    tally.take_back = 0;  // each taken back now, or left
    tally.changed += changed_now;
    if (written == Written::kFailed || written == Written::kNoBackup) {
      const char* what = written == Written::kNoBackup ? "cannot read %s again: %s; %s"
                                                       : "cannot write the first characters back "
                                                         "to %s: %s; %s";
      const char* whose = written == Written::kNoBackup ? kBackupName : list_path;
      return fail_undo(dry_run, kExitFailed, whose,
                       say(what, whose, reason.words, taken_words(tally.taken, list_path).text));
    }
    print_summary(tally, list_path, /*dry_run=*/false);
    std::fflush(stdout);
    return kExitDone;
  }
  close_file(backup);
  return fail_undo(dry_run, kExitFailed, list_path,
                   say("%s changed during %s passes; %s", list_path, kPassesMaxInWords,
                       taken_words(count_verdicts().taken, list_path).text));
}

}  // namespace

int run_undo(int argc, char** argv, unsigned lock_wait_ms, const ReplaceHooks* hooks) {
  set_program_name("msgpick-undo");
  UndoOptions options{};
  const CommandFlag flags[] = {{"--dry-run", nullptr, &options.dry_run}};
  CommandLine line{"msgpick-undo", kUsage, flags, 1, nullptr, nullptr};
  switch (parse_command_line(argc, argv, &line)) {
    case CommandLineParsed::kRun:
      options.rule_path = line.rule_path;
      options.list_path = line.list_path;
      return undo(options, lock_wait_ms, hooks);
    case CommandLineParsed::kDone:
      return kExitDone;
    case CommandLineParsed::kFailed:
      break;
  }
  return kExitFailed;
}
