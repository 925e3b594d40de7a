// The HTTP side of the API thread. All of Boost.Beast lives in this file: the
// listener, the per-connection sessions and the framing of responses. The
// request handler is reached through one type-erased call, so this file is
// compiled once for all three sample types.

#include "api/api_server.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/access_check.h"
#include "api/descriptor_limit.h"
#include "api/handler.h"
#include "api/http_stats.h"
#include "api/response_budget.h"
#include "core/host_port.h"
#include "core/wall_time.h"

namespace auralith {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// The handler, given the server's own statistics for /metrics.
using Dispatch = std::function<ApiResponse(std::string_view method, std::string_view target,
                                           uint64_t body_bytes, const HttpStats& stats)>;

// Time a connection gets to deliver one whole request, idle keep-alive
// connections included.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A response write that makes no progress for this long is abandoned and its
// memory given back: the client stopped reading. A slow reader of a large
// window is fine as long as it keeps reading.
constexpr auto kWriteStallTimeout = std::chrono::seconds(20);
// How often live streams waiting for the capture side look for new samples.
// A fraction of a capture period (typically 20 to 100 ms), so a sample
// reaches its listener within about a period of its capture. One timer for
// all streams, armed only while one waits, and each look reads the count the
// last push published, without the ring's lock: the capture side never
// waits for a stream, nor signals one.
constexpr auto kStreamTick = std::chrono::milliseconds(20);
// Socket send buffer of a live stream (the kernel doubles it): some 1.3 s of
// 48 kHz stereo 16-bit audio in flight, ample for catching up over a network.
constexpr int kStreamSendBuffer = 128 * 1024;
// Retry delay after an accept failure that passes (descriptor limits).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Unread input of a refused request is drained while it keeps coming (each
// read waits this long), up to the byte limit.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr size_t kLingerLimit = 16 << 20;
// The request line and header fields together; a request line alone longer
// than kTargetLimit is answered 414, other oversized heads 431.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kTargetLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Beast body that hands the response bytes to the socket in place: text and
// buffers are written straight from where they were built, and a streamed
// window is pulled a piece at a time as the socket takes it.
struct ResponseBody {
  using value_type = std::variant<std::string, ByteBuffer, std::unique_ptr<BodySource>>;

  static std::span<const uint8_t> bytes(const value_type& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
    }
    if (const auto* b = std::get_if<ByteBuffer>(&v)) return b->span();
    return {};
  }

  // A body whose length is not known before it is sent is framed by chunks
  // instead (see length_unknown); prepare_payload is never asked about it.
  static uint64_t size(const value_type& v) {
    if (const auto* src = std::get_if<std::unique_ptr<BodySource>>(&v)) {
      return (*src)->size().value_or(0);
    }
    return bytes(v).size();
  }

  static bool length_unknown(const value_type& v) {
    const auto* src = std::get_if<std::unique_ptr<BodySource>>(&v);
    return src != nullptr && !(*src)->size().has_value();
  }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (const auto* src = std::get_if<std::unique_ptr<BodySource>>(&body_)) {
        // The piece stays valid until the next call, which comes only once
        // the serializer has written all of it.
        auto piece = (*src)->next();
        if (piece.ok() && piece->empty() && (*src)->endless()) {
          // Nothing new yet: the session waits for the next tick and the
          // serializer asks again from where it stopped.
          ec = http::error::need_more;
          return boost::none;
        }
        if (!piece.ok()) {
          // The data went away (the writer lapped the window): cut the
          // response short rather than send anything else.
          ec = asio::error::connection_aborted;
          return boost::none;
        }
        if (piece->empty()) return boost::none;
        return std::make_pair(const_buffers_type(piece->data(), piece->size()), true);
      }
      if (done_) return boost::none;
      done_ = true;
      auto b = bytes(body_);
      if (b.empty()) return boost::none;
      return std::make_pair(const_buffers_type(b.data(), b.size()), false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

using Response = http::response<ResponseBody>;

std::string error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

class Session;

// What every connection of one server shares: the handler, the access rules,
// the list of open connections (for the cap) and the statistics of what was
// answered. All of it is used on the server's one thread only: no lock.
struct ServerShared {
  Dispatch dispatch;
  HttpStats stats;
  std::vector<std::string> host_names;  // the listen host's name, loopback names
  std::optional<std::string> token;
  size_t max_connections = 0;
  std::list<Session*> sessions;  // live connections, oldest first
  // Sessions of live streams waiting for new samples, resumed at the next
  // tick; `park` adds one and arms the tick.
  std::vector<std::shared_ptr<Session>> parked;
  std::function<void(std::shared_ptr<Session>)> park;
};

// The Transfer-Encoding of a request is acceptable only as exactly "chunked":
// anything else ("chunked, identity", "gzip, chunked", a repeated field)
// would leave the body's length to guesswork.
bool transfer_encoding_ok(const http::request_parser<http::string_body>& parser) {
  const auto& h = parser.get();
  auto range = h.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return true;
  if (std::next(range.first) != range.second) return false;
  std::string v(range.first->value());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t b = v.find_first_not_of(" \t");
  v = b == std::string::npos ? "" : v.substr(b);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "chunked" && h.version() >= 11 && h.find(http::field::content_length) == h.end();
}

std::optional<std::string_view> field(const http::request<http::string_body>& req,
                                      std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// One connection: read a request, answer it, and again while keep-alive
// holds. Everything runs on the API thread's io_context.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerShared& shared) : stream_(std::move(socket)), shared_(shared) {
    // The names this connection may be addressed by: the shared ones and
    // the address it actually arrived on.
    policy_.host_names = shared.host_names;
    beast::error_code ec;
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) {
      policy_.host_names.push_back(host_name_of_address(local.address().to_string()));
      policy_.port = local.port();
    }
    policy_.token = shared.token;
    self_in_list_ = shared_.sessions.insert(shared_.sessions.end(), this);
  }
  ~Session() { unlist(); }

