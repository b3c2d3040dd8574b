// The statics actions as a process: verify, install and verify-statics, success and failure texts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/velmora/statics.h"
#include "tests/apps/velmora/velmora_process.h"

namespace {

namespace fs = std::filesystem;
using velmora_test::error_line;
using velmora_test::os_error;
using velmora_test::slurp;
using velmora_test::run_velmora;
using velmora_test::ScratchDir;
using velmora_test::sha256sum_key;
using velmora_test::spit;

// The two brace pairs are filled by position in hash_differs, so the expected key has to stay
// ahead of the computed one in this text.
const std::string kHashDiffers = "statics hash differs: expected {}, got {}; prevents loading changed surface fields";
// One text covers a missing or wrong schema and a truncation that does not match the request's, so
// only the record in a case shows which of the two checks it reaches.
const std::string kSchemaDiffers =
    "native statics provenance schema or truncation differs; prevents using another surface grid";
// A record whose digest is missing or is not text gets this message too, not just one that holds
// another digest.
const std::string kPayloadDiffers =
    "native statics payload differs from its provenance hash; prevents changed surface fields";

// Fills the braces from left to right. The first replace uses up the first pair, so the same
// search then lands on the second; this holds as long as the expected key contains no braces of
// its own.
std::string hash_differs(const std::string& expected, const std::string& got) {
  std::string s = kHashDiffers;
  s.replace(s.find("{}"), 2, expected);
  s.replace(s.find("{}"), 2, got);
  return s;
}

// Builds the whole of standard output on success: compact JSON, bytes before key, one newline at
// the end. The comparison is byte for byte, so a change in member order or spacing fails the
// tests. The key goes in without JSON escaping, which suits hex keys.
std::string response(uint64_t bytes, const std::string& key) {
  return "{\"bytes\":" + std::to_string(bytes) + ",\"key\":\"" + key + "\"}\n";
}

// The content depends on the length alone, so a test can rebuild it to compare instead of keeping
// a copy. The shifted index keeps blocks of 256 bytes from repeating one after another: byte 0 is
// 7, while byte 256 is 7 ^ 1 = 6. A shorter payload is a prefix of a longer one.
std::string payload_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) ^ (i >> 8));
  return s;
}

// Compares the complete standard error, so an extra line fails as well as a wrong one. Standard
// output must be empty: a failed action prints no partial response.
void expect_failure(const velmora_test::Outcome& o, const std::string& text) {
  EXPECT_EQ(o.err, error_line(text));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
}

// Output is compared before the status, and these checks do not stop the test, so an unexpected
// failure still shows its error text.
void expect_success(const velmora_test::Outcome& o, const std::string& out) {
  EXPECT_EQ(o.out, out);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

TEST(Verify, KeyAndSizeWithAndWithoutExpectedKey) {
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(5000));
  spit(dir / "empty.npz", "");
  const std::string key = sha256sum_key(dir / "statics.npz");
  const std::string empty_key = sha256sum_key(dir / "empty.npz");
  // The prefix "sha256:" takes 7 characters and the hex digest 64. The loop below starts at index
  // 7 on the strength of this.
  ASSERT_EQ(key.size(), 71u);
  std::string upper = key;
  // Only the digits after the prefix are raised, so the key differs from the real one in letter
  // case and nothing else.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A digest made up only of decimal digits would have no letter to raise, and the mismatch
  // expected below could not happen.
  ASSERT_NE(upper, key);

  // The program runs in the scratch directory, which is why the requests can use bare file names.
  expect_success(run_velmora(R"({"action":"verify","path":"statics.npz"})", dir.path()), response(5000, key));
  expect_success(run_velmora(R"({"action":"verify","path":"statics.npz","key":")" + key + "\"}", dir.path()),
                 response(5000, key));
  // An empty file is a valid payload: it has a key and reports 0 bytes.
  expect_success(run_velmora(R"({"action":"verify","path":"empty.npz"})", dir.path()), response(0, empty_key));
  // Keys are compared as text with case significant, and the message repeats the request's key as
  // it was given.
  expect_failure(run_velmora(R"({"action":"verify","path":"statics.npz","key":")" + upper + "\"}", dir.path()),
                 hash_differs(upper, key));
  // A key of the wrong length gets no message of its own; it is simply a key that differs.
  expect_failure(run_velmora(R"({"action":"verify","path":"statics.npz","key":"sha256:00"})", dir.path()),
                 hash_differs("sha256:00", key));
  // The size is the file's through a symbolic link, not the link's.
  fs::create_symlink("statics.npz", dir / "link.npz");
  expect_success(run_velmora(R"({"action":"verify","path":"link.npz"})", dir.path()), response(5000, key));
}

