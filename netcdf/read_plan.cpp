#include "netcdf/read_plan.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hdf5/hdf5.h"
#include "netcdf/detail/backend.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/netcdf_file.h"

namespace netcdf {

namespace detail {

class PlanSlot {
 public:
  std::shared_ptr<ReadPlan::State> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return plan_;
  }
  void set(std::shared_ptr<ReadPlan::State> plan) {
    std::lock_guard<std::mutex> lock(mu_);
    plan_ = std::move(plan);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ReadPlan::State> plan_;
};

std::shared_ptr<PlanSlot> make_plan_slot() { return std::make_shared<PlanSlot>(); }

}  // namespace detail

using detail::PlanSlot;

struct ReadPlan::State {
  // One variable's stored chunks, listed once for all its reads.
  struct Source {
    std::optional<hdf5::StoredChunks> chunks;
  };
  struct Read {
    std::string name;
    std::shared_ptr<const detail::VariableState> variable;  // what the variable's lookup found
    Selection selection;
    bool maybe = false;
    size_t step = 0;
    std::vector<size_t> chunks;  // into State::chunks
    // The window and chunks worked out for the read when the plan started, handed to it.
    std::shared_ptr<const hdf5::PlannedChunks> planned;
  };
  struct Chunk {
    size_t source = 0;
    const hdf5::ChunkLocation* location = nullptr;  // names the chunk: one location per stored chunk
    uint64_t uses = 0;             // planned reads that decode it
    size_t first_step = SIZE_MAX;  // of the first read that will be made; SIZE_MAX: maybe reads only
    // What each of those reads takes of it, in plan order; false where one of them is not a run of it.
    std::vector<hdf5::ChunksOfRead::Run> runs;
    bool runs_known = true;
    bool streamed = false;  // read as a stream, run after run (StoredChunks::stream)
  };
  using Task = hdf5::WorkerPool::Task<hdf5::Hdf5Error>;

  std::shared_ptr<PlanSlot> slot;
  hdf5::WorkerPool* pool = nullptr;  // null: the file has nothing to plan

  // Set while declaring and at the start, read-only after.
  std::vector<Read> reads;
  size_t step = 0;
  std::vector<Source> sources;
  std::unordered_map<std::string, size_t> source_of;
  std::vector<Chunk> chunks;
  std::vector<size_t> ahead;  // chunks in the order they are decoded ahead: by first step, then plan order
  std::vector<size_t> first_steps;  // the steps that first need some chunk, ascending

  std::mutex mu;  // guards what follows
  bool started = false;
  bool ended = false;
  size_t cursor = 0;      // the next read the plan expects
  size_t submitted = 0;   // of `ahead`, handed to the pool
  std::deque<Task> tasks;
  Tally tally;

  void unpin(const Read& r) {
    for (size_t c : r.chunks) sources[chunks[c].source].chunks->unpin(*chunks[c].location);
  }

  // A chunk that many reads take a run each of is read as a stream where it can be; the others stay
  // decoded whole.
  void choose_streams() {
    for (Chunk& c : chunks) {
      if (c.uses >= 2 && c.runs_known) c.streamed = sources[c.source].chunks->stream(*c.location, c.runs);
      c.runs.clear();
      c.runs.shrink_to_fit();
    }
  }

  // After read `index`: the next run of each chunk it read as a stream is decoded ahead of the read that
  // takes it.
  void produce_after_locked(size_t index) {
    auto batch = std::make_shared<std::vector<size_t>>();
    for (size_t c : reads[index].chunks) {
      if (chunks[c].streamed) batch->push_back(c);
    }
    submit_locked(std::move(batch), Ahead::kNextRun);
  }

  // Hands the pool, while step `step` is read, the chunks of the next step after it that needs chunks no
  // earlier step needs (and of any step before that): a chunk of several steps (a block of levels) is then
  // decoded while the steps before it are read, not in the last step before its first read only.
  void submit_ahead_of_locked(size_t step) {
    auto next = std::upper_bound(first_steps.begin(), first_steps.end(), step);
    submit_through_locked(next == first_steps.end() ? SIZE_MAX : *next);
  }

