/*
 * Accepts P and PB as a pair only when both lookups succeeded and their shapes and value counts
 * fit the grid, and hands back a view that points at the caller's variables, which must outlive
 * it.
 */
#include "apps/velmora/pressure_volume.h"

#include "common/checked.h"

namespace velmora {

common::Result<PressureVolume, std::string> check_pressure_volume(const common::Result<TapeVariable, std::string>& p,
                                                                  const common::Result<TapeVariable, std::string>& pb,
                                                                  uint64_t cells) {
  if (!p.ok()) return common::err(p.error());
  if (!pb.ok()) return common::err(pb.error());
  const auto mismatch = [] {
    return common::err(std::string("P/PB must have matching volume shapes with at least two levels"));
  };
  if (p->shape().size() != 3 || p->shape() != pb->shape() || p->shape()[0] < 2) return mismatch();
  const uint64_t levels = p->shape()[0];
  // An overflowing product comes back empty and is refused; 6 cells on 3 levels need 18 values.
  const auto expected = common::checked_mul(cells, levels);
  // Both parts are read over the whole volume, so PB must be as complete as P.
  if (!expected || p->value_count() != *expected || pb->value_count() != *expected) return mismatch();
  return PressureVolume(*p, *pb, levels);
}

}  // namespace velmora
