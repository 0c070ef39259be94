// A dialog seam for tests: records every message box and file dialog the
// window asks for and answers them from queues; runs modal dialogs through
// per-object-name handlers that fill them in and return their result. It
// installs itself on construction and restores the previous seam when it goes.
#pragma once

#include <QDialog>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ui/dialogs.h"

namespace morvex::ui::test {

class FakeDialogs : public IDialogs {
 public:
  using DialogHandler = std::function<int(QDialog&)>;

  FakeDialogs() : previous_(SetDialogs(this)) {}
  ~FakeDialogs() override { SetDialogs(previous_); }
  FakeDialogs(const FakeDialogs&) = delete;
  FakeDialogs& operator=(const FakeDialogs&) = delete;

  MsgResult MessageBox(const MessageRequest& request) override {
    messages.push_back(request);
    if (answers.empty())
      return request.buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
    const MsgResult answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<QString> OpenFileName(const FileRequest& request) override {
    openRequests.push_back(request);
    return Pop(fileAnswers);
  }
  std::optional<QString> SaveFileName(const FileRequest& request) override {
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

  std::vector<MessageRequest> messages;
  std::deque<MsgResult> answers;
  std::vector<FileRequest> openRequests;
  std::vector<FileRequest> saveRequests;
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
    if (queue.empty()) return std::nullopt;
    auto answer = queue.front();
    queue.pop_front();
    return answer;
  }

  IDialogs* previous_;
};

}  // namespace morvex::ui::test
