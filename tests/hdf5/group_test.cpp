#include "hdf5/object/group.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hdf5/format/btree_v2.h"
#include "hdf5/base/checksum.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/file_caches.h"
#include "hdf5/format/object_header.h"
#include "structure_support.h"

namespace hdf5 {
namespace {

const char* const kGroupsScript = "hdf5_groups.py";

std::shared_ptr<const Hdf5File> open_group_fixture(const std::string& name) {
  auto f = Hdf5File::open(h5test::fixture(kGroupsScript, name));
  EXPECT_TRUE(f.ok()) << name << ": " << (f.ok() ? "" : f.error().message());
  return f.ok() ? std::shared_ptr<const Hdf5File>(*f) : nullptr;
}

// The group at an absolute path, opened component by component from the root.
Group open_group(const std::shared_ptr<const Hdf5File>& file, const std::string& path) {
  Group g = root_group(file);
  for (const auto& part : h5test::split(path, '/')) {
    if (part.empty()) continue;
    auto next = g.group(part);
    EXPECT_TRUE(next.ok()) << path << ": " << next.error().message();
    if (!next.ok()) return g;
    g = *next;
  }
  return g;
}

struct Oracle {
  // (file, group) -> the members h5py lists
  std::map<std::pair<std::string, std::string>, std::vector<GroupMember>> members;
  std::map<std::pair<std::string, std::string>, std::string> kinds;  // (file, address) -> kind
  std::map<std::string, uint64_t> roots;
};

const Oracle& group_oracle() {
  static const Oracle o = [] {
    Oracle o;
    for (const auto& row : h5test::read_oracle(h5test::fixture(kGroupsScript, "groups_oracle.txt"))) {
      if (row[0] == "R") o.roots[row[1]] = std::stoull(row[2]);
      if (row[0] != "M") continue;
      const uint64_t addr = std::stoull(row[4]);
      o.members[{row[1], row[2]}].push_back(GroupMember{h5test::unhex_text(row[3]), addr});
      o.kinds[{row[1], row[4]}] = row[5];
    }
    return o;
  }();
  return o;
}

std::vector<GroupMember> sorted(std::vector<GroupMember> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.address) < std::tie(b.name, b.address);
  });
  return v;
}

std::vector<std::string> names(const std::vector<GroupMember>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.name);
  return out;
}

TEST(Groups, ListingsMatchTheLibrary) {
  ASSERT_FALSE(group_oracle().members.empty());
  for (const auto& [where, want] : group_oracle().members) {
    auto file = open_group_fixture(where.first);
    ASSERT_TRUE(file);
    auto got = open_group(file, where.second).members();
    ASSERT_TRUE(got.ok()) << where.first << " " << where.second << ": " << got.error().message();
    EXPECT_EQ(sorted(*got), sorted(want)) << where.first << " " << where.second;
  }
  EXPECT_EQ(group_oracle().members.at({"old_style.h5", "/big"}).size(), 600u);
  EXPECT_EQ(group_oracle().members.at({"new_style.h5", "/dense6000"}).size(), 6000u);
  EXPECT_EQ(group_oracle().members.at({"new_style.h5", "/bomb"}).size(), 2u);  // ok, and good leading to it
}

TEST(Groups, ListingOrderFollowsTheStorage) {
  // Old-style: symbol table nodes in B-tree order, which is name order.
  auto old_file = open_group_fixture("old_style.h5");
  auto big = open_group(old_file, "/big").members();
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(std::is_sorted(big->begin(), big->end(), [](auto& a, auto& b) { return a.name < b.name; }));

  auto file = open_group_fixture("new_style.h5");
  // Compact: message order, which is the order of creation.
  auto compact = open_group(file, "/compact20").members();
  ASSERT_TRUE(compact.ok());
  ASSERT_EQ(compact->size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ((*compact)[i].name, fmt::format("member_{:02d}", i));
  // Unresolvable soft links and external links drop out of the message order.
  auto links = open_group(file, "/links").members();
  ASSERT_TRUE(links.ok());
  auto header = file->object_header(open_group(file, "/links").address);
  ASSERT_TRUE(header.ok());
  std::vector<std::string> in_messages;
  for (const auto& msg : (*header)->messages) {
    const Link* l = msg.as<Link>();
    if (l && l->name.rfind("cyc_", 0) != 0 && l->name != "ext" && l->name != "soft_missing") in_messages.push_back(l->name);
  }
  EXPECT_EQ(in_messages.size(), 7u);
  EXPECT_EQ(names(*links), in_messages);
  // Dense: the order of the name index, by lookup3 of the name.
  for (const char* g : {"/dense60", "/dense6000", "/ordered", "/dense_links"}) {
    auto dense = open_group(file, g).members();
    ASSERT_TRUE(dense.ok()) << g;
    std::vector<uint32_t> hashes;
    for (const auto& m : *dense) hashes.push_back(lookup3_hash(reinterpret_cast<const uint8_t*>(m.name.data()), m.name.size()));
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end())) << g;
  }
}

