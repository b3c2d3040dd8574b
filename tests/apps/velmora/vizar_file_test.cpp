/*
 * Checks how a field body becomes a published globe script, first piece by piece and then whole: a
 * zlib library loaded at run time compresses the body, base64 turns it into text, and that text
 * follows ASCII-only JSON metadata in one assignment. Further tests cover the file layer, where
 * new content goes to a ".tmp" neighbour before it takes the final name. An environment variable
 * shared by the whole process picks the zlib library, so each test that compresses holds a
 * ScopedEnv meanwhile. Tests that write files use a scratch directory, and several list it
 * afterwards to show that no temporary file stays.
 */
#include "apps/velmora/vizar_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "apps/velmora/ascii_json.h"
#include "apps/velmora/atomic_write.h"
#include "apps/velmora/base64.h"
#include "apps/velmora/zlib_loader.h"
#include "tape_test_support.h"
#include "tests/support/frame_file.h"

namespace velmora {
namespace {

using tape_test::fs::path;
using tape_test::quote;

// Chooses the zlib library for one scope and restores the earlier state at its end, so that one
// test's choice does not reach the next. A null value unsets the variable, which is how a test
// asks for the default library.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* value) {
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(kZlibEnvironment)) old_ = old;
    if (value) setenv(kZlibEnvironment, value, 1);
    else unsetenv(kZlibEnvironment);
  }
  ~ScopedEnv() {
    if (old_) setenv(kZlibEnvironment, old_->c_str(), 1);
    else unsetenv(kZlibEnvironment);
  }

 private:
  // Empty when the variable was not set at all; the destructor then unsets it again instead of
  // leaving an empty string behind.
  std::optional<std::string> old_;
};

// Repeatable test data: the generator starts from a fixed seed, so equal n gives equal bytes and a
// shorter body is a prefix of a longer one. Tests rely on this when they call it again for the
// same input.
std::vector<uint8_t> sample_body(size_t n) {
  std::vector<uint8_t> body(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // In each stretch of 97 bytes the first 50 are pseudo-random values from 0 to 15 and the other
    // 47 are the low byte of the index, so the data is neither uniform nor pure noise. At i = 350,
    // 350 % 97 is 59, so the byte is 350 & 0xFF = 94.
    body[i] = static_cast<uint8_t>((i % 97 < 50) ? (x >> 24) & 0x0F : i & 0xFF);
  }
  return body;
}

// Compares compressed bytes, not just a round trip: two valid deflate streams of the same body can
// differ, and a published file must not change with the compressor.
TEST(Zlib, MatchesPythonLevelNine) {
  ScopedEnv env(nullptr);
  const path dir = tape_test::scratch();
  // An empty body, a single byte, and one longer than 65535 bytes.
  for (size_t n : {size_t{0}, size_t{1}, size_t{70000}}) {
    const auto body = sample_body(n);
    tape_test::spit(dir / "body.bin", std::string(body.begin(), body.end()));
    // Python reads the body from a file and writes its own level 9 result next to it; a non-zero
    // exit status stops the test before a stale or absent body.z is compared.
    ASSERT_EQ(tape_test::shell(std::string(TOVRA_PYTHON) + " -c " +
                               quote("import sys,zlib; d=open(sys.argv[1],'rb').read(); "
                                     "open(sys.argv[2],'wb').write(zlib.compress(d, 9))") +
                               " " + quote((dir / "body.bin").string()) + " " + quote((dir / "body.z").string())),
              0);
    const auto z = zlib_compress(body);
    ASSERT_TRUE(z.ok()) << z.error();
    EXPECT_EQ(*z, tape_test::read_bytes(dir / "body.z")) << n;
  }
}

// Small stand-ins for the zlib library, each failing in its own way.
using tape_test::build_fake_zlib;

