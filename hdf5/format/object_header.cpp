#include "hdf5/format/object_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/checked.h"
#include "common/bytes.h"
#include "hdf5/base/checksum.h"

namespace hdf5 {

namespace {

// Continuation blocks a header may have. Repeats are refused separately; this bounds the work a header
// of distinct but endless blocks can cause.
constexpr size_t kMaxContinuationBlocks = 16384;

constexpr uint32_t kTypeNil = 0;
constexpr uint32_t kTypeContinuation = 16;
constexpr uint8_t kFlagShared = 0x02;

// One message body: a shared reference, a continuation to follow, or a decoded message.
Result<void> take_message(uint16_t type, uint8_t flags, std::span<const uint8_t> body, uint8_t o, uint8_t l,
                          std::vector<HeaderMessage>& messages, PendingContinuations& pending) {
  ByteCursor c(body);
  if (flags & kFlagShared) {
    ASSIGN_OR_RETURN(SharedMessageRef ref, parse_shared_message(c, o, body.size()));
    messages.emplace_back(HeaderMessage::Shared{ref});
    return {};
  }
  if (type == kTypeContinuation) {
    HeaderMessage::Continuation k;
    ASSIGN_OR_RETURN(k.address, c.read_offset(o));
    ASSIGN_OR_RETURN(k.length, c.read_length(l));
    pending.push_back(k);
    messages.emplace_back(HeaderMessage::ContinuationMarker{});
    return {};
  }
  ASSIGN_OR_RETURN(HeaderMessage m, HeaderMessage::parse(type, body.size(), c, o, l));
  messages.push_back(std::move(m));
  return {};
}

// The addresses of the blocks of one header read so far. A header has one or two blocks as a rule: they
// are looked through in a short list, which only a header of many blocks trades for a hash set.
class BlockSet {
 public:
  // False when `address` was there already.
  bool insert(uint64_t address) {
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), address) != few_.end()) return false;
      if (few_.size() < kFew) {
        few_.push_back(address);
        return true;
      }
      many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(address).second;
  }

 private:
  static constexpr size_t kFew = 16;
  std::vector<uint64_t> few_;
  std::unordered_set<uint64_t> many_;
};

bool all_zero(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

Result<void> parse_v1_messages(std::span<const uint8_t> block, uint8_t o, uint8_t l,
                               std::vector<HeaderMessage>& messages, PendingContinuations& pending) {
  ByteCursor c(block);
  while (c.remaining() >= 8) {
    ASSIGN_OR_RETURN(uint16_t type, c.read_u16());
    ASSIGN_OR_RETURN(uint16_t size, c.read_u16());
    ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
    RETURN_IF_ERROR(c.skip(3));
    if (size > c.remaining()) {
      return err(Hdf5Error::InvalidData(fmt::format("v1 message data ({} bytes) extends past header chunk end", size)));
    }
    ASSIGN_OR_RETURN(auto body, c.read_bytes(size));
    if (type == kTypeNil) {
      messages.emplace_back(HeaderMessage::Nil{});
      continue;
    }
    RETURN_IF_ERROR(take_message(type, flags, body, o, l, messages, pending));
  }
  return {};
}

// How many messages parse_v2_messages will find in `chunk` at most, counted from their headers alone, so
// that the messages are built in place once rather than moved each time the vector grows.
size_t count_v2_messages(std::span<const uint8_t> chunk, size_t header_len) {
  size_t n = 0;
  for (size_t p = 0; chunk.size() - p >= header_len;) {
    const size_t size = common::load_le16(chunk.data() + p + 1);
    p += header_len;
    if (size > chunk.size() - p) return n + 1;
    p += size;
    ++n;
  }
  return n;
}

Result<void> parse_v2_messages(std::span<const uint8_t> chunk, uint8_t o, uint8_t l, bool creation_order,
                               std::vector<HeaderMessage>& messages, PendingContinuations& pending) {
  const size_t header_len = creation_order ? 6 : 4;
  messages.reserve(messages.size() + count_v2_messages(chunk, header_len));
  ByteCursor c(chunk);
  while (c.remaining() >= header_len) {
    ASSIGN_OR_RETURN(uint8_t type, c.read_u8());
    ASSIGN_OR_RETURN(uint16_t size, c.read_u16());
    ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
    if (creation_order) RETURN_IF_ERROR(c.skip(2));
    if (type == kTypeNil) {
      // A zero-sized NIL followed only by zeros is the unused tail of the chunk (a gap).
      if (size == 0 && all_zero(chunk.subspan(c.pos()))) break;
      ASSIGN_OR_RETURN(auto body, c.read_bytes(size));
      (void)body;
      messages.emplace_back(HeaderMessage::Nil{});
      continue;
    }
    if (size > c.remaining()) {
      return err(Hdf5Error::InvalidData(fmt::format("v2 message data ({} bytes) extends past chunk end", size)));
    }
    ASSIGN_OR_RETURN(auto body, c.read_bytes(size));
    RETURN_IF_ERROR(take_message(type, flags, body, o, l, messages, pending));
  }
  return {};
}

Result<void> read_continuation_chunk(const Storage& storage, uint64_t address, uint64_t length, uint8_t o,
                                     uint8_t l, bool creation_order, std::vector<HeaderMessage>& messages,
                                     PendingContinuations& pending) {
  ASSIGN_OR_RETURN(ByteView view, storage.read_at(address, length));
  const auto bytes = view.as_slice();
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "OCHK", 4) != 0) {
    return err(Hdf5Error::InvalidObjectHeaderSignature());
  }
  const size_t covered = bytes.size() - 4;
  const uint32_t stored = common::load_le32(bytes.data() + covered);
  const uint32_t computed = lookup3_hash(bytes.data(), covered);
  if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
  return parse_v2_messages(bytes.subspan(4, covered - 4), o, l, creation_order, messages, pending);
}

