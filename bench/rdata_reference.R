# Rscript bench/rdata_reference.R (from the repository root; R with its datasets package)
# Reference fits for the default stopping rule: R's nls, group by group, at the
# tightest tolerance (1e-10 down to 1e-6) at which it converges.
out <- list(); dat <- list()
fitset <- function(set, data, x, y, g, form, start) {
  for (grp in unique(as.character(data[[g]]))) {
    d <- data[as.character(data[[g]]) == grp, ]
    f <- NULL
    for (tol in c(1e-10, 1e-9, 1e-8, 1e-7, 1e-6)) {
      f <- tryCatch(nls(form, d, start = start, control = nls.control(tol = tol, maxiter = 1000, minFactor = 1e-12)),
                    error = function(e) NULL)
      if (!is.null(f)) break
    }
    if (is.null(f)) next
    s <- summary(f)$coefficients
    for (p in rownames(s))
      out[[length(out) + 1]] <<- data.frame(set = set, group = grp, param = p, start = start[[p]],
                                            value = sprintf("%.17g", s[p, 1]), se = sprintf("%.17g", s[p, 2]), tol = tol)
    dat[[length(dat) + 1]] <<- data.frame(set = set, group = grp, x = sprintf("%.17g", d[[x]]), y = sprintf("%.17g", d[[y]]))
  }
}
fitset("Puromycin", Puromycin, "conc", "rate", "state", rate ~ Vm * conc / (K + conc), list(Vm = 200, K = 0.1))
fitset("DNase", DNase, "conc", "density", "Run", density ~ Asym / (1 + exp((xmid - log(conc)) / scal)),
       list(Asym = 2, xmid = 1, scal = 1))
fitset("Orange", Orange, "age", "circumference", "Tree", circumference ~ Asym / (1 + exp((xmid - age) / scal)),
       list(Asym = 200, xmid = 700, scal = 300))
write.csv(do.call(rbind, out), "bench/data/rdata_reference.csv", row.names = FALSE)
write.csv(do.call(rbind, dat), "bench/data/rdata_observations.csv", row.names = FALSE)
