#pragma once

#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "app/startup.h"
#include "app/uiseams.h"
#include "run/run.h"

class CheckListBox;
class CloseUpCombo;
class QLabel;
class QLineEdit;
class QListWidget;
namespace process {
class Process;
}
class QPushButton;
class QTabWidget;

namespace app {

// The main window: a view of the run. It starts the run, shows its settings,
// log and progress, and passes the user's edits in.
class MainWindow : public QWidget, public StartupView {
    Q_OBJECT
public:
    // `args` are the command-line arguments without the program name.
    explicit MainWindow(const QStringList& args = defaultArguments(), QWidget* parent = nullptr);
    ~MainWindow() override;

    static QStringList defaultArguments();

    // Every control, and the captions and panels that need no member, has its
    // member's name as object name.
    struct Controls {
        // Above the pages.
        CloseUpCombo* masterTableCombo = nullptr;
        CloseUpCombo* controlFieldCombo = nullptr;
        QLineEdit* workingDirectoryEdit = nullptr;
        QLabel* parameterSymbolLabel = nullptr;
        QLineEdit* parameterSymbolEdit = nullptr;
        QLineEdit* iterationLimitEdit = nullptr;
        QLineEdit* criterionEdit = nullptr;
        QTabWidget* pages = nullptr;
        // Page "treatment exclusion".
        QWidget* exclusionPage = nullptr;
        CheckListBox* treatmentList = nullptr;
        QPushButton* markAllButton = nullptr;
        QPushButton* markNoneButton = nullptr;
        QPushButton* invertMarksButton = nullptr;
        // Page "batch call".
        QWidget* batchCallPage = nullptr;
        QLineEdit* modelFileEdit = nullptr;
        QPushButton* modelFileButton = nullptr;
        QListWidget* modelTemplateList = nullptr;
        QLineEdit* postCallFileEdit = nullptr;
        QPushButton* postCallFileButton = nullptr;
        QListWidget* postCallTemplateList = nullptr;
        QListWidget* messageList = nullptr;
        QLineEdit* lastStepEdit = nullptr;
        QPushButton* goButton = nullptr;
        // Writes the calibration report beside the project and shows it.
        QPushButton* reportButton = nullptr;
        // Under the pages: where a run stands.
        QLabel* runProgress = nullptr;
    };
    const Controls& controls() const { return m_controls; }
    ui::FileDialogSettings projectDialog() const { return m_projectDialog; }
    ui::FileDialogSettings templateDialog() const { return m_templateDialog; }

    run::Run& run() { return m_run; }
    const run::Run& run() const { return m_run; }
    // The keys of the start, once it ran.
    const commandline::Values& keys() const { return m_keys; }

    // True once a "Program Stop" box has closed the window.
    bool programStopped() const { return m_programStopped; }
    // True once the start-up sequence has run (it runs only once).
    bool activated() const { return m_activated; }
    // True while quorvel-report writes the report the button asked for.
    bool reportRunning() const { return m_report != nullptr; }
    // True while "go" runs the list.
    bool running() const { return m_run.driver().isRunning(); }
    // How the run ended, for the exit status.
    run::RunDriver::Outcome runOutcome() const { return m_run.driver().outcome(); }

    // A line of the activity log.
    void log(const QString& line, bool select);

    // StartupView.
    QString chooseProject() override;
    QString projectFor(const QString& path) override;
    void programStop(const QString& title) override;
    exclusion::MarkList& marks() override;
    void showTables(const QStringList& tables) override;
    void showMasterTable(const QString& table, const QStringList& fields) override;
    void showControlField(const QString& field) override;
    void showSettings() override;
    void go() override;

public Q_SLOTS:
    // The start-up sequence, at the first activation.
    void activate();
    void onMasterTableChosen();
    void onControlFieldChosen();
    void onTreatmentClicked();
    void onModelFileClicked();
    void onPostCallFileClicked();
    void onGoClicked();
    void onReportClicked();
    // SIGTERM, SIGINT or SIGHUP to the program: a run ends its step's
    // processes and leaves the step unsaved; then the window closes.
    void endBySignal(int sig);

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void createControls(); // mainwindowlayout.cpp
    void connectHandlers();
    void connectRun();

    void markButtonClicked(run::Run::MarkOperation operation);
    void chooseMasterTable();
    void changeTemplate(bool postCall);
    QString chooseFile(const ui::FileDialogSettings& settings);
    void onProgress(const run::RunProgress& progress, run::RunProgress::Event event);
    void onRunFinished(run::RunDriver::Outcome outcome, const QString& message);
    void showProgress();
    void writeReport();
    void reportEnded(const QString& path, const QString& failure);

    Controls m_controls;
    ui::FileDialogSettings m_projectDialog;
    ui::FileDialogSettings m_templateDialog;
    run::Run m_run;
    std::unique_ptr<exclusion::MarkList> m_marks;
    QStringList m_args;
    commandline::Values m_keys;
    bool m_activated = false;
    bool m_programStopped = false;
    bool m_closeAfterRun = false;
    QTimer m_progressClock;               // redraws the elapsed time during a run
    process::Process* m_report = nullptr; // quorvel-report at work
};

} // namespace app
