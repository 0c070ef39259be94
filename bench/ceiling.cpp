// ceiling: what the machine itself does for the work of a list build, a
// walk, a copy or a fetch, with no list, no ordering and no front: the
// figure the benchmark scripts hold our programs against. Not installed,
// not part of the program.
//
//   ceiling read N DIR       read every file below DIR on N threads
//   ceiling md5 N DIR        the same, and the MD5 of each file (libcrypto)
//   ceiling stat N DIR       statx of every entry below DIR on N threads
//   ceiling copy N SRC DST   copy the tree SRC into the new directory DST on
//                            N threads (copy_file_range, mode kept)
//   ceiling loopback FILE OUT [flush]
//                            send FILE with sendfile over a loopback TCP
//                            connection and splice it into OUT ("-" drops it);
//                            with flush, OUT is on the disk when it ends
//
// The walks run on the same N threads: each directory is a task, its
// subdirectories new tasks, and its files are shared out as tasks of their
// own, so that a directory of a few large files keeps every thread busy too.
// Prints the files and bytes seen.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Work { kRead, kMD5, kStat, kCopy };

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ceiling: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct Task {
  std::string src;                 // with a trailing "/"
  std::string dst;                 // copy only
  std::vector<std::string> files;  // empty: list the directory src
};

class TreeRun {
 public:
  TreeRun(Work work, unsigned threads) : work_(work), threads_(threads) {}

  void Run(const std::string& src, const std::string& dst) {
    if (work_ == Work::kCopy && ::mkdir(dst.c_str(), 0755) != 0) Die(dst);
    queue_.push_back({src + "/", dst + "/", {}});
    pending_ = 1;
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads_; ++k) pool.emplace_back([this] { Worker(); });
    for (auto& t : pool) t.join();
    std::printf("files %lu bytes %lu\n", files_.load(), bytes_.load());
  }

 private:
  void Worker() {
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (task.files.empty())
        Directory(task);
      else
        Files(task, buffer);
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) cv_.notify_all();
    }
  }

  // Lists one directory: its subdirectories (made first in a copy) and its
  // files, in about one batch of files per thread, become tasks.
  void Directory(const Task& task) {
    DIR* d = ::opendir(task.src.c_str());
    if (!d) Die(task.src);
    const int dfd = ::dirfd(d);
    const int out = work_ == Work::kCopy ? ::open(task.dst.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    std::vector<Task> tasks;
    std::vector<std::string> files;
    while (const dirent* de = ::readdir(d)) {
      const char* name = de->d_name;
      if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
      if (de->d_type == DT_DIR) {
        if (work_ == Work::kStat) Stat(dfd, name);
        if (work_ == Work::kCopy && ::mkdirat(out, name, 0755) != 0) Die(task.dst + name);
        tasks.push_back({task.src + name + "/", task.dst + name + "/", {}});
      } else if (de->d_type == DT_REG) {
        files.emplace_back(name);
      }
    }
    ::closedir(d);
    if (out >= 0) ::close(out);
    const size_t batch = std::max<size_t>(1, (files.size() + threads_ - 1) / threads_);
    for (size_t i = 0; i < files.size(); i += batch) {
      const auto from = files.begin() + static_cast<std::ptrdiff_t>(i);
      const auto to =
          files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + batch));
      tasks.push_back({task.src, task.dst, {from, to}});
    }
    if (tasks.empty()) return;
    std::lock_guard lock(mutex_);
    pending_ += tasks.size();
    for (auto& t : tasks) queue_.push_back(std::move(t));
    cv_.notify_all();
  }

  void Files(const Task& task, std::vector<unsigned char>& buffer) {
    const int dfd = ::open(task.src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) Die(task.src);
    const int out = work_ == Work::kCopy ? ::open(task.dst.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    if (work_ == Work::kCopy && out < 0) Die(task.dst);
    for (const std::string& file : task.files) {
      const char* name = file.c_str();
      files_.fetch_add(1, std::memory_order_relaxed);
      switch (work_) {
        case Work::kStat:
          Stat(dfd, name);
          break;
        case Work::kCopy:
          Copy(dfd, out, name);
          break;
        default:
          Read(dfd, name, buffer);
      }
    }
    if (out >= 0) ::close(out);
    ::close(dfd);
  }

  void Stat(int dfd, const char* name) {
    struct statx st;
    if (::statx(dfd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME, &st) != 0)
      Die(name);
    bytes_.fetch_add(st.stx_size, std::memory_order_relaxed);
  }

  void Read(int dfd, const char* name, std::vector<unsigned char>& buffer) {
    const int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die(name);
    EVP_MD_CTX* ctx = work_ == Work::kMD5 ? EVP_MD_CTX_new() : nullptr;
    if (ctx) EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) Die(name);
      if (n == 0) break;
      if (ctx) EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
      bytes_.fetch_add(static_cast<unsigned long>(n), std::memory_order_relaxed);
    }
    if (ctx) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      EVP_DigestFinal_ex(ctx, digest, nullptr);
      EVP_MD_CTX_free(ctx);
    }
    ::close(fd);
  }

  void Copy(int dfd, int out, const char* name) {
    const int in = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
    if (in < 0) Die(name);
    struct stat st;
    if (::fstat(in, &st) != 0) Die(name);
    const int fd = ::openat(out, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) Die(name);
    off_t left = st.st_size;
    while (left > 0) {
      const ssize_t n = ::copy_file_range(in, nullptr, fd, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) Die(name);
      left -= n;
    }
    bytes_.fetch_add(static_cast<unsigned long>(st.st_size), std::memory_order_relaxed);
    ::close(fd);
    ::close(in);
  }

  const Work work_;
  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t pending_ = 0;  // tasks queued or running
  std::atomic<unsigned long> files_{0};
  std::atomic<unsigned long> bytes_{0};
};

