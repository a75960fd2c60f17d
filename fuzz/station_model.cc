/*
 * Works out, with plain strings, which lines of a message list get marked. Raw bytes pass through
 * dos_text and split_lines first; load then turns rule lines into Items, entry_of cuts a list line
 * into fields, and filtered brings both together, asking rejected_by only about a line that some
 * rule has selected. The reject list is parsed afresh on each such call, so the model keeps no
 * state of its own. The helpers at the end split one input into parts and handle files;
 * enter_scratch_directory must run before files are written by relative path, or they land in the
 * caller's directory.
 */
#include "station_model.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace model {
namespace {

// Content of 79 characters and its line feed just fill a piece. Rule and reject lines whose
// content reaches 80 are refused, even a last line without a line feed.
constexpr size_t kPiece = 80;

bool white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only ASCII letters change, whatever the locale; bytes above 127 compare as they are.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

// Takes the next word at or after `*pos`, moving `*pos` past it.
std::string take_word(const std::string& s, size_t* pos) {
  size_t at = *pos;
  while (at < s.size() && white(s[at])) ++at;
  size_t end = at;
  while (end < s.size() && !white(s[end])) ++end;
  *pos = end;
  // With nothing but white space left, `at` equals s.size(), where substr gives an empty word
  // instead of throwing.
  return s.substr(at, end - at);
}

// The six columns are cut out before the word is looked for, so a longer word is cut short and a
// second word is dropped: "AB CD " gives "AB".
std::string field_at(const std::string& content, size_t column) {
  if (column >= content.size()) return "";
  size_t pos = 0;
  return take_word(content.substr(column, 6), &pos);
}

// A leading star takes any field, even an empty one. A later star makes the part before it a
// prefix: "G4*" has its star at 2, so it takes "G4" and "g4abc" but not "G". An empty pattern
// takes only an empty field.
bool short_selects(const std::string& pattern, const std::string& field) {
  if (!pattern.empty() && pattern[0] == '*') return true;
  if (upper(pattern) == upper(field)) return true;
  const size_t star = pattern.find('*', 1);
  if (star == std::string::npos || pattern.empty()) return false;
  return field.size() >= star && upper(field.substr(0, star)) == upper(pattern.substr(0, star));
}

// Unlike short_selects, this knows no prefixes: "G4*" matches only a field that reads "G4*".
bool short_rejects(const std::string& item, const std::string& field) {
  return (!item.empty() && item[0] == '*') || upper(item) == upper(field);
}

}  // namespace

std::string dos_text(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    if (c == 26) break;
    if (c != '\r') out += c;
  }
  return out;
}

std::vector<TextLine> split_lines(const std::string& text) {
  std::vector<TextLine> lines;
  size_t start = 0;
  // Text ending in a line feed yields no extra empty line, while an empty line in the middle is
  // kept: "a\n\nb" gives "a", "" and "b", the last with has_end false.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back({text.substr(start), false});
      break;
    }
    lines.push_back({text.substr(start, end - start), true});
    start = end + 1;
  }
  return lines;
}

std::string first_piece(const TextLine& line) {
  const std::string whole = line.content + (line.has_end ? "\n" : "");
  return whole.substr(0, kPiece);
}

bool split_items(const std::string& content, Items* items) {
  size_t pos = 0;
  items->first = take_word(content, &pos);
  items->second = take_word(content, &pos);
  items->third = take_word(content, &pos);
  items->text.clear();
  if (!items->third.empty()) {
    while (pos < content.size() && white(content[pos])) ++pos;
    // Blanks inside and at the end of the text stay, and count towards its 40 characters.
    items->text = content.substr(pos);
  }
  return items->first.size() <= 6 && items->second.size() <= 6 && items->third.size() <= 6 &&
         items->text.size() <= 40;
}

