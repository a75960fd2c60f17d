#include "text/text_stream.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "test_support.h"

namespace {

class TextReaderTest : public InTempDir {
 protected:
  // Every piece the reader gives for a file holding `bytes`, each read
  // asking for at most `block` bytes when it is given.
  std::vector<std::string> pieces_of(const std::string& bytes, size_t block = 0) {
    write_file("in.txt", bytes);
    TextReader reader;
    EXPECT_TRUE(open_text_reader(&reader, "in.txt"));
    if (block > 0) read_in_small_blocks(&reader, block);
    skip_byte_order_mark(&reader);
    std::vector<std::string> pieces;
    char line[kLineMax];
    while (const size_t len = read_text_line(&reader, line)) pieces.emplace_back(line, len);
    EXPECT_FALSE(reader.failed);
    close_text_reader(&reader);
    return pieces;
  }
};

TEST_F(TextReaderTest, SplitsEveryLineLengthIntoBoundedPiecesThatJoinBack) {
  for (size_t len = 0; len <= 2 * kLineMax + 1; ++len) {
    const std::string xs(len, 'x');
    const std::vector<std::string> pieces = pieces_of(xs + "\r\n");
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), kLineMax) << len;
      EXPECT_EQ(i + 1 == pieces.size(), ends_line(pieces[i].data(), pieces[i].size())) << len;
      joined += pieces[i];
    }
    EXPECT_EQ(xs + "\n", joined) << len;
  }
}

TEST_F(TextReaderTest, GivesALineOfEightyCharactersAsThatLineAndThenItsBareLineEnd) {
  const std::vector<std::string> pieces =
      pieces_of(std::string(79, 'a') + "\n" + std::string(80, 'b') + "\n");
  ASSERT_EQ(3u, pieces.size());
  EXPECT_EQ(std::string(79, 'a') + "\n", pieces[0]);
  EXPECT_EQ(std::string(80, 'b'), pieces[1]);
  EXPECT_TRUE(is_overlong_piece(pieces[1].data(), pieces[1].size()));
  EXPECT_EQ("\n", pieces[2]);
}

TEST_F(TextReaderTest, DropsEveryCarriageReturnWhereverItStands) {
  EXPECT_EQ((std::vector<std::string>{"ab\n", "cd\n", "e"}), pieces_of("\ra\rb\r\r\ncd\ne\r"));
}

TEST_F(TextReaderTest, EndsTheFileAtTheFirstCtrlZEvenMidLine) {
  EXPECT_EQ((std::vector<std::string>{"one\n", "tw"}), pieces_of("one\ntw\x1ao\nthree\n\x1a"));
  EXPECT_TRUE(pieces_of("\x1a"
                        "after\n")
                  .empty());
}

TEST_F(TextReaderTest, KeepsNulAndHighBytesAsOrdinaryCharacters) {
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
  skip_byte_order_mark(&reader);  // the first read: the mark, and nothing after it yet
  ASSERT_EQ(12, write(ends[1], "SALE * * *\r\n", 12));
  close(ends[1]);
  char line[kLineMax];
  ASSERT_EQ(11u, read_text_line(&reader, line));
  EXPECT_EQ("SALE * * *\n", std::string(line, 11));
  EXPECT_EQ(0u, read_text_line(&reader, line));
  EXPECT_FALSE(reader.failed);
  close_text_reader(&reader);
#endif
}

// Small blocks read the same pieces as whole buffers: lines across the
// blocks' edges, a CR at an edge and lone, a byte-order mark, a long line,
// a Ctrl-Z in a later block, no final line end.
TEST_F(TextReaderTest, ReadsTheSamePiecesInSmallBlocks) {
  std::string lines = "\xef\xbb\xbf";
  for (size_t len = 0; len < 3 * kLineMax; len += 7) lines += std::string(len, 'a') + "\r\n";
  lines += std::string(kLineMax - 1, 'b') + "\r" + "\r\nlone\rcr\nlf only\n";
  lines += std::string(300, 'c') + "\r\nlast";
  const std::vector<std::string> texts = {lines, lines + "\x1a after", lines + "\r\n"};
  for (const std::string& text : texts) {
    const std::vector<std::string> whole = pieces_of(text);
    ASSERT_EQ(std::string(kLineMax - 1, 'b') + "\n", whole[whole.size() - 8]);
    for (const size_t block : {size_t{1}, kLineMax, kLineMax + 1, size_t{97}, size_t{4096}}) {
      EXPECT_EQ(whole, pieces_of(text, block)) << block << " " << text.size();
    }
  }
}

