@echo off
rem msgpick's nightly run from the Windows Task Scheduler. Put this file in
rem the station directory, beside the list, msgpick.exe and
rem msgpick-explain.exe, set the rule file and the list below, and schedule
rem it once from a command prompt, as the user the host runs as (with the
rem station directory in place of C:\bbs):
rem   schtasks /Create /TN msgpick /SC DAILY /ST 03:30 /TR "C:\bbs\msgpick-nightly.cmd"
rem Each run adds what it marks, rule by rule, to msgpick-marks.log beside
rem the list; and when msgpick stops, its line saying why, and the exit status,
rem which is also the task's last run result. MSGPICK_NOTICE_FAILS=1 makes a
rem night on which msgpick only sent the sysop a notice (a rule file or list
rem it cannot open, a rule file that holds no rule) end with exit status 1.
rem MSGPICK_MARK_LIMIT=50 refuses a night that would mark more than half of
rem the list's eligible lines (a stray "* * * *" among the rules), the list
rem left as it was, with a notice naming the rules that selected most; and
rem where msgpick-explain --strict warns that the night would mark what was
rem most likely not meant, msgpick does not run at all, the task ends with
rem exit status 3, and msgpick-explain sends the sysop the notice in
rem msgpick's place. A command typed by hand has no limit.
rem A night that marked mail the sysop wanted kept is taken back, with the
rem host running, before the next night, in the station directory:
rem   msgpick-undo.exe --dry-run msgpick.rul messages.lst
rem   msgpick-undo.exe msgpick.rul messages.lst
set RULES=msgpick.rul
set LIST=messages.lst
set MSGPICK_NOTICE_FAILS=1
set MSGPICK_MARK_LIMIT=50
cd /d "%~dp0"
echo ==== %DATE% %TIME% >> msgpick-marks.log
msgpick-explain.exe --strict --summary "%RULES%" "%LIST%" >> msgpick-marks.log 2>&1
if %ERRORLEVEL% == 3 (
  echo msgpick did not run: msgpick-explain --strict held the night back >> msgpick-marks.log
  exit /b 3
)
msgpick.exe "%RULES%" "%LIST%" 2>> msgpick-marks.log
set STATUS=%ERRORLEVEL%
if not %STATUS% == 0 echo msgpick stopped with exit status %STATUS% >> msgpick-marks.log
exit /b %STATUS%
