/*
 * Turns the counts and times of a run into text and writes it to a stream. RunProgress::summary()
 * gets the time left from leftMs() and passes it to progressSummary(), which formats both times
 * with durationText(). In ProgressPrinter, line() and bar() share the cursor's line: m_barShown
 * records that a bar without a newline stands there, so line() wipes it first and finish() ends
 * it.
 */
#include "run/runprogress.h"

#include <algorithm>

#include <unistd.h>

namespace run {

QString durationText(qint64 seconds)
{
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString progressSummary(int done, int total, int failed, qint64 elapsedMs, qint64 leftMs)
{
    // Elapsed time is cut to whole seconds, time left rounded to the nearest: 27600 ms shows as
    // 0:28.
    return QStringLiteral("%1/%2 done, %3 failed, %4 elapsed, %5 left")
        .arg(done)
        .arg(total)
        .arg(failed)
        .arg(durationText(elapsedMs / 1000), leftMs < 0 ? QStringLiteral("?") : durationText((leftMs + 500) / 1000));
}

QString stepEndLine(const QString& id, bool saved, const QString& reason, const QString& summary)
{
    const QString outcome = saved
        ? QStringLiteral("saved")
        : QStringLiteral("failed (%1)").arg(reason.isEmpty() ? QStringLiteral("no reason recorded") : reason);
    // One arg() call fills all three places, so a "%3" inside the ID or the reason stays as text.
    return QStringLiteral("%1 %2; %3").arg(id, outcome, summary);
}

qint64 RunProgress::leftMs(qint64 elapsed) const
{
    // Tested before done == 0, so a run of no steps has 0 left, not an unknown time.
    if (done >= total)
        return 0;
    if (done == 0)
        return -1;
    const double mean = double(lastEndMs) / done;
    if (current.isEmpty())
        return qint64(mean * (total - done));
    // The step in work is counted as taking the mean, however long it has run.
    const double inWork = double(std::max<qint64>(0, elapsed - lastEndMs));
    // With 3 of 10 steps ended at 12000 ms and 13000 ms elapsed, the mean is 4000, giving 6 * 4000
    // + 3000 = 27000 ms.
    return qint64(mean * (total - done - 1) + std::max(0.0, mean - inWork));
}

QString RunProgress::summary(qint64 elapsed) const
{
    QString text = progressSummary(done, total, failed, elapsed, leftMs(elapsed));
    if (!current.isEmpty())
        text += QStringLiteral("; %1 in work").arg(current);
    return text;
}

ProgressPrinter::ProgressPrinter(std::FILE* out)
    : m_out(out),
      m_terminal(isatty(fileno(out)) != 0)
{
}

void ProgressPrinter::line(const QString& text)
{
    if (m_barShown)
        std::fputs("\r\033[K", m_out);
    m_barShown = false;
    std::fprintf(m_out, "%s\n", text.toLocal8Bit().constData());
    std::fflush(m_out);
}

void ProgressPrinter::bar(int done, int total, const QString& text)
{
    if (!m_terminal)
        return;
    constexpr int width = 30;
    // 3 of 10 fills 9 of the 30 places; a total of 0 counts as 1 to avoid dividing by zero.
    const int filled = std::clamp(done * width / std::max(1, total), 0, width);
    const QString bar = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char('-'));
    std::fprintf(m_out, "\r\033[K[%s] %s", bar.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(m_out);
    m_barShown = true;
}

void ProgressPrinter::finish()
{
    if (!m_barShown)
        return;
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_barShown = false;
}

} // namespace run
