#include "platform/httpserver/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <functional>
#include <memory>

namespace quorbel::platform::httpserver {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// "what: reason" from OpenSSL's error queue, which it then empties.
Error openSslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    text += ": ";
    text += reason.data();
  }
  ERR_clear_error();
  return Error(text);
}

Result<std::string> pemText(const std::function<int(BIO*)>& write, std::string_view what) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return Fail(openSslError(what));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Status addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return Fail(openSslError("certificate extension"));
  }
  return {};
}

}  // namespace

Result<TlsIdentity> GenerateSelfSigned(std::string_view commonName) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Fail(openSslError("key generation"));
  Certificate certificate(X509_new());
  if (!certificate) return Fail(openSslError("certificate"));
  // A random serial, so that two generated certificates never look like one to a client.
  std::array<unsigned char, 8> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return Fail(openSslError("certificate serial"));
  }
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet) return Fail(openSslError("certificate serial"));

  constexpr long tenYears = 10L * 365 * 24 * 3600;
  const std::string name(commonName);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (X509_set_version(certificate.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), tenYears) == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(certificate.get(), subject) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1) {
    return Fail(openSslError("certificate fields"));
  }
  if (auto added = addExtension(certificate.get(), NID_subject_alt_name, "DNS:" + name); !added) {
    return Fail(added.error());
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return Fail(openSslError("certificate signature"));
  }

  auto certificatePem = pemText(
      [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }, "certificate PEM");
  if (!certificatePem) return Fail(certificatePem.error());
  auto keyPem = pemText(
      [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "private key PEM");
  if (!keyPem) return Fail(keyPem.error());
  return TlsIdentity{std::move(*certificatePem), std::move(*keyPem)};
}

Result<std::string> PublicKeyPin(std::string_view certificatePem) {
  if (certificatePem.size() > INT_MAX) return Fail("certificate PEM too large");
  Bio bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) return Fail(openSslError("reading certificate"));
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(X509_get0_pubkey(certificate.get()), &der);
  if (length <= 0) return Fail(openSslError("encoding public key"));
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der, static_cast<std::size_t>(length), digest.data());
  OPENSSL_free(der);
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "sha256//" + std::string(reinterpret_cast<const char*>(base64.data()));
}

}  // namespace quorbel::platform::httpserver
