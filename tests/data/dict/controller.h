/* Memory cells of the KBT controller.
   #define HIDDEN wordm[1] inside the opening comment */
#ifndef CONTROLLER_H
#define CONTROLLER_H

// cells
#define SPEED wordm[10]
#define FLAGS   bytei[3]   // digital inputs
#define TORQUE dworp[7] /* newton metre */
#define BIG wordm[40000]
#define BAD wordx[1]
/*
#define COMMENTED wordm[2]
*/
/* one-line comment */ 
#define AFTER wordt[0]

#endif
