@echo off
rem The model call for one site; $P becomes the site's ID.
sh model.sh $P
