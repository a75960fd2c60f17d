/*
 * Checks text handling at the level of single bytes: case folding, word splitting, a buffered
 * reader, a CR LF writer and the byte sum that both of them keep. Expected answers come from small
 * tables or from a plainer computation of the same thing, run over whole ranges of byte values,
 * lengths or cut places. The reader offers two ways through a file, bounded pieces with CRs
 * dropped and whole CR LF lines taken where they stand, and several tests switch between them on
 * one reader. A length of 0 can mean an end, a failure or a line the other way must read, so tests
 * look at the failed flag or the next character too.
 */
#include "text/text_ops.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;

TEST(ToUpperAscii, FoldsOnlyTheLettersAToZ) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // The range is tested on the int, since a char above 127 may be negative. The distance between
    // the cases is 32: 'a' is 97 and 'A' is 65.
    const char want = (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : c;
    EXPECT_EQ(want, to_upper_ascii(c)) << byte;
  }
}

TEST(IsWhiteSpace, IsExactlyTheSixAsciiSpaceCharacters) {
  for (int byte = 0; byte < 256; ++byte) {
    // Spelled out rather than taken from isspace, whose answer for high bytes depends on the
    // locale.
    const bool want =
        byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
    EXPECT_EQ(want, is_white_space(static_cast<char>(byte))) << byte;
  }
}

// Also used for ContainsBytes, where `a` is the text searched, `b` the bytes sought and `equal`
// means found.
struct EqualCase {
  std::string a;
  std::string b;
  bool equal;
};

TEST(EqualNocase, ComparesWholeTextsFoldingOnlyAsciiLetters) {
  // The s suffix keeps what follows a NUL; without it "A\0B" and "A\0C" would both shrink to "A".
  // The pairs "@" and "`", and 0xC4 and 0xE4, lie 32 apart just as the two cases of a letter do,
  // so folding by that bit alone would wrongly join them.
  const EqualCase cases[] = {
      {"", "", true},           {"sale", "SALE", true},    {"Ab9", "aB9", true},
      {"SALE", "SALES", false}, {"SALES", "SALE", false},  {"\xe4", "\xc4", false},
      {"A\0B"s, "a\0b"s, true}, {"A\0B"s, "A\0C"s, false}, {"@", "`", false},
  };
  for (const EqualCase& c : cases) {
    EXPECT_EQ(c.equal, equal_nocase(c.a.data(), c.a.size(), c.b.data(), c.b.size()))
        << c.a << " | " << c.b;
  }
}

struct PrefixCase {
  std::string a;
  std::string b;
  size_t n;
  bool equal;
};

// `n` may exceed both lengths, and then the texts must end at the same place. White space is
// matched one for one: neither a tab nor two spaces pass for a single space.
TEST(EqualPrefixNocase, ComparesTheFirstNCharacters) {
  const PrefixCase cases[] = {
      {"ax my QA1SYS", "AX MY", 5, true},
      {"AX MYCALL", "ax my", 5, true},
      {"ax", "AX", 5, true},      // both end together
      {"ax", "ax my", 5, false},  // the shorter one ends first
      {"ax my", "ax", 5, false},  // and so when it is the second
      {"ax  my", "ax my", 5, false},
      {"ax\tmy", "ax my", 5, false},
      {"\xe4x my", "\xc4x my", 5, false},  // bytes above 127 are never folded
      {"abc", "abd", 2, true},
      {"", "", 0, true},
  };
  for (const PrefixCase& c : cases) {
    EXPECT_EQ(c.equal, equal_prefix_nocase(c.a.data(), c.a.size(), c.b.data(), c.b.size(), c.n))
        << c.a << " | " << c.b << " | " << c.n;
  }
}

TEST(UpperCaseInPlace, ChangesOnlyLowerCaseLetters) {
  // The length of 10 is given so that the NUL and the x behind it belong to the text. The braces
  // stand just past 'z' in ASCII and catch a range that is too wide.
  std::string text("net-\xe4z{}\0x", 10);
  upper_case_in_place(text.data(), text.size());
  EXPECT_EQ(std::string("NET-\xe4Z{}\0X", 10), text);
}

