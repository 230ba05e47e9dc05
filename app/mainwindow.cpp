/*
 * Connects the window's controls to one run::Run: edits go into its settings as they are typed,
 * and its signals come back as log lines, progress text and the end of the run. The first
 * activation reads the command line and hands the run and this window to startUp, once. Most
 * handlers do their work inside ui::guarded. Closing during a run takes two passes: the first
 * aborts the run, and onRunFinished then closes the window again. The report is made by a child
 * process beside all this, with m_report as its only state.
 */
#include "app/mainwindow.h"

#include "app/checklistbox.h"
#include "app/closeupcombo.h"
#include "common/error.h"
#include "exclusion/exclusion.h"
#include "process/process.h"
#include "report/reportprogram.h"
#include "run/templatefile.h"
#ifdef QUORVEL_HAVE_IMPORTER
#include "importer/accessimport.h"
#include <QProgressDialog>
#endif

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

namespace app {

namespace {

void showLines(QListWidget* list, const QStringList& lines)
{
    list->clear();
    list->addItems(lines);
}

// The user's edit goes to the run as it is typed; the run reads it when the next step begins.
void passEdits(QLineEdit* edit, QString& setting)
{
    // The lambda keeps a reference into the run's settings, so that object must stay where it is
    // for as long as the edit can signal. The destructor blocks the edits before the members are
    // destroyed.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [&setting](const QString& text) { setting = text; });
}

} // namespace

MainWindow::MainWindow(const QStringList& args, QWidget* parent)
    : QWidget(parent),
      m_args(args)
{
    // The order matters: m_marks wraps a list that createControls has to make first, and the
    // settings are shown before connectRun, so this first filling of the edits writes nothing
    // back.
    createControls();
    m_marks = std::make_unique<CheckListMarks>(*m_controls.treatmentList);
    showSettings();
    connectHandlers();
    connectRun();
}

MainWindow::~MainWindow()
{
    // The controls outlive the run; nothing they report while being torn
    // down may reach a handler.
    for (QObject* child : findChildren<QObject*>())
        child->blockSignals(true);
    m_run.disconnect(this);
    // A report half written is dropped by its writer; none is left running.
    if (m_report) {
        // The wait lets the child end before its process object is destroyed together with this
        // window.
        m_report->kill();
        m_report->waitForFinished();
    }
}

QStringList MainWindow::defaultArguments()
{
    return QCoreApplication::arguments().mid(1);
}

void MainWindow::connectHandlers()
{
    const Controls& c = m_controls;
    // closeUp also comes when the list closes with the same entry selected, so opening and closing
    // it runs the choice again.
    connect(c.masterTableCombo, &CloseUpCombo::closeUp, this, &MainWindow::onMasterTableChosen);
    connect(c.controlFieldCombo, &CloseUpCombo::closeUp, this, &MainWindow::onControlFieldChosen);
    connect(c.treatmentList, &CheckListBox::userClick, this, &MainWindow::onTreatmentClicked);
    connect(c.markAllButton, &QPushButton::clicked, this, [this] { markButtonClicked(exclusion::markAll); });
    connect(c.markNoneButton, &QPushButton::clicked, this, [this] { markButtonClicked(exclusion::markNone); });
    connect(c.invertMarksButton, &QPushButton::clicked, this, [this] { markButtonClicked(exclusion::invertMarks); });
    connect(c.modelFileButton, &QPushButton::clicked, this, &MainWindow::onModelFileClicked);
    connect(c.postCallFileButton, &QPushButton::clicked, this, &MainWindow::onPostCallFileClicked);
    connect(c.goButton, &QPushButton::clicked, this, &MainWindow::onGoClicked);
    connect(c.reportButton, &QPushButton::clicked, this, &MainWindow::onReportClicked);
    m_progressClock.setInterval(1000);
    connect(&m_progressClock, &QTimer::timeout, this, &MainWindow::showProgress);
}

void MainWindow::connectRun()
{
    run::RunSettings& s = m_run.settings();
    passEdits(m_controls.workingDirectoryEdit, s.workingDirectory);
    passEdits(m_controls.parameterSymbolEdit, s.parameterSymbol);
    passEdits(m_controls.iterationLimitEdit, s.iterationLimit);
    passEdits(m_controls.criterionEdit, s.criterion);
    passEdits(m_controls.modelFileEdit, s.modelFile);
    passEdits(m_controls.postCallFileEdit, s.postCallFile);
    // The step id travels both ways between the edit and the run. The circle ends by itself,
    // because QLineEdit emits textChanged only when the text really differs.
    connect(m_controls.lastStepEdit, &QLineEdit::textChanged, this,
            [this](const QString& id) { m_run.setLastStepId(id); });
    connect(&m_run, &run::Run::lastStepIdChanged, m_controls.lastStepEdit, &QLineEdit::setText);
    connect(&m_run, &run::Run::logged, this, &MainWindow::log);
    connect(&m_run, &run::Run::progressed, this, &MainWindow::onProgress);
    connect(&m_run, &run::Run::finished, this, &MainWindow::onRunFinished);
}

// The start-up sequence runs at the first activation. A bare X server without
// a window manager never activates the window, so the first show also queues it.
bool MainWindow::event(QEvent* e)
{
    if (e->type() == QEvent::WindowActivate && !m_activated)
        activate();
    return QWidget::event(e);
}

void MainWindow::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Queued, so the sequence starts from the event loop once this show has been handled.
    if (!m_activated)
        QTimer::singleShot(0, this, &MainWindow::activate);
}

