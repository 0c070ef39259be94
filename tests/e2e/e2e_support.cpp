/*
 * Starts programs as child processes with a controlled environment, sends their output to files in
 * a directory the caller picks, and turns their end into an exit code plus the captured text.
 * Starting and waiting are separate steps, so a test can act on a running child between them; the
 * Morvex variants do both at once. The starters share one spawn routine and differ in the
 * environment they pass and in whether output is captured. The remaining helpers build, read and
 * compare file trees.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace morvex::e2e {

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a mutable buffer and the string
  // holds the real directory name afterwards.
  std::string templ = (fs::temp_directory_path() / "morvex-e2e-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::vector<std::string> ConsoleEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Each prefix includes the '=', so a variable whose name merely begins with DISPLAY is kept.
    // An inherited MORVEX_FRONT is dropped so that the entry added below is the only one.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("MORVEX_FRONT=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.emplace_back("MORVEX_FRONT=console");
  return env;
}

// The result borrows the strings' buffers and ends in the null that exec-style arrays require;
// items must stay alive and unmodified while it is used.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> result;
  for (auto& s : items) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Replaces rather than appends: "A=2" removes an existing "A=1" first, and a later entry in extra
// beats an earlier one. Entries must have the form NAME=value, because without '=' npos + 1 wraps
// to 0 and the empty prefix matches everything.
std::vector<std::string> WithEntries(std::vector<std::string> env,
                                     const std::vector<std::string>& extra) {
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path* outDir,
            const fs::path& cwd = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order added, so a relative outDir would be resolved
  // against cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string outPath, errPath;
  if (outDir != nullptr) {
    outPath = (*outDir / "stdout.txt").string();
    errPath = (*outDir / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

pid_t StartMorvex(const std::vector<std::string>& args, const fs::path& outDir) {
  std::vector<std::string> argv{MORVEX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, ConsoleEnvironment(), &outDir);
}

// Reaps the child, so call it once per pid. Output is read only after the wait, when the child has
// finished writing.
RunResult Finish(pid_t pid, const fs::path& outDir) {
  RunResult result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell convention: a child ended by SIGKILL (9) yields 137.
    result.code = 128 + WTERMSIG(status);
  }
  result.out = ReadFile(outDir / "stdout.txt");
  result.err = ReadFile(outDir / "stderr.txt");
  return result;
}

RunResult Morvex(const std::vector<std::string>& args, const fs::path& outDir) {
  return Finish(StartMorvex(args, outDir), outDir);
}

RunResult MorvexWithEnv(const std::vector<std::string>& args, const fs::path& outDir,
                        const std::vector<std::string>& env, const fs::path& cwd) {
  std::vector<std::string> argv{MORVEX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // The caller's entries are applied last and can override even MORVEX_FRONT=console.
  return Finish(Spawn(argv, WithEntries(ConsoleEnvironment(), env), &outDir, cwd), outDir);
}

pid_t StartProgram(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // With no output directory the child inherits this process's stdout and stderr.
  return Spawn(argv, env, nullptr);
}

pid_t StartProgram(const std::vector<std::string>& argv, const fs::path& outDir,
                   const std::vector<std::string>& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
  return Spawn(argv, WithEntries(std::move(all), env), &outDir);
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteDescriptor(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text = "[source]\r\n";
  for (const auto& line : lines) text += line + "\r\n";
  WriteFile(path, text);
}

std::map<std::string, std::string> TreeContent(const fs::path& root,
                                               const std::set<std::string>& skip) {
  std::map<std::string, std::string> result;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Keys and skip entries are relative to root with forward slashes, such as "sub/a.txt". Only
    // regular files are recorded, so empty directories leave no trace.
    std::string rel = fs::relative(entry.path(), root).generic_string();
    if (skip.contains(rel)) continue;
    result[rel] = ReadFile(entry.path());
  }
  return result;
}

bool WaitForFile(const fs::path& path) {
  // Polls up to 500 times at 20 ms, about 10 seconds. True means the file exists, not that its
  // writer is done.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace morvex::e2e