  // Hands the pool the chunks first needed up to step `last`, in plan order.
  void submit_through_locked(size_t last) {
    auto batch = std::make_shared<std::vector<size_t>>();
    for (; submitted < ahead.size() && chunks[ahead[submitted]].first_step <= last; ++submitted) {
      batch->push_back(ahead[submitted]);
    }
    submit_locked(std::move(batch), Ahead::kChunk);
  }

  // What the pool does ahead for a chunk: decode it (or check a streamed one), or produce a streamed
  // chunk's next run.
  enum class Ahead { kChunk, kNextRun };

  void submit_locked(std::shared_ptr<std::vector<size_t>> batch, Ahead what) {
    if (batch->empty()) return;
    while (!tasks.empty() && tasks.front().ready()) {
      (void)tasks.front().wait();
      tasks.pop_front();
    }
    const size_t n = batch->size();
    tasks.push_back(pool->submit_for(n, [this, what, batch = std::move(batch)](size_t i) -> hdf5::Result<void> {
      const Chunk& c = chunks[(*batch)[i]];
      if (what == Ahead::kChunk) {
        sources[c.source].chunks->decode_ahead(*c.location);
      } else {
        sources[c.source].chunks->produce_ahead(*c.location);
      }
      return {};
    }));
  }

  void list_chunks() {
    for (Read& r : reads) {
      auto [it, fresh] = source_of.try_emplace(r.name, sources.size());
      if (fresh) {
        sources.emplace_back();
        // A variable that cannot be opened or listed is left to its reads, which report it.
        if (const hdf5::Dataset* d = r.variable ? r.variable->backend->planned_dataset(*r.variable) : nullptr) {
          if (auto stored = hdf5::StoredChunks::of(*d); stored.ok() && stored->size() > 0) {
            sources.back().chunks = std::move(stored).value();
          }
        }
      }
      const size_t source = it->second;
      const auto& stored = sources[source].chunks;
      if (!stored) continue;
      auto touched = stored->read_by(r.selection);
      if (!touched.ok()) continue;
      r.planned = std::move(touched->planned);
      for (size_t k = 0; k < touched->decoded.size(); ++k) {
        const hdf5::ChunkLocation* loc = touched->decoded[k];
        size_t index = chunks.size();
        if (auto found = chunk_of.find(loc); found != chunk_of.end()) {
          index = found->second;
        } else {
          chunk_of.emplace(loc, index);
          chunks.push_back(Chunk{source, loc, 0, SIZE_MAX, {}, true, false});
        }
        Chunk& c = chunks[index];
        ++c.uses;
        if (k < touched->runs.size() && touched->runs[k]) {
          c.runs.push_back(*touched->runs[k]);
        } else {
          c.runs_known = false;
        }
        if (!r.maybe) c.first_step = std::min(c.first_step, r.step);
        r.chunks.push_back(index);
      }
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (chunks[i].first_step != SIZE_MAX) ahead.push_back(i);
    }
    std::stable_sort(ahead.begin(), ahead.end(),
                     [&](size_t a, size_t b) { return chunks[a].first_step < chunks[b].first_step; });
    for (size_t c : ahead) {
      if (first_steps.empty() || first_steps.back() != chunks[c].first_step) first_steps.push_back(chunks[c].first_step);
    }
  }

  // Two names of one dataset share its listing, so a chunk has one location whichever name reads it.
  std::unordered_map<const hdf5::ChunkLocation*, size_t> chunk_of;
};

ReadPlan::ReadPlan(const NetcdfFile& file) : state_(std::make_shared<State>()) {
  state_->slot = detail::FileAccess::plan_slot(file);
  if (state_->slot) state_->pool = detail::FileAccess::backend(file)->plan_pool();
}

ReadPlan::~ReadPlan() { end(); }

void ReadPlan::end() {
  State& s = *state_;
  if (!s.started) return;
  if (s.slot && s.slot->get() == state_) s.slot->set(nullptr);
  std::deque<State::Task> tasks;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.ended) return;
    s.ended = true;
    // Decodes not yet begun find their chunks no longer pinned and are skipped.
    for (size_t i = s.cursor; i < s.reads.size(); ++i) s.unpin(s.reads[i]);
    s.tally.passed_over += s.reads.size() - s.cursor;
    s.cursor = s.reads.size();
    tasks.swap(s.tasks);
  }
  tasks.clear();
}

