// The kernel test program's checks: each group reports its failures through fail().
#pragma once

#include <string>

namespace vorn::test {

void fail(const std::string& what);

void law_against_reference();
void law_environment();
void fused_against_reference();

}  // namespace vorn::test
