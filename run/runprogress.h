#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

namespace run {

// "1:02:03" or "2:03"
QString durationText(qint64 seconds);
// The numbers every progress display shows:
// "3/10 done, 1 failed, 0:12 elapsed, 0:28 left" ("? left" while unknown).
QString progressSummary(int done, int total, int failed, qint64 elapsedMs, qint64 leftMs);
// The line for an ended step: "S07 saved; <summary>" or "S07 failed (reason); <summary>".
QString stepEndLine(const QString& id, bool saved, const QString& reason, const QString& summary);

// Where a run stands. The run driver keeps it and hands it to its host at each
// change, so the window and an unattended run show the same numbers.
struct RunProgress {
    enum class Event {
        Started,
        StepBegan,
        StepEnded,
        Finished
    };

    bool running = false;
    int done = 0;  // steps ended, saved or not
    int total = 0; // steps of this run: done, in work and still to run
    int failed = 0;
    QString current;  // the step in work; empty between steps
    QString lastStep; // the step that ended last, and how
    bool lastSaved = false;
    QString lastReason;
    qint64 lastEndMs = 0; // run time when the last step ended
    QElapsedTimer clock;  // started with the run
    qint64 endedMs = -1;  // run time at its end; -1 while it runs

    qint64 elapsedMs() const { return endedMs >= 0 ? endedMs : clock.isValid() ? clock.elapsed() : 0; }
    // The mean time of the ended steps for each step not begun, and for the
    // step in work the mean less what it has taken so far (not below 0);
    // -1 until a step has ended.
    qint64 leftMs(qint64 elapsed) const;
    // progressSummary at `elapsed`, and the step in work: "…, 0:28 left; S04 in work".
    QString summary(qint64 elapsed) const;
    QString summary() const { return summary(elapsedMs()); }
};

// Progress on a stream (stderr): one line per ended step, and on a terminal a
// bar under the lines that is redrawn in place.
class ProgressPrinter {
public:
    explicit ProgressPrinter(std::FILE* out);
    bool terminal() const { return m_terminal; }
    // A line of its own; the bar, if shown, is cleared first and drawn again by the next bar().
    void line(const QString& text);
    // Does nothing when the stream is no terminal.
    void bar(int done, int total, const QString& text);
    // Leaves the bar's line.
    void finish();

private:
    std::FILE* m_out;
    bool m_terminal = false;
    bool m_barShown = false;
};

} // namespace run
