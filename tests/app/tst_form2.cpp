/*
 * Runs the TForm2 window against small SQLite files and batch templates in a temporary folder, and
 * checks what ends up in its widgets, in the database and in the recorded messages. Tests build
 * the form from KEY=value arguments, run its start-up with FormActivate() or by showing it, then
 * work its buttons, lists and RunHost interface. Before a test runs, init() rebuilds the main
 * database and points the ui::seams() hooks at recorders, so message boxes and file dialogs turn
 * into list entries that can be compared. The process's current directory is shared state as well,
 * since start-up can change it, and init() puts it back.
 */
#include "app/checklistbox.h"
#include "app/closeupcombo.h"
#include "app/tform2.h"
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

#include "../common/sqlscript.h"

#include <cstdio>
#include <unistd.h>

namespace {

using fixture::runSql;

// Reads through a connection of its own, so the result is what has reached the file and not what
// the form holds in memory. The first column of any statement is returned as integers, which lets
// the click test read the writes log too. A file that can't be opened or a query that fails gives
// an empty list, so the caller's comparison fails there.
QList<int> readStates(const QString& path, const QString& statement = QStringLiteral("select state from steps order by rowid"))
{
    QList<int> states;
    fixture::FileConnection con(path);
    if (con.isOpen()) {
        // The constructor already executes the statement, so the loop can start with next(). The
        // query is local to this block and is therefore gone before the connection is.
        QSqlQuery q(statement, con.db());
        while (q.next())
            states << q.value(0).toInt();
    }
    return states;
}

// Opened without the Text flag, so the bytes land unchanged and the templates keep their mix of
// CRLF and LF endings.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // QVERIFY returns from this helper only; the calling test is marked as failed but goes on
    // running.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QStringList lines(const QListWidget* list)
{
    QStringList l;
    for (int i = 0; i < list->count(); ++i)
        l << list->item(i)->text();
    return l;
}

// Only Qt::Checked counts as a mark; a partially checked entry would read as false.
QList<bool> marks(const QListWidget* list)
{
    QList<bool> m;
    for (int i = 0; i < list->count(); ++i)
        m << (list->item(i)->checkState() == Qt::Checked);
    return m;
}

} // namespace

// QtTest runs the private slots in the order they are declared. initTestCase() runs once at the
// start, init() before each test function and each of its data rows, and cleanupTestCase() at the
// end. A slot ending in _data supplies the rows for the slot of the same name, so the two must be
// renamed together.
class TstForm2 : public QObject {
    Q_OBJECT

private:
    // Deletes the folder and its content when the test object is destroyed, so files created by
    // the tests belong below it.
    QTemporaryDir m_tmp;
    QString m_dir;     // the database's folder, with its final separator
    QString m_db;      // steps + master_int
    QString m_noInt;   // steps without master_int
    // Takes the messages of both showError and notice, so an empty list proves that neither was
    // raised.
    QStringList m_errors;
    // Titles passed to programStop, kept apart from the errors because a stop ends the program
    // while an error only ends the current action.
    QStringList m_stops;
    // Settings of the file dialogs in the order they were requested; the size tells how often the
    // user would have been asked.
    QList<ui::FileDialogSettings> m_dialogs;
    // Path the next file dialogs return. Empty, as init() leaves it, stands for a cancelled
    // dialog.
    QString m_dialogAnswer;
    QString m_startDir;

    // Installs the hooks in the global seams. The lambdas keep a pointer to this object, so
    // cleanupTestCase() has to reset the seams before it goes away.
    void useRecorders()
    {
        ui::Seams& s = ui::seams();
        s.showError = [this](QWidget*, const QString& m) { m_errors << m; };
        s.programStop = [this](QWidget*, const QString& title) { m_stops << title; };
        s.openFile = [this](QWidget*, const ui::FileDialogSettings& settings) {
            m_dialogs << settings;
            return m_dialogAnswer;
        };
        // Answers no to every question and records nothing, so a test that needs a yes must
        // install its own hook.
        s.confirm = [](QWidget*, const QString&) { return false; };
        s.notice = [this](QWidget*, const QString& m) { m_errors << m; };
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Tests open and close windows one after another; without this, closing the last visible
        // one could tell the application to quit while later tests still need its event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(m_tmp.isValid());
        m_startDir = QDir::currentPath();
        // QTemporaryDir::path() has no final separator. It is added here because the tests compare
        // this string directly with the text of Edit3, and append file names to it.
        m_dir = m_tmp.path() + u'/';
        m_db = m_dir + QStringLiteral("proj.sqlite");
        m_noInt = m_tmp.filePath(QStringLiteral("noint/proj.sqlite"));
        // SQLite creates a missing database file but not a missing folder, so the folder has to
        // exist before runSql(). This database is made once and init() does not rebuild it, so
        // tests should leave it unchanged.
        QDir().mkpath(m_tmp.filePath(QStringLiteral("noint")));
        runSql(m_noInt, {QStringLiteral("create table steps(site_id integer, trtmnt_id integer, trtmnt text, state integer)")});
        // The line endings differ on purpose between the templates: the expected lists hold lines
        // without a carriage return and without an empty entry after the last line break.
        writeFile(m_dir + QStringLiteral("model.bat"), "model.exe -id $P\r\nrem default\r\n");
        writeFile(m_dir + QStringLiteral("other.bat"), "other $P\n");
        writeFile(m_dir + QStringLiteral("post.bat"), "post $P\r\n");
    }

