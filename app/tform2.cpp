/*
 * Shows a project in a window and drives its runs and reports. The first activation parses the
 * arguments and works through project, master table, control field and templates; the same helpers
 * later serve the user's clicks. The controls hold much of the state: the getters at the end read
 * the settings and template lines back from them for a run. The struct `fields` keeps the
 * remaining choices, with "?" for one not given. Handlers wrap their work in ui::guarded, so the
 * helpers can simply throw.
 */
#include "app/tform2.h"

#include "app/checklistbox.h"
#include "app/closeupcombo.h"
#include "app/commandline.h"
#include "app/selection.h"
#include "exclusion/exclusion.h"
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
#include <QLineEdit>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

// Copies the rows in order. The template list boxes are the storage of the templates, so this
// reads back what loadTemplate() put there.
QStringList listLines(const QListWidget* list)
{
    QStringList lines;
    lines.reserve(list->count());
    for (int i = 0; i < list->count(); ++i)
        lines.append(list->item(i)->text());
    return lines;
}

} // namespace

// Only builds and connects the controls. The arguments are kept unparsed until startUp(), so a
// mistake in them is reported once the window is there.
TForm2::TForm2(const QStringList& args, QWidget* parent)
    : QWidget(parent), m_args(args)
{
    createControls();
    connectHandlers();
}

TForm2::~TForm2()
{
    // The controls outlive the connection and the queries; nothing they
    // report while being torn down may reach a handler.
    for (QObject* child : findChildren<QObject*>())
        child->blockSignals(true);
    // A report half written is dropped by its writer; none is left running.
    if (m_report) {
        // The process is a child of the window, so its signals were blocked above and its end does
        // not call reportEnded() on a half-destroyed window.
        m_report->kill();
        m_report->waitForFinished();
    }
}

QStringList TForm2::defaultArguments()
{
    // Drops the program name: "quorvel DB=a.sqlite GO" gives "DB=a.sqlite" and "GO".
    return QCoreApplication::arguments().mid(1);
}

void TForm2::connectHandlers()
{
    connect(mtable, &CloseUpCombo::closeUp, this, &TForm2::mtableCloseUp);
    connect(id_list, &CloseUpCombo::closeUp, this, &TForm2::id_listCloseUp);
    connect(CheckListBox1, &CheckListBox::userClick, this, &TForm2::CheckListBox1Click);
    connect(Button4, &QPushButton::clicked, this, [this] { markButtonClick(exclusion::markAll); });
    connect(Button5, &QPushButton::clicked, this, [this] { markButtonClick(exclusion::markNone); });
    connect(Button6, &QPushButton::clicked, this, [this] { markButtonClick(exclusion::invertMarks); });
    connect(Button2, &QPushButton::clicked, this, &TForm2::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm2::Button3Click);
    connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
    connect(reportButton, &QPushButton::clicked, this, &TForm2::reportButtonClick);
    // Sets the interval only. progress() starts the clock when a run starts and stops it when the
    // run finishes.
    m_progressClock.setInterval(1000);
    connect(&m_progressClock, &QTimer::timeout, this, &TForm2::showProgress);
}

// The start-up sequence runs at the first activation. A bare X server without
// a window manager never activates the window, so the first show also queues it.
bool TForm2::event(QEvent* e)
{
    // The flag is tested here as well as in FormActivate(), since the window gets this event each
    // time the user returns to it.
    if (e->type() == QEvent::WindowActivate && !m_activated)
        FormActivate();
    return QWidget::event(e);
}

void TForm2::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Queued rather than called, so that the show is complete before start-up opens dialogs or
    // begins a run. If an activation comes first, the queued call finds m_activated set and
    // returns.
    if (!m_activated)
        QTimer::singleShot(0, this, &TForm2::FormActivate);
}

// ---- Start-up sequence ----------------------------------------------------

void TForm2::FormActivate()
{
    if (m_activated)
        return;
    // Set before startUp(), which handles events and opens dialogs. An activation arriving
    // meanwhile would otherwise begin a second start-up inside the first.
    m_activated = true;
    ui::guarded(this, [this] { startUp(); });
    // Unattended: the program closes itself once start-up (and the run) are over.
    if (ui::unattended())
        close();
}

