// kelpack serve: every package of a folder over HTTP/1.1, tagged per
// download. A download is the tag plan (tag/plan.h) streamed from a
// descriptor opened for this request: the untagged file's unchanged bytes
// sent by the kernel (sendfile), the plan's patched fields and the answer's
// final piece through memory; no download holds more than that piece,
// whatever the package's size. A short package is sent from a copy in memory
// made once per file identity (serve/packages.h), without opening it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "serve/packages.h"
#include "serve/request.h"
#include "support/digest.h"
#include "support/errors.h"
#include "support/format.h"
#include "tag/plan.h"
#include "tag/tag_file.h"

namespace kelpack {

namespace serve {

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
constexpr uint64_t FinalPiece = 64 * 1024;      // the bytes of an answer held back for the last check
constexpr uint64_t CopiedAnswer = 256 * 1024;   // answers this short go through memory, faster than sendfile
constexpr uint64_t Turn = 1024 * 1024;          // bytes one connection sends before the others of its thread
const char* const PackageType = "application/vnd.microsoft.portable-executable";

struct ServeArgs {
  std::string Folder;
  std::string Listen = "127.0.0.1";
  unsigned Port = 8080;
  std::string TagPattern = DefaultTagPattern;
  unsigned Threads = 0;
  unsigned Timeout = 30;
};

struct Server {
  int Folder = -1;
  std::string FolderName;
  std::regex Pattern;
  std::chrono::seconds Timeout{30};
  ListingCache Names;
  BaseCache Bases;
  PlanCache Plans;
  CopyCache Copies;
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
    // One deadline for the whole request: a client that trickles it a byte
    // at a time must not keep the connection.
    stream_.expires_after(server_.Timeout);
    ReadHeader();
  }

  // The header is gathered whole before the parser sees it: the parser joins
  // folded lines without a word, and only the raw lines show them. Bytes of a
  // request sent behind this one may be in the buffer already.
  void ReadHeader() {
    std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t end = text.find("\r\n\r\n");
    // A line feed without its carriage return ends no line here (nor for the
    // parser), so the header would never end.
    size_t lineFeed = text.find('\n');
    while (lineFeed != std::string_view::npos && lineFeed > 0 && text[lineFeed - 1] == '\r') {
      lineFeed = text.find('\n', lineFeed + 1);
    }
    if (lineFeed < end) return Refuse("malformed request\n");
    if (end != std::string_view::npos && end + 4 <= HeaderLimit) return OnHeader(end + 4);
    if (end != std::string_view::npos || text.size() >= HeaderLimit) {
      bool lineEnded = text.substr(0, HeaderLimit).find("\r\n") != std::string_view::npos;
      return SendText(lineEnded ? http::status::request_header_fields_too_large : http::status::uri_too_long,
                      lineEnded ? "the request's headers are too long\n" : "the request line is too long\n",
                      Reply{11, false, false});
    }
    stream_.async_read_some(buffer_.prepare(HeaderLimit - text.size()),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  // RFC 9112: a line that starts with a space or a tab continues the one
  // before (obsolete folding), and a request whose Transfer-Encoding does not
  // end in chunked has a body whose length cannot be told. Either may hide a
  // second request inside the first, which a proxy in front reads otherwise:
  // both are refused and the connection closed. GET and HEAD have no use for
  // another coding than a (then empty) chunked body.
  void OnHeader(size_t length) {
    std::string_view head(static_cast<const char*>(buffer_.data().data()), length);
    for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 4 < length;
         at = head.find("\r\n", at + 2)) {
      if (head[at + 2] == ' ' || head[at + 2] == '\t') return Refuse("folded header lines are not accepted\n");
    }
    beast::error_code ec;
    size_t used = parser_->put(net::buffer(head.data(), head.size()), ec);
    buffer_.consume(used);
    if (ec) return OnRead(ec, 0);
    if (!parser_->is_header_done()) return Refuse("malformed request\n");
    const http::request<http::empty_body>& request = parser_->get();
    size_t codings = 0;
    bool chunked = false;
    for (const auto& field : request) {
      if (field.name() != http::field::transfer_encoding) continue;
      ++codings;
      chunked = beast::iequals(field.value(), "chunked");
    }
    if (codings > 1 || (codings == 1 && !chunked)) {
      return Refuse("a request's Transfer-Encoding must be chunked alone\n");
    }
    if (parser_->is_done()) return OnRead({}, 0);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof) {
      return Close();
    }
    if (ec == http::error::body_limit) {
      return SendText(http::status::payload_too_large, "a request here has no body\n", Reply{11, false, false});
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) return Refuse("malformed request\n");
    if (ec) return Close();
    try {
      Handle(parser_->get());
    } catch (const std::exception& e) {
      // Out of memory, or a pattern too complex for the regex engine on
      // this text: this request fails, the server goes on.
      std::fprintf(stderr, "kelpack serve: %s\n", e.what());
      SendText(http::status::internal_server_error, "the request cannot be served\n", Reply{11, false, false});
    }
  }

