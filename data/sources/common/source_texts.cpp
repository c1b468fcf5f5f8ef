#include "data/sources/common/source_texts.h"

namespace cdl {

namespace {

struct Entry {
  const char* en;
  const char* zhHans;  // nullptr: not translated yet, English is used
  const char* zhHant;
};

Entry entry(SourceText id) {
  switch (id) {
    case SourceText::LocalFolderLabel: return {"Local folder", "本地文件夹", "本機資料夾"};
    case SourceText::JianguoyunLabel: return {"Jianguoyun", "坚果云", "堅果雲"};
    case SourceText::Cloud123Label: return {"123 Cloud Drive", "123 云盘", "123 雲端硬碟"};
    case SourceText::JianguoyunHelp:
      return {"Use your account and a third-party app password. The default WebDAV folder can be "
              "changed.",
              "使用账号和第三方应用密码，可调整默认 WebDAV 目录。",
              "使用帳號和第三方應用程式密碼，可調整預設 WebDAV 目錄。"};
    case SourceText::Cloud123Help:
      return {"Enable WebDAV in your 123 account first. Enter the exact URL and credentials supplied "
              "by the official console; availability depends on your plan.",
              "先确认 123 账号具备 WebDAV 权益，填写官方后台提供的地址和凭据；可用性取决于套餐。",
              "先確認 123 帳號具備 WebDAV 權益，填寫官方後台提供的位址和憑證；可用性取決於方案。"};
    case SourceText::UnknownFields:
      return {"The configuration contains unknown fields; the original must be kept.", nullptr, nullptr};
    case SourceText::MalformedRecord:
      return {"The configuration record is malformed; the original must be kept.", nullptr, nullptr};
    case SourceText::InvalidAddress:
      return {"Enter a valid server address; put credentials in their own fields.", nullptr, nullptr};
    case SourceText::RemoteKindUnsupported:
      return {"Remote access currently supports Jellyfin, Emby, Plex and SMB.", nullptr, nullptr};
    case SourceText::RemoteProtocolMismatch:
      return {"The remote service protocol does not match; SMB currently supports remote-only mode.",
              nullptr, nullptr};
    case SourceText::IncompatibleVersion:
      return {"Incompatible configuration version; it cannot be overwritten.", nullptr, nullptr};
    case SourceText::EnterAddress: return {"Please enter an address.", nullptr, nullptr};
    case SourceText::TimeoutConcurrencyRange:
      return {"Request timeout must be 1–120 seconds and concurrency 1–8.", nullptr, nullptr};
    case SourceText::ScopeCount:
      return {"Set at least one access scope; at most 100 scopes and 100 exclusions.", nullptr, nullptr};
    case SourceText::ScopeRelative:
      return {"Scopes and exclusions must be relative paths inside the root; .. and absolute paths are "
              "not allowed.",
              nullptr, nullptr};
    case SourceText::BrowseModeUnsupported:
      return {"This plugin does not support that browsing mode.", nullptr, nullptr};
    case SourceText::SearchIndexingUnsupported:
      return {"This plugin does not provide search or background indexing yet.", nullptr, nullptr};
    case SourceText::LibraryFolderPolicies:
      return {"Library sources do not support folder policies yet.", nullptr, nullptr};
    case SourceText::ChooseLocalFolder: return {"Please choose a local folder.", nullptr, nullptr};
    case SourceText::RelativeSegments:
      return {"The address cannot contain relative path segments.", nullptr, nullptr};
    case SourceText::SmbPort:
      return {"SMB uses the standard port 445: smb://host/share/optional-folder.", nullptr, nullptr};
    case SourceText::EnterUserIdPrefix: return {"Please enter the ", nullptr, nullptr};
    case SourceText::EnterUserIdSuffix: return {" user ID.", nullptr, nullptr};
    case SourceText::EnterSftpUsername: return {"Please enter the SFTP username.", nullptr, nullptr};
  }
  return {"", nullptr, nullptr};
}

}  // namespace

QString sourceText(SourceText id, const QString& language) {
  const Entry e = entry(id);
  if (language == QLatin1String("zh-Hans") && e.zhHans) return QString::fromUtf8(e.zhHans);
  if (language == QLatin1String("zh-Hant") && e.zhHant) return QString::fromUtf8(e.zhHant);
  return QString::fromUtf8(e.en);
}

}  // namespace cdl
