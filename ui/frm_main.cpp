/*
 * Turns clicks and edits on the main window into calls of the operation driver and shows the
 * driver's reports in turn. The constructor builds the controls first and the driver last, because
 * the driver calls back into the window as its host. Field edits go straight into the driver's
 * sync object, and ShowSettings copies the other way, so filling a field in code can run its edit
 * handler again. The handlers do their work inside Guarded, which hands exceptions to the driver.
 * Log lines collect in pendingLog_ and reach the pane in batches, while an outermost task keeps
 * pcMain disabled, the state that closeEvent reads as "busy".
 */
#include "ui/frm_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdarg>
#include <cstdio>

#include "base/string_list.h"
#include "base/text_utils.h"
#include "hashlist/file_filter.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "sync/hash_sync.h"
#include "sync/serv_sync.h"
#include "ui/comma_text.h"
#include "ui/dialogs.h"
#include "ui/frm_edit.h"
#include "ui/frm_ffilter.h"
#include "ui/frm_prog.h"
#include "ui/qt_text.h"

namespace morvex::ui {

TfrmMain* frmMain = nullptr;

namespace {

// These two names and kRecentValue form the storage key of the recent list. Changing one of them
// makes the stored list unreachable.
constexpr const char* kOrganization = "Orvane";
constexpr const char* kApplication = "Morvex";
constexpr const char* kRecentValue = "IniMRU";
// Filters alternate a shown text and its patterns, separated by "|", and kOpenFilter holds two
// such pairs. TrNoop only marks the text, and QTr translates it where a dialog is opened, so a
// translation has to keep the separators.
constexpr const char* kDescriptorFilter = TrNoop("Файлы-описатели (*.ini; *.sfv)|*.ini;*.sfv");
constexpr const char* kOpenFilter = TrNoop(
    "Файлы-описатели (*.ini; *.sfv)|*.ini;*.sfv|Файлы-списки(*.md5; *.sfv; "
    "*.csv)|*.md5;*.sfv;*.csv");

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}
std::string S(const QString& text) {
  return text.toStdString();
}

QPushButton* MakeButton(const QString& caption, const char* name, int width, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setMinimumWidth(width);
  button->setAutoDefault(false);
  return button;
}

QLabel* MakeLabel(const QString& caption, const char* name, QWidget* parent) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(name);
  return label;
}

}  // namespace

// --- The recently used list.

void AddRecent(QStringList& items, const QString& entry, int maximum) {
  // The search comes before the size check, so a known entry never costs another one its place.
  // With a.ini, b.ini, c.ini in the list, adding C.INI gives c.ini, a.ini, b.ini.
  const std::string wanted = S(entry);
  for (qsizetype i = items.size() - 1; i >= 0; --i) {
    if (SameTextLocale(S(items[i]), wanted)) {
      items.move(i, 0);
      return;
    }
  }
  // A full list of 10 with a maximum of 10 drops its last item and is back at 10 after the insert.
  // The empty check protects removeLast when the maximum is 0 or less; the entry is inserted even
  // then.
  if (items.size() >= maximum && !items.isEmpty()) items.removeLast();
  items.insert(0, entry);
}

