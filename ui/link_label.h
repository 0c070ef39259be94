// LinkLabel: a label that looks and acts like a link (blue, underlined, hand
// cursor) and emits clicked() on a left click inside it or on Enter or Space
// when it has the focus. A plain widget owned by its Qt parent; GUI thread.
#pragma once

#include <QLabel>

class QKeyEvent;
class QMouseEvent;

namespace morvex::ui {

class LinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Reachable with Tab and activated with Enter or Space, like a button.
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace morvex::ui
