// Classic character variables as texts: one text per row of the last dimension.
#include <fmt/format.h>

#include <cstring>

#include "common/checked.h"
#include "common/ndarray.h"
#include "netcdf/classic/header.h"
#include "netcdf/classic/classic_file.h"

namespace netcdf {

using common::checked_add;
using common::checked_mul;
using common::err;
using common::Result;

namespace {

// Reads a character variable's raw bytes into one buffer, then cuts that buffer into texts. A
// fixed-size variable is one contiguous read, while a record variable is gathered record by
// record, one stride apart. Sizes taken from the header go through overflow-checked arithmetic and
// are compared with the file length before they size a buffer or an offset. The buffer must then
// match the variable's shape before it is cut along the last dimension.
NcError invalid(std::string text) { return NcError::InvalidData(std::move(text)); }

}  // namespace

Result<std::vector<std::string>, NcError> ClassicFile::read_strings(std::string_view name) const {
  const NcVariable* var = nullptr;
  // Only the root group's own variables are searched, by exact name, so a path with groups in it
  // finds nothing.
  for (const auto& v : root.variables) {
    if (v.name == name) {
      var = &v;
      break;
    }
  }
  if (!var) return err(NcError::VariableNotFound(std::string(name)));
  if (var->dtype.kind() != NcType::Kind::Char) return err(NcError::TypeMismatch("Char", var->dtype.debug()));

  // With no data source the length counts as 0, so a read of one or more bytes fails its bounds
  // check before data is dereferenced.
  const uint64_t file_len = data ? data->size() : 0;
  std::vector<uint64_t> shape;
  for (const auto& d : var->dimensions) shape.push_back(d.len);
  std::vector<uint8_t> chars;

  if (!var->is_record) {
    auto count = common::checked_product(shape);
    if (!count) return err(invalid("variable element count exceeds u64 capacity"));
    auto end = checked_add(var->data_offset, *count);
    if (!end) return err(invalid(fmt::format("variable '{}' byte range exceeds platform usize", var->name)));
    if (*end > file_len) {
      return err(invalid(fmt::format("variable '{}' data extends beyond file: offset={}, size={}, file_len={}",
                                     var->name, var->data_offset, *count, file_len)));
    }
    chars.resize(static_cast<size_t>(*count));
    // A variable with a zero-length dimension has nothing to read, and data may be null here, so
    // the call must be skipped.
    if (*count) RETURN_IF_ERROR(data->read_at(var->data_offset, chars.data(), chars.size()));
  } else {
    ASSIGN_OR_RETURN(uint64_t rec_stride, record_size());
    if (var->dimensions.empty()) return err(invalid("record variable must have at least one dimension"));
    // The record dimension takes its length from the file's record count, whatever length the
    // header's dimension carries.
    shape[0] = numrecs;
    uint64_t per_record = 1;
    bool inner_overflow = false;
    for (size_t i = 1; i < shape.size(); ++i) {
      auto p = checked_mul(per_record, shape[i]);
      if (!p) {
        inner_overflow = true;
        break;
      }
      per_record = *p;
    }
    // A record counts for at least one byte, so the check of the total against the file length
    // also bounds the number of records and with it the loop below.
    if (per_record == 0) per_record = 1;
    auto total = inner_overflow ? std::nullopt : checked_mul(numrecs, per_record);
    if (!total) {
      return err(invalid(fmt::format("record variable '{}' element count exceeds platform usize", var->name)));
    }
    // The header's record count is untrusted: every record takes its own bytes of the file, so a total
    // beyond the file, or records that would overlap, cannot be real data.
    if (*total > file_len) {
      return err(invalid(fmt::format("record variable '{}' needs {} bytes for {} records, more than the file's {}",
                                     var->name, *total, numrecs, file_len)));
    }
    // A single record never uses the stride, since its offset is 0 times the stride, so the test
    // applies from two records on.
    if (numrecs > 1 && rec_stride < per_record) {
      return err(invalid(fmt::format("record size {} is smaller than one record of variable '{}'", rec_stride,
                                     var->name)));
    }
    chars.reserve(static_cast<size_t>(*total));
    // Record r starts at data_offset + r * rec_stride. With an offset of 100, a stride of 12 and 4
    // bytes per record, record 2 covers bytes 124 to 127. The bytes between one record's end and
    // the next start are skipped, so chars holds the records packed together.
    for (uint64_t r = 0; r < numrecs; ++r) {
      auto off = checked_mul(r, rec_stride);
      auto start = off ? checked_add(*off, var->data_offset) : std::nullopt;
      if (!start) return err(invalid(fmt::format("record variable '{}' byte offset exceeds platform usize", var->name)));
      auto end = checked_add(*start, per_record);
      if (!end) return err(invalid(fmt::format("record variable '{}' record range exceeds platform usize", var->name)));
      if (*end > file_len) return err(invalid(fmt::format("record {} for variable '{}' extends beyond file", r, var->name)));
      const size_t at = chars.size();
      chars.resize(at + static_cast<size_t>(per_record));
      RETURN_IF_ERROR(data->read_at(*start, chars.data() + at, static_cast<size_t>(per_record)));
    }
  }

  // The bytes must fill the variable's shape exactly (fails for a zero-length inner dimension of a record
  // variable, whose records still contribute one byte each).
  auto expected = common::checked_product(shape);
  if (!expected || *expected != chars.size()) {
    return err(invalid(fmt::format("failed to create array: {}", common::ShapeError{}.message())));
  }

  std::vector<std::string> texts;
  const auto& dims = var->dimensions;
  // A scalar or one-dimensional variable gives exactly one text, even when it has no bytes. For a
  // one-dimensional record variable that text joins one character from each record.
  if (dims.size() <= 1) {
    texts.push_back(classic::char_bytes_to_string(chars.data(), chars.size()));
    return texts;
  }
  const uint64_t row = dims.back().len;
  uint64_t count = 1;
  // The product of all dimensions but the last is the number of texts: a 2 by 3 by 8 variable
  // gives 6 texts of 8 bytes.
  for (size_t i = 0; i + 1 < dims.size(); ++i) {
    auto c = checked_mul(count, dims[i].len);
    if (!c) return err(invalid("char string count exceeds u64 capacity"));
    count = *c;
  }
  auto needed = checked_mul(count, row);
  if (!needed) return err(invalid("char string byte count exceeds platform usize"));
  // These lengths come from the dimensions, whereas the buffer was sized with the record count in
  // first place, so the two are compared before any row is addressed.
  if (chars.size() < *needed) {
    return err(invalid(
        fmt::format("char variable '{}' data too short: need {} bytes, have {}", var->name, *needed, chars.size())));
  }
  if (row == 0) {
    // Empty texts take no file bytes, so the header alone could ask for any number of them.
    if (count > file_len) {
      return err(invalid(fmt::format("char variable '{}' declares {} empty texts, more than the file's {} bytes",
                                     var->name, count, file_len)));
    }
    texts.resize(static_cast<size_t>(count));
    return texts;
  }
  texts.reserve(static_cast<size_t>(count));
  // Since count * row fits in chars, i * row can neither overflow nor point past the buffer. Rows
  // come out in storage order, the last of the leading dimensions varying fastest.
  for (uint64_t i = 0; i < count; ++i) {
    texts.push_back(classic::char_bytes_to_string(chars.data() + i * row, static_cast<size_t>(row)));
  }
  return texts;
}

}  // namespace netcdf