  void start() { read_request(); }

  // A live stream's next look for samples: its write goes on.
  void resume() { write_some(); }

  Clock::time_point last_activity() const { return last_activity_; }

  // Closes the connection to make room for a new one; its pending
  // operations end and release it. It leaves the list at once, since its
  // release comes only when those operations have run.
  void evict() {
    unlist();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void unlist() {
    if (!listed_) return;
    listed_ = false;
    shared_.sessions.erase(self_in_list_);
  }

  void read_request() {
    head_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kRequestTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  bool is_parse_error(const beast::error_code& ec) const {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_read(ec);
    last_activity_ = Clock::now();
    if (parser_->get().target().size() > kTargetLimit) return respond_refusal(414, "URI too long");
    if (!transfer_encoding_ok(*parser_)) {
      return respond_refusal(400, "bad request: unsupported Transfer-Encoding");
    }
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code read_ec, size_t) { self->on_read(read_ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // A request the parser refuses gets its answer here, without reaching
      // the handler; a closed or timed-out connection is simply dropped.
      if (ec == http::error::header_limit) {
        // The request line is parsed as soon as it is complete: a head that
        // overflowed before that had a target too long to read.
        if (parser_->get().target().empty() || parser_->get().target().size() > kTargetLimit) {
          return respond_refusal(414, "URI too long");
        }
        return respond_refusal(431, "request header fields too large");
      }
      if (is_parse_error(ec)) return respond_refusal(400, "bad request: " + ec.message());
      close();
      return;
    }
    last_activity_ = Clock::now();
    const auto& req = parser_->get();
    // The answer to a HEAD is its head alone, whatever it is: the length
    // it states is the GET's, and a body would break the framing of the
    // next response.
    head_ = req.method() == http::verb::head;

    RequestFacts facts;
    facts.version = req.version();
    auto hosts = req.equal_range(http::field::host);
    facts.host_count = static_cast<size_t>(std::distance(hosts.first, hosts.second));
    if (facts.host_count == 1) facts.host = field(req, "Host").value_or("");
    facts.origin = field(req, "Origin");
    facts.sec_fetch_site = field(req, "Sec-Fetch-Site");
    facts.authorization = field(req, "Authorization");
    if (policy_.token) facts.page = asks_for_page(req.method_string(), req.target());
    if (std::optional<Refusal> refused = check_access(facts, policy_)) {
      // Refused before routing: counted as "other" whatever path was asked.
      return respond_refusal(refused->status, std::move(refused->body), refused->challenge);
    }

    try {
      ApiResponse answer =
          shared_.dispatch(req.method_string(), req.target(), req.body().size(), shared_.stats);
      route_ = answer.route;
      shared_.stats.count_request(answer.route, answer.status);
      if (answer.window_seconds) shared_.stats.observe_window(*answer.window_seconds);
      auto res = std::make_unique<Response>();
      res->version(req.version());
      res->result(answer.status);
      res->set(http::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) res->set(name, value);
      res->keep_alive(req.keep_alive());
      res->body() = std::move(answer.body);
      if (ResponseBody::length_unknown(res->body())) {
        // Encoded while it is sent: chunks tell an HTTP/1.1 client where
        // the body ends and whether it was cut short; an HTTP/1.0 client
        // reads to the close.
        if (req.version() >= 11) {
          res->chunked(true);
        } else {
          res->keep_alive(false);
        }
      } else {
        res->prepare_payload();
        // A 204 has no body to describe: a length or type there is a
        // framing field some clients take at its word.
        if (answer.status == 204) {
          res->erase(http::field::content_length);
          res->erase(http::field::content_type);
        }
      }
      send(std::move(res));
    } catch (const std::bad_alloc&) {
      // No allocation failure ends the service: this request is refused.
      respond_refusal(503, "busy: out of memory for this response; try again shortly", false, 1);
    }
  }

  // An answer that ends the connection: the request was not served.
  void respond_refusal(unsigned status, std::string body, bool challenge = false,
                       unsigned retry_after = 0) {
    refused_ = true;
    route_ = ApiRoute::Other;
    shared_.stats.count_request(route_, status);
    auto res = std::make_unique<Response>();
    res->version(11);
    res->result(status);
    res->set(http::field::content_type, kTextPlain);
    if (challenge) res->set(http::field::www_authenticate, "Bearer");
    if (retry_after > 0) res->set(http::field::retry_after, std::to_string(retry_after));
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    send(std::move(res));
  }

  // Every answer leaves here, and carries the time it was made.
  void send(std::unique_ptr<Response> res) {
    res_ = std::move(res);
    res_->set(http::field::date, format_http_date(realtime_now()));
    serializer_.emplace(*res_);
    // A live stream's head goes out on its own: otherwise a body with
    // nothing to send yet would count as an empty one and end there.
    if (const auto* src = std::get_if<std::unique_ptr<BodySource>>(&res_->body());
        !head_ && src != nullptr && (*src)->endless()) {
      serializer_->split(true);
      // What the kernel holds for a stream's client is bounded like the
      // stream's own memory, and a client that stops keeping up is found
      // behind by the ring rather than hidden by megabytes of buffer.
      beast::error_code ignored;
      stream_.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    }
    write_some();
  }

  void write_some() {
    stream_.expires_after(kWriteStallTimeout);
    auto written = [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->shared_.stats.count_bytes(self->route_, n);
      self->on_write(ec);
    };
    if (head_) return http::async_write_header(stream_, *serializer_, std::move(written));
    http::async_write_some(stream_, *serializer_, std::move(written));
  }

  void on_write(beast::error_code ec) {
    if (ec == http::error::need_more) return shared_.park(shared_from_this());
    if (ec) return close();  // the client went away; nothing else is disturbed
    last_activity_ = Clock::now();
    if (!(head_ ? serializer_->is_header_done() : serializer_->is_done())) return write_some();
    const bool keep_alive = res_->keep_alive();
    // The response and its memory (a window's share of the budget) go now.
    serializer_.reset();
    res_.reset();
    if (keep_alive) return read_request();
    if (refused_) return linger();
    close();
  }

  // After refusing a request the client may still be sending it. Closing
  // with unread input would reset the connection and could destroy the
  // answer before the client reads it, so the rest is read and dropped for
  // a short while first.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    stream_.expires_after(kLingerTimeout);
    stream_.async_read_some(asio::buffer(drain_buffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerLimit) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
    serializer_.reset();
    res_.reset();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ServerShared& shared_;
  ApiRoute route_ = ApiRoute::Other;  // of the response being written
  AccessPolicy policy_;
  std::list<Session*>::iterator self_in_list_;
  bool listed_ = true;
  Clock::time_point last_activity_ = Clock::now();
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Response> res_;
  std::optional<http::response_serializer<ResponseBody>> serializer_;
  bool refused_ = false;
  bool head_ = false;  // the request being answered is a HEAD
  size_t drained_ = 0;
  std::array<char, 4096> drain_buffer_;
};

// The listening server, bound before the thread starts and then owned by it.
class HttpServer {
 public:
  // `token`: the access token every request needs; required unless the
  // bound address is loopback.
  static Result<std::unique_ptr<HttpServer>> bind(const std::string& listen, Dispatch dispatch,
                                                  std::optional<std::string> token);

  // Watches the stop flag's descriptor: the io_context sleeps until there is
  // a connection to serve or the flag is set, and wakes at once for either.
  Status watch(const StopFlag& stop);

  // Serves until the watched flag is set or accepting fails for good.
  void run();

  // Parked streams go while their io_context still exists: their sockets
  // belong to it.
  ~HttpServer() { shared_.parked.clear(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  HttpServer(std::string listen, Dispatch dispatch) : listen_(std::move(listen)) {
    shared_.dispatch = std::move(dispatch);
    shared_.park = [this](std::shared_ptr<Session> session) { park(std::move(session)); };
  }

  void accept();
  void make_room();
  void park(std::shared_ptr<Session> session);
  void wait_for_stop();
  void report_and_stop(const std::string& error);

  std::string listen_;
  // Outlives the io_context: sessions torn down with it still unlist
  // themselves here.
  ServerShared shared_;
  const StopFlag* stop_ = nullptr;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  // A dup of the flag's descriptor, closed with the server.
  asio::posix::stream_descriptor stop_watch_{ioc_};
  asio::steady_timer stream_tick_{ioc_};
  bool tick_armed_ = false;
  asio::steady_timer retry_timer_{ioc_};
};

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& listen, Dispatch dispatch,
                                                     std::optional<std::string> token) {
  auto failure = [](const std::string& why) {
    return fail(AppError("failed to bind HTTP server: " + why));
  };
  const Result<HostPort, HostPortFault> split = split_host_port(listen);
  if (!split || !split->port) return failure("invalid socket address syntax");
  const std::string host(split->address());
  const std::string port(*split->port);
  if (!parse_port(port)) return failure("invalid port number `" + port + "`");

  std::unique_ptr<HttpServer> server(new HttpServer(listen, std::move(dispatch)));
  server->shared_.host_names = loopback_host_names();
  if (!host.empty() && host != "0.0.0.0" && host != "::") {
    server->shared_.host_names.push_back(host_name_of_address(host));
  }
  server->shared_.token = std::move(token);
  server->shared_.max_connections = connection_cap(raise_descriptor_limit());
  beast::error_code ec;
  tcp::resolver resolver(server->ioc_);
  auto flags = host.empty() ? tcp::resolver::passive : tcp::resolver::flags();
  auto endpoints = resolver.resolve(host, port, flags, ec);
  if (ec) return failure(error_text(ec));

  beast::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::acceptor& a = server->acceptor_;
    beast::error_code step;
    a.open(entry.endpoint().protocol(), step);
    if (!step) a.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) a.bind(entry.endpoint(), step);
    if (!step) a.listen(asio::socket_base::max_listen_connections, step);
    if (!step) {
      const tcp::endpoint bound = a.local_endpoint(step);
      if (!step && !bound.address().is_loopback() && !server->shared_.token) {
        return fail(AppError(fmt::format(
            "refusing to serve the API on {} without an access token: anyone who can reach "
            "that address could listen to the microphone; add --token-file PATH (a new token "
            "is written there if the file does not exist) and give status and read the same "
            "--token-file, or listen on 127.0.0.1",
            listen)));
      }
      if (!step) return server;
    }
    last = step;
    beast::error_code ignored;
    a.close(ignored);
  }
  return failure(error_text(last));
}

Status HttpServer::watch(const StopFlag& stop) {
  Result<int> fd = stop.descriptor();
  if (!fd) return fail(std::move(fd).error());
  const int own = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(AppError::from_errno(errno).context("failed to watch the stop flag"));
  beast::error_code ec;
  stop_watch_.assign(own, ec);
  if (ec) {
    ::close(own);
    return fail(AppError(error_text(ec)).context("failed to watch the stop flag"));
  }
  stop_ = &stop;
  return {};
}

void HttpServer::run() {
  if (stop_ == nullptr || stop_->load()) return;
  accept();
  wait_for_stop();
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::bad_alloc&) {
      // An allocation failed inside a handler: that connection is lost
      // with the handler, the others go on.
      continue;
    } catch (const std::exception& e) {
      report_and_stop(e.what());
      return;
    }
  }
}

