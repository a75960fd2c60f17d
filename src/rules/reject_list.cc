#include "rules/reject_list.h"

#include <cstring>

#include "station/station.h"
#include "station/station_lines.h"
#include "station/station_spelling.h"
#include "text/text.h"

namespace {

TextReader g_reject_reader;

// The reject list's lines as last read, kept while the file stands still, so
// that a marking costs one look at its status rather than a reading. A list
// too large for the table is read again at every marking.
constexpr size_t kCachedLinesMax = 256;  // a multiple of 64
// A file changed within this many seconds of its reading may have changed in
// the same tick of its clock after it was read (FAT's clock ticks in two
// seconds): it is read again at every marking until it is older.
constexpr int64_t kClockTickMax = 2;

// A reject line taken apart once, as it is compared with an entry at every
// marking: each short item as a field (equal keys, equal fields ignoring
// case), the text upper-cased with its pair summary.
struct RejectLine {
  size_t number;     // in the file, counting from 1
  bool excepts_any;  // false for a line with an item too long for its width
  bool any_to;       // the item begins with "*": it passes every field
  bool any_at_bbs;
  bool any_from;
  bool any_text;
  Field item_to;      // the first item, compared with the TO
  Field item_at_bbs;  // the third, compared with the @BBS
  Field item_from;    // the second, compared with the FROM
  char text[kTextMax];
  size_t text_len;
  uint64_t text_pairs;
};

// What the last look at the list's status found, as far as it lets the
// markings that follow it, up to the process's next call to the system, go
// without a look of their own (see check_reject_list).
enum class LastLook { kNone, kHeld, kNoList };

// The kept lines whose three short items can pass a marked entry's fields,
// found from the fields' keys: for each item, the lines by a bucket of the
// key the item wants ("*": every bucket). Made at the first search after a
// reading, so a list read at every marking never pays for it.
constexpr size_t kKeyBuckets = 64;
constexpr size_t kLineSetWords = kCachedLinesMax / 64;
struct LineSet {
  uint64_t words[kLineSetWords];
};
struct LineIndex {
  bool made;
  LineSet by_item[3][kKeyBuckets];  // by the item for kFieldTo, kFieldAtBbs, kFieldFrom
};

inline size_t key_bucket(uint64_t key) { return size_t((key * 0x9E3779B97F4A7C15ull) >> 58); }

struct RejectCache {
  LastLook last_look;
  uint64_t looked_at;  // system_calls_made() right after that look
  bool valid;
  FileIdentity identity;  // the file, as it was when it was read
  int64_t read_at;        // when, in the file clock's seconds
  size_t count;
  RejectLine lines[kCachedLinesMax];
  LineIndex index;
};

RejectCache g_cache;
RejectLine g_scratch_line;  // a line of a list too large to keep

void take_reject_item(const char* line, Word item, Field* field, bool* passes_all) {
  *passes_all = item.len > 0 && line[item.start] == kWildcard;
  set_field(field, line + item.start, item.len);
}

// Takes a reject line (one piece, not a comment) apart.
void parse_reject_line(const char* line, size_t len, size_t number, RejectLine* parsed) {
  parsed->number = number;
  RuleItems items;
  parsed->excepts_any = split_rule_line(line, len, &items);
  if (!parsed->excepts_any) return;
  take_reject_item(line, items.first, &parsed->item_to, &parsed->any_to);
  take_reject_item(line, items.third, &parsed->item_at_bbs, &parsed->any_at_bbs);
  take_reject_item(line, items.second, &parsed->item_from, &parsed->any_from);
  parsed->any_text = items.text.len > 0 && line[items.text.start] == kWildcard;
  std::memcpy(parsed->text, line + items.text.start, items.text.len);
  parsed->text_len = items.text.len;
  upper_case_in_place(parsed->text, parsed->text_len);
  parsed->text_pairs = pair_mask(parsed->text, parsed->text_len);
}

// A short reject item: "*" first passes every field, anything else must equal
// the whole field, ignoring case.
inline bool reject_item_passes(bool passes_all, const Field& item, const Field& field) {
  return passes_all || item.key == field.key;
}

// The text item is found in the entry's text ignoring case; "*" first passes
// every text. A text lacking one of the item's byte pairs cannot hold it.
bool reject_text_passes(const RejectLine& line, const ListEntry& entry) {
  if (line.any_text) return true;
  if ((line.text_pairs & ~entry.text_pairs) != 0) return false;
  return contains_bytes(entry.text, entry.text_len, line.text, line.text_len);
}

bool reject_matches(const RejectLine& line, const ListEntry& entry) {
  return line.excepts_any && reject_item_passes(line.any_to, line.item_to, entry.to) &&
         reject_item_passes(line.any_at_bbs, line.item_at_bbs, entry.at_bbs) &&
         reject_item_passes(line.any_from, line.item_from, entry.from) &&
         reject_text_passes(line, entry);
}

// The same file, untouched, with the same permission bits and kind.
bool same_status(const FileIdentity& a, const FileIdentity& b) {
  return same_file_untouched(a, b) && a.mode == b.mode;
}

// True when the file `now` describes is the one the cache was read from,
// unchanged, and was already old when it was read.
bool cache_holds(const FileIdentity& now) {
  if (!g_cache.valid || !same_status(now, g_cache.identity)) return false;
  const int64_t settled = g_cache.read_at - kClockTickMax;
  return now.modified_seconds < settled && now.changed_seconds < settled;
}

void add_to_index(LineSet (&buckets)[kKeyBuckets], bool passes_all, const Field& item, size_t i) {
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (!passes_all) {
    buckets[key_bucket(item.key)].words[i / 64] |= bit;
    return;
  }
  for (LineSet& bucket : buckets) bucket.words[i / 64] |= bit;
}

void make_index() {
  LineIndex& index = g_cache.index;
  std::memset(index.by_item, 0, sizeof index.by_item);
  for (size_t i = 0; i < g_cache.count; ++i) {
    const RejectLine& line = g_cache.lines[i];
    if (!line.excepts_any) continue;  // in no set: never tried
    add_to_index(index.by_item[kFieldTo], line.any_to, line.item_to, i);
    add_to_index(index.by_item[kFieldAtBbs], line.any_at_bbs, line.item_at_bbs, i);
    add_to_index(index.by_item[kFieldFrom], line.any_from, line.item_from, i);
  }
  index.made = true;
}

// The kept lines in file order, only those whose items can pass the fields.
RejectResult check_cached_lines(const ListEntry& entry, size_t* line_number) {
  if (!g_cache.index.made) make_index();
  const LineSet& to = g_cache.index.by_item[kFieldTo][key_bucket(entry.to.key)];
  const LineSet& at_bbs = g_cache.index.by_item[kFieldAtBbs][key_bucket(entry.at_bbs.key)];
  const LineSet& from = g_cache.index.by_item[kFieldFrom][key_bucket(entry.from.key)];
  for (size_t w = 0; w < kLineSetWords; ++w) {
    for (uint64_t word = to.words[w] & at_bbs.words[w] & from.words[w]; word != 0;
         word &= word - 1) {
      const RejectLine& line = g_cache.lines[w * 64 + lowest_set_bit(word)];
      if (reject_matches(line, entry)) {
        if (line_number != nullptr) *line_number = line.number;
        return RejectResult::kFound;
      }
    }
  }
  return RejectResult::kNotFound;
}

// The reject list, read as reject_list.h gives it.
constexpr StationFileFormat kRejectListFormat{/*byte_order_mark=*/true, /*comments=*/true,
                                              /*look_past_overlong=*/false};

// One reading of the reject list, as its lines are taken apart.
struct RejectReading {
  const ListEntry* entry;              // a marking's: the entry marked; null for read_reject_list
  const RejectLineObserver* observer;  // read_reject_list's, which reads to the end; or null
  size_t found_at;                     // the first line that excepts the entry, or 0
  size_t kept;                         // lines kept in the cache
  bool fits;                           // every line so far was kept
  StationFileText text;                // what the lines so far were
};

void tell_refused(const RejectReading& reading, const StationLine& line, RefusalReason reason) {
  const RejectLineObserver* observer = reading.observer;
  if (observer != nullptr && observer->refused != nullptr) {
    observer->refused(observer->context, line.number, reason, line.piece, line.len);
  }
}

bool take_reject_line(void* context, const StationLine& line) {
  RejectReading* reading = static_cast<RejectReading*>(context);
  if (line.overlong) {  // passed over whole: it excepts nothing
    tell_refused(*reading, line, RefusalReason::kLineTooLong);
    return true;
  }
  if (reading->kept == kCachedLinesMax) {
    reading->fits = false;
    // A marking's: nothing more to keep, nor to find; unless every line so
    // far holds a NUL byte, where the rest tells whether it is UTF-16.
    const StationFileText& text = reading->text;
    if (reading->found_at != 0 && text.lines_with_nul < text.lines) return false;
  }
  // Beyond the table, each line is taken apart into a scratch place.
  RejectLine* parsed = reading->fits ? &g_cache.lines[reading->kept++] : &g_scratch_line;
  parse_reject_line(line.piece, line.len, line.number, parsed);
  if (!parsed->excepts_any) {
    tell_refused(*reading, line, RefusalReason::kItemTooLong);
  } else if (reading->observer != nullptr && reading->observer->used != nullptr) {
    reading->observer->used(reading->observer->context, line.number, line.piece, line.len);
  }
  if (reading->entry != nullptr && reading->found_at == 0 &&
      reject_matches(*parsed, *reading->entry)) {
    reading->found_at = line.number;
  }
  return true;
}

enum class ReadOutcome { kNoList, kCannotOpen, kRead, kReadFailed, kNotText };

// Where the reject list was found under another spelling and that name is
// missing now (renamed to its own, say), the working directory is looked at
// again: true when there is a name to look at once more.
bool looked_again_for_other_spelling() {
  if (station_spelling(StationFile::kRejectList).spelling != Spelling::kOtherCase) return false;
  look_for_station_files();
  return true;
}

// Reads the reject list from its start, as msgpick always has, and keeps its
// lines for the markings after this one if they fit. For kCannotOpen and
// kReadFailed, `reason` (if given) holds the system's words.
ReadOutcome read_lines(RejectReading* reading, FailureReason* reason) {
  g_cache.valid = false;
  const int64_t read_at = file_clock_seconds();  // taken before: a later change is newer
  TextReader* reader = &g_reject_reader;
  // Knowing the size saves the read that finds the end.
  FileIdentity identity{};
  FileHandle file = open_regular_for_reading(reject_list_name(), &identity);
  if (file.fd == kNoFile && last_open_failure() == OpenFailure::kMissing &&
      looked_again_for_other_spelling()) {
    file = open_regular_for_reading(reject_list_name(), &identity);
  }
  if (file.fd == kNoFile) {
    // Missing, or not a regular file: no list. Anything else: one that is
    // there, but what it excepts is unknown.
    if (last_open_failure() != OpenFailure::kOther) return ReadOutcome::kNoList;
    if (reason != nullptr) *reason = failure_reason_now();
    return ReadOutcome::kCannotOpen;
  }
  attach_text_reader_of_size(reader, file, identity.size);
  const bool read =
      read_station_lines(reader, kRejectListFormat, {take_reject_line, reading}, &reading->text);
  if (!read && reason != nullptr) *reason = reader->reason;
  const StationFileText& text = reading->text;
  close_text_reader(reader);
  // UTF-16: the exceptions a sysop wrote there are unknown, as for a list
  // that cannot be read; never kept, so every marking finds it so.
  if (read && reads_as_utf16(text)) {
    if (reason != nullptr) *reason = reason_in_words(kUtf16RejectReason);
    return ReadOutcome::kNotText;
  }
  if (read && reading->fits) {
    g_cache.valid = true;
    g_cache.identity = identity;
    g_cache.read_at = read_at;
    g_cache.count = reading->kept;
    g_cache.index.made = false;
  }
  return read ? ReadOutcome::kRead : ReadOutcome::kReadFailed;
}

// A marking's reading of the list.
RejectResult read_for_marking(const ListEntry& entry, size_t* line_number, FailureReason* reason) {
  RejectReading reading{&entry, nullptr, 0, 0, true, {}};
  const ReadOutcome read = read_lines(&reading, reason);
  if (read == ReadOutcome::kNoList) return RejectResult::kNotFound;
  // A reading that fails after the exception was found found it, as it
  // always has; it is not kept.
  if (read == ReadOutcome::kNotText) return RejectResult::kReadFailed;
  if (read != ReadOutcome::kRead && reading.found_at == 0) return RejectResult::kReadFailed;
  if (reading.found_at == 0) return RejectResult::kNotFound;
  if (line_number != nullptr) *line_number = reading.found_at;
  return RejectResult::kFound;
}

}  // namespace