TEST(Groups, LargeDenseGroupHasADepthTwoNameIndex) {
  auto file = open_group_fixture("new_style.h5");
  Group g = open_group(file, "/dense6000");
  auto header = file->object_header(g.address);
  ASSERT_TRUE(header.ok());
  const LinkInfo* info = (*header)->first<LinkInfo>();
  ASSERT_NE(info, nullptr);
  auto index = BTreeV2Header::read(*file->storage, info->name_index_address, file->offset_size(), file->length_size());
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->depth, 2);
  EXPECT_EQ(index->total_records, 6000u);
  EXPECT_EQ(index->record_type, kBTreeV2LinkName);
}

TEST(Groups, OldStyleGroupsThroughTheirSymbolTable) {
  const std::string path = h5test::fixture(kGroupsScript, "old_style.h5");
  auto file = open_group_fixture("old_style.h5");
  auto header = file->object_header(open_group(file, "/big").address);
  ASSERT_TRUE(header.ok());
  const auto* st = (*header)->first<HeaderMessage::SymbolTable>();
  ASSERT_NE(st, nullptr);
  auto root_node = file->storage->read_at(st->btree_address, 8);
  ASSERT_TRUE(root_node.ok());
  EXPECT_EQ(root_node->as_slice()[5], 1);  // 600 members need a level-1 group B-tree

  // The same file with the B-tree address of /empty made undefined: no members, but its local heap is
  // still read and must be valid.
  const uint64_t empty_addr = open_group(file, "/empty").address;
  auto empty_header = file->object_header(empty_addr);
  const auto* est = (*empty_header)->first<HeaderMessage::SymbolTable>();
  ASSERT_NE(est, nullptr);
  auto bytes = h5test::read_bytes(path);
  h5test::Bytes pattern;
  pattern.u64(est->btree_address).u64(est->heap_address);
  auto at = std::search(bytes.begin() + empty_addr, bytes.end(), pattern.bytes().begin(), pattern.bytes().end());
  ASSERT_NE(at, bytes.end());
  std::fill(at, at + 8, 0xFF);
  auto patched = Hdf5File::open(h5test::write_bytes("old_undefined_tree.h5", bytes));
  ASSERT_TRUE(patched.ok());
  auto none = Group{"empty", *patched, empty_addr, root_group(*patched).address}.members();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  bytes.at(est->heap_address) = 'h';
  auto bad_heap = Hdf5File::open(h5test::write_bytes("old_bad_heap.h5", bytes));
  ASSERT_TRUE(bad_heap.ok());
  auto fails = Group{"empty", *bad_heap, empty_addr, root_group(*bad_heap).address}.members();
  ASSERT_FALSE(fails.ok());
  EXPECT_EQ(fails.error().message(), "invalid local heap signature");
}

TEST(Groups, ObjectsWithoutGroupMessagesListNothing) {
  auto file = open_group_fixture("old_style.h5");
  auto small = open_group(file, "/small").members();
  ASSERT_TRUE(small.ok());
  for (const auto& m : *small) {
    if (m.name != "T2") continue;
    auto inside = Group{"T2", file, m.address, root_group(file).address}.members();
    ASSERT_TRUE(inside.ok());
    EXPECT_TRUE(inside->empty());
  }
}

TEST(Groups, RootGroupOfEachSuperblockForm) {
  for (const char* name : {"old_style.h5", "new_style.h5"}) {
    auto file = open_group_fixture(name);
    Group root = root_group(file);
    EXPECT_EQ(root.path, "/");
    EXPECT_EQ(root.address, group_oracle().roots.at(name)) << name;
    EXPECT_EQ(root.root_address, root.address);
  }
  EXPECT_EQ(open_group_fixture("old_style.h5")->superblock.version, 0);
  EXPECT_GE(open_group_fixture("new_style.h5")->superblock.version, 2);
}