TEST(Zlib, LoadFailuresAndMisbehavingLibraries) {
  const path dir = tape_test::scratch();
  // This library loads but lacks compress2, so the failure comes from the symbol lookup and not
  // from opening the file.
  const path no_compress2 = build_fake_zlib(dir, "nocompress2", "unsigned long compressBound(unsigned long n) { return n + 64; }\n");
  const path failing = build_fake_zlib(dir, "failing",
                                       "unsigned long compressBound(unsigned long n) { return n + 64; }\n"
                                       "int compress2(unsigned char* d, unsigned long* dl, const unsigned char* s,\n"
                                       "              unsigned long sl, int level) { return -5; }\n");
  // Reports success together with a length one above the value passed in. For a 100-byte body
  // compressBound gives 164, and a caller that passes 164 as its capacity gets 165 back; trusting
  // that length would read past the buffer.
  const path over = build_fake_zlib(dir, "overreport",
                                    "unsigned long compressBound(unsigned long n) { return n + 64; }\n"
                                    "int compress2(unsigned char* d, unsigned long* dl, const unsigned char* s,\n"
                                    "              unsigned long sl, int level) { *dl = *dl + 1; return 0; }\n");
  struct Case {
    std::string library;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir / "missing.so").string(), "zlib is absent; prevents changing compressed globe bytes with another compressor"},
      {no_compress2.string(), "dlsym failed"},
      {failing.string(), "zlib compression failed (-5); no globe file published"},
      {over.string(), "zlib returned more bytes than its output capacity"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.library.c_str());
    // The name follows the variable at each call, so it must not be remembered from an earlier
    // round of the loop.
    EXPECT_EQ(zlib_library_name(), c.library);
    const auto z = zlib_compress(sample_body(100));
    ASSERT_FALSE(z.ok()) << c.library;
    EXPECT_EQ(z.error(), c.message) << c.library;

    // A failed compression writes nothing at all.
    const path out = dir / "out";
    // The writer has to pass the compressor's message on unchanged. Since even the output
    // directory must be absent afterwards, a failure may not leave a directory behind either.
    const auto written = write_static_vizar(out.string(), "run", VizarGrid{}, sample_body(16), {}, 1.0);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.message);
    EXPECT_FALSE(tape_test::fs::exists(out));
  }
  {
    // Each name keeps meaning its own library, loaded once: the real one after the fakes compresses, and a
    // fake named again fails as it did.
    ScopedEnv env(nullptr);
    EXPECT_EQ(zlib_library_name(), "libz.so.1");
    const auto z = zlib_compress(sample_body(100));
    ASSERT_TRUE(z.ok()) << z.error();
    EXPECT_FALSE(z->empty());
  }
  // The second round comes after a successful load, so a loader that kept one library for all
  // names would now compress with the real one instead of failing.
  for (const auto& c : cases) {
    ScopedEnv env(c.library.c_str());
    const auto z = zlib_compress(sample_body(100));
    ASSERT_FALSE(z.ok()) << c.library;
    EXPECT_EQ(z.error(), c.message) << c.library;
  }
  {
    ScopedEnv env("\xff\xfe");  // not UTF-8: the default name is used
    EXPECT_EQ(zlib_library_name(), "libz.so.1");
  }
}

// Lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two padding signs, two
// give one, none gives no padding. The last vector splits into the six-bit values 62, 63, 62, 63,
// the two symbols of the standard alphabet that the URL-safe variant replaces.
TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(std::vector<uint8_t>(in.begin(), in.end())), out);
}

TEST(Base64, LongInputsAreOneUnbrokenText) {
  const auto body = sample_body((3u << 20) + 2);  // crosses the encoder's piece size
  const std::string text = base64_encode(body);
  // Each started group of three bytes gives four characters: 3145730 bytes make 1048577 groups and
  // 4194308 characters.
  EXPECT_EQ(text.size(), (body.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 1), "=");
  // 3 << 20 is a multiple of 3, so the head encodes without padding and its text must be an exact
  // prefix of the long one. Padding or lost bits where two pieces meet would break this.
  const std::string head = base64_encode(std::vector<uint8_t>(body.begin(), body.begin() + (3u << 20)));
  EXPECT_EQ(text.substr(0, head.size()), head);
}

// A character above U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// ten bits give d83d and lower ten bits de00. The byte 0x7F is ASCII and JSON does not require it
// to be escaped, so it stays raw.
TEST(AsciiJson, EscapesEverythingAboveAscii) {
  EXPECT_EQ(ascii_json(JsonValue("caf\xC3\xA9")), "\"caf\\u00e9\"");
  EXPECT_EQ(ascii_json(JsonValue("\xF0\x9F\x98\x80")), "\"\\ud83d\\ude00\"");
  EXPECT_EQ(ascii_json(JsonValue("a\"b\\c\n\x7f")), "\"a\\\"b\\\\c\\n\x7f\"");
  EXPECT_EQ(ascii_json(JsonValue("\xE2\x82\xAC")), "\"\\u20ac\"");
}

