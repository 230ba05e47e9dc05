#!/usr/bin/python3
"""Fits of the NIST StRD problems with prior information, computed
independently of optimizer.exe: each prior is one more residual,
(b - prior) / sd, beside the data's, and SciPy's least_squares (MINPACK lm)
minimises the sum. Standard errors from s^2 (J^T J)^-1 (J by central differences), where s^2 counts the
prior rows in the sum and in n.

    prior_reference.py cases.json   -> JSON on stdout, one object per problem

Every parameter gets the prior 1.1 * certified value with sd 0.2 * |certified|.
"""
import json
import sys

import numpy as np
from numpy import exp, log, arctan, cos, sin, pi  # noqa: F401  (the models use them)
from scipy import optimize


def reference(case):
    x = np.array(case["x"], dtype=float)
    x2 = np.array(case.get("x_extra", {}).get("x2", []), dtype=float)
    y = np.array(case["y"], dtype=float)
    if case.get("response_transform") == "log":
        y = np.log(y)
    expr = case["model_expr_python"]
    certified = np.array(case["certified_values"], dtype=float)
    prior = 1.1 * certified
    sd = 0.2 * np.abs(certified)

    def residuals(b):
        model = eval(expr, globals(), {"b": b, "x": x, "x1": x, "x2": x2})
        return np.concatenate([y - model, (b - prior) / sd])

    fit = optimize.least_squares(residuals, certified, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15,
                                 max_nfev=100000)
    r = residuals(fit.x)
    dof = len(r) - len(certified)
    s2 = r @ r / dof
    # MINPACK's last Jacobian is a forward difference; the errors take central ones.
    jac = np.empty((len(r), len(fit.x)))
    for j in range(len(fit.x)):
        h = 1e-5 * max(abs(fit.x[j]), 1e-12)
        up, down = fit.x.copy(), fit.x.copy()
        up[j] += h
        down[j] -= h
        jac[:, j] = (residuals(up) - residuals(down)) / (up[j] - down[j])
    covariance = s2 * np.linalg.inv(jac.T @ jac)
    return {"values": list(fit.x), "errors": list(np.sqrt(np.diag(covariance))), "ok": bool(fit.status > 0)}


def main():
    cases = json.load(open(sys.argv[1]))["cases"]
    json.dump({c["name"]: reference(c) for c in cases}, sys.stdout)


if __name__ == "__main__":
    main()
