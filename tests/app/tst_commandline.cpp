#include "app/startup.h"
#include "run/runsettings.h"

#include <QtTest>

class TstCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keys_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");

        QTest::newRow("nothing given") << QStringList{} << "database" << "?";
        QTest::newRow("DB") << QStringList{"DB=/data/proj.sqlite"} << "database" << "/data/proj.sqlite";
        QTest::newRow("key in any case, value keeps case") << QStringList{"db=/Data/Proj.sqlite"} << "database"
                                                           << "/Data/Proj.sqlite";
        QTest::newRow("later wins") << QStringList{"DB=a.mdb", "DB=b.mdb"} << "database" << "b.mdb";
        QTest::newRow("? counts as not given") << QStringList{"DB=a.mdb", "DB=?"} << "database" << "a.mdb";
        QTest::newRow("empty value is given") << QStringList{"DB="} << "database" << "";
        QTest::newRow("value with = and blanks") << QStringList{"DB=/a b/c=d.sqlite"} << "database" << "/a b/c=d.sqlite";
        QTest::newRow("MT") << QStringList{"mT=Steps"} << "mastertab" << "Steps";
        QTest::newRow("MF") << QStringList{"MF=site_id"} << "masterfld" << "site_id";
        QTest::newRow("RF") << QStringList{"rf=Model.bat"} << "runfile" << "Model.bat";
        QTest::newRow("PF") << QStringList{"Pf=post.bat"} << "pocfile" << "post.bat";
        QTest::newRow("PRS") << QStringList{"PRS=%ID%"} << "prs" << "%ID%";
        QTest::newRow("PRS not given") << QStringList{"PRS=?"} << "prs" << "?";
        QTest::newRow("ID") << QStringList{"id=A17"} << "id" << "A17";
        QTest::newRow("TL") << QStringList{"tl=90"} << "timeLimit" << "90";
        QTest::newRow("key must begin the argument") << QStringList{"XDB=a"} << "database" << "?";
        QTest::newRow("no = is no key") << QStringList{"DB"} << "database" << "?";
        QTest::newRow("keys are independent") << QStringList{"MT=a", "MF=b"} << "mastertab" << "a";
    }

    void keys()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const commandline::Values cl = app::parseCommandLine(args);
        const auto shown = [](const std::optional<QString>& v) { return v.value_or(QStringLiteral("?")); };
        const QHash<QString, QString> fields{
            {"database", shown(cl.database)}, {"mastertab", shown(cl.masterTable)}, {"masterfld", shown(cl.controlField)},
            {"runfile", shown(cl.modelFile)},   {"pocfile", shown(cl.postCallFile)},     {"prs", shown(cl.parameterSymbol)},
            {"id", shown(cl.stepId)},
            {"timeLimit", shown(cl.timeLimit)},
        };
        QVERIFY(fields.contains(field));
        QCOMPARE(fields.value(field), expected);
    }

    void flags_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("autorun");
        QTest::addColumn<bool>("quit");
        QTest::newRow("none") << QStringList{"DB=x"} << false << false;
        QTest::newRow("GO") << QStringList{"GO"} << true << false;
        QTest::newRow("go in lower case") << QStringList{"go"} << true << false;
        QTest::newRow("GOX is not GO") << QStringList{"GOX"} << false << false;
        QTest::newRow("GO=1 is not GO") << QStringList{"GO=1"} << false << false;
        QTest::newRow("QUIT any case") << QStringList{"Quit"} << false << true;
        QTest::newRow("QUIT=1 is not QUIT") << QStringList{"QUIT=1"} << false << false;
        QTest::newRow("both") << QStringList{"GO", "QUIT"} << true << true;
    }

    void flags()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, autorun);
        QFETCH(bool, quit);
        const commandline::Values cl = app::parseCommandLine(args);
        QCOMPARE(cl.go, autorun);
        QCOMPARE(cl.quit, quit);
    }

    void unknownKeys_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("unknown");
        QTest::newRow("all known") << QStringList{"db=a", "MT=t", "MF=f", "RF=r", "PF=p", "PRS=$P", "ID=1", "TL=5",
                                                  "WORKERS=2", "LEAVE=*.nc", "LINK=in/*", "GO", "QUIT", "DB"}
                                   << QStringList{};
        QTest::newRow("blank before =") << QStringList{"DB =x"} << QStringList{"DB "};
        QTest::newRow("misspelt, in order") << QStringList{"MFF=x", "DB=a", "xdb=a"} << QStringList{"MFF", "xdb"};
        QTest::newRow("flags with a value are only no flags") << QStringList{"GO=1", "quit=1"} << QStringList{};
    }

    void unknownKeys()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, unknown);
        QCOMPARE(app::parseCommandLine(args).unknownKeys, unknown);
    }

    void folderOf_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("folder");
        QTest::newRow("full path") << "/data/proj.sqlite" << "/data/";
        QTest::newRow("root") << "/proj.sqlite" << "/";
        QTest::newRow("bare name") << "proj.sqlite" << "";
        QTest::newRow("relative") << "sub/proj.sqlite" << "sub/";
        QTest::newRow("empty") << "" << "";
    }

    void folderOf()
    {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QCOMPARE(run::folderOf(path), folder);
    }
};

QTEST_GUILESS_MAIN(TstCommandLine)
#include "tst_commandline.moc"
