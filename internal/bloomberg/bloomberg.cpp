#include "internal/bloomberg/bloomberg.h"

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace vellicor::bloomberg {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? std::string(base::TrimSpace(v)) : std::string();
}

void AppendMember(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  base::json::AppendQuoted(out, key);
  out += ':';
}

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  if (std::string host = Env("VELLICOR_BLOOMBERG_HOST"); !host.empty()) s.Host = host;
  if (auto port = base::ParseInt(Env("VELLICOR_BLOOMBERG_PORT"));
      port && *port >= 1 && *port <= 65535) {
    s.Port = static_cast<int>(*port);
  }
  const std::string detect = base::ToLowerASCII(Env("VELLICOR_BLOOMBERG_DETECT"));
  s.Enabled = !(detect == "0" || detect == "off");
  return s;
}

void AppendStatusMembers(std::string& out, const Status& s) {
  auto flag = [&](std::string_view key, bool v) {
    AppendMember(out, key);
    out += v ? "true" : "false";
  };
  flag("available", s.Available);
  flag("bbcomm", s.BBComm);
  flag("terminal", s.Terminal);
  flag("port_open", s.PortOpen);
  AppendMember(out, "host");
  base::json::AppendQuoted(out, s.Host);
  AppendMember(out, "port");
  out += std::to_string(s.Port);
  AppendMember(out, "checked_at");
  base::json::AppendQuoted(out, base::FormatRFC3339(s.CheckedAt));
}

std::string StatusJSON(const Status& s) {
  std::string out = "{";
  AppendStatusMembers(out, s);
  out += '}';
  return out;
}

Status Detect(const base::Context& ctx, std::string_view host, int port) {
  Status s;
  s.Host = std::string(host);
  s.Port = port;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  asio::io_context io;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  asio::steady_timer timer(io, kDetectTimeout);
  bool open = false;
  // Only numeric addresses and names the system resolves at once: the
  // probe's limit covers the lookup too.
  resolver.async_resolve(name, std::to_string(port),
                         [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                           if (ec) {
                             timer.cancel();
                             return;
                           }
                           asio::async_connect(
                               socket, r,
                               [&](const boost::system::error_code& cec, const tcp::endpoint&) {
                                 open = !cec;
                                 timer.cancel();
                               });
                         });
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) {
      resolver.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  base::DoneRegistration done = ctx.OnDone([&io] { io.stop(); });
  io.run();
  boost::system::error_code ignored;
  socket.close(ignored);
  s.PortOpen = open && !ctx.Done();
  s.Available = s.PortOpen;
  s.CheckedAt = base::Time::Now();
  return s;
}

std::optional<StreamMarker> DecodeStreamMarker(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  auto v = base::json::Parse(*description);
  if (!v || !v->is_object()) return std::nullopt;
  StreamMarker m;
  const std::pair<const char*, std::string*> fields[] = {
      {"kind", &m.Kind}, {"security", &m.Security}, {"field", &m.Field}, {"channel", &m.Channel}};
  for (const auto& [key, dest] : fields) {
    const base::json::Json* f = base::json::Find(*v, key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *dest = f->get<std::string>();
  }
  if (m.Kind != kStreamMarkerKind) return std::nullopt;
  return m;
}

std::string EncodeStreamMarker(std::string_view security, std::string_view field,
                               std::string_view channel) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("kind").String(kStreamMarkerKind);
  w.Key("security").String(security);
  w.Key("field").String(field);
  w.Key("channel").String(channel);
  w.EndObject();
  return w.Take();
}

}  // namespace vellicor::bloomberg