Result<SharedMessageRef> parse_shared_message(ByteCursor& c, uint8_t o, uint64_t body_size) {
  (void)body_size;  // bytes after the reference are left unread
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version == 1) {
    RETURN_IF_ERROR(c.skip(1 + 6));  // type, reserved
    ASSIGN_OR_RETURN(uint64_t address, c.read_offset(o));
    return SharedMessageRef{SharedMessageRef::Address{address}};
  }
  if (version == 2 || version == 3) {
    ASSIGN_OR_RETURN(uint8_t type, c.read_u8());
    if (type == 0 || type == 2) {
      ASSIGN_OR_RETURN(uint64_t address, c.read_offset(o));
      return SharedMessageRef{SharedMessageRef::Address{address}};
    }
    if (type == 1 || type == 3) {
      ASSIGN_OR_RETURN(auto id, c.read_bytes(8));
      SharedMessageRef::HeapId heap{};
      std::memcpy(heap.id.data(), id.data(), 8);
      return SharedMessageRef{heap};
    }
    return err(Hdf5Error::InvalidData("unknown shared message type: " + std::to_string(type)));
  }
  return err(Hdf5Error::InvalidData("unsupported shared message version: " + std::to_string(version)));
}

Result<ObjectHeader> ObjectHeader::read(const Storage& storage, uint64_t address, uint8_t o, uint8_t l) {
  // Most headers' first block fits in this many bytes, read at once: the block is then taken from them
  // rather than read again. Where they are not all in the file, the probe alone is read.
  constexpr uint64_t kFirstRead = 512;
  auto first_read = storage.read_at(address, kFirstRead);
  const ByteView first = first_read.ok() ? std::move(first_read).value() : ByteView();
  // The first block's `length` bytes: from the first read when they lie in it (they are the same bytes a
  // read of their own gives), else read.
  const auto block_at = [&](uint64_t length) -> Result<ByteView> {
    if (first.size() != 0 && length <= first.size()) return first.first(length);
    return storage.read_at(address, length);
  };

  // The probe covers every version 2 prefix. A header that ends less than 64 bytes before the end of
  // the file is probed with the bytes that are there.
  auto probe_read = block_at(64);
  if (!probe_read.ok() && probe_read.error().kind() == Hdf5Error::Kind::UnexpectedEof &&
      probe_read.error().value(2) > 0 && probe_read.error().value(2) < 64) {
    probe_read = storage.read_at(address, probe_read.error().value(2));
  }
  if (!probe_read.ok()) return err(std::move(probe_read).error());
  const ByteView probe = std::move(probe_read).value();

  ObjectHeader h;
  PendingContinuations pending;
  bool creation_order = false;
  BlockSet seen;

  if (probe.size() >= 4 && std::memcmp(probe.data(), "OHDR", 4) == 0) {
    ByteCursor c(probe.as_slice());
    RETURN_IF_ERROR(c.skip(4));
    ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
    if (version != 2) return err(Hdf5Error::UnsupportedObjectHeaderVersion(version));
    ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
    if (flags & 0x20) {
      RETURN_IF_ERROR(c.skip(4));  // access time
      ASSIGN_OR_RETURN(h.modification_time, c.read_u32());
      RETURN_IF_ERROR(c.skip(8));  // change and birth times
    }
    if (flags & 0x10) RETURN_IF_ERROR(c.skip(4));  // attribute phase change values
    ASSIGN_OR_RETURN(uint64_t size0, c.read_uint(1u << (flags & 0x03)));
    creation_order = (flags & 0x04) != 0;
    const uint64_t prefix = c.pos();
    const auto checked_total = common::checked_add(prefix + 4, size0);
    if (!checked_total) return err(Hdf5Error::OffsetOutOfBounds(address));
    const uint64_t total = *checked_total;
    ASSIGN_OR_RETURN(ByteView block, block_at(total));
    const auto bytes = block.as_slice();
    const size_t covered = prefix + size0;
    const uint32_t stored = common::load_le32(bytes.data() + covered);
    const uint32_t computed = lookup3_hash(bytes.data(), covered);
    if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
    h.version = 2;
    RETURN_IF_ERROR(parse_v2_messages(bytes.subspan(prefix, size0), o, l, creation_order, h.messages, pending));
  } else {
    ByteCursor c(probe.as_slice());
    ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
    if (version != 1) return err(Hdf5Error::UnsupportedObjectHeaderVersion(version));
    RETURN_IF_ERROR(c.skip(1));
    ASSIGN_OR_RETURN(uint16_t count, c.read_u16());
    ASSIGN_OR_RETURN(h.reference_count, c.read_u32());
    ASSIGN_OR_RETURN(uint32_t size, c.read_u32());
    RETURN_IF_ERROR(c.skip(4));
    ASSIGN_OR_RETURN(ByteView block, block_at(16 + uint64_t{size}));
    h.version = 1;
    // The stored count is a hint only; each message still costs at least 8 bytes of the block.
    h.messages.reserve(std::min<size_t>(count, size / 8));
    RETURN_IF_ERROR(parse_v1_messages(block.as_slice().subspan(16), o, l, h.messages, pending));
  }

  // The first block counts as read: a continuation leading back to it is a loop.
  (void)seen.insert(h.version == 1 ? address + 16 : address);
  size_t blocks = 0;
  while (!pending.empty()) {
    const HeaderMessage::Continuation next = pending.back();
    pending.pop_back();
    if (!seen.insert(next.address)) {
      return err(Hdf5Error::InvalidData(
          fmt::format("object header continuation block at {:#x} is reached twice", next.address)));
    }
    if (++blocks > kMaxContinuationBlocks) {
      return err(Hdf5Error::InvalidData(
          fmt::format("object header has more than {} continuation blocks", kMaxContinuationBlocks)));
    }
    if (h.version == 1) {
      ASSIGN_OR_RETURN(ByteView block, storage.read_at(next.address, next.length));
      RETURN_IF_ERROR(parse_v1_messages(block.as_slice(), o, l, h.messages, pending));
    } else {
      RETURN_IF_ERROR(
          read_continuation_chunk(storage, next.address, next.length, o, l, creation_order, h.messages, pending));
    }
  }
  return h;
}

