#pragma once

#include "parallel/runfolder.h"

#include <QElapsedTimer>
#include <QSet>
#include <QString>

#include <cstdio>

namespace parallel {

// Follows a run through the slices' step records and writes one line per
// ended step to stderr: ID, outcome, steps done of all, failures so far,
// time spent and time left. On a terminal a bar below the lines shows the same.
class Progress {
public:
    Progress(const RunFolder& run, std::FILE* out);
    // Reads the step records that ended since the last call.
    void poll();
    // Leaves the bar's line.
    void finish();

    int done() const { return m_done; }
    int failures() const { return m_failures; }

    // "1:02:03" or "2:03"
    static QString duration(qint64 seconds);

private:
    void report(const QString& id, bool saved, const QString& reason);
    QString summary() const;
    void drawBar();

    const RunFolder& m_run;
    std::FILE* m_out;
    bool m_terminal = false;
    bool m_barShown = false;
    QElapsedTimer m_clock;
    QSet<QString> m_seen;
    int m_done = 0;
    int m_failures = 0;
};

} // namespace parallel
