// The dialog seam: every message box and file dialog the window shows, and
// every modal run of one of our own dialogs, goes through one process-wide
// IDialogs object. The default one shows real Qt dialogs; tests install their
// own so that boxes are answered and modal dialogs are filled in without a
// human. The object is not owned by the seam: whoever installs one keeps it
// alive until it is replaced. Main thread only.
#pragma once

#include <QString>
#include <optional>

class QDialog;
class QWidget;

namespace morvex::ui {

enum class MsgButtons { Ok, YesNo };
enum class MsgIcon { None, Information, Warning, Error };
enum class MsgResult { Ok, Yes, No, Cancel };

struct MessageRequest {
  QWidget* owner = nullptr;
  QString caption;
  QString text;
  MsgButtons buttons = MsgButtons::Ok;
  MsgIcon icon = MsgIcon::None;
  // The second button (No of Yes/No) is the default one.
  bool defaultSecond = false;
};

struct FileRequest {
  QWidget* owner = nullptr;
  QString title;
  // Filter in pairs "description|patterns|description|patterns", patterns
  // separated by ";"; empty for no filter.
  QString filter;
  // Extension (without the dot) added to a typed name that has none.
  QString defaultExt;
  // The name preset in the dialog.
  QString fileName;
};

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  virtual MsgResult MessageBox(const MessageRequest& request) = 0;
  // The chosen path, or nothing when the dialog was cancelled.
  virtual std::optional<QString> OpenFileName(const FileRequest& request) = 0;
  virtual std::optional<QString> SaveFileName(const FileRequest& request) = 0;
  virtual std::optional<QString> ExistingDirectory(QWidget* owner, const QString& title) = 0;
  // Runs a dialog modally; returns QDialog::Accepted or QDialog::Rejected.
  virtual int Exec(QDialog& dialog) = 0;
};

// The real dialogs of the desktop.
class QtDialogs : public IDialogs {
 public:
  MsgResult MessageBox(const MessageRequest& request) override;
  std::optional<QString> OpenFileName(const FileRequest& request) override;
  std::optional<QString> SaveFileName(const FileRequest& request) override;
  std::optional<QString> ExistingDirectory(QWidget* owner, const QString& title) override;
  int Exec(QDialog& dialog) override;
};

// The installed seam; the QtDialogs object until SetDialogs replaces it.
IDialogs& Dialogs();
// Installs `dialogs` (nullptr restores the Qt dialogs) and returns the one it replaced.
IDialogs* SetDialogs(IDialogs* dialogs);

// Turns a "description|patterns|..." filter into Qt's ";;"-separated form
// ("description (patterns)" with the patterns separated by blanks).
[[nodiscard]] QString ToQtFilter(const QString& filter);

}  // namespace morvex::ui
