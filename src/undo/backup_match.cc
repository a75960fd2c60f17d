#include "undo/backup_match.h"

#include "filter/list_filter.h"
#include "text/line_walk.h"

namespace {

constexpr uint32_t kNoLine = ~uint32_t{0};
// One bucket a line: the lines whose keys share their low bits, in order.
constexpr uint32_t kBuckets = kMatchLinesMax;
static_assert((kBuckets & (kBuckets - 1)) == 0, "the buckets are indexed by the key's low bits");

BackupLine g_lines[kMatchLinesMax];
uint64_t g_keys[kMatchLinesMax];
uint32_t g_next[kMatchLinesMax];  // the next line of the same bucket
uint32_t g_heads[kBuckets];       // each bucket's first line not passed yet
uint32_t g_count;
uint32_t g_mask;  // of the buckets in use: as many as the backup has lines, a power of two
uint32_t g_matched;
uint32_t g_cursor;  // the lines before it are matched or passed over

bool takes_part(const WalkedLine& line) { return line.piece_len >= kEligibleMin; }

struct BackupReading {
  bool too_long;
  bool reject_failed;
  FailureReason* reason;  // where reject_failed: the system's words
};

bool take_backup_line(void* context, const WalkedLine& walked) {
  BackupReading* reading = static_cast<BackupReading*>(context);
  if (!takes_part(walked)) return true;
  if (g_count == kMatchLinesMax) {
    reading->too_long = true;
    return false;
  }
  const LineDecision decision = decide_line(walked.piece, walked.piece_len, reading->reason);
  if (decision == LineDecision::kRejectFailed) {
    reading->reject_failed = true;
    return false;
  }
  BackupLine& line = g_lines[g_count];
  line = BackupLine{};
  line.backup_at = walked.at;
  line.number = walked.number;
  line.first = walked.piece[0];
  line.selected = decision == LineDecision::kMarked;
  g_keys[g_count] = walked.key;
  ++g_count;
  return true;
}

// The first line of the backup from the cursor on with `key`, or kNoLine.
// Lines before the cursor are dropped from their bucket for good: the
// cursor never goes back.
uint32_t find_from_cursor(uint64_t key) {
  uint32_t* head = &g_heads[key & g_mask];
  while (*head != kNoLine && *head < g_cursor) *head = g_next[*head];
  for (uint32_t i = *head; i != kNoLine; i = g_next[i]) {
    if (g_keys[i] == key) return i;
  }
  return kNoLine;
}

bool take_list_line(void*, const WalkedLine& walked) {
  if (!takes_part(walked)) return true;
  const uint32_t i = find_from_cursor(walked.key);
  if (i == kNoLine) return true;  // the host's own line, new or changed
  BackupLine& line = g_lines[i];
  line.matched = true;
  line.list_at = walked.at;
  line.list_marked = walked.file_first == kMark;
  line.list_ended = walked.ended;
  g_cursor = i + 1;
  ++g_matched;
  return true;
}

// Every line of the backup unmatched, and each bucket's lines in order, the
// first at its head.
void start_matching() {
  uint32_t buckets = 1024;
  while (buckets < g_count) buckets *= 2;
  g_mask = buckets - 1;
  for (uint32_t b = 0; b < buckets; ++b) g_heads[b] = kNoLine;
  for (uint32_t i = g_count; i-- > 0;) {
    g_lines[i].matched = false;
    g_lines[i].list_marked = false;
    g_lines[i].list_ended = false;
    uint32_t* head = &g_heads[g_keys[i] & g_mask];
    g_next[i] = *head;
    *head = i;
  }
  g_matched = 0;
  g_cursor = 0;
}

}  // namespace

BackupReadOutcome read_backup_lines(FileHandle backup, uint64_t size) {
  g_count = 0;
  FailureReason reject_reason;
  BackupReading reading{false, false, &reject_reason};
  const WalkOutcome walked = walk_lines(backup, size, LineVisitor{take_backup_line, &reading});
  if (reading.too_long) return BackupReadOutcome{BackupRead::kTooLong, {}};
  if (reading.reject_failed) return BackupReadOutcome{BackupRead::kRejectFailed, reject_reason};
  if (walked.result == WalkResult::kShort) return BackupReadOutcome{BackupRead::kShort, {}};
  if (walked.result != WalkResult::kDone) {
    return BackupReadOutcome{BackupRead::kReadFailed, walked.reason};
  }
  g_matched = 0;
  return BackupReadOutcome{BackupRead::kDone, {}};
}

ListReadOutcome match_list_lines(FileHandle list, uint64_t size, ByteSum* sum) {
  start_matching();
  const WalkOutcome walked = walk_lines(list, size, LineVisitor{take_list_line, nullptr}, sum);
  switch (walked.result) {
    case WalkResult::kDone:
    case WalkResult::kStopped:
      return ListReadOutcome{ListRead::kDone, {}};
    case WalkResult::kShort:
      return ListReadOutcome{ListRead::kShort, {}};
    case WalkResult::kFailed:
      break;
  }
  return ListReadOutcome{ListRead::kReadFailed, walked.reason};
}

size_t backup_line_count() { return g_count; }

const BackupLine& backup_line(size_t i) { return g_lines[i]; }

size_t matched_line_count() { return g_matched; }

void note_taken_back(size_t i, uint8_t pass) { g_lines[i].taken_in_pass = pass; }

void forget_taken_back(uint8_t pass) {
  for (uint32_t i = 0; i < g_count; ++i) {
    if (g_lines[i].taken_in_pass == pass) g_lines[i].taken_in_pass = 0;
  }
}

Verdict verdict_of(const BackupLine& line) {
  if (line.taken_in_pass != 0) return Verdict::kTakenBack;
  if (line.selected) {
    if (!line.matched) return Verdict::kChanged;
    return line.list_marked ? Verdict::kTakeBack : Verdict::kUnmarked;
  }
  if (line.first != kMark && line.matched && line.list_marked) return Verdict::kNotSelected;
  return Verdict::kNone;
}
