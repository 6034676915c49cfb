/*
 * Checks that apply_login_path leaves PATH alone when given nothing, replaces it when given a
 * value, and turns a refused change into an exception.
 */
#include "services/cli/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace app::cli {
namespace {

// Stands in for ::setenv. errno must be set before returning, because the error text is built from
// it; ENOMEM is 12 on Linux.
int refuse(const char*, const char*, int) {
  errno = ENOMEM;
  return -1;
}

TEST(LoginPath, IsSetWhenGivenAndAFailureStopsTheStartUp) {
  test_support::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  apply_login_path(std::nullopt);
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  apply_login_path("/opt/login/bin:/usr/bin:/bin");
  EXPECT_STREQ(std::getenv("PATH"), "/opt/login/bin:/usr/bin:/bin");

  try {
    apply_login_path("/elsewhere/bin", refuse);
    FAIL() << "a PATH that could not be set went unnoticed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "could not set PATH: Cannot allocate memory (os error 12)");
  }
  EXPECT_NO_THROW(apply_login_path(std::nullopt, refuse)) << "nothing to set, nothing to fail";
}

}  // namespace
}  // namespace app::cli
