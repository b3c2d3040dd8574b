// fuzz-target-libs: tovra_netcdf
// A classic NetCDF file from arbitrary bytes: the header parse, then every variable read whole as f64 through
// the access layer's handle (slab plan included), a partial strided read, and the text read of every
// character variable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "netcdf/classic/file_bytes.h"
#include "netcdf/classic/header.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/detail/unlimited_dimensions.h"
#include "netcdf/netcdf_file.h"
#include "tests/support/netcdf_reads.h"

namespace {

// The classic reader needs the format from the magic; the access layer checks the magic before it
// ever reaches the header parser, so inputs without one say nothing new.
bool classic_format(const uint8_t* data, size_t size, netcdf::NcFormat* format) {
  if (size < 4 || data[0] != 'C' || data[1] != 'D' || data[2] != 'F') return false;
  switch (data[3]) {
    case 1: *format = netcdf::NcFormat::Classic; return true;
    case 2: *format = netcdf::NcFormat::Offset64; return true;
    case 5: *format = netcdf::NcFormat::Cdf5; return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netcdf::NcFormat format;
  if (!classic_format(data, size, &format)) return 0;
  auto bytes = netcdf::classic::FileBytes::owned(std::vector<uint8_t>(data, data + size));
  auto parsed = netcdf::classic::parse_classic_header(bytes, format);
  if (!parsed) {
    (void)parsed.error().message();
    return 0;
  }
  auto overrides = std::make_shared<const netcdf::DimensionOverrides>(
      netcdf::detail::resolve_unlimited_dimensions(parsed.value().root, netcdf::detail::DatasetExtents()));
  const netcdf::NetcdfFile file = netcdf::detail::classic_netcdf_file("fuzz.nc", std::move(parsed).value(), overrides);
  (void)file.global_attributes();

  for (const netcdf::NcVariable& v : netcdf::detail::classic_file_of(file)->root.variables) {
    auto handle = file.variable(v.name);
    if (handle) {
      auto whole = handle->read_f64();
      if (!whole) (void)whole.error().message();
      if (v.dtype.kind() == netcdf::NcType::Kind::Char) {
        auto texts = handle->read_strings();
        if (!texts) (void)texts.error().message();
      }
    }
    // A strided, partly indexed selection walks the block planner's other branches.
    netcdf::Selection sel;
    for (size_t i = 0; i < v.dimensions.size(); ++i) {
      sel.push_back(i == 0 ? netcdf::AxisSelection::Index(0) : netcdf::AxisSelection::Slice(1, 7, 2));
    }
    std::vector<double> values;
    auto part = tovra_test::read_variable_f64_into(file, v.name, sel, values);
    if (!part) (void)part.error().message();
  }
  return 0;
}
