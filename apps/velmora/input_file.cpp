/*
 * Opens an input by path and words each failure to open it for that kind of input. open_input_file
 * converts the path, opens it, and hands a file that is not regular to refusal, along with the
 * mode that tells what was found. For accumulation states and records, cannot_read_text puts the
 * path into the other open failures; the remaining kinds get the bare system text.
 */
#include "apps/velmora/input_file.h"

#include <fmt/format.h>

#include "apps/velmora/paths.h"
#include "common/os_error.h"

namespace velmora {

namespace {

std::string refusal(InputFile kind, mode_t mode, std::string_view path) {
  const char* what = common::file_kind_text(mode);
  constexpr std::string_view kTemplate = "the {} is {}, not a regular file; {} {} is read as a file, never as a stream";
  switch (kind) {
    case InputFile::kStaticsPayload: return fmt::format(kTemplate, "statics payload", what, "a", "statics payload");
    case InputFile::kInstallSource: return std::string(kInstallSourceRefused);
    case InputFile::kProvenanceRecord:
      return fmt::format(kTemplate, "provenance record", what, "a", "provenance record");
    // A frame's request may name any of many states: the line says which one.
    case InputFile::kAccumulationState:
      return fmt::format(kTemplate, fmt::format("accumulation state {}", path), what, "an", "accumulation state");
    case InputFile::kAccumulationRecord:
      return fmt::format(kTemplate, fmt::format("accumulation record {}", path), what, "an", "accumulation record");
  }
  return std::string(kInstallSourceRefused);
}

}  // namespace

std::string cannot_read_text(std::string_view path, InputFile kind, std::string_view why) {
  // Every kind but the state is worded as a record, so only the two accumulation kinds belong
  // here.
  const char* what = kind == InputFile::kAccumulationState ? "accumulation state" : "accumulation record";
  return fmt::format("cannot read the {} {}: {}", what, path, why);
}

common::Result<common::Fd, std::string> open_input_file(std::string_view path, InputFile kind) {
  ASSIGN_OR_RETURN(OsPath p, os_path(path));
  common::Fd fd;
  mode_t mode = 0;
  const int e = common::open_regular_file(p.c_str(), fd, &mode);
  // Tested before the general case below, which would word this result as a system error.
  if (e == common::kNotRegularFile) return common::err(refusal(kind, mode, path));
  if (e) {
    if (kind == InputFile::kAccumulationState || kind == InputFile::kAccumulationRecord) {
      return common::err(cannot_read_text(path, kind, common::os_error_text(e)));
    }
    return common::err(common::os_error_text(e));
  }
  return fd;
}

}  // namespace velmora
