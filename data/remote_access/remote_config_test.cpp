#include "data/remote_access/remote_config.h"

#include "core/util/format_error.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

QString remoteError(const char* json) {
  try {
    SourceRemote::fromJson(Json::parse(json));
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

TEST(SourceRemote, ParsesValidatesAndWritesItsForm) {
  const QString lan =
      "Automatic LAN access needs an HTTPS endpoint and a paired certificate SHA-256.";
  const QString pin(64, QLatin1Char('A'));
  EXPECT_EQ(remoteError(R"({"proxy":"p","mode":"remoteOnly","localAddress":"http://10.0.0.2"})"),
            "");
  EXPECT_EQ(remoteError(R"({"proxy":"p","mode":"automatic","localAddress":"http://10.0.0.2"})"),
            lan);
  EXPECT_EQ(
      remoteError(("{\"proxy\":\"p\",\"mode\":\"automatic\",\"localAddress\":\"https://10.0.0.2\","
                   "\"localTlsSha256\":\"" +
                   pin.toStdString() + "\"}")
                      .c_str()),
      "");
  EXPECT_EQ(
      remoteError(("{\"proxy\":\"p\",\"mode\":\"automatic\",\"localAddress\":\"https://10.0.0.2\","
                   "\"localTlsSha256\":\"" +
                   pin.chopped(1).toStdString() + "\"}")
                      .c_str()),
      lan);
  EXPECT_EQ(remoteError(R"({"proxy":"p","mode":"localOnly","localAddress":"https://10.0.0.2:0"})"),
            "Remote access needs a valid HTTP(S) or SMB service endpoint.");
  EXPECT_EQ(remoteError(R"({"proxy":"p","accountId":"space_1"})"), "Invalid source owner");
  EXPECT_EQ(remoteError(R"({"proxy":"p","accountId":"","connectorId":"c"})"),
            "Invalid source owner");
  EXPECT_EQ(remoteError(R"({"proxy":" "})"), "Choose the proxy to use for remote access.");
  EXPECT_EQ(remoteError(R"({"proxy":"p","relay":"x"})"), "Unknown remote access field.");

  SourceRemote remote = SourceRemote::fromJson(
      Json::parse(R"({"proxy":"p","managedLocal":false,"localAddress":""})"));
  EXPECT_EQ(dumpJson(remote.toJson()), R"({"proxy":"p","mode":"remoteOnly"})");
  EXPECT_EQ(
      dumpJson(
          SourceRemote::fromJson(Json::parse(dumpJson(remote.toJson()).toStdString())).toJson()),
      dumpJson(remote.toJson()));
}

TEST(RemoteAccessConfig, EndpointCheck) {
  EXPECT_NO_THROW(RemoteAccessConfig::endpoint("smb://nas/share"));
  EXPECT_NO_THROW(RemoteAccessConfig::endpoint("https://jf:8920"));
  for (const char* bad : {"http://h:0", "ftp://h", "https://u@h", "https://h/a?x=1", "https://h/#f",
                          "https://h/a/../b", "smb://h/a%5Cb"})
    EXPECT_THROW(RemoteAccessConfig::endpoint(bad), FormatError) << bad;
}

}  // namespace
}  // namespace cdl
