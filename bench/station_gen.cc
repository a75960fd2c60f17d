/*
 * Builds the rule file, the reject list and the message list as strings, with all chance drawn
 * from one seeded generator. The rules come first, because the number of selecting rules that fit
 * decides which rows of kDoomed the list lines may use. Each list line then takes one roll that
 * settles its kind, and further draws fill its columns. An added or moved draw changes every line
 * after it.
 */
#include "station_gen.h"

#include <cstdio>
#include <random>
#include <utility>

namespace {

// No rule may select a line built from these words. ALL, QA1AA and QX0BBS do meet in one line, as
// do QE5EE and QX2BBS, so there the subject alone keeps the rule from matching.
const char* const kQuietTo[] = {"ALL",   "KEPS",  "NEWS",  "AMSAT", "RSGB", "QA1AA",
                                "QB2BB", "QC3CC", "QD4DD", "QE5EE", "HELP", "CLUB"};
const char* const kRoutes[] = {"QX0BBS", "QX1BBS", "QX2BBS", "QX9BBS", "", "QX5BBS"};
const char* const kFrom[] = {"QA1AA", "QB2BB", "QC3CC", "QD4DD", "QE5EE",
                             "QF6FF", "QG7GG", "QH8HH", "QJ9JJ", "QK1KK"};
// Must not contain "never", "dx cluster" or "no such subject", which rules look for. Two of these
// subjects take a line past 80 characters: the longest has 61 and follows 47 characters of
// columns, 108 in all.
const char* const kSubjects[] = {"Club net tonight on 145.500",
                                 "Weather report for the county",
                                 "Re: antenna question",
                                 "Orbital elements, week 51",
                                 "Link test results",
                                 "Meeting minutes",
                                 "New repeater on the hill is now on air, all welcome to try it",
                                 "Help",
                                 "Contest results, 2m and 70cm sections, full listing inside",
                                 "QSL via bureau"};

// Lines a rule selects: a TO value, a FROM, a route and a subject that the
// generated selecting rules below name.
struct Doomed {
  const char* to;
  const char* from;
  const char* route;
  const char* subject;
};
// Row k is selected by selecting[k] below, so both tables must keep the same order. WANTED from
// QC3CC, for example, passes "WANT* QC* * *".
const Doomed kDoomed[] = {
    {"SALE", "QB2BB", "QX0BBS", "For sale: 2m handheld, boxed"},
    {"WANTED", "QC3CC", "QX1BBS", "Wanted: old valve receiver"},
    {"WX", "QD4DD", "QX9BBS", "Storm warning, coastal areas"},
    {"DXNEWS", "QE5EE", "QX2BBS", "DX cluster spot 14.025"},
};

template <size_t N>
const char* pick(std::mt19937& random, const char* const (&words)[N]) {
  return words[random() % N];
}

// The widths are minimums and cut nothing off: a word of more than six characters would push the
// later columns to the right.
std::string list_line(std::mt19937& random, unsigned number, char first, const char* to,
                      const char* route, const char* from, const char* subject) {
  static const char kTypes[] = "BBBBPPT";
  char line[256];
  std::snprintf(line, sizeof line, "%c%5u %c%c %6u   %-6s %-6s %-6s %02u%02u97 %s\r\n", first,
                number, kTypes[random() % 7], "NNNY"[random() % 4], 100 + unsigned(random() % 9000),
                to, route, from, 1 + unsigned(random() % 28), 1 + unsigned(random() % 12), subject);
  return line;
}

}  // namespace

GeneratedStation generate_station(unsigned long lines, unsigned rule_count, double mark_percent,
                                  unsigned reject_lines, unsigned seed) {
  std::mt19937 random(seed);
  const double mark_share = mark_percent / 100.0;
  // The selecting rules are spread through the table among the others,
  // so that a selected line still tries a good part of it.
  std::string rule_file = "# generated rules\r\n";
  const char* const selecting[] = {"SALE * * *", "WANT* QC* * *", "WX * QX9BBS storm",
                                   "* QE5EE QX2* dx cluster"};
  for (unsigned i = 0; i < rule_count; ++i) {
    char rule[96];
    // Hits i = 36, 73, 110 and 147, which take selecting[0] to selecting[3]; a table of 150 rules
    // has 146 others.
    if (i % 37 == 36 && i / 37 < 4) {
      std::snprintf(rule, sizeof rule, "%s", selecting[i / 37]);
    } else {
      switch (i % 5) {  // patterns that no generated line passes, of every kind
        case 0:
          std::snprintf(rule, sizeof rule, "ZZ%04u * * *", i);
          break;
        case 1:
          std::snprintf(rule, sizeof rule, "* QZ%03u * *", i);
          break;
        case 2:
          std::snprintf(rule, sizeof rule, "Y%u* * QY* *", i);
          break;
        case 3:
          // The first three items are open, so this kind always comes down to the subject.
          std::snprintf(rule, sizeof rule, "* * * no such subject %u", i);
          break;
        default:
          std::snprintf(rule, sizeof rule, "ALL QA1AA QX0BBS never %u", i);
          break;
      }
    }
    rule_file += std::string(rule) + "\r\n";
  }
  // Must agree with the loop above: 36 rules hold no selecting rule, 100 hold two, and 148 or more
  // hold four.
  const unsigned selecting_rules = rule_count >= 37 * 4 ? 4 : rule_count / 37;

  std::string reject_file = "# generated exceptions\r\n";
  // The header counts as one line, so 50 gives QZ000 to QZ048. Adding on the left keeps a count of
  // 0 from wrapping round.
  for (unsigned i = 0; i + 1 < reject_lines; ++i) {
    char reject[64];
    std::snprintf(reject, sizeof reject, "SALE QZ%03u * *", i);
    reject_file += std::string(reject) + "\r\n";
  }

  std::string list;
  unsigned long selected = 0;
  for (unsigned long n = 0; n < lines; ++n) {
    const unsigned number = unsigned(1000 + n % 99000);  // five columns wide
    const unsigned roll = unsigned(random() % 1000);
    // Works in tenths of a percent: 50 percent gives rolls 0 to 499. Without a selecting rule the
    // line becomes an ordinary one, which also avoids a remainder by zero below.
    if (selecting_rules > 0 && roll < unsigned(mark_share * 1000)) {
      const Doomed& d = kDoomed[random() % selecting_rules];
      list += list_line(random, number, ' ', d.to, d.route, d.from, d.subject);
      ++selected;
    } else if (roll % 10 == 7) {
      // substr applies to the finished line before "R" is put in front, so the letter replaces the
      // first character and the columns stay in place.
      list += "R" + list_line(random, number, ' ', pick(random, kQuietTo), pick(random, kRoutes),
                              pick(random, kFrom), "Re: reply already read")
                        .substr(1);
    } else {
      // One roll in fifty (3, 53, 103 and so on) makes a line that already bears the mark; none of
      // these ends in 7, so the branch above takes none of them.
      const char first = roll % 50 == 3 ? '*' : ' ';
      list += list_line(random, number, first, pick(random, kQuietTo), pick(random, kRoutes),
                        pick(random, kFrom), pick(random, kSubjects));
    }
  }

  GeneratedStation station;
  station.list = std::move(list);
  station.rules = std::move(rule_file);
  station.reject = reject_lines > 0 ? std::move(reject_file) : std::string();
  station.selected = selected;
  return station;
}