// ---- Start-up sequence ----------------------------------------------------

void MainWindow::activate()
{
    if (m_activated)
        return;
    // Raised before the work begins: a dialog closed during start-up activates this window again,
    // and event would otherwise start the sequence a second time. It also stops the call queued by
    // showEvent when the activation came first.
    m_activated = true;
    ui::guarded(this, [this] {
        m_keys = parseCommandLine(m_args);
        startUp(m_run, m_keys, *this);
    });
}

QString MainWindow::chooseProject()
{
    return chooseFile(m_projectDialog);
}

void MainWindow::programStop(const QString& title)
{
    ui::showProgramStop(this, title);
    m_programStopped = true;
    close();
}

exclusion::MarkList& MainWindow::marks()
{
    return *m_marks;
}

void MainWindow::showTables(const QStringList& tables)
{
    m_controls.masterTableCombo->replaceItems(tables);
}

void MainWindow::showMasterTable(const QString& table, const QStringList& fields)
{
    m_controls.masterTableCombo->selectEntry(table);
    // replaceItems leaves no field selected, so showControlField has an effect only after this
    // call.
    m_controls.controlFieldCombo->replaceItems(fields);
}

void MainWindow::showControlField(const QString& field)
{
    m_controls.controlFieldCombo->selectEntry(field);
}

void MainWindow::showSettings()
{
    const run::RunSettings s = m_run.settings(); // a copy: each setText passes its edit back
    const Controls& c = m_controls;
    c.workingDirectoryEdit->setText(s.workingDirectory);
    c.parameterSymbolEdit->setText(s.parameterSymbol);
    c.iterationLimitEdit->setText(s.iterationLimit);
    c.criterionEdit->setText(s.criterion);
    c.modelFileEdit->setText(s.modelFile);
    c.postCallFileEdit->setText(s.postCallFile);
    c.lastStepEdit->setText(m_run.lastStepId());
    showLines(c.modelTemplateList, s.modelTemplate);
    showLines(c.postCallTemplateList, s.postCallTemplate);
}

void MainWindow::go()
{
    // Goes through the button, so a start asked for here is the same as a user's click; click()
    // does nothing once onGoClicked has disabled the button.
    m_controls.goButton->click();
}

// ---- Master table and control field ----------------------------------------

void MainWindow::onMasterTableChosen()
{
    ui::guarded(this, [this] { chooseMasterTable(); });
}

void MainWindow::chooseMasterTable()
{
    QStringList fields;
    // A missing master table leaves the field list as it was and closes the window. With
    // master_int missing the new fields are still shown before the window closes.
    switch (m_run.chooseMasterTable(m_controls.masterTableCombo->selectedText(), &fields)) {
    case run::Run::TableChoice::MasterTableMissing:
        programStop(QStringLiteral("master table missing in DB"));
        return;
    case run::Run::TableChoice::MasterIntMissing:
        m_controls.controlFieldCombo->replaceItems(fields);
        programStop(QStringLiteral("master_int missing in DB"));
        return;
    case run::Run::TableChoice::Chosen:
        m_controls.controlFieldCombo->replaceItems(fields);
        return;
    }
}

void MainWindow::onControlFieldChosen()
{
    ui::guarded(this, [this] { m_run.chooseControlField(m_controls.controlFieldCombo->selectedText(), *m_marks); });
}

// ---- Treatment exclusion ---------------------------------------------------

void MainWindow::onTreatmentClicked()
{
    ui::guarded(this, [this] {
        CheckListBox* list = m_controls.treatmentList;
        // The signal carries no row. CheckListBox selects a toggled entry before it reports, so
        // the current row is the entry whose mark is to be saved; with no current entry it is -1.
        const int row = list->currentRow();
        if (row < 0 || row >= list->count())
            return;
        // Taken from the combo before each save, since saveMark is handed only the entry's text
        // and its mark.
        m_run.settings().masterTable = m_controls.masterTableCombo->selectedText();
        m_run.saveMark(list->item(row)->text(), list->isChecked(row));
    });
}

