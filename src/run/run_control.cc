#include "run/run_control.h"

#include <cstdio>
#include <cstring>

#include "filter/list_filter.h"
#include "msgpick_settings.h"
#include "platform/platform.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "text/text_ops.h"

namespace {

// The notice as it goes to the host's input: built whole first, so that it
// can go in with one write. Room for the longest path a command line can
// carry, and the fixed text around it.
constexpr size_t kNoticeMax = size_t{132} * 1024;

struct NoticeBlock {
  char bytes[kNoticeMax];
  size_t len;
  bool overflow;  // it did not fit: it is not sent at all
};

TextReader g_config_reader;
NoticeBlock g_notice;
char g_banner[1024];

void add_byte(NoticeBlock* block, char c) {
  if (block->len == sizeof block->bytes) {
    block->overflow = true;
    return;
  }
  block->bytes[block->len++] = c;
}

// Adds a text with each line end as CR LF.
void add_text(NoticeBlock* block, const char* text) {
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == '\n') add_byte(block, '\r');
    add_byte(block, *at);
  }
}

// Adds the path as typed, but with every control character made harmless.
void add_path(NoticeBlock* block, const char* path) {
  for (const char* at = path; *at != '\0'; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    add_byte(block, (c < 32 || c == 127) ? '?' : *at);
  }
}

}  // namespace

void print_banner() {
  const int len = std::snprintf(g_banner, sizeof g_banner,
                                "\n"
                                "MSGPICK V%s %s\n"
                                "For TSTHOST PMS Systems V1.43 and later.\n"
                                "See supplied documentation for instructions.\n"
                                "Further info from - %s\n"
                                "[Web Page - %s]\n"
                                "[Internet - %s]\n"
                                "\n",
                                kVersion, kVersionDate, kPacketAddress, kWebAddress, kMailAddress);
  if (len <= 0) return;
  const size_t shown =
      static_cast<size_t>(len) < sizeof g_banner ? size_t(len) : sizeof g_banner - 1;
  write_standard_output(g_banner, shown);  // nobody to tell if the console is gone
}

namespace {

// True when `path` names the list as the pass opened it, and the list has not
// changed since: not appended to, truncated or rewritten, by that name or
// through the handle the pass read it by.
bool names_unchanged_list(const char* path, const OpenList& list) {
  FileIdentity now{};
  return identify_path(path, &now) && same_file_unchanged(now, list.as_opened) &&
         identify_file(list.handle, &now) && same_file_unchanged(now, list.as_opened);
}

void sync_both_directories(const char* list_path) {
  sync_directory_of(kTempName);  // the working directory, which holds the backup
  sync_directory_of(list_path);
}

// Where the file system has no hard links (a FAT card): the list is moved to
// the backup name and the copy to the list's, each rename refusing to
// replace; between the two the list has no name of its own.
ReplaceResult replace_by_renames(const char* list_path, const OpenList& list) {
  // If the backup name is still taken, this fails, and so the list stays.
  if (!rename_no_replace(list_path, kBackupName)) {
    sync_both_directories(list_path);
    return ReplaceResult::kFailed;
  }
  if (!names_unchanged_list(kBackupName, list)) {
    const bool back = rename_no_replace(kBackupName, list_path);
    sync_both_directories(list_path);
    return back ? ReplaceResult::kChanged : ReplaceResult::kFailed;
  }
  if (!rename_no_replace(kTempName, list_path)) {
    rename_no_replace(kBackupName, list_path);
    sync_both_directories(list_path);
    return ReplaceResult::kFailed;
  }
  sync_both_directories(list_path);
  return ReplaceResult::kReplaced;
}

}  // namespace

ReplaceResult replace_list(const char* list_path, OpenList* open_list) {
  const OpenList& list = *open_list;
  // A list kept under the backup's own name would be deleted as the old backup
  // before the copy could take its place: leave it, and the copy, as they are.
  if (names_working_directory_entry(list_path, kBackupName) != EntryCheck::kOther) {
    return ReplaceResult::kFailed;
  }
  // The copy is on disk: is it still a copy of what the list holds?
  if (!names_unchanged_list(list_path, list)) return ReplaceResult::kChanged;
  delete_file(kBackupName);  // none yet on a first run
  // The old list takes the backup's name as a second name, so its own name
  // names it until the copy takes that name over in one step.
  switch (link_no_replace(list_path, kBackupName)) {
    case LinkResult::kLinked:
      break;
    case LinkResult::kRefused:
      return replace_by_renames(list_path, list);
    case LinkResult::kFailed:  // the backup name is still taken, or another file system
      sync_both_directories(list_path);
      return ReplaceResult::kFailed;
  }
  if (!names_unchanged_list(kBackupName, list)) {
    delete_file(kBackupName);  // it grew, or another file took its name, meanwhile
    sync_both_directories(list_path);
    return ReplaceResult::kChanged;
  }
  switch (exchange_names(kTempName, list_path)) {
    case ExchangeResult::kExchanged:
      // "msgpick.tmp" now names what stood under the list's name: if that was
      // not the list as read, it goes back, and the copy is stale.
      if (!names_unchanged_list(kTempName, list)) {
        if (exchange_names(kTempName, list_path) != ExchangeResult::kExchanged) {
          sync_both_directories(list_path);
          return ReplaceResult::kFailed;
        }
        delete_file(kBackupName);
        sync_both_directories(list_path);
        return ReplaceResult::kChanged;
      }
      delete_file(kTempName);  // the old list's first name: it lives on as the backup
      break;
    case ExchangeResult::kUnsupported:
      // Windows replaces no file that is open, not even for reading here.
      close_file(open_list->handle);
      open_list->handle.fd = kNoFile;
      if (rename_replacing(kTempName, list_path)) break;
      delete_file(kBackupName);
      sync_both_directories(list_path);
      return ReplaceResult::kFailed;
    case ExchangeResult::kFailed:
      delete_file(kBackupName);  // no second name of the list is left behind
      sync_both_directories(list_path);
      return ReplaceResult::kFailed;
  }
  sync_both_directories(list_path);
  return ReplaceResult::kReplaced;
}

