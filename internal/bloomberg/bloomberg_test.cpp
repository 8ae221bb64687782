#include "internal/bloomberg/bloomberg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bloomberg {
namespace {

using testutil::ScopedEnv;

TEST(DecodeStreamMarker, TellsMarkersFromOtherDescriptions) {
  struct Case {
    std::optional<std::string> description;
    bool marker;
    const char* channel;
  };
  const Case cases[] = {
      {std::nullopt, false, ""},
      {"", false, ""},
      {"nightly backup", false, ""},
      {R"({"kind":"bbg-stream-v1"})", true, ""},
      {R"({"kind":"bbg-stream-v1","security":"IBM US Equity","field":"PX_LAST","channel":"c/1","x":1})",
       true, "c/1"},
      {R"({"kind":"BBG-STREAM-V1"})", false, ""},
      {R"({"kind":"bbg-stream-v2"})", false, ""},
      {R"({"kind":"bbg-stream-v1","channel":5})", false, ""},
      {R"([{"kind":"bbg-stream-v1"}])", false, ""},
      {R"({"kind":"bbg-stream-v1"} x)", false, ""},
  };
  for (const Case& c : cases) {
    auto m = DecodeStreamMarker(c.description);
    EXPECT_EQ(m.has_value(), c.marker) << c.description.value_or("(absent)");
    if (m) {
      EXPECT_EQ(m->Channel, c.channel);
    }
  }
  auto round = DecodeStreamMarker(EncodeStreamMarker("IBM", "PX_LAST", "ch"));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->Security, "IBM");
  EXPECT_EQ(EncodeStreamMarker("a", "B", "c"),
            R"({"kind":"bbg-stream-v1","security":"a","field":"B","channel":"c"})");
}

TEST(SettingsFromEnv, DefaultsAndOverrides) {
  struct Case {
    std::optional<std::string> host, port, detect;
    std::string want_host;
    int want_port;
    bool want_enabled;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 8194, true},
      {" bbg.local ", " 9000 ", "OFF", "bbg.local", 9000, false},
      {"", "70000", "0", "127.0.0.1", 8194, false},
      {std::nullopt, "0", "on", "127.0.0.1", 8194, true},
      {std::nullopt, "12ab", "1", "127.0.0.1", 8194, true},
  };
  for (const Case& c : cases) {
    ScopedEnv h("VELLICOR_BLOOMBERG_HOST", c.host);
    ScopedEnv p("VELLICOR_BLOOMBERG_PORT", c.port);
    ScopedEnv d("VELLICOR_BLOOMBERG_DETECT", c.detect);
    const Settings s = SettingsFromEnv();
    EXPECT_EQ(s.Host, c.want_host);
    EXPECT_EQ(s.Port, c.want_port);
    EXPECT_EQ(s.Enabled, c.want_enabled);
  }
}

TEST(Detect, ReportsWhetherThePortAccepts) {
  // A listening socket accepts through its backlog without accept().
  base::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int open_port = ntohs(addr.sin_port);

  const base::Time before = base::Time::Now();
  Status s = Detect(base::Context::Background(), "127.0.0.1", open_port);
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.PortOpen);
  EXPECT_FALSE(s.BBComm);
  EXPECT_FALSE(s.Terminal);
  EXPECT_EQ(s.Port, open_port);
  EXPECT_GE(s.CheckedAt, before);

  s = Detect(base::Context::Background(), "127.0.0.1", testutil::FreePort());
  EXPECT_FALSE(s.Available);
  EXPECT_FALSE(s.PortOpen);
  EXPECT_EQ(s.Host, "127.0.0.1");

  s = Detect(base::Context::Background(), "[::1]", testutil::FreePort());
  EXPECT_FALSE(s.PortOpen);
  EXPECT_EQ(s.Host, "[::1]");
  EXPECT_TRUE(base::HasPrefix(
      StatusJSON(s),
      R"({"available":false,"bbcomm":false,"terminal":false,"port_open":false,"host":"[::1]","port":)"));
}

}  // namespace
}  // namespace vellicor::bloomberg
