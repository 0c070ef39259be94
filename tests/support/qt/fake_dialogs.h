// A dialog seam for tests: records every message box and file dialog the
// window asks for and answers them from queues; runs modal dialogs through
// per-object-name handlers that fill them in and return their result. It
// installs itself on construction and restores the previous seam when it goes.
//
//   morvex::testing::FakeDialogs dialogs;
//   dialogs.answers.push_back(MsgResult::Yes);          // the next message box
//   dialogs.fileAnswers.push_back(QString("/tmp/a.ini")); // the next file dialog
//   dialogs.handlers["frmEdit"] = [](QDialog& d) { ...; return QDialog::Accepted; };
//
// GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ui/dialogs.h"

namespace morvex::testing {

class FakeDialogs : public ui::IDialogs {
 public:
  using DialogHandler = std::function<int(QDialog&)>;

  FakeDialogs() : previous_(ui::SetDialogs(this)) {}
  ~FakeDialogs() override { ui::SetDialogs(previous_); }
  FakeDialogs(const FakeDialogs&) = delete;
  FakeDialogs& operator=(const FakeDialogs&) = delete;

  ui::MsgResult MessageBox(const ui::MessageRequest& request) override {
    messages.push_back(request);
    if (answers.empty())
      return request.buttons == ui::MsgButtons::YesNo ? ui::MsgResult::No : ui::MsgResult::Ok;
    const ui::MsgResult answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<QString> OpenFileName(const ui::FileRequest& request) override {
    openRequests.push_back(request);
    return Pop(fileAnswers);
  }
  std::optional<QString> SaveFileName(const ui::FileRequest& request) override {
    saveRequests.push_back(request);
    return Pop(fileAnswers);
  }
  std::optional<QString> ExistingDirectory(QWidget* /*owner*/, const QString& title) override {
    directoryTitles.push_back(title);
    return Pop(fileAnswers);
  }
  int Exec(QDialog& dialog) override {
    execNames.push_back(dialog.objectName());
    const auto handler = handlers.find(dialog.objectName());
    if (handler == handlers.end()) return QDialog::Rejected;
    dialog.show();
    const int result = handler->second(dialog);
    dialog.hide();
    return result;
  }

  std::vector<ui::MessageRequest> messages;
  std::deque<ui::MsgResult> answers;
  std::vector<ui::FileRequest> openRequests;
  std::vector<ui::FileRequest> saveRequests;
  std::vector<QString> directoryTitles;
  // Answers of the file and directory dialogs in the order they are asked;
  // nullopt: cancelled. An empty queue cancels.
  std::deque<std::optional<QString>> fileAnswers;
  // Keyed by the dialog's object name ("frmEdit", "frmFFilter"); a dialog
  // without a handler is cancelled.
  std::map<QString, DialogHandler> handlers;
  std::vector<QString> execNames;

 private:
  static std::optional<QString> Pop(std::deque<std::optional<QString>>& queue) {
    // Taken out as a plain QString: copying the optional itself makes gcc's
    // optimizer see an uninitialised string where there is none.
    if (queue.empty()) return std::nullopt;
    const bool cancelled = !queue.front().has_value();
    QString answer = cancelled ? QString() : *queue.front();
    queue.pop_front();
    if (cancelled) return std::nullopt;
    return answer;
  }

  ui::IDialogs* previous_;
};

}  // namespace morvex::testing
