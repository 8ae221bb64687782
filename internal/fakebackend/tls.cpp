// TLS mode of the fake back end. Each accepted connection is decrypted
// into one end of a socket pair; the plain server reads the other end as
// it reads any connection, so scripting, holds and resets work alike.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "internal/base/files.h"
#include "internal/fakebackend/fakebackend.h"

namespace vellicor::fakebackend {
namespace {

// Takes the oldest entry from this thread's OpenSSL error queue and removes it. An empty queue
// gives "unknown error".
std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("fakebackend: {}: {}", what, buf);
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Runs `write` against a memory BIO and stores the result as one file, so a failed encoding never
// touches the disk. `write` must return 1 on success, as the PEM_write_bio functions do. Mode 0600
// fits the private key and is used for the certificate too.
base::Status WritePEM(const std::string& path, const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return base::Unexpected(base::Error(OpenSSLError("PEM")));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the BIO must outlive the write below.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return base::WriteFileAtomic(path, std::string_view(data, static_cast<size_t>(n)), 0600);
}

}  // namespace

base::Result<TestCertificate> MakeTestCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return base::Unexpected(base::Error(OpenSSLError("key")));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return base::Unexpected(base::Error(OpenSSLError("certificate")));
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
  // Valid from one hour ago, so a slightly slow clock still accepts it, until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vellicor test"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed; it must follow the name
  // entry above.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
        std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
    // The subject alternative names carry the address and host name that clients match, and
    // CA:TRUE with keyCertSign lets the same certificate act as trust anchor.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return base::Unexpected(base::Error(OpenSSLError("extension")));
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Unexpected(base::Error(OpenSSLError("sign")));
  }
  TestCertificate out{base::JoinPath(dir, "cert.pem"), base::JoinPath(dir, "key.pem")};
  VL_RETURN_IF_ERROR(
      WritePEM(out.cert_path, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
  VL_RETURN_IF_ERROR(WritePEM(out.key_path, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }));
  return out;
}

// Returns an SSL_CTX as an untyped pointer, to be freed with FreeServerTLSContext. On failure it
// returns null and fills `error`.
void* NewServerTLSContext(const TestCertificate& cert, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr ||
      SSL_CTX_use_certificate_file(ctx, cert.cert_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = OpenSSLError("TLS context");
    if (ctx) SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void FreeServerTLSContext(void* ctx) { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

// Shuttles bytes between the TLS client on `fd` and `serve`, which runs on its own thread with the
// plain end of the pair. Returns once either side ends or `stop_fd` becomes ready, always after
// joining that thread. A failed handshake returns before `serve` is called. `fd` is not closed
// here, since SSL_set_fd does not take ownership.
void ServeDecrypted(void* tls_ctx, int fd, int stop_fd, const std::function<void(int)>& serve) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(tls_ctx)));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  base::UniqueFd inner(pair[0]);
  base::UniqueFd outer(pair[1]);
  // The plain side closing its end (an answer with "Connection: close")
  // must reach the client as the end of the stream.
  std::thread plain([&serve, fd = inner.get()] {
    serve(fd);
    shutdown(fd, SHUT_RDWR);
  });
  char buf[16384];
  for (;;) {
    // Bytes already decrypted inside the SSL object do not make the socket readable, so poll could
    // sleep forever on them. They are read first.
    if (SSL_pending(ssl.get()) == 0) {
      pollfd fds[3] = {{fd, POLLIN, 0}, {outer.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The poll has no time limit, so `stop_fd` is what wakes an idle connection when the server
      // stops.
      if (fds[2].revents) break;
      if (fds[1].revents) {
        const ssize_t n = read(outer.get(), buf, sizeof buf);
        // Zero bytes means that the plain side shut down; data it wrote before that has been read
        // by then.
        if (n <= 0 || SSL_write(ssl.get(), buf, static_cast<int>(n)) <= 0) break;
        continue;
      }
      if (!fds[0].revents) continue;
    }
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    if (!base::WriteAll(outer.get(), std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  // Gives the plain thread an end of stream on its socket. Without it a `serve` blocked in a read
  // would never return and the join would hang.
  shutdown(outer.get(), SHUT_RDWR);
  plain.join();
}

}  // namespace vellicor::fakebackend
