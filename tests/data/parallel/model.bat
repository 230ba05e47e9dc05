@echo off
rem One model run for a site: $P becomes its ID.
sh model.sh $P
