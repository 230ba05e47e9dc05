// What the user sees of a run: the progress line under the pages, the same
// numbers on stderr of an unattended run, and the report button.
#include "app/mainwindow.h"
#include "app/uiseams.h"
#include "report/reportprogram.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/sqlscript.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// The optimizer the batch interpreter finds first, in the working directory.
// It leaves its results in parm_int; step S02 fails with status 3. When the
// file wait-for-report is there, S02 first waits (at most 30 s) for the
// project's report, and fails with status 4 if it never came.
const char* const kOptimizer = R"(#!/bin/sh
db=""
for a in "$@"; do case "$a" in DB=*) db="${a#DB=}";; esac; done
if [ "$QUORVEL_STEP_ID" = S02 ] && [ -f wait-for-report ]; then
  i=0
  while [ ! -f project-report.html ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  [ -f project-report.html ] || exit 4
fi
sleep 0.3
[ "$QUORVEL_STEP_ID" = S02 ] && exit 3
sqlite3 -cmd ".timeout 10000" "$db" "UPDATE parm_int SET AVAL = IVAL * 10, error = 0.5;"
)";

using fixture::readAll;
using fixture::writeFile;

// Three steps, S01 to S03, of two parameters each.
struct Project {
    QTemporaryDir dir;
    QString folder; // with its final separator
    QString db;
    QString report; // where the report button writes

    bool create()
    {
        if (!dir.isValid())
            return false;
        folder = dir.path() + QLatin1Char('/');
        db = folder + QStringLiteral("project.sqlite");
        report = folder + QStringLiteral("project-report.html");
        QStringList sql = fixture::siteProjectTables();
        for (int i = 1; i <= 3; ++i) {
            sql << QStringLiteral("INSERT INTO sites VALUES ('S0%1', 0, %1, 'trt%1', 'results', 'site_id=''$P''',"
                                  " 'obs', 'var', 'sim', 'day', 'SSE')")
                       .arg(i);
            for (int p = 0; p < 2; ++p)
                sql << QStringLiteral("INSERT INTO master_int VALUES ('S0%1', 'crop.par', 'p%2', 0, 100, %1, 0.1, 1,"
                                      " 'a%2', NULL, NULL)")
                           .arg(i)
                           .arg(p);
        }
        for (const QString& s : sql) {
            QString error;
            fixture::sqlRows(db, s, &error);
            if (!error.isEmpty()) {
                qWarning("fixture: %s", qPrintable(error));
                return false;
            }
        }
        return writeFile(folder + QStringLiteral("optimizer.exe"), kOptimizer, true);
    }

    QStringList keys(const QStringList& more = {}) const
    {
        return QStringList {QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id")} + more;
    }
};

// A progress summary as the run words it, the elapsed and left times as patterns.
QRegularExpression progressLine(const QString& head, const QString& left, const QString& tail)
{
    return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(head)
                              + QStringLiteral(", 0:0\\d elapsed, ") + left + QStringLiteral(" left")
                              + QRegularExpression::escape(tail) + QStringLiteral("$"));
}

} // namespace

