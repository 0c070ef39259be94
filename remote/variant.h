// Variant: the self-describing value that arguments, results and status
// codes are on the wire. It holds a type word (code 0..17, optionally with
// varArray and varByRef) and the matching content: a fixed-size payload, a
// UTF-16 string, an object reference, an array, or, for a by-reference value,
// a shared reference to the Variant that holds the referenced storage.
//
// Ownership: Variants are values; copying one copies its string and array
// (deeply) but shares object references and the storage a by-reference value
// refers to (that storage is owned jointly by whoever holds the shared
// pointer, so a by-reference value can never dangle). Not thread-safe; one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/data_block.h"
#include "remote/protocol.h"

namespace morvex {

// Base of every object a Variant may refer to.
class IUnknown {
 public:
  virtual ~IUnknown() = default;
};

class IDispatch;
class SafeArray;

// Bounds of one array dimension as they travel: high < low means no elements.
struct ArrayBound {
  int32_t low = 0;
  int32_t high = -1;
  friend bool operator==(const ArrayBound&, const ArrayBound&) = default;
};

class Variant {
 public:
  Variant();  // empty
  ~Variant();
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;

  [[nodiscard]] static Variant Null();
  [[nodiscard]] static Variant Int16(int16_t v);
  [[nodiscard]] static Variant Int32(int32_t v);
  [[nodiscard]] static Variant Single(float v);
  [[nodiscard]] static Variant Double(double v);
  // value × 10,000 as a 64-bit integer.
  [[nodiscard]] static Variant Currency(int64_t scaled);
  // Days since 30 December 1899.
  [[nodiscard]] static Variant Date(double days);
  [[nodiscard]] static Variant String(std::u16string text);
  [[nodiscard]] static Variant FromUtf8(std::string_view text);
  [[nodiscard]] static Variant Dispatch(std::shared_ptr<IDispatch> object);
  [[nodiscard]] static Variant Error(int32_t scode);
  [[nodiscard]] static Variant Bool(bool v);
  [[nodiscard]] static Variant Unknown(std::shared_ptr<IUnknown> object);
  [[nodiscard]] static Variant Byte(uint8_t v);
  // A zero value of any code 0..17 (for codes 14..16, which carry no payload).
  // Throws EInterpreterError for other codes and for varVariant.
  [[nodiscard]] static Variant OfType(uint16_t code);
  // A fixed-size value from its little-endian payload (kVarSizes[code] bytes).
  [[nodiscard]] static Variant FromPayload(uint16_t code, const uint8_t* payload);
  [[nodiscard]] static Variant Array(SafeArray array);
  // A by-reference value of target's type (target must not itself be by
  // reference); the type word is target's word plus varByRef.
  [[nodiscard]] static Variant ByRef(std::shared_ptr<Variant> target);
  // A by-reference variant (type word 0x400C) referring to any value.
  [[nodiscard]] static Variant ByRefVariant(std::shared_ptr<Variant> target);

  // The full type word: code plus varArray/varByRef.
  [[nodiscard]] int32_t Type() const { return type_; }
  [[nodiscard]] uint16_t Code() const { return static_cast<uint16_t>(type_ & varTypeMask); }
  [[nodiscard]] bool IsArray() const { return (type_ & varArray) != 0; }
  [[nodiscard]] bool IsByRef() const { return (type_ & varByRef) != 0; }
  [[nodiscard]] bool IsEmpty() const { return type_ == varEmpty; }
  [[nodiscard]] bool IsNull() const { return type_ == varNull; }

  // The storage a by-reference value refers to; null for other values.
  [[nodiscard]] const std::shared_ptr<Variant>& Ref() const { return ref_; }
  // The value itself, or for a by-reference value the one it refers to.
  [[nodiscard]] const Variant& Deref() const;
  [[nodiscard]] Variant& Deref();

  // Accessors of the content; each looks through a by-reference value and
  // throws EInterpreterError when the type does not match.
  [[nodiscard]] const std::u16string& Utf16() const;
  [[nodiscard]] std::string Utf8() const;
  [[nodiscard]] std::shared_ptr<IDispatch> DispatchRef() const;
  [[nodiscard]] std::shared_ptr<IUnknown> UnknownRef() const;
  [[nodiscard]] const SafeArray& Array() const;
  [[nodiscard]] SafeArray& Array();
  [[nodiscard]] int16_t AsInt16() const;
  [[nodiscard]] float AsSingle() const;
  [[nodiscard]] double AsDouble() const;  // double or date
  [[nodiscard]] int64_t AsCurrency() const;
  [[nodiscard]] bool AsBool() const;  // any non-zero payload is true
  [[nodiscard]] uint8_t AsByte() const;
  // Integer types (2, 3, 10, 11, 16, 17) as a 32-bit integer.
  [[nodiscard]] int32_t ToInt32() const;
  // The little-endian payload of a fixed-size value (kVarSizes[Code()] bytes).
  [[nodiscard]] const uint8_t* Payload() const { return Deref().fixed_.data(); }
  [[nodiscard]] uint8_t* Payload() { return Deref().fixed_.data(); }

