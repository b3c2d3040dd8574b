/*
 * Turns a packed body and its description into one line of script text and hands that line on for
 * writing. A frame arrives compressed and is only staged in the caller's StagedFiles, while the
 * static file is compressed here and written at once. Both routes build their description with
 * add_grid_members and serialize_layout, then meet in compressed_line and vizar_line. No state is
 * kept between calls, and a failed step returns its error in place of the byte count.
 */
#include "apps/velmora/vizar_file.h"

#include "apps/velmora/ascii_json.h"
#include "apps/velmora/atomic_write.h"
#include "apps/velmora/base64.h"
#include "apps/velmora/zlib_loader.h"

namespace velmora {

namespace {

// The file's text around a body compressed already.
std::string compressed_line(std::string_view global, const std::string& key, const JsonValue& meta,
                            const std::vector<uint8_t>& z) {
  // vizar_line inserts key and description verbatim, so both must be JSON text by now: a key f001
  // has to arrive with its quotes to give ["f001"].
  return vizar_line(global, ascii_json(JsonValue(key)), ascii_json(meta), z);
}

// The file's text. Compression comes first: a missing or failing zlib leaves the output directory untouched.
common::Result<std::string, std::string> compress_to_line(std::string_view global, const std::string& key,
                                                          const JsonValue& meta, const std::vector<uint8_t>& body) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> z, zlib_compress(body));
  return compressed_line(global, key, meta, z);
}

// The format is the caller's choice here, whereas write_static_vizar always uses kVizarFormat.
JsonValue frame_description(std::string_view format, const std::string& id, int64_t lead, const std::string& valid,
                            const VizarGrid& grid, const std::vector<FieldLayout>& layouts) {
  JsonValue meta{JsonValue::Members{}};
  meta.add("format", format);
  meta.add("id", id);
  meta.add("lead", lead);
  meta.add("valid", valid);
  add_grid_members(meta, grid);
  serialize_layout(meta, layouts);
  return meta;
}

}  // namespace

void serialize_layout(JsonValue& description, const std::vector<FieldLayout>& layouts) {
  JsonValue layout{JsonValue::Members{}};
  for (const FieldLayout& f : layouts) {
    JsonValue entry{JsonValue::Members{}};
    entry.add("offset", f.offset);
    entry.add("dtype", f.dtype);
    entry.add("enc", f.enc);
    // An unset scale, add or max leaves its member out altogether; a set value of 0 is still
    // written.
    if (f.scale) entry.add("scale", json_number_or_null(*f.scale));
    if (f.add) entry.add("add", json_number_or_null(*f.add));
    if (f.max) entry.add("max", json_number_or_null(*f.max));
    entry.add("units", f.units);
    entry.add("name", f.long_name);
    // Rows come first: a field of 3 rows and 5 columns gives [3,5].
    entry.add("shape", JsonValue(JsonValue::Array{JsonValue(f.rows), JsonValue(f.cols)}));
    layout.add(f.name, std::move(entry));
  }
  // Added even when there are no fields, as an empty object.
  description.add("layout", std::move(layout));
}

std::string vizar_line(std::string_view global, std::string_view key_literal, std::string_view meta,
                       const std::vector<uint8_t>& compressed) {
  std::string line;
  const std::string b64 = base64_encode(compressed);
  // The fixed text takes 38 bytes, leaving 26 of the 64 for the global's name, written twice:
  // PG_STATIC needs 18. A longer name only costs a reallocation.
  line.reserve(b64.size() + meta.size() + key_literal.size() + 64);
  // An object already under the global is reused, so files loaded into one page add their keys to
  // it in whatever order they run.
  line += "(window.";
  line += global;
  line += "=window.";
  line += global;
  line += "||{})[";
  line += key_literal;
  line += "]={meta:";
  line += meta;
  line += ",z:\"";
  // The Base64 alphabet has neither quote nor backslash, so the text needs no escaping inside the
  // string literal.
  line += b64;
  line += "\"};\n";
  return line;
}

common::Result<uint64_t, std::string> stage_compressed_frame_vizar(StagedFiles& files, const std::string& path,
                                                                   const std::string& key, std::string_view format,
                                                                   const std::string& id, int64_t lead,
                                                                   const std::string& valid, const VizarGrid& grid,
                                                                   const std::vector<uint8_t>& z,
                                                                   const std::vector<FieldLayout>& layouts) {
  const std::string line = compressed_line("PG_FRAME", key, frame_description(format, id, lead, valid, grid, layouts), z);
  RETURN_IF_ERROR(files.stage(path, line));
  return static_cast<uint64_t>(line.size());
}

common::Result<uint64_t, std::string> write_static_vizar(const std::string& out_dir, const std::string& id,
                                                         const VizarGrid& grid, const std::vector<uint8_t>& body,
                                                         const std::vector<FieldLayout>& layouts, double hgt_max) {
  JsonValue meta{JsonValue::Members{}};
  meta.add("format", kVizarFormat);
  meta.add("id", id);
  add_grid_members(meta, grid);
  serialize_layout(meta, layouts);
  meta.add("hgtMax", json_number_or_null(hgt_max));
  // The id serves twice, as the key under PG_STATIC and as a member of the description.
  ASSIGN_OR_RETURN(const std::string line, compress_to_line("PG_STATIC", id, meta, body));
  RETURN_IF_ERROR(write_file_atomic(path_join(out_dir, "static.js"), line));
  return static_cast<uint64_t>(line.size());
}

}  // namespace velmora
