// The kernels' test program: every group runs, and the exit status says whether all passed.
#include <cstdio>
#include <string>

#include "tests.hpp"

namespace vorn::test {

namespace {
int failures = 0;
}

void fail(const std::string& what) {
  // The count goes on past 20 though printing stops there, because main() judges each group by it.
  if (++failures <= 20) std::fprintf(stderr, "FAIL %s\n", what.c_str());
}

}  // namespace vorn::test

int main() {
  using namespace vorn::test;
  struct Group {
    const char* name;
    void (*run)();
  };
  const Group groups[] = {{"law against the reference", law_against_reference},
                          {"law environment", law_environment},
                          {"native_pid kernels against the reference", fused_against_reference}};
  int passed = 0, failed = 0;
  for (const Group& g : groups) {
    const int before = failures;
    g.run();
    // Groups return nothing, so one passes when its run left the shared counter unchanged; a rise
    // from 3 to 5 fails this group but not the next.
    const bool ok = failures == before;
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", g.name);
    (ok ? passed : failed)++;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
