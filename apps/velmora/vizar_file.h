// Globe files "plim-vizar/1": one line of JavaScript that stores {meta, z} under a key of a page global,
// meta the description of grid and fields, z the Base64 zlib stream of the packed body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/atomic_write.h"
#include "apps/velmora/grid.h"
#include "apps/velmora/json_value.h"
#include "apps/velmora/packer.h"
#include "common/result.h"

namespace velmora {

inline constexpr std::string_view kVizarFormat = "plim-vizar/1";

// Adds the member "layout": one object per field in field order.
void serialize_layout(JsonValue& description, const std::vector<FieldLayout>& layouts);

// The file text for a global name, an ASCII JSON key literal, a description and the compressed body.
std::string vizar_line(std::string_view global, std::string_view key_literal, std::string_view meta,
                       const std::vector<uint8_t>& compressed);

// Stages the frame file in `files` (published by their commit) with the body already compressed: `z` is
// its zlib stream (BodyStream's or zlib_compress's); returns its bytes, line feed included.
common::Result<uint64_t, std::string> stage_compressed_frame_vizar(StagedFiles& files, const std::string& path,
                                                                   const std::string& key, std::string_view format,
                                                                   const std::string& id, int64_t lead,
                                                                   const std::string& valid, const VizarGrid& grid,
                                                                   const std::vector<uint8_t>& z,
                                                                   const std::vector<FieldLayout>& layouts);

// Writes <out_dir>/static.js.
common::Result<uint64_t, std::string> write_static_vizar(const std::string& out_dir, const std::string& id,
                                                         const VizarGrid& grid, const std::vector<uint8_t>& body,
                                                         const std::vector<FieldLayout>& layouts, double hgt_max);

}  // namespace velmora
