// A globe body compressed as a stream, a part at a time, while the rest of it is still being made: one
// deflate stream of the run-time zlib with the parameters compress2 uses at level 9, so the stream is
// compress2's output byte for byte however the body is cut into parts. A library without the stream
// functions is given the whole body at the end through compress2, as zlib_compress does, and every failure
// reads as zlib_compress's would.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// A frame's body packed a field at a time and fed to a BodyStream: the fields given to start() on a worker
// of the pool while the caller goes on (the column walk), the rest on the calling thread in finish(). No
// more than one field's packed bytes are held at a time beside the stream's output. Destroying it before
// finish() stops the work on the pool at its next slice and waits for it.
class StreamedBody {
 public:
  StreamedBody(const TapeGrid& grid, std::string library, common::WorkerPool& pool = common::WorkerPool::shared());
  ~StreamedBody();
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // Hands the leading fields to the pool; their values must stay unchanged until finish() or destruction.
  void start(std::vector<VizarField> leading);

  // Waits for the leading fields, packs and feeds the rest and ends the stream: the zlib stream of the whole
  // body, or its failure.
  common::Result<std::vector<uint8_t>, std::string> finish(const std::vector<VizarField>& rest);

  // The layout records of every field packed, in body order; read after finish().
  const std::vector<FieldLayout>& layouts() const { return packer_.layouts(); }

 private:
  // Packs the fields one by one and feeds them in slices, looking at stop_ between slices.
  void pack_and_feed(const std::vector<VizarField>& fields);

  common::WorkerPool& pool_;
  BodyPacker packer_;
  BodyStream stream_;
  std::vector<uint8_t> piece_;
  std::vector<VizarField> leading_;
  std::atomic<bool> stop_{false};
  common::WorkerPool::Task<common::WorkItemFault> task_;
};

}  // namespace velmora
