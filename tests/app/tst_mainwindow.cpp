/*
 * Drives the main window in-process against a throwaway SQLite file and checks its layout,
 * start-up keys, list choices, exclusion marks, template files and the settings the run reads. Qt
 * Test calls init() before each test function and each data row; it clears the recorders, restores
 * the current directory and rebuilds the database, so marks saved by one test don't reach the
 * next. The window's dialogs are swapped for lambdas that log into m_errors, m_stops and
 * m_dialogs, and m_dialogAnswer steers the file dialog. A typical test builds a window from a key
 * list, calls activate() to run the start-up sequence, then compares controls with table contents
 * that readStates() fetches through its own connection.
 */
#include "app/checklistbox.h"
#include "app/closeupcombo.h"
#include "app/mainwindow.h"
#include "app/uiseams.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/files.h"
#include "tests/support/sqlscript.h"

#include <cstdio>
#include <unistd.h>

namespace {

using fixture::runSql;

// Returns the first column of the result as integers, read from the file and not from the window's
// lists. The default statement gives rowid order, which for init()'s data means sites 3, 1, 2, 4
// and differs from the order in the treatment list. A file that can't be opened or a failing
// statement gives an empty list, so a comparison with expected values then fails.
QList<int> readStates(const QString& path,
                      const QString& statement = QStringLiteral("select state from steps order by rowid"))
{
    QList<int> states;
    fixture::FileConnection con(path);
    if (con.isOpen()) {
        // The query is scoped to this block so that it is destroyed before the connection it uses.
        QSqlQuery q(statement, con.db());
        while (q.next())
            states << q.value(0).toInt();
    }
    return states;
}

// Turns a failed write into a test failure that names the path. The fixture:: qualifier is needed
// because the plain name would find this wrapper itself.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QVERIFY2(fixture::writeFile(path, bytes), qPrintable(path));
}

// Entry texts by row, so index 0 is the first entry. A list without entries compares equal to an
// empty QStringList.
QStringList lines(const QListWidget* list)
{
    QStringList l;
    for (int i = 0; i < list->count(); ++i)
        l << list->item(i)->text();
    return l;
}

// One flag per row, parallel to lines(). Just Qt::Checked counts as true; an entry with no check
// state reads as false.
QList<bool> marks(const QListWidget* list)
{
    QList<bool> m;
    for (int i = 0; i < list->count(); ++i)
        m << (list->item(i)->checkState() == Qt::Checked);
    return m;
}

} // namespace

// Qt Test finds the private slots by name: initTestCase, init and cleanupTestCase frame the run,
// and a slot ending in _data supplies the rows for the slot with the same name without that
// ending. The paths are set once for the whole run, while the recorders and the dialog answer
// start empty in each test.
class TstMainWindow : public QObject {
    Q_OBJECT

private:
    // Deletes its folder when the test object is destroyed, taking the databases and batch files
    // with it.
    QTemporaryDir m_tmp;
    QString m_dir;   // the database's folder, with its final separator
    QString m_db;    // steps + master_int
    QString m_noInt; // steps without master_int
    // Filled by both showError and notice, so an empty list means that neither was used.
    QStringList m_errors;
    // Titles passed to programStop, kept apart from m_errors so a test can tell a stopped program
    // from an error the window survives.
    QStringList m_stops;
    // The settings of each file dialog that was requested; its size counts how often the user
    // would have been asked.
    QList<ui::FileDialogSettings> m_dialogs;
    // The path the replaced file dialog returns. Empty stands for a cancelled dialog.
    QString m_dialogAnswer;
    // The current directory before any test ran. Choosing a database changes the current
    // directory, so it has to be put back.
    QString m_startDir;

    // Replaces the dialogs by lambdas that return at once, so no test blocks on a modal window.
    // They capture this, which is why cleanupTestCase() resets the seams before the test object
    // goes away.
    void useRecorders()
    {
        ui::Seams& s = ui::seams();
        s.showError = [this](QWidget*, const QString& m) { m_errors << m; };
        s.programStop = [this](QWidget*, const QString& title) { m_stops << title; };
        s.openFile = [this](QWidget*, const ui::FileDialogSettings& settings) {
            m_dialogs << settings;
            return m_dialogAnswer;
        };
        // Answers no and records nothing.
        s.confirm = [](QWidget*, const QString&) { return false; };
        s.notice = [this](QWidget*, const QString& m) { m_errors << m; };
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Tests show windows and destroy them while later tests still need the application, so the
        // loss of the last visible window must not ask it to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(m_tmp.isValid());
        m_startDir = QDir::currentPath();
        // The separator belongs to the value: the working directory field is compared with m_dir
        // as a whole.
        m_dir = m_tmp.path() + u'/';
        m_db = m_dir + QStringLiteral("proj.sqlite");
        m_noInt = m_tmp.filePath(QStringLiteral("noint/proj.sqlite"));
        // SQLite creates a database file but not its folder, so the folder has to exist before
        // runSql() opens the path.
        QDir().mkpath(m_tmp.filePath(QStringLiteral("noint")));
        runSql(m_noInt,
               {QStringLiteral("create table steps(site_id integer, trtmnt_id integer, trtmnt text, state integer)")});
        // The files mix CRLF and LF endings. The tests expect bare lines from both, with no empty
        // entry after the last terminator: this one yields "model.exe -id $P" and "rem default".
        writeFile(m_dir + QStringLiteral("model.bat"), "model.exe -id $P\r\nrem default\r\n");
        writeFile(m_dir + QStringLiteral("other.bat"), "other $P\n");
        writeFile(m_dir + QStringLiteral("post.bat"), "post $P\r\n");
    }

