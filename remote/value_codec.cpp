// The value codec of the block protocol: bytes in, values out. Pure
// functions of a block, except that decoding a dispatch reference makes a
// proxy attached to the interpreter that decodes it.
#include "remote/interpreter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "remote/utf16.h"

namespace morvex {

namespace {

// Below this size a byte array is copied out of its reply; above it, when it
// ends the block, the block's buffer is handed to the array instead.
constexpr int32_t kAdoptThreshold = 64 * 1024;

// The message shows the whole type word as passed, flags included. SBadVariantType is itself the
// format string, so it must take exactly one unsigned argument.
[[noreturn]] void RaiseBadType(int32_t typeWord) {
  char text[96];
  std::snprintf(text, sizeof text, std::string(SBadVariantType).c_str(),
                static_cast<unsigned>(typeWord));
  throw EInterpreterError(text);
}

[[noreturn]] void RaiseMalformed(const char* what) {
  throw EInterpreterError(std::string(SInvalidDataPacket) + ": " + what);
}

void WriteInt32Raw(TDataBlock& block, int32_t value) {
  block.Write(&value, sizeof value);
}

// Reads a bare word with no type word before it, unlike ReadInt32, which expects a tagged value. A
// short read throws, so the uninitialised local is not returned.
int32_t ReadInt32Raw(TDataBlock& block) {
  int32_t value;
  if (block.Read(&value, sizeof value) != sizeof value) RaiseMalformed("the block ends early");
  return value;
}

void WriteInt32Value(TDataBlock& block, int32_t value) {
  WriteInt32Raw(block, varInteger);
  WriteInt32Raw(block, value);
}

// Visits every index tuple of bounds in wire order: the last dimension
// varying fastest. Nothing is visited when a dimension is empty.
template <class Visit>
void ForEachIndex(const std::vector<ArrayBound>& bounds, uint64_t count, Visit&& visit) {
  // count must be the product of the extents in bounds. The loop below stops on count alone and
  // does not detect the last tuple itself.
  if (count == 0) return;
  std::vector<int32_t> index(bounds.size());
  for (size_t d = 0; d < bounds.size(); ++d) index[d] = bounds[d].low;
  for (uint64_t n = 0; n < count; ++n) {
    visit(std::span<const int32_t>(index));
    // Steps like an odometer from the last dimension: bounds 0..1 and 0..2 give (0,0), (0,1),
    // (0,2), (1,0) and so on. A dimension at its high bound returns to low and carries to the one
    // before it. Comparing before incrementing keeps a high bound of INT32_MAX from overflowing.
    for (size_t d = bounds.size(); d-- > 0;) {
      if (index[d] < bounds[d].high) {
        ++index[d];
        break;
      }
      index[d] = bounds[d].low;
    }
  }
}

void WriteValueAt(const Variant& value, TDataBlock& block, int depth);

// Writes the type word, the dimension count, all low bounds, then all high bounds, and last the
// content. The type word comes from value itself, so a by-reference flag is kept, while Array()
// looks through the reference for the data.
void WriteArrayAt(const Variant& value, TDataBlock& block, int depth) {
  const SafeArray& array = value.Array();
  WriteInt32Raw(block, value.Type());
  WriteInt32Raw(block, array.Dimensions());
  for (const ArrayBound& b : array.Bounds()) WriteInt32Raw(block, b.low);
  for (const ArrayBound& b : array.Bounds()) WriteInt32Raw(block, b.high);
  // Fixed-size elements go out as one image in memory order, first dimension fastest, preceded by
  // their byte count. CheckShape caps the size at INT32_MAX, so the cast keeps the value.
  if (array.IsFixed()) {
    const auto bytes = static_cast<int32_t>(array.ByteCount());
    WriteInt32Raw(block, bytes);
    block.Write(array.Data(), bytes);
    return;
  }
  // Other elements travel in wire order, so each tuple is mapped to its place in memory. In a 2 by
  // 3 array with low bounds 0, the second tuple sent is (0,1), which lies at memory index 2.
  ForEachIndex(array.Bounds(), array.ElementCount(), [&](std::span<const int32_t> index) {
    WriteValueAt(array.Elements()[array.MemoryIndex(index)], block, depth + 1);
  });
}

// The depth grows by one for each array level and each by-reference variant. The limit therefore
// also ends the recursion when references form a cycle.
void WriteValueAt(const Variant& value, TDataBlock& block, int depth) {
  if (depth > kMaxValueDepth) throw EInterpreterError("Value nested too deeply");
  const int32_t type = value.Type();
  // Arrays must be taken out first: Code() drops the array flag, so a byte array would otherwise
  // be written as a single byte.
  if (value.IsArray()) return WriteArrayAt(value, block, depth);
  const uint16_t code = value.Code();
  switch (code) {
    case varEmpty:
    case varNull:
      WriteInt32Raw(block, type);
      return;
    // The length counts UTF-16 units, not bytes: "abc" is sent as the type word, 3 and six bytes.
    // The cap keeps the doubled length within an int32_t.
    case varOleStr: {
      const std::u16string& text = value.Utf16();
      if (text.size() > static_cast<size_t>(INT32_MAX / 2))
        throw EInterpreterError("String too long");
      WriteInt32Raw(block, type);
      WriteInt32Raw(block, static_cast<int32_t>(text.size()));
      block.Write(text.data(), static_cast<int32_t>(text.size() * 2));
      return;
    }
    // A by-reference variant is the bare varByRef word followed by a complete value with its own
    // type word. One that refers to the integer 7 is sent as 0x4000, varInteger, 7.
    case varVariant:
      if (!value.IsByRef()) RaiseBadType(type);
      WriteInt32Raw(block, varByRef);
      return WriteValueAt(*value.Ref(), block, depth + 1);
    case varDispatch:
    case varUnknown:
      RaiseBadType(type);
    default:
      if (code > kMaxTypeCode) RaiseBadType(type);
      WriteInt32Raw(block, type);
      // Payload() looks through a reference, so a by-reference value sends its flagged type word
      // and then the referenced bytes.
      block.Write(value.Payload(), kVarSizes[code]);
  }
}

}  // namespace

void TDataBlockInterpreter::WriteValue(const Variant& value, TDataBlock& block) {
  WriteValueAt(value, block, 0);
}

void TDataBlockInterpreter::WriteArrayValue(const Variant& value, TDataBlock& block) {
  WriteArrayAt(value, block, 0);
}

// WriteValue refuses object references, so an object is sent by its number through here.
// ReadValueAt turns the same two words into a proxy.
void TDataBlockInterpreter::WriteObjectReference(int32_t objectNumber, TDataBlock& block) {
  WriteInt32Raw(block, varDispatch);
  WriteInt32Raw(block, objectNumber);
}

// The budget is the number of 4-byte words left in the block, and one counter is shared by all
// nested arrays of this value.
Variant TDataBlockInterpreter::ReadValue(TDataBlock& block, uint32_t* flags) {
  uint64_t budget = static_cast<uint64_t>(block.Remaining() / 4);
  return ReadValueAt(block, flags, 0, budget);
}

// For a caller that has already read the type word; the block must stand at the dimension count.
Variant TDataBlockInterpreter::ReadArrayValue(int32_t typeWord, TDataBlock& block) {
  uint64_t budget = static_cast<uint64_t>(block.Remaining() / 4);
  return ReadArrayAt(typeWord, block, 0, budget);
}

int32_t TDataBlockInterpreter::ReadInt32(TDataBlock& block) {
  return ReadValue(block).ToInt32();
}

// Decodes one value and returns it without its by-reference flag, which is reported only through
// flags. Nested calls pass null for flags, so they describe just the outermost value.
Variant TDataBlockInterpreter::ReadValueAt(TDataBlock& block, uint32_t* flags, int depth,
                                           uint64_t& budget) {
  if (depth > kMaxValueDepth) RaiseMalformed("values nested too deeply");
  uint32_t found = 0;
  int32_t type = ReadInt32Raw(block);
  // Only the array and by-reference flags may accompany a type code.
  if ((type & ~(varTypeMask | varArray | varByRef)) != 0) RaiseBadType(type);
  if (type & varByRef) found |= ValueByRef;
  if (flags) *flags = found;
  // The referenced value follows in full and is returned in place of a reference to it. Each such
  // word adds a level of depth, so a long run of them is refused.
  if (type == varByRef) {
    if (flags) *flags |= ValueIsVariantRef;
    return ReadValueAt(block, nullptr, depth + 1, budget);
  }
  const bool byRef = (type & varByRef) != 0;
  type &= ~varByRef;
  if (type & varArray) return ReadArrayAt(type, block, depth, budget);
  const auto code = static_cast<uint16_t>(type & varTypeMask);
  switch (code) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    case varOleStr: {
      const int32_t count = ReadInt32Raw(block);
      // Checked before the string is allocated. Dividing the remaining bytes, rather than doubling
      // count, avoids overflow: with 10 bytes left, 5 units pass and 6 do not.
      if (count < 0 || count > block.Remaining() / 2) RaiseMalformed("bad string length");
      std::u16string text(static_cast<size_t>(count), u'\0');
      block.Read(text.data(), count * 2);
      return Variant::String(std::move(text));
    }
    case varDispatch: {
      // Only objects of the peer's own table travel, never by reference.
      if (byRef) RaiseBadType(type | varByRef);
      const int32_t number = ReadInt32Raw(block);
      return Variant::Dispatch(std::make_shared<TDataDispatch>(this, number));
    }
    case varVariant:  // a variant travels only as the by-reference word 0x4000
    case varUnknown:
      RaiseBadType(byRef ? type | varByRef : type);
    default: {
      if (code > kMaxTypeCode) RaiseBadType(type);
      const int32_t size = kVarSizes[code];
      // FromPayload reads straight from the block's memory without a length check, so the size
      // must be tested first and the position moved on afterwards.
      if (block.Remaining() < size) RaiseMalformed("the block ends early");
      Variant v = Variant::FromPayload(code, block.ReadPtr());
      block.Skip(size);
      return v;
    }
  }
}

