#include "data/sources/s3/s3_signer.h"

#include <gtest/gtest.h>

#include <QProcess>

#include "core/util/json.h"
#include "tests/support/qt_printers.h"

namespace cdl::sources {
namespace {

const QDateTime kExampleTime = QDateTime(QDate(2013, 5, 24), QTime(0, 0), Qt::UTC);

S3Signer exampleSigner() {
  return S3Signer(QStringLiteral("AKIAIOSFODNN7EXAMPLE"),
                  QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
                  QStringLiteral("us-east-1"));
}

QByteArray header(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

QByteArray signatureOf(const QByteArray& authorization) {
  return authorization.mid(authorization.indexOf("Signature=") + 10);
}

// The published examples of the S3 Signature Version 4 documentation.
TEST(S3SignerTest, MatchesTheAwsExamples) {
  const S3Signer signer = exampleSigner();
  const QUrl endpoint(QStringLiteral("https://examplebucket.s3.amazonaws.com"));

  const auto lifecycle = signer.sign(endpoint, "/", {{"lifecycle", ""}}, kExampleTime);
  EXPECT_EQ(header(lifecycle, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(header(lifecycle, "x-amz-content-sha256"), S3Signer::kEmptyPayloadHash);
  EXPECT_EQ(header(lifecycle, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  const auto listing =
      signer.sign(endpoint, "/", {{"max-keys", "2"}, {"prefix", "J"}}, kExampleTime);
  EXPECT_EQ(signatureOf(header(listing, "Authorization")),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");

  EXPECT_EQ(signer.presign(endpoint, "/test.txt", kExampleTime, 86400),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3SignerTest, EncodesBytesAndHostsAsSigned) {
  EXPECT_EQ(S3Signer::encode("Films/a b+c~d_e.mkv", true), "Films/a%20b%2Bc~d_e.mkv");
  EXPECT_EQ(S3Signer::encode("a/b"), "a%2Fb");
  EXPECT_EQ(S3Signer::encode(QStringLiteral("电影/é")), "%E7%94%B5%E5%BD%B1%2F%C3%A9");
  EXPECT_EQ(
      S3Signer::canonicalQuery({{"prefix", "Films/2020/"}, {"list-type", "2"}, {"delimiter", "/"}}),
      "delimiter=%2F&list-type=2&prefix=Films%2F2020%2F");
  EXPECT_EQ(S3Signer::hostHeader(QUrl("https://s3.local:443/b")), "s3.local");
  EXPECT_EQ(S3Signer::hostHeader(QUrl("http://s3.local:80")), "s3.local");
  EXPECT_EQ(S3Signer::hostHeader(QUrl("http://s3.local:9000")), "s3.local:9000");
  EXPECT_EQ(S3Signer::hostHeader(QUrl("https://s3.local:80")), "s3.local:80");
  EXPECT_EQ(S3Signer::hostHeader(QUrl("http://[fd00::1]:9000")), "[fd00::1]:9000");
}

// python3-botocore as the oracle for the cases the published examples do not cover.
TEST(S3SignerTest, AgreesWithBotocore) {
  const char* script = R"PY(
import datetime, json, sys
from unittest import mock
from urllib.parse import quote
import botocore.auth
from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
out = []
for c in json.load(sys.stdin):
    url = c["endpoint"] + quote(c["path"], safe="/~")
    if c["query"]:
        url += "?" + "&".join(quote(k, safe="-_.~") + "=" + quote(v, safe="-_.~") for k, v in sorted(c["query"].items()))
    request = AWSRequest(method="GET", url=url)
    request.context["payload_signing_enabled"] = True
    now = datetime.datetime(2024, 2, 29, 23, 59, 58)
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = now
        if hasattr(botocore.auth, "get_current_datetime"):
            botocore.auth.get_current_datetime = lambda: now
        credentials = Credentials(c["access"], c["secret"])
        if c["presign"]:
            S3SigV4QueryAuth(credentials, "s3", c["region"], expires=43200).add_auth(request)
            out.append(request.url.split("X-Amz-Signature=")[1])
        else:
            S3SigV4Auth(credentials, "s3", c["region"]).add_auth(request)
            out.append(request.headers["Authorization"])
print(json.dumps(out))
)PY";
  struct Case {
    QString endpoint;
    QString path;
    QMap<QString, QString> query;
    bool presign;
  };
  const QList<Case> cases = {
      {"http://127.0.0.1:4569", "/media/Films/Der Große Film (2020)/film.mkv", {}, false},
      {"http://127.0.0.1:4569", QStringLiteral("/media/电影/片 1.mkv"), {}, true},
      {"https://s3.example.com:443",
       "/media",
       {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", "Films/2020/"}},
       false},
      {"https://s3.example.com:8443",
       "/media",
       {{"list-type", "2"},
        {"prefix", "a/"},
        {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}},
       false},
      {"http://minio.local:9000", "/media/a+b/c~d.mp4", {}, true},
      {"http://minio.local", "/", {}, false},
  };
  Json input = Json::array();
  for (const Case& c : cases) {
    Json query = Json::object();
    for (auto it = c.query.cbegin(); it != c.query.cend(); ++it)
      query[it.key().toStdString()] = it.value().toStdString();
    input.push_back({{"endpoint", c.endpoint.toStdString()},
                     {"path", c.path.toStdString()},
                     {"query", query},
                     {"presign", c.presign},
                     {"access", "AKIDEXAMPLE"},
                     {"secret", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                     {"region", "eu-central-1"}});
  }
  QProcess python;
  // Debian's python3 with its python3-botocore package, whatever else is on the PATH.
  python.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral("-c"), QString::fromUtf8(script)});
  ASSERT_TRUE(python.waitForStarted(10000));
  python.write(QByteArray::fromStdString(input.dump()));
  python.closeWriteChannel();
  ASSERT_TRUE(python.waitForFinished(60000));
  const QByteArray errors = python.readAllStandardError();
  if (errors.contains("No module named 'botocore'"))
    GTEST_SKIP() << "python3-botocore is not installed";
  ASSERT_EQ(python.exitCode(), 0) << errors.toStdString();
  const Json expected = parseJson(python.readAllStandardOutput());
  ASSERT_EQ(expected.size(), size_t(cases.size()));

  const S3Signer signer(QStringLiteral("AKIDEXAMPLE"),
                        QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                        QStringLiteral("eu-central-1"));
  const QDateTime time(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);
  for (int i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const QByteArray oracle = QByteArray::fromStdString(expected[size_t(i)].get<std::string>());
    if (c.presign) {
      const QByteArray address = signer.presign(QUrl(c.endpoint), c.path, time);
      EXPECT_EQ(address.mid(address.indexOf("X-Amz-Signature=") + 16), oracle)
          << c.path.toStdString();
      // The address survives QUrl unchanged, so what is sent is what was signed.
      EXPECT_EQ(QUrl::fromEncoded(address).toEncoded(), address);
    } else {
      EXPECT_EQ(header(signer.sign(QUrl(c.endpoint), c.path, c.query, time), "Authorization"),
                oracle)
          << c.path.toStdString();
    }
  }
}

}  // namespace
}  // namespace cdl::sources