// --- TfrmMain.

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent),
      pcMain(new QTabWidget(this)),
      tsSource(new QWidget),
      tsLog(new QWidget),
      front_(std::make_shared<TGUIFront>(this)),
      logFlush_(new QTimer(this)) {
  setObjectName("frmMain");
  setWindowTitle(QStringLiteral("Morvex"));
  pcMain->setObjectName("pcMain");
  tsSource->setObjectName("tsSource");
  tsLog->setObjectName("tsLog");
  // The pages were created without a parent; addTab below hands them to pcMain, which then owns
  // them with their controls.
  BuildSourcePage();

  mLog = new QPlainTextEdit(tsLog);
  mLog->setObjectName("mLog");
  mLog->setReadOnly(true);
  mLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* logLayout = new QVBoxLayout(tsLog);
  logLayout->setContentsMargins(0, 0, 0, 0);
  logLayout->addWidget(mLog);

  pcMain->addTab(tsSource, QTr("Источник"));
  pcMain->addTab(tsLog, QTr("Протокол"));
  // Single shot: the timer runs only after AddLogLine has started it, so an idle window causes no
  // wake-ups.
  logFlush_->setSingleShot(true);
  logFlush_->setInterval(kLogBatchMs);
  connect(logFlush_, &QTimer::timeout, this, &TfrmMain::FlushLog);
  // Switching to the log page makes mLog visible, and the lines held back while it was hidden are
  // appended at that moment. On a switch to the source page the check fails and the lines keep
  // waiting.
  connect(pcMain, &QTabWidget::currentChanged, this, [this] {
    if (mLog->isVisible()) FlushLog();
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pcMain);
  resize(665, 426);

  // The driver receives this window as its host, and the host services write to the fields and to
  // mLog, so the controls must exist by now. LoadRecentList needs cbIni in the same way.
  driver_ = std::make_unique<OperationDriver>(*this, front_);
  LoadRecentList();
}

TfrmMain::~TfrmMain() {
  // Reads the items out of cbIni, so it has to run while the child controls are still alive.
  SaveRecentList();
  // The sync object may still report (the save of a modified descriptor)
  // while it goes: keep the log pane until then.
  driver_.reset();
  // The front is shared and may outlive the window. It is detached only after the driver is gone,
  // because reports made during the driver's destruction still need the window.
  front_->SetWindow(nullptr);
  // A second window, as a test may create, must not clear the pointer to another one that is still
  // in use.
  if (frmMain == this) frmMain = nullptr;
}

// Creates the controls of the source page, lays them out and connects them. The connections come
// last: the handlers use driver_, which does not exist yet, and setting initial texts must not
// call them.
void TfrmMain::BuildSourcePage() {
  // Descriptor and directory rows: labels at 8, fields from 72 (433 wide),
  // links and the filter button at 512..643.
  Label2 = MakeLabel(QTr("Описатель"), "Label2", tsSource);
  cbIni = new QComboBox(tsSource);
  cbIni->setObjectName("cbIni");
  cbIni->setEditable(true);
  // Enter must not add items on its own; the list changes only through ShowDescriptorName and
  // LoadRecentList, which keep its order and length.
  cbIni->setInsertPolicy(QComboBox::NoInsert);
  // With duplicates disabled, Qt looks for an equal item on Enter, selects it and emits activated.
  // Together with returnPressed that would open the same descriptor twice.
  cbIni->setDuplicatesEnabled(true);
  // The built-in completer ignores case and would complete a typed path to a stored one, so that
  // Enter opens a different name from the one typed.
  cbIni->setCompleter(nullptr);
  {
    QPalette grey = cbIni->palette();
    grey.setColor(QPalette::Base, grey.color(QPalette::Button));
    cbIni->setPalette(grey);
  }
  lSave = new LinkLabel(QTr("Сохранить..."), tsSource);
  lSave->setObjectName("lSave");
  lLoad = new LinkLabel(QTr("Загрузить..."), tsSource);
  lLoad->setObjectName("lLoad");
  Label1 = MakeLabel(QTr("Каталог"), "Label1", tsSource);
  eDir = new QLineEdit(tsSource);
  eDir->setObjectName("eDir");
  lDir = new LinkLabel(QTr("Выбор..."), tsSource);
  lDir->setObjectName("lDir");
  bFilter = MakeButton(QTr("Фильтр..."), "bFilter", 75, tsSource);

  auto* top = new QGridLayout;
  top->setHorizontalSpacing(7);
  top->setVerticalSpacing(7);
  top->addWidget(Label2, 0, 0);
  top->addWidget(cbIni, 0, 1);
  top->addWidget(lSave, 0, 2);
  top->addWidget(lLoad, 0, 3);
  top->addWidget(Label1, 1, 0);
  top->addWidget(eDir, 1, 1);
  top->addWidget(lDir, 1, 2);
  top->addWidget(bFilter, 1, 3);
  top->setColumnMinimumWidth(0, 57);
  top->setColumnStretch(1, 1);
  cbIni->setMinimumWidth(200);
  eDir->setMinimumWidth(200);

  // The list group: file name, information line; the two buttons and cbNew.
  gbList = new QGroupBox(QTr("Список файлов (sfv, md5...)"), tsSource);
  gbList->setObjectName("gbList");
  Label3 = MakeLabel(QTr("Файл"), "Label3", gbList);
  cbList = new QComboBox(gbList);
  cbList->setObjectName("cbList");
  cbList->setEditable(true);
  cbList->setInsertPolicy(QComboBox::NoInsert);
  cbList->setCompleter(nullptr);
  cbList->addItems({"FileList.md5", "FileList.sfv", "FileList.csv"});
  // addItems on an empty box selects the first item and would leave "FileList.md5" in the field as
  // if it had been chosen.
  cbList->setEditText(QString());
  cbList->setMinimumWidth(185);
  lList = MakeLabel(QString(), "lList", gbList);
  // The line can show exception texts; as plain text, angle brackets in them are not taken for
  // markup.
  lList->setTextFormat(Qt::PlainText);
  lList->setMinimumWidth(120);
  // A long error text is clipped instead of widening the window.
  lList->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  bBuildList = MakeButton(QTr("Создать"), "bBuildList", 75, gbList);
  bListCheck = MakeButton(QTr("Проверить"), "bListCheck", 75, gbList);
  cbNew = new QCheckBox(QTr("Искать новые"), gbList);
  cbNew->setObjectName("cbNew");

  auto* listRow = new QHBoxLayout;
  listRow->addWidget(Label3);
  listRow->addSpacing(12);
  // The numbers 185 here and 374 for lList are stretch factors, not fixed widths: spare width is
  // shared in that ratio.
  listRow->addWidget(cbList, 185);
  listRow->addSpacing(10);
  listRow->addWidget(lList, 374);
  auto* listButtons = new QHBoxLayout;
  listButtons->setSpacing(13);
  listButtons->addWidget(bBuildList);
  listButtons->addWidget(bListCheck);
  listButtons->addWidget(cbNew);
  listButtons->addStretch(1);
  auto* listLayout = new QVBoxLayout(gbList);
  listLayout->setContentsMargins(16, 12, 16, 12);
  listLayout->setSpacing(11);
  listLayout->addLayout(listRow);
  listLayout->addLayout(listButtons);

  // The synchronisation group: master (361) and server (225) side by side,
  // the three buttons below.
  gbSync = new QGroupBox(QTr("Синхронизация с эталоном"), tsSource);
  gbSync->setObjectName("gbSync");
  Label4 = MakeLabel(QTr("Мастер"), "Label4", gbSync);
  eMaster = new QLineEdit(gbSync);
  eMaster->setObjectName("eMaster");
  lbl1 = MakeLabel(QTr("Сервер"), "lbl1", gbSync);
  eServer = new QLineEdit(gbSync);
  eServer->setObjectName("eServer");
  bSync = MakeButton(QTr("Синхронизация..."), "bSync", 97, gbSync);
  bSync->setToolTip(QTr("Выполнить синхронизацию файлов..."));
  bSyncPrepare = MakeButton(QTr("Подготовить..."), "bSyncPrepare", 81, gbSync);
  bSyncPrepare->setToolTip(QTr("Вычислить изменения и сохранить в файл..."));
  bSyncResume = MakeButton(QTr("Завершить..."), "bSyncResume", 81, gbSync);
  bSyncResume->setToolTip(QTr("Загрузить изменения из файла и применить..."));

  auto* fields = new QGridLayout;
  fields->setHorizontalSpacing(15);
  fields->setVerticalSpacing(2);
  fields->addWidget(Label4, 0, 0);
  fields->addWidget(eMaster, 1, 0);
  fields->addWidget(lbl1, 0, 1);
  fields->addWidget(eServer, 1, 1);
  // At 586 pixels of column width the fields get 361 and 225; a wider window keeps the ratio, and
  // the minimum widths below limit how far they shrink.
  fields->setColumnStretch(0, 361);
  fields->setColumnStretch(1, 225);
  eMaster->setMinimumWidth(150);
  eServer->setMinimumWidth(100);
  auto* syncButtons = new QHBoxLayout;
  syncButtons->setSpacing(0);
  syncButtons->addWidget(bSync);
  syncButtons->addSpacing(47);
  syncButtons->addWidget(bSyncPrepare);
  syncButtons->addSpacing(23);
  syncButtons->addWidget(bSyncResume);
  syncButtons->addStretch(1);
  auto* syncLayout = new QVBoxLayout(gbSync);
  syncLayout->setContentsMargins(16, 4, 24, 12);
  syncLayout->setSpacing(11);
  syncLayout->addLayout(fields);
  syncLayout->addLayout(syncButtons);

  auto* page = new QVBoxLayout(tsSource);
  page->setContentsMargins(8, 8, 8, 8);
  page->setSpacing(7);
  page->addLayout(top);
  page->addWidget(gbList);
  page->addWidget(gbSync);
  page->addStretch(1);

  // Typing alone does not open a descriptor: only picking an item or pressing Enter does. The
  // lambda drops the item index, since cbIniChange reads the text of the field.
  connect(cbIni, &QComboBox::activated, this, [this] { cbIniChange(); });
  connect(cbIni->lineEdit(), &QLineEdit::returnPressed, this, &TfrmMain::cbIniChange);
  connect(lSave, &LinkLabel::clicked, this, &TfrmMain::lSaveClick);
  connect(lLoad, &LinkLabel::clicked, this, &TfrmMain::lLoadClick);
  connect(lDir, &LinkLabel::clicked, this, &TfrmMain::lDirClick);
  connect(bFilter, &QPushButton::clicked, this, &TfrmMain::bFilterClick);
  // textChanged also fires for setText in code, so lDirClick and ShowSettings reach these three
  // handlers too. cbList uses textEdited instead, which reports typing only, and needs activated
  // for picks from its list.
  connect(eDir, &QLineEdit::textChanged, this, &TfrmMain::eDirChange);
  connect(eMaster, &QLineEdit::textChanged, this, &TfrmMain::eMasterChange);
  connect(eServer, &QLineEdit::textChanged, this, &TfrmMain::eServerChange);
  connect(cbList->lineEdit(), &QLineEdit::textEdited, this, &TfrmMain::cbListChange);
  connect(cbList, &QComboBox::activated, this, [this] { cbListChange(); });
  connect(bBuildList, &QPushButton::clicked, this, &TfrmMain::bBuildListClick);
  connect(bListCheck, &QPushButton::clicked, this, &TfrmMain::bListCheckClick);
  connect(bSync, &QPushButton::clicked, this, &TfrmMain::bSyncClick);
  connect(bSyncPrepare, &QPushButton::clicked, this, &TfrmMain::bSyncPrepareClick);
  connect(bSyncResume, &QPushButton::clicked, this, &TfrmMain::bSyncResumeClick);
}

// Exceptions must not travel through Qt's event dispatch, so a handler's error ends here. Only
// std::exception and its descendants are caught. The driver must exist, as it handles the error.
void TfrmMain::Guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    driver_->HandleError(error);
  }
}