  // 400, and the connection ends: what the client sent cannot be told apart
  // from the request after it.
  void Refuse(const char* why) { SendText(http::status::bad_request, why, Reply{11, false, false}); }

  // How every answer to this request goes out: its HTTP version, whether the
  // connection stays, and whether a body follows (not for HEAD).
  struct Reply {
    unsigned Version;
    bool KeepAlive;
    bool Head;
  };

  // A request, step by step: what it asks for, the package, the download's
  // plan and ETag, the range; each step that refuses the request answers it.
  void Handle(const http::request<http::empty_body>& request) {
    const Reply reply{request.version(), request.keep_alive(), request.method() == http::verb::head};
    if (request.method() != http::verb::get && !reply.Head) {
      return SendText(http::status::method_not_allowed, "only GET and HEAD\n", reply, {{"Allow", "GET, HEAD"}});
    }
    const char* refusal = nullptr;
    std::optional<Wanted> wanted = ParseTarget({request.target().data(), request.target().size()}, &refusal);
    if (!wanted) return SendText(http::status::bad_request, refusal, reply);
    if (wanted->Tag && (wanted->Tag->size() > TagLimit || !std::regex_match(*wanted->Tag, server_.Pattern))) {
      return SendText(http::status::bad_request, "the tag is not one this server accepts\n", reply);
    }
    struct stat st;
    bool busy = false;
    bool listed = server_.Names.Stat(server_.Folder, wanted->Name, &st, &busy);
    // A short package known by its identity is sent from its copy, unopened.
    std::shared_ptr<const PackageCopy> copied = listed ? server_.Copies.Find(st) : nullptr;
    Descriptor fd;
    if (listed && (!copied || !server_.Bases.Find(st))) {
      copied = nullptr;
      fd = OpenName(server_.Folder, wanted->Name, &st, &busy);
    }
    if (busy) {
      return SendText(http::status::service_unavailable, "the server is busy; try again\n",
                      Reply{reply.Version, false, reply.Head}, {{"Retry-After", "1"}});
    }
    if (!copied && fd.Get() < 0) return SendText(http::status::not_found, "no such package\n", reply);
    std::optional<std::string> etag =
        PlanDownload(*wanted, copied ? copied->Reader() : DescriptorReader(fd.Get()), st, reply);
    if (!etag) return;
    if (!copied) copied = server_.Copies.Get(fd.Get(), st);
    auto noneMatch = request.find(http::field::if_none_match);
    if (noneMatch != request.end() && NoneMatch({noneMatch->value().data(), noneMatch->value().size()}, *etag)) {
      return SendText(http::status::not_modified, "", Reply{reply.Version, reply.KeepAlive, true},
                      {{"ETag", *etag}});
    }
    ByteRange range{0, plan_.Size()};
    RangeAnswer answer = RequestedRange(request, *etag, &range);
    if (answer == RangeAnswer::Unsatisfiable) {
      return SendText(http::status::range_not_satisfiable, "the range lies outside the file\n", reply,
                      {{"Content-Range", "bytes */" + std::to_string(plan_.Size())}});
    }
    file_ = copied ? Descriptor{} : std::move(fd);
    copied_ = std::move(copied);
    opened_ = st;
    served_ = wanted->Name;
    StartDownload(*etag, answer, range, reply);
  }

