// Value forms the HDF5 library reads and this reader must read the same way, or refuse clearly: raw
// data in external files, variable-length sequences of wide elements, a shuffle filter that records its
// own element size, and attributes whose datatype is a committed (shared) one. Fixtures are written by
// h5py; the oracle is h5py's own reading of them.
#include <cstring>
#include <functional>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "hdf5/dataset/detail/description.h"
#include "hdf5/object/attribute_api.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/vlen.h"
#include "hdf5/format/global_heap.h"
#include "hdf5/object/group.h"
#include "structure_support.h"

namespace hdf5 {
namespace {

const char* const kValueFormsScript = "hdf5_value_forms.py";
const std::vector<std::string> kLibvers = {"earliest", "latest"};

std::shared_ptr<const Hdf5File> open_fixture(const std::string& name) {
  auto f = Hdf5File::open(h5test::fixture(kValueFormsScript, name));
  EXPECT_TRUE(f.ok()) << name << ": " << (f.ok() ? "" : f.error().message());
  return f.ok() ? std::shared_ptr<const Hdf5File>(*f) : nullptr;
}

// Rows of the oracle of one kind, keyed by their next fields joined with tabs.
std::map<std::string, std::vector<std::string>> oracle(const std::string& kind, size_t key_fields) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& row : h5test::read_oracle(h5test::fixture(kValueFormsScript, "oracle.txt"))) {
    if (row.empty() || row[0] != kind || row.size() < 1 + key_fields) continue;
    std::string key;
    for (size_t i = 1; i <= key_fields; ++i) key += (i > 1 ? "\t" : "") + row[i];
    out[key] = std::vector<std::string>(row.begin() + 1 + key_fields, row.end());
  }
  return out;
}

TEST(ValueForms, ExternalRawDataIsRefusedNamingTheDataset) {
  for (const auto& libver : kLibvers) {
    SCOPED_TRACE(libver);
    const std::string name = "external_" + libver + ".h5";
    auto file = open_fixture(name);
    ASSERT_TRUE(file);
    auto d = open_dataset(file, "ext");
    ASSERT_TRUE(d.ok()) << d.error().message();
    const std::string refusal = "ext: raw data stored in external files is not supported";
    auto raw = d->read_raw();
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().message(), refusal);
    auto typed = d->read_slice<int32_t>({common::AxisSelection::All()});
    ASSERT_FALSE(typed.ok());
    EXPECT_EQ(typed.error().message(), refusal);
    auto parallel = d->read_slice_parallel<int32_t>({common::AxisSelection::All()}, hdf5::WorkerPool::shared());
    ASSERT_FALSE(parallel.ok());
    EXPECT_EQ(parallel.error().message(), refusal);
    // The dataset beside it reads as the library reads it.
    auto plain = open_dataset(file, "plain");
    ASSERT_TRUE(plain.ok());
    auto bytes = plain->read_raw();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(h5test::hex(*bytes), oracle("R", 2).at(name + "\tplain").at(0));
  }
}

// The elements of a variable-length dataset, each resolved with its base element size.
std::vector<std::vector<uint8_t>> vlen_elements(const std::shared_ptr<const Hdf5File>& file, const std::string& path) {
  std::vector<std::vector<uint8_t>> out;
  auto d = open_dataset(file, path);
  EXPECT_TRUE(d.ok()) << path;
  if (!d.ok()) return out;
  const auto* vl = d->datatype().as<Datatype::VarLen>();
  EXPECT_NE(vl, nullptr) << path;
  if (!vl) return out;
  const uint64_t size = d->element_size();
  EXPECT_EQ(size, 4u + file->offset_size() + 4u);
  auto raw = d->read_raw();
  EXPECT_TRUE(raw.ok()) << path;
  if (!raw.ok()) return out;
  for (size_t at = 0; at + size <= raw->size(); at += size) {
    auto v = read_vlen_element(std::span<const uint8_t>(*raw).subspan(at, size), *file, vl->base->element_size());
    EXPECT_TRUE(v.has_value()) << path << " element at " << at;
    out.push_back(v.value_or(std::vector<uint8_t>{}));
  }
  return out;
}

template <typename T>
std::string joined(const std::vector<uint8_t>& bytes, const char* format) {
  std::string out;
  for (size_t at = 0; at + sizeof(T) <= bytes.size(); at += sizeof(T)) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    out += (out.empty() ? "" : " ") + fmt::format(fmt::runtime(format), v);
  }
  return out;
}