// A reader of small blocks asks for no more than that at a time, and sums
// every byte of the file as a whole one does.
TEST_F(TextReaderTest, ReadsNoMoreThanASmallBlockAtATime) {
  const std::string text = std::string(1000, 'x') + "\r\n" + std::string(500, 'y');
  write_file("in.txt", text);
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  read_in_small_blocks(&reader, 100);
  char line[kLineMax];
  ASSERT_EQ(kLineMax, read_text_line(&reader, line));
  EXPECT_EQ(100u, reader.block_end);  // one read, of one block
  while (read_text_line(&reader, line) > 0) {
  }
  ByteSum whole;
  start_sum(&whole);
  add_to_sum(&whole, text.data(), text.size());
  EXPECT_EQ(sum_value(whole), text_reader_sum(&reader));
  close_text_reader(&reader);
}

TEST_F(TextReaderTest, TellsWhetherItsPiecesAreTheFilesOwnBytes) {
  // Read in pieces and written back with CR LF line ends, a text comes out
  // as the file holds it only where every line end is CR LF and no other CR
  // stands in it, up to a Ctrl-Z. A piece read across two blocks counts as
  // mended: it is not told apart.
  struct Case {
    const char* text;
    size_t block;  // 0: the whole buffer
    bool as_in_file;
  };
  const Case cases[] = {
      {"one\r\ntwo\r\n", 0, true},
      {"one\r\nno line end", 0, true},
      {"", 0, true},
      {"one\r\n\x1a\n\rafter", 0, true},
      {"\r\n", 0, true},
      {"one\ntwo\r\n", 0, false},
      {"one\r\ntwo\n", 0, false},
      {"one\r\r\n", 0, false},
      {"o\rne\r\n", 0, false},
      {"o\rne\n", 0, false},
      {"one\r\nlast\r", 0, false},
      {"\r", 0, false},
      {"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
       "\r\n",
       0, true},
      {"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
       "\r\n",
       81, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file("in.txt", c.text);
    TextReader reader;
    ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
    if (c.block > 0) read_in_small_blocks(&reader, c.block);
    char line[kLineMax];
    while (read_text_line(&reader, line) > 0) {
    }
    EXPECT_EQ(c.as_in_file, pieces_as_in_file(reader));
    close_text_reader(&reader);
  }
}

TEST_F(TextReaderTest, SkipsTheRestOfALongLine) {
  write_file("in.txt", std::string(200, 'x') + "\r\nnext\n");
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  char line[kLineMax];
  EXPECT_EQ(kLineMax, read_text_line(&reader, line));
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
  EXPECT_TRUE(reader.failed);
  EXPECT_STREQ("Is a directory", reader.reason.words);
  close_text_reader(&reader);
}

TEST_F(TextReaderTest, FailsToOpenAMissingFile) {
  TextReader reader;
  EXPECT_FALSE(open_text_reader(&reader, "missing.txt"));
  char line[kLineMax];
  EXPECT_EQ(0u, read_text_line(&reader, line));
  close_text_reader(&reader);  // harmless
}

// The first unpaired place, the plain way: byte by byte.
size_t unpaired_the_plain_way(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool lone_lf = bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
    const bool lone_cr = bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n');
    if (lone_lf || lone_cr) return i;
  }
  return bytes.size();
}

