#pragma once

#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "app/uiseams.h"
#include "db/connection.h"
#include "db/query.h"
#include "exclusion/exclusion.h"
#include "launcher/stepprocess.h"
#include "run/rundriver.h"
#include "run/runhost.h"

class CheckListBox;
class CloseUpCombo;
class QLabel;
class QLineEdit;
class QListWidget;
class QProcess;
class QPushButton;
class QTabWidget;

// The fields of the window that last between events. "?" marks a value that
// was not given.
struct TForm2Fields {
    QString database = QStringLiteral("?");  // full path of the database file
    QString mastertab = QStringLiteral("?"); // master table named on the command line
    QString masterfld = QStringLiteral("?"); // control field named on the command line
    QString runfile = QStringLiteral("?");   // model template named on the command line
    QString pocfile = QStringLiteral("?");   // post-call template named on the command line
    bool autorun = false;                    // GO: run as soon as start-up is done
    QString mtab = QStringLiteral("?");      // master table, read afresh by each exclusion operation
    QString orts_id = QStringLiteral("?");   // the control field
    QString batch_line = QStringLiteral("?"); // the batch-file line being composed
};

// The main window: every control, the connection and its queries, and the
// fields. Its event handlers carry the program's behaviour.
class TForm2 : public QWidget, public RunHost {
    Q_OBJECT
public:
    // `args` are the command-line arguments without the program name.
    explicit TForm2(const QStringList& args = defaultArguments(), QWidget* parent = nullptr);
    ~TForm2() override;

    static QStringList defaultArguments();

    // The controls the handlers and tests reach. Every control, these and the
    // captions and panels that need no member, has its name as object name.
    // Above the page control.
    CloseUpCombo* mtable = nullptr;
    CloseUpCombo* id_list = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLabel* Label7 = nullptr;
    QLineEdit* Edit6 = nullptr;
    QLineEdit* Edit5 = nullptr;
    QLineEdit* Edit7 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    // Page "treatment exclusion".
    QWidget* TabSheet2 = nullptr;
    CheckListBox* CheckListBox1 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button5 = nullptr;
    QPushButton* Button6 = nullptr;
    // Page "batch call".
    QWidget* TabSheet1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QPushButton* Button2 = nullptr;
    QListWidget* ListBox1 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QPushButton* Button3 = nullptr;
    QListWidget* ListBox3 = nullptr;
    QListWidget* ListBox2 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* Button1 = nullptr;
    // Writes the calibration report beside the project and shows it.
    QPushButton* reportButton = nullptr;
    // Under the pages: where a run stands.
    QLabel* runProgress = nullptr;

    // Non-visual objects.
    db::Connection access_con;
    db::Query master{access_con, QStringLiteral("master")};
    db::Query trt_lst{access_con, QStringLiteral("trt_lst")};
    db::Query interf{access_con, QStringLiteral("interf")};
    db::Query hQry1{access_con, QStringLiteral("hQry1")};
    ui::FileDialogSettings OpenDialog1;
    ui::FileDialogSettings OpenDialog2;
    launcher::StepProcess optrun{this};

    // The window's fields (`database` is a RunHost operation too, hence the struct).
    TForm2Fields fields;

    // True once a "Program Stop" box has closed the window.
    bool programStopped() const { return m_programStopped; }
    // True once the start-up sequence has run (it runs only once).
    bool activated() const { return m_activated; }

    // RunHost.
    QString database() const override;
    QString masterTable() const override;
    QString controlField() const override;
    QString lastStepId() const override;
    void setLastStepId(const QString& text) override;
    QString workingDirectory() const override;
    QString parameterSymbol() const override;
    QString iterationLimit() const override;
    QString criterion() const override;
    QString postCallFile() const override;
    QStringList modelTemplate() const override;
    QStringList postCallTemplate() const override;
    void log(const QString& line, bool select) override;
    void progress(const run::RunProgress& progress, run::RunProgress::Event event) override;
    void processEventsOnce() override;
    void waitForEvents() override;

public Q_SLOTS:
    // Event handlers.
    void FormActivate();
    void mtableCloseUp();
    void id_listCloseUp();
    void CheckListBox1Click();
    void Button2Click();
    void Button3Click();
    void Button1Click();
    void reportButtonClick();

    // True while quorvel-report writes the report the button asked for.
    bool reportRunning() const { return m_report != nullptr; }
    // True while "go" runs the list.
    bool running() const { return m_driver.isRunning(); }
    // How the run ended, for the unattended exit status.
    run::RunDriver::Outcome runOutcome() const { return m_driver.outcome(); }
    // SIGTERM, SIGINT or SIGHUP to the program: a run ends its step's
    // processes and leaves the step unsaved; then the window closes.
    void endBySignal(int sig);

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void createControls();   // tform2layout.cpp
    void connectHandlers();

    // Button4 "all", Button5 "none", Button6 "invert": one handler, the
    // operation differs.
    using MarkOperation = void (*)(db::Query& trtLst, db::Query& interf, const QString& table,
                                   exclusion::MarkList& list);
    void markButtonClick(MarkOperation operation);

    // Handler bodies; they throw, and the handler shows the error.
    void startUp();
    bool chooseMasterTable(); // false after "Program Stop"
    void chooseControlField();
    void changeTemplate(QLineEdit* nameEdit, QListWidget* lines);
    void loadTemplate(const QString& path, QListWidget* lines);
    QString chooseFile(const ui::FileDialogSettings& settings);
    void programStop(const QString& title);
    QString masterTableName() const; // the selected entry of mtable
    void runList();
    void showProgress();
    void writeReport();
    void reportEnded(const QString& path, const QString& failure);
    // The SQLite project to open for a chosen file: an Access file is
    // converted first (after asking); "?" when the user declines.
    QString projectFor(const QString& path);

    QStringList m_args;
    bool m_activated = false;
    bool m_programStopped = false;
    bool m_closeAfterRun = false;
    run::RunDriver m_driver{*this, access_con, master, interf, hQry1, optrun};
    QTimer m_progressClock;                          // redraws the elapsed time during a run
    std::unique_ptr<run::ProgressPrinter> m_printer; // stderr, unattended
    QProcess* m_report = nullptr;                    // quorvel-report at work
};
