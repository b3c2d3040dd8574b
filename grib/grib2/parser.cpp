// GRIB2 envelopes and the section walk: the order rules of Sections 1 to 7, Section 1, the bitmap of
// Section 6 and the completion of a field at Section 7. The templates of Sections 3, 4 and 5 are parsed in
// grid_template.cpp, product_template.cpp and data_representation.cpp.
#include "grib/grib2/parser.h"

#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "grib/bitmap.h"
#include "grib/grib2/octets.h"

namespace grib {

namespace detail {

// An offset at or past the end becomes a parse error naming the offset and the length, so a count
// octet can be read before its section's length has been proved.
common::Result<uint8_t, GribError> read_u8(Bytes s, size_t offset) {
  if (offset >= s.size()) {
    return common::err(parse_error(fmt::format("read_u8: offset {} out of range (len={})", offset, s.size())));
  }
  return s[offset];
}

// The month is tested first because it indexes kDays. Century years are leap only when divisible
// by 400: 29 February passes for 2000 and fails for 1900. No limit is put on the year itself.
bool is_valid_date(int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned limit = (month == 2 && leap) ? 29 : kDays[month - 1];
  return day <= limit;
}

// Octets are numbered from 1, so the single length test for 21 covers the highest one read, the
// data type in octet 21. A date or time out of range fails the section instead of leaving a partly
// filled identification; second 60 and hour 24 are refused too.
common::Result<Grib2Identification, GribError> parse_identification_section(Bytes s) {
  if (s.size() < 21) return common::err(parse_error("Section 1 too short"));
  Grib2Identification id;
  id.centre = o16(s, 6);
  id.subcentre = o16(s, 8);
  id.master_table_version = o8(s, 10);
  id.local_table_version = o8(s, 11);
  id.reference_significance = o8(s, 12);
  const uint16_t year = o16(s, 13);
  const uint8_t month = o8(s, 15), day = o8(s, 16), hour = o8(s, 17), minute = o8(s, 18), second = o8(s, 19);
  if (!is_valid_date(year, month, day)) {
    return common::err(parse_error(fmt::format("Invalid date: {}-{}-{}", year, month, day)));
  }
  if (hour > 23 || minute > 59 || second > 59) {
    return common::err(parse_error(fmt::format("Invalid time: {}:{}:{}", hour, minute, second)));
  }
  id.reference_time = Grib2DateTime{year, month, day, hour, minute, second};
  id.production_status = o8(s, 20);
  id.data_type = o8(s, 21);
  return id;
}

namespace {

// The value records which section of the current field was taken last. Idle means no field is
// open: Sections 1 to 4 are accepted only there, and 5, 6 and 7 each demand exactly the state set
// by the section before. Section 7 returns to idle, so another field can follow in the same
// message.
enum class Order { kIdle, kAfter4, kAfter5, kAfter6 };

// The walk's state for one message; nothing carries from one message to the next.
struct MessageState {
  Order order = Order::kIdle;
  // Identification and grid stay set after a field is completed, so a later Section 4 can start
  // another field without repeating Sections 1 and 3.
  std::optional<Grib2Identification> identification;
  std::optional<Grib2GridDefinition> grid;
  // Indicator 0 defines a bitmap that indicator 254 reuses: its flag octets (viewed in place) and the grid
  // it was defined under.
  std::optional<Bytes> remembered_bitmap;
  std::optional<Grib2GridDefinition> remembered_grid;
  // Empty means that every point has a value. Each accepted Section 6 sets or clears it, so the
  // bitmap of an earlier field cannot leak into the next.
  std::optional<Bytes> field_bitmap;  // the flag octets of the field under construction
  Grib2FieldView field;
  size_t first_field = 0;  // where this message's fields start in the caller's vector
};

// Called for Section 7, when the grid, packing and bitmap of the field are all known and can be
// checked against each other. The payload starts after the five header octets and is kept as a
// view. The field is appended only once the counts agree, and a fresh one then takes its place.
common::Result<void, GribError> complete_field(MessageState& st, Bytes section, std::vector<Grib2FieldView>& out) {
  Grib2FieldView& f = st.field;
  f.data = section.subspan(5);
  const uint32_t points = f.grid.number_of_points;
  if (points == 0) return common::err(parse_error("Section 3 declares zero data points"));
  if (!st.field_bitmap) {
    // With no bitmap each grid point needs its own packed value, so the two counts must be equal.
    if (f.packing.number_of_values != points) {
      return common::err(parse_error(fmt::format("Section 5 declares {} values without a bitmap; Section 3 declares {}",
                                                 f.packing.number_of_values, points)));
    }
    f.bitmap.reset();
  } else {
    const Bytes flags = *st.field_bitmap;
    const uint64_t flag_count = uint64_t{flags.size()} * 8;
    // Rounds up to whole octets in 64 bits, so adding 7 cannot wrap. Ten points give 17 / 8 * 8 =
    // 16 bits, which leaves six unused bits and the mask 0x3F for the last octet. An empty bitmap
    // fails the length comparison, as at least 8 bits are needed, so back() is not reached on it.
    const uint64_t padded = (uint64_t{points} + 7) / 8 * 8;
    // The padding lies in the last octet: its bits below the last point must be clear.
    bool padding_clear = flag_count == padded;
    if (padding_clear && padded != points) {
      const unsigned unused = static_cast<unsigned>(padded - points);
      padding_clear = (flags.back() & ((1u << unused) - 1)) == 0;
    }
    if (!padding_clear) {
      return common::err(parse_error(fmt::format(
          "Section 6 bitmap has invalid length/padding ({} bits); Section 3 declares {}", flag_count, points)));
    }
    // Section 5 counts only the values that are packed, so with a bitmap it must match the number
    // of set flags and not the number of grid points.
    const uint64_t present = count_present(flags, points);
    if (present != f.packing.number_of_values) {
      return common::err(parse_error(fmt::format("Section 6 bitmap has {} present cells; Section 5 declares {} values",
                                                 present, f.packing.number_of_values)));
    }
    f.bitmap = Grib2PackedBitmap{flags, points, present};
  }
  out.push_back(std::move(f));
  st.field = Grib2FieldView{};
  return {};
}

// Checks one section against the order state before parsing it, and moves the state on only after
// the parse succeeds. Any error returns at once and ends the walk of the message. Fields go to the
// shared output vector, where first_field separates this message's fields from those of earlier
// ones.
common::Result<void, GribError> take_section(MessageState& st, unsigned number, Bytes s,
                                             std::vector<Grib2FieldView>& out) {
  const bool has_fields = out.size() > st.first_field;
  switch (number) {
    case 1: {
      if (st.order != Order::kIdle || st.identification || st.grid || has_fields) {
        return common::err(parse_error("Section 1 is duplicated or out of order"));
      }
      ASSIGN_OR_RETURN(st.identification, parse_identification_section(s));
      return {};
    }
    case 2:
      if (st.order != Order::kIdle || !st.identification) return common::err(parse_error("Section 2 is out of order"));
      return {};
    case 3: {
      if (st.order != Order::kIdle || !st.identification) {
        return common::err(parse_error("Section 3 is missing Section 1 or interrupts a field"));
      }
      ASSIGN_OR_RETURN(st.grid, parse_grid_definition_section(s));
      return {};
    }
    case 4: {
      // A grid must have been seen, but not necessarily since the last field: Sections 4 to 7 may
      // repeat under one Section 3. Identification and grid are therefore copied into the field,
      // not moved, so they remain for the next one.
      if (st.order != Order::kIdle || !st.identification || !st.grid) {
        return common::err(parse_error("Section 4 is missing a grid or interrupts a field"));
      }
      ASSIGN_OR_RETURN(Grib2ProductDefinition product, parse_product_definition(s));
      Grib2FieldView& f = st.field;
      static_cast<Grib2Identification&>(f) = *st.identification;
      f.product = std::move(product);
      f.grid = *st.grid;
      st.order = Order::kAfter4;
      return {};
    }
    case 5: {
      if (st.order != Order::kAfter4) return common::err(parse_error("Section 5 must immediately follow Section 4"));
      ASSIGN_OR_RETURN(st.field.packing, parse_data_representation_section(s));
      st.order = Order::kAfter5;
      return {};
    }
    case 6: {
      if (st.order != Order::kAfter5) return common::err(parse_error("Section 6 must immediately follow Section 5"));
      if (s.size() < 6) return common::err(parse_error("Section 6 too short"));
      const uint8_t indicator = o8(s, 6);
      if (indicator == 0) {
        // The flags begin after the indicator in octet 6. Their length is not tested until Section
        // 7, where the number of points is compared. The grid is stored with them, so both
        // remembered members are set together and cleared together.
        st.remembered_bitmap = s.subspan(6);
        st.remembered_grid = st.grid;
        st.field_bitmap = st.remembered_bitmap;
      } else if (indicator == 254) {
        if (!st.remembered_bitmap) {
          return common::err(parse_error("Section 6 requests bitmap 254 without a previous bitmap"));
        }
        // Flags are matched to points by position, so reuse is allowed only if the current grid
        // equals the one the bitmap was defined under. A Section 3 that was repeated with an equal
        // grid passes.
        if (!st.remembered_grid->same_grid(*st.grid)) {
          return common::err(parse_error("Section 6 bitmap 254 crosses an incompatible Section 3 grid"));
        }
        st.field_bitmap = st.remembered_bitmap;
      } else if (indicator == 255) {
        // No bitmap applies to this field, and the remembered one is dropped too: a later
        // indicator 254 fails until another indicator 0 defines a bitmap.
        st.remembered_bitmap.reset();
        st.remembered_grid.reset();
        st.field_bitmap.reset();
      } else {
        return common::err(parse_error(fmt::format("unsupported Section 6 bitmap indicator {}", indicator)));
      }
      st.order = Order::kAfter6;
      return {};
    }
    // Only Section 7 arrives here, because the caller has already refused numbers outside 1 to 7.
    default: {
      if (st.order != Order::kAfter6) return common::err(parse_error("Section 7 must immediately follow Section 6"));
      RETURN_IF_ERROR(complete_field(st, s, out));
      st.order = Order::kIdle;
      return {};
    }
  }
}

// An input is read in the edition of its first message. A GRIB1 message later in a GRIB2 input carries its
// own length in octets 5-7, so the GRIB2 length tests would fail on octets of its product definition: the
// refusal says what stands there instead. An envelope that passes them is refused by its edition octet.
GribError grib1_message_in_grib2_input(uint64_t p) {
  return parse_error(fmt::format(
      "GRIB edition 1 message at byte {} of an input read as GRIB2 (the edition of its first message); an input "
      "holds messages of one edition",
      p));
}

constexpr uint8_t kGrib1Edition = 1;

}  // namespace

// Needs p no greater than total, or the unsigned subtraction would wrap. The minimum of 20 octets
// is the 16 of the indicator section plus the four of the end marker. Passing guarantees that the
// message parser can read its fixed header and its last four octets without further length tests.
common::Result<uint64_t, GribError> grib2_envelope_end(Bytes head, uint64_t p, uint64_t total) {
  if (total - p < 20 || head.size() < 16) {
    return common::err(parse_error(fmt::format("truncated GRIB2 envelope at byte {}", p)));
  }
  if (std::memcmp(head.data(), "GRIB", 4) != 0) {
    return common::err(parse_error(fmt::format("non-GRIB bytes at envelope boundary {}", p)));
  }
  // Octet 8 holds the edition in both GRIB1 and GRIB2, so it can be read before the meaning of the
  // length octets is settled.
  const bool grib1 = head[7] == kGrib1Edition;
  const uint64_t length = common::load_be64(head.data() + 8);
  if (length < 20) {
    if (grib1) return common::err(grib1_message_in_grib2_input(p));
    return common::err(parse_error(fmt::format("GRIB2 envelope length {} is below the 20-byte minimum", length)));
  }
  // The length is a 64-bit number from the input, so p + length could wrap round to a small offset
  // and pass the comparison with total; the checked sum rules that out.
  const auto end = common::checked_add(p, length);
  if (!end || *end > total) {
    if (grib1) return common::err(grib1_message_in_grib2_input(p));
    if (!end) return common::err(parse_error("GRIB2 envelope length overflows file offset"));
    return common::err(parse_error(fmt::format("GRIB2 envelope ending at {} exceeds file length {}", *end, total)));
  }
  return *end;
}

// Relies on a message of at least 20 octets, as grib2_envelope_end ensures. The end marker is
// tested before the sections, so a wrong declared length is reported as such and not as a damaged
// section. p serves only the error texts.
common::Result<void, GribError> parse_grib2_message(Bytes message, uint64_t p, std::vector<Grib2FieldView>& fields) {
  const uint64_t size = message.size();
  if (std::memcmp(message.data() + size - 4, "7777", 4) != 0) {
    if (message[7] == kGrib1Edition) return common::err(grib1_message_in_grib2_input(p));
    return common::err(parse_error(fmt::format("GRIB2 envelope at {} lacks 7777 at its declared end", p)));
  }
  if (message[7] != 2) return common::err(parse_error(fmt::format("Unsupported GRIB edition: {}", message[7])));
  const uint8_t discipline = message[6];

  MessageState st;
  st.first_field = fields.size();
  // o runs over the message; offsets in the texts count from the start of the file.
  uint64_t o = 16;
  while (o < size) {
    if (o + 4 <= size && std::memcmp(message.data() + o, "7777", 4) == 0) break;
    if (o + 5 > size) return common::err(parse_error("Truncated section header"));
    const uint64_t len = common::load_be32(message.data() + o);
    const unsigned number = message[o + 4];
    // A length below five could not hold the header, and zero would keep the loop in place for
    // ever. Comparing with size - o, which is positive here, avoids a sum. With 30 octets left, a
    // section of 31 is refused.
    if (len < 5 || len > size - o) {
      return common::err(parse_error(fmt::format("Invalid section {} length: {} at offset {}", number, len, p + o)));
    }
    if (number < 1 || number > 7) {
      return common::err(parse_error(fmt::format("unsupported or misplaced Section {}", number)));
    }
    RETURN_IF_ERROR(take_section(st, number, message.subspan(o, len), fields));
    o += len;
  }
  // The walk must stop exactly at the last four octets. If a section swallowed the marker, o
  // equals size and the first test fails before memcmp could read past the end; a marker found
  // earlier leaves o too small.
  if (o != size - 4 || std::memcmp(message.data() + o, "7777", 4) != 0) {
    return common::err(parse_error("Section 8 marker is not at the parsed envelope boundary"));
  }
  // Idle alone is not enough, since a message with only Sections 1 and 3 is idle too; at least one
  // field must have been appended.
  if (!st.identification || st.order != Order::kIdle || fields.size() == st.first_field) {
    return common::err(parse_error("GRIB2 envelope is missing required Sections 1/3/4/5/6/7"));
  }
  // The discipline stands in the indicator section, outside the sections that build a field, so it
  // is stamped on this message's fields once the walk has succeeded.
  for (size_t k = st.first_field; k < fields.size(); ++k) fields[k].discipline = discipline;
  return {};
}

}  // namespace detail

using namespace detail;

// Returns false at the end of the input and true after one message. Position moves only when the
// whole message has parsed, so a failed call leaves it at the message's start. The next message
// must begin exactly where this one ends, as no search for "GRIB" is made. The appended fields
// view the bytes returned by the source.
common::Result<bool, GribError> next_grib2_message(ByteSource& source, uint64_t& position,
                                                   std::vector<Grib2FieldView>& fields) {
  const uint64_t size = source.size();
  const uint64_t p = position;
  if (p >= size) return false;
  // The first 16 octets carry the length; fewer than 20 left fail the envelope test on their own.
  Bytes head;
  if (size - p >= 20) {
    ASSIGN_OR_RETURN(head, source.read(p, 16));
  }
  ASSIGN_OR_RETURN(const uint64_t end, grib2_envelope_end(head, p, size));
  ASSIGN_OR_RETURN(const Bytes message, source.read(p, end - p));
  RETURN_IF_ERROR(parse_grib2_message(message, p, fields));
  position = end;
  return true;
}

// Reads messages until the input is used up; an error in any of them fails the whole call. Empty
// input gives an empty vector.
common::Result<std::vector<Grib2Field>, GribError> parse_grib2_fields(std::span<const uint8_t> bytes) {
  std::vector<Grib2FieldView> views;
  WholeBytes input(bytes);
  uint64_t position = 0;
  for (;;) {
    ASSIGN_OR_RETURN(const bool more, next_grib2_message(input, position, views));
    if (!more) break;
  }
  // The records own their bytes: a copy of each payload and the bitmap as one flag per point.
  std::vector<Grib2Field> result;
  result.reserve(views.size());
  for (Grib2FieldView& v : views) {
    Grib2Field f;
    // Moves just the header base that both record types share. The view's payload and bitmap are
    // separate members, so they can still be read below.
    static_cast<Grib2FieldHeader&>(f) = std::move(static_cast<Grib2FieldHeader&>(v));
    f.data.assign(v.data.begin(), v.data.end());
    if (v.bitmap) {
      std::vector<bool> flags(v.bitmap->bits);
      for (uint64_t i = 0; i < v.bitmap->bits; ++i) flags[i] = v.bitmap->test(i);
      f.bitmap = std::move(flags);
    }
    result.push_back(std::move(f));
  }
  return result;
}

}  // namespace grib