// Each step relies on the one before: the project gives the tables, the table gives the fields,
// and the project's folder gives the place of the templates. A thrown error ends the sequence and
// leaves the earlier steps in effect.
void TForm2::startUp()
{
    const app::CommandLine cl = app::parseCommandLine(m_args);
    // A mistyped key would otherwise surface later as some other, puzzling error.
    if (!cl.unknownKeys.isEmpty())
        throw std::runtime_error(QStringLiteral("unknown key \"%1\"").arg(cl.unknownKeys.first()).toStdString());
    // Said before anything tries to open a file without a name.
    if (cl.database.trimmed().isEmpty())
        throw std::runtime_error("DB= names no project database; give its file, e.g. DB=project.sqlite");
    // These copies change below: the database may be replaced by the file the user picks or by the
    // converted project.
    fields.database = cl.database;
    fields.mastertab = cl.mastertab;
    fields.masterfld = cl.masterfld;
    fields.runfile = cl.runfile;
    fields.pocfile = cl.pocfile;
    fields.autorun = cl.autorun;
    // A key that was not given leaves the control's present text alone.
    if (cl.prs != QLatin1String("?"))
        Edit6->setText(cl.prs);
    if (cl.id != QLatin1String("?"))
        Edit1->setText(cl.id);
    // Parsed here, so a bad value is reported before a project is opened.
    if (cl.timeLimit != QLatin1String("?"))
        m_driver.setTimeLimit(run::RunDriver::parseTimeLimit(cl.timeLimit));
    if (cl.workers != QLatin1String("?"))
        m_driver.setWorkers(run::RunDriver::parseWorkers(cl.workers));
    m_driver.setWorkerFiles(cl.leave == QLatin1String("?") ? QString() : cl.leave,
                            cl.link == QLatin1String("?") ? QString() : cl.link);

    // Lets the window paint itself before a dialog or a long opening holds it up.
    processEventsOnce();

    // When the user cancels, the path stays "?". The steps that need a project are then skipped,
    // and the window remains open without one.
    if (fields.database == QLatin1String("?")) {
        const QString chosen = chooseFile(OpenDialog1);
        if (!chosen.isEmpty())
            fields.database = chosen;
    }

    if (fields.database != QLatin1String("?"))
        fields.database = projectFor(fields.database);

    // Tested again because projectFor() returns "?" when the user declines a conversion.
    if (fields.database != QLatin1String("?")) {
        // Closed first, so that the new path applies to a fresh connection.
        access_con.close();
        access_con.setDatabasePath(fields.database);
        access_con.open();
        mtable->replaceItems(access_con.tableNames());
    }

    if (fields.mastertab != QLatin1String("?")) {
        // On false, programStop() has already shown its box and asked the window to close, so
        // nothing more may be started.
        mtable->selectEntry(fields.mastertab);
        if (!chooseMasterTable())
            return;
        id_list->selectEntry(fields.masterfld);
    }

    if (fields.masterfld != QLatin1String("?")) {
        id_list->selectEntry(fields.masterfld);
        // Said in the user's terms, not as the failed query's "no such column".
        if (id_list->selectedText().isEmpty()) {
            const QString table = masterTableName();
            throw std::runtime_error((table.isEmpty()
                                          ? QStringLiteral("no field \"%1\": no master table is chosen (MT=)").arg(fields.masterfld)
                                          : QStringLiteral("no field \"%1\" in table \"%2\"").arg(fields.masterfld, table))
                                         .toStdString());
        }
        chooseControlField();
    }

    // File names are appended to this text without a separator, so it has to end in one. Without a
    // project it is empty, and the names then refer to the current directory.
    Edit3->setText(fields.database == QLatin1String("?") ? QString() : app::folderOf(fields.database));

    // The default model template is loaded only when it is there.
    const QString defaultModel = Edit3->text() + Edit2->text();
    if (QFileInfo::exists(defaultModel))
        loadTemplate(defaultModel, ListBox1);

    // A file named by a key replaces the default loaded above, since loadTemplate() clears the
    // list first. There is no test for existence here: the user asked for this very file.
    if (fields.runfile != QLatin1String("?")) {
        Edit2->setText(fields.runfile);
        loadTemplate(Edit3->text() + Edit2->text(), ListBox1);
    }
    if (fields.pocfile != QLatin1String("?")) {
        Edit4->setText(fields.pocfile);
        loadTemplate(Edit3->text() + Edit4->text(), ListBox3);
    }

    if (fields.autorun) {
        // Marks where this run's lines begin. With 3 rows before and 10 after, mid(3) below looks
        // at the 7 new ones, so an earlier line cannot pass for this run's end.
        const int logBefore = ListBox2->count();
        // click() calls the handler directly and returns when it does, so the run is over on the
        // next line. It also takes the same path as a user's click, including the disabling of the
        // button.
        Button1->click();
        // Unattended, only a run that reached its end counts as done; a
        // cancelled one says so through its exit status.
        if (ui::unattended() && !ui::errorOccurred() && !m_driver.wasAborted()) {
            const QStringList lines = listLines(ListBox2).mid(logBefore);
            if (lines.isEmpty() || !lines.last().startsWith(QStringLiteral("list finished")))
                throw std::runtime_error("the run ended without \"list finished\"");
        }
    }
}

