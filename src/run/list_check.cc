#include "run/list_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "entry/list_entry.h"
#include "platform/platform.h"
#include "station/station.h"
#include "station/station_lines.h"
#include "station/station_spelling.h"
#include "text/text.h"

namespace {

// How many lines of the list's beginning tell whether it reads as a rule file.
constexpr size_t kListLinesLooked = 64;
// What each read of the list's beginning asks for.
constexpr size_t kListShapeBlock = size_t{16} * 1024;

TextReader g_list_reader;

// What a station file is to the list's check.
enum class StationKind {
  // msgpick.tmp or msgpick.ba0, the names the replacement gives the copy and
  // the list as it was. One of them as a second name of the list is left
  // over from an interrupted run, and does not count.
  kReplacementName,
  // Any other: the list under its name, or a link of it, is that file.
  kStationFile,
};

struct StationName {
  const char* name;
  ListRefusal refusal;
  StationKind kind;
};

// The working directory's files that a list may never be, in the order they
// are looked at. A list named as one of them, in any case, is that file
// (where the file system ignores case, MSGPICK.TMP is the file that making
// the copy removes); a list is one too where that name leads to it.
const StationName kStationNames[] = {
    {kTempName, ListRefusal::kTempFile, StationKind::kReplacementName},
    {kBackupName, ListRefusal::kBackupFile, StationKind::kReplacementName},
    {kRejectName, ListRefusal::kRejectList, StationKind::kStationFile},
    {kConfigName, ListRefusal::kHostConfig, StationKind::kStationFile},
    {kHostInputName, ListRefusal::kHostInput, StationKind::kStationFile},
    {kLockName, ListRefusal::kLockFile, StationKind::kStationFile},
};

// True when the working directory's `name` leads to the file `list` is.
bool same_file_as(const char* name, const FileIdentity& list) {
  FileIdentity there{};
  return identify_target(name, &there) && same_file(there, list);
}

// The name a station file stands under, as the last look found it: a list
// that is MSGPICK.REJ, where that is the reject list, is the reject list.
const char* spelt_name(const char* name) {
  const StationFile* file =
      std::find_if(std::begin(kStationFiles), std::end(kStationFiles),
                   [name](StationFile f) { return std::strcmp(name, own_name(f)) == 0; });
  return file != std::end(kStationFiles) ? station_file_name(*file) : name;
}

// The first station file whose spelling cannot be told, if there is one.
const StationFile* ambiguous_file() {
  const StationFile* file = std::find_if(
      std::begin(kStationFiles), std::end(kStationFiles),
      [](StationFile f) { return station_spelling(f).spelling == Spelling::kAmbiguous; });
  return file != std::end(kStationFiles) ? file : nullptr;
}

}  // namespace

ListCheck check_list(const char* list_path, const char* rule_path) {
  ListCheck check{ListRefusal::kNone, 0, {}, false, false};
  FileIdentity list{};
  if (!identify_path(list_path, &list) || !list.regular) return check;
  for (const StationName& station : kStationNames) {
    // Any case: where a file system folds case and gives each spelling its
    // own file number (FUSE), TSTHOST.IN is tsthost.in all the same.
    switch (names_working_directory_entry(list_path, station.name, /*any_ascii_case=*/true)) {
      case EntryCheck::kSame:
        check.refusal = station.refusal;
        return check;
      case EntryCheck::kUnknown:
        check.refusal = ListRefusal::kUnknown;
        check.reason = failure_reason_now();
        return check;
      case EntryCheck::kOther:
        break;
    }
  }
  FileIdentity rules{};
  if (identify_target(rule_path, &rules) && same_file(rules, list)) {
    check.refusal = ListRefusal::kRuleFile;
    return check;
  }
  // The same file under a station file's name (a link of it) is that file.
  for (const StationName& station : kStationNames) {
    if (station.kind != StationKind::kStationFile ||
        !same_file_as(spelt_name(station.name), list)) {
      continue;
    }
    check.refusal = station.refusal;
    check.by_link = true;
    return check;
  }
  uint64_t names = list.names;
  for (const StationName& station : kStationNames) {
    if (station.kind != StationKind::kReplacementName) continue;
    FileIdentity there{};
    if (names > 1 && identify_path(station.name, &there) && same_file(there, list)) --names;
  }
  if (names > 1) {
    check.refusal = ListRefusal::kManyNames;
    check.names = names;
  }
  return check;
}

const char* refusal_notice_name(const ListCheck& check, const char* list_path) {
  if (check.refusal == ListRefusal::kTempFile) return kTempName;
  if (check.refusal == ListRefusal::kBackupFile) return kBackupName;
  if (check.refusal == ListRefusal::kAmbiguousName) {
    const StationFile* file = ambiguous_file();
    if (file != nullptr) return own_name(*file);
  }
  return list_path;
}

