// File helpers for the Qt Test executables: laying out a file of a temporary
// tree and reading one back, with Qt's types.
//
//   QTemporaryDir dir;
//   morvex::testing::WriteFile(dir.filePath("t/App.ini"), "[source]\r\n");
//
// Header-only; include it from Qt Test sources only (it uses QVERIFY2). Main
// thread of the test.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtTest>

namespace morvex::testing {

// Writes `data` to `path`, creating the parent directories; a file that
// cannot be opened fails the calling test, naming the path.
inline void WriteFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
  file.write(data);
}

// The whole file, or empty when it cannot be read (a missing file reads as
// empty on purpose: tests compare it to what should be there).
inline QByteArray ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace morvex::testing
