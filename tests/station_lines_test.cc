/*
 * Checks how read_station_lines cuts a file into lines. Each test writes exact bytes to
 * station.txt in a temporary directory, or uses a directory to force a failure, and opens it with
 * a TextReader. The reader passes each line to the tell callback, which copies it into a Told. The
 * tests then compare the collected lines, the returned success flag or the UTF-16 verdict with
 * what those bytes should give.
 */
#include "station/station_lines.h"

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Two settings of the loop: the rule file's and the reject list's (rules.h,
// reject_list.h), and its opposite in each, which looks past an overlong
// piece as the host's configuration is read (sysop_callsign.h).
constexpr StationFileFormat kRulesOrRejects{/*byte_order_mark=*/true, /*comments=*/true,
                                            /*look_past_overlong=*/false};
constexpr StationFileFormat kNoMarkNoComments{/*byte_order_mark=*/false, /*comments=*/false,
                                              /*look_past_overlong=*/true};

struct ToldLine {
  // Counts from 1 and includes comment lines that are not told: in "# one", "  # two", "#", "SALE"
  // the told lines are numbered 2 and 4.
  size_t number;
  // At most 80 characters, with a line end stored as a single "\n" and its CR dropped. So 79
  // characters and their "\n" fit whole, while a line of 80 is already overlong.
  std::string piece;
  bool overlong;
  // -1 unless the piece is overlong and the format looks past it; also -1 when the file ends right
  // after the piece.
  int next_character;
  bool operator==(const ToldLine& other) const {
    return number == other.number && piece == other.piece && overlong == other.overlong &&
           next_character == other.next_character;
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the fields when a
// comparison fails.
void PrintTo(const ToldLine& line, std::ostream* out) {
  *out << "{" << line.number << ", \"" << line.piece << "\", " << line.overlong << ", "
       << line.next_character << "}";
}

struct Told {
  std::vector<ToldLine> lines;
  size_t stop_after;  // lines told before the visitor stops the reading; 0: never
};

// Returning false stops the reading. The count is at least 1 once the line is pushed, so a
// stop_after of 0 never matches and the whole file is told.
bool tell(void* context, const StationLine& line) {
  Told* told = static_cast<Told*>(context);
  // Built from pointer and length, so a NUL inside the piece does not cut the copy short.
  told->lines.push_back(
      {line.number, std::string(line.piece, line.len), line.overlong, line.next_character});
  return told->lines.size() != told->stop_after;
}

// The lines the loop tells of in a file holding `bytes`.
std::vector<ToldLine> lines_of(const std::string& bytes, const StationFileFormat& format,
                               size_t stop_after = 0) {
  write_file("station.txt", bytes);
  // Static, so one reader object serves every call: the expected lines hold only if opening it
  // leaves nothing over from the file before.
  static TextReader reader;
  EXPECT_TRUE(open_text_reader(&reader, "station.txt"));
  Told told{{}, stop_after};
  EXPECT_TRUE(read_station_lines(&reader, format, {tell, &told}));
  close_text_reader(&reader);
  return told.lines;
}

const std::string kBom = "\xEF\xBB\xBF";
const std::string k80(80, 'x');

struct LinesCase {
  const char* guards;
  std::string bytes;
  StationFileFormat format;
  std::vector<ToldLine> told;
};

TEST_F(InTempDir, ReadStationLinesTellsEachLineAsItsFileIsRead) {
  const LinesCase cases[] = {
      {"a byte-order mark passed over where the file has one",
       kBom + "SALE\r\nWX",
       kRulesOrRejects,
       {{1, "SALE\n", false, -1}, {2, "WX", false, -1}}},
      {"and kept where it has none",
       kBom + "ax my QA1SYS\r\n",
       kNoMarkNoComments,
       {{1, kBom + "ax my QA1SYS\n", false, -1}}},
      {"only the first three bytes",
       kBom + kBom + "#\r\n",
       kRulesOrRejects,
       {{1, kBom + "#\n", false, -1}}},
      {"comments counted and not told",
       "# one\r\n  # two\r\n#\r\nSALE\r\n",
       kRulesOrRejects,
       {{2, "  # two\n", false, -1}, {4, "SALE\n", false, -1}}},
      {"a comment after the mark",
       kBom + "# c\r\nSALE\r\n",
       kRulesOrRejects,
       {{2, "SALE\n", false, -1}}},
      {"no comments where the format has none",
       "# c\r\nax my\r\n",
       kNoMarkNoComments,
       {{1, "# c\n", false, -1}, {2, "ax my\n", false, -1}}},
      {"an overlong comment is a comment, its rest never a line",
       "#" + k80 + "\r\nSALE\r\n",
       kRulesOrRejects,
       {{2, "SALE\n", false, -1}}},
      {"an overlong line: its first piece, its rest passed over, one line",
       k80 + "SALE\r\n\r\nWX\r\n",
       kRulesOrRejects,
       {{1, k80, true, -1}, {2, "\n", false, -1}, {3, "WX\n", false, -1}}},
      {"a line of 79 characters is whole",
       std::string(79, 'y') + "\r\n" + k80 + "\n",
       kRulesOrRejects,
       {{1, std::string(79, 'y') + "\n", false, -1}, {2, k80, true, -1}}},
      {"the character after an overlong piece, CRs passed over",
       k80 + "\r\rQ\r\n" + k80 + "\r\n" + k80 + " \r\n" + k80,
       kNoMarkNoComments,
       {{1, k80, true, 'Q'}, {2, k80, true, '\n'}, {3, k80, true, ' '}, {4, k80, true, -1}}},
      {"and only after an overlong piece",
       k80 + "Q\r\nax\r\n",
       kNoMarkNoComments,
       {{1, k80, true, 'Q'}, {2, "ax\n", false, -1}}},
      {"not looked at where the format says not",
       k80 + "Q\r\n",
       kRulesOrRejects,
       {{1, k80, true, -1}}},
      {"an empty file", "", kRulesOrRejects, {}},
      {"a mark alone", kBom, kRulesOrRejects, {}},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.guards);
    EXPECT_EQ(c.told, lines_of(c.bytes, c.format));
  }
}

TEST_F(InTempDir, ReadStationLinesTellsAFileThatReadsAsUtf16) {
  struct TextCase {
    const char* guards;
    std::string bytes;
    bool utf16;
  };
  // The explicit lengths keep the NULs, at which a plain literal would end. Length 7 also drops
  // the final line feed, so that file ends in "WX\r". One line without a NUL is enough to make the
  // answer false.
  const TextCase cases[] = {
      {"UTF-16's mark, little end first, on plain lines", "\xFF\xFESALE\r\nWX\r\n", true},
      {"its mark, big end first", "\xFE\xFFSALE\r\n", true},
      {"a NUL in every line, comments too", std::string("#\0\r\nS\0\r\n\0", 8), true},
      {"a NUL in some lines only", std::string("S\0\r\nWX\r\n", 7), false},
      {"a NUL past the first piece", k80 + std::string("\0\r\n", 3), false},
      {"UTF-8's mark", kBom + "SALE\r\n", false},
      {"the mark after the first line", "SALE\r\n\xFF\xFE\r\n", false},
      {"an empty file", "", false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.guards);
    write_file("station.txt", c.bytes);
    static TextReader reader;
    ASSERT_TRUE(open_text_reader(&reader, "station.txt"));
    Told told{{}, 0};
    StationFileText text{};
    EXPECT_TRUE(read_station_lines(&reader, kRulesOrRejects, {tell, &told}, &text));
    close_text_reader(&reader);
    // Judged after the reader is closed, from what the reading left in text alone.
    EXPECT_EQ(c.utf16, reads_as_utf16(text));
  }
}

TEST_F(InTempDir, ReadStationLinesStopsWhereTheVisitorSays) {
  // The host's configuration is read up to its first "ax my" line.
  const std::vector<ToldLine> told = lines_of("one\r\ntwo\r\nthree\r\n", kNoMarkNoComments, 2);
  // The third line is never told, yet lines_of still expects true from the read: a stop asked for
  // by the visitor is not a failure.
  EXPECT_EQ((std::vector<ToldLine>{{1, "one\n", false, -1}, {2, "two\n", false, -1}}), told);
}

TEST_F(InTempDir, ReadStationLinesTellsAFailedRead) {
  SKIP_ON_WINDOWS("a directory does not open as a file there, to fail a read");
  ASSERT_EQ(0, make_directory("sub"));
  static TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "sub"));  // a directory opens but cannot be read
  Told told{{}, 0};
  // A failed read must return false, or it would look just like an empty file, which also tells no
  // lines.
  EXPECT_FALSE(read_station_lines(&reader, kRulesOrRejects, {tell, &told}));
  EXPECT_TRUE(told.lines.empty());
  close_text_reader(&reader);
}

}  // namespace
