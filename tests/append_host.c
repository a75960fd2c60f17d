/* A host beside msgpick, as a C program writes its list: every 1 to 5 ms it
 * opens the list by name, appends one message line and closes it again
 * (fopen "ab", fprintf, fclose), until the given seconds are over. Every
 * other line is one the tests' rule marks. The lines end in CR LF, or with
 * "lf" in a line feed alone. It prints how many lines it appended.
 *
 *   msgpick_append_host LIST SECONDS [lf] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* list = argv[1];
  const double seconds = atof(argv[2]);
  const char* line_end = argc > 3 && strcmp(argv[3], "lf") == 0 ? "\n" : "\r\n";
  const double stop = now_seconds() + seconds;
  unsigned long appended = 0;
  srand(20270103u);
  while (now_seconds() < stop) {
    FILE* file = fopen(list, "ab");
    if (file != NULL) {
      /* The host's fixed columns: TO at 19, @BBS at 26, FROM at 33, the subject at 47. */
      fprintf(file, "   101 BN    880   %-6s QX0BBS QB2BB  221297 host %lu%s",
              appended % 2 == 0 ? "SALE" : "ALL", appended, line_end);
      if (fclose(file) == 0) ++appended;
    }
    struct timespec pause = {0, (long)(1 + rand() % 5) * 1000000L};
    nanosleep(&pause, NULL);
  }
  printf("%lu\n", appended);
  return 0;
}