TEST(Verify, SystemErrorsCarryNoPath) {
  ScratchDir dir;
  fs::create_directory(dir / "adir");
  expect_failure(run_velmora(R"({"action":"verify","path":"missing.npz"})", dir.path()), os_error(ENOENT));
  // A directory is reported as the system's error, not hashed as if it were empty.
  expect_failure(run_velmora(R"({"action":"verify","path":"adir"})", dir.path()), os_error(EISDIR));
  // The system answers an empty path with ENOENT, so it reads the same as a missing file.
  expect_failure(run_velmora(R"({"action":"verify","path":""})", dir.path()), os_error(ENOENT));
}

struct InstallRun {
  velmora_test::Outcome outcome;
  std::vector<std::string> listing;  // every entry under the scratch directory afterwards
};

// Directories are listed as well as files, so comparing the whole list catches a leftover under an
// unexpected name. Links are not suited to it, since fs::relative resolves them and would give the
// target's name.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root));
  // Directory iteration has no defined order; sorting lets the expected lists be written out in
  // byte order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Install, IntoMissingDirectoriesLeavesNoTemporary) {
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(70000));
  const std::string key = sha256sum_key(dir / "statics.npz");
  const auto o = run_velmora(R"({"action":"install","path":"statics.npz","dest":"a/b/statics.npz"})", dir.path());
  expect_success(o, response(70000, key));
  EXPECT_EQ(slurp(dir / "a/b/statics.npz"), payload_bytes(70000));
  // Both missing levels, a and a/b, were created, and nothing else was left in either.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/statics.npz", "statics.npz"}));
}

TEST(Install, ReplacesAnExistingDestinationWithTheSourcePermissions) {
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(3000));
  // The mode is set explicitly so that the check on the destination does not depend on the umask
  // of whoever runs the tests.
  ASSERT_EQ(::chmod((dir / "statics.npz").c_str(), 0640), 0);
  spit(dir / "dest.npz", "older content");
  // A file left at the temporary path by an earlier run must not block the install, nor leave its
  // text in the result.
  spit(dir / "dest.npz.tmp", "stale temporary");
  const std::string key = sha256sum_key(dir / "statics.npz");
  const auto o = run_velmora(R"({"action":"install","path":"statics.npz","dest":"dest.npz","key":")" + key + "\"}",
                             dir.path());
  expect_success(o, response(3000, key));
  EXPECT_EQ(slurp(dir / "dest.npz"), payload_bytes(3000));
  struct stat st;
  ASSERT_EQ(::stat((dir / "dest.npz").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(dir / "dest.npz.tmp"));
}

TEST(Install, OntoADirectoryFailsAndRemovesTheTemporary) {
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(100));
  // The inner directory makes the destination non-empty, and its survival shows that the tree was
  // not cleared to make room.
  fs::create_directories(dir / "dest.npz/inner");
  const auto o = run_velmora(R"({"action":"install","path":"statics.npz","dest":"dest.npz"})", dir.path());
  expect_failure(o, "dest.npz is a directory, not a regular file; a published file replaces only a regular file");
  EXPECT_FALSE(fs::exists(dir / "dest.npz.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "dest.npz/inner"));
}

// The temporary path is the destination plus ".tmp". It can be the payload in three ways: the same
// name (x), a hard link to it (z to y) or a symbolic link to it (v to w). Writing there would
// truncate the very bytes about to be copied, so the install stops first.
TEST(Install, TemporaryThatIsThePayloadIsRefusedAndThePayloadKept) {
  ScratchDir dir;
  spit(dir / "x.npz.tmp", payload_bytes(4096));
  spit(dir / "y.npz", payload_bytes(512));
  fs::create_hard_link(dir / "y.npz", dir / "z.npz.tmp");
  spit(dir / "w.npz", payload_bytes(256));
  // The target is relative to the link's own directory, so it resolves to w.npz in the scratch
  // directory.
  fs::create_symlink("w.npz", dir / "v.npz.tmp");
  struct Case {
    std::string path, dest, temporary;
    size_t size;
  };
  // The sizes differ, so a payload swapped for another one would show in the content check.
  for (const Case& c : {Case{"x.npz.tmp", "x.npz", "x.npz.tmp", 4096}, Case{"y.npz", "z.npz", "z.npz.tmp", 512},
                        Case{"w.npz", "v.npz", "v.npz.tmp", 256}}) {
    const auto o = run_velmora(R"({"action":"install","path":")" + c.path + R"(","dest":")" + c.dest + "\"}",
                               dir.path());
    expect_failure(o, "statics install temporary file " + c.temporary +
                          " is the payload itself; prevents destroying the payload");
    EXPECT_EQ(slurp(dir / c.path), payload_bytes(c.size)) << c.path;
    EXPECT_FALSE(fs::exists(dir / c.dest)) << c.dest;
  }
}