// --- Window services.

std::string TfrmMain::GetDescriptorName() const {
  return Trim(S(cbIni->currentText()));
}

// Puts the path at the top of the recent list and into the field. If the field already shows it,
// nothing happens and the list keeps its order. The comparison uses the trimmed field text, so
// blanks around the name do not count as a difference.
void TfrmMain::ShowDescriptorName(const std::string& path) {
  if (path == GetDescriptorName()) return;
  const QString text = Q(path);
  QStringList items;
  for (int i = 0; i < cbIni->count(); ++i) items << cbIni->itemText(i);
  AddRecent(items, text, kMaxRecent);
  // clear also empties the edit field and addItems selects the first item, so the text has to be
  // set last. It then shows the path as given, even if AddRecent kept an older spelling of it in
  // the list.
  cbIni->clear();
  cbIni->addItems(items);
  cbIni->setEditText(text);
}

void TfrmMain::LoadRecentList() {
  QSettings settings(kOrganization, kApplication);
  // Without any stored settings the box is left as it is.
  if (settings.allKeys().isEmpty()) return;
  // A value edited by hand without quotes reads back as a list of its
  // comma-separated parts: the same comma text once joined again.
  const QVariant value = settings.value(kRecentValue);
  const QString text =
      value.typeId() == QMetaType::QStringList ? value.toStringList().join(',') : value.toString();
  QStringList items;
  for (const std::string& item : FromCommaText(S(text))) items << Q(item);
  // The current text is saved because refilling the box overwrites it; loading the list must
  // neither change the shown name nor open a descriptor.
  const QString shown = cbIni->currentText();
  cbIni->clear();
  cbIni->addItems(items);
  cbIni->setEditText(shown);
}