bool ReadPlan::needed() const { return state_->pool != nullptr; }

void ReadPlan::read(const NetcdfVariable& variable, const Selection& selection) {
  if (!state_->pool || state_->started) return;
  state_->reads.push_back(State::Read{variable.name(), detail::FileAccess::state(variable), selection, false, state_->step, {}, nullptr});
}

void ReadPlan::maybe_read(const NetcdfVariable& variable, const Selection& selection) {
  if (!state_->pool || state_->started) return;
  state_->reads.push_back(State::Read{variable.name(), detail::FileAccess::state(variable), selection, true, state_->step, {}, nullptr});
}

void ReadPlan::end_step() {
  if (!state_->pool || state_->started) return;
  ++state_->step;
}

void ReadPlan::start() {
  State& s = *state_;
  if (!s.pool || s.started) return;
  s.list_chunks();
  s.choose_streams();
  for (const State::Chunk& c : s.chunks) s.sources[c.source].chunks->pin(*c.location, c.uses);
  std::lock_guard<std::mutex> lock(s.mu);
  s.started = true;
  s.tally.declared = s.reads.size();
  s.submit_ahead_of_locked(0);
  s.slot->set(state_);
}

namespace detail {

PlanTally plan_tally(const ReadPlan& plan) {
  const auto& state_ = plan.state_;
  std::lock_guard<std::mutex> lock(state_->mu);
  PlanTally t = state_->tally;
  t.declared = state_->reads.size();
  return t;
}

const hdf5::PlannedChunks* FollowedRead::chunks() const {
  if (!plan_) return nullptr;
  return plan_->reads[index_].planned.get();
}

// What the plan worked out for one of its reads, as the tests look at it.
struct PlannedChunksOf {
  static const ReadPlan::State::Read* read(const ReadPlan& plan, size_t i) {
    const ReadPlan::State& s = *plan.state_;
    return s.started && i < s.reads.size() ? &s.reads[i] : nullptr;
  }
};

const hdf5::PlannedChunks* planned_chunks(const ReadPlan& plan, size_t read) {
  const auto* r = PlannedChunksOf::read(plan, read);
  return r ? r->planned.get() : nullptr;
}

size_t planned_decodes(const ReadPlan& plan, size_t read) {
  const auto* r = PlannedChunksOf::read(plan, read);
  return r ? r->chunks.size() : 0;
}

FollowedRead::~FollowedRead() {
  if (!plan_) return;
  {
    std::lock_guard<std::mutex> lock(plan_->mu);
    if (!plan_->ended) plan_->produce_after_locked(index_);
  }
  plan_->unpin(plan_->reads[index_]);
}

FollowedRead follow_plan(const std::shared_ptr<PlanSlot>& slot, std::string_view name, const Selection& selection) {
  if (!slot) return {};
  std::shared_ptr<ReadPlan::State> plan = slot->get();
  if (!plan) return {};
  ReadPlan::State& s = *plan;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.ended) return {};
  size_t j = s.cursor;
  for (;; ++j) {
    if (j == s.reads.size()) return {};
    const ReadPlan::State::Read& r = s.reads[j];
    if (r.name == name && r.selection == selection) break;
    if (!r.maybe) return {};
  }
  for (size_t i = s.cursor; i < j; ++i) s.unpin(s.reads[i]);
  s.tally.passed_over += j - s.cursor;
  ++s.tally.followed;
  s.cursor = j + 1;
  s.submit_ahead_of_locked(s.reads[j].step);
  return FollowedRead(std::move(plan), j);
}

}  // namespace detail

}  // namespace netcdf