TEST(ContainsBytes, FindsByteExactSubstrings) {
  // "AAB" in "AAAB" needs a search that steps back: the try at 0 fails on its third byte, and the
  // match begins at 1, inside what was already compared.
  const EqualCase cases[] = {
      {"NETWORK", "NET", true},
      {"NETWORK", "WORK", true},
      {"NETWORK", "", true},
      {"", "", true},
      {"", "A", false},
      {"NETWORK", "net", false},
      {"NETWOR", "NETWORK", false},
      {"A*B", "A*B", true},
      {"AXB", "A*B", false},
      {"AAAB", "AAB", true},
      {std::string("X\0Y", 3), std::string("\0Y", 2), true},
  };
  for (const EqualCase& c : cases) {
    EXPECT_EQ(c.equal, contains_bytes(c.a.data(), c.a.size(), c.b.data(), c.b.size()))
        << c.a << " | " << c.b;
  }
}

TEST(NextWord, SkipsLeadingWhiteSpaceAndStopsAtTheNext) {
  const std::string line = " \t\v\fSALE  G8\xe4\xff\n";
  const Word first = next_word(line.data(), line.size(), 0);
  EXPECT_EQ(4u, first.start);
  EXPECT_EQ(4u, first.len);
  // A word's end is the next starting place: 4 + 4 = 8, where two spaces are passed over and the
  // second word starts at 10.
  const Word second = next_word(line.data(), line.size(), first.start + first.len);
  EXPECT_EQ("G8\xe4\xff", line.substr(second.start, second.len));  // high bytes are word bytes
  // From 14 there is just the line feed, so no word is left and the length is 0.
  const Word none = next_word(line.data(), line.size(), second.start + second.len);
  EXPECT_EQ(0u, none.len);
}

class TextReaderTest : public InTempDir {
 protected:
  // Every piece the reader gives for a file holding `bytes`.
  std::vector<std::string> pieces_of(const std::string& bytes) {
    write_file("in.txt", bytes);
    TextReader reader;
    EXPECT_TRUE(open_text_reader(&reader, "in.txt"));
    std::vector<std::string> pieces;
    char line[kLineMax];
    while (const size_t len = read_text_line(&reader, line)) pieces.emplace_back(line, len);
    // The loop above ends on 0 for a failed read too; this check makes sure the pieces are the
    // whole file.
    EXPECT_FALSE(reader.failed);
    close_text_reader(&reader);
    return pieces;
  }
};

TEST_F(TextReaderTest, SplitsEveryLineLengthIntoBoundedPiecesThatJoinBack) {
  // The range puts the line end before, at and after the edge of both the first and the second
  // full piece.
  for (size_t len = 0; len <= 2 * kLineMax + 1; ++len) {
    const std::string xs(len, 'x');
    const std::vector<std::string> pieces = pieces_of(xs + "\r\n");
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), kLineMax) << len;
      // A line end may stand in the last piece and in no earlier one, or a caller would take one
      // line for two.
      EXPECT_EQ(i + 1 == pieces.size(), ends_line(pieces[i].data(), pieces[i].size())) << len;
      joined += pieces[i];
    }
    EXPECT_EQ(xs + "\n", joined) << len;
  }
}

TEST_F(TextReaderTest, GivesALineOfEightyCharactersAsThatLineAndThenItsBareLineEnd) {
  // 79 letters and a line feed fill a piece of 80 exactly. With 80 letters the line feed no longer
  // fits and comes as a piece of its own.
  const std::vector<std::string> pieces =
      pieces_of(std::string(79, 'a') + "\n" + std::string(80, 'b') + "\n");
  ASSERT_EQ(3u, pieces.size());
  EXPECT_EQ(std::string(79, 'a') + "\n", pieces[0]);
  EXPECT_EQ(std::string(80, 'b'), pieces[1]);
  EXPECT_TRUE(is_overlong_piece(pieces[1].data(), pieces[1].size()));
  EXPECT_EQ("\n", pieces[2]);
}

TEST_F(TextReaderTest, DropsEveryCarriageReturnWhereverItStands) {
  // The CR at the very end goes too, leaving "e" without a line end. The extra parentheses keep
  // the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"ab\n", "cd\n", "e"}), pieces_of("\ra\rb\r\r\ncd\ne\r"));
}

TEST_F(TextReaderTest, EndsTheFileAtTheFirstCtrlZEvenMidLine) {
  EXPECT_EQ((std::vector<std::string>{"one\n", "tw"}), pieces_of("one\ntw\x1ao\nthree\n\x1a"));
  // The literal is in two parts because "\x1a" directly before "after" would take the letters a
  // and f as further hex digits.
  EXPECT_TRUE(pieces_of("\x1a"
                        "after\n")
                  .empty());
}