// At the cap, the connection idle longest goes: a crowd of idle or
// trickling connections cannot keep a new client out.
void HttpServer::make_room() {
  while (shared_.sessions.size() >= shared_.max_connections) {
    Session* idlest = nullptr;
    for (Session* s : shared_.sessions) {
      if (idlest == nullptr || s->last_activity() < idlest->last_activity()) idlest = s;
    }
    if (idlest == nullptr) return;
    // Unlisted at once (it may take a moment to be released), so the loop
    // ends even while its handlers are still pending.
    idlest->evict();
  }
}

void HttpServer::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;  // closed on stop
    if (ec) {
      // Out of descriptors or buffers passes as connections close; a
      // connection reset before it was accepted is no server fault.
      const int e = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
           e == EPROTO || e == EPERM || e == EINTR)) {
        if (e == EMFILE || e == ENFILE) {
          // Out of descriptors below the cap (other parts of the process
          // hold more than the reserve): the idlest connection makes room.
          Session* idlest = nullptr;
          for (Session* s : shared_.sessions) {
            if (idlest == nullptr || s->last_activity() < idlest->last_activity()) idlest = s;
          }
          if (idlest != nullptr) idlest->evict();
        }
        retry_timer_.expires_after(kAcceptRetry);
        retry_timer_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      report_and_stop(error_text(ec));
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    make_room();
    try {
      std::make_shared<Session>(std::move(socket), shared_)->start();
    } catch (const std::bad_alloc&) {
      // The socket closes with its failed session; accepting goes on.
    }
    accept();
  });
}