// The marks are set through m_marks, which raises no userClick, so changing many of them at once
// does not run onTreatmentClicked for each entry.
void MainWindow::markButtonClicked(run::Run::MarkOperation operation)
{
    ui::guarded(this, [this, operation] {
        m_run.settings().masterTable = m_controls.masterTableCombo->selectedText();
        m_run.mark(operation, *m_marks);
    });
}

// ---- Templates -------------------------------------------------------------

void MainWindow::onModelFileClicked()
{
    ui::guarded(this, [this] { changeTemplate(false); });
}

void MainWindow::onPostCallFileClicked()
{
    ui::guarded(this, [this] { changeTemplate(true); });
}

void MainWindow::changeTemplate(bool postCall)
{
    m_templateDialog.fileName = QStringLiteral("*.bat");
    const QString chosen = chooseFile(m_templateDialog);
    if (chosen.isEmpty())
        return;
    // The folder it was picked in is dropped: templates live in the working directory.
    QLineEdit* nameEdit = postCall ? m_controls.postCallFileEdit : m_controls.modelFileEdit;
    // Setting the text also stores the name in the run's settings, through passEdits.
    nameEdit->setText(QFileInfo(chosen).fileName());
    run::RunSettings& s = m_run.settings();
    // Picking /a/b/run.bat with the working directory /w/ reads /w/run.bat. The two parts are
    // joined as they stand, so the directory must end with its separator.
    const QStringList lines = run::readTemplateFile(s.workingDirectory + nameEdit->text());
    (postCall ? s.postCallTemplate : s.modelTemplate) = lines;
    showLines(postCall ? m_controls.postCallTemplateList : m_controls.modelTemplateList, lines);
}

// A confirmed choice also makes the file's folder the current directory, where
// relative files (the statement records of a run) then land.
QString MainWindow::chooseFile(const ui::FileDialogSettings& settings)
{
    const QString chosen = ui::openFile(this, settings);
    // A cancelled dialog leaves the current directory as it was.
    if (chosen.isEmpty())
        return QString();
    const QFileInfo info(chosen);
    QDir::setCurrent(info.absolutePath());
    return info.absoluteFilePath();
}

// ---- Run -------------------------------------------------------------------

void MainWindow::onGoClicked()
{
    m_controls.goButton->setEnabled(false); // one run per start
    m_run.start();
}

// The close is queued, so the run's finished signal has returned before closeEvent asks again
// whether a run is going. The flag behind it is set by closeEvent after a confirmation and by
// endBySignal without one.
void MainWindow::onRunFinished(run::RunDriver::Outcome outcome, const QString& message)
{
    if (outcome == run::RunDriver::Outcome::Stopped)
        ui::showError(this, message);
    // The user closed the window during the run and confirmed it.
    if (m_closeAfterRun)
        QTimer::singleShot(0, this, &QWidget::close);
}

void MainWindow::log(const QString& line, bool select)
{
    QListWidget* list = m_controls.messageList;
    list->addItem(line);
    if (select)
        list->setCurrentRow(list->count() - 1);
}

void MainWindow::onProgress(const run::RunProgress& p, run::RunProgress::Event event)
{
    using Event = run::RunProgress::Event;
    // The clock fills the time between events: while a long step reports nothing, showProgress
    // rewrites the text once a second.
    if (event == Event::Started)
        m_progressClock.start();
    m_controls.runProgress->setText(run::progressText(p, runOutcome()));
    if (event == Event::Finished)
        m_progressClock.stop();
}

void MainWindow::showProgress()
{
    const run::RunProgress& p = m_run.driver().progress();
    m_controls.runProgress->setText(run::progressText(p, runOutcome()));
}

// ---- Report ----------------------------------------------------------------

void MainWindow::onReportClicked()
{
    ui::guarded(this, [this] { writeReport(); });
}