TEST(ValueForms, VariableLengthSequencesHoldEveryBaseElement) {
  const auto want = oracle("V", 3);
  ASSERT_FALSE(want.empty());
  size_t compared = 0;
  for (const auto& libver : kLibvers) {
    const std::string name = "vlen_" + libver + ".h5";
    auto file = open_fixture(name);
    ASSERT_TRUE(file);
    struct Family {
      std::string dataset;
      std::function<std::string(const std::vector<uint8_t>&)> text;
    };
    const std::vector<Family> families = {
        {"ints", [](const auto& b) { return joined<int32_t>(b, "{}"); }},
        {"dbl", [](const auto& b) { return joined<double>(b, "{}"); }},
        {"refs", [](const auto& b) { return joined<uint64_t>(b, "{}"); }},  // 8-byte object addresses
    };
    for (const auto& fam : families) {
      const auto got = vlen_elements(file, fam.dataset);
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(name + " " + fam.dataset + " " + std::to_string(i));
        const auto& row = want.at(name + "\t" + fam.dataset + "\t" + std::to_string(i));
        EXPECT_EQ(fam.text(got[i]), row.empty() ? "" : row[0]);
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 16u);
}

// The stored elements of "refs" read as the netCDF-4 view reads a DIMENSION_LIST: each element parsed,
// its heap object found through the file's collection cache and read as object references, which must
// be the addresses the library gives; and the element forms no producer writes, built from a real one:
// an undefined collection address (a null value, nothing read), an index the collection does not hold
// (not found) and a collection address past the end of the file (its read error, as it comes).
TEST(ValueForms, VariableLengthElementsResolveToTheirHeapObjectsAndReferences) {
  const auto want = oracle("V", 3);
  for (const auto& libver : kLibvers) {
    const std::string name = "vlen_" + libver + ".h5";
    SCOPED_TRACE(name);
    auto file = open_fixture(name);
    ASSERT_TRUE(file);
    auto d = open_dataset(file, "refs");
    ASSERT_TRUE(d.ok()) << d.error().message();
    auto raw = d->read_raw();
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    const uint64_t size = VlenElement::stored_size(*file);
    ASSERT_EQ(size, d->element_size());
    ASSERT_EQ(raw->size(), 2 * size);
    std::vector<uint8_t> first;
    for (size_t i = 0; i < 2; ++i) {
      const std::span<const uint8_t> bytes = std::span<const uint8_t>(*raw).subspan(i * size, size);
      const auto element = VlenElement::parse(bytes, *file);
      ASSERT_TRUE(element.has_value());
      EXPECT_FALSE(element->is_null());
      auto value = element->resolve();
      ASSERT_TRUE(value.ok()) << value.error().message();
      ASSERT_TRUE(value->found());
      EXPECT_EQ(value->value(8), std::vector<uint8_t>(value->object().begin(), value->object().end()));
      std::string refs;
      for (uint64_t r : object_references(value->object(), *file)) {
        refs += (refs.empty() ? "" : " ") + std::to_string(r);
      }
      EXPECT_EQ(refs, want.at(name + "\trefs\t" + std::to_string(i)).at(0));
      EXPECT_EQ(element->length(), i == 0 ? 3u : 1u);
      if (i == 0) first.assign(bytes.begin(), bytes.end());
    }
    EXPECT_FALSE(VlenElement::parse(std::span<const uint8_t>(first).first(size - 1), *file).has_value());
    const size_t o = file->offset_size();
    auto with = [&](uint64_t address, uint32_t index) {
      std::vector<uint8_t> e = first;
      for (size_t b = 0; b < o; ++b) e[4 + b] = static_cast<uint8_t>(address >> (8 * b));
      for (size_t b = 0; b < 4; ++b) e[4 + o + b] = static_cast<uint8_t>(index >> (8 * b));
      return e;
    };
    const auto null = VlenElement::parse(with(file->undefined_address(), 1), *file);
    ASSERT_TRUE(null.has_value());
    EXPECT_TRUE(null->is_null());
    EXPECT_FALSE(null->has_collection());
    ASSERT_TRUE(null->resolve().ok());
    EXPECT_FALSE(null->resolve()->found());
    EXPECT_EQ(read_vlen_element(with(file->undefined_address(), 1), *file), std::vector<uint8_t>{});
    uint64_t collection = 0;
    for (size_t b = 0; b < o; ++b) collection |= uint64_t{first[4 + b]} << (8 * b);
    const auto index_zero = VlenElement::parse(with(collection, 0x10000), *file);
    ASSERT_TRUE(index_zero.has_value());
    EXPECT_TRUE(index_zero->is_null());  // the low 16 bits select the object
    const auto missing = VlenElement::parse(with(collection, 999), *file);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->is_null());
    ASSERT_TRUE(missing->resolve().ok());
    EXPECT_FALSE(missing->resolve()->found());
    EXPECT_EQ(read_vlen_element(with(collection, 999), *file), std::nullopt);
    const auto past_end = VlenElement::parse(with(file->storage->len() + 64, 1), *file);
    ASSERT_TRUE(past_end.has_value());
    auto failed = past_end->resolve();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), Hdf5Error::Kind::UnexpectedEof) << failed.error().message();
  }
}

