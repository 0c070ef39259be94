// The list editor and the filter dialog, driven through the dialog seam.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "hashlist/file_filter.h"
#include "tests/support/qt/fake_dialogs.h"
#include "ui/frm_edit.h"
#include "ui/frm_ffilter.h"

namespace morvex::ui::testing {

using morvex::testing::FakeDialogs;

namespace {

// A list-editor handler that records what was shown, types `content` (when
// given) and closes with `result`.
FakeDialogs::DialogHandler EditorAnswer(QString* shown, const std::optional<QString>& content,
                                        int result) {
  // Captures by value, because the handler runs after this function has returned and `content` may
  // refer to a temporary of the caller. `shown` is copied as a pointer, so the QString behind it
  // must live until the dialog has been answered.
  return [=](QDialog& dialog) {
    auto* data = dialog.findChild<QPlainTextEdit*>("mData");
    if (data == nullptr) return int(QDialog::Rejected);
    // Read before the typing below, so the caller gets the text the dialog was opened with, not
    // the one typed here.
    if (shown != nullptr) *shown = data->toPlainText();
    if (content) data->setPlainText(*content);
    // The answer goes through a real click, so the returned result is the one set by the dialog's
    // own button wiring and not simply the requested one.
    auto* button = dialog.findChild<QPushButton*>(result == QDialog::Accepted ? "bOK" : "bCancel");
    QTest::mouseClick(button, Qt::LeftButton);
    return dialog.result();
  };
}

}  // namespace

// There is no init or cleanup here: a test that opens a dialog through the seam makes its own
// FakeDialogs, which must be alive during the call. Functions ending in _data supply the rows, and
// Qt Test runs the function of the same name once for each row.
class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void editDelimitedText_data();
  void editDelimitedText();
  void editTextRoundTrip_data();
  void editTextRoundTrip();
  void showTextDiscardsEdits();
  void confirmationShowsCountersFirst_data();
  void confirmationShowsCountersFirst();
  void editorCaption();
  void filterDialogOkAndCancel_data();
  void filterDialogOkAndCancel();
  void filterCaption_data();
  void filterCaption();
  void doubleClickEditsEachMaskList_data();
  void doubleClickEditsEachMaskList();
  void filterTabOrder();
};

void DialogsTest::editDelimitedText_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("expectedShown");
  // Kept apart from the typed text, because an empty string there could also mean that the user
  // emptied the editor. Where this is false, `typed` is ignored.
  QTest::addColumn<bool>("typeSomething");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QString>("expected");

  QTest::newRow("third mask added")
      << "*.exe;*.dll"
      << "*.exe\n*.dll" << true << "*.exe\n*.dll\n*.ocx" << true << "*.exe;*.dll;*.ocx";
  QTest::newRow("trailing empty lines give no separator") << "a;b"
                                                          << "a\nb" << true << "a\nb\n\n\n"
                                                          << true << "a;b";
  // The edges are trimmed for the text as a whole, not line by line: the outer breaks and blanks
  // go, but the blank after a and the one before b stay next to the separator, giving "a ; b".
  QTest::newRow("leading empty lines and blanks around the list")
      << "a"
      << "a" << true << "\n\n  a \n b  \n"
      << true << "a ; b";
  QTest::newRow("empty stays empty") << ""
                                     << "" << false << "" << true << "";
  // Empty lines vanish at the ends alone; between two items the empty line keeps its place, so a,
  // nothing, b becomes "a;;b".
  QTest::newRow("empty line inside becomes empty item")
      << "a;b"
      << "a\nb" << true << "a\n\nb" << true << "a;;b";
  // Nothing is typed here, yet the value changes: pressing OK drops the outer blanks of " a ; b "
  // even from an untouched list.
  QTest::newRow("blanks around single items stay") << " a ; b "
                                                   << " a \n b " << false << "" << true << "a ; b";
  QTest::newRow("cancel keeps the text") << "a;b"
                                         << "a\nb" << true << "x\ny" << false << "a;b";
}