class TstRunWindow : public QObject {
    Q_OBJECT

private:
    QString m_startDir;
    QStringList m_questions;
    QStringList m_notices;
    QStringList m_opened;
    bool m_answer = false;

private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        m_startDir = QDir::currentPath();
        QVERIFY2(QFileInfo(report::reportProgram()).isExecutable(), qPrintable(report::reportProgram()));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty(),
                 "the fixtures need the sqlite3 shell");
    }

    void init()
    {
        m_questions.clear();
        m_notices.clear();
        m_opened.clear();
        m_answer = false;
        ui::Seams& s = ui::seams();
        s.confirm = [this](QWidget*, const QString& question) {
            m_questions << question;
            return m_answer;
        };
        s.showError = [this](QWidget*, const QString& m) { m_notices << QStringLiteral("error: ") + m; };
        s.programStop = [this](QWidget*, const QString& m) { m_notices << QStringLiteral("stop: ") + m; };
        s.notice = [this](QWidget*, const QString& m) { m_notices << m; };
        s.openFile = [](QWidget*, const ui::FileDialogSettings&) { return QString(); };
        s.openInBrowser = [this](const QString& path) {
            m_opened << path;
            return true;
        };
    }

    void cleanup()
    {
        ui::resetSeams();
        QDir::setCurrent(m_startDir);
    }

    // The line under the pages at the start, in the middle and at the end of
    // a run; the report button, pressed during the run, writes the report
    // while the run waits for it.
    void progressLineFollowsTheRun()
    {
        Project project;
        QVERIFY(project.create());
        QVERIFY(writeFile(project.folder + QStringLiteral("wait-for-report"), "1"));
        QDir::setCurrent(project.folder);
        app::MainWindow window(project.keys());
        window.show();
        QTRY_VERIFY(window.activated());
        QCOMPARE(window.controls().runProgress->text(), QString());
        QCOMPARE(window.controls().runProgress->parentWidget(), &window);

        QStringList seen;
        QTimer watch;
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, this, [&] {
            const QString text = window.controls().runProgress->text();
            if (seen.isEmpty() || seen.last() != text)
                seen << text;
            if (text.endsWith(QStringLiteral("S02 in work")) && !window.reportRunning() && m_opened.isEmpty())
                window.controls().reportButton->click();
        });
        watch.start();
        window.controls().goButton->click(); // the run goes on in the event loop
        QTRY_VERIFY_WITH_TIMEOUT(!window.running(), 60000);
        watch.stop();
        QVERIFY2(m_notices.isEmpty(), qPrintable(m_notices.join(u'\n')));

        // The line while a step is in work (between steps it shows none).
        const auto first = [&](const QString& prefix) {
            for (const QString& t : std::as_const(seen))
                if (t.startsWith(prefix) && t.endsWith(QStringLiteral(" in work")))
                    return t;
            return QString();
        };
        const QString all = seen.join(u'\n');
        QVERIFY2(first(QStringLiteral("0/3"))
                     .contains(progressLine(QStringLiteral("0/3 done, 0 failed"), QStringLiteral("\\?"),
                                            QStringLiteral("; S01 in work"))),
                 qPrintable(all));
        // Once a step of about a third of a second ended, the time left is estimated.
        QVERIFY2(first(QStringLiteral("1/3"))
                     .contains(progressLine(QStringLiteral("1/3 done, 0 failed"), QStringLiteral("0:0\\d"),
                                            QStringLiteral("; S02 in work"))),
                 qPrintable(all));
        QVERIFY2(first(QStringLiteral("2/3"))
                     .contains(progressLine(QStringLiteral("2/3 done, 1 failed"), QStringLiteral("0:0\\d"),
                                            QStringLiteral("; S03 in work"))),
                 qPrintable(all));
        QVERIFY2(window.controls().runProgress->text().contains(progressLine(
                     QStringLiteral("3/3 done, 1 failed"), QStringLiteral("0:00"), QStringLiteral("; list finished"))),
                 qPrintable(window.controls().runProgress->text()));

        // The report was written during the run (S02 waited for it) and shown.
        QCOMPARE(m_opened, QStringList {project.report});
        QVERIFY(report::isReportFile(project.report));
        QVERIFY(window.controls()
                    .messageList
                    ->findItems(QStringLiteral(" step S02 failed: optimizer status 3; nothing saved"), Qt::MatchExactly)
                    .size()
                == 1);
    }

    // The database refuses the next step's staging: the step before is saved,
    // the error box gives the database's message and "preparation for ID="
    // the step that ended, not the one refused.
    void refusedNextStepShowsTheStepThatEnded()
    {
        Project project;
        QVERIFY(project.create());
        QString error;
        fixture::sqlRows(project.db,
                         QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON parm_int WHEN NEW.IVAL >= 2"
                                        " BEGIN SELECT RAISE(ABORT, 'no staging for S02'); END"),
                         &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QDir::setCurrent(project.folder);
        app::MainWindow window(project.keys());
        window.show();
        QTRY_VERIFY(window.activated());
        window.controls().goButton->click(); // the run goes on in the event loop
        QTRY_VERIFY_WITH_TIMEOUT(!window.running(), 60000);
        QCOMPARE(m_notices,
                 QStringList {QStringLiteral("error: The parameters of step S02 could not be staged into"
                                             " parm_int: no staging for S02")});
        QCOMPARE(window.controls().lastStepEdit->text(), QStringLiteral("S01"));
        QCOMPARE(fixture::sqlRows(project.db,
                                  QStringLiteral("SELECT group_concat(aVAL) FROM master_int"
                                                 " WHERE site_id = 'S01'"),
                                  &error),
                 (QList<QVariantList> {{QStringLiteral("10.0,10.0")}}));
        QCOMPARE(fixture::sqlRows(project.db, QStringLiteral("SELECT group_concat(step_id) FROM quorvel_steps"), &error),
                 (QList<QVariantList> {{QStringLiteral("S01")}}));
    }

    // An unattended run: a line per ended step on stderr (no bar, stderr is
    // no terminal), and stdout exactly the log lines.
    void unattendedRunPrintsProgressOnStderr()
    {
        Project project;
        QVERIFY(project.create());
        // XDG_RUNTIME_DIR: else Qt's note about a missing runtime folder lands on stderr too.
        QTemporaryDir runtime;
        const fixture::Ended p = fixture::runProgram(
            {.program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel"),
             .arguments = project.keys({QStringLiteral("GO"), QStringLiteral("QUIT")}),
             .folder = project.folder,
             .environment = {QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                             QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path()},
             .timeoutMs = 120000});
        QVERIFY2(p.exitedWith(3), qPrintable(p.describe()));
        const QStringList err = QString::fromLocal8Bit(p.err).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(err.size() == 3, qPrintable(err.join(u'\n')));
        QVERIFY2(
            err[0].contains(progressLine(QStringLiteral("S01 saved; 1/3 done, 0 failed"), QStringLiteral("0:0\\d"), {})),
            qPrintable(err[0]));
        QVERIFY2(err[1].contains(progressLine(QStringLiteral("S02 failed (optimizer status 3); 2/3 done, 1 failed"),
                                              QStringLiteral("0:0\\d"), {})),
                 qPrintable(err[1]));
        QVERIFY2(
            err[2].contains(progressLine(QStringLiteral("S03 saved; 3/3 done, 1 failed"), QStringLiteral("0:00"), {})),
            qPrintable(err[2]));
        const QStringList out = QString::fromLocal8Bit(p.out).split(u'\n', Qt::SkipEmptyParts);
        const QStringList step = {QStringLiteral("parm_int cleared"), QStringLiteral("2 new parameter records inserted")};
        QStringList expected = step;
        expected << QStringLiteral(" step S01 finished; 2 parameter records saved")
                 << QStringLiteral(" step S01 finished; 2 parameter errors saved");
        expected << step << QStringLiteral(" step S02 failed: optimizer status 3; nothing saved");
        expected << step << QStringLiteral(" step S03 finished; 2 parameter records saved")
                 << QStringLiteral(" step S03 finished; 2 parameter errors saved")
                 << QStringLiteral("list finished; 1 of 3 steps failed: S02");
        QCOMPARE(out, expected);
    }

    // The button writes <project>-report.html; a file of that name that is
    // not one of its reports is replaced only when the user says yes.
    void reportButtonKeepsAForeignFile()
    {
        Project project;
        QVERIFY(project.create());
        QDir::setCurrent(project.folder);
        app::MainWindow window(project.keys());
        window.show();
        QTRY_VERIFY(window.activated());

        const QByteArray notes = "<html><body>my own notes</body></html>";
        QVERIFY(writeFile(project.report, notes));
        m_answer = false;
        window.controls().reportButton->click();
        QCOMPARE(m_questions.size(), 1);
        QVERIFY2(m_questions[0].contains(QStringLiteral("is not a calibration report")), qPrintable(m_questions[0]));
        QVERIFY(!window.reportRunning());
        QCOMPARE(readAll(project.report), notes);
        QVERIFY(m_opened.isEmpty());

        m_answer = true;
        window.controls().reportButton->click();
        QVERIFY(!window.controls().reportButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window.reportRunning(), 60000);
        QVERIFY(window.controls().reportButton->isEnabled());
        QVERIFY2(m_notices.isEmpty(), qPrintable(m_notices.join(u'\n')));
        QCOMPARE(m_questions.size(), 2);
        QVERIFY(report::isReportFile(project.report));
        QVERIFY(readAll(project.report).contains("Calibration report"));
        QCOMPARE(m_opened, QStringList {project.report});

        // Its own report is replaced without a question.
        QVERIFY(writeFile(project.report, readAll(project.report).replace("Calibration report", "Old report")));
        window.controls().reportButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.reportRunning(), 60000);
        QCOMPARE(m_questions.size(), 2);
        QVERIFY(!readAll(project.report).contains("Old report"));
        QCOMPARE(m_opened.size(), 2);
    }

    void nothingToReportYet()
    {
        app::MainWindow window(QStringList {});
        window.controls().reportButton->click();
        QCOMPARE(m_notices,
                 QStringList {QStringLiteral(
                     "Nothing to report yet: choose a project, its master table and its control field first.")});
        QVERIFY(!window.reportRunning());
        QVERIFY(m_opened.isEmpty());
    }
};

QTEST_MAIN(TstRunWindow)
#include "tst_runwindow.moc"