Result<void> resolve_shared_messages(ObjectHeader& header, const Storage& storage, uint8_t o, uint8_t l) {
  if (std::none_of(header.messages.begin(), header.messages.end(),
                   [](const HeaderMessage& m) { return m.is<HeaderMessage::Shared>(); })) {
    return {};
  }
  std::vector<HeaderMessage> out;
  out.reserve(header.messages.size());
  for (auto& m : header.messages) {
    const auto* shared = m.as<HeaderMessage::Shared>();
    if (!shared) {
      out.push_back(std::move(m));
      continue;
    }
    if (std::holds_alternative<SharedMessageRef::HeapId>(shared->ref.value)) {
      return err(Hdf5Error::InvalidData(
          "SOHM table lookup not yet supported \xE2\x80\x94 file uses shared object header messages"));
    }
    const uint64_t target = std::get<SharedMessageRef::Address>(shared->ref.value).address;
    auto other = ObjectHeader::read(storage, target, o, l);
    if (!other.ok()) {
      // The consumers simply do not find a message whose holder cannot be read.
      out.push_back(std::move(m));
      continue;
    }
    for (auto& candidate : other->messages) {
      if (candidate.is<HeaderMessage::Nil>() || candidate.is<HeaderMessage::Shared>() ||
          candidate.is<HeaderMessage::ContinuationMarker>()) {
        continue;
      }
      out.push_back(std::move(candidate));
      break;
    }
  }
  header.messages = std::move(out);
  return {};
}

}  // namespace hdf5
