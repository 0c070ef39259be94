/*
 * Checks the value layer without any connection: conversion between UTF-8 and UTF-16, the layout
 * and bounds of SafeArray, and how Variant copies, shares and type-checks what it holds. The text
 * tests run tables of paired strings, with separate tables for malformed input, which is replaced
 * and not refused. Bad shapes, indices and types, by contrast, must raise EInterpreterError.
 */
#include "remote/variant.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "remote/remote_errors.h"
#include "remote/utf16.h"

namespace morvex {
namespace {

TEST(Utf16Test, ConvertsBothWaysAndReplacesWhatIsInvalid) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"ascii", "ab", u"ab"},
      {"cyrillic", "Таймаут", u"Таймаут"},
      {"astral plane", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"empty", "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }

  // One way only: the replacement characters do not convert back.
  const std::vector<Case> invalid8 = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence at end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated sequence before ascii", "\xE2\x82z", u"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", "\xFF", u"\uFFFD"},
  };
  // A cut-off but so far valid sequence becomes one replacement: E2 82 gives a single U+FFFD.
  // Bytes that cannot continue their lead are replaced one by one: 80 may not follow E0, so E0 80
  // AF gives three.
  for (const Case& c : invalid8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
  const std::vector<Case> invalid16 = {
      {"lone high surrogate", "a\xEF\xBF\xBD", std::u16string(u"a") + char16_t(0xD800)},
      {"lone low surrogate", "\xEF\xBF\xBDz", std::u16string(1, char16_t(0xDC00)) + u"z"},
      {"reversed pair", "\xEF\xBF\xBD\xEF\xBF\xBD",
       std::u16string{char16_t(0xDC00), char16_t(0xD800)}},
  };
  for (const Case& c : invalid16) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(SafeArrayTest, FirstDimensionVariesFastestInMemory) {
  // Bounds are inclusive, low then high: 1..2 and 0..2 make 2 × 3 = 6 elements.
  SafeArray array(varInteger, {{1, 2}, {0, 2}});
  ASSERT_EQ(array.ElementCount(), 6u);
  for (int32_t i = 1; i <= 2; ++i) {
    for (int32_t j = 0; j <= 2; ++j) {
      const std::array<int32_t, 2> index{i, j};
      array.Put(index, Variant::Int32(10 * i + j));
    }
  }
  std::array<int32_t, 6> memory{};
  std::memcpy(memory.data(), array.Data(), array.ByteCount());
  // Each value spells its index as 10 * i + j, so the order can be read off directly. Index (2, 1)
  // lies at (2 - 1) + (1 - 0) * 2 = 3, where 21 stands.
  EXPECT_EQ(memory, (std::array<int32_t, 6>{10, 20, 11, 21, 12, 22}));
  const std::array<int32_t, 2> at{2, 1};
  EXPECT_EQ(array.Get(at).ToInt32(), 21);
}

TEST(SafeArrayTest, RejectsBadShapesAndIndices) {
  EXPECT_THROW(SafeArray(varInteger, {}), EInterpreterError);
  EXPECT_THROW(SafeArray(18, {{0, 0}}), EInterpreterError);
  // Every dimension here holds one element, so only their number is over the limit.
  EXPECT_THROW(SafeArray(varByte, std::vector<ArrayBound>(kMaxArrayDimensions + 1, {0, 0})),
               EInterpreterError);
  // 65536 × 65536 elements do not fit the sizes the protocol can carry.
  EXPECT_THROW(SafeArray(varByte, {{0, 65535}, {0, 65535}}), EInterpreterError);
  // The full range has 2^32 elements, and even hi - lo overflows 32-bit arithmetic, so the count
  // needs a wider type.
  const int32_t lo = std::numeric_limits<int32_t>::min();
  const int32_t hi = std::numeric_limits<int32_t>::max();
  EXPECT_THROW(SafeArray(varInteger, {{lo, hi}}), EInterpreterError);
  // A high bound below the low one makes an empty array and is not an error.
  EXPECT_EQ(SafeArray(varByte, {{5, 2}}).ElementCount(), 0u);

  SafeArray array(varOleStr, {{0, 1}});
  // Index 2 is the first one past the inclusive bound 1.
  const std::array<int32_t, 1> out{2};
  EXPECT_THROW(array.Put(out, Variant::FromUtf8("x")), EInterpreterError);
  const std::array<int32_t, 1> in{1};
  EXPECT_THROW(array.Put(in, Variant::Int32(1)), EInterpreterError);
  array.Put(in, Variant::FromUtf8("x"));
  EXPECT_EQ(array.Get(in).Utf8(), "x");
  // The refused calls left nothing behind, and a string element that was never set reads as empty.
  EXPECT_EQ(array.Elements()[0].Utf8(), "");
}

TEST(VariantTest, CopiesArraysDeeplyAndSharesReferencedStorage) {
  Variant bytes = Variant::Array(SafeArray::Bytes("abc", 3));
  Variant copy = bytes;
  // Writes through the copy's own storage; the original must keep its 'a', and the two then
  // compare as different.
  copy.Array().Data()[0] = 'z';
  EXPECT_EQ(bytes.Array().Data()[0], 'a');
  EXPECT_FALSE(copy == bytes);

  auto storage = std::make_shared<Variant>(Variant::Int32(5));
  const Variant ref = Variant::ByRef(storage);
  EXPECT_EQ(ref.Type(), varByRef | varInteger);
  // A copy of a reference shares what it refers to.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const Variant refCopy = ref;
  *storage = Variant::Int32(6);
  EXPECT_EQ(refCopy.ToInt32(), 6);

  // A reference to a reference is refused, and so is a null pointer.
  EXPECT_THROW((void)Variant::ByRef(std::make_shared<Variant>(ref)), EInterpreterError);
  EXPECT_THROW((void)Variant::ByRef(nullptr), EInterpreterError);
  // ByRefVariant reports one combined type although the storage holds Null, whereas the type from
  // ByRef above follows the stored value.
  EXPECT_EQ(Variant::ByRefVariant(std::make_shared<Variant>(Variant::Null())).Type(), 0x400C);
}

TEST(VariantTest, AccessorsCheckTheType) {
  EXPECT_THROW((void)Variant::Int32(1).Utf16(), EInterpreterError);
  // Accessors do not convert between kinds: the text "1" is not parsed as a number.
  EXPECT_THROW((void)Variant::FromUtf8("1").ToInt32(), EInterpreterError);
  EXPECT_THROW((void)Variant::Null().Array(), EInterpreterError);
  EXPECT_THROW((void)Variant::Double(1).DispatchRef(), EInterpreterError);
  // Smaller integers do widen, each by its own signedness: the 16-bit -2 stays negative, and the
  // byte 200 does not turn into -56.
  EXPECT_EQ(Variant::Int16(-2).ToInt32(), -2);
  EXPECT_EQ(Variant::Byte(200).ToInt32(), 200);
  EXPECT_TRUE(Variant::Bool(true).AsBool());
  EXPECT_EQ(Variant::FromUtf8("Синхр").Utf8(), "Синхр");
}

}  // namespace
}  // namespace morvex
