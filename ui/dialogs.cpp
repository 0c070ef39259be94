/*
 * Routes dialog requests through the object that Dialogs() picks: the installed one, or a built-in
 * Qt one as fallback. In the Qt one, open and save requests share RunFileDialog and differ just in
 * the accept mode, while message boxes are translated from our enums to Qt's and back. The
 * installed pointer is process-wide state with no locking.
 */
#include "ui/dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace morvex::ui {

namespace {

QtDialogs& DefaultDialogs() {
  static QtDialogs dialogs;
  return dialogs;
}

// Not owned; null means that the Qt dialogs are in use.
IDialogs* current = nullptr;

QMessageBox::Icon ToQtIcon(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::Information:
      return QMessageBox::Information;
    case MsgIcon::Warning:
      return QMessageBox::Warning;
    case MsgIcon::Error:
      return QMessageBox::Critical;
    case MsgIcon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

std::optional<QString> RunFileDialog(const FileRequest& request, QFileDialog::AcceptMode mode) {
  QFileDialog dialog(request.owner, request.title);
  dialog.setAcceptMode(mode);
  dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                     : QFileDialog::AnyFile);
  // ToQtFilter joins its entries with ";;", which is split again here because setNameFilters takes
  // a list.
  if (!request.filter.isEmpty()) dialog.setNameFilters(ToQtFilter(request.filter).split(";;"));
  if (!request.defaultExt.isEmpty()) dialog.setDefaultSuffix(request.defaultExt);
  if (!request.fileName.isEmpty()) dialog.selectFile(request.fileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front();
}

}  // namespace

MsgResult QtDialogs::MessageBox(const MessageRequest& request) {
  QMessageBox box(ToQtIcon(request.icon), request.caption, request.text, QMessageBox::NoButton,
                  request.owner);
  if (request.buttons == MsgButtons::YesNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(request.defaultSecond ? QMessageBox::No : QMessageBox::Yes);
    // Escape or closing the box counts as No, whichever button is the default.
    box.setEscapeButton(QMessageBox::No);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  switch (box.exec()) {
    case QMessageBox::Yes:
      return MsgResult::Yes;
    case QMessageBox::No:
      return MsgResult::No;
    case QMessageBox::Ok:
      return MsgResult::Ok;
    default:
      return MsgResult::Cancel;
  }
}

std::optional<QString> QtDialogs::OpenFileName(const FileRequest& request) {
  return RunFileDialog(request, QFileDialog::AcceptOpen);
}

std::optional<QString> QtDialogs::SaveFileName(const FileRequest& request) {
  return RunFileDialog(request, QFileDialog::AcceptSave);
}

std::optional<QString> QtDialogs::ExistingDirectory(QWidget* owner, const QString& title) {
  // The top of the namespace: the file system root.
  const QString dir = QFileDialog::getExistingDirectory(owner, title, "/");
  // Qt reports a cancelled directory dialog as an empty string.
  if (dir.isEmpty()) return std::nullopt;
  return dir;
}

int QtDialogs::Exec(QDialog& dialog) {
  return dialog.exec();
}

IDialogs& Dialogs() {
  return current != nullptr ? *current : DefaultDialogs();
}

IDialogs* SetDialogs(IDialogs* dialogs) {
  // Taken through Dialogs(), so the result is never null: with nothing installed it is the Qt
  // object, and passing it back later restores the same behaviour.
  IDialogs* previous = &Dialogs();
  current = dialogs;
  return previous;
}

QString ToQtFilter(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList result;
  // Steps over whole pairs; a last description without patterns is dropped.
  // "Lists|*.md5;*.txt|All|*" becomes "Lists (*.md5 *.txt);;All (*)".
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& pattern : patterns) pattern = pattern.trimmed();
    // The two-argument arg() fills both places in one pass, so a "%2" inside a description is not
    // replaced.
    result << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(' '));
  }
  return result.join(";;");
}

}  // namespace morvex::ui
