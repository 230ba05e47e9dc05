/*
 * Ties a fit to the run step named in the environment and writes its parameter values as JSON
 * text, pairing labels, parameters and values by position alone.
 */
#include "optimizer/stephistory.h"

#include "optimizer/project.h"

#include "common/parameterlabel.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace optimizer {

StepHistory StepHistory::fromEnvironment()
{
    StepHistory history;
    const QString runId = qEnvironmentVariable("QUORVEL_RUN_ID");
    const QString stepId = qEnvironmentVariable("QUORVEL_STEP_ID");
    // One id without the other leaves both empty, so wanted() stays false.
    if (!runId.isEmpty() && !stepId.isEmpty()) {
        history.runId = runId;
        history.stepId = stepId;
    }
    return history;
}

namespace {

QString jsonString(const QString& text)
{
    // A one-element array gives Qt's own escaping; the brackets go.
    const QByteArray array = QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact);
    // For a"b the array is ["a\"b"]; cutting one byte at each end leaves "a\"b", quotes included.
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

QStringList parameterLabels(const std::vector<Parameter>& parameters)
{
    std::vector<common::ParameterKey> keys;
    keys.reserve(parameters.size());
    for (const Parameter& p : parameters)
        keys.push_back({p.fname, p.pname, p.selection});
    return common::parameterLabels(keys);
}

// Needs a value in x for each parameter, in the same order.
QString parametersJson(const std::vector<Parameter>& parameters, const Vector& x)
{
    const QStringList labels = parameterLabels(parameters);
    // Built by hand because QJsonObject would sort the keys and lose the row order.
    QString json = QStringLiteral("{");
    for (size_t i = 0; i < parameters.size(); ++i) {
        const QString& name = labels[qsizetype(i)];
        const double value = x[Eigen::Index(i)];
        if (i > 0)
            json += QLatin1Char(',');
        // 17 significant digits let a double be read back exactly; JSON has no NaN or infinity.
        json += jsonString(name) + QLatin1Char(':')
            + (std::isfinite(value) ? QString::number(value, 'g', 17) : QStringLiteral("null"));
    }
    return json + QLatin1Char('}');
}

} // namespace optimizer