TEST(ValueForms, ShuffleUndoesTheElementSizeItsRecordStores) {
  auto file = open_fixture("shuffle8.h5");
  ASSERT_TRUE(file);
  auto d = open_dataset(file, "pairs");
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(hdf5::detail::description(*d).pipeline.has_value());
  ASSERT_EQ(hdf5::detail::description(*d).pipeline->at(0).client_data, std::vector<uint32_t>{8});
  EXPECT_EQ(d->element_size(), 16u);
  auto raw = d->read_raw();
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(h5test::hex(*raw), oracle("R", 2).at("shuffle8.h5\tpairs").at(0));
}

TEST(ValueForms, ASharedAttributeDatatypeMakesThatAttributeAloneUnreadable) {
  const auto members = oracle("M", 2);
  const auto addresses = oracle("O", 2);
  const auto attrs = oracle("A", 3);
  for (const auto& libver : kLibvers) {
    SCOPED_TRACE(libver);
    // The library writes an attribute of a committed datatype as a version 2 message for the earliest
    // format and as a version 3 one for the latest; the refusal names the version it found.
    const std::string refusal = fmt::format("invalid data: shared datatype/dataspace in attribute v{} is not supported",
                                            libver == "earliest" ? 2 : 3);
    const std::string name = "vlen_" + libver + ".h5";
    auto file = open_fixture(name);
    ASSERT_TRUE(file);
    Group root = root_group(file);
    // The root's links read as usual...
    auto listed = root.members();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    size_t want_members = 0;
    for (const auto& [key, row] : members) want_members += key.rfind(name + "\t", 0) == 0;
    EXPECT_EQ(listed->size(), want_members);
    for (const auto& m : *listed) {
      EXPECT_EQ(members.count(name + "\t" + m.name), 1u) << m.name;
      EXPECT_EQ(std::to_string(m.address), addresses.at(name + "\t/" + m.name).at(0)) << m.name;
    }
    // ... and so do its other attributes; the shared one is listed and refuses to be read.
    for (const auto& [path, holder] : std::vector<std::pair<std::string, std::string>>{{"/", "plain_attr"}, {"/t", "ok"}}) {
      SCOPED_TRACE(path);
      std::vector<ResolvedAttribute> list;
      if (path == "/") {
        auto a = root.attributes();
        ASSERT_TRUE(a.ok()) << a.error().message();
        list = *a;
      } else {
        auto t = open_dataset(file, "t");
        ASSERT_TRUE(t.ok());
        for (const auto& a : t->attributes()) list.push_back(resolve_vlen_string(a, *file));
        auto values = t->read_raw();
        ASSERT_TRUE(values.ok());
        EXPECT_EQ(h5test::hex(*values), oracle("R", 2).at(name + "\tt").at(0));
      }
      ASSERT_EQ(list.size(), 2u);
      const ResolvedAttribute* shared = nullptr;
      const ResolvedAttribute* plain = nullptr;
      for (const auto& a : list) (a.name == "shared_attr" ? shared : plain) = &a;
      ASSERT_NE(shared, nullptr);
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(plain->name, holder);
      auto text = read_string(*shared);
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().message(), refusal);
      const std::string want = attrs.at(name + "\t" + path + "\t" + holder).at(0);
      if (path == "/") {
        int32_t v;
        ASSERT_EQ(plain->data.size(), 4u);
        std::memcpy(&v, plain->data.data(), 4);
        EXPECT_EQ(std::to_string(v), want);
      } else {
        double v;
        ASSERT_EQ(plain->data.size(), 8u);
        std::memcpy(&v, plain->data.data(), 8);
        EXPECT_EQ(fmt::format("{}", v), want);
      }
    }
  }
}

}  // namespace
}  // namespace hdf5
