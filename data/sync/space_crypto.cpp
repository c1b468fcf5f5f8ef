/*
 * Seals and opens secrets with AES-256-GCM under keys that HKDF derives from a space key or a
 * recovery secret, with a separate label for each use. Sealing runs through _seal to gcmEncrypt
 * and opening through _open to gcmDecrypt; both sides must build the same associated data, or the
 * tag check fails. Malformed JSON fields and base64 text raise FormatError, while failed OpenSSL
 * calls and failed authentication raise SpaceCryptoError.
 */
#include "data/sync/space_crypto.h"

#include "core/util/format_error.h"
#include "data/net/openssl_library.h"

#include <memory>

namespace cdl {

namespace {

// One deleter for the OpenSSL types used here; the overload is chosen by pointer type. Since the
// checks below throw, handles must be owned this way to be released on failure.
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
template <typename T>
using CryptoHandle = std::unique_ptr<T, CipherFree>;

[[noreturn]] void cryptoFailure() { throw SpaceCryptoError(QStringLiteral("crypto_failure")); }

// OpenSSL reports failure as zero or a negative number depending on the call, so anything but 1
// counts as failure.
void cryptoCheck(int rc) {
  if (rc != 1) cryptoFailure();
}

// Returns the pointer it was given, so a fetch or allocation can be checked inside the constructor
// call of its owning handle.
template <typename T>
T* cryptoMade(T* handle) {
  if (!handle) cryptoFailure();
  return handle;
}

const unsigned char* cryptoBytes(const QByteArray& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.constData());
}
// The non-const data() detaches a shared array first, so what OpenSSL writes does not show up in
// other copies.
unsigned char* cryptoBytes(QByteArray& bytes) {
  return reinterpret_cast<unsigned char*>(bytes.data());
}

// An octet parameter over bytes OpenSSL only reads.
OSSL_PARAM cryptoOctets(const char* name, const QByteArray& bytes) {
  // The parameter points into the array without copying it, so the array must stay alive and
  // unchanged until OpenSSL has used the parameter.
  return OSSL_PARAM_construct_octet_string(
      name, const_cast<void*>(static_cast<const void*>(bytes.constData())), size_t(bytes.size()));
}

// A mutable array because the OpenSSL parameter constructor takes a plain char pointer. The length
// 0 passed with it makes OpenSSL measure the string itself.
char kSha256Name[] = "SHA256";

// A new AES-256-GCM context with the key and a nonce of any length set.
CryptoHandle<EVP_CIPHER_CTX> gcmContext(const QByteArray& key, const QByteArray& nonce,
                                        bool encrypt) {
  if (key.size() != SpaceCrypto::kKeyBytes || nonce.isEmpty()) cryptoFailure();
  CryptoHandle<EVP_CIPHER> cipher(cryptoMade(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)));
  CryptoHandle<EVP_CIPHER_CTX> ctx(cryptoMade(EVP_CIPHER_CTX_new()));
  size_t nonceLength = size_t(nonce.size());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonceLength),
      OSSL_PARAM_construct_end()};
  // The nonce length has to be set before the nonce is given, because OpenSSL reads as many bytes
  // as the length then in force. Hence the first call sets cipher, direction and length, and the
  // second sets key and nonce, with -1 keeping the direction.
  cryptoCheck(
      EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, params));
  cryptoCheck(
      EVP_CipherInit_ex2(ctx.get(), nullptr, cryptoBytes(key), cryptoBytes(nonce), -1, nullptr));
  return ctx;
}

// Feeds the associated data and the text through the context; the output of the text.
QByteArray gcmRun(EVP_CIPHER_CTX* ctx, const QByteArray& aad, const QByteArray& input) {
  int written = 0;
  // Associated data must go in before any text. The null output pointer is what marks it as
  // authenticated only, not encrypted.
  if (!aad.isEmpty())
    cryptoCheck(EVP_CipherUpdate(ctx, nullptr, &written, cryptoBytes(aad), int(aad.size())));
  QByteArray output(input.size() + 16, Qt::Uninitialized);
  int length = 0;
  if (!input.isEmpty()) {
    cryptoCheck(EVP_CipherUpdate(ctx, cryptoBytes(output), &written, cryptoBytes(input),
                                 int(input.size())));
    length = written;
  }
  // GCM gives one output byte per input byte, so the spare 16 bytes are dropped here; an empty
  // input gives an empty output.
  output.resize(length);
  return output;
}

[[noreturn]] void invalidSealedValue() {
  throw FormatError(QStringLiteral("invalid_sealed_value"));
}

// A missing field and undecodable base64 end in the same invalid_sealed_value, so callers have one
// error to handle for a malformed seal.
QByteArray sealedField(const Json& sealed, const char* name) {
  const std::optional<QString> text = jsonString(sealed, name);
  if (!text) invalidSealedValue();
  try {
    return SpaceCrypto::decode(*text);
  } catch (const FormatError&) {
    invalidSealedValue();
  }
}