void DialogsTest::editDelimitedText() {
  QFETCH(QString, text);
  QFETCH(QString, expectedShown);
  QFETCH(bool, typeSomething);
  QFETCH(QString, typed);
  QFETCH(bool, ok);
  QFETCH(QString, expected);

  FakeDialogs dialogs;
  QString shown;
  dialogs.handlers["frmEdit"] =
      EditorAnswer(&shown, typeSomething ? std::optional(typed) : std::nullopt,
                   ok ? QDialog::Accepted : QDialog::Rejected);
  std::string value = text.toStdString();
  // The value is edited in place, and the return value tells whether OK was pressed.
  QCOMPARE(EditDelimitedText(value, ';'), ok);
  QCOMPARE(shown, expectedShown);
  QCOMPARE(QString::fromStdString(value), expected);
}

void DialogsTest::editTextRoundTrip_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("readBack");

  // The final line break does not show up as an empty last line in the editor, but it is there
  // again when the text is read back.
  QTest::newRow("CR LF lines") << "a\r\nb\r\n"
                               << "a\nb"
                               << "a\r\nb\r\n";
  // A lone CR, a lone LF and a CR LF pair each count as one break. Reading back ends each line
  // with CR LF, also the last one, which had no break before.
  QTest::newRow("mixed breaks") << "a\rb\nc\r\nd"
                                << "a\nb\nc\nd"
                                << "a\r\nb\r\nc\r\nd\r\n";
  QTest::newRow("inner empty line") << "a\r\n\r\nb"
                                    << "a\n\nb"
                                    << "a\r\n\r\nb\r\n";
  // Empty text stays empty and gains no line break.
  QTest::newRow("empty") << ""
                         << ""
                         << "";
  QTest::newRow("Cyrillic") << "Файл\r\n"
                            << "Файл"
                            << "Файл\r\n";
}

void DialogsTest::editTextRoundTrip() {
  QFETCH(QString, text);
  QFETCH(QString, shown);
  QFETCH(QString, readBack);

  FakeDialogs dialogs;
  QString seen;
  dialogs.handlers["frmEdit"] = EditorAnswer(&seen, std::nullopt, QDialog::Accepted);
  std::string value = text.toStdString();
  QVERIFY(EditText(value));
  QCOMPARE(seen, shown);
  QCOMPARE(QString::fromStdString(value), readBack);
}

void DialogsTest::confirmationShowsCountersFirst_data() {
  QTest::addColumn<QString>("report");
  QTest::addColumn<QString>("shown");
  const QString counters = "Неизменно: 5; Добавлено: 1; Удалено: 1; Изменено: 1";
  // The report carries its counters last, after an empty line; for display they move to the front,
  // with the empty line between them and the changes.
  QTest::newRow("changes") << "+new.txt\r\n-old.txt\r\n*sub\\changed.bin\r\n\r\n" + counters
                           << counters + "\r\n\r\n+new.txt\r\n-old.txt\r\n*sub\\changed.bin\r\n";
  // With no change lines, the counters stand alone and the separating empty line is dropped.
  QTest::newRow("no changes") << "\r\n" + counters << counters;
  // Not a change report: shown as it came.
  QTest::newRow("plain text") << "+ a.txt\r\n- b.txt\r\n"
                              << "+ a.txt\r\n- b.txt\r\n";
  // An empty line before the last paragraph does not make a change report by itself; without
  // counters the order stays.
  QTest::newRow("two paragraphs") << "a\r\n\r\nb\r\nc"
                                  << "a\r\n\r\nb\r\nc";
}

void DialogsTest::confirmationShowsCountersFirst() {
  QFETCH(QString, report);
  QFETCH(QString, shown);
  QCOMPARE(QString::fromStdString(ConfirmationText(report.toStdString())), shown);
}

