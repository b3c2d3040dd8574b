// The decoding of one selected field into its slab (decode_field), and what the decode windows of a run
// share: the settings, the pool, the threads' scratch states and the bytes of the messages read
// (FieldDecoder). The window of fields under way is decode_window.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/brastel/message_bytes.h"
#include "apps/brastel/record_map.h"
#include "common/result.h"
#include "common/worker_pool.h"
#include "grib/grib1.h"
#include "grib/grib2.h"

namespace brastel {

// How a run spreads the decoding of its selected fields. The program runs with the defaults; tests pass a
// pool of their own size, or a threshold of 0 so that even a small field goes to the workers.
struct DecodeSettings {
  // Null: the program's pool, started only when two fields are waiting to be decoded, and none on a single
  // processor. A pool of one worker decodes nothing a single thread would not: every field is decoded by
  // the reading thread as it is read.
  common::WorkerPool* pool = nullptr;
  // A field of at most this many points is decoded by the reading thread: handing it over would cost about
  // as much as decoding it.
  uint64_t inline_points = uint64_t{1} << 14;
  // The message bytes held for fields not yet filed, beyond the one message being read; at least one
  // message is always held.
  uint64_t window_bytes = uint64_t{32} << 20;
  // When set, counts the fields handed to the pool (on the reading thread).
  uint64_t* handed_over = nullptr;
};

// An exception that escaped a decoder, as the text "parallel work item failed: {what}".
using DecodeFault = common::WorkItemFault;

// What decoding made of one field.
struct DecodedField {
  std::optional<std::string> failure;  // the unpacker's error, in its debug form
  std::optional<std::string> fault;    // an exception from the decoder
  uint64_t value_count = 0;
  Slab slab;
  uint64_t masked = 0;  // values that became the fill value
};

// One thread's unpacking state, kept from field to field: its value buffer grows to the largest grid once.
struct DecodeScratch {
  grib::Grib2Unpacker unpacker;
  std::vector<double> values;
};

// The value buffer of a field of `points` points, reserved and hinted for huge pages before it is written.
void prepare_values(std::vector<double>& values, uint64_t points, uint64_t max_points);

// The field's values unpacked and made into its slab, for a GRIB2 field view or a GRIB1 message view
// (defined in field_decoding.cpp for those two).
template <typename Field>
void decode_field(const Field& field, DecodeScratch& scratch, DecodedField& out);
// The points of the field's grid.
uint64_t field_points(const grib::Grib2FieldView& field);
uint64_t field_points(const grib::Grib1MessageView& message);

// What the windows of one run share: the pool (started on first need), the threads' scratch states and the
// bytes of the messages read.
class FieldDecoder {
 public:
  explicit FieldDecoder(const DecodeSettings& settings);

  // Whether any field may be handed to a pool.
  bool parallel() const { return workers_ > 1; }
  size_t workers() const { return workers_; }
  const DecodeSettings& settings() const { return settings_; }
  // The pool, started when first asked for.
  common::WorkerPool& pool();
  bool pool_started() const { return pool_ != nullptr; }

  std::unique_ptr<DecodeScratch> take_scratch();
  void put_back_scratch(std::unique_ptr<DecodeScratch> scratch);

  // Where the run's inputs read their messages into; the window keeps a message's bytes there until its
  // fields are decoded.
  MessageBytes& message_bytes() { return bytes_; }

 private:
  DecodeSettings settings_;
  size_t workers_ = 1;
  common::WorkerPool* pool_ = nullptr;
  std::mutex scratch_mutex_;
  std::vector<std::unique_ptr<DecodeScratch>> scratch_;  // the states not in use
  MessageBytes bytes_;                                    // used on the calling thread only
};

}  // namespace brastel
