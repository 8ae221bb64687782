// A loopback TLS release host for the update tests: a certificate made at
// test time, the fake back end in TLS mode, and the package pointed at it.
// Each release is published with its detached signature by the host's
// throw-away key; a test that installs makes the build name that key
// (TrustKey).
#pragma once

// Tests script answers with designated initializers that name only what
// they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/testutil/testutil.h"
#include "internal/update/check.h"
#include "internal/update/config.h"
#include "internal/update/digest_testutil.h"
#include "internal/update/signing_testutil.h"

namespace vellicor::update::testing {

class ReleaseHost {
 public:
  ReleaseHost() {
    auto cert = fakebackend::MakeTestCertificate(dir_.path());
    EXPECT_TRUE(cert.has_value());
    auto server = fakebackend::Server::StartTLS(*cert);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    SetTestEndpoint(server_->URL(), cert->cert_path);
  }

  ~ReleaseHost() { SetTestBuildValues("", ""); }

  fakebackend::Server& server() { return *server_; }
  const SigningKey& key() const { return key_; }
  // The package names the host's key, as a signed build would.
  void TrustKey() { SetTestBuildValues(key_.PublicHex(), ""); }
  std::string URL() const { return server_->URL(); }
  std::string ManifestURL() const { return LatestReleaseManifestURL(kManifestAsset); }
  std::string ManifestPath() const { return "/latest/" + std::string(kManifestAsset); }

  // A valid manifest for `version` whose asset is `asset`, both served.
  Manifest Publish(const std::string& version, const std::string& asset) {
    Manifest m;
    m.Binary = "vellicor";
    m.Version = version;
    m.URL = URL() + "/latest/vellicor";
    m.SHA256 = Sha256Hex(asset);
    m.Size = static_cast<int64_t>(asset.size());
    server_->On("GET", "/latest/vellicor", fakebackend::Reply{.status = 200, .body = asset});
    ServeSignature(key_.Sign(asset));
    ServeManifest(m);
    return m;
  }
  void ServeSignature(const std::string& signature) {
    server_->On("GET", "/latest/vellicor.sig",
                fakebackend::Reply{.status = 200, .body = signature});
  }
  void ServeManifest(const Manifest& m) {
    server_->On("GET", ManifestPath(),
                fakebackend::JSONReply(200, base::json::Dump(ManifestToJSON(m))));
  }

 private:
  testutil::TempDir dir_;
  SigningKey key_;
  std::unique_ptr<fakebackend::Server> server_;
};

}  // namespace vellicor::update::testing
