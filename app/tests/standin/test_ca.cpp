// The throw-away certificate authority of the HTTPS stand-ins: P-256 keys
// and v3 certificates made in memory, valid from an hour ago for a day.

#include <arpa/inet.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "app/tests/standin/standin.hpp"

namespace korv::standin {
namespace {

// Turns a failed step into an exception, so a test stops at the step that broke and not later in a
// handshake.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Signed by `issuer_key` under `issuer`'s name, or self-signed when
// `issuer` is null. Extensions are {nid, value} in openssl's config syntax.
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                             const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate");
  X509* cert = certificate.get();
  // The version field counts from zero, so 2 means v3, which extensions require.
  X509_set_version(cert, 2);
  std::random_device random;
  // The mask keeps 31 bits, so the serial is never negative and fits a 32-bit long.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(random() & 0x7FFFFFFF));
  // Both offsets are seconds from now: the hour in the past tolerates a small clock difference,
  // and the end lies 86400 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate names itself as issuer, so the subject has to be filled in before
  // this line.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The extensions are computed from these certificates: "hash" digests the subject's public key,
  // set above, and "keyid" copies the issuer's key identifier.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signature");
  return certificate;
}

// Runs `write` on a memory buffer and returns the text; `write` must return 1 on success, as the
// PEM_write_bio functions do.
template <class Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // `data` points into the buffer owned by the BIO, so the text is copied before the BIO is freed.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string certificate_text(X509* certificate) {
  return pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

}  // namespace

struct TestCa::Keys {
  Key key;
  Certificate certificate;
};

// The root signs itself with its own key. Its subject key identifier is what issued certificates
// later refer to.
TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->certificate = make_certificate(keys_->key.get(), "Korvel test CA", nullptr, keys_->key.get(),
                                        {{NID_basic_constraints, "critical,CA:TRUE"},
                                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                         {NID_subject_key_identifier, "hash"}});
  certificate_pem_ = certificate_text(keys_->certificate.get());
}

TestCa::~TestCa() = default;

TlsIdentity TestCa::issue(std::string_view subject) const { return issue_for({std::string(subject)}); }

TlsIdentity TestCa::issue_for(const std::vector<std::string>& subjects) const {
  std::string alt_names;
  for (const std::string& name : subjects) {
    in_addr address{};
    const bool is_address = ::inet_pton(AF_INET, name.c_str(), &address) == 1;
    if (!alt_names.empty()) alt_names += ',';
    alt_names += (is_address ? "IP:" : "DNS:") + name;
  }
  // Each call makes a new key, so no two issued identities share one.
  Key key = new_key();
  Certificate certificate =
      make_certificate(key.get(), subjects.at(0), keys_->certificate.get(), keys_->key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, alt_names},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  return TlsIdentity{
      .certificate_pem = certificate_text(certificate.get()),
      .key_pem = pem([&](BIO* bio) {
        // With no cipher given, the key is written unencrypted and can be loaded without a
        // password.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

void TestCa::write_certificate(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary);
  out << certificate_pem_;
  // Flushing first brings out errors still hidden by buffering; a file that could not be opened
  // fails here too.
  check(static_cast<bool>(out.flush()), "writing the certificate");
}

}  // namespace korv::standin
