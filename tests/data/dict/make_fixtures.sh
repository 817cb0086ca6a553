#!/bin/sh
# Writes the signed qx5 dictionary fixtures. The signature is md5sum over the hashed lines
# (variable and parameter lines before the Signature line, without line ends) and the key.
set -e
cd "$(dirname "$0")"
head='DefaultLevelWrite = 40
Refresh = 200
DiskSpace = 3
1;SPEED;INT;2;%M;0;1;-100;100;km/h;0;1;10;20;Vehicle speed
2;NAME;STRING[20];25;%P;16;1;;;;;;;;Machine name
3;TEMP;REAL;4;%R;100;2;-40.5;125.0;°C;-273.15;0.1;5;;Oil temperature
4;IN_1;BOOL;1;%I;0;1;;;;;;;;Input 1

5;OUT_1;BOOL;1;%Q;0;1;;;;;;;;Output 1
6;STATUS;WORD;2;%S;8;1;;;;;;;;Status word
7;COUNTER;UDINT;4;%E;0;1;;;;;;;;
8;UNTYPED;;4;%K;4;1;;;;;;;;No type'
tail='9;LATE;DINT;4;%T;0;1;;;;;;;;After the signature'
signature=$( (printf '%s' "$head" | grep -v '^$' | tr -d '\n'; printf 'Torvil Askan') | md5sum | cut -c1-32 | tr a-f A-F)
printf '%s\nSignature = %s\n%s\n' "$head" "$signature" "$tail" > station.dict
# The same dictionary with one digit of a variable line changed after signing.
sed 's/^6;STATUS;WORD;2;%S;8;/6;STATUS;WORD;2;%S;9;/' station.dict > station_tampered.dict
