/*
 * Checks the ASCII text helpers against expected results: the two single-character functions over
 * all 256 byte values, the others with tables of cases or one fixed text. The cases are
 * std::string because the helpers take a pointer and a length, so a NUL byte counts as text like
 * any other. No test leaves state behind for another, so their order does not matter.
 */
#include "text/ascii.h"

#include <string>

#include "test_support.h"

namespace {

using namespace std::string_literals;

TEST(ToUpperAscii, FoldsOnlyTheLettersAToZ) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // Compared as an int, so bytes above 127 are not negative here: 122 ('z') gives 90 ('Z'),
    // while 123 ('{') stays.
    const char want = (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : c;
    EXPECT_EQ(want, to_upper_ascii(c)) << byte;
  }
}

TEST(IsWhiteSpace, IsExactlyTheSixAsciiSpaceCharacters) {
  for (int byte = 0; byte < 256; ++byte) {
    const bool want =
        byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
    EXPECT_EQ(want, is_white_space(static_cast<char>(byte))) << byte;
  }
}

// Also used for ContainsBytes, where `a` is searched for `b` and `equal` means found.
struct EqualCase {
  std::string a;
  std::string b;
  bool equal;
};

// "@" (0x40) and "`" (0x60) differ by 0x20, just as the two cases of a letter do, so folding by
// that bit alone would fail here.
TEST(EqualNocase, ComparesWholeTextsFoldingOnlyAsciiLetters) {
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
  // May exceed both lengths: two texts that end together before `n` still match.
  size_t n;
  bool equal;
};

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
  // The explicit 10 keeps the NUL and the x after it, which must still become X.
  std::string text("net-\xe4z{}\0x", 10);
  upper_case_in_place(text.data(), text.size());
  EXPECT_EQ(std::string("NET-\xe4Z{}\0X", 10), text);
}

// AAB in AAAB is found at 1, only after a partial match at 0 fails on its third byte.
TEST(ContainsBytes, FindsByteExactSubstrings) {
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
  const Word second = next_word(line.data(), line.size(), first.start + first.len);
  EXPECT_EQ("G8\xe4\xff", line.substr(second.start, second.len));  // high bytes are word bytes
  // Starts at 14, where only the line feed is left: length 0 means no more words.
  const Word none = next_word(line.data(), line.size(), second.start + second.len);
  EXPECT_EQ(0u, none.len);
}

}  // namespace
