// The file's filter registry lives with the filters.
#pragma once

#include "hdf5/filters/registry.h"