Variant TDataBlockInterpreter::ReadArrayAt(int32_t typeWord, TDataBlock& block, int depth,
                                           uint64_t& budget) {
  const auto elementType = static_cast<uint16_t>(typeWord & varTypeMask);
  if (elementType > kMaxTypeCode || elementType == varUnknown) RaiseBadType(typeWord);
  const int32_t dims = ReadInt32Raw(block);
  if (dims < 1 || dims > kMaxArrayDimensions) RaiseMalformed("bad array dimension count");
  if (block.Remaining() / 8 < dims) RaiseMalformed("the block ends early");
  std::vector<ArrayBound> bounds(static_cast<size_t>(dims));
  for (ArrayBound& b : bounds) b.low = ReadInt32Raw(block);
  for (ArrayBound& b : bounds) b.high = ReadInt32Raw(block);
  // CountElements returns UINT64_MAX for more than INT32_MAX elements, which also keeps the byte
  // product below within 64 bits.
  const uint64_t count = SafeArray::CountElements(bounds);
  if (count == UINT64_MAX) RaiseMalformed("array too large");

  if (IsFixedArrayElement(elementType)) {
    const int32_t bytes = ReadInt32Raw(block);
    if (bytes < 0 || static_cast<uint64_t>(bytes) != count * kVarSizes[elementType]) {
      RaiseMalformed("array byte count does not match its bounds");
    }
    if (bytes > block.Remaining()) RaiseMalformed("the block ends early");
    // Handing over the buffer is possible only when the array's bytes are the last in the block,
    // since nothing may remain to be decoded from it. The offset tells the array where its bytes
    // start.
    if (bytes >= kAdoptThreshold && bytes == block.Remaining()) {
      size_t offset = 0;
      auto buffer = block.TakeBuffer(offset);
      return Variant::Array(SafeArray(elementType, std::move(bounds), std::move(buffer), offset));
    }
    auto buffer = std::make_shared<ByteBuffer>(static_cast<size_t>(bytes));
    block.Read(buffer->data(), bytes);
    return Variant::Array(SafeArray(elementType, std::move(bounds), std::move(buffer), 0));
  }

  // Every element takes at least its 4-byte type word: refuse counts the
  // block cannot hold, beside the elements of the arrays around this one,
  // before allocating them.
  if (count > static_cast<uint64_t>(block.Remaining() / 4) || count > budget) {
    RaiseMalformed("more array elements than the block can hold");
  }
  // Charged before the elements are read, so inner arrays see only what is left: with a budget of
  // 100, an outer array of 60 leaves 40 for all arrays inside it. Fixed-size arrays return earlier
  // and are not charged.
  budget -= count;
  SafeArray array(elementType, bounds);
  ForEachIndex(bounds, count, [&](std::span<const int32_t> index) {
    // Put refuses an element whose decoded type differs from the array's element type, unless this
    // is a variant array.
    array.Put(index, ReadValueAt(block, nullptr, depth + 1, budget));
  });
  return Variant::Array(std::move(array));
}

void TDataBlockInterpreter::WriteInt32(int32_t value, TDataBlock& block) {
  WriteInt32Value(block, value);
}

// Writes the same words as WriteArrayAt does for a byte array with bounds from 0; the caller must
// append exactly count bytes. For 5 bytes the last two words are 4 and 5; for none they are -1 and
// 0, an empty dimension.
void TDataBlockInterpreter::WriteByteArrayPrefix(int32_t count, TDataBlock& block) {
  WriteInt32Raw(block, varArray | varByte);
  WriteInt32Raw(block, 1);
  WriteInt32Raw(block, 0);
  WriteInt32Raw(block, count - 1);
  WriteInt32Raw(block, count);
}

}  // namespace morvex
