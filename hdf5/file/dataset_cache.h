// Datasets opened by path, one cache per open file. Records hold every field of a dataset except the
// file handle, the decoded-chunk cache and the filter registry, so the cache never keeps its file open.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hdf5 {

// Defined by the dataset reader.
struct DatasetRecord;

class DatasetCache {
 public:
  // The record under a normalized path ("/a/b"), or null. The lock is held only for the lookup.
  std::shared_ptr<const DatasetRecord> find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Stores a record, replacing any entry another thread stored in the meantime.
  void insert(const std::string& key, std::shared_ptr<const DatasetRecord> record) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[key] = std::move(record);
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const DatasetRecord>> entries_;
};

}  // namespace hdf5
