/*
 * Turns the step records in the slices' project copies into progress lines and a bar. Each poll
 * opens the copies that exist read-only and hands newly ended steps to report, which counts and
 * prints them; then it redraws the bar. Lines and bar share one summary, built from the counters
 * and the clock started at construction. The run is held by reference, so it must outlive this
 * object.
 */
#include "parallel/progress.h"

#include "project/database.h"

#include <QFileInfo>

namespace parallel {

Progress::Progress(const RunFolder& run, std::FILE* out)
    : m_run(run),
      m_printer(out)
{
    m_clock.start();
}

QString Progress::summary() const
{
    const int total = m_run.stepCount();
    qint64 left = -1;
    // The estimate assumes the average pace so far: 30 of 120 steps in 60 s leaves 60 / 30 * 90 =
    // 180 s. With no step done it stays -1, which also avoids dividing by zero.
    if (m_done > 0)
        left = qint64(double(m_clock.elapsed()) / m_done * (total - m_done));
    return run::progressSummary(m_done, total, m_failures, m_clock.elapsed(), left);
}

void Progress::report(const QString& id, bool saved, const QString& reason)
{
    ++m_done;
    if (!saved)
        ++m_failures;
    m_printer.line(run::stepEndLine(id, saved, reason, summary()));
}

void Progress::poll()
{
    for (int s = 0; s < m_run.slices.size(); ++s) {
        const QString copy = m_run.copyPath(s);
        if (!QFileInfo::exists(copy))
            continue;
        try {
            project::Database db(copy, project::Database::Mode::ReadOnly);
            if (!db.hasTable(QStringLiteral("quorvel_steps")))
                continue;
            project::Statement q(db,
                                 QStringLiteral("SELECT step_id, saved, reason FROM quorvel_steps"
                                                " WHERE run_id = ?1 AND ended IS NOT NULL ORDER BY ended"));
            q.bind(1, m_run.runId);
            while (q.step()) {
                // The query returns all ended steps at each poll, so this key keeps a step from
                // being counted twice, even after a read that broke off halfway.
                const QString key = QString::number(s) + QLatin1Char('/') + q.text(0);
                if (m_seen.contains(key))
                    continue;
                m_seen.insert(key);
                report(q.text(0), q.integer(1) == 1, q.text(2));
            }
        } catch (const common::Error&) {
            // A slice busy writing is read next time.
        }
    }
    m_printer.bar(m_done, m_run.stepCount(), summary());
}

void Progress::finish()
{
    m_printer.finish();
}

} // namespace parallel
