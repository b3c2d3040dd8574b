// A frame file written alone, as the tests of its text write one: the body compressed with zlib, staged
// (velmora::stage_compressed_frame_vizar, the frame action's own call) and published.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/atomic_write.h"
#include "apps/velmora/vizar_file.h"
#include "apps/velmora/zlib_loader.h"
#include "common/result.h"

namespace tovra_test {

// Returns the bytes written, line feed included. A missing or failing zlib fails before anything is staged.
inline common::Result<uint64_t, std::string> write_frame_vizar(const std::string& path, const std::string& key,
                                                               std::string_view format, const std::string& id,
                                                               int64_t lead, const std::string& valid,
                                                               const velmora::VizarGrid& grid,
                                                               const std::vector<uint8_t>& body,
                                                               const std::vector<velmora::FieldLayout>& layouts) {
  ASSIGN_OR_RETURN(const std::vector<uint8_t> z, velmora::zlib_compress(body));
  velmora::StagedFiles files;
  ASSIGN_OR_RETURN(const uint64_t bytes,
                   velmora::stage_compressed_frame_vizar(files, path, key, format, id, lead, valid, grid, z, layouts));
  RETURN_IF_ERROR(files.commit());
  return bytes;
}

}  // namespace tovra_test