  // Same type word and the same content; by-reference values compare what
  // they refer to, object references compare by identity.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  int32_t type_ = varEmpty;
  std::array<uint8_t, 8> fixed_{};
  std::u16string str_;
  std::shared_ptr<IUnknown> object_;
  std::unique_ptr<SafeArray> array_;
  std::shared_ptr<Variant> ref_;
};

// An array of any dimension in the safe-array memory order: element
// (i1, i2, ..., in) lies at offset (i1-l1) + e1*((i2-l2) + e2*(...)), the first
// dimension varying fastest. Fixed-size elements (IsFixedArrayElement) are
// one byte image; all others are Variants of the element type (for variant
// arrays: any value).
class SafeArray {
 public:
  // Throws EInterpreterError for a bad element type, no dimensions, more than
  // kMaxArrayDimensions, or an element count / byte size that overflows.
  // Elements start as zero / "" / empty.
  SafeArray(uint16_t elementType, std::vector<ArrayBound> bounds);
  // A fixed-size array whose memory image is buffer[offset, offset +
  // ByteCount()), taken over without copying; the buffer must be at least
  // that long and owned by no one else. Same errors as above.
  SafeArray(uint16_t elementType, std::vector<ArrayBound> bounds,
            std::shared_ptr<ByteBuffer> buffer, size_t offset);
  SafeArray(const SafeArray& other);
  SafeArray(SafeArray&& other) noexcept;
  SafeArray& operator=(const SafeArray& other);
  SafeArray& operator=(SafeArray&& other) noexcept;
  ~SafeArray();

  // The number of elements of bounds, or UINT64_MAX when it exceeds INT32_MAX.
  [[nodiscard]] static uint64_t CountElements(const std::vector<ArrayBound>& bounds);

  // A one-dimensional byte array with bounds 0..size-1.
  [[nodiscard]] static SafeArray Bytes(const void* data, size_t size);

  [[nodiscard]] uint16_t ElementType() const { return elementType_; }
  [[nodiscard]] const std::vector<ArrayBound>& Bounds() const { return bounds_; }
  [[nodiscard]] int32_t Dimensions() const { return static_cast<int32_t>(bounds_.size()); }
  [[nodiscard]] size_t ElementCount() const { return count_; }
  [[nodiscard]] bool IsFixed() const { return IsFixedArrayElement(elementType_); }
  [[nodiscard]] size_t ElementSize() const { return kVarSizes[elementType_]; }

  // The memory image of fixed-size elements (ByteCount() bytes).
  [[nodiscard]] uint8_t* Data();
  [[nodiscard]] const uint8_t* Data() const;
  [[nodiscard]] size_t ByteCount() const { return IsFixed() ? count_ * ElementSize() : 0; }

  // Elements of a non-fixed array, in memory order.
  [[nodiscard]] std::vector<Variant>& Elements() { return elements_; }
  [[nodiscard]] const std::vector<Variant>& Elements() const { return elements_; }

  // The memory-order position of an index tuple (one index per dimension);
  // throws EInterpreterError when it is out of bounds.
  [[nodiscard]] size_t MemoryIndex(std::span<const int32_t> indices) const;
  // The element at an index tuple as a Variant of the element type.
  [[nodiscard]] Variant Get(std::span<const int32_t> indices) const;
  // Stores v into an element; throws EInterpreterError when v's type does not
  // fit the element type (any value fits a variant array).
  void Put(std::span<const int32_t> indices, const Variant& v);

  friend bool operator==(const SafeArray& a, const SafeArray& b);

 private:
  void CheckShape();
  uint16_t elementType_;
  std::vector<ArrayBound> bounds_;
  size_t count_ = 0;
  std::shared_ptr<ByteBuffer> bytes_;
  size_t offset_ = 0;
  std::vector<Variant> elements_;
};

}  // namespace morvex
