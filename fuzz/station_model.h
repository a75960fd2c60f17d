// A plain, independent model of how msgpick reads its files and decides a
// line, written with std::string for clarity rather than speed. The fuzz
// targets compare msgpick's own code against it.
#ifndef MSGPICK_FUZZ_STATION_MODEL_H_
#define MSGPICK_FUZZ_STATION_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model {

// A DOS text as msgpick sees it: every CR dropped, cut at the first Ctrl-Z.
std::string dos_text(const std::string& raw);

struct TextLine {
  std::string content;  // without its line end
  bool has_end;         // ended by a line feed
};
// The lines of a text already passed through dos_text.
std::vector<TextLine> split_lines(const std::string& text);

// The first piece msgpick reads of a line: at most 80 characters, its line
// end included when it fits.
std::string first_piece(const TextLine& line);

// Whether msgpick takes a rule file or reject list for UTF-16: its first
// line begins with FF FE or FE FF, or the first piece of every line (there
// is one at least) holds a NUL byte.
bool reads_as_utf16(const std::string& raw);

struct Items {
  std::string first, second, third, text;
};
// Splits a line's content into three words and the rest; false when a word
// is longer than 6 characters or the rest longer than 40.
bool split_items(const std::string& content, Items* items);

enum class Refusal { kNone, kLineTooLong, kItemTooLong, kTableFull };
struct ModelRule {
  Items items;
  size_t line_number;
};
struct ModelRules {
  std::vector<ModelRule> rules;
  std::vector<std::pair<size_t, Refusal>> refused;  // line number, reason
};
// The rules of a rule file; none for one that reads_as_utf16 (its lines
// refused are told all the same).
ModelRules load(const std::string& rule_file_raw);

struct ModelEntry {
  std::string to, at_bbs, from, text;  // text upper-cased
};
ModelEntry entry_of(const std::string& piece);
bool eligible(const std::string& piece);

bool rule_selects(const Items& rule, const ModelEntry& entry);
// The line number (from 1) of the first reject line that excepts the entry, 0 if none.
size_t rejected_by(const std::string& reject_file_raw, const ModelEntry& entry);

// The reject list's lines that are no comment, as its reading tells of them:
// each one's number, and kNone for a line it uses or why it refuses one.
std::vector<std::pair<size_t, Refusal>> reject_lines(const std::string& reject_file_raw);

// The lone CRs of a text: each run of CRs before the first Ctrl-Z that no
// line feed follows.
size_t lone_carriage_returns(const std::string& raw);

// The whole copy msgpick writes of a list, CR LF line ends included.
std::string filtered(const ModelRules& rules, const std::string& reject_file_raw,
                     const std::string& list_raw);

}  // namespace model

// Splits a fuzz input at each "\n%%\n" into at most `count` parts; missing
// parts are empty.
std::vector<std::string> split_station(const uint8_t* data, size_t size, size_t count);

// Makes and enters a private scratch directory, once per process.
void enter_scratch_directory();
void write_whole_file(const char* path, const std::string& bytes);
std::string read_whole_file(const char* path);

#endif  // MSGPICK_FUZZ_STATION_MODEL_H_