// Whole-number coordinates keep their ".0" while the two counts are plain integers. JSON has no
// infinity or NaN, so these become null and the text still parses.
TEST(AsciiJson, GridText) {
  EXPECT_EQ(ascii_grid_json(VizarGrid{1440, 721, -180.0, -90.0, 0.25, 0.25}),
            "{\"nlon\":1440,\"nlat\":721,\"lon0\":-180.0,\"lat0\":-90.0,\"dlon\":0.25,\"dlat\":0.25}");
  EXPECT_EQ(ascii_grid_json(VizarGrid{2, 2, std::numeric_limits<double>::infinity(), 0.0, 1e-7, std::nan("")}),
            "{\"nlon\":2,\"nlat\":2,\"lon0\":null,\"lat0\":0.0,\"dlon\":1e-7,\"dlat\":null}");
}

TEST(GlobeFile, FrameLineIsAsciiAndCarriesKeyAndDescription) {
  ScopedEnv env(nullptr);
  const path dir = tape_test::scratch();
  // The id mixes a two-byte character, a quote and a character outside the basic plane, so both
  // places that carry it, the key and the metadata, need each kind of escape.
  const std::string id = "r\xC3\xA9\"\xF0\x9F\x98\x80";
  // Neither directory exists yet, so the writer has to create the whole chain.
  const path file = dir / "deep" / "er" / "f-06.js";
  FieldLayout land;
  // name becomes the key under "layout", while long_name is written as that entry's "name"; units
  // and offset are left at their defaults and appear as "" and 0.
  land.name = "land";
  land.dtype = "uint8";
  land.enc = "raw";
  land.long_name = "Land (1) or water (0)";
  land.rows = 1;
  land.cols = 2;
  const std::vector<uint8_t> body = {1, 0};
  const VizarGrid grid{2, 1, -180.0, std::numeric_limits<double>::infinity(), 180.0, 0.0};
  const auto n = tovra_test::write_frame_vizar(file.string(), id + "/f-06", kVizarFormat, id, -6,
                                               "2024-01-01T00:00:00Z", grid, body, {land});
  ASSERT_TRUE(n.ok()) << n.error();
  const std::string text = tape_test::slurp(file);
  EXPECT_EQ(*n, text.size());
  // The loop variable is unsigned so that a byte of 0x80 or above compares as large; a signed char
  // would be negative and pass.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  // The expected payload is compressed here with the same library, so the comparison holds
  // whatever exact bytes the installed zlib produces.
  const auto z = zlib_compress(body);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(text,
            "(window.PG_FRAME=window.PG_FRAME||{})[\"r\\u00e9\\\"\\ud83d\\ude00/f-06\"]={meta:{\"format\":"
            "\"plim-vizar/1\",\"id\":\"r\\u00e9\\\"\\ud83d\\ude00\",\"lead\":-6,\"valid\":\"2024-01-01T00:00:00Z\","
            "\"nlon\":2,\"nlat\":1,\"lon0\":-180.0,\"lat0\":null,\"dlon\":180.0,\"dlat\":0.0,\"layout\":{\"land\":"
            "{\"offset\":0,\"dtype\":\"uint8\",\"enc\":\"raw\",\"units\":\"\",\"name\":\"Land (1) or water (0)\","
            "\"shape\":[1,2]}}},z:\"" +
                base64_encode(*z) + "\"};\n");
  // Writing the same content again replaces the file with the same length.
  const auto again = tovra_test::write_frame_vizar(file.string(), id + "/f-06", kVizarFormat, id, -6,
                                                   "2024-01-01T00:00:00Z", grid, body, {land});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *n);
  EXPECT_EQ(tape_test::files_below(dir), (std::vector<std::string>{"deep/er/f-06.js"}));
}