bool reject_line_matches(const char* line, size_t len, const ListEntry& entry) {
  if (len == 0 || line[0] == kCommentMark) return false;
  RejectLine parsed;
  parse_reject_line(line, len, 0, &parsed);
  return reject_matches(parsed, entry);
}

RejectResult check_reject_list(const ListEntry& entry, size_t* line_number, FailureReason* reason) {
  // No call to the system since the last look: nothing outside the process
  // can tell this marking from one made right after that look, so the look
  // answers for it too.
  if (g_cache.looked_at == system_calls_made()) {
    if (g_cache.last_look == LastLook::kHeld) return check_cached_lines(entry, line_number);
    if (g_cache.last_look == LastLook::kNoList) return RejectResult::kNotFound;
  }
  g_cache.last_look = LastLook::kNone;
  // One look at the file's status: when it is the file the cache was read
  // from, as it was then, the lines read then are its lines now.
  FileIdentity now{};
  bool seen = identify_target(reject_list_name(), &now);
  if (!seen && last_open_failure() == OpenFailure::kMissing && looked_again_for_other_spelling()) {
    seen = identify_target(reject_list_name(), &now);
  }
  g_cache.looked_at = system_calls_made();
  if (!seen) {
    g_cache.valid = false;
    // Missing: no exceptions. Anything else: they are unknown.
    if (last_open_failure() != OpenFailure::kMissing) {
      if (reason != nullptr) *reason = failure_reason_now();
      return RejectResult::kReadFailed;
    }
    g_cache.last_look = LastLook::kNoList;
    return RejectResult::kNotFound;
  }
  if (!now.regular) {
    g_cache.valid = false;
    g_cache.last_look = LastLook::kNoList;
    return RejectResult::kNotFound;  // only a regular file holds exceptions
  }
  if (cache_holds(now)) {
    g_cache.last_look = LastLook::kHeld;
    return check_cached_lines(entry, line_number);
  }
  // Read again (and so again at the next marking while the file is young).
  return read_for_marking(entry, line_number, reason);
}

RejectListOutcome read_reject_list(const RejectLineObserver* observer) {
  RejectReading reading{nullptr, observer, 0, 0, true, {}};
  FailureReason reason;
  switch (read_lines(&reading, &reason)) {
    case ReadOutcome::kNoList:
      return RejectListOutcome{RejectListState::kMissing, {}};
    case ReadOutcome::kCannotOpen:
      return RejectListOutcome{RejectListState::kUnreadable, reason};
    case ReadOutcome::kNotText:
      return RejectListOutcome{RejectListState::kNotText, reason};
    case ReadOutcome::kRead:
    case ReadOutcome::kReadFailed:
      break;
  }
  return RejectListOutcome{RejectListState::kPresent, {}};
}

const char* reject_list_name() { return station_file_name(StationFile::kRejectList); }
