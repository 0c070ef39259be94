// Helpers of the end-to-end tests: a scratch directory per test, running the
// real morvex binary with the console front, and comparing trees.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace morvex::e2e {

namespace fs = std::filesystem;

struct RunResult {
  int code = -1;  // exit code; 128 + signal when killed
  std::string out;
  std::string err;
};

// A fresh directory under the system's temporary directory, removed at
// destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& Path() const { return path_; }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Starts morvex with the arguments (MORVEX_FRONT=console, no display) and
// its output redirected into files of `outDir`; returns its pid.
pid_t StartMorvex(const std::vector<std::string>& args, const fs::path& outDir);
// Waits for a process started by StartMorvex and collects its output.
RunResult Finish(pid_t pid, const fs::path& outDir);
// Both in one.
RunResult Morvex(const std::vector<std::string>& args, const fs::path& outDir);
// As Morvex, with extra NAME=VALUE environment entries (replacing any of the
// same name) and, unless empty, `cwd` as the working directory.
RunResult MorvexWithEnv(const std::vector<std::string>& args, const fs::path& outDir,
                        const std::vector<std::string>& env, const fs::path& cwd = {});

// Starts a plain program (not waited for); the caller reaps it. With
// `outDir` its output goes to stdout.txt and stderr.txt there (Finish reads
// them); `env` entries are added to the environment.
pid_t StartProgram(const std::vector<std::string>& argv);
pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& outDir,
                   const std::vector<std::string>& env);

void WriteFile(const fs::path& path, const std::string& content);
[[nodiscard]] std::string ReadFile(const fs::path& path);
// Writes an ".ini" descriptor with a source section of the given lines.
void WriteDescriptor(const fs::path& path, const std::vector<std::string>& lines);

// Relative path ("/" separated) -> content of every regular file below root,
// leaving out the names in `skip` (relative paths).
[[nodiscard]] std::map<std::string, std::string> TreeContent(
    const fs::path& root, const std::set<std::string>& skip = {});

// Waits (bounded) for a file that a started program creates.
[[nodiscard]] bool WaitForFile(const fs::path& path);

}  // namespace morvex::e2e
