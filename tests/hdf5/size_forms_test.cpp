// Files written by the HDF5 library with a size of offsets unlike their size of lengths, or with 2- and
// 4-byte sizes, in superblock versions 0, 1 and 3: every field read with its own width, compared value
// for value with h5py's reading of the same files.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "hdf5/object/attribute_api.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/vlen.h"
#include "hdf5/format/global_heap.h"
#include "hdf5/object/group.h"
#include "structure_support.h"

namespace hdf5 {
namespace {

const char* const kSizeFormsScript = "hdf5_size_forms.py";

// file -> key -> the oracle's fields after the key ("addr" rows are keyed "addr <path>").
using SizeOracle = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

const SizeOracle& size_oracle() {
  static const SizeOracle o = [] {
    SizeOracle o;
    for (const auto& row : h5test::read_oracle(h5test::fixture(kSizeFormsScript, "oracle.txt"))) {
      if (row.size() < 2) continue;
      size_t first = 2;
      std::string key = row[1];
      if (key == "addr" && row.size() > 2) key += " " + row[first++];
      o[row[0]][key] = std::vector<std::string>(row.begin() + first, row.end());
    }
    return o;
  }();
  return o;
}

std::string joined_forms(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

template <typename T>
std::string joined_values(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> parts;
  for (size_t at = 0; at + sizeof(T) <= bytes.size(); at += sizeof(T)) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    parts.push_back(std::to_string(v));
  }
  return joined_forms(parts);
}

TEST(SizeForms, EveryFieldIsReadWithItsOwnWidth) {
  ASSERT_EQ(size_oracle().size(), 18u);  // six pairs of sizes in three superblock versions
  for (const auto& [name, want] : size_oracle()) {
    SCOPED_TRACE(name);
    auto opened = Hdf5File::open(h5test::fixture(kSizeFormsScript, name));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const std::shared_ptr<const Hdf5File> file = *opened;
    const auto& sizes = want.at("sizes");
    EXPECT_EQ(std::to_string(file->offset_size()), sizes.at(0));
    EXPECT_EQ(std::to_string(file->length_size()), sizes.at(1));
    EXPECT_EQ(std::to_string(file->superblock.version), sizes.at(2));

    // Contiguous and chunked (B-tree v1 keys and chunk sizes are lengths) integer datasets.
    for (const std::string ds : {"x", "c"}) {
      auto d = open_dataset(file, ds);
      ASSERT_TRUE(d.ok()) << ds << ": " << d.error().message();
      auto values = d->read_slice<int32_t>({common::AxisSelection::All()});
      ASSERT_TRUE(values.ok()) << ds << ": " << values.error().message();
      std::vector<std::string> got;
      for (int32_t v : values->values()) got.push_back(std::to_string(v));
      EXPECT_EQ(got, want.at(ds)) << ds;
      EXPECT_FALSE(d->unlimited_axis(0)) << ds;
    }
    // A maximum size of all ones in the file's length width is an axis without bound, whatever the width.
    auto grow = open_dataset(file, "grow");
    ASSERT_TRUE(grow.ok()) << grow.error().message();
    EXPECT_TRUE(grow->unlimited_axis(0));
    EXPECT_TRUE(grow->chunked());
    auto grown = grow->read_slice<int32_t>({common::AxisSelection::All()});
    ASSERT_TRUE(grown.ok()) << grown.error().message();
    EXPECT_EQ(grown->values().size(), want.at("x").size());

    // Root attributes, the variable-length string resolved from the global heap.
    Group root = root_group(file);
    auto attrs = root.attributes();
    ASSERT_TRUE(attrs.ok()) << attrs.error().message();
    std::map<std::string, ResolvedAttribute> by_name;
    for (const auto& a : *attrs) by_name.emplace(a.name, a);
    ASSERT_EQ(by_name.count("a"), 1u);
    EXPECT_EQ(joined_values<int32_t>(by_name.at("a").data), want.at("a").at(0));
    ASSERT_EQ(by_name.count("s"), 1u);
    auto s = read_string(by_name.at("s"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, want.at("s").at(0));

    // Variable-length elements are 4 + offsets + 4 bytes wide; each resolves with its base size.
    const uint64_t width = 4u + file->offset_size() + 4u;
    for (const std::string ds : {"strs", "seq"}) {
      auto d = open_dataset(file, ds);
      ASSERT_TRUE(d.ok()) << ds;
      EXPECT_EQ(d->element_size(), width) << ds;
      auto raw = d->read_raw();
      ASSERT_TRUE(raw.ok()) << ds << ": " << raw.error().message();
      ASSERT_EQ(raw->size(), 3 * width) << ds;
      std::vector<std::string> strings;
      for (size_t i = 0; i < 3; ++i) {
        const auto element = std::span<const uint8_t>(*raw).subspan(i * width, width);
        const uint64_t base = ds == "seq" ? 4 : 1;
        auto v = read_vlen_element(element, *file, base);
        ASSERT_TRUE(v.has_value()) << ds << " " << i;
        if (ds == "seq") {
          EXPECT_EQ(joined_values<int32_t>(*v), joined_forms(want.at("seq" + std::to_string(i)))) << i;
        } else {
          strings.emplace_back(v->begin(), v->end());
        }
      }
      if (ds == "strs") {
        EXPECT_EQ(strings, want.at("strs"));
      }
    }

    // Soft links, "." among them, lead where the library's do.
    auto x = open_dataset(file, "x");
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(std::to_string(x->address()), want.at("addr /x").at(0));
    auto g = root.group("g");
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(std::to_string(g->address), want.at("addr /g").at(0));
    for (const std::string link : {"soft", "dot"}) {
      auto m = g->member(link);
      ASSERT_TRUE(m.ok()) << m.error().message();
      ASSERT_TRUE(m->has_value()) << link;
      EXPECT_EQ(std::to_string((*m)->address), want.at("addr /g/" + link).at(0)) << link;
    }
  }
}

}  // namespace
}  // namespace hdf5
