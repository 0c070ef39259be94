/*
 * Checks three things: which files in a directory count as loadable libraries, how a library
 * object behaves when loading fails or it is moved from, and how a named local connection passes
 * messages. The library tests build their files in a sandbox directory. The socket test plays both
 * client and server on one thread, so each step has to finish without help from the other end.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/dynamic_library.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using FindLibrariesTest = testing::SandboxTest;

TEST_F(FindLibrariesTest, ListsMatchingRegularFilesInNameOrder) {
  const std::string so(kLibrarySuffix);
  std::vector<std::string> names = {"ovLog_b", "ovLog_a", "ovlog_c", "xovLog_d"};
  // The bare prefix plus suffix, with nothing between them, still counts as a match.
  std::vector<std::string> expected = {Path("ovLog_" + so), Path("ovLog_a" + so),
                                       Path("ovLog_b" + so)};
#ifndef _WIN32
  // Names that differ in case alone are two files here, and sort byte by byte.
  names.push_back("ovLog_B");
  // 'B' (0x42) sorts before 'a' (0x61), so this name goes in at index 1, ahead of "ovLog_a".
  expected.insert(expected.begin() + 1, Path("ovLog_B" + so));
#endif
  for (const std::string& name : names) Write(name + so);
  // The first name has the suffix but not at its end, and the last lacks the prefix; only the
  // middle one is expected.
  for (const std::string& name : {"ovLog_e" + so + ".bak", "ovLog_" + so, "other" + so}) {
    Write(name);
  }
  std::filesystem::create_directory(Path("ovLog_dir" + so));
#ifndef _WIN32
  // A link is judged by its target: the dangling one is left out, the other is listed under its
  // own name.
  std::filesystem::create_symlink(Path("missing"), Path("ovLog_dangling" + so));
  std::filesystem::create_symlink(Path("ovLog_a" + so), Path("ovLog_link" + so));
  expected.push_back(Path("ovLog_link" + so));
#endif
  EXPECT_EQ(FindLibraries(Root(), "ovLog_", so), expected);
  EXPECT_EQ(FindLibraries(Root() + "/", "ovLog_", so), expected);
  EXPECT_TRUE(FindLibraries(Path("absent"), "ovLog_", so).empty());
}

TEST_F(FindLibrariesTest, LoadFailuresLeaveAnEmptyObjectWithAMessage) {
  Write("ovLog_garbage.so", "not a library");
  for (const std::string& path : {Path("ovLog_garbage.so"), Path("absent.so"), Root()}) {
    SCOPED_TRACE(path);
    DynamicLibrary library(path);
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(library.LoadError().empty());
    // Asking an unloaded object for a symbol must give null.
    EXPECT_EQ(library.Symbol("anything"), nullptr);
  }
#ifdef _WIN32
  DynamicLibrary libc("kernel32.dll");
  ASSERT_TRUE(libc.IsLoaded()) << libc.LoadError();
  EXPECT_NE(libc.Symbol("GetCurrentProcessId"), nullptr);
#else
  DynamicLibrary libc("libc.so.6");
  ASSERT_TRUE(libc.IsLoaded()) << libc.LoadError();
  EXPECT_NE(libc.Symbol("getpid"), nullptr);
#endif
  EXPECT_EQ(libc.Symbol("no_such_symbol_here"), nullptr);
  DynamicLibrary moved = std::move(libc);
  // What was moved from is empty.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_FALSE(libc.IsLoaded());
  EXPECT_TRUE(moved.IsLoaded());
}

TEST(LocalSocket, ConnectsOnlyWhileSomebodyListens) {
  // The process id keeps test runs going on at the same time from sharing a name.
  const std::string name = "morvex-test-" + std::to_string(GetCurrentProcessId()) + "-sock";
  EXPECT_FALSE(LocalSocket::Connect(name).IsOpen());
  {
    LocalListener listener = LocalListener::Listen(name);
    EXPECT_THROW((void)LocalListener::Listen(name), EOSError);
    LocalSocket client = LocalSocket::Connect(name);
    ASSERT_TRUE(client.IsOpen());
    LocalSocket server = listener.Accept(5000);
    ASSERT_TRUE(server.IsOpen());
    const std::vector<uint8_t> big(300000, 0x5A);  // more than a default send buffer
    // Nothing reads until this returns, so a Send that waited for the reader would hang here.
    EXPECT_TRUE(client.Send(big));
    EXPECT_EQ(server.Receive(big.size(), 5000), big);
    EXPECT_TRUE(server.Send(std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(client.Receive(4, 5000), (std::vector<uint8_t>{1, 2, 3, 4}));  // cut to size
    server.Close();
    // The fifth byte cut off above is dropped, not handed to this call.
    EXPECT_EQ(client.Receive(4, 5000), std::nullopt);    // end of stream
    EXPECT_FALSE(client.Send(std::vector<uint8_t>{1}));  // and no SIGPIPE
  }
  EXPECT_FALSE(LocalSocket::Connect(name).IsOpen());
  EXPECT_THROW((void)LocalListener::Listen(std::string(300, 'x')), EOSError);
}

}  // namespace
}  // namespace morvex
