// A self-signed certificate made for a test, with the subjectAltName entries
// it names, written to a PEM file that a client can be told to trust: the
// TLS tests' server identity and their CA at once.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace fakes {

// A self-signed certificate for the given subjectAltName entries, written to
// a PEM file that a client can be told to trust.
class Certificate {
 public:
  // `common_name` tells apart certificates that are trusted side by side:
  // authorities are looked up by subject name.
  explicit Certificate(const std::string& alt_names, const std::string& common_name = "test server") {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    add_extension(NID_subject_alt_name, alt_names);
    add_extension(NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert_, key_, EVP_sha256());

    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tls-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::ofstream(path_) << std::string(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  ~Certificate() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  std::string path() const { return path_.string(); }

 private:
  void add_extension(int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace fakes
