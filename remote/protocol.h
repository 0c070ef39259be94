// The constants of the block protocol: block header, signatures, action
// codes, value type words and their payload sizes, the interface identifiers
// and the message texts of the remote connection. docs/protocol.md describes
// the wire format these constants encode. Everything here is constexpr and
// may be used from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/guid.h"
#include "base/hresult.h"
#include "base/translate.h"

namespace morvex {

// The codec copies fixed-size values and arrays of them as memory images, which
// are little-endian on the wire.
static_assert(std::endian::native == std::endian::little,
              "the block codec copies little-endian memory images");

// Status codes beyond those of base/hresult.h that the remote side uses.
inline constexpr HRESULT kDISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT kDISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
// A call through a proxy whose connection is gone.
inline constexpr HRESULT kRPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);

// ---- Block header -----------------------------------------------------------

inline constexpr int32_t kBlockHeaderSize = 8;
// The bytes a block takes on the wire: the header and dataSize (never
// negative) bytes of data, summed in size_t so a length near the int32_t
// limit cannot overflow.
[[nodiscard]] constexpr size_t WireSize(int32_t dataSize) {
  return static_cast<size_t>(kBlockHeaderSize) + static_cast<size_t>(dataSize);
}
inline constexpr int32_t CallSignature = 0xDA00;
inline constexpr int32_t ResultSignature = 0xDB00;

inline constexpr int32_t ActionError = 0x01;
inline constexpr int32_t ActionInvoke = 0x02;
inline constexpr int32_t ActionGetIDs = 0x03;
inline constexpr int32_t ActionCreateObject = 0x04;
inline constexpr int32_t ActionFreeObject = 0x05;

// A valid block has every bit of CallSignature set (those are a subset of the
// bits of ResultSignature, so both tests of the classic form reduce to this).
[[nodiscard]] constexpr bool IsValidSignature(int32_t signature) {
  return (signature & CallSignature) == CallSignature ||
         (signature & ResultSignature) == ResultSignature;
}
[[nodiscard]] constexpr bool IsResultSignature(int32_t signature) {
  return (signature & ResultSignature) == ResultSignature;
}
[[nodiscard]] constexpr int32_t ActionOf(int32_t signature) {
  return signature & 0xFF;
}

static_assert((CallSignature & ResultSignature) == CallSignature);
static_assert(IsValidSignature(0xDB02) && IsResultSignature(0xDB02));
static_assert(IsValidSignature(0xDA02) && !IsResultSignature(0xDA02));
static_assert(!IsValidSignature(0x1234));
static_assert(IsValidSignature(0xFF00) && IsResultSignature(0xFF00));
static_assert(ActionOf(CallSignature | ActionFreeObject) == 5);

// ---- Value type words ---------------------------------------------------------

// The low 12 bits of a type word; codes 0..17 are the ones the encoding knows.
inline constexpr uint16_t varEmpty = 0;
inline constexpr uint16_t varNull = 1;
inline constexpr uint16_t varSmallint = 2;
inline constexpr uint16_t varInteger = 3;
inline constexpr uint16_t varSingle = 4;
inline constexpr uint16_t varDouble = 5;
inline constexpr uint16_t varCurrency = 6;
inline constexpr uint16_t varDate = 7;
inline constexpr uint16_t varOleStr = 8;
inline constexpr uint16_t varDispatch = 9;
inline constexpr uint16_t varError = 10;
inline constexpr uint16_t varBoolean = 11;
inline constexpr uint16_t varVariant = 12;
inline constexpr uint16_t varUnknown = 13;
inline constexpr uint16_t varDecimal = 14;
inline constexpr uint16_t varType15 = 15;
inline constexpr uint16_t varShortInt = 16;
inline constexpr uint16_t varByte = 17;
inline constexpr uint16_t kMaxTypeCode = 17;

inline constexpr int32_t varTypeMask = 0x0FFF;
inline constexpr int32_t varArray = 0x2000;
inline constexpr int32_t varByRef = 0x4000;

// Payload bytes of each fixed-size type code; 0 for codes with no fixed
// payload (strings, references and the types that travel as the word alone).
inline constexpr std::array<uint8_t, kMaxTypeCode + 1> kVarSizes = {0, 0, 2, 4, 4, 8, 8, 8, 0,
                                                                    0, 4, 2, 0, 0, 0, 0, 0, 1};
static_assert(kVarSizes[varByte] == 1 && kVarSizes[varCurrency] == 8 && kVarSizes[varBoolean] == 2);

// Element types whose arrays travel as one memory image with a byte count.
[[nodiscard]] constexpr bool IsFixedArrayElement(int32_t code) {
  return (code >= varSmallint && code <= varDate) || code == varBoolean || code == varByte;
}

// Flags reported by the value reader.
inline constexpr uint32_t ValueByRef = 1;
inline constexpr uint32_t ValueIsVariantRef = 2;

// Limits applied to values read from a peer. A legitimate peer never comes
// near them; a malicious one cannot make the reader recurse or allocate
// without bound.
inline constexpr int32_t kMaxArrayDimensions = 64;
inline constexpr int kMaxValueDepth = 64;

// The largest block Length a reader accepts by default; anything larger is
// refused before memory is allocated for it.
inline constexpr int64_t kDefaultMaxBlockLength = int64_t{1} << 30;

// How the receiver drops garbage after an invalid header: reads of this size,
// at most this many in a row.
inline constexpr int kDiscardChunkSize = 1024;
inline constexpr int kDiscardChunkLimit = 256;

inline constexpr int32_t kDefaultReadTimeoutSeconds = 1200;
inline constexpr int32_t kDefaultServerPort = 211;

// ---- Interface identifiers ---------------------------------------------------

inline constexpr Guid IID_IDataBlock = GUIDLiteral("{CA6564C2-4683-11D1-88D4-00A0248E5091}");
inline constexpr Guid IID_ITransport = GUIDLiteral("{CA6564C1-4683-11D1-88D4-00A0248E5091}");
inline constexpr Guid IID_ISendDataBlock = GUIDLiteral("{87AD1043-470E-11D1-88D5-00A0248E5091}");
inline constexpr Guid IID_IDataIntercept = GUIDLiteral("{B249776B-E429-11D1-AAA4-00C04FA35CFA}");

// ---- Messages -------------------------------------------------------------------

inline constexpr std::string_view SInvalidDataPacket = "Invalid data packet";
inline constexpr std::string_view SSocketReadError = "Error reading data from the socket";
inline constexpr std::string_view sNoAddress = "No server address or host name given";
inline constexpr std::string_view SReturnError = "No reply could be received from the server";
// Formatted with the type word as (at least) 4 upper-case hexadecimal digits.
inline constexpr std::string_view SBadVariantType = "Unsupported variant type: %.4X";
// Formatted with the read time-out in seconds.
inline constexpr std::string_view SReadTimeout =
    TrNoop("Таймаут ожидания чтения данных из сокета (%d сек)");

}  // namespace morvex
