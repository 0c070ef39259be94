// The filter dialog: edits the include masks, exclude masks, excluded
// directories and paths (";"-separated lists) and the recursion switch of a
// file filter. Double-clicking one of the four mask edits opens the list
// editor with one mask per line. Created per call of EditFilter, run modally
// through the dialog seam, destroyed when closed. Main thread only.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace morvex {
class TFileFilter;
}

namespace morvex::ui {

class TfrmFFilter : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmFFilter(QWidget* parent = nullptr);

  // The shared double-click handler of the four edits: edits the sender's
  // ";"-list in the list editor and puts the result back (unchanged on Cancel).
  void eInFileDblClick(QLineEdit* sender);

  QLabel* Label2;
  QLineEdit* eInFile;
  QLabel* Label3;
  QLineEdit* eExFile;
  QLabel* Label1;
  QLineEdit* eExDir;
  QLabel* Label4;
  QLineEdit* eExPath;
  QCheckBox* cbRecurse;
  QPushButton* bOK;
  QPushButton* bCancel;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Edits the filter's mask lists and recursion switch. True when confirmed
// with OK: the four lists are then taken exactly as typed (not trimmed).
// False leaves the filter untouched.
bool EditFilter(TFileFilter& filter);

}  // namespace morvex::ui
