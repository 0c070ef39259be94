/*
 * Exercises errors crossing an HRESULT boundary in both directions. Inside, SafeCall turns
 * whatever its lambda throws into a status and an error record; on the caller's side CheckSafeCall
 * turns a failing status back into an exception, through a hook that reads the record. Record and
 * hook outlast a single call, so the fixture resets both around its tests. The last test covers
 * the text form of Guid.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/safe_call.h"

namespace morvex {
namespace {

class IFirst {
 public:
  static constexpr Guid IID = GUIDLiteral("{11111111-2222-3333-4444-555555555555}");
  virtual ~IFirst() = default;
  virtual HRESULT Run(int what) = 0;
};

class ISecond {
 public:
  static constexpr Guid IID = GUIDLiteral("{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
  virtual ~ISecond() = default;
};

// The argument of Run picks how the body ends: a plain return, one of several exceptions, or a
// thrown int, which is no std::exception and has no text to pass on.
class Sample : public SafeInterfaced<IFirst, ISecond> {
 public:
  HRESULT Run(int what) override {
    return SafeCall([what]() -> HRESULT {
      switch (what) {
        case 0:
          return S_FALSE;
        case 1:
          throw std::runtime_error("plain failure");
        case 2:
          throw EOleException("remote failure", DISP_E_EXCEPTION, "Server");
        case 3:
          throw EOleException("claims success", S_OK);
        case 4:
          throw EAbort("stopped");
        default:
          throw 42;
      }
    });
  }
};

class SafeCallTest : public ::testing::Test {
 protected:
  // A record left behind by earlier code would be read as the description of the next failure, so
  // it is cleared before the hook goes in.
  void SetUp() override {
    ClearErrorInfo();
    InstallSafeCallErrorHook();
  }
  void TearDown() override {
    RemoveSafeCallErrorHook();
    ClearErrorInfo();
  }
};

TEST_F(SafeCallTest, AnswersWhichInterfacesCarryErrorRecords) {
  Sample sample;
  EXPECT_EQ(sample.InterfaceSupportsErrorInfo(IFirst::IID), S_OK);
  EXPECT_EQ(sample.InterfaceSupportsErrorInfo(ISecond::IID), S_OK);
  EXPECT_EQ(sample.InterfaceSupportsErrorInfo(ISupportErrorInfo::IID), S_OK);
  EXPECT_EQ(sample.InterfaceSupportsErrorInfo(IID_IUnknown), S_OK);
  // This id differs from IFirst's in its last digit alone, so the whole id has to be compared.
  EXPECT_EQ(
      sample.InterfaceSupportsErrorInfo(GUIDLiteral("{11111111-2222-3333-4444-555555555556}")),
      S_FALSE);
}

TEST_F(SafeCallTest, ErrorsInsideBecomeStatusAndRecord) {
  struct Case {
    int what;
    HRESULT status;
    const char* description;
  };
  // The status survives where EOleException brings a failure code, as DISP_E_EXCEPTION in row 2;
  // the other rows end as E_FAIL.
  const std::vector<Case> cases = {
      {1, E_FAIL, "plain failure"},  {2, DISP_E_EXCEPTION, "remote failure"},
      {3, E_FAIL, "claims success"},  // a success code must not report success
      {4, E_FAIL, "stopped"},        {5, E_FAIL, "Unknown error"},
  };
  Sample sample;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sample.Run(c.what), c.status);
    ErrorInfo info;
    ASSERT_EQ(GetErrorInfo(info), S_OK);
    EXPECT_EQ(info.Description, c.description);
    EXPECT_EQ(info.Source, "");              // our objects never name a source
    EXPECT_EQ(GetErrorInfo(info), S_FALSE);  // taken out of the thread
  }
  EXPECT_EQ(sample.Run(0), S_FALSE);
}

TEST_F(SafeCallTest, CallerSideRaisesTheMatchingError) {
  Sample sample;
  // Our own objects: even an abort inside comes back as EOleException.
  try {
    CheckSafeCall(sample.Run(4));
    FAIL() << "no error raised";
  } catch (const EAbort&) {
    FAIL() << "abort leaked through the record without source";
  } catch (const EOleException& e) {
    EXPECT_STREQ(e.what(), "stopped");
    EXPECT_EQ(e.ErrorCode(), E_FAIL);
  }
  // A success code comes back as it is, so the caller can still tell S_FALSE from S_OK.
  EXPECT_EQ(CheckSafeCall(S_FALSE), S_FALSE);
}

TEST_F(SafeCallTest, OnlyEAbortSourceWithEAbortStatusBecomesSilentAbort) {
  struct Case {
    HRESULT code;
    const char* source;
    bool record;
    bool silentAbort;
  };
  // Source and status must both match, and the source counts case: "eabort" with E_ABORT, or
  // "EAbort" with E_FAIL, still raises EOleException.
  const std::vector<Case> cases = {
      {E_ABORT, "EAbort", true, true},  {E_ABORT, "Other", true, false},
      {E_ABORT, "eabort", true, false}, {E_FAIL, "EAbort", true, false},
      {E_ABORT, "", false, false},      {DISP_E_EXCEPTION, "Server", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.code));
    // The row without a record expects empty fields although the row before it set one, so
    // CheckSafeCall has to take the record out when it reads it.
    if (c.record) SetErrorInfo({c.source, "described", "help.hlp", 7});
    try {
      CheckSafeCall(c.code);
      FAIL() << "no error raised";
    } catch (const EAbort& e) {
      EXPECT_TRUE(c.silentAbort);
      EXPECT_STREQ(e.what(), "described");
    } catch (const EOleException& e) {
      EXPECT_FALSE(c.silentAbort);
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(std::string(e.what()), c.record ? "described" : "");
      EXPECT_EQ(e.Source(), c.record ? c.source : "");
      EXPECT_EQ(e.HelpFile(), c.record ? "help.hlp" : "");
      EXPECT_EQ(e.HelpContext(), c.record ? 7 : 0);
    }
  }
}

TEST_F(SafeCallTest, RemovingTheHookRestoresThePreviousOne) {
  RemoveSafeCallErrorHook();
  // SetSafeCallErrorHook returns the hook it replaces; null here shows that the removal left none.
  EXPECT_EQ(SetSafeCallErrorHook(nullptr), nullptr);
  // With the hook in place, this source and E_ABORT would raise EAbort instead.
  SetErrorInfo({"EAbort", "x", "", 0});
  // Without the hook no record is read: a plain EOleException with the code.
  EXPECT_THROW(CheckSafeCall(E_ABORT), EOleException);
  InstallSafeCallErrorHook();
  EXPECT_EQ(SetSafeCallErrorHook(&RaiseSafeCallError), &RaiseSafeCallError);
}

TEST(GUID, ParsesAndPrintsTheUsualText) {
  // The static_assert makes the literal parse at compile time. D4 holds the last two groups in
  // text order, so C000-000000000046 begins with 0xC0 and ends with 0x46.
  constexpr Guid unknown = GUIDLiteral("{00000000-0000-0000-C000-000000000046}");
  static_assert(unknown.D4[0] == 0xC0 && unknown.D4[7] == 0x46);
  EXPECT_EQ(GUIDToString(GUIDLiteral("{df0b3d60-548f-101b-8e65-08002b2bd119}")),
            "{DF0B3D60-548F-101B-8E65-08002B2BD119}");
  // In turn: empty, without braces, a digit that is not hexadecimal, and a "+" in place of a dash.
  for (const char* bad :
       {"", "DF0B3D60-548F-101B-8E65-08002B2BD119", "{DF0B3D60-548F-101B-8E65-08002B2BD11G}",
        "{DF0B3D60+548F-101B-8E65-08002B2BD119}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(StringToGUID(bad).has_value());
  }
}

}  // namespace
}  // namespace morvex
