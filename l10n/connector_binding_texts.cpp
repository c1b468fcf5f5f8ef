/*
 * Supplies the wording for pairing a Connector with a Space: the code entry prompts, the two
 * confirmation questions and the failure messages. Both overloads end in the same table lookup,
 * the widget one after reading the locale name of its window. Some rows carry numbered markers,
 * which leave here unfilled and are the caller's to replace.
 */
#include "l10n/connector_binding_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// A row type of its own keeps this table's lookup separate: the template holds one static index
// per row type and table length, built from the first array it is given. A second table of the
// same type and length would be answered with this table's rows.
struct ConnectorBindingRow {
  ConnectorBindingText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using CBT = ConnectorBindingText;

// No camera here: the intro and the key message ask for the Connector's link, which carries
// its key, rather than a scan.
// clang-format off
const ConnectorBindingRow kConnectorBindingRows[] = {
    {CBT::Title, "Bind a Connector", "绑定 Connector", "綁定 Connector"},
    {CBT::Intro,
     "Generate a pairing code on the Connector page, then paste its pairing link or enter the "
     "code here.",
     "请在 Connector 页面生成配对码，然后在此粘贴其配对链接或输入配对码。",
     "請在 Connector 頁面產生配對碼，然後在此貼上其配對連結或輸入配對碼。"},
    {CBT::PairingCode, "Pairing code", "配对码", "配對碼"},
    {CBT::NotAdmin, "Scan the Connector code on a space administrator device.",
     "请在空间管理员设备上扫描 Connector 配对码。", "請在空間管理員裝置上掃描 Connector 配對碼。"},
    {CBT::Review, "Review and bind", "查看并绑定", "檢視並綁定"},
    {CBT::KeyNeedsLink,
     "Paste the pairing link shown on the Connector. A typed pairing code cannot share the "
     "encryption key.",
     "请粘贴 Connector 上显示的配对链接。手动输入的配对码无法共享加密密钥。",
     "請貼上 Connector 上顯示的配對連結。手動輸入的配對碼無法共享加密金鑰。"},
    {CBT::NoSpaceKey,
     "This device does not have the Space key yet, so it cannot authorize password sync. "
     "Recover the Space on this device first.",
     "此设备还没有空间密钥，无法授权密码同步。请先在此设备上恢复空间。",
     "此裝置還沒有空間金鑰，無法授權密碼同步。請先在此裝置上復原空間。"},
    {CBT::AuthorizeTitle, "Authorize password sync", "授权密码同步", "授權密碼同步"},
    {CBT::AuthorizeMessage,
     "Let “%1” sync media passwords?\n\nThe Space key is encrypted for this Connector only. It "
     "then encrypts the passwords of the services it publishes so devices in this Space can sign "
     "in, and it could also open other passwords saved in this Space.",
     "允许“%1”同步媒体密码吗？\n\n空间密钥只会为此 Connector 加密。它随后会加密其发布的服务的密码，"
     "让此空间中的设备可以登录；它也能打开此空间中保存的其他密码。",
     "允許「%1」同步媒體密碼嗎？\n\n空間金鑰只會為此 Connector 加密。它隨後會加密其發佈的服務的密碼，"
     "讓此空間中的裝置可以登入；它也能開啟此空間中儲存的其他密碼。"},
    {CBT::BindMessage,
     "Bind “%1” to this Space?\n\nSpace: %2\nPairing code: %3\n\nDevices in this Space will be "
     "able to access the media services published by this Connector.",
     "要将“%1”绑定到此空间吗？\n\n空间：%2\n配对码：%3\n\n此空间中的设备将可以访问此 Connector "
     "发布的媒体服务。",
     "要將「%1」綁定到此空間嗎？\n\n空間：%2\n配對碼：%3\n\n此空間中的裝置將可以存取此 Connector "
     "發佈的媒體服務。"},
    {CBT::Authorize, "Authorize", "授权", "授權"},
    {CBT::Cancel, "Cancel", "取消", "取消"},
    {CBT::InvalidCode,
     "Enter a valid 10-character Connector pairing code or paste its pairing link.",
     "请输入有效的 10 位 Connector 配对码，或粘贴其配对链接。",
     "請輸入有效的 10 碼 Connector 配對碼，或貼上其配對連結。"},
    {CBT::ExpiredCode,
     "This pairing code has expired or was already used. Create a new code on the Connector.",
     "此配对码已过期或已被使用。请在 Connector 上生成新的配对码。",
     "此配對碼已過期或已被使用。請在 Connector 上產生新的配對碼。"},
    {CBT::BindFailed,
     "Could not bind this Connector. Check your connection and make sure this device is a Space "
     "administrator.",
     "无法绑定此 Connector。请检查网络连接，并确认此设备是空间管理员。",
     "無法綁定此 Connector。請檢查網路連線，並確認此裝置是空間管理員。"},
};
// clang-format on

}  // namespace

// AuthorizeMessage has one marker and BindMessage three, numbered alike in each language, so the
// argument order does not depend on the locale. Passing name, space id and code to a single
// QString::arg call keeps a "%2" inside a Connector's name from being taken for a marker. The
// 10-character length in InvalidCode is plain wording in all three columns; nothing here checks a
// code.
QString connectorBindingText(ConnectorBindingText id, const QString& localeName) {
  return textTableCell(kConnectorBindingRows, id, localeName);
}

// The argument order is reversed compared with the other overload, which lets the compiler tell a
// widget lookup from a locale name lookup.
QString connectorBindingText(const QWidget* context, ConnectorBindingText id) {
  return connectorBindingText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
