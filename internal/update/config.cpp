/*
 * Keeps the update settings in one process-wide record that the getters read and the setters
 * overwrite. The first access creates it and derives the allowed redirect hosts from the base URL.
 * Nothing locks the record, and several getters return references into it, so setters must finish
 * before other threads read.
 */
#include "internal/update/config.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "internal/base/text.h"

#ifndef VELLICOR_DOWNLOAD_BASE_URL
#define VELLICOR_DOWNLOAD_BASE_URL "https://downloads.vellicor.app"
#endif
#ifndef VELLICOR_UPDATE_PUBLIC_KEY
#define VELLICOR_UPDATE_PUBLIC_KEY ""
#endif

namespace vellicor::update {
namespace {

// Used when the base URL names no host.
constexpr std::string_view kFallbackDownloadHost = "downloads.vellicor.app";

struct Values {
  std::string version = "v0.3.41";
  std::string base_url = VELLICOR_DOWNLOAD_BASE_URL;
  std::vector<std::string> hosts;
  std::string public_key = VELLICOR_UPDATE_PUBLIC_KEY;
  std::string unsigned_until;
  std::unique_ptr<httpclient::Client> client;  // set by SetTestEndpoint
};

std::string DownloadHost(const std::string& base) {
  std::string host;
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      char* h = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
        host = h;
        curl_free(h);
      }
    }
    curl_url_cleanup(u);
  }
  if (host.empty()) host = kFallbackDownloadHost;
  return base::ToLowerASCII(host);
}

// Built once on first use and never deleted, so references into it stay valid while other statics
// are destroyed at exit.
Values& V() {
  static Values* v = [] {
    auto* values = new Values();
    values->hosts = {DownloadHost(values->base_url)};
    return values;
  }();
  return *v;
}

}  // namespace

const std::string& Version() { return V().version; }
void SetVersion(std::string version) { V().version = std::move(version); }

const std::string& DownloadBaseURL() { return V().base_url; }
std::string AssetURLPrefix() { return V().base_url + "/latest/"; }
const std::vector<std::string>& AllowedRedirectHosts() { return V().hosts; }
std::string LatestReleaseManifestURL(std::string_view asset) {
  return fmt::format("{}/latest/{}", V().base_url, asset);
}

const std::string& ReleasePublicKey() { return V().public_key; }
const std::string& UnsignedUpdatesUntil() { return V().unsigned_until; }

// Without a test endpoint this is the shared default client, so settings changed on it reach its
// other users.
httpclient::Client& Client() { return V().client ? *V().client : httpclient::DefaultClient(); }

void SetTestEndpoint(std::string base_url, std::string ca_file) {
  Values& v = V();
  v.base_url = std::move(base_url);
  // Derived again, or the list would still name the previous URL's host.
  v.hosts = {DownloadHost(v.base_url)};
  v.client = std::make_unique<httpclient::Client>();
  if (!ca_file.empty()) v.client->SetCAFile(std::move(ca_file));
}

void SetTestBuildValues(std::string public_key, std::string unsigned_until) {
  V().public_key = std::move(public_key);
  V().unsigned_until = std::move(unsigned_until);
}

}  // namespace vellicor::update
