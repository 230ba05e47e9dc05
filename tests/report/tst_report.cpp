// quorvel-report on small projects: the file is parsed for what it must show,
// then rendered by headless Chromium.

#include "tests/support/programs.h"
#include "tests/support/sqlscript.h"
#include "db/steprecords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Seven steps: two fitted (S01 with an iteration history, S02 with a parameter
// at its bound), one failed in the last run (S03), one whose result table is
// missing (S04), one without observations (S05), one with NaN and other
// unusable values (S06), one whose condition tries to write (S07).
QStringList project()
{
    // The order of the statements matters: master_int and results are filled by selecting from
    // sites, and the updates then spoil single values. The formula gives S02 an rmax of 2.0 + 2 /
    // 3.0, which is overwritten with 5.0 to meet its MAXIMUM. The parameter lag has equal bounds
    // and a NULL error, so it stands for a fixed one. The recursive query yields days 0 to 60 in
    // steps of 5, thus 13 rows for each of the five steps it serves.
    QStringList sql = {
        QStringLiteral(
            "CREATE TABLE sites (site_id TEXT, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT, restab TEXT, condition TEXT, "
            "obs_field TEXT, var_field TEXT, mod_field TEXT, idx_field TEXT, errfunc TEXT)"),
        QStringLiteral(
            "INSERT INTO sites VALUES "
            "('S01', 0, 1, 'wheat <script>alert(1)</script>', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),"
            "('S02', 0, 2, 'barley & \"oats\"', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),"
            "('S03', -1, 3, 'rye', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),"
            "('S04', 0, 4, 'maize', 'nowhere', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),"
            "('S05', 0, 5, 'oats', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),"
            "('S06', 0, 6, 'beet', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),"
            "('S07', 0, 7, 'flax', 'results', 'site_id=''$P''); DELETE FROM results; --', 'obs', 'var', 'sim', 'day', 'SSE')"),
        QStringLiteral(
            "CREATE TABLE master_int (site_id TEXT, FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL, "
            "SELECTION INTEGER, alias TEXT, aVAL REAL, error REAL)"),
        QStringLiteral("INSERT INTO master_int SELECT site_id, 'crop.par', 'rmax', 0.5, 5.0, 2.0, 0.2, 1, 'maximum biomass', "
                       "2.0 + trtmnt_id / 3.0, 0.01 * trtmnt_id + 0.001234567 FROM sites"),
        QStringLiteral("INSERT INTO master_int SELECT site_id, 'crop.par', 'k', 0.01, 1.0, 0.1, 0.01, 1, 'growth rate', "
                       "0.05 + trtmnt_id / 700.0, 0.002 FROM sites"),
        QStringLiteral(
            "INSERT INTO master_int SELECT site_id, 'crop.par', 'lag', 0, 0, 0, 0, 1, 'fixed', 0, NULL FROM sites"),
        QStringLiteral("UPDATE master_int SET aVAL = 5.0 WHERE site_id = 'S02' AND PNAME = 'rmax'"),
        QStringLiteral("CREATE TABLE results (site_id TEXT, day INTEGER, obs REAL, var REAL, sim REAL)"),
        QStringLiteral(
            "WITH RECURSIVE d(day) AS (SELECT 0 UNION ALL SELECT day + 5 FROM d WHERE day < 60) "
            "INSERT INTO results SELECT s.site_id, d.day, 3 * (1 - exp(-0.08 * d.day)) + 0.1 * sin(d.day), 0.01, "
            "3 * (1 - exp(-0.08 * d.day)) FROM sites s JOIN d WHERE s.site_id IN ('S01', 'S02', 'S03', 'S06', 'S07')"),
        // S05 has rows but no observed value; S06 has text, NaN, infinite and null values.
        QStringLiteral("INSERT INTO results VALUES ('S05', 0, NULL, 0.01, 1.0), ('S05', 5, NULL, 0.01, 1.2)"),
        QStringLiteral("UPDATE results SET obs = 'NaN' WHERE site_id = 'S06' AND day = 10"),
        QStringLiteral("UPDATE results SET sim = 9e999 WHERE site_id = 'S06' AND day = 20"),
        QStringLiteral("UPDATE results SET var = -1 WHERE site_id = 'S06' AND day = 30"),
        QStringLiteral("UPDATE results SET obs = 'n/a' WHERE site_id = 'S06' AND day = 40"),
    };
    // The inserts that follow name no columns, so they depend on the number and order of columns
    // these statements create. A column added there needs a value in each of the matching rows
    // below.
    sql += db::steprecords::createStatements();
    // Two runs are recorded so that the tests can tell the last one from an older one: S01 appears
    // in both with different figures, S02 and S03 in the later run alone. S04 to S07 get no step
    // record at all, which makes their parameter values count as older than the last run.
    sql += {
        QStringLiteral(
            "INSERT INTO quorvel_runs VALUES ('20261201T100000Z-1', '2026-12-01T10:00:00.000Z', '2026-12-01T10:05:00.000Z', "
            "'sites', 'site_id', 'h', 1, 'finished')"),
        QStringLiteral(
            "INSERT INTO quorvel_runs VALUES ('20261216T030000Z-7', '2026-12-16T03:00:00.000Z', '2026-12-16T03:10:00.000Z', "
            "'sites', 'site_id', 'h', 7, 'finished with failures')"),
        QStringLiteral(
            "INSERT INTO quorvel_steps VALUES ('20261201T100000Z-1', 'S01', '2026-12-01T10:00:00.000Z', '2026-12-01T10:01:00.000Z', "
            "0, 1, NULL, 9.5, 40, 6, NULL, NULL, NULL, NULL, NULL, NULL)"),
        QStringLiteral(
            "INSERT INTO quorvel_steps VALUES ('20261216T030000Z-7', 'S01', '2026-12-16T03:00:00.000Z', '2026-12-16T03:00:12.500Z', "
            "0, 1, NULL, 0.0625, 31, 4, 12.5, 4, NULL, 'converged', 0, 1)"),
        QStringLiteral(
            "INSERT INTO quorvel_steps VALUES ('20261216T030000Z-7', 'S02', '2026-12-16T03:00:13.000Z', '2026-12-16T03:00:20.000Z', "
            "0, 1, NULL, 0.07, 20, 3, 40, 1, NULL, 'iteration limit', 2, 3)"),
        QStringLiteral(
            "INSERT INTO quorvel_steps VALUES ('20261216T030000Z-7', 'S03', '2026-12-16T03:00:21.000Z', '2026-12-16T03:00:22.000Z', "
            "1, 0, 'optimizer status 1', NULL, NULL, NULL, NULL, 1, NULL, 'failed', 1, 0)"),
        QStringLiteral(
            "INSERT INTO quorvel_iterations VALUES ('20261216T030000Z-7', 'S01', 0, 40.0, 1, '{}'), "
            "('20261216T030000Z-7', 'S01', 1, 2.5, 9, '{}'), ('20261216T030000Z-7', 'S01', 2, 0.09, 17, '{}'), "
            "('20261216T030000Z-7', 'S01', 3, 0.0625, 31, '{}'), ('20261201T100000Z-1', 'S01', 0, 99.0, 1, '{}')"),
        // What the optimizer judged: S01 in both runs (only the last one's
        // shows), S02 at its bound, S03 not saved (nothing of it shows).
        QStringLiteral(
            "INSERT INTO quorvel_estimates VALUES "
            "('20261216T030000Z-7', 'S01', 'rmax', 2.3333333333333335, 0.011234567, 2.30, 2.36, 1.5, 'correlated with k (r = 0.970)'),"
            "('20261216T030000Z-7', 'S01', 'k', 0.05142857142857143, 0.002, 0.047, 0.0557, 1.2, 'correlated with rmax (r = 0.970)'),"
            "('20261216T030000Z-7', 'S01', 'lag', 0, NULL, NULL, NULL, NULL, ''),"
            "('20261201T100000Z-1', 'S01', 'rmax', 2.0, 0.5, 1.0, 3.0, 0.001, 'insensitive'),"
            "('20261216T030000Z-7', 'S02', 'rmax', 5.0, NULL, NULL, NULL, 2.0, 'at bound'),"
            "('20261216T030000Z-7', 'S02', 'k', 0.054, 0.002, 0.05, 0.058, 1.0, ''),"
            "('20261216T030000Z-7', 'S03', 'rmax', 3.0, NULL, NULL, NULL, 0, 'insensitive; not identifiable')"),
        QStringLiteral("INSERT INTO quorvel_correlations VALUES ('20261216T030000Z-7', 'S01', 'rmax', 'k', 0.97), "
                       "('20261201T100000Z-1', 'S01', 'rmax', 'k', -0.2), ('20261216T030000Z-7', 'S02', 'rmax', 'k', NULL), "
                       "('20261216T030000Z-7', 'S03', 'rmax', 'k', 0.999)"),
    };
    return sql;
}

// The program is looked for beside the test binary. applicationDirPath needs a running
// QCoreApplication, so call this from test functions and not while static objects are set up.
QString reportProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-report");
}

