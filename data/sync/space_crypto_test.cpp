/*
 * Checks the symmetric primitives against published vectors, then the values built from them:
 * seals, source secrets, digests and the key backup. The vectors matter because a round trip alone
 * would not notice an error made alike when sealing and when opening. The later tests use fresh
 * random keys, so they assert lengths, equality and error kinds instead of fixed bytes. The tests
 * share no state, but some depend on the machine: the AES-GCM ones read NIST response files from a
 * system directory, and the backup one runs a python3 script.
 */
#include "data/sync/space_crypto.h"

#include "core/util/format_error.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QStringList>

namespace cdl {
namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a mistyped vector gives
// different bytes and not an error.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// The end is exclusive: 0xf0 to 0xfa gives the ten bytes f0 to f9. The bounds are int so that
// 0x100 can be written to include the byte ff.
QByteArray byteRange(int from, int to) {
  QByteArray out;
  for (int i = from; i < to; ++i) out.append(char(i));
  return out;
}

// Published vectors of HKDF-SHA256 (RFC 5869, appendix A, cases 1 to 3).
TEST(SpaceCryptoVectors, HkdfSha256MatchesRfc5869) {
  struct Case {
    QByteArray ikm, salt, info;
    int length;
    const char* okm;
  };
  // Lengths count bytes, so 42 stands for 84 hex digits. The 82-byte case needs three 32-byte
  // blocks of the expand step, and the last case covers an empty salt together with an empty info.
  const Case cases[] = {
      {QByteArray(22, '\x0b'), byteRange(0x00, 0x0d), byteRange(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {byteRange(0x00, 0x50), byteRange(0x60, 0xb0), byteRange(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {QByteArray(22, '\x0b'),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SpaceCrypto::hkdfSha256(c.ikm, c.salt, c.info, c.length).toHex(), QByteArray(c.okm));
  // The derivation of the space is the 32-byte form with the label as info.
  EXPECT_EQ(SpaceCrypto::_derive(cases[0].ikm, QStringLiteral("label"), cases[0].salt),
            SpaceCrypto::hkdfSha256(cases[0].ikm, cases[0].salt, "label", 32));
}

// Published vectors of HMAC-SHA256 (RFC 4231, cases 1 to 7; case 5 compares 128 bits).
TEST(SpaceCryptoVectors, HmacSha256MatchesRfc4231) {
  // Longer than SHA-256's 64-byte block, which makes HMAC hash the key before using it.
  const QByteArray largeKey(131, '\xaa');
  const QList<std::tuple<QByteArray, QByteArray, const char*>> cases = {
      {QByteArray(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {byteRange(1, 26), QByteArray(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {QByteArray(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {largeKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {largeKey,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& [key, data, mac] : cases) {
    // Only as many digits are compared as the vector lists: 32 for the truncated case, all 64 for
    // the others.
    const QByteArray expected(mac);
    EXPECT_EQ(SpaceCrypto::hmacSha256(key, data).toHex().left(expected.size()), expected)
        << data.toStdString();
  }
  EXPECT_EQ(SpaceCrypto::sha256("abc").toHex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4648 section 10, in the URL alphabet and without padding.
TEST(SpaceCryptoVectors, Base64UrlMatchesRfc4648WithoutPadding) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60, so this one case covers both
  // characters in which the URL alphabet differs from the standard one.
  const QList<std::pair<QByteArray, QString>> cases = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {hex("fbff"), "-_8"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(SpaceCrypto::encode(bytes), text);
    EXPECT_EQ(SpaceCrypto::decode(text), bytes) << text.toStdString();
  }
  // Padding is accepted when reading; anything else base64url cannot be is refused.
  EXPECT_EQ(SpaceCrypto::decode(QStringLiteral("Zg==")), QByteArray("f"));
  EXPECT_EQ(SpaceCrypto::decode(QStringLiteral("Zm8=")), QByteArray("fo"));
  // These cover a lone character, which holds too few bits for a byte ("Z", and the fifth of
  // "Zm9vY"), the wrong amount of padding, "+" and "/" of the standard alphabet, padding in the
  // middle, and a space.
  for (const char* bad : {"Z", "Zg=", "Zg===", "Zm9v+w", "Zm9v/w", "Zm=8", "Zm 9v", "Zm9vY"})
    EXPECT_THROW(SpaceCrypto::decode(QString::fromLatin1(bad)), FormatError) << bad;
}

// One entry of a NIST CAVP response file.
struct GcmVector {
  // Values stay as the file's hex text and are decoded on each read by the operator below. A name
  // the entry lacks reads as empty bytes, the same as a field given without a value.
  QHash<QByteArray, QByteArray> fields;
  // Set by a bare FAIL line; the decryption test then expects a refusal and compares no plaintext.
  bool fail = false;
  QByteArray operator[](const char* name) const { return QByteArray::fromHex(fields.value(name)); }
};

// A "Count = " line opens a new entry and the lines after it fill the last one, so the order of
// lines in the file matters.
QList<GcmVector> readCavpFile(const QString& name) {
  const QString path =
      QStringLiteral("/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/GCM/") + name;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // A missing file fails the test instead of skipping it, and the empty list then fails the
    // callers' size check too.
    ADD_FAILURE() << "Missing " << path.toStdString()
                  << " (python3-cryptography-vectors, installed by scripts/bootstrap)";
    return {};
  }
  QList<GcmVector> vectors;
  for (const QByteArray& raw : file.readAll().split('\n')) {
    // Trimming also turns an empty field such as "PT = " into "PT =", which no longer contains " =
    // " and is therefore picked up by the last branch.
    const QByteArray line = raw.trimmed();
    if (line.startsWith("Count = ")) {
      vectors.append(GcmVector{});
    } else if (vectors.isEmpty() || line.isEmpty() || line.startsWith('#') ||
               line.startsWith('[')) {
      // Whatever precedes the first entry is dropped here, which also keeps `last()` below from
      // being called on an empty list. Bracketed lines can go because the tests take lengths from
      // the fields themselves.
      continue;
    } else if (line == "FAIL") {
      vectors.last().fail = true;
    } else if (const qsizetype eq = line.indexOf(" = "); eq > 0) {
      // The value starts after the three characters " = ": in "Key = ab" the match is at 3 and the
      // value at 6.
      vectors.last().fields.insert(line.left(eq), line.mid(eq + 3));
    } else if (line.endsWith(" =")) {
      vectors.last().fields.insert(line.left(line.size() - 2), {});
    }
  }
  return vectors;
}

TEST(SpaceCryptoVectors, AesGcmEncryptsTheCavpVectors) {
  const QList<GcmVector> vectors = readCavpFile(QStringLiteral("gcmEncryptExtIV256.rsp"));
  // Without the exact count, a parser that dropped entries would let the loop pass over fewer
  // vectors unnoticed.
  EXPECT_EQ(vectors.size(), 7875);
  int viaSeal = 0;
  for (const GcmVector& v : vectors) {
    const QByteArray tag = v["Tag"];
    // The tag length comes from the vector, so shortened tags are exercised as well as the full 16
    // bytes.
    const SpaceCrypto::GcmSealed sealed =
        SpaceCrypto::gcmEncrypt(v["Key"], v["IV"], v["PT"], v["AAD"], int(tag.size()));
    // ASSERT ends the test at the first mismatch, so one defect does not print thousands of
    // failures.
    ASSERT_EQ(sealed.ciphertext.toHex(), v["CT"].toHex()) << v.fields.value("Key").toStdString();
    ASSERT_EQ(sealed.tag.toHex(), tag.toHex()) << v.fields.value("Key").toStdString();
    // The space's own form: 12-byte nonce, whole tag, text associated data.
    if (v["IV"].size() == 12 && tag.size() == 16 && v["AAD"].isEmpty()) {
      // Only vectors without associated data fit, since `_seal` takes it as text while the file
      // holds arbitrary bytes. Passing the vector's nonce replaces the random one and makes the
      // result comparable.
      const Json value = SpaceCrypto::_seal(v["Key"], v["PT"], QString(), v["IV"]);
      EXPECT_EQ(SpaceCrypto::decode(fromStd(value["c"])), v["CT"] + tag);
      EXPECT_EQ(SpaceCrypto::_open(v["Key"], value, QString()), v["PT"]);
      ++viaSeal;
    }
  }
  // Shows that the branch above was taken at least once; otherwise its checks could vanish
  // silently.
  EXPECT_GT(viaSeal, 0);
}

TEST(SpaceCryptoVectors, AesGcmDecryptsTheCavpVectorsAndRefusesEveryFailEntry) {
  const QList<GcmVector> vectors = readCavpFile(QStringLiteral("gcmDecrypt256.rsp"));
  EXPECT_EQ(vectors.size(), 7875);
  int refused = 0;
  for (const GcmVector& v : vectors) {
    const std::string id = v.fields.value("Key").toStdString();
    if (v.fail) {
      EXPECT_THROW(SpaceCrypto::gcmDecrypt(v["Key"], v["IV"], v["CT"], v["AAD"], v["Tag"]),
                   SpaceCryptoError)
          << id;
      ++refused;
      continue;
    }
    ASSERT_EQ(SpaceCrypto::gcmDecrypt(v["Key"], v["IV"], v["CT"], v["AAD"], v["Tag"]).toHex(),
              v["PT"].toHex())
        << id;
  }
  // A floor on the refusals, so that the check cannot hold merely because few FAIL entries were
  // read.
  EXPECT_GT(refused, 1000);
}

TEST(SpaceCryptoSeal, SealsFreshEachTimeAndOpensOnlyWithItsAssociatedData) {
  const SpaceKey key = SpaceKey::generate();
  const QString aad = SpaceCrypto::_keyAad(QStringLiteral("space_1"), key.kid);
  const Json first = SpaceCrypto::_seal(key.k, "plain text", aad);
  const Json second = SpaceCrypto::_seal(key.k, "plain text", aad);
  // The plaintext, key and associated data are the same in both calls, so the difference can come
  // only from the fresh nonce.
  EXPECT_NE(first["n"], second["n"]);
  EXPECT_NE(first["c"], second["c"]);
  EXPECT_EQ(SpaceCrypto::decode(fromStd(first["n"])).size(), 12);
  // GCM keeps the plaintext's length: 10 bytes of text and 16 of tag.
  EXPECT_EQ(SpaceCrypto::decode(fromStd(first["c"])).size(), 10 + 16);
  EXPECT_EQ(SpaceCrypto::_open(key.k, first, aad), "plain text");
  EXPECT_EQ(SpaceCrypto::_open(key.k, second, aad), "plain text");

  // Another space id in the associated data, another key, a flipped bit: none opens.
  const QString other = SpaceCrypto::_keyAad(QStringLiteral("space_2"), key.kid);
  EXPECT_THROW(SpaceCrypto::_open(key.k, first, other), SpaceCryptoError);
  EXPECT_THROW(SpaceCrypto::_open(SpaceKey::generate().k, first, aad), SpaceCryptoError);
  QByteArray c = SpaceCrypto::decode(fromStd(first["c"]));
  // Flipping one bit after decoding leaves valid base64url of the same length, so the refusal has
  // to come from the tag and not from the format checks.
  c[0] = char(c[0] ^ 1);
  Json flipped = first;
  flipped["c"] = toStd(SpaceCrypto::encode(c));
  EXPECT_THROW(SpaceCrypto::_open(key.k, flipped, aad), SpaceCryptoError);

  // "c" of 15 bytes is not a sealed value; 16 bytes is the tag of an empty plaintext.
  const Json empty = SpaceCrypto::_seal(key.k, QByteArray(), aad);
  EXPECT_EQ(SpaceCrypto::decode(fromStd(empty["c"])).size(), 16);
  EXPECT_EQ(SpaceCrypto::_open(key.k, empty, aad), QByteArray());
  Json shortValue = empty;
  shortValue["c"] = toStd(SpaceCrypto::encode(QByteArray(15, 'x')));
  // In order: "c" of 15 bytes, an array instead of an object, no "c", a nonce that is not
  // base64url, and a nonce of 5 bytes. Each has to be reported as a format error, not as a failed
  // authentication.
  const QList<Json> malformed = {
      shortValue, Json::array(), Json{{"n", first["n"]}}, Json{{"n", "!!"}, {"c", first["c"]}},
      Json{{"n", toStd(SpaceCrypto::encode("short"))}, {"c", first["c"]}}};
  for (const Json& value : malformed) {
    // Caught by hand because the message is checked too; an exception of another type escapes and
    // fails the test.
    try {
      SpaceCrypto::_open(key.k, value, aad);
      ADD_FAILURE() << value.dump();
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), "invalid_sealed_value") << value.dump();
    }
  }
}

TEST(SpaceCryptoSeal, SourceSecretsAndDigestsAreBoundToTheirKeyAndContext) {
  const SpaceKey key = SpaceKey::generate();
  // Unpadded base64url needs 22 characters for 16 bytes (128 bits at six each, rounded up) and 43
  // for 32 bytes.
  EXPECT_EQ(key.kid.size(), 22);
  EXPECT_EQ(key.toJson()["k"].get<std::string>().size(), 43u);
  EXPECT_EQ(SpaceKey::fromJson(key.toJson()), key);
  Json padded = key.toJson();
  // One "=" brings the 43 characters to 44, a multiple of four, which is the padded form of the
  // same key.
  padded["k"] = padded["k"].get<std::string>() + "=";
  EXPECT_EQ(SpaceKey::fromJson(padded), key);
  // "Zm9v" is valid base64url but decodes to 3 bytes, so it reaches the length check, while "**"
  // already fails to decode.
  for (const Json& bad :
       {Json("x"), Json{{"kid", "a"}}, Json{{"kid", ""}, {"k", key.toJson()["k"]}},
        Json{{"kid", "a"}, {"k", "Zm9v"}}, Json{{"kid", "a"}, {"k", "**"}}})
    EXPECT_THROW(SpaceKey::fromJson(bad), FormatError) << bad.dump();

  // The non-ASCII letter shows that the text survives its conversion to bytes and back.
  const Json sealed = SpaceCrypto::sealSecret(key, QStringLiteral("pässword"), "space_1", "src_1");
  EXPECT_EQ(sealed["v"], 1);
  EXPECT_EQ(sealed["kid"], toStd(key.kid));
  EXPECT_EQ(SpaceCrypto::openSecret(key, sealed, "space_1", "src_1"), QStringLiteral("pässword"));
  EXPECT_THROW(SpaceCrypto::openSecret(key, sealed, "space_1", "src_2"), SpaceCryptoError);
  // A key of another id gives nothing rather than failing.
  EXPECT_EQ(SpaceCrypto::openSecret(SpaceKey::generate(), sealed, "space_1", "src_1"),
            std::nullopt);

  const QString digest = SpaceCrypto::digest(key, QStringLiteral("smb://nas/films"));
  EXPECT_EQ(digest.size(), 43);
  EXPECT_EQ(digest, SpaceCrypto::digest(key, QStringLiteral("smb://nas/films")));
  // The same text gives unrelated digests under different space keys, so digests can be compared
  // only within one space key.
  EXPECT_NE(digest, SpaceCrypto::digest(SpaceKey::generate(), QStringLiteral("smb://nas/films")));
  EXPECT_EQ(SpaceCrypto::recoveryProof(QStringLiteral("secret")).size(), 43);

  // The six labels are distinct and have their fixed widths.
  const QList<std::pair<const char*, int>> labels = {
      {SpaceCrypto::kDigestLabel, 13},       {SpaceCrypto::kSourceSecretLabel, 20},
      {SpaceCrypto::kRecoveryWrapLabel, 20}, {SpaceCrypto::kRecoveryNonceLabel, 21},
      {SpaceCrypto::kSpaceKeyLabel, 16},     {SpaceCrypto::kRecoveryAuthLabel, 20}};
  // A set drops repeats, so its final size shows that no two of these labels are equal. That
  // separation matters most for the recovery secret: if the wrap and auth labels were the same,
  // the proof would be the wrap key itself.
  QSet<QByteArray> seen;
  for (const auto& [label, width] : labels) {
    EXPECT_EQ(int(qstrlen(label)), width) << label;
    seen.insert(label);
  }
  EXPECT_EQ(seen.size(), 6);
}

// The backup is checked by an independent implementation: Debian's python3-cryptography opens
// it with the same derivations and labels.
TEST(SpaceCryptoSeal, ABackupIsStableAndOpensWithAnIndependentLibrary) {
  const SpaceKey key = SpaceKey::generate();
  const QString secret = SpaceCrypto::encode(SpaceCrypto::randomBytes(32));
  const Json backup = SpaceCrypto::backup(key, secret, QStringLiteral("space_7"));
  // Equal bytes are possible only because the backup's nonce is derived from the secret and the
  // key id; a random one would differ on each call.
  EXPECT_EQ(dumpJson(backup),
            dumpJson(SpaceCrypto::backup(key, secret, QStringLiteral("space_7"))));
  EXPECT_EQ(backup["v"], 1);
  EXPECT_EQ(backup["kid"], toStd(key.kid));
  EXPECT_EQ(SpaceCrypto::openBackup(backup, secret, QStringLiteral("space_7")), key);
  EXPECT_THROW(SpaceCrypto::openBackup(backup, secret + "x", QStringLiteral("space_7")),
               SpaceCryptoError);
  EXPECT_THROW(SpaceCrypto::openBackup(backup, secret, QStringLiteral("space_8")),
               SpaceCryptoError);

  // Repeats the derivations with no salt and the secret's text as it stands, not decoded. The
  // nonce is the first 12 bytes derived from the nonce label, "|" and the key id, so another key
  // under the same secret gets another nonce. `unb64` restores the padding that Python requires,
  // and a tag that does not match raises an exception.
  const char* script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
a = json.loads(sys.stdin.read())
def unb64(t): return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
def b64(b): return base64.urlsafe_b64encode(b).decode().rstrip("=")
def derive(secret, info): return HKDF(hashes.SHA256(), 32, None, info.encode()).derive(secret.encode())
b, s = a["backup"], a["secret"]
nonce = derive(s, a["nonce_label"] + "|" + b["kid"])[:12]
assert unb64(b["n"]) == nonce, "nonce"
aad = (a["space_label"] + "|" + a["space"] + "|" + b["kid"]).encode()
k = AESGCM(derive(s, a["wrap_label"])).decrypt(nonce, unb64(b["c"]), aad)
print(json.dumps({"k": b64(k), "proof": b64(derive(s, a["auth_label"]))}))
)PY";
  // The labels are passed in from the constants, so this checks how they are combined and not how
  // they are spelled.
  const Json input = {{"backup", backup},
                      {"secret", toStd(secret)},
                      {"space", "space_7"},
                      {"wrap_label", SpaceCrypto::kRecoveryWrapLabel},
                      {"nonce_label", SpaceCrypto::kRecoveryNonceLabel},
                      {"space_label", SpaceCrypto::kSpaceKeyLabel},
                      {"auth_label", SpaceCrypto::kRecoveryAuthLabel}};
  QByteArray out;
  // A failed assertion or decryption in the script ends Python with a nonzero status; its output
  // is then shown.
  ASSERT_EQ(test::runProgram(QStringLiteral("python3"), {QStringLiteral("-c"), script}, &out,
                             QByteArray::fromStdString(input.dump())),
            0)
      << out.toStdString();
  const Json opened = parseJson(out.trimmed());
  EXPECT_EQ(opened["k"], key.toJson()["k"]);
  // The proof is computed on both sides from the secret alone, without the space id or the key id.
  EXPECT_EQ(opened["proof"], toStd(SpaceCrypto::recoveryProof(secret)));
}

}  // namespace
}  // namespace cdl