void DialogsTest::showTextDiscardsEdits() {
  FakeDialogs dialogs;
  QString seen;
  // The handler types over the text and presses OK. ShowText takes a const string and reports just
  // the button, so the typed text has no way back to the caller.
  dialogs.handlers["frmEdit"] = EditorAnswer(&seen, QString("changed"), QDialog::Accepted);
  const std::string text = "line 1\r\nline 2\r\n";
  QVERIFY(ShowText(text));
  QCOMPARE(seen, QString("line 1\nline 2"));

  dialogs.handlers["frmEdit"] = EditorAnswer(nullptr, std::nullopt, QDialog::Rejected);
  QVERIFY(!ShowText(text));
  // No handler: closing the window counts as Cancel.
  dialogs.handlers.clear();
  std::string edited = "keep";
  QVERIFY(!EditText(edited));
  QCOMPARE(edited, std::string("keep"));
}

void DialogsTest::editorCaption() {
  TfrmEdit dialog;
  QCOMPARE(dialog.windowTitle(), QString("Список"));
  QCOMPARE(dialog.mData->lineWrapMode(), QPlainTextEdit::NoWrap);
  QCOMPARE(dialog.bOK->text(), QString("OK"));
  QCOMPARE(dialog.bCancel->text(), QString("Cancel"));
  // The geometry compared below is settled by the layout, which takes effect once the dialog is
  // shown.
  dialog.show();
  // The panel keeps the buttons along the bottom edge, the text fills the rest.
  QVERIFY(dialog.Panel1->geometry().bottom() == dialog.rect().bottom());
  QVERIFY(dialog.mData->geometry().bottom() < dialog.Panel1->geometry().top());
  dialog.resize(700, 500);
  // Polls instead of comparing once, since the layout may follow the new size only when events are
  // processed.
  QTRY_COMPARE(dialog.mData->width(), dialog.width());
}

void DialogsTest::filterDialogOkAndCancel_data() {
  QTest::addColumn<bool>("ok");
  QTest::newRow("OK takes the edits untrimmed") << true;
  QTest::newRow("Cancel leaves the filter") << false;
}

void DialogsTest::filterDialogOkAndCancel() {
  QFETCH(bool, ok);
  TFileFilter filter;
  filter.Dir = "/srv/target/";
  filter.InMask = "*.exe;*.dll";
  filter.ExMask = "*.tmp";
  filter.ExDir = "cache";
  filter.ExPath = "sub\\*.log";
  filter.Recurse = true;
  // A copy taken before the dialog, so that the Cancel row can compare each field with its old
  // value.
  const TFileFilter before = filter;

  FakeDialogs dialogs;
  bool shownRight = false;
  dialogs.handlers["frmFFilter"] = [&](QDialog& dialog) {
    auto& form = static_cast<TfrmFFilter&>(dialog);
    // The comparison goes into a flag because QVERIFY leaves its function with a plain return,
    // which does not fit a handler that returns int. The flag is checked once the dialog is over.
    shownRight = form.eInFile->text() == "*.exe;*.dll" && form.eExFile->text() == "*.tmp" &&
                 form.eExDir->text() == "cache" && form.eExPath->text() == "sub\\*.log" &&
                 form.cbRecurse->isChecked();
    // The blanks around the mask are deliberate: they must arrive in the filter as typed.
    form.eInFile->setText(" *.txt ");
    form.eExFile->setText("");
    form.eExDir->setText("obj; bin");
    form.eExPath->setText("a\\b");
    form.cbRecurse->setChecked(false);
    QTest::mouseClick(ok ? form.bOK : form.bCancel, Qt::LeftButton);
    return form.result();
  };
  QCOMPARE(EditFilter(filter), ok);
  QVERIFY(shownRight);
  if (ok) {
    QCOMPARE(filter.InMask, std::string(" *.txt "));
    QCOMPARE(filter.ExMask, std::string());
    QCOMPARE(filter.ExDir, std::string("obj; bin"));
    QCOMPARE(filter.ExPath, std::string("a\\b"));
    QCOMPARE(filter.Recurse, false);
  } else {
    QCOMPARE(filter.InMask, before.InMask);
    QCOMPARE(filter.ExMask, before.ExMask);
    QCOMPARE(filter.ExDir, before.ExDir);
    QCOMPARE(filter.ExPath, before.ExPath);
    QCOMPARE(filter.Recurse, before.Recurse);
  }
  // The directory has to survive both answers.
  QCOMPARE(filter.Dir, before.Dir);
}