// quorvel-report runs as a child the window does not wait for: a run goes on
// meanwhile, and the report only reads the project.
void MainWindow::writeReport()
{
    // m_report doubles as the busy mark: it is set from here until reportEnded clears it, so one
    // report is made at a time.
    if (m_report)
        return;
    const QString table = m_controls.masterTableCombo->selectedText();
    const run::RunSettings& s = m_run.settings();
    if (s.database.isEmpty() || table.isEmpty() || s.controlField.isEmpty()) {
        ui::notice(
            this,
            QStringLiteral("Nothing to report yet: choose a project, its master table and its control field first."));
        return;
    }
    const QString path = report::reportPathFor(s.database);
    // The question is asked only for an existing file that is not recognised as a report; an
    // earlier report is replaced without asking.
    if (QFileInfo::exists(path) && !report::isReportFile(path)
        && !ui::confirm(this,
                        QStringLiteral("%1 exists and is not a calibration report written by Quorvel. Replace it?")
                            .arg(QDir::toNativeSeparators(path))))
        return;
    report::ReadOptions options;
    options.databasePath = s.database;
    options.masterTable = table;
    options.controlField = s.controlField;
    options.symbol = s.parameterSymbol;

    m_report = new process::Process(this);
    m_report->setProgram(report::reportProgram());
    m_report->setArguments(report::reportArguments(options, path));
    m_report->setStandardOutput(process::Process::Output::Null);
    m_report->setStandardError(process::Process::Output::Capture);
    // The path is captured by value, because writeReport has returned by the time the child ends.
    // The error output is read here, before reportEnded gives the process object up.
    connect(m_report, &process::Process::finished, this, [this, path](int status, process::Process::ExitStatus how) {
        reportEnded(path,
                    report::reportFailure(status, how != process::Process::ExitStatus::NormalExit,
                                          m_report->readAllStandardError()));
    });
    // Must come before the start: when that fails, reportEnded runs at once and enables the
    // button, and disabling it afterwards would leave it dead.
    m_controls.reportButton->setEnabled(false);
    if (!m_report->start())
        reportEnded(path, QStringLiteral("cannot start %1: %2").arg(m_report->program(), m_report->errorString()));
}

void MainWindow::reportEnded(const QString& path, const QString& failure)
{
    // Deletion is put off because this can run inside the object's own finished signal. The
    // pointer is cleared at once, so the next click can start a new report.
    m_report->deleteLater();
    m_report = nullptr;
    m_controls.reportButton->setEnabled(true);
    if (!failure.isEmpty()) {
        ui::showError(this, QStringLiteral("report not written: %1").arg(failure));
        return;
    }
    if (!ui::openInBrowser(path))
        ui::notice(this,
                   QStringLiteral("The report was written to %1, but no browser could be started to show it.")
                       .arg(QDir::toNativeSeparators(path)));
}

// Closing during a run ends the optimizer's process group; the step in work is
// not written back and keeps -1, so the run can be resumed from lastStepEdit.
void MainWindow::closeEvent(QCloseEvent* e)
{
    if (!running()) {
        QWidget::closeEvent(e);
        return;
    }
    e->ignore();
    // A further close while the abort is under way is ignored without asking twice.
    if (m_closeAfterRun)
        return;
    if (!ui::confirm(this, QStringLiteral("A run is in progress. End the optimizer and close Quorvel?")))
        return;
    // Set before the abort, so onRunFinished finds it even if the run ends within that call.
    m_closeAfterRun = true;
    m_run.abort();
}

// Works like closeEvent without the question. The number is not needed here, since main reads it
// from EndSignals::first() when the event loop has ended.
void MainWindow::endBySignal(int sig)
{
    Q_UNUSED(sig);
    if (running()) {
        m_closeAfterRun = true;
        m_run.abort();
        return;
    }
    close();
}

// Gives the path of the project to open: the converted file for an Access database, any other path
// unchanged, and an empty string when the user declines a question. A build without the importer
// returns each path as it came.
QString MainWindow::projectFor(const QString& path)
{
#ifdef QUORVEL_HAVE_IMPORTER
    if (!importer::isAccessFile(path))
        return path;
    const QString target = importer::defaultTargetFor(path);
    if (!ui::confirm(this,
                     QStringLiteral("%1 is an Access database. Convert it into the SQLite project %2 and open that?")
                         .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(target))))
        return QString();
    importer::ImportOptions options;
    if (QFileInfo::exists(target)) {
        // Comes before the offer to replace, so a file that is not a converted project cannot be
        // overwritten by answering yes. The force option is set only after both checks.
        if (!importer::isQuorvelMadeProject(target))
            throw common::Error(
                QStringLiteral("%1 already exists and is not a project converted by Quorvel; it is left as it is.")
                    .arg(QDir::toNativeSeparators(target)));
        if (!ui::confirm(this,
                         QStringLiteral("%1 already exists. Replace it with a new conversion?")
                             .arg(QDir::toNativeSeparators(target))))
            return QString();
        options.force = true;
    }
    QProgressDialog progress(QStringLiteral("Converting %1").arg(QFileInfo(path).fileName()), QStringLiteral("Cancel"),
                             0, 100, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500); // only large files show it
    const importer::ImportResult result = importer::importAccess(path, target, options, [&](int done, int total) {
        // A maximum of 0 would turn the dialog into a busy indicator, so a total of 0 is shown as
        // 1.
        progress.setMaximum(total > 0 ? total : 1);
        // In a modal progress dialog setValue also processes events, which lets a click on Cancel
        // arrive while the conversion is running; the next line passes it on as false.
        progress.setValue(done);
        return !progress.wasCanceled();
    });
    return result.target;
#else
    return path;
#endif
}

} // namespace app