  // The download's plan into plan_, from the caches when this tag over this
  // package was planned before, and its ETag: from the package's bytes and
  // the trailer's. Empty when it answered the request instead: 400 for a
  // tag the trailer cannot carry, 500 for a package that cannot be served.
  std::optional<std::string> PlanDownload(const Wanted& wanted, const PeReadAt& read, const struct stat& st,
                                          const Reply& reply) {
    bool encodingTag = false;  // only a tag the trailer cannot carry is the client's fault
    try {
      std::shared_ptr<const PackageBase> base = server_.Bases.Get(wanted.Name, read, st);
      std::shared_ptr<const TaggedDownload> known = wanted.Tag ? server_.Plans.Find(base, *wanted.Tag) : nullptr;
      if (known) {
        plan_ = known->Plan;
        return known->ETag;
      }
      if (!wanted.Tag) {
        plan_ = PeUnchangedPlan(base->Base.Size);
        return base->UntaggedETag;
      }
      Sha256 sha;
      sha.Add(base->Hash.data(), base->Hash.size());
      encodingTag = true;
      std::vector<BYTE> trailer = TagTrailerBytes(wanted.Name, *wanted.Tag, DefaultTrailerForm(*wanted.Tag));
      encodingTag = false;
      plan_ = PlanTag(wanted.Name, base->Base, read, trailer);
      sha.Add("\n", 1);
      sha.Add(trailer.data(), trailer.size());
      uint8_t digest[32];
      sha.Finish(digest);
      std::string etag = "\"" + HexBytes(digest, 16) + "\"";
      server_.Plans.Keep(base, *wanted.Tag, std::make_shared<TaggedDownload>(TaggedDownload{plan_, etag}));
      return etag;
    } catch (const Failure& f) {
      if (encodingTag) {
        SendText(http::status::bad_request, f.What + "\n", reply);
        return std::nullopt;
      }
      std::fprintf(stderr, "%s\n", FormatErrorLine(f).c_str());
      SendText(http::status::internal_server_error, "the package cannot be served\n", reply);
      return std::nullopt;
    }
  }

  // The part of the planned file the request asks for. If-Range with
  // another tag, or with a date (this server sends none), asks for the
  // whole file.
  RangeAnswer RequestedRange(const http::request<http::empty_body>& request, const std::string& etag,
                             ByteRange* range) const {
    auto rangeField = request.find(http::field::range);
    if (rangeField == request.end()) return RangeAnswer::Whole;
    auto ifRange = request.find(http::field::if_range);
    bool rangeStands = ifRange == request.end() ||
                       std::string_view(ifRange->value().data(), ifRange->value().size()) == etag;
    if (!rangeStands) return RangeAnswer::Whole;
    return ParseRange({rangeField->value().data(), rangeField->value().size()}, plan_.Size(), range);
  }