void DialogsTest::filterCaption_data() {
  QTest::addColumn<QString>("dir");
  QTest::addColumn<QString>("caption");
  // The stored directory goes into the caption unchanged, so its leading blank follows the one of
  // the prefix and two blanks stand in a row.
  QTest::newRow("directory as stored") << " /srv/Цель/ "
                                       << "Директория:  /srv/Цель/ ";
  QTest::newRow("empty directory") << ""
                                   << "Директория: ";
}

void DialogsTest::filterCaption() {
  QFETCH(QString, dir);
  QFETCH(QString, caption);
  TFileFilter filter;
  filter.Dir = dir.toStdString();
  filter.Recurse = false;
  FakeDialogs dialogs;
  QString seen;
  // Starts as the opposite of the expected value, so the check at the end fails if the handler
  // never ran.
  bool recurseShown = true;
  dialogs.handlers["frmFFilter"] = [&](QDialog& dialog) {
    seen = dialog.windowTitle();
    recurseShown = static_cast<TfrmFFilter&>(dialog).cbRecurse->isChecked();
    return int(QDialog::Rejected);
  };
  QVERIFY(!EditFilter(filter));
  QCOMPARE(seen, caption);
  QVERIFY(!recurseShown);
}

void DialogsTest::doubleClickEditsEachMaskList_data() {
  QTest::addColumn<QString>("edit");
  QTest::addColumn<bool>("ok");
  // Four fields with two answers each give eight rows; the field's object name is the test value
  // that finds the widget.
  for (const char* name : {"eInFile", "eExFile", "eExDir", "eExPath"}) {
    QTest::newRow(qPrintable(QString(name) + " OK")) << name << true;
    QTest::newRow(qPrintable(QString(name) + " Cancel")) << name << false;
  }
}

void DialogsTest::doubleClickEditsEachMaskList() {
  QFETCH(QString, edit);
  QFETCH(bool, ok);
  FakeDialogs dialogs;
  QString shown;
  dialogs.handlers["frmEdit"] =
      EditorAnswer(&shown, QString("*.a\n*.b\n*.c\n"), ok ? QDialog::Accepted : QDialog::Rejected);
  TfrmFFilter form;
  form.show();
  auto* target = form.findChild<QLineEdit*>(edit);
  QVERIFY(target != nullptr);
  target->setText("*.a;*.b");
  // The editor opened by the double click is answered by the fake before this call returns, so the
  // results can be compared at once.
  QTest::mouseDClick(target, Qt::LeftButton);
  QCOMPARE(shown, QString("*.a\n*.b"));
  // The break at the end of the typed text adds no empty mask: "*.a\n*.b\n*.c\n" becomes
  // "*.a;*.b;*.c".
  QCOMPARE(target->text(), ok ? QString("*.a;*.b;*.c") : QString("*.a;*.b"));
}

void DialogsTest::filterTabOrder() {
  TfrmFFilter form;
  QStringList order;
  QWidget* widget = form.eInFile;
  // The focus chain is a ring, so the walk ends when it is back at its first widget. Widgets that
  // Tab does not reach are passed over, which leaves the order a keyboard user meets.
  do {
    if (widget->focusPolicy() & Qt::TabFocus) order << widget->objectName();
    widget = widget->nextInFocusChain();
  } while (widget != form.eInFile);
  QCOMPARE(order,
           QStringList({"eInFile", "eExFile", "eExPath", "eExDir", "cbRecurse", "bOK", "bCancel"}));
}

}  // namespace morvex::ui::testing

QTEST_MAIN(morvex::ui::testing::DialogsTest)
#include "dialogs_test.moc"
