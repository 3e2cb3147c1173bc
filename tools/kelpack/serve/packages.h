// The packages of kelpack serve's folder: opened only as entries of its
// listing, read at offsets through a descriptor of their own, and what every
// download of one of them shares (the tag plan's base, the ETag's hash, the
// plans of the tags asked for), kept per file identity.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kel/pe_writer.h"

namespace kelpack::serve {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Reads at offsets of the file open at `fd` (pread): many downloads share
// no file position.
PeReadAt DescriptorReader(int fd);

// Whether the file open at `fd` was written since `opened` was taken: its
// size or its modification time differ (not its change time, which a rename
// over it sets too, and which leaves its bytes as they were). A write in the
// same tick of the file system's clock as the open goes unseen; every later
// one is seen.
bool ChangedSinceOpened(int fd, const struct stat& opened);

// A name the server offers: a plain file name ending in .exe, of characters
// that go into a header and a URL as they are.
bool ServedName(std::string_view name);

// The package of that name in the folder's listing, opened; an empty
// descriptor when the listing has no regular file of that name. The name
// from the request is only compared with the listing's names: what is
// opened is a listed entry of the folder, never a path built from a request.
// Out of descriptors or memory: the package may well be there, and the
// client should hear that the server is busy, not that it has no such file.
// *busy, when given, tells a package not found from one the server had no
// room to open.
Descriptor OpenListed(int folder, const std::string& name, struct stat* st, bool* busy = nullptr);

// The served names of the folder's listing, sorted.
std::vector<std::string> ListedNames(int folder);

// What every download of one package needs: the plan's base and a hash of
// the untagged bytes, for ETags that every server of the same files agrees
// on. Computed once per file identity; a file replaced on disk is another
// identity (another inode, or another size or time).
struct PackageBase {
  PeTrailerBase Base;
  std::string Hash;
};

class BaseCache {
 public:
  // The base of the package open at `fd` (`name` in messages); read now
  // unless known. Throws Failure for a file that is no package to tag.
  std::shared_ptr<const PackageBase> Get(const std::string& name, int fd, const struct stat& st);

 private:
  using Key = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<const PackageBase>> bases_;
};

// The plan and ETag of one tag over one package, kept for the next download
// of the same: planning reads the file's last window and hashes the trailer,
// which a small package's download would otherwise pay each time. Entries
// hold their package's base, so a replaced package's entries never answer
// for the new one (its base is another object).
struct TaggedDownload {
  PeTrailerPlan Plan;
  std::string ETag;
};

class PlanCache {
 public:
  // Null when this tag over this base is not kept.
  std::shared_ptr<const TaggedDownload> Find(const std::shared_ptr<const PackageBase>& base,
                                             const std::string& tag);
  void Keep(const std::shared_ptr<const PackageBase>& base, const std::string& tag,
            std::shared_ptr<const TaggedDownload> download);

 private:
  static constexpr size_t PlanCacheLimit = 4096;
  using Key = std::pair<const PackageBase*, std::string>;
  struct Entry {
    std::shared_ptr<const PackageBase> Base;  // keeps the key's address from being reused
    std::shared_ptr<const TaggedDownload> Download;
  };
  std::mutex mutex_;
  std::map<Key, Entry> plans_;
};

}  // namespace kelpack::serve
