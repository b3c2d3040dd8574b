#include "hdf5/object/group.h"

#include <unordered_set>

#include <fmt/format.h>

#include "common/bytes.h"
#include "hdf5/base/address.h"
#include "hdf5/file/file_caches.h"
#include "hdf5/object/attribute_api.h"
#include "hdf5/format/btree_v1.h"
#include "hdf5/format/btree_v2.h"
#include "hdf5/base/checksum.h"
#include "hdf5/file/heap_block_cache.h"
#include "hdf5/format/fractal_heap.h"
#include "hdf5/format/local_heap.h"
#include "hdf5/messages/header_message.h"
#include "hdf5/format/object_header.h"

namespace hdf5 {

using detail::GroupLinks;
using detail::RawLink;

namespace {

struct LinkSources {
  std::optional<HeaderMessage::SymbolTable> symbol_table;  // the last one met
  std::vector<RawLink> compact;
  std::optional<LinkInfo> info;  // the last one met
};

LinkSources gather(const ObjectHeader& header) {
  LinkSources s;
  for (const auto& msg : header.messages) {
    if (const auto* link = msg.as<Link>()) {
      s.compact.push_back(RawLink{link->name, link->target});
    } else if (const auto* info = msg.as<LinkInfo>()) {
      s.info = *info;
    } else if (const auto* st = msg.as<HeaderMessage::SymbolTable>()) {
      s.symbol_table = *st;
    }
  }
  return s;
}

// Symbol table entries of cache type 2 are soft links: the entry has no object header, and the first four
// bytes of its scratch pad hold the offset of the link's value in the group's local heap.
constexpr uint32_t kSoftLinkCacheType = 2;

Result<void> old_style_links(const Hdf5File& file, const HeaderMessage::SymbolTable& st, std::vector<RawLink>& out) {
  const Storage& storage = *file.storage;
  const uint8_t O = file.offset_size(), L = file.length_size();
  ASSIGN_OR_RETURN(LocalHeap heap, LocalHeap::read(storage, st.heap_address, O, L));
  ASSIGN_OR_RETURN(auto entries, walk_btree_v1(storage, O, L, std::nullopt, st.btree_address));
  for (const auto& e : entries) {
    ASSIGN_OR_RETURN(SymbolTableNode node, SymbolTableNode::read(storage, e.child, O, L));
    for (const auto& entry : node.entries) {
      ASSIGN_OR_RETURN(std::string name, heap.string_at(storage, entry.link_name_offset));
      if (entry.cache_type == kSoftLinkCacheType) {
        ASSIGN_OR_RETURN(std::string value, heap.string_at(storage, common::load_le32(entry.scratch.data())));
        out.push_back(RawLink{std::move(name), LinkTarget{LinkTarget::Soft{std::move(value)}}});
      } else {
        out.push_back(RawLink{std::move(name), LinkTarget{LinkTarget::Hard{entry.object_header_address}}});
      }
    }
  }
  return {};
}

Result<void> dense_links(const Hdf5File& file, const LinkInfo& info, std::vector<RawLink>& out) {
  const Storage& storage = *file.storage;
  const uint8_t O = file.offset_size(), L = file.length_size();
  ASSIGN_OR_RETURN(FractalHeap heap, FractalHeap::read_header(storage, info.fractal_heap_address, O, L));
  ASSIGN_OR_RETURN(BTreeV2Header index, BTreeV2Header::read(storage, info.name_index_address, O, L));
  ASSIGN_OR_RETURN(auto records, collect_btree_v2_records(storage, index, O, L, nullptr));
  // The link of one record, or nothing for a record that names no heap object.
  auto link_of = [&](const BTreeV2Record& rec) -> Result<std::optional<RawLink>> {
    const std::vector<uint8_t>* id = nullptr;
    if (const auto* r = std::get_if<BTreeV2LinkName>(&rec)) id = &r->heap_id;
    if (const auto* r = std::get_if<BTreeV2LinkCreationOrder>(&rec)) id = &r->heap_id;
    if (!id) return std::optional<RawLink>();
    ASSIGN_OR_RETURN(std::vector<uint8_t> object, detail::heap_object(file, heap, *id));
    std::span<const uint8_t> body(object);
    // Some writers put four bytes of their own before the link message; its version byte is 1.
    if (body.size() >= 5 && body[0] != 1 && body[4] == 1) body = body.subspan(4);
    ByteCursor cur(body);
    ASSIGN_OR_RETURN(Link link, Link::parse(cur, O, body.size()));
    return std::optional<RawLink>(RawLink{std::move(link.name), std::move(link.target)});
  };
  out.reserve(out.size() + records.size());
  if (records.size() < kParallelSplitMembers) {
    for (const auto& rec : records) {
      ASSIGN_OR_RETURN(std::optional<RawLink> link, link_of(rec));
      if (link) out.push_back(std::move(*link));
    }
    return {};
  }
  // Each link is a read of its own from the heap: for the thousands of a tape's group they are read on
  // the worker pool, and gathered in record order with the first failure in that order, as one after
  // another.
  std::vector<std::optional<Result<std::optional<RawLink>>>> links(records.size());
  RETURN_IF_ERROR(WorkerPool::shared().parallel_for_helped(records.size(), [&](size_t i) -> Result<void> {
    links[i].emplace(link_of(records[i]));
    return {};
  }));
  for (auto& l : links) {
    if (!l->ok()) return err(std::move(*l).error());
    std::optional<RawLink> link = std::move(*l).value();
    if (link) out.push_back(std::move(*link));
  }
  return {};
}

// Every link of the group at `address`, read from storage on the first call and from the file's link
// cache after that.
Result<std::shared_ptr<const GroupLinks>> group_links(const Hdf5File& file, uint64_t address) {
  if (auto hit = detail::file_caches(file).link_cache.find(address)) return hit;
  ASSIGN_OR_RETURN(auto header, file.object_header(address));
  LinkSources sources = gather(*header);
  auto links = std::make_shared<GroupLinks>();
  if (sources.symbol_table) {
    // An old-style group lists its symbol table alone; link messages beside it are not looked at.
    RETURN_IF_ERROR(old_style_links(file, *sources.symbol_table, links->links));
    links->compact_count = links->links.size();
  } else {
    links->links = std::move(sources.compact);
    links->compact_count = links->links.size();
    if (sources.info && !is_undefined_address(sources.info->fractal_heap_address, file.offset_size())) {
      RETURN_IF_ERROR(dense_links(file, *sources.info, links->links));
    }
  }
  if (links->links.size() > UINT32_MAX) return err(Hdf5Error::InvalidData("group has more than 2^32 links"));
  links->by_name.reserve(links->links.size());
  for (size_t i = 0; i < links->links.size(); ++i) {
    links->by_name[links->links[i].name].push_back(static_cast<uint32_t>(i));
  }
  return detail::file_caches(file).link_cache.insert(address, std::move(links));
}

}  // namespace

Group root_group(const std::shared_ptr<const Hdf5File>& file) {
  const uint64_t root = file->superblock.root_address();
  return Group{"/", file, root, root};
}

bool is_committed_datatype(const ObjectHeader& header) {
  bool datatype = false;
  for (const auto& msg : header.messages) {
    switch (msg.kind()) {
      case HeaderMessage::Kind::Datatype:
        datatype = true;
        break;
      case HeaderMessage::Kind::DataLayout:
      case HeaderMessage::Kind::Link:
      case HeaderMessage::Kind::LinkInfo:
      case HeaderMessage::Kind::GroupInfo:
      case HeaderMessage::Kind::SymbolTable:
        return false;
      default:
        break;
    }
  }
  return datatype;
}

Result<MemberKind> member_kind(const Hdf5File& file, uint64_t address) {
  ASSIGN_OR_RETURN(ObjectKind kind, file.object_kind(address));
  if (kind == ObjectKind::Dataset) return MemberKind::Dataset;
  ASSIGN_OR_RETURN(auto header, file.object_header(address));
  if (is_committed_datatype(*header)) return MemberKind::CommittedDatatype;
  return MemberKind::Group;
}

Result<std::vector<GroupMember>> Group::collect(uint32_t depth, const std::string* only, Budget* budget) const {
  ASSIGN_OR_RETURN(const std::shared_ptr<const GroupLinks> links, group_links(*file, address));

  std::vector<GroupMember> out;
  // Soft links are followed only for links that are asked for; one that cannot be followed, and every
  // external link, is left out. A checksum that fails on the way is damage, not a dangling link: it
  // fails the listing.
  auto follow = [&](const RawLink& link) -> Result<std::optional<GroupMember>> {
    using Followed = std::optional<GroupMember>;
    if (const auto* hard = link.target.as<LinkTarget::Hard>()) return Followed(GroupMember{link.name, hard->address});
    if (const auto* soft = link.target.as<LinkTarget::Soft>()) {
      Budget own;
      auto resolved = resolve(soft->path, depth, budget ? *budget : own);
      if (resolved.ok()) return Followed(GroupMember{link.name, *resolved, true});
      if (resolved.error().root_cause().kind() == Hdf5Error::Kind::ChecksumMismatch) {
        return err(std::move(resolved).error().with_context(link.name));
      }
    }
    return Followed();
  };
  if (only) {
    // The first link of the name that can be followed.
    const auto it = links->by_name.find(*only);
    if (it == links->by_name.end()) return out;
    for (const uint32_t i : it->second) {
      ASSIGN_OR_RETURN(std::optional<GroupMember> m, follow(links->links[i]));
      if (m) {
        out.push_back(std::move(*m));
        break;
      }
    }
    return out;
  }
  const size_t compact = links->compact_count;
  for (size_t i = 0; i < compact; ++i) {
    ASSIGN_OR_RETURN(std::optional<GroupMember> m, follow(links->links[i]));
    if (m) out.push_back(std::move(*m));
  }
  if (compact == links->links.size()) return out;
  // A link stored both in the header and densely is listed once when it leads to the same object.
  std::unordered_set<std::string> seen;
  auto key = [](const GroupMember& m) { return m.name + '\0' + std::to_string(m.address); };
  for (const auto& m : out) seen.insert(key(m));
  for (size_t i = compact; i < links->links.size(); ++i) {
    ASSIGN_OR_RETURN(std::optional<GroupMember> m, follow(links->links[i]));
    if (!m || !seen.insert(key(*m)).second) continue;
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<GroupMember>> Group::members(uint32_t depth) const {
  return collect(depth, nullptr, nullptr);
}

Result<std::optional<GroupMember>> Group::find_member(const std::string& name, uint32_t depth,
                                                     Budget* budget) const {
  ASSIGN_OR_RETURN(auto found, collect(depth, &name, budget));
  if (found.empty()) return std::optional<GroupMember>{};
  return std::optional<GroupMember>(std::move(found.front()));
}

Result<Group> Group::member_group(const std::string& name, uint32_t depth, Budget* budget) const {
  ASSIGN_OR_RETURN(std::optional<GroupMember> m, find_member(name, depth, budget));
  if (!m) return err(Hdf5Error::GroupNotFound(name));
  ASSIGN_OR_RETURN(ObjectKind kind, file->object_kind(m->address));
  if (kind == ObjectKind::Dataset) {
    return err(Hdf5Error::GroupNotFound(fmt::format("'{}' is a dataset, not a group", name)));
  }
  // A committed datatype has none of a group's messages; it must not pass for an empty group.
  ASSIGN_OR_RETURN(auto header, file->object_header(m->address));
  if (is_committed_datatype(*header)) {
    return err(Hdf5Error::GroupNotFound(fmt::format("'{}' is a committed datatype, not a group", name)));
  }
  return Group{name, file, m->address, root_address, m->soft_link};
}

Result<Group> Group::group(const std::string& name) const {
  return member_group(name, 0, nullptr);
}

Result<std::optional<GroupMember>> Group::member(const std::string& name) const {
  return find_member(name, 0, nullptr);
}

Result<uint64_t> Group::resolve_soft_link(const std::string& target, uint32_t depth) const {
  Budget budget;
  return resolve(target, depth, budget);
}

Result<uint64_t> Group::resolve(const std::string& target, uint32_t depth, Budget& budget) const {
  if (depth > kMaxSoftLinkDepth) {
    return err(Hdf5Error::Other(fmt::format("soft link resolution exceeded maximum depth ({}) — possible cycle at '{}'",
                                            kMaxSoftLinkDepth + 1, target)));
  }
  if (budget.steps_left == 0) {
    return err(Hdf5Error::Other(
        fmt::format("soft link resolution exceeded {} steps — possible cycle at '{}'", kMaxSoftLinkSteps, target)));
  }
  --budget.steps_left;
  std::vector<std::string> parts;
  bool dot = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    // "." names the group the path has reached so far, as in the HDF5 library's path walk.
    if (slash == start + 1 && target[start] == '.') {
      dot = true;
    } else if (slash > start) {
      parts.push_back(target.substr(start, slash - start));
    }
    start = slash + 1;
  }
  const bool absolute = !target.empty() && target[0] == '/';
  if (parts.empty()) return dot && !absolute ? address : root_address;
  Group current{"", file, absolute ? root_address : address, root_address};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    ASSIGN_OR_RETURN(current, current.member_group(parts[i], depth + 1, &budget));
  }
  ASSIGN_OR_RETURN(std::optional<GroupMember> m, current.find_member(parts.back(), depth + 1, &budget));
  if (!m) return err(Hdf5Error::Other(fmt::format("soft link target '{}' not found", target)));
  return m->address;
}

Result<std::vector<ResolvedAttribute>> Group::attributes() const {
  ASSIGN_OR_RETURN(auto header, file->object_header(address));
  ObjectHeader copy = *header;
  RETURN_IF_ERROR(resolve_shared_messages(copy, *file->storage, file->offset_size(), file->length_size()));
  ASSIGN_OR_RETURN(auto attrs, collect_attributes(copy.messages, *file));
  std::vector<ResolvedAttribute> out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) out.push_back(resolve_vlen_string(a, *file));
  return out;
}

Result<DatasetPath> parse_dataset_path(const std::string& path) {
  DatasetPath out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) {
      out.components.push_back(path.substr(start, slash - start));
      out.key += "/" + out.components.back();
    }
    start = slash + 1;
  }
  if (out.components.empty()) return err(Hdf5Error::DatasetNotFound(path).with_context(path));
  return out;
}

}  // namespace hdf5
