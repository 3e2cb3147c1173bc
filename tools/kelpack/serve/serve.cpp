// kelpack serve: every package of a folder over HTTP/1.1, tagged per
// download. A download is the tag plan (tag/plan.h) streamed: the untagged
// file read in chunks at offsets from a descriptor opened for this request,
// the plan's fields patched on the fly, its tail appended; no download holds
// more than one chunk, whatever the package's size.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/commands.h"
#include "support/digest.h"
#include "support/errors.h"
#include "tag/tag_file.h"
#include "tag/plan.h"

namespace kelpack {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Key=value pairs of a small alphabet, parted by single spaces: no quote,
// backslash, slash, colon, percent sign or leading '-' or '/' can reach the
// engine's command line through a tag.
constexpr const char* DefaultTagPattern =
    "[a-z0-9_]{1,32}=[A-Za-z0-9._-]{0,128}( [a-z0-9_]{1,32}=[A-Za-z0-9._-]{0,128}){0,7}";
constexpr size_t TagLimit = 1024;          // bytes of a tag, whatever the pattern admits
constexpr unsigned HeaderLimit = 8 * 1024;  // request line and headers
constexpr size_t ChunkSize = 64 * 1024;
constexpr size_t BaseCacheLimit = 256;
const char* const PackageType = "application/vnd.microsoft.portable-executable";

struct ServeArgs {
  std::string Folder;
  std::string Listen = "127.0.0.1";
  unsigned Port = 8080;
  std::string TagPattern = DefaultTagPattern;
  unsigned Threads = 0;
  unsigned Timeout = 30;
};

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

PeReadAt DescriptorReader(int fd) {
  return [fd](uint64_t offset, BYTE* data, size_t size) -> DWORD {
    while (size > 0) {
      ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ERROR_READ_FAULT;
      if (n == 0) return ERROR_HANDLE_EOF;
      data += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return ERROR_SUCCESS;
  };
}

// Whether the file open at `fd` was written since `opened` was taken: its
// size or its modification time differ (not its change time, which a rename
// over it sets too, and which leaves its bytes as they were). A write in the
// same tick of the file system's clock as the open goes unseen; every later
// one is seen.
bool ChangedSinceOpened(int fd, const struct stat& opened) {
  struct stat now;
  if (fstat(fd, &now) != 0) return true;
  return now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}

std::string HexDigest(const uint8_t* digest, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

// A name the server offers: a plain file name ending in .exe, of characters
// that go into a header and a URL as they are.
bool ServedName(std::string_view name) {
  if (name.size() < 5 || name.size() > 255 || name[0] == '.') return false;
  std::string suffix(name.substr(name.size() - 4));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (suffix != ".exe") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// The package of that name in the folder's listing, opened; an empty
// descriptor when the listing has no regular file of that name. The name
// from the request is only compared with the listing's names: what is
// opened is a listed entry of the folder, never a path built from a request.
// Out of descriptors or memory: the package may well be there, and the
// client should hear that the server is busy, not that it has no such file.
bool OutOfRoom(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// *busy, when given, tells a package not found from one the server had no
// room to open.
Descriptor OpenListed(int folder, const std::string& name, struct stat* st, bool* busy = nullptr) {
  if (busy != nullptr) *busy = false;
  if (!ServedName(name)) return Descriptor{};
  int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (busy != nullptr) *busy = OutOfRoom(errno);
    if (listing >= 0) close(listing);
    return Descriptor{};
  }
  Descriptor found;
  while (dirent* entry = readdir(dir)) {
    if (name != entry->d_name) continue;
    Descriptor fd{openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (fd.Get() < 0 && busy != nullptr) *busy = OutOfRoom(errno);
    if (fd.Get() >= 0 && fstat(fd.Get(), st) == 0 && S_ISREG(st->st_mode)) found = std::move(fd);
    break;
  }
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
  std::sort(names.begin(), names.end());
  return names;
}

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
  std::shared_ptr<const PackageBase> Get(const std::string& name, int fd, const struct stat& st) {
    Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = bases_.find(key);
      if (it != bases_.end()) return it->second;
    }
    // Read without the lock; two first downloads at once both read, one keeps its result.
    auto base = std::make_shared<PackageBase>();
    Sha256 sha;
    base->Base = ReadTagBase(name, static_cast<uint64_t>(st.st_size), DescriptorReader(fd),
                             [&sha](const BYTE* data, size_t size) { sha.Add(data, size); });
    uint8_t digest[32];
    sha.Finish(digest);
    base->Hash = HexDigest(digest, sizeof digest);
    std::lock_guard<std::mutex> lock(mutex_);
    if (bases_.size() >= BaseCacheLimit) bases_.clear();
    return bases_.emplace(key, std::move(base)).first->second;
  }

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
  std::shared_ptr<const TaggedDownload> Find(const std::shared_ptr<const PackageBase>& base,
                                             const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plans_.find(Key{base.get(), tag});
    return it == plans_.end() ? nullptr : it->second.Download;
  }

  void Keep(const std::shared_ptr<const PackageBase>& base, const std::string& tag,
            std::shared_ptr<const TaggedDownload> download) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plans_.size() >= PlanCacheLimit) plans_.clear();
    plans_[Key{base.get(), tag}] = Entry{base, std::move(download)};
  }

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

struct Server {
  int Folder = -1;
  std::string FolderName;
  std::regex Pattern;
  std::chrono::seconds Timeout{30};
  BaseCache Bases;
  PlanCache Plans;
  // Connections at once: as many as the descriptor limit leaves room for,
  // so that the server never runs out of them while it serves (each
  // download holds its socket and its package). More wait in the listen
  // queue until one ends.
  size_t MaxSessions = 1;
  std::atomic<size_t> Sessions{0};
};

// Descriptors the server keeps beside its connections: the standard ones,
// the folder, the listener, the event loop's, and a folder listing for each
// thread that is looking a package up.
constexpr rlim_t SpareDescriptors = 32;

size_t SessionsTheDescriptorsAllow() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return limit.rlim_cur > SpareDescriptors + 2 ? static_cast<size_t>((limit.rlim_cur - SpareDescriptors) / 2) : 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded (and '+' as a space in a query); false for a malformed escape.
bool Unescape(std::string_view text, bool query, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (query && c == '+') {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// One byte range of a Range header over `size` bytes.
enum class RangeAnswer { Whole, Part, Unsatisfiable };
struct ByteRange {
  uint64_t First = 0;
  uint64_t Length = 0;
};

bool ParseNumber(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Another unit than bytes is ignored (the whole file), and so is a list of
// ranges: one response of the whole file serves it, where multipart answers
// would cost a second way of streaming for what download clients never ask.
RangeAnswer ParseRange(std::string_view header, uint64_t size, ByteRange* range) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  if (header.size() < 6 || !beast::iequals(beast::string_view(header.data(), 6), "bytes=")) return RangeAnswer::Whole;
  std::string_view set = trim(header.substr(6));
  if (set.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Unsatisfiable;
  std::string_view first = trim(set.substr(0, dash)), last = trim(set.substr(dash + 1));
  uint64_t a = 0, b = 0;
  if (first.empty()) {
    // The last b bytes.
    if (!ParseNumber(last, &b) || b == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    b = std::min(b, size);
    *range = {size - b, b};
    return RangeAnswer::Part;
  }
  if (!ParseNumber(first, &a) || a >= size) return RangeAnswer::Unsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseNumber(last, &b) || b < a) {
    return RangeAnswer::Unsatisfiable;
  }
  b = std::min(b, size - 1);
  *range = {a, b - a + 1};
  return RangeAnswer::Part;
}

// If-None-Match: whether the list names this entity tag (weak comparison, as
// the header asks) or is "*".
bool NoneMatch(std::string_view header, const std::string& etag) {
  size_t at = 0;
  while (at < header.size()) {
    size_t comma = header.find(',', at);
    std::string_view item = header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return false;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) { ++server_.Sessions; }
  ~Session() { --server_.Sessions; }

  void Start() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(HeaderLimit);
    parser_->body_limit(0);
    stream_.expires_after(server_.Timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof) {
      return Close();
    }
    if (ec == http::error::header_limit) {
      // The parser takes the request line as soon as it ends: without a
      // target, the line itself is what is too long.
      bool lineEnded = !parser_->get().target().empty();
      return SendText(lineEnded ? http::status::request_header_fields_too_large : http::status::uri_too_long,
                      lineEnded ? "the request's headers are too long\n" : "the request line is too long\n",
                      11, false, false);
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return SendText(http::status::bad_request, "malformed request\n", 11, false, false);
    }
    if (ec) return Close();
    try {
      Handle(parser_->get());
    } catch (const std::exception& e) {
      // Out of memory, or a pattern too complex for the regex engine on
      // this text: this request fails, the server goes on.
      std::fprintf(stderr, "kelpack serve: %s\n", e.what());
      SendText(http::status::internal_server_error, "the request cannot be served\n", 11, false, false);
    }
  }

  void Handle(const http::request<http::empty_body>& request) {
    unsigned version = request.version();
    bool keepAlive = request.keep_alive();
    bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      return SendText(http::status::method_not_allowed, "only GET and HEAD\n", version, keepAlive, head,
                      {{"Allow", "GET, HEAD"}});
    }
    std::string_view target(request.target().data(), request.target().size());
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    std::string name;
    if (path.empty() || path[0] != '/' || !Unescape(path.substr(1), false, &name)) {
      return SendText(http::status::bad_request, "malformed path\n", version, keepAlive, head);
    }
    std::optional<std::string> tag;
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string key, value;
      if (!Unescape(pair.substr(0, eq), true, &key) ||
          (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &value))) {
        return SendText(http::status::bad_request, "malformed query\n", version, keepAlive, head);
      }
      if (key != "tag" || tag.has_value()) {
        return SendText(http::status::bad_request, "the only parameter is one tag\n", version, keepAlive, head);
      }
      tag = value;
    }
    if (tag && (tag->size() > TagLimit || !std::regex_match(*tag, server_.Pattern))) {
      return SendText(http::status::bad_request, "the tag is not one this server accepts\n", version, keepAlive,
                      head);
    }
    struct stat st;
    bool busy = false;
    Descriptor fd = OpenListed(server_.Folder, name, &st, &busy);
    if (busy) {
      return SendText(http::status::service_unavailable, "the server is busy; try again\n", version, false, head,
                      {{"Retry-After", "1"}});
    }
    if (fd.Get() < 0) return SendText(http::status::not_found, "no such package\n", version, keepAlive, head);

    std::string etag;
    bool encodingTag = false;  // only a tag the trailer cannot carry is the client's fault
    try {
      std::shared_ptr<const PackageBase> base = server_.Bases.Get(name, fd.Get(), st);
      std::shared_ptr<const TaggedDownload> known = tag ? server_.Plans.Find(base, *tag) : nullptr;
      if (known) {
        plan_ = known->Plan;
        etag = known->ETag;
      } else {
        PeReadAt read = DescriptorReader(fd.Get());
        Sha256 sha;
        sha.Add(base->Hash.data(), base->Hash.size());
        if (tag) {
          encodingTag = true;
          std::vector<BYTE> trailer = TagTrailerBytes(name, *tag, DefaultTrailerForm(*tag));
          encodingTag = false;
          plan_ = PlanTag(name, base->Base, read, trailer);
          sha.Add("\n", 1);
          sha.Add(trailer.data(), trailer.size());
        } else {
          plan_ = PeUnchangedPlan(base->Base.Size);
        }
        uint8_t digest[32];
        sha.Finish(digest);
        etag = "\"" + HexDigest(digest, 16) + "\"";
        if (tag) server_.Plans.Keep(base, *tag, std::make_shared<TaggedDownload>(TaggedDownload{plan_, etag}));
      }
    } catch (const Failure& f) {
      if (encodingTag) {
        return SendText(http::status::bad_request, f.What + "\n", version, keepAlive, head);
      }
      std::fprintf(stderr, "%s\n", FormatErrorLine(f).c_str());
      return SendText(http::status::internal_server_error, "the package cannot be served\n", version, keepAlive,
                      head);
    }
    auto noneMatch = request.find(http::field::if_none_match);
    if (noneMatch != request.end() && NoneMatch({noneMatch->value().data(), noneMatch->value().size()}, etag)) {
      return SendText(http::status::not_modified, "", version, keepAlive, true, {{"ETag", etag}});
    }
    uint64_t size = plan_.Size();
    ByteRange range{0, size};
    RangeAnswer answer = RangeAnswer::Whole;
    auto rangeField = request.find(http::field::range);
    auto ifRange = request.find(http::field::if_range);
    // If-Range with another tag, or with a date (this server sends none),
    // asks for the whole file.
    bool rangeStands = ifRange == request.end() ||
                       std::string_view(ifRange->value().data(), ifRange->value().size()) == etag;
    if (rangeField != request.end() && rangeStands) {
      answer = ParseRange({rangeField->value().data(), rangeField->value().size()}, size, &range);
    }
    if (answer == RangeAnswer::Unsatisfiable) {
      return SendText(http::status::range_not_satisfiable, "the range lies outside the file\n", version, keepAlive,
                      head, {{"Content-Range", "bytes */" + std::to_string(size)}});
    }
    file_ = std::move(fd);
    opened_ = st;
    served_ = name;
    response_.emplace();
    response_->version(version);
    response_->keep_alive(keepAlive);
    response_->result(answer == RangeAnswer::Part ? http::status::partial_content : http::status::ok);
    response_->set(http::field::content_type, PackageType);
    response_->set(http::field::accept_ranges, "bytes");
    response_->set(http::field::etag, etag);
    response_->set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
    response_->set(http::field::cache_control, "no-transform");
    response_->set("X-Content-Type-Options", "nosniff");
    if (answer == RangeAnswer::Part) {
      response_->set(http::field::content_range, "bytes " + std::to_string(range.First) + "-" +
                                                     std::to_string(range.First + range.Length - 1) + "/" +
                                                     std::to_string(size));
    }
    response_->content_length(range.Length);
    response_->body().data = nullptr;
    response_->body().more = true;
    position_ = range.First;
    remaining_ = head ? 0 : range.Length;
    serializer_.emplace(*response_);
    if (!head) return OnWritten({}, 0);  // the header leaves with the first chunk
    stream_.expires_after(server_.Timeout);
    http::async_write_header(stream_, *serializer_,
                             beast::bind_front_handler(&Session::OnWritten, shared_from_this()));
  }

  // Each chunk has the timeout to leave: a client that stops taking bytes
  // loses its connection, and the others never wait for it.
  void OnWritten(beast::error_code ec, size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Close();
    if (remaining_ == 0) return Finish();
    size_t n = static_cast<size_t>(std::min<uint64_t>(ChunkSize, remaining_));
    if (!chunk_) chunk_ = std::make_unique<BYTE[]>(ChunkSize);
    if (PeReadPlanned(plan_, DescriptorReader(file_.Get()), position_, chunk_.get(), n) != ERROR_SUCCESS) {
      // The status line is gone; a short body is all that can tell the client.
      std::fprintf(stderr, "kelpack serve: %s: cannot read the package at %llu\n", server_.FolderName.c_str(),
                   static_cast<unsigned long long>(position_));
      return Close();
    }
    // A package written over in place (not replaced by a rename) would send
    // a mix of old and new bytes: the download is cut short instead, which
    // its Content-Length lets the client see.
    if (ChangedSinceOpened(file_.Get(), opened_)) {
      std::fprintf(stderr, "kelpack serve: %s: the package changed on disk while it was served: download cut short\n",
                   served_.c_str());
      return Close();
    }
    position_ += n;
    remaining_ -= n;
    response_->body().data = chunk_.get();
    response_->body().size = n;
    response_->body().more = remaining_ > 0;
    stream_.expires_after(server_.Timeout);
    http::async_write(stream_, *serializer_, beast::bind_front_handler(&Session::OnWritten, shared_from_this()));
  }

  void Finish() {
    bool keepAlive = response_->keep_alive();
    serializer_.reset();
    response_.reset();
    file_ = Descriptor{};
    if (!keepAlive) return Close();
    Read();
  }

  void SendText(http::status status, std::string text, unsigned version, bool keepAlive, bool head,
                std::vector<std::pair<std::string, std::string>> fields = {}) {
    auto message = std::make_shared<http::response<http::string_body>>(status, version);
    message->keep_alive(keepAlive);
    if (!text.empty()) message->set(http::field::content_type, "text/plain; charset=utf-8");
    for (const auto& [field, value] : fields) message->set(field, value);
    size_t length = text.size();
    if (!head) message->body() = std::move(text);
    if (status != http::status::not_modified) message->content_length(length);
    stream_.expires_after(server_.Timeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, keepAlive](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (keepAlive) return self->Read();
                        self->Drain();
                      });
  }