TEST(GlobeFile, StaticFileEndsWithHgtMax) {
  ScopedEnv env(nullptr);
  const path dir = tape_test::scratch();
  // Both rounds write the same static.js, so the second also replaces the first. The infinite
  // maximum must come out as null.
  for (double hgt_max : {1234.5, -std::numeric_limits<double>::infinity()}) {
    const auto n = write_static_vizar((dir / "o").string(), "run", VizarGrid{}, {}, {}, hgt_max);
    ASSERT_TRUE(n.ok()) << n.error();
    const std::string text = tape_test::slurp(dir / "o" / "static.js");
    // rfind with position 0 can match just at the start, which makes this a prefix test. "nlon"
    // directly after "id" shows that a static file has no "lead" or "valid".
    EXPECT_EQ(text.rfind("(window.PG_STATIC=window.PG_STATIC||{})[\"run\"]={meta:{\"format\":\"plim-vizar/1\","
                         "\"id\":\"run\",\"nlon\":0,",
                         0),
              0u);
    const std::string tail = std::string(",\"layout\":{},\"hgtMax\":") +
                             (std::isfinite(hgt_max) ? "1234.5" : "null") + "},z:\"";
    EXPECT_NE(text.find(tail), std::string::npos) << text;
  }
}

// The first write also creates a/b, the second replaces the content, and an empty text still
// publishes a file, of length 0, instead of being skipped.
TEST(AtomicWrite, CreatesReplacesAndLeavesNoTemporary) {
  const path dir = tape_test::scratch();
  const path target = dir / "a" / "b" / "file.js";
  ASSERT_TRUE(write_file_atomic(target.string(), std::string_view("first")).ok());
  ASSERT_TRUE(write_file_atomic(target.string(), std::string_view("second")).ok());
  EXPECT_EQ(tape_test::slurp(target), "second");
  EXPECT_EQ(tape_test::files_below(dir), (std::vector<std::string>{"a/b/file.js"}));
  ASSERT_TRUE(write_file_atomic(target.string(), std::string_view("")).ok());
  EXPECT_EQ(tape_test::fs::file_size(target), 0u);
}