// ---- Master table and control field ----------------------------------------

QString TForm2::masterTableName() const
{
    return mtable->selectedText();
}

void TForm2::mtableCloseUp()
{
    ui::guarded(this, [this] { chooseMasterTable(); });
}

// Opens the table to prove that it exists and to learn its fields, then opens the master_int
// query. Returns false after a "Program Stop", when the caller must not go on. Choosing the
// control field is left to a separate step.
bool TForm2::chooseMasterTable()
{
    master.close();
    master.setSql(app::masterTableStatement(masterTableName()));
    try {
        master.open();
    } catch (const std::exception&) {
        programStop(QStringLiteral("master table missing in DB"));
        return false;
    }
    // The names are read while the query is open; its rows are not needed here, so it is closed
    // straight away.
    id_list->replaceItems(master.fieldNames());
    master.close();

    // Closed before its statement is replaced, as this may be a second choice of table. Once
    // opened it stays open, because the exclusion marks are saved through it.
    interf.close();
    interf.setSql(app::masterIntStatement());
    try {
        interf.open();
    } catch (const std::exception&) {
        programStop(QStringLiteral("master_int missing in DB"));
        return false;
    }
    return true;
}

// The flag is set before close(), so whoever reacts to the closing can already tell why it
// happened.
void TForm2::programStop(const QString& title)
{
    ui::showProgramStop(this, title);
    m_programStopped = true;
    close();
}

void TForm2::id_listCloseUp()
{
    ui::guarded(this, [this] { chooseControlField(); });
}

// Records the field for the run and the report, then fills the treatment list. The short-lived
// CheckListMarks gives the exclusion code access to the list without tying that code to the
// widget.
void TForm2::chooseControlField()
{
    fields.orts_id = id_list->selectedText();
    CheckListMarks marks(*CheckListBox1);
    exclusion::loadTreatments(trt_lst, masterTableName(), fields.orts_id, marks);
}

// ---- Treatment exclusion ---------------------------------------------------

void TForm2::CheckListBox1Click()
{
    ui::guarded(this, [this] {
        // currentRow() is -1 when no row is current, and item() would then return null.
        const int row = CheckListBox1->currentRow();
        if (row < 0 || row >= CheckListBox1->count())
            return;
        const QString entry = CheckListBox1->item(row)->text();
        fields.mtab = masterTableName();
        // Passes on the state the box has now, after the click, for this one treatment.
        exclusion::saveMark(interf, fields.mtab, entry, CheckListBox1->isChecked(row));
    });
}

// The three buttons differ only in the function passed in, so table name, marks and error handling
// are the same for all of them.
void TForm2::markButtonClick(MarkOperation operation)
{
    ui::guarded(this, [this, operation] {
        fields.mtab = masterTableName();
        CheckListMarks marks(*CheckListBox1);
        operation(trt_lst, interf, fields.mtab, marks);
    });
}

// ---- Templates -------------------------------------------------------------

void TForm2::Button2Click()
{
    ui::guarded(this, [this] { changeTemplate(Edit2, ListBox1); });
}

