@echo off
rem Runs after the optimizer for each site; $P becomes the site's ID.
sh post.sh $P
