#include "apps/brastel/record_map.h"

#include <cmath>

namespace brastel {

bool record_key_less(std::string_view a_field, float a_xlvl, std::string_view b_field, float b_xlvl) {
  // string_view compares bytes as unsigned char, so a name that is a prefix of another orders first.
  const int c = a_field.compare(b_field);
  if (c != 0) return c < 0;
  return a_xlvl < b_xlvl;  // false when either side is NaN: the levels count as equal
}

bool record_key_equal(std::string_view a_field, float a_xlvl, std::string_view b_field, float b_xlvl) {
  return a_field == b_field && !(a_xlvl < b_xlvl) && !(b_xlvl < a_xlvl);
}

std::optional<IntermediateRecord> RecordMap::insert(std::string field, float xlvl, IntermediateRecord record) {
  for (auto& entry : entries_) {
    if (record_key_equal(entry.first.field, entry.first.xlvl, field, xlvl)) {
      std::optional<IntermediateRecord> old(std::move(entry.second));
      entry.second = std::move(record);
      return old;
    }
  }
  // Before the first entry that does not order before the new key; for comparable keys this keeps the list
  // sorted.
  auto pos = entries_.begin();
  while (pos != entries_.end() && record_key_less(pos->first.field, pos->first.xlvl, field, xlvl)) ++pos;
  entries_.emplace(pos, RecordKey{std::move(field), xlvl}, std::move(record));
  return std::nullopt;
}

IntermediateRecord* RecordMap::find(std::string_view field, float xlvl) {
  for (auto& entry : entries_) {
    if (record_key_equal(entry.first.field, entry.first.xlvl, field, xlvl)) return &entry.second;
  }
  return nullptr;
}

const IntermediateRecord* RecordMap::find(std::string_view field, float xlvl) const {
  for (const auto& entry : entries_) {
    if (record_key_equal(entry.first.field, entry.first.xlvl, field, xlvl)) return &entry.second;
  }
  return nullptr;
}

}  // namespace brastel