TEST(Groups, SubgroupsByName) {
  auto file = open_group_fixture("old_style.h5");
  Group root = root_group(file);
  auto small = root.group("small");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->path, "small");
  EXPECT_EQ(small->root_address, root.address);
  struct Case {
    Group from;
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {*small, "T2", "group not found: 'T2' is a dataset, not a group"},
      {*small, "t2", "group not found: t2"},
      {root, "nothing", "group not found: nothing"},
      {root, "small/sub", "group not found: small/sub"},  // one component, never split
      {root, "dtype_f8", "group not found: 'dtype_f8' is a committed datatype, not a group"},
  };
  for (const auto& c : cases) {
    auto r = c.from.group(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::GroupNotFound);
  }
  // A hard link back to the root is a group like any other.
  auto nf = open_group_fixture("new_style.h5");
  auto up = open_group(nf, "/loop").group("up");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->address, root_group(nf).address);
  // Names in a dense group are found through their hash.
  Group d6000 = open_group(nf, "/dense6000");
  auto l5999 = d6000.group("link_05999");
  ASSERT_TRUE(l5999.ok()) << l5999.error().message();
  EXPECT_EQ(l5999->address, open_group(nf, "/compact20").address);
  EXPECT_EQ(d6000.group("link_05997").error().message(), "group not found: 'link_05997' is a dataset, not a group");
  EXPECT_EQ(d6000.group("link_06000").error().message(), "group not found: link_06000");
  auto again = up->group("loop");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->address, open_group(nf, "/loop").address);
}

TEST(Groups, SoftLinkResolution) {
  auto file = open_group_fixture("new_style.h5");
  Group root = root_group(file);
  Group links = open_group(file, "/links");
  const uint64_t target = open_group(file, "/links/target").address;
  struct Case {
    Group from;
    std::string path;
    uint32_t depth;
    std::optional<uint64_t> address;
    std::string message;
  };
  const Case cases[] = {
      {links, "/links/target", 0, target, ""},
      {links, "target", 0, target, ""},
      {root, "links/target", 0, target, ""},
      {links, "/", 0, root.address, ""},
      {links, "//", 0, root.address, ""},
      {links, "", 0, root.address, ""},
      {links, "soft_abs", 0, target, ""},  // through a soft link
      {links, "links/target", 0, std::nullopt, "group not found: links"},
      {links, "data_missing", 0, std::nullopt, "soft link target 'data_missing' not found"},
      {links, "/nowhere/at/all", 0, std::nullopt, "group not found: nowhere"},
      {links, "cyc_a", 0, std::nullopt, "soft link target 'cyc_a' not found"},
      {links, "target", 16, std::nullopt,
       "soft link resolution exceeded maximum depth (16) \u2014 possible cycle at 'target'"},
      {root, "/r/y", 0, std::nullopt, "group not found: r"},
      {open_group(file, "/bomb"), "a", 0, std::nullopt, "soft link target 'a' not found"},
  };
  for (const auto& c : cases) {
    auto r = c.from.resolve_soft_link(c.path, c.depth);
    if (c.address) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, *c.address) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.message) << c.path;
    }
  }
}

// The dataset opener stands in for the dataset reader's: a member is a dataset when its header says so.
struct FakeDataset {
  GroupMember member;
};
Result<FakeDataset> fake_open(const std::shared_ptr<const Hdf5File>& file, const GroupMember& m) {
  auto kind = file->object_kind(m.address);
  if (kind.ok() && *kind == ObjectKind::Dataset) return FakeDataset{m};
  return err(Hdf5Error::InvalidData("no dataset: " + m.name));
}

