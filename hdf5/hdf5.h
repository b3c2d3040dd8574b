// The HDF5 reader's public front: open a file, read its superblock, object headers, messages and
// datatypes, and decode elements. Include the concept headers directly where only one is needed.
// The reader's directories, each including only those listed before it (scripts/check-includes holds the
// table): base/ errors, positioned reads and the byte cursor, checksums, addresses, overflow tests;
// messages/ one file per header message family (messages sit below filters/, which reads the pipeline's
// entries); filters/ the filters, their registry and decode_chunk, a stored chunk to its decoded bytes;
// format/ the superblock, object headers, B-trees, heaps and element decoders; chunk_index/ every chunk
// index: where a dataset's chunks are stored, for every index kind, the window, the B-tree chunk walks and
// the location cache; file/ the open file and its caches; object/ groups and attributes; dataset/ opening
// datasets, selections and reads.
#pragma once

#include "hdf5/base/checksum.h"
#include "hdf5/format/element_decode.h"
#include "hdf5/base/error.h"
#include "hdf5/file/file.h"
#include "hdf5/messages/header_message.h"
#include "hdf5/format/object_header.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"
#include "hdf5/format/superblock.h"
