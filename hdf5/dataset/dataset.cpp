// The Dataset handle: built from its object header's messages (the one place a dataset's description is
// gathered) or from a cached record, its accessors, and its reads, each handed to the detail file that
// does it (detail/reads.h).
#include "hdf5/dataset/dataset.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/reads.h"
#include "hdf5/dataset/detail/typed_read.h"
#include "hdf5/messages/header_message.h"
#include "hdf5/object/attribute_api.h"

namespace hdf5 {

namespace {
// Turns the messages of an object header into one shared record and answers everything else from
// it. from_messages gathers and checks the description, attaches new caches and wraps the record
// in a Dataset; the accessors then look into that record, and the reads forward to functions in
// hdf5::detail. A missing dataspace, datatype or layout fails the build, while a bad chunk shape
// is stored and reported only when the shape is asked for.
std::atomic<uint64_t> builds{0};
}  // namespace

// Relaxed ordering is enough because the counter is only a tally: no other data is published
// through it.
uint64_t detail::dataset_builds() { return builds.load(std::memory_order_relaxed); }

Hdf5Error element_count_overflow() { return Hdf5Error::InvalidData("dataset element count exceeds u64 capacity"); }

Hdf5Error detail::external_data_error(const DatasetDescription& dataset) {
  return Hdf5Error::Other("raw data stored in external files is not supported").with_context(dataset.path);
}

// The span points into chunk_dims, so it is valid only as long as the description is. The stored
// error is copied out, which lets every call report the same refusal.
Result<std::span<const uint64_t>> detail::DatasetDescription::chunk_shape() const {
  if (chunk_shape_error) return err(*chunk_shape_error);
  return std::span<const uint64_t>(chunk_dims);
}

Dataset::Dataset(std::shared_ptr<const detail::DatasetRecord> record, std::shared_ptr<const Hdf5File> file)
    : record_(std::move(record)), file_(std::move(file)) {}

Result<Dataset> Dataset::from_messages(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                       uint64_t address, const std::vector<HeaderMessage>& messages,
                                       std::vector<Attribute> attributes) {
  // Counted before any check, so a build that fails below is included in the tally.
  builds.fetch_add(1, std::memory_order_relaxed);
  std::optional<Dataspace> dataspace;
  std::optional<Datatype> datatype;
  std::optional<DataLayout> layout;
  std::optional<FillValue> fill;
  std::optional<std::vector<FilterDescriptor>> pipeline;
  bool external = false;
  // When a header repeats a kind of message, the last one wins, since each match overwrites the
  // value before it.
  for (const auto& m : messages) {
    if (auto* v = m.as<Dataspace>()) dataspace = *v;
    else if (auto* t = m.as<Datatype>()) datatype = *t;
    else if (auto* l = m.as<DataLayout>()) layout = *l;
    else if (auto* f = m.as<FillValue>()) fill = *f;
    else if (auto* p = m.as<HeaderMessage::FilterPipeline>()) pipeline = p->filters;
    else if (m.is<HeaderMessage::ExternalFiles>()) external = true;
  }
  for (const auto& [present, what] : {std::pair{dataspace.has_value(), "dataspace"},
                                      std::pair{datatype.has_value(), "datatype"},
                                      std::pair{layout.has_value(), "data layout"}}) {
    if (!present) return err(Hdf5Error::InvalidData(fmt::format("dataset object header has no {} message", what)));
  }
  auto record = std::make_shared<detail::DatasetRecord>();
  detail::DatasetDescription& d = record->description;
  d.path = name;
  d.address = address;
  d.dataspace = std::move(*dataspace);
  d.datatype = std::move(*datatype);
  d.layout = std::move(*layout);
  d.pipeline = std::move(pipeline);
  d.attributes = std::move(attributes);
  d.external_data = external;
  if (auto* ch = std::get_if<DataLayout::Chunked>(&d.layout.value)) {
    // A layout may carry one dimension more than the dataspace, the last being the element size in
    // bytes. For a dataset of rank 2, {100, 200, 4} becomes {100, 200}, and the 4 is kept as
    // element_size only if that was still 0.
    if (ch->dims.size() == d.dataspace.dims.size() + 1) {
      const uint32_t dropped = ch->dims.back();
      ch->dims.pop_back();
      if (ch->element_size == 0) ch->element_size = dropped;
    }
    // This must follow the trimming above, because the dimensions are checked against the
    // dataspace's rank. A failure is recorded instead of returned, so the dataset still opens and
    // its attributes and type stay readable.
    auto shape = checked_chunk_shape(std::span<const uint32_t>(ch->dims), d.dataspace.dims.size());
    if (shape.ok()) {
      d.chunk_dims = std::move(shape).value();
    } else {
      d.chunk_shape_error = std::move(shape).error();
    }
  }
  // A fill value message that holds a value takes precedence. Without one, the first readable
  // single-valued _FillValue attribute supplies it.
  if (fill && fill->value) {
    d.fill_value = fill->value;
    d.fill_defined = fill->defined;
    d.fill_time = fill->fill_time;
  } else {
    for (const auto& a : d.attributes) {
      if (a.name != "_FillValue" || !a.unreadable.empty()) continue;
      const auto& s = a.dataspace;
      // An empty dimension list counts as one value only for a scalar dataspace, as a null one has
      // no dimensions either. Otherwise the element count must be 1: {1} and {1, 1} pass, {2} does
      // not.
      const bool one = s.dims.empty() ? s.kind == DataspaceKind::Scalar : s.element_count() == uint64_t{1};
      if (!one) continue;
      d.fill_value = a.data;
      d.fill_defined = a.data.empty() ? 0 : 1;
      d.fill_time = 0;
      break;
    }
  }
  // Each build starts with its own empty caches. Copies of the returned handle share the record,
  // and through it these caches.
  record->caches = std::make_shared<detail::DatasetCaches>();
  return Dataset(std::move(record), file);
}

const std::string& Dataset::path() const { return record_->description.path; }
uint64_t Dataset::address() const { return record_->description.address; }
const Dataspace& Dataset::dataspace() const { return record_->description.dataspace; }
const Datatype& Dataset::datatype() const { return record_->description.datatype; }
uint64_t Dataset::element_size() const { return record_->description.element_size(file_->offset_size()); }
const SharedAttributes& Dataset::attributes() const { return record_->description.attributes; }

// An axis is unlimited when its maximum is all ones in the file's length width: with 4-byte
// lengths that is 4294967295. The width test comes before the shift because shifting a 64-bit
// value by 64 is undefined, and UINT64_MAX covers the 8-byte case. Without maximum dimensions, or
// for an axis past their end, the answer is false.
bool Dataset::unlimited_axis(size_t axis) const {
  const auto& max = record_->description.dataspace.max_dims;
  if (!max || axis >= max->size()) return false;
  const uint64_t m = (*max)[axis];
  const uint8_t width = file_->length_size();
  return m == UINT64_MAX || (width < 8 && m == (uint64_t{1} << (8 * width)) - 1);
}

ResolvedAttribute Dataset::resolve_attribute(const Attribute& attribute) const {
  return resolve_vlen_string(attribute, *file_);
}

bool Dataset::chunked() const { return record_->description.layout.as<DataLayout::Chunked>() != nullptr; }

Result<std::span<const uint64_t>> Dataset::chunk_shape() const { return record_->description.chunk_shape(); }

Result<std::vector<uint8_t>> Dataset::read_raw() const { return detail::read_raw(*this); }

template <typename T>
Result<common::NdArray<T>> Dataset::read_slice(const common::Selection& selection) const {
  // The two nulls mean no worker pool and no chunks planned beforehand.
  return detail::read_slice<T>(*this, selection, nullptr, nullptr);
}

template <typename T>
Result<common::NdArray<T>> Dataset::read_slice_parallel(const common::Selection& selection, WorkerPool& pool,
                                                        const PlannedChunks* planned) const {
  return detail::read_slice<T>(*this, selection, &pool, planned);
}

template <typename T>
Result<std::optional<std::vector<uint64_t>>> Dataset::read_slice_parallel_as_f64_into(
    const common::Selection& selection, std::vector<double>& into, WorkerPool& pool,
    const PlannedChunks* planned) const {
  return detail::read_slice_as_f64_into<T>(*this, selection, into, pool, planned);
}

// The template bodies are visible only in this source file, so each element type has to be
// instantiated here or callers fail to link. A new typed read needs its own line in this macro.
#define HDF5_DATASET_READS(T)                                                                                 \
  template Result<common::NdArray<T>> Dataset::read_slice<T>(const common::Selection&) const;                \
  template Result<common::NdArray<T>> Dataset::read_slice_parallel<T>(const common::Selection&, WorkerPool&, \
                                                                      const PlannedChunks*) const;            \
  template Result<std::optional<std::vector<uint64_t>>> Dataset::read_slice_parallel_as_f64_into<T>(         \
      const common::Selection&, std::vector<double>&, WorkerPool&, const PlannedChunks*) const;
HDF5_FOR_EACH_NATIVE(HDF5_DATASET_READS)

}  // namespace hdf5
