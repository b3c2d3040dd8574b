// The large-buffer hint lives with the other shared helpers.
#pragma once

#include "common/huge_pages.h"

namespace netcdf {
using common::advise_huge_pages;
}  // namespace netcdf