void TForm2::Button3Click()
{
    ui::guarded(this, [this] { changeTemplate(Edit4, ListBox3); });
}

void TForm2::changeTemplate(QLineEdit* nameEdit, QListWidget* lines)
{
    // Set at each call, so the dialog starts from the pattern again and not from an earlier name.
    OpenDialog2.fileName = QStringLiteral("*.bat");
    const QString chosen = chooseFile(OpenDialog2);
    if (chosen.isEmpty())
        return;
    // The folder it was picked in is dropped: templates live in the working directory.
    nameEdit->setText(QFileInfo(chosen).fileName());
    // With "work/" as working directory, picking "other/call.bat" puts "call.bat" into the edit
    // and reads "work/call.bat".
    loadTemplate(Edit3->text() + nameEdit->text(), lines);
}

void TForm2::loadTemplate(const QString& path, QListWidget* lines)
{
    // Read before the list is cleared: if reading throws, the old template stays in place.
    const QStringList text = run::readTemplateFile(path);
    lines->clear();
    lines->addItems(text);
}

// A confirmed choice also makes the file's folder the current directory, where
// relative files (the statement records of a run) then land.
QString TForm2::chooseFile(const ui::FileDialogSettings& settings)
{
    const QString chosen = ui::openFile(this, settings);
    if (chosen.isEmpty())
        return QString();
    const QFileInfo info(chosen);
    QDir::setCurrent(info.absolutePath());
    return info.absoluteFilePath();
}

// ---- Run -------------------------------------------------------------------

void TForm2::Button1Click()
{
    ui::guarded(this, [this] {
        Button1->setEnabled(false); // one run per start
        runList();
    });
}

void TForm2::runList()
{
    // Does not return until the run is over. A close request can arrive meanwhile, which is why
    // m_closeAfterRun is tested only afterwards. The close itself is queued, so the click handler
    // has returned by the time it happens.
    m_driver.run();
    // The user closed the window during the run and confirmed it.
    if (m_closeAfterRun)
        QTimer::singleShot(0, this, &QWidget::close);
}

// Follows a run from Started through its ended steps to Finished. Started sets up the clock and,
// when unattended, the printer; Finished takes both down. Outside unattended mode m_printer stays
// null, which is what the tests on it rely on.
void TForm2::progress(const run::RunProgress& p, run::RunProgress::Event event)
{
    using Event = run::RunProgress::Event;
    if (event == Event::Started) {
        m_progressClock.start();
        if (ui::unattended())
            m_printer = std::make_unique<run::ProgressPrinter>(stderr);
    }
    // Unattended, a line per ended step on stderr, as quorvel-parallel writes them.
    if (event == Event::StepEnded && m_printer) {
        // Taken once, so that the elapsed time and the estimate of the time left belong to the
        // same moment.
        const qint64 elapsed = p.elapsedMs();
        m_printer->line(run::stepEndLine(p.lastStep, p.lastSaved, p.lastReason,
                                         run::progressSummary(p.done, p.total, p.failed, elapsed, p.leftMs(elapsed))));
    }
    // Comes before the printer is finished and released below, because showProgress() may still
    // draw its bar with it.
    showProgress();
    if (event == Event::Finished) {
        m_progressClock.stop();
        if (m_printer)
            m_printer->finish();
        m_printer.reset();
    }
}

// Called for each progress event and once a second by the clock, so the elapsed time moves on even
// while a long step reports nothing.
void TForm2::showProgress()
{
    const run::RunProgress& p = m_driver.progress();
    QString text = p.summary();
    // Once the run is over, the outcome is added to the summary, for example "; run cancelled".
    // Before any run the outcome is None and the summary stands alone.
    if (!p.running) {
        switch (m_driver.outcome()) {
        case run::RunDriver::Outcome::Finished:
        case run::RunDriver::Outcome::FinishedWithFailures: text += QStringLiteral("; list finished"); break;
        case run::RunDriver::Outcome::Cancelled: text += QStringLiteral("; run cancelled"); break;
        case run::RunDriver::Outcome::Stopped: text += QStringLiteral("; run stopped"); break;
        case run::RunDriver::Outcome::None: break;
        }
    } else if (m_printer) {
        m_printer->bar(p.done, p.total, text);
    }
    runProgress->setText(text);
}

