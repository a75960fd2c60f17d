#include "run/run_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgpick_settings.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "run/list_check.h"
#include "run/make_copy.h"
#include "run/mark_in_place.h"
#include "run/replace_list.h"
#include "station/station.h"
#include "station/station_lines.h"
#include "text/text.h"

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
// A line for standard error: room for a long path and the system's words.
constexpr size_t kMessageMax = 8192;
char g_error_line[kMessageMax + 64];

// One line for standard error (and a notice), as the run says it.
struct Message {
  char text[kMessageMax];
};

// The line for a failure, "PATH: WHAT" or "WHAT PATH: REASON; TAIL" and the like.
template <typename... Parts>
Message say(const char* format, Parts... parts) {
  Message message{};
  std::snprintf(message.text, sizeof message.text, format, parts...);
  return message;
}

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

// True when the line's first two words are "ax" and "my", in any case.
bool looks_like_ax_my(const char* line, size_t len) {
  const Word first = next_word(line, len, 0);
  const Word second = next_word(line, len, first.start + first.len);
  return equal_nocase(line + first.start, first.len, "ax", 2) &&
         equal_nocase(line + second.start, second.len, "my", 2);
}

// The host's configuration: its first line as it stands, no comments, and
// the character after an overlong line's piece looked at.
constexpr StationFileFormat kConfigFormat{/*byte_order_mark=*/false, /*comments=*/false,
                                          /*look_past_overlong=*/true};

// The search for the "ax my" line, as the configuration's lines are read.
struct CallsignSearch {
  char* callsign;  // kCallsignMax + 1 bytes
  const ConfigObserver* observer;
};

// False, to stop, at the first line that begins with "ax my".
bool take_config_line(void* context, const StationLine& config) {
  const CallsignSearch* search = static_cast<const CallsignSearch*>(context);
  const char* line = config.piece;
  const size_t len = config.len;
  const ConfigObserver* observer = search->observer;
  if (!equal_prefix_nocase(line, len, "ax my", 5, 5)) {
    if (observer != nullptr && looks_like_ax_my(line, len)) {
      observer->not_taken(observer->context, config.number, line, len);
    }
    return true;
  }
  const Word first = next_word(line, len, 0);
  const Word second = next_word(line, len, first.start + first.len);
  const Word third = next_word(line, len, second.start + second.len);
  // Only the first piece of a long line is read; a word that runs on past
  // it would be cut: refused like a long one.
  const int after = config.next_character;
  const bool runs_on = after >= 0 && !is_white_space(static_cast<char>(after));
  const bool cut = runs_on && third.start + third.len == len;
  if (third.len > 0 && third.len <= kCallsignMax && !cut) {
    std::memcpy(search->callsign, line + third.start, third.len);
    search->callsign[third.len] = '\0';
  } else if (observer != nullptr) {
    observer->not_taken(observer->context, config.number, line, len);
  }
  return false;
}

}  // namespace

bool find_sysop_callsign(char (&callsign)[kCallsignMax + 1], const ConfigObserver* observer) {
  static_assert(sizeof kDefaultCallsign <= sizeof callsign, "the default callsign must fit");
  std::memcpy(callsign, kDefaultCallsign, sizeof kDefaultCallsign);
  TextReader* reader = &g_config_reader;
  // Only a regular file: a pipe or a device there must never hold the run.
  attach_text_reader(reader, open_regular_for_reading(kConfigName));
  if (reader->file.fd == kNoFile) return false;
  CallsignSearch search{callsign, observer};
  read_station_lines(reader, kConfigFormat, {take_config_line, &search});
  close_text_reader(reader);
  return true;
}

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
  add("msgpick: ");
  add(text);
  line[len++] = '\n';
  write_standard_error(line, len);  // nobody to tell if it is gone
}

}  // namespace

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
  bool sent = false;
  if (!block->overflow) {  // whole or not at all
    const FileHandle host_input = open_for_appending(kHostInputName);
    sent = host_input.fd != kNoFile && append_whole_block(host_input, block->bytes, block->len);
    if (!sent) reason = failure_reason_now();
    if (sent) sync_file(host_input);
    close_file(host_input);
  }
  if (!sent) {
    tell_standard_error(
        say("cannot append the notice to %s: %s", kHostInputName, reason.words).text);
  }
  return sent;
}

}  // namespace

bool send_failure_notice(const char* path) { return send_notice(path, nullptr); }

bool send_refusal_notice(const char* path, const char* reason) { return send_notice(path, reason); }

