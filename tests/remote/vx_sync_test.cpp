#include "remote/vx_sync.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "remote/protocol.h"
#include "remote/variant.h"
#include "tests/support/in_process_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex {
namespace {

TEST(VXSyncTest, ServerTextGivesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  static constexpr Case kCases[] = {
      {"srv1", "srv1", 211},
      {"srv1:5000", "srv1", 5000},
      {"srv1:abc", "srv1", 211},
      {"srv1:", "srv1", 211},
      {"srv1:5000:7", "srv1", 211},
      {"  srv1 :  5000 ", "srv1", 5000},
      {"\tsrv1\t:\t5000\t", "srv1", 5000},
      {":5000", "", 5000},
      {"", "", 211},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    TServerAddress a = ParseServerText(c.text);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST(VXSyncTest, NoHostFailsWithTheNoAddressErrorBeforeConnecting) {
  for (const char* text : {":5000", "", "  :  "}) {
    SCOPED_TRACE(text);
    try {
      (void)TVXSync::Create(text);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string(sNoAddress));
    }
  }
}

TEST(VXSyncTest, RefusedConnectionIsAnError) {
  // A port that was free a moment ago: bound, then closed.
  int port = 0;
  {
    morvex::testing::Sandbox tmp;
    morvex::testing::InProcessServer server(tmp.Root());
    port = server.Port();
  }
  EXPECT_THROW((void)TVXSync::Create("127.0.0.1:" + std::to_string(port)), Exception);
}

TEST(VXSyncTest, OperationsReportErrorsAsStatusWithErrorRecord) {
  morvex::testing::Sandbox tmp;
  morvex::testing::WriteFile(tmp.Path("m/a.txt"), "A");
  morvex::testing::InProcessServer server(tmp.Root(), [](auto& o) { o.maxBlock = 64; });
  auto source = TVXSync::Create(server.Text());
  EXPECT_EQ(source->InterfaceSupportsErrorInfo(ISyncSource::IID), S_OK);
  EXPECT_EQ(source->InterfaceSupportsErrorInfo(ISupportErrorInfo::IID), S_OK);
  EXPECT_EQ(source->InterfaceSupportsErrorInfo(IID_IDataBlock), S_FALSE);

  std::string reply;
  ASSERT_EQ(source->SyncParams("master=m\r\n", reply), S_OK);
  EXPECT_EQ(reply, "master=m\r\n");
  morvex::testing::WriteFile(tmp.Path("m/big.bin"), std::string(100, 'x'));
  Variant file;
  HRESULT hr = source->GetFile("big.bin", file);
  EXPECT_TRUE(Failed(hr));
  EXPECT_TRUE(file.IsEmpty());
  TErrorInfo info;
  ASSERT_EQ(GetErrorInfo(info), S_OK);
  EXPECT_NE(info.Description.find("block limit"), std::string::npos) << info.Description;
  // The caller's side turns the status back into an error with that text.
  hr = source->GetFile("big.bin", file);
  try {
    RaiseSafeCallError(hr);
  } catch (const EOleException& e) {
    EXPECT_NE(std::string(e.what()).find("block limit"), std::string::npos) << e.what();
  }
  // The connection stays usable after a failed member call.
  ASSERT_EQ(source->GetFile("a.txt", file), S_OK);
  ASSERT_TRUE(file.IsArray());
  EXPECT_EQ(file.Array().ByteCount(), 1u);
  // PutItem has no meaning on a read-only server.
  EXPECT_TRUE(Failed(source->PutItem("x", Variant::Int32(1))));
  // Destruction frees the server object, then closes: create, SyncParams,
  // three GetFile, PutItem and the free request reached the server.
  source.reset();
  bool logged = false;
  for (int i = 0; i < 2000 && !logged; ++i) {
    logged = server.LogHas("(closed by the client): 7 requests");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace morvex
