#pragma once

#include "core/util/json.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <stdexcept>

namespace cdl {

// A cryptographic operation failed: "authentication_failed" (a sealed value did not open with
// this key and associated data) or "crypto_failure" (the library refused, e.g. no random bytes).
class SpaceCryptoError : public std::runtime_error {
 public:
  explicit SpaceCryptoError(const QString& code) : std::runtime_error(code.toStdString()) {}
  QString code() const { return QString::fromStdString(what()); }
};

// The symmetric key that the devices of one sync space share and the platform never sees.
struct SpaceKey {
  QString kid;   // 22 characters: base64url of 16 random bytes
  QByteArray k;  // 32 key bytes

  // A new key from the secure random source.
  static SpaceKey generate();
  // {"kid", "k"}; "k" with or without padding. FormatError "invalid_space_key" for anything
  // else (not an object, a missing or empty field, bad base64, a key of another length).
  static SpaceKey fromJson(const Json& json);
  // {"kid", "k" without padding}.
  Json toJson() const;
  bool operator==(const SpaceKey&) const = default;
};

// An X25519 key pair of a device that joins a space by pairing.
struct PairingKeyPair {
  QByteArray seed;    // the 32-byte private key
  QString publicKey;  // 43 characters: base64url of the 32-byte public key

  bool operator==(const PairingKeyPair&) const = default;
};

// The primitives every device of a space uses identically: base64url without padding,
// HKDF-SHA256, AES-256-GCM with a 12-byte nonce and a 16-byte tag, HMAC-SHA256, all through
// OpenSSL's EVP interface. Nothing derived is cached. Sealed values are {"n", "c"}: the nonce,
// and the ciphertext followed by the tag.
struct SpaceCrypto {
  // Domain labels: fixed on every device, each ends in its version mark.
  static constexpr const char* kDigestLabel = "cdl-digest-v1";
  static constexpr const char* kSourceSecretLabel = "cdl-source-secret-v1";
  static constexpr const char* kRecoveryWrapLabel = "cdl-recovery-wrap-v1";
  static constexpr const char* kRecoveryNonceLabel = "cdl-recovery-nonce-v1";
  static constexpr const char* kSpaceKeyLabel = "cdl-space-key-v1";
  static constexpr const char* kRecoveryAuthLabel = "cdl-recovery-auth-v1";
  static constexpr const char* kPairingWrapLabel = "cdl-pairing-wrap-v1";

  static constexpr int kKeyBytes = 32;
  static constexpr int kNonceBytes = 12;
  static constexpr int kTagBytes = 16;

  // Base64url with every "=" removed.
  static QString encode(const QByteArray& bytes);
  // Base64url with or without padding; FormatError "invalid_base64" for any other text.
  static QByteArray decode(const QString& text);

  // Bytes from the secure random source; SpaceCryptoError "crypto_failure" when it has none.
  static QByteArray randomBytes(int count);
  static QByteArray sha256(const QByteArray& data);
  static QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
  // HKDF with HMAC-SHA256 (extract and expand); an empty salt is the hash-length zero salt.
  static QByteArray hkdfSha256(const QByteArray& secret, const QByteArray& salt,
                               const QByteArray& info, int length);
  // 32 bytes of HKDF-SHA256 with the label's UTF-8 bytes as info.
  static QByteArray _derive(const QByteArray& secret, const QString& label,
                            const QByteArray& salt = {});

  // AES-256-GCM as such (any nonce length, a tag of 4 to 16 bytes): the ciphertext and the tag.
  struct GcmSealed {
    QByteArray ciphertext;
    QByteArray tag;
  };
  static GcmSealed gcmEncrypt(const QByteArray& key, const QByteArray& nonce,
                              const QByteArray& plaintext, const QByteArray& aad,
                              int tagBytes = kTagBytes);
  // The plaintext; SpaceCryptoError "authentication_failed" when the tag does not match.
  static QByteArray gcmDecrypt(const QByteArray& key, const QByteArray& nonce,
                               const QByteArray& ciphertext, const QByteArray& aad,
                               const QByteArray& tag);

