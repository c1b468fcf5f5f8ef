#pragma once

// OpenSSL (libssl and the libcrypto it brings) is opened on first use instead of at program
// start, where nothing needs it before the first screen: with its relocations it was about a
// sixth of the dynamic loader's work at every start. Inside cdl the objects below answer to the
// API's names (the relay's TLS, S3 signing, the space's encryption, digests); the header macros
// that stand for these functions reach them too. Without the library an int result is 0 (the
// API's failure) unless noted, a pointer null.

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/util/lazy_library.h"

namespace cdl {

// The address of a function of libssl or libcrypto, nullptr when the library or the function is
// missing.
void* opensslLibrarySymbol(const char* name);

// libssl
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_ctrl, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_get_cert_store, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_set_alpn_protos)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_set_default_read_buffer_len, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_set_default_verify_paths, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_set_options, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_CTX_set_verify, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_ctrl, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_do_handshake, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_get0_param, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_get_error, SSL_ERROR_SSL)
// Unverified without the library: 0 would be X509_V_OK.
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_get_verify_result, X509_V_ERR_UNSPECIFIED)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_read_ex, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_set1_host, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_set_bio, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_set_connect_state, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_set_default_read_buffer_len, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_set_hostflags, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SSL_write_ex, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, TLS_client_method, 0)

// libcrypto
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_clear_flags, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_get_data, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_get_new_index)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_meth_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_meth_set_ctrl, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_meth_set_write, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_new_socket, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_set_data, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_set_flags, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, BIO_set_init, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, ERR_clear_error, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CIPHER_CTX_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CIPHER_CTX_get_params, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CIPHER_CTX_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CIPHER_CTX_set_params, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CIPHER_fetch, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CIPHER_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CipherInit_ex2, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_CipherUpdate, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_DecryptFinal_ex, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_DigestFinal_ex, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_DigestInit_ex, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_DigestUpdate, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_EncryptFinal_ex, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_KDF_CTX_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_KDF_CTX_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_KDF_derive, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_KDF_fetch, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_KDF_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MAC_CTX_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MAC_CTX_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MAC_fetch, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MAC_final, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MAC_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MAC_init, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MAC_update, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MD_CTX_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_MD_CTX_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_CTX_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_CTX_new, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_derive, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_derive_init, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_derive_set_peer, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_get_raw_public_key, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_new_raw_private_key, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_PKEY_new_raw_public_key, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_Q_digest, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, EVP_sha256, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, HMAC, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, OSSL_PARAM_construct_end, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, OSSL_PARAM_construct_octet_string, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, OSSL_PARAM_construct_size_t, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, OSSL_PARAM_construct_utf8_string, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, RAND_bytes, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, SHA256, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, X509_STORE_add_cert, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, X509_VERIFY_PARAM_set1_ip_asc, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, X509_free, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, X509_verify_cert_error_string, 0)
CDL_LAZY_LIBRARY_FUNCTION(opensslLibrarySymbol, d2i_X509, 0)

}  // namespace cdl
