// Opening an Access project from the window: it is converted into a SQLite
// project next to it, after asking, and never replaces a foreign file.
#include "app/mainwindow.h"
#include "app/uiseams.h"
#include "app/checklistbox.h"
#include "app/closeupcombo.h"

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>

// Opens an Access file through app::MainWindow in the test's own process, with dialogs of
// ui::seams() replaced by lambdas, and checks the window, the questions asked and the files on
// disk. Before each test init() clears the recorded messages and copies the .mdb into a fresh
// temporary folder. Errors, stops and notices are gathered in m_errors, so one empty list shows
// that none was reported. The lambda for questions reads m_answer when it is asked, so a test sets
// it before activate().
class TstAccessOpen : public QObject {
    Q_OBJECT

    QStringList m_errors;
    QStringList m_questions;
    bool m_answer = true;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_mdb;

private Q_SLOTS:
    void init()
    {
        m_errors.clear();
        m_questions.clear();
        m_answer = true;
        ui::Seams& s = ui::seams();
        s.showError = [this](QWidget*, const QString& m) { m_errors << m; };
        s.programStop = [this](QWidget*, const QString& t) { m_errors << t; };
        s.openFile = [](QWidget*, const ui::FileDialogSettings&) { return QString(); };
        s.confirm = [this](QWidget*, const QString& q) {
            m_questions << q;
            return m_answer;
        };
        s.notice = [this](QWidget*, const QString& m) { m_errors << m; };
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_mdb = m_dir->path() + "/calib_project.mdb";
        // The conversion writes its result beside the source, so each test works on a copy and
        // leaves the test data folder alone.
        QVERIFY(QFile::copy(QStringLiteral(QUORVEL_TEST_DATA_DIR) + "/access/calib_project.mdb", m_mdb));
    }

    // The seams hold lambdas that captured this test object; resetting them after each test keeps
    // them from being called outside it.
    void cleanup() { ui::resetSeams(); }

    void convertsAndOpensTheProject()
    {
        app::MainWindow window(QStringList {"DB=" + m_mdb, "MT=sites", "MF=site_id"});
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        // No target exists yet in the fresh folder, so the question about converting is the only
        // one; replacing is not asked about.
        QCOMPARE(m_questions.size(), 1);
        QVERIFY(m_questions.first().contains("calib_project.sqlite"));
        const QString project = m_dir->path() + "/calib_project.sqlite";
        QCOMPARE(window.run().connection().databasePath(), project);
        QCOMPARE(window.run().settings().database, project);
        QCOMPARE(window.controls().treatmentList->count(), 4);
        QCOMPARE(window.controls().treatmentList->item(1)->text(), QStringLiteral("2: rye (late)"));
        QCOMPARE(window.controls().treatmentList->item(1)->checkState(), Qt::Checked);
    }

    void declinedConversionOpensNothing()
    {
        m_answer = false;
        app::MainWindow window(QStringList {"DB=" + m_mdb});
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        QVERIFY(!window.run().connection().isOpen());
        QCOMPARE(window.controls().masterTableCombo->count(), 0);
        QVERIFY(!QFile::exists(m_dir->path() + "/calib_project.sqlite"));
    }

    void foreignTargetIsNeverReplaced()
    {
        // The target's name is the source's with .sqlite in place of .mdb, so this text file
        // stands exactly where the conversion would write.
        const QString target = m_dir->path() + "/calib_project.sqlite";
        QFile foreign(target);
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.write("my own notes\n");
        foreign.close();
        app::MainWindow window(QStringList {"DB=" + m_mdb});
        window.activate();
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors.first().contains("not a project converted by Quorvel"), qPrintable(m_errors.first()));
        QVERIFY(foreign.open(QIODevice::ReadOnly));
        QCOMPARE(foreign.readAll(), QByteArray("my own notes\n"));
        QVERIFY(!window.run().connection().isOpen());
    }

    void earlierConversionIsReplacedAfterAsking()
    {
        {
            // The inner block destroys the first window before the second one converts again, so
            // the two windows never exist at the same time.
            app::MainWindow first(QStringList {"DB=" + m_mdb});
            first.activate();
            QCOMPARE(m_errors, QStringList {});
        }
        m_questions.clear();
        app::MainWindow window(QStringList {"DB=" + m_mdb, "MT=sites"});
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        QCOMPARE(m_questions.size(), 2); // convert? replace?
        QVERIFY(m_questions.last().contains("already exists"));
        QVERIFY(window.run().connection().isOpen());
    }
};

QTEST_MAIN(TstAccessOpen)
#include "tst_accessopen.moc"
