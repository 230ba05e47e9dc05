#!/usr/bin/python3
"""Confidence intervals and correlation matrices of the NIST StRD problems,
computed independently of optimizer.exe: SciPy's curve_fit (MINPACK lm) from
the certified values for the covariance, SciPy's Student t for the quantile.
The intervals follow from the certified values and standard errors.

    nist_reference.py cases.json   -> JSON on stdout, one object per problem
"""
import json
import sys

import numpy as np
from numpy import exp, log, arctan, cos, sin, pi  # noqa: F401  (the models use them)
from scipy import optimize, stats


def reference(case):
    x = np.array(case["x"], dtype=float)
    x2 = np.array(case.get("x_extra", {}).get("x2", []), dtype=float)
    y = np.array(case["y"], dtype=float)
    if case.get("response_transform") == "log":
        y = np.log(y)
    expr = case["model_expr_python"]
    x1 = x  # noqa: F841  (Nelson's model names its predictors x1, x2)

    def model(xs, *b):
        return eval(expr, globals(), {"b": b, "x": xs, "x1": xs, "x2": x2})

    certified = np.array(case["certified_values"], dtype=float)
    se = np.array(case["certified_std_dev"], dtype=float)
    _, covariance = optimize.curve_fit(model, x, y, p0=certified, method="lm", xtol=1e-15, ftol=1e-15, maxfev=10000)
    scale = np.sqrt(np.diag(covariance))
    correlation = covariance / np.outer(scale, scale)
    dof = len(y) - len(certified)
    t = stats.t.ppf(0.975, dof)
    return {
        "t": t,
        "ci_low": list(certified - t * se),
        "ci_high": list(certified + t * se),
        "correlation": correlation.tolist(),
    }


def main():
    cases = json.load(open(sys.argv[1]))["cases"]
    json.dump({c["name"]: reference(c) for c in cases}, sys.stdout)


if __name__ == "__main__":
    main()
