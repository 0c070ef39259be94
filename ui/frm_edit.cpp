/*
 * Runs a modal multi-line text editor and converts between CR LF text and the widget's '\n' lines.
 * SetText and Text do the conversion through EditorContent and EditorText. The free functions each
 * build a dialog, fill it and run it through Dialogs(), so an installed replacement can answer it.
 * EditDelimitedText is layered on EditText, turning separators into line breaks before and back
 * afterwards; ShowText and ShowChanges use just the OK or Cancel outcome.
 */
#include "ui/frm_edit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>

#include "ui/dialogs.h"
#include "ui/qt_text.h"

namespace morvex::ui {

namespace {

constexpr int kPanelHeight = 41;

// Text made of blanks alone gives an empty string, as the two scans stop where they meet. The
// casts keep UTF-8 bytes above 127 from counting as controls.
std::string TrimBlanksAndControls(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

// `from` must not be empty, or the search position would never advance. Searching resumes after
// each match in the source text, so inserted text is not searched again.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string result;
  size_t pos = 0;
  while (true) {
    const size_t next = text.find(from, pos);
    if (next == std::string::npos) break;
    result.append(text, pos, next - pos).append(to);
    pos = next + from.size();
  }
  result.append(text, pos, std::string::npos);
  return result;
}

}  // namespace

// Lines are kept apart by '\n' inside the widget; the editor never shows CR.
QString EditorContent(const std::string& text) {
  QString content;
  // The UTF-8 byte count is an upper bound for the UTF-16 length, so appending does not
  // reallocate.
  content.reserve(static_cast<qsizetype>(text.size()));
  const QString all = QString::fromStdString(text);
  for (qsizetype i = 0; i < all.size(); ++i) {
    const QChar c = all[i];
    if (c == '\r') {
      // Stepping over the LF makes CR LF one break instead of two.
      if (i + 1 < all.size() && all[i + 1] == '\n') ++i;
      content += '\n';
    } else {
      content += c;
    }
  }
  // Just one final break goes: "a\r\nb\r\n" becomes "a\nb", which the widget shows as two lines,
  // not three.
  if (content.endsWith('\n')) content.chop(1);
  return content;
}

std::string EditorText(const QString& content) {
  // Splitting an empty string gives one empty line, which would come out as a lone CR LF.
  if (content.isEmpty()) return {};
  QStringList lines = content.split('\n');
  // A final line break in the widget ends the last line, as when loading.
  if (lines.size() > 1 && lines.back().isEmpty()) lines.removeLast();
  std::string result;
  for (const QString& line : lines) result += line.toStdString() + "\r\n";
  return result;
}

// Panel1 is the parent of both buttons, so it must stay declared before them in the class: members
// are initialised in declaration order.
TfrmEdit::TfrmEdit(QWidget* parent)
    : QDialog(parent, Qt::Tool),
      mData(new QPlainTextEdit(this)),
      Panel1(new QWidget(this)),
      bOK(new QPushButton(QStringLiteral("OK"), Panel1)),
      bCancel(new QPushButton(QStringLiteral("Cancel"), Panel1)) {
  setObjectName("frmEdit");
  setWindowTitle(QTr("Список"));
  setSizeGripEnabled(true);
  mData->setObjectName("mData");
  mData->setLineWrapMode(QPlainTextEdit::NoWrap);
  Panel1->setObjectName("Panel1");
  bOK->setObjectName("bOK");
  bCancel->setObjectName("bCancel");
  bOK->setDefault(false);
  // Push buttons in a QDialog are auto-default unless told otherwise, which would let Enter press
  // them.
  bOK->setAutoDefault(false);
  bCancel->setAutoDefault(false);

  // Buttons at 128 and 280 of a 472 wide panel: keep those proportions.
  auto* buttons = new QHBoxLayout(Panel1);
  buttons->setContentsMargins(0, 8, 0, 8);
  // The stretches are the gaps around 75 wide buttons: 128 on the left, 280 - 128 - 75 = 77
  // between them, and 472 - 280 - 75 = 117 on the right.
  buttons->addStretch(128);
  buttons->addWidget(bOK);
  buttons->addStretch(77);
  buttons->addWidget(bCancel);
  buttons->addStretch(117);
  for (QPushButton* button : {bOK, bCancel}) button->setMinimumWidth(75);
  Panel1->setMinimumHeight(kPanelHeight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The stretch factor gives the editor the extra height when the dialog grows.
  layout->addWidget(mData, 1);
  layout->addWidget(Panel1);

  resize(472, 286);
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmEdit::SetText(const std::string& text) {
  mData->setPlainText(EditorContent(text));
}

std::string TfrmEdit::Text() const {
  return EditorText(mData->toPlainText());
}

bool ShowText(const std::string& text) {
  TfrmEdit dialog(QApplication::activeWindow());
  dialog.SetText(text);
  return Dialogs().Exec(dialog) == QDialog::Accepted;
}

std::string ConfirmationText(const std::string& report) {
  // A change report: one line per change, an empty line, the counters.
  const size_t gap = report.rfind("\r\n\r\n");
  if (gap == std::string::npos) {
    // With no changes the report may be just an empty line and the counters; the leading break is
    // dropped.
    return report.rfind("\r\n", 0) == 0 ? report.substr(2) : report;
  }
  const std::string counters = report.substr(gap + 4);
  // The tail must be exactly one line to count as the counters; otherwise the order is left alone.
  if (counters.empty() || counters.find("\r\n") != std::string::npos) return report;
  // "+a\r\n-b\r\n\r\n2 changes" becomes "2 changes\r\n\r\n+a\r\n-b\r\n"; gap + 2 keeps the line
  // break that ends the last change.
  return counters + "\r\n\r\n" + report.substr(0, gap + 2);
}

bool ShowChanges(const std::string& report) {
  TfrmEdit dialog(QApplication::activeWindow());
  dialog.SetText(ConfirmationText(report));
  // Deletions are the changes that lose data; they must stand out in a list
  // of thousands of lines.
  QList<QTextEdit::ExtraSelection> marks;
  QTextCharFormat deletion;
  deletion.setForeground(QColor(Qt::red));
  deletion.setFontWeight(QFont::Bold);
  const QTextDocument& document = *dialog.mData->document();
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (!block.text().startsWith('-')) continue;
    QTextEdit::ExtraSelection mark;
    mark.cursor = QTextCursor(block);
    // KeepAnchor leaves the anchor at the block start, so the whole line is selected; a plain move
    // would select nothing.
    mark.cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    mark.format = deletion;
    marks.append(mark);
  }
  // Extra selections are drawn over the document and leave its text and formats unchanged.
  dialog.mData->setExtraSelections(marks);
  return Dialogs().Exec(dialog) == QDialog::Accepted;
}

bool EditText(std::string& text) {
  TfrmEdit dialog(QApplication::activeWindow());
  dialog.SetText(text);
  if (Dialogs().Exec(dialog) != QDialog::Accepted) return false;
  text = dialog.Text();
  return true;
}

bool EditDelimitedText(std::string& text, char separator) {
  // Works on a copy, so Cancel leaves the caller's text untouched.
  std::string lines = ReplaceAll(text, std::string(1, separator), "\r\n");
  if (!EditText(lines)) return false;
  // The editor ends every line with CR LF, so "a;b" comes back as "a\r\nb\r\n". Trimming first
  // removes the final break, which would otherwise turn into a trailing separator: "a;b;".
  text = ReplaceAll(TrimBlanksAndControls(lines), "\r\n", std::string(1, separator));
  return true;
}

}  // namespace morvex::ui