  // {"n", "c"} of the plaintext under the 32-byte key with the UTF-8 text as associated data; a
  // fresh random nonce unless one (12 bytes) is given.
  static Json _seal(const QByteArray& key, const QByteArray& plaintext, const QString& aad,
                    const std::optional<QByteArray>& nonce = std::nullopt);
  // The plaintext of {"n", "c"}. FormatError "invalid_sealed_value" when it is not such an
  // object, a field is not base64url, the nonce is not 12 bytes or "c" is under 16 bytes;
  // SpaceCryptoError "authentication_failed" when it does not open.
  static QByteArray _open(const QByteArray& key, const Json& sealed, const QString& aad);

  // The space-key label, the space id and the key id joined by "|".
  static QString _keyAad(const QString& spaceId, const QString& kid);
  // Base64url of HMAC-SHA256 over the text, keyed by the digest key of the space key.
  static QString digest(const SpaceKey& key, const QString& text);
  // {"v": 1, "kid", "n", "c"} of a source secret bound to the contexts a and b.
  static Json sealSecret(const SpaceKey& key, const QString& secret, const QString& a,
                         const QString& b);
  // The secret; nullopt when the record names another key id. Failures of `_open` pass on.
  static std::optional<QString> openSecret(const SpaceKey& key, const Json& sealed,
                                           const QString& a, const QString& b);
  // The key backup {"v": 1, "kid", "n", "c"} under the recovery secret: the same key and secret
  // always give the same bytes.
  static Json backup(const SpaceKey& key, const QString& recoverySecret, const QString& spaceId);
  // The key inside a backup; the errors of `_open`, and FormatError "invalid_space_key" for a
  // backup without a text "kid" or one that does not hold 32 bytes.
  static SpaceKey openBackup(const Json& backup, const QString& recoverySecret,
                             const QString& spaceId);
  // 43 characters that prove knowledge of the recovery secret without revealing it.
  static QString recoveryProof(const QString& recoverySecret);

  // ---- device pairing: X25519, the safety code and the key envelope ------------------------
  // X25519 of RFC 7748 (the top bit of the u-coordinate ignored): the 32 bytes of the scalar
  // times the point. SpaceCryptoError "crypto_failure" for inputs that are not 32 bytes or an
  // all-zero result (a point of small order).
  static QByteArray x25519(const QByteArray& scalar, const QByteArray& uCoordinate);
  // The public key of a private key: x25519 of the base point 9.
  static QByteArray x25519PublicKey(const QByteArray& privateKey);
  // A new key pair from the secure random source.
  static PairingKeyPair newPairingKeyPair();
  // The pair of a stored seed; SpaceCryptoError "crypto_failure" for a seed of another length.
  static PairingKeyPair pairingKeyPairFromSeed(const QByteArray& seed);
  // "ddd ddd": the first four bytes of SHA-256 of the decoded public key, big-endian, modulo
  // 1000000, zero-padded. FormatError "invalid_pairing" for a key that is not 32 bytes.
  static QString safetyCode(const QString& publicKey);
  // The envelope's wrap key: HKDF-SHA256 of the X25519 secret of `own` and the peer's public
  // key, salted, with the pairing-wrap label.
  static QByteArray _pairingWrap(const PairingKeyPair& own, const QByteArray& peerPublicKey,
                                 const QByteArray& salt);
  // {"v": 1, "kid", "epk", "n", "c"}: the space key sealed to the recipient's public key under a
  // fresh ephemeral key. FormatError "invalid_pairing" for a recipient key that is not 32 bytes.
  static Json envelope(const SpaceKey& key, const QString& recipientPublicKey,
                       const QString& spaceId);
  // The space key inside an envelope sealed to the seed's public key for that space; the
  // errors of `_open`, FormatError "invalid_sealed_value" for a missing or bad "epk", and
  // FormatError "invalid_space_key" for a missing "kid" or a content of another length.
  static SpaceKey openEnvelope(const Json& envelope, const QByteArray& seed,
                               const QString& spaceId);
};

}  // namespace cdl
