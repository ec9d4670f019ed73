// In-process HTTP server on a loopback port and a small blocking client for tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server.hpp"

namespace testhttp {

// Serves `handler` on 127.0.0.1 at a free port until destroyed.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions opts = {}) {
    if (opts.addr.empty()) opts.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(std::move(opts), std::move(handler));
    auto st = server_->Listen();
    if (!st) throw std::runtime_error("listen: " + st.error().text());
    thread_ = std::thread([this] { served_ = server_->ListenAndServe(); });
  }
  ~TestServer() { Stop(); }

  base::Status Stop(std::chrono::nanoseconds deadline = std::chrono::seconds(5)) {
    if (!thread_.joinable()) return {};
    auto st = server_->Shutdown(deadline);
    thread_.join();
    return st;
  }

  unsigned short Port() const { return server_->Port(); }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  base::Status served_;
};

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// One keep-alive connection; sends raw request text and reads parsed replies.
class Client {
 public:
  explicit Client(unsigned short port) : sock_(ioc_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(std::string_view raw) { boost::asio::write(sock_, boost::asio::buffer(raw)); }

  // Reads one reply; for a reply to HEAD pass head = true (no body follows).
  Reply Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.body_limit(64 << 20);
    p.skip(head);
    boost::beast::http::read(sock_, buf_, p);
    return p.release();
  }

  Reply RoundTrip(std::string_view raw, bool head = false) {
    Send(raw);
    return Read(head);
  }

  // True when the server has closed the connection (reads end of stream).
  bool Closed() {
    if (buf_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    sock_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

inline std::string Get(std::string_view path, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

inline std::string Post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace testhttp