[[noreturn]] void invalidSpaceKey() { throw FormatError(QStringLiteral("invalid_space_key")); }

// Both values become part of what the tag covers, so a secret sealed for one pair does not open
// for another. Changing the label, the separator or the order makes existing seals unopenable.
QString sourceSecretAad(const QString& a, const QString& b) {
  return QString::fromLatin1(SpaceCrypto::kSourceSecretLabel) + QLatin1Char('|') + a +
         QLatin1Char('|') + b;
}

QByteArray recoveryWrapKey(const QString& secret) {
  return SpaceCrypto::_derive(secret.toUtf8(),
                              QString::fromLatin1(SpaceCrypto::kRecoveryWrapLabel));
}

// Derived, not random, so the same secret and key id give the same nonce each time. The key id is
// part of the label, which gives each key backed up under one recovery secret its own nonce.
QByteArray recoveryNonce(const QString& secret, const QString& kid) {
  return SpaceCrypto::_derive(
             secret.toUtf8(),
             QString::fromLatin1(SpaceCrypto::kRecoveryNonceLabel) + QLatin1Char('|') + kid)
      .left(SpaceCrypto::kNonceBytes);
}

bool isBase64UrlCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
         u == '_';
}

}  // namespace

// SpaceKey ----------------------------------------------------------------------------------

SpaceKey SpaceKey::generate() {
  // The key id is random too and unrelated to the key bytes: 16 bytes become 22 base64url
  // characters without padding.
  return SpaceKey{SpaceCrypto::encode(SpaceCrypto::randomBytes(16)),
                  SpaceCrypto::randomBytes(SpaceCrypto::kKeyBytes)};
}

SpaceKey SpaceKey::fromJson(const Json& json) {
  const std::optional<QString> kid = jsonString(json, "kid");
  const std::optional<QString> k = jsonString(json, "k");
  if (!kid || kid->isEmpty() || !k) invalidSpaceKey();
  QByteArray bytes;
  try {
    bytes = SpaceCrypto::decode(*k);
  } catch (const FormatError&) {
    invalidSpaceKey();
  }
  // The length is checked here so that a short or long key is refused on loading instead of at its
  // first use.
  if (bytes.size() != SpaceCrypto::kKeyBytes) invalidSpaceKey();
  return SpaceKey{*kid, bytes};
}

// Holds the key itself unsealed, in the form fromJson reads back.
Json SpaceKey::toJson() const {
  return {{"kid", toStd(kid)}, {"k", toStd(SpaceCrypto::encode(k))}};
}

// SpaceCrypto -------------------------------------------------------------------------------

