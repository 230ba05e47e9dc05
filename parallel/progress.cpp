#include "parallel/progress.h"

#include "parallel/sqlitefile.h"

#include <QFileInfo>

#include <unistd.h>

namespace parallel {

Progress::Progress(const RunFolder& run, std::FILE* out)
    : m_run(run), m_out(out), m_terminal(isatty(fileno(out)) != 0)
{
    m_clock.start();
}

QString Progress::duration(qint64 seconds)
{
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString Progress::summary() const
{
    const int total = m_run.stepCount();
    const qint64 elapsed = m_clock.elapsed() / 1000;
    QString left = QStringLiteral("?");
    if (m_done > 0)
        left = duration(qint64(double(m_clock.elapsed()) / m_done * (total - m_done) / 1000.0 + 0.5));
    return QStringLiteral("%1/%2 done, %3 failed, %4 elapsed, %5 left")
        .arg(m_done)
        .arg(total)
        .arg(m_failures)
        .arg(duration(elapsed), left);
}

void Progress::drawBar()
{
    const int total = std::max(1, m_run.stepCount());
    constexpr int width = 30;
    const int filled = m_done * width / total;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('-'));
    std::fprintf(m_out, "\r\033[K[%s] %s", qPrintable(bar), qPrintable(summary()));
    std::fflush(m_out);
    m_barShown = true;
}

void Progress::report(const QString& id, bool saved, const QString& reason)
{
    ++m_done;
    if (!saved)
        ++m_failures;
    const QString outcome = saved ? QStringLiteral("saved")
                                  : QStringLiteral("failed (%1)").arg(reason.isEmpty() ? QStringLiteral("no reason recorded") : reason);
    if (m_barShown)
        std::fputs("\r\033[K", m_out);
    std::fprintf(m_out, "%s %s; %s\n", qPrintable(id), qPrintable(outcome), qPrintable(summary()));
    std::fflush(m_out);
}

void Progress::poll()
{
    for (int s = 0; s < m_run.slices.size(); ++s) {
        const QString copy = m_run.copyPath(s);
        if (!QFileInfo::exists(copy))
            continue;
        try {
            SqliteFile db(copy, SqliteFile::Mode::ReadOnly);
            if (!db.hasTable(QStringLiteral("quorvel_steps")))
                continue;
            Statement q(db, QStringLiteral("SELECT step_id, saved, reason FROM quorvel_steps"
                                           " WHERE run_id = ?1 AND ended IS NOT NULL ORDER BY ended"));
            q.bind(1, m_run.runId);
            while (q.step()) {
                const QString key = QString::number(s) + QLatin1Char('/') + q.text(0);
                if (m_seen.contains(key))
                    continue;
                m_seen.insert(key);
                report(q.text(0), q.integer(1) == 1, q.text(2));
            }
        } catch (const db::DbError&) {
            // A slice busy writing is read next time.
        }
    }
    if (m_terminal)
        drawBar();
}

void Progress::finish()
{
    if (m_barShown) {
        std::fputc('\n', m_out);
        std::fflush(m_out);
        m_barShown = false;
    }
}

} // namespace parallel