void TfrmMain::SaveRecentList() {
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(cbIni->count()));
  for (int i = 0; i < cbIni->count(); ++i) items.push_back(S(cbIni->itemText(i)));
  QSettings settings(kOrganization, kApplication);
  settings.setValue(kRecentValue, Q(ToCommaText(items)));
  // Writes the value out at once and does not leave that to a later moment.
  settings.sync();
}

// Formats like printf and passes the result to AddLogLine. The argument list must be ended on both
// paths, so an exception from FormatV is caught, the list is closed and the exception goes on.
void TfrmMain::AddLogLineFmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  try {
    text = FormatV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  AddLogLine(text);
}

// Nested tasks are counted by the progress window, and only the outermost one disables the page.
// That blocks the buttons while the task processes events, so a click cannot start a second
// operation inside it. Without a progress window there is no count, and a call is taken as
// outermost.
void TfrmMain::TaskStarted(const std::string& text) {
  const bool outermost = frmProg == nullptr || frmProg->BeginTask(text);
  if (outermost) pcMain->setEnabled(false);
}

void TfrmMain::TaskFinished() {
  const bool outermost = frmProg == nullptr || frmProg->EndTask(Tr(kOperationFinished));
  // An inner task leaves the page disabled and writes no final line, because the outer one is
  // still running.
  if (!outermost) return;
  pcMain->setEnabled(true);
  AddLogLine(std::string("***") + Tr(kOperationFinished));
}

