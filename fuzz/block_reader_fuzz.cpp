// Feeds arbitrary bytes to the block reader through a local socket pair, as
// a peer would send them, then closes the sending side. Every block read
// must hold exactly its announced bytes; every failure must be one of the
// reader's errors.
#include <cstdint>
#include <cstdlib>

#include "platform/socket.h"
#include "remote/transport.h"

using namespace morvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small enough to sit in the socket buffer at once, so one thread suffices.
  if (size > 64 * 1024) return 0;
  auto [reader, writer] = SocketPair();
  writer.SendAll(data, size);
  writer.ShutdownWrite();
  BlockStream stream(std::move(reader));
  stream.SetReadTimeout(1);
  // Above any input, so the refusal of larger lengths is reached too.
  stream.SetMaxBlockLength(128 << 10);
  size_t consumed = 0;
  for (int i = 0; i < 10000 && stream.Open(); ++i) {
    try {
      const TDataBlockPtr block = stream.Read(i % 2 == 0);
      if (!block) continue;
      if (!IsValidSignature(block->Signature())) std::abort();
      consumed += static_cast<size_t>(block->HeaderSize() + block->DataSize());
      if (consumed > size) std::abort();
    } catch (const ESocketConnectionError&) {
      break;
    } catch (const ESocketError&) {
      break;
    } catch (const Exception&) {
      // An invalid header: the garbage behind it is gone, the stream goes on.
    }
  }
  return 0;
}
