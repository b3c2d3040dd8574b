// fuzz-target-libs: velmora_lib
// A statics provenance record from arbitrary bytes: the value parse and the three members the
// verify-statics check reads (schema, truncation, npz_sha256).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/velmora/json_reader.h"
#include "apps/velmora/statics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = velmora::parse_json_value(text);
  if (!record) return 0;
  const velmora::JsonValue& v = record.value();
  (void)velmora::is_statics_schema(v.find("schema"));
  if (const velmora::JsonValue* t = v.find("truncation")) (void)t->as_u64();
  if (const velmora::JsonValue* d = v.find("npz_sha256")) {
    if (const std::string* s = d->as_string()) (void)s->size();
  }
  return 0;
}
