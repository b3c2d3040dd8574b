/*
 * Carries each field through a deque from reading to filing, so that decoding may overlap while
 * filing keeps its order. add() appends an entry and decodes it, submits it or leaves it Held;
 * end_message() keeps the bytes still needed, and settle() completes and files from the front.
 * Once failure_ is set, later fields are neither queued nor filed.
 */
#include "apps/brastel/decode_window.h"

#include <utility>

#include "grib/grib1.h"
#include "grib/grib2.h"

namespace brastel {

template <typename Field>
void DecodeWindow<Field>::add(const Field& field, const FieldMatch& match, std::optional<std::string> refusal,
                              uint64_t message) {
  if (failure_) return;
  entries_.emplace_back();
  Entry& e = entries_.back();
  e.field = field;
  e.match = match;
  e.refusal = std::move(refusal);
  e.message = message;
  // A refused entry stays in the default state Decoded, so settle() files it in its turn without
  // waiting.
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

template <typename Field>
void DecodeWindow<Field>::end_message(uint64_t message) {
  if (failure_) return;
  bool needed = false;
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->message == message; ++it) {
    needed = needed || it->state != Entry::State::Decoded;
  }
  // An entry of this message was seen, so back() is one of them. Entries leave front first, so
  // bytes held by the last field outlast the message's earlier fields.
  if (needed) entries_.back().bytes = decoder_.message_bytes().keep();
  settle(false);
}

template <typename Field>
void DecodeWindow<Field>::decode_here(Entry& e) {
  auto scratch = decoder_.take_scratch();
  if (auto thrown = common::work_item_exception([&] { decode_field(e.field, *scratch, e.decoded); })) {
    e.decoded.fault = std::move(*thrown);
  }
  decoder_.put_back_scratch(std::move(scratch));
  e.state = Entry::State::Decoded;
}

template <typename Field>
void DecodeWindow<Field>::submit_held() {
  common::WorkerPool& pool = decoder_.pool();
  for (Entry& e : entries_) {
    if (e.state != Entry::State::Held) continue;
    // Growing a deque at the back and popping its front leave references to other entries valid,
    // so the worker can use this pointer until the entry is popped, which happens only after its
    // task was waited for.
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

template <typename Field>
void DecodeWindow<Field>::complete(Entry& e) {
  if (e.state == Entry::State::Held) {
    --held_;
    decode_here(e);
  } else if (e.state == Entry::State::Submitted) {
    auto done = e.task.wait();
    if (!done.ok()) e.decoded.fault = std::move(done).error().text;
    e.state = Entry::State::Decoded;
  }
}

template <typename Field>
void DecodeWindow<Field>::settle(bool all) {
  const size_t max_entries = decoder_.workers() + 2;
  while (!entries_.empty() && !failure_) {
    Entry& front = entries_.front();
    // With 4 workers the limit is 6 entries, so a seventh makes this wait for the front one. The
    // byte limit needs a second entry, so one large field alone forces no wait.
    const bool over = all || entries_.size() > max_entries ||
                      (decoder_.message_bytes().kept_bytes() > decoder_.settings().window_bytes && entries_.size() > 1);
    if (!over) {
      // A held front field waits for a second one to start the pool; when the window is over or
      // draining, complete() decodes it here instead.
      if (front.state == Entry::State::Held) break;
      if (front.state == Entry::State::Submitted && !front.task.ready()) break;
    }
    complete(front);
    common::Result<void, std::string> filed = file_(front);
    if (!filed.ok()) failure_ = std::move(filed).error();
    // Its message's bytes, if it kept them, go back with it.
    entries_.pop_front();
  }
  if (failure_) discard();
}

template <typename Field>
void DecodeWindow<Field>::discard() {
  for (Entry& e : entries_) {
    if (e.task.valid()) (void)e.task.wait();
  }
  // Front first, as filing lets them go.
  while (!entries_.empty()) entries_.pop_front();
  held_ = 0;
}

template class DecodeWindow<grib::Grib1MessageView>;
template class DecodeWindow<grib::Grib2FieldView>;

}  // namespace brastel
