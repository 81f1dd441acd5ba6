#pragma once
// The three Envs a file suite runs on: the system's, a FaultEnv over it with
// nothing to fail (its pass-through must change nothing), and a MemoryEnv.
// Each gives an empty folder, `root()`, and is installed while it lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files/env.h"
#include "base/files/tests/fault_env.h"
#include "base/files/tests/memory_env.h"
#include "testing/support/support.h"

namespace base::files::testing {

enum class EnvKind { posix, faulty, memory };
inline const EnvKind kEveryEnv[] = {EnvKind::posix, EnvKind::faulty, EnvKind::memory};

inline std::string env_name(EnvKind k) {
  switch (k) {
    case EnvKind::posix: return "posix";
    case EnvKind::faulty: return "faulty";
    case EnvKind::memory: return "memory";
  }
  return "?";
}

// One of them installed while it lives, with an empty folder for the test.
class EnvFiles {
 public:
  explicit EnvFiles(EnvKind kind) {
    if (kind == EnvKind::memory) {
      memory_.emplace();
      root_ = "/home/files";
      EXPECT_TRUE(make_dirs(root_).ok());
      return;
    }
    dir_.emplace("files");
    root_ = dir_->path();
    if (kind == EnvKind::faulty) faulty_.emplace();
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::optional<corvane_testing::TempDir> dir_;
  std::optional<ScopedMemoryEnv> memory_;
  std::optional<ScopedFaultEnv> faulty_;
  std::filesystem::path root_;
};

// A suite over every Env: TEST_P(Suite, ...) with `root()`, and
// INSTANTIATE_TEST_SUITE_P(Envs, Suite, ::testing::ValuesIn(kEveryEnv), EnvParamName()).
class EveryEnvTest : public ::testing::TestWithParam<EnvKind> {
 protected:
  const std::filesystem::path& root() const { return env_.root(); }

 private:
  EnvFiles env_{GetParam()};
};

struct EnvParamName {
  std::string operator()(const ::testing::TestParamInfo<EnvKind>& info) const { return env_name(info.param); }
};

// A whole file through the installed Env (mode 0644, parents must exist).
inline void put(const std::filesystem::path& p, std::string_view text) {
  UniqueFd fd = open_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd) << p << ": " << std::strerror(errno);
  ASSERT_FALSE(write_all(fd.get(), text));
}
// The file's bytes through the installed Env, or "<error>" with why.
inline std::string get(const std::filesystem::path& p) {
  UniqueFd fd = open_file(p, O_RDONLY);
  if (!fd) return std::string("<error> ") + std::strerror(errno);
  std::string out;
  if (auto ec = read_to_end(fd.get(), out, std::size_t(-1))) return "<error> " + ec.message();
  return out;
}
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  auto names = list_directory(dir);
  return names.ok() ? *names : std::vector<std::string>{"<error>"};
}

}  // namespace base::files::testing
