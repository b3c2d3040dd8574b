#include "netcdf/classic/header.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/bytes.h"
#include "common/checked.h"
#include "common/utf8.h"

namespace netcdf::classic {

using common::err;
using common::Result;

NcError header_eof(uint64_t offset, uint64_t need, uint64_t have) {
  return NcError::InvalidData(
      fmt::format("unexpected end of header at offset {}: need {} bytes, have {}", offset, need, have));
}

Result<const uint8_t*, NcError> HeaderCursor::take(uint64_t n) {
  const uint64_t have = remaining();
  if (have < n) {
    ran_out_ = true;
    return err(header_eof(pos_, n, have));
  }
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

Result<uint16_t, NcError> HeaderCursor::read_u16() {
  ASSIGN_OR_RETURN(const uint8_t* p, take(2));
  return common::load_be16(p);
}

Result<uint32_t, NcError> HeaderCursor::read_u32() {
  ASSIGN_OR_RETURN(const uint8_t* p, take(4));
  return common::load_be32(p);
}

Result<uint64_t, NcError> HeaderCursor::read_u64() {
  ASSIGN_OR_RETURN(const uint8_t* p, take(8));
  return common::load_be64(p);
}

Result<void, NcError> HeaderCursor::skip(uint64_t n) {
  RETURN_IF_ERROR(take(n));
  return {};
}

Result<uint64_t, NcError> HeaderCursor::read_size() {
  if (format_ == NcFormat::Cdf5) return read_u64();
  ASSIGN_OR_RETURN(uint32_t v, read_u32());
  return static_cast<uint64_t>(v);
}

Result<uint64_t, NcError> HeaderCursor::read_offset() {
  if (format_ == NcFormat::Classic) {
    ASSIGN_OR_RETURN(uint32_t v, read_u32());
    return static_cast<uint64_t>(v);
  }
  return read_u64();
}

// Bytes that pad a run of `n` bytes to a multiple of 4.
static uint64_t padding_of(uint64_t n) { return (4 - n % 4) % 4; }

Result<std::string, NcError> HeaderCursor::read_name() {
  ASSIGN_OR_RETURN(uint64_t len, read_size());
  ASSIGN_OR_RETURN(const uint8_t* p, take(len));
  RETURN_IF_ERROR(skip(padding_of(len)));
  const std::string_view bytes(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
  if (auto fault = common::utf8_check(bytes)) {
    return err(NcError::InvalidData(fmt::format("invalid UTF-8 name: {}", fault->message())));
  }
  return std::string(bytes);
}

std::string char_bytes_to_string(const uint8_t* data, size_t len) {
  std::string s = common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), len));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

namespace {

// Reads `n` big-endian values of T one by one. Storage grows with what the header actually holds, never
// with the declared count alone.
template <typename T>
Result<std::vector<T>, NcError> read_values(HeaderCursor& cur, uint64_t n) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(n, cur.remaining() / sizeof(T))));
  for (uint64_t i = 0; i < n; ++i) {
    if constexpr (sizeof(T) == 2) {
      ASSIGN_OR_RETURN(uint16_t v, cur.read_u16());
      out.push_back(std::bit_cast<T>(v));
    } else if constexpr (sizeof(T) == 4) {
      ASSIGN_OR_RETURN(uint32_t v, cur.read_u32());
      out.push_back(std::bit_cast<T>(v));
    } else {
      ASSIGN_OR_RETURN(uint64_t v, cur.read_u64());
      out.push_back(std::bit_cast<T>(v));
    }
  }
  return out;
}