// With `flush`, the file is made durable the best way this machine knows:
// each 8 MiB is handed to the disk as soon as it is written, so the disk
// works while the rest arrives, and the fsync at the end waits only for the
// tail. That is the bound for a receiver that must not lose the file to a
// power cut.
int Loopback(const char* path, const char* outPath, bool flush) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    Die("listen");
  std::thread sender([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (c < 0 || fd < 0) Die(path);
    struct stat st;
    if (::fstat(fd, &st) != 0) Die(path);
    off_t off = 0;
    while (off < st.st_size)
      if (::sendfile(c, fd, &off, static_cast<size_t>(st.st_size - off)) <= 0) Die("sendfile");
    ::close(fd);
    ::close(c);
  });
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  const bool drop = std::strcmp(outPath, "-") == 0;
  const int out = drop ? -1 : ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!drop && out < 0) Die(outPath);
  unsigned long total = 0;
  constexpr unsigned long kPiece = 8ul << 20;
  unsigned long started = 0;
  if (drop) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
      if (n < 0) Die("recv");
      if (n == 0) break;
      total += static_cast<unsigned long>(n);
    }
  } else {
    // The bytes go from the socket to the file through a pipe, never
    // through this process: the fastest way the kernel has.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) Die("pipe");
    (void)::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
      const ssize_t n = ::splice(s, nullptr, pipeFds[1], nullptr, 1 << 20, SPLICE_F_MOVE);
      if (n < 0) Die("splice");
      if (n == 0) break;
      for (ssize_t left = n; left > 0;) {
        const ssize_t w =
            ::splice(pipeFds[0], nullptr, out, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
        if (w <= 0) Die(outPath);
        left -= w;
      }
      total += static_cast<unsigned long>(n);
      if (flush && total - started >= kPiece) {
        (void)::sync_file_range(out, static_cast<off_t>(started),
                                static_cast<off_t>(total - started), SYNC_FILE_RANGE_WRITE);
        started = total;
      }
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
  sender.join();
  if (flush && out >= 0 && ::fsync(out) != 0) Die(outPath);
  if (out >= 0) ::close(out);
  std::printf("bytes %lu\n", total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "loopback" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "flush") == 0)))
    return Loopback(argv[2], argv[3], argc == 5);
  const unsigned n = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  Work work;
  if (cmd == "read" && argc == 4) {
    work = Work::kRead;
  } else if (cmd == "md5" && argc == 4) {
    work = Work::kMD5;
  } else if (cmd == "stat" && argc == 4) {
    work = Work::kStat;
  } else if (cmd == "copy" && argc == 5) {
    work = Work::kCopy;
  } else {
    std::fprintf(
        stderr,
        "usage: ceiling read|md5|stat N DIR | copy N SRC DST | loopback FILE OUT [flush]\n");
    return 2;
  }
  if (n < 1) {
    std::fprintf(stderr, "ceiling: N must be at least 1\n");
    return 2;
  }
  TreeRun(work, n).Run(argv[3], work == Work::kCopy ? argv[4] : "");
  return 0;
}
