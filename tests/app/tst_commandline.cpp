/*
 * Checks how argument lists become commandline::Values and how such values are written back as
 * arguments, then how a path gives its folder. Most cases are rows of a _data slot, which Qt Test
 * runs before the slot of the same name; that slot then runs once per row. app::parseCommandLine
 * gives quorvel's own reading, while commandline::parse is called where the program matters. The
 * paths are plain text here: the tests create none of them.
 */
#include "app/startup.h"
#include "run/runsettings.h"

#include "commandline/keys.h"

#include <QtTest>

// Holds no members, so each slot builds its own Values and the slots can run alone or in any
// order.
class TstCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keys_data()
    {
        // One table serves eight optional members: "field" picks the member by name and must be a
        // key of the hash in keys(). An expected "?" stands for a member that was not set.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");

        QTest::newRow("nothing given") << QStringList {} << "database"
                                       << "?";
        QTest::newRow("DB") << QStringList {"DB=/data/proj.sqlite"} << "database"
                            << "/data/proj.sqlite";
        QTest::newRow("key in any case, value keeps case") << QStringList {"db=/Data/Proj.sqlite"} << "database"
                                                           << "/Data/Proj.sqlite";
        QTest::newRow("later wins") << QStringList {"DB=a.mdb", "DB=b.mdb"} << "database"
                                    << "b.mdb";
        // A "?" does not reset the key: the earlier a.mdb survives, although a later argument wins
        // otherwise.
        QTest::newRow("? counts as not given") << QStringList {"DB=a.mdb", "DB=?"} << "database"
                                               << "a.mdb";
        // Given but empty differs from not given: the member holds "", so the result is "" and not
        // "?".
        QTest::newRow("empty value is given") << QStringList {"DB="} << "database"
                                              << "";
        // Only the first = splits the argument, so the value keeps its own = and its blank.
        QTest::newRow("value with = and blanks") << QStringList {"DB=/a b/c=d.sqlite"} << "database"
                                                 << "/a b/c=d.sqlite";
        QTest::newRow("MT") << QStringList {"mT=Steps"} << "mastertab"
                            << "Steps";
        QTest::newRow("MF") << QStringList {"MF=site_id"} << "masterfld"
                            << "site_id";
        QTest::newRow("RF") << QStringList {"rf=Model.bat"} << "runfile"
                            << "Model.bat";
        QTest::newRow("PF") << QStringList {"Pf=post.bat"} << "pocfile"
                            << "post.bat";
        QTest::newRow("PRS") << QStringList {"PRS=%ID%"} << "prs"
                             << "%ID%";
        QTest::newRow("PRS not given") << QStringList {"PRS=?"} << "prs"
                                       << "?";
        QTest::newRow("ID") << QStringList {"id=A17"} << "id"
                            << "A17";
        QTest::newRow("TL") << QStringList {"tl=90"} << "timeLimit"
                            << "90";
        // "XDB=a" contains "DB=" from its second character on; a search anywhere in the argument
        // would take it for the database.
        QTest::newRow("key must begin the argument") << QStringList {"XDB=a"} << "database"
                                                     << "?";
        QTest::newRow("no = is no key") << QStringList {"DB"} << "database"
                                        << "?";
        QTest::newRow("keys are independent") << QStringList {"MT=a", "MF=b"} << "mastertab"
                                              << "a";
    }

    void keys()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const commandline::Values cl = app::parseCommandLine(args);
        const auto shown = [](const std::optional<QString>& v) { return v.value_or(QStringLiteral("?")); };
        const QHash<QString, QString> fields {
            {"database", shown(cl.database)},
            {"mastertab", shown(cl.masterTable)},
            {"masterfld", shown(cl.controlField)},
            {"runfile", shown(cl.modelFile)},
            {"pocfile", shown(cl.postCallFile)},
            {"prs", shown(cl.parameterSymbol)},
            {"id", shown(cl.stepId)},
            {"timeLimit", shown(cl.timeLimit)},
        };
        // QHash::value gives an empty string for a missing key, so a misspelt field would pass a
        // row that expects "". This check fails it first.
        QVERIFY(fields.contains(field));
        QCOMPARE(fields.value(field), expected);
    }

    void flags_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("autorun");
        QTest::addColumn<bool>("quit");
        QTest::newRow("none") << QStringList {"DB=x"} << false << false;
        QTest::newRow("GO") << QStringList {"GO"} << true << false;
        QTest::newRow("go in lower case") << QStringList {"go"} << true << false;
        // A flag must be the whole argument apart from case, so neither a longer word nor a value
        // after = sets it.
        QTest::newRow("GOX is not GO") << QStringList {"GOX"} << false << false;
        QTest::newRow("GO=1 is not GO") << QStringList {"GO=1"} << false << false;
        QTest::newRow("QUIT any case") << QStringList {"Quit"} << false << true;
        QTest::newRow("QUIT=1 is not QUIT") << QStringList {"QUIT=1"} << false << false;
        QTest::newRow("both") << QStringList {"GO", "QUIT"} << true << true;
    }

    void flags()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, autorun);
        QFETCH(bool, quit);
        const commandline::Values cl = app::parseCommandLine(args);
        // Both flags are compared in each row, so a GO that also set quit would fail.
        QCOMPARE(cl.go, autorun);
        QCOMPARE(cl.quit, quit);
    }

    void unknownKeys_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("unknown");
        // The bare "DB" at the end sets nothing, as keys_data shows, yet it is not reported
        // either.
        QTest::newRow("all known") << QStringList {"db=a",      "MT=t", "MF=f", "RF=r",      "PF=p",
                                                   "PRS=$P",    "ID=1", "TL=5", "WORKERS=2", "LEAVE=*.nc",
                                                   "LINK=in/*", "GO",   "QUIT", "DB"}
                                   << QStringList {};
        // The key is all the text before the =, blank included. "DB " is therefore not DB, and it
        // is reported with its blank.
        QTest::newRow("blank before =") << QStringList {"DB =x"} << QStringList {"DB "};
        // Only the key is reported, without its value and in the case it was typed: "MFF=x" gives
        // "MFF". The known DB= between the two leaves no gap in the list.
        QTest::newRow("misspelt, in order") << QStringList {"MFF=x", "DB=a", "xdb=a"} << QStringList {"MFF", "xdb"};
        QTest::newRow("flags with a value are only no flags") << QStringList {"GO=1", "quit=1"} << QStringList {};
    }

    void unknownKeys()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, unknown);
        QCOMPARE(app::parseCommandLine(args).unknownKeys, unknown);
    }

    // One table serves three programs: each takes its own keys and no others.
    void programsTakeTheirKeys_data()
    {
        QTest::addColumn<int>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("unknown");
        const int quorvel = int(commandline::Program::Quorvel);
        const int parallel = int(commandline::Program::Parallel);
        const int report = int(commandline::Program::Report);
        // unknownArguments holds the whole argument, "ID=5", where unknownKeys holds the key
        // alone.
        QTest::newRow("parallel: no ID=, GO or QUIT")
            << parallel << QStringList {"DB=a", "ID=5", "GO", "quit", "JOBS=2"} << QStringList {"ID=5", "GO", "quit"};
        QTest::newRow("parallel: MERGE alone") << parallel << QStringList {"merge", "MERGE=1"} << QStringList {"MERGE=1"};
        QTest::newRow("report: OUT= and ID=, no RF=")
            << report << QStringList {"out=r.html", "ID=7", "RF=m.bat"} << QStringList {"RF=m.bat"};
        // For quorvel the foreign keys go to unknownKeys, so unknownArguments stays empty; the end
        // of the test checks the other list.
        QTest::newRow("quorvel: no OUT= or JOBS=")
            << quorvel << QStringList {"OUT=r.html", "JOBS=2", "WORKERS=2"} << QStringList {};
    }

    void programsTakeTheirKeys()
    {
        QFETCH(int, program);
        QFETCH(QStringList, args);
        QFETCH(QStringList, unknown);
        const commandline::Values v = commandline::parse(args, commandline::Program(program));
        QCOMPARE(v.unknownArguments, unknown);
        // The expected list is fixed here, not in the table: it fits the one quorvel row, where
        // WORKERS= is known and OUT= and JOBS= are not. A further quorvel row with other keys
        // needs a column for it.
        if (commandline::Program(program) == commandline::Program::Quorvel)
            QCOMPARE(v.unknownKeys, (QStringList {"OUT", "JOBS"}));
    }

    void keysOfTheirOwn()
    {
        const commandline::Values p = commandline::parse({"merge", "SBATCH=?", "ENGINE=?", "jobs=3"},
                                                         commandline::Program::Parallel);
        QVERIFY(p.merge);
        QCOMPARE(p.sbatch, std::optional<QString>("?")); // sbatch's options are taken as given
        // The same "?" that SBATCH= keeps as its value leaves ENGINE= not given, so the key
        // decides what "?" means.
        QVERIFY(!p.engine);
        QCOMPARE(p.jobs, std::optional<QString>("3"));
        const commandline::Values r = commandline::parse({"ID=S07", "OUT=x.html"}, commandline::Program::Report);
        // The report's ID= fills the same member as quorvel's.
        QCOMPARE(r.stepId, std::optional<QString>("S07"));
        QCOMPARE(r.output, std::optional<QString>("x.html"));
    }

    // A slice's command line, written from the table and read back the same.
    void writesACommandLineBack()
    {
        commandline::Values v;
        v.database = QStringLiteral("/s/slice-1/p.sqlite");
        v.masterTable = QStringLiteral("sites");
        v.controlField = QStringLiteral("site_id");
        v.postCallFile = QStringLiteral("post.bat");
        v.modelFile = QString(); // given empty: not written
        v.timeLimit = QStringLiteral("30");
        v.workers = QStringLiteral("2");
        v.leave = QStringLiteral("*.nc;big/*");
        v.go = true;
        v.quit = true;
        const QStringList args = commandline::write(v, commandline::Program::Quorvel);
        QCOMPARE(args,
                 (QStringList {"DB=/s/slice-1/p.sqlite", "MT=sites", "MF=site_id", "PF=post.bat", "TL=30", "WORKERS=2",
                               "LEAVE=*.nc;big/*", "GO", "QUIT"}));
        const commandline::Values back = app::parseCommandLine(args);
        QCOMPARE(back.database, v.database);
        QCOMPARE(back.postCallFile, v.postCallFile);
        QCOMPARE(back.leave, v.leave);
        // The model file is the one value that changes on the way: it was set but empty, was not
        // written, and so comes back unset. The empty unknownKeys shows that quorvel knows each
        // key written for it.
        QVERIFY(!back.modelFile && back.go && back.quit && back.unknownKeys.isEmpty());
    }

    void everyKeyHasHelp()
    {
        for (const commandline::Key& key : commandline::keys()) {
            // Exactly one of the two pointers is set: != between the two null tests is an
            // exclusive or, so a key with both or with neither fails. The key's name is the
            // failure message.
            QVERIFY2(!key.name.isEmpty() && (key.value != nullptr) != (key.flag != nullptr), key.name.data());
            // The loop covers the whole table, so a key that only another program takes must still
            // give some help text when asked for quorvel.
            QVERIFY2(std::strlen(key.helpFor(commandline::Program::Quorvel)) > 0, key.name.data());
        }
        // ID= means one thing to quorvel and another to quorvel-report.
        for (const commandline::Key& key : commandline::keys())
            if (key.name == QLatin1String("ID"))
                QVERIFY(QByteArray(key.helpFor(commandline::Program::Report))
                        != key.helpFor(commandline::Program::Quorvel));
    }

    void folderOf_data()
    {
        // The folder keeps its final separator, so folder plus file name is a path again. A bare
        // name gives "", which leaves the joined name relative.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("folder");
        QTest::newRow("full path") << "/data/proj.sqlite"
                                   << "/data/";
        // Without the separator the root would come out as "", the same as for a bare name, and an
        // absolute path would turn into a relative one.
        QTest::newRow("root") << "/proj.sqlite"
                              << "/";
        QTest::newRow("bare name") << "proj.sqlite"
                                   << "";
        QTest::newRow("relative") << "sub/proj.sqlite"
                                  << "sub/";
        QTest::newRow("empty") << ""
                               << "";
    }

    void folderOf()
    {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QCOMPARE(run::folderOf(path), folder);
    }
};

// Starts a QCoreApplication without a GUI, so no display is needed. The moc file is included after
// it because a Q_OBJECT class declared in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(TstCommandLine)
#include "tst_commandline.moc"