QString SpaceCrypto::encode(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray SpaceCrypto::decode(const QString& text) {
  // Counts the text without its trailing padding. "QQ" and "QQ==" both have a body of 2 and are
  // accepted; "QQ=" is refused because its total length 3 is not a multiple of 4, and "QQQQQ"
  // because 5 mod 4 is 1.
  qsizetype body = text.size();
  while (body > 0 && text[body - 1] == QLatin1Char('=')) --body;
  const qsizetype padding = text.size() - body;
  const bool padded = padding > 0;
  // Unpadded, a length of 1 mod 4 cannot end a base64 text; padded, the whole must be whole.
  if (body % 4 == 1 || padding > 2 || (padded && text.size() % 4 != 0))
    throw FormatError(QStringLiteral("invalid_base64"));
  // Checked before the Latin-1 conversion, which would replace characters it cannot hold. This
  // also refuses + and / from the standard base64 alphabet, and padding in the middle.
  for (qsizetype i = 0; i < body; ++i)
    if (!isBase64UrlCharacter(text[i])) throw FormatError(QStringLiteral("invalid_base64"));
  QByteArray latin = text.left(body).toLatin1();
  while (latin.size() % 4 != 0) latin.append('=');
  auto decoded = QByteArray::fromBase64Encoding(
      latin, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw FormatError(QStringLiteral("invalid_base64"));
  return *decoded;
}

QByteArray SpaceCrypto::randomBytes(int count) {
  QByteArray bytes(count, Qt::Uninitialized);
  if (count > 0) cryptoCheck(RAND_bytes(cryptoBytes(bytes), count));
  return bytes;
}

QByteArray SpaceCrypto::sha256(const QByteArray& data) {
  QByteArray out(32, Qt::Uninitialized);
  size_t length = 0;
  cryptoCheck(EVP_Q_digest(nullptr, "SHA256", nullptr, data.constData(), size_t(data.size()),
                           cryptoBytes(out), &length));
  return out;
}

QByteArray SpaceCrypto::hmacSha256(const QByteArray& key, const QByteArray& data) {
  CryptoHandle<EVP_MAC> mac(cryptoMade(EVP_MAC_fetch(nullptr, "HMAC", nullptr)));
  CryptoHandle<EVP_MAC_CTX> ctx(cryptoMade(EVP_MAC_CTX_new(mac.get())));
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_end()};
  cryptoCheck(EVP_MAC_init(ctx.get(), cryptoBytes(key), size_t(key.size()), params));
  cryptoCheck(EVP_MAC_update(ctx.get(), cryptoBytes(data), size_t(data.size())));
  QByteArray out(32, Qt::Uninitialized);
  size_t length = 0;
  cryptoCheck(EVP_MAC_final(ctx.get(), cryptoBytes(out), &length, size_t(out.size())));
  out.resize(qsizetype(length));
  return out;
}

QByteArray SpaceCrypto::hkdfSha256(const QByteArray& secret, const QByteArray& salt,
                                   const QByteArray& info, int length) {
  // HKDF can produce at most 255 hash blocks, which for SHA-256 is 255 * 32 = 8160 bytes.
  if (length <= 0 || length > 255 * 32) cryptoFailure();
  CryptoHandle<EVP_KDF> kdf(cryptoMade(EVP_KDF_fetch(nullptr, "HKDF", nullptr)));
  CryptoHandle<EVP_KDF_CTX> ctx(cryptoMade(EVP_KDF_CTX_new(kdf.get())));
  // Room for digest, key, salt, info and the end marker. The optional ones are left out when
  // empty, so the marker goes at n, not at a fixed place.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSha256Name, 0);
  params[n++] = cryptoOctets(OSSL_KDF_PARAM_KEY, secret);
  // Without a salt HKDF uses a hash-length string of zeros, the same as an empty one.
  if (!salt.isEmpty()) params[n++] = cryptoOctets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.isEmpty()) params[n++] = cryptoOctets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  QByteArray out(length, Qt::Uninitialized);
  cryptoCheck(EVP_KDF_derive(ctx.get(), cryptoBytes(out), size_t(length), params));
  return out;
}

// The label goes in as the HKDF info, so one secret gives unrelated keys for different labels. A
// changed label changes the key and cuts off whatever was sealed or computed under the old one.
QByteArray SpaceCrypto::_derive(const QByteArray& secret, const QString& label,
                                const QByteArray& salt) {
  return hkdfSha256(secret, salt, label.toUtf8(), kKeyBytes);
}

SpaceCrypto::GcmSealed SpaceCrypto::gcmEncrypt(const QByteArray& key, const QByteArray& nonce,
                                               const QByteArray& plaintext, const QByteArray& aad,
                                               int tagBytes) {
  if (tagBytes < 4 || tagBytes > kTagBytes) cryptoFailure();
  CryptoHandle<EVP_CIPHER_CTX> ctx = gcmContext(key, nonce, true);
  GcmSealed sealed;
  sealed.ciphertext = gcmRun(ctx.get(), aad, plaintext);
  QByteArray tail(16, Qt::Uninitialized);
  int written = 0;
  cryptoCheck(EVP_EncryptFinal_ex(ctx.get(), cryptoBytes(tail), &written));
  sealed.ciphertext.append(tail.left(written));
  // The buffer is sized before its address goes into the parameter, and its size tells OpenSSL how
  // many tag bytes to write. The tag exists only after the final call above.
  sealed.tag = QByteArray(tagBytes, Qt::Uninitialized);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                           sealed.tag.data(), size_t(tagBytes)),
                         OSSL_PARAM_construct_end()};
  cryptoCheck(EVP_CIPHER_CTX_get_params(ctx.get(), params));
  return sealed;
}

QByteArray SpaceCrypto::gcmDecrypt(const QByteArray& key, const QByteArray& nonce,
                                   const QByteArray& ciphertext, const QByteArray& aad,
                                   const QByteArray& tag) {
  // A tag of impossible length is reported like a wrong one, as authentication_failed and not
  // crypto_failure.
  if (tag.size() < 4 || tag.size() > kTagBytes)
    throw SpaceCryptoError(QStringLiteral("authentication_failed"));
  CryptoHandle<EVP_CIPHER_CTX> ctx = gcmContext(key, nonce, false);
  QByteArray plaintext = gcmRun(ctx.get(), aad, ciphertext);
  const OSSL_PARAM params[] = {cryptoOctets(OSSL_CIPHER_PARAM_AEAD_TAG, tag),
                               OSSL_PARAM_construct_end()};
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds the plaintext is unverified and must not leave this method.
  cryptoCheck(EVP_CIPHER_CTX_set_params(ctx.get(), params));
  QByteArray tail(16, Qt::Uninitialized);
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), cryptoBytes(tail), &written) != 1) {
    // What was decrypted must not outlive a failed check.
    plaintext.fill('\0');
    throw SpaceCryptoError(QStringLiteral("authentication_failed"));
  }
  plaintext.append(tail.left(written));
  return plaintext;
}

