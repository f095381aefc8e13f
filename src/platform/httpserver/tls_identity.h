// What an HTTPS server presents: a certificate and its private key, as PEM texts. Made by the
// caller (read from files, or generated self-signed here), so that a server can keep one identity
// across restarts or be given another one on purpose (a peer that pins keys must then refuse it).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorbel::platform::httpserver {

struct TlsIdentity {
  std::string certificatePem;  // the certificate, optionally followed by its chain
  std::string privateKeyPem;
};

// A new P-256 key and a self-signed certificate for it, valid from an hour ago for ten years,
// with `commonName` as subject and as its one DNS name.
[[nodiscard]] Result<TlsIdentity> GenerateSelfSigned(std::string_view commonName);

// "sha256//" and the base64 of the SHA-256 of the certificate's public key (its DER
// SubjectPublicKeyInfo): the form in which HTTPS clients pin a peer's key.
[[nodiscard]] Result<std::string> PublicKeyPin(std::string_view certificatePem);

}  // namespace quorbel::platform::httpserver