// ---- Report ----------------------------------------------------------------

void TForm2::reportButtonClick()
{
    ui::guarded(this, [this] { writeReport(); });
}

// quorvel-report runs as a child the window does not wait for: a run goes on
// meanwhile, and the report only reads the project.
void TForm2::writeReport()
{
    // A non-null m_report means that a report is being written; reportEnded() sets it back to
    // null.
    if (m_report)
        return;
    const QString table = masterTableName();
    // The control field can be "?" or empty, and both count as not chosen.
    if (fields.database == QLatin1String("?") || table.isEmpty() || fields.orts_id == QLatin1String("?")
        || fields.orts_id.isEmpty()) {
        ui::notice(this, QStringLiteral("Nothing to report yet: choose a project, its master table and its control field first."));
        return;
    }
    const QString path = report::reportPathFor(fields.database);
    // An earlier report is replaced without asking. Any other file of that name is replaced only
    // if the user agrees.
    if (QFileInfo::exists(path) && !report::isReportFile(path)
        && !ui::confirm(this, QStringLiteral("%1 exists and is not a calibration report written by Quorvel. Replace it?")
                                  .arg(QDir::toNativeSeparators(path))))
        return;
    report::ReadOptions options;
    options.databasePath = fields.database;
    options.masterTable = table;
    options.controlField = fields.orts_id;
    options.symbol = Edit6->text();

    m_report = new QProcess(this);
    m_report->setProcessChannelMode(QProcess::SeparateChannels);
    // Standard output is discarded so that it cannot pile up unread; standard error is kept for
    // the failure text.
    m_report->setStandardOutputFile(QProcess::nullDevice());
    // The path is captured by value because this runs long after writeReport() has returned.
    connect(m_report, &QProcess::finished, this, [this, path](int status, QProcess::ExitStatus how) {
        reportEnded(path, report::reportFailure(status, how != QProcess::NormalExit, m_report->readAllStandardError()));
    });
    // A process that cannot be started does not emit finished(), so that case is handled here.
    // Other errors are passed over: a crash, for one, also emits finished(), and a second
    // reportEnded() would find m_report null.
    connect(m_report, &QProcess::errorOccurred, this, [this, path](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            reportEnded(path, QStringLiteral("cannot start %1: %2").arg(m_report->program(), m_report->errorString()));
    });
    // Disabled before start(), because a failed start can be reported at once. reportEnded() then
    // enables the button, and disabling it afterwards would leave it dead.
    reportButton->setEnabled(false);
    m_report->start(report::reportProgram(), report::reportArguments(options, path));
}

void TForm2::reportEnded(const QString& path, const QString& failure)
{
    // deleteLater(), because this runs inside a signal of the very process it disposes of.
    m_report->deleteLater();
    // Cleared before a message box opens, since the box handles events and the window's state must
    // already be in order.
    m_report = nullptr;
    reportButton->setEnabled(true);
    // An empty text means success.
    if (!failure.isEmpty()) {
        ui::showError(this, QStringLiteral("report not written: %1").arg(failure));
        return;
    }
    if (!ui::openInBrowser(path))
        ui::notice(this, QStringLiteral("The report was written to %1, but no browser could be started to show it.")
                             .arg(QDir::toNativeSeparators(path)));
}

// Closing during a run ends the optimizer's process group; the step in work is
// not written back and keeps -1, so the run can be resumed from Edit1.
void TForm2::closeEvent(QCloseEvent* e)
{
    if (!m_driver.isRunning()) {
        QWidget::closeEvent(e);
        return;
    }
    // The window stays open until the driver has wound up; runList() then closes it, and that
    // second close event finds no run in progress.
    e->ignore();
    // The end is already under way, so a further attempt does not ask again.
    if (m_closeAfterRun)
        return;
    if (!ui::unattended()
        && !ui::confirm(this, QStringLiteral("A run is in progress. End the optimizer and close Quorvel?")))
        return;
    // Set before abort(), so the wish to close is on record however soon the run ends.
    m_closeAfterRun = true;
    m_driver.abort();
}

