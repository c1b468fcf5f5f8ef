/*
 * Returns the wording for speech recognition settings, its model downloads and imports, and the
 * HTTP service form. Callers with a widget go through the second function, which finds the locale
 * name and hands over to the first; that one takes the string from a constant table through
 * textTableCell. Some situations have two texts, such as OnDeviceDescription and
 * OnDeviceDescriptionImport, and the choice between them is left to the caller. The table has no
 * numbered markers, so values such as download sizes have to be joined on outside.
 */
#include "l10n/speech_settings_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// The initialisers in the table are matched to these fields by position. All three strings are
// needed even where they do not differ, as for ProtocolCinderlux, because an omitted one would be
// a null pointer.
struct SpeechSettingsTextRow {
  // The id has to be stored in the row, because the table does not follow the enum's order.
  // Counting from zero, AddService is enumerator 21, but row 21 holds OnDeviceDescriptionImport,
  // since the two import texts come right after ImportModel in the table and near the end in the
  // enum. Using the enum value as an index would therefore show the wrong text from that point on.
  SpeechSettingsText id;
  // Spaces at the ends of a string count. DownloadingPrefix ends in a space and Of has one on both
  // sides, in all three languages, so that pieces can be joined directly: the prefix, "10 MB", Of
  // and "50 MB" give "Downloading 10 MB / 50 MB". Trimming them would run the words and numbers
  // together.
  const char* en;
  const char* hans;
  const char* hant;
};

using SST = SpeechSettingsText;

