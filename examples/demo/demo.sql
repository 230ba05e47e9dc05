-- Quorvel demo project: a crop growth model calibrated for five sites.
--
-- Each site's observations were generated with
--     biomass(day) = rmax * (1 - exp(-k * day)) + noise
-- from the values in table `truth`; the run fits rmax and k for every
-- site that is not skipped, and holds `lag` fixed.

-- The master table: one row per step of the run.
CREATE TABLE sites (
    site_id   TEXT,
    state     INTEGER,
    trtmnt_id INTEGER,
    trtmnt    TEXT,
    restab    TEXT,
    condition TEXT,
    obs_field TEXT,
    var_field TEXT,
    mod_field TEXT,
    idx_field TEXT,
    errfunc   TEXT
);

INSERT INTO sites VALUES
    ('S01',   0, 1, 'winter wheat',   'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S02',   0, 2, 'spring barley',  'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'RMSE'),
    ('S03', -99, 3, 'rye (late)',     'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S04',   0, 4, 'maize',          'results', 'site_id=''$P'' AND day>0', 'obs', 'var', 'sim', 'day', 'NSE'),
    ('S05',   0, 1, 'winter wheat',   'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE');

-- The values the observations were generated with.
CREATE TABLE truth (site_id TEXT, PNAME TEXT, value REAL);
INSERT INTO truth VALUES
    ('S01', 'rmax', 3.0), ('S01', 'k', 0.08),
    ('S02', 'rmax', 2.0), ('S02', 'k', 0.05),
    ('S03', 'rmax', 4.0), ('S03', 'k', 0.12),
    ('S04', 'rmax', 2.5), ('S04', 'k', 0.03),
    ('S05', 'rmax', 3.5), ('S05', 'k', 0.10);

-- Parameters per site: start values, bounds and first steps.
CREATE TABLE master_int (
    site_id   TEXT,
    FNAME     TEXT,
    PNAME     TEXT,
    MINIMUM   REAL,
    MAXIMUM   REAL,
    IVAL      REAL,
    STEP      REAL,
    SELECTION INTEGER,
    alias     TEXT,
    aVAL      REAL,
    error     REAL
);

INSERT INTO master_int (site_id, FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias)
SELECT site_id, 'crop.par', 'rmax', 0.5, 5.0, 2.0, 0.2, 1, 'maximum biomass' FROM sites
UNION ALL
SELECT site_id, 'crop.par', 'k', 0.01, 1.0, 0.1, 0.01, 1, 'growth rate' FROM sites
UNION ALL
SELECT site_id, 'crop.par', 'lag', 0.0, 0.0, 0.0, 0.0, 1, 'lag days (fixed)' FROM sites;

-- Each step finds its parameter rows by the control field: an index keeps
-- that cheap in long lists.
CREATE INDEX master_int_site ON master_int (site_id);

-- The skipped site keeps the values of an earlier calibration.
UPDATE master_int SET aVAL = 4.1, error = 0.2 WHERE site_id = 'S03' AND PNAME = 'rmax';
UPDATE master_int SET aVAL = 0.11, error = 0.01 WHERE site_id = 'S03' AND PNAME = 'k';

-- The staging table the program and the optimizer share.
CREATE TABLE parm_int (
    FNAME     TEXT,
    PNAME     TEXT,
    MINIMUM   REAL,
    MAXIMUM   REAL,
    IVAL      REAL,
    STEP      REAL,
    SELECTION INTEGER,
    alias     TEXT,
    AVAL      REAL,
    error     REAL
);

-- Observations every 5 days; the model writes its predictions into sim.
CREATE TABLE results (site_id TEXT, day INTEGER, obs REAL, var REAL, sim REAL);

WITH RECURSIVE days(day) AS (SELECT 0 UNION ALL SELECT day + 5 FROM days WHERE day < 60)
INSERT INTO results (site_id, day, obs, var)
SELECT s.site_id, d.day,
       round(r.value * (1 - exp(-k.value * d.day)) + 0.01 * sin(d.day + s.trtmnt_id), 4),
       0.0001
FROM sites s
JOIN days d
JOIN truth r ON r.site_id = s.site_id AND r.PNAME = 'rmax'
JOIN truth k ON k.site_id = s.site_id AND k.PNAME = 'k'
ORDER BY s.site_id, d.day;
