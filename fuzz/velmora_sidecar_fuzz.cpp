// fuzz-target-libs: velmora_lib
// An accumulation sidecar from arbitrary bytes: the record parse (object or array form) and the read of
// its valid time. A parsed sidecar, written back, must parse to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/velmora/accumulation.h"
#include "apps/velmora/init_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sidecar = velmora::parse_rain_previous(text);
  if (!sidecar) return 0;
  const velmora::RainPrevious& s = sidecar.value();
  (void)velmora::parse_rfc3339(s.valid);
  auto again = velmora::parse_rain_previous(velmora::rain_previous_json(s));
  if (!again) std::abort();
  const velmora::RainPrevious& t = again.value();
  if (t.schema != s.schema || t.valid != s.valid || t.grid_json != s.grid_json || t.flip != s.flip ||
      t.key != s.key) {
    std::abort();
  }
  return 0;
}
