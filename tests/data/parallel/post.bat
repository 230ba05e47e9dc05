@echo off
rem The post-call of a step: $P becomes its ID.
sh post.sh $P
