// The large-buffer hint lives with the other shared helpers; the classic reads and the variable reads use it.
#pragma once

#include "common/huge_pages.h"

namespace netcdf {
using common::advise_huge_pages;
}  // namespace netcdf
