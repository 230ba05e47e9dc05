#pragma once

// Shared by the run's tests: a window stand-in and a small project database.

#include "run/rundriver.h"
#include "run/runhost.h"
#include "run/stepscope.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTest>
#include <QVariant>
#include <functional>
#include <stdexcept>
#include <utility>

#include "tests/support/sqlscript.h"

struct LogLine {
    QString text;
    bool selected = false;
    bool operator==(const LogLine& o) const { return text == o.text && selected == o.selected; }
};

inline char* toString(const LogLine& l)
{
    return QTest::toString(QString(l.text + (l.selected ? " [selected]" : "")));
}

// The window's part: the settings, the last step's ID, and what the run tells.
class FakeHost : public RunHost, public run::StepScope {
public:
    QString databasePath;
    QString control = QStringLiteral("site_id");
    QString lastStep = QStringLiteral("-1");
    QString workDir;
    QString symbol = QStringLiteral("$P");
    QString iterations = QStringLiteral("100");
    QString criterionText = QStringLiteral("0.0001");
    QString postCall = QStringLiteral("?");
    QStringList modelLines;
    QStringList postCallLines;
    run::RunSettings runSettings; // the time limit, the workers and the fit keys
    QList<LogLine> logged;
    // Each ID the run set, with the number of lines logged before it.
    QList<std::pair<QString, qsizetype>> lastStepsSet;
    // Times the event loop woke up while runToEnd waited.
    int waits = 0;
    // Runs every few milliseconds while runToEnd waits, as a user's click would.
    std::function<void()> onEvents;

    run::RunSettings readSettings() const override
    {
        run::RunSettings s = runSettings;
        s.database = databasePath;
        s.masterTable = QStringLiteral("runs");
        s.controlField = control;
        s.workingDirectory = workDir;
        s.parameterSymbol = symbol;
        s.iterationLimit = iterations;
        s.criterion = criterionText;
        s.postCallFile = postCall;
        s.modelTemplate = modelLines;
        s.postCallTemplate = postCallLines;
        return s;
    }
    QString controlField() const override { return control; }
    QString lastStepId() const override { return lastStep; }
    void setLastStepId(const QString& t) override
    {
        lastStep = t;
        lastStepsSet.append({t, logged.size()});
    }
    void log(const QString& line, bool select) override { logged.append({line, select}); }

    // Hears the run's log.
    void listen(run::RunDriver& driver)
    {
        QObject::connect(&driver, &run::RunDriver::logged, &driver,
                         [this](const QString& line, bool select) { log(line, select); });
    }

    QStringList logTexts() const
    {
        QStringList out;
        for (const LogLine& l : logged)
            out << l.text;
        return out;
    }
};

// Starts the run and waits in the event loop for its end, as the window
// does; what stopped it is thrown again. A run that does not end within a
// minute fails the test instead of hanging it.
inline void runToEnd(run::RunDriver& driver, FakeHost* host = nullptr)
{
    QEventLoop loop;
    QObject::connect(&driver, &run::RunDriver::finished, &loop, &QEventLoop::quit);
    QTimer user;
    if (host && host->onEvents) {
        QObject::connect(&user, &QTimer::timeout, &loop, [host] { host->onEvents(); });
        user.start(5);
    }
    QMetaObject::Connection woke;
    if (host)
        woke = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &loop,
                                [host] { ++host->waits; });
    QTimer::singleShot(60000, &loop, [&loop] {
        QTest::qFail("the run did not end within a minute", __FILE__, __LINE__);
        loop.quit();
    });
    driver.start();
    if (driver.isRunning())
        loop.exec();
    QObject::disconnect(woke);
    if (driver.isRunning())
        throw std::runtime_error("the run did not end");
    if (driver.stopError())
        std::rethrow_exception(driver.stopError());
}

// A second, plain connection for setting up and checking the fixture.
class FixtureDb {
public:
    explicit FixtureDb(const QString& path)
        : m_con(path)
    {
    }
    FixtureDb(const FixtureDb&) = delete;
    FixtureDb& operator=(const FixtureDb&) = delete;

    bool exec(const QString& sql, const QVariantList& binds = {})
    {
        QSqlQuery q(m_con.db());
        q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        if (!q.exec()) {
            qWarning("fixture: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
            return false;
        }
        return true;
    }

    QList<QVariantList> rows(const QString& sql)
    {
        QList<QVariantList> out;
        QSqlQuery q(m_con.db());
        if (!q.exec(sql)) {
            qWarning("fixture: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
            return out;
        }
        return fixture::allRows(q);
    }

    QVariant scalar(const QString& sql)
    {
        const auto r = rows(sql);
        return r.isEmpty() ? QVariant() : r.first().value(0);
    }

    QList<int> column(const QString& sql)
    {
        QList<int> out;
        for (const QVariantList& r : rows(sql))
            out << r.value(0).toInt();
        return out;
    }

    // The master table `runs` with the given control values and states, and
    // three parameters per row in master_int.
    bool createProject(const QList<int>& ids, const QList<int>& states, bool withOptional = true)
    {
        bool ok = exec(
            QStringLiteral("CREATE TABLE runs (site_id INTEGER, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT,"
                           " restab TEXT, condition TEXT, obs_field TEXT, %1 mod_field TEXT %2)")
                .arg(withOptional ? "var_field TEXT," : "", withOptional ? ", idx_field TEXT, errfunc TEXT" : ""));
        ok = ok
            && exec(QStringLiteral("CREATE TABLE master_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL,"
                                   " STEP REAL, SELECTION INTEGER, alias TEXT, aVAL REAL, error REAL, site_id INTEGER)"));
        ok = ok
            && exec(QStringLiteral("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL,"
                                   " STEP REAL, SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL)"));
        for (int i = 0; ok && i < ids.size(); ++i) {
            const int id = ids[i];
            if (withOptional) {
                ok = exec(QStringLiteral("INSERT INTO runs VALUES (?, ?, ?, ?, 'res', 'id=$p', 'obs', 'var', 'mod',"
                                         " 'idx', 'sse')"),
                          {id, states.value(i), 100 + i, QStringLiteral("trt%1").arg(i)});
            } else {
                ok = exec(QStringLiteral("INSERT INTO runs VALUES (?, ?, ?, ?, 'res', 'id=$p', 'obs', 'mod')"),
                          {id, states.value(i), 100 + i, QStringLiteral("trt%1").arg(i)});
            }
            for (int p = 0; ok && p < 3; ++p) {
                ok = exec(QStringLiteral("INSERT INTO master_int VALUES ('f', ?, 0, 10, ?, 0.1, 1, ?, NULL, NULL, ?)"),
                          {QStringLiteral("p%1").arg(p), id + p / 10.0, QStringLiteral("a%1").arg(p), id});
            }
        }
        return ok;
    }

private:
    fixture::FileConnection m_con;
};
