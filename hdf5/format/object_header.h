// Object headers (versions 1 and 2): the messages of one HDF5 object collected across its continuation
// blocks, with shared messages replaced by the messages they point to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hdf5/messages/header_message.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct ObjectHeader {
  std::vector<HeaderMessage> messages;  // in reading order
  std::optional<uint32_t> modification_time;  // version 2 headers that store times
  uint32_t reference_count = 0;               // version 1; 0 for version 2
  uint8_t version = 0;

  // Reads the header at `address` from the file: no cache, shared messages left unresolved.
  static Result<ObjectHeader> read(const Storage& storage, uint64_t address, uint8_t offset_size,
                                   uint8_t length_size);

  // The first message of kind T, or null.
  template <typename T>
  const T* first() const {
    for (const auto& m : messages) {
      if (const T* p = m.as<T>()) return p;
    }
    return nullptr;
  }
};

// A continuation found in a block and not yet read: (address, length).
using PendingContinuations = std::vector<HeaderMessage::Continuation>;

// Append the messages of one block and push the continuations found in it.
Result<void> parse_v1_messages(std::span<const uint8_t> block, uint8_t offset_size, uint8_t length_size,
                               std::vector<HeaderMessage>& messages, PendingContinuations& pending);
Result<void> parse_v2_messages(std::span<const uint8_t> chunk, uint8_t offset_size, uint8_t length_size,
                               bool creation_order, std::vector<HeaderMessage>& messages,
                               PendingContinuations& pending);
// Reads and checks one "OCHK" continuation chunk of a version 2 header and parses its messages.
Result<void> read_continuation_chunk(const Storage& storage, uint64_t address, uint64_t length,
                                     uint8_t offset_size, uint8_t length_size, bool creation_order,
                                     std::vector<HeaderMessage>& messages, PendingContinuations& pending);

// The body of a message whose flags mark it as shared.
Result<SharedMessageRef> parse_shared_message(ByteCursor& cursor, uint8_t offset_size, uint64_t body_size);

// Replaces the header's shared entries by the messages they point to. A reference whose target header
// cannot be read stays as it is; a reference into the shared-message table fails the whole resolution.
Result<void> resolve_shared_messages(ObjectHeader& header, const Storage& storage, uint8_t offset_size,
                                     uint8_t length_size);

}  // namespace hdf5