  // The answer's header, then the body (Send) from file_ through plan_.
  void StartDownload(const std::string& etag, RangeAnswer answer, const ByteRange& range, const Reply& reply) {
    http::response<http::empty_body> header;
    header.version(reply.Version);
    header.keep_alive(reply.KeepAlive);
    header.result(answer == RangeAnswer::Part ? http::status::partial_content : http::status::ok);
    header.set(http::field::content_type, PackageType);
    header.set(http::field::accept_ranges, "bytes");
    header.set(http::field::etag, etag);
    header.set(http::field::content_disposition, "attachment; filename=\"" + served_ + "\"");
    header.set(http::field::cache_control, "no-transform");
    header.set("X-Content-Type-Options", "nosniff");
    if (answer == RangeAnswer::Part) {
      header.set(http::field::content_range, "bytes " + std::to_string(range.First) + "-" +
                                                 std::to_string(range.First + range.Length - 1) + "/" +
                                                 std::to_string(plan_.Size()));
    }
    header.set(http::field::content_length, std::to_string(range.Length));
    http::fields::writer text(header.base(), header.version(), header.result_int());
    head_.resize(net::buffer_size(text.get()));
    net::buffer_copy(net::buffer(head_), text.get());
    headSent_ = 0;
    keepAlive_ = reply.KeepAlive;
    position_ = range.First;
    end_ = reply.Head ? range.First : range.First + range.Length;
    // The final piece: at least the last FinalPiece bytes (the whole of a
    // shorter answer) and everything from the plan's cut on. It is read
    // before the package's identity is checked the last time and sent only
    // after: whatever reached the client before it, a package that changed
    // while it was sent never arrives whole.
    uint64_t last = end_ - std::min<uint64_t>(end_ - position_, FinalPiece);
    hold_ = std::max(position_, std::min(last, plan_.Keep));
    copy_ = end_ - position_ <= CopiedAnswer;
    // A copy in memory cannot change: no piece is held back for it.
    if (copied_) hold_ = end_;
    resumed_ = false;
    size_t room = static_cast<size_t>(std::max<uint64_t>(end_ - hold_, ChunkSize));
    if (room > chunkRoom_) {
      chunk_ = std::make_unique<BYTE[]>(room);
      chunkRoom_ = room;
    }
    pieceSize_ = pieceSent_ = 0;
    beast::error_code ec;
    if (!stream_.socket().native_non_blocking()) stream_.socket().native_non_blocking(true, ec);
    if (ec) return Close();
    Send();
  }

  // The answer, step by step, until the socket has no room (then it waits
  // for room), the answer has left (then the next request), or a turn's
  // worth has gone (then the other connections of this thread go first). The
  // header leaves with the first bytes of the body: in one write with a
  // piece from memory, or held back (MSG_MORE) for sendfile's.
  void Send() {
    // A copy's bytes cannot change, but the package it was made of can be
    // written over: when the answer goes on after a pause, its name is looked
    // at again before more of it leaves, as a package being read is checked
    // after each read. (The request's own look at the name came just before
    // the first write.)
    if (copied_ && resumed_ && position_ < end_) {
      resumed_ = false;
      if (!NameAsRequested()) return Close();
    }
    uint64_t turn = 0;
    for (;;) {
      if (turn >= Turn) {
        resumed_ = true;
        return net::post(stream_.get_executor(), beast::bind_front_handler(&Session::Send, shared_from_this()));
      }
      Step step = Step::Sent;
      if (copied_) {
        if (position_ == end_ && headSent_ == head_.size()) return Finish();
        step = WriteCopy(Turn - turn, &turn);
      } else if (pieceSent_ < pieceSize_ || (headSent_ < head_.size() && position_ == end_)) {
        step = WriteMemory(position_ < end_, &turn);
      } else if (position_ == end_) {
        return Finish();
      } else if (position_ < hold_ && copy_) {
        step = LoadPiece(static_cast<size_t>(std::min<uint64_t>(hold_ - position_, ChunkSize)));
      } else if (position_ < hold_) {
        PlannedPiece piece = PlannedPieceAt(plan_, position_);
        uint64_t n = std::min(piece.Length, hold_ - position_);
        if (!piece.FromFile) {
          step = LoadPiece(static_cast<size_t>(n));  // a patched field
        } else if (headSent_ < head_.size()) {
          step = WriteMemory(true, &turn);
        } else {
          step = SendFromFile(std::min(n, Turn - turn), &turn);
        }
      } else {
        step = LoadPiece(static_cast<size_t>(end_ - hold_));
      }
      if (step == Step::Wait) return WaitForRoom();
      if (step == Step::Failed) return Close();
    }
  }

  enum class Step { Sent, Wait, Failed };

  // The next `n` bytes of the answer into memory through the plan. The check
  // comes after the read: a change that the read saw is seen by the check.
  Step LoadPiece(size_t n) {
    if (PeReadPlanned(plan_, DescriptorReader(file_.Get()), position_, chunk_.get(), n) != ERROR_SUCCESS) {
      return StillAsOpened() ? CannotSend("cannot read the package", 0) : Step::Failed;
    }
    if (!StillAsOpened()) return Step::Failed;
    pieceSize_ = n;
    pieceSent_ = 0;
    position_ += n;
    return Step::Sent;
  }

