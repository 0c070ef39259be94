/*
 * Tests how TDataBlockInterpreter turns variants and remote calls into blocks and back. The value
 * tests compare exact bytes, send values through a round trip and feed in malformed data, which
 * must end in EInterpreterError. The request tests replace the socket by a ScriptedSender: replies
 * are queued before the call, and the sent images are compared afterwards, along with whether the
 * caller waited. TDataDispatch proxies belong to an interpreter, which counts them and detaches
 * them when it is destroyed, so declaration and reset order matter in those tests. One interpreter
 * can also play the server by reading the request it has just sent.
 */
#include "remote/interpreter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/remote/test_util.h"

namespace morvex {
namespace {

using testing::BlockFromImage;
using testing::BlockOf;
using testing::DataBytes;
using testing::Hex;
using testing::ScriptedSender;

// Returns the encoded value alone, without the block header.
std::vector<uint8_t> Encode(const Variant& v) {
  TDataBlock block;
  TDataBlockInterpreter::WriteValue(v, block);
  return DataBytes(block);
}

// By-reference variants share this storage, so a test that keeps the pointer sees what a reply
// writes through it.
std::shared_ptr<Variant> Shared(Variant v) {
  return std::make_shared<Variant>(std::move(v));
}

// The two dimensions differ in both lower bound and length, so swapping them anywhere changes the
// encoded bytes.
Variant IntMatrix() {
  // Element (i, j) holds 10 i + j; bounds 1..2 × 0..2.
  SafeArray array(varInteger, {{1, 2}, {0, 2}});
  for (int32_t i = 1; i <= 2; ++i) {
    for (int32_t j = 0; j <= 2; ++j) {
      const std::array<int32_t, 2> index{i, j};
      array.Put(index, Variant::Int32(10 * i + j));
    }
  }
  return Variant::Array(std::move(array));
}

// The letters run a, b, c, d for (0,0), (0,1), (1,0), (1,1). Finding them in alphabetical order in
// the encoding shows that the last index moves fastest.
Variant StringMatrix() {
  SafeArray array(varOleStr, {{0, 1}, {0, 1}});
  for (int32_t i = 0; i <= 1; ++i) {
    for (int32_t j = 0; j <= 1; ++j) {
      const std::array<int32_t, 2> index{i, j};
      array.Put(index, Variant::String(std::u16string(1, char16_t(u'a' + 2 * i + j))));
    }
  }
  return Variant::Array(std::move(array));
}

// A value is a 4-byte type word followed by its payload with no padding: a Boolean takes 2 bytes
// and a byte takes 1. Strings carry a count of UTF-16 units, not bytes. In the type word 0x2000
// marks an array and 0x4000 a by-reference value.
TEST(ValueEncodingTest, ByteExactEncodings) {
  struct Case {
    const char* name;
    Variant value;
    const char* hex;
  };
  // An array has its dimension count, then all lower bounds, then all upper bounds. Fixed-size
  // elements follow as a byte count and raw memory, first index fastest: 2 × 3 integers give 24 =
  // 0x18 bytes in the order 10, 20, 11, 21, 12, 22. String elements have no byte count; each is a
  // full value with its own type word, and there the last index is fastest. The two orders differ,
  // so reader and writer must choose by element type. An empty array has an upper bound of -1 and
  // byte count 0.
  const std::vector<Case> cases = {
      {"empty", Variant(), "00 00 00 00"},
      {"null", Variant::Null(), "01 00 00 00"},
      {"empty string", Variant::FromUtf8(""), "08 00 00 00 / 00 00 00 00"},
      {"string ab", Variant::FromUtf8("ab"), "08 00 00 00 / 02 00 00 00 / 61 00 62 00"},
      {"true", Variant::Bool(true), "0B 00 00 00 FF FF"},
      {"smallint", Variant::Int16(-2), "02 00 00 00 FE FF"},
      {"byte", Variant::Byte(7), "11 00 00 00 07"},
      {"currency", Variant::Currency(10000), "06 00 00 00 10 27 00 00 00 00 00 00"},
      {"type 14 is the word alone", Variant::OfType(varDecimal), "0E 00 00 00"},
      {"byte array 1,2,3", Variant::Array(SafeArray::Bytes("\x01\x02\x03", 3)),
       "11 20 00 00 / 01 00 00 00 / 00 00 00 00 / 02 00 00 00 / 03 00 00 00 / 01 02 03"},
      {"byte array without elements", Variant::Array(SafeArray(varByte, {{0, -1}})),
       "11 20 00 00 / 01 00 00 00 / 00 00 00 00 / FF FF FF FF / 00 00 00 00"},
      {"by-reference integer", Variant::ByRef(Shared(Variant::Int32(5))),
       "03 40 00 00 05 00 00 00"},
      {"by-reference variant", Variant::ByRefVariant(Shared(Variant::Int32(5))),
       "00 40 00 00 03 00 00 00 05 00 00 00"},
      {"by-reference string", Variant::ByRef(Shared(Variant::FromUtf8("a"))),
       "08 40 00 00 01 00 00 00 61 00"},
      {"2-D integers in memory order", IntMatrix(),
       "03 20 00 00 / 02 00 00 00 / 01 00 00 00 00 00 00 00 / 02 00 00 00 02 00 00 00 /"
       "18 00 00 00 / 0A 00 00 00 14 00 00 00 0B 00 00 00 15 00 00 00 0C 00 00 00 16 00 00 00"},
      {"2-D strings with the last index fastest", StringMatrix(),
       "08 20 00 00 / 02 00 00 00 / 00 00 00 00 00 00 00 00 / 01 00 00 00 01 00 00 00 /"
       "08 00 00 00 01 00 00 00 61 00 / 08 00 00 00 01 00 00 00 62 00 /"
       "08 00 00 00 01 00 00 00 63 00 / 08 00 00 00 01 00 00 00 64 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value), Hex(c.hex));
  }
}

TEST(ValueEncodingTest, EveryTypeSurvivesARoundTrip) {
  SafeArray variants(varVariant, {{-1, 1}});
  // Index -1 is the first element here, so the lower bound must be carried through the encoding
  // too.
  const std::array<int32_t, 1> i0{-1}, i1{0}, i2{1};
  variants.Put(i0, Variant::FromUtf8("x"));
  variants.Put(i1, IntMatrix());
  SafeArray inner(varVariant, {{0, 0}});
  const std::array<int32_t, 1> z{0};
  inner.Put(z, Variant::Double(2.5));
  variants.Put(i2, Variant::Array(std::move(inner)));
  SafeArray errors(varError, {{0, 1}});
  // i2 holds index 1, the last element of 0..1. Element 0 keeps its default, which must survive as
  // well.
  errors.Put(i2, Variant::Error(-5));
  SafeArray bools(varBoolean, {{3, 4}});
  bools.Put(std::array<int32_t, 1>{4}, Variant::Bool(true));

  struct Case {
    const char* name;
    Variant value;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {"empty", Variant(), 0},
      {"null", Variant::Null(), 0},
      {"smallint", Variant::Int16(-32768), 0},
      {"integer", Variant::Int32(-123456), 0},
      {"single", Variant::Single(1.5f), 0},
      {"double", Variant::Double(-0.125), 0},
      {"currency", Variant::Currency(-42), 0},
      {"date", Variant::Date(45000.5), 0},
      {"string", Variant::FromUtf8("Привет, \xF0\x9F\x98\x80"), 0},
      {"error", Variant::Error(static_cast<int32_t>(0x80020009u)), 0},
      {"false", Variant::Bool(false), 0},
      {"types 14..16", Variant::OfType(varShortInt), 0},
      {"byte", Variant::Byte(255), 0},
      {"2-D integers", IntMatrix(), 0},
      {"2-D strings", StringMatrix(), 0},
      {"nested variants", Variant::Array(std::move(variants)), 0},
      {"errors", Variant::Array(std::move(errors)), 0},
      {"Booleans", Variant::Array(std::move(bools)), 0},
      {"by-reference double", Variant::ByRef(Shared(Variant::Double(3))), ValueByRef},
      {"by-reference array", Variant::ByRef(Shared(IntMatrix())), ValueByRef},
      {"by-reference variant", Variant::ByRefVariant(Shared(Variant::FromUtf8("v"))),
       ValueByRef | ValueIsVariantRef},
  };
  TDataBlockInterpreter interpreter(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDataBlock block;
    TDataBlockInterpreter::WriteValue(c.value, block);
    // A value that ReadValue never reports, so a plain value must actively set the flags to 0.
    uint32_t flags = 99;
    const Variant back = interpreter.ReadValue(block, &flags);
    EXPECT_EQ(flags, c.flags);
    // A by-reference value comes back as the value it points to. That it was a reference is told
    // by the flags alone, hence the comparison with Deref.
    EXPECT_EQ(back, c.value.Deref());
    // Leftover bytes would be misread as the start of the next value.
    EXPECT_EQ(block.Remaining(), 0);
  }
}

TEST(ValueEncodingTest, LargeByteArraysDecodeWithAndWithoutTakingTheBuffer) {
  std::vector<uint8_t> bytes(200000);
  // Multiplying by 7 runs through all 256 byte values before repeating, so data shifted by a few
  // bytes would not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const Variant value = Variant::Array(SafeArray::Bytes(bytes.data(), bytes.size()));
  TDataBlockInterpreter interpreter(nullptr);
  for (bool last : {true, false}) {
    SCOPED_TRACE(last ? "array ends the block" : "a value follows");
    TDataBlock block;
    // Puts the array behind another value, so a decoder that took over the buffer but ignored the
    // read offset would return wrong bytes.
    TDataBlockInterpreter::WriteValue(Variant::Int32(1), block);
    TDataBlockInterpreter::WriteValue(value, block);
    // A value behind the array must stay readable, so here the array may not take the rest of the
    // block for itself.
    if (!last) TDataBlockInterpreter::WriteValue(Variant::FromUtf8("after"), block);
    EXPECT_EQ(interpreter.ReadInt32(block), 1);
    const Variant back = interpreter.ReadValue(block);
    ASSERT_EQ(back.Array().ByteCount(), bytes.size());
    EXPECT_EQ(std::memcmp(back.Array().Data(), bytes.data(), bytes.size()), 0);
    if (!last) {
      EXPECT_EQ(interpreter.ReadValue(block).Utf8(), "after");
    }
    EXPECT_EQ(block.Remaining(), 0);
  }
}

TEST(ValueEncodingTest, ReferencesAndUntypedVariantsCannotBeWritten) {
  ScriptedSender sender;
  TDataBlockInterpreter interpreter(&sender);
  auto proxy = std::make_shared<TDataDispatch>(nullptr, 1);
  // The array has an element type that cannot be written, so it must be refused although its only
  // element was never set.
  SafeArray objects(varDispatch, {{0, 0}});
  const std::vector<Variant> values = {Variant::Dispatch(proxy), Variant::Unknown(nullptr),
                                       Variant::Array(std::move(objects))};
  for (const Variant& v : values) {
    SCOPED_TRACE(v.Type());
    DispParams params;
    params.args = {v};
    EXPECT_THROW(interpreter.RequestInvoke(0, 1, Guid{}, 0, DISPATCH_METHOD, params, nullptr,
                                           nullptr, nullptr),
                 EInterpreterError);
  }
  // The arguments are encoded before anything is sent, so a refused value leaves no half-written
  // request at the peer.
  EXPECT_TRUE(sender.sent.empty());
  TDataBlock block;
  try {
    TDataBlockInterpreter::WriteValue(Variant::Unknown(nullptr), block);
    ADD_FAILURE();
  } catch (const EInterpreterError& e) {
    // The type appears as four hex digits: varUnknown is 13, or 000D.
    EXPECT_STREQ(e.what(), "Unsupported variant type: 000D");
  }
}

TEST(ValueEncodingTest, MalformedInputIsRejectedWithinTheBlock) {
  std::string deepRefs;
  // Each word is a by-reference variant whose target is the next word, and the final word is an
  // empty value. The data is complete, so the nesting depth is the only reason to refuse it.
  for (int i = 0; i < 200; ++i) deepRefs += "00 40 00 00 ";
  deepRefs += "00 00 00 00";
  std::string deepArrays;
  // Each level is a variant array with bounds 0..0, whose single element is the next level.
  for (int i = 0; i < 200; ++i) deepArrays += "0C 20 00 00 01 00 00 00 00 00 00 00 00 00 00 00 ";
  deepArrays += "00 00 00 00";
  struct Case {
    const char* name;
    std::string hex;
  };
  // Each case breaks one rule, often just past its limit. The short string claims 3 units with 2
  // present. The integer array has 2 elements, so it needs 8 bytes but claims 4. The overflow case
  // has two dimensions of 2^32 elements each: their product, 2^64, wraps to 0 in 64 bits and would
  // then agree with the byte count of 0. The large variant array claims 2^28 elements with only
  // one word behind it.
  const std::vector<Case> cases = {
      {"no type word", "03 00"},
      {"integer cut short", "03 00 00 00 05 00"},
      {"double cut short", "05 00 00 00 00 00 00 00 00 00 F0"},
      {"negative string count", "08 00 00 00 FF FF FF FF"},
      {"string longer than the block", "08 00 00 00 03 00 00 00 61 00 62 00"},
      {"huge string count", "08 00 00 00 FF FF FF 7F 61 00"},
      {"IUnknown", "0D 00 00 00"},
      {"type code 18", "12 00 00 00 00 00 00 00"},
      {"type code 0xFFF", "FF 0F 00 00"},
      {"variant not by reference", "0C 00 00 00 03 00 00 00 01 00 00 00"},
      {"by-reference variant word", "0C 40 00 00 03 00 00 00 01 00 00 00"},
      {"by-reference dispatch", "09 40 00 00 01 00 00 00"},
      {"unknown flag bit", "03 10 00 00 01 00 00 00"},
      {"upper bits set", "03 00 01 00 01 00 00 00"},
      {"array of IUnknown", "0D 20 00 00 01 00 00 00 00 00 00 00 00 00 00 00"},
      {"zero dimensions", "11 20 00 00 00 00 00 00 00 00 00 00"},
      {"negative dimensions", "11 20 00 00 FF FF FF FF"},
      {"too many dimensions", "11 20 00 00 41 00 00 00"},
      {"bounds cut short", "11 20 00 00 02 00 00 00 00 00 00 00 00 00 00 00"},
      {"byte count not elements × size",
       "03 20 00 00 01 00 00 00 00 00 00 00 01 00 00 00 04 00 00 00 01 00 00 00 02 00 00 00"},
      {"negative byte count", "11 20 00 00 01 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF"},
      {"bytes beyond the block",
       "11 20 00 00 01 00 00 00 00 00 00 00 03 00 00 00 04 00 00 00 01 02"},
      {"element count overflows",
       "11 20 00 00 02 00 00 00 00 00 00 80 00 00 00 80 FF FF FF 7F FF FF FF 7F 00 00 00 00"},
      {"more elements than the block can hold",
       "0C 20 00 00 01 00 00 00 00 00 00 00 FF FF FF 0F 00 00 00 00"},
      {"string array element of another type",
       "08 20 00 00 01 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 01 00 00 00"},
      {"by-reference variants nested too deeply", deepRefs},
      {"variant arrays nested too deeply", deepArrays},
  };
  TDataBlockInterpreter interpreter(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = BlockOf(ResultSignature | ActionInvoke, Hex(c.hex));
    // Only EInterpreterError passes. A failed allocation or another exception type would fail the
    // test, so sizes must be checked before memory is requested.
    EXPECT_THROW(interpreter.ReadValue(*block), EInterpreterError);
  }
}

// Each level claims as many elements as the bytes behind it could hold;
// decoding it would allocate the block's element count once per level.
TEST(ValueEncodingTest, NestedArraysShareTheElementsTheBlockCanHold) {
  // Large enough that the inner array's claim clearly exceeds what the outer one leaves over.
  constexpr int32_t kInner = 1000;
  // Four words, 16 bytes: the type, one dimension, lower bound 0 and upper bound count - 1.
  auto variantArrayHeader = [](int32_t count) {
    return std::vector<int32_t>{varArray | varVariant, 1, 0, count - 1};
  };
  // Copies the words in the byte order of the host, so the block matches the little-endian format
  // only on a little-endian machine.
  auto blockOf = [](const std::vector<std::vector<int32_t>>& parts) {
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
      const auto* p = reinterpret_cast<const uint8_t*>(part.data());
      bytes.insert(bytes.end(), p, p + part.size() * 4);
    }
    return BlockOf(ResultSignature | ActionInvoke, bytes);
  };
  // An empty value is a bare type word, the smallest encoding there is. 4 bytes per element is
  // therefore the measure of how many a block can hold.
  const std::vector<int32_t> empties(kInner, varEmpty);
  TDataBlockInterpreter interpreter(nullptr);

  // The outer array claims 4 + kInner elements, the inner one kInner more.
  auto greedy = blockOf({variantArrayHeader(4 + kInner), variantArrayHeader(kInner), empties});
  // Behind the outer header lie 4 + 1000 words, so its claim of 1004 elements just fits. The inner
  // array then claims 1000 more, which the block cannot hold on top of those.
  EXPECT_THROW(interpreter.ReadValue(*greedy), EInterpreterError);
  // Both 16-byte headers have been read and no element of the inner array.
  EXPECT_EQ(greedy->ReadPos(), kBlockHeaderSize + 32) << "refused before its elements were read";

  // The same shape with honest counts still decodes.
  auto honest = blockOf({variantArrayHeader(1), variantArrayHeader(kInner), empties});
  const Variant v = interpreter.ReadValue(*honest);
  ASSERT_EQ(v.Array().ElementCount(), 1u);
  // Shows that the limit does not refuse honest nesting: 1 + 1000 elements fit into the words
  // present.
  EXPECT_EQ(v.Array().Elements()[0].Array().ElementCount(), static_cast<size_t>(kInner));
  EXPECT_EQ(honest->Remaining(), 0);
}

TEST(RequestTest, InvokeMatchesTheWorkedExampleAndDecodesItsReply) {
  ScriptedSender sender;
  TDataBlockInterpreter interpreter(&sender);
  // The length 0x14 is 20 bytes: 8 for the status as an integer value and 12 for the string "ok".
  sender.replies.push_back(
      Hex("02 DB 00 00 14 00 00 00 03 00 00 00 00 00 00 00 / "
          "08 00 00 00 02 00 00 00 6F 00 6B 00"));
  // Declared after the sender and the interpreter, so it is destroyed first and its release still
  // finds both alive.
  auto proxy = std::make_shared<TDataDispatch>(&interpreter, 0);
  DispParams params;
  params.args = {Variant::FromUtf8("ab")};
  Variant result;
  EXPECT_EQ(proxy->Invoke(1, Guid{}, 0, DISPATCH_METHOD, params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.Utf8(), "ok");
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_TRUE(sender.sent[0].waited);
  // The request holds object number, DISPID, flags, the wish for a result, the argument count, a
  // second count and then the arguments. That gives 8 + 8 + 8 + 6 + 8 + 8 + 12 = 58 = 0x3A bytes.
  // The order is fixed, and ReadInvokeRequest below must follow it.
  EXPECT_EQ(sender.sent[0].image,
            Hex("02 DA 00 00 3A 00 00 00 03 00 00 00 00 00 00 00 / 03 00 00 00 01 00 00 00 / "
                "03 00 00 00 01 00 00 00 / 0B 00 00 00 FF FF / 03 00 00 00 01 00 00 00 / "
                "03 00 00 00 00 00 00 00 / 08 00 00 00 02 00 00 00 61 00 62 00"));

  // The server side reads the same request and writes the same reply.
  auto request = BlockFromImage(sender.sent[0].image);
  const InvokeRequest decoded = interpreter.ReadInvokeRequest(*request);
  EXPECT_EQ(decoded.objectNumber, 0);
  EXPECT_EQ(decoded.dispId, 1);
  EXPECT_EQ(decoded.flags, 1);
  EXPECT_TRUE(decoded.wantResult);
  ASSERT_EQ(decoded.params.args.size(), 1u);
  EXPECT_EQ(decoded.params.args[0].Utf8(), "ab");
  // The reply is built from the decoded request, because the request decides what goes into it,
  // such as whether a result is wanted.
  const auto reply =
      TDataBlockInterpreter::MakeInvokeReply(decoded, S_OK, {}, Variant::FromUtf8("ok"));
  EXPECT_EQ(testing::Bytes(*reply), Hex("02 DB 00 00 14 00 00 00 03 00 00 00 00 00 00 00 / "
                                        "08 00 00 00 02 00 00 00 6F 00 6B 00"));
}

TEST(RequestTest, InvokeReadsExceptionDetailsAndByReferenceResults) {
  ScriptedSender sender;
  TDataBlockInterpreter interpreter(&sender);
  auto storage = Shared(Variant::Int32(5));
  auto anything = Shared(Variant::Null());
  DispParams params;
  // The plain argument stands between the two references, so returned values must be matched to
  // the by-reference arguments and not to positions 0 and 1.
  params.args = {Variant::ByRef(storage), Variant::Int32(9), Variant::ByRefVariant(anything)};
  InvokeRequest asSent;
  // The copied arguments still point to the same storage, so the changes below show up in the
  // reply that is built from asSent.
  asSent.params = params;
  asSent.wantResult = true;
  ExcepInfo failure{7, "Нет файла", {}};
  // The server's view: the by-reference arguments come back changed.
  *storage = Variant::Int32(6);
  *anything = Variant::FromUtf8("set");
  // Encoded while the storage holds 6 and "set". The old values are put back right after, so the
  // new ones seen after the call can only have come from the reply.
  sender.replies.push_back(testing::Bytes(
      *TDataBlockInterpreter::MakeInvokeReply(asSent, DISP_E_EXCEPTION, failure, Variant())));
  *storage = Variant::Int32(5);
  *anything = Variant::Null();

  ExcepInfo excep;
  // Starts with a value so that the check for empty shows the failed call has cleared it.
  Variant result = Variant::Int32(1);
  EXPECT_EQ(
      interpreter.RequestInvoke(4, 2, Guid{}, 0, DISPATCH_METHOD, params, &result, &excep, nullptr),
      DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, 7);
  EXPECT_EQ(excep.description, "Нет файла");
  EXPECT_EQ(storage->ToInt32(), 6);
  EXPECT_EQ(anything->Utf8(), "set");
  EXPECT_TRUE(result.IsEmpty());

  // A peer may not put a string where the caller keeps an integer.
  sender.replies.push_back(testing::Bytes(*BlockOf(
      ResultSignature | ActionInvoke, Hex("03 00 00 00 00 00 00 00 08 40 00 00 00 00 00 00"))));
  DispParams one;
  one.args = {Variant::ByRef(storage)};
  EXPECT_THROW(
      interpreter.RequestInvoke(4, 2, Guid{}, 0, DISPATCH_METHOD, one, nullptr, nullptr, nullptr),
      EInterpreterError);
  // The refused string has left the caller's integer as it was.
  EXPECT_EQ(storage->ToInt32(), 6);
}

TEST(RequestTest, IDsOfNamesSendsOneNameOnly) {
  ScriptedSender sender;
  TDataBlockInterpreter interpreter(&sender);
  std::vector<int32_t> ids;
  // More than one name is refused on the client, so neither a request nor a queued reply is used
  // up.
  EXPECT_EQ(interpreter.RequestIDsOfNames(2, Guid{}, {"a", "b"}, 0, ids), E_NOTIMPL);
  EXPECT_TRUE(sender.sent.empty());

  sender.replies.push_back(
      Hex("03 DB 00 00 10 00 00 00 03 00 00 00 00 00 00 00 03 00 00 00 02 00 00 00"));
  EXPECT_EQ(interpreter.RequestIDsOfNames(2, Guid{}, {"GetFile"}, 0, ids), S_OK);
  // The id follows the status in the reply, both as integer values, which makes up its 16 bytes.
  EXPECT_EQ(ids, std::vector<int32_t>{2});
  ASSERT_EQ(sender.sent.size(), 1u);
  // The length 0x1E is 30 bytes: 8 for the object number, 8 for the string's type and count, and
  // 14 for the seven UTF-16 units.
  EXPECT_EQ(sender.sent[0].image,
            Hex("03 DA 00 00 1E 00 00 00 03 00 00 00 02 00 00 00 08 00 00 00 07 00 00 00 "
                "47 00 65 00 74 00 46 00 69 00 6C 00 65 00"));

  // A failing reply ends after the status, here 0x80020003 stored low byte first. The reader must
  // not expect an id behind it.
  sender.replies.push_back(Hex("03 DB 00 00 08 00 00 00 03 00 00 00 03 00 02 80"));
  EXPECT_EQ(interpreter.RequestIDsOfNames(2, Guid{}, {"Nope"}, 0, ids), kDISP_E_MEMBERNOTFOUND);
}

TEST(RequestTest, ReleasedProxySendsAFreeRequestWithoutWaiting) {
  ScriptedSender sender;
  TDataBlockInterpreter interpreter(&sender);
  // An object reference is type word 9 followed by the object number. Reading it creates a proxy
  // for object 3 on this interpreter.
  sender.replies.push_back(Hex("04 DB 00 00 08 00 00 00 09 00 00 00 03 00 00 00"));
  Variant object = interpreter.RequestCreateObject("{45A879B4-80B3-469B-9E07-FF1C56FF9803}");
  auto proxy = std::dynamic_pointer_cast<TDataDispatch>(object.DispatchRef());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->ObjectNumber(), 3);
  EXPECT_EQ(interpreter.ProxyCount(), 1u);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(testing::DataBytes(*BlockFromImage(sender.sent[0].image)),
            Encode(Variant::FromUtf8("{45A879B4-80B3-469B-9E07-FF1C56FF9803}")));

  // The variant and the local pointer both hold the proxy, so both must go before the free request
  // is sent.
  object = Variant();
  proxy.reset();
  ASSERT_EQ(sender.sent.size(), 2u);
  // The peer does not answer a free request, so waiting here would block until a timeout.
  EXPECT_FALSE(sender.sent[1].waited);
  EXPECT_EQ(sender.sent[1].image, Hex("05 DA 00 00 08 00 00 00 03 00 00 00 03 00 00 00"));
  EXPECT_EQ(interpreter.ProxyCount(), 0u);
}

TEST(RequestTest, ProxiesOfADestroyedInterpreterFailWithoutSending) {
  ScriptedSender sender;
  auto interpreter = std::make_unique<TDataBlockInterpreter>(&sender);
  auto first = std::make_shared<TDataDispatch>(interpreter.get(), 1);
  auto second = std::make_shared<TDataDispatch>(interpreter.get(), 2);
  // Destroying the interpreter detaches its proxies. They live on, but without the link they would
  // need to send anything.
  interpreter.reset();
  EXPECT_FALSE(first->Attached());
  DispParams params;
  Variant result;
  EXPECT_EQ(first->Invoke(1, Guid{}, 0, DISPATCH_METHOD, params, &result, nullptr, nullptr),
            kRPC_E_DISCONNECTED);
  std::vector<int32_t> ids;
  EXPECT_EQ(second->GetIDsOfNames(Guid{}, {"x"}, 0, ids), kRPC_E_DISCONNECTED);
  // Starts at 9 to show that the call really writes 0. This method answers locally, so it succeeds
  // even on a detached proxy, unlike the two calls above.
  uint32_t count = 9;
  EXPECT_EQ(second->GetTypeInfoCount(count), S_OK);
  EXPECT_EQ(count, 0u);
  first.reset();
  second.reset();
  // Neither the calls nor the two releases reached the sender, which still exists and would have
  // recorded them.
  EXPECT_TRUE(sender.sent.empty());
}

TEST(RequestTest, ErrorReplyRaisesThePeersText) {
  auto reply = TDataBlockInterpreter::MakeErrorReply("x");
  // The text is encoded as an ordinary string value: 4 + 4 + 2 = 10 = 0x0A bytes.
  EXPECT_EQ(testing::Bytes(*reply), Hex("01 DB 00 00 0A 00 00 00 08 00 00 00 01 00 00 00 78 00"));
  try {
    TDataBlockInterpreter::HandleBlock(*reply);
    ADD_FAILURE() << "no error";
  } catch (const EInterpreterError&) {
    // EInterpreterError stands for data that cannot be decoded. The peer's own message must arrive
    // as a different Exception, so that callers can tell the two apart.
    ADD_FAILURE() << "a remote error is a general error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "x");
  }
  // Other replies pass.
  auto ok = BlockOf(ResultSignature | ActionInvoke, Hex("03 00 00 00 00 00 00 00"));
  EXPECT_NO_THROW(TDataBlockInterpreter::HandleBlock(*ok));
}

TEST(RequestTest, ServerReadsMalformedRequestCounts) {
  TDataBlockInterpreter interpreter(nullptr);
  // Object 0, DISPID 1, flags 1, no result, then an argument count of 2^31-1.
  auto block = BlockOf(CallSignature | ActionInvoke,
                       Hex("03 00 00 00 00 00 00 00 03 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00"
                           "0B 00 00 00 00 00 03 00 00 00 FF FF FF 7F 03 00 00 00 00 00 00 00"));
  // Only 8 bytes follow the argument count, so it has to be checked against the block before room
  // for the arguments is reserved.
  EXPECT_THROW(interpreter.ReadInvokeRequest(*block), EInterpreterError);
}

}  // namespace
}  // namespace morvex
