// A globe body compressed as a stream, a part at a time, while the rest of it is still being made: one
// deflate stream of the run-time zlib with the parameters compress2 uses at level 9, so the stream is
// compress2's output byte for byte however the body is cut into parts. A library without the stream
// functions is given the whole body at the end through compress2, as zlib_compress does, and every failure
// reads as zlib_compress's would.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/velmora/grid.h"
#include "apps/velmora/packer.h"
#include "common/result.h"
#include "common/worker_pool.h"

namespace velmora {

class BodyStream {
 public:
  // Loads the library named and looks up its functions; a failure is kept until finish().
  explicit BodyStream(std::string library);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Whether the bytes are compressed as they come (the library has the stream functions).
  bool streaming() const { return deflate_ != nullptr; }

  // The next bytes of the body. Nothing happens once a failure is kept.
  void feed(std::span<const uint8_t> bytes);

  // The zlib stream of every byte fed, or the first failure. Called once.
  common::Result<std::vector<uint8_t>, std::string> finish();

 private:
  struct Deflate;

  // Keeps the failure "zlib compression failed ({status}); ..." and ends the stream.
  void fail(std::string text);
  // Room for more output; false when none could be had (the failure is kept).
  bool grow_output();
  // Runs deflate with `flush` until it has taken every input byte given (or, finishing, ended the stream).
  void run(int flush);

  std::string library_;
  std::unique_ptr<Deflate> deflate_;  // null: compress2 at the end, over held_
  std::vector<uint8_t> held_;
  std::optional<std::string> error_;
};

// A frame's body packed and fed to a BodyStream as its parts become ready: whole fields, or a field a band
// of rows at a time, handed over while the caller goes on (the column walk) and packed and fed on a worker
// of the pool one after another in the order given; what was not handed over is packed and fed on the
// calling thread by finish(). No more than one field's packed bytes are held at a time beside the stream's
// output. Destroying it before finish() stops the work on the pool at its next slice and waits for it.
class StreamedBody {
 public:
  StreamedBody(const TapeGrid& grid, std::string library, common::WorkerPool& pool = common::WorkerPool::shared());
  ~StreamedBody();
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // The next fields of the body, whole; their values must stay unchanged until finish() or destruction.
  void start(const std::vector<VizarField>& fields);

  // Body rows [0, end) of the field under way, or of the next one, are final (rows counted south to north,
  // as the body runs; `field` the field's values in tape order). The rows not handed over before are
  // copied, so `field` may go away as soon as this returns.
  void add_rows(const FieldSpec& kind, const double* field, uint64_t end);

  // Waits for what was handed over, packs and feeds the rest of `fields` (every field of the body, in
  // order: those handed over whole are passed over, one under way is continued) and ends the stream: the
  // zlib stream of the whole body, or its failure.
  common::Result<std::vector<uint8_t>, std::string> finish(const std::vector<VizarField>& fields);

  // The layout records of every field packed, in body order; read after finish().
  const std::vector<FieldLayout>& layouts() const { return packer_.layouts(); }

 private:
  // Body rows [first, end) of a field, from `values`: the tape rows that make them (BodyPacker::pack_rows),
  // borrowed, or pointing into `copy`.
  struct Part {
    FieldSpec kind;
    const double* values = nullptr;
    uint64_t first = 0;
    uint64_t end = 0;
    std::vector<double> copy;
  };

  void hand_over(Part part);
  // Runs on the pool until no part is waiting.
  void drain();
  // Packs and feeds the part's rows not yet fed, looking at stop_ between slices.
  void advance(const Part& part);

  common::WorkerPool& pool_;
  uint64_t rows_;
  BodyPacker packer_;
  BodyStream stream_;
  std::vector<uint8_t> piece_;
  uint64_t handed_rows_ = 0;  // of the field under way, handed over by add_rows; the calling thread's alone
  bool open_ = false;       // a field is under way
  uint64_t rows_done_ = 0;  // of the field under way
  size_t fields_done_ = 0;
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::deque<Part> waiting_;  // guarded by mutex_
  bool draining_ = false;     // guarded by mutex_: a drain is queued or running on the pool
  std::vector<common::WorkerPool::Task<common::WorkItemFault>> drains_;  // the calling thread's alone
};

}  // namespace velmora