    void init()
    {
        m_errors.clear();
        m_stops.clear();
        m_dialogs.clear();
        m_dialogAnswer.clear();
        useRecorders();
        // Choosing a database makes its folder the current one, so a test could otherwise find
        // model.bat only because of the test before it.
        QDir::setCurrent(m_startDir);
        // The tables are created from scratch, which would fail on a file that still has them.
        // State -99 is an excluded treatment and 0 an included one. The trigger fires for each
        // updated row even if the state keeps its value, so a save that changes nothing still
        // shows up in writes.
        QFile::remove(m_db);
        // Treatment 7 on two rows; rowid order: site 3, 1, 2, 4.
        runSql(m_db, {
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

    // Restores the global seams and leaves the temporary folder before it is deleted.
    void cleanupTestCase()
    {
        ui::resetSeams();
        QDir::setCurrent(m_startDir);
    }

    // ---- Layout --------------------------------------------------------------

    void controls_data()
    {
        // The geometry is relative to the parent named in the last column, so a control moved to
        // another panel needs new coordinates as well. The text is compared for labels, edits and
        // buttons; for other kinds it is left empty.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("parent");

        // The control's name doubles as the row tag, so a failure names the control and a single
        // one can be run from the command line.
        const auto row = [](const char* name, const char* kind, const char* text, QRect r, const char* parent) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind)
                                << QString::fromLatin1(text) << r << QString::fromLatin1(parent);
        };
        row("Label6", "QLabel", "master table:", {54, 12, 60, 13}, "Form2");
        row("mtable", "CloseUpCombo", "", {122, 8, 145, 21}, "Form2");
        row("Label8", "QLabel", "control field", {312, 8, 54, 13}, "Form2");
        row("id_list", "CloseUpCombo", "", {372, 5, 145, 21}, "Form2");
        row("Label4", "QLabel", "working directory", {31, 38, 80, 13}, "Form2");
        row("Edit3", "QLineEdit", "", {122, 35, 543, 21}, "Form2");
        row("Label7", "QLabel", "parameter symbol:", {26, 65, 85, 13}, "Form2");
        row("Edit6", "QLineEdit", "$P", {122, 62, 41, 21}, "Form2");
        row("l1", "QLabel", "( will be replaced by control field value in condition and batch call)",
            {165, 67, 309, 13}, "Form2");
        row("Label9", "QLabel", "maximum iteration count=", {32, 104, 119, 13}, "Form2");
        row("Edit5", "QLineEdit", "100", {157, 101, 41, 21}, "Form2");
        row("Label10", "QLabel", "stop iteration if break-off criterion <", {224, 104, 162, 13}, "Form2");
        row("Edit7", "QLineEdit", "0.0001", {390, 101, 51, 21}, "Form2");
        row("PageControl1", "QTabWidget", "", {31, 128, 690, 539}, "Form2");
        row("Label12", "QLabel", "checked treatments will be skipped", {40, 24, 166, 13}, "TabSheet2");
        row("CheckListBox1", "CheckListBox", "", {59, 46, 347, 451}, "TabSheet2");
        row("Button4", "QPushButton", "all", {472, 136, 75, 25}, "TabSheet2");
        row("Button5", "QPushButton", "none", {472, 167, 75, 25}, "TabSheet2");
        row("Button6", "QPushButton", "invert", {472, 198, 75, 25}, "TabSheet2");
        row("Panel2", "QFrame", "", {3, 24, 670, 145}, "TabSheet1");
        row("Label5", "QLabel", "template model call ", {23, 20, 93, 13}, "Panel2");
        row("Edit2", "QLineEdit", "model.bat", {133, 17, 140, 21}, "Panel2");
        row("Button2", "QPushButton", "change file", {279, 14, 75, 24}, "Panel2");
        row("ListBox1", "QListWidget", "", {5, 44, 657, 94}, "Panel2");
        row("Panel1", "QFrame", "", {1, 181, 672, 145}, "TabSheet1");
        row("Label11", "QLabel", "optional:", {81, 15, 40, 13}, "Panel1");
        row("Edit4", "QLineEdit", "?", {127, 12, 140, 21}, "Panel1");
        row("Button3", "QPushButton", "change file", {282, 14, 75, 25}, "Panel1");
        row("Label2", "QLabel", "post optimization call for each treatment in list:", {7, 34, 215, 13}, "Panel1");
        row("ListBox3", "QListWidget", "", {8, 53, 655, 76}, "Panel1");
        row("Label3", "QLabel", "process message", {8, 332, 82, 13}, "TabSheet1");
        row("ListBox2", "QListWidget", "", {9, 351, 657, 98}, "TabSheet1");
        row("Label1", "QLabel", "preparation for ID=", {9, 475, 88, 13}, "TabSheet1");
        row("Edit1", "QLineEdit", "-1", {103, 475, 41, 21}, "TabSheet1");
        row("Button1", "QPushButton", "go", {414, 471, 249, 25}, "TabSheet1");
        row("reportButton", "QPushButton", "report", {333, 471, 75, 25}, "TabSheet1");
        // Reaches from y 672 over 17 pixels to 689, one more than the stored height of 688, which
        // is why window() expects a taller form.
        row("runProgress", "QLabel", "", {31, 672, 690, 17}, "Form2");
    }

    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QRect, geometry);
        QFETCH(QString, parent);