  // What is left of the header and of the piece in memory, in one write;
  // `more`: the body goes on after it.
  Step WriteMemory(bool more, uint64_t* turn) {
    iovec parts[2];
    int count = 0;
    if (headSent_ < head_.size()) parts[count++] = {head_.data() + headSent_, head_.size() - headSent_};
    if (pieceSent_ < pieceSize_) parts[count++] = {chunk_.get() + pieceSent_, pieceSize_ - pieceSent_};
    size_t body = 0;
    Step step = WriteParts(parts, count, more, turn, &body);
    pieceSent_ += body;
    return step;
  }

  // One write of `parts`, the header's rest first when it has one; *body:
  // the bytes of it that came after the header.
  Step WriteParts(iovec* parts, int count, bool more, uint64_t* turn, size_t* body) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = ::sendmsg(stream_.socket().native_handle(), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (sent < 0) return errno == EINTR ? Step::Sent : errno == EAGAIN || errno == EWOULDBLOCK ? Step::Wait : Step::Failed;
    size_t n = static_cast<size_t>(sent);
    size_t fromHead = std::min(n, head_.size() - headSent_);
    headSent_ += fromHead;
    *body = n - fromHead;
    *turn += n;
    return Step::Sent;
  }

  // What is left of the header and up to `limit` bytes of the answer from
  // the package's copy in memory, in one write: the unchanged bytes straight
  // from the copy, the patched fields and the trailer through chunk_.
  Step WriteCopy(uint64_t limit, uint64_t* turn) {
    constexpr int PartLimit = 16;
    iovec parts[PartLimit];
    int count = 0;
    if (headSent_ < head_.size()) parts[count++] = {head_.data() + headSent_, head_.size() - headSent_};
    uint64_t at = position_;
    uint64_t stop = std::min(end_, position_ + limit);
    size_t used = 0;
    while (at < stop && count < PartLimit) {
      PlannedPiece piece = PlannedPieceAt(plan_, at);
      uint64_t n = std::min(piece.Length, stop - at);
      if (piece.FromFile) {
        parts[count++] = {const_cast<BYTE*>(copied_->Bytes.data()) + at, static_cast<size_t>(n)};
      } else {
        n = std::min<uint64_t>(n, chunkRoom_ - used);
        if (n == 0) break;
        if (PeReadPlanned(plan_, copied_->Reader(), at, chunk_.get() + used, static_cast<size_t>(n)) !=
            ERROR_SUCCESS) {
          return CannotSend("cannot read the package's copy", 0);
        }
        parts[count++] = {chunk_.get() + used, static_cast<size_t>(n)};
        used += static_cast<size_t>(n);
      }
      at += n;
    }
    size_t body = 0;
    Step step = WriteParts(parts, count, at < end_, turn, &body);
    position_ += body;
    return step;
  }

  // Up to `n` of the package's unchanged bytes from position_, copied by
  // the kernel from the file to the socket.
  Step SendFromFile(uint64_t n, uint64_t* turn) {
    off_t at = static_cast<off_t>(position_);
    ssize_t sent = ::sendfile(stream_.socket().native_handle(), file_.Get(), &at, static_cast<size_t>(n));
    if (sent < 0) {
      int error = errno;
      if (error == EINTR) return Step::Sent;
      if (error == EAGAIN || error == EWOULDBLOCK) return Step::Wait;
      // A file system that cannot send its files so: they are read instead.
      if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        copy_ = true;
        return Step::Sent;
      }
      if (ClientGone(error)) return Step::Failed;
      return CannotSend("cannot send the package", error);
    }
    // The bytes just sent were read while they left: a write over them is
    // seen now, and the download stops here.
    if (!StillAsOpened()) return Step::Failed;
    if (sent == 0) return CannotSend("the package ends early", 0);
    position_ += static_cast<uint64_t>(sent);
    *turn += static_cast<uint64_t>(sent);
    return Step::Sent;
  }