// Takes the same way out as closeEvent() but asks no question. Which signal came makes no
// difference.
void TForm2::endBySignal(int sig)
{
    Q_UNUSED(sig);
    if (m_driver.isRunning()) {
        m_closeAfterRun = true;
        m_driver.abort();
        return;
    }
    close();
}

// Returns the path to open, or "?" when the user declines. A path that is not an Access file comes
// back unchanged.
QString TForm2::projectFor(const QString& path)
{
#ifdef QUORVEL_HAVE_IMPORTER
    if (!importer::isAccessFile(path))
        return path;
    // Nobody is there to agree to a conversion, so the error gives the command that does it.
    if (ui::unattended())
        throw std::runtime_error(QStringLiteral("%1 is an Access database; convert it into a SQLite project first with: %2")
                                     .arg(QDir::toNativeSeparators(path), importer::importCommandFor(path))
                                     .toStdString());
    const QString target = importer::defaultTargetFor(path);
    if (!ui::confirm(this, QStringLiteral("%1 is an Access database. Convert it into the SQLite project %2 and open that?")
                               .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(target))))
        return QStringLiteral("?");
    importer::ImportOptions options;
    if (QFileInfo::exists(target)) {
        if (!importer::isQuorvelMadeProject(target))
            throw std::runtime_error(QStringLiteral("%1 already exists and is not a project converted by Quorvel; it is left as it is.")
                                         .arg(QDir::toNativeSeparators(target))
                                         .toStdString());
        if (!ui::confirm(this, QStringLiteral("%1 already exists. Replace it with a new conversion?")
                                   .arg(QDir::toNativeSeparators(target))))
            return QStringLiteral("?");
        // Reached only when the existing target was made by Quorvel and the user agreed to replace
        // it.
        options.force = true;
    }
    QProgressDialog progress(QStringLiteral("Converting %1").arg(QFileInfo(path).fileName()),
                             QStringLiteral("Cancel"), 0, 100, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500); // only large files show it
    const importer::ImportResult result = importer::importAccess(path, target, options, [&](int done, int total) {
        // A range from 0 to 0 would make the dialog show a busy indicator, so a total that is not
        // known yet counts as 1.
        progress.setMaximum(total > 0 ? total : 1);
        progress.setValue(done);
        // False tells the importer that the user pressed Cancel.
        return !progress.wasCanceled();
    });
    return result.target;
#else
    return path;
#endif
}

// ---- RunHost ---------------------------------------------------------------

QString TForm2::database() const { return fields.database; }
// This and the getters below read the controls at the moment of the call, so they return what the
// window shows then. The control field is the exception: it is the one last taken over by
// chooseControlField().
QString TForm2::masterTable() const { return masterTableName(); }
QString TForm2::controlField() const { return fields.orts_id; }
QString TForm2::lastStepId() const { return Edit1->text(); }
void TForm2::setLastStepId(const QString& text) { Edit1->setText(text); }
QString TForm2::workingDirectory() const { return Edit3->text(); }
QString TForm2::parameterSymbol() const { return Edit6->text(); }
QString TForm2::iterationLimit() const { return Edit5->text(); }
QString TForm2::criterion() const { return Edit7->text(); }
QString TForm2::postCallFile() const { return Edit4->text(); }
// Built anew from the list box at each call, so the caller gets a copy that later changes to the
// list do not touch.
QStringList TForm2::modelTemplate() const { return listLines(ListBox1); }
QStringList TForm2::postCallTemplate() const { return listLines(ListBox3); }

void TForm2::log(const QString& line, bool select)
{
    ListBox2->addItem(line);
    if (select)
        ListBox2->setCurrentRow(ListBox2->count() - 1);
    // Unattended, the line also goes to standard output, in the local encoding. It is flushed at
    // once so that a pipe or log file shows it while the run is still going on.
    if (ui::unattended()) {
        std::fputs(line.toLocal8Bit().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

// Handles the events already waiting and returns, even if there are none.
void TForm2::processEventsOnce()
{
    QCoreApplication::processEvents();
}

// Sleeps until an event arrives, so waiting costs no processor time. During a run the progress
// clock wakes it about once a second, even when nothing else happens.
void TForm2::waitForEvents()
{
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}