TEST(AtomicWrite, FailuresKeepTheEarlierFile) {
  const path dir = tape_test::scratch();
  // A regular file where a parent directory is needed, so creating plain/sub fails with error 20.
  tape_test::spit(dir / "plain", "x");
  tape_test::fs::create_directories(dir / "isdir");
  tape_test::spit(dir / "kept.js", "earlier");
  chmod((dir / "isdir").c_str(), 0755);
  struct Case {
    std::string path;
    std::string message;
  };
  // The last path has a NUL inside: taken as a C string it would end at "kept.js" and overwrite
  // that file, so it must be refused, and the check of kept.js below would show the slip. The NUL
  // is added as a one-character string because a literal would stop at it.
  const std::vector<Case> cases = {
      {(dir / "plain" / "sub" / "f.js").string(),
       "cannot make the output directory " + (dir / "plain" / "sub").string() + ": Not a directory (os error 20)"},
      {(dir / "isdir").string(), (dir / "isdir").string() +
                                     " is a directory, not a regular file; a published file replaces only a regular file"},
      {(dir / "kept.js").string() + std::string(1, '\0') + "x", "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    const auto r = write_file_atomic(c.path, std::string_view("new"));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.message) << c.path;
  }
  EXPECT_EQ(tape_test::slurp(dir / "kept.js"), "earlier");
  EXPECT_FALSE(tape_test::fs::exists(dir / "isdir.tmp"));
  // The listing names files and not directories, which is why isdir does not appear.
  EXPECT_EQ(tape_test::files_below(dir), (std::vector<std::string>{"kept.js", "plain"}));
}

// A symbolic link planted at "<path>.tmp" is removed, not written through.
TEST(AtomicWrite, LinkAtTheTemporaryPathIsNotFollowed) {
  const path dir = tape_test::scratch();
  tape_test::spit(dir / "victim", "keep");
  tape_test::fs::create_symlink("victim", dir / "out.js.tmp");
  // This link dangles; writing through it would create "absent", which the final listing would
  // show.
  tape_test::fs::create_symlink("absent", dir / "new.js.tmp");
  ASSERT_TRUE(write_file_atomic((dir / "out.js").string(), std::string_view("published")).ok());
  ASSERT_TRUE(write_file_atomic((dir / "new.js").string(), std::string_view("also")).ok());
  EXPECT_EQ(tape_test::slurp(dir / "victim"), "keep");
  EXPECT_EQ(tape_test::slurp(dir / "out.js"), "published");
  EXPECT_EQ(tape_test::slurp(dir / "new.js"), "also");
  EXPECT_EQ(tape_test::files_below(dir), (std::vector<std::string>{"new.js", "out.js", "victim"}));
}

// A set of staged files is published whole by its commit, or not at all: a set dropped before its commit,
// a stage that fails, or a commit that meets a directory where a file goes leaves the earlier files and no
// temporary file.
TEST(StagedFiles, AllOrNone) {
  const path dir = tape_test::scratch();
  const path a = dir / "a.js", b = dir / "sub" / "b.f64", c = dir / "sub" / "c.json";
  // A failed ASSERT leaves just this lambda, not the test that called it. The temporary name is
  // the target with ".tmp" added.
  const auto stage_three = [&](StagedFiles& files, std::string_view text) {
    for (const path& p : {a, b, c}) {
      const auto tmp = files.stage(p.string(), text);
      ASSERT_TRUE(tmp.ok()) << tmp.error();
      EXPECT_EQ(*tmp, p.string() + ".tmp");
      EXPECT_EQ(tape_test::slurp(*tmp), std::string(text));  // readable before the commit
    }
  };
  {
    StagedFiles files;
    stage_three(files, "one");
    // Staging must not touch the final names; the files appear there with the commit.
    EXPECT_FALSE(tape_test::fs::exists(a));
    ASSERT_TRUE(files.commit().ok());
  }
  const std::vector<std::string> published = {"a.js", "sub/b.f64", "sub/c.json"};
  EXPECT_EQ(tape_test::files_below(dir), published);
  {
    // Leaves its scope without a commit, so its destructor has to remove the three temporary
    // files.
    StagedFiles dropped;
    stage_three(dropped, "two");
  }
  {
    StagedFiles failing;
    stage_three(failing, "three");
    tape_test::spit(dir / "plain", "x");
    // The fourth stage fails after three succeeded. No commit follows, so all three must vanish
    // with the set.
    const auto r = failing.stage((dir / "plain" / "sub" / "d.js").string(), std::string_view("three"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot make the output directory " + (dir / "plain" / "sub").string() +
                             ": Not a directory (os error 20)");
    tape_test::fs::remove(dir / "plain");
  }
  {
    StagedFiles blocked;
    stage_three(blocked, "four");
    // The target turns into a directory after staging, so just the commit can notice. a and b were
    // staged before c, so commit must either find the directory before its first move or undo the
    // moves; otherwise they would hold "four" at the end.
    tape_test::fs::remove(c);
    tape_test::fs::create_directories(c);
    const auto r = blocked.commit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.string() + " is a directory, not a regular file; a published file replaces only a regular file");
    // remove succeeds on an empty directory, and c is then written back by hand. For this block
    // the final content check therefore rests on a and b.
    tape_test::fs::remove(c);
    tape_test::spit(c, "one");
  }
  EXPECT_EQ(tape_test::files_below(dir), published);
  for (const path& p : {a, b, c}) EXPECT_EQ(tape_test::slurp(p), "one") << p;
}

// An empty directory adds no slash, a trailing slash is not doubled, and an absolute second part
// replaces the first.
TEST(Paths, JoinAndExtension) {
  EXPECT_EQ(path_join("", "static.js"), "static.js");
  EXPECT_EQ(path_join("out", "static.js"), "out/static.js");
  EXPECT_EQ(path_join("out/", "f006.js"), "out/f006.js");
  EXPECT_EQ(path_join("out", "/abs/x"), "/abs/x");
  // The extension comes from the last component, after its last dot, with its case kept. A dot
  // that starts the name does not count, so ".f64" has none, and a trailing slash is ignored, so
  // "dir.f64/" gives "f64".
  const std::vector<std::pair<std::string, std::optional<std::string>>> ext = {
      {"s/.acc/f006.f64", "f64"}, {"f006.F64", "F64"}, {".f64", std::nullopt}, {"a/.f64", std::nullopt},
      {"a.b.f64", "f64"}, {"noext", std::nullopt}, {"dir.f64/", "f64"}, {"..", std::nullopt}, {"", std::nullopt}};
  for (const auto& [p, e] : ext) EXPECT_EQ(path_extension(p), e) << p;
}

}  // namespace
}  // namespace velmora

namespace {

// A byte that is not UTF-8 still leaves ASCII-only, valid JSON text: it stands for U+FFFD.
TEST(AsciiJsonText, BytesThatAreNotUtf8BecomeReplacementEscapes) {
  EXPECT_EQ(velmora::ascii_escape_json_text("a\xFF" "b\xC3"), "a\\ufffdb\\ufffd");
  EXPECT_EQ(velmora::ascii_escape_json_text("\xED\xA0\x80"), "\\ufffd\\ufffd\\ufffd");
}

}  // namespace
