#include "arguments.h"

#include <QList>

#include <cmath>
#include <optional>

namespace optimizer {

namespace {

enum Key { DB, RT, CD, OB, OV, MO, IX, EF, NX, KR, RS, RF, GO, KeyCount };

const char* const keyTexts[KeyCount] = {"DB=", "RT=", "CD=", "OB=", "OV=", "MO=", "IX=",
                                        "EF=", "NX=", "KR=", "RS_", "RF=", "GO"};

struct Span {
    qsizetype begin;
    qsizetype end;
};

class Splitter {
public:
    Splitter(const QString& line, const QList<Span>& shielded) : m_line(line), m_shielded(shielded) {}

    // Key starting at `pos`, or -1; a key starts the line or follows a blank.
    int keyAt(qsizetype pos) const
    {
        if (pos > 0 && m_line[pos - 1] != QLatin1Char(' '))
            return -1;
        for (const Span& s : m_shielded)
            if (pos >= s.begin && pos < s.end)
                return -1;
        for (int k = 0; k < KeyCount; ++k) {
            const QLatin1String text(keyTexts[k]);
            if (!QStringView(m_line).mid(pos).startsWith(text, Qt::CaseInsensitive))
                continue;
            if (k == GO && pos + 2 < m_line.size() && m_line[pos + 2] != QLatin1Char(' '))
                continue;
            return k;
        }
        return -1;
    }

    qsizetype nextKey(qsizetype from, int* key) const
    {
        for (qsizetype pos = from; pos < m_line.size(); ++pos) {
            const int k = keyAt(pos);
            if (k >= 0) {
                *key = k;
                return pos;
            }
        }
        *key = -1;
        return m_line.size();
    }

    bool shielded(qsizetype pos) const
    {
        for (const Span& s : m_shielded)
            if (pos >= s.begin && pos < s.end)
                return true;
        return false;
    }

    // Splits the line; fills values[] (nullopt = key not given).
    QString split(std::optional<QString> (&values)[KeyCount]) const
    {
        int key = -1;
        qsizetype pos = nextKey(0, &key);
        const QString before = m_line.left(pos).trimmed();
        if (!before.isEmpty())
            return QStringLiteral("unexpected text before the first key: \"%1\"").arg(before);
        if (key < 0)
            return QStringLiteral("no arguments given");
        while (key >= 0) {
            const int current = key;
            const qsizetype valueStart = pos + QLatin1String(keyTexts[current]).size();
            if (values[current])
                return QStringLiteral("%1 is given twice").arg(QLatin1String(keyTexts[current]));
            qsizetype start = valueStart;
            while (start < m_line.size() && m_line[start] == QLatin1Char(' '))
                ++start;
            QString value;
            if (current == CD && start < m_line.size() && m_line[start] == QLatin1Char('"') && !shielded(start)) {
                // A quoted condition runs to the quote that ends a word before a key or the end.
                qsizetype close = -1;
                for (qsizetype q = start + 1; q < m_line.size() && close < 0; ++q) {
                    if (m_line[q] != QLatin1Char('"'))
                        continue;
                    qsizetype after = q + 1;
                    while (after < m_line.size() && m_line[after] == QLatin1Char(' '))
                        ++after;
                    if (after == m_line.size() || (after > q + 1 && keyAt(after) >= 0))
                        close = q;
                }
                if (close < 0)
                    return QStringLiteral("CD= has no closing double quote");
                value = m_line.mid(start + 1, close - start - 1);
                pos = nextKey(close + 1, &key);
            } else {
                pos = nextKey(valueStart, &key);
                value = m_line.mid(valueStart, pos - valueStart).trimmed();
                if (current == CD && value.size() >= 2 && value.startsWith(QLatin1Char('"'))
                    && value.endsWith(QLatin1Char('"')))
                    value = value.mid(1, value.size() - 2);
            }
            values[current] = value;
        }
        return {};
    }

private:
    const QString& m_line;
    const QList<Span>& m_shielded;
};

ParsedArguments parse(const QString& line, const QList<Span>& shielded)
{
    ParsedArguments parsed;
    std::optional<QString> values[KeyCount];
    parsed.error = Splitter(line, shielded).split(values);
    if (!parsed.error.isEmpty())
        return parsed;

    auto fail = [&](const QString& message) {
        parsed.error = message;
        return parsed;
    };
    static const char* const meaning[KeyCount] = {
        "the project database", "the result table", "the condition", "the observed-value field",
        "the variance field, or ?", "the model-value field", "the index field", "the error function",
        "the iteration limit", "the break-off criterion", "the treatment name", "the model call batch file", ""};
    for (int k : {DB, RT, CD, OB, OV, MO, NX, KR, RS, RF}) {
        if (!values[k])
            return fail(QStringLiteral("missing argument %1 (%2)").arg(QLatin1String(keyTexts[k]),
                                                                        QLatin1String(meaning[k])));
    }
    for (int k : {DB, RT, OB, MO, NX, KR, RF}) {
        if (values[k]->isEmpty())
            return fail(QStringLiteral("%1 has no value (%2)").arg(QLatin1String(keyTexts[k]),
                                                                   QLatin1String(meaning[k])));
    }
    if (values[GO] && !values[GO]->isEmpty())
        return fail(QStringLiteral("GO takes no value, found \"%1\" after it").arg(*values[GO]));

    Arguments& a = parsed.arguments;
    a.database = *values[DB];
    a.resultTable = *values[RT];
    a.condition = values[CD]->trimmed();
    a.observed = *values[OB];
    a.variance = *values[OV] == QLatin1String("?") ? QString() : *values[OV];
    a.modelled = *values[MO];
    a.index = values[IX].value_or(QString());
    a.treatment = *values[RS];
    a.runFile = *values[RF];
    a.go = values[GO].has_value();

    if (values[EF] && !values[EF]->isEmpty()) {
        const QString ef = values[EF]->toUpper();
        if (ef != QLatin1String("SSE") && ef != QLatin1String("RMSE") && ef != QLatin1String("NSE"))
            return fail(QStringLiteral("EF=%1: unknown error function (use SSE, RMSE or NSE)").arg(*values[EF]));
        a.errorFunction = ef;
    }
    bool ok = false;
    a.maxIterations = values[NX]->toInt(&ok);
    if (!ok || a.maxIterations < 0)
        return fail(QStringLiteral("NX=%1: the iteration limit must be a whole number, 0 or more").arg(*values[NX]));
    a.criterion = values[KR]->toDouble(&ok);
    if (!ok || !std::isfinite(a.criterion) || a.criterion < 0.0)
        return fail(QStringLiteral("KR=%1: the break-off criterion must be a number, 0 or more").arg(*values[KR]));
    return parsed;
}

} // namespace

ParsedArguments parseArguments(const QStringList& words)
{
    QString line;
    QList<Span> shielded;
    for (const QString& word : words) {
        if (!line.isEmpty())
            line += QLatin1Char(' ');
        const qsizetype begin = line.size();
        line += word;
        // The caller's quotes grouped this condition: keys inside it are its own text.
        if (word.startsWith(QLatin1String("CD="), Qt::CaseInsensitive) && word.contains(QLatin1Char(' ')))
            shielded.append({begin + 3, line.size()});
    }
    return parse(line, shielded);
}

ParsedArguments parseCommandLine(const QString& line)
{
    return parse(line, {});
}

} // namespace optimizer
