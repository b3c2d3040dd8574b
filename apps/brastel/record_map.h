// The decoded records of one conversion, keyed by metgrid name and vertical level (XLVL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/huge_pages.h"

namespace brastel {

// The regular latitude/longitude description of one record, as the intermediate file's header carries it.
struct LatLonGrid {
  uint64_t nx = 0;  // points along a row (a parallel)
  uint64_t ny = 0;  // rows
  int32_t iproj = 0;  // IPROJ: 0, cylindrical equidistant, the only projection this tool writes
  float startlat = 0.0f;
  float startlon = 0.0f;
  float deltalat = 0.0f;  // negative when the rows run north to south
  float deltalon = 0.0f;
  float earth_radius_km = 0.0f;
};

// The WPS fill value for a masked point: the 32-bit float nearest -1.0e30 (bits 0xF149F2CA).
inline constexpr float kMaskedValue = -1.0e30f;

// Where a product is filed. Ordered by name bytes (a prefix first), then by level ascending; two levels that
// cannot be compared (a NaN on either side) count as equal.
struct RecordKey {
  std::string field;
  float xlvl = 0.0f;
};

// True when `a` orders before `b`.
bool record_key_less(std::string_view a_field, float a_xlvl, std::string_view b_field, float b_xlvl);
inline bool operator<(const RecordKey& a, const RecordKey& b) {
  return record_key_less(a.field, a.xlvl, b.field, b.xlvl);
}
// Neither orders before the other.
bool record_key_equal(std::string_view a_field, float a_xlvl, std::string_view b_field, float b_xlvl);

// The values of one record. A conversion keeps every slab until the file is written, so nearly all the
// memory it touches is fresh slab memory; huge pages make its first touch cheap. A slab sized without values
// (resize, a sized constructor) holds unwritten floats until its builder writes every one.
using Slab = std::vector<float, common::HugePageAllocator<float, true>>;

// One decoded field, ready to be written. Units and description come from the Vtable at write time.
struct IntermediateRecord {
  std::string field;
  Slab slab;  // grid.nx * grid.ny values, row by row
  LatLonGrid grid;
  float xlvl = 0.0f;
};

// The decoded records in key order. A NaN level compares equal to every level of its name, which no strict
// ordering can express, so the entries are kept in a list in key order and looked up by a linear scan rather
// than handed to an ordered tree that would require a strict weak order. A conversion holds a few hundred
// records at most. Entries never move: a pointer from `find` stays valid across later inserts.
class RecordMap {
 public:
  using Entry = std::pair<const RecordKey, IntermediateRecord>;
  using iterator = std::list<Entry>::iterator;
  using const_iterator = std::list<Entry>::const_iterator;

  // Files `record` under (field, xlvl). An entry with an equal key keeps its stored key and takes the new
  // record; the record it held is returned.
  std::optional<IntermediateRecord> insert(std::string field, float xlvl, IntermediateRecord record);

  // The record whose key compares equal to (field, xlvl), or null.
  IntermediateRecord* find(std::string_view field, float xlvl);
  const IntermediateRecord* find(std::string_view field, float xlvl) const;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::list<Entry> entries_;
};

}  // namespace brastel