// Two digests are compared to show that a file was left unchanged. A file that cannot be opened
// gives an empty array, which differs from the 32 bytes that SHA-256 gives even for an empty file.
QByteArray digest(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The part of the report that belongs to one step's section.
QString section(const QString& html, const QString& id)
{
    // The search starts at the first step because the id also occurs earlier in the page, in the
    // summary. The id is matched against the attribute as it is written in the HTML, so a caller
    // whose id holds markup characters must pass it HTML-escaped. The regular expression escape is
    // a separate matter: it keeps dots and parentheses in the id literal.
    const qsizetype start = html.indexOf(QStringLiteral("<details class=\"step"));
    const QRegularExpression head(QStringLiteral("<details class=\"step[^\"]*\" id=\"step-\\d+\" data-step=\"%1\">")
                                      .arg(QRegularExpression::escape(id)));
    const auto m = head.match(html, start);
    if (!m.hasMatch())
        return {};
    // The first closing tag ends the section, so this relies on a step holding no nested details
    // element. An unknown step has already returned an empty string, on which later searches find
    // nothing.
    const qsizetype end = html.indexOf(QStringLiteral("</details>"), m.capturedEnd());
    return html.mid(m.capturedStart(), end - m.capturedStart());
}

// One chart of a step's section.
QString figure(const QString& stepSection, const QString& cls)
{
    // The class attribute must be exactly the word chart and the given name, and the first such
    // figure wins. Callers that want the chart of one step therefore pass that step's section, not
    // the whole page. A missing chart gives an empty string, in which a count of markers is 0.
    const qsizetype start = stepSection.indexOf(QStringLiteral("<figure class=\"chart %1\">").arg(cls));
    if (start < 0)
        return {};
    return stepSection.mid(start, stepSection.indexOf(QStringLiteral("</figure>"), start) - start);
}

// The exact value a parameter's cell carries, and the text it shows.
std::pair<QString, QString> cell(const QString& stepSection, const QString& parameter, const QString& cls)
{
    // The dot does not match a line break here, so the search for the cell stays on the line on
    // which the row starts. The two-argument arg() fills both places in one pass, so a parameter
    // called %2 is not replaced by the class name.
    const QRegularExpression re(
        QStringLiteral("<tr data-parameter=\"%1\">.*?<td class=\"%2\" data-value=\"([^\"]+)\"[^>]*>([^<]*)</td>")
            .arg(QRegularExpression::escape(parameter), cls));
    const auto m = re.match(stepSection);
    // The first value is the data-value attribute, the second the visible text. The pattern asks
    // for at least one character in the attribute, so a row without such a cell, like the error of
    // a parameter whose error is NULL, gives two empty strings.
    return m.hasMatch() ? std::pair {m.captured(1), m.captured(2)} : std::pair<QString, QString> {};
}

} // namespace

// Drives the report program as a separate process and judges it by its exit status, its error
// output and the HTML it writes. One project is built up front and shared; tests that need other
// data copy it or build their own, since several tests rely on its exact figures. The page is then
// cut down to a step, a chart or a table cell before it is checked, so that a match elsewhere
// cannot satisfy a test. The browser tests go on to load the same pages in Chromium and inspect
// its log, the resulting DOM and the pixels of a screenshot.
class TestReport : public QObject {
    Q_OBJECT

private:
    // Also the working folder of the report program, so relative names in its arguments, such as
    // proj.sqlite, resolve in here.
    QTemporaryDir m_dir;
    // Path of the shared project, set once in initTestCase. Tests pass it to the report but do not
    // write to it; one that changes data works on a copy under another name.
    QString m_db;

    // Starts the program in the temporary folder and gives it two minutes. The exit status is the
    // result, and the error output is decoded into err if the caller wants it.
    int run(const QStringList& args, QString* err = nullptr)
    {
        const fixture::Ended end = fixture::runProgram(
            {.program = reportProgram(), .arguments = args, .folder = m_dir.path(), .timeoutMs = 120000});
        if (err)
            *err = QString::fromLocal8Bit(end.err);
        return end.status();
    }

    // A file that cannot be opened reads as an empty string. Checks that something is absent would
    // pass on that, so tests first compare the program's exit status and also look for something
    // that must be there.
    QString readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Headless Chromium on `file`; returns its log, its output in `stdOut`.
    QByteArray browse(const QString& chromium, const QString& profile, const QStringList& more, const QString& file,
                      QByteArray* stdOut)
    {
        // Logging to stderr matters most here: it carries the page's console messages into the log
        // that callers search. The switches against background networking, component updates and
        // sync cut down the browser's own traffic, which could otherwise put net::ERR lines in
        // that log. Chromium refuses to start as root with its sandbox on, hence the switch that
        // turns it off.
        const QStringList common = {QStringLiteral("--headless"),
                                    QStringLiteral("--no-sandbox"),
                                    QStringLiteral("--disable-gpu"),
                                    QStringLiteral("--disable-quic"),
                                    QStringLiteral("--no-first-run"),
                                    QStringLiteral("--disable-background-networking"),
                                    QStringLiteral("--disable-component-update"),
                                    QStringLiteral("--disable-sync"),
                                    QStringLiteral("--enable-logging=stderr"),
                                    QStringLiteral("--v=0")};
        // Its own group, so that a time-out ends its helpers too.
        const fixture::Ended p = fixture::runProgram(
            {.program = chromium,
             .arguments = common + QStringList {QStringLiteral("--user-data-dir=") + m_dir.filePath(profile)} + more
                 + QStringList {QUrl::fromLocalFile(file).toString()},
             .timeoutMs = 180000,
             .ownGroup = true});
        // Callers look for the words "did not finish" in the returned log, so a time-out fails
        // their check with a clear message. Keep the wording in step with them. The caller's
        // output buffer stays as it was in this case.
        if (!p.finished)
            return QByteArray("chromium did not finish");
        if (stdOut)
            *stdOut = p.out;
        return p.err;
    }

    // Pixels in the observed (blue) and simulated (orange) inks.
    static std::pair<int, int> inks(const QImage& image)
    {
        int observed = 0, simulated = 0;
        for (int y = 0; y < image.height(); ++y) {
            // The cast reads each pixel as one 32-bit value, so the image must be in a 32-bit
            // format such as the one Qt uses for a PNG in true colour.
            const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QColor c(line[x]);
                // The distance is the sum of the three channel differences, which lets slightly
                // blended edge pixels count. White lies 224 + 177 + 102 = 503 from the blue and is
                // not counted. The two inks lie 186 + 17 + 151 = 354 apart, so with a limit of 60
                // no pixel can count for both.
                auto near = [&](int r, int g, int b) {
                    return std::abs(c.red() - r) + std::abs(c.green() - g) + std::abs(c.blue() - b) < 60;
                };
                observed += near(0x1f, 0x4e, 0x99);
                simulated += near(0xd9, 0x5f, 0x02);
            }
        }
        return {observed, simulated};
    }

    // The file with every step's section open, as a reader or printing opens
    // them; `stepsOnly` drops the summary, so that the first steps come first.
    QString opened(const QString& out, const QString& name, bool stepsOnly = false)
    {
        QString html = readFile(out);
        // The changed tag no longer matches the text that section() searches for, so this copy is
        // meant for the browser. The checks on single steps read the report as it was written.
        html.replace(QStringLiteral("<details class=\"step"), QStringLiteral("<details open class=\"step"));
        if (stepsOnly) {
            // Everything from the summary up to the steps is cut out. Both section marks must be
            // present and in this order, because the length removed is the difference between
            // their positions.
            const qsizetype from = html.indexOf(QStringLiteral("<section id=\"summary\">"));
            html.remove(from, html.indexOf(QStringLiteral("<section id=\"steps\">")) - from);
        }
        // The result goes to a file of its own, so the report at out stays as the program wrote it
        // and can still be printed or checked afterwards.
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(html.toUtf8());
        return path;
    }