void find_sysop_callsign(char (&callsign)[kCallsignMax + 1]) {
  static_assert(sizeof kDefaultCallsign <= sizeof callsign, "the default callsign must fit");
  std::memcpy(callsign, kDefaultCallsign, sizeof kDefaultCallsign);
  TextReader* reader = &g_config_reader;
  // Only a regular file: a pipe or a device there must never hold the run.
  attach_text_reader(reader, open_regular_for_reading(kConfigName));
  if (reader->file.fd == kNoFile) return;
  char line[kLineMax];
  while (const size_t len = read_text_line(reader, line)) {
    // Only the first piece of a long line is read; what follows it tells
    // whether a word that reaches the piece's end goes on.
    const bool overlong = is_overlong_piece(line, len);
    const int after = overlong ? peek_next_character(reader) : -1;
    if (overlong) skip_rest_of_line(reader);
    if (!equal_prefix_nocase(line, len, "ax my", 5, 5)) continue;
    const Word first = next_word(line, len, 0);
    const Word second = next_word(line, len, first.start + first.len);
    const Word third = next_word(line, len, second.start + second.len);
    // A word that runs on past the piece would be cut: refused like a long one.
    const bool runs_on = after >= 0 && !is_white_space(static_cast<char>(after));
    const bool cut = runs_on && third.start + third.len == len;
    if (third.len > 0 && third.len <= kCallsignMax && !cut) {
      std::memcpy(callsign, line + third.start, third.len);
      callsign[third.len] = '\0';
    }
    break;
  }
  close_text_reader(reader);
}

void send_failure_notice(const char* path) {
  char callsign[kCallsignMax + 1];
  find_sysop_callsign(callsign);
  NoticeBlock* block = &g_notice;
  block->len = 0;
  block->overflow = false;
  add_text(block, "#\nSP ");
  add_text(block, callsign);
  add_text(block, " < SYSTEM\n");
  add_text(block, "MSGPICK Error !!\n");
  add_text(block, "\nMSGPICK has not run because it is unable to open :-\n");
  add_text(block, "\n");
  add_path(block, path);
  add_text(block, "\n\n/EX\n");
  if (block->overflow) return;  // whole or not at all
  const FileHandle host_input = open_for_appending(kHostInputName);
  if (host_input.fd == kNoFile) return;  // no other way to reach the sysop
  if (append_whole_block(host_input, block->bytes, block->len)) sync_file(host_input);
  close_file(host_input);  // a lost notice has nowhere to be reported
}

int run_msgpick(int argc, char** argv, unsigned lock_wait_ms) {
  if (argc != 3) {
    print_banner();
    return kExitDone;
  }
  const char* rule_path = argv[1];
  const char* list_path = argv[2];
  if (load_rules(rule_path) == LoadResult::kCannotOpen) {
    send_failure_notice(rule_path);
    return kExitDone;
  }
  // One run at a time in a station directory: a second one would remove this
  // one's copy, or delete the backup it has just made.
  if (lock_working_directory(lock_wait_ms) == LockResult::kHeld) {
    send_failure_notice(kTempName);
    return kExitFailed;
  }
  for (int pass = 0; pass < kPassesMax; ++pass) {
    OpenList list{};
    switch (filter_list(list_path, &list)) {
      case FilterResult::kDone:
        break;
      case FilterResult::kCannotOpen:
        send_failure_notice(list_path);
        return kExitDone;
      case FilterResult::kReadFailed:
      case FilterResult::kCheckFailed:
        send_failure_notice(list_path);
        return kExitFailed;
      case FilterResult::kRejectFailed:
        send_failure_notice(kRejectName);
        return kExitFailed;
      case FilterResult::kTempFailed:
        send_failure_notice(kTempName);
        return kExitFailed;
    }
    const ReplaceResult replaced = replace_list(list_path, &list);
    close_file(list.handle);
    if (replaced == ReplaceResult::kReplaced) return kExitDone;
    if (replaced == ReplaceResult::kFailed) return kExitFailed;
    // The host changed the list meanwhile: this copy is stale. Start over on
    // the list as it now is (the next pass makes "msgpick.tmp" afresh).
  }
  delete_file(kTempName);
  send_failure_notice(list_path);
  return kExitFailed;
}
