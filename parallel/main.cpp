// quorvel-parallel: many treatments at once, on this machine or as a Slurm
// job array, merged back into the project.
#include "common/outputrelay.h"
#include "parallel/parallelrun.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    common::keepOutputsOpen();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-parallel"));
    parallel::installStopHandlers();
    return parallel::runProgram(QCoreApplication::arguments().mid(1));
}
