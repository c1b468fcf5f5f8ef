// X25519 key pairs, the safety code and the key envelope of device pairing.
#include "core/util/format_error.h"
#include "data/net/openssl_library.h"
#include "data/sync/space_crypto.h"

#include <memory>

namespace cdl {

namespace {

// Both overloads let one deleter serve either OpenSSL handle type, so a throw partway through a
// function below still frees whatever was already created.
struct PairingKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <typename T>
using PairingHandle = std::unique_ptr<T, PairingKeyFree>;

constexpr int kX25519Bytes = 32;

[[noreturn]] void pairingCryptoFailure() {
  throw SpaceCryptoError(QStringLiteral("crypto_failure"));
}

const unsigned char* pairingBytes(const QByteArray& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.constData());
}

PairingHandle<EVP_PKEY> x25519PrivateKey(const QByteArray& scalar) {
  // The length passed to OpenSSL is the constant 32, not the array's own size, so a shorter scalar
  // has to be stopped here or the library would read past its end.
  if (scalar.size() != kX25519Bytes) pairingCryptoFailure();
  PairingHandle<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pairingBytes(scalar), kX25519Bytes));
  if (!key) pairingCryptoFailure();
  return key;
}

// A recipient's or sender's public key text as its 32 bytes.
QByteArray pairingPublicKeyBytes(const QString& text, const char* code) {
  QByteArray bytes;
  // Undecodable text and a wrong length end in the same caller-chosen code, so `openEnvelope` can
  // report a bad "epk" as a sealed-value error while `safetyCode` and `envelope` report a pairing
  // error. Empty text decodes to no bytes and fails the length check.
  try {
    bytes = SpaceCrypto::decode(text);
  } catch (const FormatError&) {
    throw FormatError(QString::fromLatin1(code));
  }
  if (bytes.size() != kX25519Bytes) throw FormatError(QString::fromLatin1(code));
  return bytes;
}

}  // namespace

QByteArray SpaceCrypto::x25519(const QByteArray& scalar, const QByteArray& uCoordinate) {
  if (uCoordinate.size() != kX25519Bytes) pairingCryptoFailure();
  PairingHandle<EVP_PKEY> own = x25519PrivateKey(scalar);
  PairingHandle<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, pairingBytes(uCoordinate), kX25519Bytes));
  if (!peer) pairingCryptoFailure();
  PairingHandle<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    pairingCryptoFailure();
  QByteArray shared(kX25519Bytes, Qt::Uninitialized);
  // In and out parameter: the buffer's capacity going in, the number of bytes written coming back,
  // which is why it is compared with 32 afterwards.
  size_t length = size_t(shared.size());
  // The library refuses an all-zero secret, the mark of a small-order point.
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &length) != 1 ||
      length != size_t(kX25519Bytes))
    pairingCryptoFailure();
  return shared;
}

QByteArray SpaceCrypto::x25519PublicKey(const QByteArray& privateKey) {
  PairingHandle<EVP_PKEY> own = x25519PrivateKey(privateKey);
  QByteArray out(kX25519Bytes, Qt::Uninitialized);
  size_t length = size_t(out.size());
  if (EVP_PKEY_get_raw_public_key(own.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1 ||
      length != size_t(kX25519Bytes))
    pairingCryptoFailure();
  return out;
}

PairingKeyPair SpaceCrypto::newPairingKeyPair() {
  // Any 32 random bytes will do as a seed, because X25519 itself fixes the required bits of the
  // scalar when it is used.
  return pairingKeyPairFromSeed(randomBytes(kX25519Bytes));
}

PairingKeyPair SpaceCrypto::pairingKeyPairFromSeed(const QByteArray& seed) {
  // The seed's length is checked inside `x25519PublicKey`, so a seed of another size throws before
  // a pair exists.
  return PairingKeyPair{seed, encode(x25519PublicKey(seed))};
}

QString SpaceCrypto::safetyCode(const QString& publicKey) {
  const QByteArray digest = sha256(pairingPublicKeyBytes(publicKey, "invalid_pairing"));
  // The casts through quint8 matter where char is signed: a byte 0x9c would otherwise widen to
  // 0xffffff9c and overwrite the higher bytes in the OR. With them, 30 0c 9c 96 reads as
  // 806132886, which leaves 132886 and gives "132 886".
  const quint32 number = (quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
                         (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3]));
  const QString digits = QStringLiteral("%1").arg(number % 1000000u, 6, 10, QLatin1Char('0'));
  return digits.left(3) + QLatin1Char(' ') + digits.mid(3);
}

QByteArray SpaceCrypto::_pairingWrap(const PairingKeyPair& own, const QByteArray& peerPublicKey,
                                     const QByteArray& salt) {
  // X25519 gives the same secret from either side's private key and the other's public key, so
  // both ends reach one wrap key as long as they pass an identical salt.
  return _derive(x25519(own.seed, peerPublicKey), QString::fromLatin1(kPairingWrapLabel), salt);
}

Json SpaceCrypto::envelope(const SpaceKey& key, const QString& recipientPublicKey,
                           const QString& spaceId) {
  const QByteArray recipient = pairingPublicKeyBytes(recipientPublicKey, "invalid_pairing");
  const PairingKeyPair ephemeral = newPairingKeyPair();
  // The salt is the ephemeral key followed by the recipient's key, 64 bytes. `openEnvelope` has to
  // join them in this same order, or its wrap key differs and the tag check fails.
  const QByteArray wrap =
      _pairingWrap(ephemeral, recipient, decode(ephemeral.publicKey) + recipient);
  Json sealed = _seal(wrap, key.k, _keyAad(spaceId, key.kid));
  // "n" and "c" sit at the top level so that `openEnvelope` can hand the whole envelope to
  // `_open`. "epk" is not in the associated data, but altering it changes the wrap key.
  return {{"v", 1},
          {"kid", toStd(key.kid)},
          {"epk", toStd(ephemeral.publicKey)},
          {"n", sealed["n"]},
          {"c", sealed["c"]}};
}

SpaceKey SpaceCrypto::openEnvelope(const Json& envelope, const QByteArray& seed,
                                   const QString& spaceId) {
  // The key id is needed before opening because it is part of the associated data; a changed one
  // makes `_open` fail.
  const std::optional<QString> kid = jsonString(envelope, "kid");
  if (!kid || kid->isEmpty()) throw FormatError(QStringLiteral("invalid_space_key"));
  const std::optional<QString> epkText = jsonString(envelope, "epk");
  if (!epkText) throw FormatError(QStringLiteral("invalid_sealed_value"));
  const QByteArray epk = pairingPublicKeyBytes(*epkText, "invalid_sealed_value");
  const PairingKeyPair own = pairingKeyPairFromSeed(seed);
  const QByteArray wrap = _pairingWrap(own, epk, epk + decode(own.publicKey));
  const QByteArray k = _open(wrap, envelope, _keyAad(spaceId, *kid));
  // Opening only proves that the content is what the sender sealed, not that it has the size of a
  // key.
  if (k.size() != kKeyBytes) throw FormatError(QStringLiteral("invalid_space_key"));
  return SpaceKey{*kid, k};
}

}  // namespace cdl
