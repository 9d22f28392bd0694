#include "core/platform/dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/temp_env.hpp"

namespace hub::platform {
namespace {

TEST(HostName, EnvironmentThenSystem) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof(buf) - 1), 0);
  const std::string system = buf[0] != '\0' ? std::string(buf) : "unknown";

  hub::testing::ScopedEnv env;
  env.set("COMPUTERNAME", "");
  env.set("HOSTNAME", "h");
  EXPECT_EQ(host_name(), "");  // set counts, even empty
  env.set("COMPUTERNAME", "pc\xff");
  EXPECT_EQ(host_name(), "h");  // not valid UTF-8: the next source
  env.unset("COMPUTERNAME");
  env.set("HOSTNAME", " 站 ");
  EXPECT_EQ(host_name(), " 站 ");
  env.unset("HOSTNAME");
  EXPECT_EQ(host_name(), system);
}

}  // namespace
}  // namespace hub::platform
