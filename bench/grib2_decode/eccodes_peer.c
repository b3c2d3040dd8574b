/* The peer: ecCodes decoding every message of each file, one codes_get_double_array per message, with the
 * same output line as grib2_decode_ours. Missing values come back as ecCodes' missingValue and are left
 * out of the checksum, as ours leaves out its NaNs. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <eccodes.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: grib2_decode_eccodes FILE.grib2...\n");
    return 2;
  }
  double* buf = NULL;
  size_t capacity = 0;
  for (int a = 1; a < argc; ++a) {
    const double start = now();
    FILE* in = fopen(argv[a], "rb");
    if (!in) {
      fprintf(stderr, "%s: cannot read\n", argv[a]);
      return 1;
    }
    int err = 0;
    size_t fields = 0, values = 0;
    /* Eight independent sums added in a fixed order, the same code as grib2_decode_ours'. */
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    codes_handle* h;
    while ((h = codes_handle_new_from_file(NULL, in, PRODUCT_GRIB, &err)) != NULL) {
      size_t n = 0;
      double missing = 9999;
      long bitmap = 0;
      CODES_CHECK(codes_get_size(h, "values", &n), 0);
      if (n > capacity) {
        free(buf);
        buf = malloc(n * sizeof(double));
        if (!buf) return 1;
        capacity = n;
      }
      CODES_CHECK(codes_get_double_array(h, "values", buf, &n), 0);
      codes_get_long(h, "bitmapPresent", &bitmap);
      codes_get_double(h, "missingValue", &missing);
      size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) lanes[k] += (bitmap && buf[i + k] == missing) ? 0.0 : buf[i + k];
      }
      for (; i < n; ++i) lanes[i % 8] += (bitmap && buf[i] == missing) ? 0.0 : buf[i];
      values += n;
      ++fields;
      codes_handle_delete(h);
    }
    fclose(in);
    if (err != CODES_SUCCESS) {
      fprintf(stderr, "%s: %s\n", argv[a], codes_get_error_message(err));
      return 1;
    }
    const double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    const double seconds = now() - start;
    printf("%s fields=%zu values=%zu sum=%.6e seconds=%.3f\n", argv[a], fields, values, sum, seconds);
  }
  free(buf);
  return 0;
}
