// What the dataset handle shows of each fixture dataset (its shape, the axes that may grow without bound,
// whether it is chunked and its chunk shape, its element size), against h5py's reading of the same
// dataset; and that copies of a handle, and handles opened again by path, share one description.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "../h5test.h"

namespace dataset_handle_test {

const std::string kDatasetScript = "hdf5_dataset_fixtures.py";

// h5py's facts about one dataset, from the fixture manifest's "handle" lines.
struct Handle {
  std::string file, dataset;
  std::vector<uint64_t> shape;
  std::vector<bool> unlimited;
  std::vector<uint64_t> chunks;  // empty: not chunked
  uint64_t element_size = 0;
};

std::vector<uint64_t> numbers(const std::string& text) {
  std::vector<uint64_t> out;
  if (text == "-") return out;
  std::istringstream in(text);
  std::string x;
  while (std::getline(in, x, ',')) out.push_back(std::stoull(x));
  return out;
}

std::vector<Handle> handles() {
  std::vector<Handle> out;
  std::ifstream in(h5test::fixture(kDatasetScript, "manifest.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag, shape, unlimited, chunks;
    ls >> tag;
    if (tag != "handle") continue;
    Handle h;
    ls >> h.file >> h.dataset >> shape >> unlimited >> chunks >> h.element_size;
    h.shape = numbers(shape);
    for (const uint64_t u : numbers(unlimited)) h.unlimited.push_back(u == 1);
    h.chunks = numbers(chunks);
    out.push_back(std::move(h));
  }
  return out;
}

std::shared_ptr<const hdf5::Hdf5File> open_file(const std::string& name) {
  auto f = hdf5::Hdf5File::open(h5test::fixture(kDatasetScript, name));
  EXPECT_TRUE(f.ok()) << name << ": " << (f.ok() ? "" : f.error().message());
  return f.ok() ? std::move(f).value() : nullptr;
}

TEST(DatasetHandle, ShowsWhatTheProducerReads) {
  const auto all = handles();
  ASSERT_GT(all.size(), 20u) << "the fixture manifest lists the datasets' handle facts";
  size_t chunked = 0, growing = 0;
  for (const Handle& h : all) {
    SCOPED_TRACE(h.file + "/" + h.dataset);
    const auto file = open_file(h.file);
    ASSERT_TRUE(file);
    auto d = hdf5::open_dataset(file, h.dataset);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->path(), h.dataset);
    EXPECT_EQ(std::vector<uint64_t>(d->shape().begin(), d->shape().end()), h.shape);
    EXPECT_EQ(d->dataspace().dims, h.shape);
    EXPECT_EQ(d->element_size(), h.element_size);
    for (size_t axis = 0; axis < h.unlimited.size(); ++axis) {
      EXPECT_EQ(d->unlimited_axis(axis), h.unlimited[axis]) << "axis " << axis;
      growing += h.unlimited[axis];
    }
    EXPECT_FALSE(d->unlimited_axis(h.shape.size())) << "an axis past the last";
    EXPECT_EQ(d->chunked(), !h.chunks.empty());
    if (!h.chunks.empty()) {
      ++chunked;
      auto shape = d->chunk_shape();
      ASSERT_TRUE(shape.ok()) << shape.error().message();
      EXPECT_EQ(std::vector<uint64_t>(shape->begin(), shape->end()), h.chunks);
    }
  }
  // The table reaches both kinds and grown axes, so none of the comparisons above is vacuous.
  EXPECT_GT(chunked, 0u);
  EXPECT_LT(chunked, all.size());
  EXPECT_GT(growing, 0u);
}

TEST(DatasetHandle, CopiesAndReopensShareOneDescription) {
  const auto file = open_file("latest.h5");
  ASSERT_TRUE(file);
  auto a = hdf5::open_dataset(file, "/earray_first");
  ASSERT_TRUE(a.ok()) << a.error().message();
  const hdf5::Dataset copy = *a;
  EXPECT_EQ(&copy.dataspace(), &a->dataspace());
  EXPECT_EQ(&copy.attributes(), &a->attributes());
  auto again = hdf5::open_dataset(file, "earray_first");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(&again->dataspace(), &a->dataspace()) << "a path opened again comes from the file's dataset cache";
  // A handle outlives the one it was copied from and still reads.
  std::optional<hdf5::Dataset> kept;
  {
    auto d = hdf5::open_dataset(file, "/fixed");
    ASSERT_TRUE(d.ok()) << d.error().message();
    kept.emplace(*d);
  }
  const common::Selection whole(kept->shape().size(), common::AxisSelection::All());
  auto values = kept->read_slice<double>(whole);
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->values().size(), kept->shape()[0] * kept->shape()[1]);
}

}  // namespace dataset_handle_test
