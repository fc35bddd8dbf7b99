/*
 * Checks how the data folder follows from XDG_DATA_HOME and HOME, one table row per combination,
 * by setting both variables for the length of a case and comparing the resolved path or the error
 * text.
 */
#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/case_name.h"

namespace platform {
namespace {

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change below, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a bare pointer and read again in the destructor, so the name must outlive the object;
  // the test passes literals.
  const char* name_;
  // Empty means the variable was unset, which is not the same as set to "": the destructor unsets
  // it in the first case and writes the empty text back in the second.
  std::optional<std::string> old_;
};

struct DataDirCase {
  const char* name;
  // nullptr unsets the variable and "" sets it to nothing; the cases expect both to fall back to
  // HOME.
  const char* xdg_data_home;
  const char* home;
  const char* expected;  // nullptr: "unknown path"
};

const DataDirCase kCases[] = {
    {"XdgDataHomeWins", "/data", "/home/ann", "/data/com.example.notes"},
    {"HomeWhenXdgUnset", nullptr, "/home/ann", "/home/ann/.local/share/com.example.notes"},
    {"HomeWhenXdgEmpty", "", "/home/ann", "/home/ann/.local/share/com.example.notes"},
    {"RelativeXdgIgnored", "data", "/home/ann", "/home/ann/.local/share/com.example.notes"},
    {"NothingSet", nullptr, nullptr, nullptr},
    {"RelativeHomeOnly", "data", "home", nullptr},
};

class AppDataDir : public testing::TestWithParam<DataDirCase> {};

TEST_P(AppDataDir, Resolves) {
  const DataDirCase& c = GetParam();
  ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
  ScopedEnv home("HOME", c.home);
  Result<std::filesystem::path> dir = resolve_app_data_dir("com.example.notes");
  if (c.expected == nullptr) {
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "unknown path");
  } else {
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Environment, AppDataDir, testing::ValuesIn(kCases), vellumark::testing_support::CaseName());

}  // namespace
}  // namespace platform
