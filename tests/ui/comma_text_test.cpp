// The comma text of the recently used list, both ways.
#include "ui/comma_text.h"

#include <QString>
#include <QStringList>
#include <QtTest>

#include <string>
#include <vector>

namespace morvex::ui::testing {

namespace {

std::string Std(const QString& text) {
  return text.toStdString();
}

}  // namespace

class CommaTextTest : public QObject {
  Q_OBJECT

 private slots:
  void commaText_data();
  void commaText();
};

void CommaTextTest::commaText_data() {
  QTest::addColumn<QStringList>("items");
  QTest::addColumn<QString>("text");

  QTest::newRow("plain") << QStringList{"/a/b.ini", "c.sfv"} << "/a/b.ini,c.sfv";
  QTest::newRow("blank quoted") << QStringList{"/a b/c.ini"} << "\"/a b/c.ini\"";
  QTest::newRow("quote doubled") << QStringList{"say\"hi"} << "\"say\"\"hi\"";
  QTest::newRow("comma quoted") << QStringList{"a,b", "c"} << "\"a,b\",c";
  QTest::newRow("tab quoted") << QStringList{"a\tb"} << "\"a\tb\"";
  // A lone empty item needs the quotes: without them its text would be empty, which is how a list
  // of no items is written.
  QTest::newRow("one empty item") << QStringList{""} << "\"\"";
  // With a second item the comma already shows that the empty one is there, so it is written
  // without quotes.
  QTest::newRow("empty item first") << QStringList{"", "/a"} << ",/a";
  QTest::newRow("empty item inside") << QStringList{"/a", "", "/b"} << "/a,,/b";
  QTest::newRow("no items") << QStringList{} << "";
  QTest::newRow("Cyrillic unquoted") << QStringList{"/Каталог/Файл.ini"} << "/Каталог/Файл.ini";
}

void CommaTextTest::commaText() {
  QFETCH(QStringList, items);
  QFETCH(QString, text);
  std::vector<std::string> list;
  for (const QString& item : items) list.push_back(Std(item));
  // Each row is checked both ways, so its text must be in exactly the form the writer produces.
  QCOMPARE(QString::fromStdString(ToCommaText(list)), text);
  std::vector<std::string> back = FromCommaText(Std(text));
  QCOMPARE(back, list);

  // Reading rules beyond what writing produces.
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // These texts go through the reader alone. An unquoted blank separates items, a doubled quote
  // inside quotes gives one quote, a missing closing quote is made good by the end of the text,
  // and text right after a closing quote starts a new item, so "x"y,z reads as x, y and z.
  const Case reads[] = {
      {"  a , b", {"a", "b"}},
      {"a b", {"a", "b"}},
      {"\"a \"\"q\"\" b\" , c", {"a \"q\" b", "c"}},
      {"\"unterminated", {"unterminated"}},
      {"\"x\"y,z", {"x", "y", "z"}},
      {"\r\n a", {"a"}},
  };
  for (const Case& c : reads) QCOMPARE(FromCommaText(c.text), c.items);
}

}  // namespace morvex::ui::testing

// Comma text needs no widgets, so a core application without a display is enough.
QTEST_GUILESS_MAIN(morvex::ui::testing::CommaTextTest)
#include "comma_text_test.moc"
