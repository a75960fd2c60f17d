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

int run_msgpick(int argc, char** argv, unsigned lock_wait_ms, const ReplaceHooks* hooks) {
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
  // A list that is one of msgpick's own files would be emptied by the copy or
  // deleted as the old backup: decided by the identity of the directory that
  // holds it, never by spelling, and never guessed. A name that holds nothing
  // is left to the pass, which reports it as a list it cannot open.
  FileIdentity named{};
  if (identify_path(list_path, &named)) {
    const char* own = own_file_named_by(list_path);
    if (own == nullptr) {
      send_failure_notice(list_path);
      return kExitFailed;
    }
    if (*own != '\0') {
      send_failure_notice(own);
      return kExitFailed;
    }
  }
  // One run at a time in a station directory: a second one would remove this
  // one's copy, or replace the backup it has just made. Only a file system
  // that has no locks lets the run go on without one.
  const LockResult locked = lock_working_directory(lock_wait_ms);
  if (locked == LockResult::kHeld || locked == LockResult::kFailed) {
    send_failure_notice(kTempName);
    return kExitFailed;
  }
  for (int pass = 0; pass < kPassesMax; ++pass) {
    PassRecord record{};
    switch (filter_list(list_path, &record)) {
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
    ListAsRead list{record.list, record.list_read};
    CopyAsWritten copy{record.copy, record.copy_written};
    const ReplaceResult replaced = replace_list(list_path, &list, &copy, hooks);
    close_file(list.handle);
    close_file(copy.handle);
    switch (replaced) {
      case ReplaceResult::kReplaced:
        return kExitDone;
      case ReplaceResult::kFailed:
        return kExitFailed;
      case ReplaceResult::kStranded:
        send_failure_notice(kTempName);  // where the list as it was now stands
        return kExitFailed;
      case ReplaceResult::kChanged:
        break;  // the copy is gone: start over on the list as the host left it
    }
  }
  send_failure_notice(list_path);
  return kExitFailed;
}