void HttpServer::park(std::shared_ptr<Session> session) {
  shared_.parked.push_back(std::move(session));
  if (tick_armed_) return;
  tick_armed_ = true;
  stream_tick_.expires_after(kStreamTick);
  stream_tick_.async_wait([this](beast::error_code ec) {
    tick_armed_ = false;
    if (ec) return;
    // Sessions that find nothing new park again, arming the next tick.
    std::vector<std::shared_ptr<Session>> waiting;
    waiting.swap(shared_.parked);
    for (auto& s : waiting) s->resume();
  });
}

// The descriptor stays readable once the flag is set, so a wait that starts
// after the store still ends at once.
void HttpServer::wait_for_stop() {
  stop_watch_.async_wait(asio::posix::descriptor_base::wait_read, [this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    // A failed wait would leave the thread nothing to stop on: it ends now,
    // with the error reported.
    if (ec) return report_and_stop(error_text(ec));
    ioc_.stop();
  });
}

void HttpServer::report_and_stop(const std::string& error) {
  std::fputs(fmt::format("api server error on {}: {}\n", listen_, error).c_str(), stderr);
  ioc_.stop();
}

}  // namespace

template <RingSampleType S>
Result<ApiThread> spawn_api_thread(SharedRecorderPtr<S> ring, SharedStopFlag stop, RunFacts facts,
                                   ApiSettings settings, ApiLog log, SharedEventHub events,
                                   std::shared_ptr<ClipKeeper> clips) {
  const std::string listen = facts.listen;
  auto budget = std::make_shared<ResponseBudget>(settings.response_memory_bytes > 0
                                                     ? settings.response_memory_bytes
                                                     : default_response_memory(facts.ring_bytes));
  auto ctx = std::make_shared<ApiContext<S>>(ApiContext<S>{std::move(ring), std::move(facts),
                                                           std::move(budget), std::move(log),
                                                           std::move(events), std::move(clips)});
  Dispatch dispatch = [ctx](std::string_view method, std::string_view target, uint64_t body_bytes,
                            const HttpStats& stats) {
    return handle_request<S>(method, target, *ctx, &stats, body_bytes);
  };
  auto server = HttpServer::bind(listen, std::move(dispatch), std::move(settings.access_token));
  if (!server) return fail(std::move(server).error());
  if (Status watching = (*server)->watch(*stop); !watching) {
    return fail(std::move(watching).error().context("failed to spawn API thread"));
  }

  auto ask_stop = [stop] { stop->store(true); };
  // The body's end releases the server: listener, connections, ring reference.
  Result<Worker> worker = Worker::start(
      "api-server",
      [server = std::shared_ptr(std::move(server).value()), stop = std::move(stop)] {
        server->run();
      },
      std::move(ask_stop));
  if (!worker) {
    const std::vector<std::string>& causes = worker.error().causes();
    return fail(AppError("failed to spawn API thread", causes));
  }
  return worker;
}

#define AURALITH_INSTANTIATE(S)                                                                  \
  template Result<ApiThread> spawn_api_thread<S>(SharedRecorderPtr<S>, SharedStopFlag, RunFacts, \
                                                 ApiSettings, ApiLog, SharedEventHub,            \
                                                 std::shared_ptr<ClipKeeper>);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
