// The copy: the list opened by its name, "msgpick.tmp" made and held, the
// pass run from one into the other, and what is left of msgpick.tmp when any
// of it fails. The same as whole runs: a list that is msgpick.tmp itself, a
// stale msgpick.tmp or a link in its place, and a list whose owner the copy
// cannot have.
#include "run/make_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rules/rules.h"
#include "run/replace_list.h"
#include "run/run_control.h"
#include "station/station.h"
#include "test_support.h"
#include "text/text_stream.h"

namespace {

class MakeCopy : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    write_file("rules.txt", "SALE * * *\n");
    ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.txt").result);
  }
  const std::string list_ = dos(list_line(' ', "SALE", "", "", "rig") + "\n");
};

TEST_F(MakeCopy, WritesTheMarkedCopyToTheTemporaryFile) {
  write_file("list.lst", list_);
  ASSERT_EQ(CopyResult::kDone, make_copy("list.lst").result);
  EXPECT_EQ("*" + list_.substr(1), read_file(kTempName));
  EXPECT_EQ(list_, read_file("list.lst"));
}

TEST_F(MakeCopy, RefusesAListThatIsMissingOrNotARegularFileBeforeCreatingAnything) {
  const CopyOutcome missing = make_copy("missing.lst");
  EXPECT_EQ(CopyResult::kCannotOpen, missing.result);
  EXPECT_STRNE("", missing.reason.words);
  ASSERT_EQ(0, make_directory("dir.lst"));
  EXPECT_EQ(CopyResult::kCannotOpen, make_copy("dir.lst").result);
#ifndef _WIN32
  ASSERT_EQ(0, mkfifo("pipe.lst", 0644));
  EXPECT_EQ(CopyResult::kCannotOpen, make_copy("pipe.lst").result);  // and does not wait on it
  EXPECT_EQ(CopyResult::kCannotOpen, make_copy("/dev/null").result);
#endif
  EXPECT_FALSE(path_exists(kTempName));
}

TEST_F(MakeCopy, NeverEmptiesAListThatIsTheTemporaryFileItself) {
  ASSERT_EQ(0, make_directory("sub"));
  std::vector<std::string> names = {kTempName, "./msgpick.tmp", dir_ + "/msgpick.tmp",
                                    "sub/../msgpick.tmp"};
  for (const std::string& name : names) {
    write_file(kTempName, list_);
    const CopyOutcome made = make_copy(name.c_str());
    EXPECT_EQ(CopyResult::kListIsTemp, made.result) << name;
    EXPECT_STREQ("", made.reason.words) << name;  // no call failed
    EXPECT_EQ(list_, read_file(kTempName)) << name;
  }
#ifndef _WIN32  // symbolic links need a privilege there
  // A link to it is a list named through a final link: never opened at all.
  ASSERT_EQ(0, make_symlink(kTempName, "link.lst"));
  EXPECT_EQ(CopyResult::kCannotOpen, make_copy("link.lst").result);
  EXPECT_EQ(list_, read_file(kTempName));
#endif
  // Its name in another case is that file where the file system ignores
  // case, and refused as it is on every file system: nothing is made.
  std::filesystem::remove(kTempName);
  for (const std::string name : {"MSGPICK.TMP", "Msgpick.Tmp", "sub/../msgpick.TMP"}) {
    write_file(name, list_);
    EXPECT_EQ(CopyResult::kListIsTemp, make_copy(name.c_str()).result) << name;
    EXPECT_EQ(list_, read_file(name)) << name;
    std::filesystem::remove(name);
    EXPECT_FALSE(path_exists(kTempName)) << name;
  }
}

TEST_F(MakeCopy, RemovesAStaleTemporaryFileThatIsASecondNameOfTheList) {
  // A second name of a file that is open stays taken until the file is
  // closed, and msgpick never leaves one there (its rename is a move).
  SKIP_ON_WINDOWS("the second name of an open file cannot be reused");
  write_file("list.lst", list_);
  ASSERT_EQ(0, make_hard_link("list.lst", kTempName));  // left by an interrupted replacement
  ASSERT_EQ(CopyResult::kDone, make_copy("list.lst").result);
  EXPECT_EQ(list_, read_file("list.lst"));
  EXPECT_EQ("*" + list_.substr(1), read_file(kTempName));
}

TEST_F(MakeCopy, NeverWritesThroughALinkPlantedAsTheTemporaryFile) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  write_file("list.lst", list_);
  write_file("precious", "keep me");
  ASSERT_EQ(0, make_symlink("precious", kTempName));
  ASSERT_EQ(CopyResult::kDone, make_copy("list.lst").result);
  EXPECT_EQ("keep me", read_file("precious"));
  EXPECT_EQ("*" + list_.substr(1), read_file(kTempName));
}

TEST_F(MakeCopy, AnswersTempFailedWhenTheTemporaryFileCannotBeMade) {
  write_file("list.lst", list_);
  ASSERT_EQ(0, make_directory(kTempName));
  ASSERT_EQ(0, make_directory("msgpick.tmp/inside"));
  const CopyOutcome made = make_copy("list.lst");
  EXPECT_EQ(CopyResult::kTempFailed, made.result);
  EXPECT_STRNE("", made.reason.words);             // the system's words for the failed call
  EXPECT_TRUE(path_exists("msgpick.tmp/inside"));  // not this run's to remove
  EXPECT_EQ(list_, read_file("list.lst"));
}

