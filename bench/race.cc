// Times msgpick against cp on one station, the two run alternately so that
// the machine's noise falls on both alike, and prints one line:
//
//   MSGPICK_MEDIAN_NS CP_MEDIAN_NS RATIO_MEDIAN PEAK_KB
//
// RATIO_MEDIAN is the median of each round's ratio (msgpick over the cp of
// the same round); PEAK_KB the median of msgpick's maximum resident sizes.
// Before each msgpick run the list is put back from master.lst and the
// previous backup removed, and the race waits past a tick of the file
// system's clock, as a station's list stands still before its run (msgpick
// reads a list again whose times may hide a write in the same tick); before
// each cp run its target is removed, and the race waits as long, so that
// both start from a machine that has stood idle alike (a processor coming
// back from 20 ms of rest is slower for the first milliseconds, which is
// most of a short run). Neither preparation is timed.
//
//   race DIR MSGPICK ROUNDS
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Longer than the coarsest kernel clock's tick (10 ms at HZ=100).
constexpr useconds_t kPastTheTickUs = 20000;

struct Outcome {
  double seconds;
  long peak_kb;
};

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs a program with its output thrown away; exits the race if it fails.
Outcome run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const double start = now_seconds();
  const pid_t child = fork();
  if (child == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double seconds = now_seconds() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "race: %s failed\n", command[0].c_str());
    std::exit(1);
  }
  return Outcome{seconds, usage.ru_maxrss};
}

bool copy_file(const char* from, const char* to) {
  FILE* in = std::fopen(from, "rb");
  FILE* out = in != nullptr ? std::fopen(to, "wb") : nullptr;
  bool ok = out != nullptr;
  static char buffer[1 << 16];
  while (ok) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, in);
    if (got == 0) break;
    ok = std::fwrite(buffer, 1, got, out) == got;
  }
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  if (in != nullptr) std::fclose(in);
  return ok;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: race DIR MSGPICK ROUNDS\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::vector<std::string> msgpick = {argv[2], "msgpick.rul", "messages.lst"};
  const std::vector<std::string> cp = {"/bin/cp", "master.lst", "copy.lst"};
  const int rounds = std::atoi(argv[3]);
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  std::vector<long> peaks;
  for (int round = -2; round < rounds; ++round) {  // two rounds to warm the caches
    double ours_now = 0;
    double theirs_now = 0;
    long peak = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {  // who goes first changes every round
        if (!copy_file("master.lst", "messages.lst")) return 1;
        unlink("msgpick.ba0");
        usleep(kPastTheTickUs);
        const Outcome outcome = run(msgpick);
        ours_now = outcome.seconds;
        peak = outcome.peak_kb;
      } else {
        unlink("copy.lst");
        usleep(kPastTheTickUs);
        theirs_now = run(cp).seconds;
      }
    }
    if (round < 0) continue;
    ours.push_back(ours_now);
    theirs.push_back(theirs_now);
    ratios.push_back(ours_now / theirs_now);
    peaks.push_back(peak);
  }
  std::printf("%.0f %.0f %.3f %ld\n", median(ours) * 1e9, median(theirs) * 1e9, median(ratios),
              median(peaks));
  return 0;
}
