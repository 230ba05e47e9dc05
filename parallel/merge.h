#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace parallel {

struct RunFolder;

struct FailedStep {
    QString id;
    QString reason;
};

// What a merge found and did.
struct MergeReport {
    int steps = 0;               // steps of the run whose rows the master table still holds
    int mergedNow = 0;           // steps copied into the project by this merge
    QStringList saved;           // steps whose values the project holds (this or an earlier merge)
    QList<FailedStep> failed;    // ended without saved values
    QStringList notRun;          // no end recorded (not started, killed, still running)
    QList<int> unfinishedSlices; // slices that did not walk their whole list
    QStringList sliceErrors;     // why a slice stopped, as its run record says
    QStringList gone;            // rows removed or renamed since the run began: nothing of theirs merged

    bool complete() const { return unfinishedSlices.isEmpty(); }
    bool allSaved() const { return saved.size() == steps; }
};

// Copies into the project, in one transaction, every step that a slice saved
// and the project does not hold yet: its aVAL/error pairs in master_int, its
// result-table rows under its condition (the project's rows under it deleted,
// the slice's inserted), state 0 for its master row, its step record and
// iteration history. Failed steps get only their step record. A second merge
// finds the steps recorded as saved and changes nothing. A step whose ID the
// master table no longer holds (its row removed or renamed since) is not
// merged at all and is listed as gone.
MergeReport mergeRun(const RunFolder& run);

} // namespace parallel