// A symbolic link at the temporary path is replaced, never written through: the file it points to (or the
// missing file a dangling link names) stays as it was.
TEST(Install, LinkAtTheTemporaryPathIsReplacedNotFollowed) {
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(5000));
  spit(dir / "victim", "not to be overwritten");
  const std::string key = sha256sum_key(dir / "statics.npz");
  struct Case {
    std::string dest;
    std::string link_target;
  };
  // One link leads to an existing file and the other to nothing. Unlike a link to the payload,
  // neither is refused.
  for (const Case& c : {Case{"a.npz", "victim"}, Case{"b.npz", "nowhere"}}) {
    fs::create_symlink(c.link_target, dir / (c.dest + ".tmp"));
    const auto o = run_velmora(R"({"action":"install","path":"statics.npz","dest":")" + c.dest + "\"}", dir.path());
    expect_success(o, response(5000, key));
    EXPECT_EQ(slurp(dir / c.dest), payload_bytes(5000)) << c.dest;
    // Renaming a link moves the link itself. Had the copy gone through it, the destination would
    // be a link that still reads back the right bytes, which the content check alone would miss.
    EXPECT_FALSE(fs::is_symlink(dir / c.dest)) << c.dest;
    // symlink_status looks at the link itself. A plain exists follows it and would report a
    // dangling link left behind as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (c.dest + ".tmp")))) << c.dest;
  }
  EXPECT_EQ(slurp(dir / "victim"), "not to be overwritten");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(Install, FailureTextsInStepOrder) {
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(10));
  spit(dir / "plain", "a file where a directory should be");
  const std::string key = sha256sum_key(dir / "statics.npz");
  // The key comparison comes before the destination test.
  expect_failure(run_velmora(R"({"action":"install","path":"statics.npz","key":"sha256:ab"})", dir.path()),
                 hash_differs("sha256:ab", key));
  // A null destination counts the same as one that is not given.
  expect_failure(run_velmora(R"({"action":"install","path":"statics.npz","dest":null})", dir.path()),
                 "statics install destination absent");
  expect_failure(run_velmora(R"({"action":"install","path":"missing","dest":"d.npz"})", dir.path()),
                 os_error(ENOENT));
  // The parent of the destination is a regular file, so the directory cannot be made, and the
  // message names that parent rather than the whole destination.
  expect_failure(run_velmora(R"({"action":"install","path":"statics.npz","dest":"plain/d.npz"})", dir.path()),
                 "cannot make the destination directory plain: a regular file stands there");
  // A destination needs a file name to put the temporary file beside it.
  for (const char* dest : {"", "sub/..", "/"}) {
    // None of these ends in a usable name: one is empty, one ends in "..", one is the root.
    expect_failure(run_velmora(std::string(R"({"action":"install","path":"statics.npz","dest":")") + dest + "\"}",
                               dir.path()),
                   "statics install destination has no file name");
  }
  // /dev/null hashes as the empty file but is no regular file to copy.
  expect_failure(run_velmora(R"({"action":"install","path":"/dev/null","dest":"null.npz"})", dir.path()),
                 "the source path is neither a regular file nor a symlink to a regular file");
  // No failure left anything behind: no sub directory, no destination and no temporary file.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"plain", "statics.npz"}));
}

// A copy whose key is not the payload's never reaches the destination.
TEST(Install, CopyWithAnotherKeyIsNotPublished) {
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(10));
  spit(dir / "dest.npz", "earlier");
  // The function is called directly to hand it a key that the copy does not match. Through the
  // program, that would take a payload changing between its hashing and its copying.
  auto r = velmora::copy_and_verify((dir / "statics.npz").string(), (dir / "dest.npz.tmp").string(),
                                    "sha256:" + std::string(64, '0'), (dir / "dest.npz").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "statics changed during copy; prevents publishing unverified surface fields");
  // The check comes before publishing, so a file already at the destination keeps its content.
  EXPECT_EQ(slurp(dir / "dest.npz"), "earlier");
}

