#include "rules/reject_list.h"

namespace {

TextReader g_reject_reader;

// A short reject item: "*" first passes every field, anything else must equal
// the whole field, ignoring case.
bool reject_item_matches(const char* line, Word item, const Field& field) {
  if (item.len > 0 && line[item.start] == kWildcard) return true;
  return equal_nocase(line + item.start, item.len, field.bytes, field.len);
}

bool reject_text_matches(const char* line, Word item, const ListEntry& entry) {
  if (item.len > 0 && line[item.start] == kWildcard) return true;
  char folded[kTextMax];
  for (size_t i = 0; i < item.len; ++i) folded[i] = to_upper_ascii(line[item.start + i]);
  return contains_bytes(entry.text, entry.text_len, folded, item.len);
}

}  // namespace

bool reject_line_matches(const char* line, size_t len, const ListEntry& entry) {
  if (len == 0 || line[0] == kCommentMark) return false;
  RuleItems items;
  if (!split_rule_line(line, len, &items)) return false;
  return reject_item_matches(line, items.first, entry.field_a) &&
         reject_item_matches(line, items.second, entry.field_c) &&
         reject_item_matches(line, items.third, entry.field_b) &&
         reject_text_matches(line, items.text, entry);
}

RejectResult check_reject_list(const ListEntry& entry, size_t* line_number) {
  TextReader* reader = &g_reject_reader;
  // Read for every marking: knowing the size saves the read that finds the end.
  FileIdentity identity{};
  const FileHandle file = open_regular_for_reading(kRejectName, &identity);
  if (file.fd == kNoFile && last_open_failure() == OpenFailure::kOther) {
    return RejectResult::kReadFailed;  // it is there, but what it excepts is unknown
  }
  attach_text_reader_of_size(reader, file, identity.size);
  skip_byte_order_mark(reader);
  char line[kLineMax];
  size_t number = 0;
  bool found = false;
  while (!found) {
    const size_t len = read_text_line(reader, line);
    if (len == 0) break;
    ++number;
    if (is_overlong_piece(line, len)) {
      skip_rest_of_line(reader);
      continue;
    }
    found = reject_line_matches(line, len, entry);
  }
  const bool read_failed = reader->failed;
  close_text_reader(reader);
  if (read_failed) return RejectResult::kReadFailed;
  if (!found) return RejectResult::kNotFound;
  if (line_number != nullptr) *line_number = number;
  return RejectResult::kFound;
}

RejectListState reject_list_state() {
  const FileHandle file = open_regular_for_reading(kRejectName);
  if (file.fd != kNoFile) {
    close_file(file);
    return RejectListState::kPresent;
  }
  return last_open_failure() == OpenFailure::kOther ? RejectListState::kUnreadable
                                                    : RejectListState::kMissing;
}