    // Runs before each data row too, so the rows of a table-driven test don't share a database or
    // recorded messages.
    void init()
    {
        m_errors.clear();
        m_stops.clear();
        m_dialogs.clear();
        m_dialogAnswer.clear();
        // initTestCase() doesn't install the recorders, so this call also puts them in place for
        // the first test.
        useRecorders();
        // A test that opened a database leaves the current directory in m_dir. Without this reset,
        // bareStartCancelled() could find model.bat there and its empty template list would no
        // longer hold.
        QDir::setCurrent(m_startDir);
        // Removing the file first lets the create statements below start from nothing; on the
        // first test there is no file yet and the failed removal is harmless.
        QFile::remove(m_db);
        // Treatment 7 on two rows; rowid order: site 3, 1, 2, 4.
        runSql(m_db,
               {
                   QStringLiteral("create table steps(site_id integer, trtmnt_id integer, trtmnt text, state integer)"),
                   QStringLiteral("insert into steps values (3,7,'wet',0),(1,7,'wet',0),(2,9,'dry',-99),(4,11,null,0)"),
                   QStringLiteral("create table master_int(FNAME text, PNAME text, site_id integer)"),
                   QStringLiteral("create view steps_view as select * from steps"),
                   // Every row written, so a test sees how many statements reached the table.
                   QStringLiteral("create table writes(row integer, state integer)"),
                   QStringLiteral("create trigger log_writes after update of state on steps "
                                  "begin insert into writes values (new.rowid, new.state); end"),
               });
    }

    void cleanupTestCase()
    {
        ui::resetSeams();
        // Leaves the temporary folder before it is deleted, since some platforms refuse to remove
        // a directory that is in use as the current one.
        QDir::setCurrent(m_startDir);
    }

    // ---- Layout --------------------------------------------------------------

