// The list editor: a plain multi-line text with OK and Cancel, used to edit a
// ";"-separated list one item per line, to show a long text (a check report,
// the pending changes of a synchronisation) and to edit a free text. Each
// call creates the dialog, runs it modally through the dialog seam and
// destroys it. Main thread only.
#pragma once

#include <QDialog>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace morvex::ui {

class TfrmEdit : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmEdit(QWidget* parent = nullptr);

  // The text is split into lines at every CR, LF or CR LF; a final line break
  // ends the last line rather than starting an empty one.
  void SetText(const std::string& text);
  // Every line of the editor followed by CR LF.
  [[nodiscard]] std::string Text() const;

  QPlainTextEdit* mData;
  QWidget* Panel1;
  QPushButton* bOK;
  QPushButton* bCancel;
};

// Shows `text`; true when closed with OK. Edits are discarded.
bool ShowText(const std::string& text);
// Shows the change report of a confirmation with its counter line first and
// the changes after it, deletions ("-" lines) marked in red; true for OK.
// A text without a counter line after an empty line is shown as it is.
bool ShowChanges(const std::string& report);
// The report reordered as ShowChanges shows it.
[[nodiscard]] std::string ConfirmationText(const std::string& report);
// Lets the user edit `text`; on OK replaces it and returns true, else leaves it.
bool EditText(std::string& text);
// Edits a `separator`-delimited list one item per line. On OK the lines,
// trimmed as a whole of blanks and control characters, are joined with the
// separator; empty lines inside the list become empty items.
bool EditDelimitedText(std::string& text, char separator);

// The line splitting and joining of the editor, without a window.
[[nodiscard]] QString EditorContent(const std::string& text);
[[nodiscard]] std::string EditorText(const QString& content);

}  // namespace morvex::ui