  // After an answer that ends the connection: the client's unread bytes are
  // taken first, so that closing does not reset the connection before the
  // client has read the answer. One deadline for all of it: a client that
  // trickles a byte now and then must not keep the connection for days.
  void Drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!chunk_) chunk_ = std::make_unique<BYTE[]>(ChunkSize);
    stream_.expires_after(std::chrono::seconds(2));
    DrainMore();
  }

  void DrainMore() {
    if (drained_ > 1024 * 1024) return Close();
    stream_.async_read_some(net::buffer(chunk_.get(), ChunkSize),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec) return self->Close();
                              self->DrainMore();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::buffer_body>> response_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  std::unique_ptr<BYTE[]> chunk_;
  Descriptor file_;
  struct stat opened_ {};  // the package as it was opened
  std::string served_;     // its name
  PeTrailerPlan plan_;
  uint64_t position_ = 0;
  uint64_t remaining_ = 0;
  size_t drained_ = 0;
};

// `pause` is the accept loop's own timer, for waiting when accepting fails.
void Accept(tcp::acceptor& acceptor, net::steady_timer& pause, Server& server, net::io_context& context) {
  if (server.Sessions.load() >= server.MaxSessions) {
    pause.expires_after(std::chrono::milliseconds(20));
    pause.async_wait([&acceptor, &pause, &server, &context](beast::error_code) {
      Accept(acceptor, pause, server, context);
    });
    return;
  }
  acceptor.async_accept(net::make_strand(context), [&acceptor, &pause, &server, &context](beast::error_code ec,
                                                                                          tcp::socket socket) {
    if (!ec) {
      // Every answer is written whole, in as few writes as it takes; waiting
      // for the client's ACK before a short last segment would only add its
      // delayed-ACK time to each download.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), server)->Start();
    } else if (ec == net::error::operation_aborted) {
      return;
    } else {
      // Out of descriptors, most likely: the waiting connection stays
      // waiting, so accepting again at once fails again at once and spins.
      // The connections being served free descriptors as they end.
      std::fprintf(stderr, "kelpack serve: cannot accept a connection: %s\n", ec.message().c_str());
      pause.expires_after(std::chrono::milliseconds(100));
      pause.async_wait([&acceptor, &pause, &server, &context](beast::error_code) {
        Accept(acceptor, pause, server, context);
      });
      return;
    }
    Accept(acceptor, pause, server, context);
  });
}