// A rule file or reject list loses a UTF-8 byte-order mark at its very start.
std::string without_byte_order_mark(const std::string& raw) {
  return raw.compare(0, 3, "\xEF\xBB\xBF") == 0 ? raw.substr(3) : raw;
}

bool reads_as_utf16(const std::string& raw) {
  const std::vector<TextLine> lines = split_lines(dos_text(without_byte_order_mark(raw)));
  if (lines.empty()) return false;
  const std::string first = first_piece(lines[0]);
  if (first.compare(0, 2, "\xFF\xFE") == 0 || first.compare(0, 2, "\xFE\xFF") == 0) return true;
  // One piece without a NUL settles it, so an empty line is enough to make the file plain text,
  // and a NUL beyond a line's first 80 characters does not count.
  for (const TextLine& line : lines) {
    if (first_piece(line).find('\0') == std::string::npos) return false;
  }
  return true;
}

ModelRules load(const std::string& rule_file_raw) {
  ModelRules result;
  size_t number = 0;
  for (const TextLine& line : split_lines(dos_text(without_byte_order_mark(rule_file_raw)))) {
    ++number;
    // Comments are passed over before any length test, so a long one is not refused, yet it still
    // counts in the numbering.
    if (!line.content.empty() && line.content[0] == '#') continue;
    Items items;
    // The full table is tested last: after 150 rules, an overlong line is still refused for its
    // length.
    if (line.content.size() >= kPiece) {
      result.refused.push_back({number, Refusal::kLineTooLong});
    } else if (!split_items(line.content, &items)) {
      result.refused.push_back({number, Refusal::kItemTooLong});
    } else if (result.rules.size() == 150) {
      result.refused.push_back({number, Refusal::kTableFull});
    } else {
      result.rules.push_back({items, number});
    }
  }
  if (reads_as_utf16(rule_file_raw)) result.rules.clear();
  return result;
}

ModelEntry entry_of(const std::string& piece) {
  const std::string content =
      (!piece.empty() && piece.back() == '\n') ? piece.substr(0, piece.size() - 1) : piece;
  ModelEntry entry;
  entry.to = field_at(content, 19);
  entry.at_bbs = field_at(content, 26);
  entry.from = field_at(content, 33);
  // A piece holds at most 80 characters, so the text is never longer than 33.
  entry.text = content.size() > 47 ? upper(content.substr(47)) : "";
  return entry;
}

// The line end counts here: 11 characters and a line feed are enough.
bool eligible(const std::string& piece) { return piece.size() >= 12 && piece[0] != 'R'; }

bool rule_selects(const Items& rule, const ModelEntry& entry) {
  // An empty text is found in every entry, so a rule of three words alone puts no condition on the
  // text. A star that is not first is an ordinary character.
  const bool text = (!rule.text.empty() && rule.text[0] == '*') ||
                    entry.text.find(upper(rule.text)) != std::string::npos;
  return short_selects(rule.first, entry.to) && short_selects(rule.second, entry.from) &&
         short_selects(rule.third, entry.at_bbs) && text;
}

size_t rejected_by(const std::string& reject_file_raw, const ModelEntry& entry) {
  size_t number = 0;
  for (const TextLine& line : split_lines(dos_text(without_byte_order_mark(reject_file_raw)))) {
    // Counted before any line is skipped, so the number returned agrees with those of
    // reject_lines.
    ++number;
    if (line.content.size() >= kPiece) continue;
    if (!line.content.empty() && line.content[0] == '#') continue;
    Items items;
    if (!split_items(line.content, &items)) continue;
    const bool text = (!items.text.empty() && items.text[0] == '*') ||
                      entry.text.find(upper(items.text)) != std::string::npos;
    if (short_rejects(items.first, entry.to) && short_rejects(items.second, entry.from) &&
        short_rejects(items.third, entry.at_bbs) && text) {
      return number;
    }
  }
  return 0;
}