// Copies the settings of the sync object into the fields. A changed text in eMaster, eDir or
// eServer fires textChanged, so its handler writes the value back, trimmed for the directory and
// the server. cbList does not do this, as it listens to typing only.
void TfrmMain::ShowSettings() {
  THashSync& sync = driver_->HashSync();
  eMaster->setText(Q(sync.Settings().Value("master")));
  cbList->setEditText(Q(driver_->HashSync().ListName()));
  eDir->setText(Q(driver_->HashSync().GetDir()));
  // List name and directory can be edited only for an ini descriptor; with another kind the fields
  // still show their values but are disabled.
  const bool ini = driver_->HashSync().DescriptorKind() == kDescriptorIni;
  for (QWidget* control :
       {static_cast<QWidget*>(cbList), static_cast<QWidget*>(eDir), static_cast<QWidget*>(lDir)}) {
    control->setEnabled(ini);
  }
  RefreshListInfo();
  ShowDescriptorName(driver_->HashSync().DescriptorPath());
  eServer->setText(Q(driver_->HashSync().Settings().Value("server")));
}

void TfrmMain::ShowListInfo(const QString& text, bool error) {
  QPalette colours = lList->palette();
  // The normal colour comes from the window's palette, because the label's own may still hold the
  // red of an earlier error.
  colours.setColor(QPalette::WindowText,
                   error ? QColor(Qt::red) : palette().color(QPalette::WindowText));
  lList->setPalette(colours);
  lList->setText(text);
}