TEST(Groups, ChildrenSplitIntoDatasetsAndGroups) {
  auto file = open_group_fixture("old_style.h5");
  auto top = split_children<FakeDataset>(root_group(file), fake_open);
  ASSERT_TRUE(top.ok());
  std::vector<std::string> groups;
  for (const auto& g : top->groups) groups.push_back(g.path);
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"big", "empty", "small"}));  // the committed datatype is left out
  EXPECT_TRUE(top->datasets.empty());

  auto big = split_children<FakeDataset>(open_group(file, "/big"), fake_open);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->datasets.size(), 300u);
  EXPECT_EQ(big->groups.size(), 300u);
  EXPECT_EQ(big->datasets.front().member.name, "d000");
  EXPECT_EQ(big->groups.front().root_address, root_group(file).address);

  // A dataset that cannot be opened is left out of the datasets, and kept with its opener's error.
  auto picky = [](const std::shared_ptr<const Hdf5File>& f, const GroupMember& m) -> Result<FakeDataset> {
    if (m.name == "d001") return err(Hdf5Error::InvalidData("d001 refused"));
    return fake_open(f, m);
  };
  auto some = split_children<FakeDataset>(open_group(file, "/big"), picky);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->datasets.size(), 299u);
  EXPECT_EQ(some->groups.size(), 300u);
  ASSERT_EQ(some->unreadable.size(), 1u);
  EXPECT_EQ(some->unreadable[0].name, "d001");
  EXPECT_EQ(some->unreadable[0].error.message(), "invalid data: d001 refused");
  EXPECT_TRUE(big->unreadable.empty());

  auto nf = open_group_fixture("new_style.h5");
  auto links = split_children<FakeDataset>(open_group(nf, "/links"), fake_open);
  ASSERT_TRUE(links.ok());
  std::vector<std::string> ds;
  for (const auto& d : links->datasets) ds.push_back(d.member.name);
  EXPECT_EQ(ds, (std::vector<std::string>{"data", "soft_rel"}));
  EXPECT_EQ(links->groups.size(), 5u);  // target, soft_abs, to_root, to_root2, hard_dup
}

TEST(Groups, DatasetPaths) {
  struct Case {
    std::string path;
    std::string key;  // empty: refused
    std::string message;
  };
  const Case cases[] = {
      {"T2", "/T2", ""},
      {"/T2", "/T2", ""},
      {"//T2", "/T2", ""},
      {"T2/", "/T2", ""},
      {"a//b/", "/a/b", ""},
      {"", "", ": dataset not found: "},
      {"/", "", "/: dataset not found: /"},
      {"///", "", "///: dataset not found: ///"},
  };
  for (const auto& c : cases) {
    auto r = parse_dataset_path(c.path);
    if (c.key.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().root_cause().kind(), Hdf5Error::Kind::DatasetNotFound);
    } else {
      ASSERT_TRUE(r.ok()) << c.path;
      EXPECT_EQ(r->key, c.key);
    }
  }

  auto file = open_group_fixture("old_style.h5");
  const uint64_t t2 = [&] {
    auto members = open_group(file, "/small").members();
    for (const auto& m : *members) {
      if (m.name == "T2") return m.address;
    }
    return uint64_t{0};
  }();
  struct Walk {
    std::string path;
    std::string message;  // empty: found T2
  };
  const Walk walks[] = {
      {"small/T2", ""},
      {"//small//T2/", ""},
      {"small/t2", "small/t2: dataset not found: t2"},
      {"small/sub", "small/sub: dataset not found: sub"},
      {"small", "small: dataset not found: small"},
      {"small/T2/x", "small/T2/x: group not found: 'T2' is a dataset, not a group"},
      {"Small/T2", "Small/T2: group not found: Small"},
  };
  for (const auto& w : walks) {
    auto parsed = parse_dataset_path(w.path);
    ASSERT_TRUE(parsed.ok());
    auto r = walk_to_dataset<FakeDataset>(file, w.path, *parsed, fake_open);
    if (w.message.empty()) {
      ASSERT_TRUE(r.ok()) << w.path << ": " << r.error().message();
      EXPECT_EQ(r->member.address, t2);
    } else {
      ASSERT_FALSE(r.ok()) << w.path;
      EXPECT_EQ(r.error().message(), w.message);
      EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::Context);
    }
  }
}