TEST_F(MakeCopy, GivesTheCopyTheListsModeAndOwner) {
  SKIP_ON_WINDOWS("files have no owner and mode bits");
  write_file("list.lst", list_);
  ASSERT_EQ(0, chmod("list.lst", 0640));
  const bool root = is_root();
  if (root) ASSERT_EQ(0, change_owner("list.lst", 1234, 5678));
  ASSERT_EQ(CopyResult::kDone, make_copy("list.lst").result);
  struct stat status;
  ASSERT_EQ(0, stat(kTempName, &status));
  EXPECT_EQ(0640u, status.st_mode & 07777);
  if (root) {
    EXPECT_EQ(1234u, status.st_uid);
    EXPECT_EQ(5678u, status.st_gid);
  }
}

TEST_F(MakeCopy, SumsTheListAsReadAndTheCopyAsWritten) {
  // What the pass hands on for the list and the copy is the sum of each
  // file's bytes, however the pass took them (plain lines where they stand,
  // pieces, the kept start of a line across blocks, what follows a Ctrl-Z),
  // with rules and without, whether anything changed or not.
  std::string plain;
  for (int i = 0; plain.size() < 3 * kTextBufferSize; ++i) {
    plain += dos(list_line(' ', i % 3 == 0 ? "SALE" : "ALL", "QX0BBS", "QA1AA",
                           std::string(size_t(i % 90), 'x')) +
                 "\n");
  }
  std::string lf_only;  // read in pieces, block after block
  for (const char c : plain) {
    if (c != '\r') lf_only += c;
  }
  const size_t edge = kTextBufferSize - 7;  // a line across the first block's end
  const std::string lists[] = {
      plain,
      lf_only,
      plain.substr(0, 100000) + std::string(200000, 'y') + "\r\n" +
          plain,  // longer than half a block
      "lone line feed\n" + plain,
      plain.substr(0, edge) + "\n" + plain.substr(edge),
      plain + "lone\rCR\r\n",
      plain + "no line end",
      plain.substr(0, 1000) + "\x1a" + "after the Ctrl-Z\r\n" + plain.substr(1000),
      plain + "\x1a",
      "",
  };
  for (const char* rules : {"# nothing to mark\n", "SALE * * *\n"}) {
    write_file("rules.txt", rules);
    ASSERT_EQ(LoadResult::kLoaded, load_rules("rules.txt").result);
    for (const std::string& list : lists) {
      SCOPED_TRACE(std::string(rules) + " list of " + std::to_string(list.size()));
      write_file("list.lst", list);
      HeldFile held_list{};
      HeldFile held_copy{};
      ASSERT_EQ(CopyResult::kDone, make_copy("list.lst", &held_list, &held_copy).result);
      close_file(held_list.handle);
      close_file(held_copy.handle);
      EXPECT_EQ(sum_of(list), held_list.seen.sum);
      EXPECT_EQ(sum_of(read_file(kTempName)), held_copy.seen.sum);
    }
  }
}

// Whole runs: what becomes of msgpick.tmp, and of the list, as the copy is
// made in a station.

const std::string kDosSaleLine = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\r\n";
const std::string kMarked = "*" + kDosSaleLine.substr(1);
const std::string kUnixSaleLine = list_line(' ', "SALE", "QX0BBS", "QB2BB", "2m rig") + "\n";

using TheCopy = InTempDir;

