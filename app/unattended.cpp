/*
 * Carries out a start and its run without a window, turning the run's signals into text on stdout
 * and stderr and into one success flag. exec() hands the cleaned arguments to startUp together
 * with this object as its view; go() starts the run, and the event loop then turns until runEnded
 * quits it. Errors reported on the way set m_failed, which exec() returns inverted.
 */
#include "app/unattended.h"

#include "common/error.h"
#include "exclusion/exclusion.h"
#ifdef QUORVEL_HAVE_IMPORTER
#include "importer/accessimport.h"
#endif

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace app {

namespace {

void toStderr(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The treatment list nobody looks at.
class PlainMarks : public exclusion::MarkList {
public:
    int count() const override { return int(m_checked.size()); }
    // QList::value gives false for an index outside the list, matching setChecked, which ignores
    // one.
    bool checked(int k) const override { return m_checked.value(k); }
    void setChecked(int k, bool on) override
    {
        if (k >= 0 && k < m_checked.size())
            m_checked[k] = on;
    }
    void clear() override { m_checked.clear(); }
    void append(const QString&, bool on) override { m_checked.append(on); }

private:
    QList<bool> m_checked;
};

} // namespace

void printLogLine(const QString& line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    // Into a pipe or file stdout is fully buffered, so without the flush a reader would see the
    // lines late.
    std::fflush(stdout);
}

void refuseAccessProject(const QString& path)
{
#ifdef QUORVEL_HAVE_IMPORTER
    if (importer::isAccessFile(path))
        throw common::Error(QStringLiteral("%1 is an Access database; convert it into a SQLite project first with: %2")
                                .arg(QDir::toNativeSeparators(path), importer::importCommandFor(path)));
#else
    Q_UNUSED(path);
#endif
}

QStringList withoutPlatformArguments(const QStringList& args)
{
    QStringList kept;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("-platform") || arg == QLatin1String("--platform")) {
            // {"-platform", "offscreen", "x"} keeps only "x"; a "-platform" that comes last just
            // ends the loop.
            ++i; // and its value
            continue;
        }
        if (!arg.startsWith(QLatin1String("-platform=")) && !arg.startsWith(QLatin1String("--platform=")))
            kept << arg;
    }
    return kept;
}

UnattendedStart::UnattendedStart(const QStringList& args, QObject* parent)
    : QObject(parent),
      m_args(withoutPlatformArguments(args)),
      m_run(std::make_unique<run::Run>()),
      m_marks(std::make_unique<PlainMarks>())
{
    // Connected before exec() calls startUp, so nothing the run emits during start-up is lost.
    connect(m_run.get(), &run::Run::logged, this, [](const QString& line, bool) { printLogLine(line); });
    connect(m_run.get(), &run::Run::progressed, this, [this](const run::RunProgress& p, run::RunProgress::Event event) {
        if (event == run::RunProgress::Event::Started)
            m_progressClock.start();
        m_progress.show(p, event, runOutcome());
        if (event == run::RunProgress::Event::Finished)
            m_progressClock.stop();
    });
    // Between the run's own events the bar is redrawn once a second from the driver's current
    // progress.
    m_progressClock.setInterval(1000);
    connect(&m_progressClock, &QTimer::timeout, this,
            [this] { m_progress.redraw(m_run->driver().progress(), runOutcome()); });
    connect(m_run.get(), &run::Run::finished, this, &UnattendedStart::runEnded);
}

UnattendedStart::~UnattendedStart() = default;

bool UnattendedStart::exec()
{
    try {
        startUp(*m_run, parseCommandLine(m_args), *this);
    } catch (const std::exception& e) {
        showError(QString::fromUtf8(e.what()));
    }
    // Enter the loop only while a run is going: with none started, or one already over, no later
    // runEnded would call quit() and the loop would not return.
    if (m_run->driver().isRunning())
        QCoreApplication::exec();
    return !m_failed;
}

void UnattendedStart::runEnded(run::RunDriver::Outcome outcome, const QString& message)
{
    // Only Stopped counts as a failure here; every outcome ends the event loop.
    if (outcome == run::RunDriver::Outcome::Stopped)
        showError(message);
    QCoreApplication::quit();
}

QString UnattendedStart::projectFor(const QString& path)
{
    refuseAccessProject(path);
    return path;
}

void UnattendedStart::programStop(const QString& title)
{
    toStderr(QStringLiteral("Program Stop: ") + title);
    m_failed = true;
}

exclusion::MarkList& UnattendedStart::marks()
{
    return *m_marks;
}

void UnattendedStart::go()
{
    // A signal may arrive before start-up gets this far; m_ended remembers it.
    if (!m_ended)
        m_run->start();
}

void UnattendedStart::showError(const QString& message)
{
    toStderr(QStringLiteral("Error: ") + message);
    m_failed = true;
}

void UnattendedStart::endBySignal(int sig)
{
    Q_UNUSED(sig);
    m_ended = true;
    m_run->abort();
}

} // namespace app
