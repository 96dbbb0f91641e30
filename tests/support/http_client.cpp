#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/error.h"
#include "http/fd_stream.h"

namespace quorvane::testing {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using quorvane::http::FdStream;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can
    // hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool hasHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

}  // namespace

// An absent header and one with an empty value both give ""; Has tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpResponse::Has(std::string_view name) const { return hasHeader(headers, name); }

// The connection's state. An fd of -1 means not connected, and the public methods test for it
// before they use the socket.
struct HttpClient::Impl {
  int fd = -1;
  int port = 0;
  std::string error;
  // Outlives the parser, because one read may bring in the start of the next response as well.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::deque<std::string> methods;  // of requests sent and not yet answered
  // True when no body bytes are left to hand out, which includes the time before the first
  // response and after a failed read.
  bool body_done = true;

  bool sendAll(std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a connection
      // closed by the server an EPIPE error here instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::string("send: ") + base::ErrnoText(errno);
        return false;
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

HttpClient::HttpClient(int port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    impl_->error = std::string("socket: ") + base::ErrnoText(errno);
    return;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    impl_->error = std::string("connect: ") + base::ErrnoText(errno);
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Stored only once connect has succeeded, so connected() needs to look at nothing else. It has
  // to precede SetTimeout, which does nothing without an fd.
  impl_->fd = fd;
  SetTimeout(std::chrono::seconds(30));
}

HttpClient::~HttpClient() { Close(); }

bool HttpClient::connected() const { return impl_->fd >= 0; }
const std::string& HttpClient::error() const { return impl_->error; }

void HttpClient::SetTimeout(std::chrono::milliseconds t) {
  if (impl_->fd < 0) return;
  // Splits the time into seconds and microseconds: 1500 ms become 1 s and 500000 us. Zero means no
  // limit to the socket, so reads could then block forever.
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool HttpClient::Send(std::string_view method, std::string_view target, const HeaderList& headers,
                      std::string_view body) {
  if (impl_->fd < 0) return false;
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!hasHeader(headers, "Host")) req += "Host: 127.0.0.1:" + std::to_string(impl_->port) + "\r\n";
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty() && !hasHeader(headers, "Content-Length") &&
      !hasHeader(headers, "Transfer-Encoding")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);
  // ReadHead needs the method later, since the response itself does not show that it answers a
  // HEAD.
  impl_->methods.emplace_back(method);
  return impl_->sendAll(req);
}

HttpResponse HttpClient::ReadHead() {
  HttpResponse resp;
  if (impl_->fd < 0) {
    resp.error = "not connected";
    return resp;
  }
  const bool head = !impl_->methods.empty() && impl_->methods.front() == "HEAD";
  // Taken once per call and outside the loop, so interim responses do not use up the method of a
  // later request.
  if (!impl_->methods.empty()) impl_->methods.pop_front();
  FdStream stream(impl_->fd);
  for (;;) {
    // A parser handles a single message, so each header, interim ones included, gets a new one.
    impl_->parser.emplace();
    impl_->parser->body_limit(boost::none);
    impl_->parser->header_limit(1u << 20);
    // The answer to a HEAD may announce a Content-Length although no body follows; without skip
    // the client would wait for those bytes.
    if (head) impl_->parser->skip(true);
    beast::error_code ec;
    http::read_header(stream, impl_->buffer, *impl_->parser, ec);
    if (ec) {
      resp.error = "read header: " + ec.message();
      impl_->error = resp.error;
      impl_->parser.reset();
      impl_->body_done = true;
      return resp;
    }
    const auto& msg = impl_->parser->get();
    if (msg.result_int() >= 100 && msg.result_int() < 200) continue;  // interim answer
    resp.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) resp.headers.emplace_back(f.name_string(), f.value());
    resp.chunked = msg.chunked();
    resp.keep_alive = msg.keep_alive();
    // Already true for a response without a body, so ReadBodyPart then returns nullopt without
    // reading.
    impl_->body_done = impl_->parser->is_done();
    return resp;
  }
}