TEST_F(TextReaderTest, KeepsNulAndHighBytesAsOrdinaryCharacters) {
  // Built with its length, as the literal alone would end at the NUL.
  const std::string line("a\0b\xff\x80\n", 6);
  EXPECT_EQ(std::vector<std::string>{line}, pieces_of(line));
}

TEST_F(TextReaderTest, PassesOverAByteOrderMarkThatArrivesAloneInTheFirstRead) {
  // As from a rule file through a pipe whose writer sent the mark first.
  SKIP_ON_WINDOWS("the reader takes no descriptor of a pipe there");
#ifndef _WIN32
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  ASSERT_EQ(3, write(ends[1], "\xEF\xBB\xBF", 3));
  TextReader reader;
  attach_text_reader(&reader, FileHandle{ends[0]});
  // The write end is still open and this same thread does the later write, so a reader that waited
  // for more than the three bytes would block here for good.
  skip_byte_order_mark(&reader);  // the first read: the mark, and nothing after it yet
  ASSERT_EQ(12, write(ends[1], "SALE * * *\r\n", 12));
  // Closing the write end gives the pipe an end; otherwise the read that expects 0 below would
  // wait.
  close(ends[1]);
  char line[kLineMax];
  // Twelve bytes were written, and the dropped CR leaves eleven.
  ASSERT_EQ(11u, read_text_line(&reader, line));
  EXPECT_EQ("SALE * * *\n", std::string(line, 11));
  EXPECT_EQ(0u, read_text_line(&reader, line));
  EXPECT_FALSE(reader.failed);
  close_text_reader(&reader);
#endif
}

TEST_F(TextReaderTest, SkipsTheRestOfALongLine) {
  write_file("in.txt", std::string(200, 'x') + "\r\nnext\n");
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  char line[kLineMax];
  EXPECT_EQ(kLineMax, read_text_line(&reader, line));
  // The first piece took 80 of the 200 characters; this passes the other 120 and the line end, so
  // the next read starts on "next".
  skip_rest_of_line(&reader);
  ASSERT_EQ(5u, read_text_line(&reader, line));
  EXPECT_EQ("next\n", std::string(line, 5));
  close_text_reader(&reader);
}

TEST_F(TextReaderTest, ReportsAFailedReadRatherThanAnEnd) {
  SKIP_ON_WINDOWS("a directory does not open as a file there, to fail a read");
  ASSERT_EQ(0, make_directory("sub"));
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "sub"));  // a directory opens but cannot be read
  char line[kLineMax];
  EXPECT_EQ(0u, read_text_line(&reader, line));
  // The length 0 looks the same as an end of file, so a caller that does not ask for this flag
  // would take a broken read for a complete text.
  EXPECT_TRUE(reader.failed);
  close_text_reader(&reader);
}

TEST_F(TextReaderTest, FailsToOpenAMissingFile) {
  TextReader reader;
  EXPECT_FALSE(open_text_reader(&reader, "missing.txt"));
  char line[kLineMax];
  // A reader that did not open gives no text, as an empty file would.
  EXPECT_EQ(0u, read_text_line(&reader, line));
  close_text_reader(&reader);  // harmless
}

// The first unpaired place, the plain way: byte by byte.
size_t unpaired_the_plain_way(const std::string& bytes) {
  // Serves as the reference for first_unpaired. In "ab\r\r\n" the answer is 2, since the first CR
  // is followed by another CR and not by a line feed.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool lone_lf = bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
    const bool lone_cr = bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n');
    if (lone_lf || lone_cr) return i;
  }
  // The length means that every CR and line feed is paired, or that there are none.
  return bytes.size();
}

TEST(FirstUnpaired, FindsTheFirstLoneCrOrLineFeedAtEveryPlace) {
  EXPECT_EQ(0u, first_unpaired("", 0));
  std::string lines;
  while (lines.size() < 300) lines += "ab cdefg\r\n";  // longer than a few blocks of the search
  EXPECT_EQ(lines.size(), first_unpaired(lines.data(), lines.size()));
  for (const char stray : {'\r', '\n'}) {
    for (size_t at = 0; at < lines.size(); ++at) {
      // With at + 1 the stray is the last byte, so the search must find it right at its end; with
      // the full length more text follows.
      for (const size_t len : {at + 1, lines.size()}) {
        std::string bytes = lines.substr(0, len);
        // The first fault need not be at `at`: a CR written over the line feed at 9 leaves the CR
        // at 8 unpaired, so the answer is 8. A CR written over a CR changes nothing. The plain
        // search settles such cases.
        bytes[at] = stray;
        ASSERT_EQ(unpaired_the_plain_way(bytes), first_unpaired(bytes.data(), bytes.size()))
            << "a stray " << int(stray) << " at " << at << " of " << len;
      }
    }
  }
}

