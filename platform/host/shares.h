// The share registry: which opens of which file exist, so that CreateFileW's share modes hold
// across the executors of one dvhost. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace host {

class ShareRegistry {
 public:
  struct Open {
    bool read;
    bool write;
    uint32_t share;
  };
  using FileId = std::pair<dev_t, ino_t>;

  // Records the open when it is compatible with every other open of the file.
  bool Add(FileId file, Open open, uint64_t* token) {
    std::lock_guard lock(mutex_);
    auto [first, last] = opens_.equal_range(file);
    for (auto it = first; it != last; ++it) {
      const Open& other = it->second.open;
      if ((open.read && !(other.share & kShareRead)) ||
          (open.write && !(other.share & kShareWrite)) ||
          (other.read && !(open.share & kShareRead)) ||
          (other.write && !(open.share & kShareWrite))) {
        return false;
      }
    }
    *token = ++next_;
    opens_.insert({file, Entry{*token, open}});
    return true;
  }

  void Remove(FileId file, uint64_t token) {
    std::lock_guard lock(mutex_);
    auto [first, last] = opens_.equal_range(file);
    for (auto it = first; it != last; ++it) {
      if (it->second.token == token) {
        opens_.erase(it);
        return;
      }
    }
  }

 private:
  static constexpr uint32_t kShareRead = 0x1;
  static constexpr uint32_t kShareWrite = 0x2;
  struct Entry {
    uint64_t token;
    Open open;
  };
  std::mutex mutex_;
  std::multimap<FileId, Entry> opens_;
  uint64_t next_ = 0;
};

}  // namespace host