  // The socket has no room: wait until it has, for the timeout at most (a
  // client that stops taking bytes loses its connection, and the others
  // never wait for it). A deadline that fired as the socket got room is
  // stale by then (another wait's number) and ends nothing.
  void WaitForRoom() {
    resumed_ = true;
    unsigned wait = ++waits_;
    room_.expires_after(server_.Timeout);
    room_.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
      if (ec || wait != self->waits_) return;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      ++self->waits_;
      self->room_.cancel();
      if (ec) return self->Close();
      self->Send();
    });
  }

  static bool ClientGone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
  }

  Step CannotSend(const char* what, int error) {
    // The status line is gone; a short body is all that can tell the client.
    std::fprintf(stderr, "kelpack serve: %s/%s: %s at %llu%s%s\n", server_.FolderName.c_str(), served_.c_str(), what,
                 static_cast<unsigned long long>(position_), error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return Step::Failed;
  }

  // A package written over in place (not replaced by a rename) would send
  // a mix of old and new bytes: the download is cut short instead, which
  // its Content-Length lets the client see.
  bool StillAsOpened() {
    if (copied_ || !ChangedSinceOpened(file_.Get(), opened_)) return true;
    std::fprintf(stderr, "kelpack serve: %s: the package changed on disk while it was served: download cut short\n",
                 served_.c_str());
    return false;
  }

  // The package's name as the request found it, unless the file it names
  // now is that file written over (another file there, or none, is a package
  // replaced or removed, whose copy is the whole of the old one).
  bool NameAsRequested() {
    struct stat now;
    if (fstatat(server_.Folder, served_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !WrittenOver(opened_, now)) {
      return true;
    }
    std::fprintf(stderr, "kelpack serve: %s: the package changed on disk while it was served: download cut short\n",
                 served_.c_str());
    return false;
  }


  void Finish() {
    file_ = Descriptor{};
    copied_.reset();
    if (!keepAlive_) return Close();
    Read();
  }

  void SendText(http::status status, std::string text, const Reply& reply,
                std::vector<std::pair<std::string, std::string>> fields = {}) {
    const bool keepAlive = reply.KeepAlive;
    auto message = std::make_shared<http::response<http::string_body>>(status, reply.Version);
    message->keep_alive(keepAlive);
    if (!text.empty()) message->set(http::field::content_type, "text/plain; charset=utf-8");
    for (const auto& [field, value] : fields) message->set(field, value);
    size_t length = text.size();
    if (!reply.Head) message->body() = std::move(text);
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
    if (chunkRoom_ < ChunkSize) {
      chunk_ = std::make_unique<BYTE[]>(ChunkSize);
      chunkRoom_ = ChunkSize;
    }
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
  net::steady_timer room_{stream_.get_executor()};  // the deadline of a wait for room in the socket
  unsigned waits_ = 0;                               // the number of the wait for room under way
  std::unique_ptr<BYTE[]> chunk_;                    // the piece being sent from memory
  size_t chunkRoom_ = 0;
  size_t pieceSize_ = 0;
  size_t pieceSent_ = 0;
  std::string head_;  // the answer's header
  size_t headSent_ = 0;
  bool keepAlive_ = false;
  bool copy_ = false;  // the file's bytes copied through memory, not sent by sendfile
  bool resumed_ = false;  // the answer goes on after a wait for room or the other connections' turn
  Descriptor file_;
  std::shared_ptr<const PackageCopy> copied_;  // the package's copy in memory, sent instead of file_
  struct stat opened_ {};  // the package as it was opened
  std::string served_;     // its name
  PeTrailerPlan plan_;
  uint64_t position_ = 0;  // the next byte of the planned file to send or to read
  uint64_t hold_ = 0;      // where the final piece begins
  uint64_t end_ = 0;
  size_t drained_ = 0;
};

// The server's threads, each running an event loop of its own: a
// connection stays on the thread it was given, so no two threads share a
// loop's queue and its lock (one loop run by every thread spent more on that
// lock than on the answers of short packages).
struct Loops {
  std::vector<std::unique_ptr<net::io_context>> Each;
  size_t Next = 0;  // the loop of the next connection
  net::io_context& Take() {
    net::io_context& loop = *Each[Next];
    Next = (Next + 1) % Each.size();
    return loop;
  }
};

// `pause` is the accept loop's own timer, for waiting when accepting fails.
void Accept(tcp::acceptor& acceptor, net::steady_timer& pause, Server& server, Loops& loops) {
  if (server.Sessions.load() >= server.MaxSessions) {
    pause.expires_after(std::chrono::milliseconds(20));
    pause.async_wait([&acceptor, &pause, &server, &loops](beast::error_code) {
      Accept(acceptor, pause, server, loops);
    });
    return;
  }
  acceptor.async_accept(loops.Take(), [&acceptor, &pause, &server, &loops](beast::error_code ec,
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
      pause.async_wait([&acceptor, &pause, &server, &loops](beast::error_code) {
        Accept(acceptor, pause, server, loops);
      });
      return;
    }
    Accept(acceptor, pause, server, loops);
  });
}

void RunServe(const ServeArgs& args) {
  // A client gone mid-download makes the next sendfile raise SIGPIPE, which
  // no flag of that call holds back: the server hears EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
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
  if (server.Folder < 0) throw Failure(args.Folder, "cannot open the folder", CodeOfErrno(errno));
  Descriptor folder{server.Folder};

  // Every package read once now, so that no first download waits for it
  // and a file that cannot be served is named at the start.
  size_t packages = 0;
  for (const std::string& name : ListedNames(server.Folder)) {
    struct stat st;
    Descriptor fd = OpenListed(server.Folder, name, &st);
    if (fd.Get() < 0) continue;
    try {
      server.Bases.Get(name, DescriptorReader(fd.Get()), st);
      server.Copies.Get(fd.Get(), st);
      ++packages;
    } catch (const Failure& f) {
      std::fprintf(stderr, "%s (not served)\n", FormatErrorLine(Failure(args.Folder + "/" + name, f.What, f.Code)).c_str());
    }
  }

  unsigned threads = args.Threads != 0 ? args.Threads : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  Loops loops;
  for (unsigned i = 0; i < threads; ++i) loops.Each.push_back(std::make_unique<net::io_context>(1));
  net::io_context& context = *loops.Each[0];  // the listener's, and its connections'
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
  Accept(acceptor, pause, server, loops);
  std::vector<std::thread> workers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> waiting;
  for (unsigned i = 1; i < threads; ++i) {
    net::io_context& loop = *loops.Each[i];
    waiting.push_back(net::make_work_guard(loop));  // until the listener gives it a connection
    workers.emplace_back([&loop] { loop.run(); });
  }
  context.run();
  for (auto& guard : waiting) guard.reset();
  for (std::thread& t : workers) t.join();
}

}  // namespace

}  // namespace serve

