// The HTTP side of the API thread. All of Boost.Beast lives in this file: the
// listener, the per-connection sessions and the framing of responses. The
// request handler is reached through one type-erased call, so this file is
// compiled once for all three sample types.

#include "api/api_server.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "api/handler.h"

namespace auralith {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Dispatch = std::function<ApiResponse(std::string_view method, std::string_view target)>;

// How often the stop flag is looked at; the thread ends within this much of
// the flag being set (plus any request it is in the middle of handling).
constexpr auto kStopPoll = std::chrono::milliseconds(200);
// Time a connection gets to deliver one whole request, idle keep-alive
// connections included.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A response write that makes no progress for this long is abandoned; a slow
// reader of a large window is fine as long as it keeps reading.
constexpr auto kWriteStallTimeout = std::chrono::seconds(60);
// Retry delay after an accept failure that passes (descriptor limits).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Unread input of a refused request is drained while it keeps coming (each
// read waits this long), up to the byte limit.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr size_t kLingerLimit = 16 << 20;
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kBodyLimit = 64 * 1024;

// Beast body that hands the response bytes to the socket in place: a window
// of a gigabyte or more is written straight from the buffer it was built in.
struct ResponseBody {
  using value_type = std::variant<std::string, ByteBuffer>;

  static std::span<const uint8_t> bytes(const value_type& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
    }
    return std::get<ByteBuffer>(v).span();
  }

  static uint64_t size(const value_type& v) { return bytes(v).size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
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

// One connection: read a request, answer it, and again while keep-alive
// holds. Everything runs on the API thread's io_context.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Dispatch& dispatch)
      : stream_(std::move(socket)), dispatch_(dispatch) {}

  void start() { read_request(); }

 private:
  void read_request() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // A request the parser refuses gets its answer here, without reaching
      // the handler; a closed or timed-out connection is simply dropped.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        respond_bad_request(ec);
      } else {
        close();
      }
      return;
    }
    const auto& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    ApiResponse answer = dispatch_(req.method_string(), req.target());

    auto res = std::make_unique<Response>();
    res->version(req.version());
    res->result(answer.status);
    res->set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    res->keep_alive(req.keep_alive());
    res->body() = std::move(answer.body);
    res->prepare_payload();
    if (head) {
      // The length of the answer a GET would get, and no body: anything
      // else would break the framing of the next response.
      res->body() = std::string();
    }
    send(std::move(res));
  }

  void respond_bad_request(const beast::error_code& ec) {
    refused_ = true;
    auto res = std::make_unique<Response>();
    res->version(11);
    res->result(http::status::bad_request);
    res->set(http::field::content_type, kTextPlain);
    res->keep_alive(false);
    res->body() = "bad request: " + ec.message();
    res->prepare_payload();
    send(std::move(res));
  }

  void send(std::unique_ptr<Response> res) {
    res_ = std::move(res);
    serializer_.emplace(*res_);
    write_some();
  }

  void write_some() {
    stream_.expires_after(kWriteStallTimeout);
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->on_write(ec);
                           });
  }

  void on_write(beast::error_code ec) {
    if (ec) return close();  // the client went away; nothing else is disturbed
    if (!serializer_->is_done()) return write_some();
    const bool keep_alive = res_->keep_alive();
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
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Dispatch& dispatch_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Response> res_;
  std::optional<http::response_serializer<ResponseBody>> serializer_;
  bool refused_ = false;
  size_t drained_ = 0;
  std::array<char, 4096> drain_buffer_;
};

// The listening server, bound before the thread starts and then owned by it.
class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> bind(const std::string& listen, Dispatch dispatch);

  // Serves until the stop flag is set or accepting fails for good.
  void run(const StopFlag& stop);

 private:
  HttpServer(std::string listen, Dispatch dispatch)
      : listen_(std::move(listen)), dispatch_(std::move(dispatch)) {}

  void accept();
  void poll_stop();
  void report_and_stop(const std::string& error);

  std::string listen_;
  Dispatch dispatch_;
  const StopFlag* stop_ = nullptr;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer poll_timer_{ioc_};
  asio::steady_timer retry_timer_{ioc_};
};

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& listen,
                                                     Dispatch dispatch) {
  auto failure = [](const std::string& why) {
    return fail(AppError("failed to bind HTTP server: " + why));
  };
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return failure("invalid socket address syntax");
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A port number only: the resolver would take service names, and wrap
  // numbers above 65535 onto some other port.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535) return failure("invalid port number `" + port + "`");

  std::unique_ptr<HttpServer> server(new HttpServer(listen, std::move(dispatch)));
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
    if (!step) return server;
    last = step;
    beast::error_code ignored;
    a.close(ignored);
  }
  return failure(error_text(last));
}

void HttpServer::run(const StopFlag& stop) {
  stop_ = &stop;
  if (stop.load()) return;
  accept();
  poll_stop();
  try {
    ioc_.run();
  } catch (const std::exception& e) {
    report_and_stop(e.what());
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
    std::make_shared<Session>(std::move(socket), dispatch_)->start();
    accept();
  });
}

void HttpServer::poll_stop() {
  poll_timer_.expires_after(kStopPoll);
  poll_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    if (stop_->load()) {
      ioc_.stop();
      return;
    }
    poll_stop();
  });
}

void HttpServer::report_and_stop(const std::string& error) {
  std::fputs(fmt::format("api server error on {}: {}\n", listen_, error).c_str(), stderr);
  ioc_.stop();
}

}  // namespace

ApiThread& ApiThread::operator=(ApiThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ApiThread::~ApiThread() {
  if (thread_.joinable()) thread_.detach();
}

void ApiThread::join() {
  if (thread_.joinable()) thread_.join();
}

template <RingSampleType S>
Result<ApiThread> spawn_api_thread(SharedRecorderPtr<S> ring, SharedStopFlag stop, RunFacts facts) {
  const std::string listen = facts.listen;
  auto ctx = std::make_shared<ApiContext<S>>(ApiContext<S>{std::move(ring), std::move(facts)});
  Dispatch dispatch = [ctx](std::string_view method, std::string_view target) {
    return handle_request<S>(method, target, *ctx);
  };
  auto server = HttpServer::bind(listen, std::move(dispatch));
  if (!server) return fail(std::move(server).error());

  try {
    std::thread thread([server = std::move(server).value(), stop = std::move(stop)]() mutable {
      pthread_setname_np(pthread_self(), "api-server");
      server->run(*stop);
      // Ending here releases the server: listener, connections, ring reference.
    });
    return ApiThread(std::move(thread));
  } catch (const std::system_error& e) {
    return fail(AppError("failed to spawn API thread", {os_error_text(e.code().value())}));
  }
}

#define AURALITH_INSTANTIATE(S) \
  template Result<ApiThread> spawn_api_thread<S>(SharedRecorderPtr<S>, SharedStopFlag, RunFacts);
AURALITH_FOR_EACH_RING_SAMPLE(AURALITH_INSTANTIATE)
#undef AURALITH_INSTANTIATE

}  // namespace auralith