// Describes the list file in one line: not used when the list path or the directory is blank, red
// when the file is missing, otherwise size and date. It runs on each change of the directory or
// list name, so a failure is shown in the label and not thrown, which would raise an error box per
// keystroke.
void TfrmMain::RefreshListInfo() {
  try {
    const THashSync& sync = driver_->HashSync();
    const std::string listPath = Trim(sync.GetListPath());
    if (listPath.empty() || Trim(sync.GetDir()).empty()) {
      ShowListInfo(QTr("Список не используется"), false);
      return;
    }
    DateTime time = 0;
    const int64_t size = GetFileInfo(sync.GetListPath(), true, time);
    // A negative size means that no file information was obtained; an empty file has size 0 and is
    // shown normally.
    if (size < 0) {
      ShowListInfo(QTr("Файл не найден"), true);
      return;
    }
    ShowListInfo(QTr("Размер: %1; Дата: %2").arg(Q(FormatSize(size, 1)), Q(DateTimeToStr(time))),
                 false);
  } catch (const std::exception& error) {
    ShowListInfo(QString::fromStdString(error.what()), true);
  }
}

// Stamps the line and queues it. The timer is started only if it is not running, so steady output
// cannot postpone the flush: with lines at 0 and 90 ms, both appear about 100 ms after the first.
void TfrmMain::AddLogLine(const std::string& text) {
  QString line = QStringLiteral("[%1] ").arg(Q(FormatTimeStamp(Now()))) + Q(text);
  // One pane line per report; a report of several lines keeps its breaks.
  line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // Has to follow the replacement of "\r\n": in the other order "a\r\nb" would become "a\n\nb",
  // with an empty line in between.
  line.replace('\r', '\n');
  pendingLog_.append(std::move(line));
  // A hidden pane (command mode, the source page in front) waits until it is
  // shown: laying out thousands of lines nobody sees is what made a command
  // with a display slower than the console.
  if (mLog->isVisible() && !logFlush_->isActive()) logFlush_->start();
}

void TfrmMain::FlushLog() {
  // A flush may come early, from a page switch or LogText; stopping the timer saves a second run
  // with nothing to append.
  logFlush_->stop();
  if (pendingLog_.isEmpty()) return;
  const QString batch = pendingLog_.join('\n');
  pendingLog_.clear();
  // appendPlainText starts a new paragraph by itself, so the batch needs no line break at its end,
  // and the whole batch is one change to the document.
  mLog->appendPlainText(batch);
}

QString TfrmMain::LogText() {
  FlushLog();
  return mLog->toPlainText();
}

void TfrmMain::ShowText(const std::string& text) {
  // The qualifier is needed: a plain ShowText would find this method and call itself without end.
  ui::ShowText(text);
}

std::string TfrmMain::ChooseChangeFileToSave() {
  FileRequest request;
  request.owner = this;
  const auto chosen = Dialogs().SaveFileName(request);
  // An empty string tells the driver that the user cancelled; ChooseChangeFileToOpen follows the
  // same rule.
  return chosen ? S(*chosen) : std::string();
}

std::string TfrmMain::ChooseChangeFileToOpen() {
  FileRequest request;
  request.owner = this;
  request.filter = QStringLiteral("*.diff|*.diff");
  const auto chosen = Dialogs().OpenFileName(request);
  return chosen ? S(*chosen) : std::string();
}

void TfrmMain::ShowMessage(const std::string& text) {
  MessageRequest request;
  // In command mode the window is never shown, and a box is not tied to a hidden owner.
  request.owner = isVisible() ? this : nullptr;
  request.caption = QApplication::applicationDisplayName();
  request.text = Q(text);
  Dialogs().MessageBox(request);
}