    void controls_data()
    {
        // One row per control. The geometry is relative to the parent named in the last column,
        // not to the window, so controls on different pages may have overlapping rectangles.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("parent");

        // The name serves twice, as the row's tag in the test output and as the object name to
        // look up, so a failure points straight at the control. The rectangles are x, y, width,
        // height.
        const auto row = [](const char* name, const char* kind, const char* text, QRect r, const char* parent) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind) << QString::fromLatin1(text)
                                << r << QString::fromLatin1(parent);
        };
        row("masterTableLabel", "QLabel", "master table:", {54, 12, 60, 13}, "MainWindow");
        row("masterTableCombo", "CloseUpCombo", "", {122, 8, 145, 21}, "MainWindow");
        row("controlFieldLabel", "QLabel", "control field", {312, 8, 54, 13}, "MainWindow");
        row("controlFieldCombo", "CloseUpCombo", "", {372, 5, 145, 21}, "MainWindow");
        row("workingDirectoryLabel", "QLabel", "working directory", {31, 38, 80, 13}, "MainWindow");
        row("workingDirectoryEdit", "QLineEdit", "", {122, 35, 543, 21}, "MainWindow");
        row("parameterSymbolLabel", "QLabel", "parameter symbol:", {26, 65, 85, 13}, "MainWindow");
        row("parameterSymbolEdit", "QLineEdit", "$P", {122, 62, 41, 21}, "MainWindow");
        row("parameterSymbolNote", "QLabel", "( will be replaced by control field value in condition and batch call)",
            {165, 67, 309, 13}, "MainWindow");
        row("iterationLimitLabel", "QLabel", "maximum iteration count=", {32, 104, 119, 13}, "MainWindow");
        row("iterationLimitEdit", "QLineEdit", "100", {157, 101, 41, 21}, "MainWindow");
        row("criterionLabel", "QLabel", "stop iteration if break-off criterion <", {224, 104, 162, 13}, "MainWindow");
        row("criterionEdit", "QLineEdit", "0.0001", {390, 101, 51, 21}, "MainWindow");
        row("pages", "QTabWidget", "", {31, 128, 690, 539}, "MainWindow");
        row("exclusionNote", "QLabel", "checked treatments will be skipped", {40, 24, 166, 13}, "exclusionPage");
        row("treatmentList", "CheckListBox", "", {59, 46, 347, 451}, "exclusionPage");
        row("markAllButton", "QPushButton", "all", {472, 136, 75, 25}, "exclusionPage");
        row("markNoneButton", "QPushButton", "none", {472, 167, 75, 25}, "exclusionPage");
        row("invertMarksButton", "QPushButton", "invert", {472, 198, 75, 25}, "exclusionPage");
        row("modelCallPanel", "QFrame", "", {3, 24, 670, 145}, "batchCallPage");
        // The trailing space is part of the caption and is compared.
        row("modelFileLabel", "QLabel", "template model call ", {23, 20, 93, 13}, "modelCallPanel");
        row("modelFileEdit", "QLineEdit", "model.bat", {133, 17, 140, 21}, "modelCallPanel");
        row("modelFileButton", "QPushButton", "change file", {279, 14, 75, 24}, "modelCallPanel");
        row("modelTemplateList", "QListWidget", "", {5, 44, 657, 94}, "modelCallPanel");
        row("postCallPanel", "QFrame", "", {1, 181, 672, 145}, "batchCallPage");
        row("postCallFileLabel", "QLabel", "optional:", {81, 15, 40, 13}, "postCallPanel");
        row("postCallFileEdit", "QLineEdit", "?", {127, 12, 140, 21}, "postCallPanel");
        row("postCallFileButton", "QPushButton", "change file", {282, 14, 75, 25}, "postCallPanel");
        row("postCallNote", "QLabel", "post optimization call for each treatment in list:", {7, 34, 215, 13},
            "postCallPanel");
        row("postCallTemplateList", "QListWidget", "", {8, 53, 655, 76}, "postCallPanel");
        row("messageLabel", "QLabel", "process message", {8, 332, 82, 13}, "batchCallPage");
        row("messageList", "QListWidget", "", {9, 351, 657, 98}, "batchCallPage");
        row("lastStepLabel", "QLabel", "preparation for ID=", {9, 475, 88, 13}, "batchCallPage");
        row("lastStepEdit", "QLineEdit", "-1", {103, 475, 41, 21}, "batchCallPage");
        row("goButton", "QPushButton", "go", {414, 471, 249, 25}, "batchCallPage");
        row("reportButton", "QPushButton", "report", {333, 471, 75, 25}, "batchCallPage");
        // The tab widget ends at 128 + 539 = 667, so this line starts 5 pixels below it and ends
        // at 689, inside the window's height of 700.
        row("runProgress", "QLabel", "", {31, 672, 690, 17}, "MainWindow");
    }

    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QRect, geometry);
        QFETCH(QString, parent);

        // The window is not activated, so texts and counts are those set by construction, before
        // any key or file has been read.
        app::MainWindow window(QStringList {});
        // findChild searches the whole tree, so it also reaches controls inside pages and panels.
        // That is why the direct parent is checked separately below.
        QWidget* w = window.findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        // inherits() accepts subclasses as well; on failure the actual class name is printed.
        QVERIFY2(w->inherits(kind.toLatin1().constData()), w->metaObject()->className());
        QVERIFY(w->parentWidget());
        QCOMPARE(w->parentWidget()->objectName(), parent);

        // The text column is compared for labels, edits and buttons. Combos and lists are checked
        // for being empty instead, and the panels and the tab widget match no branch, so their
        // text column has no effect.
        if (auto* label = qobject_cast<QLabel*>(w))
            QCOMPARE(label->text(), text);
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            QCOMPARE(edit->text(), text);
        else if (auto* button = qobject_cast<QPushButton*>(w))
            QCOMPARE(button->text(), text);
        else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            QVERIFY(combo->isEditable());
            QCOMPARE(combo->count(), 0);
        } else if (auto* list = qobject_cast<QListWidget*>(w))
            QCOMPARE(list->count(), 0);

        if (qobject_cast<QLabel*>(w)) {
            // Labels size themselves to their caption from the stored place.
            QCOMPARE(w->pos(), geometry.topLeft());
            QCOMPARE(w->height(), geometry.height());
            // The caption's width depends on the font in use, so the stored width is a lower
            // bound: masterTableLabel may be wider than 60 but not narrower.
            QVERIFY(w->width() >= geometry.width());
        } else {
            QCOMPARE(w->geometry(), geometry);
        }
    }

    // Looks at a window that was neither shown nor activated, so no window manager has had a
    // chance to move or resize it.
    void appearance()
    {
        app::MainWindow window(QStringList {});
        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorvel"));
        QCOMPARE(window.size(), QSize(752, 700)); // the stored 688, and the progress line
        QCOMPARE(window.pos(), QPoint(50, 186));
        QCOMPARE(window.font().pointSize(), 8);
        QCOMPARE(window.controls().modelFileEdit->font().pointSize(), 8); // reaches the pages too
        QCOMPARE(window.controls().parameterSymbolLabel->toolTip(),
                 QStringLiteral("will be replaced in batch file by the content of the control field"));

        QCOMPARE(window.controls().pages->count(), 2);
        QCOMPARE(window.controls().pages->widget(0), window.controls().exclusionPage);
        QCOMPARE(window.controls().pages->tabText(0), QStringLiteral("treatment exclusion"));
        QCOMPARE(window.controls().pages->widget(1), window.controls().batchCallPage);
        QCOMPARE(window.controls().pages->tabText(1), QStringLiteral("batch call"));
        // The window opens on the second page, so a test that clicks in the treatment list has to
        // switch to the exclusion page first.
        QCOMPARE(window.controls().pages->currentWidget(), window.controls().batchCallPage);

        // With wrapping on, entries fill a column from top to bottom and continue in the next
        // column.
        QCOMPARE(window.controls().treatmentList->flow(), QListView::TopToBottom);
        QVERIFY(window.controls().treatmentList->isWrapping());
        // The cast gives all four elements one type, which a braced list in a range-for needs;
        // treatmentList is declared as a CheckListBox.
        for (QListWidget* list :
             {static_cast<QListWidget*>(window.controls().treatmentList), window.controls().modelTemplateList,
              window.controls().messageList, window.controls().postCallTemplateList}) {
            // sizeHintForRow() returns -1 for a row that doesn't exist, so each list needs an
            // entry before its row height can be measured.
            list->addItem(QStringLiteral("entry"));
            QCOMPARE(list->sizeHintForRow(0), 13);
        }

        QCOMPARE(window.projectDialog().fileName, QStringLiteral("*.mdb"));
        // The filters are joined so the check doesn't depend on which filter entry holds the
        // extension.
        QVERIFY(window.projectDialog().nameFilters.join(u' ').contains(QStringLiteral("*.sqlite")));
        QVERIFY(window.projectDialog().nameFilters.join(u' ').contains(QStringLiteral("*.db")));
        QCOMPARE(window.templateDialog().fileName, QStringLiteral("*.bat"));
    }

    // Constructing a window opens no connection and leaves the keys unset; that work waits for
    // activate().
    void fieldsAtStart()
    {
        app::MainWindow window(QStringList {});
        QCOMPARE(window.run().settings().database, QString());
        QVERIFY(!window.keys().masterTable);
        QVERIFY(!window.keys().controlField);
        QVERIFY(!window.keys().modelFile);
        QVERIFY(!window.keys().postCallFile);
        QCOMPARE(window.keys().go, false);
        QCOMPARE(window.run().settings().masterTable, QString());
        QCOMPARE(window.run().settings().controlField, QString());
        QVERIFY(!window.activated());
        QVERIFY(!window.run().connection().isOpen());
    }

    // ---- Start-up --------------------------------------------------------------

    void bareStartCancelled()
    {
        // Without a DB= key, activate() asks for a file. m_dialogAnswer is empty here, so the
        // dialog counts as cancelled, and neither that nor an absent default model file is
        // reported as an error.
        app::MainWindow window(QStringList {});
        window.activate();
        QCOMPARE(m_dialogs.size(), 1);
        QCOMPARE(m_dialogs.first().fileName, QStringLiteral("*.mdb"));
        QCOMPARE(window.run().settings().database, QString());
        QCOMPARE(window.controls().masterTableCombo->count(), 0);
        QCOMPARE(window.controls().controlFieldCombo->count(), 0);
        QCOMPARE(window.controls().treatmentList->count(), 0);
        QCOMPARE(window.controls().workingDirectoryEdit->text(), QString());
        QCOMPARE(lines(window.controls().modelTemplateList), QStringList {}); // no model.bat in the current directory
        QCOMPARE(m_errors, QStringList {});

        // The sequence runs once.
        window.activate();
        QCOMPARE(m_dialogs.size(), 1);
    }

    void bareStartLooksUpTheModelInTheCurrentDirectory()
    {
        // Must come before activate(), which looks for model.bat in the current directory when no
        // database was chosen. The dialog is still cancelled here, so the template lookup doesn't
        // depend on a database.
        QDir::setCurrent(m_dir);
        app::MainWindow window(QStringList {});
        window.activate();
        QCOMPARE(lines(window.controls().modelTemplateList), (QStringList {"model.exe -id $P", "rem default"}));
    }

    void bareStartChoosesADatabase()
    {
        m_dialogAnswer = m_db;
        app::MainWindow window(QStringList {});
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        QCOMPARE(window.run().settings().database, m_db);
        QVERIFY(window.run().connection().isOpen());
        QCOMPARE(window.controls().masterTableCombo->count(), 4); // steps, master_int, writes and the view
        QVERIFY(window.controls().masterTableCombo->findText(QStringLiteral("steps_view")) >= 0);
        // The combo is filled but nothing is selected; the master table is still the user's
        // choice.
        QCOMPARE(window.controls().masterTableCombo->currentIndex(), -1);
        QCOMPARE(window.controls().workingDirectoryEdit->text(), m_dir);
        // The chosen file's folder became the current directory.
        QCOMPARE(QDir::current().canonicalPath(), QDir(m_dir).canonicalPath());
        QCOMPARE(lines(window.controls().modelTemplateList), (QStringList {"model.exe -id $P", "rem default"}));
    }

    // Keys are matched without regard to case ("db", "mf"), and MT=STEPS selects the entry
    // "steps", so the table's own spelling is what selectedText() returns.
    void fullKeySet()
    {
        app::MainWindow window(
            QStringList {"db=" + m_db, "MT=STEPS", "mf=site_id", "RF=other.bat", "PF=post.bat", "PRS=%ID%", "ID=3"});
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        QCOMPARE(m_stops, QStringList {});
        QCOMPARE(m_dialogs.size(), 0);
        QCOMPARE(window.run().settings().database, m_db);
        QCOMPARE(window.controls().masterTableCombo->selectedText(), QStringLiteral("steps"));
        QCOMPARE(window.controls().controlFieldCombo->count(), 4);
        QCOMPARE(window.controls().controlFieldCombo->itemText(0), QStringLiteral("site_id"));
        QCOMPARE(window.controls().controlFieldCombo->selectedText(), QStringLiteral("site_id"));
        QCOMPARE(window.run().settings().controlField, QStringLiteral("site_id"));
        // The list follows the control field: sites 1, 2, 3, 4 carry treatments 7, 9, 7, 11. A
        // treatment appears once per row of the table, and a null name leaves nothing after the
        // colon.
        QCOMPARE(lines(window.controls().treatmentList), (QStringList {"7: wet", "9: dry", "7: wet", "11: "}));
        // A state of -99 shows as checked and 0 as unchecked, so treatment 9 alone starts marked.
        QCOMPARE(marks(window.controls().treatmentList), (QList<bool> {false, true, false, false}));
        QCOMPARE(window.controls().workingDirectoryEdit->text(), m_dir);
        QCOMPARE(window.controls().modelFileEdit->text(), QStringLiteral("other.bat"));
        // The template is listed as it stands in the file: $P stays although PRS= chose another
        // symbol.
        QCOMPARE(lines(window.controls().modelTemplateList), QStringList {"other $P"});
        QCOMPARE(window.controls().postCallFileEdit->text(), QStringLiteral("post.bat"));
        QCOMPARE(lines(window.controls().postCallTemplateList), QStringList {"post $P"});
        QCOMPARE(window.controls().parameterSymbolEdit->text(), QStringLiteral("%ID%"));
        QCOMPARE(window.controls().lastStepEdit->text(), QStringLiteral("3"));
        QVERIFY(window.controls().goButton->isEnabled()); // no GO
        QVERIFY(!window.programStopped());
    }

    void missingMasterTableStopsTheProgram()
    {
        app::MainWindow window(QStringList {"DB=" + m_db, "MT=nope", "MF=site_id"});
        // Shown first so that the isVisible() check below means something; a window that was never
        // shown would pass it anyway.
        window.show();
        window.activate();
        QCOMPARE(m_stops, QStringList {"master table missing in DB"});
        QCOMPARE(m_errors, QStringList {});
        QVERIFY(window.programStopped());
        QVERIFY(!window.isVisible());
        // The rest of the sequence did not run.
        QCOMPARE(window.controls().controlFieldCombo->count(), 0);
        QCOMPARE(window.controls().workingDirectoryEdit->text(), QString());
    }

    // This database has the requested table but no master_int. The sequence stops before the
    // treatment list and the working directory are filled.
    void missingMasterIntStopsTheProgram()
    {
        app::MainWindow window(QStringList {"DB=" + m_noInt, "MT=steps", "MF=site_id"});
        window.activate();
        QCOMPARE(m_stops, QStringList {"master_int missing in DB"});
        QVERIFY(window.programStopped());
        QCOMPARE(window.controls().treatmentList->count(), 0);
        QCOMPARE(window.controls().workingDirectoryEdit->text(), QString());
    }

    // MT= without MF= is not an error: the field combo is filled with nothing selected, and the
    // sequence goes on to the working directory.
    void masterTableWithoutControlField()
    {
        // A previous list stays until a control field is chosen.
        app::MainWindow window(QStringList {"DB=" + m_db, "MT=steps"});
        // Planted so that a list left alone can be told from one that was reloaded and came out
        // empty.
        window.controls().treatmentList->addItem(QStringLiteral("earlier"));
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        QCOMPARE(window.controls().controlFieldCombo->count(), 4);
        QCOMPARE(window.controls().controlFieldCombo->currentIndex(), -1);
        QCOMPARE(window.run().settings().controlField, QString());
        QCOMPARE(lines(window.controls().treatmentList), QStringList {"earlier"});
        QCOMPARE(window.controls().workingDirectoryEdit->text(), m_dir);
    }

    // In the arguments "@" stands for the database path, and "@dir" in the expected directory for
    // its folder. An empty directory means the sequence ended before that field was set, and "?"
    // is the post call field's initial text, so it means PF= was not reached.
    void errorsEndTheSequence_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");          // part of the error text
        QTest::addColumn<QString>("workingDirectory"); // how far the sequence came
        QTest::addColumn<QString>("postCallFile");

        QTest::newRow("unopenable database") << QStringList {"DB=/no/such/proj.sqlite"} << "does not exist"
                                             << ""
                                             << "?";
        // The blank stays part of the key, so "DB " is not taken for DB. Blanks around a value are
        // dropped, as numberKeysReachTheRun() shows.
        QTest::newRow("blank before =") << QStringList {"DB =@"} << "unknown key \"DB \""
                                        << ""
                                        << "?";
        QTest::newRow("misspelt key") << QStringList {"DB=@", "MFF=site_id"} << "unknown key \"MFF\""
                                      << ""
                                      << "?";
        QTest::newRow("MF without MT") << QStringList {"DB=@", "MF=site_id"}
                                       << "no field \"site_id\": no master table is chosen (MT=)"
                                       << ""
                                       << "?";
        QTest::newRow("MF not among the fields")
            << QStringList {"DB=@", "MT=steps", "MF=nope"} << "no field \"nope\" in table \"steps\""
            << ""
            << "?";
        // PF= names a file that exists, yet the field keeps "?" because the failing RF= file ends
        // the sequence first.
        QTest::newRow("missing RF file") << QStringList {"DB=@", "RF=absent.bat", "PF=post.bat"} << "absent.bat"
                                         << "@dir"
                                         << "?";
        // The name is put into the field before the file is read, so it stays visible after the
        // read has failed.
        QTest::newRow("missing PF file") << QStringList {"DB=@", "PF=absent.bat"} << "absent.bat"
                                         << "@dir"
                                         << "absent.bat";
    }

    void errorsEndTheSequence()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QFETCH(QString, workingDirectory);
        QFETCH(QString, postCallFile);
        args.replaceInStrings(QStringLiteral("@"), m_db);
        // Added to each row, so that a go button still enabled at the end shows that the error
        // kept the run from starting.
        args << QStringLiteral("GO");
        workingDirectory.replace(QStringLiteral("@dir"), m_dir);

        app::MainWindow window(args);
        window.activate();
        // Exactly one message: the first error ends the sequence, and later keys add none of their
        // own.
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors.first().contains(message), qPrintable(m_errors.first()));
        QCOMPARE(m_stops, QStringList {});
        QVERIFY(!window.programStopped());
        QCOMPARE(window.controls().workingDirectoryEdit->text(), workingDirectory);
        QCOMPARE(window.controls().postCallFileEdit->text(), postCallFile);
        QCOMPARE(window.controls().postCallTemplateList->count(), 0);
        QVERIFY(window.controls().goButton->isEnabled()); // GO did not happen
    }

    // No RF= is given, so the name already in the model file field is used and read from the
    // database's folder, although the test began in another directory.
    void defaultModelFoundInTheDatabaseFolder()
    {
        app::MainWindow window(QStringList {"DB=" + m_db});
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        QCOMPARE(lines(window.controls().modelTemplateList), (QStringList {"model.exe -id $P", "rem default"}));
        QCOMPARE(window.controls().modelFileEdit->text(), QStringLiteral("model.bat"));
    }

    // GO is matched as a whole argument and in either case. GOX and GO=1 start no run and raise no
    // error, unlike the misspelt key=value argument in errorsEndTheSequence_data().
    void goTriggersTheRunOnce_data()
    {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<bool>("runs");
        QTest::newRow("GO") << "GO" << true;
        QTest::newRow("go") << "go" << true;
        QTest::newRow("GOX") << "GOX" << false;
        QTest::newRow("GO=1") << "GO=1" << false;
    }

    void goTriggersTheRunOnce()
    {
        QFETCH(QString, arg);
        QFETCH(bool, runs);
        app::MainWindow window(QStringList {"DB=" + m_db, arg});
        window.activate();
        // Spins the event loop until the run has ended; when no run was started the condition
        // holds at once.
        QTRY_VERIFY(!window.running());
        // No master table was chosen, so a run that starts fails on the master query.
        QCOMPARE(m_errors.isEmpty(), !runs);
        QCOMPARE(window.keys().go, runs);
        // After a GO run the button stays disabled, even though the run has already ended with an
        // error.
        QCOMPARE(window.controls().goButton->isEnabled(), !runs);
    }

    void firstShowRunsTheSequence()
    {
        app::MainWindow window(QStringList {"DB=" + m_db});
        window.show();
        // The first show starts the sequence by itself, without a call to activate(). The check
        // polls while events are processed, so it passes even if the start is deferred to the
        // event loop.
        QTRY_VERIFY(window.activated());
        QVERIFY(window.run().connection().isOpen());
        QCOMPARE(m_dialogs.size(), 0);
    }

    // ---- Choices in the window -------------------------------------------------

    void pickingAMasterTableAndAControlField()
    {
        app::MainWindow window(QStringList {"DB=" + m_db});
        window.activate();
        // Typed text is never taken for an entry.
        window.controls().masterTableCombo->setEditText(QStringLiteral("steps"));
        QCOMPARE(window.controls().masterTableCombo->selectedText(), QString());

        window.controls().masterTableCombo->setCurrentIndex(
            window.controls().masterTableCombo->findText(QStringLiteral("steps")));
        // Opening and closing the popup stands for the user's pick. The window acts when the list
        // closes, so the index has to be set beforehand.
        window.controls().masterTableCombo->showPopup();
        window.controls().masterTableCombo->hidePopup();
        QCOMPARE(m_stops, QStringList {});
        QCOMPARE(window.controls().controlFieldCombo->count(), 4);
        QCOMPARE(window.controls().treatmentList->count(), 0);

        window.controls().controlFieldCombo->setCurrentIndex(
            window.controls().controlFieldCombo->findText(QStringLiteral("trtmnt")));
        window.controls().controlFieldCombo->showPopup();
        window.controls().controlFieldCombo->hidePopup();
        QCOMPARE(m_errors, QStringList {});
        // SQLite sorts nulls before text, so treatment 11, which has no name, comes first below.
        QCOMPARE(window.run().settings().controlField, QStringLiteral("trtmnt"));
        // Ordered by trtmnt: null, dry, wet, wet.
        QCOMPARE(lines(window.controls().treatmentList), (QStringList {"11: ", "9: dry", "7: wet", "7: wet"}));

        // A control field without an entry selected: the database rejects it, the list stays.
        window.controls().controlFieldCombo->setCurrentIndex(-1);
        window.controls().controlFieldCombo->showPopup();
        window.controls().controlFieldCombo->hidePopup();
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(window.controls().treatmentList->count(), 4);
    }

    // Closing the list with nothing selected is handled like an unknown MT= name: the same title
    // is recorded and the program stops.
    void closingTheMasterTableListWithoutAPickStops()
    {
        app::MainWindow window(QStringList {"DB=" + m_db});
        window.activate();
        window.controls().masterTableCombo->showPopup();
        window.controls().masterTableCombo->hidePopup();
        QCOMPARE(m_stops, QStringList {"master table missing in DB"});
        QVERIFY(window.programStopped());
    }

    // ---- Exclusion through the window --------------------------------------------

    void clickSavesTheMark()
    {
        app::MainWindow window(QStringList {"DB=" + m_db, "MT=steps", "MF=site_id"});
        // The mouse events below need an exposed window with its items laid out, so this test
        // shows the window where most others only activate it.
        window.show();
        window.activate();
        window.controls().pages->setCurrentWidget(window.controls().exclusionPage);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        CheckListBox* list = window.controls().treatmentList;
        QCOMPARE(list->count(), 4);

        // A mouse click on the check box of entry 0 (treatment 7, site 1).
        const QRect r = list->visualItemRect(list->item(0));
        // 6 pixels from the left edge hits the check box; the later click at 60 pixels lands on
        // the text.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 6, r.center().y()));
        QCOMPARE(m_errors, QStringList {});
        QVERIFY(list->isChecked(0));
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(window.run().settings().masterTable, QStringLiteral("steps"));
        // In rowid order the sites are 3, 1, 2, 4. The click was on site 1, but the save goes by
        // treatment, so both rows of treatment 7 become -99. The third value was -99 from the
        // start.
        QCOMPARE(readStates(m_db), (QList<int> {-99, -99, -99, 0}));
        QVERIFY(!list->isChecked(2)); // the other entry of 7 keeps no mark until reloaded
        // One statement: the two rows of treatment 7, once each.
        QCOMPARE(readStates(m_db, QStringLiteral("select row from writes order by rowid")), (QList<int> {1, 2}));

        // A click on the entry's text saves its mark as it stands.
        const QRect r3 = list->visualItemRect(list->item(3));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(r3.left() + 60, r3.center().y()));
        QCOMPARE(list->currentRow(), 3);
        QVERIFY(!list->isChecked(3));
        // The click rewrites 0 over 0, which the states can't show. The trigger's log can: row 4
        // has been added.
        QCOMPARE(readStates(m_db, QStringLiteral("select row from writes order by rowid")), (QList<int> {1, 2, 4}));

        // The space bar on the selected entry saves like a click.
        list->setCurrentRow(1);
        QTest::keyClick(list, Qt::Key_Space);
        QVERIFY(!list->isChecked(1));
        // Entry 1 is treatment 9, stored in the third row, so the space bar takes that value from
        // -99 to 0.
        QCOMPARE(readStates(m_db), (QList<int> {-99, -99, 0, 0}));

        // Moving the selection by keyboard saves the newly selected entry's mark.
        CheckListMarks(*list).setChecked(3, true); // set by the program: writes nothing
        QCOMPARE(readStates(m_db), (QList<int> {-99, -99, 0, 0}));
        list->setCurrentRow(2);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentRow(), 3);
        // The key press moves to entry 3 and saves its mark, -99 in the fourth row. Entry 2 is
        // unmarked although its treatment's rows hold -99; the first two values staying -99 show
        // that selecting it with setCurrentRow() saved nothing.
        QCOMPARE(readStates(m_db), (QList<int> {-99, -99, 0, -99}));
    }

    // The window is never shown: click() works on a hidden button as long as it is enabled.
    void markingWritesEveryRow()
    {
        app::MainWindow window(QStringList {"DB=" + m_db, "MT=steps", "MF=site_id"});
        window.activate();

        window.controls().markAllButton->click(); // all
        QCOMPARE(marks(window.controls().treatmentList), (QList<bool> {true, true, true, true}));
        QCOMPARE(readStates(m_db), (QList<int> {-99, -99, -99, -99}));

        window.controls().markNoneButton->click(); // none
        QCOMPARE(marks(window.controls().treatmentList), (QList<bool> {false, false, false, false}));
        QCOMPARE(readStates(m_db), (QList<int> {0, 0, 0, 0}));

        // Marks the entry in the list alone; the table still holds 0 in all four rows when invert
        // is pressed.
        CheckListMarks(*window.controls().treatmentList).setChecked(0, true);
        window.controls().invertMarksButton->click(); // invert: [x, -, -, -] -> [-, x, x, x]; the second row of 7 decides
        QCOMPARE(marks(window.controls().treatmentList), (QList<bool> {false, true, true, true}));
        // Entry 0 writes 0 to both rows of treatment 7, then entry 2 writes -99 to the same rows.
        // The later write stays, so the table ends at -99 while entry 0 is shown unmarked.
        QCOMPARE(readStates(m_db), (QList<int> {-99, -99, -99, -99}));
        QCOMPARE(m_errors, QStringList {});
    }

    void markingBeforeAControlFieldShowsTheError()
    {
        app::MainWindow window(QStringList {"DB=" + m_db, "MT=steps"});
        window.activate();
        window.controls().markAllButton->click();
        QCOMPARE(m_errors.size(), 1);
        // These are the values init() inserted, so the failed marking changed nothing.
        QCOMPARE(readStates(m_db), (QList<int> {0, 0, -99, 0}));
        // The window stays usable.
        window.controls().controlFieldCombo->setCurrentIndex(0);
        // Index 0 is site_id. Picking it after the error still loads the four treatments.
        window.controls().controlFieldCombo->showPopup();
        window.controls().controlFieldCombo->hidePopup();
        QCOMPARE(window.controls().treatmentList->count(), 4);
    }

    // ---- Templates -------------------------------------------------------------

    void changeFileReadsFromTheWorkingDirectory()
    {
        app::MainWindow window(QStringList {"DB=" + m_db});
        window.activate();
        // Picked elsewhere; read under its name from the working directory.
        m_dialogAnswer = QStringLiteral("/somewhere/else/post.bat");
        // The folder of the picked path is dropped and "post.bat" is read from the working
        // directory, so the picked folder need not exist.
        window.controls().modelFileButton->click();
        QCOMPARE(m_dialogs.last().fileName, QStringLiteral("*.bat"));
        QCOMPARE(window.controls().modelFileEdit->text(), QStringLiteral("post.bat"));
        QCOMPARE(lines(window.controls().modelTemplateList), QStringList {"post $P"});

        m_dialogAnswer = m_dir + QStringLiteral("absent.bat");
        window.controls().postCallFileButton->click();
        QCOMPARE(m_errors.size(), 1);
        // As at start-up, the field keeps the chosen name although the file could not be read, and
        // the list stays empty.
        QCOMPARE(window.controls().postCallFileEdit->text(), QStringLiteral("absent.bat"));
        QCOMPARE(window.controls().postCallTemplateList->count(), 0);

        m_dialogAnswer.clear(); // cancel
        window.controls().postCallFileButton->click();
        // Cancelling leaves the earlier name in place.
        QCOMPARE(window.controls().postCallFileEdit->text(), QStringLiteral("absent.bat"));
    }

    // ---- What the run sees -------------------------------------------------------

    // NX= and KR= fill the window's two fields; the other number keys reach
    // the run's settings, read into their types.
    void numberKeysReachTheRun()
    {
        // Blanks around the values and a lower-case key are included on purpose: "nx= 500 " has to
        // arrive as "500".
        app::MainWindow window(QStringList {"DB=" + m_db, "MT=steps", "MF=site_id", "nx= 500 ", "KR= 1E-10", "TL=90",
                                            "WORKERS=3", "STARTS=8", "WARM=0", "RETRY=2", "RUNTL=2.5"});
        window.activate();
        QCOMPARE(m_errors, QStringList {});
        QCOMPARE(window.controls().iterationLimitEdit->text(), QStringLiteral("500"));
        QCOMPARE(window.controls().criterionEdit->text(), QStringLiteral("1E-10"));
        const run::RunSettings s = window.run().readSettings();
        // The limit and the criterion stay text, exactly as in their fields, so "1E-10" is not
        // reformatted. The time limit and the worker count arrive as numbers.
        QCOMPARE(s.iterationLimit, QStringLiteral("500"));
        QCOMPARE(s.criterion, QStringLiteral("1E-10"));
        QCOMPARE(s.timeLimit, 90.0);
        QCOMPARE(s.workers, 3);
        // In order, the values come from STARTS=8, WARM=0, RETRY=2 and RUNTL=2.5.
        QCOMPARE(s.fit, (common::GivenFitOptions {8, false, 2, 2.5}));
    }

    // Checks the run's view of the window in both directions: settings and the last step are read
    // from the fields, and a new step id is written back into its field.
    void runHost()
    {
        app::MainWindow window(QStringList {"DB=" + m_db, "MT=steps", "MF=site_id", "PF=post.bat", "ID=4"});
        window.activate();
        RunHost& host = window.run();
        // A copy taken here, so the later setLastStepId() call doesn't affect the values compared
        // through s.
        const run::RunSettings s = host.readSettings();
        QCOMPARE(s.database, m_db);
        QCOMPARE(s.controlField, QStringLiteral("site_id"));
        QCOMPARE(host.lastStepId(), QStringLiteral("4"));
        host.setLastStepId(QStringLiteral("7"));
        QCOMPARE(window.controls().lastStepEdit->text(), QStringLiteral("7"));
        QCOMPARE(s.workingDirectory, m_dir);
        QCOMPARE(s.parameterSymbol, QStringLiteral("$P"));
        QCOMPARE(s.iterationLimit, QStringLiteral("100"));
        QCOMPARE(s.criterion, QStringLiteral("0.0001"));
        QCOMPARE(s.fit, common::GivenFitOptions {}); // none given: none on line 1
        QCOMPARE(s.postCallFile, QStringLiteral("post.bat"));
        QCOMPARE(s.modelTemplate, (QStringList {"model.exe -id $P", "rem default"}));
        QCOMPARE(s.postCallTemplate, QStringList {"post $P"});
        // The run's log reaches the window's list.
        Q_EMIT window.run().driver().logged(QStringLiteral("one"), false);
        Q_EMIT window.run().driver().logged(QStringLiteral("two"), true);
        // Compared right after the signals were emitted, without spinning the event loop, so the
        // lines have to be delivered synchronously.
        QCOMPARE(lines(window.controls().messageList), (QStringList {"one", "two"}));
        // The newest line becomes the current one.
        QCOMPARE(window.controls().messageList->currentRow(), 1);
    }

    // guarded() catches what the callable throws and passes its what() text to a message seam, so
    // the exception doesn't leave the call.
    void guardedShowsTheMessage()
    {
        ui::guarded(nullptr, [] { throw std::runtime_error("boom"); });
        QCOMPARE(m_errors, QStringList {"boom"});
    }
};

// Creates the QApplication that widgets need and runs the slots. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstMainWindow)
#include "tst_mainwindow.moc"
