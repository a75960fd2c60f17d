// msgpick as it runs on a list that it must copy (one with LF-only line
// ends, or that it may not write where it stands), whatever the list's line
// ends: the copy and the replacement, for the tests of that path that use a
// list of CR LF lines.
#include "platform/platform.h"
#include "run/run_control.h"

namespace {

StepVerdict copy_every_list(void*, ReplaceStep step) {
  return step == ReplaceStep::kMarkInPlace ? StepVerdict::kRefused : StepVerdict::kGo;
}

}  // namespace

int main(int argc, char** argv) {
  ignore_write_signals();
  const ReplaceHooks copying{copy_every_list, nullptr, nullptr};
  return run_msgpick(argc, argv, kLockWaitMs, &copying);
}
