// OpenSSL, loaded the first time TLS or a hash is used. Linked into the daemon's
// executable in place of libssl and libcrypto: an idle daemon makes no TLS link
// and hashes nothing, and mapping, relocating and initialising the two libraries
// at every start cost about 2-3.5 MiB of resident memory and a millisecond or two
// (1.7 MiB idle resident memory measured, 0.5 of it the daemon's own pages).
//
// Each function the executable calls is defined here with OpenSSL's own
// prototype (the headers make a mismatch a compile error) and forwards to the
// library's. None is exported, so a library loaded later still binds to
// OpenSSL itself. A call into OpenSSL that is not listed here makes libssl or
// libcrypto a needed library of the executable again (--as-needed links them
// only then), and the idle daemon's end-to-end test sees them mapped.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/shared_lib.h"

#define CORVANE_OPENSSL_FUNCTIONS(X)                                                                     \
  X(BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                           \
  X(BIO_ctrl_pending, (BIO * b), (b))                                                                    \
  X(BIO_free, (BIO * a), (a))                                                                            \
  X(BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),                     \
    (bio1, writebuf1, bio2, writebuf2))                                                                  \
  X(BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))                                          \
  X(BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))                                   \
  X(CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))                             \
  X(ERR_clear_error, (void), ())                                                                         \
  X(ERR_get_error, (void), ())                                                                           \
  X(ERR_lib_error_string, (unsigned long e), (e))                                                        \
  X(ERR_reason_error_string, (unsigned long e), (e))                                                     \
  X(EVP_Digest, (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, \
                 ENGINE* impl),                                                                          \
    (data, count, md, size, type, impl))                                                                 \
  X(EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))            \
  X(EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))          \
  X(EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))                      \
  X(EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))                                                          \
  X(EVP_MD_CTX_new, (void), ())                                                                          \
  X(EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),                    \
    (ctx, algorithm, properties))                                                                        \
  X(EVP_sha256, (void), ())                                                                              \
  X(SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))               \
  X(SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                                \
  X(SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))                                      \
  X(SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))                                      \
  X(SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))                                            \
  X(SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                                       \
  X(SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))                          \
  X(SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))                                            \
  X(SSL_CTX_set_ex_data, (SSL_CTX * ssl, int idx, void* data), (ssl, idx, data))                         \
  X(SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                                        \
  X(SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))        \
  X(SSL_accept, (SSL * ssl), (ssl))                                                                      \
  X(SSL_connect, (SSL * ssl), (ssl))                                                                     \
  X(SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                       \
  X(SSL_free, (SSL * ssl), (ssl))                                                                        \
  X(SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                                          \
  X(SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                                              \
  X(SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())                                                      \
  X(SSL_get_shutdown, (const SSL* ssl), (ssl))                                                           \
  X(SSL_get_verify_mode, (const SSL* s), (s))                                                            \
  X(SSL_new, (SSL_CTX * ctx), (ctx))                                                                     \
  X(SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                          \
  X(SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))                                       \
  X(SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))                                 \
  X(SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))                    \
  X(SSL_shutdown, (SSL * s), (s))                                                                        \
  X(SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                                   \
  X(TLS_client_method, (void), ())                                                                       \
  X(TLS_method, (void), ())                                                                              \
  X(TLS_server_method, (void), ())                                                                       \
  X(X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))                                 \
  X(X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))                                  \
  X(X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))                        \
  X(X509_check_host, (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),   \
    (x, chk, chklen, flags, peername))                                                                   \
  X(X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))

namespace {

struct OpenSsl {
#define CORVANE_OPENSSL_SLOT(name, params, args) decltype(&::name) name = nullptr;
  CORVANE_OPENSSL_FUNCTIONS(CORVANE_OPENSSL_SLOT)
#undef CORVANE_OPENSSL_SLOT
};

OpenSsl load() {
  OpenSsl lib;
  // libssl brings libcrypto; a symbol is looked up in both.
  std::string why = base::load_library("libssl.so.3", {
#define CORVANE_OPENSSL_ENTRY(name, params, args) base::slot(#name, lib.name),
                                                          CORVANE_OPENSSL_FUNCTIONS(CORVANE_OPENSSL_ENTRY)
#undef CORVANE_OPENSSL_ENTRY
                                                      });
  if (!why.empty()) {
    // The package depends on OpenSSL: without it the executable did not start
    // before either; a half-working TLS or hash is worse than a clear stop.
    std::fprintf(stderr, "fatal: cannot load OpenSSL: %s\n", why.c_str());
    std::abort();
  }
  return lib;
}

const OpenSsl& lib() {
  static const OpenSsl loaded = load();
  return loaded;
}

}  // namespace

extern "C" {
#define CORVANE_OPENSSL_FORWARD(name, params, args) \
  __attribute__((visibility("hidden"))) auto name params -> decltype(lib().name args) { return lib().name args; }
CORVANE_OPENSSL_FUNCTIONS(CORVANE_OPENSSL_FORWARD)
#undef CORVANE_OPENSSL_FORWARD
}
