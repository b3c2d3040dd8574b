// The decoding of the selected fields of a run, spread over the worker pool. Fields are read, matched and
// filed in file order on the calling thread; only their decoding (unpacking into values and the slab made
// from them) runs ahead on the workers, in a window of fields whose message bytes are kept until decoded.
// The window is consumed front first, so everything filed, and the first failure, come in the order of a
// run that decodes each field as it reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/brastel/field_match.h"
#include "apps/brastel/input_file.h"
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

// The field's values unpacked and made into its slab.
void decode_field(const grib::Grib2FieldView& field, DecodeScratch& scratch, DecodedField& out);
void decode_field(const grib::Grib1MessageView& message, DecodeScratch& scratch, DecodedField& out);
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

// The selected fields of one input between reading and filing. `Field` is a GRIB2 field view or a GRIB1
// message view; both view the bytes of their message.
template <typename Field>
class DecodeWindow {
 public:
  struct Entry {
    Field field;
    FieldMatch match;
    // A refusal known before decoding (a GRIB1 message without a grid): the field is not decoded.
    std::optional<std::string> refusal;
    DecodedField decoded;

   private:
    friend class DecodeWindow;
    enum class State { Decoded, Held, Submitted } state = State::Decoded;
    common::WorkerPool::Task<DecodeFault> task;
    uint64_t message = 0;  // the number of the message it came from, within the window's input
    KeptMessage bytes;     // the message's bytes, held by its last field
  };

  explicit DecodeWindow(FieldDecoder& decoder) : decoder_(decoder) {}
  ~DecodeWindow() { discard(); }
  DecodeWindow(const DecodeWindow&) = delete;
  DecodeWindow& operator=(const DecodeWindow&) = delete;

  // The first failure a filed field gave; every field after it is dropped unfiled.
  const std::optional<std::string>& failure() const { return failure_; }

  // A field of the message being read (of number `message`, counted by the caller). It is decoded here if
  // it is small or no pool is to be used, else handed to the pool, or held until a second one arrives.
  void add(Field field, const FieldMatch& match, std::optional<std::string> refusal, uint64_t message) {
    if (failure_) return;
    entries_.emplace_back();
    Entry& e = entries_.back();
    e.field = std::move(field);
    e.match = match;
    e.refusal = std::move(refusal);
    e.message = message;
    if (e.refusal) return;
    if (!decoder_.parallel() || field_points(e.field) <= decoder_.settings().inline_points) {
      decode_here(e);
      return;
    }
    e.state = Entry::State::Held;
    ++held_;
    // The pool is started only once two fields wait for it: a run of one field decodes it on this thread.
    if (decoder_.pool_started() || held_ >= 2) submit_held();
  }

  // After the fields of message `message` were added: keeps its bytes (InputFile::keep) if a field of it
  // is not decoded yet, then files every field that is due, through consume(entry) -> Result<void, std::string>.
  template <typename Consume>
  void end_message(InputFile& input, uint64_t message, Consume&& consume) {
    if (failure_) return;
    bool needed = false;
    for (auto it = entries_.rbegin(); it != entries_.rend() && it->message == message; ++it) {
      needed = needed || it->state != Entry::State::Decoded;
    }
    if (needed) entries_.back().bytes = input.keep();
    settle(consume, false);
  }

  // Files every field left, in order.
  template <typename Consume>
  void drain(Consume&& consume) {
    settle(consume, true);
  }

 private:
  void decode_here(Entry& e) {
    auto scratch = decoder_.take_scratch();
    if (auto thrown = common::work_item_exception([&] { decode_field(e.field, *scratch, e.decoded); })) {
      e.decoded.fault = std::move(*thrown);
    }
    decoder_.put_back_scratch(std::move(scratch));
    e.state = Entry::State::Decoded;
  }

  void submit_held() {
    common::WorkerPool& pool = decoder_.pool();
    for (Entry& e : entries_) {
      if (e.state != Entry::State::Held) continue;
      Entry* entry = &e;
      FieldDecoder* decoder = &decoder_;
      e.task = pool.submit([entry, decoder]() -> common::Result<void, DecodeFault> {
        auto scratch = decoder->take_scratch();
        decode_field(entry->field, *scratch, entry->decoded);
        decoder->put_back_scratch(std::move(scratch));
        return {};
      });
      e.state = Entry::State::Submitted;
      if (decoder_.settings().handed_over) ++*decoder_.settings().handed_over;
    }
    held_ = 0;
  }

  // Until the front field's values are there.
  void complete(Entry& e) {
    if (e.state == Entry::State::Held) {
      --held_;
      decode_here(e);
    } else if (e.state == Entry::State::Submitted) {
      auto done = e.task.wait();
      if (!done.ok()) e.decoded.fault = std::move(done).error().text;
      e.state = Entry::State::Decoded;
    }
  }

  // Files front fields while they are decoded, and also waits for them while the window holds more fields
  // or bytes than it may (or always, at the end).
  template <typename Consume>
  void settle(Consume& consume, bool all) {
    const size_t max_entries = decoder_.workers() + 2;
    while (!entries_.empty() && !failure_) {
      Entry& front = entries_.front();
      const bool over = all || entries_.size() > max_entries ||
                        (decoder_.message_bytes().kept_bytes() > decoder_.settings().window_bytes && entries_.size() > 1);
      if (!over) {
        if (front.state == Entry::State::Held) break;
        if (front.state == Entry::State::Submitted && !front.task.ready()) break;
      }
      complete(front);
      common::Result<void, std::string> filed = consume(front);
      if (!filed.ok()) failure_ = std::move(filed).error();
      release_front();
    }
    if (failure_) discard();
  }

  // Its message's bytes, if it kept them, go back with it.
  void release_front() { entries_.pop_front(); }

  // Waits for every field under way, then drops them all: their bodies use the entries and the bytes.
  void discard() {
    for (Entry& e : entries_) {
      if (e.task.valid()) (void)e.task.wait();
    }
    while (!entries_.empty()) release_front();
    held_ = 0;
  }

  FieldDecoder& decoder_;
  std::deque<Entry> entries_;
  size_t held_ = 0;  // fields waiting for the pool to start
  std::optional<std::string> failure_;
};

}  // namespace brastel