struct ProvenanceCase {
  std::string name;
  std::string record;           // "{hex}" stands for the payload's digest
  // This is raw JSON put into the request as it stands, so "3" is sent as a number.
  std::string truncation;       // the request's member value, or empty for none
  std::string expected_error;   // empty for success
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures instead
// of a dump of the struct's bytes. It has to stay in the namespace of ProvenanceCase.
void PrintTo(const ProvenanceCase& c, std::ostream* os) { *os << c.name; }

class VerifyStatics : public ::testing::TestWithParam<ProvenanceCase> {};

TEST_P(VerifyStatics, RecordChecks) {
  const ProvenanceCase& c = GetParam();
  ScratchDir dir;
  spit(dir / "statics.npz", payload_bytes(777));
  const std::string key = sha256sum_key(dir / "statics.npz");
  std::string record = c.record;
  // The record stores bare hex digits, so the 7-character prefix is cut off. The loop ends because
  // a digest never contains the placeholder.
  for (size_t p; (p = record.find("{hex}")) != std::string::npos;) record.replace(p, 5, key.substr(7));
  spit(dir / "statics.json", record);
  // This key matches no payload, yet some cases expect success: verify-statics goes by the
  // record's digest and does not compare the request's key.
  std::string req = R"({"action":"verify-statics","path":"statics.npz","key":"sha256:ignored")";
  // The member is left out altogether when the case has none. Record and request must agree, and
  // both lacking a truncation counts as agreement.
  if (!c.truncation.empty()) req += ",\"truncation\":" + c.truncation;
  req += "}";
  const auto o = run_velmora(req, dir.path());
  if (c.expected_error.empty()) {
    expect_success(o, response(777, key));
  } else {
    expect_failure(o, c.expected_error);
  }
}

// It is a bare member without braces, so a case can place it first, last or beside a second schema
// member. Cutting its first 9 characters, the name and colon, leaves just the quoted value for the
// array case.
const std::string kSchema = R"("schema":"tovra.tesko-global-statics/v1")";

// For example, nested(2) gives "[[]]". The record's own object is one level, so nested(126)
// reaches 127 levels and is accepted, while nested(127) fails at its last opening bracket. With
// the 40 characters of kSchema and 86 others before the first bracket, that is column 40 + 86 +
// 127 = 253.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A truncation of 3.0 or -3 counts as missing: it passes when the request has none and fails
// against a request for 3. Of two members with the same name the later one decides, for or against
// the record. In the invalid UTF-8 case the bad byte is at column 12, but the error is reported at
// the closing quote, column 13.
INSTANTIATE_TEST_SUITE_P(
    Records, VerifyStatics,
    ::testing::Values(
        ProvenanceCase{"full", "{" + kSchema + R"(,"truncation":3,"npz_sha256":"{hex}","other":[1,{}]})", "3", ""},
        ProvenanceCase{"no_truncation_either", "{" + kSchema + R"(,"npz_sha256":"{hex}"})", "", ""},
        ProvenanceCase{"float_truncation_is_missing", "{" + kSchema + R"(,"truncation":3.0,"npz_sha256":"{hex}"})",
                       "", ""},
        ProvenanceCase{"float_truncation_vs_request", "{" + kSchema + R"(,"truncation":3.0,"npz_sha256":"{hex}"})",
                       "3", kSchemaDiffers},
        ProvenanceCase{"negative_truncation_is_missing",
                       "{" + kSchema + R"(,"truncation":-3,"npz_sha256":"{hex}"})", "", ""},
        ProvenanceCase{"request_truncation_only", "{" + kSchema + R"(,"npz_sha256":"{hex}"})", "3", kSchemaDiffers},
        ProvenanceCase{"record_truncation_only", "{" + kSchema + R"(,"truncation":3,"npz_sha256":"{hex}"})", "",
                       kSchemaDiffers},
        ProvenanceCase{"truncation_differs", "{" + kSchema + R"(,"truncation":4,"npz_sha256":"{hex}"})", "3",
                       kSchemaDiffers},
        ProvenanceCase{"array_record", "[" + kSchema.substr(9) + "]", "", kSchemaDiffers},
        ProvenanceCase{"no_schema", R"({"npz_sha256":"{hex}"})", "", kSchemaDiffers},
        ProvenanceCase{"other_schema", R"({"schema":"tovra.tesko-global-statics/v2","npz_sha256":"{hex}"})", "",
                       kSchemaDiffers},
        ProvenanceCase{"schema_not_text", R"({"schema":["tovra.tesko-global-statics/v1"],"npz_sha256":"{hex}"})",
                       "", kSchemaDiffers},
        ProvenanceCase{"later_member_counts", R"({"schema":"x",)" + kSchema + R"(,"npz_sha256":"{hex}"})", "", ""},
        ProvenanceCase{"later_member_counts_against", "{" + kSchema + R"(,"schema":null,"npz_sha256":"{hex}"})", "",
                       kSchemaDiffers},
        ProvenanceCase{"digest_missing", "{" + kSchema + "}", "", kPayloadDiffers},
        ProvenanceCase{"digest_prefixed", "{" + kSchema + R"(,"npz_sha256":"sha256:{hex}"})", "", kPayloadDiffers},
        ProvenanceCase{"digest_not_text", "{" + kSchema + R"(,"npz_sha256":5})", "", kPayloadDiffers},
        ProvenanceCase{"digest_other", "{" + kSchema + R"(,"npz_sha256":"{hex}0"})", "", kPayloadDiffers},
        ProvenanceCase{"not_json", "{", "", "EOF while parsing an object at line 1 column 1"},
        ProvenanceCase{"trailing", "{" + kSchema + R"(,"npz_sha256":"{hex}"}
x)", "", "trailing characters at line 2 column 1"},
        ProvenanceCase{"nesting_127", "{" + kSchema + R"(,"npz_sha256":"{hex}","n":)" + nested(126) + "}", "", ""},
        ProvenanceCase{"nesting_128", "{" + kSchema + R"(,"npz_sha256":"{hex}","n":)" + nested(127) + "}", "",
                       "recursion limit exceeded at line 1 column " + std::to_string(kSchema.size() + 86 + 127)},
        ProvenanceCase{"invalid_utf8_in_text", "{\"schema\":\"\xff\"}", "",
                       "invalid unicode code point at line 1 column 13"}));

TEST(VerifyStaticsOrder, SchemaIsCheckedBeforeThePayloadIsRead) {
  ScratchDir dir;
  // There is no gone.npz, so getting the schema message proves that the payload had not been
  // opened yet.
  spit(dir / "gone.json", R"({"schema":"wrong"})");
  expect_failure(run_velmora(R"({"action":"verify-statics","path":"gone.npz"})", dir.path()), kSchemaDiffers);
  // The schema now passes but the digest is missing. The absent payload is reported first, so the
  // file is read before the digest is judged.
  spit(dir / "gone.json", "{" + kSchema + "}");
  expect_failure(run_velmora(R"({"action":"verify-statics","path":"gone.npz"})", dir.path()), os_error(ENOENT));
  // Here the record is missing as well, and the error is the same system message.
  expect_failure(run_velmora(R"({"action":"verify-statics","path":"nothing.npz"})", dir.path()), os_error(ENOENT));
}

TEST(VerifyStaticsOrder, ProvenancePathReplacesTheExtension) {
  struct Case {
    std::string payload, record;
  };
  // Only the last extension goes: "a.b.npz" keeps "a.b". A leading dot starts a name, not an
  // extension, and a dot in a directory's name is ignored. The empty path and the root come back
  // unchanged, where the standard replace_extension would append ".json" to them.
  for (const Case& c : {Case{"statics.npz", "statics.json"}, Case{"statics", "statics.json"},
                        Case{"a.b.npz", "a.b.json"}, Case{".hidden", ".hidden.json"}, Case{"d.x/f", "d.x/f.json"},
                        Case{"trail.", "trail.json"}, Case{"", ""}, Case{"/", "/"}}) {
    EXPECT_EQ(velmora::provenance_path(c.payload), c.record) << c.payload;
  }
  ScratchDir dir;
  fs::create_directory(dir / "d.x");
  // The dots in both the directory and the file name make the program find its record by the same
  // rule as the table above.
  spit(dir / "d.x/a.b.npz", "bytes");
  const std::string key = sha256sum_key(dir / "d.x/a.b.npz");
  spit(dir / "d.x/a.b.json", "{" + kSchema + R"(,"npz_sha256":")" + key.substr(7) + "\"}");
  expect_success(run_velmora(R"({"action":"verify-statics","path":"d.x/a.b.npz"})", dir.path()), response(5, key));
}

}  // namespace
