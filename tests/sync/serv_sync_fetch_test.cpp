// TServSync::FetchOne against a scripted source: where the fetched bytes go
// when the target's directory is missing, vanishes between two files, or
// cannot be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/safe_call.h"
#include "remote/variant.h"
#include "sync/serv_sync.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using testing::SandboxTest;

class MapSource final : public SafeInterfaced<ISyncSource> {
 public:
  std::map<std::string, std::string> files;
  HRESULT SyncParams(const std::string& settings, std::string& result) override {
    result = settings;
    return S_OK;
  }
  HRESULT GetFile(const std::string& name, Variant& result) override {
    const auto it = files.find(name);
    result = it == files.end()
                 ? Variant::Null()
                 : Variant::Array(SafeArray::Bytes(it->second.data(), it->second.size()));
    return S_OK;
  }
  HRESULT PutItem(const std::string&, const Variant&) override { return E_NOTIMPL; }
  HRESULT GetItem(const std::string&, Variant&) override { return E_NOTIMPL; }
};

class ServSyncFetchTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    source_->files = {{"a\\x\\one.txt", "one"}, {"a\\x\\two.txt", "two two"}, {"b.txt", "b"}};
    engine_.SetSource(source_);
    engine_.SetErrorMode(0);
  }

  // `target` is below the sandbox's "t/", the target directory.
  bool Fetch(const std::string& name, const std::string& target, std::string& errorText) {
    std::string reportLine;
    return engine_.FetchOne(name, "m\\" + name, TreePath(Path("t"), target.substr(2)), false,
                            reportLine, errorText);
  }

  std::shared_ptr<MapSource> source_ = std::make_shared<MapSource>();
  std::shared_ptr<testing::RecordingFront> front_ = std::make_shared<testing::RecordingFront>();
  TServSync engine_{front_};
};

TEST_F(ServSyncFetchTest, MissingDirectoriesAreMadeAlsoWhenOneVanishesBetweenFiles) {
  std::string error;
  ASSERT_TRUE(Fetch("a\\x\\one.txt", "t/a/x/one.txt", error)) << error;
  EXPECT_EQ(Read("t/a/x/one.txt"), "one");

  // Removed behind the engine's back before the next file of that directory.
  std::filesystem::remove_all(Path("t/a"));
  ASSERT_TRUE(Fetch("a\\x\\two.txt", "t/a/x/two.txt", error)) << error;
  EXPECT_EQ(Read("t/a/x/two.txt"), "two two");
  EXPECT_FALSE(Exists("t/a/x/one.txt"));

  ASSERT_TRUE(Fetch("b.txt", "t/b.txt", error)) << error;
  EXPECT_EQ(Read("t/b.txt"), "b");
}

TEST_F(ServSyncFetchTest, DirectoryThatCannotBeMadeFailsNamingTheTarget) {
  Write("t/a", "a file where the directory should be");
  std::string error;
  EXPECT_FALSE(Fetch("a\\x\\one.txt", "t/a/x/one.txt", error));
  EXPECT_NE(error.find(Path("t/a/x/one.txt")), std::string::npos) << error;
  EXPECT_EQ(Read("t/a"), "a file where the directory should be");

  // A file the server does not have makes no directory for it.
  EXPECT_FALSE(Fetch("c\\missing.txt", "t/c/missing.txt", error));
  EXPECT_FALSE(Exists("t/c"));
}

}  // namespace
}  // namespace morvex