TEST(FirstUnpaired, FindsTheFirstLoneCrOrLineFeedAtEveryPlace) {
  EXPECT_EQ(0u, first_unpaired("", 0));
  std::string lines;
  while (lines.size() < 300) lines += "ab cdefg\r\n";  // longer than a few blocks of the search
  EXPECT_EQ(lines.size(), first_unpaired(lines.data(), lines.size()));
  for (const char stray : {'\r', '\n'}) {
    for (size_t at = 0; at < lines.size(); ++at) {
      for (const size_t len : {at + 1, lines.size()}) {
        std::string bytes = lines.substr(0, len);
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
  head += std::string(head_size - head.size() - 2, 'p') + "\r\n";
  const std::string tail = "across the edge\r\nlast\r\n";
  write_file("in.txt", head + tail);
  TextReader reader;
  ASSERT_TRUE(open_text_reader(&reader, "in.txt"));
  char* lines = nullptr;
  EXPECT_EQ(0u, take_plain_lines(&reader, &lines));  // nothing read yet
  ASSERT_TRUE(read_more_text(&reader));
  EXPECT_FALSE(read_more_text(&reader));  // whole lines are there still
  ASSERT_EQ(head.size(), take_plain_lines(&reader, &lines));
  EXPECT_EQ(head, std::string(lines, head.size()));
  ASSERT_TRUE(read_more_text(&reader));   // behind "acros"
  EXPECT_FALSE(read_more_text(&reader));  // whole lines again
  ASSERT_EQ(tail.size(), take_plain_lines(&reader, &lines));
  EXPECT_EQ(tail, std::string(lines, tail.size()));
  EXPECT_FALSE(read_more_text(&reader));  // the end of the file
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
  EXPECT_EQ(0u, take_plain_line(&reader, &line));  // inside the long line
  EXPECT_EQ(0u, take_plain_lines(&reader, &line));
  skip_rest_of_line(&reader);
  ASSERT_EQ(4u, take_plain_lines(&reader, &line));  // up to the line feed without its CR
  EXPECT_EQ("ab\r\n", std::string(line, 4));
  EXPECT_EQ(2u, read_text_line(&reader, piece));  // "c\n", the general way
  ASSERT_EQ(4u, take_plain_lines(&reader, &line));
  EXPECT_EQ("de\r\n", std::string(line, 4));
  EXPECT_EQ(-1, peek_next_character(&reader));
  close_text_reader(&reader);
}

// The lone CRs of a text, the plain way: each run of CRs before the first
// Ctrl-Z that no line feed follows.
size_t lone_crs_the_plain_way(const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\x1a'));
  size_t lone = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || (text[i + 1] != '\r' && text[i + 1] != '\n'))) {
      ++lone;
    }
  }
  return lone;
}

// The ways a text is read to its end: in pieces only; passing over the rest
// of each overlong line, or looking past its piece first; and as the pass
// reads a list, plain lines where they stand and the others in pieces.
enum class Way { kPieces, kRestPassedOver, kLookedPast, kAsThePass };

// `block`: the most each read asks for (0: a whole buffer).
size_t lone_crs_read(const std::string& bytes, Way way, size_t block = 0) {
  write_file("in.txt", bytes);
  static TextReader reader;
  EXPECT_TRUE(open_text_reader(&reader, "in.txt"));
  if (block > 0) read_in_small_blocks(&reader, block);
  char piece[kLineMax];
  for (;;) {
    if (way == Way::kAsThePass) {
      char* lines = nullptr;
      do {
        take_plain_lines(&reader, &lines);
      } while (read_more_text(&reader));
    }
    const size_t len = read_text_line(&reader, piece);
    if (len == 0) break;
    if (!is_overlong_piece(piece, len) || way == Way::kPieces || way == Way::kAsThePass) continue;
    if (way == Way::kLookedPast) peek_next_character(&reader);
    skip_rest_of_line(&reader);
  }
  EXPECT_FALSE(reader.failed);
  const size_t lone = lone_carriage_returns(reader);
  close_text_reader(&reader);
  return lone;
}

struct LoneCrCase {
  const char* what;
  std::string bytes;
  size_t lone;
};