void TfrmMain::ApplicationErrorHandler(const std::string& message) {
  // The log line is written before the modal box waits for an answer. The message goes through
  // "%s", so percent signs in it are not read as format directives.
  AddLogLineFmt("ERROR: %s", message.c_str());
  MessageRequest request;
  request.owner = isVisible() ? this : nullptr;
  request.caption = QApplication::applicationDisplayName();
  request.text = Q(message);
  request.icon = MsgIcon::Error;
  Dialogs().MessageBox(request);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // The operation runs inside a handler of this window; closing it now
  // would end the program under the running task. Wait for the task to end.
  if (!pcMain->isEnabled()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

// Lines logged before the window was shown, or while it was hidden, are appended now if the log
// page is in front; otherwise they wait for the page switch.
void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (mLog->isVisible()) FlushLog();
}

// --- Event handlers.

void TfrmMain::cbIniChange() {
  Guarded([this] { driver_->OpenDescriptor(GetDescriptorName(), nullptr); });
}

void TfrmMain::lSaveClick() {
  Guarded([this] {
    FileRequest request;
    request.owner = this;
    request.filter = QTr(kDescriptorFilter);
    request.defaultExt = QStringLiteral("sfv");
    request.fileName = Q(GetDescriptorName());
    // Cancelling the dialog yields no value, and the descriptor stays as it was.
    if (const auto chosen = Dialogs().SaveFileName(request)) {
      driver_->SaveDescriptorAs(S(*chosen));
    }
  });
}

void TfrmMain::lLoadClick() {
  Guarded([this] {
    FileRequest request;
    request.owner = this;
    request.filter = QTr(kOpenFilter);
    request.defaultExt = QStringLiteral("ini");
    if (const auto chosen = Dialogs().OpenFileName(request)) {
      driver_->OpenDescriptor(S(*chosen), nullptr);
    }
  });
}

void TfrmMain::lDirClick() {
  Guarded([this] {
    if (const auto chosen = Dialogs().ExistingDirectory(this, QTr("Выберите каталог"))) {
      eDir->setText(*chosen);
      // setText fires textChanged only when the text differs. Choosing the same directory again
      // would leave the line stale, for instance after the list file was created meanwhile.
      RefreshListInfo();
    }
  });
}

void TfrmMain::bFilterClick() {
  // The result is not needed: EditFilter writes into the filter itself, and only after OK.
  Guarded([this] { (void)EditFilter(driver_->HashSync().Filter()); });
}

void TfrmMain::eDirChange() {
  Guarded([this] {
    driver_->HashSync().Filter().Dir = Trim(S(eDir->text()));
    RefreshListInfo();
  });
}

void TfrmMain::eMasterChange() {
  // The master is stored as typed, while the directory, the server and the list name are trimmed.
  Guarded([this] { driver_->HashSync().Settings().SetValue("master", S(eMaster->text())); });
}

void TfrmMain::eServerChange() {
  Guarded([this] {
    THashSync& sync = driver_->HashSync();
    sync.Settings().SetValue("server", Trim(S(eServer->text())));
    // Only a TServSync has a source to reset. This happens on each change of the text, also when
    // ShowSettings fills in another server.
    if (auto* served = dynamic_cast<TServSync*>(&sync)) served->SetSource(nullptr);
  });
}

void TfrmMain::cbListChange() {
  Guarded([this] {
    // On a pick from the list the field already holds the chosen text when activated arrives, so
    // reading currentText covers typing and picking alike.
    driver_->HashSync().SetListName(Trim(S(cbList->currentText())));
    RefreshListInfo();
  });
}

void TfrmMain::bSyncClick() {
  Guarded([this] { driver_->RunSync(); });
}

void TfrmMain::bBuildListClick() {
  Guarded([this] { driver_->BuildList(true); });
}

void TfrmMain::bListCheckClick() {
  // The state of cbNew is read at the click, so changing the box during the check has no effect on
  // it.
  Guarded([this] { (void)driver_->ListCheck(cbNew->isChecked()); });
}

void TfrmMain::bSyncPrepareClick() {
  Guarded([this] { (void)driver_->SyncPrepare(); });
}

void TfrmMain::bSyncResumeClick() {
  Guarded([this] { driver_->SyncResume(); });
}

}  // namespace morvex::ui
