#include "run/tell_sysop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "station/station.h"
#include "station/station_spelling.h"
#include "station/sysop_callsign.h"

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

NoticeBlock g_notice;
// A line for standard error: room for a long path and the system's words.
char g_error_line[kMessageMax + 64];
const char* g_program_name = "msgpick";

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

namespace {

// One line on standard error, after the journal's `priority` where standard
// error is the systemd journal.
void tell_line(const char* priority, const char* text) {
  char* line = g_error_line;
  size_t len = 0;
  const auto add = [&](const char* part) {
    for (const char* at = part; *at != '\0' && len < sizeof g_error_line - 1; ++at) {
      const unsigned char c = static_cast<unsigned char>(*at);
      line[len++] = (c < 32 || c == 127) ? '?' : *at;
    }
  };
  if (standard_error_is_journal()) add(priority);
  add(g_program_name);
  add(": ");
  add(text);
  line[len++] = '\n';
  write_standard_error(line, len);  // nobody to tell if it is gone
}

}  // namespace

void set_program_name(const char* name) { g_program_name = name; }

void tell_standard_error(const char* text) {
  tell_line("<3>", text);  // journalctl -p err shows it
}

void warn_standard_error(const char* text) {
  tell_line("<4>", text);  // the journal's warning priority
}

namespace {

// The notice naming `path`: for a file that cannot be opened, where `refusal`
// is null; else for files msgpick refused, with `refusal` after the path.
bool send_notice(const char* path, const char* refusal) {
  // The host's files as the working directory spells them now: a notice
  // may come before the run has looked.
  look_for_station_files();
  char callsign[kCallsignMax + 1];
  find_sysop_callsign(callsign);
  NoticeBlock* block = &g_notice;
  block->len = 0;
  block->overflow = false;
  add_text(block, "#\nSP ");
  add_text(block, callsign);
  add_text(block, " < SYSTEM\n");
  add_text(block, "MSGPICK Error !!\n");
  if (refusal == nullptr) {
    add_text(block, "\nMSGPICK has not run because it is unable to open :-\n");
  } else {
    add_text(block, "\nMSGPICK has not run because it refused :-\n");
  }
  add_text(block, "\n");
  add_path(block, path);
  if (refusal != nullptr) {
    add_text(block, "\n");
    add_path(block, refusal);
  }
  add_text(block, "\n\n/EX\n");
  FailureReason reason = reason_in_words("the path is too long for a notice");
  const StationSpelling& host_file = station_spelling(StationFile::kHostInput);
  const char* host_input_name = host_file.name;
  bool sent = false;
  if (host_file.spelling == Spelling::kAmbiguous) {
    // Appended to a file the host may never read, or to a new one beside
    // them, it would be lost all the same.
    reason = reason_in_words(
        say("it is missing, and %s and %s stand in the working directory: which one the host "
            "reads cannot be told",
            host_file.name, host_file.second)
            .text);
    host_input_name = kHostInputName;
  } else if (!block->overflow) {  // whole or not at all
    // The host's input as DOS spelt it, where it stands so: appended to, never
    // made afresh under another name beside it.
    const bool other_case = host_file.spelling == Spelling::kOtherCase;
    FileHandle host_input = open_for_appending(host_input_name, /*create=*/!other_case);
    if (host_input.fd == kNoFile && other_case && last_open_failure() == OpenFailure::kMissing) {
      host_input_name = kHostInputName;  // gone since the look
      host_input = open_for_appending(host_input_name);
    }
    sent = host_input.fd != kNoFile && append_whole_block(host_input, block->bytes, block->len);
    if (!sent) reason = failure_reason_now();
    if (sent) sync_file(host_input);
    close_file(host_input);
  }
  if (!sent) {
    tell_standard_error(
        say("cannot append the notice to %s: %s", host_input_name, reason.words).text);
  }
  return sent;
}

}  // namespace

bool send_failure_notice(const char* path) { return send_notice(path, nullptr); }

bool send_refusal_notice(const char* path, const char* reason) { return send_notice(path, reason); }

bool run_by_schedule() {
  const char* setting = std::getenv(kNoticeFailsSetting);
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}

int notice_status(int status) {
  return status == kExitDone && run_by_schedule() ? kExitNoticeSent : status;
}

int fail_and_tell(int status, const char* notice_path, const Message& line) {
  tell_standard_error(line.text);
  send_failure_notice(notice_path);
  return notice_status(status);
}

int refuse_and_tell(int status, const char* notice_path, const Message& line) {
  tell_standard_error(line.text);
  send_refusal_notice(notice_path, line.text);
  return notice_status(status);
}

Message refusal_sentence(const ListCheck& check, const char* rule_path, const char* list_path) {
  Message message{};
  describe_refusal(check, rule_path, list_path, message.text, sizeof message.text);
  return message;
}

namespace {

// True where list_check's sentence begins with the list's path, so that
// "it" is the list.
bool says_list_path_first(const ListCheck& check) {
  return check.refusal != ListRefusal::kSwapped && check.refusal != ListRefusal::kAmbiguousName;
}

}  // namespace

Message refusal_line(const ListCheck& check, const char* rule_path, const char* list_path) {
  Message message = refusal_sentence(check, rule_path, list_path);
  const size_t said = std::strlen(message.text);
  const char* advice = refusal_advice(check);
  std::snprintf(message.text + said, sizeof message.text - said, "; %s is left as it was%s%s",
                says_list_path_first(check) ? "it" : list_path, *advice != '\0' ? "; " : "",
                advice);
  return message;
}

int refusal_status(const ListCheck& check) {
  const bool only_told =
      check.refusal == ListRefusal::kNone || check.refusal == ListRefusal::kCannotOpen ||
      check.refusal == ListRefusal::kNoRule || check.refusal == ListRefusal::kRulesNotText;
  return only_told ? kExitDone : kExitFailed;
}

int refuse_run(const ListCheck& check, const char* rule_path, const char* list_path) {
  const int status = refusal_status(check);
  switch (check.refusal) {
    case ListRefusal::kNone:
      return status;
    case ListRefusal::kCannotOpen:
      return fail_and_tell(status, list_path, refusal_sentence(check, rule_path, list_path));
    case ListRefusal::kNoRule:
    case ListRefusal::kRulesNotText:
      return refuse_and_tell(status, rule_path, refusal_sentence(check, rule_path, list_path));
    default:
      break;
  }
  return refuse_and_tell(status, refusal_notice_name(check, list_path),
                         refusal_line(check, rule_path, list_path));
}
