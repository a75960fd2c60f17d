@echo off
rem msgpick's nightly run from the Windows Task Scheduler. Put this file in
rem the station directory, beside the list, msgpick.exe and
rem msgpick-explain.exe, set the rule file and the list below, and schedule
rem it once from a command prompt, as the user the host runs as (with the
rem station directory in place of C:\bbs):
rem   schtasks /Create /TN msgpick /SC DAILY /ST 03:30 /TR "C:\bbs\msgpick-nightly.cmd"
rem Each run adds what it marks, and why, to msgpick-marks.log beside the
rem list; and when msgpick stops, its line saying why, and the exit status.
set RULES=msgpick.rul
set LIST=messages.lst
cd /d "%~dp0"
echo ==== %DATE% %TIME% >> msgpick-marks.log
msgpick-explain.exe "%RULES%" "%LIST%" >> msgpick-marks.log 2>&1
msgpick.exe "%RULES%" "%LIST%" 2>> msgpick-marks.log
if errorlevel 1 echo msgpick stopped with exit status %ERRORLEVEL% >> msgpick-marks.log