private Q_SLOTS:
    // Qt Test calls this before the other tests and skips them if it fails, so a report program
    // that was not built gives one clear message instead of a failure in each test.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFileInfo(reportProgram()).isExecutable(), "quorvel-report is not built next to the test");
        m_db = m_dir.filePath(QStringLiteral("proj.sqlite"));
        fixture::runSql(m_db, project());
    }

    void reportShowsTheProject()
    {
        // Taken before the run and compared after it: the digest covers every byte of the database
        // file, so even a change that leaves the tables alike would show.
        const QByteArray before = digest(m_db);
        const QString out = m_dir.filePath(QStringLiteral("report.html"));
        QString err;
        QCOMPARE(run({QStringLiteral("DB=") + m_db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out},
                     &err),
                 0);
        // Three steps of this project cannot be charted, yet the exit status is 0 and nothing goes
        // to the error output. Their problems belong in the page, which is checked further down.
        QVERIFY2(err.trimmed().isEmpty(), qPrintable(err));
        QCOMPARE(digest(m_db), before); // read only
        const QString html = readFile(out);
        QVERIFY(html.startsWith(QStringLiteral("<!DOCTYPE html>")));
        QVERIFY(html.trimmed().endsWith(QStringLiteral("</html>")));

        // Every step has its section; those with data have their charts.
        for (const QString id : {"S01", "S02", "S03", "S06"}) {
            const QString s = section(html, id);
            QVERIFY2(s.contains(QStringLiteral("<figure class=\"chart fit\"><svg")), qPrintable(id));
            QVERIFY2(s.contains(QStringLiteral("<figure class=\"chart residuals\"><svg")), qPrintable(id));
            // Points and the line are drawn, not just the frame.
            QVERIFY2(s.contains(QStringLiteral("<circle")) && s.contains(QStringLiteral("<polyline")), qPrintable(id));
        }
        QVERIFY(section(html, QStringLiteral("S01")).contains(QStringLiteral("<figure class=\"chart convergence\"><svg")));
        // The history of an older run is not mixed in: four iterations, four markers.
        QCOMPARE(
            figure(section(html, QStringLiteral("S01")), QStringLiteral("convergence")).count(QStringLiteral("<circle")),
            4);
        // S02 has a step record but no rows in quorvel_iterations, so there is no history to draw.
        QVERIFY(!section(html, QStringLiteral("S02")).contains(QStringLiteral("chart convergence")));
        // Error bars: one path of bars in the observed colour.
        QVERIFY(section(html, QStringLiteral("S01")).contains(QStringLiteral("stroke=\"#1f4e99\"")));

        // Values and errors equal master_int, exactly in the data and to six digits as shown.
        const auto rows = fixture::sqlRows(m_db, QStringLiteral("SELECT site_id, PNAME, aVAL, error FROM master_int"));
        // Seven steps with three parameters each: rmax, k and lag. The count guards the loop
        // below, which would pass without checking anything if the query returned no rows.
        QCOMPARE(rows.size(), 21);
        for (const QVariantList& r : rows) {
            const QString s = section(html, r[0].toString());
            QVERIFY2(!s.isEmpty(), qPrintable(r[0].toString()));
            const auto [value, shown] = cell(s, r[1].toString(), QStringLiteral("value"));
            // The attribute has to give back the stored number, while the visible text is rounded.
            // For S01 the value of rmax is 2.0 + 1 / 3.0, which is shown as 2.33333.
            QCOMPARE(value.toDouble(), r[2].toDouble());
            QCOMPARE(shown, QString::number(r[2].toDouble(), 'g', 6));
            // A NULL error belongs to lag. It must not come out as a number, so the lookup has to
            // find no value in that row's error cell.
            if (r[3].isNull()) {
                QVERIFY(cell(s, r[1].toString(), QStringLiteral("error")).first.isEmpty());
            } else {
                const auto [error, errorShown] = cell(s, r[1].toString(), QStringLiteral("error"));
                QCOMPARE(error.toDouble(), r[3].toDouble());
                QCOMPARE(errorShown, QString::number(r[3].toDouble(), 'g', 6));
            }
        }
        // For S02 the stored rmax of 5.0 equals its MAXIMUM. For S01 it is about 2.33 and well
        // inside the bounds, so the remark must not appear there.
        QVERIFY(section(html, QStringLiteral("S02")).contains(QStringLiteral("at the upper bound")));
        QVERIFY(!section(html, QStringLiteral("S01")).contains(QStringLiteral("at the upper bound")));

        // Summary: the last run, its counts, the failed step with its reason.
        QVERIFY(html.contains(QStringLiteral("<code>20261216T030000Z-7</code>")));
        // The counts cover the last run alone: S01, S02 and S03 ran, two were saved and one
        // failed. Counting all seven steps of the project, or adding the older run's S01, would
        // give other numbers.
        QVERIFY(html.contains(QStringLiteral("<b data-count=\"run\">3</b>")));
        QVERIFY(html.contains(QStringLiteral("<b data-count=\"saved\">2</b>")));
        QVERIFY(html.contains(QStringLiteral("<b data-count=\"failed\">1</b>")));
        QVERIFY(html.contains(QRegularExpression(QStringLiteral(
            "<ul class=\"failed-steps\"><li data-step=\"S03\">.*?<span class=\"reason\">optimizer status 1</span></li></ul>"))));
        // The cells are matched as one unbroken chain, which also fixes their order. The 12.5
        // seconds agree with the step's stamps, 03:00:00.000 to 03:00:12.500. The older run's S01
        // has 40 runs and 6 iterations and would not match.
        QVERIFY(html.contains(QRegularExpression(
            QStringLiteral("<tr data-step=\"S01\">.*?data-value=\"0.0625\".*?<td class=\"runs\">31</td>"
                           "<td class=\"iterations\">4</td><td class=\"workers\">4</td><td class=\"seconds\">12.5</td>"
                           "<td class=\"runs\">0</td><td class=\"runs\">1</td><td class=\"stop\">converged</td>"))));
        // A step saved at the iteration limit is flagged in its row and listed.
        QVERIFY(html.contains(QRegularExpression(
            QStringLiteral("<tr data-step=\"S02\">.*?<td class=\"runs\">2</td><td class=\"runs\">3</td>"
                           "<td class=\"stop warn\">iteration limit</td>"))));
        QVERIFY(html.contains(QRegularExpression(
            QStringLiteral("<ul class=\"iteration-limit-steps\"><li data-step=\"S02\">[^\n]*</li></ul>"))));

        // Bad input: listed with the reason, the report goes on past it.
        const QRegularExpression problems(QStringLiteral("<ul class=\"problem-steps\">(.*?)</ul>"));
        // Taking the inside of this one list keeps the checks below from being met by the same
        // reason printed in a step's section. If the list is absent the text is empty and they
        // fail.
        const QString listed = problems.match(html).captured(1);
        QVERIFY(
            listed.contains(QStringLiteral("S04</a>: <span class=\"reason\">the result table nowhere does not exist")));
        QVERIFY(listed.contains(QStringLiteral(
            "S05</a>: <span class=\"reason\">no row of results that satisfies the condition holds an observed value")));
        QVERIFY(listed.contains(QStringLiteral("S07</a>: <span class=\"reason\">CD= holds more than one SQL statement")));
        // Exactly S04, S05 and S07 are listed. S06 has unusable values too, but enough good ones
        // remain for charts, so its remarks stand in its own section instead.
        QCOMPARE(listed.count(QStringLiteral("<li")), 3);
        for (const QString id : {"S04", "S05", "S07"})
            QVERIFY(!section(html, id).contains(QStringLiteral("<svg")));
        // NaN, text, infinite and negative values are left out, and said so.
        const QString s06 = section(html, QStringLiteral("S06"));
        // These are the text NaN on day 10 and n/a on day 40. SQLite keeps both as text in the
        // REAL column because neither reads as a number.
        QVERIFY(s06.contains(QStringLiteral("2 observed values are not a finite number (left out)")));
        QVERIFY(s06.contains(QStringLiteral("1 row has no finite simulated value")));
        QVERIFY(s06.contains(QStringLiteral("1 variance is not a positive number")));
        // Of the 13 rows, two have no usable observed value, which leaves 11 points. The residual
        // also needs a finite simulated value, and day 20 holds an infinite one, which leaves 10.
        // The negative variance on day 30 costs no point in either chart.
        QCOMPARE(figure(s06, QStringLiteral("fit")).count(QStringLiteral("<circle")), 11);
        QCOMPARE(figure(s06, QStringLiteral("residuals")).count(QStringLiteral("<circle")), 10);

        // Across steps: one dot plot per fitted parameter, none for the fixed one.
        const QString across = html.mid(html.indexOf(QStringLiteral("<section id=\"across\">")));
        // The plots are for rmax and k. The third parameter, lag, has the same lower and upper
        // bound and is named in a sentence instead.
        QCOMPARE(across.count(QStringLiteral("<figure class=\"chart across\"><svg")), 2);
        QVERIFY(across.contains(QStringLiteral("Held fixed in every step: lag.")));
        // S03 failed in the last run and S04 to S07 have no record: their values are older, drawn in grey.
        QCOMPARE(across.count(QStringLiteral("Grey: values not from the last run")), 2);
        QVERIFY(across.contains(QStringLiteral("#707070")));

        // Text from the database is escaped; the only script is the report's own.
        QVERIFY(!html.contains(QStringLiteral("<script>alert")));
        QVERIFY(html.contains(QStringLiteral("wheat &lt;script&gt;alert(1)&lt;/script&gt;")));
        QVERIFY(html.contains(QStringLiteral("barley &amp; &quot;oats&quot;")));
        // The count also rules out a script tag that came in with data but does not look like the
        // one planted in S01's treatment.
        QCOMPARE(html.count(QStringLiteral("<script")), 1);

        // Nothing outside the file: links only within it, no external resources.
        const QRegularExpression refs(QStringLiteral(
            "(?:href|src|xlink:href)\\s*=\\s*\"([^\"]*)\"|url\\(\\s*([^)]*)\\)|@import|<link|<img|<iframe|<object|<embed"));
        for (auto it = refs.globalMatch(html); it.hasNext();) {
            const auto m = it.next();
            // At most one of the two groups is filled for a match, so joining them gives the
            // target. An import rule or a tag such as link or img fills neither, and the empty
            // target then fails the check below: such elements are not allowed at all.
            const QString target = m.captured(1) + m.captured(2);
            QVERIFY2(target.startsWith(QLatin1Char('#')), qPrintable(m.captured(0)));
        }
        // The SVG namespace looks like a web address but is just an identifier that no browser
        // fetches, so it is taken out before the search. The copy is needed because remove()
        // changes the string it is called on.
        const QString withoutNamespace = QString(html).remove(QStringLiteral("xmlns=\"http://www.w3.org/2000/svg\""));
        QVERIFY(!withoutNamespace.contains(QStringLiteral("http:"))
                && !withoutNamespace.contains(QStringLiteral("https:")));
        // Ids stay unique across the many charts of one page.
        QSet<QString> ids;
        // The blank before id keeps attributes that merely end in id out of the match. Links and
        // url() references within the page go by id, so with a duplicate a chart could pick up a
        // part that belongs to another.
        for (auto it = QRegularExpression(QStringLiteral(" id=\"([^\"]+)\"")).globalMatch(html); it.hasNext();) {
            const QString id = it.next().captured(1);
            QVERIFY2(!ids.contains(id), qPrintable(id));
            ids.insert(id);
        }
    }

    // A fit from several starts: its descents under the step, the kept one
    // marked, and a step with another minimum listed in the summary.
    void descentsOfAStep()
    {
        const QString db = m_dir.filePath(QStringLiteral("descents.sqlite"));
        // The shared project has no quorvel_starts table, and other tests count on that, so the
        // table is added to a copy.
        QVERIFY(QFile::copy(m_db, db));
        // The table is created here without the follows column, so the first report runs on the
        // shorter layout. The figures fit together: start 2 ends at 0.07, the objective recorded
        // for S02, and 0.0735 / 0.07 = 1.05 is the 5.0 % named in the flag.
        fixture::runSql(
            db,
            {QStringLiteral("CREATE TABLE quorvel_starts (run_id TEXT, step_id TEXT, start INTEGER, origin TEXT, "
                            "objective_start REAL, objective_end REAL, model_runs INTEGER, iterations INTEGER, "
                            "parameters TEXT, chosen INTEGER)"),
             QStringLiteral("INSERT INTO quorvel_starts VALUES "
                            "('20261216T030000Z-7', 'S02', 1, 'IVAL', 40, 0.0735, 18, 5, '{}', 0), "
                            "('20261216T030000Z-7', 'S02', 2, 'screen', 3.5, 0.07, 21, 6, '{}', 1)"),
             QStringLiteral("UPDATE quorvel_estimates SET flags = 'other minimum (objective +5.0 %)' "
                            "WHERE run_id = '20261216T030000Z-7' AND step_id = 'S02' AND parameter = 'k'")});
        const QString out = m_dir.filePath(QStringLiteral("descents.html"));
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out}),
                 0);
        const QString html = readFile(out);
        const QString s02 = section(html, QStringLiteral("S02"));
        // Start 1 was not the chosen one, so its last cell is empty and its row carries no class,
        // unlike the row of start 2.
        QVERIFY2(s02.contains(QStringLiteral("<tr><td>1</td><td>IVAL</td><td>40</td><td>0.0735</td><td>18</td>"
                                             "<td>5</td><td></td></tr>")),
                 qPrintable(s02));
        QVERIFY(s02.contains(QStringLiteral("<tr class=\"chosen\"><td>2</td><td>screen</td><td>3.5</td><td>0.07</td>"
                                            "<td>21</td><td>6</td><td>yes</td></tr>")));
        // The added rows name S02 alone, so no other step may get a table of descents.
        QVERIFY(!section(html, QStringLiteral("S01")).contains(QStringLiteral("descents")));
        const QString flagged
            = QRegularExpression(QStringLiteral("<ul class=\"flagged-steps\">(.*?)</ul>")).match(html).captured(1);
        QVERIFY(flagged.contains(QStringLiteral("k other minimum (objective +5.0 %)")));

        // A descent that came to another's path stopped short of a minimum: said beside its objective.
        fixture::runSql(db,
                        {QStringLiteral("ALTER TABLE quorvel_starts ADD COLUMN follows INTEGER"),
                         QStringLiteral("INSERT INTO quorvel_starts VALUES "
                                        "('20261216T030000Z-7', 'S02', 3, 'screen', 9.1, 0.5, 4, 1, '{}', 0, 2)")});
        // The same output name is used again, so this run also has to replace the report written
        // before.
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out}),
                 0);
        const QString again = section(readFile(out), QStringLiteral("S02"));
        QVERIFY2(again.contains(QStringLiteral("<tr><td>3</td><td>screen</td><td>9.1</td>"
                                               "<td>0.5, stopped on start 2's path</td><td>4</td>")),
                 qPrintable(again));
        // Rows that existed before ALTER TABLE hold NULL in the new column. Start 1 must therefore
        // still show its plain objective with no remark about another path.
        QVERIFY(again.contains(QStringLiteral("<td>0.0735</td><td>18</td>")));
    }

    // Intervals, correlations, sensitivities and flags of the saved steps, from
    // the run that saved them; nothing of a step that was not saved.
    void diagnosticsOfSavedSteps()
    {
        const QString out = m_dir.filePath(QStringLiteral("diagnostics.html"));
        QCOMPARE(run({QStringLiteral("DB=") + m_db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out}),
                 0);
        const QString html = readFile(out);
        const QString s01 = section(html, QStringLiteral("S01"));
        // The attributes carry 17 significant digits, enough to give back the same double: the
        // stored 2.30 is written as 2.2999999999999998. The visible text shows the rounded bounds.
        QVERIFY(s01.contains(QStringLiteral(
            "<td class=\"interval\" data-low=\"2.2999999999999998\" data-high=\"2.3599999999999999\">2.3 … 2.36</td>")));
        QVERIFY(s01.contains(QStringLiteral("<span class=\"flag\">correlated with k (r = 0.970)</span>")));
        // Nothing of the older run's estimates.
        QVERIFY(!s01.contains(QStringLiteral("data-low=\"1\""))
                && !s01.contains(QStringLiteral("class=\"flag\">insensitive")));
        // The grid: both off-diagonal cells strong, with their number; the diagonal 1.
        QCOMPARE(
            s01.count(QRegularExpression(QStringLiteral(
                "<td class=\"r strong\" style=\"background:hsl\\(0,70%,63%\\)\" data-value=\"0.96999999999999997\">0.970</td>"))),
            2);
        // The grid covers the two parameters that have a correlation, rmax and k, which makes two
        // diagonal cells. The fixed lag takes no part in it.
        QCOMPARE(s01.count(QStringLiteral(">1.000</td>")), 2);
        // One bar each for rmax at 1.5 and k at 1.2. The estimate of lag holds NULL there and gets
        // no bar.
        QCOMPARE(figure(s01, QStringLiteral("sensitivity")).count(QStringLiteral("<rect")), 2);
        QVERIFY(s01.contains(QStringLiteral("Condition number of the scaled normal matrix: 12.5.")));
        const QString s02 = section(html, QStringLiteral("S02"));
        QVERIFY(s02.contains(QStringLiteral("<span class=\"flag\">at bound</span>")));
        QVERIFY(s02.contains(QStringLiteral(
            "<ul class=\"step-flags\"><li data-parameter=\"rmax\">rmax: <span class=\"flag\">at bound</span></li></ul>")));
        // The correlation stored for S02 is NULL. It has to show as a dash on a neutral ground,
        // since a 0 would claim that the parameters are independent.
        QVERIFY(s02.contains(QStringLiteral("<td class=\"r\" style=\"background:#eeeeee\">–</td>")));
        // S03 has estimates, a flag and a correlation of 0.999 in the last run, but the step was
        // not saved. Those rows exist so that a query which forgets to ask for saved steps is
        // caught here.
        const QString s03 = section(html, QStringLiteral("S03"));
        QVERIFY(!s03.contains(QStringLiteral("data-low")) && !s03.contains(QStringLiteral("correlations"))
                && !s03.contains(QStringLiteral("identifiable")));

        const QString flagged
            = QRegularExpression(QStringLiteral("<ul class=\"flagged-steps\">(.*?)</ul>")).match(html).captured(1);
        // S01 and S02 make two entries. In S01 both parameters are flagged as correlated with each
        // other, and the summary has to fold these two flags into one finding for the pair.
        QCOMPARE(flagged.count(QStringLiteral("<li")), 2);
        QVERIFY(flagged.contains(
            QStringLiteral("S01</a>: <span class=\"findings\">rmax and k correlated, r = 0.970</span>")));
        QVERIFY(flagged.contains(QStringLiteral("S02</a>: <span class=\"findings\">rmax at bound</span>")));

        // Per fitted parameter a dot plot over the saved steps; flagged ones ringed.
        const QString intervals = html.mid(html.indexOf(QStringLiteral("<section id=\"intervals\">")));
        // A plot for rmax and one for k; lag is fixed and gets none.
        QCOMPARE(intervals.count(QStringLiteral("<svg class=\"intervals\"")), 2);
        const QString rmax = intervals.mid(intervals.indexOf(QStringLiteral("data-parameter=\"rmax\"")));
        // The plot is cut out from its parameter name to the end of its drawing, so marks of the
        // other parameter's plot are not counted.
        const QString rmaxPlot = rmax.left(rmax.indexOf(QStringLiteral("</svg>")));
        // The search text leaves the class attribute open, so it counts plain and flagged points
        // alike. The next line closes the attribute and counts the flagged ones. Both come to 2
        // because S01 is correlated and S02 is at its bound.
        QCOMPARE(rmaxPlot.count(QStringLiteral("<g class=\"point")), 2);
        QCOMPARE(rmaxPlot.count(QStringLiteral("<g class=\"point flagged\"")), 2);
        QCOMPARE(rmaxPlot.count(QStringLiteral("<line")), 1); // S02's value has no interval
        QVERIFY(!rmaxPlot.contains(QStringLiteral("data-step=\"S03\"")));
    }

    // The file as a browser shows it: no script errors, charts not blank.
    void chromiumRendersTheReport()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        QVERIFY2(!chromium.isEmpty(), "chromium is missing: scripts/setup.sh installs it");
        const QString out = m_dir.filePath(QStringLiteral("report.html"));
        // The report is written afresh, so this test does not depend on another one having run
        // before it and can be started alone.
        QCOMPARE(run({QStringLiteral("DB=") + m_db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out}),
                 0);
        // A closed section hides its charts, so the screenshot needs the copy with all steps open.
        // The DOM is dumped from the report itself, since the check on it counts the unchanged
        // opening tags of the seven steps.
        const QString opened = this->opened(out, QStringLiteral("opened.html"));
        const QString shot = m_dir.filePath(QStringLiteral("shot.png"));
        QByteArray dom;
        const QByteArray log = browse(chromium, QStringLiteral("profile-dom"), {QStringLiteral("--dump-dom")}, out, &dom);
        const QByteArray shotLog = browse(chromium, QStringLiteral("profile-shot"),
                                          {QStringLiteral("--window-size=1100,9000"),
                                           QStringLiteral("--hide-scrollbars"), QStringLiteral("--screenshot=") + shot},
                                          opened, nullptr);
        // Both logs go through the same checks. A time-out is looked for first, because its short
        // message would pass the searches for errors.
        for (const QByteArray& l : {log, shotLog}) {
            QVERIFY2(!l.contains("did not finish"), l.constData());
            // Console messages and script errors come as CONSOLE lines or "Uncaught".
            QVERIFY2(!l.contains("Uncaught") && !l.contains(":CONSOLE"), l.constData());
            // Nothing was fetched from anywhere.
            QVERIFY2(!l.contains("net::ERR"), l.constData());
        }
        // The browser built the whole page.
        QCOMPARE(QString::fromUtf8(dom).count(QStringLiteral("<details class=\"step")), 7);
        QVERIFY(dom.contains("<ul class=\"flagged-steps\">") && dom.contains("<svg class=\"intervals\""));
        QVERIFY(dom.contains("</html>"));

        // The charts' inks are there: observed points and bars, simulated lines.
        QImage image(shot);
        QVERIFY2(!image.isNull(), "no screenshot");
        // The limits below are set low on purpose: the exact number of coloured pixels depends on
        // fonts, scaling and edge smoothing, and the question is whether the charts were drawn at
        // all.
        const auto [observed, simulated] = inks(image);
        // Four fit charts with 13 points each, residuals and the across plots; lines of 12 segments.
        QVERIFY2(observed > 2000, qPrintable(QString::number(observed)));
        QVERIFY2(simulated > 1000, qPrintable(QString::number(simulated)));
    }

    // Past a few hundred steps the steps' charts are drawn by the browser from
    // data in the page (the across-step charts stay drawn in): Chromium draws
    // them without a script error, and the fits' inks are there.
    void chromiumDrawsALargeProjectsCharts()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        QVERIFY2(!chromium.isEmpty(), "chromium is missing: scripts/setup.sh installs it");
        const QString db = m_dir.filePath(QStringLiteral("large.sqlite"));
        // The recorded runs come along with the base project, but the steps added below get no
        // step record. They have fits and parameter values and no history of their own.
        QStringList sql = project();
        // 300 more steps like S01, after the seven.
        sql << QStringLiteral("CREATE TABLE n (i INTEGER)")
            << QStringLiteral(
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) INSERT INTO n SELECT i FROM c")
            << QStringLiteral(
                   "INSERT INTO sites SELECT printf('L%03d', i), state, 100 + i, trtmnt, restab, condition, obs_field, var_field,"
                   " mod_field, idx_field, errfunc FROM sites, n WHERE site_id = 'S01'")
            << QStringLiteral(
                   "INSERT INTO master_int SELECT printf('L%03d', i), FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION,"
                   " alias, aVAL, error FROM master_int, n WHERE site_id = 'S01'")
            << QStringLiteral(
                   "INSERT INTO results SELECT printf('L%03d', i), day, obs, var, sim FROM results, n WHERE site_id = 'S01'");
        // The copies are called L001 to L300. Each takes over the 3 parameters and 13 result rows
        // of S01, while its treatment number starts from 101 to stay clear of the first seven.
        fixture::runSql(db, sql);
        const QString out = m_dir.filePath(QStringLiteral("large.html"));
        QString err;
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out},
                     &err),
                 0);
        QVERIFY2(err.trimmed().isEmpty(), qPrintable(err));
        const QString html = readFile(out);
        // The 300 copies and the seven original steps make 307 sections.
        QCOMPARE(html.count(QStringLiteral("<details class=\"step")), 307);
        QVERIFY(!html.contains(QStringLiteral("<figure class=\"chart fit\"><svg")));
        // All steps but S04, S05 and S07 can be charted, so 307 - 3 = 304. The placeholder element
        // takes the place of the finished drawing, which the line above rules out.
        QCOMPARE(html.count(QStringLiteral("<figure class=\"chart fit\"><div class=\"drawn\"")), 304);
        QCOMPARE(html.count(QStringLiteral("data-chart=\"residuals\"")), 304);
        // The plots across steps are still written as finished drawings, one for rmax and one for
        // k, however many steps there are.
        QCOMPARE(html.count(QStringLiteral("<figure class=\"chart across\"><svg")), 2);
        // The library rides inside the file: one more script, nothing to fetch.
        QCOMPARE(html.count(QStringLiteral("<script")), 2);
        QVERIFY(html.contains(QStringLiteral("Dygraph")));
        QVERIFY(!html.contains(QStringLiteral("<script src")) && !html.contains(QStringLiteral("<link")));

        const QString shot = m_dir.filePath(QStringLiteral("large.png"));
        // The virtual time budget lets the page's timers and scripts run ahead before the picture
        // is taken, so the charts have been drawn by then. The summary is dropped from the page,
        // because a table of 307 rows would push the first charts below the 4000 pixels of the
        // window.
        const QByteArray log = browse(chromium, QStringLiteral("profile-large"),
                                      {QStringLiteral("--window-size=1100,4000"), QStringLiteral("--hide-scrollbars"),
                                       QStringLiteral("--virtual-time-budget=10000"),
                                       QStringLiteral("--screenshot=") + shot},
                                      opened(out, QStringLiteral("large-opened.html"), true), nullptr);
        QVERIFY2(!log.contains("did not finish"), log.constData());
        QVERIFY2(!log.contains("Uncaught") && !log.contains(":CONSOLE"), log.constData());
        QVERIFY2(!log.contains("net::ERR"), log.constData());
        QImage image(shot);
        QVERIFY2(!image.isNull(), "no screenshot");
        // The first steps' fits, residuals and objectives drawn on canvases
        // (nothing in these inks when they are not drawn).
        const auto [observed, simulated] = inks(image);
        // The limits are lower than in the test of the small project, since the shorter window
        // shows the charts of the first few steps and no more.
        QVERIFY2(observed > 300, qPrintable(QString::number(observed)));
        QVERIFY2(simulated > 300, qPrintable(QString::number(simulated)));
    }

    void hostileNamesReachTheChartsAsText_data()
    {
        // The flag decides whether 300 steps are added, which takes the project past the point
        // where the charts are left to the browser.
        QTest::addColumn<bool>("large");
        QTest::newRow("charts drawn in") << false;
        QTest::newRow("charts drawn by the browser") << true;
    }

    // Names from the project that read as HTML reach every chart, caption and
    // table as text, in both ways of drawing the charts, whether a step is
    // opened or the page is printed: no script of theirs runs, and each shows
    // as it is written.
    void hostileNamesReachTheChartsAsText()
    {
        QFETCH(bool, large);
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        QVERIFY2(!chromium.isEmpty(), "chromium is missing: scripts/setup.sh installs it");
        // Each would log to the console if the browser took it for markup.
        const auto payload = [](int n) { return QStringLiteral("<img src=x onerror=console.log(%1)>").arg(n); };
        // Each name carries its own number, so a line in the console tells which of the five was
        // taken for markup. The parameter also starts with %1, which would be filled in by mistake
        // if the name went through a second substitution. The observed field holds a bare
        // less-than sign in front of the payload, as ordinary text might.
        const QString index = QStringLiteral("day") + payload(1), observed = QStringLiteral("a<b obs") + payload(2),
                      parameter = QStringLiteral("%1 k") + payload(3), step = QStringLiteral("S01") + payload(4),
                      table = QStringLiteral("results") + payload(5);
        // Two kinds of quoting are needed: values stand between single quotes, which are doubled
        // inside, and names of tables and columns between double quotes. The second helper doubles
        // nothing, so a name must not contain a double quote; none of those used here does.
        const auto literal = [](const QString& t) { return QString(t).replace(QLatin1Char('\''), QLatin1String("''")); };
        const auto name = [](const QString& t) { return QLatin1Char('"') + t + QLatin1Char('"'); };
        QStringList sql = project();
        // The copies must be made before the renaming below, because these statements still use
        // the plain names results, day, obs and S01. The copied steps keep their plain L names
        // afterwards.
        if (large)
            sql << QStringLiteral("CREATE TABLE n (i INTEGER)")
                << QStringLiteral("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)"
                                  " INSERT INTO n SELECT i FROM c")
                << QStringLiteral(
                       "INSERT INTO sites SELECT printf('L%03d', i), state, 100 + i, trtmnt, restab, condition, obs_field,"
                       " var_field, mod_field, idx_field, errfunc FROM sites, n WHERE site_id = 'S01'")
                << QStringLiteral("INSERT INTO master_int SELECT printf('L%03d', i), FNAME, PNAME, MINIMUM, MAXIMUM, IVAL,"
                                  " STEP, SELECTION, alias, aVAL, error FROM master_int, n WHERE site_id = 'S01'")
                << QStringLiteral("INSERT INTO results SELECT printf('L%03d', i), day, obs, var, sim FROM results, n"
                                  " WHERE site_id = 'S01'");
        // The columns are renamed first, while the table can still be addressed as results. The
        // fields in sites then have to follow, since each step names its table and columns there.
        sql << QStringLiteral("ALTER TABLE results RENAME COLUMN day TO %1").arg(name(index))
            << QStringLiteral("ALTER TABLE results RENAME COLUMN obs TO %1").arg(name(observed))
            << QStringLiteral("ALTER TABLE results RENAME TO %1").arg(name(table))
            << QStringLiteral("UPDATE sites SET idx_field = '%1', obs_field = '%2', restab = '%3'")
                   .arg(literal(index), literal(observed), literal(table));
        // The step is renamed wherever it is keyed: by site_id in the project's own tables, the
        // result table under its new name among them, and by step_id in the record tables below.
        // Missing one would cut S01 off from its data or its history.
        for (const QString& t : {QStringLiteral("sites"), QStringLiteral("master_int"), table})
            sql << QStringLiteral("UPDATE %1 SET site_id = '%2' WHERE site_id = 'S01'").arg(name(t), literal(step));
        for (const char* t : {"quorvel_steps", "quorvel_iterations", "quorvel_estimates", "quorvel_correlations"})
            sql << QStringLiteral("UPDATE %1 SET step_id = '%2' WHERE step_id = 'S01'").arg(QLatin1String(t), literal(step));
        // There is no condition on the step here, so k gets its new name in all steps and recorded
        // runs alike. The estimates and correlations refer to parameters by that name and must
        // change with it.
        sql << QStringLiteral("UPDATE master_int SET PNAME = '%1' WHERE PNAME = 'k'").arg(literal(parameter))
            << QStringLiteral("UPDATE quorvel_estimates SET parameter = '%1' WHERE parameter = 'k'").arg(literal(parameter))
            << QStringLiteral("UPDATE quorvel_correlations SET parameter_2 = '%1' WHERE parameter_2 = 'k'")
                   .arg(literal(parameter));
        const QString db = m_dir.filePath(large ? QStringLiteral("hostile-large.sqlite")
                                                : QStringLiteral("hostile.sqlite"));
        fixture::runSql(db, sql);
        const QString out = m_dir.filePath(large ? QStringLiteral("hostile-large.html") : QStringLiteral("hostile.html"));
        QString err;
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out},
                     &err),
                 0);
        const QString html = readFile(out);
        // Confirms that each data row really tests its own way of drawing: the placeholder for the
        // browser is present with the added steps and absent without them.
        QCOMPARE(html.contains(QStringLiteral("<div class=\"drawn\"")), large);
        // The attribute in the page holds the escaped form of the name, so the step has to be
        // looked up in that form.
        const QString s01 = section(html, step.toHtmlEscaped());
        QVERIFY(s01.contains(QStringLiteral("<figure class=\"chart fit\">")));
        // The parameter's name is put in once: its bar keeps its colour.
        QCOMPARE(figure(s01, QStringLiteral("sensitivity")).count(QStringLiteral(" fill=\"#3a6ea5\"/>")), 2);
        QVERIFY(figure(s01, QStringLiteral("sensitivity")).contains(QStringLiteral("%1 k&lt;img")));
        // And its dot plot across the steps keeps its name and its frame.
        QVERIFY(html.contains(
            QStringLiteral("<svg class=\"intervals\" data-parameter=\"%1\" xmlns").arg(parameter.toHtmlEscaped())));

        // Opened by the reader, and printed closed (the browser draws every
        // chart before printing).
        const QString opened = this->opened(
            out, large ? QStringLiteral("hostile-large-opened.html") : QStringLiteral("hostile-opened.html"));
        // This page keeps its sections closed and gets a script at the end that sends the event a
        // browser sends before it prints. Charts that wait for their section to be opened have to
        // be drawn on that event.
        const QString printed = m_dir.filePath(large ? QStringLiteral("hostile-large-print.html")
                                                     : QStringLiteral("hostile-print.html"));
        {
            QFile f(printed);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The copy of the string is changed, not html itself. The enclosing block closes the
            // file, so its contents are on disk before Chromium opens it.
            f.write(QString(html)
                        .replace(QStringLiteral("</body>"),
                                 QStringLiteral("<script>dispatchEvent(new Event('beforeprint'))</script></body>"))
                        .toUtf8());
        }
        // The dump shows the page after its scripts have run, so names that a script put in are
        // covered as well. Both pages can use one profile because the browser runs one after the
        // other.
        for (const QString& page : {opened, printed}) {
            QByteArray dom;
            const QByteArray log = browse(chromium, QStringLiteral("profile-hostile"),
                                          {QStringLiteral("--virtual-time-budget=10000"), QStringLiteral("--dump-dom")},
                                          page, &dom);
            QVERIFY2(!log.contains("did not finish"), log.constData());
            QVERIFY2(!log.contains("Uncaught") && !log.contains(":CONSOLE"), log.constData());
            const QString shown = QString::fromUtf8(dom);
            QVERIFY2(!shown.contains(QStringLiteral("<img")), qPrintable(page));
            // Escaped once, never twice: "a<b" reads a<b, not a&lt;b.
            QVERIFY(!shown.contains(QStringLiteral("&amp;lt;")));
            // The two ways of drawing leave different elements behind. The library writes its axis
            // labels into elements of its own, while the finished drawing holds them as text in
            // the SVG, so each has its own search.
            if (large) {
                // The library's axis labels of the step's charts.
                QVERIFY2(shown.contains(QStringLiteral("dygraph-xlabel\">") + index.toHtmlEscaped() + QLatin1Char('<')),
                         qPrintable(page));
                QVERIFY(shown.contains(QStringLiteral(">") + observed.toHtmlEscaped() + QStringLiteral("</div>")));
            } else {
                // The first fit chart is the step's; its caption says the names in a sentence.
                const QString fit = figure(shown, QStringLiteral("fit"));
                // The name must fill a text of its own, from one tag to the next. For the value
                // axis below, 17 characters are compared: the 7 of the plain name and the first 10
                // of the payload.
                QVERIFY2(fit.contains(QLatin1Char('>') + index.toHtmlEscaped() + QLatin1Char('<')), qPrintable(fit));
                // The value axis is too short for the whole name: cut short with "...".
                QVERIFY(fit.contains(QLatin1Char('>') + observed.left(17).toHtmlEscaped()));
            }
        }
        if (large)
            return; // printing hundreds of drawn charts takes minutes; the event above is what printing sends
        // And printed for real.
        const QString pdf = m_dir.filePath(QStringLiteral("hostile.pdf"));
        // The report as written is printed here, with its sections closed and without the added
        // script, so the browser has to send the event itself.
        const QByteArray printLog = browse(chromium, QStringLiteral("profile-hostile-pdf"),
                                           {QStringLiteral("--virtual-time-budget=10000"),
                                            QStringLiteral("--no-pdf-header-footer"),
                                            QStringLiteral("--print-to-pdf=") + pdf},
                                           out, nullptr);
        // A file that was not written has size 0, so this covers a missing PDF as well as an empty
        // one. The browser's log is given as the message because it holds the reason.
        QVERIFY2(QFileInfo(pdf).size() > 0, printLog.constData());
        QVERIFY2(!printLog.contains("Uncaught") && !printLog.contains(":CONSOLE"), printLog.constData());
    }

    // An objective that never goes below zero (an RMSE falling by less than
    // a factor of 100: a linear axis) keeps its axis at zero and above.
    void objectiveAxisStaysAtZero()
    {
        const QString db = m_dir.filePath(QStringLiteral("rmse.sqlite"));
        // The shared data has no history for S02, so these four rows make the whole curve. It
        // falls from 0.5 to 0.01, a factor of 50 and so below the 100 at which the axis would
        // change its scale.
        fixture::runSql(
            db,
            project()
                + QStringList {QStringLiteral(
                    "INSERT INTO quorvel_iterations VALUES ('20261216T030000Z-7', 'S02', 0, 0.5, 1, '{}'), "
                    "('20261216T030000Z-7', 'S02', 1, 0.3, 5, '{}'), ('20261216T030000Z-7', 'S02', 2, 0.1, 9, '{}'), "
                    "('20261216T030000Z-7', 'S02', 3, 0.01, 13, '{}')")});
        const QString out = m_dir.filePath(QStringLiteral("rmse.html"));
        // ID= limits the report to S02, the step with the added history.
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("ID=S02"), QStringLiteral("OUT=") + out}),
                 0);
        const QString chart = figure(section(readFile(out), QStringLiteral("S02")), QStringLiteral("convergence"));
        // Shows that the chart exists and has its label. Without it, the search for negative
        // numbers below would also pass on an empty string.
        QVERIFY(chart.contains(QStringLiteral(">objective<")));
        // Tick labels are texts of their own; none is negative.
        QVERIFY2(!chart.contains(QRegularExpression(QStringLiteral(">\\s*[-−]\\d"))), qPrintable(chart));
        // A label of 0 tells that the axis is linear and reaches down to zero; a logarithmic axis
        // cannot have one.
        QVERIFY(chart.contains(QRegularExpression(QStringLiteral(">\\s*0\\s*<"))));
    }

    // A project run before step records existed still gets fits and parameters.
    void projectWithoutStepRecords()
    {
        const QString db = m_dir.filePath(QStringLiteral("old.sqlite"));
        QFile::copy(m_db, db);
        // The tables of runs, steps and iterations go, while estimates and correlations stay in
        // the file. The report has to notice the missing records and not fail on a query to a
        // dropped table.
        fixture::runSql(db,
                        {QStringLiteral("DROP TABLE quorvel_runs"), QStringLiteral("DROP TABLE quorvel_steps"),
                         QStringLiteral("DROP TABLE quorvel_iterations")});
        const QString out = m_dir.filePath(QStringLiteral("old.html"));
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out}),
                 0);
        const QString html = readFile(out);
        QVERIFY(html.contains(QStringLiteral("holds no step records")));
        // The four steps with usable data are S01, S02, S03 and S06. Their charts need the result
        // table alone, so they are the same in number as with step records.
        QCOMPARE(html.count(QStringLiteral("<figure class=\"chart fit\"><svg")), 4);
        QCOMPARE(html.count(QStringLiteral("<figure class=\"chart across\"><svg")), 2);
        QVERIFY(!html.contains(QStringLiteral("chart convergence")));
        QVERIFY(!html.contains(QStringLiteral("failed-steps")));
    }

    // A run killed in the middle of a write leaves a hot journal: the report
    // reads the last committed state instead of calling the file no database.
    void projectLeftMidWrite()
    {
        const QString db = m_dir.filePath(QStringLiteral("killed.sqlite"));
        QFile::copy(m_db, db);
        // This is done to a copy, because the interrupted write leaves the database with a journal
        // beside it and the other tests need a clean project.
        fixture::leaveInterruptedWrite(db);
        const QString out = m_dir.filePath(QStringLiteral("killed.html"));
        QString err;
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out},
                     &err),
                 0);
        // Recovering the file is no reason for a message, so the error output must be completely
        // empty.
        QVERIFY2(err.isEmpty(), qPrintable(err));
        QCOMPARE(readFile(out).count(QStringLiteral("<figure class=\"chart fit\"><svg")), 4);
        QString error;
        // The file is read again after the report to make sure that the uncommitted table is not
        // in it. One row with a count of 0 is expected; a failed query would not give that row.
        QCOMPARE(fixture::sqlRows(db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'interrupted'"),
                                  &error),
                 QList<QVariantList> {{QVariant(0)}});
    }

    // Text from the project is inserted once: an ID "%3" or a treatment "%1"
    // is shown as it is, in its own place, never substituted again.
    void userTextIsInsertedOnce()
    {
        const QString db = m_dir.filePath(QStringLiteral("percent.sqlite"));
        QFile::copy(m_db, db);
        QStringList sql;
        // S03 becomes %3 and S04 becomes %2. Both look like places to be filled in, so a report
        // that builds its text in several passes would replace them with some other value.
        for (const auto& [from, to] : {std::pair {"S03", "%3"}, std::pair {"S04", "%2"}}) {
            // The key column is step_id in the step records and site_id in the other three tables.
            // The four arguments are put in at once, so an ID of %3 is not itself replaced while
            // the statement is built.
            for (const char* table : {"sites", "master_int", "results", "quorvel_steps"})
                sql << QStringLiteral("UPDATE %1 SET %2 = '%3' WHERE %2 = '%4'")
                           .arg(QLatin1String(table),
                                QLatin1String(table == std::string("quorvel_steps") ? "step_id" : "site_id"),
                                QLatin1String(to), QLatin1String(from));
        }
        // No arg() is applied to these statements, so the percent signs reach the database as
        // written. The treatment and the reason hold such marks too, which puts them next to the
        // renamed ID in the same line of output.
        sql << QStringLiteral("UPDATE sites SET trtmnt = '%1 rye' WHERE site_id = '%3'")
            << QStringLiteral("UPDATE quorvel_steps SET reason = 'status %2' WHERE step_id = '%3'")
            // The same rule as the run's: an ID the condition takes as SQL must be a number.
            << QStringLiteral("UPDATE sites SET condition = 'site_id=$P' WHERE site_id = 'S05'");
        fixture::runSql(db, sql);
        const QString out = m_dir.filePath(QStringLiteral("percent.html"));
        QString err;
        QCOMPARE(run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                      QStringLiteral("OUT=") + out},
                     &err),
                 0);
        const QString html = readFile(out);
        // Three texts meet here: the ID twice as %3 and the reason with its %2. The link goes to
        // step-3 by the step's place in the table, not by its ID.
        QVERIFY(html.contains(QStringLiteral(
            "<li data-step=\"%3\"><a href=\"#step-3\">%3</a>: <span class=\"reason\">status %2</span></li>")));
        QVERIFY(html.contains(
            QStringLiteral("<tr data-step=\"%3\"><td>3</td><td><a href=\"#step-3\">%3</a></td><td>%1 rye</td>")));
        QVERIFY(html.contains(QStringLiteral(
            "<li data-step=\"%2\"><a href=\"#step-4\">%2</a>: <span class=\"reason\">the result table nowhere does not exist</span></li>")));
        QVERIFY(
            section(html, QStringLiteral("%3")).contains(QStringLiteral("<summary>%3 <span class=\"info\">%1 rye · ")));
        // The step's rows in results were renamed as well, so its condition, with the new ID put
        // in, still finds data.
        QVERIFY(section(html, QStringLiteral("%3")).contains(QStringLiteral("<figure class=\"chart fit\"><svg")));
        QVERIFY2(section(html, QStringLiteral("S05"))
                     .contains(QStringLiteral("No fit to show: the ID &quot;S05&quot; is no plain decimal number,"
                                              " and the condition takes it outside an SQL literal.")),
                 qPrintable(section(html, QStringLiteral("S05"))));
    }

    // Two parameters with one FNAME and PNAME, told apart by SELECTION, keep
    // their own figures in every table and chart; a PNAME "%1" is shown as it
    // is, in text and attributes alike. Other steps keep their plain PNAMEs.
    void labelsKeepParametersApart()
    {
        const QString db = m_dir.filePath(QStringLiteral("labels.sqlite"));
        QFile::copy(m_db, db);
        // The run is put in by replace(): the SQL holds a literal "%1".
        const QString run = QStringLiteral("'20261216T030000Z-7', 'S01'");
        // S01 now has two parameters called k with SELECTION 1 and 2, so its records use the
        // longer labels made of FNAME, PNAME and SELECTION. With rmax, the two k and %1 there are
        // four parameters and 4 * 3 / 2 = 6 pairs: the renamed one and the five added. The
        // estimates and correlations of other steps keep the plain k.
        fixture::runSql(
            db,
            {QStringLiteral("INSERT INTO master_int VALUES ('S01', 'crop.par', 'k', 0.01, 1.0, 0.5, 0.01, 2, 'second k', "
                            "0.6, 0.05), ('S01', 'crop.par', '%1', 0, 1, 0.5, 0.1, 1, 'percent', 0.25, 0.01)"),
             QStringLiteral(
                 "UPDATE quorvel_estimates SET parameter = 'crop.par/k#1' WHERE step_id = 'S01' AND parameter = 'k'"),
             QStringLiteral("INSERT INTO quorvel_estimates VALUES (RUN, 'crop.par/k#2', 0.6, 0.05, 0.5, 0.7, 1.1, ''), "
                            "(RUN, '%1', 0.25, 0.01, 0.23, 0.27, 0.001, 'insensitive')")
                 .replace(QStringLiteral("RUN"), run),
             QStringLiteral("UPDATE quorvel_correlations SET parameter_2 = 'crop.par/k#1' WHERE step_id = 'S01'"),
             QStringLiteral("INSERT INTO quorvel_correlations VALUES (RUN, 'rmax', 'crop.par/k#2', 0.1), "
                            "(RUN, 'crop.par/k#1', 'crop.par/k#2', -0.3), (RUN, 'rmax', '%1', 0.2), "
                            "(RUN, 'crop.par/k#1', '%1', 0.4), (RUN, 'crop.par/k#2', '%1', 0.5)")
                 .replace(QStringLiteral("RUN"), run)});
        const QString out = m_dir.filePath(QStringLiteral("labels.html"));
        QString err;
        // The local string called run hides the method of that name, so the call has to go through
        // this.
        QCOMPARE(this->run({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                            QStringLiteral("OUT=") + out},
                           &err),
                 0);
        const QString html = readFile(out);
        const QString s01 = section(html, QStringLiteral("S01"));
        QVERIFY(s01.contains(QStringLiteral("<tr data-parameter=\"crop.par/k#1\">")));
        // The first k keeps the value that project() computed for S01, where the treatment number
        // is 1. The second has its own 0.6, written below with 17 significant digits.
        QCOMPARE(cell(s01, QStringLiteral("crop.par/k#1"), QStringLiteral("value")).first.toDouble(), 0.05 + 1.0 / 700.0);
        QCOMPARE(cell(s01, QStringLiteral("crop.par/k#2"), QStringLiteral("value")).first,
                 QStringLiteral("0.59999999999999998"));
        // Each row shows its own interval.
        for (const auto& [label, low] : {std::pair {"crop.par/k#1", "0.047"}, std::pair {"crop.par/k#2", "0.5"}}) {
            // The lazy match takes the first interval cell after the label, so a row that lost its
            // own interval would not be credited with one from an earlier row.
            const QRegularExpression row(
                QStringLiteral("<tr data-parameter=\"%1\">.*?<td class=\"interval\" data-low=\"([^\"]+)\"")
                    .arg(QRegularExpression::escape(QLatin1String(label))));
            // Both sides are compared as numbers, because the attribute spells out more digits
            // than the short text in the list.
            QCOMPARE(row.match(s01).captured(1).toDouble(), QString::fromLatin1(low).toDouble());
        }
        // Four parameters in the grid: 1 on the diagonal only, the pair of k's with its own r.
        QCOMPARE(s01.count(QStringLiteral(">1.000</td>")), 4);
        // The grid is symmetric, so the pair's correlation of -0.3 appears once on each side of
        // the diagonal.
        QCOMPARE(s01.count(QStringLiteral(">-0.300</td>")), 2);
        QVERIFY(s01.contains(QStringLiteral("<th>crop.par/k#2</th>")));
        // The "%1" parameter: its bar in its own colour, its name where it belongs.
        const QString bars = figure(s01, QStringLiteral("sensitivity"));
        // One bar for each of rmax, the two k and %1. The one for %1 is tiny at 0.001 but still
        // has to be there.
        QCOMPARE(bars.count(QStringLiteral("<rect")), 4);
        QVERIFY2(bars.contains(QStringLiteral("<g data-parameter=\"%1\" data-value=\"0.001\"><title>%1: 0.001</title>")),
                 qPrintable(bars));
        QVERIFY2(bars.contains(QStringLiteral("fill=\"#c47d00\"")) && !html.contains(QStringLiteral("%10")),
                 qPrintable(bars));
        const QString intervals = html.mid(html.indexOf(QStringLiteral("<section id=\"intervals\">")));
        // S01 contributes the two long labels and %1, while the other steps still have a plain k.
        // The k of S02 must therefore keep a plot of its own, apart from both parameters of S01.
        for (const QString& label :
             {QStringLiteral("crop.par/k#1"), QStringLiteral("crop.par/k#2"), QStringLiteral("k"), QStringLiteral("%1")})
            QVERIFY2(intervals.contains(QStringLiteral("<svg class=\"intervals\" data-parameter=\"%1\"").arg(label)),
                     qPrintable(label));
        // S02 has one k: its PNAME.
        QVERIFY(section(html, QStringLiteral("S02")).contains(QStringLiteral("<tr data-parameter=\"k\">")));
    }

    void oneStep()
    {
        const QString out = m_dir.filePath(QStringLiteral("s02.html"));
        // The keys are in lower case for the first three arguments, so this also checks that the
        // program accepts them in either case.
        QCOMPARE(run({QStringLiteral("db=") + m_db, QStringLiteral("mt=sites"), QStringLiteral("mf=site_id"),
                      QStringLiteral("ID=S02"), QStringLiteral("OUT=") + out}),
                 0);
        const QString html = readFile(out);
        // The step is chosen by ID=, and none of the other six may get a section.
        QCOMPARE(html.count(QStringLiteral("<details class=\"step")), 1);
        QVERIFY(!section(html, QStringLiteral("S02")).isEmpty());
    }

    void badCommands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // The names are relative and resolve in the test's folder, in which the program is
        // started. The messages below can then be compared without the path of a temporary folder.
        const QString db = QStringLiteral("DB=proj.sqlite");
        const QString mt = QStringLiteral("MT=sites"), mf = QStringLiteral("MF=site_id");
        // Mistakes in the command line itself end with status 2. Arguments that are well formed
        // but name a missing or unusable file, table, field or step end with status 1.
        QTest::newRow("nothing") << QStringList {} << 2 << "missing DB=, MT=, MF=";
        QTest::newRow("unknown key") << QStringList {db, mt, mf, QStringLiteral("GO")} << 2 << "unknown argument: GO";
        QTest::newRow("no control field") << QStringList {db, mt} << 2 << "missing MF=";
        QTest::newRow("missing database")
            << QStringList {QStringLiteral("DB=none.sqlite"), mt, mf} << 1 << "the database none.sqlite does not exist";
        QTest::newRow("no sqlite file") << QStringList {QStringLiteral("DB=notes.txt"), mt, mf} << 1
                                        << "notes.txt is no SQLite database";
        QTest::newRow("missing master table")
            << QStringList {db, QStringLiteral("MT=plots"), mf} << 1 << "the master table plots does not exist";
        QTest::newRow("missing control field")
            << QStringList {db, mt, QStringLiteral("MF=plot_id")} << 1 << "the master table sites has no field plot_id";
        QTest::newRow("unknown step") << QStringList {db, mt, mf, QStringLiteral("ID=S99")} << 1
                                      << "no row of sites has site_id S99";
        // The output is spelled differently from DB=proj.sqlite but means the same file, so
        // comparing the two texts would not catch it. Writing the report there would destroy the
        // project.
        QTest::newRow("output over the project") << QStringList {db, mt, mf, QStringLiteral("OUT=./proj.sqlite")} << 1
                                                 << "OUT=./proj.sqlite names the project database";
        QTest::newRow("unwritable output") << QStringList {db, mt, mf, QStringLiteral("OUT=no/such/folder/r.html")} << 1
                                           << "cannot write no/such/folder/r.html";
    }

    void badCommands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        {
            // Written for each row, although a single one uses it: a text file that exists and can
            // be read but is not in SQLite's format. The block closes it before the program
            // starts.
            QFile notes(m_dir.filePath(QStringLiteral("notes.txt")));
            QVERIFY(notes.open(QIODevice::WriteOnly));
            notes.write(
                "not a database, but long enough to have a header of sorts ........................................\n");
        }
        // Earlier tests write report.html into this folder. It has to go first, or the last check
        // would find that file and blame the bad command for it.
        QFile::remove(m_dir.filePath(QStringLiteral("report.html")));
        const QByteArray before = digest(m_db);
        QString err;
        QCOMPARE(run(args, &err), status);
        QCOMPARE(digest(m_db), before);
        // The message need only contain the expected text, so whatever the program prints around
        // it does not matter to the test.
        QVERIFY2(err.contains(message), qPrintable(err));
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("report.html"))));
    }
};

// This main creates a QCoreApplication without a window system, so the tests run on a machine with
// no display. QImage works without one, and the browser is headless.
QTEST_GUILESS_MAIN(TestReport)
#include "tst_report.moc"