TEST_F(TextReaderTest, CountsTheLoneCarriageReturnsItDropsWhicheverWayItReads) {
  const std::string x90(90, 'x');
  // Lines that fill the first block to one byte before its end.
  std::string block;
  while (block.size() + 10 < kTextBufferSize - 1) block += "12345678\r\n";
  block += std::string(kTextBufferSize - 1 - block.size(), 'b');
  const std::string one_line(kTextBufferSize - 1, 'o');  // a line as long as the block, but one
  const LoneCrCase cases[] = {
      {"line ends CR LF", "ab\r\ncd\r\n", 0},
      {"a CR inside a line and one ending the text", "ab\rcd\r", 2},
      {"old Mac line ends", "ab\rcd\ref\r", 3},
      {"two CRs before a line feed", "ab\r\r\ncd\r\n", 0},
      {"a run of CRs counted once", "a\r\r\rb\n", 1},
      {"a text of one CR", "\r", 1},
      {"a CR before a Ctrl-Z ends the text", "ab\r\x1a\rx", 1},
      {"none counted after the Ctrl-Z", "ab\x1a\rx\r", 0},
      {"a CR in the rest of an overlong line", x90 + "\ry" + x90 + "\r\n", 1},
      {"CRs before an overlong line's end, and a CR ending the text", x90 + "\r\r\nab\r", 1},
      {"a CR right after an overlong line's piece", x90.substr(10) + "\rq\r\n", 1},
      {"CRs right after an overlong line's piece, before its end", x90.substr(10) + "\r\r\n", 0},
      {"a CR before a line feed, at the block's edge", block + "\r\nab\r\n", 0},
      {"a CR before a CR, at the block's edge", block + "\r\r\n", 0},
      {"a CR before a letter, at the block's edge", block + "\rc\r\n", 1},
      {"a CR before a Ctrl-Z, at the block's edge", block + "\r\x1a\r\r", 1},
      {"a CR ending the text, at the block's edge", block + "\r", 1},
      {"a CR before a line feed, at the edge of a long line", one_line + "\r\n", 0},
      {"a CR before a letter, at the edge of a long line", one_line + "\rc\n", 1},
      {"a CR ending a long line's text", one_line + "\r", 1},
  };
  for (const LoneCrCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.lone, lone_crs_the_plain_way(c.bytes));
    for (const Way way : {Way::kPieces, Way::kRestPassedOver, Way::kLookedPast, Way::kAsThePass}) {
      EXPECT_EQ(c.lone, lone_crs_read(c.bytes, way)) << "way " << int(way);
    }
  }
}

TEST_F(TextReaderTest, CountsALoneCarriageReturnAtEveryPlaceOfASmallBlock) {
  // Read in blocks of one piece, a CR stands before each place of a block's
  // edge, and whatever follows it in the next block judges it.
  const std::string followers[] = {"\n", "\r\n", "y\n", "\x1a", ""};
  for (size_t before = kLineMax - 10; before <= kLineMax + 10; ++before) {
    for (const std::string& follower : followers) {
      const std::string bytes = "ab\r\n" + std::string(before, 'x') + "\r" + follower + "cd\r\n";
      SCOPED_TRACE(before);
      SCOPED_TRACE(follower);
      const size_t lone = lone_crs_the_plain_way(bytes);
      EXPECT_EQ(follower == "y\n" || follower == "\x1a" || follower.empty() ? 1u : 0u, lone);
      for (const Way way :
           {Way::kPieces, Way::kRestPassedOver, Way::kLookedPast, Way::kAsThePass}) {
        EXPECT_EQ(lone, lone_crs_read(bytes, way, kLineMax)) << "way " << int(way);
      }
    }
  }
}

TEST_F(InTempDir, TextWriterWritesLineEndsAsCrLfAndEveryOtherByteAsItIs) {
  TextWriter writer;
  attach_text_writer(&writer, create_for_writing("out.txt"));
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::string("ab\0\xff\n", 5);  // crosses the buffer
  write_text(&writer, big.data(), big.size());
  ASSERT_TRUE(finish_text_writer(&writer, true));
  EXPECT_EQ(dos(big), read_file("out.txt"));
}

TEST(TextWriter, ReportsAFullDisk) {
  SKIP_ON_WINDOWS("no /dev/full");
  TextWriter writer;
#ifndef _WIN32
  attach_text_writer(&writer, FileHandle{open("/dev/full", O_WRONLY | O_CLOEXEC)});
#endif
  ASSERT_NE(kNoFile, writer.file.fd);
  write_text(&writer, "line\n", 5);
  EXPECT_FALSE(finish_text_writer(&writer, false));
}

}  // namespace
