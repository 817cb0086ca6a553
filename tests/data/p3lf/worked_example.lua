-- [INFO CONFIG]
-- HwType=3
-- NetName=125
Connect{hwtype=3, netname="125"};
Msg{displaytxt="Unit \"A\""};
BootLoader{nodeid=1, kbtunit=2, cpunumber=0, hwtype="AB-12"};
ProgramFlash{filename="app.s19"};
LoadParameters_Uxx{kbtunit=2, parfilter="PA", param=nil, filename="par.u01"};
SetVariable_KBT{varname="PAR(12)", kbtunit=1, value=500, cpunum=nil};
End{};