std::vector<std::pair<size_t, Refusal>> reject_lines(const std::string& reject_file_raw) {
  std::vector<std::pair<size_t, Refusal>> lines;
  size_t number = 0;
  for (const TextLine& line : split_lines(dos_text(without_byte_order_mark(reject_file_raw)))) {
    ++number;
    if (!line.content.empty() && line.content[0] == '#') continue;
    Items items;
    if (line.content.size() >= kPiece) {
      lines.push_back({number, Refusal::kLineTooLong});
    } else if (!split_items(line.content, &items)) {
      lines.push_back({number, Refusal::kItemTooLong});
    } else {
      lines.push_back({number, Refusal::kNone});
    }
  }
  return lines;
}

size_t lone_carriage_returns(const std::string& raw) {
  const std::string text = raw.substr(0, raw.find('\x1a'));
  size_t lone = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') continue;
    // Only the last CR of a run can count: "A\r\r\rB" gives 1, "A\r\r\n" gives 0, and a CR that
    // ends the text counts.
    const bool followed = i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n');
    if (!followed) ++lone;
  }
  return lone;
}

std::string filtered(const ModelRules& rules, const std::string& reject_file_raw,
                     const std::string& list_raw) {
  std::string out;
  // A copy of the line, because the mark is written into it. No byte-order mark is taken off a
  // list, so one would shift the columns.
  for (TextLine line : split_lines(dos_text(list_raw))) {
    const std::string piece = first_piece(line);
    if (eligible(piece)) {
      const ModelEntry entry = entry_of(piece);
      bool selected = false;
      for (const ModelRule& rule : rules.rules)
        selected = selected || rule_selects(rule.items, entry);
      // An eligible piece has at least 11 characters of content, so content[0] exists.
      if (selected && rejected_by(reject_file_raw, entry) == 0) line.content[0] = '*';
    }
    out += line.content;
    if (line.has_end) out += "\r\n";
  }
  const size_t ctrl_z = list_raw.find('\x1a');
  if (ctrl_z != std::string::npos) out += list_raw.substr(ctrl_z);  // kept as it stands
  return out;
}

}  // namespace model

std::vector<std::string> split_station(const uint8_t* data, size_t size, size_t count) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  // The last part takes all that remains, further marks included. With a count of 3, "a\n%%\nb"
  // gives "a\n", "b" and "".
  while (parts.size() + 1 < count) {
    const size_t mark = all.find("\n%%\n", start);
    if (mark == std::string::npos) break;
    parts.push_back(all.substr(start, mark + 1 - start));  // the part keeps its last line end
    // The search resumes after the mark's own line feed, so a second "%%" line directly below it
    // is not seen as a mark.
    start = mark + 4;
  }
  parts.push_back(all.substr(start < all.size() ? start : all.size()));
  parts.resize(count);
  return parts;
}

namespace {

std::string g_scratch;

// Leaves nothing behind.
void remove_scratch_directory() {
  std::error_code ignored;
  // The process steps out first, since some systems refuse to remove a current directory. Errors
  // are swallowed because an exception leaving an exit handler would terminate the process.
  std::filesystem::current_path(std::filesystem::temp_directory_path(ignored), ignored);
  std::filesystem::remove_all(g_scratch, ignored);
}

}  // namespace

void enter_scratch_directory() {
  static bool entered = false;
  if (entered) return;
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && g_scratch.empty(); ++attempt) {
    const std::filesystem::path dir =
        base / ("msgpick-fuzz-" + std::to_string(random() % 1000000000));
    // create_directory returns false for a directory that already exists, so another process's
    // directory is not taken over; a new name is tried instead.
    if (std::filesystem::create_directory(dir, error)) g_scratch = dir.string();
  }
  if (g_scratch.empty()) {
    std::perror("scratch directory");
    std::abort();
  }
  std::filesystem::current_path(g_scratch);
  std::atexit(remove_scratch_directory);
  entered = true;
}

void write_whole_file(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out.good()) std::abort();
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
