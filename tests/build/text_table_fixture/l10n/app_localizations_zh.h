// A catalogue whose Traditional class leaves one text of the Simplified one in Simplified script:
// the check must name that text, and only that one.
class AppLocalizationsZh : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("zh"); }
  QString copy() const override { return QStringLiteral("复制"); }
  QString paste() const override { return QStringLiteral("粘贴"); }
};

class AppLocalizationsZhHans : public AppLocalizationsZh {
 public:
  QString localeName() const override { return QStringLiteral("zh_Hans"); }
};

class AppLocalizationsZhHant : public AppLocalizationsZh {
 public:
  QString localeName() const override { return QStringLiteral("zh_Hant"); }
  QString copy() const override { return QStringLiteral("複製"); }
};