void AddServeCommand(CLI::App& app) {
  auto args = std::make_shared<serve::ServeArgs>();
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
                    serve::DefaultTagPattern)
      ->type_name("REGEX");
  s->add_option("--threads", args->Threads, "threads that serve (default: the processors, at most 8)")
      ->type_name("N")
      ->check(CLI::Range(1, 256));
  s->add_option("--timeout", args->Timeout,
                "seconds a client may take to send its request or to make room for more of the answer "
                "(default 30)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600));
  s->footer(
      "GET or HEAD /NAME.exe serves the package NAME.exe of the folder as it is; /NAME.exe?tag=TEXT "
      "serves it as `kelpack tag NAME.exe --trailer TEXT` would write it, signature kept, its "
      "unchanged bytes sent from the file by the kernel. A tag must match the pattern and hold at most 1024 bytes; any other is "
      "refused with 400. So is, and the connection closed, a request that could hide another: a "
      "Transfer-Encoding other than chunked alone, folded header lines. Single byte ranges are answered with 206 (416 outside the file); a list of "
      "ranges gets the whole file. ETags are strong, from the package's bytes and the tag. "
      "Try: curl -OJ 'http://127.0.0.1:8080/setup.exe?tag=campaign=spring'\n\n"
      "Examples:\n"
      "  kelpack serve dist/\n"
      "  kelpack serve --listen 0.0.0.0 --port 0 --tag-pattern 'campaign=[a-z]{1,16}' dist/\n");
  s->callback([args] { serve::RunServe(*args); });
}

}  // namespace kelpack