struct PlainCase {
  const char* what;
  std::string bytes;
  std::vector<size_t> taken;  // what take_plain_line answers, call by call, up to its first 0
};

TEST_F(TextReaderTest, TakesOnlyWholePlainLinesWhereTheyStand) {
  const std::string x79(79, 'x');
  // Whole lines are not bound by the size of a piece: 80 x's with CR LF come as one line of 82,
  // and 158 with CR LF as 160. A table row stops at the first line that is not plain or not
  // complete, even if plain ones follow.
  const PlainCase cases[] = {
      {"lines ending in CR LF", "ab\r\ncd\r\n", {4, 4}},
      {"an empty line", "\r\nab\r\n", {2, 4}},
      {"a line feed without its CR", "ab\ncd\r\n", {}},
      {"a CR inside the line", "a\rb\r\n", {}},
      {"two CRs before the line feed", "ab\r\r\n", {}},
      {"a line the buffer does not hold whole", "ab\r\ncd", {4}},
      {"a line cut by a Ctrl-Z", "ab\r\ncd\x1a\r\n", {4}},
      {"lines longer than a piece", x79 + "x\r\n" + x79 + x79 + "\r\nab\r\n", {82, 160, 4}},
      {"NULs and high bytes", std::string("a\0\xff\r\n", 5), {5}},
  };
  for (const PlainCase& c : cases) {
    write_file("in.txt", c.bytes);
    TextReader reader;
    ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
    char* line = nullptr;
    EXPECT_EQ(0u, take_plain_line(&reader, &line)) << c.what << ": read before it is filled";
    skip_byte_order_mark(&reader);  // fills the buffer: there is no mark to pass over
    std::vector<size_t> taken;
    size_t at = 0;
    while (const size_t len = take_plain_line(&reader, &line)) {
      // Compared with the file's own bytes, because this way keeps the CR that read_text_line
      // drops.
      EXPECT_EQ(c.bytes.substr(at, len), std::string(line, len)) << c.what;
      at += len;
      taken.push_back(len);
    }
    EXPECT_EQ(c.taken, taken) << c.what;
    close_text_reader(&reader);
  }
}

TEST_F(TextReaderTest, ReadsOnBehindTheLineTheBufferEndsIn) {
  // Plain lines up to five bytes before the first block's end, then a line
  // across that end.
  const size_t head_size = kTextBufferSize - 5;
  std::string head;
  while (head.size() + 12 <= head_size) head += "12345678\r\n";
  // Fills the head to its exact size. The loop stops with 2 to 11 bytes to go, room for CR LF and
  // 0 to 9 letters, so the subtraction cannot go below zero.
  head += std::string(head_size - head.size() - 2, 'p') + "\r\n";
  const std::string tail = "across the edge\r\nlast\r\n";
  write_file("in.txt", head + tail);
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  char* lines = nullptr;
  EXPECT_EQ(0u, take_plain_lines(&reader, &lines));  // nothing read yet
  ASSERT_TRUE(read_more_text(&reader));
  EXPECT_FALSE(read_more_text(&reader));  // whole lines are there still
  // One call takes the whole run of plain lines and leaves the unfinished "acros" in the buffer.
  ASSERT_EQ(head.size(), take_plain_lines(&reader, &lines));
  EXPECT_EQ(head, std::string(lines, head.size()));
  // The new bytes must join the five kept ones, or the line across the edge would lose its start.
  ASSERT_TRUE(read_more_text(&reader));   // behind "acros"
  EXPECT_FALSE(read_more_text(&reader));  // whole lines again
  ASSERT_EQ(tail.size(), take_plain_lines(&reader, &lines));
  EXPECT_EQ(tail, std::string(lines, tail.size()));
  EXPECT_FALSE(read_more_text(&reader));  // the end of the file
  // read_more_text also answers false while whole lines are waiting, so this tells that the file
  // has really ended.
  EXPECT_EQ(-1, peek_next_character(&reader));
  EXPECT_FALSE(reader.failed);
  close_text_reader(&reader);
}

