/*
 * Lets the user edit the masks and the recursion flag of a file filter in a modal dialog.
 * EditFilter copies the filter into the widgets, runs the dialog through Dialogs() and copies the
 * values back after OK. Each mask field is a ";"-separated list; a double click on one is caught
 * by eventFilter and opens the list editor on top, with one item per line. That nested editor
 * changes just the field's text, so the filter itself still waits for this dialog's OK.
 */
#include "ui/frm_ffilter.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "hashlist/file_filter.h"
#include "ui/dialogs.h"
#include "ui/frm_edit.h"
#include "ui/qt_text.h"

namespace morvex::ui {

TfrmFFilter::TfrmFFilter(QWidget* parent)
    : QDialog(parent),
      Label2(new QLabel(QTr("Включить файлы (;)"), this)),
      eInFile(new QLineEdit(this)),
      Label3(new QLabel(QTr("Исключить файлы (;)"), this)),
      eExFile(new QLineEdit(this)),
      Label1(new QLabel(QTr("Исключить каталоги (;)"), this)),
      eExDir(new QLineEdit(this)),
      Label4(new QLabel(QTr("Исключить пути (;)"), this)),
      eExPath(new QLineEdit(this)),
      cbRecurse(new QCheckBox(QTr("Рекурсивный обход поддиректорий"), this)),
      bOK(new QPushButton(QStringLiteral("OK"), this)),
      bCancel(new QPushButton(QStringLiteral("Cancel"), this)) {
  setObjectName("frmFFilter");
  Label2->setObjectName("Label2");
  eInFile->setObjectName("eInFile");
  Label3->setObjectName("Label3");
  eExFile->setObjectName("eExFile");
  Label1->setObjectName("Label1");
  eExDir->setObjectName("eExDir");
  Label4->setObjectName("Label4");
  eExPath->setObjectName("eExPath");
  cbRecurse->setObjectName("cbRecurse");
  bOK->setObjectName("bOK");
  bCancel->setObjectName("bCancel");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 15, 14);
  layout->setSpacing(0);
  // The rows appear in this order. A field added here gets the event filter, but eventFilter has
  // its own list of fields that must be extended too.
  const std::pair<QLabel*, QLineEdit*> rows[] = {
      {Label2, eInFile}, {Label3, eExFile}, {Label1, eExDir}, {Label4, eExPath}};
  for (const auto& [label, edit] : rows) {
    label->setBuddy(edit);
    edit->setMinimumWidth(449);
    // Lets this dialog see the field's events first, without subclassing QLineEdit.
    edit->installEventFilter(this);
    layout->addWidget(label);
    layout->addSpacing(3);
    layout->addWidget(edit);
    layout->addSpacing(3);
  }
  layout->addWidget(cbRecurse);
  layout->addSpacing(15);
  layout->addStretch(1);

  // Buttons at 128 and 280 of the 472 wide client area.
  auto* buttons = new QHBoxLayout;
  // Same button places as 128 and 280, less the layout margins: 128 - 8 = 120 on the left, 280 -
  // 128 - 75 = 77 between, and 472 - 280 - 75 - 15 = 102 on the right.
  buttons->addStretch(120);
  buttons->addWidget(bOK);
  buttons->addStretch(77);
  buttons->addWidget(bCancel);
  buttons->addStretch(102);
  for (QPushButton* button : {bOK, bCancel}) {
    button->setMinimumWidth(75);
    // A line edit passes Enter on to the dialog, which would press an auto-default button and
    // close it.
    button->setAutoDefault(false);
  }
  layout->addLayout(buttons);
  resize(472, 239);

  // Each call puts its second widget right after its first, so the calls build one chain and must
  // stay in sequence.
  setTabOrder(eInFile, eExFile);
  setTabOrder(eExFile, eExPath);
  setTabOrder(eExPath, eExDir);
  setTabOrder(eExDir, cbRecurse);
  setTabOrder(cbRecurse, bOK);
  setTabOrder(bOK, bCancel);

  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Serves all four mask fields, not just eInFile: "*.exe;*.dll" is offered as two lines and joined
// again on OK. On Cancel the field keeps its text.
void TfrmFFilter::eInFileDblClick(QLineEdit* sender) {
  std::string text = sender->text().toStdString();
  if (EditDelimitedText(text, ';')) sender->setText(QString::fromStdString(text));
}

bool TfrmFFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick) {
    for (QLineEdit* edit : {eInFile, eExFile, eExDir, eExPath}) {
      if (watched == edit) {
        eInFileDblClick(edit);
        // Consumes the event, so the field does not also do its own double-click word selection.
        return true;
      }
    }
  }
  // Everything else goes to the base class; without this the fields' other events would not get
  // QDialog's usual handling.
  return QDialog::eventFilter(watched, event);
}

bool EditFilter(TFileFilter& filter) {
  TfrmFFilter dialog(QApplication::activeWindow());
  dialog.eInFile->setText(QString::fromStdString(filter.InMask));
  dialog.eExFile->setText(QString::fromStdString(filter.ExMask));
  dialog.eExDir->setText(QString::fromStdString(filter.ExDir));
  dialog.eExPath->setText(QString::fromStdString(filter.ExPath));
  dialog.cbRecurse->setChecked(filter.Recurse);
  // Dir is shown in the title alone; the dialog does not change it.
  dialog.setWindowTitle(QTr("Директория: ") + QString::fromStdString(filter.Dir));
  // Nothing has been written to the filter yet, so Cancel leaves all its fields as they were.
  if (Dialogs().Exec(dialog) != QDialog::Accepted) return false;
  filter.InMask = dialog.eInFile->text().toStdString();
  filter.ExMask = dialog.eExFile->text().toStdString();
  filter.ExDir = dialog.eExDir->text().toStdString();
  filter.ExPath = dialog.eExPath->text().toStdString();
  filter.Recurse = dialog.cbRecurse->isChecked();
  return true;
}

}  // namespace morvex::ui
