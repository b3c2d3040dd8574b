// The HDF5 reader's front: what other layers include to read an HDF5 file. Opening a file with its
// options (file/file.h, file/options.h), its groups and their members (object/group.h), attributes and
// their values as text (object/attribute_api.h), datasets by path or member and their reads (dataset/),
// the stored chunks a caller plans its reads over (dataset/stored_chunks.h), the element decoders,
// variable-length values and the object references they hold (file/vlen.h), the errors and the worker
// pool chunks are decoded on. None of these includes a cache, pin, chunk index or cached record: the
// file's and the dataset's caches are behind their handles (namespace hdf5::detail, file/file_caches.h,
// dataset/detail/) and scripts/check-includes keeps them out of what this header pulls in.
// Everything else under hdf5/ is the reader's own; the tests include it directly.
//
// The reader's directories, each including only those listed before it (scripts/check-includes holds the
// table): base/ errors, positioned reads and the byte cursor, checksums, addresses, overflow tests;
// messages/ one file per header message family (messages sit below filters/, which reads the pipeline's
// entries); filters/ the filters, their registry and decode_chunk, a stored chunk to its decoded bytes;
// format/ the superblock, object headers, B-trees, heaps and element decoders; chunk_index/ every chunk
// index: where a dataset's chunks are stored, for every index kind, the window, the B-tree chunk walks and
// the location cache; file/ the open file and its caches; object/ groups and attributes; dataset/ the
// dataset handle, its opening and StoredChunks, with dataset/detail/ its inside: the description, selections,
// the copy loop, the chunk and stored-bytes reads and the reads themselves.
#pragma once

#include "hdf5/base/error.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"
#include "hdf5/base/worker_pool.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/dataset/open.h"
#include "hdf5/dataset/stored_chunks.h"
#include "hdf5/file/file.h"
#include "hdf5/file/options.h"
#include "hdf5/file/vlen.h"
#include "hdf5/format/element_decode.h"
#include "hdf5/messages/datatype.h"
#include "hdf5/object/attribute_api.h"
#include "hdf5/object/group.h"
