/* Variables of unit B */
#define PUMP_RPM wordm[20]
#define VALVE_GAIN wordp[30]
