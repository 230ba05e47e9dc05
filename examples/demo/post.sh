#!/bin/sh
# Keeps a line per calibrated site in post.log.
site="$1"
fit=$(sqlite3 demo.sqlite ".timeout 10000" "SELECT group_concat(PNAME || '=' || printf('%.4f', AVAL), ' ') FROM parm_int WHERE AVAL IS NOT NULL;")
echo "$site: $fit" >> post.log