namespace {

// The status of a run that ends with a notice. Where the schedule asks for it
// (MSGPICK_NOTICE_FAILS=1 in the environment), a run that changed nothing
// never ends with 0, so that the scheduler shows the night as failed; a
// command typed by hand keeps its status.
int notice_status(int status) {
  const char* setting = std::getenv(kNoticeFailsSetting);
  const bool fails = setting != nullptr && std::strcmp(setting, "1") == 0;
  return status == kExitDone && fails ? kExitNoticeSent : status;
}

// One failure of a run: its line on standard error, then the notice that
// names `notice_path`. Answers `status`.
int fail(int status, const char* notice_path, const Message& line) {
  tell_standard_error(line.text);
  send_failure_notice(notice_path);
  return notice_status(status);
}

// A path as a line shows it: an empty one as "".
const char* shown_path(const char* path) { return *path == '\0' ? "\"\"" : path; }

// One refusal: its line on standard error, then the notice that names
// `notice_path` and gives that line as the reason.
int refuse(int status, const char* notice_path, const Message& line) {
  tell_standard_error(line.text);
  send_refusal_notice(notice_path, line.text);
  return notice_status(status);
}

// list_check's sentence for a refusal, as it stands.
Message refusal_sentence(const ListCheck& check, const char* rule_path, const char* list_path) {
  Message message{};
  describe_refusal(check, rule_path, list_path, message.text, sizeof message.text);
  return message;
}

// The line for a refusal: list_check's sentence, then which file is left as
// it was and what the sysop can do about it.
Message refusal_line(const ListCheck& check, const char* rule_path, const char* list_path) {
  Message message = refusal_sentence(check, rule_path, list_path);
  const size_t said = std::strlen(message.text);
  const char* advice = refusal_advice(check);
  std::snprintf(message.text + said, sizeof message.text - said, "; %s is left as it was%s%s",
                check.refusal == ListRefusal::kSwapped ? list_path : "it",
                *advice != '\0' ? "; " : "", advice);
  return message;
}

// A list that got a second name during the run (`names` in all): refused
// as one that had it at the start.
int fail_many_names(uint64_t names, const char* rule_path, const char* list_path) {
  const ListCheck now{ListRefusal::kManyNames, names, {}, false};
  return fail(kExitFailed, refusal_notice_name(now, list_path),
              refusal_line(now, rule_path, list_path));
}

// A run in a directory with none of the station's files, on a list in
// another directory, is most likely a run in the wrong directory: the reject
// list is not used, and the backup is made there.
void warn_of_a_far_station(const char* list_path) {
  static const char* const kStationFiles[] = {kRejectName, kConfigName, kHostInputName};
  for (const char* name : kStationFiles) {
    FileIdentity there{};
    if (identify_path(name, &there)) return;
  }
  if (lies_in_working_directory(list_path) != EntryCheck::kOther) return;
  char here[4096];
  if (!current_directory(here, sizeof here)) std::snprintf(here, sizeof here, ".");
  warn_standard_error(
      say("warning: %s holds no %s, %s or %s, and %s lies in another directory; run msgpick in "
          "the station directory",
          here, kRejectName, kConfigName, kHostInputName, list_path)
          .text);
}

}  // namespace