TEST(Groups, ChildrenAreGroupsOnlyWhenTheyAreGroups) {
  // A virtual dataset and datasets whose headers do not parse here (shared-message-table datatypes) are
  // no groups; old-style soft links to groups and datasets land on their side of the split.
  for (const auto& [fname, gpath] : std::vector<std::pair<std::string, std::string>>{
           {"mixed.h5", "/g"}, {"old_soft.h5", "/"}, {"old_soft.h5", "/grp"}}) {
    SCOPED_TRACE(fname + " " + gpath);
    auto file = open_group_fixture(fname);
    ASSERT_TRUE(file);
    auto children = group_children(open_group(file, gpath));
    ASSERT_TRUE(children.ok()) << children.error().message();
    std::set<std::pair<std::string, uint64_t>> want_groups, want_datasets, got_groups, got_datasets;
    for (const auto& m : group_oracle().members.at({fname, gpath})) {
      const std::string& kind = group_oracle().kinds.at({fname, std::to_string(m.address)});
      (kind == "group" ? want_groups : want_datasets).insert({m.name, m.address});
    }
    for (const auto& g : children->groups) got_groups.insert({g.path, g.address});
    for (const auto& d : children->datasets) got_datasets.insert({d.path(), d.address()});
    EXPECT_EQ(got_groups, want_groups);
    // Every dataset listed is one for the library; those this reader cannot open are left out.
    for (const auto& d : got_datasets) EXPECT_EQ(want_datasets.count(d), 1u) << d.first;
    if (fname == "mixed.h5") {
      EXPECT_EQ(got_datasets.size(), 1u);  // plain; not the virtual one
      // The virtual dataset is kept aside with its header's error, not dropped.
      ASSERT_EQ(children->unreadable.size(), 1u);
      EXPECT_EQ(want_datasets.count({children->unreadable[0].name, children->unreadable[0].address}), 1u);
      EXPECT_EQ(children->unreadable[0].error.message(), "unsupported layout class 3");
    } else {
      EXPECT_TRUE(children->unreadable.empty());
    }
    if (fname == "old_soft.h5") {
      EXPECT_EQ(got_datasets, want_datasets);
    }
  }
  // Dataset "b" of this file keeps its datatype in the shared object header message table, which this
  // reader does not read: its header fails, and it is neither a group nor a dataset ("a" is a dataset).
  auto sohm = Hdf5File::open(h5test::fixture("hdf5_header_fixtures.py", "sohm.h5"));
  ASSERT_TRUE(sohm.ok());
  const std::shared_ptr<const Hdf5File> file = *sohm;
  auto members = root_group(file).members();
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(members->size(), 2u);
  auto children = group_children(root_group(file));
  ASSERT_TRUE(children.ok()) << children.error().message();
  EXPECT_TRUE(children->groups.empty());
  ASSERT_EQ(children->datasets.size(), 1u);
  EXPECT_EQ(children->datasets[0].path(), "a");
  // It is kept aside with its header's own error, and opening it by path says so.
  const std::string sohm_text =
      "invalid data: SOHM table lookup not yet supported \xE2\x80\x94 file uses shared object header messages";
  ASSERT_EQ(children->unreadable.size(), 1u);
  EXPECT_EQ(children->unreadable[0].name, "b");
  EXPECT_EQ(children->unreadable[0].error.message(), sohm_text);
  auto b = open_dataset(file, "/b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "/b: " + sohm_text);
  EXPECT_TRUE(open_dataset(file, "/a").ok());
}

// A soft link that cannot be followed because a checksum fails on the way is damage, not a dangling
// link: the listing that holds it fails, while a missing target or a cycle still leaves it out.
TEST(Groups, SoftLinksThroughADamagedIndexFailTheListing) {
  const std::string src = h5test::fixture(kGroupsScript, "new_style.h5");
  auto file = open_group_fixture("new_style.h5");
  Group root = root_group(file);
  auto header = file->object_header(root.address);
  ASSERT_TRUE(header.ok());
  const LinkInfo* info = (*header)->first<LinkInfo>();
  ASSERT_NE(info, nullptr);  // the root's links are dense
  const Group links = open_group(file, "/links");
  const Group compact20 = open_group(file, "/compact20");
  ASSERT_TRUE(links.members().ok());

  // A byte of a record in the root's name index: its root node's checksum fails.
  auto bytes = h5test::read_bytes(src);
  uint64_t node = 0;
  for (int i = 7; i >= 0; --i) node = node << 8 | bytes.at(info->name_index_address + 16 + i);
  bytes.at(node + 8) ^= 0x01;
  auto damaged = Hdf5File::open(h5test::write_bytes("new_style_root_index.h5", bytes));
  ASSERT_TRUE(damaged.ok());
  const std::shared_ptr<const Hdf5File> f = *damaged;
  // The absolute soft link of /links (to /links/target) starts from the root's listing.
  auto listed = Group{links.path, f, links.address, links.root_address}.members();
  ASSERT_FALSE(listed.ok());
  const std::string want = "soft_abs: checksum mismatch: expected 0x";
  EXPECT_EQ(listed.error().message().substr(0, want.size()), want) << listed.error().message();
  // A group whose links lead nowhere near the damage lists as before.
  auto plain = Group{compact20.path, f, compact20.address, compact20.root_address}.members();
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->size(), 20u);
}

