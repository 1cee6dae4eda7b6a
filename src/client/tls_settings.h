#pragma once

// The one TLS configuration of every connection the service client opens: which cipher suites it
// offers, in which order, and which key-exchange groups. Fixed at build time; the REST transport
// applies it to each request, and the gRPC channels take the cipher suites from the environment
// (see `kGrpcCipherSuitesVariable`).
//
// All texts use the TLS library's names, ':'-separated, most preferred first.

namespace tulv::client {

// TLS 1.3: AES-256-GCM-SHA384, AES-128-GCM-SHA256, CHACHA20-POLY1305-SHA256.
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

// TLS 1.2: ECDHE only, ECDSA keys before RSA keys, each with the same three ciphers in the
// order of the TLS 1.3 suites.
inline constexpr const char* kTls12CipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// X25519, then secp256r1, then secp384r1.
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

// The environment variable the gRPC library reads its cipher list from, once, when it builds its
// first TLS channel, and the value we give it: all nine suites in order (it ignores the names of
// the protocol versions it does not set this way).
inline constexpr const char* kGrpcCipherSuitesVariable = "GRPC_SSL_CIPHER_SUITES";
inline constexpr const char* kGrpcCipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// Offers `kGrpcCipherSuites` to the gRPC library unless the process has set the variable already,
// which keeps a host's own choice. Call before the first gRPC channel, while no other thread
// reads the environment (the module's load time).
void offer_grpc_cipher_suites();

}  // namespace tulv::client
