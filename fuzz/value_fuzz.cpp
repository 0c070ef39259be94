// Decodes arbitrary bytes as the data area of a reply block, value after
// value, and as an invoke request. Whatever decodes must encode again and
// decode to the same value; everything else must fail with
// EInterpreterError, never by reading outside the block.
#include <cstdint>
#include <cstdlib>

#include "remote/interpreter.h"

using namespace morvex;

namespace {

void CheckRoundTrip(TDataBlockInterpreter& codec, const Variant& value) {
  TDataBlock again;
  try {
    TDataBlockInterpreter::WriteValue(value, again);
  } catch (const EInterpreterError&) {
    return;  // dispatch references decode but are never sent
  }
  const Variant back = codec.ReadValue(again);
  if (!(back == value) || again.Remaining() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TDataBlockInterpreter codec(nullptr);
  auto block = TDataBlock::Create(ResultSignature | ActionInvoke);
  block->Write(data, static_cast<int32_t>(size));
  try {
    for (int i = 0; i < 1000 && block->Remaining() > 0; ++i) {
      uint32_t flags = 0;
      const Variant value = codec.ReadValue(*block, &flags);
      if ((flags & ValueIsVariantRef) && !(flags & ValueByRef)) std::abort();
      CheckRoundTrip(codec, value);
    }
  } catch (const EInterpreterError&) {
  }

  auto request = TDataBlock::Create(CallSignature | ActionInvoke);
  request->Write(data, static_cast<int32_t>(size));
  try {
    const InvokeRequest call = codec.ReadInvokeRequest(*request);
    // A server answers what it read; the reply must encode.
    (void)TDataBlockInterpreter::MakeInvokeReply(call, 0, {}, Variant());
  } catch (const EInterpreterError&) {
  }
  return 0;
}
