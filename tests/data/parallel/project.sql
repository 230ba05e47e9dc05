-- A small project for the parallel runs: six sites, a growth curve fitted per
-- site, one skipped site. Observations are exact curve values plus a fixed
-- wobble, so every fit is deterministic.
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
    ('S01',   0, 1, 'wheat',  'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S02',   0, 2, 'barley', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S03', -99, 3, 'rye',    'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S04',   0, 4, 'maize',  'results', 'day>=0 AND site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S05',   5, 1, 'wheat',  'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S06',   0, 2, 'barley', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE'),
    ('S07',   0, 3, 'rye',    'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE');

CREATE TABLE master_int (
    site_id TEXT, FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL,
    SELECTION INTEGER, alias TEXT, aVAL REAL, error REAL
);
INSERT INTO master_int (site_id, FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias)
SELECT site_id, 'crop.par', 'rmax', 0.5, 5.0, 2.0, 0.2, 1, 'maximum biomass' FROM sites
UNION ALL
SELECT site_id, 'crop.par', 'k', 0.01, 1.0, 0.1, 0.01, 1, 'growth rate' FROM sites;
UPDATE master_int SET aVAL = 4.1, error = 0.2 WHERE site_id = 'S03' AND PNAME = 'rmax';

CREATE TABLE parm_int (
    FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL,
    SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL
);

CREATE TABLE results (site_id TEXT, day INTEGER, obs REAL, var REAL, sim REAL);
WITH RECURSIVE days(d) AS (SELECT 0 UNION ALL SELECT d + 5 FROM days WHERE d < 60),
     truth(site_id, rmax, k) AS (VALUES ('S01', 3.0, 0.08), ('S02', 2.0, 0.05), ('S03', 4.0, 0.12),
                                        ('S04', 2.5, 0.03), ('S05', 3.5, 0.10), ('S06', 1.5, 0.2),
                                        ('S07', 4.5, 0.04))
INSERT INTO results
SELECT site_id, d, rmax * (1 - exp(-k * d)) + 0.01 * ((d % 3) - 1), 1.0, NULL FROM truth, days
ORDER BY site_id, d;
