#include "data/sources/common/sftp_s3_texts.h"

#include "data/sources/common/file_source_texts.h"

namespace cdl::sources {

QString sftpS3Text(SftpS3Text text) {
  switch (text) {
    case SftpS3Text::SftpSignInFailed:
      return localisedText("SFTP sign-in failed. Check the username and password.", "SFTP 登录失败，请检查用户名和密码。",
                           "SFTP 登入失敗，請檢查使用者名稱和密碼。");
    case SftpS3Text::SftpNotEnabled:
      return localisedText("SFTP is not enabled on the server.", "服务器未启用 SFTP。", "伺服器未啟用 SFTP。");
    case SftpS3Text::SftpNoPermission:
      return localisedText("No permission to access this path.", "没有权限访问该路径。", "沒有權限存取該路徑。");
    case SftpS3Text::SftpRequestFailed:
      return localisedText("SFTP request failed.", "SFTP 请求失败。", "SFTP 請求失敗。");
    case SftpS3Text::SftpConnectionFailed:
      return localisedText("SFTP connection failed.", "SFTP 连接失败。", "SFTP 連線失敗。");
    case SftpS3Text::SftpCannotPlay:
      return localisedText("Cannot play this SFTP file.", "无法播放该 SFTP 文件。", "無法播放該 SFTP 檔案。");
    case SftpS3Text::SftpHostKeyChanged:
      return localisedText(
          "The SFTP server presented a different host key than before. The connection was refused to protect your "
          "credentials.",
          "SFTP 服务器出示的主机密钥与之前不同。为保护您的凭据，已拒绝连接。",
          "SFTP 伺服器出示的主機金鑰與先前不同。為保護您的憑證，已拒絕連線。");
    case SftpS3Text::S3ListingIncomplete:
      return localisedText("The S3 listing was cut short by the server.", "S3 服务器返回的列表不完整。",
                           "S3 伺服器傳回的清單不完整。");
  }
  return {};
}

}  // namespace cdl::sources
