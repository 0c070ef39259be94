/*
 * Builds tagged values and multi-dimensional arrays, and checks their types whenever content is
 * taken out. Factories set the type word together with the member that holds its content;
 * fixed-size values pass through FromPayload and OfType, which refuse bad codes. Typed accessors
 * follow references with Deref and then test what they find, throwing on a mismatch instead of
 * reinterpreting bytes. An array keeps fixed-size elements in one byte buffer and others as
 * Variants, and its constructors run CheckShape before touching storage, because it sets the
 * element count. Get and Put both locate elements through MemoryIndex.
 */
#include "remote/variant.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "remote/dispatch.h"
#include "remote/remote_errors.h"
#include "remote/utf16.h"

namespace morvex {

namespace {

[[noreturn]] void RaiseBadType(int32_t typeWord) {
  char text[96];
  std::snprintf(text, sizeof text, std::string(SBadVariantType).c_str(),
                static_cast<unsigned>(typeWord));
  throw EInterpreterError(text);
}

// wanted is a phrase with its article, so a byte array read as text gives "Value of type 2011 is
// not a string".
[[noreturn]] void RaiseMismatch(const char* wanted, int32_t typeWord) {
  char text[96];
  std::snprintf(text, sizeof text, "Value of type %.4X is not %s", static_cast<unsigned>(typeWord),
                wanted);
  throw EInterpreterError(text);
}

// Copies the bytes instead of casting the pointer, because a payload need not be aligned for T. At
// least sizeof(T) bytes must be readable.
template <class T>
T Load(const uint8_t* payload) {
  T value;
  std::memcpy(&value, payload, sizeof value);
  return value;
}

// Pads the value to 8 zeroed bytes, the capacity of fixed_, before FromPayload copies the number
// of bytes that belongs to code. T should be the type whose size kVarSizes gives for that code.
template <class T>
Variant Fixed(uint16_t code, T value) {
  static_assert(sizeof(T) <= 8);
  uint8_t bytes[8] = {};
  std::memcpy(bytes, &value, sizeof value);
  return Variant::FromPayload(code, bytes);
}

}  // namespace

// ---- Variant -------------------------------------------------------------------

Variant::Variant() = default;
// Defined here because SafeArray is only forward-declared where the class is defined, and
// destroying the unique_ptr needs the complete type.
Variant::~Variant() = default;

// array_ has a single owner, so it is cloned explicitly and a null one stays null. Copying the two
// shared pointers only adds owners.
Variant::Variant(const Variant& other)
    : type_(other.type_),
      fixed_(other.fixed_),
      str_(other.str_),
      object_(other.object_),
      array_(other.array_ ? std::make_unique<SafeArray>(*other.array_) : nullptr),
      ref_(other.ref_) {}

// The source's type word is reset to varEmpty, since its content has gone; otherwise it would
// still claim a string, array or object it no longer holds.
Variant::Variant(Variant&& other) noexcept
    : type_(std::exchange(other.type_, varEmpty)),
      fixed_(other.fixed_),
      str_(std::move(other.str_)),
      object_(std::move(other.object_)),
      array_(std::move(other.array_)),
      ref_(std::move(other.ref_)) {}

Variant& Variant::operator=(const Variant& other) {
  // The full copy is made before anything here changes. A failed allocation leaves this value
  // intact, and other may be an element of this value's own array.
  if (this != &other) *this = Variant(other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  type_ = std::exchange(other.type_, varEmpty);
  fixed_ = other.fixed_;
  str_ = std::move(other.str_);
  object_ = std::move(other.object_);
  array_ = std::move(other.array_);
  ref_ = std::move(other.ref_);
  return *this;
}

Variant Variant::Null() {
  Variant v;
  v.type_ = varNull;
  return v;
}
Variant Variant::Int16(int16_t v) {
  return Fixed(varSmallint, v);
}
Variant Variant::Int32(int32_t v) {
  return Fixed(varInteger, v);
}
Variant Variant::Single(float v) {
  return Fixed(varSingle, v);
}
Variant Variant::Double(double v) {
  return Fixed(varDouble, v);
}
// The caller does the scaling: 12.34 is passed as 123400.
Variant Variant::Currency(int64_t scaled) {
  return Fixed(varCurrency, scaled);
}
Variant Variant::Date(double days) {
  return Fixed(varDate, days);
}
Variant Variant::Error(int32_t scode) {
  return Fixed(varError, scode);
}
// True is stored as -1, all 16 bits set, as Automation does. ToInt32 therefore returns -1 for it,
// not 1.
Variant Variant::Bool(bool v) {
  return Fixed(varBoolean, static_cast<int16_t>(v ? -1 : 0));
}
Variant Variant::Byte(uint8_t v) {
  return Fixed(varByte, v);
}

Variant Variant::String(std::u16string text) {
  Variant v;
  v.type_ = varOleStr;
  v.str_ = std::move(text);
  return v;
}

Variant Variant::FromUtf8(std::string_view text) {
  return String(Utf8ToUtf16(text));
}

// A null object is accepted and keeps the dispatch type, so callers of DispatchRef must be ready
// for a null pointer.
Variant Variant::Dispatch(std::shared_ptr<IDispatch> object) {
  Variant v;
  v.type_ = varDispatch;
  v.object_ = std::move(object);
  return v;
}

Variant Variant::Unknown(std::shared_ptr<IUnknown> object) {
  Variant v;
  v.type_ = varUnknown;
  v.object_ = std::move(object);
  return v;
}

// varVariant is refused because a variant inside a variant exists only by reference. The zero
// value comes from the member defaults: zeroed bytes, or a null object for the two object codes.
Variant Variant::OfType(uint16_t code) {
  if (code > kMaxTypeCode || code == varVariant) RaiseBadType(code);
  if (code == varOleStr) return String({});
  Variant v;
  v.type_ = code;
  return v;
}

// OfType must run first, since it rejects codes that would index past kVarSizes. When the size is
// zero the payload is not read.
Variant Variant::FromPayload(uint16_t code, const uint8_t* payload) {
  Variant v = OfType(code);
  if (kVarSizes[code] > 0) std::memcpy(v.fixed_.data(), payload, kVarSizes[code]);
  return v;
}

Variant Variant::Array(SafeArray array) {
  Variant v;
  v.type_ = varArray | array.ElementType();
  v.array_ = std::make_unique<SafeArray>(std::move(array));
  return v;
}

// One flag bit can express only one level of reference, so a target that is itself by reference is
// refused; ByRefVariant is for those. The type word is taken once, here: giving the target a value
// of another type later does not update it.
Variant Variant::ByRef(std::shared_ptr<Variant> target) {
  if (!target || target->IsByRef() || target->Code() == varVariant) {
    throw EInterpreterError("A by-reference value needs a plain value to refer to");
  }
  Variant v;
  v.type_ = target->type_ | varByRef;
  v.ref_ = std::move(target);
  return v;
}

// The target may itself be by reference, which is how chains of references arise for Deref to
// follow.
Variant Variant::ByRefVariant(std::shared_ptr<Variant> target) {
  if (!target) throw EInterpreterError("A by-reference variant needs a value to refer to");
  Variant v;
  v.type_ = varByRef | varVariant;
  v.ref_ = std::move(target);
  return v;
}

const Variant& Variant::Deref() const {
  // The referenced storage may itself be a by-reference variant; follow the
  // chain but never loop forever on a cycle built by hand.
  const Variant* v = this;
  // After kMaxValueDepth hops the value reached is returned even if it is still a reference. Its
  // type word then carries varByRef, so the typed accessors reject it.
  for (int hops = 0; v->ref_ && hops < kMaxValueDepth; ++hops) v = v->ref_.get();
  return *v;
}

// Reuses the const overload so that the chain is followed in one place. The cast is valid because
// this object is not const and ref_ points to non-const Variants.
Variant& Variant::Deref() {
  return const_cast<Variant&>(std::as_const(*this).Deref());
}

const std::u16string& Variant::Utf16() const {
  const Variant& v = Deref();
  // The whole type word is compared, not just the code, so an array of strings is rejected as
  // well.
  if (v.type_ != varOleStr) RaiseMismatch("a string", v.type_);
  return v.str_;
}

std::string Variant::Utf8() const {
  return Utf16ToUtf8(Utf16());
}

std::shared_ptr<IDispatch> Variant::DispatchRef() const {
  const Variant& v = Deref();
  if (v.type_ != varDispatch) RaiseMismatch("a dispatch reference", v.type_);
  // The downcast relies on Dispatch() being the only factory that stores an object under
  // varDispatch, and it accepts only an IDispatch. The result may be null.
  return std::static_pointer_cast<IDispatch>(v.object_);
}

// Accepts a dispatch reference too, since it is kept in object_ as an IUnknown.
std::shared_ptr<IUnknown> Variant::UnknownRef() const {
  const Variant& v = Deref();
  if (v.type_ != varUnknown && v.type_ != varDispatch) RaiseMismatch("an object", v.type_);
  return v.object_;
}

const SafeArray& Variant::Array() const {
  const Variant& v = Deref();
  // Tests the pointer instead of the type word, so any element type passes and the dereference
  // below is valid.
  if (!v.array_) RaiseMismatch("an array", v.type_);
  return *v.array_;
}

SafeArray& Variant::Array() {
  return const_cast<SafeArray&>(std::as_const(*this).Array());
}

int16_t Variant::AsInt16() const {
  if (Deref().type_ != varSmallint) RaiseMismatch("a 16-bit integer", Deref().type_);
  return Load<int16_t>(Payload());
}

float Variant::AsSingle() const {
  if (Deref().type_ != varSingle) RaiseMismatch("a single", Deref().type_);
  return Load<float>(Payload());
}

double Variant::AsDouble() const {
  const int32_t t = Deref().type_;
  // A date is stored as a double count of days, so both types have the same 8-byte payload.
  if (t != varDouble && t != varDate) RaiseMismatch("a double", t);
  return Load<double>(Payload());
}

int64_t Variant::AsCurrency() const {
  if (Deref().type_ != varCurrency) RaiseMismatch("a currency", Deref().type_);
  return Load<int64_t>(Payload());
}

bool Variant::AsBool() const {
  if (Deref().type_ != varBoolean) RaiseMismatch("a Boolean", Deref().type_);
  return Load<int16_t>(Payload()) != 0;
}

uint8_t Variant::AsByte() const {
  if (Deref().type_ != varByte) RaiseMismatch("a byte", Deref().type_);
  return Payload()[0];
}

// Widens by the signedness of the stored type: the byte 0xFF gives -1 as varShortInt but 255 as
// varByte. Floating-point values, currency and strings throw; nothing is rounded or parsed.
int32_t Variant::ToInt32() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varSmallint:
    case varBoolean:
      return Load<int16_t>(v.fixed_.data());
    case varInteger:
    case varError:
      return Load<int32_t>(v.fixed_.data());
    case varShortInt:
      return static_cast<int8_t>(v.fixed_[0]);
    case varByte:
      return v.fixed_[0];
    default:
      RaiseMismatch("an integer", v.type_);
  }
}

