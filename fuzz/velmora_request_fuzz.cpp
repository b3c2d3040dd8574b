// fuzz-target-libs: velmora_lib
// A velmora request from arbitrary bytes, as main reads it: the UTF-8 check, then the request parse in
// either form (object or array). Any bytes that pass the check also go through the generic value reader,
// whose compact text must read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/velmora/json_reader.h"
#include "apps/velmora/json_writer.h"
#include "apps/velmora/request.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (common::utf8_check(text)) return 0;
  auto request = velmora::parse_request(text);
  if (request) {
    // A parsed request keeps exactly the texts it was given; none of them can be longer than the input.
    const velmora::Request& r = request.value();
    if (r.action.size() + r.tape.size() + r.out.size() + r.id.size() + r.init.size() + r.path.size() > size) {
      std::abort();
    }
  }
  auto value = velmora::parse_json_value(text);
  if (value) {
    const std::string once = velmora::to_json(value.value());
    auto again = velmora::parse_json_value(once);
    if (!again || !(again.value() == value.value()) || velmora::to_json(again.value()) != once) std::abort();
  }
  return 0;
}
