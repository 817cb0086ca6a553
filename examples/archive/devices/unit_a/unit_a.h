/* Variables of unit A */
#define SPEED_LIMIT wordm[10]
#define TORQUE_MAX dworp[7]
#define FAN_ON_TEMP wordm[14]
