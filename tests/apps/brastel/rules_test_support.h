// Shared helpers of the map-source rule tests: records built in the test, map sources with chosen flags and
// the float32 reference arithmetic run in Python.
#pragma once

#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/brastel/conversion_state.h"
#include "apps/brastel/map_source.h"
#include "apps/brastel/record_map.h"
#include "apps/brastel/rules.h"

namespace brastel::rules_testing {

// Builds conversion states by hand, applies a map source's rules to them and compares the
// resulting slabs bit for bit with float32 results from a Python child process. A test fills a
// state with one-row records, picks a source by its flags, runs the rules, then reads outcomes and
// slabs back from the same state. Operands and answers cross the pipes as hexadecimal bit
// patterns, so no decimal rounding enters the comparison. The child starts on first use and serves
// later batches too.
inline constexpr float kSurface = 200100.0f;

// The grid is one row as wide as the values, so nx * ny equals the slab size: three values give nx
// 3, ny 1 and longitudes -20, -19.75 and -19.5.
inline IntermediateRecord make_record(const std::string& name, float xlvl, std::vector<float> values) {
  IntermediateRecord record;
  record.field = name;
  record.xlvl = xlvl;
  record.grid.nx = values.size();
  record.grid.ny = 1;
  record.grid.startlat = 10.0f;
  record.grid.startlon = -20.0f;
  record.grid.deltalat = -0.5f;
  record.grid.deltalon = 0.25f;
  record.grid.earth_radius_km = 6371.229f;
  record.slab.assign(values.begin(), values.end());
  return record;
}

inline void put(ConversionState& state, const std::string& name, float xlvl, std::vector<float> values) {
  state.records.insert(name, xlvl, make_record(name, xlvl, std::move(values)));
}

struct Flags {
  bool rh_over_ice = false;
  bool masked_surface_fields = false;
  bool swe_doubling = false;
  bool landsea_fraction = false;
  bool pressure_twins = false;
  bool snow_density = false;
};

inline MapSource source_with(Flags f, std::string_view header = "TEST CENTRE") {
  // The flags are passed by position, so their order must follow MapSource's members; two swapped
  // bools would still compile.
  return MapSource{"test",         header,           6371.229f,         f.rh_over_ice,   f.masked_surface_fields,
                   f.swe_doubling, f.landsea_fraction, f.pressure_twins, f.snow_density};
}

inline std::vector<RuleOutcome> run_rules(ConversionState& state, const MapSource& source) {
  std::vector<RuleOutcome> outcomes;
  apply_map_source_rules(state, source, outcomes);
  return outcomes;
}

// The result refers into the vector, so keep the vector alive while using it.
inline const RuleOutcome& outcome_of(const std::vector<RuleOutcome>& outcomes, std::string_view rule) {
  for (const RuleOutcome& o : outcomes) {
    if (o.rule == rule) return o;
  }
  ADD_FAILURE() << "no outcome for " << rule;
  // Static, because the reference outlives this call: ADD_FAILURE records the failure but lets the
  // test go on.
  static const RuleOutcome kMissing;
  return kMissing;
}

inline std::vector<float> slab_of(const ConversionState& state, std::string_view name, float xlvl) {
  const IntermediateRecord* record = state.records.find(name, xlvl);
  if (record == nullptr) {
    ADD_FAILURE() << "no record " << name << " at " << xlvl;
    return {};
  }
  return std::vector<float>(record->slab.begin(), record->slab.end());
}

// Zero-padded to eight digits: 1.0f gives 3f800000 and -0.0f gives 80000000.
inline std::string bits(float v) { return fmt::format("{:08x}", std::bit_cast<uint32_t>(v)); }

// One case of the Python reference: an operation and its float operands.
struct OracleCase {
  std::string op;
  std::vector<float> operands;
};

// The numpy float32 reference, one Python process per test program, fed batch by batch over two pipes.
class Oracle {
 public:
  static Oracle& instance() {
    static Oracle oracle;
    return oracle;
  }

  // Answers are matched to cases by order alone; an empty optional stands for a "none" reply or a
  // missing one.
  std::vector<std::optional<float>> run(const std::vector<OracleCase>& cases) {
    std::vector<std::optional<float>> results;
    if (to_ == nullptr || from_ == nullptr) {
      ADD_FAILURE() << "the Python reference is not running";
      results.resize(cases.size());
      return results;
    }
    for (const OracleCase& c : cases) {
      std::string line = c.op;
      for (float v : c.operands) line += " " + bits(v);
      std::fprintf(to_, "%s\n", line.c_str());
    }
    std::fprintf(to_, "end\n");
    // Without the flush the batch could stay in the stdio buffer while both processes wait for
    // each other.
    std::fflush(to_);
    char line[64];
    // The count is tested first, since another fgets after the last answer would block on a child
    // that is still running.
    while (results.size() < cases.size() && std::fgets(line, sizeof line, from_) != nullptr) {
      const std::string text(line);
      if (text.rfind("none", 0) == 0) {
        results.emplace_back(std::nullopt);
      } else {
        results.emplace_back(std::bit_cast<float>(static_cast<uint32_t>(std::stoul(text, nullptr, 16))));
      }
    }
    EXPECT_EQ(results.size(), cases.size()) << "the Python reference did not answer every case";
    // Pads a short reply with empty optionals, so callers can index the results by case.
    results.resize(cases.size());
    return results;
  }

 private:
  Oracle() {
    // A reference that died must fail the test, not kill it on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    // Cases travel through down to the child's standard input, answers through up from its
    // standard output.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(down[0], 0);
      dup2(up[1], 1);
      close(down[0]);
      // If the child kept this write end, it would never see end of file on its own input.
      close(down[1]);
      close(up[0]);
      close(up[1]);
      const std::string script = std::string(TOVRA_FIXTURE_DIR) + "/brastel_rules_oracle.py";
      execl(TOVRA_PYTHON, TOVRA_PYTHON, script.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    close(down[0]);
    // With this end left open here, a dead child would not show as end of file and fgets would
    // hang.
    close(up[1]);
    if (pid_ < 0) {
      close(down[1]);
      close(up[0]);
      return;
    }
    to_ = fdopen(down[1], "w");
    from_ = fdopen(up[0], "r");
  }
  ~Oracle() {
    // Closed before waitpid, so that the child sees its input end and the wait can finish.
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Stays -1 when a pipe could not be made, which keeps the destructor from waiting for a child.
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

inline std::vector<std::optional<float>> oracle(const std::vector<OracleCase>& cases) {
  return Oracle::instance().run(cases);
}

// Bitwise equality, so that -0 is told from +0.
// Two NaNs match whatever their payloads, which the hardware and numpy need not propagate alike.
inline ::testing::AssertionResult same_float(float expected, float actual) {
  if (std::bit_cast<uint32_t>(expected) == std::bit_cast<uint32_t>(actual)) return ::testing::AssertionSuccess();
  if (expected != expected && actual != actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("expected {} ({}), got {} ({})", expected, bits(expected),
                                                      actual, bits(actual));
}

}  // namespace brastel::rules_testing