TEST_F(TextReaderTest, TakesPlainLinesOnlyWhereALineBegins) {
  write_file("in.txt", std::string(100, 'x') + "\r\nab\r\nc\nde\r\n");
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  char piece[kLineMax];
  char* line = nullptr;
  ASSERT_EQ(kLineMax, read_text_line(&reader, piece));
  // The 20 x's left and their CR LF look like a plain line of 22 bytes, but they are the tail of a
  // longer one. Taking them would make two lines of one.
  EXPECT_EQ(0u, take_plain_line(&reader, &line));  // inside the long line
  EXPECT_EQ(0u, take_plain_lines(&reader, &line));
  skip_rest_of_line(&reader);
  ASSERT_EQ(4u, take_plain_lines(&reader, &line));  // up to the line feed without its CR
  EXPECT_EQ("ab\r\n", std::string(line, 4));
  // The line feed without its CR stops the quick way; reading that one line the general way brings
  // the reader to a line start, where the quick way works again.
  EXPECT_EQ(2u, read_text_line(&reader, piece));  // "c\n", the general way
  ASSERT_EQ(4u, take_plain_lines(&reader, &line));
  EXPECT_EQ("de\r\n", std::string(line, 4));
  EXPECT_EQ(-1, peek_next_character(&reader));
  close_text_reader(&reader);
}

TEST_F(InTempDir, TextWriterWritesLineEndsAsCrLfAndEveryOtherByteAsItIs) {
  TextWriter writer;
  attach_text_writer(&writer, create_for_writing("out.txt"));
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::string("ab\0\xff\n", 5);  // crosses the buffer
  write_text(&writer, big.data(), big.size());
  ASSERT_TRUE(finish_text_writer(&writer, true));
  // The reference comes from dos: 100000 bytes go in and 120000 come out, one CR more for each of
  // the 20000 line feeds.
  EXPECT_EQ(dos(big), read_file("out.txt"));
}

TEST(TextWriter, ReportsAFullDisk) {
  SKIP_ON_WINDOWS("no /dev/full");
  TextWriter writer;
#ifndef _WIN32
  // This device opens normally and fails each write with "no space left", so no real disk has to
  // be filled.
  attach_text_writer(&writer, FileHandle{open("/dev/full", O_WRONLY | O_CLOEXEC)});
#endif
  ASSERT_NE(kNoFile, writer.file.fd);
  write_text(&writer, "line\n", 5);
  // Five bytes may still wait in a buffer after write_text, so the failure is asked for at the
  // finish.
  EXPECT_FALSE(finish_text_writer(&writer, false));
}

// Bytes of every value, in no order a cut could line up with.
std::string mixed_bytes(size_t len) {
  std::string bytes(len, '\0');
  // A fixed start gives the same bytes in each run, so a failure can be repeated.
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    // The high bits are used because the low bits of such a generator repeat after a short while.
    // The unsigned state wraps around at 32 bits by design.
    c = static_cast<char>(state >> 23);
  }
  return bytes;
}

// Sums `bytes` in pieces whose lengths are taken from the list in turn, starting over when it runs
// out. The list must hold at least one length above 0, or the loop would not end.
uint64_t sum_of(const std::string& bytes, const std::vector<size_t>& pieces) {
  ByteSum sum;
  start_sum(&sum);
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    // The last piece is cut to what is left. A length of 0 adds nothing and moves on to the next
    // length, which tests an empty addition.
    const size_t len = std::min(pieces[i % pieces.size()], bytes.size() - at);
    add_to_sum(&sum, bytes.data() + at, len);
    at += len;
  }
  return sum_value(sum);
}

// The braces make a list of one length, more than the whole text, so everything goes in as one
// piece. In this namespace it hides the function of the same name from test_support.h.
uint64_t sum_of(const std::string& bytes) { return sum_of(bytes, {bytes.size() + 1}); }

