// The HDF5 reader's public front: open a file, read its superblock, object headers, messages and
// datatypes, and decode elements. Include the concept headers directly where only one is needed.
#pragma once

#include "hdf5/checksum.h"
#include "hdf5/element_decode.h"
#include "hdf5/error.h"
#include "hdf5/file.h"
#include "hdf5/messages/header_message.h"
#include "hdf5/object_header.h"
#include "hdf5/result.h"
#include "hdf5/storage.h"
#include "hdf5/superblock.h"
