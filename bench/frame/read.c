/* Reads the named variables of a tape (their first record) with nc_get_vara_double, as the frame action
 * needs them, and prints the best wall time of several passes and the bytes those variables take in the file. With
 * --thp before the names, the buffers get the transparent-huge-page hint our reader gives its own. */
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
  if (argc < 4) {
    fprintf(stderr, "usage: %s TAPE PASSES VAR...\n", argv[0]);
    return 2;
  }
  int passes = atoi(argv[2]);
  int first = 3, thp = 0;
  const size_t huge = (size_t)2 << 20;
  if (strcmp(argv[3], "--thp") == 0) {
    thp = 1;
    first = 4;
  }
  double best = 1e300, sum = 0;
  unsigned long long file_bytes = 0, values = 0;
  for (int p = 0; p < passes; ++p) {
    double t0 = now();
    int nc;
    if (nc_open(argv[1], NC_NOWRITE, &nc) != NC_NOERR) {
      fprintf(stderr, "open failed\n");
      return 1;
    }
    file_bytes = 0;
    values = 0;
    sum = 0;
    for (int a = first; a < argc; ++a) {
      int v, ndims, dims[NC_MAX_VAR_DIMS];
      nc_type type;
      if (nc_inq_varid(nc, argv[a], &v) != NC_NOERR) continue; /* optional variables may be absent */
      nc_inq_var(nc, v, NULL, &type, &ndims, dims, NULL);
      /* The frame reads the first record of a variable along the unlimited dimension. */
      int unlimited = -1;
      nc_inq_unlimdim(nc, &unlimited);
      size_t n = 1, type_size = 0, start[NC_MAX_VAR_DIMS], count[NC_MAX_VAR_DIMS];
      for (int d = 0; d < ndims; ++d) {
        size_t len;
        nc_inq_dimlen(nc, dims[d], &len);
        if (d == 0 && dims[0] == unlimited && len > 1) len = 1;
        start[d] = 0;
        count[d] = len;
        n *= len;
      }
      nc_inq_type(nc, type, NULL, &type_size);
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
      int rc = nc_get_vara_double(nc, v, start, count, buf);
      if (rc != NC_NOERR && rc != NC_ERANGE) {
        fprintf(stderr, "read of %s failed: %s\n", argv[a], nc_strerror(rc));
        return 1;
      }
      for (size_t i = 0; i < n; i += 512) sum += buf[i];
      free(buf);
      file_bytes += n * type_size;
      values += n;
    }
    nc_close(nc);
    double s = now() - t0;
    if (s < best) best = s;
  }
  printf("%.6f %llu %llu %.17g\n", best, file_bytes, values, sum);
  return 0;
}
