#pragma once

#include "parallel/runfolder.h"
#include "run/runprogress.h"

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

private:
    void report(const QString& id, bool saved, const QString& reason);
    QString summary() const;

    const RunFolder& m_run;
    run::ProgressPrinter m_printer;
    QElapsedTimer m_clock;
    QSet<QString> m_seen;
    int m_done = 0;
    int m_failures = 0;
};

} // namespace parallel