void RunServe(const ServeArgs& args) {
  Server server;
  server.FolderName = args.Folder;
  server.Timeout = std::chrono::seconds(args.Timeout);
  server.MaxSessions = SessionsTheDescriptorsAllow();
  try {
    server.Pattern = std::regex(args.TagPattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    throw UsageError("--tag-pattern \"" + args.TagPattern + "\" is not a regular expression: " + e.what());
  }
  server.Folder = open(args.Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (server.Folder < 0) throw Failure(args.Folder, "cannot open the folder", errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
  Descriptor folder{server.Folder};

  // Every package read once now, so that no first download waits for it
  // and a file that cannot be served is named at the start.
  size_t packages = 0;
  for (const std::string& name : ListedNames(server.Folder)) {
    struct stat st;
    Descriptor fd = OpenListed(server.Folder, name, &st);
    if (fd.Get() < 0) continue;
    try {
      server.Bases.Get(name, fd.Get(), st);
      ++packages;
    } catch (const Failure& f) {
      std::fprintf(stderr, "%s (not served)\n", FormatErrorLine(Failure(args.Folder + "/" + name, f.What, f.Code)).c_str());
    }
  }

  net::io_context context;
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(args.Listen, ec);
  if (ec) throw UsageError("--listen \"" + args.Listen + "\" is not an IP address");
  tcp::acceptor acceptor(context);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(args.Port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw Failure(args.Listen + ":" + std::to_string(args.Port), "cannot listen: " + ec.message(),
                  ERROR_ACCESS_DENIED);
  }
  unsigned port = acceptor.local_endpoint().port();
  std::string host = address.is_v6() ? "[" + args.Listen + "]" : args.Listen;
  // The port chosen (with --port 0), for whoever started the server.
  std::printf("kelpack serve: http://%s:%u/ serves %zu package%s of %s\n", host.c_str(), port, packages,
              packages == 1 ? "" : "s", args.Folder.c_str());
  std::fflush(stdout);
  net::steady_timer pause(context);
  Accept(acceptor, pause, server, context);
  unsigned threads = args.Threads != 0 ? args.Threads : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
  context.run();
  for (std::thread& t : workers) t.join();
}

}  // namespace

void AddServeCommand(CLI::App& app) {
  auto args = std::make_shared<ServeArgs>();
  CLI::App* s = app.add_subcommand("serve", "serve the packages of a folder over HTTP, tagged per download");
  s->add_option("FOLDER", args->Folder, "folder whose packages (NAME.exe) are served")
      ->type_name("DIR")
      ->required();
  s->add_option("--listen", args->Listen, "address to listen on (default 127.0.0.1)")->type_name("ADDRESS");
  s->add_option("--port", args->Port, "port (default 8080; 0: one the system picks, printed at the start)")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  s->add_option("--tag-pattern", args->TagPattern,
                std::string("regular expression (ECMAScript) that a whole tag must match; default: ") +
                    DefaultTagPattern)
      ->type_name("REGEX");
  s->add_option("--threads", args->Threads, "threads that serve (default: the processors, at most 8)")
      ->type_name("N")
      ->check(CLI::Range(1, 256));
  s->add_option("--timeout", args->Timeout,
                "seconds a client may take to send its request or to take each 64 KiB of the answer "
                "(default 30)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600));
  s->footer(
      "GET or HEAD /NAME.exe serves the package NAME.exe of the folder as it is; /NAME.exe?tag=TEXT "
      "serves it as `kelpack tag NAME.exe --trailer TEXT` would write it, signature kept, streamed "
      "without a copy. A tag must match the pattern and hold at most 1024 bytes; any other is "
      "refused with 400. Single byte ranges are answered with 206 (416 outside the file); a list of "
      "ranges gets the whole file. ETags are strong, from the package's bytes and the tag. "
      "Try: curl -OJ 'http://127.0.0.1:8080/setup.exe?tag=campaign=spring'\n\n"
      "Examples:\n"
      "  kelpack serve dist/\n"
      "  kelpack serve --listen 0.0.0.0 --port 0 --tag-pattern 'campaign=[a-z]{1,16}' dist/\n");
  s->callback([args] { RunServe(*args); });
}

}  // namespace kelpack