template <typename T>
std::vector<T> byte_values(const uint8_t* p, uint64_t n) {
  std::vector<T> out(static_cast<size_t>(n));
  if (n) std::memcpy(out.data(), p, static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::vector<NcAttribute>, NcError> HeaderCursor::read_attributes() {
  ASSIGN_OR_RETURN(uint32_t tag, read_u32());
  if (tag == kTagAbsent) {
    RETURN_IF_ERROR(read_size());
    return std::vector<NcAttribute>{};
  }
  if (tag != kTagAttribute) {
    return err(NcError::InvalidData(
        fmt::format("expected NC_ATTRIBUTE tag (0x{:08X}), got 0x{:08X}", kTagAttribute, tag)));
  }
  ASSIGN_OR_RETURN(uint64_t count, read_size());
  std::vector<NcAttribute> attrs;
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(std::string name, read_name());
    ASSIGN_OR_RETURN(uint32_t code, read_u32());
    ASSIGN_OR_RETURN(uint64_t nelems, read_size());
    if (code < 1 || code > 11) return err(NcError::InvalidData(fmt::format("unknown NC type code {}", code)));
    NcAttributeValue value;
    switch (code) {
      case 1:
      case 2:
      case 7: {
        ASSIGN_OR_RETURN(const uint8_t* p, take(nelems));
        RETURN_IF_ERROR(skip(padding_of(nelems)));
        if (code == 1) {
          value.data = byte_values<int8_t>(p, nelems);
        } else if (code == 7) {
          value.data = byte_values<uint8_t>(p, nelems);
        } else {
          value.data = char_bytes_to_string(p, static_cast<size_t>(nelems));
        }
        break;
      }
      case 3:
      case 8: {
        if (code == 3) {
          ASSIGN_OR_RETURN(value.data, read_values<int16_t>(*this, nelems));
        } else {
          ASSIGN_OR_RETURN(value.data, read_values<uint16_t>(*this, nelems));
        }
        RETURN_IF_ERROR(skip(nelems % 2 ? 2 : 0));
        break;
      }
      case 4: {
        ASSIGN_OR_RETURN(value.data, read_values<int32_t>(*this, nelems));
        break;
      }
      case 5: {
        ASSIGN_OR_RETURN(value.data, read_values<float>(*this, nelems));
        break;
      }
      case 9: {
        ASSIGN_OR_RETURN(value.data, read_values<uint32_t>(*this, nelems));
        break;
      }
      case 6: {
        ASSIGN_OR_RETURN(value.data, read_values<double>(*this, nelems));
        break;
      }
      case 10: {
        ASSIGN_OR_RETURN(value.data, read_values<int64_t>(*this, nelems));
        break;
      }
      default: {
        ASSIGN_OR_RETURN(value.data, read_values<uint64_t>(*this, nelems));
        break;
      }
    }
    attrs.push_back(NcAttribute{std::move(name), std::move(value)});
  }
  return attrs;
}

namespace {

// Every variable holds its own copies of the dimension records it uses. A small header can reference a
// long dimension name from many variables, and copying it each time could expand a few megabytes of
// header into far more memory than the machine has. The copies may take at most this floor plus
// kCopyBytesPerHeaderByte times the header bytes read so far; honest headers stay far below it.
constexpr uint64_t kCopyBudgetFloor = 64ull << 20;
constexpr uint64_t kCopyBytesPerHeaderByte = 16;

// The header's fields from the bytes under `cur` (magic already checked).
Result<ClassicFile, NcError> parse_header_fields(HeaderCursor& cur, NcFormat format) {
  cur.set_position(4);

  uint64_t numrecs = 0;
  bool streaming = false;
  // The streaming value, all ones of the field's width: the writer did not know the count.
  if (format == NcFormat::Cdf5) {
    ASSIGN_OR_RETURN(uint64_t n, cur.read_u64());
    streaming = n == UINT64_MAX;
    numrecs = streaming ? 0 : n;
  } else {
    ASSIGN_OR_RETURN(uint32_t n, cur.read_u32());
    streaming = n == 0xFFFFFFFFu;
    numrecs = streaming ? 0 : n;
  }

  std::vector<NcDimension> dims;
  {
    ASSIGN_OR_RETURN(uint32_t tag, cur.read_u32());
    if (tag == kTagDimension) {
      ASSIGN_OR_RETURN(uint64_t count, cur.read_size());
      for (uint64_t i = 0; i < count; ++i) {
        ASSIGN_OR_RETURN(std::string name, cur.read_name());
        ASSIGN_OR_RETURN(uint64_t dlen, cur.read_size());
        dims.push_back(NcDimension{std::move(name), dlen, dlen == 0});
      }
    } else if (tag == kTagAbsent) {
      RETURN_IF_ERROR(cur.read_size());
    } else {
      return err(NcError::InvalidData(
          fmt::format("expected NC_DIMENSION tag (0x{:08X}), got 0x{:08X}", kTagDimension, tag)));
    }
  }

  ASSIGN_OR_RETURN(std::vector<NcAttribute> gatts, cur.read_attributes());

  std::vector<NcVariable> vars;
  {
    ASSIGN_OR_RETURN(uint32_t tag, cur.read_u32());
    if (tag == kTagVariable) {
      ASSIGN_OR_RETURN(uint64_t count, cur.read_size());
      uint64_t copy_bytes = 0;
      for (uint64_t i = 0; i < count; ++i) {
        NcVariable v;
        ASSIGN_OR_RETURN(v.name, cur.read_name());
        ASSIGN_OR_RETURN(uint64_t ndims, cur.read_size());
        for (uint64_t k = 0; k < ndims; ++k) {
          ASSIGN_OR_RETURN(uint64_t id, cur.read_size());
          if (id >= dims.size()) {
            return err(NcError::InvalidData(
                fmt::format("variable '{}' references dimension index {} but only {} dimensions exist", v.name, id,
                            dims.size())));
          }
          const NcDimension& d = dims[static_cast<size_t>(id)];
          copy_bytes += sizeof(NcDimension) + d.name.size();
          const uint64_t budget = kCopyBudgetFloor + kCopyBytesPerHeaderByte * cur.position();
          if (copy_bytes > budget) {
            return err(NcError::InvalidData(fmt::format(
                "variable '{}' dimension records need more than {} bytes of memory for a header of {} bytes",
                v.name, budget, cur.position())));
          }
          if (d.is_unlimited) {
            // The record dimension must come first: records are addressed by the first index only, so
            // any other position would read the wrong bytes.
            if (k != 0) {
              return err(NcError::InvalidData(fmt::format(
                  "variable '{}' uses unlimited dimension '{}' at position {}; only the first dimension "
                  "may be unlimited",
                  v.name, d.name, k)));
            }
            v.is_record = true;
          }
          v.dimensions.push_back(d);
        }
        ASSIGN_OR_RETURN(v.attributes, cur.read_attributes());
        ASSIGN_OR_RETURN(uint32_t code, cur.read_u32());
        auto type = NcType::from_classic_code(code);
        if (!type) return err(NcError::InvalidData(fmt::format("unknown NC type code {}", code)));
        v.dtype = *type;
        ASSIGN_OR_RETURN(uint64_t vsize, cur.read_size());
        ASSIGN_OR_RETURN(v.data_offset, cur.read_offset());
        if (v.is_record) {
          v.record_size = vsize;
        } else {
          v.data_size = vsize;
        }
        vars.push_back(std::move(v));
      }
    } else if (tag == kTagAbsent) {
      RETURN_IF_ERROR(cur.read_size());
    } else {
      return err(NcError::InvalidData(
          fmt::format("expected NC_VARIABLE tag (0x{:08X}), got 0x{:08X}", kTagVariable, tag)));
    }
  }

  if (numrecs != 0) {
    for (auto& d : dims) {
      if (d.is_unlimited) d.len = numrecs;
    }
    for (auto& v : vars) {
      for (auto& d : v.dimensions) {
        if (d.is_unlimited) d.len = numrecs;
      }
    }
  }

  ClassicFile f;
  f.root.name = "/";
  f.root.dimensions = std::move(dims);
  f.root.variables = std::move(vars);
  f.root.attributes = std::move(gatts);
  f.numrecs = numrecs;
  f.streaming_numrecs = streaming;
  f.format = format;
  return f;
}

// The first read of a header; most headers are a few kilobytes.
constexpr uint64_t kHeaderPrefixBytes = uint64_t{256} << 10;

}  // namespace

Result<ClassicFile, NcError> parse_classic_header(std::shared_ptr<const FileBytes> data, NcFormat format) {
  const uint64_t len = data ? data->size() : 0;
  if (len < 4) return err(header_eof(0, 4, len));
  // The header is parsed from memory, but where it ends is known only once it is parsed: a prefix is read
  // first and grown while the parse runs out of it. Only a parse of the whole file reports the end of the
  // header, so its messages are those of the whole file.
  std::vector<uint8_t> head;
  uint64_t have = std::min(len, kHeaderPrefixBytes);
  for (;;) {
    head.resize(static_cast<size_t>(have));
    RETURN_IF_ERROR(data->read_at(0, head.data(), head.size()));
    HeaderCursor cur(head.data(), have, format);
    auto parsed = parse_header_fields(cur, format);
    if (parsed.ok()) {
      parsed->data = std::move(data);
      return parsed;
    }
    if (!cur.ran_out() || have == len) return parsed;
    have = len / 4 < have ? len : have * 4;
  }
}

Result<uint64_t, NcError> classic_record_size(const std::vector<NcVariable>& variables) {
  const auto overflow = [] { return NcError::InvalidData("record stride overflows u64"); };
  std::vector<const NcVariable*> rec;
  for (const auto& v : variables) {
    if (v.is_record) rec.push_back(&v);
  }
  if (rec.empty()) return uint64_t{0};
  if (rec.size() == 1) {
    // A lone record variable: records follow each other without padding.
    const NcVariable& v = *rec.front();
    uint64_t stride = v.dtype.size();
    for (size_t i = 1; i < v.dimensions.size(); ++i) {
      auto m = common::checked_mul(stride, v.dimensions[i].len);
      if (!m) return err(overflow());
      stride = *m;
    }
    return stride;
  }
  uint64_t total = 0;
  for (const NcVariable* v : rec) {
    auto padded = common::checked_add(v->record_size, padding_of(v->record_size));
    if (!padded) return err(overflow());
    auto sum = common::checked_add(total, *padded);
    if (!sum) return err(overflow());
    total = *sum;
  }
  return total;
}

}  // namespace netcdf::classic

namespace netcdf {

common::Result<uint64_t, NcError> ClassicFile::record_size() const {
  return classic::classic_record_size(root.variables);
}

}  // namespace netcdf
