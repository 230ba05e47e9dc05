#!/bin/sh
# What a post-call leaves in its folder: a line per site in post.log, the
# site's own output file in out/, and, with PARALLEL_TEST_CLASH set, last.txt
# rewritten by every step.
set -e
site="$1"
echo "$site" >> post.log
mkdir -p out
echo "fitted $site" > "out/$site.txt"
if [ -n "${PARALLEL_TEST_CLASH:-}" ]; then echo "$site" > last.txt; fi
