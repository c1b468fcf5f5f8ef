/*
 * Provides the wording of platform sign-in and registration in English, Simplified Chinese and
 * Traditional Chinese. Labels, step descriptions and error messages are rows of one constant
 * table, read by the locale overload. The widget overload first gets the locale name from its
 * context and then calls the locale overload. Texts around an email address or a countdown are
 * stored as a prefix and a suffix, and the caller puts the value between them.
 */
#include "l10n/platform_account_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// The rows rely on this member order. If the last text of a row is left out, hant becomes a null
// pointer and the code still compiles.
struct PlatformAccountRow {
  PlatformAccountText id;
  // The figures in the texts are plain wording and enforce nothing. The minimum of 12 characters
  // appears in both NewPassword and ShortPassword, and the 30 minutes in CodeStepSuffix, so a
  // changed limit must be edited in each of them.
  const char* en;
  // Prefix and suffix must come from the same language. With 30 seconds left, English gives
  // "Resend in 30s", while the Chinese prefix opens a full-width bracket that only the Chinese
  // suffix closes. The 6 digits are likewise named in the English CodeStepPrefix but in the
  // Chinese CodeStepSuffix.
  const char* hans;
  const char* hant;
};

using PAT = PlatformAccountText;

// clang-format off
const PlatformAccountRow kPlatformAccountRows[] = {
    {PAT::SignInTitle, "Sign in", "登录", "登入"},
    {PAT::AccountEmail, "Account email", "账号邮箱", "帳號電子郵件"},
    {PAT::Password, "Password", "密码", "密碼"},
    {PAT::RegisterAccount, "Register platform account", "注册平台账号", "註冊平台帳號"},
    {PAT::SignIn, "Sign in", "登录", "登入"},
    {PAT::InvalidEmail, "Enter a valid email address.", "请输入有效的邮箱地址。",
     "請輸入有效的電子郵件地址。"},
    {PAT::SignInFailed, "Sign-in failed. Check the account and password, or authorize again.",
     "登录失败。请检查账号和密码，或重新授权。", "登入失敗。請檢查帳號和密碼，或重新授權。"},
    {PAT::ServiceUnreachable,
     "The service cannot be reached. Check that this device is online, then try again.",
     "无法连接到服务。请确认此设备已联网，然后重试。", "無法連線到服務。請確認此裝置已連上網路，然後再試一次。"},
    {PAT::RequestFailed, "The request could not be completed. Try again.",
     "请求未能完成，请重试。", "請求未能完成，請再試一次。"},
    {PAT::EmailStepDescription,
     "Enter your email. We'll send a 6-digit verification code to finish registering here.",
     "请输入邮箱，我们会发送 6 位验证码，以便在此完成注册。",
     "請輸入電子郵件，我們會寄送 6 位數驗證碼，以便在此完成註冊。"},
    {PAT::CodeStepPrefix, "Enter the 6-digit code sent to ", "请输入发送到 ", "請輸入寄送至 "},
    {PAT::CodeStepSuffix, " and set a password. The code expires in 30 minutes.",
     " 的 6 位验证码并设置密码。验证码 30 分钟内有效。",
     " 的 6 位數驗證碼並設定密碼。驗證碼 30 分鐘內有效。"},
    {PAT::SendCode, "Send verification code", "发送验证码", "寄送驗證碼"},
    {PAT::VerificationCode, "Verification code", "验证码", "驗證碼"},
    {PAT::NewPassword, "Password (at least 12 characters)", "密码（至少 12 个字符）",
     "密碼（至少 12 個字元）"},
    {PAT::ConfirmPassword, "Confirm password", "确认密码", "確認密碼"},
    {PAT::ChangeEmail, "Change email", "更换邮箱", "變更電子郵件"},
    {PAT::ResendCode, "Resend code", "重新发送验证码", "重新寄送驗證碼"},
    {PAT::ResendInPrefix, "Resend in ", "重新发送（", "重新寄送（"},
    {PAT::ResendInSuffix, "s", " 秒）", " 秒）"},
    {PAT::CreateAccount, "Create account", "创建账号", "建立帳號"},
    {PAT::IncorrectCode, "The verification code is incorrect.", "验证码不正确。", "驗證碼不正確。"},
    {PAT::ExpiredCode, "This code has expired or had too many wrong attempts. Send a new code.",
     "此验证码已过期或错误次数过多，请重新发送。", "此驗證碼已過期或錯誤次數過多，請重新寄送。"},
    {PAT::ShortPassword, "Password must be at least 12 characters.", "密码至少需要 12 个字符。",
     "密碼至少需要 12 個字元。"},
    {PAT::PasswordsDiffer, "Passwords do not match.", "两次输入的密码不一致。",
     "兩次輸入的密碼不一致。"},
    {PAT::CodeSent,
     "If this email can be registered, a verification code has been sent. Check your inbox and "
     "spam folder.",
     "如果此邮箱可以注册，验证码已发送。请查看收件箱和垃圾邮件文件夹。",
     "如果此電子郵件可以註冊，驗證碼已寄出。請查看收件匣和垃圾郵件資料夾。"},
};
// clang-format on

}  // namespace

QString platformAccountText(PlatformAccountText id, const QString& localeName) {
  return textTableCell(kPlatformAccountRows, id, localeName);
}

// Fetch a prefix and its suffix with the same context, so that both halves are in one language.
QString platformAccountText(const QWidget* context, PlatformAccountText id) {
  return platformAccountText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