// No conversion takes place: a 16-bit 1 and a 32-bit 1 differ, and so do a value and a reference
// to it.
bool operator==(const Variant& a, const Variant& b) {
  if (a.type_ != b.type_) return false;
  if (a.IsByRef()) {
    // Shared storage is equal at once, without walking what may be a large array behind it.
    if (a.ref_ == b.ref_) return true;
    return a.ref_ && b.ref_ && *a.ref_ == *b.ref_;
  }
  if (a.IsArray()) return a.array_ && b.array_ && *a.array_ == *b.array_;
  switch (a.Code()) {
    case varOleStr:
      return a.str_ == b.str_;
    case varDispatch:
    case varUnknown:
      return a.object_ == b.object_;
    default:
      // Payloads are compared as bytes, not as numbers: 0.0 and -0.0 differ, a NaN equals one with
      // the same bits, and Booleans stored as 1 and -1 differ although both read as true.
      return a.Code() > kMaxTypeCode ||
             std::memcmp(a.fixed_.data(), b.fixed_.data(), kVarSizes[a.Code()]) == 0;
  }
}

// ---- SafeArray ------------------------------------------------------------------

uint64_t SafeArray::CountElements(const std::vector<ArrayBound>& bounds) {
  // Counted in 64 bits and capped, so that no product of extents can overflow.
  constexpr uint64_t kLimit = uint64_t{std::numeric_limits<int32_t>::max()};
  uint64_t count = 1;
  for (const ArrayBound& b : bounds) {
    // Widened before subtracting, because the full int32_t range has 2^32 indices. A high bound
    // below the low one counts as zero elements, not a negative number.
    const int64_t extent = std::max<int64_t>(0, int64_t{b.high} - b.low + 1);
    count *= static_cast<uint64_t>(extent);
    // Tested after every factor: the count so far is below 2^31 and an extent is at most 2^32, so
    // the next product still fits in 64 bits.
    if (count > kLimit) return UINT64_MAX;
    if (count == 0) return 0;
  }
  return count;
}

