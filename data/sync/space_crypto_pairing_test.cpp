#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QtEndian>

#include "core/util/format_error.h"
#include "data/sync/space_crypto.h"

namespace cdl {
namespace {

QByteArray x25519Hex(const char* text) { return QByteArray::fromHex(text); }

// RFC 7748 section 5.2: the two single multiplications (the second with the u-coordinate's top
// bit set, which must be ignored) and the iteration k, u <- X25519(k, u), k from k = u = 9.
TEST(SpaceCryptoX25519, MatchesRfc7748ScalarMultiplicationVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SpaceCrypto::x25519(x25519Hex(c.scalar), x25519Hex(c.u)).toHex(), QByteArray(c.out));

  QByteArray k(32, '\0');
  k[0] = 9;
  QByteArray u = k;
  for (int i = 1; i <= 1000; ++i) {
    const QByteArray next = SpaceCrypto::x25519(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k.toHex(), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(k.toHex(), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: Alice's and Bob's key pairs and the secret they share.
TEST(SpaceCryptoX25519, MatchesRfc7748DiffieHellmanVectors) {
  const QByteArray alice =
      x25519Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const QByteArray bob =
      x25519Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const PairingKeyPair alicePair = SpaceCrypto::pairingKeyPairFromSeed(alice);
  const PairingKeyPair bobPair = SpaceCrypto::pairingKeyPairFromSeed(bob);
  EXPECT_EQ(SpaceCrypto::decode(alicePair.publicKey).toHex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(SpaceCrypto::decode(bobPair.publicKey).toHex(),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(alicePair.seed, alice);
  const QByteArray shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(SpaceCrypto::x25519(alice, SpaceCrypto::decode(bobPair.publicKey)).toHex(), shared);
  EXPECT_EQ(SpaceCrypto::x25519(bob, SpaceCrypto::decode(alicePair.publicKey)).toHex(), shared);

  // A point of small order gives the all-zero secret, which is refused; so are short inputs.
  EXPECT_THROW(SpaceCrypto::x25519(alice, QByteArray(32, '\0')), SpaceCryptoError);
  EXPECT_THROW(SpaceCrypto::x25519(alice.left(31), QByteArray(32, '\x09')), SpaceCryptoError);
  EXPECT_THROW(SpaceCrypto::pairingKeyPairFromSeed(alice.left(31)), SpaceCryptoError);

  const PairingKeyPair fresh = SpaceCrypto::newPairingKeyPair();
  EXPECT_EQ(fresh.publicKey.size(), 43);
  EXPECT_EQ(SpaceCrypto::pairingKeyPairFromSeed(fresh.seed), fresh);
  EXPECT_NE(SpaceCrypto::newPairingKeyPair().seed, fresh.seed);
}

// The code is SHA-256's first four bytes, big-endian, modulo 10^6, with its leading zeros.
TEST(SpaceCryptoSafetyCode, KeepsLeadingZerosAndReadsTheDigestBigEndian) {
  // A key whose digest begins with a number = 42 (mod 10^6), found by counting.
  QByteArray key(32, '\x08');
  for (quint64 n = 0;; ++n) {
    qToBigEndian(n, key.data());
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
    if (qFromBigEndian<quint32>(digest.constData()) % 1000000u == 42u) break;
  }
  EXPECT_EQ(SpaceCrypto::safetyCode(SpaceCrypto::encode(key)), "000 042");

  // Alice's public key of RFC 7748: its digest begins 300c9c96, 806132886 (from Python's
  // hashlib).
  EXPECT_EQ(SpaceCrypto::safetyCode(SpaceCrypto::encode(
                x25519Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"))),
            "132 886");

  for (const QString& bad :
       {QString(), QStringLiteral("not base64!"), SpaceCrypto::encode(QByteArray(31, '\x01'))})
    EXPECT_THROW(SpaceCrypto::safetyCode(bad), FormatError) << bad.toStdString();
}

TEST(SpaceCryptoEnvelope, OpensOnlyWithTheRecipientsSeedForItsSpace) {
  const SpaceKey key = SpaceKey::generate();
  const PairingKeyPair recipient = SpaceCrypto::newPairingKeyPair();
  const Json envelope = SpaceCrypto::envelope(key, recipient.publicKey, "space_a");
  EXPECT_EQ(envelope["v"], 1);
  EXPECT_EQ(envelope["kid"], toStd(key.kid));
  EXPECT_EQ(SpaceCrypto::decode(fromStd(envelope["epk"].get<std::string>())).size(), 32);
  EXPECT_EQ(SpaceCrypto::decode(fromStd(envelope["n"].get<std::string>())).size(), 12);
  EXPECT_EQ(SpaceCrypto::decode(fromStd(envelope["c"].get<std::string>())).size(), 48);
  EXPECT_EQ(SpaceCrypto::openEnvelope(envelope, recipient.seed, "space_a"), key);

  // Each envelope has an ephemeral key and a nonce of its own.
  const Json again = SpaceCrypto::envelope(key, recipient.publicKey, "space_a");
  EXPECT_NE(again["epk"], envelope["epk"]);
  EXPECT_NE(again["c"], envelope["c"]);

  // The wrap key is the same from both ends: the sender's ephemeral pair with the recipient's
  // key, and the recipient's pair with the ephemeral key, both salted epk || recipient.
  const QByteArray epk = SpaceCrypto::decode(fromStd(envelope["epk"].get<std::string>()));
  const QByteArray salt = epk + SpaceCrypto::decode(recipient.publicKey);
  const QByteArray wrap = SpaceCrypto::_pairingWrap(recipient, epk, salt);
  EXPECT_EQ(SpaceCrypto::_open(wrap, envelope, SpaceCrypto::_keyAad("space_a", key.kid)), key.k);

  EXPECT_THROW(SpaceCrypto::openEnvelope(envelope, recipient.seed, "space_b"), SpaceCryptoError);
  EXPECT_THROW(
      SpaceCrypto::openEnvelope(envelope, SpaceCrypto::newPairingKeyPair().seed, "space_a"),
      SpaceCryptoError);
  Json otherKid = envelope;
  otherKid["kid"] = "another";
  EXPECT_THROW(SpaceCrypto::openEnvelope(otherKid, recipient.seed, "space_a"), SpaceCryptoError);

  struct Broken {
    const char* field;
    Json value;
    const char* code;
  };
  const Broken broken[] = {
      {"epk", nullptr, "invalid_sealed_value"},
      {"epk", toStd(SpaceCrypto::encode(QByteArray(31, '\x01'))), "invalid_sealed_value"},
      {"c", toStd(SpaceCrypto::encode(QByteArray(15, '\x01'))), "invalid_sealed_value"},
      {"kid", nullptr, "invalid_space_key"},
  };
  for (const Broken& b : broken) {
    Json value = envelope;
    value[b.field] = b.value;
    try {
      SpaceCrypto::openEnvelope(value, recipient.seed, "space_a");
      ADD_FAILURE() << b.field << " opened";
    } catch (const FormatError& error) {
      EXPECT_EQ(QString::fromUtf8(error.what()), QString::fromLatin1(b.code)) << b.field;
    }
  }
  EXPECT_THROW(SpaceCrypto::envelope(key, SpaceCrypto::encode(QByteArray(16, '\x01')), "space_a"),
               FormatError);
}

}  // namespace
}  // namespace cdl