        // Built but not activated, so the texts are the design values and the combos and lists
        // must still be empty.
        TForm2 form(QStringList{});
        QWidget* w = form.findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        // inherits() also accepts derived classes, so the kind is the least a control must be and
        // not its exact class.
        QVERIFY2(w->inherits(kind.toLatin1().constData()), w->metaObject()->className());
        QVERIFY(w->parentWidget());
        QCOMPARE(w->parentWidget()->objectName(), parent);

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
            // The width depends on the font, so the stored value is only a lower limit: Label6 may
            // come out wider than 60 but not narrower.
            QVERIFY(w->width() >= geometry.width());
        } else {
            QCOMPARE(w->geometry(), geometry);
        }
    }

    void window()
    {
        TForm2 form(QStringList{});
        QCOMPARE(form.objectName(), QStringLiteral("Form2"));
        QCOMPARE(form.windowTitle(), QStringLiteral("Quorvel"));
        QCOMPARE(form.size(), QSize(752, 700)); // the stored 688, and the progress line
        QCOMPARE(form.pos(), QPoint(50, 186));
        QCOMPARE(form.font().pointSize(), 8);
        // Edit2 lies in Panel2 on a tab page, so this shows that the font set on the form is
        // inherited down to nested children.
        QCOMPARE(form.Edit2->font().pointSize(), 8); // reaches the pages too
        QCOMPARE(form.Label7->toolTip(),
                 QStringLiteral("will be replaced in batch file by the content of the control field"));

        QCOMPARE(form.PageControl1->count(), 2);
        // The page order is not the order of the names: TabSheet2 is page 0, while TabSheet1 is
        // page 1 and the one open at the start.
        QCOMPARE(form.PageControl1->widget(0), form.TabSheet2);
        QCOMPARE(form.PageControl1->tabText(0), QStringLiteral("treatment exclusion"));
        QCOMPARE(form.PageControl1->widget(1), form.TabSheet1);
        QCOMPARE(form.PageControl1->tabText(1), QStringLiteral("batch call"));
        QCOMPARE(form.PageControl1->currentWidget(), form.TabSheet1);

        QCOMPARE(form.CheckListBox1->flow(), QListView::TopToBottom);
        QVERIFY(form.CheckListBox1->isWrapping());
        for (QListWidget* list : {static_cast<QListWidget*>(form.CheckListBox1), form.ListBox1, form.ListBox2, form.ListBox3}) {
            // sizeHintForRow() returns -1 for a row that does not exist, so an entry has to be
            // added before the row height can be checked.
            list->addItem(QStringLiteral("entry"));
            QCOMPARE(list->sizeHintForRow(0), 13);
        }

        QCOMPARE(form.OpenDialog1.fileName, QStringLiteral("*.mdb"));
        QVERIFY(form.OpenDialog1.nameFilters.join(u' ').contains(QStringLiteral("*.sqlite")));
        QVERIFY(form.OpenDialog1.nameFilters.join(u' ').contains(QStringLiteral("*.db")));
        QCOMPARE(form.OpenDialog2.fileName, QStringLiteral("*.bat"));
    }

    // Covers the state between constructor and FormActivate(): the text fields hold "?" as the
    // mark for not set, and no database is open yet.
    void fieldsAtStart()
    {
        TForm2 form(QStringList{});
        QCOMPARE(form.fields.database, QStringLiteral("?"));
        QCOMPARE(form.fields.mastertab, QStringLiteral("?"));
        QCOMPARE(form.fields.masterfld, QStringLiteral("?"));
        QCOMPARE(form.fields.runfile, QStringLiteral("?"));
        QCOMPARE(form.fields.pocfile, QStringLiteral("?"));
        QCOMPARE(form.fields.autorun, false);
        QCOMPARE(form.fields.mtab, QStringLiteral("?"));
        QCOMPARE(form.fields.orts_id, QStringLiteral("?"));
        QCOMPARE(form.fields.batch_line, QStringLiteral("?"));
        QVERIFY(!form.activated());
        QVERIFY(!form.access_con.isOpen());
    }

    // ---- Start-up --------------------------------------------------------------

    void bareStartCancelled()
    {
        // With no DB key, start-up asks for a file. The empty answer leaves the database field at
        // "?" and the combos unfilled, and is not reported as an error.
        TForm2 form(QStringList{});
        form.FormActivate();
        QCOMPARE(m_dialogs.size(), 1);
        QCOMPARE(m_dialogs.first().fileName, QStringLiteral("*.mdb"));
        QCOMPARE(form.fields.database, QStringLiteral("?"));
        QCOMPARE(form.mtable->count(), 0);
        QCOMPARE(form.id_list->count(), 0);
        QCOMPARE(form.CheckListBox1->count(), 0);
        QCOMPARE(form.Edit3->text(), QString());
        QCOMPARE(lines(form.ListBox1), QStringList{}); // no model.bat in the current directory
        QCOMPARE(m_errors, QStringList{});

        // The sequence runs once.
        form.FormActivate();
        QCOMPARE(m_dialogs.size(), 1);
    }

    void bareStartLooksUpTheModelInTheCurrentDirectory()
    {
        // Must come before FormActivate(). The dialog is cancelled, so there is no database folder
        // to search and the model file is looked up in the process's current directory.
        QDir::setCurrent(m_dir);
        TForm2 form(QStringList{});
        form.FormActivate();
        QCOMPARE(lines(form.ListBox1), (QStringList{"model.exe -id $P", "rem default"}));
    }

    void bareStartChoosesADatabase()
    {
        m_dialogAnswer = m_db;
        TForm2 form(QStringList{});
        form.FormActivate();
        QCOMPARE(m_errors, QStringList{});
        QCOMPARE(form.fields.database, m_db);
        QVERIFY(form.access_con.isOpen());
        QCOMPARE(form.mtable->count(), 4); // steps, master_int, writes and the view
        QVERIFY(form.mtable->findText(QStringLiteral("steps_view")) >= 0);
        // Nothing is preselected, so the user has to pick a master table.
        QCOMPARE(form.mtable->currentIndex(), -1);
        QCOMPARE(form.Edit3->text(), m_dir);
        // The chosen file's folder became the current directory.
        QCOMPARE(QDir::current().canonicalPath(), QDir(m_dir).canonicalPath());
        QCOMPARE(lines(form.ListBox1), (QStringList{"model.exe -id $P", "rem default"}));
    }

    void fullKeySet()
    {
        // Mixes upper and lower case on purpose: "db" and "mf" work as keys, and "STEPS" finds the
        // table steps. The form then shows the name as the database spells it.
        TForm2 form(QStringList{"db=" + m_db, "MT=STEPS", "mf=site_id", "RF=other.bat", "PF=post.bat",
                                "PRS=%ID%", "ID=3"});
        form.FormActivate();
        QCOMPARE(m_errors, QStringList{});
        QCOMPARE(m_stops, QStringList{});
        QCOMPARE(m_dialogs.size(), 0);
        QCOMPARE(form.fields.database, m_db);
        QCOMPARE(form.mtable->selectedText(), QStringLiteral("steps"));
        QCOMPARE(form.id_list->count(), 4);
        QCOMPARE(form.id_list->itemText(0), QStringLiteral("site_id"));
        QCOMPARE(form.id_list->selectedText(), QStringLiteral("site_id"));
        QCOMPARE(form.fields.orts_id, QStringLiteral("site_id"));
        // The list is ordered by the control field. The rows were inserted as sites 3, 1, 2, 4, so
        // sites 1 to 4 give treatments 7, 9, 7, 11. A treatment stays listed once per row, a null
        // text leaves nothing after the colon, and only site 2 with state -99 carries a mark.
        QCOMPARE(lines(form.CheckListBox1), (QStringList{"7: wet", "9: dry", "7: wet", "11: "}));
        QCOMPARE(marks(form.CheckListBox1), (QList<bool>{false, true, false, false}));
        QCOMPARE(form.Edit3->text(), m_dir);
        QCOMPARE(form.Edit2->text(), QStringLiteral("other.bat"));
        QCOMPARE(lines(form.ListBox1), QStringList{"other $P"});
        QCOMPARE(form.Edit4->text(), QStringLiteral("post.bat"));
        QCOMPARE(lines(form.ListBox3), QStringList{"post $P"});
        QCOMPARE(form.Edit6->text(), QStringLiteral("%ID%"));
        QCOMPARE(form.Edit1->text(), QStringLiteral("3"));
        QVERIFY(form.Button1->isEnabled()); // no GO
        QVERIFY(!form.programStopped());
    }

    void missingMasterTableStopsTheProgram()
    {
        TForm2 form(QStringList{"DB=" + m_db, "MT=nope", "MF=site_id"});
        // Shown first, so that isVisible() being false afterwards proves that the stop took the
        // window away.
        form.show();
        form.FormActivate();
        QCOMPARE(m_stops, QStringList{"master table missing in DB"});
        QCOMPARE(m_errors, QStringList{});
        QVERIFY(form.programStopped());
        QVERIFY(!form.isVisible());
        // The rest of the sequence did not run.
        QCOMPARE(form.id_list->count(), 0);
        QCOMPARE(form.Edit3->text(), QString());
    }

    void missingMasterIntStopsTheProgram()
    {
        // Uses the database that has steps but lacks master_int, so the master table is found and
        // it is the second table that causes the stop.
        TForm2 form(QStringList{"DB=" + m_noInt, "MT=steps", "MF=site_id"});
        form.FormActivate();
        QCOMPARE(m_stops, QStringList{"master_int missing in DB"});
        QVERIFY(form.programStopped());
        QCOMPARE(form.CheckListBox1->count(), 0);
        QCOMPARE(form.Edit3->text(), QString());
    }

    void masterTableWithoutControlField()
    {
        // A previous list stays until a control field is chosen.
        TForm2 form(QStringList{"DB=" + m_db, "MT=steps"});
        // Stands in for the list of an earlier choice. MT alone fills id_list, and only a chosen
        // control field may replace the checklist.
        form.CheckListBox1->addItem(QStringLiteral("earlier"));
        form.FormActivate();
        QCOMPARE(m_errors, QStringList{});
        QCOMPARE(form.id_list->count(), 4);
        QCOMPARE(form.id_list->currentIndex(), -1);
        QCOMPARE(form.fields.orts_id, QStringLiteral("?"));
        QCOMPARE(lines(form.CheckListBox1), QStringList{"earlier"});
        QCOMPARE(form.Edit3->text(), m_dir);
    }

    void errorsEndTheSequence_data()
    {
        // In the rows "@" stands for the database path and "@dir" for its folder. The paths are
        // known at run time, so the test puts them in.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");  // part of the error text
        // Empty if the error came before the working directory was set, the folder if it came
        // later. Errors in the keys, the database or the control field belong to the first group,
        // missing template files to the second.
        QTest::addColumn<QString>("edit3");    // how far the sequence came
        QTest::addColumn<QString>("edit4");

        QTest::newRow("unopenable database") << QStringList{"DB=/no/such/proj.sqlite"} << "does not exist" << "" << "?";
        QTest::newRow("blank before =") << QStringList{"DB =@"} << "unknown key \"DB \"" << "" << "?";
        QTest::newRow("misspelt key") << QStringList{"DB=@", "MFF=site_id"} << "unknown key \"MFF\"" << "" << "?";
        QTest::newRow("MF without MT") << QStringList{"DB=@", "MF=site_id"}
                                       << "no field \"site_id\": no master table is chosen (MT=)" << "" << "?";
        QTest::newRow("MF not among the fields") << QStringList{"DB=@", "MT=steps", "MF=nope"}
                                                 << "no field \"nope\" in table \"steps\"" << "" << "?";
        // PF names a file that exists, so "?" in Edit4 shows that the sequence ended at RF and
        // never reached PF.
        QTest::newRow("missing RF file") << QStringList{"DB=@", "RF=absent.bat", "PF=post.bat"} << "absent.bat"
                                         << "@dir" << "?";
        // The name is put into Edit4 before the file is read, so it stays there although reading
        // failed.
        QTest::newRow("missing PF file") << QStringList{"DB=@", "PF=absent.bat"} << "absent.bat" << "@dir"
                                         << "absent.bat";
    }

    void errorsEndTheSequence()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QFETCH(QString, edit3);
        QFETCH(QString, edit4);
        args.replaceInStrings(QStringLiteral("@"), m_db);
        // Added as the last argument so that a sequence running on past its error would start a
        // run; the enabled Button1 at the end proves that it did not.
        args << QStringLiteral("GO");
        edit3.replace(QStringLiteral("@dir"), m_dir);

        TForm2 form(args);
        form.FormActivate();
        QCOMPARE(m_errors.size(), 1);
        QVERIFY2(m_errors.first().contains(message), qPrintable(m_errors.first()));
        QCOMPARE(m_stops, QStringList{});
        QVERIFY(!form.programStopped());
        QCOMPARE(form.Edit3->text(), edit3);
        QCOMPARE(form.Edit4->text(), edit4);
        QCOMPARE(form.ListBox3->count(), 0);
        QVERIFY(form.Button1->isEnabled()); // GO did not happen
    }

    void defaultModelFoundInTheDatabaseFolder()
    {
        TForm2 form(QStringList{"DB=" + m_db});
        form.FormActivate();
        QCOMPARE(m_errors, QStringList{});
        QCOMPARE(lines(form.ListBox1), (QStringList{"model.exe -id $P", "rem default"}));
        QCOMPARE(form.Edit2->text(), QStringLiteral("model.bat"));
    }

    void goTriggersTheRunOnce_data()
    {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<bool>("runs");
        // The key is matched in either case but only as a whole word without a value: "GOX" and
        // "GO=1" start nothing and raise no error.
        QTest::newRow("GO") << "GO" << true;
        QTest::newRow("go") << "go" << true;
        QTest::newRow("GOX") << "GOX" << false;
        QTest::newRow("GO=1") << "GO=1" << false;
    }

    void goTriggersTheRunOnce()
    {
        QFETCH(QString, arg);
        QFETCH(bool, runs);
        TForm2 form(QStringList{"DB=" + m_db, arg});
        form.FormActivate();
        // No master table was chosen, so a run that starts fails on the master query.
        QCOMPARE(m_errors.isEmpty(), !runs);
        QCOMPARE(form.fields.autorun, runs);
        // Button1 is disabled when the run starts and stays so here, even though the run fails at
        // once.
        QCOMPARE(form.Button1->isEnabled(), !runs);
    }

    void firstShowRunsTheSequence()
    {
        TForm2 form(QStringList{"DB=" + m_db});
        form.show();
        // FormActivate() is not called here. The sequence is started by showing the window, so the
        // check keeps processing events until it has run.
        QTRY_VERIFY(form.activated());
        QVERIFY(form.access_con.isOpen());
        QCOMPARE(m_dialogs.size(), 0);
    }

    // ---- Choices in the window -------------------------------------------------

    void pickingAMasterTableAndAControlField()
    {
        TForm2 form(QStringList{"DB=" + m_db});
        form.FormActivate();
        // Typed text is never taken for an entry.
        form.mtable->setEditText(QStringLiteral("steps"));
        QCOMPARE(form.mtable->selectedText(), QString());

        form.mtable->setCurrentIndex(form.mtable->findText(QStringLiteral("steps")));
        // Opening and closing the list stands for the user's pick; the form acts on the selected
        // entry when the list closes.
        form.mtable->showPopup();
        form.mtable->hidePopup();
        QCOMPARE(m_stops, QStringList{});
        QCOMPARE(form.id_list->count(), 4);
        // Picking the table fills the field names only; the treatments wait for a control field.
        QCOMPARE(form.CheckListBox1->count(), 0);

        form.id_list->setCurrentIndex(form.id_list->findText(QStringLiteral("trtmnt")));
        form.id_list->showPopup();
        form.id_list->hidePopup();
        QCOMPARE(m_errors, QStringList{});
        QCOMPARE(form.fields.orts_id, QStringLiteral("trtmnt"));
        // Ordered by trtmnt: null, dry, wet, wet.
        QCOMPARE(lines(form.CheckListBox1), (QStringList{"11: ", "9: dry", "7: wet", "7: wet"}));

        // A control field without an entry selected: the database rejects it, the list stays.
        form.id_list->setCurrentIndex(-1);
        form.id_list->showPopup();
        form.id_list->hidePopup();
        // The rejected query adds one error and the four entries stay, so a failed choice does not
        // empty a valid list.
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(form.CheckListBox1->count(), 4);
    }

    void closingTheMasterTableListWithoutAPickStops()
    {
        TForm2 form(QStringList{"DB=" + m_db});
        form.FormActivate();
        // Nothing was selected before, so closing the list yields an empty table name. That is
        // handled like an unknown table and stops the program.
        form.mtable->showPopup();
        form.mtable->hidePopup();
        QCOMPARE(m_stops, QStringList{"master table missing in DB"});
        QVERIFY(form.programStopped());
    }

    // ---- Exclusion through the window --------------------------------------------

    void clickSavesTheMark()
    {
        TForm2 form(QStringList{"DB=" + m_db, "MT=steps", "MF=site_id"});
        form.show();
        form.FormActivate();
        // The form opens on the other page, and entries need a laid-out, visible list before
        // visualItemRect() and mouse clicks can hit them.
        form.PageControl1->setCurrentWidget(form.TabSheet2);
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        CheckListBox* list = form.CheckListBox1;
        QCOMPARE(list->count(), 4);

        // A mouse click on the check box of entry 0 (treatment 7, site 1).
        const QRect r = list->visualItemRect(list->item(0));
        // 6 pixels from the left edge falls on the check box; the click further down uses 60 to
        // land beside it, within the entry.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 6, r.center().y()));
        QCOMPARE(m_errors, QStringList{});
        QVERIFY(list->isChecked(0));
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(form.fields.mtab, QStringLiteral("steps"));
        // In rowid order: rows 1 and 2 are treatment 7 and change together, since a save goes by
        // treatment and not by site. Row 3 was -99 from the start and row 4 is not touched.
        QCOMPARE(readStates(m_db), (QList<int>{-99, -99, -99, 0}));
        QVERIFY(!list->isChecked(2)); // the other entry of 7 keeps no mark until reloaded
        // One statement: the two rows of treatment 7, once each.
        QCOMPARE(readStates(m_db, QStringLiteral("select row from writes order by rowid")), (QList<int>{1, 2}));

        // A click on the entry's text saves its mark as it stands.
        const QRect r3 = list->visualItemRect(list->item(3));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(r3.left() + 60, r3.center().y()));
        QCOMPARE(list->currentRow(), 3);
        QVERIFY(!list->isChecked(3));
        // Row 4 is logged although its state was 0 and stays 0: selecting an entry saves its mark
        // whether or not it changed.
        QCOMPARE(readStates(m_db, QStringLiteral("select row from writes order by rowid")), (QList<int>{1, 2, 4}));

        // The space bar on the selected entry saves like a click.
        list->setCurrentRow(1);
        QTest::keyClick(list, Qt::Key_Space);
        QVERIFY(!list->isChecked(1));
        // Entry 1 is treatment 9 in row 3; the space bar removes its mark, so -99 becomes 0.
        QCOMPARE(readStates(m_db), (QList<int>{-99, -99, 0, 0}));

        // Moving the selection by keyboard saves the newly selected entry's mark.
        CheckListMarks(*list).setChecked(3, true); // set by the program: writes nothing
        QCOMPARE(readStates(m_db), (QList<int>{-99, -99, 0, 0}));
        // Selecting by program saves nothing. Entry 2 is an unmarked entry of treatment 7, so a
        // save here would have set rows 1 and 2 back to 0, and the last comparison would fail.
        list->setCurrentRow(2);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentRow(), 3);
        QCOMPARE(readStates(m_db), (QList<int>{-99, -99, 0, -99}));
    }

    void buttonsWriteEveryRow()
    {
        TForm2 form(QStringList{"DB=" + m_db, "MT=steps", "MF=site_id"});
        form.FormActivate();

        form.Button4->click(); // all
        QCOMPARE(marks(form.CheckListBox1), (QList<bool>{true, true, true, true}));
        QCOMPARE(readStates(m_db), (QList<int>{-99, -99, -99, -99}));

        form.Button5->click(); // none
        QCOMPARE(marks(form.CheckListBox1), (QList<bool>{false, false, false, false}));
        QCOMPARE(readStates(m_db), (QList<int>{0, 0, 0, 0}));

        CheckListMarks(*form.CheckListBox1).setChecked(0, true);
        // The entries are written from top to bottom, each by treatment. Entry 0 sets both rows of
        // 7 to 0, entry 1 sets row 3 to -99, entry 2 sets both rows of 7 to -99 again, and entry 3
        // sets row 4. So all four rows end at -99, and another writing order would give another
        // result.
        form.Button6->click(); // invert: [x, -, -, -] -> [-, x, x, x]; the second row of 7 decides
        QCOMPARE(marks(form.CheckListBox1), (QList<bool>{false, true, true, true}));
        QCOMPARE(readStates(m_db), (QList<int>{-99, -99, -99, -99}));
        QCOMPARE(m_errors, QStringList{});
    }

    void buttonsBeforeAControlFieldShowTheError()
    {
        TForm2 form(QStringList{"DB=" + m_db, "MT=steps"});
        form.FormActivate();
        form.Button4->click();
        QCOMPARE(m_errors.size(), 1);
        // Still the states from init(): the failed call wrote nothing.
        QCOMPARE(readStates(m_db), (QList<int>{0, 0, -99, 0}));
        // The window stays usable.
        form.id_list->setCurrentIndex(0);
        form.id_list->showPopup();
        form.id_list->hidePopup();
        QCOMPARE(form.CheckListBox1->count(), 4);
    }

    // ---- Templates -------------------------------------------------------------

    void changeFileReadsFromTheWorkingDirectory()
    {
        TForm2 form(QStringList{"DB=" + m_db});
        form.FormActivate();
        // Picked elsewhere; read under its name from the working directory.
        m_dialogAnswer = QStringLiteral("/somewhere/else/post.bat");
        // Only the file name of the answer is used. The folder /somewhere/else does not exist, yet
        // the lines of post.bat appear because the file is read from the database's folder.
        form.Button2->click();
        QCOMPARE(m_dialogs.last().fileName, QStringLiteral("*.bat"));
        QCOMPARE(form.Edit2->text(), QStringLiteral("post.bat"));
        QCOMPARE(lines(form.ListBox1), QStringList{"post $P"});

        m_dialogAnswer = m_dir + QStringLiteral("absent.bat");
        form.Button3->click();
        // The new name is shown before the file is read, so after the error Edit4 holds absent.bat
        // and the list is empty.
        QCOMPARE(m_errors.size(), 1);
        QCOMPARE(form.Edit4->text(), QStringLiteral("absent.bat"));
        QCOMPARE(form.ListBox3->count(), 0);

        m_dialogAnswer.clear(); // cancel
        form.Button3->click();
        QCOMPARE(form.Edit4->text(), QStringLiteral("absent.bat"));
    }

    // ---- What the run sees -------------------------------------------------------

    void runHost()
    {
        TForm2 form(QStringList{"DB=" + m_db, "MT=steps", "MF=site_id", "PF=post.bat", "ID=4"});
        form.FormActivate();
        // Goes through the base class, so the test sees just what a run can reach. The values come
        // from the widgets as plain text; numbers such as the iteration limit are not converted
        // here.
        RunHost& host = form;
        QCOMPARE(host.database(), m_db);
        QCOMPARE(host.controlField(), QStringLiteral("site_id"));
        QCOMPARE(host.lastStepId(), QStringLiteral("4"));
        host.setLastStepId(QStringLiteral("7"));
        QCOMPARE(form.Edit1->text(), QStringLiteral("7"));
        QCOMPARE(host.workingDirectory(), m_dir);
        QCOMPARE(host.parameterSymbol(), QStringLiteral("$P"));
        QCOMPARE(host.iterationLimit(), QStringLiteral("100"));
        QCOMPARE(host.criterion(), QStringLiteral("0.0001"));
        QCOMPARE(host.postCallFile(), QStringLiteral("post.bat"));
        QCOMPARE(host.modelTemplate(), (QStringList{"model.exe -id $P", "rem default"}));
        QCOMPARE(host.postCallTemplate(), QStringList{"post $P"});
        host.log(QStringLiteral("one"), false);
        host.log(QStringLiteral("two"), true);
        QCOMPARE(lines(form.ListBox2), (QStringList{"one", "two"}));
        // After the second call, made with true, the newest line is the current one.
        QCOMPARE(form.ListBox2->currentRow(), 1);
    }

    void unattendedPrintsLogLinesAndRecordsErrors()
    {
        // Switches the whole process to unattended mode. The form lives in an inner block so that
        // it is destroyed before the mode is switched back.
        ui::setUnattended(true);
        const QString capture = m_tmp.filePath(QStringLiteral("stdout.txt"));
        {
            TForm2 form(QStringList{"DB=" + m_db, "MT=nope"});
            // Empties the buffer while stdout still points to the console, so earlier test output
            // does not end up in the capture file.
            std::fflush(stdout);
            // Keeps a second descriptor for the console, because freopen() closes the original
            // one.
            const int saved = dup(fileno(stdout));
            QVERIFY(std::freopen(qPrintable(capture), "w", stdout));
            form.log(QStringLiteral("step 3 started"), true);
            // The logged line may still sit in the buffer; without this flush it would be written
            // after dup2() and go to the console, leaving the file empty.
            std::fflush(stdout);
            dup2(saved, fileno(stdout));
            ::close(saved);
            // Taken before FormActivate(), so the error seen afterwards can only come from the
            // missing master table.
            QVERIFY(!ui::errorOccurred());
            form.FormActivate(); // "Program Stop" goes to stderr, no box
        }
        // Kept in a variable and checked later: a failing QVERIFY returns at once, so the mode and
        // the recorders are put back first.
        const bool failed = ui::errorOccurred();
        ui::setUnattended(false);
        useRecorders();
        QVERIFY(failed);
        QCOMPARE(m_stops, QStringList{}); // the recorder was not asked
        QFile f(capture);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("step 3 started\n"));
    }

    void guardedShowsTheMessage()
    {
        // The exception must not leave guarded(); its what() text arrives at the showError hook
        // instead.
        ui::guarded(nullptr, [] { throw std::runtime_error("boom"); });
        QCOMPARE(m_errors, QStringList{"boom"});
    }
};

// Creates the QApplication that widgets need and runs the slots. The moc file is included below
// because a Q_OBJECT class defined in a source file gets its meta-object code only that way;
// without it the program does not link.
QTEST_MAIN(TstForm2)
#include "tst_form2.moc"
