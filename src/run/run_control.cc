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

TextReader g_config_reader;
TextWriter g_notice_writer;
char g_banner[1024];

void write_string(TextWriter* writer, const char* text) {
  write_text(writer, text, std::strlen(text));
}

// Writes the path as typed, but with every control character made harmless.
void write_path(TextWriter* writer, const char* path) {
  for (const char* at = path; *at != '\0'; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    const char shown = (c < 32 || c == 127) ? '?' : *at;
    write_text(writer, &shown, 1);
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

int replace_list(const char* list_path) {
  // A list kept under the backup's own name would be deleted as the old backup
  // before the copy could take its place: leave it, and the copy, as they are.
  if (names_working_directory_entry(list_path, kBackupName)) return kExitFailed;
  delete_file(kBackupName);  // none yet on a first run
  // If the backup name is still taken, this fails, and then so does the next rename.
  const bool list_moved = rename_no_replace(list_path, kBackupName);
  const bool replaced = rename_no_replace(kTempName, list_path);
  if (!replaced && list_moved) rename_no_replace(kBackupName, list_path);
  sync_directory_of(kTempName);  // the working directory, which holds the backup
  sync_directory_of(list_path);
  return replaced ? kExitDone : kExitFailed;
}

void find_sysop_callsign(char (&callsign)[kCallsignMax + 1]) {
  static_assert(sizeof kDefaultCallsign <= sizeof callsign, "the default callsign must fit");
  std::memcpy(callsign, kDefaultCallsign, sizeof kDefaultCallsign);
  TextReader* reader = &g_config_reader;
  if (!open_text_reader(reader, kConfigName)) return;
  char line[kLineMax];
  while (const size_t len = read_text_line(reader, line)) {
    // Only the first piece of a long line is read.
    const bool overlong = is_overlong_piece(line, len);
    if (overlong) skip_rest_of_line(reader);
    if (!equal_prefix_nocase(line, len, "ax my", 5, 5)) continue;
    const Word first = next_word(line, len, 0);
    const Word second = next_word(line, len, first.start + first.len);
    const Word third = next_word(line, len, second.start + second.len);
    // A word that runs on past the piece would be cut: refused like a long one.
    const bool cut = overlong && third.start + third.len == len;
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
  const FileHandle host_input = open_for_appending(kHostInputName);
  if (host_input.fd == kNoFile) return;  // no other way to reach the sysop
  TextWriter* writer = &g_notice_writer;
  attach_text_writer(writer, host_input);
  write_string(writer, "#\nSP ");
  write_string(writer, callsign);
  write_string(writer, " < SYSTEM\n");
  write_string(writer, "MSGPICK Error !!\n");
  write_string(writer, "\nMSGPICK has not run because it is unable to open :-\n");
  write_string(writer, "\n");
  write_path(writer, path);
  write_string(writer, "\n\n/EX\n");
  finish_text_writer(writer, /*sync=*/true);  // a lost notice has nowhere to be reported
}

int run_msgpick(int argc, char** argv) {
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
  switch (filter_list(list_path)) {
    case FilterResult::kDone:
      return replace_list(list_path);
    case FilterResult::kCannotOpen:
      send_failure_notice(list_path);
      return kExitDone;
    case FilterResult::kReadFailed:
      send_failure_notice(list_path);
      return kExitFailed;
    case FilterResult::kRejectFailed:
      send_failure_notice(kRejectName);
      return kExitFailed;
    case FilterResult::kTempFailed:
      send_failure_notice(kTempName);
      return kExitFailed;
  }
  return kExitFailed;
}