// clang-format off
const SpeechSettingsTextRow kSpeechSettingsTextRows[] = {
    {SST::Recognition, "Recognition", "识别方式", "辨識方式"},
    {SST::Online, "Online (free, default)", "在线（免费，默认）", "線上（免費，預設）"},
    {SST::OnlineDescription,
     "No setup needed. Audio is transcribed in the cloud and may be rate-limited at peak times.",
     "无需设置。音频在云端转写，高峰时段可能受到限速。",
     "無需設定。音訊在雲端轉寫，尖峰時段可能受到限速。"},
    {SST::OnDevice, "On-device model", "本机模型", "本機模型"},
    {SST::OnDeviceDescription,
     "Runs on this device; audio never leaves it. Download a model first.",
     "在本设备上运行，音频不会离开本设备。请先下载模型。",
     "在本裝置上執行，音訊不會離開本裝置。請先下載模型。"},
    {SST::CustomApi, "Custom API", "自定义 API", "自訂 API"},
    {SST::CustomApiDescription, "Connect an OpenAI-compatible API or your own ASR service.",
     "连接兼容 OpenAI 的 API 或你自己的语音识别服务。",
     "連線相容 OpenAI 的 API 或你自己的語音辨識服務。"},
    {SST::Models, "Speech recognition", "语音识别", "語音辨識"},
    {SST::ModelsDescription, "Download models manually. Downloads are verified before use.",
     "请手动下载模型。下载的文件在使用前会经过校验。",
     "請手動下載模型。下載的檔案在使用前會經過驗證。"},
    {SST::DownloadFailed, "Download failed or the file did not verify.",
     "下载失败或文件未通过校验。", "下載失敗或檔案未通過驗證。"},
    {SST::ImportFailed, "Not a known model file (size/checksum mismatch).",
     "不是已知的模型文件（大小或校验和不符）。", "不是已知的模型檔案（大小或校驗和不符）。"},
    {SST::DownloadingPrefix, "Downloading ", "正在下载 ", "正在下載 "},
    {SST::Of, " / ", " / ", " / "},
    {SST::InstalledInUse, "Installed · in use", "已安装 · 使用中", "已安裝 · 使用中"},
    {SST::Installed, "Installed", "已安装", "已安裝"},
    {SST::NotInstalled, "Not installed", "未安装", "未安裝"},
    {SST::Cancel, "Cancel", "取消", "取消"},
    {SST::Remove, "Remove", "移除", "移除"},
    {SST::Use, "Use", "使用", "使用"},
    {SST::Download, "Download", "下载", "下載"},
    {SST::ImportModel, "Import model file…", "导入模型文件…", "匯入模型檔案…"},
    {SST::OnDeviceDescriptionImport,
     "Runs on this device; audio never leaves it. Import a model file first.",
     "在本设备上运行，音频不会离开本设备。请先导入模型文件。",
     "在本裝置上執行，音訊不會離開本裝置。請先匯入模型檔案。"},
    {SST::ModelsDescriptionImport,
     "This version downloads no models. Get one of the whisper.cpp model files listed (ggml "
     "format) and import it; its size and checksum are verified before use.",
     "此版本不下载模型。请取得下列 whisper.cpp 模型文件之一（ggml 格式）并导入；使用前会校验其大小和校验和。",
     "此版本不下載模型。請取得下列 whisper.cpp 模型檔案之一（ggml 格式）並匯入；使用前會驗證其大小和校驗和。"},
    {SST::EngineNoCpuCode,
     "Not available on this device: its processor lacks instructions the speech engine needs.",
     "此设备无法使用：其处理器缺少语音引擎所需的指令。",
     "此裝置無法使用：其處理器缺少語音引擎所需的指令。"},
    {SST::EngineCpuCodeUnloadable,
     "Not available: the speech engine's code for this processor could not be loaded. "
     "Reinstalling the app may help.",
     "无法使用：无法加载语音引擎针对此处理器的代码。重新安装本应用可能会有帮助。",
     "無法使用：無法載入語音引擎針對此處理器的程式碼。重新安裝本應用程式可能會有幫助。"},
    {SST::EngineLibraryPathUnknown,
     "Not available: the speech engine could not find its own files. Reinstalling the app may "
     "help.",
     "无法使用：语音引擎找不到它自己的文件。重新安装本应用可能会有帮助。",
     "無法使用：語音引擎找不到它自己的檔案。重新安裝本應用程式可能會有幫助。"},
    {SST::EngineMissing,
     "Not available: the speech engine is missing from this installation.",
     "无法使用：此安装中缺少语音引擎。",
     "無法使用：此安裝中缺少語音引擎。"},
    {SST::AddService, "Add HTTP service", "添加 HTTP 服务", "新增 HTTP 服務"},
    {SST::EditService, "Edit service", "编辑服务", "編輯服務"},
    {SST::ServiceDescription,
     "Uploads audio with your permission; excludes video links and NAS credentials.",
     "经你许可后上传音频；不包含视频链接和 NAS 凭据。",
     "經你許可後上傳音訊；不包含影片連結和 NAS 憑證。"},
    {SST::Protocol, "API protocol", "API 协议", "API 協定"},
    {SST::ProtocolOpenAi, "OpenAI-compatible", "兼容 OpenAI", "相容 OpenAI"},
    {SST::ProtocolCinderlux, "Cinderlux ASR", "Cinderlux ASR", "Cinderlux ASR"},
    {SST::Name, "Name", "名称", "名稱"},
    {SST::ServiceUrl, "Service URL", "服务地址", "服務網址"},
    {SST::AccessToken, "Access token", "访问令牌", "存取權杖"},
    {SST::Model, "Model", "模型", "模型"},
    {SST::Language, "Language (auto / zh / en …)", "语言（auto / zh / en …）",
     "語言（auto / zh / en …）"},
    {SST::AllowHttp, "Allow plain HTTP (LAN only)", "允许明文 HTTP（仅限局域网）",
     "允許明文 HTTP（僅限區域網路）"},
    {SST::AllowHttpDescription,
     "Audio would travel unencrypted. HTTPS certificate checks are never disabled.",
     "音频将以未加密方式传输。HTTPS 证书校验始终不会关闭。",
     "音訊將以未加密方式傳輸。HTTPS 憑證驗證始終不會關閉。"},
    {SST::Saved, "Saved", "已保存", "已儲存"},
    {SST::Save, "Save", "保存", "儲存"},
    {SST::UrlError, "Enter an https:// URL without credentials (http:// only when allowed below).",
     "请输入不含凭据的 https:// 地址（仅在下方允许时可用 http://）。",
     "請輸入不含憑證的 https:// 網址（僅在下方允許時可用 http://）。"},
    {SST::ModelLanguageError, "Check the model and language.", "请检查模型和语言。",
     "請檢查模型和語言。"},
    {SST::ImportDialogTitle, "Import model file", "导入模型文件", "匯入模型檔案"},
};
// clang-format on

}  // namespace

// Works from the locale name alone and needs no widget. The id must have a row in the table, so
// add the enumerator and its three strings together.
QString speechSettingsText(SpeechSettingsText id, const QString& localeName) {
  return textTableCell(kSpeechSettingsTextRows, id, localeName);
}

// Differs from the overload above in argument order as well as type: context comes first here.
// Both end in the same table lookup, so a text is the same whichever way it is requested for a
// given locale name.
QString speechSettingsText(const QWidget* context, SpeechSettingsText id) {
  return speechSettingsText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