TEST_F(TheCopy, TakesAHardLinkOfTheTemporaryFileAsAnOrdinaryList) {
  write_file("rules.rul", "SALE * * *\n");
  write_file("msgpick.tmp", kDosSaleLine);
  ASSERT_EQ(0, make_hard_link("msgpick.tmp", "copy.lst"));
#ifdef _WIN32
  // There, a removed name of a file that is open stays taken until it is
  // closed: the copy cannot be made, and the list stays as it was.
  EXPECT_EQ(255, run_program({"rules.rul", "copy.lst"}).status);
  EXPECT_EQ(kDosSaleLine, read_file("copy.lst"));
  EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
  return;
#endif
  EXPECT_EQ(0, run_program({"rules.rul", "copy.lst"}).status);
  EXPECT_EQ(kMarked, read_file("copy.lst"));
  EXPECT_EQ(kDosSaleLine, read_file("msgpick.ba0"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

TEST_F(TheCopy, ReportsATemporaryFileThatCannotBeMade) {
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kUnixSaleLine);
  write_file("msgpick.ba0", "old backup");
  ASSERT_EQ(0, make_directory("msgpick.tmp"));
  write_file("msgpick.tmp/x", "");
  const RunOutcome run = run_program({"rules.rul", "list.lst"});
  EXPECT_EQ(255, run.status);
  // Said for what stands there, not as a name that is taken.
#ifndef _WIN32
  EXPECT_EQ("msgpick: cannot make msgpick.tmp: Is a directory; list.lst is left as it was\n",
            error_lines(run.errors));
#endif
  EXPECT_EQ(notice("msgpick.tmp"), read_file("tsthost.in"));
  EXPECT_EQ(kUnixSaleLine, read_file("list.lst"));
  EXPECT_EQ("old backup", read_file("msgpick.ba0"));
}

TEST_F(TheCopy, RefusesAListThatIsTheTemporaryFileItself) {
  write_file("rules.rul", "SALE * * *\n");
  write_file("msgpick.tmp", kUnixSaleLine);
  EXPECT_EQ(255, run_program({"rules.rul", "msgpick.tmp"}).status);
  EXPECT_EQ(kUnixSaleLine, read_file("msgpick.tmp"));
  EXPECT_EQ(refusal_notice("msgpick.tmp",
                           "msgpick.tmp is msgpick's own msgpick.tmp; it is left as it was"),
            read_file("tsthost.in"));
  EXPECT_FALSE(path_exists("msgpick.ba0"));
}

TEST_F(TheCopy, IsNotStoppedByAStaleTemporaryFileOrALinkInItsPlace) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kUnixSaleLine);
  write_file("precious", "keep me");
  ASSERT_EQ(0, make_symlink("precious", "msgpick.tmp"));
  EXPECT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  EXPECT_EQ("keep me", read_file("precious"));
  EXPECT_EQ(dos("*" + kUnixSaleLine.substr(1)), read_file("list.lst"));
  EXPECT_FALSE(path_exists("msgpick.tmp"));
}

TEST_F(TheCopy, KeepsTheListsModeAndOwnerAcrossTheReplacement) {
  SKIP_ON_WINDOWS("files have no owner and mode bits");
  write_file("rules.rul", "SALE * * *\n");
  write_file("list.lst", kUnixSaleLine);
  ASSERT_EQ(0, chmod("list.lst", 0640));
  const bool root = is_root();
  if (root) ASSERT_EQ(0, change_owner("list.lst", 1234, 5678));
  struct stat before;
  ASSERT_EQ(0, stat("list.lst", &before));
  ASSERT_EQ(0, run_program({"rules.rul", "list.lst"}).status);
  struct stat status;
  ASSERT_EQ(0, stat("list.lst", &status));
  EXPECT_EQ(0640u, status.st_mode & 07777);
  EXPECT_EQ(before.st_uid, status.st_uid);
  EXPECT_EQ(before.st_gid, status.st_gid);
  if (root) {
    EXPECT_EQ(1234u, status.st_uid);
    EXPECT_EQ(5678u, status.st_gid);
  }
}

// The list may become msgpick.tmp itself after the refusals looked at it:
// the copy looks again each pass, and the run refuses it then, as the
// refusals would have. Here the list's directory, a link, is pointed at the
// station while the first pass's copy waits to be checked; that copy is then
// stale and removed, and the host puts a list under msgpick.tmp.
struct Repointed {
  bool done;
};

StepVerdict repoint_before(void* context, ReplaceStep step) {
  if (step == ReplaceStep::kMarkInPlace) return StepVerdict::kRefused;  // the copy's own checks
  if (step == ReplaceStep::kCheckList && !static_cast<Repointed*>(context)->done) {
    std::filesystem::remove("dir");
    make_symlink(".", "dir");
  }
  return StepVerdict::kGo;
}

void repoint_after(void* context, ReplaceStep step) {
  Repointed* repointed = static_cast<Repointed*>(context);
  if (step == ReplaceStep::kRemoveOwnFile && !repointed->done) {
    repointed->done = true;
    write_file("msgpick.tmp", kDosSaleLine);
  }
}

TEST_F(TheCopy, RefusesAListThatBecameTheTemporaryFileAfterTheRefusalsLooked) {
  SKIP_ON_WINDOWS("symbolic links need a privilege the tests do not have");
  ASSERT_EQ(0, make_directory("other"));
  ASSERT_EQ(0, make_symlink("other", "dir"));
  write_file("rules.rul", "SALE * * *\n");
  write_file("other/msgpick.tmp", kDosSaleLine);
  write_file("tsthost.cfg", "ax my QA1SYS\r\n");
  Repointed repointed{false};
  const ReplaceHooks hooks{repoint_before, repoint_after, &repointed};
  char program[] = "msgpick";
  char rules[] = "rules.rul";
  char list[] = "dir/msgpick.tmp";
  char* argv[] = {program, rules, list, nullptr};
  EXPECT_EQ(255, run_msgpick(3, argv, kLockWaitMs, &hooks));
  EXPECT_TRUE(repointed.done);
  EXPECT_TRUE(files_are(
      {{"msgpick.tmp", kDosSaleLine},
       {"other/msgpick.tmp", kDosSaleLine},
       {"msgpick.ba0", kAbsent},
       {"tsthost.in",
        refusal_notice("msgpick.tmp",
                       "dir/msgpick.tmp is msgpick's own msgpick.tmp; it is left as it was",
                       "QA1SYS")}}));
}

}  // namespace
