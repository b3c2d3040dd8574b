/*
 * Decodes a JPEG 2000 payload held in memory and writes the scaled samples of its first component
 * into the caller's buffer. The leading bytes choose the container or raw codestream decoder, and
 * OpenJPEG then pulls the payload through C callbacks that forward to a MemoryStream. The header
 * is read first and its declared sizes are checked before the costly decode starts. Failures come
 * back as text, and success gives the number of samples written.
 */
#include "grib/grib2/jpeg2000.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <openjpeg.h>

#include "grib/grib2/unpack.h"

namespace grib::detail {

// A request beyond the end is cut short: with 10 bytes, position 8 and n = 4, two bytes are copied
// and the next call returns -1. Testing the position first also keeps the subtraction below from
// wrapping.
int64_t MemoryStream::read(void* destination, uint64_t n) {
  if (destination == nullptr || n == 0 || position >= length) return -1;
  const uint64_t count = std::min(n, length - position);
  std::memcpy(destination, data + position, count);
  position += count;
  return static_cast<int64_t>(count);
}

int64_t MemoryStream::skip(int64_t n) {
  if (n < 0) {
    // Adding one before negating avoids overflow for the lowest int64_t, which has no positive
    // counterpart; n = -3 gives 2 + 1 = 3.
    const uint64_t back = static_cast<uint64_t>(-(n + 1)) + 1;
    position = back > position ? 0 : position - back;
  } else {
    const uint64_t fwd = static_cast<uint64_t>(n);
    // Comparing with the bytes left, not with position + fwd, avoids a wrapping sum. It relies on
    // position never exceeding length, which read, skip and seek all preserve.
    position = fwd > length - position ? length : position + fwd;
  }
  return n;
}

// The end itself is a valid target, after which read returns -1. A refused seek leaves the
// position where it was.
bool MemoryStream::seek(uint64_t offset) {
  if (offset > length) return false;
  position = offset;
  return true;
}

namespace {

// OpenJPEG expects the end of a stream as -1 cast to its unsigned size type.
OPJ_SIZE_T stream_read(void* buffer, OPJ_SIZE_T n, void* user) {
  const int64_t r = static_cast<MemoryStream*>(user)->read(buffer, n);
  return r < 0 ? static_cast<OPJ_SIZE_T>(-1) : static_cast<OPJ_SIZE_T>(r);
}
OPJ_OFF_T stream_skip(OPJ_OFF_T n, void* user) { return static_cast<MemoryStream*>(user)->skip(n); }
OPJ_BOOL stream_seek(OPJ_OFF_T offset, void* user) {
  if (offset < 0) return OPJ_FALSE;
  return static_cast<MemoryStream*>(user)->seek(static_cast<uint64_t>(offset)) ? OPJ_TRUE : OPJ_FALSE;
}
// Runs when OpenJPEG destroys the stream. It frees only the MemoryStream; the payload is borrowed
// and stays with the caller.
void stream_free(void* user) { delete static_cast<MemoryStream*>(user); }

// Owns the three OpenJPEG objects so that every exit releases what was created.
struct OpjHandles {
  opj_stream_t* stream = nullptr;
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;
  // An early return can leave later handles unset, so each is tested before its release.
  ~OpjHandles() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
  }
};

constexpr uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kJp2Magic[4] = {0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kCodestreamMagic[4] = {0xFF, 0x4F, 0xFF, 0x51};

}  // namespace

common::Result<uint64_t, std::string> unpack_jpeg2000_into(std::span<const uint8_t> payload,
                                                           const Grib2DataRepresentation& packing,
                                                           uint64_t max_samples, std::vector<double>& out) {
  // An empty payload is a success with no values, and out is left untouched.
  if (payload.empty()) return uint64_t{0};
  OPJ_CODEC_FORMAT format;
  // Each size test comes before its memcmp, so a short payload is not read past its end. The last
  // four bytes of the long signature, standing alone at the start, also select the container
  // format.
  if (payload.size() >= 12 && std::memcmp(payload.data(), kJp2Signature, 12) == 0) {
    format = OPJ_CODEC_JP2;
  } else if (payload.size() >= 4 && std::memcmp(payload.data(), kJp2Magic, 4) == 0) {
    format = OPJ_CODEC_JP2;
  } else if (payload.size() >= 4 && std::memcmp(payload.data(), kCodestreamMagic, 4) == 0) {
    format = OPJ_CODEC_J2K;
  } else {
    return common::err(
        fmt::format("JPEG2000 format detection failed: {}", "Can't detect image format from bytes"));
  }

  // Declared outside the block so that it outlives the handles, which are released where the block
  // ends.
  uint64_t count = 0;
  {
    OpjHandles h;
    h.stream = opj_stream_create(1 << 20, OPJ_TRUE);
    if (!h.stream) return common::err(std::string("Failed to create JPEG2000 stream"));
    auto* user = new MemoryStream{payload.data(), payload.size(), 0};
    // From here the stream owns the MemoryStream and deletes it through stream_free, so the
    // returns below need no cleanup of their own.
    opj_stream_set_user_data(h.stream, user, stream_free);
    // OpenJPEG works out how many bytes remain from this length, so it must be set before the
    // header is read.
    opj_stream_set_user_data_length(h.stream, payload.size());
    opj_stream_set_read_function(h.stream, stream_read);
    opj_stream_set_skip_function(h.stream, stream_skip);
    opj_stream_set_seek_function(h.stream, stream_seek);

    h.codec = opj_create_decompress(format);
    if (!h.codec) return common::err(std::string("Failed to create JPEG2000 decoder"));
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(h.codec, &params)) return common::err(std::string("Failed to create JPEG2000 decoder"));
    // brastel is single-threaded; the decoder must not start workers of its own.
    opj_codec_set_threads(h.codec, 0);

    if (!opj_read_header(h.stream, h.codec, &h.image) || !h.image) {
      return common::err(std::string("Failed to read JPEG2000 header"));
    }
    // The image's extent is known from its header: a forged extent must not make the decoder allocate
    // more samples than any grid this decoder accepts.
    const uint64_t area = uint64_t{h.image->x1 > h.image->x0 ? h.image->x1 - h.image->x0 : 0} *
                          uint64_t{h.image->y1 > h.image->y0 ? h.image->y1 - h.image->y0 : 0};
    // A reversed extent counts as zero instead of wrapping, and the product is taken in 64 bits.
    if (area > kGrib2MaxPoints) {
      return common::err(fmt::format("JPEG2000 image of {} samples exceeds the 100M sanity limit", area));
    }
    // The field places exactly one value per sample of component 0, so more samples than it can take fail
    // after decoding anyway; refusing them first keeps a forged extent from costing the whole decode. Tiles
    // cost time of their own, even empty ones: more tiles than samples is no real codestream either.
    if (h.image->numcomps > 0 && h.image->comps != nullptr) {
      const uint64_t samples = uint64_t{h.image->comps[0].w} * h.image->comps[0].h;
      // The floor of one lets a single-sample image through even when max_samples is 0; a 2 by 1
      // image is then refused.
      if (samples > std::max<uint64_t>(max_samples, 1)) {
        return common::err(fmt::format("JPEG2000 component of {} samples exceeds the {} values the field can take",
                                       samples, std::max<uint64_t>(max_samples, 1)));
      }
      if (opj_codestream_info_v2_t* info = opj_get_cstr_info(h.codec)) {
        const uint64_t tiles = uint64_t{info->tw} * info->th;
        // The tile count is taken first because this call frees info.
        opj_destroy_cstr_info(&info);
        if (tiles > std::max<uint64_t>(samples, 1)) {
          return common::err(fmt::format("JPEG2000 codestream declares {} tiles for {} samples", tiles, samples));
        }
      }
    }
    if (!opj_decode(h.codec, h.stream, h.image)) return common::err(std::string("JPEG2000 decode failed"));
    // The result is ignored: the samples are already decoded, so trouble in the container's
    // trailing data does not fail the field.
    if (format == OPJ_CODEC_JP2) (void)opj_end_decompress(h.codec, h.stream);
    if (h.image->numcomps == 0 || h.image->comps == nullptr) {
      return common::err(std::string("JPEG2000 image has no components"));
    }
    // This refers into the image owned by h, so the samples must be copied out before the block
    // ends.
    const opj_image_comp_t& c = h.image->comps[0];
    if (c.data == nullptr) return common::err(std::string("JPEG2000 component has no data"));
    // Each sample, sign-extended, scaled straight into the caller's buffer.
    count = uint64_t{c.w} * c.h;
    // The buffer only grows. A larger one keeps old values past count, so the caller must go by
    // the returned count, not by out.size().
    if (out.size() < count) out.resize(static_cast<size_t>(count));
    const Scaling s = scaling_of(packing);
    for (uint64_t i = 0; i < count; ++i) out[i] = s.apply(static_cast<double>(static_cast<int64_t>(c.data[i])));
  }
  return count;
}

}  // namespace grib::detail
