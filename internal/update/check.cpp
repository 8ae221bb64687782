// update_check_state_daemon.json: one compact JSON object, mode 0600:
//   {"last_checked_unix": n, "result": {"Current", "CurrentIsDev",
//    "Available", "Manifest": {manifest keys}}, "had_result": b,
//    "last_failure_unix": n, "failed_version": s, "failed_attempts": n,
//    "last_interim_warn_unix": n}
// The first three keys are always written; the others only when set.
#include "internal/update/check.h"

#include <curl/curl.h>

#include <mutex>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/update/config.h"
#include "internal/update/version.h"

namespace vellicor::update {
namespace {

namespace json = base::json;
using base::Errorf;
using base::Unexpected;

// A function-local static is built on first use, thread-safely and without depending on the order
// of global initialisers. The mutex is not recursive: code already holding it must use the Locked
// helpers, because a second lock from the same thread would deadlock.
std::mutex& StateMu() {
  static std::mutex mu;
  return mu;
}

// Returns a reference, not a copy, so a clock set on a Checker must outlive the calls that use it.
const base::Clock& ClockOr(const base::Clock* c) {
  return c ? *c : static_cast<const base::Clock&>(base::SystemClock::Get());
}

// Accepts upper and lower case digits. The length is tested first, so "abc" fails before a
// character is looked at; the cast is needed because isxdigit is undefined for a negative char.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Owns one curl URL handle for the length of a scope. The handle is null when curl cannot allocate
// it, so callers test `u` before setting a URL; cleanup accepts null. Keep it a plain local: a
// copy would share the handle and release it twice.
struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  // Copies curl's string and releases the original with curl_free, as curl requires. A missing
  // part and a failed lookup both come back as an empty string, so callers cannot tell them apart.
  std::string Get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The last path segment as the manifest rules take it from the URL text.
std::string LastSegment(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // The query is not cut off: ".../latest/vellicor?x" gives "vellicor?x", which Validate then
  // refuses as another asset. Trailing slashes are gone by now, so ".../vellicor/" still gives
  // "vellicor".
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool HostAllowed(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = base::ToLowerASCII(host);
  for (const std::string& entry : AllowedRedirectHosts()) {
    if (host == entry) return true;
    // An entry with a leading dot admits subdomains: ".example.com" matches "a.example.com", but
    // neither "badexample.com" nor "example.com" itself, since the dot is part of the suffix.
    if (!entry.empty() && entry.front() == '.' && base::HasSuffix(host, entry)) return true;
  }
  return false;
}

// Whether the URL, with its dot segments resolved as the host will resolve
// them, lies under the asset prefix: "/latest/../x" does not. An encoded
// dot or slash could be resolved by the host after us, so it never does.
bool InsideAssetPrefix(const std::string& url) {
  // The text as written must start with the prefix, and so must the form curl builds from it
  // below; passing one test does not imply the other.
  if (!base::HasPrefix(url, AssetURLPrefix())) return false;
  CurlUrl u;
  if (u.u == nullptr || curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const std::string path = u.Get(CURLUPART_PATH);
  const std::string lower = base::ToLowerASCII(path);
  // The path was fetched without asking curl to decode it, so escapes are still visible here.
  // Lowering it first lets one spelling catch both "%2e" and "%2E".
  if (lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
      lower.find("%5c") != std::string::npos || path.find('\\') != std::string::npos) {
    return false;
  }
  // curl removes dot segments while parsing, so "/latest/../x" has become "/x" here and fails,
  // while "/latest/x/../vellicor" has become "/latest/vellicor" and passes.
  return base::HasPrefix(u.Get(CURLUPART_URL), AssetURLPrefix());
}

// Other 3xx codes, such as 304, are not followed; GetFollowingPolicy hands them back and
// FetchManifest reports them as errors.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Works on a copy of the result, so the offer is withheld from the caller while the state file
// keeps what the check really found. Once another version is recorded as failed, the offer returns
// without a rewrite.
CheckResult Suppressed(CheckResult r, const CheckState& st) {
  if (r.Available && GaveUpOn(st, r.Manifest.Version)) r.Available = false;
  return r;
}

// The caller must hold StateMu. A failed write is dropped on purpose: the check's answer still
// reaches its caller, and just the memory of it is lost.
void SaveCheckStateLocked(const std::string& path, const CheckState& s) {
  [[maybe_unused]] auto st = base::WriteFileAtomic(path, CheckStateJSON(s), 0600);
}

// The caller must hold StateMu. `s` stays untouched as the zero state returned on failure, while
// `out` is filled step by step, so an error halfway through cannot leak a partly read state.
CheckState LoadCheckStateLocked(const std::string& path) {
  CheckState s;
  auto text = base::ReadFileLimited(path, 1 << 20);
  if (!text) return s;
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return s;
  const json::Json& j = *parsed;
  CheckState out;
  try {
    auto int_of = [&](const char* key) -> int64_t {
      const json::Json* v = json::Find(j, key);
      if (v == nullptr || v->is_null()) return 0;
      // The throw leaves the lambda and the whole parse at once; the catch below turns it into the
      // zero state. A key that is absent or null is not an error and reads as 0.
      if (!v->is_number_integer()) throw std::runtime_error("type");
      return v->get<int64_t>();
    };
    out.LastCheckedUnix = int_of("last_checked_unix");
    out.LastFailureUnix = int_of("last_failure_unix");
    out.FailedAttempts = int_of("failed_attempts");
    out.LastInterimWarnUnix = int_of("last_interim_warn_unix");
    if (const json::Json* v = json::Find(j, "had_result"); v && !v->is_null()) {
      // A value of the wrong type throws here, so {"had_result": "yes"} discards the whole file
      // and not just this key.
      out.HadResult = v->get<bool>();
    }
    if (const json::Json* v = json::Find(j, "failed_version"); v && !v->is_null()) {
      out.FailedVersion = v->get<std::string>();
    }
    if (const json::Json* v = json::Find(j, "incomplete_update"); v && !v->is_null()) {
      out.IncompleteUpdate = v->get<std::string>();
    }
    // A "result" that is not an object is skipped and the other fields are kept, unlike a wrong
    // type inside it, which discards everything.
    if (const json::Json* r = json::Find(j, "result"); r && r->is_object()) {
      if (const json::Json* v = json::Find(*r, "Current"); v && !v->is_null()) {
        out.Result.Current = v->get<std::string>();
      }
      if (const json::Json* v = json::Find(*r, "CurrentIsDev"); v && !v->is_null()) {
        out.Result.CurrentIsDev = v->get<bool>();
      }
      if (const json::Json* v = json::Find(*r, "Available"); v && !v->is_null()) {
        out.Result.Available = v->get<bool>();
      }
      if (const json::Json* m = json::Find(*r, "Manifest"); m && m->is_object()) {
        auto manifest = ManifestFromJSON(*m);
        // A manifest that does not decode voids the whole state, the failure counters included.
        if (!manifest) return s;
        out.Result.Manifest = *manifest;
      }
    }
  } catch (const std::exception&) {
    return s;
  }
  return out;
}

}  // namespace

// Writes the fields as they are, without validating them. The default manifest of a state that has
// no result yet passes through here too.
json::Json ManifestToJSON(const Manifest& m) {
  json::Json j = json::Json::object();
  j["binary"] = m.Binary;
  j["version"] = m.Version;
  j["url"] = m.URL;
  j["sha256"] = m.SHA256;
  j["size"] = m.Size;
  j["published"] = base::FormatRFC3339(m.Published);
  return j;
}

// Checks types, not values: an absent or null key leaves the default, such as size 0 or an empty
// version, and Validate refuses those later. The state loader uses it without Validate, so a
// stored empty manifest can be read back.
base::Result<Manifest> ManifestFromJSON(const json::Json& j) {
  if (!j.is_object()) return Unexpected(base::Error("json: cannot unmarshal into a manifest"));
  Manifest m;
  // Exceptions serve just to leave the nested lambda; they are caught below and become an ordinary
  // error, so a wrong type does not throw out of this function.
  try {
    auto text = [&](const char* key, std::string* out) {
      const json::Json* v = json::Find(j, key);
      if (v == nullptr || v->is_null()) return;
      if (!v->is_string()) throw std::runtime_error(fmt::format("json: {} is not a string", key));
      *out = v->get<std::string>();
    };
    text("binary", &m.Binary);
    text("version", &m.Version);
    text("url", &m.URL);
    text("sha256", &m.SHA256);
    if (const json::Json* v = json::Find(j, "size"); v && !v->is_null()) {
      if (!v->is_number_integer()) throw std::runtime_error("json: size is not an integer");
      m.Size = v->get<int64_t>();
    }
    std::string published;
    text("published", &published);
    // An absent or empty date leaves the default time, whereas a date that is present but does not
    // parse fails the whole manifest.
    if (!published.empty()) {
      auto t = base::ParseRFC3339(published);
      if (!t) throw std::runtime_error(t.error().message());
      m.Published = *t;
    }
  } catch (const std::exception& e) {
    return Unexpected(base::Error(e.what()));
  }
  return m;
}

// Decides on scheme and host alone; where the path may point is left to InsideAssetPrefix.
// GetFollowingPolicy applies it to redirect targets, which need not lie under the asset prefix.
base::Status CheckURLPolicy(std::string_view raw) {
  const std::string url(raw);
  CurlUrl u;
  // Scheme first, from the text itself: a URL without a host does not
  // parse, yet "http:///x" is above all not https.
  const size_t sep = url.find("://");
  // The flag lets curl parse schemes it does not support, so those reach the https test and get
  // the "non-https" message instead of a parse error. A null handle is mapped to an error code,
  // which keeps the later calls from using it.
  const CURLUcode rc = u.u ? curl_url_set(u.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)
                           : CURLUE_OUT_OF_MEMORY;
  if (rc == CURLUE_NO_HOST && sep != std::string::npos) {
    if (!base::EqualFold(url.substr(0, sep), "https")) {
      return Unexpected(Errorf("update: refusing non-https URL {}", base::Quote(url)));
    }
    return Unexpected(Errorf("update: URL has no host: {}", base::Quote(url)));
  }
  // White space is refused even when curl accepted the URL, which is why the cause below has its
  // own text for the case where `rc` is CURLUE_OK.
  if (rc != CURLUE_OK || url.find_first_of(" \t\r\n") != std::string::npos) {
    const base::Error cause(rc != CURLUE_OK ? curl_url_strerror(rc) : "white space in URL");
    return Unexpected(
        cause.WrapAs(fmt::format("update: unparseable URL {}: {}", base::Quote(url), cause)));
  }
  if (!base::EqualFold(u.Get(CURLUPART_SCHEME), "https")) {
    return Unexpected(Errorf("update: refusing non-https URL {}", base::Quote(url)));
  }
  // curl reads "https:///x" as host "x"; the authority is empty.
  const bool empty_authority =
      sep != std::string::npos && (sep + 3 >= url.size() || url[sep + 3] == '/');
  const std::string host = empty_authority ? "" : u.Get(CURLUPART_HOST);
  if (host.empty()) return Unexpected(Errorf("update: URL has no host: {}", base::Quote(url)));
  if (!HostAllowed(host)) {
    return Unexpected(Errorf("update: host {} is not an allowed update host", base::Quote(host)));
  }
  return {};
}

// The starting URL is taken as given, and just the redirect targets pass through CheckURLPolicy
// here. The caller judges the final status, since an error answer such as 404 is returned as a
// response.
base::Result<httpclient::Response> GetFollowingPolicy(const base::Context& ctx, std::string url,
                                                      httpclient::Policy policy) {
  // Turns off the client's own following; otherwise it could fetch a hop before CheckURLPolicy has
  // seen it.
  policy.max_redirects = 0;
  for (int requests = 0;;) {
    httpclient::Request req;
    req.url = url;
    req.policy = policy;
    // The policy, with its body sink, goes along with each hop, so the sink also sees the bodies
    // of redirect answers and must tell them apart.
    auto resp = Client().Do(ctx, req);
    ++requests;
    if (!resp) return resp;
    if (!IsRedirect(resp->status) || !resp->headers.Has("Location")) return resp;
    const std::string location = resp->headers.Get("Location");
    auto hop_error = [&](const base::Error& e) {
      return Unexpected(e.WrapAs(fmt::format("GET {}: {}", base::Quote(location), e)));
    };
    // The count includes the first request: four redirects and a final answer make five requests
    // and pass, while a fifth answer that is again a redirect stops the chain.
    if (requests >= kMaxRedirects) {
      return hop_error(Errorf("update: too many redirects ({})", requests));
    }
    CurlUrl next;
    // Setting the location on a handle that already holds the current URL makes curl resolve it as
    // a relative reference: "/hop1" becomes that path on the current host.
    if (next.u == nullptr ||
        curl_url_set(next.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(next.u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
      // The policy check runs first because it can name a clearer cause than "unparseable", for
      // example a location that is not https.
      if (auto s = CheckURLPolicy(location); !s) return hop_error(s.error());
      return hop_error(Errorf("update: unparseable redirect {}", base::Quote(location)));
    }
    const std::string target = next.Get(CURLUPART_URL);
    // The resolved target is what gets checked and also what gets requested next, so the two
    // cannot differ.
    if (auto s = CheckURLPolicy(target); !s) return hop_error(s.error());
    url = target;
  }
}

// Stops at the first broken rule, so the order decides which message is seen, and the tests pin
// it. Nothing is fetched; the digest and size are judged by form alone.
base::Status Manifest::Validate(std::string_view want_binary) const {
  if (base::TrimSpace(Binary).empty()) {
    return Unexpected(base::Error("update: manifest missing binary identifier"));
  }
  if (!want_binary.empty() && !base::EqualFold(Binary, want_binary)) {
    return Unexpected(Errorf("update: manifest is for binary {}, this is {}", base::Quote(Binary),
                             base::Quote(want_binary)));
  }
  if (base::TrimSpace(Version).empty()) {
    return Unexpected(base::Error("update: manifest missing version"));
  }
  if (auto v = ParseVersion(Version); !v) {
    return Unexpected(v.error().Wrap("update: manifest has invalid version"));
  }
  // ParseVersion accepts "0.3.42+build.1", so build metadata needs this test of its own.
  if (HasBuildMetadata(Version)) {
    return Unexpected(
        Errorf("update: manifest version {} carries SemVer build metadata; canonical releases "
               "must be a clean major.minor.patch[-prerelease]",
               base::Quote(Version)));
  }
  if (base::TrimSpace(URL).empty()) return Unexpected(base::Error("update: manifest missing url"));
  if (auto s = CheckURLPolicy(URL); !s) return s;
  if (!InsideAssetPrefix(URL)) {
    return Unexpected(Errorf("update: manifest url {} is not a {} release asset", base::Quote(URL),
                             kReleaseProject));
  }
  // Ties the asset to the binary name, ignoring case. Because the query counts as part of the
  // segment, a URL with one is refused here.
  if (const std::string seg = LastSegment(URL); !base::EqualFold(seg, Binary)) {
    return Unexpected(Errorf("update: manifest url names asset {} but binary is {}",
                             base::Quote(seg), base::Quote(Binary)));
  }
  if (!IsHex64(SHA256)) {
    return Unexpected(Errorf("update: manifest sha256 is not a valid 64-char hex digest: {}",
                             base::Quote(SHA256)));
  }
  // Also catches a manifest without a "size" key, which decodes to 0.
  if (Size <= 0) return Unexpected(base::Error("update: manifest missing or non-positive size"));
  if (Size > kMaxAssetBytes) {
    return Unexpected(
        Errorf("update: manifest size {} exceeds the {} byte ceiling", Size, kMaxAssetBytes));
  }
  return {};
}

base::Result<Manifest> FetchManifest(const base::Context& ctx, const std::string& url,
                                     std::string_view want_binary) {
  httpclient::Policy policy;
  // One byte more than allowed, so that a body of 65537 bytes can arrive and be refused below with
  // the size message; 65536 bytes still pass.
  policy.max_body_bytes = kMaxManifestBytes + 1;
  // An error answer is read only as far as kMaxErrorBodyBytes, and dropped;
  // the manifest's own body is kept.
  std::string body;
  size_t error_bytes = 0;
  int cut_status = 0;
  // Runs inside GetFollowingPolicy and captures locals by reference, which is sound because that
  // call returns before they go. Returning false stops the transfer.
  policy.body_sink = [&](const httpclient::Response& head, std::string_view chunk) {
    if (head.status < 300) {
      body.append(chunk);
      return true;
    }
    // The body of a hop is ignored and not counted, so a chain of redirects does not use up the
    // allowance meant for the final error answer.
    if (IsRedirect(head.status) && head.headers.Has("Location")) return true;
    error_bytes += chunk.size();
    if (error_bytes <= kMaxErrorBodyBytes) return true;
    cut_status = head.status;
    return false;
  };
  auto resp = GetFollowingPolicy(ctx, url, policy);
  // Must come before the test of `resp`: after the sink has stopped a transfer, the status it
  // noted is the real cause, not whatever the client reports for the stop.
  if (cut_status != 0) {
    return Unexpected(Errorf("update: manifest request returned {}", cut_status));
  }
  if (!resp) return Unexpected(resp.error().Wrap("update: fetch manifest"));
  if (resp->status >= 300) {
    return Unexpected(Errorf("update: manifest request returned {}", resp->status));
  }
  if (body.size() > kMaxManifestBytes) {
    return Unexpected(Errorf("update: manifest exceeds {} byte limit", kMaxManifestBytes));
  }
  auto parsed = json::ParseFirst(body);
  if (!parsed) return Unexpected(parsed.error().Wrap("update: malformed manifest JSON"));
  auto m = ManifestFromJSON(*parsed);
  if (!m) return Unexpected(m.error().Wrap("update: malformed manifest JSON"));
  // From here on the caller holds a manifest that passed every rule of Validate, and Check relies
  // on that.
  VL_RETURN_IF_ERROR(m->Validate(want_binary));
  return m;
}

// Asks the server and compares versions without touching the state file; ForceCheck adds the
// bookkeeping.
base::Result<CheckResult> Checker::Check(const base::Context& ctx,
                                         const std::string& current) const {
  // One deadline of three seconds spans the whole redirect chain, not each hop.
  const base::Context bounded = ctx.WithTimeout(kDefaultTimeout);
  VL_ASSIGN_OR_RETURN(auto m, FetchManifest(bounded, ManifestURL, Binary));
  CheckResult r;
  r.Current = current;
  r.CurrentIsDev = IsDev(current);
  r.Manifest = m;
  // A dev build is not offered an update, whatever the manifest says; the flag is tested before
  // the versions are compared.
  r.Available = !r.CurrentIsDev && IsNewer(current, m.Version);
  return r;
}

// Chooses between three answers: a stored result younger than `min_interval`, the back-off error,
// or a new request. The state lock is released after loading, so it is not held across the
// network.
base::Result<CheckResult> Checker::CachedCheck(const base::Context& ctx, const std::string& current,
                                               const std::string& state_path,
                                               base::Duration min_interval) const {
  const CheckState st = LoadCheckState(state_path);
  const int64_t now = ClockOr(clock).Now().Unix();
  // Comes before the back-off test, so a fresh result is still served after a forced check has
  // failed. The comparison is strict: at exactly `min_interval` a new check is due.
  if (st.HadResult && base::SecondsToDuration(now - st.LastCheckedUnix) < min_interval) {
    return Suppressed(st.Result, st);
  }
  if (st.LastFailureUnix != 0 &&
      base::SecondsToDuration(now - st.LastFailureUnix) < kCheckFailureBackoff) {
    return Unexpected(ErrCheckBackoff);
  }
  return ForceCheck(ctx, current, state_path);
}

// Ignores both the interval and the back-off, but records the outcome that CachedCheck later
// reads.
base::Result<CheckResult> Checker::ForceCheck(const base::Context& ctx, const std::string& current,
                                              const std::string& state_path) const {
  // The request runs before the lock is taken; waiting for the network under it would block the
  // other users of the state.
  auto r = Check(ctx, current);
  const int64_t now = ClockOr(clock).Now().Unix();
  // Receives the state as written, so that failures recorded during the request count in the
  // answer. With an empty path the callback does not run, this stays zero and nothing is
  // suppressed.
  CheckState after;
  // Only the fields a check owns change; an install failure recorded while
  // the request ran stays.
  UpdateCheckState(state_path, [&](CheckState& st) {
    if (!r) {
      // The previous result and its time stay, so an earlier success is still known after a
      // failure.
      st.LastFailureUnix = now;
    } else {
      st.LastCheckedUnix = now;
      st.LastFailureUnix = 0;
      st.Result = *r;
      st.HadResult = true;
    }
    after = st;
  });
  if (!r) return r;
  return Suppressed(*r, after);
}

std::string CheckStateJSON(const CheckState& s) {
  json::Json j = json::Json::object();
  j["last_checked_unix"] = s.LastCheckedUnix;
  json::Json r = json::Json::object();
  r["Current"] = s.Result.Current;
  r["CurrentIsDev"] = s.Result.CurrentIsDev;
  r["Available"] = s.Result.Available;
  r["Manifest"] = ManifestToJSON(s.Result.Manifest);
  j["result"] = std::move(r);
  j["had_result"] = s.HadResult;
  // From here on keys are left out while zero or empty. The loader reads an absent key as just
  // that value, so nothing is lost on the way back.
  if (s.LastFailureUnix != 0) j["last_failure_unix"] = s.LastFailureUnix;
  if (!s.FailedVersion.empty()) j["failed_version"] = s.FailedVersion;
  if (s.FailedAttempts != 0) j["failed_attempts"] = s.FailedAttempts;
  if (s.LastInterimWarnUnix != 0) j["last_interim_warn_unix"] = s.LastInterimWarnUnix;
  if (!s.IncompleteUpdate.empty()) j["incomplete_update"] = s.IncompleteUpdate;
  return json::Dump(j);
}

CheckState LoadCheckState(const std::string& path) {
  std::lock_guard lock(StateMu());
  return LoadCheckStateLocked(path);
}

// `change` runs with the lock held, so it must not call LoadCheckState or a function that records
// something: the second lock would deadlock. With an empty path it is not called at all.
void UpdateCheckState(const std::string& path, const std::function<void(CheckState&)>& change) {
  if (path.empty()) return;
  std::lock_guard lock(StateMu());
  // Reads the file anew each time instead of keeping a copy, which is what preserves another
  // caller's changes. A damaged file reads as zero and is replaced by the write below.
  CheckState s = LoadCheckStateLocked(path);
  change(s);
  SaveCheckStateLocked(path, s);
}

// Compares text exactly, so "v0.3.42" and "0.3.42" count as different versions. Two failures still
// leave the offer open; the third closes it. An empty version is excluded because it equals the
// default FailedVersion.
bool GaveUpOn(const CheckState& s, std::string_view version) {
  return !version.empty() && s.FailedVersion == version &&
         s.FailedAttempts >= kMaxInstallAttemptsPerVersion;
}

std::string GaveUpLine(std::string_view version, int64_t attempts) {
  return fmt::format("Gave up on {} after {} failed attempts", version, attempts);
}

void RecordInstallFailure(const std::string& state_path, const std::string& version) {
  UpdateCheckState(state_path, [&](CheckState& s) {
    // One version is tracked at a time: after three failures of 0.3.42, a failure of 0.3.43 starts
    // again at 1, and the count for 0.3.42 is gone.
    if (s.FailedVersion != version) {
      s.FailedVersion = version;
      s.FailedAttempts = 0;
    }
    ++s.FailedAttempts;
    s.IncompleteUpdate.clear();
  });
}

void ClearInstallFailures(const std::string& state_path) {
  UpdateCheckState(state_path, [](CheckState& s) {
    s.FailedVersion.clear();
    s.FailedAttempts = 0;
    s.IncompleteUpdate.clear();
  });
}

void RecordIncompleteUpdate(const std::string& state_path, const std::string& reason) {
  UpdateCheckState(state_path, [&](CheckState& s) { s.IncompleteUpdate = reason; });
}

// Loads once, so the fields belong to the same moment; separate loads could straddle another
// caller's write.
CheckStateSnapshot LoadCheckStateSnapshot(const std::string& state_path) {
  const CheckState s = LoadCheckState(state_path);
  CheckStateSnapshot snap;
  // Zero means "not yet", not the start of 1970, so the snapshot's time keeps its own zero value.
  if (s.LastCheckedUnix != 0) snap.LastChecked = base::Time::FromUnix(s.LastCheckedUnix);
  if (s.LastFailureUnix != 0) snap.LastFailure = base::Time::FromUnix(s.LastFailureUnix);
  snap.HadResult = s.HadResult;
  snap.LatestVersion = s.Result.Manifest.Version;
  snap.Available = s.Result.Available;
  snap.FailedVersion = s.FailedVersion;
  snap.FailedAttempts = s.FailedAttempts;
  snap.IncompleteUpdate = s.IncompleteUpdate;
  return snap;
}

}  // namespace vellicor::update
