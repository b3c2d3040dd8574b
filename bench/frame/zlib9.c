/* Takes a published frame file, recovers its body (Base64 of the z field, then inflate) and times zlib
 * level 9 of that body alone: the compression the frame action cannot avoid. Prints the best time of
 * several passes, the body size and the compressed size. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static int b64(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FRAME.js PASSES\n", argv[0]);
    return 2;
  }
  int passes = atoi(argv[2]);
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = malloc(size + 1);
  if (text == NULL || fread(text, 1, size, f) != (size_t)size) return 1;
  fclose(f);
  text[size] = 0;
  char* z = strstr(text, ",z:\"");
  if (z == NULL) {
    fprintf(stderr, "no z field\n");
    return 1;
  }
  z += 4;
  size_t zlen = 0;
  unsigned char* packed = malloc(size);
  unsigned acc = 0;
  int bits = 0;
  for (const char* c = z; *c && *c != '"'; ++c) {
    int d = b64((unsigned char)*c);
    if (d < 0) continue; /* padding */
    acc = (acc << 6) | (unsigned)d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      packed[zlen++] = (unsigned char)(acc >> bits);
    }
  }
  /* The body is far larger than its compressed form; grow until inflate fits it. */
  size_t cap = zlen * 8 + 1024;
  unsigned char* body = NULL;
  uLongf body_len;
  for (;;) {
    body = realloc(body, cap);
    body_len = cap;
    int rc = uncompress(body, &body_len, packed, zlen);
    if (rc == Z_OK) break;
    if (rc != Z_BUF_ERROR) {
      fprintf(stderr, "inflate failed: %d\n", rc);
      return 1;
    }
    cap *= 2;
  }
  uLong bound = compressBound(body_len);
  unsigned char* out = malloc(bound);
  double best = 1e300;
  uLongf out_len = 0;
  for (int p = 0; p < passes; ++p) {
    out_len = bound;
    double t0 = now();
    if (compress2(out, &out_len, body, body_len, 9) != Z_OK) return 1;
    double s = now() - t0;
    if (s < best) best = s;
  }
  printf("%.6f %lu %lu %zu\n", best, (unsigned long)body_len, (unsigned long)out_len, zlen);
  return 0;
}
