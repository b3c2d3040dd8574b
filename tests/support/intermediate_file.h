// An intermediate file written and put in place in one call, as the writer's tests look at it: the
// converter itself writes the file, delivers its report, and only then publishes the file.
#pragma once

#include <string>
#include <string_view>

#include "apps/brastel/intermediate_writer.h"
#include "common/result.h"
#include "common/worker_pool.h"

namespace tovra_test {

inline common::Result<void, std::string> write_and_publish_intermediate_file(const std::string& path,
                                                                             const brastel::WriteList& list,
                                                                             std::string_view hdate,
                                                                             std::string_view map_source,
                                                                             common::WorkerPool* pool = nullptr) {
  ASSIGN_OR_RETURN(brastel::OutputFile written, brastel::write_intermediate_file(path, list, hdate, map_source, pool));
  return brastel::publish_intermediate_file(written, path);
}

}  // namespace tovra_test
