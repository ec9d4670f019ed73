// Handing back the memory of a burst of large replies: once per burst, only after a quiet
// spell, never while a reply is being built.
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "api/burst_memory.hpp"

namespace {

using namespace std::chrono_literals;

bool eventually(const api::BurstMemory& m, std::int64_t releases) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m.Releases() != releases) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BurstMemory, OneReleasePerBurstAfterItsQuietSpell) {
  constexpr auto kQuiet = 200ms;
  api::BurstMemory m(kQuiet);
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_EQ(m.Releases(), 0);  // nothing was built

  for (int i = 0; i < 50; ++i) {
    m.Begin();
    m.End();
  }
  ASSERT_TRUE(eventually(m, 1));
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_EQ(m.Releases(), 1);

  // A reply still being built holds the release back, however long it takes.
  m.Begin();
  m.Begin();
  m.End();
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(m.Releases(), 1);
  m.End();
  ASSERT_TRUE(eventually(m, 2));
}

// Going away during a quiet spell ends the wait at once (a hang here runs into the test's
// time limit), without handing memory back.
TEST(BurstMemory, GoesAwayDuringTheQuietSpell) {
  api::BurstMemory m(1h);
  m.Begin();
  m.End();
  EXPECT_EQ(m.Releases(), 0);
}

}  // namespace