// Sets count_, on which ByteCount and both allocations depend. The element type is checked first
// because ElementSize uses it as a table index.
void SafeArray::CheckShape() {
  if (elementType_ > kMaxTypeCode) RaiseBadType(varArray | elementType_);
  if (bounds_.empty() || bounds_.size() > static_cast<size_t>(kMaxArrayDimensions)) {
    throw EInterpreterError("Array with " + std::to_string(bounds_.size()) + " dimensions");
  }
  const uint64_t count = CountElements(bounds_);
  const uint64_t elementBytes = IsFixed() ? ElementSize() : sizeof(Variant);
  constexpr uint64_t kLimit = uint64_t{std::numeric_limits<int32_t>::max()};
  // The count is tested before it is multiplied, so the UINT64_MAX result cannot wrap round to a
  // small size. For non-fixed elements the limit covers the memory of the Variants themselves.
  if (count > kLimit || count * elementBytes > kLimit) throw EInterpreterError("Array too large");
  count_ = static_cast<size_t>(count);
}

SafeArray::SafeArray(uint16_t elementType, std::vector<ArrayBound> bounds)
    : elementType_(elementType), bounds_(std::move(bounds)) {
  CheckShape();
  if (IsFixed()) {
    bytes_ = std::make_shared<ByteBuffer>(count_ * ElementSize(), 0);
  } else {
    // OfType throws for varVariant, so a variant array is filled with empty values instead.
    const Variant blank = elementType_ == varVariant ? Variant() : Variant::OfType(elementType_);
    elements_.assign(count_, blank);
  }
}

