// The HDF5 reader's public front: open a file, read its superblock, object headers, messages and
// datatypes, and decode elements. Include the concept headers directly where only one is needed.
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
