// Helpers shared by the remote tests: hex byte strings and blocks made from
// them, and a sender that records requests and answers from a script.
#pragma once

#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "remote/data_block.h"
#include "remote/interpreter.h"

namespace morvex::testing {

// "02 DA 00 00 / 3A" → bytes; blanks and slashes are ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '/' || c == '\n') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(TDataBlock& block) {
  const uint8_t* p = block.Memory();
  return {p, p + block.HeaderSize() + block.DataSize()};
}

inline std::vector<uint8_t> DataBytes(TDataBlock& block) {
  const uint8_t* p = block.Memory();
  return {p + block.HeaderSize(), p + block.HeaderSize() + block.DataSize()};
}

// A block whose data area is bytes (header given separately).
inline TDataBlockPtr BlockOf(int32_t signature, const std::vector<uint8_t>& data) {
  auto block = TDataBlock::Create(signature);
  block->Write(data.data(), static_cast<int32_t>(data.size()));
  return block;
}

inline TDataBlockPtr BlockFromImage(const std::vector<uint8_t>& image) {
  auto block = std::make_shared<TDataBlock>();
  block->LoadFromBuffer(image.data(), static_cast<int32_t>(image.size()), true);
  return block;
}

class ScriptedSender : public ISendDataBlock {
 public:
  struct Sent {
    std::vector<uint8_t> image;
    bool waited;
  };
  TDataBlockPtr Send(const TDataBlockPtr& block, bool waitForResult) override {
    sent.push_back({Bytes(*block), waitForResult});
    if (!waitForResult || replies.empty()) return nullptr;
    TDataBlockPtr reply = BlockFromImage(replies.front());
    replies.pop_front();
    return reply;
  }
  std::vector<Sent> sent;
  std::deque<std::vector<uint8_t>> replies;
};

}  // namespace morvex::testing
