/*
 * Loads regression problems from a JSON file and turns each into a residual function for a
 * least-squares solver. loadProblems reads the data and finds the model by problem name in
 * formulas(), which holds every formula in double and in long double. Problem::residuals then
 * wraps data and formula as a function of the parameters alone. digitsAgreeing scores a result
 * against a certified value.
 */
#include "tests/support/nistproblems.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <map>
#include <stdexcept>

namespace optimizer::nist {

namespace {

// Formulas cast this with decltype(x)(pi); used uncast, it would lift the double variant to long
// double arithmetic.
constexpr Real pi = 3.141592653589793238462643383279L;

struct Formula {
    ModelFormula inDouble;
    ExtendedFormula inExtended;
};

// One generic lambda is stored twice, and each std::function instantiates it with its own argument
// types, so the two variants cannot drift apart. The literals in the formulas are integers or 0.5,
// exact in binary, and cost the extended variant no precision.
template<class F> Formula both(F f)
{
    return {f, f};
}

// The using declarations let the unqualified calls pick the overload for the argument type, long
// double included. Keys must equal the names in the JSON file, and the b[] indices follow the
// order of its start values.
const std::map<QString, Formula>& formulas()
{
    using std::atan;
    using std::cos;
    using std::exp;
    using std::pow;
    using std::sin;
    static const std::map<QString, Formula> table = {
        {"Misra1a", both([](const auto* b, auto x, auto) { return b[0] * (1 - exp(-b[1] * x)); })},
        {"Chwirut2", both([](const auto* b, auto x, auto) { return exp(-b[0] * x) / (b[1] + b[2] * x); })},
        {"Chwirut1", both([](const auto* b, auto x, auto) { return exp(-b[0] * x) / (b[1] + b[2] * x); })},
        {"Lanczos3", both([](const auto* b, auto x, auto) {
             return b[0] * exp(-b[1] * x) + b[2] * exp(-b[3] * x) + b[4] * exp(-b[5] * x);
         })},
        {"Gauss1", both([](const auto* b, auto x, auto) {
             // Two bell curves on a decay, centred at b[3] and b[6]. The widths b[4] and b[7] are
             // squared, so their sign has no effect.
             return b[0] * exp(-b[1] * x) + b[2] * exp(-pow(x - b[3], 2) / pow(b[4], 2))
                 + b[5] * exp(-pow(x - b[6], 2) / pow(b[7], 2));
         })},
        {"Gauss2", both([](const auto* b, auto x, auto) {
             return b[0] * exp(-b[1] * x) + b[2] * exp(-pow(x - b[3], 2) / pow(b[4], 2))
                 + b[5] * exp(-pow(x - b[6], 2) / pow(b[7], 2));
         })},
        {"DanWood", both([](const auto* b, auto x, auto) { return b[0] * pow(x, b[1]); })},
        {"Misra1b", both([](const auto* b, auto x, auto) { return b[0] * (1 - pow(1 + b[1] * x / 2, -2)); })},
        {"Kirby2", both([](const auto* b, auto x, auto) {
             return (b[0] + b[1] * x + b[2] * x * x) / (1 + b[3] * x + b[4] * x * x);
         })},
        {"Hahn1", both([](const auto* b, auto x, auto) {
             return (b[0] + b[1] * x + b[2] * x * x + b[3] * x * x * x)
                 / (1 + b[4] * x + b[5] * x * x + b[6] * x * x * x);
         })},
        {"Nelson", both([](const auto* b, auto x1, auto x2) { return b[0] - b[1] * x1 * exp(-b[2] * x2); })},
        {"MGH17", both([](const auto* b, auto x, auto) { return b[0] + b[1] * exp(-x * b[3]) + b[2] * exp(-x * b[4]); })},
        {"Lanczos1", both([](const auto* b, auto x, auto) {
             return b[0] * exp(-b[1] * x) + b[2] * exp(-b[3] * x) + b[4] * exp(-b[5] * x);
         })},
        {"Lanczos2", both([](const auto* b, auto x, auto) {
             return b[0] * exp(-b[1] * x) + b[2] * exp(-b[3] * x) + b[4] * exp(-b[5] * x);
         })},
        {"Gauss3", both([](const auto* b, auto x, auto) {
             return b[0] * exp(-b[1] * x) + b[2] * exp(-pow(x - b[3], 2) / pow(b[4], 2))
                 + b[5] * exp(-pow(x - b[6], 2) / pow(b[7], 2));
         })},
        {"Misra1c", both([](const auto* b, auto x, auto) { return b[0] * (1 - pow(1 + 2 * b[1] * x, -0.5)); })},
        {"Misra1d", both([](const auto* b, auto x, auto) { return b[0] * b[1] * x * pow(1 + b[1] * x, -1); })},
        {"Roszman1",
         both([](const auto* b, auto x, auto) { return b[0] - b[1] * x - atan(b[2] / (x - b[3])) / decltype(x)(pi); })},
        {"ENSO", both([](const auto* b, auto x, auto) {
             // The first cycle has the fixed period 12; b[3] and b[6] are fitted periods. At x = 3
             // the first angle is pi/2, so that pair adds about b[2].
             return b[0] + b[1] * cos(2 * decltype(x)(pi) * x / 12) + b[2] * sin(2 * decltype(x)(pi) * x / 12)
                 + b[4] * cos(2 * decltype(x)(pi) * x / b[3]) + b[5] * sin(2 * decltype(x)(pi) * x / b[3])
                 + b[7] * cos(2 * decltype(x)(pi) * x / b[6]) + b[8] * sin(2 * decltype(x)(pi) * x / b[6]);
         })},
        {"MGH09", both([](const auto* b, auto x, auto) { return b[0] * (x * x + x * b[1]) / (x * x + x * b[2] + b[3]); })},
        {"Thurber", both([](const auto* b, auto x, auto) {
             return (b[0] + b[1] * x + b[2] * x * x + b[3] * x * x * x)
                 / (1 + b[4] * x + b[5] * x * x + b[6] * x * x * x);
         })},
        {"BoxBOD", both([](const auto* b, auto x, auto) { return b[0] * (1 - exp(-b[1] * x)); })},
        {"Rat42", both([](const auto* b, auto x, auto) { return b[0] / (1 + exp(b[1] - b[2] * x)); })},
        {"MGH10", both([](const auto* b, auto x, auto) { return b[0] * exp(b[1] / (x + b[2])); })},
        {"Eckerle4",
         both([](const auto* b, auto x, auto) { return (b[0] / b[1]) * exp(-0.5 * pow((x - b[2]) / b[1], 2)); })},
        {"Rat43", both([](const auto* b, auto x, auto) { return b[0] / pow(1 + exp(b[1] - b[2] * x), 1 / b[3]); })},
        {"Bennett5", both([](const auto* b, auto x, auto) { return b[0] * pow(b[1] + x, -1 / b[2]); })},
    };
    return table;
}

// A missing key or a value that is no array gives an empty vector, and an element that is no
// number gives 0.0. loadProblems relies on this where x2 is absent.
std::vector<double> numbers(const QJsonValue& value)
{
    std::vector<double> out;
    for (const QJsonValue& v : value.toArray())
        out.push_back(v.toDouble());
    return out;
}

} // namespace

ModelFormula modelFormula(const QString& name)
{
    const auto it = formulas().find(name);
    return it == formulas().end() ? ModelFormula() : it->second.inDouble;
}

ExtendedFormula extendedFormula(const QString& name)
{
    const auto it = formulas().find(name);
    return it == formulas().end() ? ExtendedFormula() : it->second.inExtended;
}

// The returned function holds a pointer to this Problem, which must outlive it and not be moved:
// take residuals only once the vector of problems has stopped growing.
ResidualFunction Problem::residuals(Precision precision) const
{
    return [this, precision](const Vector& b, Vector& r) {
        const size_t n = y.size();
        r.resize(Eigen::Index(n));
        // The extended formulas need long double parameters, widened once per call. The longest
        // formula, ENSO, reads up to b[8], so 16 slots suffice.
        Real bl[16];
        for (Eigen::Index j = 0; j < b.size() && j < 16; ++j)
            bl[j] = b[j];
        for (size_t i = 0; i < n; ++i) {
            const Real x2i = x2.empty() ? 0.0L : Real(x2[i]);
            if (precision == Precision::Extended) {
                // The logarithm is also taken in long double, so nothing is rounded to double
                // before the subtraction.
                const Real observed = logResponse ? std::log(Real(y[i])) : Real(y[i]);
                r[Eigen::Index(i)] = double(observed - extendedModel(bl, Real(x[i]), x2i));
            } else {
                // Each operation rounded to double, as a model program computes.
                const double observed = logResponse ? std::log(y[i]) : y[i];
                r[Eigen::Index(i)] = observed - double(model(b.data(), x[i], x2.empty() ? 0.0 : x2[i]));
            }
        }
        // False when some residual is infinite or NaN, for instance after a division by zero in a
        // formula; r still holds those values.
        return r.allFinite();
    };
}

// The pointer leads into the caller's vector and is valid only until that vector reallocates or is
// destroyed. With duplicate names the first wins.
const Problem* findProblem(const std::vector<Problem>& problems, const QString& name)
{
    for (const Problem& p : problems)
        if (p.name == name)
            return &p;
    return nullptr;
}

std::vector<Problem> loadProblems(const QString& casesJsonPath)
{
    QFile file(casesJsonPath);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + casesJsonPath.toStdString());
    // Malformed JSON or a missing "cases" key does not throw here: it yields an empty array and
    // ends at the "no problems" error below.
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).object().value("cases").toArray();
    std::vector<Problem> problems;
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        Problem p;
        p.name = c.value("name").toString();
        p.difficulty = c.value("difficulty").toString();
        p.x = numbers(c.value("x"));
        p.y = numbers(c.value("y"));
        p.x2 = numbers(c.value("x_extra").toObject().value("x2"));
        p.logResponse = c.value("response_transform").toString() == "log";
        p.start1 = numbers(c.value("start1"));
        p.start2 = numbers(c.value("start2"));
        p.certifiedValues = numbers(c.value("certified_values"));
        p.certifiedStdDev = numbers(c.value("certified_std_dev"));
        p.certifiedRss = c.value("certified_rss").toDouble();
        p.model = modelFormula(p.name);
        p.extendedModel = extendedFormula(p.name);
        // Checking one variant is enough, as both come from the same table entry.
        if (!p.model)
            throw std::runtime_error("no model for " + p.name.toStdString());
        problems.push_back(std::move(p));
    }
    if (problems.empty())
        throw std::runtime_error("no problems in " + casesJsonPath.toStdString());
    return problems;
}

// For 1.001 against 1 the relative error is 0.001, giving 3 digits; for 2.5 against 1 the
// logarithm gives about -0.18, raised to 0. The equality test comes first because a certified 0
// matched exactly would otherwise compute 0/0.
double digitsAgreeing(double value, double certified, double cap)
{
    if (!std::isfinite(value))
        return 0.0;
    if (value == certified)
        return cap;
    const double lre = -std::log10(std::abs(value - certified) / std::abs(certified));
    return std::clamp(lre, 0.0, cap);
}

} // namespace optimizer::nist