TEST(ByteSum, IsTheSameHoweverTheStreamIsCut) {
  const std::string bytes = mixed_bytes(2 * kTextBufferSize + 1000);
  const uint64_t whole = sum_of(bytes);
  const std::vector<std::vector<size_t>> cuts = {{1},
                                                 {7},
                                                 {63},
                                                 {64},
                                                 {65},
                                                 {0, 5, 64, 1, 130},
                                                 {4096},
                                                 {kTextBufferSize - 1},
                                                 {kTextBufferSize},
                                                 {kTextBufferSize + 1},
                                                 {3, 200, 61, 64 * 9}};
  for (const std::vector<size_t>& pieces : cuts) {
    EXPECT_EQ(whole, sum_of(bytes, pieces)) << pieces[0];
  }
  for (size_t first = 0; first <= 130; ++first) {  // two pieces, cut at every place of two blocks
    // At 0 an empty piece comes before the whole text; otherwise the second length is cut to the
    // rest.
    EXPECT_EQ(whole, sum_of(bytes, {first, bytes.size()})) << first;
  }
  // Any other stream sums otherwise: a byte changed at its start, in a full
  // block, or among the last ones that fill none; a byte more; two words swapped.
  for (const size_t at : {size_t{0}, size_t{1000}, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_NE(whole, sum_of(changed)) << at;
  }
  // A NUL is the hardest byte to notice: a sum that filled its last block with zeros and ignored
  // the length would not change.
  EXPECT_NE(whole, sum_of(bytes + '\0'));
  std::string swapped = bytes;
  // The first eight bytes trade places with the next eight. Merely adding up words would give the
  // same total, so this shows that order counts.
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(whole, sum_of(swapped));
}

TEST_F(InTempDir, TheReaderAndTheWriterSumEveryByteOfTheFile) {
  // Lines over two read buffers, then a Ctrl-Z and more than a buffer after
  // it; read in pieces and where the lines stand, and written back in
  // pieces, in runs straight through, and as text.
  std::string lines;
  while (lines.size() < 2 * kTextBufferSize + 100) lines += "0123456789 a line\r\n";
  // The Ctrl-Z stands right behind a complete line, so reading as text stops exactly at
  // lines.size().
  const std::string file = lines + "\x1a" + mixed_bytes(kTextBufferSize + 10);
  write_file("in.txt", file);
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  TextWriter writer;
  attach_text_writer(&writer, create_for_writing("out.txt"));
  char line[kLineMax];
  while (const size_t len = read_text_line(&reader, line)) write_text_piece(&writer, line, len);
  const std::string run = mixed_bytes(kTextBufferSize / 4 + 3);
  write_bytes_as_is(&writer, run.data(), run.size());
  write_text(&writer, "two\nlines\n", 10);
  // Goes on from where the text ended, with the Ctrl-Z itself, and changes nothing: CRs, line
  // feeds and further Ctrl-Zs pass as they are.
  copy_rest_as_is(&reader, &writer);
  EXPECT_FALSE(reader.failed);
  // The sum is that of the file's raw bytes, with the CRs that reading dropped. It can be compared
  // once copy_rest_as_is has taken the reader past the Ctrl-Z to the real end.
  EXPECT_EQ(sum_of(file), sum_value(reader.sum));
  close_text_reader(&reader);
  ASSERT_TRUE(finish_text_writer(&writer, false));
  const std::string written = read_file("out.txt");
  EXPECT_EQ(lines + run + "two\r\nlines\r\n" + file.substr(lines.size()), written);
  // The writer sums what goes out, so the CRs it adds are counted.
  EXPECT_EQ(sum_of(written), sum_value(writer.sum));
  // The plain lines where they stand, each block read behind the line it ends in.
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  attach_text_writer(&writer, create_for_writing("plain.txt"));
  char* plain = nullptr;
  while (read_more_text(&reader)) {
    // All whole lines must be taken in each round: read_more_text answers false while any are
    // left, and the loop would then end early.
    const size_t len = take_plain_lines(&reader, &plain);
    write_bytes_as_is(&writer, plain, len);
  }
  // The Ctrl-Z is next, so there is no more text, though the file goes on.
  EXPECT_EQ(0u, read_text_line(&reader, line));
  copy_rest_as_is(&reader, &writer);
  EXPECT_EQ(sum_of(file), sum_value(reader.sum));
  close_text_reader(&reader);
  ASSERT_TRUE(finish_text_writer(&writer, false));
  // No line was converted on this path, so the copy equals the file byte for byte, and both sums
  // equal that of the file.
  EXPECT_EQ(file, read_file("plain.txt"));
  EXPECT_EQ(sum_of(file), sum_value(writer.sum));
}

}  // namespace
