/*
 * Plays several launches inside one process by claiming directories repeatedly and looking at
 * which variant comes back. A claim that gets the lock yields a guard, and a later claim on the
 * same directory knocks and yields AlreadyRunning. The claims must stay in scope while their lock
 * is needed, since destroying the guard releases it.
 */
#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_env.hpp"

namespace hub::shell {
namespace {

// flock conflicts between two open file descriptions, so one process can play both launches.
TEST(SingleInstance, SecondClaimKnocksAndTheFirstIsWoken) {
  hub::testing::TempDir dir;
  auto first = claim_single_instance(dir.path() / "TernvaleHub");
  ASSERT_TRUE(first) << first.error();
  // The pointer refers into first, so it is valid only while first lives.
  auto* guard = std::get_if<InstanceGuard>(&*first);
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->take_wakes(), 0);

  auto second = claim_single_instance(dir.path() / "TernvaleHub");
  ASSERT_TRUE(second) << second.error();
  auto* running = std::get_if<AlreadyRunning>(&*second);
  ASSERT_NE(running, nullptr);
  // The knock succeeds before anything accepts it: the connection and its bytes wait in the
  // socket's backlog, so one thread is enough.
  EXPECT_TRUE(running->woken);
  EXPECT_EQ(guard->take_wakes(), 1);
  EXPECT_EQ(guard->take_wakes(), 0);
}

TEST(SingleInstance, ReleasedLockCanBeClaimedAgainOverTheOldSocketFile) {
  hub::testing::TempDir dir;
  {
    auto first = claim_single_instance(dir.path());
    // The guard goes at the end of this block, which frees the lock for the claim below.
    ASSERT_TRUE(first && std::holds_alternative<InstanceGuard>(*first));
  }
  // A crashed instance leaves its socket file behind.
  std::ofstream(dir.path() / kInstanceSocketName) << "stale";
  auto again = claim_single_instance(dir.path());
  ASSERT_TRUE(again);
  auto* guard = std::get_if<InstanceGuard>(&*again);
  ASSERT_NE(guard, nullptr);
  EXPECT_GE(guard->wake_fd(), 0);
}

TEST(SingleInstance, DirectoriesApartNeverMeet) {
  hub::testing::TempDir a, b;
  auto first = claim_single_instance(a.path());
  auto second = claim_single_instance(b.path());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*first));
  EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*second));
}

TEST(SingleInstance, PathTooLongForASocketFileStillWakes) {
  hub::testing::TempDir dir;
  // 120 characters exceed the 108 bytes of sun_path on Linux but stay under the usual 255-byte
  // limit for one file name, so the folder can be made while the socket needs its abstract name.
  const auto deep = dir.path() / std::string(120, 'd');
  auto first = claim_single_instance(deep);
  ASSERT_TRUE(first) << first.error();
  auto* guard = std::get_if<InstanceGuard>(&*first);
  ASSERT_NE(guard, nullptr);
  ASSERT_GE(guard->wake_fd(), 0);
  auto second = claim_single_instance(deep);
  ASSERT_TRUE(second && std::holds_alternative<AlreadyRunning>(*second));
  EXPECT_TRUE(std::get<AlreadyRunning>(*second).woken);
  EXPECT_EQ(guard->take_wakes(), 1);
}

TEST(SingleInstance, AFileWhereTheDirectoryMustBeIsAnError) {
  hub::testing::TempDir dir;
  std::ofstream(dir.path() / "TernvaleHub") << "x";
  auto claim = claim_single_instance(dir.path() / "TernvaleHub");
  ASSERT_FALSE(claim);
  // The error must name the directory, so that the user can tell which path is blocked.
  EXPECT_NE(claim.error().find("TernvaleHub"), std::string::npos) << claim.error();
}

}  // namespace
}  // namespace hub::shell
