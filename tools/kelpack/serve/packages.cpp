/*
 * Finds packages in an open folder and keeps in memory what repeated downloads would otherwise
 * work out again. The stat taken when a package is found or opened becomes, through IdentityOf,
 * the key under which BaseCache and CopyCache look it up. PlanCache builds on BaseCache: its key
 * is the address of a base plus the tag. Each cache has its own mutex, not held during file reads,
 * and these three empty their whole map when it is full. Results are shared pointers, so a
 * download keeps its own across such a clearing.
 */
#include "serve/packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/digest.h"
#include "support/format.h"
#include "tag/plan.h"

namespace kelpack::serve {

namespace {

constexpr size_t BaseCacheLimit = 256;

// Errors that can pass once other requests release descriptors or memory, unlike a missing file.
bool OutOfRoom(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

// The reader holds only the descriptor's number, so whoever owns it must keep it open for as long
// as the reader is used.
PeReadAt DescriptorReader(int fd) {
  return [fd](uint64_t offset, BYTE* data, size_t size) -> DWORD {
    while (size > 0) {
      // pread may return fewer bytes than asked for, so the loop moves on by n until size reaches
      // 0.
      ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ERROR_READ_FAULT;
      // The file ended before size bytes were read; data may already be partly filled.
      if (n == 0) return ERROR_HANDLE_EOF;
      data += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return ERROR_SUCCESS;
  };
}

bool ChangedSinceOpened(int fd, const struct stat& opened) {
  struct stat now;
  // A file that can't be examined counts as changed.
  if (fstat(fd, &now) != 0) return true;
  return now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}

bool ServedName(std::string_view name) {
  // Five characters is the shortest name with something before the suffix: "a.exe" passes, ".exe"
  // does not.
  if (name.size() < 5 || name.size() > 255 || name[0] == '.') return false;
  std::string suffix(name.substr(name.size() - 4));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (suffix != ".exe") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

Descriptor OpenListed(int folder, const std::string& name, struct stat* st, bool* busy) {
  if (busy != nullptr) *busy = false;
  if (!ServedName(name)) return Descriptor{};
  // Opening "." anew gives this scan a read position of its own; a dup of folder would share one
  // between requests.
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    // errno is read before close, which may overwrite it.
    if (busy != nullptr) *busy = OutOfRoom(errno);
    if (listing >= 0) close(listing);
    return Descriptor{};
  }
  Descriptor found;
  while (dirent* entry = readdir(dir)) {
    if (name != entry->d_name) continue;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO
    // before S_ISREG can refuse it.
    Descriptor fd{openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (fd.Get() < 0 && busy != nullptr) *busy = OutOfRoom(errno);
    if (fd.Get() >= 0 && fstat(fd.Get(), st) == 0 && S_ISREG(st->st_mode)) found = std::move(fd);
    break;
  }
  // Also closes listing, which fdopendir took over.
  closedir(dir);
  return found;
}

std::vector<std::string> ListedNames(int folder) {
  std::vector<std::string> names;
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (ServedName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // ListingCache searches these names with binary_search, which needs this order.
  std::sort(names.begin(), names.end());
  return names;
}

bool ListingCache::Listed(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::binary_search(names_.begin(), names_.end(), name);
}

bool ListingCache::Stat(int folder, const std::string& name, struct stat* st, bool* busy) {
  *busy = false;
  if (!ServedName(name)) return false;
  // Listed releases the mutex before returning, so taking it again below can't deadlock.
  if (!Listed(name)) {
    // Listed again without the lock: two requests may both list, and the
    // later listing stands.
    std::vector<std::string> names = ListedNames(folder);
    bool found = std::binary_search(names.begin(), names.end(), name);
    std::lock_guard<std::mutex> lock(mutex_);
    names_ = std::move(names);
    if (!found) return false;
  }
  // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass the S_ISREG test.
  if (fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    *busy = OutOfRoom(errno);
    return false;
  }
  return S_ISREG(st->st_mode);
}

// Opens the name as given, without the ServedName or listing check, so it must have passed those
// before. Unlike OpenListed, busy must not be null.
Descriptor OpenName(int folder, const std::string& name, struct stat* st, bool* busy) {
  *busy = false;
  Descriptor fd{openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (fd.Get() < 0) {
    *busy = OutOfRoom(errno);
    return Descriptor{};
  }
  if (fstat(fd.Get(), st) != 0 || !S_ISREG(st->st_mode)) return Descriptor{};
  return fd;
}

// Includes the change time, which ChangedSinceOpened leaves out: a rename or chmod gives a new
// identity though the bytes are the same.
FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec};
}

bool WrittenOver(const struct stat& opened, const struct stat& now) {
  if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) return false;
  return now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}

std::shared_ptr<const PackageBase> BaseCache::Find(const struct stat& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bases_.find(IdentityOf(st));
  return it == bases_.end() ? nullptr : it->second;
}

std::shared_ptr<const PackageBase> BaseCache::Get(const std::string& name, const PeReadAt& read,
                                                  const struct stat& st) {
  // st must describe the file that read reads, or the base is kept under the wrong identity.
  FileIdentity key = IdentityOf(st);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bases_.find(key);
    if (it != bases_.end()) return it->second;
  }
  // Read without the lock; two first downloads at once both read, one keeps its result.
  auto base = std::make_shared<PackageBase>();
  Sha256 sha;
  // The callback hashes the bytes as ReadTagBase passes them on. If it throws, nothing has been
  // stored.
  base->Base = ReadTagBase(name, static_cast<uint64_t>(st.st_size), read,
                           [&sha](const BYTE* data, size_t size) { sha.Add(data, size); });
  uint8_t digest[32];
  sha.Finish(digest);
  base->Hash = HexBytes(digest, sizeof digest);
  Sha256 etag;
  // Hashes the hex text of the first digest, not its raw bytes; changing that would change every
  // ETag.
  etag.Add(base->Hash.data(), base->Hash.size());
  etag.Finish(digest);
  base->UntaggedETag = "\"" + HexBytes(digest, 16) + "\"";
  std::lock_guard<std::mutex> lock(mutex_);
  if (bases_.size() >= BaseCacheLimit) bases_.clear();
  // emplace leaves an existing entry alone, so two racing requests both get the first one's
  // object. PlanCache relies on this, as it tells bases apart by address.
  return bases_.emplace(key, std::move(base)).first->second;
}

// Captures this, so the PackageCopy must outlive the reader.
PeReadAt PackageCopy::Reader() const {
  return [this](uint64_t offset, BYTE* data, size_t size) -> DWORD {
    // Written as a subtraction because offset + size could overflow. With 100 bytes, offset 90 and
    // size 20, 20 > 10 gives end of file, and nothing is copied.
    if (offset > Bytes.size() || size > Bytes.size() - offset) return ERROR_HANDLE_EOF;
    std::memcpy(data, Bytes.data() + offset, size);
    return ERROR_SUCCESS;
  };
}

std::shared_ptr<const PackageCopy> CopyCache::Find(const struct stat& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = copies_.find(IdentityOf(st));
  return it == copies_.end() ? nullptr : it->second;
}

std::shared_ptr<const PackageCopy> CopyCache::Get(int fd, const struct stat& st) {
  if (st.st_size > CopyLimit) return nullptr;
  if (auto known = Find(st)) return known;
  struct timespec now;
  // Counts whole seconds: a file written at second 100 is refused at 101 and copied from 102 on. A
  // modification time in the future gives a negative age and is refused too.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec - st.st_mtim.tv_sec < CopySettled) return nullptr;
  auto copy = std::make_shared<PackageCopy>();
  copy->Bytes.resize(static_cast<size_t>(st.st_size));
  if (DescriptorReader(fd)(0, copy->Bytes.data(), copy->Bytes.size()) != ERROR_SUCCESS) return nullptr;
  // Read whole and unchanged since the identity was taken, or not kept.
  if (ChangedSinceOpened(fd, st)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (copies_.size() >= CopyCountLimit) copies_.clear();
  return copies_.emplace(IdentityOf(st), std::move(copy)).first->second;
}

std::shared_ptr<const TaggedDownload> PlanCache::Find(const std::shared_ptr<const PackageBase>& base,
                                                      const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A base read again after BaseCache was cleared is a new object, so plans kept for the old one
  // are no longer found.
  auto it = plans_.find(Key{base.get(), tag});
  return it == plans_.end() ? nullptr : it->second.Download;
}

void PlanCache::Keep(const std::shared_ptr<const PackageBase>& base, const std::string& tag,
                     std::shared_ptr<const TaggedDownload> download) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (plans_.size() >= PlanCacheLimit) plans_.clear();
  // Replaces a plan already kept for this base and tag; downloads using the old one still hold it.
  plans_[Key{base.get(), tag}] = Entry{base, std::move(download)};
}

}  // namespace kelpack::serve