TEST(Groups, LookupsByNameReadEachLinkOnce) {
  // Groups of many links written by h5py (earliest: old-style; latest: compact and dense) and by
  // h5repack (dense). Looking every member up by name reads the group's links from storage once.
  struct Case {
    std::string file, group;
  };
  for (const Case& c : std::vector<Case>{{"old_style.h5", "/big"},
                                         {"new_style.h5", "/compact20"},
                                         {"new_style.h5", "/dense6000"},
                                         {"repacked.h5", "/big"}}) {
    SCOPED_TRACE(c.file + " " + c.group);
    auto file = open_group_fixture(c.file);
    ASSERT_TRUE(file);
    const auto* storage = dynamic_cast<const FileStorage*>(file->storage.get());
    ASSERT_NE(storage, nullptr);
    const Group g = open_group(file, c.group);  // the root's links are gathered here
    const auto& want = group_oracle().members.at({c.file, c.group});
    const uint64_t n = want.size();
    ASSERT_GE(n, 20u);

    const uint64_t reads0 = storage->reads(), links0 = hdf5::detail::file_caches(*file).link_cache.links_gathered();
    for (const auto& m : want) {
      auto got = g.member(m.name);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_TRUE(got->has_value()) << m.name;
      EXPECT_EQ((*got)->address, m.address) << m.name;
    }
    const uint64_t reads1 = storage->reads(), links1 = hdf5::detail::file_caches(*file).link_cache.links_gathered();
    EXPECT_EQ(links1 - links0, n);  // every link of the group, once
    // A few reads per link for the one gathering (a name or a heap object, its share of the nodes),
    // however many names are looked up: a walk over the group per lookup reads on the order of n^2 / 2.
    EXPECT_LE(reads1 - reads0, 4 * n + 64);

    // Further lookups by name, and subgroups and datasets opened by path, gather no link again.
    for (const auto& m : want) ASSERT_TRUE(g.member(m.name).ok());
    EXPECT_EQ(storage->reads(), reads1);
    EXPECT_EQ(hdf5::detail::file_caches(*file).link_cache.links_gathered(), links1);
    uint64_t opened = 0;
    for (const auto& m : want) {
      const std::string& kind = group_oracle().kinds.at({c.file, std::to_string(m.address)});
      if (kind == "dataset") opened += open_dataset(file, c.group + "/" + m.name).ok();
      if (kind == "group") opened += g.group(m.name).ok();
    }
    EXPECT_EQ(opened, n);
    EXPECT_EQ(hdf5::detail::file_caches(*file).link_cache.links_gathered(), links1);
  }
}

// The links of a dense group are objects of one fractal heap, found through the same indirect blocks and
// mostly in the same few direct blocks: listing the group reads each part of the file once, however many
// links it holds, and lists what the library lists.
TEST(Groups, ADenseListingReadsEachHeapBlockOnce) {
  OpenOptions options;
  const auto watch = std::make_shared<StorageWatch>();
  options.storage_watch = watch;
  auto opened = Hdf5File::open(h5test::fixture(kGroupsScript, "new_style.h5"), std::move(options));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::shared_ptr<const Hdf5File> file = *opened;
  const Group root = root_group(file);
  auto found = root.member("dense6000");
  ASSERT_TRUE(found.ok() && found->has_value());
  watch->clear();
  const Group g{"dense6000", file, (*found)->address, root.root_address};
  auto listed = g.members();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  const auto& want = group_oracle().members.at({"new_style.h5", "/dense6000"});
  EXPECT_EQ(sorted(*listed), sorted(want));
  std::map<std::pair<uint64_t, uint64_t>, int> times;
  for (const auto& r : watch->reads()) ++times[r];
  for (const auto& [read, n] : times) EXPECT_EQ(n, 1) << read.second << " bytes at " << read.first;
  // The heap's blocks hold the 6000 links: far fewer reads than links.
  EXPECT_LT(watch->reads().size(), want.size() / 4);
}

}  // namespace
}  // namespace hdf5