// Without a given nonce a fresh random one is drawn, so sealing the same text twice gives
// different results. The tag is appended to the ciphertext, and _open splits it off again by
// kTagBytes, so gcmEncrypt's default tag length has to match that.
Json SpaceCrypto::_seal(const QByteArray& key, const QByteArray& plaintext, const QString& aad,
                        const std::optional<QByteArray>& nonce) {
  if (nonce && nonce->size() != kNonceBytes) cryptoFailure();
  const QByteArray n = nonce ? *nonce : randomBytes(kNonceBytes);
  const GcmSealed sealed = gcmEncrypt(key, n, plaintext, aad.toUtf8());
  return {{"n", toStd(encode(n))}, {"c", toStd(encode(sealed.ciphertext + sealed.tag))}};
}

QByteArray SpaceCrypto::_open(const QByteArray& key, const Json& sealed, const QString& aad) {
  if (!sealed.is_object()) invalidSealedValue();
  const QByteArray n = sealedField(sealed, "n");
  const QByteArray c = sealedField(sealed, "c");
  // A c of exactly kTagBytes is valid: it is the seal of an empty plaintext.
  if (n.size() != kNonceBytes || c.size() < kTagBytes) invalidSealedValue();
  return gcmDecrypt(key, n, c.left(c.size() - kTagBytes), aad.toUtf8(), c.right(kTagBytes));
}

QString SpaceCrypto::_keyAad(const QString& spaceId, const QString& kid) {
  return QString::fromLatin1(kSpaceKeyLabel) + QLatin1Char('|') + spaceId + QLatin1Char('|') + kid;
}

// Keyed but without a nonce, so equal texts under the same space key give equal digests that can
// be compared, while another space key gives different ones.
QString SpaceCrypto::digest(const SpaceKey& key, const QString& text) {
  return encode(hmacSha256(_derive(key.k, QString::fromLatin1(kDigestLabel)), text.toUtf8()));
}

Json SpaceCrypto::sealSecret(const SpaceKey& key, const QString& secret, const QString& a,
                             const QString& b) {
  Json sealed = _seal(_derive(key.k, QString::fromLatin1(kSourceSecretLabel)), secret.toUtf8(),
                      sourceSecretAad(a, b));
  // The key id stays readable next to the ciphertext so that the opener can pick the right key
  // before decrypting.
  return {{"v", 1}, {"kid", toStd(key.kid)}, {"n", sealed["n"]}, {"c", sealed["c"]}};
}

std::optional<QString> SpaceCrypto::openSecret(const SpaceKey& key, const Json& sealed,
                                               const QString& a, const QString& b) {
  // Another key id, or none, is an ordinary result and gives no value. Once the id matches, a
  // malformed or unauthentic seal throws instead.
  if (jsonString(sealed, "kid") != key.kid) return std::nullopt;
  return QString::fromUtf8(_open(_derive(key.k, QString::fromLatin1(kSourceSecretLabel)), sealed,
                                 sourceSecretAad(a, b)));
}

// With the nonce derived from the secret and key id, backing up the same key for the same space
// again gives identical JSON.
Json SpaceCrypto::backup(const SpaceKey& key, const QString& recoverySecret,
                         const QString& spaceId) {
  Json sealed = _seal(recoveryWrapKey(recoverySecret), key.k, _keyAad(spaceId, key.kid),
                      recoveryNonce(recoverySecret, key.kid));
  return {{"v", 1}, {"kid", toStd(key.kid)}, {"n", sealed["n"]}, {"c", sealed["c"]}};
}

SpaceKey SpaceCrypto::openBackup(const Json& backup, const QString& recoverySecret,
                                 const QString& spaceId) {
  const std::optional<QString> kid = jsonString(backup, "kid");
  if (!kid || kid->isEmpty()) invalidSpaceKey();
  // The key id read from the backup is part of the associated data, so a changed id, another space
  // id or a wrong recovery secret all fail the tag check with authentication_failed.
  const QByteArray k = _open(recoveryWrapKey(recoverySecret), backup, _keyAad(spaceId, *kid));
  if (k.size() != kKeyBytes) invalidSpaceKey();
  return SpaceKey{*kid, k};
}

// Uses its own label, so the proof is a different value from the key that wraps the backup, though
// both come from the same recovery secret.
QString SpaceCrypto::recoveryProof(const QString& recoverySecret) {
  return encode(_derive(recoverySecret.toUtf8(), QString::fromLatin1(kRecoveryAuthLabel)));
}

}  // namespace cdl
