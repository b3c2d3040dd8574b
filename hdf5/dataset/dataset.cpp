// A Dataset built from its object header's messages or from a cached record, and the errors of
// dataset reads.
#include "hdf5/dataset/dataset.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "hdf5/dataset/dataset_caches.h"
#include "hdf5/messages/header_message.h"

namespace hdf5 {

namespace {
std::atomic<uint64_t> builds{0};
}  // namespace

uint64_t detail::dataset_builds() { return builds.load(std::memory_order_relaxed); }

Hdf5Error element_count_overflow() { return Hdf5Error::InvalidData("dataset element count exceeds u64 capacity"); }

Hdf5Error external_data_error(const Dataset& dataset) {
  return Hdf5Error::Other("raw data stored in external files is not supported").with_context(dataset.path);
}

Result<Dataset> Dataset::from_messages(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                       uint64_t address, const std::vector<HeaderMessage>& messages,
                                       std::vector<Attribute> attributes) {
  builds.fetch_add(1, std::memory_order_relaxed);
  std::optional<Dataspace> dataspace;
  std::optional<Datatype> datatype;
  std::optional<DataLayout> layout;
  std::optional<FillValue> fill;
  std::optional<std::vector<FilterDescriptor>> pipeline;
  bool external = false;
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
  Dataset d;
  d.path = name;
  d.address = address;
  d.dataspace = std::move(*dataspace);
  d.datatype = std::move(*datatype);
  d.layout = std::move(*layout);
  d.pipeline = std::move(pipeline);
  d.attributes = std::move(attributes);
  d.external_data = external;
  if (auto* ch = std::get_if<DataLayout::Chunked>(&d.layout.value)) {
    if (ch->dims.size() == d.dataspace.dims.size() + 1) {
      const uint32_t dropped = ch->dims.back();
      ch->dims.pop_back();
      if (ch->element_size == 0) ch->element_size = dropped;
    }
    auto shape = checked_chunk_shape(std::span<const uint32_t>(ch->dims), d.dataspace.dims.size());
    if (shape.ok()) {
      d.chunk_dims = std::move(shape).value();
    } else {
      d.chunk_shape_error = std::move(shape).error();
    }
  }
  if (fill && fill->value) {
    d.fill_value = fill->value;
    d.fill_defined = fill->defined;
    d.fill_time = fill->fill_time;
  } else {
    for (const auto& a : d.attributes) {
      if (a.name != "_FillValue" || !a.unreadable.empty()) continue;
      const auto& s = a.dataspace;
      const bool one = s.dims.empty() ? s.kind == DataspaceKind::Scalar : s.element_count() == uint64_t{1};
      if (!one) continue;
      d.fill_value = a.data;
      d.fill_defined = a.data.empty() ? 0 : 1;
      d.fill_time = 0;
      break;
    }
  }
  d.caches_ = std::make_shared<detail::DatasetCaches>();
  d.file = file;
  d.filters = file->filters;
  return d;
}

Result<std::span<const uint64_t>> Dataset::chunk_shape() const {
  if (chunk_shape_error) return err(*chunk_shape_error);
  return std::span<const uint64_t>(chunk_dims);
}

Dataset Dataset::from_record(const detail::DatasetRecord& record, const std::shared_ptr<const Hdf5File>& file) {
  Dataset d;
  static_cast<DatasetDescription&>(d) = record;
  d.caches_ = record.caches;
  d.file = file;
  d.filters = file->filters;
  return d;
}

detail::DatasetRecord Dataset::record() const { return detail::DatasetRecord{{*this}, caches_}; }

}  // namespace hdf5
