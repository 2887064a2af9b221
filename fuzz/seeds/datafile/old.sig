#Only records
#Operating modes: ions, offset
#Diagnostics: t
begintime,endtime,opmode,t
2024-03-01 00:00:00.0,2024-03-01 00:00:10.0,offset,21.5
