#include "hdf5/filter_registry.h"

namespace hdf5 {

// Each filter of the reader registers here under its HDF5 id as it joins the library.
FilterRegistry FilterRegistry::builtin() {
  FilterRegistry r;
  return r;
}

}  // namespace hdf5