namespace {

// The refusals of check_list in words, after the list's path: "is
// msgpick.rej", "has 2 names".
void describe_list_refusal(const ListCheck& check, const char* rule_path, char* out, size_t size) {
  switch (check.refusal) {
    case ListRefusal::kNone:
      std::snprintf(out, size, "is an ordinary list");
      return;
    case ListRefusal::kUnknown:
      std::snprintf(out, size, "may be msgpick's own file, which cannot be told: %s",
                    check.reason.words);
      return;
    case ListRefusal::kTempFile:
      std::snprintf(out, size, "is msgpick's own %s", kTempName);
      return;
    case ListRefusal::kBackupFile:
      std::snprintf(out, size, "is msgpick's own %s", kBackupName);
      return;
    case ListRefusal::kRuleFile:
      std::snprintf(out, size, "is the rule file %s", rule_path);
      return;
    case ListRefusal::kRejectList:
      std::snprintf(out, size, "is the reject list %s", kRejectName);
      return;
    case ListRefusal::kHostConfig:
      std::snprintf(out, size, "is the host's %s", kConfigName);
      return;
    case ListRefusal::kHostInput:
      std::snprintf(out, size, "is the host's %s", kHostInputName);
      return;
    case ListRefusal::kLockFile:
      std::snprintf(
          out, size,
          check.by_link ? "is reached through %s, msgpick's own lock file" : "is msgpick's own %s",
          kLockName);
      return;
    case ListRefusal::kManyNames:
      std::snprintf(out, size, "has %llu names", static_cast<unsigned long long>(check.names));
      return;
    case ListRefusal::kCannotOpen:
    case ListRefusal::kSwapped:
    case ListRefusal::kNoRule:
    case ListRefusal::kForeignOwner:
    case ListRefusal::kOtherFileSystem:
    case ListRefusal::kAmbiguousName:
    case ListRefusal::kRulesNotText:
      std::snprintf(out, size, "is refused");  // in words by describe_refusal
      return;
  }
}

}  // namespace

void count_line_shape(const char* line, size_t len, LineShapes* shapes) {
  if (len == 0 || line[0] == kCommentMark || next_word(line, len, 0).len == 0) return;
  ++shapes->lines;
  const size_t content = ends_line(line, len) ? len - 1 : len;
  // The blanks that stand before a list's TO, @BBS and FROM, and the TO
  // and the FROM, which every message has, in their first columns: a rule
  // line of long blank runs has the blanks, but not the words there.
  const bool apart = content > kFromColumn && line[kToColumn - 1] == ' ' &&
                     line[kAtBbsColumn - 1] == ' ' && line[kFromColumn - 1] == ' ';
  const bool addressed = apart && line[kToColumn] != ' ' && line[kFromColumn] != ' ';
  if (content >= kTextColumn) {
    if (addressed && line[kTextColumn - 1] == ' ') ++shapes->in_columns;
    return;
  }
  // A message with no subject ends before the subject's column, and may well
  // split as a rule: its TO and FROM tell it.
  if (addressed) {
    ++shapes->in_columns;
    return;
  }
  RuleItems items;
  if (!is_overlong_piece(line, len) && split_rule_line(line, len, &items)) ++shapes->rule_like;
}

namespace {

void count_refused(void* context, size_t, RefusalReason, const char* line, size_t len) {
  count_line_shape(line, len, static_cast<LineShapes*>(context));
}

void count_loaded(void* context, size_t, const char* line, size_t len) {
  count_line_shape(line, len, static_cast<LineShapes*>(context));
}

enum class ListShape { kList, kRules, kCannotOpen };

// kRules when the list's first lines are all short of the subject and split
// as rules: a rule file given as the list. A list that fails part-way is
// left to the pass.
ListShape read_list_shape(const char* list_path) {
  TextReader* reader = &g_list_reader;
  attach_text_reader(reader, open_regular_for_reading(list_path, nullptr, false));
  // Missing, or of another kind: the pass says so in its words.
  if (reader->file.fd == kNoFile) return ListShape::kCannotOpen;
  // A list's first lines are a few KiB: not a whole buffer of the list.
  read_in_small_blocks(reader, kListShapeBlock);
  skip_byte_order_mark(reader);
  LineShapes shapes{};
  char line[kLineMax];
  while (shapes.lines < kListLinesLooked) {
    const size_t len = read_text_line(reader, line);
    if (len == 0) break;
    if (is_overlong_piece(line, len)) skip_rest_of_line(reader);
    count_line_shape(line, len, &shapes);
  }
  const bool read = !reader->failed;
  close_text_reader(reader);
  const bool rules = read && shapes.lines > 0 && shapes.rule_like == shapes.lines;
  return rules ? ListShape::kRules : ListShape::kList;
}

}  // namespace

LoadObserver line_shape_counter(LineShapes* shapes) {
  return LoadObserver{count_refused, count_loaded, shapes};
}