int run_msgpick(int argc, char** argv, unsigned lock_wait_ms, const ReplaceHooks* hooks) {
  if (argc != 3) {
    print_banner();
    return kExitDone;
  }
  const char* rule_path = argv[1];
  const char* list_path = argv[2];
  LineShapes rule_lines{};
  const LoadObserver shape_counter = line_shape_counter(&rule_lines);
  if (load_rules(rule_path, &shape_counter) == LoadResult::kCannotOpen) {
    return fail(kExitDone, rule_path,
                say("cannot open %s: %s", shown_path(rule_path), last_failure_reason()));
  }
  // A run that is not what its author meant (the arguments swapped, a rule
  // file of no rule), or that could only fail, is refused before anything
  // is created.
  const ListCheck check = check_run(rule_path, rule_lines, list_path);
  if (check.refusal == ListRefusal::kCannotOpen) {
    return fail(kExitDone, list_path, refusal_sentence(check, rule_path, list_path));
  }
  if (check.refusal == ListRefusal::kNoRule) {
    return refuse(kExitDone, rule_path, refusal_sentence(check, rule_path, list_path));
  }
  if (check.refusal != ListRefusal::kNone) {
    return refuse(kExitFailed, refusal_notice_name(check, list_path),
                  refusal_line(check, rule_path, list_path));
  }
  warn_of_a_far_station(list_path);
  // One run at a time in a station directory: a second one would remove this
  // one's copy, or replace the backup it has just made. Only a file system
  // that has no locks lets the run go on without one.
  switch (lock_working_directory(kLockName, lock_wait_ms)) {
    case LockResult::kLocked:
    case LockResult::kUnsupported:
      break;
    case LockResult::kHeld:
      return fail(kExitFailed, kTempName,
                  say("another run holds the station directory; %s is left as it was", list_path));
    case LockResult::kFailed:
      return fail(kExitFailed, kTempName,
                  say("cannot lock the station directory by %s: %s; %s is left as it was",
                      kLockName, last_failure_reason(), list_path));
  }
  // A list whose line ends are all CR LF is marked where it stands; one
  // that needs mending, or cannot be written, is copied.
  bool in_place = step_verdict(hooks, ReplaceStep::kMarkInPlace) == StepVerdict::kGo;
  for (int pass = 0; pass < kPassesMax; ++pass) {
    HeldFile list{};
    HeldFile copy{};
    const bool keep_backup = in_place && marking_was_stopped();
    const CopyOutcome made = make_copy(list_path, &list, &copy, in_place ? mark_log() : nullptr);
    const char* reason = made.reason.words;
    switch (made.result) {
      case CopyResult::kDone:
        break;
      case CopyResult::kCannotOpen:
        return fail(kExitDone, list_path, say("cannot open %s: %s", shown_path(list_path), reason));
      case CopyResult::kListIsTemp: {
        const ListCheck own{ListRefusal::kTempFile, 0, {}, false};
        return refuse(kExitFailed, refusal_notice_name(own, list_path),
                      refusal_line(own, rule_path, list_path));
      }
      case CopyResult::kCheckFailed:
        return fail(kExitFailed, list_path,
                    say("cannot tell whether %s is %s: %s; it is left as it was", list_path,
                        kTempName, reason));
      case CopyResult::kReadFailed:
        return fail(kExitFailed, list_path,
                    say("cannot read %s: %s; it is left as it was", list_path, reason));
      case CopyResult::kRejectFailed:
        return fail(
            kExitFailed, kRejectName,
            say("cannot read %s: %s; %s is left as it was", kRejectName, reason, list_path));
      case CopyResult::kTempFailed:
        return fail(kExitFailed, kTempName,
                    say("cannot make %s: %s; %s is left as it was", kTempName, reason, list_path));
      case CopyResult::kOwnerFailed:
        return fail(kExitFailed, list_path,
                    say("cannot give the new list the owner of %s: %s; it is left as it was",
                        list_path, reason));
      case CopyResult::kNeedsCopy:
        in_place = false;
        --pass;  // the same pass, copied
        continue;
    }
    if (in_place) {
      const MarkOutcome marked =
          mark_in_place(list_path, &list, &copy, *mark_log(), keep_backup, hooks);
      close_file(list.handle);
      close_file(copy.handle);
      const char* why = marked.reason.words;
      switch (marked.result) {
        case MarkResult::kMarked:
          return kExitDone;
        case MarkResult::kCopyInstead:
          in_place = false;
          --pass;
          continue;
        case MarkResult::kChanged:
          continue;  // a new pass over the list as the host left it
        case MarkResult::kManyNames:
          return fail_many_names(marked.list_names, rule_path, list_path);
        case MarkResult::kBackupFailed:
          return fail(kExitFailed, kBackupName,
                      say("cannot make %s the list as it was: %s; %s is left as it was",
                          kBackupName, why, list_path));
        case MarkResult::kMarkFailed:
          return fail(kExitFailed, list_path,
                      marked.marks_left
                          ? say("cannot write the marks to %s: %s; some of them may be left in "
                                "it, and %s is the list as it was",
                                list_path, why, kBackupName)
                          : say("cannot write the marks to %s: %s; the marks written are taken "
                                "back, and %s is the list as it was",
                                list_path, why, kBackupName));
      }
    }
    const ReplaceOutcome replaced = replace_list(list_path, &list, &copy, hooks);
    close_file(list.handle);
    close_file(copy.handle);
    const char* why = replaced.reason.words;
    switch (replaced.result) {
      case ReplaceResult::kReplaced:
        return kExitDone;
      case ReplaceResult::kFailed:
        tell_standard_error(
            say("cannot put the new list in the place of %s: %s; it is left as it was", list_path,
                why)
                .text);
        return kExitFailed;
      case ReplaceResult::kManyNames:
        return fail_many_names(replaced.list_names, rule_path, list_path);
      case ReplaceResult::kBackupFailed:
        return fail(kExitFailed, kTempName,
                    say("cannot make %s the list as it was: %s; %s is the new list, with what the "
                        "host wrote to it, and the list as it was is %s",
                        kBackupName, why, list_path, kTempName));
      case ReplaceResult::kStranded:
        // Where the list as it was now stands; after the exchange, the
        // list's name holds this run's copy.
        if (std::strcmp(replaced.stranded_name, kTempName) == 0) {
          return fail(kExitFailed, replaced.stranded_name,
                      say("cannot put %s back: %s; %s is the new list, with any line the host "
                          "wrote to it since, and the list as it was is %s",
                          list_path, why, list_path, kTempName));
        }
        return fail(kExitFailed, replaced.stranded_name,
                    say("cannot put %s back: %s; the list as it was is %s", list_path, why,
                        replaced.stranded_name));
      case ReplaceResult::kChanged:
        break;  // the copy is gone: start over on the list as the host left it
    }
  }
  return fail(kExitFailed, list_path,
              say("%s changed during three passes; it is left as it was", list_path));
}
