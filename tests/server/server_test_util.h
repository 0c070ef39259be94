// Helpers shared by the server tests: a temporary directory per test, small
// file-tree builders and snapshots, an in-process server on a free loopback
// port, and running the real programs with a bounded wait.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/server_options.h"
#include "server/sync_server.h"

extern char** environ;

namespace morvex::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "morvex-server-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& Path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& rel) const {
    return (path_ / rel).string();
  }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file below root (relative path with "/") and its content.
inline std::map<std::string, std::string> Snapshot(const fs::path& root,
                                                   const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), root).generic_string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || rel == s;
    if (!skipped) out[rel] = ReadFile(e.path());
  }
  return out;
}

// The differences between two snapshots, one name per line ("" when equal),
// so that a failure names the files instead of printing their contents.
inline std::string TreeDiff(const std::map<std::string, std::string>& actual,
                            const std::map<std::string, std::string>& expected) {
  std::string out;
  for (const auto& [name, content] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      out += "missing " + name + "\n";
    } else if (it->second != content) {
      out += "differs " + name + "\n";
    }
  }
  for (const auto& [name, content] : actual) {
    if (!expected.count(name)) out += "extra " + name + "\n";
  }
  return out;
}

// A small tmpfs mounted on a directory for the life of the object, where this
// process may mount (root with the capability); Mounted() says whether it is.
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  [[nodiscard]] bool Mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

inline int64_t MTimeNs(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

inline void SetMTime(const fs::path& p, int64_t seconds) {
  timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// A TSyncServer on 127.0.0.1 with a free port, served by a thread of its own
// until the fixture goes.
class InProcessServer {
 public:
  explicit InProcessServer(const std::string& root,
                           std::function<void(server::TServerOptions&)> adjust = {}) {
    server::TServerOptions options;
    options.root = root;
    options.port = 0;
    options.idleTimeout = 30;
    options.ioTimeout = 10;
    if (adjust) adjust(options);
    server_ = std::make_unique<server::TSyncServer>(options, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    });
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~InProcessServer() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }
  [[nodiscard]] int Port() const { return server_->Port(); }
  [[nodiscard]] std::string Text() const { return "127.0.0.1:" + std::to_string(Port()); }
  [[nodiscard]] server::TSyncServer& Server() { return *server_; }
  [[nodiscard]] std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  [[nodiscard]] bool LogHas(const std::string& part) const {
    for (const auto& l : Log()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<server::TSyncServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

struct ProcessResult {
  int exitCode = -1;   // -1: killed after the time limit
  std::string output;  // standard output and error
};

// Runs a program with arguments in the directory `cwd` (unless empty), with
// MORVEX_FRONT=console and no display, and waits at most `limitSec` seconds
// (then kills it).
inline ProcessResult RunProgram(const std::vector<std::string>& argv, int limitSec = 60,
                                const std::string& cwd = {}) {
  static std::atomic<int> counter{0};
  const std::string out = (fs::temp_directory_path() / ("morvex-out-" + std::to_string(getpid()) +
                                                        "-" + std::to_string(++counter)))
                              .string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        v.rfind("MORVEX_FRONT=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  env.push_back("MORVEX_FRONT=console");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  ProcessResult result;
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    result.output = "spawn failed";
    return result;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSec);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.output = ReadFile(out) + "\n[killed after the time limit]";
      unlink(out.c_str());
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = ReadFile(out);
  unlink(out.c_str());
  return result;
}

}  // namespace morvex::testing