ListCheck check_run(const char* rule_path, const LineShapes& rule_lines, const char* list_path) {
  look_for_station_files();
  ListCheck check = check_list(list_path, rule_path);
  if (check.refusal != ListRefusal::kNone) return check;
  if (ambiguous_file() != nullptr) {
    check.refusal = ListRefusal::kAmbiguousName;
    return check;
  }
  // A rule file saved as UTF-16 holds no rule a sysop wrote.
  if (rules_read_as_utf16()) {
    check.refusal = ListRefusal::kRulesNotText;
    return check;
  }
  // A list's lines in a rule file: most of them, not one pasted in by chance.
  check.rules_as_list = 2 * rule_lines.in_columns > rule_lines.lines;
  const ListShape list_shape = check.rules_as_list ? ListShape::kList : read_list_shape(list_path);
  if (list_shape == ListShape::kCannotOpen && last_open_failure() == OpenFailure::kOther) {
    check.refusal = ListRefusal::kCannotOpen;
    check.reason = failure_reason_now();
    return check;
  }
  if (check.rules_as_list || list_shape == ListShape::kRules) {
    check.refusal = ListRefusal::kSwapped;
    return check;
  }
  if (rule_count() == 0 && rules_refused() > 0) {
    check.refusal = ListRefusal::kNoRule;
    return check;
  }
  FileIdentity list{};
  if (!identify_path(list_path, &list) || !list.regular) return check;
  if (!may_give_owner_of(list)) {
    check.refusal = ListRefusal::kForeignOwner;
  } else if (shares_working_directory_mount(list_path) == EntryCheck::kOther) {
    // Neither the list nor the new copy could move across: the replacement
    // would fail after the whole pass. The directories tell it, not the list:
    // on an overlay whose layers lie on file systems of their own, a file
    // reports its layer's device, and every directory the overlay's.
    check.refusal = ListRefusal::kOtherFileSystem;
  }
  return check;
}

void describe_refusal(const ListCheck& check, const char* rule_path, const char* list_path,
                      char* out, size_t size) {
  switch (check.refusal) {
    case ListRefusal::kCannotOpen:
      std::snprintf(out, size, "cannot open %s: %s", list_path, check.reason.words);
      return;
    case ListRefusal::kSwapped:
      std::snprintf(out, size, "the arguments look swapped: %s reads as %s",
                    check.rules_as_list ? rule_path : list_path,
                    check.rules_as_list ? "a message list" : "a rule file");
      return;
    case ListRefusal::kNoRule:
      std::snprintf(out, size, "%s holds no rule: each of its %zu lines is refused", rule_path,
                    rules_refused());
      return;
    case ListRefusal::kForeignOwner:
      std::snprintf(out, size,
                    "%s belongs to another user, to whom this user cannot give the new list",
                    list_path);
      return;
    case ListRefusal::kOtherFileSystem:
      std::snprintf(out, size,
                    "%s lies on another file system than the working directory (or another "
                    "mount of it), where the new list and the backup are made",
                    list_path);
      return;
    case ListRefusal::kAmbiguousName: {
      const StationFile* file = ambiguous_file();
      if (file == nullptr) break;
      const StationSpelling* spelling = &station_spelling(*file);
      const size_t more = spelling->other_spellings - 2;
      char others[64] = "";
      if (more > 0) std::snprintf(others, sizeof others, " and %zu more", more);
      std::snprintf(out, size,
                    "%s is missing, and %s and %s%s stand in the working directory, its name "
                    "in another case: which one is meant cannot be told",
                    own_name(*file), spelling->name, spelling->second, others);
      return;
    }
    case ListRefusal::kRulesNotText:
      std::snprintf(out, size, "%s holds no rule: it is %s", rule_path, kUtf16Reason);
      return;
    default:
      break;
  }
  const int n = std::snprintf(out, size, "%s ", list_path);
  if (n > 0 && size_t(n) < size) {
    describe_list_refusal(check, rule_path, out + n, size - size_t(n));
  }
}

const char* refusal_advice(const ListCheck& check) {
  switch (check.refusal) {
    case ListRefusal::kSwapped:
      return "swap the arguments";
    case ListRefusal::kForeignOwner:
      return "run as the list's owner or root";
    case ListRefusal::kOtherFileSystem:
      return "run in the list's directory";
    case ListRefusal::kAmbiguousName: {
      static char rename[64];
      const StationFile* file = ambiguous_file();
      std::snprintf(rename, sizeof rename, "rename the one meant to %s",
                    file != nullptr ? own_name(*file) : "its own name");
      return rename;
    }
    case ListRefusal::kLockFile:
      return check.by_link ? "remove msgpick.lck, which msgpick makes afresh as a file of its own"
                           : "";
    default:
      return "";
  }
}

bool describe_editor_copy(StationFile file, char* out, size_t size, bool* without_file) {
  const StationSpelling& spelling = station_spelling(file);
  *without_file = false;
  if (spelling.editor_copy[0] == '\0') return false;
  if (spelling.spelling == Spelling::kMissing) {
    *without_file = true;
    std::snprintf(out, size,
                  "%s is missing, and %s stands in the working directory: msgpick reads only "
                  "%s, so rename it (an editor added \"%s\" to its name)",
                  own_name(file), spelling.editor_copy, own_name(file), kEditorExtension);
    return true;
  }
  if (!spelling.editor_copy_newer) return false;
  std::snprintf(out, size,
                "%s was changed after %s, which msgpick reads: if the changes went to the name "
                "an editor gave them, move them to %s",
                spelling.editor_copy, spelling.name, spelling.name);
  return true;
}
