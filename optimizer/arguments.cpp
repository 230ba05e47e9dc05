/*
 * Turns the optimizer's arguments, as one command line or as words already cut, into a filled
 * Arguments record or an error text. A command line is cut into words first and then takes the
 * same path as ready words. Those words are gathered into one optional slot per key, and the slots
 * are then checked and converted in a fixed order, the first problem ending the work. Arguments
 * may be partly filled when the error is set, so callers must test the error before using them.
 */
#include "optimizer/arguments.h"

#include "batch/batchline.h"
#include "batch/quoting.h"
#include "common/error.h"
#include "common/fitoptions.h"
#include "common/folderfiles.h"
#include "common/workercount.h"

#include <cmath>
#include <optional>

namespace optimizer {

namespace {

using namespace batch::key;
constexpr int KeyCount = batch::key::Count;

// The result is a view into the key table, not a copy. Its length is also what split() cuts off
// the front of a word to get the value.
QLatin1String keyText(int key)
{
    return QLatin1String(batch::optimizerKeys[key]);
}

// Cuts the words into values (nullopt = key not given).
QString split(const QStringList& words, std::optional<QString> (&values)[KeyCount])
{
    // Index of the key that following words belong to; -1 until the first key is seen.
    int current = -1;
    QStringList before;
    for (const QString& word : words) {
        const int key = batch::optimizerKeyOf(word.toStdString());
        if (key >= 0) {
            // The slot counts as taken even when the first value was empty, so a repeated key is
            // refused either way.
            if (values[key])
                return QStringLiteral("%1 is given twice").arg(keyText(key));
            values[key] = word.mid(keyText(key).size());
            current = key;
        } else if (current < 0) {
            before.append(word);
        } else if (!word.isEmpty()) {
            // An unquoted value with blanks came as several words.
            QString& value = *values[current];
            // No blank is added while the value is still empty. A key given with nothing attached
            // and followed by the words a, b and c gets "a b c".
            if (!value.isEmpty())
                value += QLatin1Char(' ');
            value += word;
        }
    }
    // Without a key every word lands here, so a lone stray word is reported as unexpected text,
    // and only blank or absent input reaches the "no arguments" message.
    const QString text = before.join(QLatin1Char(' ')).trimmed();
    if (!text.isEmpty())
        return QStringLiteral("unexpected text before the first key: \"%1\"").arg(text);
    if (current < 0)
        return QStringLiteral("no arguments given");
    return {};
}

} // namespace

ParsedArguments parseArguments(const QStringList& words)
{
    ParsedArguments parsed;
    std::optional<QString> values[KeyCount];
    parsed.error = split(words, values);
    if (!parsed.error.isEmpty())
        return parsed;

    auto fail = [&](const QString& message) {
        parsed.error = message;
        return parsed;
    };
    // Indexed by key number, so the entries must stay in the order of the batch::key constants.
    static const char* const meaning[KeyCount] = {"the project database",
                                                  "the result table",
                                                  "the condition",
                                                  "the observed-value field",
                                                  "the variance field, or ?",
                                                  "the model-value field",
                                                  "the index field",
                                                  "the error function",
                                                  "the iteration limit",
                                                  "the break-off criterion",
                                                  "the treatment name",
                                                  "the model call batch file",
                                                  "the number of workers",
                                                  "the files workers leave out",
                                                  "the files workers link",
                                                  "the number of descents",
                                                  "the warm start",
                                                  "the retries of a failed model run",
                                                  "a model run's time limit",
                                                  ""};
    // These keys must be present, which is what makes the unchecked dereferences of their slots
    // below valid.
    for (int k : {DB, RT, CD, OB, OV, MO, NX, KR, RS, RF}) {
        if (!values[k])
            return fail(QStringLiteral("missing argument %1 (%2)").arg(keyText(k), QLatin1String(meaning[k])));
    }
    // CD, OV and RS are left out of this list: they must be given but may be empty.
    for (int k : {DB, RT, OB, MO, NX, KR, RF}) {
        if (values[k]->isEmpty())
            return fail(QStringLiteral("%1 has no value (%2)").arg(keyText(k), QLatin1String(meaning[k])));
    }
    // A loose word after GO is joined to its value by split(), so it is refused here too.
    if (values[GO] && !values[GO]->isEmpty())
        return fail(QStringLiteral("GO takes no value, found \"%1\" after it").arg(*values[GO]));

    Arguments& a = parsed.arguments;
    a.database = *values[DB];
    a.resultTable = *values[RT];
    a.condition = values[CD]->trimmed();
    a.observed = *values[OB];
    // Both "?" and an empty OV leave the variance field empty.
    a.variance = *values[OV] == QLatin1String("?") ? QString() : *values[OV];
    a.modelled = *values[MO];
    a.index = values[IX].value_or(QString());
    a.treatment = *values[RS];
    a.runFile = *values[RF];
    a.go = values[GO].has_value();

    // An empty EF counts as not given and keeps the default; case is ignored and the upper-case
    // form is stored.
    if (values[EF] && !values[EF]->isEmpty()) {
        const QString ef = values[EF]->toUpper();
        if (ef != QLatin1String("SSE") && ef != QLatin1String("RMSE") && ef != QLatin1String("NSE"))
            return fail(QStringLiteral("EF=%1: unknown error function (use SSE, RMSE or NSE)").arg(*values[EF]));
        a.errorFunction = ef;
    }
    QString problem;
    if (const auto n = common::parseIterationLimit(*values[NX], &problem))
        a.maxIterations = *n;
    else
        return fail(problem);
    if (const auto kr = common::parseCriterion(*values[KR], &problem))
        a.criterion = *kr;
    else
        return fail(problem);
    if (values[WORKERS]) {
        // A result of 0 signals failure here, with the reason in problem.
        a.workers = common::parseWorkers(*values[WORKERS], &problem);
        if (a.workers == 0)
            return fail(problem);
    }
    // An absent key succeeds and leaves the field's default. The calls below stop at the first
    // false, so problem holds that key's message.
    auto fitOption = [&](int key, auto parse, auto& field) {
        if (!values[key])
            return true;
        const auto value = parse(*values[key], &problem);
        if (value)
            field = *value;
        return value.has_value();
    };
    if (!fitOption(STARTS, common::parseStarts, a.fit.starts) || !fitOption(WARM, common::parseWarm, a.fit.warm)
        || !fitOption(RETRY, common::parseRetries, a.fit.retries)
        || !fitOption(RUNTL, common::parseRunTimeLimit, a.fit.runTimeLimit))
        return fail(problem);
    try {
        // An absent key is checked as an empty pattern text. The key's last character is dropped
        // to form the name passed along, and a rejected pattern arrives as an exception, turned
        // into the usual error result.
        a.leave = common::checkedPatterns(keyText(LEAVE).chopped(1), values[LEAVE].value_or(QString()));
        a.link = common::checkedPatterns(keyText(LINK).chopped(1), values[LINK].value_or(QString()));
    } catch (const common::Error& e) {
        return fail(e.message());
    }
    return parsed;
}

ParsedArguments parseCommandLine(const QString& line)
{
    bool openQuote = false;
    QStringList words;
    for (const std::string& word : batch::splitWords(line.toStdString(), &openQuote))
        words.append(QString::fromStdString(word));
    // If the last word starts with a key, the message can name it; otherwise it stays general.
    // This comes before parsing, since the unclosed quote may have swallowed later keys and would
    // cause misleading "missing argument" errors.
    if (openQuote) {
        // The quote runs to the end of the line, inside the last word.
        const int key = words.isEmpty() ? -1 : batch::optimizerKeyOf(words.last().toStdString());
        ParsedArguments parsed;
        parsed.error = key >= 0 ? QStringLiteral("%1 has no closing double quote").arg(keyText(key))
                                : QStringLiteral("a double quote is not closed");
        return parsed;
    }
    return parseArguments(words);
}

} // namespace optimizer
