// Throw-away TLS material for tests: a self-signed certificate for
// 127.0.0.1 and localhost with its key, written as PEM files, and a blocking
// TLS server end for scripted servers.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "quernhold/server/internal/client/byte_stream.h"
#include "quernhold/internal/digest/openssl.h"

namespace quernhold::server::internal::client::testing {

struct TestCert {
  std::string cert_file;  // the certificate, also the one a client trusts
  std::string key_file;
};

// Writes a new key and a certificate valid for an hour into dir.
inline TestCert MakeCert(const std::string& dir, const std::string& stem = "server") {
  ::quernhold::internal::digest::InitOpenSSL();  // as the library starts it
  TestCert out{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(out.cert_file.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(out.key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The server's end of a TLS connection over a blocking socket, for one
// scripted server thread.
class TlsServerEnd final : public ByteStream {
 public:
  // Runs the server's handshake on fd; ok() says whether it succeeded.
  TlsServerEnd(int fd, const TestCert& cert) : fd_(fd) {
    ::quernhold::internal::digest::InitOpenSSL();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.cert_file.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM), 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_accept(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsServerEnd() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &got) == 1) return got;
    ERR_clear_error();
    return Fail(ErrEOF);
  }
  Error Write(std::string_view data) override {
    std::size_t put = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) return {};
    ERR_clear_error();
    return Error::New("tls write failed");
  }
  Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  bool ClosesOneWay() const noexcept override { return false; }
  Error CloseWrite() override { return Error::New("no"); }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace quernhold::server::internal::client::testing