SafeArray::SafeArray(uint16_t elementType, std::vector<ArrayBound> bounds,
                     std::shared_ptr<ByteBuffer> buffer, size_t offset)
    : elementType_(elementType), bounds_(std::move(bounds)) {
  CheckShape();
  // Testing the offset first keeps the subtraction from wrapping below zero. With a 100-byte
  // buffer and offset 40, an array of 60 bytes fits and one of 61 does not.
  if (!IsFixed() || !buffer || offset > buffer->size() || buffer->size() - offset < ByteCount()) {
    throw EInterpreterError("Array data does not fit its bounds");
  }
  bytes_ = std::move(buffer);
  offset_ = offset;
}

// Copies only this array's bytes, not the whole buffer, which may be an adopted block with other
// data in front. The copy starts at offset 0 in a buffer of its own.
SafeArray::SafeArray(const SafeArray& other)
    : elementType_(other.elementType_),
      bounds_(other.bounds_),
      count_(other.count_),
      elements_(other.elements_) {
  if (other.bytes_) {
    const uint8_t* data = other.Data();
    bytes_ = std::make_shared<ByteBuffer>(data, data + other.ByteCount());
  }
}

SafeArray::SafeArray(SafeArray&& other) noexcept = default;
SafeArray& SafeArray::operator=(SafeArray&& other) noexcept = default;
SafeArray::~SafeArray() = default;

