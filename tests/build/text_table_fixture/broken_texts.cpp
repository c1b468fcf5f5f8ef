// A table with a row that lacks its Traditional Chinese cell: the table check must name it.
constexpr auto kBrokenTexts = makeTextTable<BrokenText>({
    {BrokenText::Whole, "Whole", "完整", "完整"},
    {BrokenText::Missing, "Missing", "缺少"},
});

struct BrokenRow {
  BrokenText id;
  const char* en;
  const char* hans;
  const char* hant;
};

const BrokenRow kBrokenRows[] = {
    {BrokenText::Affix, "", " 集", " 集"},
    {BrokenText::Empty, "Empty", "", "空"},
};
