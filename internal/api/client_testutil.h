// A raw HTTP/1.1 client over loopback TCP for the server's tests: it sends
// exactly the bytes it is given, so tests can send what no well-behaved
// client would. Test-only; header-only so that it stays out of the library.
#pragma once

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vellicor::api::testing {

struct RawResponse {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0)
        return v;
    }
    return "";
  }
};

class Conn {
 public:
  explicit Conn(int port) : fd_(testutil::ConnectLoopback(port)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (status line, headers, a Content-Length body; HEAD
  // answers carry none). status 0 when the connection ended first.
  RawResponse Read(bool head = false,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    RawResponse res;
    size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeout)) {
        res.closed = true;
        return res;
      }
    }
    const std::string head_text = buf_.substr(0, header_end);
    buf_.erase(0, header_end + 4);
    size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    res.status = std::atoi(status_line.substr(9, 3).c_str());
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t end = head_text.find("\r\n", pos);
      if (end == std::string::npos) end = head_text.size();
      const std::string line = head_text.substr(pos, end - pos);
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.emplace_back(line.substr(0, colon), value);
      pos = end + 2;
    }
    size_t length = 0;
    if (!head && res.status != 204 && res.status != 100) {
      length = static_cast<size_t>(std::atoll(res.Header("Content-Length").c_str()));
    }
    while (buf_.size() < length) {
      if (!Fill(timeout)) break;
    }
    res.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return res;
  }

  // Whether the server closed the connection (EOF or reset) within the time.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      if (!Fill(timeout)) return eof_;
    }
  }

 private:
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  base::UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
inline RawResponse Exchange(int port, std::string_view request) {
  Conn c(port);
  if (!c.ok() || !c.Send(request)) return {};
  return c.Read(request.substr(0, 5) == "HEAD ");
}

// A request with the usual head: Host 127.0.0.1 and the body's length.
inline std::string Req(std::string_view method, std::string_view target, std::string_view body = "",
                       std::string_view extra_headers = "") {
  std::string out =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  out += extra_headers;
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vellicor::api::testing
