/* Reads every numeric variable of a tape with nc_get_var_double and prints the best wall time of several
 * passes, the value count and the same sampled checksum as the access-layer program. With a third
 * argument "thp" the buffers get the transparent-huge-page hint our reader gives its own, to show how
 * much of the library's time is page faults in the caller's buffer. */
#define _GNU_SOURCE
#include <netcdf.h>
#include <string.h>
#include <sys/mman.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s TAPE [passes]\n", argv[0]);
    return 2;
  }
  int passes = argc > 2 ? atoi(argv[2]) : 3;
  int thp = argc > 3 && strcmp(argv[3], "thp") == 0;
  const size_t huge = (size_t)2 << 20;
  double best = 1e300, sum = 0;
  unsigned long long count = 0;
  for (int p = 0; p < passes; ++p) {
    double t0 = now();
    int nc, nvars;
    if (nc_open(argv[1], NC_NOWRITE, &nc) != NC_NOERR || nc_inq_nvars(nc, &nvars) != NC_NOERR) {
      fprintf(stderr, "open failed\n");
      return 1;
    }
    sum = 0;
    count = 0;
    for (int v = 0; v < nvars; ++v) {
      nc_type type;
      int ndims, dims[NC_MAX_VAR_DIMS];
      nc_inq_var(nc, v, NULL, &type, &ndims, dims, NULL);
      if (type == NC_CHAR || type == NC_STRING) continue;
      size_t n = 1;
      for (int d = 0; d < ndims; ++d) {
        size_t len;
        nc_inq_dimlen(nc, dims[d], &len);
        n *= len;
      }
      size_t bytes = (n ? n : 1) * sizeof(double);
      double* buf;
      if (thp) {
        bytes = (bytes + huge - 1) / huge * huge;
        buf = aligned_alloc(huge, bytes);
        if (buf != NULL) madvise(buf, bytes, MADV_HUGEPAGE);
      } else {
        buf = malloc(bytes);
      }
      if (buf == NULL) return 1;
      int rc = nc_get_var_double(nc, v, buf);
      if (rc != NC_NOERR && rc != NC_ERANGE) {
        fprintf(stderr, "read failed: %s\n", nc_strerror(rc));
        return 1;
      }
      for (size_t i = 0; i < n; i += 512) sum += buf[i];
      count += n;
      free(buf);
    }
    nc_close(nc);
    double s = now() - t0;
    if (s < best) best = s;
  }
  printf("%.6f %llu %.17g\n", best, count, sum);
  return 0;
}