SafeArray& SafeArray::operator=(const SafeArray& other) {
  if (this != &other) *this = SafeArray(other);
  return *this;
}

SafeArray SafeArray::Bytes(const void* data, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw EInterpreterError("Array too large");
  }
  // Size 0 gives bounds 0..-1, an empty dimension, and data is then not read, so it may be null.
  SafeArray array(varByte, {ArrayBound{0, static_cast<int32_t>(size) - 1}});
  if (size > 0) std::memcpy(array.Data(), data, size);
  return array;
}

// Null for arrays whose elements are Variants; those are reached through Elements().
uint8_t* SafeArray::Data() {
  return bytes_ ? bytes_->data() + offset_ : nullptr;
}
const uint8_t* SafeArray::Data() const {
  return bytes_ ? bytes_->data() + offset_ : nullptr;
}

// Sums each index's distance from its low bound times the extents of the dimensions before it.
// With bounds 1..2 and 0..2, the tuple (2,1) gives 1*1 + 1*2 = 3. An empty dimension fails the
// bounds check for every index, so no stride becomes zero.
size_t SafeArray::MemoryIndex(std::span<const int32_t> indices) const {
  if (indices.size() != bounds_.size()) throw EInterpreterError("Wrong number of array indices");
  size_t index = 0;
  size_t stride = 1;
  for (size_t d = 0; d < bounds_.size(); ++d) {
    const ArrayBound& b = bounds_[d];
    if (indices[d] < b.low || indices[d] > b.high)
      throw EInterpreterError("Array index out of bounds");
    index += static_cast<size_t>(int64_t{indices[d]} - b.low) * stride;
    stride *= static_cast<size_t>(int64_t{b.high} - b.low + 1);
  }
  return index;
}

Variant SafeArray::Get(std::span<const int32_t> indices) const {
  const size_t index = MemoryIndex(indices);
  if (IsFixed()) return Variant::FromPayload(elementType_, Data() + index * ElementSize());
  return elements_[index];
}

void SafeArray::Put(std::span<const int32_t> indices, const Variant& v) {
  const size_t index = MemoryIndex(indices);
  // A variant array stores v as given, references included. A typed array stores the value
  // referred to, so its elements are plain.
  if (elementType_ == varVariant) {
    elements_[index] = v;
    return;
  }
  const Variant& value = v.Deref();
  // The type must match exactly and nothing is converted: a 16-bit integer put into a 32-bit
  // integer array throws.
  if (value.Type() != elementType_) {
    throw EInterpreterError("Array element of type " + std::to_string(value.Type()) +
                            " stored into an array of type " + std::to_string(elementType_));
  }
  if (IsFixed()) {
    std::memcpy(Data() + index * ElementSize(), value.Payload(), ElementSize());
  } else {
    elements_[index] = value;
  }
}

bool operator==(const SafeArray& a, const SafeArray& b) {
  // Bounds are part of the value: arrays over 0..2 and 1..3 differ even when their elements are
  // the same.
  if (a.elementType_ != b.elementType_ || a.bounds_ != b.bounds_) return false;
  if (a.IsFixed()) {
    // The size test comes first because an empty buffer may have a null data pointer, which memcmp
    // must not be given.
    return a.ByteCount() == 0 || std::memcmp(a.Data(), b.Data(), a.ByteCount()) == 0;
  }
  return a.elements_ == b.elements_;
}

}  // namespace morvex
