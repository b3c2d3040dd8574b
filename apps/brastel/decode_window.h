// The selected fields of one input between reading and filing. Fields are read, matched and filed in file
// order on the calling thread; only their decoding (unpacking into values and the slab made from them)
// runs ahead on the workers, in a window of fields whose message bytes are kept until decoded. The window
// is consumed front first, so everything filed, and the first failure, come in the order of a run that
// decodes each field as it reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "apps/brastel/field_decoding.h"
#include "apps/brastel/field_match.h"
#include "apps/brastel/message_bytes.h"
#include "common/result.h"
#include "common/worker_pool.h"

namespace brastel {

// `Field` is a GRIB2 field view or a GRIB1 message view; both view the bytes of their message. Defined in
// decode_window.cpp for those two.
template <typename Field>
class DecodeWindow {
 public:
  struct Entry {
    Field field;
    FieldMatch match;
    // A refusal known before decoding (Edition::select: a message without a grid, a grid kind the
    // intermediate format cannot carry, more points than the decoder unpacks): the field is not decoded.
    std::optional<std::string> refusal;
    DecodedField decoded;

   private:
    friend class DecodeWindow;
    enum class State { Decoded, Held, Submitted } state = State::Decoded;
    common::WorkerPool::Task<DecodeFault> task;
    uint64_t message = 0;  // the number of the message it came from, within the window's input
    KeptMessage bytes;     // the message's bytes, held by its last field
  };
  // Files one field, decoded (or refused), in file order; a failure stops the window.
  using FileEntry = std::function<common::Result<void, std::string>(Entry&)>;

  // Files through `file`; the message bytes kept are those of the decoder's MessageBytes, into which the
  // input is read.
  DecodeWindow(FieldDecoder& decoder, FileEntry file) : decoder_(decoder), file_(std::move(file)) {}
  ~DecodeWindow() { discard(); }
  DecodeWindow(const DecodeWindow&) = delete;
  DecodeWindow& operator=(const DecodeWindow&) = delete;

  // The first failure a filed field gave; every field after it is dropped unfiled.
  const std::optional<std::string>& failure() const { return failure_; }

  // A field of the message being read (of number `message`, counted by the caller). It is decoded here if
  // it is small or no pool is to be used, else handed to the pool, or held until a second one arrives.
  void add(const Field& field, const FieldMatch& match, std::optional<std::string> refusal, uint64_t message);

  // After the fields of message `message` were added: keeps its bytes (MessageBytes::keep) if a field of
  // it is not decoded yet, then files every field that is due.
  void end_message(uint64_t message);

  // Files every field left, in order.
  void drain() { settle(true); }

 private:
  void decode_here(Entry& e);
  void submit_held();
  // Until the front field's values are there.
  void complete(Entry& e);
  // Files front fields while they are decoded, and also waits for them while the window holds more fields
  // or bytes than it may (or always, at the end).
  void settle(bool all);
  // Waits for every field under way, then drops them all: their bodies use the entries and the bytes.
  void discard();

  FieldDecoder& decoder_;
  FileEntry file_;
  std::deque<Entry> entries_;
  size_t held_ = 0;  // fields waiting for the pool to start
  std::optional<std::string> failure_;
};

}  // namespace brastel