std::optional<std::string> HttpClient::ReadBodyPart() {
  if (!impl_->parser || impl_->body_done) return std::nullopt;
  FdStream stream(impl_->fd);
  char tmp[64 << 10];
  for (;;) {
    auto& body = impl_->parser->get().body();
    // The parser writes into tmp and lowers size to the space left, so both are set anew before
    // each read. If 65436 of the 65536 bytes are left, n is 100.
    body.data = tmp;
    body.size = sizeof tmp;
    beast::error_code ec;
    http::read_some(stream, impl_->buffer, *impl_->parser, ec);
    // need_buffer only says that tmp is full; the rest comes with the next call.
    if (ec == http::error::need_buffer) ec = {};
    std::size_t n = sizeof tmp - impl_->parser->get().body().size;
    if (ec) {
      impl_->error = "read body: " + ec.message();
      impl_->body_done = true;
      return std::nullopt;
    }
    if (impl_->parser->is_done()) impl_->body_done = true;
    // Data that arrives together with the end is returned first, and the next call reports the
    // end. A read that brought only chunk framing has n == 0 and goes round again.
    if (n > 0) return std::string(tmp, n);
    if (impl_->body_done) return std::nullopt;
  }
}

HttpResponse HttpClient::Read() {
  HttpResponse resp = ReadHead();
  if (resp.status == 0) return resp;
  while (auto part = ReadBodyPart()) resp.body += *part;
  // ReadBodyPart returns nullopt both at the end and on failure; only a finished parser shows that
  // the body is whole.
  if (!impl_->parser || !impl_->parser->is_done()) {
    resp.error = impl_->error.empty() ? "incomplete body" : impl_->error;
  }
  return resp;
}

HttpResponse HttpClient::Do(std::string_view method, std::string_view target,
                            const HeaderList& headers, std::string_view body) {
  if (!Send(method, target, headers, body)) {
    HttpResponse r;
    r.error = impl_->error;
    return r;
  }
  return Read();
}

// Queues no method, so with no other request pending ReadHead treats the answer as one that may
// have a body, even if the raw bytes were a HEAD.
bool HttpClient::SendRaw(std::string_view bytes) {
  if (impl_->fd < 0) return false;
  return impl_->sendAll(bytes);
}

namespace {

// One read into out; false at the end of the stream or on an error.
bool readOnce(int fd, RawRead& out, std::string& error) {
  char tmp[64 << 10];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      out.data.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closing. A receive timeout takes the other branch and leaves closed false,
    // so a test can tell a silent server from one that hung up.
    if (n == 0 || errno == ECONNRESET) {
      out.closed = true;
    } else {
      error = std::string("recv: ") + base::ErrnoText(errno);
    }
    return false;
  }
}

}  // namespace

RawRead HttpClient::ReadUntilClose() {
  RawRead out;
  if (impl_->fd < 0) {
    out.closed = true;
    return out;
  }
  // Bytes a parser has read ahead belong to the caller too.
  auto pending = impl_->buffer.data();
  out.data.append(static_cast<const char*>(pending.data()), pending.size());
  impl_->buffer.consume(pending.size());
  while (readOnce(impl_->fd, out, impl_->error)) {
  }
  return out;
}

RawRead HttpClient::ReadSome() {
  RawRead out;
  if (impl_->fd < 0) {
    out.closed = true;
    return out;
  }
  auto pending = impl_->buffer.data();
  // Bytes already received are returned without touching the socket, where recv might block
  // although there is data to give.
  if (pending.size() > 0) {
    out.data.append(static_cast<const char*>(pending.data()), pending.size());
    impl_->buffer.consume(pending.size());
    return out;
  }
  readOnce(impl_->fd, out, impl_->error);
  return out;
}

void HttpClient::ShutdownWrite() {
  // Closes only the sending side: the server sees the end of the input, and its answer can still
  // be read.
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_WR);
}

void HttpClient::Close() {
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    // Makes a second Close harmless, such as the one from the destructor.
    impl_->fd = -1;
  }
}

HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   const HeaderList& headers, std::string_view body) {
  HttpClient c(port);
  if (!c.connected()) {
    HttpResponse r;
    r.error = c.error();
    return r;
  }
  return c.Do(method, target, headers, body);
}

}  // namespace quorvane::testing
