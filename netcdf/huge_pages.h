// The large-buffer hint lives in common/; the access layer names it as its own.
#pragma once

#include "common/huge_pages.h"

namespace netcdf {
using common::advise_huge_pages;
}  // namespace netcdf
