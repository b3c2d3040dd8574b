// Dataset: the handle on one opened HDF5 dataset. It shows what a caller reads a dataset by (its shape,
// its element type, its attributes, its chunk shape) and the reads themselves; everything a read needs
// besides (the description gathered from the object header, the file, the caches every copy shares) sits
// behind it in hdf5::detail (dataset/detail/), so that changing how a dataset is read rebuilds no caller.
// A copy is cheap: it shares the description and the caches with the dataset it was copied from, and with
// the record of both the file's dataset cache keeps (detail::DatasetRecord). A chunked layout's chunk shape
// is normalised and checked once, when the dataset is built (chunk_shape). Opened by path or group member
// through open.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "hdf5/base/result.h"
#include "hdf5/base/worker_pool.h"
#include "hdf5/messages/attribute.h"
#include "hdf5/messages/dataspace.h"
#include "hdf5/messages/datatype.h"

namespace hdf5 {

class Hdf5File;
struct HeaderMessage;
struct ResolvedAttribute;

namespace detail {
struct DatasetInside;
struct DatasetRecord;
// The chunks a planned read of one selection takes, worked out when the read was declared
// (StoredChunks::read_by) and handed to the read, which copies them.
struct PlannedChunks;
}  // namespace detail

using detail::PlannedChunks;

// A dataset's attributes, shared by every copy of the dataset: a lookup through the file's dataset cache
// hands out the record without copying them.
class SharedAttributes {
 public:
  SharedAttributes() = default;
  SharedAttributes(std::vector<Attribute> list)  // NOLINT: a list of attributes is what this holds
      : list_(std::make_shared<const std::vector<Attribute>>(std::move(list))) {}

  const std::vector<Attribute>& list() const { return list_ ? *list_ : none(); }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Attribute& operator[](size_t i) const { return list()[i]; }

 private:
  static const std::vector<Attribute>& none() {
    static const std::vector<Attribute> none;
    return none;
  }
  std::shared_ptr<const std::vector<Attribute>> list_;
};

class Dataset {
 public:
  // The dataset behind a group member (its link name and object header address); fails with the reason
  // when its header, its attributes or one of the messages every dataset has cannot be read.
  static Result<Dataset> open_member(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                     uint64_t address);
  // Builds a dataset from a header's messages (the part of open_member after the header is read).
  static Result<Dataset> from_messages(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                       uint64_t address, const std::vector<HeaderMessage>& messages,
                                       std::vector<Attribute> attributes);

  // The name it was opened by (the link name of a member, the path given to open_dataset).
  const std::string& path() const;
  // The address of its object header: what object references and dimension lists name it by.
  uint64_t address() const;
  const Dataspace& dataspace() const;
  std::span<const uint64_t> shape() const { return dataspace().dims; }
  // Whether the maximum size of `axis` is unlimited (all ones of the file's length width).
  bool unlimited_axis(size_t axis) const;
  const Datatype& datatype() const;
  // The bytes one element takes as stored.
  uint64_t element_size() const;
  const SharedAttributes& attributes() const;
  // An attribute with its variable-length string value resolved through the dataset's file.
  ResolvedAttribute resolve_attribute(const Attribute& attribute) const;

  // Whether the dataset's data is stored in chunks.
  bool chunked() const;
  // The chunk dimensions of a chunked dataset, one per axis, or the refusal of its layout's shape.
  Result<std::span<const uint64_t>> chunk_shape() const;

  Result<std::vector<uint8_t>> read_raw() const;

  // Typed reads; T is one of u8..u64, i8..i64, f32, f64. Nothing is converted between types.
  template <typename T>
  Result<common::NdArray<T>> read_slice(const common::Selection& selection) const;
  // The same with the chunks decoded on `pool` (the program's shared pool, or one of the caller's). A
  // chunked read given `planned` (the chunks a plan worked out for this selection) copies those chunks
  // without working out the window again.
  template <typename T>
  Result<common::NdArray<T>> read_slice_parallel(const common::Selection& selection, WorkerPool& pool,
                                                 const PlannedChunks* planned = nullptr) const;

  // read_slice_parallel<T> with every value widened to f64 (static_cast) into `into`, whose values it
  // replaces, so that one buffer serves read after read without being cleared or faulted in again; returns
  // the shape read. For a chunked dataset of native T with a stored chunk index and a selection of at least
  // one element on at least one axis; nothing, with `into` untouched, in every other case, which the caller
  // reads typed. Where every step is 1 and every chunk of the selection is stored, the values are widened
  // in the pass that copies the rows out of the chunks; otherwise the read planned for that pass is read
  // typed and widened after, without being planned again. On a failure `into` holds no meaning.
  template <typename T>
  Result<std::optional<std::vector<uint64_t>>> read_slice_parallel_as_f64_into(
      const common::Selection& selection, std::vector<double>& into, WorkerPool& pool,
      const PlannedChunks* planned = nullptr) const;

 private:
  friend struct detail::DatasetInside;
  Dataset(std::shared_ptr<const detail::DatasetRecord> record, std::shared_ptr<const Hdf5File> file);

  // The description and the caches every copy shares, as the file's dataset cache keeps them.
  std::shared_ptr<const detail::DatasetRecord> record_;
  std::shared_ptr<const Hdf5File> file_;
};

// "dataset element count exceeds u64 capacity"
Hdf5Error element_count_overflow();

}  // namespace hdf5
