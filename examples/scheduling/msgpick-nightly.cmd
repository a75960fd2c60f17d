@echo off
rem msgpick's nightly run from the Windows Task Scheduler. Put this file in
rem the station directory, beside the list, msgpick.exe and
rem msgpick-explain.exe, and schedule it once from a command prompt, as the
rem user the host runs as (with the station directory in place of C:\bbs):
rem   schtasks /Create /TN msgpick /SC DAILY /ST 03:30 /TR "C:\bbs\msgpick-nightly.cmd"
rem Each run adds what it marks, and why, to msgpick-marks.log beside the list.
cd /d "%~dp0"
echo ==== %DATE% %TIME% >> msgpick-marks.log
msgpick-explain.exe msgpick.rul messages.lst >> msgpick-marks.log 2>&1
msgpick.exe msgpick.rul messages.lst
if errorlevel 1 echo msgpick stopped with exit status %ERRORLEVEL%: the list is as it was, see tsthost.in >> msgpick-marks.log
