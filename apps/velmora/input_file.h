// The files velmora reads that are not tapes: a statics payload, its provenance record, a previous
// accumulation state and its record. Each must be a regular file, as a tape must; anything else (a FIFO, a
// device, a socket) is refused before it is read, so an action never waits on it, in words that name the
// file: "the statics payload is a FIFO, not a regular file; a statics payload is read as a file, never as
// a stream". The payload's and its record's lines carry no path, as none of their other failures do; the
// lines of a state and its record name the file ("the accumulation record out/.acc/f006.json is a FIFO,
// ...", "cannot read the accumulation record out/.acc/f006.json: No such file or directory (os error 2)"),
// since a frame's `previous` may name any of many.
#pragma once

#include <string>
#include <string_view>

#include "common/io.h"
#include "common/result.h"

namespace velmora {

// An install keeps the refusal it has always given for a source that is not a regular file.
inline constexpr std::string_view kInstallSourceRefused =
    "the source path is neither a regular file nor a symlink to a regular file";

enum class InputFile {
  kStaticsPayload,      // the payload `verify` and `verify-statics` hash
  kInstallSource,       // the payload `install` hashes and copies
  kProvenanceRecord,    // the JSON record beside a payload
  kAccumulationState,   // a previous frame's .f64 state
  kAccumulationRecord,  // its .json record
};

// Opens `path` for reading when it is a regular file. A directory fails with the system's text for it, as
// reading one always has; other failures are the system's text ("{} (os error {})"), for a state or its
// record in cannot_read_text.
common::Result<common::Fd, std::string> open_input_file(std::string_view path, InputFile kind);

// "cannot read the accumulation state {path}: {why}" (or record) for a state's kind.
std::string cannot_read_text(std::string_view path, InputFile kind, std::string_view why);

}  // namespace velmora
