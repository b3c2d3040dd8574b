// Template 5.40 payloads made by OpenJPEG's own encoder (raw codestreams and JP2 files), decoded through
// Grib2Field::unpack; plus the detection and failure texts.
#include <openjpeg.h>

#include <gtest/gtest.h>

#include <cstring>

#include "grib/grib2.h"

namespace {

// Growable output buffer behind the three stream callbacks below. pos is the write cursor, which a
// seek can put back inside octets already written, so bytes.size() is the furthest extent reached
// by writes and skips, not the cursor.
struct Sink {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

// Grows the buffer when the write ends past it, so a write after a backward seek patches octets in
// place and keeps what follows them.
OPJ_SIZE_T sink_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (s->bytes.size() < s->pos + n) s->bytes.resize(s->pos + n);
  std::memcpy(s->bytes.data() + s->pos, buf, n);
  s->pos += n;
  return n;
}
OPJ_OFF_T sink_skip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<Sink*>(user);
  s->pos += static_cast<size_t>(n);
  if (s->bytes.size() < s->pos) s->bytes.resize(s->pos);
  return n;
}
// Takes an absolute position. JP2 output needs it, because the length of the box around the
// codestream is known once encoding has ended.
OPJ_BOOL sink_seek(OPJ_OFF_T n, void* user) {
  static_cast<Sink*>(user)->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}

// Lossless encoding of one grey component of w x h samples.
std::vector<uint8_t> encode(OPJ_CODEC_FORMAT format, uint32_t w, uint32_t h, const std::vector<int32_t>& samples,
                            unsigned precision) {
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  // Rate 0 sets no size target for the single layer, which keeps the coding lossless; the first
  // test compares exact samples.
  p.tcp_rates[0] = 0;
  p.cp_disto_alloc = 1;
  p.numresolution = 1;
  opj_image_cmptparm_t c{};
  c.dx = c.dy = 1;
  c.w = w;
  c.h = h;
  c.prec = precision;
  c.sgnd = 0;
  opj_image_t* img = opj_image_create(1, &c, OPJ_CLRSPC_GRAY);
  img->x0 = img->y0 = 0;
  img->x1 = w;
  img->y1 = h;
  // The copy is unchecked: samples must hold at most w * h values, the size of the component's
  // buffer.
  std::copy(samples.begin(), samples.end(), img->comps[0].data);
  opj_codec_t* codec = opj_create_compress(format);
  Sink sink;
  opj_stream_t* st = opj_stream_create(1 << 16, OPJ_FALSE);
  // The null free callback leaves the sink owned by this function, so it has to outlive the
  // stream.
  opj_stream_set_user_data(st, &sink, nullptr);
  opj_stream_set_write_function(st, sink_write);
  opj_stream_set_skip_function(st, sink_skip);
  opj_stream_set_seek_function(st, sink_seek);
  const bool ok = opj_setup_encoder(codec, &p, img) && opj_start_compress(codec, img, st) && opj_encode(codec, st) &&
                  opj_end_compress(codec, st);
  opj_stream_destroy(st);
  opj_destroy_codec(codec);
  opj_image_destroy(img);
  // EXPECT, because ASSERT returns void and does not compile in a function with a result. It
  // follows the cleanup, so a failed encode frees its objects too.
  EXPECT_TRUE(ok);
  return sink.bytes;
}

// Scaling comes out as (10 + sample * 2^-1) * 10^-1, so sample 7 becomes 1.35. The number of
// values equals the number of points, as a field without a bitmap requires.
grib::Grib2Field jpeg_field(uint32_t points, std::vector<uint8_t> payload) {
  grib::Grib2Field f;
  f.grid.number_of_points = points;
  f.packing.template_number = 40;
  f.packing.number_of_values = points;
  f.packing.bits_per_value = 12;
  f.packing.reference_value = 10.0f;
  f.packing.binary_scale = -1;
  f.packing.decimal_scale = 1;
  f.data = std::move(payload);
  return f;
}

TEST(Grib2Jpeg2000, CodestreamAndJp2FilesDecodeToScaledSamples) {
  const std::vector<int32_t> samples{0, 7, 4095, 12, 2048, 1};
  for (OPJ_CODEC_FORMAT format : {OPJ_CODEC_J2K, OPJ_CODEC_JP2}) {
    const auto payload = encode(format, 3, 2, samples, 12);
    ASSERT_GE(payload.size(), 12u);
    if (format == OPJ_CODEC_J2K) {
      EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 4), (std::vector<uint8_t>{0xFF, 0x4F, 0xFF, 0x51}));
    } else {
      EXPECT_EQ(payload[4], 0x6A);  // the JP2 signature box
    }
    auto v = jpeg_field(6, payload).unpack();
    ASSERT_TRUE(v.ok()) << v.error().debug();
    ASSERT_EQ(v->size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_DOUBLE_EQ((*v)[i], (samples[i] * 0.5 + 10.0) * 0.1) << "format " << format << " sample " << i;
    }
  }
}

TEST(Grib2Jpeg2000, SampleCountMustMatchTheGrid) {
  const auto payload = encode(OPJ_CODEC_J2K, 3, 2, {1, 2, 3, 4, 5, 6}, 8);
  grib::Grib2Field f = jpeg_field(7, payload);
  auto v = f.unpack();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().debug(), "Unpack(\"payload decoded 6 values without bitmap; grid declares 7\")");
}

TEST(Grib2Jpeg2000, DamagedPayloads) {
  const auto good = encode(OPJ_CODEC_J2K, 16, 16, std::vector<int32_t>(256, 77), 8);
  struct Row {
    const char* name;
    std::vector<uint8_t> payload;
    std::string debug;
  };
  // Six octets keep the SOC and SIZ markers, enough for detection, but lose the image size, so the
  // third row fails one step later than the others.
  const Row rows[] = {
      {"three octets", {0xFF, 0x4F, 0xFF},
       "Unpack(\"JPEG2000 format detection failed: Can't detect image format from bytes\")"},
      {"not an image", std::vector<uint8_t>(40, 0x55),
       "Unpack(\"JPEG2000 format detection failed: Can't detect image format from bytes\")"},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 6), "Unpack(\"Failed to read JPEG2000 header\")"},
  };
  for (const Row& r : rows) {
    auto v = jpeg_field(256, r.payload).unpack();
    ASSERT_FALSE(v.ok()) << r.name;
    EXPECT_EQ(v.error().debug(), r.debug) << r.name;
  }
}

}  // namespace
