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

// The folder's served names as last listed, so that a request for a listed
// package costs one fstatat, not a listing of the folder. A name the last
// listing lacks is looked for in a new one (a package added since); a listed
// name is taken only when fstatat finds a regular file of that name now (not
// a link), so a package removed since is not found either.
class ListingCache {
 public:
  // True with *st filled for a listed regular file `name`; false when the
  // listing has none, or (*busy true) when there was no room to list.
  bool Stat(int folder, const std::string& name, struct stat* st, bool* busy);

 private:
  bool Listed(const std::string& name);
  std::mutex mutex_;
  std::vector<std::string> names_;  // sorted
};

// The listed package `name`, opened; an empty descriptor when it is not a
// regular file now. *busy as OpenListed's.
Descriptor OpenName(int folder, const std::string& name, struct stat* st, bool* busy);

// A file as the caches know it: another inode, size, modification or
// change time is another file.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
FileIdentity IdentityOf(const struct stat& st);

// What every download of one package needs: the plan's base and a hash of
// the untagged bytes, for ETags that every server of the same files agrees
// on. Computed once per file identity; a file replaced on disk is another
// identity (another inode, or another size or time).
struct PackageBase {
  PeTrailerBase Base;
  std::string Hash;
  std::string UntaggedETag;  // the ETag of the file as it is
};

class BaseCache {
 public:
  // The base already read for this identity, or null; never reads.
  std::shared_ptr<const PackageBase> Find(const struct stat& st);
  // The base of the package `name` of that identity, read through `read`
  // now unless known. Throws Failure for a file that is no package to tag.
  std::shared_ptr<const PackageBase> Get(const std::string& name, const PeReadAt& read, const struct stat& st);

 private:
  std::mutex mutex_;
  std::map<FileIdentity, std::shared_ptr<const PackageBase>> bases_;
};

// A short package's bytes, read once and never changed after.
struct PackageCopy {
  std::vector<BYTE> Bytes;
  PeReadAt Reader() const;  // reads at offsets of Bytes, as DescriptorReader does of a file
};

// Copies of short packages in memory, per file identity: their downloads
// are written to the socket straight from the copy, rather than read from
// the file into memory and copied on each time, and without opening the
// package. A copy is made only of a file whose last
// write is older than CopySettled: a write in the same tick of the file
// system's clock as the copy would leave its identity as it was, and the
// copy would then answer for bytes the file no longer holds.
class CopyCache {
 public:
  static constexpr off_t CopyLimit = 256 * 1024;  // bytes of a package kept so
  static constexpr int CopySettled = 2;           // seconds since its last write
  static constexpr size_t CopyCountLimit = 128;   // copies held: at most 32 MiB

  // The copy of the package of this identity, or null.
  std::shared_ptr<const PackageCopy> Find(const struct stat& st);
  // The copy of the package open at `fd`, made now unless known; null for a
  // package too long or written too recently, or when the copy cannot be
  // made (the download then reads the file itself).
  std::shared_ptr<const PackageCopy> Get(int fd, const struct stat& st);

 private:
  std::mutex mutex_;
  std::map<FileIdentity, std::shared_ptr<const PackageCopy>> copies_;
};

// Whether `now` (fstatat of the package's name) shows the file `opened`
// written over: the same file with another size or modification time. A
// name that now names another file (a package replaced by a rename, or
// removed) is no write over the one being sent.
bool WrittenOver(const struct stat& opened, const struct stat& now);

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
